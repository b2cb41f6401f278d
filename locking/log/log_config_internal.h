// The log configuration files as the log routines use them: the
// dictionary "D_KQ_LOGS" and the data file "KQ_LOGS" of the home directory,
// opened for the life of an object (closing releases the record locks it
// took), and their records as lists of fields.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/conv.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/fdesc.h"
#include "velmora/mainseg.h"
#include "velmora/service.h"

namespace velmora::lgcfg {

inline constexpr unsigned char kFieldMark = 0xFE;
inline constexpr int kUpdateLock = 0x12000;
inline constexpr const char *kDictName = "D_KQ_LOGS";
inline constexpr const char *kDataName = "KQ_LOGS";
inline constexpr const char *kLogsDir = "LOGS.DIR";
inline constexpr const char *kLogsRawDir = "LOGS.RAWDIR";
inline constexpr const char *kLogNext = "LOG.NEXT";
inline constexpr const char *kArchive = "ARCHIVE";
inline constexpr const char *kCheckpoint = "CHECKPOINT";

inline STR str_of(std::string_view s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

// A counted string of new memory (the caller frees it).
inline STR new_str(std::string_view s) {
  auto *p = static_cast<unsigned char *>(KQmalloc(s.size() + 1));
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  p[s.size()] = 0;
  return STR{static_cast<int32_t>(s.size()), p};
}

inline std::string text_of(STR s) {
  return s.length > 0 && s.data != nullptr ? std::string(reinterpret_cast<const char *>(s.data), s.length)
                                           : std::string();
}

// A record as its fields (field 1 at index 0).
class Record {
public:
  Record() = default;
  explicit Record(const std::string &bytes) {
    size_t start = 0;
    for (;;) {
      const size_t end = bytes.find(static_cast<char>(kFieldMark), start);
      fields_.push_back(bytes.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  std::string field(size_t n) const { return n >= 1 && n <= fields_.size() ? fields_[n - 1] : std::string(); }
  void set(size_t n, std::string value) {
    if (fields_.size() < n) fields_.resize(n);
    fields_[n - 1] = std::move(value);
  }
  std::string bytes() const {
    std::string out;
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (i > 0) out += static_cast<char>(kFieldMark);
      out += fields_[i];
    }
    return out;
  }

private:
  std::vector<std::string> fields_;
};

// One of the two configuration files, open for the life of the object.
class ConfigFile {
public:
  explicit ConfigFile(const char *name) {
    if (DBshmseg == nullptr) return;
    const std::string path = std::string(velmora::ms_home(DBshmseg)) + name;
    char *owned = static_cast<char *>(KQmalloc(path.size() + 1));
    std::memcpy(owned, path.c_str(), path.size() + 1);
    int status = 0;
    open_ = DBopen(&fd_, owned, &status, 0) != 0;
    if (!open_) KQfree(owned);
  }
  ~ConfigFile() {
    if (open_) DBclose(&fd_);
  }
  ConfigFile(const ConfigFile &) = delete;
  ConfigFile &operator=(const ConfigFile &) = delete;
  bool ok() const { return open_; }

  // Reads a record: true when it exists. With lock, the process keeps an
  // update lock on the id (until the write or the close).
  bool read(std::string_view id, Record *out, bool lock, int *status_out = nullptr, bool wait = true) {
    int status = 0;
    STR rec = lock ? DBReadLock(&fd_, str_of(id), &status, kUpdateLock, wait ? 1 : 0)
                   : DBread(&fd_, str_of(id), &status);
    if (lock && status != 0 && status != 1) status &= ~0x08;
    if (status_out) *status_out = status;
    if (status == 0) *out = Record(text_of(rec));
    KQfree(rec.data);
    return status == 0;
  }
  bool write(std::string_view id, const Record &r) {
    const std::string bytes = r.bytes();
    int status = 0;
    const int rc = DBwrite(&fd_, str_of(id), str_of(bytes), 0, &status);
    return rc == 0;
  }
  // The open file, for a scan of its records.
  fdesc *handle() { return &fd_; }
  // Commits the file to disk.
  void commit() {
    if (MFcheck(&fd_.fd_mf) == 0) fsync(fd_.fd_mf.mf_fd);
  }

private:
  fdesc fd_{};
  bool open_ = false;
};

inline intptr_t msg_arg(const char *s) {
  return reinterpret_cast<intptr_t>(s);
}

} // namespace velmora::lgcfg
