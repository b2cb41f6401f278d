// EXECUTE and PERFORM: the settings opcodes (exe_in, exe_out, exe_stat,
// exe_pass, exe_sin, exe_sout) and the sentence runners. The full worker
// (EXECUTE) isolates the sentence from the program: its select lists, DATA
// stack, @-variables, printer and prompt settings, key bindings, break-key
// state, terminal channel and COMMON; the light
// worker (EXECUTE's variant word) and PERFORM share most of that state.
// Each runs the sentence through the command processor inside an error
// layer of its own; output can be captured into a variable.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "machine_internal.h"
#include "velmora/atvar.h"
#include "velmora/command.h"
#include "velmora/dbclose.h"
#include "velmora/file_services.h"
#include "velmora/key_bindings.h"
#include "velmora/kqlock.h"
#include "velmora/kqsignal.h"
#include "velmora/kqstr.h"
#include "velmora/netconn.h"
#include "velmora/nlstext.h"
#include "velmora/ppseg.h"
#include "velmora/print.h"
#include "velmora/print_context.h"
#include "velmora/raid.h"
#include "velmora/select.h"
#include "velmora/session.h"
#include "velmora/strtext.h"
#include "velmora/terminal_input.h"

extern "C" char Prompt[64];

namespace velmora::basic {

namespace {

constexpr int kAbortFirst = KQMSG_ABANDON, kAbortLast = KQMSG_INPUT_ENDED; // the quiet ends
constexpr unsigned char kFieldMark = 0xFE;

enum class Worker { Full, Light, Perform };

bool abort_class(int code) {
  return code >= kAbortFirst && code <= kAbortLast;
}

// The @-variables a worker sets aside, by the save flags of the @-variable
// table: the full worker every one that has a flag, the light worker and
// PERFORM those flagged always, and @PARASENTENCE (@AUTHORIZATION is copied
// and left in place).
std::vector<int> saved_at_variables(bool full) {
  std::vector<int> which;
  for (int i = 0; i < AT_DEFINED; ++i)
    if (full ? ATdef[i].save != AT_SAVE_NONE : ATdef[i].save == AT_SAVE_ALWAYS) which.push_back(i);
  if (!full) which.push_back(AT_PARASENTENCE);
  return which;
}

void set_level_variable() {
  rel_var(&ATvar[AT_LEVEL]);
  ATvar[AT_LEVEL].type = VD_INTEGER;
  ATvar[AT_LEVEL].w0.ival = ALLlevel;
  ATvar[AT_LEVEL].imark = 1;
}

// Saved @-variables, given back by restore().
class SavedAtVariables {
public:
  explicit SavedAtVariables(std::span<const int> which) {
    for (int i : which) {
      Entry e{i, ATvar[i]};
      if (i == AT_AUTHORIZATION) {
        e.value = vdesc{};
        var_copy(&ATvar[i], &e.value);
      } else {
        ATvar[i] = vdesc{};
        ATvar[i].type = VD_INTEGER;
        ATvar[i].imark = 1;
      }
      saved_.push_back(e);
    }
  }
  ~SavedAtVariables() { restore(); }
  SavedAtVariables(const SavedAtVariables &) = delete;
  SavedAtVariables &operator=(const SavedAtVariables &) = delete;
  // Gives each saved value back; the @-variable left_as_is (when given)
  // keeps what the sentence left in it and its saved value is released.
  void restore(int left_as_is = -1) {
    for (Entry &e : saved_) {
      if (e.index == left_as_is) {
        rel_var(&e.value);
        continue;
      }
      rel_var(&ATvar[e.index]);
      ATvar[e.index] = e.value;
    }
    saved_.clear();
  }

private:
  struct Entry {
    int index;
    vdesc value;
  };
  std::vector<Entry> saved_;
};

// The remote connections' time-outs of the program's level, given back
// when the sentence ends however it ends: a time-out set inside an
// executed sentence ends with it.
class SavedRemoteTimeouts {
public:
  SavedRemoteTimeouts() { Kqn_Save_Level(timeouts_); }
  ~SavedRemoteTimeouts() { Kqn_Restore_Level(timeouts_); }
  SavedRemoteTimeouts(const SavedRemoteTimeouts &) = delete;
  SavedRemoteTimeouts &operator=(const SavedRemoteTimeouts &) = delete;

private:
  int32_t timeouts_[NETCONN_COUNT - 1] = {};
};

// The levels a worker raises: lowered by lower() once the worker has put
// the program's state back, and on every other way out (an abort that ends
// the sentence included).
class RaisedLevel {
public:
  explicit RaisedLevel(int *level) : level_(level), saved_(*level), saved_all_(ALLlevel) {
    ++*level_;
    ++ALLlevel;
    set_level_variable();
  }
  ~RaisedLevel() { lower(); }
  RaisedLevel(const RaisedLevel &) = delete;
  RaisedLevel &operator=(const RaisedLevel &) = delete;
  void lower() {
    if (lowered_) return;
    lowered_ = true;
    *level_ = saved_;
    ALLlevel = saved_all_;
    set_level_variable();
  }

private:
  int *level_;
  int saved_, saved_all_;
  bool lowered_ = false;
};

// What the full worker keeps of the program from the sentence: the printer
// and prompt settings, the remembered in-line prompt answers, the unnamed
// COMMON block, the key bindings, the break-key word and the terminal
// channel. The sentence starts without answers, without unnamed COMMON and
// with the terminal's own key bindings. restore() runs while the EXECUTE
// level is still raised, so that only the sentence's own COMMON blocks go.
class ProgramSettings {
public:
  ProgramSettings()
      : printer_(Printer), answers_(Ilprompt_head), unnamed_(Unnamed), getflag_(Getflag),
        breakoff_(ppseg_base() != nullptr ? pp_word(PPS_BREAKOFF) : 0), keycnt_(Keycnt),
        channel_(save_terminal_channel()) {
    std::memcpy(prompt_, Prompt, sizeof prompt_);
    std::memcpy(keys_, Key_control, sizeof keys_);
    Ilprompt_head = nullptr;
    Unnamed = nullptr;
    Getflag = 0;
    sinit();
  }
  ProgramSettings(const ProgramSettings &) = delete;
  ProgramSettings &operator=(const ProgramSettings &) = delete;
  // The sentence's answers are forgotten and the program's come back, an
  // abort included (they are the session's, kept for its later sentences).
  ~ProgramSettings() { restore_answers(); }
  void restore_answers() {
    if (answers_back_) return;
    answers_back_ = true;
    clearilprompt();
    Ilprompt_head = answers_;
  }
  // After a normal end: the sentence's COMMON blocks go and the program's
  // settings come back.
  void restore() {
    unloadcommon(1);
    Unnamed = unnamed_;
    std::memcpy(Prompt, prompt_, sizeof prompt_);
    if (ppseg_base() != nullptr) pp_set(PPS_BREAKOFF, breakoff_);
    Getflag = getflag_;
    Keycnt = keycnt_;
    std::memcpy(Key_control, keys_, sizeof keys_);
    Printer = printer_;
    restore_terminal_channel(channel_);
  }

private:
  int printer_;
  char prompt_[sizeof Prompt];
  ilprompt_answer *answers_;
  bool answers_back_ = false;
  common_block *unnamed_;
  int getflag_;
  uint32_t breakoff_;
  int keycnt_;
  KeyBinding keys_[KEYCONTROL_SIZE];
  SavedTerminalChannel channel_;
};

// The terminal channel's paging bit and line count. The full worker puts
// them back however the sentence ends; the light worker and PERFORM only
// after a normal end (restore).
class SavedPaging {
public:
  explicit SavedPaging(bool on_every_end) : on_every_end_(on_every_end) {
    if (const Pchan *d = Pctrl[0].pchan) {
      pause_ = (d->flags & PF_PAUSE) != 0;
      lines_ = d->lines;
      valid_ = true;
    }
  }
  ~SavedPaging() {
    if (on_every_end_) restore();
  }
  SavedPaging(const SavedPaging &) = delete;
  SavedPaging &operator=(const SavedPaging &) = delete;
  void restore() {
    Pchan *d = Pctrl[0].pchan;
    if (!valid_ || d == nullptr) return;
    d->flags = pause_ ? d->flags | PF_PAUSE : d->flags & ~PF_PAUSE;
    d->lines = lines_;
    valid_ = false;
  }

private:
  bool on_every_end_;
  bool valid_ = false, pause_ = false;
  int16_t lines_ = 0;
};

// The program's chain of read-update file entries and its release-all
// flag, set aside while the sentence runs: the sentence starts without
// them. When the sentence released all locks, the program's entries name
// locks no longer held and go.
class SavedReadUpdates {
public:
  SavedReadUpdates() : chain_(RUflchn), released_(RLS_ALL) {
    RUflchn = nullptr;
    RLS_ALL = 0;
  }
  ~SavedReadUpdates() { restore(); }
  SavedReadUpdates(const SavedReadUpdates &) = delete;
  SavedReadUpdates &operator=(const SavedReadUpdates &) = delete;
  void restore() {
    if (restored_) return;
    restored_ = true;
    clrRUflchn(); // what the sentence left of its own
    RUflchn = chain_;
    if (RLS_ALL != 0) clrRUflchn();
    RLS_ALL = released_;
  }

private:
  RUfile *chain_;
  int released_;
  bool restored_ = false;
};

// Output capture: standard output and standard error go to a file made
// exclusively (mode 0600) in the temporary directory while the sentence
// runs; the file is removed on every way out.
class Capture {
public:
  Capture() = default;
  Capture(const Capture &) = delete;
  Capture &operator=(const Capture &) = delete;
  ~Capture() { restore(); }

  bool start() {
    std::fflush(stdout);
    std::fflush(stderr);
    const std::string dir = process_settings().temp_dir.empty() ? "/tmp" : process_settings().temp_dir;
    std::string templ = dir + "/captureXXXXXX";
    std::vector<char> name(templ.begin(), templ.end());
    name.push_back('\0');
    fd_ = mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) return fail(errno);
    path_ = name.data();
    saved_out_ = fcntl(1, F_DUPFD_CLOEXEC, 3);
    saved_err_ = fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (saved_out_ < 0 || saved_err_ < 0 || dup2(fd_, 1) < 0 || dup2(fd_, 2) < 0) {
      const int e = errno;
      restore();
      return fail(e);
    }
    return true;
  }

  // The captured text, the redirection undone and the file removed.
  std::string finish() {
    std::fflush(stdout);
    std::fflush(stderr);
    std::string text;
    struct stat st {};
    if (fd_ >= 0 && fstat(fd_, &st) == 0 && st.st_size > 0) {
      text.resize(static_cast<size_t>(st.st_size));
      size_t got = 0;
      while (got < text.size()) {
        const ssize_t r = pread(fd_, text.data() + got, text.size() - got, static_cast<off_t>(got));
        if (r <= 0) break;
        got += static_cast<size_t>(r);
      }
      text.resize(got);
    }
    restore();
    return text;
  }

private:
  bool fail(int e) {
    warning(KQMSG_CAPTURE_FAILED, std::strerror(e));
    return false;
  }
  void restore() {
    if (saved_out_ >= 0 || saved_err_ >= 0) {
      std::fflush(stdout);
      std::fflush(stderr);
    }
    if (saved_out_ >= 0) {
      dup2(saved_out_, 1);
      close(saved_out_);
      saved_out_ = -1;
    }
    if (saved_err_ >= 0) {
      dup2(saved_err_, 2);
      close(saved_err_);
      saved_err_ = -1;
    }
    if (fd_ >= 0) {
      close(fd_);
      fd_ = -1;
    }
    if (!path_.empty()) {
      unlink(path_.c_str());
      path_.clear();
    }
  }
  int fd_ = -1, saved_out_ = -1, saved_err_ = -1;
  std::string path_;
};

// Fills a select list from a variable: a select-list value is moved in, any
// other value is taken as text and becomes a list of its fields, one id per
// field, which sets @SELECTED to their number.
void fill_list(sellist *list, vdesc *v) {
  if (v->type == VD_SELECT) {
    if (auto *src = static_cast<sellist *>(v->w0.obj)) SELcpy(list, src);
    rel_var(v);
    return;
  }
  const STR text = str_load(v);
  std::string ids(reinterpret_cast<const char *>(text.data), text.length > 0 ? text.length : 0);
  if (sl_tem && text.data) KQfree(text.data);
  rel_var(v);
  SELclose(list);
  SELstring(list, STR{static_cast<int32_t>(ids.size()), reinterpret_cast<unsigned char *>(ids.data())});
}

// A variable becomes a select-list value holding list (moved), or an empty one.
void store_list(vdesc *v, sellist *list) {
  rel_var(v);
  auto *held = static_cast<sellist *>(KQmalloc(sizeof(sellist)));
  SELinit(held);
  if (list) SELcpy(held, list);
  v->type = VD_SELECT;
  v->w0.obj = held;
  v->imark = 1;
}

bool active(const sellist &l) {
  return l.sl_state >= SEL_READABLE;
}

// The caller's select lists while the full worker's sentence runs.
class IsolatedLists {
public:
  explicit IsolatedLists(const ExecSettings &s) : s_(s), saved_(std::make_unique<sellist[]>(kExecLists)) {
    for (int n = 0; n < kExecLists; ++n) {
      SELinit(&saved_[n]);
      if (s_.lists[n].pass) continue;
      if (Select[n].sl_state != SEL_EMPTY || Select[n].sl_mf) SELcpy(&saved_[n], &Select[n]);
      if (s_.lists[n].in) fill_list(&Select[n], s_.lists[n].in);
    }
  }
  // A passed list had nothing saved: with an output-list variable it is
  // returned there like any other.
  ~IsolatedLists() {
    for (int n = 0; n < kExecLists; ++n) {
      vdesc *out = s_.lists[n].out;
      const bool give_back = out || !active(Select[n]);
      if (out) store_list(out, active(Select[n]) ? &Select[n] : nullptr);
      if (give_back) {
        SELclose(&Select[n]);
        if (saved_[n].sl_state != SEL_EMPTY || saved_[n].sl_mf) SELcpy(&Select[n], &saved_[n]);
      }
      SELclose(&saved_[n]);
    }
  }

private:
  ExecSettings s_;
  std::unique_ptr<sellist[]> saved_;
};

// The light worker's lists: input lists replace the program's; output
// lists take the sentence's.
void light_lists_in(const ExecSettings &s) {
  for (int n = 0; n < kExecLists; ++n)
    if (!s.lists[n].pass && s.lists[n].in) {
      SELclose(&Select[n]);
      SELinit(&Select[n]);
      fill_list(&Select[n], s.lists[n].in);
    }
}
void light_lists_out(const ExecSettings &s) {
  for (int n = 0; n < kExecLists; ++n)
    if (vdesc *out = s.lists[n].out) store_list(out, active(Select[n]) ? &Select[n] : nullptr);
}

// The DATA stack of the program, set aside while the sentence reads lines
// of its own. After an abort-class end the DATA-pending word is left as the
// sentence left it.
class IsolatedData {
public:
  IsolatedData() : saved_(Data_stack) { Data_stack = data_stack{}; }
  ~IsolatedData() { restore(true); }
  IsolatedData(const IsolatedData &) = delete;
  IsolatedData &operator=(const IsolatedData &) = delete;
  void restore(bool aborted) {
    if (restored_) return;
    restored_ = true;
    DATAclear();
    Data_stack = saved_;
    // Lines of the program's own are waiting again.
    if (!aborted) pp_set(PPS_DATA_PENDING, saved_.buf ? 1u : 0u);
  }

private:
  data_stack saved_;
  bool restored_ = false;
};

// Each field of the variable becomes one input line of the sentence.
void push_lines(vdesc *v) {
  const STR text = str_load(v);
  if (text.data) DATAadd(text.length, text.data);
  if (sl_tem && text.data) KQfree(text.data);
}

// The sentence runs with no debugging environment: the caller's is set
// aside and comes back, and every one pushed meanwhile is popped.
class DebuggerSetAside {
public:
  DebuggerSetAside() : env_(RAIDenv), flag_(RAID_FLG) {
    RAIDenv = nullptr;
    RAID_FLG = 0;
  }
  ~DebuggerSetAside() {
    while (RAIDenv)
      RAIDpop_env();
    RAIDenv = env_;
    RAID_FLG = flag_;
  }
  DebuggerSetAside(const DebuggerSetAside &) = delete;
  DebuggerSetAside &operator=(const DebuggerSetAside &) = delete;

private:
  raid_env *env_;
  int flag_;
};

// Runs the sentence through the command processor inside an error layer;
// 0 for a normal end, else the code it unwound with.
int run_sentence(const std::string &sentence, int layer_type) {
  constexpr int kSentenceList = 2; // clexec's mode for a list of sentences
  DebuggerSetAside debugger;
  STR s{static_cast<int32_t>(sentence.size()), static_cast<unsigned char *>(KQmalloc(sentence.size() + 1))};
  std::memcpy(s.data, sentence.data(), sentence.size());
  int code = 0;
  try {
    ErrorLayer layer(layer_type);
    kq_critical_leave();
    struct Rehold {
      ~Rehold() { ++Icritical; }
    } rehold;
    // A sentence list: each field is one sentence, run in turn as the
    // lines of a paragraph.
    clexec(&s, kSentenceList);
  } catch (const FatalError &e) {
    code = e.msgno();
  }
  if (s.data) KQfree(s.data);
  return code;
}

// The status variable receives @SYSTEM.RETURN.CODE (moved, not copied).
void take_return_code(vdesc *status) {
  if (!status) return;
  rel_var(status);
  *status = ATvar[AT_SYSTEM_RETURN_CODE];
  ATvar[AT_SYSTEM_RETURN_CODE] = vdesc{};
}

// The terminal channel's capture mark: while output is captured the print
// path leaves text in the internal form (a verb with option M takes the
// mark off again). Put back as it was, however the sentence ends.
class CaptureMark {
public:
  CaptureMark() {
    if (Pchan *d = Pctrl[0].pchan) {
      was_set_ = (d->flags & PF_UNMAPPED) != 0;
      d->flags |= PF_UNMAPPED;
    }
    Capture_map = 0; // only a verb of this sentence asks for the conversion
  }
  ~CaptureMark() {
    if (Pchan *d = Pctrl[0].pchan; d != nullptr && !was_set_) d->flags &= ~PF_UNMAPPED;
  }
  CaptureMark(const CaptureMark &) = delete;
  CaptureMark &operator=(const CaptureMark &) = delete;

private:
  bool was_set_ = true;
};

// Output a verb with option M produced is in the operating system's map:
// under NLS it is converted to the internal form. The request is used up.
void from_os_map(std::string &text) {
  const bool asked = Capture_map != 0;
  Capture_map = 0;
  if (!asked || !NLSon || NLSos_ipmap == nullptr || text.empty()) return;
  int err = 0;
  STR m = NLSSTRmap(static_cast<int>(text.size()), reinterpret_cast<const unsigned char *>(text.data()), NLSos_ipmap,
                    &err, 0);
  text.assign(reinterpret_cast<const char *>(m.data), m.length > 0 ? static_cast<size_t>(m.length) : 0);
  KQfree(m.data);
}

void store_captured(vdesc *out, std::string text, bool drop_last_mark) {
  from_os_map(text);
  for (char &c : text)
    if (c == '\n') c = static_cast<char>(kFieldMark);
  if (drop_last_mark && !text.empty() && static_cast<unsigned char>(text.back()) == kFieldMark)
    text.pop_back();
  rel_var(out);
  str_store(STR{static_cast<int32_t>(text.size()), reinterpret_cast<unsigned char *>(text.data())}, out, 0);
  out->imark = 1;
}

// Delivers the signals that arrived while they were held.
void deliver_pending() {
  ++Icritical;
  kq_critical_leave();
}

// Holds signals for the worker, except while the sentence runs.
struct SignalHold {
  SignalHold() { ++Icritical; }
  ~SignalHold() {
    if (Icritical > 0) --Icritical;
  }
};

// Per-process flag bits the workers read: set while the SQL statement
// layer runs a command, and once the command processor has started the
// command's verb.
constexpr uint32_t kSqlCommand = 0x80u, kVerbStarted = 0x100u;

uint32_t process_flags() {
  return ppseg_base() != nullptr ? pp_word(PPS_PROCESS_FLAGS) : 0u;
}

// Whether an abort-class end goes on to the program: always, except while
// the SQL statement layer runs the command, where only the end of the
// session does.
bool passes_abort_on(int code) {
  return abort_class(code) && (!(process_flags() & kSqlCommand) || code == KQMSG_END_SESSION);
}

// The full and the light worker.
int exe_worker(const std::string &sentence, const ExecSettings &s, Worker kind) {
  const bool full = kind == Worker::Full;
  int code = 0;
  bool reraise = false;
  {
    SignalHold hold;
    SavedPaging paging(full);
    // The program's own settings, given back after a normal end.
    std::unique_ptr<ProgramSettings> program;
    if (full) program = std::make_unique<ProgramSettings>();
    std::unique_ptr<IsolatedLists> lists;
    if (full)
      lists = std::make_unique<IsolatedLists>(s);
    else
      light_lists_in(s);
    std::unique_ptr<IsolatedData> data;
    if (s.input) {
      if (full) data = std::make_unique<IsolatedData>();
      push_lines(s.input);
    }
    SavedAtVariables at(saved_at_variables(full));
    SavedRemoteTimeouts timeouts;
    RaisedLevel level(full ? &EXElevel : &PERlevel);
    if (full) Pclose(0);
    {
      SavedReadUpdates read_updates;
      vdesc *output = s.output;
      Capture capture;
      bool run = true;
      if (output && !capture.start()) {
        rel_var(output);
        output = nullptr;
        run = false;
      }
      std::unique_ptr<CaptureMark> mark;
      if (output) mark = std::make_unique<CaptureMark>();
      if (run) code = run_sentence(sentence, full ? LAYER_EXECUTE : LAYER_PERFORM);
      read_updates.restore();
      if (!abort_class(code)) take_return_code(s.status);
      if (output) {
        mark.reset();
        std::string text = capture.finish();
        if (abort_class(code))
          rel_var(output);
        else
          store_captured(output, std::move(text), !full);
      }
    }
    const bool aborted = abort_class(code);
    reraise = passes_abort_on(code);
    if (full) {
      lists.reset();
      if (data) data->restore(aborted);
      at.restore();
      program->restore_answers();
      if (!aborted) program->restore();
    } else {
      if (!aborted) light_lists_out(s);
      // @PARASENTENCE comes back only when the program goes on.
      at.restore(reraise ? AT_PARASENTENCE : -1);
      if (!reraise) paging.restore();
    }
    if (!reraise) {
      // Print channels the sentence opened end with its level.
      if (full) Plevel(0);
      level.lower();
    }
  }
  deliver_pending();
  if (reraise) fatal_error(code);
  // A refused quit word ends the program too, unless the command processor
  // started the command and the level is back at the top.
  if (code == KQMSG_CLIENT_QUIT_REFUSED &&
      !((process_flags() & kVerbStarted) && (full ? EXElevel == 0 : PERlevel == 0)))
    fatal_error(code);
  return code == KQMSG_UNKNOWN_WORD ? 1 : 0;
}

int list_number() {
  const int32_t n = int_value(fetch_slot());
  if (n < 0 || n >= kExecLists) {
    fatal(KQMSG_LIST_NUMBER, static_cast<int>(n));
    return -1;
  }
  return n;
}

void run_execute(bool in_transaction_refused) {
  vdesc *v = fetch_slot();
  std::string sentence;
  const ExecSettings s = R.exec;
  exe_clear();
  if (!sentence_operand(v, sentence)) return;
  if (in_transaction_refused && TX_active != nullptr) {
    fatal(KQMSG_IN_TRANSACTION);
    return;
  }
  exe_worker(sentence, s, R.opword & 1 ? Worker::Light : Worker::Full);
}

} // namespace

// exe_in: the lines for the DATA stack.
void op_exe_in() {
  vdesc *v = fetch_slot();
  if (v->type == VD_SQLNULL) return fatal(KQMSG_BAD_TYPE);
  R.exec.input = v;
}
// exe_out: the CAPTURING variable.
void op_exe_out() {
  R.exec.output = fetch_slot();
}
// exe_stat: the RETURNING variable.
void op_exe_stat() {
  R.exec.status = fetch_slot();
}
// exe_pass: list number.
void op_exe_pass() {
  const int n = list_number();
  if (n >= 0) R.exec.lists[n].pass = 1;
}
// exe_sin: list number, list.
void op_exe_sin() {
  const int n = list_number();
  vdesc *v = fetch_slot();
  if (n < 0) return;
  if (v->type == VD_SQLNULL) return fatal(KQMSG_BAD_TYPE);
  R.exec.lists[n].in = v;
  R.exec.lists[n].pass = 0;
}
// exe_sout: list number; list variable.
void op_exe_sout() {
  const int n = list_number();
  vdesc *v = fetch_slot();
  if (n >= 0) R.exec.lists[n].out = v;
}
// execute: sentence.
void op_execute() {
  run_execute(false);
}
// xexecute: sentence.
void op_xexecute() {
  run_execute(true);
}

// perform: sentence.
void op_perform() {
  vdesc *v = fetch_slot();
  std::string sentence;
  if (!sentence_operand(v, sentence)) return;
  int code = 0;
  {
    SignalHold hold;
    SavedPaging paging(false);
    SavedAtVariables at(saved_at_variables(false));
    SavedReadUpdates read_updates;
    RaisedLevel level(&PERlevel);
    code = run_sentence(sentence, LAYER_PERFORM);
    read_updates.restore();
    if (abort_class(code)) {
      // @PARASENTENCE stays as the sentence left it.
      at.restore(AT_PARASENTENCE);
    } else {
      paging.restore();
      at.restore();
    }
  }
  deliver_pending();
  if (abort_class(code)) fatal_error(code);
}

} // namespace velmora::basic

extern "C" {

KQ_EXPORT int exe_sentence(STR *sentence) {
  const std::string s(reinterpret_cast<const char *>(sentence->data),
                      sentence->length > 0 ? sentence->length : 0);
  return velmora::basic::exe_worker(s, velmora::basic::R.exec, velmora::basic::Worker::Full);
}

KQ_EXPORT int exe_sentence2(STR *sentence) {
  const std::string s(reinterpret_cast<const char *>(sentence->data),
                      sentence->length > 0 ? sentence->length : 0);
  return velmora::basic::exe_worker(s, velmora::basic::R.exec, velmora::basic::Worker::Light);
}

} // extern "C"
