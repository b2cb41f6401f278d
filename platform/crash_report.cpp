// The report of a process fault that nothing handled: the fault's name
// from its exception code, two event-log entries (the description, then
// the description with the dump text), the dump file "accessviolation.txt"
// when an administrator has created it, and the terminal text. The fault
// handler (fault_signals.cpp) writes the terminal text itself, with
// write(2) only; the event log and the dump file are written by the
// process's clean-up thread, outside the kernel's handler.
#include "velmora/crash_report.h"

#include "velmora/atvar.h"
#include "velmora/basic.h"
#include "velmora/errlayer.h"
#include "velmora/kqconfig.h"
#include "velmora/kqutil.h"
#include "velmora/service.h"
#include "velmora/vdesc.h"

#include <fcntl.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
extern unsigned char *DBshmseg;
extern int signature;
}

namespace {

// Pairs an exception code with its wording. The table is constant data searched in order, so a
// lookup neither allocates nor locks and can run inside the fault handler.
struct Name {
  uint32_t code;
  const char *text;
};
constexpr Name kNames[] = {
    {KQ_EXC_ACCESS_VIOLATION, "Access violation"},
    {KQ_EXC_DATATYPE_MISALIGNMENT, "Mis-aligned data"},
    {KQ_EXC_BREAKPOINT, "Breakpoint"},
    {KQ_EXC_SINGLE_STEP, "Single-step"},
    {KQ_EXC_NONCONTINUABLE, "Noncontinuable exception"},
    {KQ_EXC_ARRAY_BOUNDS, "Array bounds exceeded"},
    {KQ_EXC_FLT_DENORMAL, "Floating-point operand denormal, i.e. too small"},
    {KQ_EXC_FLT_DIVIDE_BY_ZERO, "Floating-point divide by zero"},
    {KQ_EXC_FLT_INEXACT, "Floating-point inexact result"},
    {KQ_EXC_FLT_INVALID, "Unspecified floating-point exception"},
    {KQ_EXC_FLT_OVERFLOW, "Floating-point overflow"},
    {KQ_EXC_FLT_STACK_CHECK, "Floating-point stack error"},
    {KQ_EXC_FLT_UNDERFLOW, "Floating-point underflow"},
    {KQ_EXC_INT_DIVIDE_BY_ZERO, "Integer division by zero"},
    {KQ_EXC_INT_OVERFLOW, "Integer overflow"},
    {KQ_EXC_PRIV_INSTRUCTION, "Privileged instruction"},
};
constexpr const char *kUnknownCode = "Unknown exception code";
constexpr const char *kEventSource = "exception";
constexpr const char *kDumpFile = "accessviolation.txt";
constexpr const char *kContextNote = "  Binary data is processor CONTEXT structure.";
// The x86 page-fault error code: bit 1 set for a write.
constexpr unsigned long kPageFaultWrite = 2;

// False until crash_dump_setting_refresh runs; a later change of the environment is not seen until
// it runs again.
bool g_crash_dump = false;

// Output inside the kernel's handler: write(2) of a NUL-terminated text.
void put(int fd, const char *text) {
  // A write may accept only part of the text, so the loop advances by what was taken. An
  // interrupted write is retried; any other error, or a write of 0 bytes, drops the rest silently,
  // because a crash report has nowhere to report its own failure.
  std::size_t n = std::strlen(text);
  while (n > 0) {
    const ssize_t w = ::write(fd, text, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    text += w;
    n -= static_cast<std::size_t>(w);
  }
}
// An address as "0x" and at least eight upper-case hex digits, into buf.
const char *hex(uintptr_t v, char (&buf)[24]) {
  // Digits come out lowest first and are reversed at the end: 0x1A2B gives B, 2, A, 1, is padded
  // to B2A10000 and reads 0x00001A2B. The do-while gives zero a digit too. A 64-bit value needs 16
  // digits, "0x" and the NUL, 19 bytes, which fits the 24.
  char digits[20];
  int n = 0;
  do {
    digits[n++] = "0123456789ABCDEF"[v & 0xF];
    v >>= 4;
  } while (v != 0);
  while (n < 8)
    digits[n++] = '0';
  int o = 0;
  buf[o++] = '0';
  buf[o++] = 'x';
  while (n > 0)
    buf[o++] = digits[--n];
  buf[o] = '\0';
  return buf;
}
// Allocates, so it serves the texts built outside the handler; crash_terminal_report uses the
// buffer form.
std::string hex(uintptr_t v) {
  char buf[24];
  return hex(v, buf);
}

// The text of a string-valued @-variable.
std::string at_text(int n) {
  // The text is copied by its stored length, not up to a NUL. A variable of another type, with no
  // data or with no length gives an empty string, so the dump still shows its label.
  const vdesc &v = ATvar[n];
  if (v.type != VD_STRING || !v.w1.data || v.w0.len <= 0) return "";
  return std::string(reinterpret_cast<const char *>(v.w1.data), static_cast<std::size_t>(v.w0.len));
}

} // namespace

namespace velmora {

uint32_t exception_code(int kernel_signal, int si_code) {
  switch (kernel_signal) {
  case SIGSEGV:
    return KQ_EXC_ACCESS_VIOLATION;
  case SIGBUS:
    // Only an alignment fault is told apart; every other bus error is reported as an access
    // violation and so carries the accessed address.
    return si_code == BUS_ADRALN ? KQ_EXC_DATATYPE_MISALIGNMENT : KQ_EXC_ACCESS_VIOLATION;
  case SIGTRAP:
    return si_code == TRAP_TRACE ? KQ_EXC_SINGLE_STEP : KQ_EXC_BREAKPOINT;
  case SIGILL:
    return si_code == ILL_PRVOPC || si_code == ILL_PRVREG ? KQ_EXC_PRIV_INSTRUCTION
                                                          : KQ_EXC_ILLEGAL_INSTRUCTION;
  case SIGFPE:
    switch (si_code) {
    case FPE_INTDIV:
      return KQ_EXC_INT_DIVIDE_BY_ZERO;
    case FPE_INTOVF:
      return KQ_EXC_INT_OVERFLOW;
    case FPE_FLTDIV:
      return KQ_EXC_FLT_DIVIDE_BY_ZERO;
    case FPE_FLTOVF:
      return KQ_EXC_FLT_OVERFLOW;
    case FPE_FLTUND:
      return KQ_EXC_FLT_UNDERFLOW;
    case FPE_FLTRES:
      return KQ_EXC_FLT_INEXACT;
    case FPE_FLTSUB:
      return KQ_EXC_ARRAY_BOUNDS;
    // Also reached when no siginfo was given, since fault_info then passes 0 as si_code.
    default:
      return KQ_EXC_FLT_INVALID;
    }
  default:
    return 0;
  }
}

FaultInfo fault_info(int kernel_signal, const siginfo_t *info, const void *ucontext) {
  FaultInfo f;
  f.code = exception_code(kernel_signal, info ? info->si_code : 0);
  f.access = f.code == KQ_EXC_ACCESS_VIOLATION;
  if (info) f.accessed = reinterpret_cast<uintptr_t>(info->si_addr);
#if defined(__x86_64__)
  if (ucontext) {
    const auto *uc = static_cast<const ucontext_t *>(ucontext);
    f.address = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
    // For a page fault, an error code of 6 has bit 1 set and means a write, while 4 means a read.
    // The flag is computed for other faults too, but the reports look at it only when access is
    // set.
    f.write = (static_cast<unsigned long>(uc->uc_mcontext.gregs[REG_ERR]) & kPageFaultWrite) != 0;
  }
#else
  (void)ucontext;
#endif
  // For other faults si_addr is not a data address, so it must not be shown as one.
  if (!f.access) f.accessed = 0;
  // Without a program counter from the context, si_addr stands in, as for SIGFPE and SIGILL it is
  // the address of the faulting instruction. Access faults are left out because theirs is the data
  // address.
  if (f.address == 0 && info && !f.access) f.address = reinterpret_cast<uintptr_t>(info->si_addr);
  return f;
}

// An integer division by zero at 0x401000 ends "0x00401000: Integer division by zero." in the dump
// file; the event log has " : " there and the context note after it.
std::string crash_description(const FaultInfo &f, bool for_event_log) {
  std::string s = "Unhandled Exception raised at address " + hex(f.address);
  if (f.access) {
    s += std::string(" : ") + exception_name(f.code) + ".  Attempted to " +
         (f.write ? "write to" : "read from") + " address " + hex(f.accessed) + ".";
  } else {
    s += std::string(for_event_log ? " : " : ": ") + exception_name(f.code) + ".";
  }
  if (for_event_log) s += kContextNote;
  return s;
}

// Lists programs in layer order from the head, skipping layers that are not BASIC or have no
// context or program. The PID text starts with a newline of its own, which ends the "not
// available" line or leaves a blank line after the names.
std::string crash_dump_text() {
  std::string s = "Call Stack:\n";
  bool any = false;
  for (const layer *l = layer_head(); l; l = l->next) {
    if (l->type != LAYER_BASIC || !l->context) continue;
    const auto *d = static_cast<const domain_rec *>(l->context);
    if (!d->program) continue;
    s += std::string("  ") + d->program->name + "\n";
    any = true;
  }
  if (!any) s += "Call stack is not available...";
  char ids[64];
  std::snprintf(ids, sizeof ids, "\nPID = %d USERNO = %d", static_cast<int>(getpid()), signature);
  s += ids;
  s += " LOGNAME = " + at_text(AT_LOGNAME);
  s += "\nTTY = " + at_text(AT_TTY);
  s += " PATH = " + at_text(AT_PATH);
  s += " PARASENTENCE = " + at_text(AT_PARASENTENCE);
  return s;
}

// config_temp_dir is asked only when DBshmseg is set; otherwise the path is built from the home
// directory, with a null home taken as empty.
std::string crash_dump_path() {
  if (DBshmseg) return config_temp_dir() + "/" + kDumpFile;
  const char *home = getkqhome(1);
  return std::string(home ? home : "") + "/KQtemp/" + kDumpFile;
}

void crash_report(const FaultInfo &f) {
  const std::string described = crash_description(f, true);
  // Logged before the dump text is gathered, so this entry exists even if walking the layers
  // fails.
  kqu_event_log(kEventSource, __LINE__, KQU_EVENT_ERROR, 0, nullptr, "%s", described.c_str());
  const std::string dump = crash_dump_text();
  // The dump file is written only when an administrator has created it:
  // never created here, and a link in its place is not followed.
  const std::string path = crash_dump_path();
  if (::access(path.c_str(), R_OK | W_OK) == 0) {
    // Without O_CREAT, a file removed since the access check just makes the open fail. O_APPEND
    // puts each report after the earlier ones.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      const std::string text = crash_description(f, false) + "\n\n" + dump + "\n\n";
      put(fd, text.c_str());
      ::close(fd);
    }
  }
  // The texts go in as arguments, never as the format, because the dump holds variable text that
  // may contain percent signs.
  kqu_event_log(kEventSource, __LINE__, KQU_EVENT_ERROR, 0, nullptr, "%s%s", described.c_str(), dump.c_str());
}

// Written piece by piece from stack buffers, without building a string, because it runs in the
// fault handler. Unless forced, it is silent when standard input is not a terminal, whatever fd
// is.
void crash_terminal_report(const FaultInfo &f, int fd, bool force) {
  if (!force && !::isatty(0)) return;
  char a[24], b[24];
  put(fd, "Unhandled exception raised at address ");
  put(fd, hex(f.address, a));
  put(fd, " : ");
  put(fd, exception_name(f.code));
  put(fd, "\n");
  if (f.access) {
    put(fd, "Attempted to ");
    put(fd, f.write ? "write to" : "read from");
    put(fd, " address ");
    put(fd, hex(f.accessed, b));
    put(fd, "\n");
  }
  put(fd, "\nAborting Velmora...\n");
}

bool crash_dump_requested() {
  return g_crash_dump;
}
void crash_dump_setting_refresh() {
  // Presence alone counts: KQ_CRASH_DUMP set to "0" or to nothing still turns it on.
  g_crash_dump = std::getenv("KQ_CRASH_DUMP") != nullptr;
}

} // namespace velmora

// Never returns null, so callers append or write the result unchecked; the text is static and must
// not be freed.
extern "C" KQ_EXPORT const char *exception_name(uint32_t code) {
  for (const Name &n : kNames)
    if (n.code == code) return n.text;
  return kUnknownCode;
}
