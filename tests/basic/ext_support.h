// Pieces of the extension-function tests: values made and read, and one
// function run as a program of its own over the test's variables.
#pragma once

#include "machine_fixture.h"

#include <string>
#include <vector>

extern "C" {
extern int32_t STATUS;
}

namespace velmora::test {

inline vdesc text_value(const std::string &s) {
  vdesc v{};
  str_store(STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))},
            &v, 0);
  return v;
}

inline vdesc int_of(int32_t n) {
  vdesc v{};
  v.type = VD_INTEGER;
  v.w0.ival = n;
  return v;
}

inline std::string text_of(const vdesc &v) {
  if (v.type == VD_INTEGER) return "i" + std::to_string(v.w0.ival);
  if (v.type != VD_STRING) return "<type " + std::to_string(v.type) + ">";
  return std::string(reinterpret_cast<const char *>(v.w1.data), static_cast<size_t>(v.w0.len));
}

// Variables a test owns, released at its end.
struct Vars {
  std::vector<vdesc> v;
  explicit Vars(size_t n) : v(n) {}
  ~Vars() {
    for (vdesc &x : v)
      rel_var(&x);
  }
  vdesc *operator[](size_t i) { return &v[i]; }
  void set(size_t i, const std::string &s) {
    rel_var(&v[i]);
    v[i] = text_value(s);
  }
  void set(size_t i, int32_t n) {
    rel_var(&v[i]);
    v[i] = int_of(n);
  }
  std::string text(size_t i) const { return text_of(v[i]); }
};

// What one function left: the fatal error that ended the program (0 none),
// its value and STATUS() right after it.
struct Outcome {
  int fatal = 0;
  int32_t value = -999;
  int32_t status = -999;
};

class ExtTest : public MachineTest {
protected:
  int serial_ = 0;
  // Runs the function with the variables as its arguments, in order.
  Outcome call(uint16_t op, const std::vector<vdesc *> &args) {
    ObjectAssembler a;
    std::vector<ObjectAssembler::Slot> slots;
    for (size_t i = 0; i < args.size(); ++i)
      slots.push_back(a.arg());
    const auto value = a.arg(), status = a.arg();
    slots.push_back(value);
    a.function(op, slots);
    a.op(OP_KQSTAT, {ObjectAssembler::in(status)});
    a.op(OP_RETURN);
    vdesc v{}, st{};
    std::vector<vdesc *> all = args;
    all.push_back(&v);
    all.push_back(&st);
    Outcome o;
    o.fatal = run_program("EXT" + std::to_string(++serial_), a, all);
    if (v.type == VD_INTEGER) o.value = v.w0.ival;
    if (st.type == VD_INTEGER) o.status = st.w0.ival;
    rel_var(&v);
    rel_var(&st);
    return o;
  }
  // The value, checked to equal STATUS() and to come from a finished call.
  int32_t value(uint16_t op, const std::vector<vdesc *> &args) {
    const Outcome o = call(op, args);
    EXPECT_EQ(o.fatal, 0) << "opcode " << op;
    EXPECT_EQ(o.status, o.value) << "STATUS() after opcode " << op;
    return o.value;
  }
  // MOVE from one variable to another (the copy of a value).
  void move(vdesc *from, vdesc *to) {
    ObjectAssembler a;
    const auto s = a.arg(), d = a.arg();
    a.op(OP_MOVE, {ObjectAssembler::in(s), ObjectAssembler::in(d)});
    a.op(OP_RETURN);
    EXPECT_EQ(run_program("MOVE" + std::to_string(++serial_), a, {from, to}), 0);
  }
};

} // namespace velmora::test
