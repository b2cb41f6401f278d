// The shared objects a process publishes its changes in while they run
// ("<prefix>.<pid>" in the namespace), and the mapping of another process's
// object by the process that releases what it held after its death.
#include "velmora/kqos.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace velmora::os {
namespace {
// The objects made by this process, forgotten when it exits.
OwnObject *g_made = nullptr;
} // namespace

void OwnObject::forget_made() {
  for (OwnObject *o = g_made; o != nullptr; o = o->next_)
    o->forget();
}

// A child made by fork starts with its parent's mappings and their names:
// it leaves them alone and makes objects of its own on first use.
void OwnObject::forget_inherited() {
  for (OwnObject *o = g_made; o != nullptr; o = o->next_) {
    o->pid_ = 0;
    o->fd_ = -1;
    o->base_ = nullptr;
    o->size_ = 0;
  }
}

std::string own_object_name(const char *prefix, pid_t pid) {
  return std::string(prefix) + "." + std::to_string(pid);
}

bool OwnObject::map(std::size_t size) {
  void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (p == MAP_FAILED) return false;
  base_ = static_cast<unsigned char *>(p);
  size_ = size;
  return true;
}

unsigned char *OwnObject::mapping(SecurityAttributes (*rights)(), bool *made) {
  *made = false;
  if (base_ != nullptr) return base_;
  const pid_t me = self_pid();
  if (!at_exit_) {
    at_exit_ = true;
    if (g_made == nullptr) {
      std::atexit(forget_made);
      (void)pthread_atfork(nullptr, nullptr, forget_inherited);
    }
    next_ = g_made;
    g_made = this;
  }
  const SecurityAttributes sa = rights != nullptr ? rights() : SecurityAttributes{};
  const std::string name = ipc_object_name(own_object_name(prefix_, me));
  const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, sa.mode);
  if (fd < 0) return nullptr;
  (void)!fchmod(fd, sa.mode);
  if (sa.group != static_cast<gid_t>(-1)) (void)!fchown(fd, static_cast<uid_t>(-1), sa.group);
  fd_ = fd;
  if (ftruncate(fd, static_cast<off_t>(initial_)) != 0 || !map(initial_)) {
    ::close(fd);
    shm_unlink(name.c_str());
    fd_ = -1;
    return nullptr;
  }
  pid_ = me;
  *made = true;
  return base_;
}

bool OwnObject::grow(std::size_t need) {
  std::size_t size = size_;
  while (size < need)
    size *= 2;
  if (ftruncate(fd_, static_cast<off_t>(size)) != 0) return false;
  munmap(base_, size_);
  base_ = nullptr;
  return map(size);
}

void OwnObject::forget() {
  if (pid_ != self_pid() || base_ == nullptr) return;
  munmap(base_, size_);
  ::close(fd_);
  shm_unlink(ipc_object_name(own_object_name(prefix_, pid_)).c_str());
  pid_ = 0;
  fd_ = -1;
  base_ = nullptr;
  size_ = 0;
}

PublishedObject::PublishedObject(const char *prefix, pid_t pid, std::size_t min_size)
    : name_(ipc_object_name(own_object_name(prefix, pid))) {
  const int fd = shm_open(name_.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return;
  struct stat st {};
  void *p = MAP_FAILED;
  if (fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) >= min_size)
    p = mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) return;
  base_ = static_cast<unsigned char *>(p);
  size_ = static_cast<std::size_t>(st.st_size);
}

PublishedObject::~PublishedObject() {
  if (base_ != nullptr) munmap(base_, size_);
}

void PublishedObject::remove() const {
  shm_unlink(name_.c_str());
}

} // namespace velmora::os
