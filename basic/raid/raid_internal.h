// What the debugger's files share: the environment, its mode and option
// bits, the trap words, the displays and the entry points the run machine
// calls. The code of a program is clean (no trap word) whenever the
// debugger runs: every entry takes its traps out first, and every way back
// to the program plants the ones still wanted.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "../machine_internal.h"
#include "velmora/raid.h"

namespace velmora::basic::raid {

// The trap opcode's words: the even word is a planted trap.
constexpr uint16_t kTrapWord = 2 * OP_TRAP;
constexpr uint16_t kTrapWordOdd = kTrapWord + 1;
constexpr uint16_t kStopWord = 2 * OP_STOP;
constexpr int kMaxBreakpoints = 64;
constexpr int kMaxWatches = 7;
constexpr int kMaxPendingNames = 65;
constexpr size_t kSourcePathMax = 1024;
constexpr size_t kLineBufferSize = 8192;
constexpr size_t kLevelCapacity = 32, kLevelGrowth = 16;

// Mode bits of an environment.
enum ModeBit : uint32_t {
  MODE_ACTIVE = 0x1,
  MODE_ARMED = 0x2,        // a step, a stop on return or an error entry is armed
  MODE_PATH_ENTRY = 0x4,   // the next entry in a new program adds to the call path
  MODE_REPLANT = 0x8,      // breakpoints come back after the instruction at pc has run
  MODE_COUNTING = 0x10,    // breakpoint hits continue while the step count lasts
  MODE_WATCHING = 0x20,    // the watch list is checked at every instruction
  MODE_STOP_AT_START = 0x40,
  MODE_LINE_STEP = 0x80,
  MODE_INSTR_STEP = 0x100,
  MODE_BY_NAME = 0x400, // breakpoints by program name may apply
  MODE_RETURNED = 0x800,
  MODE_NO_DEBUG = 0x1000,
};
// The mode of an environment made by the RAID verb: active, stop at start.
constexpr uint32_t kVerbMode = MODE_ACTIVE | MODE_STOP_AT_START;

// Option bits.
enum OptionBit : uint32_t {
  OPT_VERBOSE = 1,
  OPT_TIMING = 2,
  OPT_PROFILING = 128,
};

// A trap written into code: where, and the word it replaced.
struct Trap {
  unsigned char *at = nullptr;
  uint16_t saved = 0;
};

struct Breakpoint {
  unsigned char *at = nullptr;
  progdesc *program = nullptr;
  unsigned char *code_base = nullptr;
  uint16_t saved = 0;
};

struct Watch {
  int symbol = -1;        // index in the symbol table
  int element = -1;       // element of a dimensioned matrix, -1 none
  int rows = 0, cols = 0; // the matrix's dimensions when set
  vdesc *var = nullptr;   // the watched variable
  vdesc held{};           // the descriptor the matrix variable held when set
  vdesc snapshot{};       // copy of the value (an owned string copied)
  bool has_condition = false;
  std::string condition;
};

} // namespace velmora::basic::raid

// One debugging level; RAIDenv points at the current one.
struct raid_env {
  uint32_t mode = 0;
  int saved_flag = 0;
  uint32_t options = 0;
  // Step over: the execution depth of the program the step began in; a
  // stop never happens in a program called from it while this is >= 0.
  int over_depth = -1;
  bool over = false; // the last step command runs called programs through
  int step_count = 0;
  int step_line = -1;
  int current_line = 0;
  int window_line = 0;
  int display_line = 0;
  bool hex_mark = false, number_given = false;
  bool colon_mark = false;
  bool no_source = false;
  bool break_requested = false; // the break key asked for a stop
  bool no_terminal_told = false; // message 1856 was given for this environment
  int symbol_loads = 0;
  // The program and instance (its level's block of temporaries) of the last
  // entry, for the new-program check.
  progdesc *last_program = nullptr;
  const void *last_instance = nullptr;
  // The call path: the program and code address recorded for each level
  // the run has gone down to (capacity 32, grown by 16), and a (level,
  // line) pair for each step down the call chain.
  std::vector<progdesc *> level_programs = std::vector<progdesc *>(velmora::basic::raid::kLevelCapacity);
  std::vector<unsigned char *> level_code = std::vector<unsigned char *>(velmora::basic::raid::kLevelCapacity);
  std::vector<std::pair<int, int>> call_path =
      std::vector<std::pair<int, int>>(velmora::basic::raid::kLevelCapacity);
  int current_level = 0;
  int level_count = 0;
  int path_length = 0;
  const void *path_instance = nullptr; // the instance of the last call-path step
  unsigned char *last_stop = nullptr;
  std::vector<velmora::basic::raid::Breakpoint> breakpoints;
  std::vector<velmora::basic::raid::Trap> step_traps;
  std::vector<velmora::basic::raid::Trap> break_traps;
  std::vector<std::string> pending_names;
  std::vector<velmora::basic::raid::Watch> watches;
  std::string source_path;
  FILE *source = nullptr;
  bool source_is_null = false;
  std::string last_search;
  FILE *out = nullptr;        // the output stream while an entry runs, once chosen
  FILE *out_opened = nullptr; // the terminal opened for it, closed at the entry's end
  bool out_pending = false;   // an entry runs whose stream is not chosen yet
  raid_env *previous = nullptr;
};

namespace velmora::basic {
// The saved frames of the running levels, newest first (interpreter.cpp):
// each frame's program, code address and saved program counter.
void for_each_saved_frame(void (*fn)(progdesc *program, unsigned char *code, unsigned char *pc, void *ctx),
                          void *ctx);
// Set while RUN runs a program with debugging on error (run_verb.cpp).
extern int g_debug_on_error;
// Moves every register and saved frame pointing into [from, from + size]
// to the same place in a copy at to (interpreter.cpp).
void relocate_code(const unsigned char *from, size_t size, unsigned char *to);
} // namespace velmora::basic

namespace velmora::basic::raid {

// How the debugger is entered.
enum class Entry { Trap, Start, Returned, Debug, Error };

// The running level's registers, handed to the engine at each entry.
struct Regs {
  progdesc *program = nullptr;
  unsigned char *code = nullptr;
};

// The debugger's output stream (stdout when no entry runs).
FILE *out();

// --- displays (raid_displays.cpp) ---
const SYMentry *symbols(progdesc *p);
int symbol_count(progdesc *p);
// The source line count of a program.
int line_count(progdesc *p);
int addr_to_line(const unsigned char *address, progdesc *p, const unsigned char *code);
unsigned char *line_to_addr(int line, progdesc *p, unsigned char *code);
unsigned char *next_instr(unsigned char *address);
unsigned char *instr_start(unsigned char *address, progdesc *p);
bool is_instr_start(unsigned char *address, progdesc *p);
void RAIDdisasm(unsigned char *address, progdesc *p);
void RAIDopen_source(progdesc *p, bool report);
void RAIDshow_line(int line, progdesc *p);
void RAIDsearch_source(int line, progdesc *p, const std::string &text);
// The symbol of a slot and the element number within it (-1: none).
int symbol_of_slot(progdesc *p, uint16_t slot, int *element);
// The number reader: reads from text at *pos, setting the environment's
// hexadecimal and number-given marks.
uint32_t read_number(const std::string &text, size_t *pos);
// The code of the running program runs from code to code + codesize.
inline unsigned char *code_end(progdesc *p, unsigned char *code) {
  return code + p->header.codesize;
}

// --- variables (raid_variables.cpp) ---
// The state of one stop that the variable commands share.
struct StopState {
  bool walking = false;
  int walk_symbol = -1;
  int walk_rows = 0, walk_cols = 0, walk_row = 0, walk_col = 0;
  int field = 0, value = 0, subvalue = 0;
};
// name/, name!value: display or change; text is the whole command line.
void variable_command(const std::string &line, StopState &st, progdesc *p);
void walk_next(StopState &st, progdesc *p);
// The variable of a symbol in the running level (null when none).
vdesc *symbol_variable(progdesc *p, int symbol);
// Splits "NAME(row,col)"; false when the row or column holds no number.
void split_subscripts(std::string &name, int &row, int &col);
int find_symbol(progdesc *p, const std::string &name);

// --- engine (raid_engine.cpp) ---
void RAIDcommand(Entry how);
// The execution depth of the running level (saved frames on the chain).
int level_depth();
// Breakpoints: add (0 added or already there, 1 table full).
int add_breakpoint(raid_env *e, unsigned char *at, progdesc *p, unsigned char *code);
void delete_all_breakpoints(raid_env *e);
void snapshot_watch(Watch &w);
void release_watch(Watch &w);
// Gives a program whose code lies in the shared catalogue segment a
// private copy and moves every pointer into it.
void RAIDprivate_code(progdesc *p);
bool code_is_shared(const progdesc *p);
// What the prompt returns to the engine.
struct Resume {
  enum Kind { Step, Continue } kind = Continue;
  int count = 1;
  bool over = false;
};
// The command prompt of one stop.
Resume command_prompt(raid_env *e);
// Whether front-end mode is on (command U).
bool front_end();
// The run machine's hooks: a program started, a call returned, a fatal
// error is about to be reported (debugging on error).
void program_started();
void call_returned();
// A CALL, SUBR or ITYPE is about to run its program: the next program entry
// adds a step to the call path.
void before_call();
// The call path follows the running program (a program start, a call
// returned, an entry of the debugger); true when the program or its
// instance is not the one recorded at the current level.
bool track_call_path(raid_env *e, bool returned);
// Empties the level arrays and the call path.
void clear_call_path(raid_env *e);
void error_entry();
bool owns_trap(const unsigned char *at);
void op_trap();
void op_debug();
// CPU time of the process in milliseconds (user plus system).
int32_t cpu_ms();

// --- profiler (profiler.cpp) ---
void count_instruction(uint16_t word);
void clear_counters();
uint32_t opcode_count(unsigned index);
// Timing around a call: the CPU time now; then the accounting when it returns.
int32_t timing_call_start();
void timing_call_end(progdesc *caller, progdesc *callee, int32_t started);
// Timing switched on: the running program and its callers start now.
void timing_start(progdesc *running);
// Writes both files when on (the end of the outermost run, stop, debug).
void write_measurements(progdesc *running);

} // namespace velmora::basic::raid
