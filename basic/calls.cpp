// Calls of other programs: call, subr, gci, chain and enter. A call target
// slot is resolved once (a program name becomes a subroutine reference or a
// GCI call target) and every argument is passed by reference.
#include <cstring>
#include <string>
#include <vector>

#include "machine_internal.h"
#include "raid/raid_internal.h"
#include "velmora/conv.h"
#include "velmora/fmtmask.h"
#include "velmora/gci.h"
#include "velmora/kqmsg.h"
#include "velmora/kqsignal.h"
#include "velmora/print_context.h"
#include "velmora/strtext.h"


namespace velmora::basic {

namespace {

enum class CallKind { Call, Subr, Enter };

// What a target slot resolved to.
struct Target {
  progdesc *program = nullptr;
  int32_t gci = 0; // the GCI function's number
  bool is_gci = false;
};

// The sentence a CHAIN leaves for the command processor: one buffer of the
// process, replaced by the next CHAIN.
std::string g_chain_sentence;

// The GCI function of a name: the slot becomes a resolved call target
// holding its number. False after fatal 40009 when no library has it.
bool resolve_gci(vdesc *d, const std::string &name, Target &t) {
  const int32_t number = findgci(STR{static_cast<int32_t>(name.size()),
                                     reinterpret_cast<unsigned char *>(const_cast<char *>(name.data()))});
  if (number == 0) {
    fatal(KQMSG_NOT_FOUND, name.c_str());
    return false;
  }
  rel_var(d);
  d->type = VD_CALLTARGET;
  d->w0.ival = number;
  d->imark = 1;
  t.is_gci = true;
  t.gci = number;
  return true;
}

// A GCI call of CALL or ENTER: the library still finds a result value after
// the n arguments; what it stores there is dropped.
void call_gci_dropping_result(int32_t number, std::vector<vdesc *> &args, uint16_t n) {
  struct Dropped {
    vdesc v{};
    ~Dropped() { rel_var(&v); }
  } result;
  args.resize(n + 1u);
  args[n] = &result.v;
  callgci(number, GCI_MODE_CALL, args.data(), n);
}

// Skips the n argument operands of a call that did not take place.
void skip_arguments(uint16_t n) {
  for (uint16_t i = 0; i < n; ++i)
    if (fetch16() == 0) pc += 6;
}

vdesc *argument_operand() {
  const uint16_t slot = fetch16();
  if (slot != 0) return Vartab[slot];
  vdesc *m = fetch_slot();
  vdesc *row = fetch_slot();
  vdesc *col = fetch_slot();
  const int32_t r = int_value(row);
  const int32_t c = int_value(col);
  return element_address(m, r, c);
}

// False after the argument-count message and fatal 40009.
bool count_matches(progdesc *p, int passed) {
  const int declared = p->header.nargs;
  if (declared == passed) return true;
  Pprintmsg(0, KQMSG_ARG_COUNT, p->name, passed, declared);
  fatal(KQMSG_NOT_FOUND, p->name);
  return false;
}

// Resolves the target descriptor d; false when a fatal error was deferred.
bool resolve(vdesc *d, CallKind kind, int passed, Target &t) {
  if (d->type == VD_SUBREF) {
    progdesc *p = static_cast<progdesc *>(d->w0.obj);
    const bool pick_like = Flavor == FLAVOR_PICK || Flavor == FLAVOR_REALITY;
    if (p->level != EXElevel || (p->header.nunnamed != 0 && (pick_like || Unnamed == nullptr))) {
      // Made at another level or with other COMMON: find this level's instance.
      const std::string name = p->name;
      progdesc *q = nullptr;
      const int found = findprog(name.c_str(), &q);
      if (found == 0) unloadprog(q);
      if (found != 1) {
        fatal(KQMSG_NOT_FOUND, name.c_str());
        return false;
      }
      rel_var(d);
      subr_store(q, d);
      p = q;
    }
    if (kind != CallKind::Enter && !count_matches(p, passed)) return false;
    t.program = p;
    return true;
  }
  if (d->type == VD_CALLTARGET) {
    t.is_gci = true;
    t.gci = d->w0.ival;
    return true;
  }
  const STR text = str_load(d);
  std::string name(reinterpret_cast<const char *>(text.data), text.length > 0 ? text.length : 0);
  if (sl_tem && text.data) KQfree(text.data);
  progdesc *p = nullptr;
  int pk = 0;
  const char *dir = R.current && R.current->directory[0] ? R.current->directory : nullptr;
  if (loadsub(static_cast<int>(name.size()), name.c_str(), dir, &p, &pk) != 0) {
    fatal(kind == CallKind::Enter ? KQMSG_ENTER_LOAD : KQMSG_NOT_FOUND, name.c_str());
    return false;
  }
  if (pk == PROGKIND_GCI) return resolve_gci(d, name, t);
  if (kind != CallKind::Enter && !count_matches(p, passed)) return false;
  rel_var(d);
  subr_store(p, d);
  t.program = p;
  return true;
}

// Ends the caller as the callee ended: by STOP, or by a CHAIN that left a
// sentence for the command processor.
void after_call(int result) {
  if (result != 0) end_level(-1);
  if (R.sentence_slot && R.sentence_slot->length > 0) end_level(-1);
}

} // namespace

bool sentence_operand(vdesc *v, std::string &out) {
  switch (v->type) {
  case VD_UNASSIGNED:
    warn_unassigned(v, 1);
    out.clear();
    return true;
  case VD_STRING:
  case VD_INTEGER:
  case VD_DOUBLE:
  case VD_SUBREF: {
    const STR text = str_load(v);
    out.assign(reinterpret_cast<const char *>(text.data), text.length > 0 ? text.length : 0);
    if (sl_tem && text.data) KQfree(text.data);
    return true;
  }
  default:
    fatal(KQMSG_BAD_TYPE);
    return false;
  }
}

// call: subroutine; count (u16), arguments.
void op_call() {
  vdesc *d = fetch_slot();
  const uint16_t n = fetch16();
  Target t;
  if (!resolve(d, CallKind::Call, n, t)) return skip_arguments(n);
  std::vector<vdesc *> args(n);
  for (uint16_t i = 0; i < n; ++i)
    if ((args[i] = argument_operand()) == nullptr) return skip_arguments(static_cast<uint16_t>(n - i - 1));
  int result = 0;
  if (t.is_gci) {
    call_gci_dropping_result(t.gci, args, n);
  } else {
    raid::before_call();
    const int32_t started = raid::timing_call_start();
    result = velmora::execute(t.program, 0, R.sentence_slot, n ? args.data() : nullptr, 0);
    raid::timing_call_end(R.current, t.program, started);
  }
  after_call(result);
  raid::call_returned();
  // A PRINTER ON or OFF of the subroutine stays in force for the caller.
  velmora::print_statement_channel = Printer;
}

// subr: function; count (u16), arguments, result.
void op_subr() {
  vdesc *d = fetch_slot();
  const uint16_t n = fetch16();
  Target t;
  if (!resolve(d, CallKind::Subr, n + 1, t)) {
    skip_arguments(n);
    pc += 2;
    return;
  }
  std::vector<vdesc *> args(n + 1u);
  // A BASIC function takes its result first, a GCI function last.
  const size_t first = t.is_gci ? 0 : 1;
  for (uint16_t i = 0; i < n; ++i)
    if ((args[first + i] = argument_operand()) == nullptr) {
      skip_arguments(static_cast<uint16_t>(n - i - 1));
      pc += 2;
      return;
    }
  vdesc *result_var = fetch_slot();
  args[t.is_gci ? n : 0] = result_var;
  int result = 0;
  if (t.is_gci) {
    callgci(t.gci, GCI_MODE_FUNCTION, args.data(), n);
  } else {
    raid::before_call();
    const int32_t started = raid::timing_call_start();
    result = velmora::execute(t.program, 0, R.sentence_slot, args.data(), 0);
    raid::timing_call_end(R.current, t.program, started);
  }
  after_call(result);
  raid::call_returned();
}

// gci: routine name; count (u16), arguments, result.
void op_gci() {
  vdesc *d = fetch_slot();
  const uint16_t n = fetch16();
  Target t;
  if (d->type == VD_CALLTARGET) {
    t.gci = d->w0.ival;
  } else {
    const STR text = str_load(d);
    std::string name(reinterpret_cast<const char *>(text.data), text.length > 0 ? text.length : 0);
    if (sl_tem && text.data) KQfree(text.data);
    if (!resolve_gci(d, name, t)) {
      skip_arguments(n);
      pc += 2;
      return;
    }
  }
  std::vector<vdesc *> args(n + 1u);
  for (uint16_t i = 0; i < n; ++i)
    if ((args[i] = argument_operand()) == nullptr) {
      skip_arguments(static_cast<uint16_t>(n - i - 1));
      pc += 2;
      return;
    }
  args[n] = fetch_slot();
  callgci(t.gci, GCI_MODE_FUNCTION, args.data(), n);
}

// chain: sentence.
void op_chain() {
  vdesc *v = fetch_slot();
  std::string text;
  if (!sentence_operand(v, text)) return;
  g_chain_sentence = std::move(text);
  if (R.sentence_slot)
    *R.sentence_slot = STR{static_cast<int32_t>(g_chain_sentence.size()),
                           reinterpret_cast<unsigned char *>(g_chain_sentence.data())};
  // The program ends; every calling level sees the sentence and ends too.
  end_level(-1);
}

// enter: program.
void op_enter() {
  vdesc *d = fetch_slot();
  Target t;
  if (!resolve(d, CallKind::Enter, 0, t)) return;
  if (t.is_gci) {
    std::vector<vdesc *> none;
    call_gci_dropping_result(t.gci, none, 0);
    end_level(0);
  }
  progdesc *cur = R.current;
  progdesc *p = t.program;
  // The entered program binds its arguments from this level's: it may not
  // declare more than the level was given.
  const int level_args = R.args ? cur->header.nargs : 0;
  if (p->header.nargs > level_args) {
    Pprintmsg(0, KQMSG_ARG_COUNT, p->name, level_args, static_cast<int>(p->header.nargs));
    fatal(KQMSG_NOT_FOUND, p->name);
    return;
  }
  // Signals wait while the level changes programs; they are delivered
  // once it has (an unwind on the way only lowers the hold count).
  struct Hold {
    bool held = true;
    Hold() { ++Icritical; }
    ~Hold() {
      if (held) --Icritical;
    }
    void leave() {
      held = false;
      kq_critical_leave();
    }
  } hold;
  if (cur->use_count > 0) --cur->use_count;
  if (R.args) R.args -= level_args;
  end_running_level_bindings(cur);
  // Release this program's variables as at its normal end, then start the
  // entered one at the same level.
  leaveprog(&Domain);
  R.current = p;
  startprog();
  hold.leave();
}

} // namespace velmora::basic
