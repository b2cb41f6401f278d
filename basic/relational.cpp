// Relational and logical operators: eq, ne, lt, le, gt, ge deliver the
// comparison var_relcmp decides as an integer and in the condition flag;
// and, or, not work on truth values with the SQL null value as the third
// truth value and leave the condition flag alone.
//
// var_relcmp compares numbers as numbers and text as text: two integers
// exactly; a number and a non-empty numeric text, or two non-empty numeric
// texts, by their difference (a difference under the WIDE0 tolerance, or
// under the variant word two equal texts at PRECISION, counts as 0); in
// exact numeric mode long integer texts by their digits; anything else as
// strings. The locale may answer first when the operator armed it.
#include <charconv>
#include <cmath>
#include <string>

#include "number_values.h"
#include "velmora/errors.h"
#include "velmora/fmtmask.h"
#include "velmora/nlslocale.h"
#include "velmora/nlstext.h"
#include "velmora/numbers.h"
#include "velmora/strtext.h"

namespace velmora::basic {

namespace {

// Marks of the NLS status word: a relational operator armed the locale's
// comparison, and the comparison has been handed to the locale.
constexpr uint32_t kRelationArmed = 0x4000000u;
constexpr uint32_t kRelationDone = 0x8000000u;
constexpr uint32_t kCompareHookBit = 1u << NLSHK_COMPARE;

constexpr int kEq = 1, kNe = 2, kLe = 3, kLt = 4, kGe = 5, kGt = 6;
constexpr int kPrinted = 8;

bool holds(int relation, int order) {
  switch (relation) {
  case kEq:
    return order == 0;
  case kNe:
    return order != 0;
  case kLe:
    return order <= 0;
  case kLt:
    return order < 0;
  case kGe:
    return order >= 0;
  case kGt:
    return order > 0;
  default:
    return false;
  }
}

int sign_of(double d) {
  return d < 0 ? -1 : d > 0 ? 1 : 0;
}

bool locale_hook_on() {
  return NLSon && NLSlcmode && (NLSHKflags & kCompareHookBit) != 0;
}

// A value's text for a comparison; freed when str_load made it.
class Text {
public:
  explicit Text(vdesc *v) : s_(str_load(v)), owned_(sl_tem != 0) {}
  ~Text() {
    if (owned_ && s_.data) KQfree(s_.data);
  }
  Text(const Text &) = delete;
  Text &operator=(const Text &) = delete;
  STR str() const { return s_; }

private:
  STR s_;
  bool owned_;
};

// Two numbers by their difference: under the WIDE0 tolerance (plain), or
// equal when their texts at PRECISION are equal (printed).
int by_difference(double x, double y, bool printed) {
  const double d = x - y;
  if (printed) {
    const STR tx = dtoa(x, basic_precision(), 1, 1);
    const std::string kept(reinterpret_cast<const char *>(tx.data), static_cast<size_t>(tx.length));
    const STR ty = dtoa(y, basic_precision(), 1, 1);
    if (kept.size() == static_cast<size_t>(ty.length) && kept.compare(0, kept.size(), reinterpret_cast<const char *>(ty.data), kept.size()) == 0)
      return 0;
    return sign_of(d);
  }
  return negligible(d) ? 0 : sign_of(d);
}

// Strings: equality by bytes and length, order by STRcmp (the locale's
// collation when it is in force).
int as_strings(STR x, STR y, int relation) {
  if (relation == kEq || relation == kNe) return STRdiff(x, y);
  return STRcmp(x, y);
}

bool exact_text(STR s) {
  return KQexactmode && s.length > kExactLength && STRisexact(s) == 0;
}

struct Parsed {
  bool numeric = false;
  bool integer = false;
  int32_t i = 0;
  double d = 0;
  double value() const { return integer ? i : d; }
};
Parsed parse(STR s) {
  Parsed p;
  if (s.length <= 0) return p;
  unsigned char *stop = nullptr;
  p.integer = stfori(s, &p.i, &p.d, &stop) == 1;
  p.numeric = stop == nullptr;
  return p;
}

// A number (integer or double descriptor) against a text.
int number_against_text(vdesc *num, STR s, bool printed, int relation) {
  const bool integer = num->type == VD_INTEGER;
  const double x = integer ? num->w0.ival : num->w0.dval;
  if (exact_text(s)) {
    char buf[400];
    STR t{0, reinterpret_cast<unsigned char *>(buf)};
    const double whole = integer ? x : std::trunc(x);
    if (integer) {
      t.length = static_cast<int32_t>(std::to_chars(buf, buf + sizeof buf, num->w0.ival).ptr - buf);
    } else {
      const STR w = dtoa(whole, 0, 1, 1);
      t.length = std::min<int32_t>(w.length, sizeof buf);
      std::copy(w.data, w.data + t.length, buf);
    }
    int c = STRnumcmp(t, s);
    if (c == 0 && x != whole) c = x > whole ? 1 : -1;
    return c;
  }
  const Parsed p = parse(s);
  if (p.numeric) {
    if (integer && p.integer) return num->w0.ival < p.i ? -1 : num->w0.ival > p.i ? 1 : 0;
    return by_difference(x, p.value(), printed);
  }
  Text tn(num);
  return as_strings(tn.str(), s, relation);
}

int two_texts(STR x, STR y, bool printed, int relation) {
  if (exact_text(x) && exact_text(y)) return STRnumcmp(x, y);
  const Parsed a = parse(x);
  if (!a.numeric) return as_strings(x, y, relation);
  const Parsed b = parse(y);
  if (!b.numeric) return as_strings(x, y, relation);
  if (a.integer && b.integer) return a.i < b.i ? -1 : a.i > b.i ? 1 : 0;
  return by_difference(a.value(), b.value(), printed);
}

bool is_number(const vdesc *v) {
  return v->type == VD_INTEGER || v->type == VD_DOUBLE;
}

// The order of two values (negative, zero, positive) by the comparison rule.
int order_of(vdesc *a, vdesc *b, bool printed, int relation) {
  const bool an = is_number(a), bn = is_number(b);
  if (an && bn) {
    if (a->type == VD_INTEGER && b->type == VD_INTEGER)
      return a->w0.ival < b->w0.ival ? -1 : a->w0.ival > b->w0.ival ? 1 : 0;
    const double x = a->type == VD_INTEGER ? a->w0.ival : a->w0.dval;
    const double y = b->type == VD_INTEGER ? b->w0.ival : b->w0.dval;
    return by_difference(x, y, printed);
  }
  if (an) {
    Text t(b);
    return number_against_text(a, t.str(), printed, relation);
  }
  if (bn) {
    Text t(a);
    return -number_against_text(b, t.str(), printed, relation);
  }
  Text ta(a), tb(b);
  return two_texts(ta.str(), tb.str(), printed, relation);
}

// Whether a value has a text for the comparison (str_load takes it).
bool has_text(const vdesc *v) {
  switch (v->type) {
  case VD_UNASSIGNED:
  case VD_DOUBLE:
  case VD_STRING:
  case VD_SUBREF:
  case VD_INTEGER:
    return true;
  default:
    return false;
  }
}

// Arms the locale's comparison for one operator and disarms it afterwards,
// also when the comparison had no locale work to do or a fatal error ends it.
class LocaleArm {
public:
  LocaleArm() : on_(NLSon && NLSlcmode) {
    if (on_) KQstatusflags = (KQstatusflags | kRelationArmed) & ~kRelationDone;
  }
  ~LocaleArm() {
    if (on_) KQstatusflags &= ~(kRelationArmed | kRelationDone);
  }
  LocaleArm(const LocaleArm &) = delete;
  LocaleArm &operator=(const LocaleArm &) = delete;

private:
  bool on_;
};

void relational(int relation) {
  vdesc *a = fetch_slot();
  vdesc *b = fetch_slot();
  vdesc *r = fetch_slot();
  compare_values(a, b, relation | ((R.opword & 1u) ? kPrinted : 0), r);
}

// A truth value: false, true, the SQL null value, or none after a deferred
// fatal error.
enum class Truth : uint8_t { False, True, Null, Failed };

Truth truth_of(vdesc *v) {
  switch (v->type) {
  case VD_INTEGER:
    return v->w0.ival != 0 ? Truth::True : Truth::False;
  case VD_DOUBLE:
    return v->w0.dval != 0.0 ? Truth::True : Truth::False;
  case VD_STRING: {
    const Parsed p = parse(STR{v->w0.len, v->w1.data});
    if (v->w0.len <= 0) return Truth::False;
    if (!p.numeric) return Truth::True;
    return p.value() != 0 ? Truth::True : Truth::False;
  }
  case VD_UNASSIGNED:
    warn_unassigned(v, 0);
    return Truth::False;
  case VD_SUBREF: {
    const std::string_view name = progdesc_name(static_cast<progdesc *>(v->w0.obj));
    const Parsed p = parse(
        STR{static_cast<int32_t>(name.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(name.data()))});
    if (!p.numeric) {
      warning(KQMSG_NOT_NUMERIC);
      return Truth::True;
    }
    return (p.integer ? p.i : to_int32(p.d)) != 0 ? Truth::True : Truth::False;
  }
  case VD_SQLNULL:
    return Truth::Null;
  default:
    fatal(KQMSG_BAD_TYPE);
    return Truth::Failed;
  }
}

void store_truth(vdesc *r, Truth t) {
  if (t == Truth::Null) return store_null(r);
  store_int(r, t == Truth::True ? 1 : 0);
}

} // namespace

void compare_values(vdesc *a, vdesc *b, int relation, vdesc *r) {
  if (a->type == VD_SQLNULL || b->type == VD_SQLNULL) {
    R.cond = 0;
    return store_null(r);
  }
  const int rel = relation & 7;
  if (!locale_hook_on()) {
    if (a->type == VD_INTEGER && b->type == VD_INTEGER) {
      const int32_t x = a->w0.ival, y = b->w0.ival;
      const int answer = holds(rel, x < y ? -1 : x > y ? 1 : 0) ? 1 : 0;
      R.cond = answer;
      return store_int(r, answer);
    }
    if (a->type == VD_DOUBLE && b->type == VD_DOUBLE && !(relation & kPrinted)) {
      const int answer = holds(rel, by_difference(a->w0.dval, b->w0.dval, false)) ? 1 : 0;
      R.cond = answer;
      return store_int(r, answer);
    }
  }
  if (!has_text(a) || !has_text(b)) return fatal(KQMSG_BAD_TYPE);
  int answer;
  {
    LocaleArm arm;
    answer = var_relcmp(a, b, relation);
  }
  R.cond = answer;
  store_int(r, answer);
}

// eq A, B -> R (and ne, lt, le, gt, ge): 1 or 0, also in the condition
// flag; the SQL null value (condition 0) when either is the SQL null value.
void op_eq() {
  relational(kEq);
}
void op_ne() {
  relational(kNe);
}
void op_lt() {
  relational(kLt);
}
void op_le() {
  relational(kLe);
}
void op_gt() {
  relational(kGt);
}
void op_ge() {
  relational(kGe);
}

// and A, B -> R: 0 when A is false (B is then not looked at), else B's
// truth with the SQL null value as unknown.
void op_and() {
  vdesc *a = fetch_slot();
  vdesc *b = fetch_slot();
  vdesc *r = fetch_slot();
  const Truth x = truth_of(a);
  if (x == Truth::Failed) return;
  if (x == Truth::False) return store_int(r, 0);
  const Truth y = truth_of(b);
  if (y == Truth::Failed) return;
  if (x == Truth::Null) return store_truth(r, y == Truth::False ? Truth::False : Truth::Null);
  store_truth(r, y);
}

// or A, B -> R: 1 when A is true (B is then not looked at), else B's truth
// with the SQL null value as unknown.
void op_or() {
  vdesc *a = fetch_slot();
  vdesc *b = fetch_slot();
  vdesc *r = fetch_slot();
  const Truth x = truth_of(a);
  if (x == Truth::Failed) return;
  if (x == Truth::True) return store_int(r, 1);
  const Truth y = truth_of(b);
  if (y == Truth::Failed) return;
  if (x == Truth::Null) return store_truth(r, y == Truth::True ? Truth::True : Truth::Null);
  store_truth(r, y);
}

// not A -> R
void op_not() {
  vdesc *a = fetch_slot();
  vdesc *r = fetch_slot();
  const Truth x = truth_of(a);
  if (x == Truth::Failed) return;
  if (x == Truth::Null) return store_null(r);
  store_int(r, x == Truth::True ? 0 : 1);
}

} // namespace velmora::basic

using namespace velmora::basic;

extern "C" {

KQ_EXPORT int var_relcmp(vdesc *a, vdesc *b, int relation) {
  const bool printed = (relation & kPrinted) != 0;
  const int rel = relation & 7;
  if (a->type == VD_SQLNULL || b->type == VD_SQLNULL) return 0;
  if (locale_hook_on() && (KQstatusflags & kRelationArmed) && !(KQstatusflags & kRelationDone)) {
    KQstatusflags = (KQstatusflags | kRelationDone) & ~kRelationArmed;
    Text ta(a), tb(b);
    int order = 0;
    switch (NLSHKrelation(ta.str(), tb.str(), relation, velmora::basic_precision(), &order)) {
    case NLSREL_ANSWERED:
      return holds(rel, order) ? 1 : 0;
    case NLSREL_FAILED:
      warning(KQMSG_COMPARE_HOOK);
      return -1;
    default:
      break;
    }
  }
  return holds(rel, order_of(a, b, printed, rel)) ? 1 : 0;
}
}
