// The dispatch table (one handler per opcode word, the plain and the variant
// word of an opcode sharing it), the handler of opcodes the run machine does
// not carry out, the end of the code, and the two ways a level ends itself:
// RETURN at GOSUB depth 0 and STOP.
#include "file_statements.h"
#include "machine_internal.h"
#include "number_values.h"
#include "select_statements.h"
#include "terminal_statements.h"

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
    // Arithmetic and numeric conversion.
    {2, op_add},
    {202, op_sub},
    {129, op_mul},
    {45, op_div},
    {132, op_negate},
    {1, op_abs},
    {123, op_mod},
    {420, op_mod},
    {421, op_modp},
    {339, op_quotient},
    {149, op_power},
    {95, op_int},
    {337, op_fix},
    {366, op_fix2},
    {296, op_fflt},
    {338, op_real},
    // Relational and logical operators.
    {55, op_eq},
    {131, op_ne},
    {110, op_lt},
    {103, op_le},
    {83, op_gt},
    {80, op_ge},
    {4, op_and},
    {145, op_or},
    {135, op_not},
    // Bit and mathematical functions.
    {8, op_bitand},
    {10, op_bitor},
    {11, op_bitxor},
    {9, op_bitnot},
    {320, op_bitset},
    {319, op_bitreset},
    {321, op_bittest},
    {190, op_sin},
    {31, op_cos},
    {207, op_tan},
    {318, op_asin},
    {317, op_acos},
    {6, op_atan},
    {324, op_sinh},
    {322, op_cosh},
    {325, op_tanh},
    {64, op_exp},
    {105, op_ln},
    {196, op_sqrt},
    // Vector functions.
    {340, op_vec_abs},
    {326, op_vec_neg},
    {228, op_vec_char},
    {430, op_vec_unichar},
    {432, op_vec_uniseq},
    {229, op_vec_count},
    {232, op_vec_field},
    {233, op_vec_fmt},
    {444, op_vec_fmtdp},
    {236, op_vec_iconv},
    {247, op_vec_oconv},
    {238, op_vec_index},
    {240, op_vec_len},
    {441, op_vec_lendp},
    {245, op_vec_not},
    {246, op_vec_num},
    {250, op_vec_seq},
    {251, op_vec_space},
    {253, op_vec_str},
    {249, op_vec_sbstr},
    {255, op_vec_trim},
    {315, op_vec_trimf},
    {316, op_vec_trimb},
    {476, op_vec_cast},
    {231, op_vec_eq},
    {244, op_vec_ne},
    {241, op_vec_lt},
    {239, op_vec_le},
    {235, op_vec_gt},
    {234, op_vec_ge},
    {226, op_vec_and},
    {248, op_vec_or},
    {227, op_vec_cat},
    {252, op_vec_splice},
    {225, op_vec_add},
    {254, op_vec_sub},
    {243, op_vec_mul},
    {230, op_vec_div},
    {242, op_vec_mod},
    {237, op_vec_if},
    {188, op_select},
    {197, op_select},
    {330, op_select},
    {332, op_select},
    {256, op_select_to_variable},
    {257, op_select_to_variable},
    {331, op_select_to_variable},
    {333, op_select_to_variable},
    {294, op_selecte},
    {181, op_readnext},
    {182, op_readnext},
    {183, op_readnext},
    {25, op_clearselect},
    {414, op_selectinfo},
    {308, op_selectindex},
    {309, op_selectindex_value},
    {427, op_selectindex_value},
    {310, op_indices},
    {362, op_bscan},
    {363, op_bscan},
    {364, op_bscan},
    {365, op_bscan},
    {287, op_getlist},
    {288, op_deletelist},
    {290, op_writelist},
    {289, op_readlist},
    {345, op_readlist},
    {346, op_readlist},
    // Terminal input.
    {92, op_input},
    {446, op_inputdp},
    {94, op_inputif},
    {93, op_inputclear},
    {7, op_atinput},
    {447, op_atinput},
    {445, op_atinput},
    {477, op_editinput},
    {274, op_in_disp},
    {88, op_in_err},
    {344, op_kqinput},
    // Printing.
    {151, op_print},
    {152, op_print},
    {34, op_print},
    {35, op_print},
    {271, op_print},
    {272, op_print},
    {436, op_print},
    {437, op_print},
    {155, op_printtab},
    {36, op_printtab},
    {273, op_printtab},
    {438, op_printtab},
    {153, op_printer},
    {154, op_printon},
    {206, op_tabstop},
    {146, op_page},
    {147, op_pcrlf},
    {16, op_ccrlf},
    {85, op_heading},
    {416, op_heading},
    {75, op_heading},
    {418, op_heading},
    {84, op_headchg},
    {415, op_headchg},
    {18, op_changepage},
    {159, op_ptreset},
    {195, op_spool},
    {439, op_auxmap},
    {406, op_printerio},
    {37, op_cursor},
    // Keys.
    {292, op_keyin},
    {479, op_getkey},
    {101, op_keybind},
    {102, op_keybind},
    {275, op_keybind},
    {216, op_trap_chars},
    {217, op_trap_status},
    {89, op_in_null},
    {478, op_packfnkeys},
    // Session settings and messages.
    {0, op_abort},
    {13, op_break},
    {20, op_clear},
    {21, op_clearcommon},
    {22, op_cleardata},
    {38, op_data},
    {24, op_clearprompts},
    {52, op_echo},
    {53, op_emessage},
    {300, op_hush},
    {87, op_ilprompt},
    {91, op_inmat},
    {150, op_precision},
    {156, op_procread},
    {157, op_procwrite},
    {158, op_prompt},
    {56, op_errmsg},
    {291, op_errmsg},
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
