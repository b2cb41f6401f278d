// The SQL client's trace: the configuration file is read by component name
// (the first line of the component decides), lines are appended to the log
// file one open-append-close each, so lines of several processes interleave
// whole; configuration problems go to the error file.
#include "velmora/clntrace.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "velmora/service.h"

namespace {

constexpr char kConfName[] = "clntrace.conf";
constexpr char kErrName[] = "clntrace.err";
constexpr char kDefaultLogStem[] = "duvirodar";
constexpr char kTraceComponent[] = "QCI";

std::string folder_file(const char *name) { return velmora::sqlclient::clntrace_folder() + "/" + name; }

} // namespace

namespace velmora::sqlclient {

// Gives the folder without a trailing slash; callers add the slash and the file name. When
// getkqhome returns null, the result is "./temp", relative to the working directory.
std::string clntrace_folder() {
  const char *home = getkqhome(1);
  return std::string(home != nullptr ? home : ".") + "/temp";
}

} // namespace velmora::sqlclient

extern "C" {

KQ_EXPORT int32_t clntrace_level = 0;
// While this is empty, clntrace_write drops the lines KQSQLTrace sends, whatever the level.
KQ_EXPORT char clntrace_path[CLNTRACE_PATH_MAX] = "";

// The buffer needs at least 20 bytes: ten for the date, one blank, eight for the time and the
// terminator. The time is local.
KQ_EXPORT void clntrace_stamp(char *text) {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  std::strftime(text, 20, "%m/%d/%Y %H:%M:%S", &t);
}

// Cuts the caller's line in place, so the returned words point into that line and live as long as
// it does. "QCI  2 /x/a.log" yields "QCI", "2" and "/x/a.log", then null.
KQ_EXPORT char *clntrace_token(char **position) {
  char *p = *position;
  if (p == nullptr) return nullptr;
  while (*p == ' ' || *p == '\t')
    ++p;
  if (*p == '\0') {
    *position = p;
    return nullptr;
  }
  char *token = p;
  while (*p != '\0' && *p != ' ' && *p != '\t')
    ++p;
  // Steps past the terminator just written, so the next call starts on the rest. At the end of the
  // line the position stays on the final null, which makes the next call return null.
  if (*p != '\0') *p++ = '\0';
  *position = p;
  return token;
}

KQ_EXPORT void clntrace_write(const char *component, const char *message, const char *path) {
  if (path == nullptr || path[0] == '\0') return;
  FILE *f = std::fopen(path, "a+e");
  if (f == nullptr) return;
  char stamp[24];
  clntrace_stamp(stamp);
  std::fprintf(f, "%s [ %4d %4d ] %s: %s\n", stamp, static_cast<int>(getpid()),
               static_cast<int>(syscall(SYS_gettid)), component, message);
  std::fclose(f);
}

// Ignores clntrace_level and clntrace_path, so configuration problems are recorded even while
// tracing is off.
KQ_EXPORT void clntrace_error(const char *component, const char *message) {
  clntrace_write(component, message, folder_file(kErrName).c_str());
}

// Returns the level and fills path, which must hold CLNTRACE_PATH_MAX bytes. An absent
// configuration file means level 0 without an error line.
KQ_EXPORT int clntrace_init(const char *component, char *path) {
  path[0] = '\0';
  const std::string conf = folder_file(kConfName);
  if (access(conf.c_str(), F_OK) != 0) return 0;
  FILE *f = std::fopen(conf.c_str(), "re");
  if (f == nullptr) {
    clntrace_error(component, "cannot open config file");
    return 0;
  }
  char line[CLNTRACE_LINE_MAX + 2];
  bool found = false;
  int level = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    const std::size_t n = std::strlen(line);
    // The tokenizer splits on blanks and tabs alone, so a newline left here would end up in the
    // last word, such as the log path.
    if (n > 0 && line[n - 1] == '\n') line[n - 1] = '\0';
    char *pos = line;
    const char *name = clntrace_token(&pos);
    if (name == nullptr || name[0] == '#' || std::strcmp(name, component) != 0) continue;
    found = true;
    const char *level_text = clntrace_token(&pos);
    if (level_text == nullptr) {
      clntrace_error(component, "no trace level specified, assuming 0");
      break;
    }
    // Text that is not a number reads as 0, which leaves tracing off.
    level = std::atoi(level_text);
    if (level < 0) {
      clntrace_error(component, "invalid trace level");
      level = 0;
      break;
    }
    if (const char *p = clntrace_token(&pos); p != nullptr) {
      // A path that does not fit the path buffer is refused whole.
      if (std::strlen(p) < CLNTRACE_PATH_MAX)
        std::strcpy(path, p);
      else
        clntrace_error(component, "log file path too long");
    }
    break;
  }
  std::fclose(f);
  if (!found) {
    clntrace_error(component, "trace parameters not specified");
    return 0;
  }
  // Also reached after a path was refused as too long. Process 4711 then logs to
  // duvirodar_4711.log in the trace folder.
  if (level > 0 && path[0] == '\0') {
    const std::string log = velmora::sqlclient::clntrace_folder() + "/" + kDefaultLogStem + "_" +
                            std::to_string(static_cast<int>(getpid())) + ".log";
    std::snprintf(path, CLNTRACE_PATH_MAX, "%s", log.c_str());
  }
  return level;
}

KQ_EXPORT void KQSQLTrace(const char *value, int level, const char *prefix) {
  // With clntrace_level 2, messages of level 1 and 2 pass and 3 is dropped. The second test
  // silences everything at 0 or below, even a message of level 0.
  if (level > clntrace_level || clntrace_level <= 0) return;
  char text[CLNTRACE_VALUE_MAX + 1];
  std::snprintf(text, sizeof text, "%s: %s", prefix != nullptr ? prefix : "", value != nullptr ? value : "");
  clntrace_write(kTraceComponent, text, clntrace_path);
}

} // extern "C"
