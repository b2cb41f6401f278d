// The run-time core's steps of a session's start and end (the hooks of
// include/velmora/layer_hooks.h): the translation cache, the settings the
// configuration record gives (the SQL null, the euro settings, the core's
// tunables, the conversions), NLS and the locale, and the service's NLS.
#include "velmora/layer_hooks.h"

#include <cstring>
#include <string>

#include "velmora/print_heading_conv.h"
#include "velmora/conv.h"
#include "velmora/kqstr.h"
#include "velmora/nlslocale.h"
#include "velmora/nlstext.h"
#include "velmora/trans.h"
#include "velmora/vdesc.h"

// Kept in every program that links the engine (cmake/Velmora.cmake).
extern "C" {
char velmora_layer_hooks_runtime = 0;
}

namespace {

using velmora::hooks::Step;

int configure(const kqconfig_rec *rec) {
  SQLNUL[0] = static_cast<unsigned char>(rec->w[KQC_SQLNULL]);
  // The euro settings the terminal, the print channels and the euro verbs use.
  euroOn = termEuroOn = rec->w[KQC_CONVERT_EURO] != 0;
  systemEuro = static_cast<unsigned char>(rec->w[KQC_SYSTEM_EURO]);
  terminalEuro = static_cast<unsigned char>(rec->w[KQC_TERM_EURO]);
  velmora::RuntimeTunables t;
  t.scrmin = static_cast<int>(rec->w[KQC_SCRMIN]);
  t.scrmax = static_cast<int>(rec->w[KQC_SCRMAX]);
  t.scrsize = static_cast<int>(rec->w[KQC_SCRSIZE]);
  t.smisdata = (rec->w[KQC_FLAGS] & KQC_FLAG_SMISDATA) != 0;
  t.exactnumeric = static_cast<int>(rec->w[KQC_EXACTNUMERIC]);
  velmora::runtime_setup(t);
  velmora::conv_configure(*rec);
  return 0;
}

// The locale; under NLS the euro conversion is off (answer 1).
int locale(const kqconfig_rec *) {
  kq_setlocale();
  if (!NLSon) return 0;
  euroOn = termEuroOn = 0;
  return 1;
}

// The headings' date and time: today's day number or the seconds of the
// day through the conversion code, so that the locale's conventions hold.
std::string heading_conversion(const char *code, bool date) {
  int32_t day = 0, seconds = 0;
  todaytime(&day, &seconds);
  const std::string value = std::to_string(date ? day : seconds);
  int32_t status = 0;
  STR r = oconv(STR{static_cast<int32_t>(value.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(value.data()))},
                STR{static_cast<int32_t>(std::strlen(code)), reinterpret_cast<unsigned char *>(const_cast<char *>(code))},
                &status);
  return r.data != nullptr && r.length > 0 ? std::string(reinterpret_cast<const char *>(r.data), r.length) : std::string();
}

[[maybe_unused]] const bool g_installed = [] {
  using velmora::hooks::install;
  velmora::set_heading_conversion(heading_conversion);
  install(Step::TranslationCache, [](const kqconfig_rec *) { return transinit(), 0; });
  install(Step::RuntimeConfig, configure);
  install(Step::Nls, [](const kqconfig_rec *) { return NLSinit(), 0; });
  install(Step::Locale, locale);
  install(Step::NlsEnd, [](const kqconfig_rec *) { return NLSfin(), 0; });
  install(Step::RuntimeEnd, [](const kqconfig_rec *) { return transfin(), 0; });
  install(Step::ServiceNls, [](const kqconfig_rec *) { return NLSinit(), 0; });
  return true;
}();

} // namespace
