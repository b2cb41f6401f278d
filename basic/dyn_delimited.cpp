// Delimited substrings: FIELD (which records the columns COL1 and COL2
// read back), FIELDSTORE in both words and EREPLACE in both words, over the
// run-time library's xfield and the string services fieldstore,
// fieldstore_alt and change.
#include "dyn_handlers.h"
#include "string_frame.h"
#include "velmora/string_services.h"
#include "velmora/strtext.h"

namespace velmora::basic {

// Each slot is fetched by its own declarator, which fixes the left-to-right order of the operands;
// as arguments of one call they could be fetched in any order.
void op_field() {
  vdesc *s_v = fetch_slot(), *d_v = fetch_slot(), *n_v = fetch_slot(), *m_v = fetch_slot(), *r = fetch_slot();
  StringOperand s, d;
  int32_t n = 0, m = 0;
  if (!s.load(s_v) || !d.load(d_v) || !int_operand(n_v, &n) || !int_operand(m_v, &m)) return;
  // A null S is tested first, so it gives null even when D is null too; a null D alone is fatal.
  // Either way COL1 and COL2 keep their earlier values.
  if (s.null()) return store_sqlnull(r);
  if (d.null()) return fatal(KQMSG_BAD_TYPE);
  int32_t col1 = 0, col2 = 0;
  const STR part = xfield(s.str(), d.str(), n, m, &col1, &col2);
  R.col1 = col1;
  R.col2 = col2;
  store_string(r, view(part));
}

void op_fieldstore() {
  vdesc *s_v = fetch_slot(), *d_v = fetch_slot(), *n_v = fetch_slot(), *m_v = fetch_slot(), *x_v = fetch_slot(),
        *r = fetch_slot();
  StringOperand s, d, x;
  int32_t n = 0, m = 0;
  if (!s.load(s_v) || !d.load(d_v) || !int_operand(n_v, &n) || !int_operand(m_v, &m) || !x.load(x_v)) return;
  if (s.null()) return store_sqlnull(r);
  if (d.null() || x.null()) return fatal(KQMSG_BAD_TYPE);
  // The service works on a private copy of S, and R adopts the string it returns. If copying
  // deferred an error, R is left as it was.
  const STR copy = s.copy();
  if (error_deferred()) return;
  adopt_string(r, variant_word() ? fieldstore_alt(copy, d.str(), n, m, x.str()) : fieldstore(copy, d.str(), n, m, x.str()));
}

void op_ereplace() {
  vdesc *s_v = fetch_slot(), *o_v = fetch_slot(), *x_v = fetch_slot(), *k_v = fetch_slot(), *b_v = fetch_slot(),
        *r = fetch_slot();
  StringOperand s, o, x;
  int32_t k = 0, b = 0;
  if (!s.load(s_v) || !o.load(o_v) || !x.load(x_v) || !int_operand(k_v, &k) || !int_operand(b_v, &b)) return;
  if (s.null()) return store_sqlnull(r);
  if (o.null() || x.null()) return fatal(KQMSG_BAD_TYPE);
  // Both words share this one call and differ only in the last argument: 0 for the variant, 1 for
  // the plain word.
  adopt_string(r, change(s.str(), o.str(), x.str(), k, b, variant_word() ? 0 : 1));
}

} // namespace velmora::basic
