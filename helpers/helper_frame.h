// What the two messaging helpers share: the pipes to the engine (requests
// on standard input, replies on standard output), the start status, the
// request loop with its log-file hand-over, the trace log and the run-time
// binding of the messaging library.
//
// Contract of every handler: it reads what follows its header, makes one
// library call, writes its reply, and returns whether the loop goes on. A
// failed pipe read or write inside a handler logs the handler's own line
// and ends the process with exit code 1 (fail_exit); nothing more is sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace velmora::helper {

// Results of the pipe routines and the binder.
constexpr int kWriteFailed = 107; // writing to the parent failed
constexpr int kReadFailed = 108;  // reading failed or the parent has gone
constexpr int kNoLibrary = 117;   // the messaging library cannot be loaded
constexpr int kNoFunction = 118;  // a function is missing from the library
constexpr int kLogLevel = 1;      // every trace line's level
constexpr size_t kLogNameSize = 256;

// Header words the frame reads.
constexpr int kWordEnd = 2;
constexpr int kWordLogOn = 4;
constexpr int kWordLogLevel = 5;
constexpr int kWordLogFollows = 6;
constexpr int kWordFunction = 7;

enum class Next { Continue, Stop, Unknown };

// Which helper this process is: its name in the trace lines, the
// library it loads and the spellings that differ between the two.
struct HelperKind {
  const char *name;        // "q7zqi" or "q7ymxproxy"
  const char *stamp;       // the time-stamp prefix format
  const char *library;     // the library's file name
  const char *partial;     // the continue-receiving line
  const char *send_error;  // the failed-write line
  const char *load_error;  // "Unable to load %s: ..."
  const char *func_error;  // "Unable to load function %s from %s. ..."
};

// Sets up the process (the standard handles as the two channels, the
// signals) for the helper kind.
void start_up(const HelperKind &kind);
int recv_from_parent(void *buffer, size_t n);
int send_to_parent(const void *buffer, size_t n);
int send_status(int32_t status, const char *message);
int set_log_file(const char *name, int on, int level);
void helper_log(int stamped, int level, const char *format, ...) __attribute__((format(printf, 3, 4)));
void helper_exit();
// helper_exit, then the process ends with exit code 1.
[[noreturn]] void fail_exit();
// Loads the library once and looks name up into *slot: 0, 117 or 118.
int bind(void **slot, const char *name);

// The request loop: preset fills the header before each read; the log
// hand-over's name length is header word name_length_word; dispatch runs one
// request. Returns the process exit code.
int request_loop(std::span<int32_t> header, void (*preset)(std::span<int32_t>), int name_length_word,
                 bool trace_steps, Next (*dispatch)(std::span<const int32_t>), const char *unknown_line);

} // namespace velmora::helper
