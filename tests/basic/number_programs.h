// One-instruction programs for the number families' tests: the operands
// are arguments the test fills (any type, the REUSE flag, the SQL null
// value), the instruction's destination is the last argument, and the run
// reports the destination, the warnings and the fatal error.
#pragma once

#include "machine_fixture.h"

#include "velmora/conv.h"
#include "velmora/fmtmask.h"
#include "velmora/numbers.h"

#include <cmath>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

namespace velmora::test {

// A value to hand a program, or to expect from it.
struct Val {
  unsigned char type = VD_UNASSIGNED;
  int32_t i = 0;
  double d = 0;
  std::string s;
  bool reuse = false;
};
inline Val I(int32_t v) {
  return Val{VD_INTEGER, v, 0, {}, false};
}
inline Val D(double v) {
  return Val{VD_DOUBLE, 0, v, {}, false};
}
inline Val S(std::string v) {
  return Val{VD_STRING, 0, 0, std::move(v), false};
}
// A dynamic array written with ^ for a field mark, ] a value mark, } a
// subvalue mark and @ the SQL null byte.
inline std::string marks(std::string v) {
  for (char &c : v) {
    if (c == '^') c = static_cast<char>(0xFE);
    if (c == ']') c = static_cast<char>(0xFD);
    if (c == '}') c = static_cast<char>(0xFC);
    if (c == '@') c = static_cast<char>(0x80);
  }
  return v;
}
inline Val A(std::string v) {
  return S(marks(std::move(v)));
}
inline Val Reuse(std::string v) {
  Val r = A(std::move(v));
  r.reuse = true;
  return r;
}
inline Val Null() {
  return Val{VD_SQLNULL, 0, 0, {}, false};
}
inline Val Unassigned() {
  return Val{};
}

inline void fill(vdesc &v, const Val &x) {
  v = vdesc{};
  switch (x.type) {
  case VD_INTEGER:
    v.type = VD_INTEGER;
    v.w0.ival = x.i;
    break;
  case VD_DOUBLE:
    v.type = VD_DOUBLE;
    v.w0.dval = x.d;
    break;
  case VD_STRING:
    str_store(STR{static_cast<int32_t>(x.s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(x.s.data()))},
              &v, 0);
    v.flag = x.reuse ? 1 : 0;
    break;
  default:
    v.type = x.type;
    break;
  }
}

inline std::string show(const Val &v) {
  std::ostringstream o;
  switch (v.type) {
  case VD_INTEGER:
    o << "integer " << v.i;
    break;
  case VD_DOUBLE:
    o.precision(17);
    o << "double " << v.d;
    break;
  case VD_STRING: {
    std::string t = v.s;
    for (char &c : t) {
      if (c == static_cast<char>(0xFE)) c = '^';
      if (c == static_cast<char>(0xFD)) c = ']';
      if (c == static_cast<char>(0xFC)) c = '}';
      if (c == static_cast<char>(0x80)) c = '@';
    }
    o << "string \"" << t << "\"";
    break;
  }
  case VD_SQLNULL:
    o << "SQL null";
    break;
  default:
    o << "type " << int(v.type);
  }
  return o.str();
}

inline Val read(const vdesc &v) {
  Val r;
  r.type = v.type;
  if (v.type == VD_INTEGER) r.i = v.w0.ival;
  if (v.type == VD_DOUBLE) r.d = v.w0.dval;
  if (v.type == VD_STRING) r.s.assign(reinterpret_cast<const char *>(v.w1.data), static_cast<size_t>(v.w0.len));
  r.reuse = v.flag != 0;
  return r;
}

// Doubles compare within a relative 1e-12; NaN expected matches any double.
inline bool same(const Val &want, const Val &got) {
  if (want.type != got.type) return false;
  switch (want.type) {
  case VD_INTEGER:
    return want.i == got.i;
  case VD_DOUBLE:
    return std::isnan(want.d) || want.d == got.d || std::fabs(want.d - got.d) <= 1e-12 * std::fabs(want.d);
  case VD_STRING:
    return want.s == got.s;
  default:
    return true;
  }
}

// What a run of one instruction gave.
struct Outcome {
  Val result;
  std::vector<int> warnings;
  int fatal = 0;
  int cond = -1; // the condition flag after the instruction (a jump tests it)
};

// One row of a table of one-instruction programs: the opcode and word, the
// operands, the destination and warnings expected, the fatal error that ends
// it (0: none) and the condition flag after it (-2: not looked at).
struct Row {
  const char *what;
  uint16_t op;
  bool variant;
  std::vector<Val> in;
  Val want;
  std::vector<int> warnings = {};
  int fatal = 0;
  int cond = -2;
};

class NumberTest : public MachineTest {
protected:
  // Runs every row and checks the destination's type and value (and that
  // its REUSE flag is clear), the warnings, the fatal error and the
  // condition flag.
  void check(const std::vector<Row> &rows) {
    for (const Row &r : rows) {
      Outcome o;
      switch (r.in.size()) {
      case 0:
        o = run1(r.op, r.variant, {});
        break;
      case 1:
        o = run1(r.op, r.variant, {r.in[0]});
        break;
      case 2:
        o = run1(r.op, r.variant, {r.in[0], r.in[1]});
        break;
      case 3:
        o = run1(r.op, r.variant, {r.in[0], r.in[1], r.in[2]});
        break;
      case 4:
        o = run1(r.op, r.variant, {r.in[0], r.in[1], r.in[2], r.in[3]});
        break;
      default:
        o = run1(r.op, r.variant, {r.in[0], r.in[1], r.in[2], r.in[3], r.in[4]});
        break;
      }
      EXPECT_EQ(o.fatal, r.fatal) << r.what;
      if (r.fatal) continue;
      EXPECT_TRUE(same(r.want, o.result)) << r.what << ": " << show(o.result) << ", want " << show(r.want);
      EXPECT_FALSE(o.result.reuse) << r.what;
      EXPECT_EQ(o.warnings, r.warnings) << r.what;
      if (r.cond != -2) {
        EXPECT_EQ(o.cond, r.cond) << r.what;
      }
    }
  }

  void SetUp() override {
    MachineTest::SetUp();
    saved_settings_ = conv_settings();
    saved_digits_ = KQexactdigits;
    saved_mode_ = KQexactmode;
    saved_precision_ = basic_precision();
    // The configuration's own tolerance: differences below about 2.9e-11
    // count as 0.
    ConvSettings s = saved_settings_;
    s.wide0 = 0x3dc00000;
    conv_set_settings(s);
  }
  void TearDown() override {
    conv_set_settings(saved_settings_);
    KQexactdigits = saved_digits_;
    KQexactmode = saved_mode_;
    set_basic_precision(saved_precision_);
    MachineTest::TearDown();
  }
  static void exact_mode(int digits) {
    KQexactdigits = digits;
    KQexactmode = digits > 15;
  }

  // Runs opcode (index, variant word when asked) on the operands; the
  // destination starts as `start`. The condition flag is read through a
  // jumpt after the instruction.
  Outcome run1(uint16_t index, bool variant, std::initializer_list<Val> operands, Val start = Val{}) {
    reset_machine();
    warned.clear();
    build(index, variant, operands.size() + 1);
    std::vector<vdesc> vals(operands.size() + 2);
    size_t k = 0;
    for (const Val &v : operands)
      fill(vals[k++], v);
    fill(vals[k], start);
    std::vector<vdesc *> args;
    for (vdesc &v : vals)
      args.push_back(&v);
    Outcome out;
    out.fatal = run_program("NUM", program_, args);
    out.result = read(vals[operands.size()]);
    out.cond = vals.back().type == VD_INTEGER ? vals.back().w0.ival : -1;
    for (const Warned &w : warned)
      out.warnings.push_back(w.msgno);
    for (vdesc &v : vals)
      rel_var(&v);
    return out;
  }

private:
  // The instruction on n argument slots (the last its destination), then
  // the condition flag into the argument after them.
  void build(uint16_t index, bool variant, size_t n) {
    using Asm = ObjectAssembler;
    Asm b;
    std::vector<Asm::Operand> in;
    for (size_t k = 0; k < n; ++k)
      in.push_back(Asm::in(b.arg()));
    auto cond = b.arg();
    auto zero = b.const_int(0), one = b.const_int(1);
    const uint32_t yes = b.label();
    switch (n) {
    case 1:
      b.op(index, {in[0]}, variant);
      break;
    case 2:
      b.op(index, {in[0], in[1]}, variant);
      break;
    case 3:
      b.op(index, {in[0], in[1], in[2]}, variant);
      break;
    case 4:
      b.op(index, {in[0], in[1], in[2], in[3]}, variant);
      break;
    case 5:
      b.op(index, {in[0], in[1], in[2], in[3], in[4]}, variant);
      break;
    case 6:
      b.op(index, {in[0], in[1], in[2], in[3], in[4], in[5]}, variant);
      break;
    default:
      ADD_FAILURE() << "no instruction of " << n << " operands";
    }
    b.op(OP_JUMPT, {Asm::target(yes)});
    b.op(OP_MOVE, {Asm::in(zero), Asm::in(cond)});
    b.op(OP_RETURN);
    b.place(yes);
    b.op(OP_MOVE, {Asm::in(one), Asm::in(cond)});
    b.op(OP_RETURN);
    program_ = b;
  }

  ObjectAssembler program_;
  ConvSettings saved_settings_;
  int saved_digits_ = 15, saved_mode_ = 0, saved_precision_ = 4;
};

} // namespace velmora::test
