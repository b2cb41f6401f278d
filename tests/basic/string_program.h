// One-instruction programs for the string functions: each case assembles a
// program whose arguments are the instruction's operands (the result last),
// runs it with the given values and reads the result back. A value is text,
// an integer, a double, the SQL null value or unassigned; results print as
// the text itself, "#n" for an integer, "<null>" and "<unassigned>".
#pragma once

#include "machine_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" int32_t STATUS;
// The string tests' own values live apart from the number tests' Val in the
// same program.

namespace velmora::test::strfn {

struct Val {
  enum Kind { Text, Int, Dbl, Null, Unset } kind = Text;
  std::string text;
  int32_t i = 0;
  double d = 0;
  Val(const char *t) : kind(Text), text(t) {}
  Val(std::string t) : kind(Text), text(std::move(t)) {}
  Val(int v) : kind(Int), i(v) {}
  Val(double v) : kind(Dbl), d(v) {}
  static Val null() {
    Val v(0);
    v.kind = Null;
    return v;
  }
  static Val unset() {
    Val v(0);
    v.kind = Unset;
    return v;
  }
};

inline void put_value(vdesc &d, const Val &v) {
  d = vdesc{};
  switch (v.kind) {
  case Val::Text:
    str_store(STR{static_cast<int32_t>(v.text.size()),
                  reinterpret_cast<unsigned char *>(const_cast<char *>(v.text.data()))},
              &d, 0);
    break;
  case Val::Int:
    d.type = VD_INTEGER;
    d.w0.ival = v.i;
    break;
  case Val::Dbl:
    d.type = VD_DOUBLE;
    d.w0.dval = v.d;
    break;
  case Val::Null:
    d.type = VD_SQLNULL;
    break;
  case Val::Unset:
    break;
  }
}

inline std::string show(const vdesc &d) {
  switch (d.type) {
  case VD_STRING:
    return std::string(reinterpret_cast<const char *>(d.w1.data), static_cast<size_t>(d.w0.len));
  case VD_INTEGER:
    return "#" + std::to_string(d.w0.ival);
  case VD_SQLNULL:
    return "<null>";
  case VD_UNASSIGNED:
    return "<unassigned>";
  default:
    return "<type " + std::to_string(d.type) + ">";
  }
}

// Runs opcode (plain or variant word) on the inputs, from an object file
// written into dir under name; the result operand follows the inputs
// unless results is 0 (the assignments, which change their first operand:
// its value is returned then). *fatal receives the fatal error that ended
// the program, or 0. Messages go to the test's recorder (machine_fixture.h).
inline std::string run_string_op(const std::string &dir, const std::string &name, uint16_t opcode,
                                 bool variant, const std::vector<Val> &inputs, int results, bool counted,
                                 int *fatal) {
  ObjectAssembler a;
  std::vector<ObjectAssembler::Slot> slots;
  for (size_t i = 0; i < inputs.size() + static_cast<size_t>(results); ++i)
    slots.push_back(a.arg());
  std::vector<ObjectAssembler::Operand> operands;
  if (counted) operands.push_back(ObjectAssembler::word(static_cast<uint16_t>(inputs.size())));
  for (auto &s : slots)
    operands.push_back(ObjectAssembler::in(s));
  auto o = [&](size_t i) { return operands[i]; };
  switch (operands.size()) {
  case 1:
    a.op(opcode, {o(0)}, variant);
    break;
  case 2:
    a.op(opcode, {o(0), o(1)}, variant);
    break;
  case 3:
    a.op(opcode, {o(0), o(1), o(2)}, variant);
    break;
  case 4:
    a.op(opcode, {o(0), o(1), o(2), o(3)}, variant);
    break;
  case 5:
    a.op(opcode, {o(0), o(1), o(2), o(3), o(4)}, variant);
    break;
  case 6:
    a.op(opcode, {o(0), o(1), o(2), o(3), o(4), o(5)}, variant);
    break;
  default:
    ADD_FAILURE() << "too many operands";
    return "";
  }
  a.op(174);
  write_file(dir + "/" + name, a.build());
  std::vector<vdesc> values(slots.size());
  for (size_t i = 0; i < inputs.size(); ++i)
    put_value(values[i], inputs[i]);
  std::vector<vdesc *> args;
  for (vdesc &v : values)
    args.push_back(&v);
  *fatal = 0;
  try {
    velmora::ErrorLayer guard(LAYER_COMMAND, nullptr, record_message, record_message);
    progdesc *p = nullptr;
    int kind = 0;
    if (loadsub(static_cast<int>(name.size()), name.c_str(), dir.c_str(), &p, &kind) != 0) {
      ADD_FAILURE() << "cannot load " << name;
      return "";
    }
    velmora::execute(p, 0, nullptr, args.data(), 0);
  } catch (const velmora::FatalError &e) {
    *fatal = e.msgno();
  }
  const std::string out = show(results > 0 ? values.back() : values.front());
  for (vdesc &v : values)
    rel_var(&v);
  return out;
}

class StringProgramTest : public MachineTest {
protected:
  int fatal_ = 0;
  int programs_ = 0;

public:
  std::string op(uint16_t opcode, bool variant, const std::vector<Val> &inputs, int results = 1,
                 bool counted = false) {
    return run_string_op(dir.str(), "P" + std::to_string(++programs_), opcode, variant, inputs, results, counted,
                         &fatal_);
  }
};

// Opcode numbers of the string functions.
enum StringOpcode : uint16_t {
  kAlpha = 3, kAscii = 5, kChar = 19, kCol1 = 27, kCol2 = 28, kConcat = 29, kConvert = 30,
  kDowncase = 46, kEbcdic = 51, kFormat = 78, kIconv = 86, kIndex = 90, kLen = 104, kMatch = 112,
  kMatchfield = 113, kMid = 120, kMidStore = 121, kMultiCat = 130, kNum = 136, kOconv = 137,
  kQuote = 160, kRight = 178, kRightStore = 179, kSeq = 189, kSoundex = 193, kSpace = 194, kStr = 201,
  kTrans = 214, kTrim = 218, kTrimb = 219, kTrimf = 220, kUpcase = 224, kFold = 280, kPtrim = 295,
  kLeft = 323, kMidIstore = 327, kChecksum = 334, kDtx = 336, kSeqsum = 347, kBconvert = 348,
  kUltixformat = 369, kAuthorization = 373, kCompare = 412, kUnichar = 429, kUniseq = 431,
  kBytetype = 433, kByteval = 434, kLendp = 440, kFolddp = 442, kFormatdp = 443, kCenturyPivot = 485,
};

} // namespace velmora::test::strfn
