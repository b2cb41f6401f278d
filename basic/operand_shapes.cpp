// The operands each handler fetches: the opcode table's shape bytes, with
// the corrections for the opcodes whose handlers read something else than
// their record says. The same rules serve the object check at load time.
#include <cerrno>

#include "machine_internal.h"

#if __has_include("velmora/object_code.h")
#include "velmora/object_code.h"
#define VELMORA_HAVE_OPCODE_TABLE 1
#endif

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
    s.outputs = 1;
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

#ifndef VELMORA_HAVE_OPCODE_TABLE
// Until the run-time's opcode table is present: the shapes of the opcodes
// this machine carries out; every other opcode is refused at load.
struct LocalShape {
  uint16_t index;
  OperandShape shape;
};
constexpr LocalShape kLocal[] = {
    {OP_MOVE, {0, 1, 1, 0}},     {OP_RETURN, {0, 0, 0, 0}},   {OP_STOP, {0, 0, 0, 0}},
    {OP_SWAP, {0, 2, 0, 0}},     {OP_ASSIGNED, {0, 1, 1, 0}}, {OP_UNASSIGNED, {0, 1, 1, 0}},
};
#endif

} // namespace

bool opcode_known(unsigned index) {
#ifdef VELMORA_HAVE_OPCODE_TABLE
  return index < OPCODE_COUNT;
#else
  for (const LocalShape &l : kLocal)
    if (l.index == index) return true;
  return false;
#endif
}

OperandShape opcode_shape(unsigned index) {
#ifdef VELMORA_HAVE_OPCODE_TABLE
  const opdesc &d = opcodes[index];
  return corrected(index, OperandShape{d.leading, d.inputs, d.outputs, d.trailing});
#else
  for (const LocalShape &l : kLocal)
    if (l.index == index) return corrected(index, l.shape);
  return corrected(index, OperandShape{});
#endif
}

int convert_to_native(std::span<unsigned char> obj, int from_order, unsigned machine, unsigned version) {
  (void)version;
#ifdef VELMORA_HAVE_OPCODE_TABLE
  return Convertobject(obj.size(), obj.data(), from_order, KQ_ORDER_NATIVE, static_cast<int>(machine),
                       KQ_FLOAT_NATIVE);
#else
  (void)obj;
  (void)from_order;
  (void)machine;
  errno = ENOSYS;
  return -1;
#endif
}

} // namespace velmora::basic
