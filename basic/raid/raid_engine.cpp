// The debugger engine: the environments, the entry at a trap, a program
// start, a returned call, DEBUG or a run-time error, the decision whether
// to stop, breakpoints, step traps and break traps, the successors of an
// instruction, watched variables, the private copy of shared code, and
// the trap and debug opcodes.
//
// Every entry takes every trap it finds out of the code first, so the code
// is clean while the debugger runs; every way back to the program plants
// what is still wanted: the breakpoints (all but one standing at pc, which
// comes back after that instruction has run) and step traps at each place
// the next instruction can be. A conditional branch gets a step trap at
// every place it may go, so its decision is never taken twice.
#include <signal.h>

#include <algorithm>
#include <cstring>

#include "raid_internal.h"
#include "velmora/errors.h"
#include "velmora/kqmsg.h"
#include "velmora/kqprocess.h"
#include "velmora/kqsignal.h"
#include "velmora/kqterm.h"
#include "velmora/ppseg.h"

extern "C" int runtime_msgout(int channel, int msgno, va_list *args);

extern "C" {
KQ_EXPORT raid_env *RAIDenv = nullptr;
KQ_EXPORT int RAID_FLG = 0;
}

namespace velmora::basic::raid {

namespace {

// The catalogued-program segment's length.
constexpr size_t kSegmentSize = 0x200000;

// Signals wait while an environment is linked or unlinked.
struct SignalHold {
  sigset_t saved{};
  SignalHold() {
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &saved);
  }
  ~SignalHold() { sigprocmask(SIG_SETMASK, &saved, nullptr); }
};

bool holds_trap(const unsigned char *at) {
  const uint16_t w = load_le16(at);
  return w == kTrapWord || w == kTrapWordOdd;
}

// Writes a trap unless one stands there already; false when none was written.
bool plant(std::vector<Trap> &list, unsigned char *at) {
  if (holds_trap(at)) return false;
  list.push_back(Trap{at, load_le16(at)});
  store_le16(at, kTrapWord);
  return true;
}

void take_out(std::vector<Trap> &list) {
  // Newest first, so a word saved over an older trap goes back in order.
  for (auto it = list.rbegin(); it != list.rend(); ++it)
    if (holds_trap(it->at)) store_le16(it->at, it->saved);
  list.clear();
}

bool listed(const std::vector<Trap> &list, const unsigned char *at) {
  return std::any_of(list.begin(), list.end(), [at](const Trap &t) { return t.at == at; });
}

void take_out_breakpoints(raid_env *e) {
  for (Breakpoint &b : e->breakpoints)
    if (load_le16(b.at) == kTrapWord) store_le16(b.at, b.saved);
}

// Takes every trap out of the code.
void take_out_all(raid_env *e) {
  take_out(e->break_traps);
  take_out(e->step_traps);
  take_out_breakpoints(e);
}

bool is_breakpoint(raid_env *e, const unsigned char *at) {
  return std::any_of(e->breakpoints.begin(), e->breakpoints.end(),
                     [at](const Breakpoint &b) { return b.at == at; });
}

// Plants every breakpoint but one standing at except.
void plant_breakpoints(raid_env *e, const unsigned char *except) {
  for (Breakpoint &b : e->breakpoints)
    if (b.at != except && load_le16(b.at) != kTrapWord) store_le16(b.at, kTrapWord);
}

int line_at(const unsigned char *at) {
  return addr_to_line(at, R.current, R.code_base);
}

unsigned char *aligned(unsigned char *p) {
  return reinterpret_cast<unsigned char *>((reinterpret_cast<uintptr_t>(p) + 3) & ~uintptr_t{3});
}

// The jump targets of the instruction at address (the operand walk of the
// load check); the result is where the instruction ends.
unsigned char *walk_targets(unsigned char *at, std::vector<unsigned char *> &targets) {
  unsigned char *p = at + 2;
  auto word = [&p] {
    const uint16_t v = load_le16(p);
    p += 2;
    return v;
  };
  auto target = [&p, &targets] {
    p = aligned(p);
    targets.push_back(R.code_base + load_le32(p));
    p += 4;
  };
  const uint16_t w = load_le16(at);
  const OperandShape s = word_shape(w);
  uint32_t inputs = s.inputs;
  switch (s.lead) {
  case KIND_COUNT:
    inputs = word();
    break;
  case KIND_IMMEDIATE:
    p = s.wide_immediate ? aligned(p) + 4 : p + 2;
    break;
  case KIND_TARGET:
    target();
    break;
  case KIND_TWO_WORDS:
    p += 4;
    inputs = inputs >= 2 ? inputs - 2 : 0;
    break;
  default:
    break;
  }
  if (w == kStarttranVariantWord) p += 2;
  p += 2 * (inputs + s.outputs);
  switch (s.trailing) {
  case KIND_COUNT:
    p += 2 * word();
    break;
  case KIND_TARGET:
    target();
    break;
  case KIND_TARGET_LIST: {
    const uint16_t n = word();
    for (uint16_t i = 0; i < n; ++i)
      target();
    break;
  }
  case KIND_ARGS:
  case KIND_ARGS_EXTRA: {
    const uint16_t n = word();
    for (uint16_t i = 0; i < n; ++i)
      if (word() == 0) p += 6;
    if (s.trailing == KIND_ARGS_EXTRA) p += 2;
    break;
  }
  default:
    break;
  }
  return p;
}

} // namespace

namespace {

// The entry's output stream: the echo stream, or the controlling terminal
// when standard output is redirected.
FILE *choose_output(raid_env *e) {
  e->out_pending = false;
  FILE *stream = stdout;
  if (!(get_ttytype() & 1) && !kqnt_isatty(1)) {
    const int fd = velmora::ppseg_base() ? velmora::pp_int(PPS_STDOUT_DUP) : -1;
    if (fd >= 0 && kqnt_isatty(fd)) e->out_opened = cont_tty_open(fd);
    if (e->out_opened) {
      stream = e->out_opened;
    } else if (!e->no_terminal_told) {
      // Said once for the environment, not at every step.
      fprintmsg(stdout, KQMSG_NO_TERMINAL);
      e->no_terminal_told = true;
    }
  }
  e->out = stream;
  return stream;
}

} // namespace

FILE *out() {
  if (!RAIDenv) return stdout;
  if (RAIDenv->out) return RAIDenv->out;
  return RAIDenv->out_pending ? choose_output(RAIDenv) : stdout;
}

int32_t cpu_ms() {
  int32_t t[4] = {};
  nt_times(t);
  return t[0] + t[1];
}

bool code_is_shared(const progdesc *p) {
  return Cshmseg && p->code >= Cshmseg && p->code < Cshmseg + kSegmentSize;
}

void RAIDprivate_code(progdesc *p) {
  if (!code_is_shared(p)) return;
  unsigned char *old = p->code;
  const uint32_t size = p->header.codesize;
  std::vector<uint32_t> words(size / 4 + 2, 0);
  auto *copy = reinterpret_cast<unsigned char *>(words.data());
  std::memcpy(copy, old, size);
  store_le16(copy + size, kEndOfCodeWord);
  relocate_code(old, size, copy);
  for (progdesc *q = Proghead; q; q = q->next)
    if (q->code == old) q->code = copy;
  if (raid_env *e = RAIDenv) {
    for (Breakpoint &b : e->breakpoints)
      if (b.code_base == old) {
        b.at = copy + (b.at - old);
        b.code_base = copy;
      }
    std::replace(e->level_code.begin(), e->level_code.end(), old, copy);
  }
  // The copy belongs to the descriptor the instances were made from.
  progdesc *owner = p->base ? p->base : p;
  owner->code_words = std::move(words);
}

namespace {

void grow_levels(raid_env *e) {
  const size_t n = e->level_programs.size() + kLevelGrowth;
  e->level_programs.resize(n);
  e->level_code.resize(n);
  e->call_path.resize(n);
}

// Level records the running program.
void record_level(raid_env *e, int level) {
  while (level >= static_cast<int>(e->level_programs.size()))
    grow_levels(e);
  e->level_programs[static_cast<size_t>(level)] = R.current;
  e->level_code[static_cast<size_t>(level)] = R.code_base;
}

} // namespace

bool track_call_path(raid_env *e, bool returned) {
  const void *instance = Domain.temps;
  progdesc *recorded = e->level_programs[static_cast<size_t>(e->current_level)];
  if (recorded == R.current && instance == e->path_instance) return false;
  e->path_instance = instance;
  if (recorded == nullptr) {
    // The first program the path records.
    e->current_level = 0;
    e->level_count = 1;
    record_level(e, 0);
    e->call_path[0] = {0, e->current_line};
    e->path_length = 1;
    return true;
  }
  if (returned) {
    // Back in the caller: the step down to the level left goes (a program
    // that added no step, one that cannot be debugged, takes none away).
    const int left = e->current_level;
    e->current_level = std::max(0, left - 1);
    if (e->path_length > 1 && e->call_path[static_cast<size_t>(e->path_length - 1)].first == left) {
      --e->path_length;
      e->call_path[static_cast<size_t>(e->path_length)] = {0, 0};
    }
    return true;
  }
  if (e->path_length >= static_cast<int>(e->call_path.size()) - 1) grow_levels(e);
  // Down one level: the level after the current one when it holds this
  // program already, else that level records it.
  const int next = e->current_level + 1;
  const bool kept = next < e->level_count && e->level_programs[static_cast<size_t>(next)] == R.current;
  if (!kept) record_level(e, next);
  e->current_level = next;
  e->level_count = std::max(e->level_count, next + 1);
  e->call_path[static_cast<size_t>(e->path_length)] = {next, e->current_line};
  if (e->mode & MODE_PATH_ENTRY) {
    ++e->path_length;
    e->mode &= ~MODE_PATH_ENTRY;
  }
  return true;
}

void clear_call_path(raid_env *e) {
  std::fill(e->level_programs.begin(), e->level_programs.end(), nullptr);
  std::fill(e->level_code.begin(), e->level_code.end(), nullptr);
  std::fill(e->call_path.begin(), e->call_path.end(), std::pair<int, int>{0, 0});
  e->current_level = e->level_count = e->path_length = 0;
  e->path_instance = nullptr;
}

int add_breakpoint(raid_env *e, unsigned char *at, progdesc *p, unsigned char *code) {
  for (const Breakpoint &b : e->breakpoints)
    if (b.at == at && b.program == p) return 0;
  if (static_cast<int>(e->breakpoints.size()) >= kMaxBreakpoints) return 1;
  e->breakpoints.push_back(Breakpoint{at, p, code, load_le16(at)});
  return 0;
}

void delete_all_breakpoints(raid_env *e) {
  take_out_breakpoints(e);
  take_out(e->step_traps);
  e->breakpoints.clear();
  e->mode &= ~MODE_BY_NAME;
  e->pending_names.clear();
}

void release_watch(Watch &w) {
  if (w.snapshot.type == VD_STRING && w.snapshot.owns) KQfree(w.snapshot.w1.data);
  w.snapshot = vdesc{};
}

namespace {

// The value a watch compares: the variable, or its matrix element.
vdesc *watched_value(Watch &w) {
  if (w.element < 0) return w.var;
  if (w.var->type != VD_MATRIX || w.var->w2.elems == nullptr) return nullptr;
  return &w.var->w2.elems[w.element];
}

bool assigned(const vdesc *v) {
  return v->type != VD_UNASSIGNED;
}

} // namespace

void snapshot_watch(Watch &w) {
  release_watch(w);
  w.held = *w.var;
  const vdesc *v = watched_value(w);
  if (!v) return;
  w.snapshot = *v;
  w.snapshot.owns = 0;
  if (v->type == VD_STRING && v->w0.len > 0) {
    auto *copy = static_cast<unsigned char *>(KQmalloc(static_cast<size_t>(v->w0.len)));
    std::memcpy(copy, v->w1.data, static_cast<size_t>(v->w0.len));
    w.snapshot.w1.data = copy;
    w.snapshot.owns = 1;
  }
}

namespace {

// Whether a watch reports a change (renewing its snapshot when changed).
bool watch_reports(Watch &w) {
  if (w.element >= 0) {
    // The watch holds while the variable keeps its matrix.
    if (w.var->type != VD_MATRIX || w.var->w2.elems != w.held.w2.elems || w.var->w0.rows != w.rows ||
        w.var->w1.cols != w.cols)
      return false;
  }
  vdesc *now = watched_value(w);
  if (!now) return false;
  if (w.element >= 0 && !assigned(now)) return false;
  bool changed = now->type != w.snapshot.type;
  if (!changed && assigned(now) && assigned(&w.snapshot)) changed = var_relcmp(now, &w.snapshot, 2) == 1;
  if (!changed) return false;
  bool report = true;
  if (w.has_condition) {
    vdesc cond{};
    cond.type = VD_STRING;
    cond.w0.len = static_cast<int32_t>(w.condition.size());
    cond.w1.data = reinterpret_cast<unsigned char *>(w.condition.data());
    report = assigned(now) && var_relcmp(now, &cond, 1) == 1;
  }
  vdesc old = w.snapshot;
  w.snapshot = vdesc{};
  if (report) {
    const SYMentry *s = symbols(R.current);
    raid_printmsg(out(), KQMSG_RAID_WATCH_NAME, w.symbol >= 0 ? s[w.symbol].name : "?");
    raid_printmsg(out(), KQMSG_RAID_WATCH_OLD);
    RAIDshow_var(&old, 0, 0, 0);
    raid_printmsg(out(), KQMSG_RAID_WATCH_NEW);
    RAIDshow_var(now, 0, 0, 0);
  }
  if (old.type == VD_STRING && old.owns) KQfree(old.w1.data);
  snapshot_watch(w);
  return report;
}

// The places where the instruction at at can go on; none set when the
// debugger gets control back another way (a call, a return from the
// program).
std::vector<unsigned char *> successors(raid_env *e, unsigned char *at, bool over, bool &none) {
  none = false;
  std::vector<unsigned char *> next;
  const unsigned index = load_le16(at) >> 1u;
  switch (index) {
  case OP_JUMP:
  case OP_GOSUB:
  case OP_RETURNTO:
    walk_targets(at, next);
    return next;
  case OP_RETURN:
    if (R.gosub_depth > 0) return {R.return_stack[R.gosub_depth - 1]};
    none = true;
    e->mode |= MODE_ARMED | MODE_REPLANT | MODE_STOP_AT_START;
    return {};
  case OP_CALL:
  case OP_SUBR:
  case OP_ITYPE:
    none = true;
    e->mode |= over ? MODE_ARMED : MODE_ARMED | MODE_REPLANT | MODE_STOP_AT_START;
    return {};
  default: {
    unsigned char *after = walk_targets(at, next);
    next.push_back(after);
    return next;
  }
  }
}

// Lets the program go on one more instruction, with step traps at every
// place it can go next.
void resume_stepping(raid_env *e, int count, bool over) {
  if (e->out) std::fflush(e->out); // an entry that wrote nothing has nothing to flush
  e->over = over;
  plant_breakpoints(e, pc);
  if (is_breakpoint(e, pc)) e->mode |= MODE_REPLANT;
  bool none = false;
  const std::vector<unsigned char *> next = successors(e, pc, over, none);
  e->step_count = count;
  if (none) return;
  e->mode |= MODE_ARMED;
  unsigned char *end = code_end(R.current, R.code_base);
  for (unsigned char *at : next)
    if (at != pc && at >= R.code_base && at < end && !is_breakpoint(e, at)) plant(e->step_traps, at);
}

// Goes on without stopping: the breakpoints planted, the one at pc after
// its instruction has run.
void go_on(raid_env *e) {
  if (is_breakpoint(e, pc)) return resume_stepping(e, e->step_count, true);
  e->mode &= ~MODE_REPLANT;
  plant_breakpoints(e, nullptr);
}

void continue_run(raid_env *e, int count) {
  if (count == 0) count = 1;
  if (count >= 2)
    e->mode |= MODE_COUNTING;
  else
    e->mode &= ~MODE_COUNTING;
  e->options &= ~OPT_VERBOSE;
  e->step_count = count;
  go_on(e);
}

void stop(raid_env *e) {
  e->over_depth = -1;
  e->current_line = e->display_line = line_at(pc);
  if ((e->mode & MODE_NO_DEBUG) || (R.current->header.flags & HDRF_NO_DEBUG)) return continue_run(e, 1);
  if (e->mode & MODE_INSTR_STEP)
    RAIDdisasm(pc, R.current);
  else
    RAIDshow_line(e->current_line, R.current);
  e->step_count = 0;
  e->mode &= MODE_ACTIVE | MODE_BY_NAME;
  const Resume r = command_prompt(e);
  if (r.kind == Resume::Continue) return continue_run(e, r.count);
  resume_stepping(e, r.count, r.over);
}

// The pending-name check: a breakpoint at pc when the program bears a
// pending name. True when it matched (the debugger stops).
bool pending_name_matches(raid_env *e) {
  const std::string_view name = progdesc_name(R.current);
  if (std::find(e->pending_names.begin(), e->pending_names.end(), name) == e->pending_names.end()) return false;
  if (!is_breakpoint(e, pc) && add_breakpoint(e, pc, R.current, R.code_base) != 0)
    raid_printmsg(out(), KQMSG_RAID_BREAKPOINTS_FULL);
  return true;
}

// Whether the entry lies inside a program called during a step over.
bool inside_stepped_over_call(raid_env *e) {
  return e->over_depth >= 0 && level_depth() > e->over_depth;
}

// The entry's decision, with the code clean.
void decide(raid_env *e, Entry how, bool at_step, bool at_breakpoint, bool at_break) {
  // A program without symbols (an I-type among them) is passed through
  // with the step still armed, so that the entry after it returns decides.
  if (!R.current->symbols) {
    e->mode &= ~MODE_RETURNED;
    return go_on(e);
  }
  const bool armed = (e->mode & MODE_ARMED) != 0;
  const bool start_stop = how == Entry::Start && (e->mode & MODE_STOP_AT_START) && !armed;
  e->mode &= ~(MODE_ARMED | MODE_STOP_AT_START | MODE_RETURNED);
  const bool measuring = (e->options & (OPT_PROFILING | OPT_TIMING)) != 0;
  if (e->options & OPT_PROFILING) count_instruction(load_le16(pc));
  if (measuring && load_le16(pc) == kStopWord) write_measurements(R.current);
  if (at_break || e->break_requested) {
    e->break_requested = false;
    return stop(e);
  }
  if (inside_stepped_over_call(e)) {
    if (e->options & (OPT_PROFILING | OPT_TIMING)) return resume_stepping(e, 1, false);
    return go_on(e);
  }
  // A program or an instance of it entered anew (a recursive call is
  // another instance): its source, and a new step line.
  const void *instance = Domain.temps;
  if (R.current != e->last_program || instance != e->last_instance) {
    e->last_program = R.current;
    e->last_instance = instance;
    e->step_line = -1;
    RAIDopen_source(R.current, true);
    e->display_line = line_at(pc);
    e->last_stop = pc;
  }
  if ((e->mode & MODE_BY_NAME) && pending_name_matches(e)) return stop(e);
  if (start_stop || how == Entry::Debug || how == Entry::Error) return stop(e);
  const bool stepping = at_step || (armed && how != Entry::Trap);
  if (stepping && (e->mode & MODE_WATCHING)) {
    bool reported = false;
    for (Watch &w : e->watches)
      reported = watch_reports(w) || reported;
    if (!reported) {
      e->last_stop = pc;
      if (e->options & OPT_VERBOSE) RAIDshow_line(line_at(pc), R.current);
      return resume_stepping(e, 1, e->over);
    }
    raid_printmsg(out(), KQMSG_RAID_WATCH_STOP);
    RAIDshow_line(line_at(e->last_stop), R.current);
    return stop(e);
  }
  if (stepping && (e->mode & MODE_INSTR_STEP)) {
    if (e->step_count == 1) return stop(e);
    if (e->options & OPT_VERBOSE) RAIDdisasm(pc, R.current);
    return resume_stepping(e, e->step_count == 0 ? 0 : e->step_count - 1, e->over);
  }
  if ((stepping || at_breakpoint) && (e->mode & MODE_LINE_STEP)) {
    const int line = line_at(pc);
    e->current_line = e->display_line = line;
    if (e->options & OPT_VERBOSE) {
      if (line != e->step_line) RAIDshow_line(line, R.current);
      e->step_line = line;
      return resume_stepping(e, e->step_count, e->over);
    }
    if (line == e->step_line) return resume_stepping(e, e->step_count, e->over);
    if (e->step_count > 1) {
      e->step_line = line;
      return resume_stepping(e, e->step_count - 1, e->over);
    }
    return stop(e);
  }
  if (measuring && (stepping || at_breakpoint)) return resume_stepping(e, 1, false);
  if (at_breakpoint) {
    if ((e->mode & MODE_COUNTING) && e->step_count != 0) return continue_run(e, e->step_count - 1);
    return stop(e);
  }
  go_on(e);
}

// The debugger's output stream for one entry. It is chosen when the entry
// first writes (out()), so the entries of a profiled or timed run that only
// count and go on cost no terminal checks.
class OutputStream {
public:
  explicit OutputStream(raid_env *e) : e_(e), saved_(e->out), saved_opened_(e->out_opened), saved_pending_(e->out_pending) {
    e_->out = nullptr;
    e_->out_opened = nullptr;
    e_->out_pending = true;
  }
  ~OutputStream() {
    if (e_->out) std::fflush(e_->out);
    if (e_->out_opened) std::fclose(e_->out_opened);
    e_->out = saved_;
    e_->out_opened = saved_opened_;
    e_->out_pending = saved_pending_;
  }
  OutputStream(const OutputStream &) = delete;
  OutputStream &operator=(const OutputStream &) = delete;

private:
  raid_env *e_;
  FILE *saved_;
  FILE *saved_opened_;
  bool saved_pending_;
};

// RAID_FLG is 1 while an entry runs.
struct DebuggerRunning {
  DebuggerRunning() { RAID_FLG = 1; }
  ~DebuggerRunning() { RAID_FLG = 0; }
  DebuggerRunning(const DebuggerRunning &) = delete;
  DebuggerRunning &operator=(const DebuggerRunning &) = delete;
};

} // namespace

void RAIDcommand(Entry how) {
  ErrorLayer layer(LAYER_RAID, nullptr, runtime_msgout, runtime_msgout);
  if (!RAIDenv || !(RAIDenv->mode & MODE_ACTIVE)) {
    RAIDpush_env();
    RAIDenv->mode = MODE_ACTIVE;
  }
  raid_env *e = RAIDenv;
  DebuggerRunning running;
  OutputStream stream(e);
  if (code_is_shared(R.current)) RAIDprivate_code(R.current);
  const bool at_break = listed(e->break_traps, pc);
  const bool at_step = how == Entry::Trap && listed(e->step_traps, pc);
  // An entry without a trap at a breakpoint's instruction (a returned
  // call, a program start) meets the breakpoint as its trap would.
  const bool at_breakpoint = is_breakpoint(e, pc);
  take_out_all(e);
  if (!R.current->symbols && !(R.current->header.flags & HDRF_NO_DEBUG)) RAIDload_symbols(R.current);
  if (!(e->mode & MODE_ACTIVE)) return; // the symbol load switched debugging off
  track_call_path(e, (e->mode & MODE_RETURNED) != 0);
  decide(e, how, at_step, at_breakpoint, at_break);
}

// Whether the trap at pc is one of the debugger's.
bool owns_trap(const unsigned char *at) {
  raid_env *e = RAIDenv;
  return e && (listed(e->break_traps, at) || listed(e->step_traps, at) || is_breakpoint(e, at));
}

// The hooks of the run machine.
namespace {

// Whether the debugger follows the run: an active environment with a mode
// bit other than the one of a program that cannot be debugged, and the
// debugger's own code not running.
bool following(const raid_env *e) {
  return e && (e->mode & MODE_ACTIVE) && (e->mode & ~MODE_NO_DEBUG) && !RAID_FLG;
}

} // namespace

void before_call() {
  if (raid_env *e = RAIDenv; e && (e->mode & ~MODE_NO_DEBUG)) e->mode |= MODE_PATH_ENTRY;
}

void program_started() {
  raid_env *e = RAIDenv;
  if (!e || !(e->mode & MODE_ACTIVE) || RAID_FLG) return;
  if (following(e)) track_call_path(e, false);
  if (!R.current->symbols && !(R.current->header.flags & HDRF_NO_DEBUG)) RAIDload_symbols(R.current);
  if (RAIDenv == e && (e->mode & MODE_STOP_AT_START)) RAIDcommand(Entry::Start);
}

void call_returned() {
  raid_env *e = RAIDenv;
  if (!e || !(e->mode & MODE_ACTIVE) || RAID_FLG) return;
  if (following(e)) track_call_path(e, true);
  if (!(e->mode & (MODE_ARMED | MODE_BY_NAME)) && !(e->options & (OPT_PROFILING | OPT_TIMING))) return;
  e->mode |= MODE_RETURNED;
  RAIDcommand(Entry::Returned);
}

void error_entry() {
  if (RAID_FLG || !R.current || !R.instr_start) return;
  if (!RAIDenv || !(RAIDenv->mode & MODE_ACTIVE)) {
    RAIDpush_env();
    RAIDenv->mode = MODE_ACTIVE;
  }
  RAIDenv->mode |= MODE_ARMED;
  pc = R.instr_start;
  RAIDcommand(Entry::Error);
}

// trap: (none). A planted trap: pc goes back to it and the debugger runs.
void op_trap() {
  if (!owns_trap(R.instr_start)) {
    fatal(KQMSG_OPCODE_REFUSED, static_cast<int>(R.opword));
    return;
  }
  pc = R.instr_start;
  RAIDcommand(Entry::Trap);
}

// debug: (none). The DEBUG statement.
void op_debug() {
  if (RAID_FLG || (R.current->header.flags & HDRF_NO_DEBUG)) return;
  if (RAIDenv) write_measurements(R.current);
  RAIDcommand(Entry::Debug);
}

} // namespace velmora::basic::raid

using namespace velmora::basic;
using namespace velmora::basic::raid;
using velmora::load_le16;
using velmora::store_le16;

extern "C" {

KQ_EXPORT void RAIDpush_env(void) {
  SignalHold hold;
  if (RAIDenv) RAIDenv->saved_flag = RAID_FLG;
  auto *e = new raid_env{};
  e->previous = RAIDenv;
  RAIDenv = e;
  RAID_FLG = 0;
}

KQ_EXPORT void RAIDpop_env(void) {
  if (!RAIDenv) return;
  SignalHold hold;
  std::unique_ptr<raid_env> e(RAIDenv);
  // The code is left as it was found.
  take_out_all(e.get());
  for (Watch &w : e->watches)
    release_watch(w);
  if (e->source) std::fclose(e->source);
  RAIDenv = e->previous;
  RAID_FLG = RAIDenv ? RAIDenv->saved_flag : 0;
}

KQ_EXPORT int RAIDallowed(void) {
  layer *l = layer_head();
  if (!l || !R.current || RAID_FLG || l->type != LAYER_BASIC || !R.instr_start) return 0;
  return std::strcmp(R.current->name, ".ITYPE.") == 0 ? 0 : 1;
}

KQ_EXPORT void RAIDbreak(void) {
  if (!R.current || !R.code_base) return;
  if (!RAIDenv) RAIDpush_env();
  raid_env *e = RAIDenv;
  e->mode |= MODE_ACTIVE;
  e->break_requested = true;
  unsigned char *end = code_end(R.current, R.code_base);
  // Between two instructions pc is where the program goes on; inside one,
  // every place the instruction can go on.
  std::vector<unsigned char *> next;
  if (pc >= R.code_base && pc < end && is_instr_start(pc, R.current)) {
    next.push_back(pc);
  } else if (R.instr_start) {
    bool none = false;
    const uint32_t mode = e->mode;
    next = successors(e, R.instr_start, false, none);
    e->mode = mode | MODE_STOP_AT_START;
    if (R.gosub_depth > 0) next.push_back(R.return_stack[R.gosub_depth - 1]);
  }
  if (code_is_shared(R.current)) RAIDprivate_code(R.current);
  for (unsigned char *at : next)
    if (at >= R.code_base && at < end) plant(e->break_traps, at);
}

void RAIDunload_prog(progdesc *p) {
  if (raid_env *e = RAIDenv) {
    // Only a program whose symbols were loaded counts down: the I-type a
    // debugged program runs must not switch debugging off when it goes.
    if (p->symbols && --e->symbol_loads <= 0) {
      e->symbol_loads = 0;
      e->mode = 0;
    }
    unsigned char *from = p->code, *to = p->code + p->header.codesize;
    auto inside = [&](const unsigned char *at) { return at >= from && at <= to; };
    std::erase_if(e->breakpoints, [&](const Breakpoint &b) {
      if (!inside(b.at)) return false;
      if (load_le16(b.at) == kTrapWord) store_le16(b.at, b.saved);
      return true;
    });
    for (auto *list : {&e->step_traps, &e->break_traps})
      std::erase_if(*list, [&](const Trap &t) {
        if (!inside(t.at)) return false;
        if (holds_trap(t.at)) store_le16(t.at, t.saved);
        return true;
      });
    for (Watch &w : e->watches)
      release_watch(w);
    e->watches.clear();
    e->pending_names.clear();
    e->last_program = nullptr;
    e->last_instance = nullptr;
    clear_call_path(e);
    if (e->source) std::fclose(e->source);
    e->source = nullptr;
    e->last_search.clear();
    e->source_path.clear();
  }
}

} // extern "C"
