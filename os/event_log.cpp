// The event log: every event goes to syslog; when the product key of the
// registry store has a value "EventLog", it is also appended to that file
// (created 0600, never through a symbolic link).
#include "velmora/kqos.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace velmora::os {

void event_log_write(EventType type, const std::string &source, int line, const std::string &text) {
  std::string body = text;
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
  const char *kind = type == EventType::Error ? "ERROR" : type == EventType::Warning ? "WARNING" : "INFO";
  int prio = type == EventType::Error ? LOG_ERR : type == EventType::Warning ? LOG_WARNING : LOG_INFO;
  syslog(LOG_USER | prio, "%s %s(%d): %s", kind, source.c_str(), line, body.c_str());

  std::string file;
  if (!registry_get("SOFTWARE\\Orvik\\Velmora\\CurrentVersion", "EventLog", &file) || file.empty()) return;
  int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char stamp[32];
  time_t now = time(nullptr);
  struct tm tmv {};
  localtime_r(&now, &tmv);
  strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tmv);
  char head[128];
  std::snprintf(head, sizeof head, "%s %s %s(%d) [%d] ", stamp, kind, source.c_str(), line,
                static_cast<int>(getpid()));
  std::string out = head + body + "\n";
  ssize_t ignored = write(fd, out.data(), out.size()); // one append: lines of processes never interleave
  (void)ignored;
  close(fd);
}

} // namespace velmora::os
