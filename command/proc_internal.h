// What the PROC interpreter's files share: the state of a nesting level
// (work buffers, file buffers, subroutine frames), the state of one call of
// proc_run, the references and buffer primitives, and the command handlers.
#pragma once

#include "velmora/command.h"
#include "velmora/errlayer.h"
#include "velmora/errors.h"
#include "velmora/fdesc.h"
#include "velmora/kqconfig.h"
#include "velmora/kqstr.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::command::proc {

// The unwind code of an illegal command (the others are message numbers).
constexpr int kCodeIllegal = -1;

// Capacities of the work buffers when a level starts.
constexpr size_t kInputCapacity = 512;
constexpr size_t kOutputCapacity = 1024;

// Bits of print channel 0's flag word that a level saves and clears.
constexpr uint32_t kChannelBitA = 0x20, kChannelBitB = 0x100;

// Whether a configuration switch (a 0 or 1 tunable) is on.
bool tunable_on(kqconfig_word word);

// Reference kinds.
enum class RefKind { Literal = 0, Input = 1, Output = 2, FileBuffer = 3, SelectList = 4 };

struct Ref {
  RefKind kind = RefKind::Literal;
  int32_t number = 0; // file buffer or select list
  int32_t field = 0;
  std::string literal;
};

// One of the ten file buffers.
struct FileBuffer {
  std::string record;
  std::string id;
  std::unique_ptr<fdesc> fd; // open descriptor, or none
  void close();
  ~FileBuffer() { close(); }
};

enum class FrameKind { Local = 0, External = 1 };
struct Frame {
  size_t return_pos; // position in the text just after the calling command
  FrameKind kind;
};

// The state of one nesting level (what a context record saves).
struct Level {
  std::string in[2];  // primary and secondary input buffers
  std::string out[2]; // primary output buffer and the stack
  int active_in = 0;
  int active_out = 0;
  size_t ip = 0;               // input pointer into in[active_in]
  unsigned char quote[2] = {}; // open-quote state of each output buffer
  bool outputs_freed = false;  // both output buffers freed at a run-out
  FileBuffer files[10];
  std::vector<Frame> frames;
  bool trace = false;
  bool pqn = false;
  unsigned char threshold = AM; // line-end threshold
  int all_level = 0;            // ALLlevel when the level started
  uint32_t saved_bits = 0;      // channel 0's two flag bits at the start

  std::string &input() { return in[active_in]; }
  std::string &output() { return out[active_out]; }
  bool is_delim(unsigned char c) const { return c >= threshold || (pqn && c == SVM); }
  // Makes both output buffers empty, the primary one active.
  void reset_outputs();
};

// The session's PROC state.
struct Session {
  std::vector<std::unique_ptr<Level>> levels; // the context chain, innermost last
  unsigned char prompt = '?';                 // the PROC prompt character
  int32_t return_count = 0;
  STR transfer{0, nullptr}; // record of the last transfer or hand-back
  Level &level() { return *levels.back(); }
  // Levels still open when the process ends (it left from inside a PROC)
  // keep their files: the process's end closes them, the file layer may
  // already be gone.
  ~Session() {
    for (auto &lv : levels)
      for (FileBuffer &fb : lv->files)
        (void)fb.fd.release();
  }
};
Session &session();

// The state of one call of proc_run.
struct Run {
  STR *text = nullptr;
  STR *sentence = nullptr;
  STR **handback = nullptr;
  size_t pos = 0; // current position in the text
  std::optional<size_t> mark;
  int lchan = 1;
  int mvindex = 0;
  Level *lv = nullptr;

  unsigned char at(size_t p) const { return p < static_cast<size_t>(text->length) ? text->data[p] : 0; }
  size_t size() const { return static_cast<size_t>(text->length); }
  bool at_end(size_t p) const { return p >= size() || lv->is_delim(text->data[p]); }
  // The bytes from p to the line end.
  std::string rest(size_t p) const;
  // The position of the line end at or after p.
  size_t line_end(size_t p) const;
};

// What the main loop does after a command.
enum class Flow {
  NextLine, // go on with the next line
  RunHere,  // run the command at run.pos (IF's command, a jump to a label)
  RunOut,   // the PROC has run out of lines: run the primary output buffer
  Leave,    // leave this call without running the primary output buffer
  HandBack  // a record is handed to clexec through the transfer buffer
};

// Raises a fatal error (with the operating-system error text for
// fail_os) and unwinds even while fatal errors are being deferred.
template <class... A> [[noreturn]] void fail(int msgno, A... args) {
  fatal(msgno, args...);
  fatal_error(msgno);
}
template <class... A> [[noreturn]] void fail_os(int msgno, A... args) {
  mfatal(msgno, args...);
  fatal_error(msgno);
}
// Runs the user exit of U (name with its "$").
void run_user_exit(Run &r, const std::string &name);

// Raises the illegal-command warning for the line at pos and unwinds.
[[noreturn]] void illegal(const Run &r, size_t pos);

// References and buffer primitives.
Ref ref_parse(Level &lv, std::string_view text);
// A counted-string view of s (not to be freed).
inline STR view(std::string_view s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

// Takes a new counted string into a std::string and frees it.
inline std::string take(STR s) {
  std::string out =
      s.data && s.length > 0 ? std::string(reinterpret_cast<const char *>(s.data), s.length) : "";
  if (s.data) KQfree(s.data);
  return out;
}

std::string ref_get(Level &lv, const Ref &ref);
void ref_put(Level &lv, const Ref &ref, std::string_view text, bool keep_whole);
std::string ref_conv(Level &lv, std::string_view text);
std::string ref_resolve(Level &lv, std::string_view text);
bool is_ref_start(unsigned char c);
std::string cur_param(Level &lv);
void put_param(Level &lv, std::string_view text, bool keep_whole, bool del);
void split_append(Level &lv, std::string &buf, size_t *pointer, unsigned char *quote, std::string_view text);
// proc_field_edit modes.
enum class Edit { Replace = 1, Insert = 2, Next = 3, Truncate = 4 };
void field_edit(Level &lv, std::string &buf, long &position, std::string_view text, Edit mode);
// The text of an A-form; the surround character through surround. start
// gets the text's offset in the active input buffer (npos when none).
std::string a_param(Level &lv, std::string_view form, unsigned char *surround, size_t *start);
int match_index(Level &lv, std::string_view value, std::string_view operands, bool numeric, int *index_out);
bool match_none(Level &lv, std::string_view value, std::string_view operands, bool numeric);
// Field n (from 1) of a buffer split at field marks; empty when absent.
std::string field_of(const std::string &buf, int32_t n);
// Integer value of a text: optional sign and decimal digits, to the first
// other byte.
int32_t to_int(std::string_view text);
// Blanks and tabs.
inline bool is_blank(unsigned char c) {
  return c == ' ' || c == '\t';
}

// The numbered select lists the !n references reach.
std::optional<std::string> select_next(int n);
bool select_store(int n, const std::string &ids);
bool select_ready(int n);

// Runs a built sentence (P and the run at the end); false when the PROC
// was handed back (the hand-back is then in the transfer buffer).
bool run_sentence(Run &r);
// Takes over a PROC that a program handed back; the flow to follow.
Flow take_handback(Run &r);
// Label search: the position just after the label (fatal 20262 when none).
size_t find_label(Run &r, int32_t label);

// Command handlers: each starts at the command's first letter (r.pos) and
// leaves r.pos where the main loop goes on.
Flow cmd_a(Run &r);
Flow cmd_b(Run &r);
Flow cmd_d(Run &r);
Flow cmd_f(Run &r);
Flow cmd_h(Run &r);
Flow cmd_i(Run &r);
Flow cmd_plus_minus(Run &r);
Flow cmd_s(Run &r);
Flow cmd_r(Run &r);
Flow cmd_rtn(Run &r);
Flow cmd_rsub(Run &r);
Flow cmd_mv(Run &r);
Flow cmd_if(Run &r);
Flow cmd_go(Run &r);
Flow cmd_gosub(Run &r, size_t label_pos);
Flow cmd_m(Run &r);
Flow cmd_x(Run &r);
Flow cmd_q(Run &r);
Flow cmd_transfer(Run &r);
Flow cmd_call(Run &r);
Flow cmd_u(Run &r);
Flow cmd_p(Run &r);
Flow cmd_o(Run &r);
Flow cmd_t(Run &r);
Flow cmd_l(Run &r);
Flow cmd_file(Run &r);
Flow cmd_fast_read(Run &r);
Flow cmd_arith(Run &r);
// Reads the record id of file, with the DICT or PDICT prefix; false when
// the file does not open.
bool open_into(std::unique_ptr<fdesc> &fd, const std::string &prefix, const std::string &file);
// Reads a PROC file part ("DICT file" or "file"): the prefix and the name,
// ending at a blank, a tab or close; pos moves past it.
void read_file_part(Run &r, size_t &pos, unsigned char close, std::string &prefix, std::string &file);
// Skips blanks and tabs on the line.
void skip_blanks(const Run &r, size_t &pos);
// Prints text on print channel 0 with a line end (or only a flush).
void show(std::string_view text, bool line_end);
// Sets the PROC's mode (PQ or PQN) from its text.
void set_mode(Run &r);
// Skips the next line of the PROC (the success branch of a command).
void skip_next_line(Run &r);
// Clears channel 0's two flag bits after a sentence.
void clear_channel_bits();

} // namespace velmora::command::proc
