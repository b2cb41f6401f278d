// Process-wide state read by the conversions: the account flavour and the
// VOC's flavour (which the command processor sets when it attaches an
// account), whether an SQL statement is running (the SQL compiler sets it;
// the MD conversion's negative zero and the isolation locks follow it), the
// configuration words (century pivot, OCVDATE, PICKDATE, PICK_MT), the
// session's European date setting and the DATE.FORMAT text.
//
// Process start-up installs the configuration words from the configuration
// record with conv_configure; until then the configuration defaults hold.
#include "velmora/conv.h"
#include "velmora/kqconfig.h"

extern "C" {
KQ_EXPORT int Flavor = FLAVOR_IDEAL;
KQ_EXPORT int VFlavor = 1;
KQ_EXPORT int SQLmode = 0;
}

namespace velmora {
namespace {
ConvSettings g_settings;
int g_european = -1;
std::string g_date_format;
} // namespace

void conv_configure(const kqconfig_rec &rec) {
  ConvSettings s;
  s.ocvdate = static_cast<int>(rec.w[KQC_OCVDATE]);
  s.century_pivot = static_cast<int32_t>(rec.w[KQC_CENTURYPIVOT]);
  s.pickdate = static_cast<int>(rec.w[KQC_PICKDATE]);
  s.pick_mt = static_cast<int>(rec.w[KQC_PICK_MT]);
  s.picknull = static_cast<int>(rec.w[KQC_PICKNULL]);
  s.wide0 = static_cast<int>(rec.w[KQC_WIDE0]);
  s.vdivdef = static_cast<int>(rec.w[KQC_VDIVDEF]);
  s.fmt_textmark = static_cast<int>(rec.w[KQC_FMT_TEXTMARK]);
  s.pi_matchfield = static_cast<int>(rec.w[KQC_RXMATCHFIELD]);
  g_settings = s;
}

void conv_set_settings(const ConvSettings &s) {
  g_settings = s;
}

const ConvSettings &conv_settings() {
  return g_settings;
}

int european_date() {
  return g_european;
}

void set_european_date(int on) {
  g_european = on;
}

const std::string &date_format_text() {
  return g_date_format;
}

void set_date_format_text(const std::string &code) {
  g_date_format = code;
}

} // namespace velmora
