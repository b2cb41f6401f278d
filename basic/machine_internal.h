// What the files of the run machine share among themselves: the registers,
// the dispatch table, operand fetch, operand shapes and the object verifier.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmora/basic.h"
#include "velmora/errlayer.h"
#include "velmora/le_coding.h"
#include "velmora/object_code.h"

namespace velmora {
// The name of a loaded program (empty for none).
std::string_view progdesc_name(progdesc *p);
} // namespace velmora

namespace velmora::basic {

constexpr int kOpcodeCount = OPCODE_COUNT;
constexpr int kDispatchWords = 2 * kOpcodeCount;
// The word the loader places right after a program's code: running off the
// end of the code ends the level normally. No object may contain it.
constexpr uint16_t kEndOfCodeWord = kDispatchWords;
constexpr int kReturnStackDepth = 256;
constexpr int kExecLists = 11;
// The mark in the owns byte of an unassigned element that DIM made.
constexpr unsigned char kElementMark = 6;

// The EXECUTE settings the clauses leave for the next EXECUTE: pointers to
// the caller's variables, read and written when the sentence runs.
struct ExecSettings {
  vdesc *input = nullptr;  // lines for the DATA stack
  vdesc *output = nullptr; // CAPTURING
  vdesc *status = nullptr; // RETURNING
  struct List {
    int pass = 0;
    vdesc *in = nullptr;
    vdesc *out = nullptr;
  } lists[kExecLists];
};

// Operand kinds of the lead and trailing parts of an instruction.
enum OperandKind : uint8_t {
  KIND_NONE = 0,
  KIND_COUNT = 1,       // lead: u16 input count; trailing: u16 n and n slots
  KIND_IMMEDIATE = 3,   // lead: u16 immediate (u32 aligned for total)
  KIND_TARGET = 5,      // u32 jump target at the next 4-byte boundary
  KIND_TARGET_LIST = 6, // u16 n, then n aligned u32 targets
  KIND_ARGS = 7,        // u16 n argument entries
  KIND_ARGS_EXTRA = 9,  // as KIND_ARGS and one more u16
  KIND_TWO_WORDS = 8,   // lead: two u16 words that count as two inputs
};

// What a handler fetches for one opcode.
struct OperandShape {
  uint8_t lead = 0, inputs = 0, outputs = 0, trailing = 0;
  bool wide_immediate = false; // the lead immediate is an aligned u32
};

// The operands the handler of an opcode fetches: the opcode table's shape
// bytes, corrected where a handler reads something else.
OperandShape opcode_shape(unsigned index);
// Whether the operands of an opcode are known (every opcode of the table).
bool opcode_known(unsigned index);
// The variant word of starttran carries one word its record does not list.
constexpr uint16_t kStarttranVariantWord = OPWORD_STARTTRAN_2;
// The operands the handler of an opcode word fetches: opcode_shape, with
// the variant words whose handlers read more (vec_trim's three inputs).
OperandShape word_shape(uint16_t word);
constexpr uint16_t kVecTrimVariantWord = OPWORD_VARIANT(OP_VEC_TRIM);

// Converts an object read in another byte order to this machine's, in
// place: 0, or non-zero with errno set (EDOM: a number out of range).
int convert_to_native(std::span<unsigned char> obj, int from_order, unsigned machine, unsigned version);
// The 84-byte header in this machine's order, decoded.
objhdr decode_header(const unsigned char *bytes);
// The header as 84 bytes in this machine's order.
void encode_header(const objhdr &h, unsigned char *bytes);
// The four numbers by which a refused version is shown.
void version_numbers(uint16_t version, int out[4]);
// Bytes of a variable record's value by its type; -1 for an unknown type.
int record_value_size(unsigned type);

// Checks an object before it may run: every opcode word names an opcode,
// every slot lies inside the running variable table, every jump target is
// the start of an instruction, the code ends with the end-of-code word, and
// string constants lie inside the pool. Empty when sound, else the reason.
std::string verify_code(std::span<const unsigned char> code, uint32_t nvartab);
// The offset just past the instruction that starts at offset at of code
// that passed verify_code (the end of the code when it would run past it).
size_t instruction_end(std::span<const unsigned char> code, size_t at);

// The registers of the running level that are not the exported ones.
struct Registers {
  unsigned char *instr_start = nullptr;
  uint16_t opword = 0;
  unsigned char *code_base = nullptr;
  int cond = 0;
  int lock_flag = 0;
  int gosub_depth = 0;
  unsigned char **return_stack = nullptr;
  int for_mode = 0;
  double for_init = 0;
  int result = 0;
  STR *sentence_slot = nullptr;
  vdesc **args = nullptr;
  int main_run = 0;
  int totals = 0;
  int tabstop = 10;
  int col1 = 0, col2 = 0;
  int traps[2] = {0, 0};
  ExecSettings exec;
  int write_status = 0;
  progdesc *current = nullptr;
};

extern Registers R;

using Handler = void (*)();
// Indexed by opcode word; the last entry serves the end-of-code word.
extern Handler dispatch[kDispatchWords + 1];

inline uint16_t fetch16() {
  uint16_t v = load_le16(pc);
  pc += 2;
  return v;
}
inline vdesc *fetch_slot() {
  return Vartab[fetch16()];
}

// A numeric operand: an integer or a double.
struct Number {
  bool integer = true;
  int32_t i = 0;
  double d = 0;
  double as_double() const { return integer ? i : d; }
};
// The numeric rule of the control-flow opcodes: an integer or a double from
// any value (warnings for text that is not a number and for unassigned
// values, fatal 40022 for a type that cannot be a number).
Number numeric(vdesc *v);
// A counted text read as a number (warning 40025 and 0 when it is not one).
Number from_text(const unsigned char *p, int32_t n);
// The address of the next 4-byte boundary at or after pc.
unsigned char *aligned_pc();
// Go to the aligned u32 target that follows, or step over it.
void take_target();
void skip_target();
// The exponent field of a double, as the tolerance is compared with it.
int32_t exponent_word(double d);

// The integer value of an operand (an index, a list number): a double
// truncated toward zero, text parsed (warning 40025 and 0 when it is not a
// number), unassigned 0 after its warning, other types fatal 40022.
int32_t int_value(vdesc *v);
// The element of a dimensioned or file matrix at (row, col): row 0 is
// element 0 of a dimensioned matrix; out of range is fatal 40005, a value
// that is not a matrix fatal 40022 (null when a deferred error returns).
vdesc *element_address(vdesc *m, int32_t row, int32_t col);
// Releases the target's value and makes it the integer n.
void store_integer(vdesc *target, int32_t n);
// The stores of a function's integer or double result (the number, string
// and dynamic-array families; integers and doubles also serve FOR): the old
// content is released unless it is of the same type, the REUSE flag cleared.
inline void store_int(vdesc *r, int32_t v) {
  if (r->type != VD_INTEGER) rel_var(r);
  r->type = VD_INTEGER;
  r->w0.ival = v;
  r->imark = 1;
  r->flag = 0;
}
inline void store_double(vdesc *r, double v) {
  if (r->type != VD_DOUBLE) rel_var(r);
  r->type = VD_DOUBLE;
  r->w0.dval = v;
  r->imark = 1;
  r->flag = 0;
}

// Ends the running level normally with the given result word.
[[noreturn]] void end_level(int result);

// Handlers of the opcodes built so far, entered in the dispatch table by
// their OP_ names (velmora/opcode_numbers.h, generated from the opcode
// table). Each definition opens with one comment, "name: operands", that
// lists the operands the handler fetches in order: the inputs, then after a
// semicolon the outputs and what trails (u16 words and jump targets named as
// such).
void op_move();
void op_swap();
void op_assigned();
void op_unassigned();
void op_return();
// The clock and the random numbers.
void op_date();
void op_time();
// The time of day into r as the running instruction asks for it: whole
// milliseconds under the variant word of system, else what TIME() gives.
void time_of_day_into(vdesc *r);
void op_system();
void op_timedate();
void op_randomize();
void op_rnd();
void op_itype();
void op_total();
void op_totaljump();
void op_descrinfo();
void op_getsqlnull();
void op_getconverttermeuro();
void op_kqutf();
void op_pcdriver();
void op_assign();
void op_getsystemeuro();
void op_gettermeuro();
void op_setconverttermeuro();
void op_setsystemeuro();
void op_settermeuro();
// STATUS() := status and @SYSTEM.RETURN.CODE := code as a number.
void set_status_code(int32_t status, float code);
// The value of a setting ASSIGN keeps or sets (codes 1000, 1999, 2000,
// 4000, 4001, 8003, 9000, 9002, 9003, 9006) for SYSTEM(); 0 for others.
int32_t assign_setting(int32_t code);
// A level ends: the quit suppression set at this level or a deeper one goes.
void end_quit_suppression();
// The prompt string of the command-history editor (SYSTEM(4002)), and its
// replacement (ASSIGN 4002).
const std::string &history_prompt();
void set_history_prompt(std::string_view text);
void op_stop();
void op_jump();
void op_jumpf();
void op_jumpt();
void op_jumplok();
void op_forinit();
void op_fornext();
void op_forincr();
void op_testf();
void op_testt();
void op_gosub();
void op_returnto();
void op_ongoto();
void op_ongosub();
void op_pongoto();
void op_pongosub();
void op_sleep();
void op_nap();
void op_onerror();
void op_brlnerr();
void op_nop();
void op_call();
void op_subr();
void op_gci();
void op_chain();
void op_enter();
void op_exe_in();
void op_exe_out();
void op_exe_stat();
void op_exe_pass();
void op_exe_sin();
void op_exe_sout();
void op_execute();
void op_xexecute();
void op_perform();
void op_dim();
void op_matrix();
void op_matrix_load();
void op_move_matrix();
void op_transfer_matrix();
void op_matstore();
void op_mmatstore();
void op_getdim();
void op_fmake();
void op_fmatrix();
void op_fmat_load();
void op_move_fmat();

// The text of a sentence operand (CHAIN, EXECUTE, PERFORM); false after a
// deferred fatal error.
bool sentence_operand(vdesc *v, std::string &out);

// The SQL client opcodes, through the routine the SQL client installs
// (refused while none is installed).
void op_sqlclient();
// A level ends (or ENTER replaces its program): its bindings of variables
// that die with it are detached, the others pass to the caller's lists (null
// at the outermost level). temps: the level's temporaries and spares;
// program_idle: no other level runs the program, so its locals die too.
void end_level_bindings(domain_rec &ending, domain_rec *caller, progdesc *program, uint32_t temps,
                        bool program_idle);

// end_level_bindings for the running level, whose program is p.
void end_running_level_bindings(progdesc *p);

// The sections of an object held in memory in this machine's order.
struct Sections {
  objhdr h{};
  std::span<const unsigned char> code;
  std::span<const unsigned char> named;
  std::span<const unsigned char> pool;
  std::span<const unsigned char> records;
};

// Takes an object read whole: converts it to this machine's order when it
// was written in another, checks the version and every section. 0 when it
// may be loaded; else 1, with its message when report is set and the
// reason in *reason when asked.
int prepare_object(std::vector<unsigned char> &obj, const char *path, Sections &s, bool report,
                   std::string *reason = nullptr);
// The same check for tools: empty when the object may be loaded (it is
// converted to this machine's order in place), else the reason.
std::string check_object(std::vector<unsigned char> &obj);
// Reads the object at offset of an open file: its header, then each section
// by the size the header gives (the code, the named COMMON, the pool, the
// records one by one and, with debug_sections, the symbol and line tables
// and the source path), never past the end of the file; the bytes that
// follow the last section are not read. An object written in another byte
// order is read to the end of the file. False when the file cannot be
// read; a section the file cuts short ends the bytes read (the check
// refuses them).
bool read_object_sections(FILE *f, uint64_t offset, bool debug_sections, std::vector<unsigned char> &obj);
// Cuts an object held in this machine's order to its sections, the
// debugger's included.
void keep_sections_only(std::vector<unsigned char> &obj);
// The same from a path, debugger's sections included: empty, or why not.
std::string read_object_file(const std::string &path, uint64_t offset, std::vector<unsigned char> &obj);

// The global catalogue: the path of a name's entry under a home, writing an
// entry (empty, or the reason it was not written), and the VOC record (V,
// the catalogue name, B) that makes the name a catalogued program.
std::string catalogue_entry_path(const std::string &home, const std::string &name);
std::string write_catalogue_entry(const std::string &home, const std::string &name,
                                  std::vector<unsigned char> object);
// Writes the global catalogue entry that names a GCI function (no object):
// empty when done, else why not.
std::string write_gci_catalogue_entry(const std::string &home, const std::string &name);
std::string catalogue_voc_record(const std::string &catalogue_name);
// The catalogued-program segment's image built from (object path, object)
// pairs; empty with the reason in *why when an object is refused.
std::vector<unsigned char>
build_catalogue_segment(const std::vector<std::pair<std::string, std::vector<unsigned char>>> &objects,
                        std::string *why);
// Fills a descriptor from a checked segment image: 0, or 1 after its message.
int load_segment_image(progdesc *p, const unsigned char *image, const char *name);

// Program-list helpers shared by the loader and the cache.
progdesc *new_descriptor_at_head();
void unlink_descriptor(progdesc *p);
common_block *find_named_block(const char *name);
common_block *make_block(uint32_t count, bool named, const char *name);
// The path under which the segment directory lists an object.
std::string segment_path_key(const char *path);
// Maps count variables of vars through a COMMON mask into the table.
void map_through_mask(vdesc *vars, uint32_t count, const unsigned char *mask, vdesc ***cursor);
// Binds the program's named COMMON blocks (made when new) through their
// masks into the table at cursor; false after warning 40026 when a block
// exists with another size.
bool bind_named_commons(progdesc *p, vdesc ***cursor);
// Number of table entries a block of count variables fills through mask.
uint32_t mapped_count(uint32_t count, const unsigned char *mask);

} // namespace velmora::basic
