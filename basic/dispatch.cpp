// The dispatch table (one handler per opcode word, the plain and the variant
// word of an opcode sharing it), the handler of opcodes the run machine does
// not carry out, the end of the code, and the two ways a level ends itself:
// RETURN at GOSUB depth 0 and STOP.
#include "file_statements.h"
#include "machine_internal.h"
#include "seq_statements.h"

namespace velmora::basic {

namespace {

// An opcode whose handler the run machine does not have: fatal 40000 with
// the opcode word. Under ON ERROR the error is deferred and the program goes
// on after the instruction's operands, which are never run as opcodes.
void op_refused() {
  fatal(BMSG_OPCODE_REFUSED, static_cast<int>(R.opword));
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
    {140, op_open},
    {163, op_read},
    {311, op_read},
    {168, op_readv},
    {313, op_readv},
    {167, op_read_locked},
    {312, op_read_locked},
    {461, op_read_locked},
    {463, op_read_locked},
    {360, op_read_locked},
    {361, op_read_locked},
    {604, op_read_locked},
    {605, op_read_locked},
    {169, op_readv_locked},
    {314, op_readv_locked},
    {462, op_readv_locked},
    {464, op_readv_locked},
    {401, op_readv_locked},
    {402, op_readv_locked},
    {606, op_readv_locked},
    {607, op_readv_locked},
    {127, op_matread},
    {128, op_matread},
    {480, op_matread},
    {481, op_matread},
    {466, op_matread},
    {482, op_matread},
    {403, op_matread},
    {411, op_matread},
    {612, op_matread},
    {613, op_matread},
    {260, op_write},
    {264, op_write},
    {303, op_write},
    {304, op_write},
    {609, op_write},
    {610, op_write},
    {265, op_writev},
    {266, op_writev},
    {305, op_writev},
    {306, op_writev},
    {467, op_writev},
    {468, op_writev},
    {119, op_matwrite},
    {118, op_matwrite},
    {302, op_matwrite},
    {301, op_matwrite},
    {614, op_matwrite},
    {615, op_matwrite},
    {42, op_delete},
    {350, op_delete},
    {349, op_delete},
    {351, op_delete},
    {619, op_delete},
    {620, op_delete},
    {144, op_openseq},
    {424, op_openseq},
    {143, op_openpseq},
    {423, op_openpseq},
    {141, op_opendev},
    {142, op_openpath},
    {33, op_create},
    {26, op_closeseq},
    {165, op_readseq},
    {164, op_readblk},
    {262, op_writeseq},
    {409, op_writeseqf},
    {261, op_writeblk},
    {187, op_seek},
    {259, op_weofseq},
    {71, op_flush},
    {133, op_nobuf},
    {276, op_timeout},
    {413, op_fileinfo},
    {69, op_filestatus},
    {199, op_kqstat},
    {166, op_readt},
    {263, op_writet},
    {177, op_rewind},
    {258, op_weof},
    {425, op_get},
    {426, op_get},
    {221, op_ttyctl},
    {298, op_ttyget},
    {299, op_ttyset},
    {269, op_terminfo},
    {270, op_tparm},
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
