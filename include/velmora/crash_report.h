/*
 * The report of a process fault that nothing handled, and the texts of
 * system error codes.
 *
 * A hardware fault (segmentation, bus, illegal instruction, arithmetic,
 * trap) is named by the exception code of the table below, reported to the
 * event log, written to "accessviolation.txt" in the temporary folder when
 * that file exists (an administrator creates it to ask for dumps), and
 * shown on the terminal; with KQ_CRASH_DUMP set in the environment the
 * engine's clean-up is skipped, so that the system's own crash handling
 * (a core dump) sees the process as the fault left it.
 */
#ifndef VELMORA_CRASH_REPORT_H
#define VELMORA_CRASH_REPORT_H

#include "velmora/export.h"
#include "velmora/kqstr.h"

#include <stdint.h>
#include <stdio.h>

#define KQ_EXC_ACCESS_VIOLATION 0xC0000005u
#define KQ_EXC_DATATYPE_MISALIGNMENT 0x80000002u
#define KQ_EXC_BREAKPOINT 0x80000003u
#define KQ_EXC_SINGLE_STEP 0x80000004u
#define KQ_EXC_NONCONTINUABLE 0xC0000025u
#define KQ_EXC_ARRAY_BOUNDS 0xC000008Cu
#define KQ_EXC_FLT_DENORMAL 0xC000008Du
#define KQ_EXC_FLT_DIVIDE_BY_ZERO 0xC000008Eu
#define KQ_EXC_FLT_INEXACT 0xC000008Fu
#define KQ_EXC_FLT_INVALID 0xC0000090u
#define KQ_EXC_FLT_OVERFLOW 0xC0000091u
#define KQ_EXC_FLT_STACK_CHECK 0xC0000092u
#define KQ_EXC_FLT_UNDERFLOW 0xC0000093u
#define KQ_EXC_INT_DIVIDE_BY_ZERO 0xC0000094u
#define KQ_EXC_INT_OVERFLOW 0xC0000095u
#define KQ_EXC_PRIV_INSTRUCTION 0xC0000096u
#define KQ_EXC_ILLEGAL_INSTRUCTION 0xC000001Du

KQ_EXTERN_C_BEGIN

/* The name of an exception code ("Unknown exception code" for others). */
KQ_EXPORT const char *exception_name(uint32_t code);

/* The text of a system error code (an errno value): its length, and in
 * *text a new copy (KQmalloc; the caller frees it with KQfree) without a
 * trailing line end; (0, null) when the code has no text. */
KQ_EXPORT int win_error_text(int code, char **text);
/* Prints the text on print channel 0 with a line end; nothing without one. */
KQ_EXPORT void nt_printerr(int code);
/* Writes the text to the stream, without a line end. */
KQ_EXPORT void nt_fprinterr(FILE *stream, int code);
/* Prints message msgno with the last system error, then that error's text. */
KQ_EXPORT void nt_win32err(int msgno);
/* A new copy of the code's text in *out (length 0, no data, without one); 0. */
KQ_EXPORT int nt_errtext(int code, STR *out);

KQ_EXTERN_C_END

#ifdef __cplusplus
#include <signal.h>
#include <string>

namespace velmora {

// A fault as the report describes it.
struct FaultInfo {
  uint32_t code = 0;      // exception code
  uintptr_t address = 0;  // the faulting instruction
  uintptr_t accessed = 0; // access violations: the address read or written
  bool write = false;     // access violations: a write
  bool access = false;    // the fault is an access violation
};

// The exception code of a kernel fault signal and its si_code.
uint32_t exception_code(int kernel_signal, int si_code);
// The fault described by the kernel's handler arguments. Async-signal-safe.
FaultInfo fault_info(int kernel_signal, const siginfo_t *info, const void *ucontext);
// The one-line description: "Unhandled Exception raised at address ...".
std::string crash_description(const FaultInfo &f, bool for_event_log);
// The dump text: the BASIC call stack and the session's identity.
std::string crash_dump_text();
// The event-log entries and the dump file (when it exists). Runs outside
// the kernel's handler.
void crash_report(const FaultInfo &f);
// The terminal text, written with write(2) when standard input is a
// terminal (tty) or always (force). Async-signal-safe.
void crash_terminal_report(const FaultInfo &f, int fd, bool force);
// The path of the dump file: "accessviolation.txt" in the temporary folder.
std::string crash_dump_path();
// Whether KQ_CRASH_DUMP asked for the system's own crash handling; read
// when the fault handlers are installed.
bool crash_dump_requested();
void crash_dump_setting_refresh();

} // namespace velmora
#endif

#endif
