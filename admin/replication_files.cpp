// What the replication daemons ask of files: opening one by path
// (QDRopen), the replication words of its header (QDRget_header_info,
// QDRset_header_info) and the settings of "kqdr.config" in the home
// directory (QDRread_config).
//
// Header routines report by result: -1 a missing argument (warning
// 960901), -2 the file does not open, -3 a directory file or a type 41
// file, -4 the header could not be written, -5 a header older than the
// replication words.
#include "velmora/replication.h"

#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/errors.h"
#include "velmora/fdesc.h"
#include "velmora/fileheader.h"
#include "velmora/kqlock.h"
#include "velmora/kqsignal.h"
#include "velmora/le_coding.h"
#include "velmora/mainseg.h"
#include "velmora/message_numbers.h"
#include "velmora/mf.h"
#include "velmora/service.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

namespace velmora::admin {
namespace {

constexpr uint32_t kReplRevision = 0x10B; // first header revision with the words
constexpr uint32_t kReplFlagBits = 7;     // replicated, secure follows, third flag
constexpr uint32_t kSecureFollows = 2;
constexpr int kWriteTries = 10;

// An open descriptor from QDRopen, closed and freed at the end of scope.
class OpenFile {
public:
  explicit OpenFile(const char *path) {
    int status = 0;
    fd_ = QDRopen(path, 0, &status);
  }
  ~OpenFile() {
    if (fd_ != nullptr) {
      DBclose(fd_);
      KQfree(fd_);
    }
  }
  OpenFile(const OpenFile &) = delete;
  OpenFile &operator=(const OpenFile &) = delete;
  fdesc *get() const { return fd_; }

private:
  fdesc *fd_ = nullptr;
};

// -3 or -5 when the file has no replication words, else 0.
int check_kind(const fdesc *fd) {
  if (fd->fd_type == FT_DIRECTORY || fd->fd_type == FT_DIRECTORY_OS || fd->fd_type == 41) return -3;
  if ((fd->fd_magic & 0xFFFFu) < kReplRevision) return -5;
  return 0;
}

// Writes flags and number into the header fields that hold them, an
// interrupted write repeated, at most kWriteTries attempts.
bool write_words(fdesc *fd, uint32_t flags, uint32_t number) {
  int offset = -1, size = -1, kind = -1;
  if (filehdr_get_offsize(fd, FH_REPL1, &offset, &size, &kind) != 0 || offset < 0 || size != 4) return false;
  int offset2 = -1;
  if (filehdr_get_offsize(fd, FH_REPL2, &offset2, &size, &kind) != 0 || offset2 != offset + 4) return false;
  if (MFcheck(&fd->fd_mf) != 0) return false;
  unsigned char words[8];
  store_le32(words, flags);
  store_le32(words + 4, number);
  for (int tries = 0; tries < kWriteTries; ++tries) {
    const ssize_t n = ::pwrite(fd->fd_mf.mf_fd, words, sizeof words, offset);
    if (n == static_cast<ssize_t>(sizeof words)) return true;
    if (n >= 0 || errno != EINTR) return false;
  }
  return false;
}

std::string trim_front(const std::string &s, size_t from) {
  const size_t b = s.find_first_not_of(" \t", from);
  return b == std::string::npos ? std::string() : s.substr(b);
}

} // namespace
} // namespace velmora::admin

using namespace velmora;
using namespace velmora::admin;

extern "C" {

KQ_EXPORT fdesc *QDRopen(const char *path, int relative, int *status) {
  if (path == nullptr || status == nullptr) return nullptr;
  std::string full = path;
  if (relative) {
    if (DBshmseg == nullptr) return nullptr;
    full = std::string(ms_home(DBshmseg)) + path;
  }
  auto *fd = static_cast<fdesc *>(KQmalloc(sizeof(fdesc)));
  std::memset(fd, 0, sizeof(fdesc));
  auto *copy = static_cast<char *>(KQmalloc(full.size() + 1));
  std::memcpy(copy, full.c_str(), full.size() + 1);
  if (DBopen(fd, copy, status, DBO_KEEP_MANAGED) != 1) {
    KQfree(copy);
    KQfree(fd);
    return nullptr;
  }
  return fd;
}

KQ_EXPORT int QDRget_header_info(const char *path, int *flags, int *number) {
  if (flags != nullptr) *flags = 0;
  if (number != nullptr) *number = 0;
  if (path == nullptr || flags == nullptr || number == nullptr) {
    warning(KQMSG_REPL_NO_ARGUMENT);
    return -1;
  }
  OpenFile f(path);
  if (f.get() == nullptr) return -2;
  if (const int rc = check_kind(f.get()); rc != 0) return rc;
  *flags = static_cast<int>((f.get()->fd_replflags >> 28) & kReplFlagBits);
  *number = static_cast<int>(f.get()->fd_replid);
  return 0;
}

KQ_EXPORT int QDRset_header_info(const char *path, int flags, int number) {
  if (path == nullptr) {
    warning(KQMSG_REPL_NO_ARGUMENT);
    return -1;
  }
  OpenFile f(path);
  fdesc *fd = f.get();
  if (fd == nullptr) return -2;
  if (const int rc = check_kind(fd); rc != 0) return rc;
  CriticalSection cs;
  if (DBwsemp(fd, 0, nulstr, 1) != 0) return -4;
  struct HeaderLatch {
    fdesc *fd;
    ~HeaderLatch() { DBwsemv(fd, 0); }
  } latch{fd};
  if (!write_words(fd, static_cast<uint32_t>(flags), static_cast<uint32_t>(number))) return -4;
  const int secure = (static_cast<uint32_t>(flags) & kSecureFollows) ? DBmake_secure(fd, 1) : DBclear_secure(fd);
  return secure == 0 ? 0 : -4;
}

// The value of a setting of "kqdr.config" in the home directory: the first
// line (leading blanks and tabs skipped) whose first word is the name
// itself, followed by "=" (blanks and tabs may stand between); the value
// runs from after the "=" and its blanks to the next blank, tab or the
// end. A name is matched whole: MODE never finds "MODEX = 1".
KQ_EXPORT int QDRread_config(const char *name, STR *value) {
  if (value == nullptr) return -1;
  *value = STR{0, nullptr};
  const char *home = getkqhome(1);
  if (name == nullptr || *name == '\0' || home == nullptr) return -1;
  std::ifstream in(std::string(home) + "/kqdr.config");
  if (!in) return -1;
  const std::string key = name;
  std::string raw;
  while (std::getline(in, raw)) {
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    const std::string line = trim_front(raw, 0);
    if (line.compare(0, key.size(), key) != 0) continue;
    const std::string rest = trim_front(line, key.size());
    if (rest.empty() || rest[0] != '=') continue;
    const std::string v = trim_front(rest, 1);
    const std::string text = v.substr(0, v.find_first_of(" \t"));
    if (text.empty()) return -1;
    value->data = static_cast<unsigned char *>(KQmalloc(text.size()));
    std::memcpy(value->data, text.data(), text.size());
    value->length = static_cast<int32_t>(text.size());
    return 0;
  }
  return -1;
}

} // extern "C"
