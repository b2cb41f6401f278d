// The dispatch table (one handler per opcode word, the plain and the variant
// word of an opcode sharing it), the handler of opcodes the run machine does
// not carry out, the end of the code, and the two ways a level ends itself:
// RETURN at GOSUB depth 0 and STOP.
#include "machine_internal.h"

namespace velmora::basic {

namespace {

// An opcode whose handler the run machine does not have: fatal 40000 with
// the opcode word.
void op_refused() {
  fatal(KQMSG_OPCODE_REFUSED, static_cast<int>(R.opword));
}

// Running past the last instruction ends the level like RETURN.
void op_end_of_code() {
  end_level(0);
}

struct Entry {
  uint16_t index;
  Handler handler;
};

constexpr Entry kHandlers[] = {
    {OP_MOVE, op_move},
    {OP_RETURN, op_return},
    {OP_STOP, op_stop},
    {OP_SWAP, op_swap},
    {OP_ASSIGNED, op_assigned},
    {OP_UNASSIGNED, op_unassigned},
    {OP_JUMP, op_jump},
    {OP_JUMPF, op_jumpf},
    {OP_JUMPT, op_jumpt},
    {OP_JUMPLOK, op_jumplok},
    {OP_FORINIT, op_forinit},
    {OP_FORNEXT, op_fornext},
    {OP_FORINCR, op_forincr},
    {208, op_testf},
    {209, op_testt},
    {367, op_testf},
    {368, op_testt},
    {82, op_gosub},
    {175, op_returnto},
    {139, op_ongoto},
    {138, op_ongosub},
    {268, op_pongoto},
    {267, op_pongosub},
    {191, op_sleep},
    {335, op_nap},
    {405, op_onerror},
    {404, op_brlnerr},
    {134, op_nop},
    {15, op_call},
    {203, op_subr},
    {297, op_gci},
    {17, op_chain},
    {54, op_enter},
    {57, op_exe_in},
    {58, op_exe_out},
    {62, op_exe_stat},
    {59, op_exe_pass},
    {60, op_exe_sin},
    {61, op_exe_sout},
    {63, op_execute},
    {472, op_xexecute},
    {148, op_perform},
    {43, op_dim},
    {44, op_dim},
    {115, op_matrix},
    {116, op_matrix_load},
    {126, op_move_matrix},
    {504, op_transfer_matrix},
    {117, op_matstore},
    {122, op_mmatstore},
    {81, op_getdim},
    {72, op_fmake},
    {74, op_fmatrix},
    {73, op_fmat_load},
    {125, op_move_fmat},
};

struct Table {
  Handler h[kDispatchWords + 1];
  constexpr Table() : h{} {
    for (auto &e : h)
      e = op_refused;
    for (const Entry &e : kHandlers)
      h[2 * e.index] = h[2 * e.index + 1] = e.handler;
    h[kEndOfCodeWord] = op_end_of_code;
  }
};

} // namespace

Handler dispatch[kDispatchWords + 1] = {};

static const bool g_dispatch_ready = [] {
  constexpr Table t;
  for (int i = 0; i <= kDispatchWords; ++i)
    dispatch[i] = t.h[i];
  return true;
}();

void op_return() {
  if (R.gosub_depth > 0) {
    pc = R.return_stack[--R.gosub_depth];
    return;
  }
  end_level(0);
}

void op_stop() {
  end_level(-1);
}

} // namespace velmora::basic
