// The single-user lock: a name inside a directory reserved for one process
// (a sequential file opened for exclusive use, a device assigned to a user).
// It is held in two layers: an update lock on the name in the lock tables,
// as if the directory were a file and the name a record ID of its group 1,
// and lock files created exclusively that hold the taker's process id (4
// bytes, native order, read-only), so that programs that do not look at the
// lock tables see the reservation too.
#include "lock_tables.h"

#include "velmora/kqpaths.h"
#include "velmora/remote_locks.h"
#include "velmora/service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

using namespace velmora::lk;

KQ_EXTERN_C_BEGIN
/* The last failure of DB1lock: kind (0 a conflict, 1 no room for the update
 * lock, 2 a lock file could not be made), the holder's signature, the owner
 * of an existing lock file, the process id read from it (-1: unknown). */
KQ_EXPORT int32_t DB1lock_info[4] = {0, -1, -1, -1};
KQ_EXPORT int DB1lock(const char *path, const char *name, STR files, int wait);
KQ_EXPORT void DB1unlock(const char *path, const char *name, STR files);
KQ_EXTERN_C_END

namespace {

constexpr mode_t kLockFileMode = 0444;
constexpr int kDirectoryGroup = 1;
constexpr int kLongestPause = 15;
constexpr int kBusy = EBUSY;           // 16
constexpr int kNotDirectory = ENOTDIR; // 20
constexpr int kNoPath = ENOENT;        // 2
constexpr int kOtherFailure = EPERM;   // 1
// DBwsemp's answer when the lock tables cannot be used (not attached, or
// their section semaphore cannot be had).
constexpr int kNoLockTables = -6;

// The paths of field 1 of a dynamic array, one per value.
std::vector<std::string> lock_files(STR files) {
  std::vector<std::string> out;
  if (!files.data || files.length <= 0) return out;
  std::string cur;
  for (int i = 0; i < files.length; ++i) {
    const unsigned char c = files.data[i];
    if (c == 0xFE) break;
    if (c == 0xFD) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(c));
    }
  }
  out.push_back(cur);
  while (!out.empty() && out.back().empty())
    out.pop_back();
  return out;
}

STR name_id(const char *name) {
  return STR{static_cast<int32_t>(std::strlen(name)),
             reinterpret_cast<unsigned char *>(const_cast<char *>(name))};
}

// The descriptor that stands for the directory in the lock tables.
bool directory_descriptor(const char *path, fdesc &d, int *error) {
  kq_stat_rec st{};
  if (kq_stat(path, &st) != 0) {
    *error = kNoPath;
    return false;
  }
  if ((st.st_mode & 0xF000) != 0x4000) {
    *error = kNotDirectory;
    return false;
  }
  d = fdesc{};
  d.fd_ino = st.st_ino;
  d.fd_dev = st.st_dev;
  d.fd_notx = 1;
  d.fd_mf.mf_path = const_cast<char *>(path);
  return true;
}

// Gives back this process's update lock on the name (when it holds it).
void drop_update_lock(fdesc &d, const char *name) {
  Critical critical;
  watchlock = 0;
  DBwsemp(&d, kDirectoryGroup, name_id(name), 0);
  if (watchlock == 0 || watchlock == my_sig()) DBwsemu(&d, kDirectoryGroup, 0, name_id(name));
}

int32_t file_pid(const std::string &file) {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int32_t pid = -1;
  ssize_t n = -1;
  for (int tries = 0; tries < 10; ++tries) {
    n = read(fd, &pid, sizeof pid);
    if (n >= 0 || errno != EINTR) break;
  }
  close(fd);
  return n == static_cast<ssize_t>(sizeof pid) ? pid : -1;
}

// Writes the process id into a new lock file; 0, or the errno of the failure.
int create_lock_file(const std::string &file) {
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kLockFileMode);
  if (fd < 0) return errno;
  const int32_t pid = static_cast<int32_t>(getpid());
  ssize_t n = -1;
  for (int tries = 0; tries < 10; ++tries) {
    while (lseek(fd, 0, SEEK_SET) < 0 && errno == EINTR) {
    }
    n = write(fd, &pid, sizeof pid);
    if (n >= 0 || errno != EINTR) break;
  }
  const int e = n == static_cast<ssize_t>(sizeof pid) ? 0 : (errno ? errno : EIO);
  close(fd);
  if (e) unlink(file.c_str());
  return e;
}

// One attempt: 0, or the errno that refused it.
int attempt(fdesc &d, const char *name, const std::vector<std::string> &files) {
  DB1lock_info[0] = 0;
  DB1lock_info[1] = DB1lock_info[2] = DB1lock_info[3] = -1;
  {
    Critical critical;
    watchlock = 0;
    const int rc = DBwsemp(&d, kDirectoryGroup, name_id(name), 0);
    if (rc == kNoLockTables) {
      // Nothing can record the lock, and waiting would never change that.
      DB1lock_info[0] = 1;
      return kOtherFailure;
    }
    if (rc != 0 || (watchlock != 0 && watchlock != my_sig())) {
      // Another process holds the name, or a file lock on the directory refuses.
      DB1lock_info[1] = watchlock;
      return kBusy;
    }
    // The latch is held: does this process hold the name already?
    int32_t owner = 0;
    if ((DBrecord_probe(&d, name_id(name), kDirectoryGroup, &owner) & 0x2001) == 0x2001) {
      DBwsemv(&d, kDirectoryGroup);
      return 0;
    }
    if (DBwsemu(&d, kDirectoryGroup, my_sig() ? my_sig() : 1, name_id(name)) != 0) {
      DB1lock_info[0] = 1;
      return kBusy;
    }
  }
  std::vector<std::string> made;
  int error = 0;
  for (const std::string &file : files) {
    const int e = create_lock_file(file);
    if (e == 0) {
      made.push_back(file);
      continue;
    }
    if (e == EEXIST) {
      struct stat st {};
      if (stat(file.c_str(), &st) == 0) DB1lock_info[2] = static_cast<int32_t>(st.st_uid);
      const int32_t pid = file_pid(file);
      if (pid != -1) DB1lock_info[3] = pid;
      error = kBusy;
    } else {
      DB1lock_info[0] = 2;
      error = kOtherFailure;
    }
    break;
  }
  if (error == 0) return 0;
  for (auto it = made.rbegin(); it != made.rend(); ++it)
    unlink(it->c_str());
  drop_update_lock(d, name);
  return error;
}

} // namespace

extern "C" KQ_EXPORT int DB1lock(const char *path, const char *name, STR files, int wait) {
  DB1lock_info[0] = 0;
  DB1lock_info[1] = DB1lock_info[2] = DB1lock_info[3] = -1;
  // A directory on another host: its host takes the lock.
  if (path && name && velmora::lock::remote_locks_on()) {
    const int connection = velmora::lock::remote_locks().connection(path);
    if (connection > 0) return velmora::lock::remote_locks().single_user(path, name, connection, 1, wait);
  }
  fdesc d{};
  int error = 0;
  if (!path || !name || !directory_descriptor(path, d, &error)) {
    errno = error ? error : kNoPath;
    return -1;
  }
  const std::vector<std::string> list = lock_files(files);
  // The pause between attempts grows by a second each time, up to a bound,
  // so that a waiting taker still looks again at least that often.
  for (int pause = 1;;) {
    error = attempt(d, name, list);
    if (error == 0) return 0;
    if (error != kBusy || !wait) break;
    kqsleep(pause);
    if (pause < kLongestPause) ++pause;
  }
  errno = error;
  return -1;
}

extern "C" KQ_EXPORT void DB1unlock(const char *path, const char *name, STR files) {
  if (!path || !name) return;
  if (velmora::lock::remote_locks_on()) {
    const int connection = velmora::lock::remote_locks().connection(path);
    if (connection > 0) {
      velmora::lock::remote_locks().single_user(path, name, connection, 0, 0);
      return;
    }
  }
  // Only this process's lock files go: another's reservation stays.
  const int32_t me = static_cast<int32_t>(getpid());
  for (const std::string &file : lock_files(files))
    if (file_pid(file) == me) unlink(file.c_str());
  fdesc d{};
  int error = 0;
  if (!directory_descriptor(path, d, &error)) return;
  drop_update_lock(d, name);
}
