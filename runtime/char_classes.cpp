// The character classes of the text routines (letters, digits, blanks,
// printable characters) and the locale's native digits: the current
// locale's while its categories are in force, ASCII otherwise.
#include <cstring>

#include "conv_internal.h"
#include "velmora/nlslocale.h"

namespace velmora::conv {
namespace {

// The class routines read up to three bytes of a character: a character
// cut short by the end of its text is read from a zero-padded copy.
template <typename Test> bool locale_test(const unsigned char *p, int len, Test test) {
  unsigned char c[4] = {0, 0, 0, 0};
  std::memcpy(c, p, static_cast<size_t>(std::min(len, 3)));
  return test(c) != 0;
}

} // namespace

Classes::Classes() : locale_(nls_category_in_force(LocaleCategory::Ctype)) {}

bool Classes::alpha(const unsigned char *p, int len) const {
  if (locale_) return locale_test(p, len, NLSLCIsAlphabetic);
  return len == 1 && is_alpha(*p);
}

bool Classes::digit(const unsigned char *p, int len) const {
  if (locale_) return locale_test(p, len, NLSLCIsNumeric);
  return len == 1 && is_digit(*p);
}

bool Classes::blank(const unsigned char *p, int len) const {
  if (len == 1 && (*p == ' ' || *p == '\t')) return true;
  return locale_ && locale_test(p, len, NLSLCIsTrimable);
}

bool Classes::printable(const unsigned char *p, int len) const {
  if (locale_) return locale_test(p, len, NLSLCIsPrintable);
  return len == 1 && *p >= 0x20 && *p <= 0x7E;
}

std::vector<std::string> native_digits() {
  constexpr int kNativeDigitsItem = 5;
  if (!nls_category_in_force(LocaleCategory::Numeric)) return {};
  std::vector<std::string> digits;
  for (int d = 1; d <= 10; ++d) {
    STR v{0, nullptr};
    if (NLSLCGetItemValue(NLSLC_NUMERIC, kNativeDigitsItem, d, &v) != 0 || v.length <= 0) return {};
    digits.emplace_back(reinterpret_cast<const char *>(v.data), static_cast<size_t>(v.length));
  }
  return digits;
}

} // namespace velmora::conv
