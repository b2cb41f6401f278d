// The vector arithmetic behind vec_add, vec_sub, vec_mul and vec_div: two
// values that are each one number are added, subtracted, multiplied or
// divided with the scalar operators' rules (integer overflow to double, the
// 0..32767 integer product, exact decimal arithmetic in exact numeric mode,
// 40016 and the integer 0 for a zero divisor); anything else (an array, other
// text, an empty string) goes element by element through vec2num with both
// values' REUSE flags and the result is a dynamic array.
#include <string>

#include "number_values.h"
#include "velmora/errors.h"
#include "velmora/fmtmask.h"
#include "velmora/numbers.h"
#include "velmora/vector.h"

namespace velmora::basic {

namespace {

// One operand: its number when it is one, and its text for the walk.
class ArithOperand {
public:
  ArithOperand() = default;
  ArithOperand(const ArithOperand &) = delete;
  ArithOperand &operator=(const ArithOperand &) = delete;

  // False after a fatal error for a type without a number.
  bool load(vdesc *v) {
    switch (v->type) {
    case VD_INTEGER:
    case VD_DOUBLE:
      num = fetch_number(v, Fetch::Exact);
      return hold(v->type == VD_INTEGER ? kqitoa(v->w0.ival) : dtoa(v->w0.dval, basic_precision(), 1, 1));
    case VD_UNASSIGNED:
      text = STR{0, nullptr};
      return true;
    case VD_STRING:
      reuse = v->flag != 0;
      return parse(STR{v->w0.len, v->w1.data});
    case VD_SUBREF: {
      const std::string_view name = progdesc_name(static_cast<progdesc *>(v->w0.obj));
      return parse(
          STR{static_cast<int32_t>(name.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(name.data()))});
    }
    default:
      fatal(KQMSG_BAD_TYPE);
      return false;
    }
  }

  Num num;              // valid when is_number
  bool is_number = true; // unassigned counts as the integer 0
  STR text{0, nullptr};
  bool reuse = false;

private:
  bool hold(STR t) {
    held_.assign(reinterpret_cast<const char *>(t.data), static_cast<size_t>(t.length > 0 ? t.length : 0));
    text = STR{static_cast<int32_t>(held_.size()), reinterpret_cast<unsigned char *>(held_.data())};
    return true;
  }
  // A text is a number only when it parses completely as one.
  bool parse(STR t) {
    text = t;
    int32_t iv = 0;
    double dv = 0;
    unsigned char *stop = nullptr;
    if (t.length <= 0) {
      is_number = false;
      return true;
    }
    stfori(t, &iv, &dv, &stop);
    is_number = stop == nullptr;
    if (is_number) num = number_from_text(t, Fetch::Exact);
    return true;
  }
  std::string held_;
};

Arith arith_of(int operation) {
  switch (operation) {
  case VEC_SUB:
    return Arith::Sub;
  case VEC_MUL:
    return Arith::Mul;
  case VEC_DIV:
    return Arith::Div;
  default:
    return Arith::Add;
  }
}

} // namespace

void vec_arith(vdesc *a, vdesc *b, int operation, vdesc *r) {
  if (a->type == VD_SQLNULL || b->type == VD_SQLNULL) return store_null(r);
  if (operation < VEC_ADD || operation > VEC_DIV) return store_int(r, 0);
  ArithOperand x, y;
  if (!x.load(a) || !y.load(b)) return;
  if (x.is_number && y.is_number) return store_num(r, arith(x.num, y.num, arith_of(operation)));
  store_adopt(r, vec2num(x.text, x.reuse, y.text, y.reuse, operation, basic_precision()));
}

} // namespace velmora::basic
