// User conversion codes (a code that begins with U runs the catalogued
// subroutine "$" + the rest of the code) and the joining of continuation
// lines of a sentence.
#include <cstring>
#include <string>

#include "machine_internal.h"
#include "velmora/conv.h"
#include "velmora/gci.h"
#include "velmora/strtext.h"

namespace {

constexpr int kConvNotDone = 2;
constexpr unsigned char kFieldMark = 0xFE;

STR empty_scratch() {
  return STR{0, scratch(1)};
}

} // namespace

extern "C" {

KQ_EXPORT STR user_conv(int vlen, const unsigned char *value, int clen, const unsigned char *code,
                        int *status, int direction) {
  *status = kConvNotDone;
  if (clen < 2 || (code[0] != 'U' && code[0] != 'u')) return empty_scratch();
  // The subroutine: "$" and the rest of the code ("$" and four characters
  // in an RX/Open account).
  std::string name = "$";
  const int rest = Flavor == FLAVOR_RXOPEN ? std::min(clen - 1, 4) : clen - 1;
  name.append(reinterpret_cast<const char *>(code) + 1, static_cast<size_t>(rest));
  progdesc *p = nullptr;
  int kind = 0;
  if (loadsub(static_cast<int>(name.size()), name.c_str(), nullptr, &p, &kind) != 0) {
    warning(KQMSG_NOT_FOUND);
    return empty_scratch();
  }
  // The four arguments: result, status, the value, the direction.
  vdesc args[4] = {};
  auto text = [](vdesc &v, const unsigned char *p, int n) {
    str_store(STR{n, const_cast<unsigned char *>(p)}, &v, 0);
    v.imark = 1;
  };
  text(args[0], reinterpret_cast<const unsigned char *>(""), 0);
  if (Flavor == FLAVOR_RXOPEN) {
    text(args[1], code, clen);
  } else {
    args[1].type = VD_INTEGER;
    args[1].imark = 1;
  }
  text(args[2], value, vlen > 0 ? vlen : 0);
  args[3].type = VD_INTEGER;
  args[3].w0.ival = direction;
  args[3].imark = 1;
  vdesc *argv[4] = {&args[0], &args[1], &args[2], &args[3]};
  struct Release {
    vdesc *v;
    ~Release() {
      for (int i = 0; i < 4; ++i)
        rel_var(&v[i]);
    }
  } release{args};
  if (kind == PROGKIND_GCI) {
    const int32_t fn = findgci(STR{static_cast<int32_t>(name.size()),
                                   reinterpret_cast<unsigned char *>(name.data())});
    if (fn == 0) {
      warning(KQMSG_NOT_FOUND);
      return empty_scratch();
    }
    // The result value follows the four arguments.
    vdesc dropped{};
    vdesc *gci_args[5] = {argv[0], argv[1], argv[2], argv[3], &dropped};
    struct Drop {
      vdesc *v;
      ~Drop() { rel_var(v); }
    } drop{&dropped};
    callgci(fn, GCI_MODE_CALL, gci_args, 4);
  } else {
    STR sentence{0, nullptr};
    velmora::execute(p, 0, &sentence, argv, 0);
    // The sentence a CHAIN left lives in the process's CHAIN buffer.
    if (sentence.length > 0) {
      fatal(KQMSG_CHAIN_HANDBACK);
      return empty_scratch();
    }
  }
  *status = static_cast<int>(num_load(&args[1]));
  // The result's text becomes the scratch pool's.
  vdesc &r = args[0];
  if (r.type == VD_STRING && r.owns) {
    STR s{r.w0.len, r.w1.data};
    if (!s.data) s.data = scratch(1);
    scratch_keep(s.data, s.length);
    r.type = VD_UNASSIGNED;
    r.w1.data = nullptr;
    return s;
  }
  STR s = str_load(&r);
  if (sl_tem) {
    scratch_keep(s.data, s.length);
    return s;
  }
  unsigned char *b = scratch(s.length > 0 ? s.length : 1);
  if (s.length > 0) std::memcpy(b, s.data, static_cast<size_t>(s.length));
  return STR{s.length, b};
}

KQ_EXPORT STR join_cont_lines(STR *text) {
  std::string line;
  int32_t at = 0;
  const unsigned char *p = text->data;
  const int32_t n = text->length;
  for (;;) {
    if (at < n) ++at; // the mark before the line
    const int32_t start = at;
    while (at < n && p[at] != kFieldMark)
      ++at;
    line.append(reinterpret_cast<const char *>(p) + start, static_cast<size_t>(at - start));
    if (at > start && p[at - 1] == '_' && at < n) {
      line.back() = ' ';
      continue;
    }
    if (at > start && p[at - 1] == '_' && at >= n) line.back() = ' ';
    break;
  }
  text->data += at;
  text->length -= at;
  unsigned char *b = scratch(static_cast<int32_t>(line.size()) + 1);
  std::memcpy(b, line.data(), line.size());
  return STR{static_cast<int32_t>(line.size()), b};
}

} // extern "C"
