// The dispatch table (one handler per opcode word, the plain and the variant
// word of an opcode sharing it), the handler of opcodes the run machine does
// not carry out, the end of the code, and the two ways a level ends itself:
// RETURN at GOSUB depth 0 and STOP.
#include "file_statements.h"
#include "machine_internal.h"
#include "velmora/check.h"

namespace velmora::basic {

namespace {

// An opcode whose handler the run machine does not have: fatal 40000 with
// the opcode word. Under ON ERROR the error is deferred and the program goes
// on after the instruction's operands, which are never run as opcodes.
void op_refused() {
  fatal(KQMSG_OPCODE_REFUSED, static_cast<int>(R.opword));
  const std::span<const unsigned char> code{R.code_base, R.current->header.codesize};
  pc = R.code_base + instruction_end(code, static_cast<size_t>(R.instr_start - R.code_base));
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
    {OP_TESTF, op_testf},
    {OP_TESTT, op_testt},
    {OP_TESTFW, op_testf},
    {OP_TESTTW, op_testt},
    {OP_GOSUB, op_gosub},
    {OP_RETURNTO, op_returnto},
    {OP_ONGOTO, op_ongoto},
    {OP_ONGOSUB, op_ongosub},
    {OP_PONGOTO, op_pongoto},
    {OP_PONGOSUB, op_pongosub},
    {OP_SLEEP, op_sleep},
    {OP_NAP, op_nap},
    {OP_ONERROR, op_onerror},
    {OP_BRLNERR, op_brlnerr},
    {OP_NOP, op_nop},
    {OP_CALL, op_call},
    {OP_SUBR, op_subr},
    {OP_GCI, op_gci},
    {OP_CHAIN, op_chain},
    {OP_ENTER, op_enter},
    {OP_EXE_IN, op_exe_in},
    {OP_EXE_OUT, op_exe_out},
    {OP_EXE_STAT, op_exe_stat},
    {OP_EXE_PASS, op_exe_pass},
    {OP_EXE_SIN, op_exe_sin},
    {OP_EXE_SOUT, op_exe_sout},
    {OP_EXECUTE, op_execute},
    {OP_XEXECUTE, op_xexecute},
    {OP_PERFORM, op_perform},
    {OP_DIM, op_dim},
    {OP_DIMCOM, op_dim},
    {OP_MATRIX, op_matrix},
    {OP_MATRIX_LOAD, op_matrix_load},
    {OP_MOVE_MATRIX, op_move_matrix},
    {OP_TRANSFER_MATRIX, op_transfer_matrix},
    {OP_MATSTORE, op_matstore},
    {OP_MMATSTORE, op_mmatstore},
    {OP_GETDIM, op_getdim},
    {OP_FMAKE, op_fmake},
    {OP_FMATRIX, op_fmatrix},
    {OP_FMAT_LOAD, op_fmat_load},
    {OP_MOVE_FMAT, op_move_fmat},
    {OP_OPEN, op_open},
    {OP_READ, op_read},
    {OP_REAP, op_read},
    {OP_READV, op_readv},
    {OP_REAPV, op_readv},
    {OP_READU, op_read_locked},
    {OP_REAPU, op_read_locked},
    {OP_XREADU, op_read_locked},
    {OP_XREAPU, op_read_locked},
    {OP_READL, op_read_locked},
    {OP_REAPL, op_read_locked},
    {OP_XREADL, op_read_locked},
    {OP_XREAPL, op_read_locked},
    {OP_READVU, op_readv_locked},
    {OP_REAPVU, op_readv_locked},
    {OP_XREADVU, op_readv_locked},
    {OP_XREAPVU, op_readv_locked},
    {OP_READVL, op_readv_locked},
    {OP_REAPVL, op_readv_locked},
    {OP_XREADVL, op_readv_locked},
    {OP_XREAPVL, op_readv_locked},
    {OP_MREAD, op_matread},
    {OP_MREADU, op_matread},
    {OP_MREAP, op_matread},
    {OP_MREAPU, op_matread},
    {OP_XMREADU, op_matread},
    {OP_XMREAPU, op_matread},
    {OP_MREADL, op_matread},
    {OP_MREAPL, op_matread},
    {OP_XMREADL, op_matread},
    {OP_XMREAPL, op_matread},
    {OP_WRITE, op_write},
    {OP_WRITEU, op_write},
    {OP_WRELS, op_write},
    {OP_WRELSU, op_write},
    {OP_XWRITE, op_write},
    {OP_XWRITEU, op_write},
    {OP_WRITEV, op_writev},
    {OP_WRITEVU, op_writev},
    {OP_WRELSV, op_writev},
    {OP_WRELSVU, op_writev},
    {OP_XWRITEV, op_writev},
    {OP_XWRITEVU, op_writev},
    {OP_MATWRITE, op_matwrite},
    {OP_MATUWRITE, op_matwrite},
    {OP_MATWRELS, op_matwrite},
    {OP_MATUWRELS, op_matwrite},
    {OP_XMATWRITE, op_matwrite},
    {OP_XMATUWRITE, op_matwrite},
    {OP_DELETE, op_delete},
    {OP_DELETEU, op_delete},
    {OP_DELETELS, op_delete},
    {OP_DELETELSU, op_delete},
    {OP_XDELETE, op_delete},
    {OP_XDELETEU, op_delete},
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

// return: no operands.
void op_return() {
  VELMORA_ASSERT(R.gosub_depth >= 0 && R.gosub_depth <= kReturnStackDepth,
                 "the GOSUB depth is within its stack");
  if (R.gosub_depth > 0) {
    pc = R.return_stack[--R.gosub_depth];
    return;
  }
  end_level(0);
}

// stop: no operands.
void op_stop() {
  end_level(-1);
}

} // namespace velmora::basic
