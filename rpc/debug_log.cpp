// The library's debug log: each line appended to the log file (opened for
// that line and closed after it) when the log level is at least the line's,
// after the prefix "RPCPID=pid - hh:mm:ss - ". A message is cut at 1023
// bytes after formatting; a file name at 255 characters.
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "rpc_internal.h"

namespace velmora::rpc {

namespace {
constexpr std::size_t kFileNameMax = 255;
}

Library &lib() {
  static Library library;
  return library;
}

void log(int level, const char *format, ...) {
  const Settings &s = lib().settings;
  if (s.log_level < level) return;
  char text[kLogLineMax + 1];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  std::FILE *f = std::fopen(s.log_file.c_str(), "a");
  if (f == nullptr) return;
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  std::fprintf(f, "RPCPID=%d - %02d:%02d:%02d - %s", static_cast<int>(getpid()), t.tm_hour, t.tm_min, t.tm_sec,
               text);
  std::fclose(f);
}

} // namespace velmora::rpc

using namespace velmora::rpc;

extern "C" {

KQ_EXPORT void kqrpc_set_debug(int level) {
  lib().settings.log_level = level;
  lib().settings.log_file = "velrpc.log";
}

KQ_EXPORT void kqrpc_set_debug_file(const char *name) {
  std::string file = name != nullptr ? name : "";
  if (file.empty()) file = "velrpc.log";
  if (file.size() > kFileNameMax) file.resize(kFileNameMax);
  lib().settings.log_file = file;
}

} // extern "C"
