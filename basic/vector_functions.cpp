// Vector functions: the vec_* opcodes apply a scalar function to every
// element of a dynamic array and store a dynamic array with the same marks
// (the result the engine built, adopted without a copy). The element walks
// are the run-time library's: vec1 for one array with scalar parameters,
// vec2 for two or three arrays walked in step (honouring the arrays' REUSE
// flags), vec3 for vec_if, vec2num for vec_mod; the vector arithmetic goes
// through vec_arith.
//
// An array operand is taken as text: a string as it is (with its REUSE
// flag), a double at PRECISION, an integer in decimal, a subroutine
// reference by its name, an unassigned value as the empty string after the
// text warning; another type is fatal 40022. A scalar number (start,
// length, count, occurrence, type) comes through the numeric operand fetch
// and is truncated toward zero. An operand that is the SQL null value as a
// whole makes the result the SQL null value (vec_len under the plain word:
// the integer 0) and leaves the operands after it unconverted.
#include <cctype>
#include <string>

#include "number_values.h"
#include "velmora/errors.h"
#include "velmora/fmtmask.h"
#include "velmora/nlsmap.h"
#include "velmora/nlstext.h"
#include "velmora/numbers.h"
#include "velmora/print.h"
#include "velmora/print_context.h"
#include "velmora/sortcmp.h"
#include "velmora/vector.h"

namespace velmora::basic {

namespace {

enum class Got : uint8_t { Ok, Null, Failed };

// The text of an array (or text parameter) operand.
class ArrayText {
public:
  ArrayText() = default;
  ArrayText(const ArrayText &) = delete;
  ArrayText &operator=(const ArrayText &) = delete;

  Got load(vdesc *v) {
    switch (v->type) {
    case VD_STRING:
      s = STR{v->w0.len, v->w1.data};
      reuse = v->flag != 0;
      return Got::Ok;
    case VD_DOUBLE:
      return hold(dtoa(v->w0.dval, basic_precision(), 1, 1));
    case VD_INTEGER:
      return hold(kqitoa(v->w0.ival));
    case VD_UNASSIGNED:
      warn_unassigned(v, 1);
      s = STR{0, nullptr};
      return Got::Ok;
    case VD_SUBREF: {
      const std::string_view name = progdesc_name(static_cast<progdesc *>(v->w0.obj));
      s = STR{static_cast<int32_t>(name.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(name.data()))};
      return Got::Ok;
    }
    case VD_SQLNULL:
      return Got::Null;
    default:
      fatal(KQMSG_BAD_TYPE);
      return Got::Failed;
    }
  }

  STR s{0, nullptr};
  bool reuse = false;

private:
  Got hold(STR t) {
    held_.assign(reinterpret_cast<const char *>(t.data), static_cast<size_t>(t.length > 0 ? t.length : 0));
    s = STR{static_cast<int32_t>(held_.size()), reinterpret_cast<unsigned char *>(held_.data())};
    return Got::Ok;
  }
  std::string held_;
};

// Takes the text of an operand: false when the result is stored (the SQL
// null value) or a deferred fatal error left nothing to store.
bool take(ArrayText &t, vdesc *v, vdesc *r) {
  switch (t.load(v)) {
  case Got::Ok:
    return true;
  case Got::Null:
    store_null(r);
    return false;
  default:
    return false;
  }
}

// Takes a scalar number truncated toward zero.
bool take_int(vdesc *v, vdesc *r, int32_t &out) {
  const Num n = fetch_number(v, Fetch::Plain);
  if (n.failed()) return false;
  if (n.is_null()) {
    store_null(r);
    return false;
  }
  out = n.kind == NumKind::Int ? n.i : to_int32(n.d);
  return true;
}

bool variant() {
  return (R.opword & 1u) != 0;
}

constexpr STR kNoText{0, nullptr};

// A -> R through vec1.
void one_array(int code) {
  vdesc *a = fetch_slot();
  vdesc *r = fetch_slot();
  ArrayText A;
  if (!take(A, a, r)) return;
  store_adopt(r, vec1(A.s, kNoText, 0, 0, 0, code));
}

// A, S -> R through vec1 with a text parameter.
void array_and_text(int code) {
  vdesc *a = fetch_slot();
  vdesc *t = fetch_slot();
  vdesc *r = fetch_slot();
  ArrayText A, T;
  if (!take(A, a, r) || !take(T, t, r)) return;
  store_adopt(r, vec1(A.s, T.s, 0, 0, 0, code));
}

// A, B -> R through vec2, both arrays' REUSE flags honoured.
void two_arrays(int code, int mode) {
  vdesc *a = fetch_slot();
  vdesc *b = fetch_slot();
  vdesc *r = fetch_slot();
  ArrayText A, B;
  if (!take(A, a, r) || !take(B, b, r)) return;
  store_adopt(r, vec2(A.s, A.reuse, kNoText, B.s, B.reuse, code, mode));
}

void comparison(int code) {
  two_arrays(code, variant() ? COMPARE_PRINTED : 0);
}

// A, B -> R through vec_arith.
void arithmetic(int operation) {
  vdesc *a = fetch_slot();
  vdesc *b = fetch_slot();
  vdesc *r = fetch_slot();
  vec_arith(a, b, operation, r);
}

void negate_or_abs(bool negate) {
  vdesc *a = fetch_slot();
  vdesc *r = fetch_slot();
  switch (a->type) {
  case VD_SQLNULL:
    return store_null(r);
  case VD_INTEGER:
  case VD_DOUBLE:
    return store_negated(r, fetch_number(a, Fetch::Plain), negate);
  case VD_STRING: {
    const STR text{a->w0.len, a->w1.data};
    if (text.length <= 0) return store_int(r, 0);
    int32_t iv = 0;
    double dv = 0;
    unsigned char *stop = nullptr;
    stfori(text, &iv, &dv, &stop);
    // One number: as the scalar operator; anything else element by element.
    if (stop == nullptr) return store_negated(r, number_from_text(text, Fetch::Exact), negate);
    return store_adopt(r, vec1(text, kNoText, 0, 0, 0, negate ? VEC_NEG : VEC_ABS));
  }
  default:
    return fatal(KQMSG_BAD_TYPE);
  }
}

// Whether NLS is on and a display map name (empty: "LPTR") names a map,
// after the device names are resolved for the current print channel.
bool display_map_exists(STR name) {
  if (!NLSon) return false;
  static const unsigned char kPrinter[] = {'L', 'P', 'T', 'R'};
  STR device = NLSget_devmap(name.length > 0 ? name : STR{4, const_cast<unsigned char *>(kPrinter)}, Printer);
  const bool found =
      NLSfindmap(device.length, reinterpret_cast<const char *>(device.data), nullptr, nullptr, nullptr) == 0;
  KQfree(device.data);
  return found;
}

// The trim code of vec_trim's variant word by the first letter of its type.
int trim_code(STR type) {
  if (type.length <= 0) return 0;
  switch (std::toupper(type.data[0])) {
  case 'B':
    return VEC_TRIM;
  case 'L':
    return VEC_TRIMF;
  case 'T':
    return VEC_TRIMB;
  default:
    return 0;
  }
}

} // namespace

// vec_abs A -> R (vec_neg): a number gives its magnitude (negation) as the
// scalar operator does; other text element by element.
void op_vec_abs() {
  negate_or_abs(false);
}
void op_vec_neg() {
  negate_or_abs(true);
}

// vec_char A -> R (vec_unichar, vec_uniseq, vec_not, vec_num, vec_seq,
// vec_space, vec_trimf, vec_trimb): the function of each element.
void op_vec_char() {
  one_array(VEC_CHAR);
}
void op_vec_unichar() {
  one_array(VEC_UNICHAR);
}
void op_vec_uniseq() {
  one_array(VEC_UNISEQ);
}
void op_vec_not() {
  one_array(VEC_NOT);
}
void op_vec_num() {
  one_array(VEC_NUM);
}
void op_vec_seq() {
  one_array(VEC_SEQ);
}
void op_vec_space() {
  one_array(VEC_SPACE);
}
void op_vec_trimf() {
  one_array(VEC_TRIMF);
}
void op_vec_trimb() {
  one_array(VEC_TRIMB);
}

// vec_count A, S -> R (vec_fmt A, F; vec_iconv A, K; vec_oconv A, K).
void op_vec_count() {
  array_and_text(VEC_COUNT);
}
void op_vec_fmt() {
  array_and_text(VEC_FMT);
}
void op_vec_iconv() {
  array_and_text(VEC_ICONV);
}
void op_vec_oconv() {
  array_and_text(VEC_OCONV);
}

// vec_fmtdp A, F, M -> R: FMT of each element, widths in display columns
// when NLS is on and the map M (empty: the printer's, resolved for the
// current print channel) exists.
void op_vec_fmtdp() {
  vdesc *a = fetch_slot();
  vdesc *f = fetch_slot();
  vdesc *m = fetch_slot();
  vdesc *r = fetch_slot();
  ArrayText A, F, M;
  if (!take(A, a, r) || !take(F, f, r) || !take(M, m, r)) return;
  store_adopt(r, vec1(A.s, F.s, 0, display_map_exists(M.s) ? 1 : 0, 0, VEC_FMT));
}

// vec_field A, D, N, Q -> R: Q fields from the N-th, delimited by D.
void op_vec_field() {
  vdesc *a = fetch_slot();
  vdesc *d = fetch_slot();
  vdesc *n = fetch_slot();
  vdesc *q = fetch_slot();
  vdesc *r = fetch_slot();
  ArrayText A, D;
  int32_t occurrence = 0, fields = 0;
  if (!take(A, a, r) || !take(D, d, r) || !take_int(n, r, occurrence) || !take_int(q, r, fields)) return;
  store_adopt(r, vec1(A.s, D.s, 0, occurrence, fields, VEC_FIELD));
}

// vec_index A, S, N -> R: the position of the N-th occurrence of S.
void op_vec_index() {
  vdesc *a = fetch_slot();
  vdesc *s = fetch_slot();
  vdesc *n = fetch_slot();
  vdesc *r = fetch_slot();
  ArrayText A, S;
  int32_t occurrence = 0;
  if (!take(A, a, r) || !take(S, s, r) || !take_int(n, r, occurrence)) return;
  store_adopt(r, vec1(A.s, S.s, 0, occurrence, 0, VEC_INDEX));
}

// vec_len A -> R: characters of each element; under the plain word a SQL
// null operand gives the integer 0 and a SQL null element 0, under the
// variant word both give the SQL null value.
void op_vec_len() {
  vdesc *a = fetch_slot();
  vdesc *r = fetch_slot();
  if (a->type == VD_SQLNULL && !variant()) return store_int(r, 0);
  ArrayText A;
  if (!take(A, a, r)) return;
  store_adopt(r, vec1(A.s, kNoText, 0, 0, 0, variant() ? VEC_LEN_SQL : VEC_LEN));
}

// vec_lendp A, M -> R: the display width of each element under the map M
// (empty: the printer's), resolved for the current print channel.
void op_vec_lendp() {
  vdesc *a = fetch_slot();
  vdesc *m = fetch_slot();
  vdesc *r = fetch_slot();
  ArrayText A, M;
  if (!take(A, a, r) || !take(M, m, r)) return;
  store_adopt(r, vec1(A.s, M.s, Printer, 0, 0, VEC_LENDP));
}

// vec_str A, N -> R: each element repeated N times.
void op_vec_str() {
  vdesc *a = fetch_slot();
  vdesc *n = fetch_slot();
  vdesc *r = fetch_slot();
  ArrayText A;
  int32_t times = 0;
  if (!take(A, a, r) || !take_int(n, r, times)) return;
  store_adopt(r, vec1(A.s, kNoText, times, 0, 0, VEC_STR));
}

// vec_sbstr A, S, L -> R: L characters of each element from the S-th;
// under the variant word S and L are arrays walked with A.
void op_vec_sbstr() {
  vdesc *a = fetch_slot();
  vdesc *s = fetch_slot();
  vdesc *l = fetch_slot();
  vdesc *r = fetch_slot();
  ArrayText A;
  if (!take(A, a, r)) return;
  if (variant()) {
    ArrayText S, L;
    if (!take(S, s, r) || !take(L, l, r)) return;
    return store_adopt(r, vec2(A.s, A.reuse, L.s, S.s, S.reuse, VEC_SUBSTR_SQL, 0));
  }
  int32_t start = 0, length = 0;
  if (!take_int(s, r, start) || !take_int(l, r, length)) return;
  store_adopt(r, vec1(A.s, kNoText, start, length, 0, VEC_SUBSTR));
}

// vec_trim A -> R: blanks trimmed. Variant word A, H, T -> R: the character
// H (element by element) trimmed at both ends, the front or the back as T
// begins with B, L or T; another type letter leaves A as it is.
void op_vec_trim() {
  if (!variant()) return one_array(VEC_TRIM);
  vdesc *a = fetch_slot();
  vdesc *h = fetch_slot();
  vdesc *t = fetch_slot();
  vdesc *r = fetch_slot();
  ArrayText A, H, T;
  if (!take(A, a, r) || !take(H, h, r) || !take(T, t, r)) return;
  const int code = trim_code(T.s);
  if (code == 0) return store_text(r, A.s);
  store_adopt(r, vec2(A.s, A.reuse, kNoText, H.s, H.reuse, code, 0));
}

// vec_cast A, T, Y, K -> R: each element cast to the SQL type Y, its
// character data read as dates (T 9) or times (T 10), through the
// conversion K.
void op_vec_cast() {
  vdesc *a = fetch_slot();
  vdesc *t = fetch_slot();
  vdesc *y = fetch_slot();
  vdesc *k = fetch_slot();
  vdesc *r = fetch_slot();
  constexpr int32_t kDates = 9, kTimes = 10;
  ArrayText A, K;
  int32_t kind = 0, type = 0;
  if (!take(A, a, r) || !take_int(t, r, kind) || !take_int(y, r, type) || !take(K, k, r)) return;
  const int32_t letter = kind == kDates ? 'D' : kind == kTimes ? 'T' : kind;
  store_adopt(r, vec1(A.s, K.s, type, 0, letter, VEC_CAST));
}

// vec_eq A, B -> R (vec_ne, vec_lt, vec_le, vec_gt, vec_ge): 1 or 0 per
// pair of elements; the variant word compares numbers at PRECISION.
void op_vec_eq() {
  comparison(VEC_EQ);
}
void op_vec_ne() {
  comparison(VEC_NE);
}
void op_vec_lt() {
  comparison(VEC_LT);
}
void op_vec_le() {
  comparison(VEC_LE);
}
void op_vec_gt() {
  comparison(VEC_GT);
}
void op_vec_ge() {
  comparison(VEC_GE);
}

// vec_and A, B -> R (vec_or, vec_cat): three-valued logic, concatenation.
void op_vec_and() {
  two_arrays(VEC_AND, 0);
}
void op_vec_or() {
  two_arrays(VEC_OR, 0);
}
void op_vec_cat() {
  two_arrays(VEC_CAT, 0);
}

// vec_splice A, S, B -> R: each A element, S, then the B element.
void op_vec_splice() {
  vdesc *a = fetch_slot();
  vdesc *s = fetch_slot();
  vdesc *b = fetch_slot();
  vdesc *r = fetch_slot();
  ArrayText A, S, B;
  if (!take(A, a, r) || !take(S, s, r) || !take(B, b, r)) return;
  store_adopt(r, vec2(A.s, A.reuse, S.s, B.s, B.reuse, VEC_SPLICE, 0));
}

// vec_add A, B -> R (vec_sub, vec_mul, vec_div): the vector arithmetic.
void op_vec_add() {
  arithmetic(VEC_ADD);
}
void op_vec_sub() {
  arithmetic(VEC_SUB);
}
void op_vec_mul() {
  arithmetic(VEC_MUL);
}
void op_vec_div() {
  arithmetic(VEC_DIV);
}

// vec_mod A, B -> R: element remainders with the sign of A.
void op_vec_mod() {
  vdesc *a = fetch_slot();
  vdesc *b = fetch_slot();
  vdesc *r = fetch_slot();
  ArrayText A, B;
  if (!take(A, a, r) || !take(B, b, r)) return;
  store_adopt(r, vec2num(A.s, A.reuse, B.s, B.reuse, VEC_MOD, basic_precision()));
}

// vec_if P, T, E -> R: the T element where the P element is true, else the
// E element; the result has the marks of P.
void op_vec_if() {
  vdesc *p = fetch_slot();
  vdesc *t = fetch_slot();
  vdesc *e = fetch_slot();
  vdesc *r = fetch_slot();
  ArrayText P, T, E;
  if (!take(P, p, r) || !take(T, t, r) || !take(E, e, r)) return;
  store_adopt(r, vec3(P.s, T.s, T.reuse, E.s, E.reuse));
}

} // namespace velmora::basic
