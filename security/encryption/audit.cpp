// The encryption audit trail ".encaudit" in the home directory: one line
// per change to keys, wallets, grants, activation and decryption switches,
// each line encrypted with the system key (field form) so that only this
// installation reads it back. And the switch of the encryption debug log,
// the file "enclog.conf" in the home directory.
#include "enc_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "velmora/protolog.h"
#include "velmora/service.h"

namespace velmora::enc {
namespace {

// Operation names, each exactly eight characters, in the order of
// AuditOperation.
constexpr const char *kAuditOp[] = {"CREATE  ", "DELETE  ", "GRANT   ", "REVOKE  ", "ACTIVATE", "DEACTIVT", "ENABLE  ",
                                    "DISABLE ", "ENCRYPT ", "DECRYPT ", "RCVRPSWD", "RMKEYSTR", "FLHDRCHG", "TAGRESYC",
                                    "CREATWLT", "DELETWLT", "WLTADKEY", "WLTRMKEY", "PRCKEYST"};
constexpr int kAuditOps = static_cast<int>(sizeof kAuditOp / sizeof kAuditOp[0]);
constexpr const char *kAuditName = ".encaudit";
constexpr const char *kAuditLockId = "audit_lock_id";
constexpr const char *kLogConfName = "enclog.conf";
constexpr int kDetailMax = 1023;
constexpr int kReadLineMax = 2047;
constexpr int kErrorLevel = 2;

int g_allow_audit = 1;
FILE *g_writer = nullptr;
FILE *g_reader = nullptr;
char g_audit_path[256] = "";

std::string home_file(const char *name) {
  const char *home = getkqhome(1);
  return std::string(home != nullptr ? home : "") + "/" + name;
}

// Opens a text file for appending, made owner-only when it is new.
FILE *open_append_private(const std::string &path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  FILE *f = ::fdopen(fd, "a");
  if (f == nullptr) ::close(fd);
  return f;
}

std::string time_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%02d/%02d/%04d %02d:%02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// The record lock that serialises the writers of one installation; held
// while the guard lives when it could be had.
struct AuditLock {
  bool held = false;
  AuditLock() { held = lock_key_record(kAuditLockId) == 0; }
  ~AuditLock() {
    if (held) unlock_key_record(kAuditLockId);
  }
  AuditLock(const AuditLock &) = delete;
  AuditLock &operator=(const AuditLock &) = delete;
};

} // namespace

int audit_allowed() {
  return g_allow_audit;
}

void write_audit_v(int op, int status, const char *key, const char *format, va_list ap) {
  if (!g_allow_audit) return;
  if (g_writer == nullptr) {
    g_writer = open_append_private(home_file(kAuditName));
    if (g_writer == nullptr) {
      enclog(kErrorLevel, "error open audit file\n");
      return;
    }
  }
  char details[kDetailMax + 1];
  std::vsnprintf(details, sizeof details, format != nullptr ? format : "", ap);
  const char *name = op >= 0 && op < kAuditOps ? kAuditOp[op] : "        ";
  const std::string line = time_stamp() + " " + session_user() + " " +
                           (key != nullptr && *key != '\0' ? key : "\"\"") + " " + name + " " +
                           std::to_string(status) + " " + details;
  int rc = actv_keys == nullptr ? init_actv_key_list() : 0;
  STR enc{0, nullptr};
  if (rc == 0) {
    const SystemValues &sv = system_values();
    SystemKeyActive active;
    rc = ENC_enc(reinterpret_cast<const unsigned char *>(line.data()), static_cast<int>(line.size()), &enc,
                 sv.alg.c_str(), sv.key_name.c_str(), nullptr, 0);
  }
  if (rc != 0) {
    enclog(kErrorLevel, "error write audit record: %.*s\n", static_cast<int>(line.size()), line.c_str());
    return;
  }
  const std::string text(reinterpret_cast<const char *>(enc.data), static_cast<std::size_t>(enc.length));
  AuditLock lock;
  if (!lock.held)
    enclog(kErrorLevel, "error obtaining audit write lock for record: %.*s\n", static_cast<int>(line.size()),
           line.c_str());
  std::fprintf(g_writer, "%.*s\n", static_cast<int>(text.size()), text.c_str());
  std::fflush(g_writer);
}

void write_audit(int op, int status, const char *key, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  write_audit_v(op, status, key, format, ap);
  va_end(ap);
}

// The debug log's switch: "enclog.conf" in the home directory, whose first
// line names the log file (a relative name lies in the home directory) and
// the level. The home directory, unlike a shared temporary folder, is
// written only by the installation's owner.
void read_enclog_conf() {
  static bool done = false;
  if (done) return;
  done = true;
  FILE *f = std::fopen(home_file(kLogConfName).c_str(), "r");
  if (f == nullptr) return;
  char line[256] = "";
  const bool got = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  if (!got) return;
  char name[256] = "";
  int level = 0;
  if (std::sscanf(line, "%255s %d", name, &level) != 2 || level <= 0) return;
  const std::string path = name[0] == '/' ? std::string(name) : home_file(name);
  // The log is made owner-only before the protocol log appends to it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  U_setupLogging(path.c_str(), 1, level);
}

} // namespace velmora::enc

using namespace velmora::enc;

extern "C" {

KQ_EXPORT void ENC_allow_audit(int on) {
  g_allow_audit = on;
}

KQ_EXPORT void ENC_write_audit(int op, int status, const char *key, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  write_audit_v(op, status, key, format, ap);
  va_end(ap);
}

KQ_EXPORT int ENC_set_audit(const char *path) {
  if (path == nullptr || *path == '\0') {
    g_audit_path[0] = '\0';
    return 0;
  }
  std::snprintf(g_audit_path, sizeof g_audit_path, "%s", path);
  return 0;
}

KQ_EXPORT int ENC_read_audit(char **out, int *status) {
  *status = 0;
  if (g_reader == nullptr) {
    const std::string path = g_audit_path[0] != '\0' ? std::string(g_audit_path) : home_file(kAuditName);
    g_reader = std::fopen(path.c_str(), "re");
    if (g_reader == nullptr) {
      enclog(kErrorLevel, "error open audit file\n");
      return -1;
    }
  }
  char line[kReadLineMax + 2];
  if (std::fgets(line, kReadLineMax + 1, g_reader) == nullptr) {
    std::fclose(g_reader);
    g_reader = nullptr;
    *out = nullptr;
    return 0;
  }
  std::size_t n = std::strlen(line);
  if (n > 0) --n; // the line end
  int rc = actv_keys == nullptr ? init_actv_key_list() : 0;
  STR clear{0, nullptr};
  if (rc == 0) {
    const SystemValues &sv = system_values();
    SystemKeyActive active;
    rc = ENC_dec(static_cast<int>(n), reinterpret_cast<const unsigned char *>(line), &clear, sv.alg.c_str(),
                 sv.key_name.c_str(), nullptr, 0);
  }
  if (rc != 0) {
    enclog(kErrorLevel, "error decrypting audit record: %.*s\n", static_cast<int>(n), line);
    *status = rc;
    return -1;
  }
  char *copy = static_cast<char *>(KQmalloc(static_cast<std::size_t>(clear.length) + 1));
  std::memcpy(copy, clear.data, static_cast<std::size_t>(clear.length));
  copy[clear.length] = '\0';
  *out = copy;
  return clear.length;
}

} // extern "C"
