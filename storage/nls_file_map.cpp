// Assigning a character map to a file: the map record of a directory file
// (".kqnlsmap" in the directory) or the 36-byte map record of a file header
// (the checksum word, then the map name NUL-padded to 32 bytes).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/errors.h"
#include "velmora/fdesc.h"
#include "velmora/fileheader.h"
#include "velmora/kqstr.h"
#include "velmora/le_coding.h"
#include "velmora/nlsmap.h"

extern "C" {
// Set while index updates run; they must not wait for a suspension.
extern int AK_update;
}

namespace {

constexpr const char *kDirMapFile = "/.kqnlsmap";
// Readable by all, writable by owner and group only.
constexpr mode_t kDirMapMode = 0664;
constexpr int kWriteTries = 10;
constexpr std::size_t kNameBytes = 32;
constexpr std::size_t kRecordBytes = 4 + kNameBytes;
constexpr int kTypeDirectory = 1, kTypeDirectoryOs = 19, kTypePartitioned = 27;
// Types of map that a file header cannot carry (bits 0-2 of the flags).
constexpr std::uint32_t kMapTypeMask = 7;

// An open descriptor, closed when the guard goes.
class OpenFile {
public:
  OpenFile() = default;
  OpenFile(const OpenFile &) = delete;
  OpenFile &operator=(const OpenFile &) = delete;
  ~OpenFile() {
    if (open_) DBclose(&fd_);
  }
  bool open(std::string_view path) {
    char *p = static_cast<char *>(KQmalloc(path.size() + 1));
    if (p == nullptr) return false;
    std::memcpy(p, path.data(), path.size());
    p[path.size()] = '\0';
    int status = 0;
    open_ = DBopen(&fd_, p, &status, DBO_NO_INDEXES) != 0;
    if (!open_) KQfree(p); // on failure the caller keeps the path
    return open_;
  }
  fdesc &fd() { return fd_; }

private:
  fdesc fd_{};
  bool open_ = false;
};

// Writes all of data at offset through the handle; interrupted or short
// writes are retried, at most kWriteTries times.
bool write_at(int handle, off_t offset, const unsigned char *data, std::size_t size) {
  for (int tries = 0; size > 0 && tries < kWriteTries; ++tries) {
    const ssize_t n = ::pwrite(handle, data, size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return size == 0;
}

// The ".kqnlsmap" record of a directory: removed for the default map,
// else the map name, a newline and the checksum.
bool write_dir_record(const std::string &dir, std::string_view name, std::uint32_t sum, bool remove) {
  const std::string record = dir + kDirMapFile;
  if (remove) return ::unlink(record.c_str()) == 0 || errno == ENOENT;
  const int h = ::open(record.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kDirMapMode);
  if (h < 0) return false;
  const std::string text = std::string(name) + "\n" + std::to_string(sum);
  const bool ok = write_at(h, 0, reinterpret_cast<const unsigned char *>(text.data()), text.size());
  return ::close(h) == 0 && ok;
}

} // namespace

extern "C" {

KQ_EXPORT int NLSfilemap(int filelen, const char *file, int maplen, const char *map) {
  if (file == nullptr || filelen <= 0 || maplen < 0 || (maplen > 0 && map == nullptr)) return -1;
  const std::string path(file, static_cast<std::size_t>(filelen));
  OpenFile of;
  if (!of.open(path)) return -1;
  fdesc &fd = of.fd();
  if (fd.fd_mf.mf_remote != 0) {
    warning(KQMSG_REMOTE_MAP, path.c_str());
    return -1;
  }

  // A name may carry a comment in parentheses.
  std::string_view name(map != nullptr ? map : "", static_cast<std::size_t>(maplen));
  name = name.substr(0, name.find('('));
  const bool is_default = name == "DEFAULT";
  const bool is_none = name == "NONE";
  const bool directory = fd.fd_type == kTypeDirectory || fd.fd_type == kTypeDirectoryOs;

  void *in = nullptr, *out = nullptr;
  std::uint32_t sum = 0;
  if (!is_default && !is_none) {
    const std::string key(name);
    if (NLSfindmap(static_cast<int>(key.size()), key.c_str(), &in, &out, &sum) != 0) {
      warning(KQMSG_NO_MAP, key.c_str());
      return -1;
    }
    if (NLSmaproundtrip(in, out, directory ? 0 : 1) != 1) {
      warning(KQMSG_NO_ROUND_TRIP, key.c_str());
      return -1;
    }
  }
  if (!AK_update) DBsuspend();

  const char *os_path = fd.fd_mf.mf_path != nullptr ? fd.fd_mf.mf_path : path.c_str();
  if (directory) {
    if (!write_dir_record(os_path, name, sum, is_default)) {
      warning(KQMSG_WRITE_FAILED, os_path);
      return -1;
    }
    return 0;
  }
  if (fd.fd_type == kTypePartitioned) return 0; // keeps no map record

  // A header's record holds a table map only.
  if (out != nullptr &&
      (velmora::load_le32(static_cast<const unsigned char *>(out) + 4) & kMapTypeMask) != 0) {
    warning(KQMSG_NO_ROUND_TRIP, std::string(name).c_str());
    return -1;
  }
  int id_at = 0, id_size = 0, name_at = 0, name_size = 0, kind = 0;
  if (filehdr_get_offsize(&fd, FH_MAPID, &id_at, &id_size, &kind) != 0 || id_size != 4 ||
      filehdr_get_offsize(&fd, FH_MAPNAME, &name_at, &name_size, &kind) != 0 ||
      name_size != static_cast<int>(kNameBytes) || name_at != id_at + 4 || name.size() > kNameBytes) {
    warning(KQMSG_HANDLE_NOT_READY, os_path);
    return -1;
  }
  if (MFcheck(&fd.fd_mf) != 0) {
    warning(KQMSG_HANDLE_NOT_READY, os_path);
    return -1;
  }
  std::array<unsigned char, kRecordBytes> record{};
  if (!is_default) {
    velmora::store_le32(record.data(), sum);
    std::memcpy(record.data() + 4, name.data(), name.size());
  }
  if (!write_at(fd.fd_mf.mf_fd, id_at, record.data(), record.size())) {
    warning(KQMSG_WRITE_FAILED, os_path);
    return -1;
  }
  return 0;
}

} // extern "C"
