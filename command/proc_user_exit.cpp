// The PROC user exit U: the BASIC subroutine or GCI function "$name" runs
// on the PROC's buffers, handed over as eight values (the PROC text, the
// active input buffer, the primary and secondary input buffers, the input
// pointer, the active output buffer, the primary and secondary output
// buffers), and everything is taken back from them afterwards.
#include "proc_internal.h"

#include "velmora/basic.h"
#include "velmora/gci.h"
#include "velmora/print.h"
#include "velmora/strtext.h"

#include <cmath>
#include <cstring>

namespace velmora {
int execute(progdesc *p, int totals, STR *sentence_slot, vdesc **args, int main_run);
} // namespace velmora

namespace velmora::command::proc {

namespace {

enum Arg { kText, kActiveIn, kIn0, kIn1, kPointer, kActiveOut, kOut0, kOut1, kArgs };

void put_text(vdesc &v, const std::string &s) {
  str_store(STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))},
            &v, 0);
  v.imark = 1;
}

void put_number(vdesc &v, double d) {
  num_store(d, &v);
  v.imark = 1;
}

std::string text_of(vdesc &v) {
  if (v.type == VD_UNASSIGNED) return {};
  const STR s = str_load(&v);
  std::string t(reinterpret_cast<const char *>(s.data), s.length > 0 ? static_cast<size_t>(s.length) : 0);
  if (sl_tem) KQfree(s.data);
  return t;
}

// 0 or 1, as the buffers are numbered.
int buffer_number(vdesc &v) {
  return num_load(&v) != 0 ? 1 : 0;
}

} // namespace

void run_user_exit(Run &r, const std::string &name) {
  progdesc *p = nullptr;
  int kind = 0;
  if (loadsub(static_cast<int>(name.size()), name.c_str(), nullptr, &p, &kind) != 0)
    fail(KQMSG_NOT_FOUND, name.c_str());
  Level &lv = *r.lv;
  struct Values {
    vdesc v[kArgs + 1] = {}; // the eight, and a result a GCI function may set
    ~Values() {
      for (vdesc &x : v)
        rel_var(&x);
    }
  } values;
  vdesc *v = values.v;
  put_text(v[kText], std::string(reinterpret_cast<const char *>(r.text->data), r.size()));
  put_number(v[kActiveIn], lv.active_in);
  put_text(v[kIn0], lv.in[0]);
  put_text(v[kIn1], lv.in[1]);
  put_number(v[kPointer], static_cast<double>(lv.ip));
  put_number(v[kActiveOut], lv.active_out);
  put_text(v[kOut0], lv.out[0]);
  put_text(v[kOut1], lv.out[1]);
  vdesc *args[kArgs + 1];
  for (int i = 0; i <= kArgs; ++i)
    args[i] = &v[i];
  STR handed{0, nullptr};
  if (kind == PROGKIND_GCI) {
    const int32_t fn = findgci(STR{static_cast<int32_t>(name.size()),
                                   reinterpret_cast<unsigned char *>(const_cast<char *>(name.data()))});
    if (fn == 0) fail(KQMSG_NOT_FOUND, name.c_str());
    callgci(fn, GCI_MODE_CALL, args, kArgs);
  } else {
    velmora::execute(p, 0, &handed, args, 0);
    unloadprog(p);
  }
  if (Pctrl[0].pchan) Pctrl[0].pchan->flags &= ~(kChannelBitA | kChannelBitB);
  if (handed.length > 0) fail(KQMSG_CHAIN_HANDBACK);
  // The text may have changed: go on at the same offset, after the U line.
  const std::string text = text_of(v[kText]);
  if (text != std::string_view(reinterpret_cast<const char *>(r.text->data), r.size())) {
    if (r.text->data && r.text->length > 0) KQfree(r.text->data);
    r.text->length = static_cast<int32_t>(text.size());
    r.text->data = static_cast<unsigned char *>(KQmalloc(text.size()));
    if (!text.empty()) std::memcpy(r.text->data, text.data(), text.size());
  }
  lv.in[0] = text_of(v[kIn0]);
  lv.in[1] = text_of(v[kIn1]);
  lv.out[0] = text_of(v[kOut0]);
  lv.out[1] = text_of(v[kOut1]);
  lv.active_in = buffer_number(v[kActiveIn]);
  lv.active_out = buffer_number(v[kActiveOut]);
  const double ip = std::trunc(num_load(&v[kPointer]));
  lv.ip = ip <= 0 ? 0 : std::min(static_cast<size_t>(ip), lv.input().size());
}

} // namespace velmora::command::proc
