// The string services of STR, ALPHA, ASCII and EBCDIC, EREPLACE, FOLD and
// FOLDDP: str_repeat, alphaform, to_ascii, to_ebcdic, change, fold_str and
// fold_strdp (include/velmora/string_services.h states what they share).
#include <cstring>
#include <string>
#include <vector>

#include "string_text.h"
#include "velmora/errors.h"
#include "velmora/nlslocale.h"
#include "velmora/nlsmap.h"
#include "velmora/nlstext.h"
#include "velmora/string_services.h"
#include "velmora/tape.h"

namespace velmora::basic {
namespace {

// The ALPHA pair of the hook-state word: marked by the handler, taken by
// the service while the hook runs.
constexpr uint32_t kAlphaArmed = 0x40000u, kAlphaDone = 0x80000u;
constexpr uint32_t kAlphaHookSlotBit = 1u << 2;
constexpr unsigned char kBlank = ' ';

bool ascii_letter(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The locale's ALPHA hook, when the call is marked for it: true with the
// answer in *result when the hook decided.
bool alpha_hook(STR s, int *result) {
  if (!(NLSon && NLSlcmode && (NLSHKflags & kAlphaHookSlotBit))) return false;
  if ((KQstatusflags & (kAlphaArmed | kAlphaDone)) != kAlphaArmed) return false;
  KQstatusflags = (KQstatusflags & ~kAlphaArmed) | kAlphaDone;
  int code = 0;
  const int answer = NLSHKalpha(s, &code);
  if (code == -1) return false;
  if (code == 0) {
    *result = answer != 0 ? 1 : 0;
  } else {
    warning(KQMSG_ALPHA_HOOK);
    *result = 0;
  }
  return true;
}

// The character boundaries of s: starts[i] is where character i begins,
// starts.back() the end.
std::vector<int32_t> char_starts(STR s) {
  std::vector<int32_t> starts;
  const unsigned char *p = s.data, *end = s.data + s.length;
  starts.reserve(static_cast<size_t>(s.length) + 1);
  while (p < end) {
    starts.push_back(static_cast<int32_t>(p - s.data));
    p += char_bytes(p, end);
  }
  starts.push_back(s.length);
  return starts;
}

// Pieces of a folded text joined by field marks.
class Pieces {
public:
  explicit Pieces(STR s) : s_(s) { out_.reserve(static_cast<size_t>(s.length) * 2); }
  void add(int32_t from, int32_t to) {
    if (count_++ > 0) out_.push_back(AM);
    out_.append(reinterpret_cast<const char *>(s_.data) + from, static_cast<size_t>(to - from));
  }
  STR result() const { return new_text(out_); }

private:
  STR s_;
  std::string out_;
  int count_ = 0;
};

// FOLD at width 1: every character but a blank is a piece.
STR fold_single(STR s) {
  Pieces out(s);
  const unsigned char *p = s.data, *end = s.data + s.length;
  while (p < end) {
    const int n = char_bytes(p, end);
    if (!(n == 1 && *p == kBlank)) out.add(static_cast<int32_t>(p - s.data), static_cast<int32_t>(p - s.data) + n);
    p += n;
  }
  return out.result();
}

// FOLD of bytes: the break is the last blank at offsets width down to 1.
STR fold_bytes(STR s, int32_t width) {
  Pieces out(s);
  const unsigned char *d = s.data;
  int32_t pos = 0;
  const int32_t n = s.length;
  while (pos < n) {
    if (n - pos <= width) {
      out.add(pos, n);
      break;
    }
    int32_t brk = 0;
    for (int32_t o = width; o >= 1; --o) {
      if (d[pos + o] == kBlank) {
        brk = o;
        break;
      }
    }
    if (brk > 0) {
      out.add(pos, pos + brk);
      pos += brk + 1;
    } else {
      out.add(pos, pos + width);
      pos += width;
    }
    while (pos < n && d[pos] == kBlank)
      ++pos;
  }
  return out.result();
}

// FOLD by characters, each costing cost(character index) columns of the
// width (1 for FOLD, the display width for FOLDDP): a piece takes what
// fits (its first character always, characters of no width always); it
// ends before the last blank it holds unless the next character is a
// blank or the text ends.
template <typename Cost> STR fold_chars(STR s, int32_t width, Cost cost) {
  const std::vector<int32_t> at = char_starts(s);
  const int32_t chars = static_cast<int32_t>(at.size()) - 1;
  auto blank = [&](int32_t i) { return at[i + 1] - at[i] == 1 && s.data[at[i]] == kBlank; };
  Pieces out(s);
  int32_t pos = 0;
  while (pos < chars) {
    int32_t take = pos;
    int64_t used = 0;
    while (take < chars) {
      const int32_t c = cost(at[take], at[take + 1] - at[take]);
      if (c > 0 && take > pos && used + c > width) break;
      used += c;
      ++take;
    }
    if (take == chars) {
      out.add(at[pos], at[chars]);
      break;
    }
    if (blank(take)) {
      out.add(at[pos], at[take]);
      pos = take;
    } else {
      int32_t last = -1;
      for (int32_t i = take - 1; i >= pos; --i) {
        if (blank(i)) {
          last = i;
          break;
        }
      }
      if (last >= 0) {
        out.add(at[pos], at[last]);
        pos = last + 1;
      } else {
        out.add(at[pos], at[take]);
        pos = take;
      }
    }
    while (pos < chars && blank(pos))
      ++pos;
  }
  return out.result();
}

} // namespace

STR splice_owned(STR s, int32_t from, int32_t to, std::string_view ins) {
  const int64_t tail = s.length - to;
  const int64_t len = from + static_cast<int64_t>(ins.size()) + tail;
  if (len > INT32_MAX) {
    fatal(KQMSG_NO_MEMORY);
    return s;
  }
  unsigned char *b = s.data;
  if (len > s.length) {
    b = static_cast<unsigned char *>(KQrealloc(s.data, static_cast<size_t>(len)));
    if (b == nullptr) {
      fatal(KQMSG_NO_MEMORY);
      return s;
    }
  }
  if (tail > 0 && from + static_cast<int64_t>(ins.size()) != to)
    std::memmove(b + from + ins.size(), b + to, static_cast<size_t>(tail));
  if (!ins.empty()) std::memcpy(b + from, ins.data(), ins.size());
  if (len > 0 && len < s.length / 2) {
    // Give back what the text no longer needs.
    if (auto *shrunk = static_cast<unsigned char *>(KQrealloc(b, static_cast<size_t>(len)))) b = shrunk;
  }
  return STR{static_cast<int32_t>(len), b};
}

} // namespace velmora::basic

using namespace velmora::basic;

extern "C" {

KQ_EXPORT STR str_repeat(STR s, int32_t count) {
  const int64_t len = s.length > 0 ? s.length : 0;
  const int64_t total = count > 0 ? len * count : 0;
  if (total > INT32_MAX) return STR{0, nullptr};
  auto *b = static_cast<unsigned char *>(KQmalloc(static_cast<size_t>(total)));
  if (b == nullptr) return STR{0, nullptr};
  for (int64_t at = 0; at < total; at += len)
    std::memcpy(b + at, s.data, static_cast<size_t>(len));
  return STR{static_cast<int32_t>(total), b};
}

KQ_EXPORT int alphaform(STR s) {
  if (s.length <= 0 || s.data == nullptr) return 0;
  int hooked = 0;
  if (alpha_hook(s, &hooked)) return hooked;
  const unsigned char *p = s.data, *end = s.data + s.length;
  if (velmora::nls_category_in_force(velmora::LocaleCategory::Ctype)) {
    for (; p < end; p += char_bytes(p, end))
      if (!NLSLCIsAlphabetic(p)) return 0;
    return 1;
  }
  // Without the locale's classes only ASCII letters count: the first byte
  // of a multibyte character is not one.
  for (; p < end; ++p)
    if (!ascii_letter(*p)) return 0;
  return 1;
}

KQ_EXPORT STR to_ascii(STR s) {
  for (int32_t i = 0; i < s.length; ++i)
    s.data[i] = MTebcdic_to_ascii[s.data[i]];
  return s;
}

KQ_EXPORT STR to_ebcdic(STR s) {
  const unsigned char *table = MTascii_to_ebcdic();
  for (int32_t i = 0; i < s.length; ++i)
    s.data[i] = table[s.data[i]];
  return s;
}

KQ_EXPORT STR change(STR s, STR search, STR replacement, int32_t occurrences, int32_t first, int prefix) {
  const int32_t n = s.length > 0 ? s.length : 0, k = search.length > 0 ? search.length : 0;
  const std::string_view rep = view(replacement);
  if (k == 0) {
    std::string out = prefix ? std::string(rep) : std::string();
    out.append(view(s));
    return new_text(out);
  }
  if (n == 0) return new_text(std::string_view());
  if (first < 1) first = 1;
  const bool all = occurrences < 1;
  int32_t left = occurrences;
  const unsigned char lead = search.data[0];
  std::string out;
  out.reserve(static_cast<size_t>(n));
  int32_t seen = 0, copied = 0;
  for (int32_t i = 0; i + k <= n;) {
    if (s.data[i] != lead || STRncmp(STR{k, s.data + i}, search, k) != 0) {
      ++i;
      continue;
    }
    // A match: those before the first-th and those after the count stay.
    ++seen;
    if (seen >= first && (all || left > 0)) {
      out.append(reinterpret_cast<const char *>(s.data) + copied, static_cast<size_t>(i - copied));
      out.append(rep);
      copied = i + k;
      if (!all) --left;
    }
    i += k;
  }
  out.append(reinterpret_cast<const char *>(s.data) + copied, static_cast<size_t>(n - copied));
  return new_text(out);
}

KQ_EXPORT STR fold_str(STR s, int32_t width) {
  if (width < 1 || s.length <= 0 || s.data == nullptr) return new_text(std::string_view());
  if (width == 1) return fold_single(s);
  if (!NLSon) return fold_bytes(s, width);
  return fold_chars(s, width, [](int32_t, int32_t) { return 1; });
}

KQ_EXPORT STR fold_strdp(STR s, int32_t width, void *map) {
  if (!NLSon || map == nullptr || width == 1) return fold_str(s, width);
  if (width < 1 || s.length <= 0 || s.data == nullptr) return new_text(std::string_view());
  return fold_chars(s, width, [&](int32_t at, int32_t bytes) { return NLSDISlen(bytes, s.data + at, map); });
}

} // extern "C"
