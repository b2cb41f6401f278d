// The protocol log: one per-process log file with a level, into which the
// HTTP, socket, SOAP, SSL and XML code writes time-stamped entries.
//
// The file is opened for appending; a new one is made readable by its owner
// only, as the entries may carry request headers. Each entry (time stamp,
// process and thread, message) is written under the stream's lock and
// flushed, so that the threads of one process do not interleave inside an
// entry.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <string>

#include "velmora/protolog.h"

namespace {

constexpr mode_t kLogFileMode = 0600;
constexpr size_t kLogTimeSize = 20; // "MM/DD/YYYY hh:mm:ss" and its NUL

struct ProtocolLog {
  FILE *stream = nullptr;
  int level = 0;
  std::string name;
  U_log_hook hook = nullptr;
};
ProtocolLog g_log;

FILE *open_append(const std::string &path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogFileMode);
  if (fd < 0) return nullptr;
  FILE *f = ::fdopen(fd, "a");
  if (f == nullptr) {
    int e = errno;
    ::close(fd);
    errno = e;
  }
  return f;
}

void close_log(ProtocolLog &log) {
  if (log.stream != nullptr) std::fclose(log.stream);
  log.stream = nullptr;
}

int thread_id() {
  return static_cast<int>(::syscall(SYS_gettid));
}

} // namespace

extern "C" {

KQ_EXPORT int U_setupLogging(const char *path, int on, int level) {
  ProtocolLog &log = g_log;
  std::string name = (path == nullptr || *path == '\0') ? PROTOLOG_DEFAULT_NAME : path;
  if (name.size() > PROTOLOG_NAME_MAX) name.resize(PROTOLOG_NAME_MAX);
  if (log.hook != nullptr) log.hook(name.c_str(), on, level);

  if (on == 0) {
    close_log(log);
    log.name.clear();
    log.level = 0;
    return 0;
  }
  if (log.stream != nullptr) {
    if (log.name == name) {
      log.level = level;
      return 0;
    }
    close_log(log);
    log.name.clear();
  }
  log.level = level;
  log.stream = open_append(name);
  if (log.stream == nullptr) return 1;
  log.name = name;
  return 0;
}

KQ_EXPORT void U_logmsg(int mode, int level, const char *format, ...) {
  ProtocolLog &log = g_log;
  if (log.stream == nullptr || level > log.level || format == nullptr) return;
  char when[32];
  U_logTime(when);
  FILE *f = log.stream;
  ::flockfile(f);
  if (mode == 1)
    std::fprintf(f, "\n%s [ %4d %4d ] ", when, static_cast<int>(::getpid()), thread_id());
  else if (mode == 2)
    std::fprintf(f, "\n%s [         q7  %5d ]", when, static_cast<int>(::getpid()));
  else
    std::fprintf(f, "%s [ %4d %4d ] ", when, static_cast<int>(::getpid()), thread_id());
  va_list args;
  va_start(args, format);
  std::vfprintf(f, format, args);
  va_end(args);
  std::fflush(f);
  ::funlockfile(f);
}

void U_setLogHook(U_log_hook hook) {
  g_log.hook = hook;
}

void U_callLogHook(const char *path) {
  if (g_log.hook != nullptr) g_log.hook(path, g_log.stream != nullptr, g_log.level);
}

FILE *U_getLogFile(void) {
  return g_log.stream;
}

void U_getLogState(int *on, int *level) {
  if (on) *on = g_log.stream != nullptr;
  if (level) *level = g_log.level;
}

void U_getLogName(char *buffer) {
  if (buffer == nullptr) return;
  std::memcpy(buffer, g_log.name.c_str(), g_log.name.size() + 1);
}

KQ_EXPORT int getLogInfo(char *buffer, int *on, int *level) {
  U_getLogName(buffer);
  U_getLogState(on, level);
  return g_log.level;
}

void U_logTime(char *buffer) {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  ::localtime_r(&now, &t);
  char text[64];
  std::snprintf(text, sizeof text, "%02d/%02d/%04d %02d:%02d:%02d", t.tm_mon + 1, t.tm_mday,
                (t.tm_year + 1900) % 10000, t.tm_hour, t.tm_min, t.tm_sec);
  std::memcpy(buffer, text, kLogTimeSize - 1);
  buffer[kLogTimeSize - 1] = '\0';
}

} // extern "C"
