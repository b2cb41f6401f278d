// Directory services with UNIX habits: mkpath creates a file below a
// directory together with the missing directories on the way (each given
// the directory's permissions), rmpath removes a file and the directories
// it leaves empty, nt_rmtree removes the matching entries of a directory,
// and with recursion whole trees.
//
// mkpath below a directory on another host ("host!path") is made there by
// the network services (a hook they install); every other path is local.
#include "velmora/dirscan.h"

#include "velmora/layer_hooks.h"

#include "velmora/kqpaths.h"
#include "velmora/output_buffer.h"

#include "msgtext.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace {

using velmora::MsgTable;

MsgTable &mkp_messages() {
  static MsgTable t{"MKP"};
  return t;
}
MsgTable &rmp_messages() {
  static MsgTable t{"RMP"};
  return t;
}

// Message 2 of "MKP": a component on the way is not a directory.
constexpr int kMkpNotDirectory = 2;
// Message 1 of "RMP": the directory is not writable.
constexpr int kRmpNotWritable = 1;
// The permission bits a created file may take from its directory.
constexpr mode_t kFileModeMask = 0666;

constexpr uint16_t kTypeBits = 0xF000;
constexpr uint16_t kDirectoryType = 0x4000;

bool is_directory(const kq_stat_rec &st) {
  return (st.st_mode & kTypeBits) == kDirectoryType;
}
bool is_separator(char c) {
  return c == '/' || c == '\\';
}
// The relative name with a backslash (accepted as a separator) made "/".
std::string slashed(const char *relative) {
  std::string r = relative;
  for (char &c : r)
    if (c == '\\') c = '/';
  return r;
}

// Holds a descriptor and closes it.
class Fd {
public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }

private:
  int fd_;
};

// Holds a directory stream and closes it.
class Dir {
public:
  explicit Dir(DIR *d) : d_(d) {}
  ~Dir() {
    if (d_) ::closedir(d_);
  }
  Dir(const Dir &) = delete;
  Dir &operator=(const Dir &) = delete;
  DIR *get() const { return d_; }
  // Closes now; false when the close failed.
  bool close() {
    DIR *d = d_;
    d_ = nullptr;
    return d == nullptr || ::closedir(d) == 0;
  }

private:
  DIR *d_;
};

// The full path: directory, "/" (left out after a directory that already
// ends in a separator, such as "/"), relative.
std::string join(const std::string &directory, const std::string &relative) {
  if (!directory.empty() && is_separator(directory.back())) return directory + relative;
  return directory + "/" + relative;
}

// True when name matches the pattern; "*.*" matches every name, as "*".
bool matches(const char *pattern, const char *name) {
  const std::string p = pattern && *pattern ? pattern : "*";
  if (p == "*.*" || p == "*") return true;
  return ::fnmatch(p.c_str(), name, FNM_PERIOD) == 0;
}

bool dot_or_dotdot(const char *name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

void report(kq_rmtree_error_fn callback, const char *name) {
  if (callback) callback(name);
}

// Removes the matching entries of the directory open at dir_fd. Links are
// entries like files: removed, never followed.
int rmtree_at(int dir_fd, const char *pattern, int recurse, int force, kq_rmtree_error_fn callback) {
  int result = 0;
  const int scan_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  Dir scan(scan_fd >= 0 ? ::fdopendir(scan_fd) : nullptr);
  if (!scan.get()) {
    if (scan_fd >= 0) ::close(scan_fd);
    report(callback, pattern);
    return 2;
  }
  for (;;) {
    errno = 0;
    const dirent *e = ::readdir(scan.get());
    if (!e) break;
    const char *name = e->d_name;
    if (dot_or_dotdot(name) || !matches(pattern, name)) continue;
    struct stat st {};
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      report(callback, name);
      result = 2;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (!recurse) continue;
      const int sub = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        report(callback, name);
        result = 2;
        continue;
      }
      {
        Fd held(sub);
        if (rmtree_at(sub, "*.*", recurse, force, callback) != 0) result = 2;
      }
      if (force && !(st.st_mode & S_IWUSR)) ::fchmodat(dir_fd, name, (st.st_mode & 07777) | S_IWUSR, 0);
      if (::unlinkat(dir_fd, name, AT_REMOVEDIR) != 0) {
        report(callback, name);
        result = 2;
      }
      continue;
    }
    // A read-only file is kept unless forced; forced, it is made writable
    // first.
    const bool read_only = !S_ISLNK(st.st_mode) && !(st.st_mode & S_IWUSR);
    if (read_only) {
      if (!force) continue;
      if (::fchmodat(dir_fd, name, (st.st_mode & 07777) | S_IWUSR, 0) != 0) {
        report(callback, name);
        result = 2;
        continue;
      }
    }
    if (::unlinkat(dir_fd, name, 0) != 0 && force) {
      report(callback, name);
      result = 2;
    }
  }
  if (!scan.close()) {
    report(callback, nullptr);
    result = 2;
  }
  return result;
}

} // namespace

namespace velmora {

bool make_path_directories(const std::string &directory, const std::string &relative, mode_t mode,
                           const DirPathOptions &options, std::string *first_made) {
  // Each intermediate component: made when missing, with the directory's
  // permissions (chmod, so that the umask does not narrow them, unless the
  // caller keeps the umask).
  std::size_t at = 0;
  for (;;) {
    std::size_t sep = at;
    while (sep < relative.size() && relative[sep] != '/')
      ++sep;
    if (sep >= relative.size()) return true;
    if (sep > at) {
      const std::string path = join(directory, relative.substr(0, sep));
      kq_stat_rec st{};
      if (kq_stat(path.c_str(), &st) != 0) {
        const bool made = errno == ENOENT && (options.exact_mode ? ::mkdir(path.c_str(), 0700) == 0 &&
                                                                       ::chmod(path.c_str(), mode) == 0
                                                                 : ::mkdir(path.c_str(), mode) == 0);
        if (!made) {
          if (options.report) std::perror(path.c_str());
          return false;
        }
        if (first_made->empty()) *first_made = path;
      } else if (!is_directory(st)) {
        if (options.report) {
          const std::string text = msg_format(mkp_messages(), kMkpNotDirectory, path.c_str());
          std::fputs(text.c_str(), velmora::error_output());
        }
        return false;
      }
    }
    at = sep + 1;
  }
}

void remove_path_directories(const std::string &directory, const std::string &relative,
                             const DirPathOptions &options, const std::string &stop) {
  // Upwards, never the directory itself: rmdir removes only an empty
  // directory, so the first parent that holds anything else ends the walk.
  std::string rel = relative;
  for (;;) {
    std::size_t sep = rel.find_last_of('/');
    if (sep == std::string::npos) return;
    while (sep > 0 && rel[sep - 1] == '/')
      --sep;
    if (sep == 0) return;
    rel.resize(sep);
    const std::string parent = join(directory, rel);
    kq_stat_rec st{};
    if (kq_stat(parent.c_str(), &st) != 0) {
      // Below a stop, a level that was never made (a walk that failed
      // part-way) is passed over.
      if (!stop.empty()) continue;
      return;
    }
    if (!is_directory(st)) return;
    if (::rmdir(parent.c_str()) != 0) {
      if (options.report && errno != ENOTEMPTY && errno != EEXIST) std::perror(parent.c_str());
      return;
    }
    if (parent == stop) return;
  }
}

} // namespace velmora

extern "C" {

KQ_EXPORT void mkpath(const char *directory, const char *relative) {
  mkpath_flags(directory, relative, 0);
}

KQ_EXPORT void mkpath_flags(const char *directory, const char *relative, int flags) {
  if (!directory || !relative) return;
  if (velmora::hooks::remote_make_path(directory, relative)) return;
  kq_stat_rec dst{};
  if (kq_stat(directory, &dst) != 0) {
    std::perror(directory);
    return;
  }
  if (!is_directory(dst)) {
    errno = ENOTDIR;
    std::perror(directory);
    return;
  }
  if (nt_access(directory, 0) != 0) {
    std::perror(directory);
    return;
  }
  const mode_t mode = dst.st_mode & 07777;
  const std::string dir = directory;
  const std::string rel = slashed(relative);

  std::string first_made;
  if (!velmora::make_path_directories(dir, rel, mode, {}, &first_made)) return;

  // The last component: created (or emptied) for writing, then given the
  // directory's read and write bits.
  const std::string path = join(dir, rel);
  const mode_t file_mode = mode & kFileModeMask;
  const int fd =
      velmora::open(path.c_str(), flags | velmora::KQ_O_CREAT | velmora::KQ_O_TRUNC | velmora::KQ_O_WRONLY,
                    static_cast<int>(file_mode));
  if (fd < 0) {
    if (flags == 0) std::perror(path.c_str());
    return;
  }
  ::close(fd);
  ::chmod(path.c_str(), file_mode);
}

KQ_EXPORT void rmpath(const char *directory, const char *relative) {
  if (!directory || !relative) return;
  if (nt_access(directory, 2) != 0) {
    const std::string text = velmora::msg_format(rmp_messages(), kRmpNotWritable, directory);
    std::fputs(text.c_str(), velmora::error_output());
  }
  const std::string dir = directory;
  std::string rel = slashed(relative);
  if (::unlink(join(dir, rel).c_str()) != 0) return;
  velmora::remove_path_directories(dir, rel, {});
}

KQ_EXPORT int nt_rmtree(const char *directory, const char *pattern, int recurse, int force,
                        kq_rmtree_error_fn callback) {
  const char *dir = directory && *directory ? directory : ".";
  const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    report(callback, dir);
    return 2;
  }
  Fd held(fd);
  return rmtree_at(fd, pattern, recurse, force, callback);
}
}
