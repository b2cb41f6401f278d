// The call trace: when a file "TRACEclient" is in the current directory at
// the first SQLAllocEnv, every export writes a line naming itself and its
// arguments to "KQCLTlog" in that directory, until SQLFreeEnv.
#include <cinttypes>
#include <cstdarg>
#include <unistd.h>

#include "qci_internal.h"

namespace velmora::qci {
namespace {

constexpr const char *kTraceMarker = "TRACEclient";
constexpr const char *kTraceFile = "KQCLTlog";

struct TraceState {
  std::unique_ptr<std::FILE, QciFileCloser> file;
};

TraceState &trace_state() {
  static TraceState state;
  return state;
}

}  // namespace

void trace_begin() {
  TraceState &t = trace_state();
  if (t.file || access(kTraceMarker, F_OK) != 0)
    return;
  t.file.reset(std::fopen(kTraceFile, "w"));
  if (t.file)
    trace_line("called SQLAllocEnv\n");
}

void trace_end() { trace_state().file.reset(); }

bool tracing() { return trace_state().file != nullptr; }

void trace_line(const char *format, ...) {
  std::FILE *f = trace_state().file.get();
  if (!f)
    return;
  va_list args;
  va_start(args, format);
  std::vfprintf(f, format, args);
  va_end(args);
  std::fflush(f);
}

std::string trace_ptr(const void *p) {
  char text[24];
  std::snprintf(text, sizeof text, "%016" PRIxPTR, reinterpret_cast<uintptr_t>(p));
  return text;
}

}  // namespace velmora::qci

void QciFileCloser::operator()(std::FILE *f) const {
  if (f)
    std::fclose(f);
}
