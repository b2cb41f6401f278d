// The operands each handler fetches: the opcode table's shape bytes, with
// the corrections for the opcodes whose handlers read something else than
// their record says. The same rules serve the object check at load time.
#include "machine_internal.h"

#include "velmora/object_code.h"

namespace velmora::basic {

namespace {

// Opcodes whose handler reads other operands than the table lists.
OperandShape corrected(unsigned index, OperandShape s) {
  switch (index) {
  case OP_BCONVERT: // two inputs and one output
    s.inputs = 2;
    s.outputs = 1;
    break;
  case OP_GETSYSTEMEURO: // one output each
  case OP_GETTERMEURO:
  case OP_GETSQLNULL:
  case OP_GETCONVERTTERMEURO:
    s.outputs = 1;
    break;
  case OP_DESCRINFO: // the key, the variable and the result
    s.inputs = 2;
    s.outputs = 1;
    break;
  case OP_ILPROMPT: // a text and its target
    s.inputs = 1;
    s.outputs = 1;
    break;
  case OP_SETDIAGNOSTICS: // the text, two words passed over, the result
    s.inputs = 3;
    break;
  case OP_OPENSECURESOCKET: // host, port, mode, time-out, context; the socket and the value
  case OP_GETSOCKETOPTIONS:  // socket, names; the options and the value
    s.inputs = static_cast<uint8_t>(index == OP_OPENSECURESOCKET ? 5 : 2);
    s.outputs = 2;
    break;
  case OP_YMRECEIVEMSG: // a count word, that many arguments, the value
  case OP_YMRECEIVEREQUEST:
    s.outputs = 1;
    break;
  case OP_SQLSETPARAM: // seven inputs; the variant word reads the parameter type too
  case OP_SQLSPECIALCOLUMNS: // statement, column type, three texts, scope, nullable
    s.inputs = 7;
    break;
  case OP_TOTAL: // a u32 immediate at the next 4-byte boundary
    s.lead = KIND_IMMEDIATE;
    s.wide_immediate = true;
    break;
  default:
    break;
  }
  return s;
}

static_assert(OPCODE_COUNT == kOpcodeCount);

} // namespace

bool opcode_known(unsigned index) {
  return index < OPCODE_COUNT;
}

OperandShape opcode_shape(unsigned index) {
  const opdesc &d = opcodes[index];
  return corrected(index, OperandShape{d.leading, d.inputs, d.outputs, d.trailing});
}

OperandShape word_shape(uint16_t word) {
  OperandShape s = opcode_shape(word >> 1u);
  // The variant word of vec_trim trims a character chosen by two more
  // inputs: the array, the character and the type letter.
  if (word == kVecTrimVariantWord) s.inputs = 3;
  // The variant word of sqlsetparam is its long form: the parameter type.
  if (word == OPWORD_VARIANT(OP_SQLSETPARAM)) s.inputs = 8;
  return s;
}

int convert_to_native(std::span<unsigned char> obj, int from_order, unsigned machine, unsigned version) {
  (void)version;
  return Convertobject(obj.size(), obj.data(), from_order, KQ_ORDER_NATIVE, static_cast<int>(machine),
                       KQ_FLOAT_NATIVE);
}

} // namespace velmora::basic
