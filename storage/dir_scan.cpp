// The directory scan: the record IDs of a directory file, one per call.
//
// Entries whose names begin with "." are never records (the type-1 marker,
// the NLS map record, the writer's temporary files). A type-1 scan walks
// into sub-directories, which hold the split names of long IDs, and
// returns a nested type-1 file (a sub-directory with its own marker) as one
// record; a type-19 scan returns every sub-directory as a record.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "velmora/dirfile.h"
#include "velmora/kqstr.h"
#include "velmora/mf.h"
#include "velmora/remote_files.h"

namespace velmora::storage {
namespace {

struct DirStream {
  DirStream() = default;
  DirStream(const DirStream &) = delete;
  DirStream &operator=(const DirStream &) = delete;
  DIR *d = nullptr;
  ~DirStream() { close(); }
  void close() {
    if (d != nullptr) ::closedir(d);
    d = nullptr;
  }
};

struct DirScan {
  int remote = 0;                   // the connection of a scan its host runs; 0 a local one
  int kind = 0;
  std::size_t prefix = 0;           // length of the scanned path plus 1
  std::vector<std::string> pending; // sub-directories still to walk
  std::string current;              // the directory being read
  DirStream stream;
};

// The process's scan; one at a time, saved and restored by nested callers.
std::unique_ptr<DirScan> g_scan;

const char *kEnd = reinterpret_cast<const char *>(static_cast<intptr_t>(-1));

bool next_name(DirScan &s, int kind, std::string *id) {
  for (;;) {
    if (s.stream.d == nullptr) {
      if (s.pending.empty()) {
        errno = 0;
        return false;
      }
      s.current = s.pending.back();
      s.pending.pop_back();
      s.stream.d = Mopendir(s.current.c_str());
      if (s.stream.d == nullptr) return false;
    }
    errno = 0;
    const dirent *e = ::readdir(s.stream.d);
    if (e == nullptr) {
      s.stream.close();
      continue;
    }
    if (e->d_name[0] == '.') continue;
    const std::string full = s.current + "/" + e->d_name;
    const std::string relative = full.substr(s.prefix);
    struct stat st {};
    struct stat marker {};
    if (::stat(full.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || kind != 1 ||
        ::stat((full + "/.Type1").c_str(), &marker) == 0) {
      *id = dir_record_id(relative);
      return true;
    }
    s.pending.push_back(full);
  }
}

// A name the host of a remote directory gave (null: the end).
bool remote_name(char *name, std::string *id) {
  if (name == nullptr) return false;
  *id = name;
  KQfree(name);
  return true;
}

// Ends the host's scan of a remote directory, if one runs.
void end_remote(DirScan &s) {
  if (s.remote <= 0) return;
  const int connection = s.remote;
  s.remote = 0;
  KQfree(velmora::remote::ops().netDBscandir(kEnd, 0, connection));
}

} // namespace

bool dir_scan_next(const char *path, int kind, std::string *id) {
  if (!g_scan) g_scan = std::make_unique<DirScan>();
  DirScan &s = *g_scan;
  if (path == kEnd) {
    if (s.remote > 0) {
      end_remote(s);
      return false;
    }
    s.stream.close();
    s.pending.clear();
    s.current.clear();
    errno = 0;
    return false;
  }
  if (path != nullptr) {
    s.stream.close();
    s.pending.clear();
    errno = 0;
    end_remote(s);
    // A directory on another host is listed by its host.
    const int connection = velmora::remote::ops().netfile(path);
    if (connection == 0) return false;
    if (connection > 0) {
      s.remote = connection;
      s.kind = kind;
      return remote_name(velmora::remote::ops().netDBscandir(path, kind, connection), id);
    }
    s.stream.d = Mopendir(path);
    if (s.stream.d == nullptr) return false;
    s.prefix = std::string(path).size() + 1;
    s.current = path;
  } else if (s.remote > 0) {
    return remote_name(velmora::remote::ops().netDBscandir(nullptr, kind, s.remote), id);
  } else if (s.stream.d == nullptr && s.pending.empty()) {
    return false;
  }
  return next_name(s, kind, id);
}

} // namespace velmora::storage

using namespace velmora::storage;

extern "C" {

KQ_EXPORT char *DBscandir(const char *path, int kind) {
  std::string id;
  if (!dir_scan_next(path, kind, &id)) return nullptr;
  auto *p = static_cast<char *>(KQmalloc(id.size() + 1));
  std::memcpy(p, id.c_str(), id.size() + 1);
  return p;
}

KQ_EXPORT void DBscandir_getstate(intptr_t state[7]) {
  for (int i = 0; i < 7; ++i)
    state[i] = 0;
  state[0] = reinterpret_cast<intptr_t>(g_scan ? g_scan.release() : std::make_unique<DirScan>().release());
}

KQ_EXPORT void DBscandir_setstate(const intptr_t state[7]) {
  g_scan.reset(reinterpret_cast<DirScan *>(state[0]));
}
}
