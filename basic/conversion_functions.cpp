// Conversions and formats: iconv, oconv, format, formatdp, ultixformat,
// trans, centuryPivot, authorization. The conversion codes, masks, the
// TRANS file cache and the century pivot belong to the run-time library;
// these handlers choose the service, apply the SQL-null rules and set
// STATUS().
#include <optional>
#include <string>

#include "string_frame.h"
#include "string_handlers.h"
#include "velmora/atvar.h"
#include "velmora/conv.h"
#include "velmora/dbclose.h"
#include "velmora/fmtmask.h"
#include "velmora/sqlinfo.h"
#include "velmora/trans.h"

namespace velmora::basic {
namespace {

constexpr int32_t kStatusValueNull = 1;
constexpr int kConvBadCode = 2;
// Years of a century pivot: at most nine digits (ten with a sign).
constexpr size_t kPivotDigitsMax = 9;

// Letters with which a mask of the variant FMT is first tried as a
// conversion code.
constexpr std::string_view kConversionLetters = "ACDFGIJLMNPRSTUX";

unsigned char upper(unsigned char c) {
  return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 32) : c;
}

// The value and code of a conversion; false when the handler is done (an
// error was deferred, or the value was SQL null and the result stored).
bool conversion_operands(vdesc *v, vdesc *c, vdesc *r, StringOperand &value, StringOperand &code) {
  if (!value.load(v) || !code.load(c)) return false;
  if (code.null()) {
    fatal(KQMSG_BAD_TYPE);
    return false;
  }
  if (value.null()) {
    store_sqlnull(r);
    STATUS = kStatusValueNull;
    return false;
  }
  return true;
}

// How FMT applies a mask.
struct FmtCall {
  bool variant = false;
  bool width_cut = true;     // the plain form's cut to the mask's width
  bool empty_as_text = false; // ultixformat's one-call flag
};

// The format service, with ultixformat's flag set for exactly this call.
std::string format_service(STR value, STR mask, const FmtCall &how) {
  if (how.empty_as_text) fmt_set_strict_empty();
  int status = 0;
  const std::string out(view(format(value, mask, &status)));
  STATUS = status;
  return out;
}

// The mask as an output conversion code: true with the text unless the
// code was refused (STATUS 2).
bool conversion_first(STR value, STR mask, std::string *out) {
  int32_t status = 0;
  {
    HookMark mark(kHookOconv);
    *out = std::string(view(oconv(value, mask, &status)));
  }
  if (status == kConvBadCode) return false;
  STATUS = status;
  return true;
}

// The width a mask begins with when digits followed by L or R open it.
int64_t mask_width(std::string_view m) {
  size_t i = 0;
  int64_t w = 0;
  while (i < m.size() && m[i] >= '0' && m[i] <= '9') {
    if (w < INT32_MAX) w = w * 10 + (m[i] - '0');
    ++i;
  }
  if (i == 0 || i >= m.size()) return -1;
  const unsigned char c = upper(static_cast<unsigned char>(m[i]));
  return c == 'L' || c == 'R' ? w : -1;
}

std::string fmt(StringOperand &value, StringOperand &mask, FmtCall how) {
  const std::string_view m = mask.view();
  if (m.empty()) return format_service(value.str(), mask.str(), how);
  const unsigned char first = upper(static_cast<unsigned char>(m[0]));
  std::string out;
  if (how.variant) {
    if (kConversionLetters.find(static_cast<char>(first)) != std::string_view::npos &&
        conversion_first(value.str(), mask.str(), &out))
      return out;
    return format_service(value.str(), mask.str(), how);
  }
  const bool date = first == 'D' || (first == 'X' && m.size() > 1 && upper(static_cast<unsigned char>(m[1])) == 'D');
  if (date) {
    if (conversion_first(value.str(), mask.str(), &out)) return out;
    return format_service(value.str(), mask.str(), how);
  }
  if (first == 'M' && m.size() >= 2)
    return format_service(value.str(), STR{mask.size() - 1, const_cast<unsigned char *>(mask.data()) + 1}, how);
  out = format_service(value.str(), mask.str(), how);
  if (how.width_cut && conv_settings().fmt_textmark == 0) {
    const int64_t w = mask_width(m);
    if (w >= 0) {
      const STR o{static_cast<int32_t>(out.size()), reinterpret_cast<unsigned char *>(out.data())};
      if (char_count(o) > w) out.resize(static_cast<size_t>(char_offset(o, w)));
    }
  }
  return out;
}

void format_handler(bool empty_as_text) {
  vdesc *v = fetch_slot(), *m = fetch_slot(), *r = fetch_slot();
  StringOperand value, mask;
  if (!conversion_operands(v, m, r, value, mask)) return;
  FmtCall how;
  how.variant = variant_word();
  how.width_cut = true;
  how.empty_as_text = empty_as_text;
  std::string out;
  {
    HookMark mark(kHookFormat);
    out = fmt(value, mask, how);
  }
  store_string(r, out);
}

// The century pivot operand: an integer text (an optional sign and at most
// nine digits); nothing for any other text or the SQL null value.
std::optional<int32_t> pivot_year(const StringOperand &year) {
  if (year.null()) return std::nullopt;
  const std::string_view y = year.view();
  size_t i = !y.empty() && (y[0] == '+' || y[0] == '-') ? 1 : 0;
  const size_t digits = y.size() - i;
  if (digits == 0 || digits > kPivotDigitsMax) return std::nullopt;
  int32_t n = 0;
  for (; i < y.size(); ++i) {
    if (y[i] < '0' || y[i] > '9') return std::nullopt;
    n = n * 10 + (y[i] - '0');
  }
  return y[0] == '-' ? -n : n;
}

} // namespace

void op_iconv() {
  vdesc *v = fetch_slot(), *c = fetch_slot(), *r = fetch_slot();
  StringOperand value, code;
  if (!conversion_operands(v, c, r, value, code)) return;
  int32_t status = 0;
  std::string out;
  {
    HookMark mark(kHookIconv);
    out = std::string(view(kq_iconv(value.str(), code.str(), &status)));
  }
  STATUS = status;
  // The variant form gives back the value itself when the conversion failed.
  if (variant_word() && (status == 1 || status == 2)) out = std::string(value.view());
  store_string(r, out);
}

void op_oconv() {
  vdesc *v = fetch_slot(), *c = fetch_slot(), *r = fetch_slot();
  StringOperand value, code;
  if (!conversion_operands(v, c, r, value, code)) return;
  int32_t status = 0;
  std::string out;
  {
    HookMark mark(kHookOconv);
    out = std::string(view(oconv(value.str(), code.str(), &status)));
  }
  STATUS = status;
  store_string(r, out);
}

void op_format() {
  format_handler(false);
}

void op_ultixformat() {
  format_handler(true);
}

void op_formatdp() {
  vdesc *v = fetch_slot(), *m = fetch_slot(), *map_v = fetch_slot(), *r = fetch_slot();
  StringOperand value, mask, map;
  if (!value.load(v) || !mask.load(m) || !map.load(map_v)) return;
  if (mask.null()) return fatal(KQMSG_BAD_TYPE);
  if (value.null()) {
    store_sqlnull(r);
    STATUS = kStatusValueNull;
    return;
  }
  // A SQL-null or empty map name stands for the printer's map. With the map
  // found, widths and fills count display columns for this call; both bits
  // of the format pair keep the format hook from taking the call over.
  void *table = nullptr;
  const bool found = display_map(map.null() || map.size() <= 0 ? std::string_view("LPTR") : map.view(), &table);
  FmtCall how;
  how.variant = variant_word();
  how.width_cut = false;
  std::string out;
  {
    HookMark display(kHookFormat, NLSlcmode != 0 || found);
    out = fmt(value, mask, how);
  }
  store_string(r, out);
}

void op_trans() {
  vdesc *f = fetch_slot(), *k = fetch_slot(), *n_v = fetch_slot(), *c = fetch_slot(), *r = fetch_slot();
  StringOperand file, keys, code;
  int32_t field = 0;
  if (!file.load(f) || !keys.load(k) || !int_operand(n_v, &field) || !code.load(c)) return;
  if (file.null() || keys.null()) return fatal(KQMSG_BAD_TYPE);
  const bool given = !code.null() && code.size() > 0;
  const std::string letter = given ? std::string(code.view().substr(0, 1)) : std::string();
  int status = 0;
  STR out = trans(&VOC, file.str(), keys.str(), field, given ? 1 : 0, given ? letter.c_str() : nullptr, &status);
  if (status != 0) STATUS = status; // STATUS changes only when the file cannot be opened
  adopt_string(r, out);
}

void op_centurypivot() {
  vdesc *y = fetch_slot(), *r = fetch_slot();
  StringOperand year;
  if (!year.load(y)) return;
  const std::optional<int32_t> n = pivot_year(year);
  // century_year leaves the pivot alone and answers -1 for a year it
  // refuses.
  const int32_t result = century_year(n.value_or(-1));
  STATUS = n.has_value() && result != -1 ? 0 : 1;
  store_int(r, result);
}

void op_authorization() {
  vdesc *name_v = fetch_slot();
  fetch_slot(); // the statement's integer, which changes nothing here
  StringOperand name;
  if (!name.load(name_v)) return;
  if (name.null()) return fatal(KQMSG_BAD_TYPE);
  const std::string n(name.view());
  if (DBset_auth_id(n.c_str()) == 0) return fatal(KQMSG_AUTHORIZATION_REFUSED, n.c_str());
  store_string(&ATvar[AT_AUTHORIZATION], n);
}

} // namespace velmora::basic
