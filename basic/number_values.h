// The number families of the run machine: arithmetic and numeric conversion,
// relational and logical operators, bit and mathematical functions, and the
// vector (element-wise) functions.
//
// What every handler of these families shares:
// - It takes all its operand slots from the code stream before it converts
//   any of them, so the program counter is past the instruction whatever
//   happens next. A fatal error that ON ERROR defers returns into the
//   handler, which then stores nothing and returns.
// - A data operand that is the SQL null value makes the result the SQL null
//   value; the operands after it are not converted (no warning for them).
//   Storing the SQL null value leaves a destination that already holds it
//   untouched.
// - Bad data warns and goes on with a substitute (40025 for text that is not
//   a number, 40016 for a zero divisor, the warnings of each function); only
//   an operand of a type without a numeric or text meaning is fatal (40022).
// - Results are computed before the destination is touched, so the
//   destination may be one of the operands. A store releases what the
//   destination held unless it holds the same simple type, writes the value
//   and clears the REUSE flag; integer and double stores set the assigned
//   mark; a string result is a copy the destination owns.
// - A double that must become a 32-bit integer goes through to_int32: in
//   range it is truncated toward zero, anything else (outside the range,
//   not a number) is the most negative integer.
#pragma once

#include <cstdint>

#include "machine_internal.h"
#include "velmora/kqstr.h"
#include "velmora/vdesc.h"

namespace velmora::basic {

// The exact forms that take part in exact decimal arithmetic for add,
// subtract and remainder are longer than this many characters.
constexpr int32_t kExactLength = 14;
// Integer products stay integers when both factors lie in 0..this.
constexpr int32_t kSmallFactor = 32767;

// The class of a fetched number: the SQL null value, an integer, a number
// with an exact decimal form (exact numeric mode only), any other double,
// or none because a fatal error was deferred.
enum class NumKind : uint8_t { Null, Int, Exact, Double, Failed };

struct Num {
  NumKind kind = NumKind::Int;
  int32_t i = 0;
  double d = 0;        // the value of an Exact or Double
  STR ext{0, nullptr}; // Exact: the form as a view into text that outlives the number
  // Exact: the form copied here when its text lives in an area the next
  // call reuses (the exact text of a double).
  uint8_t own_len = 0;
  unsigned char own[31] = {};

  double value() const { return kind == NumKind::Int ? static_cast<double>(i) : d; }
  bool is_null() const { return kind == NumKind::Null; }
  bool failed() const { return kind == NumKind::Failed; }
  // The exact form: sign and digits.
  STR exact() const { return own_len ? STR{own_len, const_cast<unsigned char *>(own)} : ext; }
};

// How an operand is parsed: plain, or with the exact forms of exact numeric
// mode (strings through the exact parser, doubles through their exact text).
enum class Fetch : uint8_t { Plain, Exact };

// The numeric operand fetch: integer, double, text parsed (empty is 0
// without a warning, not a number 0 after 40025), unassigned 0 after its
// warning, a subroutine reference by its name, SQL null, any other type
// fatal 40022 (Failed when deferred).
Num fetch_number(vdesc *v, Fetch mode);
// The same for a text already in hand (a subroutine name, an array operand).
Num number_from_text(STR text, Fetch mode);

// A double as a 32-bit integer: truncated toward zero when it lies in the
// integer range, else (out of range or not a number) the most negative one.
int32_t to_int32(double d);

void store_text(vdesc *r, STR text);  // a copy the destination owns
void store_adopt(vdesc *r, STR text); // a new allocation the destination takes
void store_null(vdesc *r);
void store_num(vdesc *r, const Num &n); // an Int or a double (an Exact by its text)

// The near-integer test of mod, modp and quotient: whether a fraction lies
// just below 1 (plain word: by the WIDE0 tolerance; variant word: within
// 10 to the power -PRECISION).
bool near_one(double fraction, bool variant);
// Whether a numeric difference counts as 0 under the WIDE0 tolerance.
bool negligible(double difference);

// Arithmetic on two fetched numbers (neither Null nor Failed) with the
// operators' rules: the integer paths, the exact decision and the doubles.
// The result is an Int, a Double or an Exact whose text is in the exact
// arithmetic's result area (good until its next call).
enum class Arith : uint8_t { Add, Sub, Mul, Div };
Num arith(const Num &a, const Num &b, Arith op);
// The exact decision of add, subtract and the remainders: exact numeric
// mode, neither operand a double without an exact form, and one an exact
// form longer than kExactLength characters.
bool exact_decision(const Num &a, const Num &b);
// Exact decimal arithmetic (DEC_ADD, DEC_SUB, DEC_MUL, DEC_MOD) on two Int
// or Exact numbers: an Exact whose text is in the result area.
Num exact_arith(const Num &a, const Num &b, int operation);

// Stores -x (negate) or |x| for a fetched Int, Exact or Double: an integer
// (the double 2147483648 for the most negative one), the exact routines'
// text for an exact form longer than kExactLength, else a double.
void store_negated(vdesc *r, const Num &x, bool negate);

// The value routines of the hot operators: each reads its operands, computes
// and stores into r exactly as the opcode handler does (which only fetches
// the three slots and calls it).
void add_values(vdesc *a, vdesc *b, vdesc *r);
void sub_values(vdesc *a, vdesc *b, vdesc *r);
void mul_values(vdesc *a, vdesc *b, vdesc *r);
// A relational operator: relation 1 EQ, 2 NE, 3 LE, 4 LT, 5 GE, 6 GT, plus 8
// for the comparison at output precision. Stores 1, 0 (or -1 after a failed
// locale comparison) or the SQL null value, and sets the condition flag.
void compare_values(vdesc *a, vdesc *b, int relation, vdesc *r);

// The vector arithmetic: two values added, subtracted, multiplied or divided
// (operation 1 to 4) as numbers when both are one number, else element by
// element; the result (integer, double, string or SQL null) is stored in r.
void vec_arith(vdesc *a, vdesc *b, int operation, vdesc *r);

// Arithmetic and numeric conversion.
void op_add();
void op_sub();
void op_mul();
void op_div();
void op_negate();
void op_abs();
void op_mod();
void op_modp();
void op_quotient();
void op_power();
void op_int();
void op_fix();
void op_fix2();
void op_fflt();
void op_real();

// Relational and logical operators.
void op_eq();
void op_ne();
void op_lt();
void op_le();
void op_gt();
void op_ge();
void op_and();
void op_or();
void op_not();

// Bit and mathematical functions.
void op_bitand();
void op_bitor();
void op_bitxor();
void op_bitnot();
void op_bitset();
void op_bitreset();
void op_bittest();
void op_sin();
void op_cos();
void op_tan();
void op_asin();
void op_acos();
void op_atan();
void op_sinh();
void op_cosh();
void op_tanh();
void op_exp();
void op_ln();
void op_sqrt();

// Vector functions.
void op_vec_abs();
void op_vec_neg();
void op_vec_char();
void op_vec_unichar();
void op_vec_uniseq();
void op_vec_count();
void op_vec_field();
void op_vec_fmt();
void op_vec_fmtdp();
void op_vec_iconv();
void op_vec_oconv();
void op_vec_index();
void op_vec_len();
void op_vec_lendp();
void op_vec_not();
void op_vec_num();
void op_vec_seq();
void op_vec_space();
void op_vec_str();
void op_vec_sbstr();
void op_vec_trim();
void op_vec_trimf();
void op_vec_trimb();
void op_vec_cast();
void op_vec_eq();
void op_vec_ne();
void op_vec_lt();
void op_vec_le();
void op_vec_gt();
void op_vec_ge();
void op_vec_and();
void op_vec_or();
void op_vec_cat();
void op_vec_splice();
void op_vec_add();
void op_vec_sub();
void op_vec_mul();
void op_vec_div();
void op_vec_mod();
void op_vec_if();

} // namespace velmora::basic
