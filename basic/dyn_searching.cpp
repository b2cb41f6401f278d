// Searching dynamic arrays and strings: LOCATE (plain and the p form that
// takes an R ordering as right-justified by length), the FIND and FINDSTR
// family, COUNT and DCOUNT (overlapping in the variant word).
#include <cstring>

#include "dyn_frame.h"
#include "dyn_handlers.h"
#include "velmora/kqstr.h"

namespace velmora::basic {
namespace {

// Opcodes of the find family, told apart by their plain words.
constexpr uint16_t kFinds = 282, kFindv = 283, kFindst = 284, kFindsts = 285, kFindstv = 286;
// Bytes of an ordering code that are looked at.
constexpr int32_t kOrderBytes = 128;

void locate_value(bool p_form) {
  vdesc *x_v = fetch_slot(), *a_v = fetch_slot(), *f_v = fetch_slot(), *v_v = fetch_slot(), *s_v = fetch_slot(),
        *o_v = fetch_slot(), *r = fetch_slot();
  StringOperand x, o;
  ArrayText a;
  int32_t f = 0, v = 0, s = 0;
  if (!x.load(x_v) || !a.load(a_v) || !int_operand(f_v, &f) || !int_operand(v_v, &v) || !int_operand(s_v, &s) ||
      !o.load(o_v))
    return;
  if (o.null()) return fatal(KQMSG_BAD_TYPE);
  if (x.null() || a.null()) {
    R.cond = 0;
    return store_int(r, 0);
  }
  if (variant_word()) {
    if (f < 1) {
      f = 1, v = 0, s = 0;
    } else if (v < 1) {
      v = s, s = 0;
    }
  }
  std::string order(o.view().substr(0, kOrderBytes));
  // The p form takes a second byte R as P: AR and DR sort by length first.
  if (p_form && order.size() >= 2 && order[1] == 'R') order[1] = 'P';
  int32_t position = 0;
  a.arm();
  R.cond = locate(x.str(), a.str(), f, v, s, static_cast<int>(order.size()), order.data(), &position) != 0;
  store_int(r, position);
}

} // namespace

void op_locate() {
  locate_value(false);
}
void op_plocate() {
  locate_value(true);
}

void op_find() {
  const uint16_t plain = static_cast<uint16_t>(R.opword >> 1);
  const int results = plain == kFinds || plain == kFindsts ? 3 : plain == kFindv || plain == kFindstv ? 2 : 1;
  const bool substring = plain == kFindst || plain == kFindstv || plain == kFindsts;
  vdesc *x_v = fetch_slot(), *a_v = fetch_slot(), *n_v = fetch_slot();
  vdesc *out[3] = {};
  for (int i = 0; i < results; ++i)
    out[i] = fetch_slot();
  StringOperand x, a;
  int32_t n = 0;
  if (!x.load(x_v) || !a.load(a_v) || !int_operand(n_v, &n)) return;
  R.cond = 0;
  if (x.null() || a.null() || n < 0) return;
  int32_t at[3] = {};
  if (find(x.str(), a.str(), n, &at[0], &at[1], &at[2], substring ? 1 : 0) == 0) return;
  R.cond = 1;
  for (int i = 0; i < results; ++i)
    store_int(out[i], at[i]);
}

namespace {

void count_in(bool delimited) {
  vdesc *s_v = fetch_slot(), *t_v = fetch_slot(), *r = fetch_slot();
  StringOperand s, t;
  if (!s.load(s_v) || !t.load(t_v)) return;
  if (s.null()) return store_sqlnull(r);
  if (t.null()) return fatal(KQMSG_BAD_TYPE);
  if (!variant_word()) return store_int(r, delimited ? dcount(s.str(), t.str()) : count(s.str(), t.str()));
  if (delimited && s.size() == 0) return store_int(r, 0);
  const int32_t n = count_overlap(s.str(), t.str());
  store_int(r, delimited ? n + 1 : n);
}

} // namespace

void op_count() {
  count_in(false);
}
void op_dcount() {
  count_in(true);
}

} // namespace velmora::basic
