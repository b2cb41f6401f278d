// Process-wide state read by the conversions: the account flavour, the
// configuration words (century pivot, OCVDATE, PICKDATE, PICK_MT), the
// session's European date setting and the DATE.FORMAT text.
//
// Process start-up installs the configuration words from the configuration
// record with conv_configure; until then the configuration defaults hold.
#include "velmora/conv.h"
#include "velmora/kqconfig.h"

extern "C" {
KQ_EXPORT int Flavor = FLAVOR_IDEAL;
}

namespace velmora {
namespace {
ConvSettings g_settings;
int g_european = -1;
std::string g_date_format;

// Words of the configuration record the conversions read.
constexpr int kVdivdefWord = 32;
constexpr int kOcvdateWord = 780;
constexpr int kCenturyPivotWord = 795;
constexpr int kPickdateWord = 803;
constexpr int kPickMtWord = 804;
constexpr int kPicknullWord = 35;
constexpr int kWide0Word = 6;
constexpr int kFmtTextmarkWord = 812;
constexpr int kMatchfieldWord = 813;
} // namespace

void conv_configure(const kqconfig_rec &rec) {
  ConvSettings s;
  s.ocvdate = static_cast<int>(rec.w[kOcvdateWord]);
  s.century_pivot = static_cast<int32_t>(rec.w[kCenturyPivotWord]);
  s.pickdate = static_cast<int>(rec.w[kPickdateWord]);
  s.pick_mt = static_cast<int>(rec.w[kPickMtWord]);
  s.picknull = static_cast<int>(rec.w[kPicknullWord]);
  s.wide0 = static_cast<int>(rec.w[kWide0Word]);
  s.vdivdef = static_cast<int>(rec.w[kVdivdefWord]);
  s.fmt_textmark = static_cast<int>(rec.w[kFmtTextmarkWord]);
  s.pi_matchfield = static_cast<int>(rec.w[kMatchfieldWord]);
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
