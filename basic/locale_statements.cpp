// SETLOCALE, GETLOCALE and LOCALEINFO: the category as an integer operand,
// the service of the national language support called, and its answer
// stored: SETLOCALE's code always as an integer; the other two store the
// service's new text when it answers 0 and its code as an integer otherwise.
#include "outward_statements.h"
#include "string_frame.h"
#include "velmora/nlslocale.h"

namespace velmora::basic {

namespace {

// getter: (category, out text) -> 0 or the service's code.
void locale_query(int (*getter)(int, STR *)) {
  vdesc *category_v = fetch_slot(), *target = fetch_slot();
  int32_t category = 0;
  if (!int_operand(category_v, &category)) return;
  STR answer{0, nullptr};
  const int code = getter(category, &answer);
  if (code != 0) return store_int(target, code);
  adopt_string(target, answer);
}

} // namespace

// nlslcsetlocale: category, locale name; target.
void op_nlslcsetlocale() {
  vdesc *category_v = fetch_slot(), *name_v = fetch_slot(), *target = fetch_slot();
  int32_t category = 0;
  if (!int_operand(category_v, &category)) return;
  StringOperand name;
  if (!name.load(name_v)) return;
  // The SQL null names no locale.
  if (name.null()) return fatal(KQMSG_BAD_TYPE);
  store_int(target, NLSLCSetLocale(category, name.size(), name.data()));
}

// nlslcgetlocale: category; target.
void op_nlslcgetlocale() {
  locale_query(NLSLCGetLocale);
}

// nlslclocaleinfo: category; target.
void op_nlslclocaleinfo() {
  locale_query(NLSLCLocaleInfo);
}

} // namespace velmora::basic
