// The functions of the Windows set that live in files of their own: each
// takes the argument vector (arguments, then the result value) and stores
// its outputs and result itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "velmora/export.h"
#include "velmora/vdesc.h"

namespace velmora::admin {

// Windows error codes the set reports for its own refusals.
constexpr int32_t kAccessDenied = 5;

// Printers (nt_printers.cpp).
void adm_list_printers(vdesc **a);
// Drives (volumes.cpp).
void adm_list_drives(vdesc **a);
// Services (nt_services.cpp).
void get_services(vdesc **a);
void get_service_info(vdesc **a);
void start_service(vdesc **a);
void stop_service(vdesc **a);
void pause_service(vdesc **a);
void continue_service(vdesc **a);
// Keep-alive parameters (keep_alive.cpp).
void get_keep_alive(vdesc **a);
void set_keep_alive(vdesc **a);
// Pipes and processes (nt_processes.cpp).
void close_pipe(vdesc **a);
void create_pipe(vdesc **a);
void create_process(vdesc **a);
void read_pipe(vdesc **a);
void write_pipe(vdesc **a);
void peek_named_pipe(vdesc **a);
void get_exit_code_process(vdesc **a);
void get_last_error(vdesc **a);
void run_command(vdesc **a);

// A command line split into its arguments by the Windows rules: blanks and
// tabs separate; double quotes group; 2n backslashes before a quote give n
// and the quote delimits, 2n + 1 give n and a literal quote; other
// backslashes stand as they are; the program name (the first argument) ends
// at its closing quote with no backslash rules.
std::vector<std::string> split_command_line(const std::string &line);

// The output relay's thread routine (output_relay.cpp): copies the pipe's
// read end input to standard output, the diversion file while diversion
// is on and, with flags bit 1, the session mirror's output pipe; flags bit
// 2 only drains the pipe. 0 when the writer closed the pipe, -1 after a
// failure (its line on standard error). Started as std::thread(
// nt_output_relay, flags, input) by a runner of commands.
int nt_output_relay(int flags, int input);

} // namespace velmora::admin

extern "C" {
// The printers of one kind: flags 2 the local printers, any other the
// user's connections; 1 done, 0 the buffer is too small (or the local
// printers cannot be listed).
KQ_EXPORT int32_t kq_EnumPrintersW(int32_t flags, const char16_t *name, int32_t level, unsigned char *buffer, int32_t size,
                                   int32_t *needed, int32_t *returned);
}
