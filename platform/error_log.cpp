// The error log "errlog" (or "qdrerrlog") in the home directory: bytes 0-9
// hold the number of the slot the next line goes to (ASCII decimal, a line
// feed, zero bytes); slot n (from 1) is the 256 bytes from 256 x n. After
// MAXERRLOGENT lines the log wraps to slot 1. Each line is a line feed, the
// date and time, the process's number, the user name and the message with
// its line ends turned into blanks.
//
// Processes write the log concurrently: the counter's read and update and
// the slot's write happen under an exclusive lock on the file, so that no
// two writers take the same slot and no line is torn.
#include "message_internal.h"

#include "velmora/errlayer.h"
#include "velmora/kqconfig.h"
#include "velmora/kqmsg.h"
#include "velmora/mainseg.h"
#include "velmora/service.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr int kLine = 256;
constexpr uint32_t kDefaultEntries = 100;
constexpr int kMaxSlot = 0x7FFFFF;

int g_fd = -1;
std::string g_ident;
std::string g_user;
unsigned char g_line[kLine];
int32_t g_len = 0;
bool g_building = false;

uint32_t max_entries() {
  if (!DBshmseg) return kDefaultEntries;
  return velmora::ms_config_word(DBshmseg, KQC_MAXERRLOGENT);
}

void add(const char *s, int32_t n) {
  if (n <= 0 || g_len + n > kLine - 1) return;
  std::memcpy(g_line + g_len, s, static_cast<size_t>(n));
  g_len += n;
}

bool write_at(const void *p, size_t n, off_t at) {
  const char *c = static_cast<const char *>(p);
  while (n > 0) {
    ssize_t w = ::pwrite(g_fd, c, n, at);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    c += w;
    n -= static_cast<size_t>(w);
    at += w;
  }
  return true;
}

void finish() {
  errlog_request = 0;
  g_building = false;
}

} // namespace

namespace velmora::msg {

void errlog_open(const std::string &path, const std::string &ident, const std::string &user) {
  errlog_close();
  g_fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  g_ident = ident;
  g_user = user;
}

void errlog_close() {
  if (g_fd >= 0) ::close(g_fd);
  g_fd = -1;
  g_building = false;
}

bool errlog_building() {
  return g_building;
}

void errlog_append(const unsigned char *text, int32_t length) {
  if (g_building) add(reinterpret_cast<const char *>(text), length);
}

void errlog_eol() {
  if (g_building) add(" ", 1);
}

} // namespace velmora::msg

extern "C" {

KQ_EXPORT void errlog_begin(void) {
  if (g_fd < 0) {
    finish();
    return;
  }
  std::memset(g_line, 0, sizeof g_line);
  g_len = 0;
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char when[32];
  asctime_r(&tm, when);
  add("\n", 1);
  add(when, 19);
  add("  ", 2);
  add(g_ident.data(), static_cast<int32_t>(g_ident.size()));
  add(" ", 1);
  add(g_user.data(), static_cast<int32_t>(g_user.size()));
  add(" ", 1);
  g_building = true;
}

KQ_EXPORT void errlog_end(void) {
  if (g_fd < 0 || !g_building) {
    finish();
    return;
  }
  while (flock(g_fd, LOCK_EX) != 0)
    if (errno != EINTR) {
      finish();
      return;
    }
  char counter[10] = {};
  ssize_t n;
  do
    n = ::pread(g_fd, counter, sizeof counter, 0);
  while (n < 0 && errno == EINTR);
  if (n >= 0) {
    long slot = 0;
    for (ssize_t i = 0; i < n && counter[i] >= '0' && counter[i] <= '9' && slot <= kMaxSlot; ++i)
      slot = slot * 10 + (counter[i] - '0');
    if (slot < 1) slot = 1;
    if (slot > kMaxSlot) slot = 1;
    long next = slot + 1;
    if (next > static_cast<long>(max_entries()) || next > kMaxSlot) next = 1;
    char out[10] = {};
    std::snprintf(out, sizeof out, "%ld\n", next);
    if (write_at(g_line, kLine, static_cast<off_t>(slot) * kLine)) write_at(out, sizeof out, 0);
  }
  flock(g_fd, LOCK_UN);
  finish();
}
}
