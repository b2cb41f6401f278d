// SOUNDEX: a letter and three digits describing how a word sounds, in one
// static buffer that the next call overwrites. The NLS SOUNDEX hook is
// offered the word first when BASIC asked for the code in locale mode.
#include <cstring>

#include "conv_internal.h"
#include "velmora/errors.h"
#include "velmora/strtext.h"

namespace {

constexpr char kLetters[] = "BFPVCGJKQSXZDTLMNR";
constexpr char kDigits[] = "111122222222334556";
constexpr int kCodeChars = 4;
constexpr size_t kBufferSize = 12;
unsigned char g_soundex[kBufferSize];

constexpr uint32_t kSoundexHookBit = 1u << 7;
constexpr int kMarkShift = 22; // SOUNDEX pair of the status flags word

unsigned char upper(unsigned char c) {
  return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 32) : c;
}

// The hook's answer: its first four characters (a UTF-8 sequence of up to
// three bytes counts as one).
STR copy_answer(STR h) {
  const unsigned char *p = h.data;
  const unsigned char *end = p + (h.length > 0 ? h.length : 0);
  size_t n = 0;
  for (int k = 0; k < kCodeChars && p < end; ++k) {
    int l = (*p >= 0xC0 && *p <= 0xDF) ? 2 : (*p >= 0xE0 && *p <= 0xEF) ? 3 : 1;
    if (end - p < l) l = static_cast<int>(end - p);
    std::memcpy(g_soundex + n, p, static_cast<size_t>(l));
    n += static_cast<size_t>(l);
    p += l;
  }
  return STR{static_cast<int32_t>(n), g_soundex};
}

} // namespace

extern "C" {

KQ_EXPORT STR STRsoundex(STR s) {
  if (s.length <= 0) return STR{0, g_soundex};
  unsigned char *replaced = nullptr;
  if (NLSon && NLSlcmode && (NLSHKflags & kSoundexHookBit) && ((KQstatusflags >> kMarkShift) & 3u) == 1u) {
    KQstatusflags = (KQstatusflags & ~(1u << kMarkShift)) | (1u << (kMarkShift + 1));
    int code = 0;
    STR h = NLSHKsoundex(s, &code);
    const bool own = h.data != nullptr && h.data != s.data;
    switch (code) {
    case -1:
      if (own) KQfree(h.data);
      break;
    case 0: {
      STR r = copy_answer(h);
      if (own) KQfree(h.data);
      return r;
    }
    case 1:
      if (own) replaced = h.data;
      s = h;
      break;
    default:
      if (own) KQfree(h.data);
      warning(KQMSG_SOUNDEX_HOOK_CODE);
      return STR{0, g_soundex};
    }
    if (s.length <= 0) {
      KQfree(replaced);
      return STR{0, g_soundex};
    }
  }
  int n = 0;
  unsigned char last = upper(s.data[0]);
  if (last < 'A' || last > 'Z') {
    // A code starts with its letter: any other first character has none.
    KQfree(replaced);
    return STR{0, g_soundex};
  }
  g_soundex[n++] = last;
  for (int32_t i = 1; i < s.length && n < kCodeChars; ++i) {
    const unsigned char c = upper(s.data[i]);
    if (c == last) continue;
    const char *at = c != 0 ? std::strchr(kLetters, c) : nullptr;
    if (at == nullptr) continue;
    g_soundex[n++] = static_cast<unsigned char>(kDigits[at - kLetters]);
    last = c;
  }
  while (n < kCodeChars)
    g_soundex[n++] = '0';
  KQfree(replaced);
  return STR{n, g_soundex};
}
}

namespace velmora::conv {

// The "S" code: the SOUNDEX code of the value; an empty code is status 1.
STR soundex_code(STR value, STR, int32_t *status) {
  STR r = STRsoundex(value);
  if (r.length == 0) {
    *status = CONV_BADVALUE;
    return empty_result();
  }
  return to_scratch(r.data, static_cast<size_t>(r.length));
}

} // namespace velmora::conv
