// Reports: failures and errors (ordinals 11, 13), the event log (12), the
// administrator's texts (40, 41) and the logging callback (42).
#include "kqu_internal.h"

#include "velmora/kqutil.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace velmora::kqu {
namespace {
// Reports go two ways: to the event log, and as a diagnostic text to the callback held here. A
// logged failure takes both, while kqu_event_log formats its message for the event log alone. The
// two report calls copy descriptions of the IPC segments and mutexes into the caller's buffer.
std::atomic<kqu_logger> g_logger{nullptr};

// Cuts the text to fit and returns the bytes copied without the NUL: ten bytes into a buffer of 8
// copy 7 and return 7. A null buffer or a size below 1 gives 0.
int copy_out(const std::string &text, char *buffer, int size) {
  if (!buffer || size <= 0) return 0;
  size_t n = text.size() < static_cast<size_t>(size - 1) ? text.size() : static_cast<size_t>(size - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return static_cast<int>(n);
}
} // namespace

void diagnostic(const std::string &text) {
  // The pointer is loaded once, so the test and the call use the same callback even when another
  // thread sets a new one in between.
  if (kqu_logger l = g_logger.load()) l(text.c_str());
  else std::fprintf(stderr, "%s\n", text.c_str());
}

} // namespace velmora::kqu

using namespace velmora;

extern "C" {

KQ_EXPORT void kqu_set_logger(kqu_logger logger) { kqu::g_logger.store(logger); }

KQ_EXPORT void kqu_log_failure(const char *source, int line, const char *text) {
  std::string t = text ? text : "";
  // The event log gets the text as given; trailing newlines are dropped only for the diagnostic,
  // which adds its own on standard error.
  os::event_log_write(os::EventType::Error, source ? source : "?", line, t);
  while (!t.empty() && t.back() == '\n') t.pop_back();
  kqu::diagnostic(std::string(source ? source : "?") + "(" + std::to_string(line) + "): " + t);
}

KQ_EXPORT void kqu_report_error(const char *source, int line, const char *text) {
  kqu_log_failure(source, line, text);
}

KQ_EXPORT void kqu_event_log(const char *source, int line, uint32_t event_id, int, const void *, const char *format,
                             ...) {
  std::vector<char> buf(1024);
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(buf.data(), buf.size(), format ? format : "", ap);
  va_end(ap);
  // vsnprintf returns the length needed without the NUL, so a text of exactly 1024 bytes was cut
  // too and needs 1025.
  if (n >= static_cast<int>(buf.size())) {
    buf.resize(n + 1);
    va_start(ap, format);
    std::vsnprintf(buf.data(), buf.size(), format, ap);
    va_end(ap);
  }
  os::EventType type = event_id == KQU_EVENT_ERROR     ? os::EventType::Error
                       : event_id == KQU_EVENT_WARNING ? os::EventType::Warning
                                                       : os::EventType::Information;
  os::event_log_write(type, source ? source : "?", line, buf.data());
}

KQ_EXPORT int kqu_report_a(char *buffer, int size, int) {
  return kqu::copy_out(os::ipc_describe_segments(), buffer, size);
}

KQ_EXPORT int kqu_report_b(char *buffer, int size, int) {
  return kqu::copy_out(os::ipc_describe_mutexes(), buffer, size);
}

} // extern "C"
