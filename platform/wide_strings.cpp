// Conversions between the engine's texts and wide (UTF-16) texts, for the
// services that take or give text in that form. See velmora/widestr.h for
// the two character modes.
#include "velmora/widestr.h"

#include "velmora/errors.h"
#include "velmora/kqstr.h"
#include "velmora/nlstext.h"

#include <cstring>
#include <string>

namespace velmora {
namespace {

constexpr uint32_t kSurrogateFirst = 0xD800, kLowSurrogate = 0xDC00, kSurrogateLast = 0xDFFF;
constexpr unsigned char kNoByte = '?';

[[noreturn]] void conversion_failed() {
  fatal(KQMSG_CONVERT_CHARSET);
  __builtin_unreachable();
}

void put_unit(std::u16string &out, uint32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
    return;
  }
  cp -= 0x10000;
  out.push_back(static_cast<char16_t>(kSurrogateFirst + (cp >> 10)));
  out.push_back(static_cast<char16_t>(kLowSurrogate + (cp & 0x3FF)));
}

// The code units of length bytes of engine text.
std::u16string to_wide(const unsigned char *p, size_t length) {
  std::u16string out;
  out.reserve(length);
  const unsigned char *end = p + length;
  if (!NLSon) {
    for (; p < end; ++p)
      out.push_back(static_cast<char16_t>(*p));
    return out;
  }
  while (p < end) {
    // A character of the internal form: its bytes must all lie inside the
    // text (a sequence cut at the end is not one), and it must be a
    // character a code unit or a surrogate pair can carry.
    unsigned char probe[4] = {0, 0, 0, 0};
    std::memcpy(probe, p, std::min<size_t>(4, static_cast<size_t>(end - p)));
    uint32_t cp = 0;
    const int n = NLSutf2uc(probe, &cp);
    if (n <= 0 || n > end - p || cp > 0x10FFFF || (cp >= kSurrogateFirst && cp <= kSurrogateLast))
      conversion_failed();
    put_unit(out, cp);
    p += n;
  }
  return out;
}

KQWCHAR *wide_copy(const std::u16string &w) {
  auto *r = static_cast<KQWCHAR *>(KQmalloc((w.size() + 1) * sizeof(KQWCHAR)));
  for (size_t i = 0; i < w.size(); ++i)
    r[i] = static_cast<KQWCHAR>(w[i]);
  r[w.size()] = 0;
  return r;
}

} // namespace
} // namespace velmora

extern "C" {

KQ_EXPORT KQWCHAR *strtWSTR(const char *text) {
  if (text == nullptr) return nullptr;
  return velmora::wide_copy(
      velmora::to_wide(reinterpret_cast<const unsigned char *>(text), std::strlen(text)));
}

KQ_EXPORT KQWCHAR *STRtWSTR(int length, const unsigned char *text) {
  if (text == nullptr && length > 0) return nullptr;
  return velmora::wide_copy(velmora::to_wide(text, length > 0 ? static_cast<size_t>(length) : 0));
}

KQ_EXPORT char *WSTRtstr(const KQWCHAR *wide) {
  using namespace velmora;
  if (wide == nullptr) return nullptr;
  std::string out;
  for (const KQWCHAR *w = wide; *w != 0; ++w) {
    uint32_t cp = *w;
    if (!NLSon) {
      out.push_back(static_cast<char>(cp <= 0xFF ? cp : kNoByte));
      continue;
    }
    // A surrogate pair is one character; a lone half is not text.
    if (cp >= kSurrogateFirst && cp <= kSurrogateLast) {
      if (cp >= kLowSurrogate || w[1] < kLowSurrogate || w[1] > kSurrogateLast) conversion_failed();
      cp = 0x10000 + ((cp - kSurrogateFirst) << 10) + (w[1] - kLowSurrogate);
      ++w;
    }
    unsigned char bytes[4];
    const int n = NLSuc2utf(cp, bytes);
    out.append(reinterpret_cast<const char *>(bytes), static_cast<size_t>(n));
  }
  auto *r = static_cast<char *>(KQmalloc(out.size() + 1));
  std::memcpy(r, out.c_str(), out.size() + 1);
  return r;
}

} // extern "C"
