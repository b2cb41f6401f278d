// Stand-ins for the national-language layer's parts that the conversions
// call, until that layer is built: the ICONV/OCONV hook wrappers report
// "not handled", and no locale time category is ever in force, so the
// conversions use the default conventions. No locale's numeric and
// monetary categories are in force either (weak, so that the locale layer's
// definition takes its place), and the FMT, SOUNDEX, trim and match hooks
// report "not handled" (the last three weak, for the NLS layer's wrappers).
#include "velmora/conv.h"
#include "velmora/strtext.h"

namespace velmora {
const LocaleTime *locale_time() {
  return nullptr;
}
__attribute__((weak)) const LocaleMoney *locale_money() {
  return nullptr;
}
} // namespace velmora

extern "C" {

KQ_EXPORT STR NLSHKoconv(STR text, STR, int *rc) {
  *rc = -1;
  return text;
}

KQ_EXPORT STR NLSHKiconv(STR text, STR, int *rc) {
  *rc = -1;
  return text;
}

KQ_EXPORT STR NLSHKfmt(STR text, STR, int *rc) {
  *rc = -1;
  return text;
}

__attribute__((weak)) KQ_EXPORT STR NLSHKsoundex(STR text, int *code) {
  *code = -1;
  return text;
}

__attribute__((weak)) KQ_EXPORT STR NLSHKtrim(STR text, int, int *code) {
  *code = -1;
  return text;
}

__attribute__((weak)) KQ_EXPORT STR NLSHKmatch(STR text, STR pattern, int32_t, int *matched, STR *pattern_out, int *code) {
  *matched = 0;
  *pattern_out = pattern;
  *code = -1;
  return text;
}
}
