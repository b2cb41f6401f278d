// LK_read_config: the lock daemon's settings in "duvezuze.config" in the
// home directory.
//
// The file is text, one setting a line. Only a line's first character and
// the text after its first "=" matter, so "t=30" and "time = 30" are the same
// setting; a line that begins with any other character (a comment, a blank
// line) is ignored, and later lines override earlier ones:
//   t  the daemon's scan interval in seconds (at least 15)
//   r  the daemon's victim choice: 0, 1 or 2 (anything else reads as 0)
//   s  whether the service starts the daemon: 0 no, any other number yes
//   l  the daemon's log file (an empty value keeps the caller's)
// Numbers are read as decimal text: leading blanks and a sign allowed, up to
// the first non-digit. A setting the file does not give keeps the value the
// caller put in its variable.
//
// The file is only read: a read-only file serves as well as any. One that
// cannot be opened (missing, not a file) gives -1 and DLM message 22 naming
// it on standard error, and changes nothing. A setting line
// without "=" and a line longer than 511 characters are reported on
// standard error with the file name and line number and then ignored.
#include "velmora/kqlock.h"
#include "velmora/kqmsg.h"
#include "velmora/kqterm.h"
#include "velmora/service.h"
#include "velmora/output_buffer.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kLineMax = 511;

// A message of a start-up message set (printf format with the arguments),
// or "Message[<set>%04d]\n" when the catalogue has no text for it.
template <class... A> void set_message(const char *set, int n, A... args) {
  char **table = nullptr;
  int count = 0;
  const char *fmt = nullptr;
  if (initmsg(set, &table, &count) == 0 && n >= 1 && n <= count) fmt = table[n - 1];
  if (fmt) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    std::fprintf(velmora::error_output(), fmt, args...);
#pragma GCC diagnostic pop
  } else {
    std::fprintf(velmora::error_output(), "Message[%s%04d]\n", set, n);
  }
  if (table) {
    for (int i = 0; i < count; ++i)
      std::free(table[i]);
    std::free(table);
  }
}

// The decimal number at the start of text (blanks and a sign allowed),
// clamped to the range of int; 0 when there are no digits.
int number(const char *text) {
  errno = 0;
  long v = std::strtol(text, nullptr, 10);
  if (v > INT_MAX) v = INT_MAX;
  if (v < INT_MIN) v = INT_MIN;
  return static_cast<int>(v);
}

} // namespace

extern "C" KQ_EXPORT int LK_read_config(int *interval, int *resolution, int *start, char *logpath) {
  const char *home = getkqhome(1);
  const std::string name = std::string(home ? home : "") + "/duvezuze.config";
  FILE *f = std::fopen(name.c_str(), "r");
  struct stat st {};
  if (f && (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode))) {
    std::fclose(f); // a folder of that name opens for reading on this system
    f = nullptr;
  }
  if (!f) {
    set_message("DLM", 22, name.c_str());
    return -1;
  }
  char line[kLineMax + 2]; // 511 characters, the newline and the NUL
  int lineno = 0;
  while (kqnt_fgets(line, sizeof line, f)) {
    ++lineno;
    size_t len = std::strlen(line);
    const bool complete = len > 0 && line[len - 1] == '\n';
    if (!complete && len == sizeof line - 1) {
      // Longer than a line may be: skip to its end and leave it out.
      int c;
      while ((c = std::fgetc(f)) != EOF && c != '\n') {
      }
      set_message("RCF", 2, name.c_str(), lineno, "line longer than 511 characters; ignored");
      continue;
    }
    while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r'))
      line[--len] = '\0';
    const char kind = line[0];
    if (kind != 't' && kind != 'r' && kind != 's' && kind != 'l') continue;
    const char *eq = std::strchr(line, '=');
    if (!eq) {
      set_message("RCF", 1, name.c_str(), lineno, line);
      continue;
    }
    const char *value = eq + 1;
    switch (kind) {
    case 't':
      if (interval) {
        const int v = number(value);
        *interval = v < 15 ? 15 : v;
      }
      break;
    case 'r':
      if (resolution) {
        const int v = number(value);
        *resolution = v >= 0 && v <= 2 ? v : 0;
      }
      break;
    case 's':
      if (start) *start = number(value) != 0 ? 1 : 0;
      break;
    case 'l':
      if (logpath && *value) {
        std::strncpy(logpath, value, LK_LOGPATH_MAX - 1);
        logpath[LK_LOGPATH_MAX - 1] = '\0';
      }
      break;
    }
  }
  std::fclose(f);
  return 0;
}
