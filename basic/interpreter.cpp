// The interpreter core: the registers, the dispatch loop, execution levels
// (execute, startprog, leaveprog) and their tear-down, setpc and exe_clear.
#include <cstdarg>
#include <cstring>
#include <new>

#include "machine_internal.h"
#include "raid/raid_internal.h"
#include "velmora/atvar.h"
#include "velmora/dbread.h"
#include "velmora/dynarray.h"
#include "velmora/fmtmask.h"
#include "velmora/key_bindings.h"
#include "velmora/kqsignal.h"
#include "velmora/nlstext.h"
#include "velmora/print.h"
#include "velmora/print_context.h"
#include "velmora/terminal_input.h"

extern "C" {
KQ_EXPORT unsigned char *pc = nullptr;
KQ_EXPORT vdesc **Vartab = nullptr;
KQ_EXPORT int Getflag = 0;
KQ_EXPORT void *Stack = nullptr;
KQ_EXPORT domain_rec Domain{};
extern char Prompt[64];
int runtime_msgout(int channel, int msgno, va_list *args);
int runtime_fatal_msgout(int channel, int msgno, va_list *args);
}

namespace velmora::basic {

Registers R;

namespace {

// The caller's state, saved by execute while a deeper level runs.
struct LevelRecord {
  layer *caller_layer = nullptr;
  Registers regs;
  domain_rec domain;
  unsigned char *pc = nullptr;
  int on_error = 0;
  void *prev = nullptr;
};

// The extra descriptors of a level beyond its temporaries: the element
// register's starting value and stand-ins for arguments a caller did not
// pass, so that no slot of the table is ever null.
uint32_t level_spares(const objhdr &h, bool have_args) {
  return 1u + (have_args ? 0u : h.nargs);
}

void free_level_tables(domain_rec &d, const objhdr &h, bool had_args) {
  if (d.temps) {
    const uint32_t n = h.ntemps + level_spares(h, had_args);
    for (uint32_t i = 0; i < n; ++i)
      rel_var(&d.temps[i]);
    std::unique_ptr<vdesc[]> owned(d.temps);
    d.temps = nullptr;
  }
  if (d.vartab) {
    std::unique_ptr<vdesc *[]> owned(d.vartab);
    d.vartab = nullptr;
  }
  // Blocks that handlers attached for the life of the level: first word the link.
  while (d.blocks) {
    void *next = *static_cast<void **>(d.blocks);
    KQfree(d.blocks);
    d.blocks = next;
  }
}

// The NLS status mark of a hook that is running, and its warning.
constexpr uint32_t kHookRunning = 0x2000;

// Whether the level record's arguments were passed (kept for the release).
bool g_level_had_args = true;

} // namespace

void end_running_level_bindings(progdesc *p) {
  if (p == nullptr || (p->header.flags & HDRF_ITYPE)) return;
  auto *rec = static_cast<LevelRecord *>(Stack);
  domain_rec *caller = rec != nullptr && rec->prev != nullptr ? &rec->domain : nullptr;
  end_level_bindings(Domain, caller, p, p->header.ntemps + level_spares(p->header, g_level_had_args),
                     p->use_count == 0);
}

[[noreturn]] void end_level(int result) {
  R.result = result;
  fatal_error(LEVEL_NORMAL_END);
}

[[noreturn]] void interpret_loop() {
  for (;;) {
    if (ntiflags && *ntiflags) Ikill();
    R.instr_start = pc;
    const uint16_t w = load_le16(pc);
    R.opword = w;
    pc += 2;
    dispatch[w]();
  }
}

} // namespace velmora::basic

using namespace velmora::basic;

namespace velmora {

[[noreturn]] void interpret() {
  interpret_loop();
}

void for_each_level_domain(void (*fn)(domain_rec &d, void *ctx), void *ctx) {
  if (Domain.program || Domain.vartab) fn(Domain, ctx);
  for (auto *rec = static_cast<LevelRecord *>(Stack); rec; rec = static_cast<LevelRecord *>(rec->prev))
    if (rec->domain.program || rec->domain.vartab) fn(rec->domain, ctx);
}

} // namespace velmora

namespace velmora::basic {

void for_each_saved_frame(void (*fn)(progdesc *program, unsigned char *code, unsigned char *pc, void *ctx),
                          void *ctx) {
  for (auto *rec = static_cast<LevelRecord *>(Stack); rec; rec = static_cast<LevelRecord *>(rec->prev))
    fn(rec->domain.program, rec->regs.code_base, rec->pc, ctx);
}

namespace raid {

int level_depth() {
  int n = 0;
  for (auto *rec = static_cast<LevelRecord *>(Stack); rec; rec = static_cast<LevelRecord *>(rec->prev))
    ++n;
  return n;
}

} // namespace raid

namespace {

// Moves a pointer that lies in [from, from + size] by delta.
template <class T> void move_into(T *&ptr, const unsigned char *from, size_t size, ptrdiff_t delta) {
  auto *b = reinterpret_cast<unsigned char *>(ptr);
  if (b && b >= from && b <= from + size) ptr = reinterpret_cast<T *>(b + delta);
}

void move_registers(Registers &r, domain_rec &d, unsigned char *&at, const unsigned char *from, size_t size,
                    ptrdiff_t delta) {
  move_into(r.code_base, from, size, delta);
  move_into(r.instr_start, from, size, delta);
  if (r.return_stack)
    for (int i = 0; i < kReturnStackDepth; ++i)
      move_into(r.return_stack[i], from, size, delta);
  move_into(d.code, from, size, delta);
  move_into(d.instr_start, from, size, delta);
  move_into(d.caller_code, from, size, delta);
  move_into(at, from, size, delta);
}

} // namespace

void relocate_code(const unsigned char *from, size_t size, unsigned char *to) {
  const ptrdiff_t delta = to - from;
  move_registers(R, Domain, pc, from, size, delta);
  for (auto *rec = static_cast<LevelRecord *>(Stack); rec; rec = static_cast<LevelRecord *>(rec->prev))
    move_registers(rec->regs, rec->domain, rec->pc, from, size, delta);
}

} // namespace velmora::basic

namespace velmora {

namespace {

// Memory ran out inside a handler: the level ends with a fatal error,
// reported through the level's printer even where ON ERROR would defer one.
int out_of_memory() {
  const int deferring = fatal_defer;
  fatal_defer = 0;
  int code = KQMSG_STATEMENT_NO_MEMORY;
  try {
    fatal(code);
  } catch (const FatalError &e) {
    code = e.msgno();
  }
  fatal_defer = deferring;
  return code;
}

} // namespace

int execute(progdesc *p, int totals, STR *sentence_slot, vdesc **args, int main_run) {
  const int critical_at_entry = Icritical;
  ++Icritical;
  // Save the caller's registers and push the record.
  auto rec = std::make_unique<LevelRecord>();
  rec->caller_layer = layer_head();
  rec->regs = R;
  rec->domain = Domain;
  rec->pc = pc;
  rec->on_error = fatal_defer;
  rec->prev = Stack;
  Stack = rec.get();
  fatal_deferred = 0;
  const bool saved_had_args = g_level_had_args;

  auto return_stack = std::make_unique<unsigned char *[]>(kReturnStackDepth);
  R.totals = totals;
  R.for_init = 0;
  R.sentence_slot = sentence_slot;
  R.args = args;
  R.current = p;
  R.main_run = main_run;
  R.return_stack = return_stack.get();
  if (p->header.flags & HDRF_RESET_RECUR0) Getflag = 1;

  layer level_layer{};
  level_layer.type = LAYER_BASIC;
  level_layer.context = &Domain;
  level_layer.warn_printer = runtime_msgout;
  level_layer.fatal_printer = runtime_fatal_msgout;
  R.instr_start = nullptr;
  // A program that cannot be debugged runs with the debugger's no-debug
  // mode bit set; the bit comes back as it was when the level ends.
  raid_env *const no_debug_env = RAIDenv && (p->header.flags & HDRF_NO_DEBUG) ? RAIDenv : nullptr;
  const uint32_t no_debug_saved = no_debug_env ? no_debug_env->mode & raid::MODE_NO_DEBUG : 0;
  if (no_debug_env) no_debug_env->mode = (no_debug_env->mode | raid::MODE_NO_DEBUG) & ~raid::MODE_PATH_ENTRY;
  int status = 0;
  bool linked = false;
  try {
    layer_setup(&level_layer);
    linked = true;
    if (rec->caller_layer) rec->caller_layer->context = &rec->domain;
    kq_critical_leave();
    Domain.program = p;
    startprog();
    interpret_loop();
  } catch (const FatalError &e) {
    status = e.msgno();
  } catch (const std::bad_alloc &) {
    status = out_of_memory();
  }
  // Tear the level down: the end of the outermost program writes the
  // profiler's files when they are on.
  if (rec->prev == nullptr && RAIDenv) {
    try {
      raid::write_measurements(Domain.program ? Domain.program : p);
    } catch (const FatalError &) {
    }
  }
  if (no_debug_env && RAIDenv == no_debug_env)
    no_debug_env->mode = (no_debug_env->mode & ~raid::MODE_NO_DEBUG) | no_debug_saved;
  dyn_setcache(nullptr, nullptr);
  end_quit_suppression();
  if (status == LEVEL_NORMAL_END) status = 0;
  Icritical = critical_at_entry + 1;
  if (linked) layer_reset(&level_layer);
  // An NLS hook that the unwind left marked as running.
  if (NLSon && NLSlcmode && (KQstatusflags & kHookRunning)) {
    warning(KQMSG_HOOK_RUNNING);
    KQstatusflags &= ~kHookRunning;
  }
  // The program the level ends with (ENTER may have replaced the first).
  progdesc *ended = Domain.program ? Domain.program : p;
  if (ended->use_count > 0) --ended->use_count;
  DFswitch = 0;
  const int result = R.result;
  const objhdr &h = ended->header;
  Vartab = Domain.caller_vartab;
  // Bindings of the level's own variables end before the variables do.
  end_running_level_bindings(ended);
  if (!(h.flags & HDRF_ITYPE))
    free_level_tables(Domain, h, g_level_had_args);
  else
    Domain.vartab = nullptr;
  set_basic_precision(Domain.saved_precision);
  if (rec->caller_layer) rec->caller_layer->context = &Domain;
  if (main_run) {
    if (Getflag) {
      rel_var(&ATvar[AT_RECUR0]);
      ATvar[AT_RECUR0].type = VD_INTEGER;
      ATvar[AT_RECUR0].w0.ival = 0;
      ATvar[AT_RECUR0].imark = 1;
      Getflag = 0;
    }
    const bool sentence_left = sentence_slot && sentence_slot->length > 0;
    if (!sentence_left) {
      if (ALLlevel == 0) {
        Printer = 0;
        std::strcpy(Prompt, "?");
        DATAclear();
        unloadcommon(0);
      }
      Plevel(0);
      sinit();
      // @STDFIL: a file left there is closed and released.
      if (ATvar[AT_STDFIL].type == VD_FILE) rel_var(&ATvar[AT_STDFIL]);
    }
    unloadidle();
  }
  // A deferred error waits for the caller's ON ERROR branch when the caller
  // has one open; otherwise it is forgotten.
  if (fatal_deferred != 0 && rec->on_error)
    status = 0;
  else
    fatal_deferred = 0;
  // Restore the caller's registers and pop the record.
  R = rec->regs;
  Domain = rec->domain;
  fatal_defer = rec->on_error;
  Stack = rec->prev;
  g_level_had_args = saved_had_args;
  pc = rec->pc;
  rec.reset();
  kq_critical_leave();
  if (status != 0) fatal_error(status);
  return result;
}

} // namespace velmora

extern "C" {

KQ_EXPORT void startprog(void) {
  progdesc *p = R.current;
  const objhdr &h = p->header;
  velmora::print_statement_channel = Printer;
  R.write_status = R.result = R.for_mode = R.col1 = R.col2 = R.gosub_depth = 0;
  R.traps[0] = R.traps[1] = 0;
  if (R.sentence_slot) *R.sentence_slot = STR{0, nullptr};
  R.tabstop = 10;
  Domain.sql_params = Domain.sql_columns = nullptr;
  Domain.caller_vartab = Vartab;
  Domain.caller_code = R.code_base;
  Domain.blocks = nullptr;
  Domain.program = Domain.current = p;
  Domain.code = p->code;
  Domain.saved_precision = velmora::basic_precision();
  velmora::set_basic_precision(4);
  if (h.flags & HDRF_ITYPE) {
    Domain.vartab = p->loader.data();
    Domain.temps = nullptr;
  } else {
    const bool have_args = R.args != nullptr;
    g_level_had_args = have_args;
    const uint32_t ntemps = h.ntemps;
    auto temps = std::make_unique<vdesc[]>(ntemps + level_spares(h, have_args));
    auto table = std::make_unique<vdesc *[]>(h.nvartab);
    vdesc *spare = &temps[ntemps];
    table[0] = spare;
    uint32_t slot = 1;
    for (uint32_t i = 0; i < ntemps; ++i)
      table[slot++] = &temps[i];
    for (uint32_t i = 0; i < h.nargs; ++i)
      table[slot++] = have_args ? *R.args++ : &spare[1 + i];
    for (vdesc *v : p->loader)
      table[slot++] = v;
    Domain.temps = temps.release();
    Domain.vartab = table.release();
  }
  Vartab = Domain.vartab;
  R.code_base = p->code;
  for (private_record &r : p->private_records)
    Vartab[r.slot] = &r.value;
  ++p->use_count;
  pc = R.instr_start = R.code_base;
  exe_clear();
  velmora::basic::raid::program_started();
}

KQ_EXPORT void leaveprog(domain_rec *d) {
  Vartab = d->caller_vartab;
  R.code_base = d->caller_code;
  progdesc *p = d->program;
  if (p && !(p->header.flags & HDRF_ITYPE)) free_level_tables(*d, p->header, g_level_had_args);
  velmora::set_basic_precision(d->saved_precision);
}

KQ_EXPORT void setpc(unsigned char *address) {
  pc = address;
}

KQ_EXPORT void exe_clear(void) {
  R.exec = ExecSettings{};
}

} // extern "C"
