// Named mutexes: robust, process-shared, recursive pthread mutexes kept in
// the namespace's control table under their names (open addressing on a
// hash of the name; entries live as long as the namespace).
#include "ipc_table.h"

#include "velmora/kqos.h"
#include "velmora/named_mutex_native.h"

#include <cerrno>
#include <cstring>
#include <ctime>

namespace velmora::os {
namespace {

uint32_t name_hash(const std::string &s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

pthread_mutex_t *mutex_of(void *record) {
  return &static_cast<detail::MutexRecord *>(record)->mutex;
}

} // namespace

std::unique_ptr<NamedMutex> NamedMutex::create(const std::string &name, bool initial_owner, bool *existed,
                                               const SecurityAttributes &sa) {
  if (existed) *existed = false;
  if (name.empty() || name.size() > static_cast<size_t>(detail::kMutexNameMax)) {
    errno = EINVAL;
    return nullptr;
  }
  if (!ipc_join(sa)) return nullptr;
  detail::CtlLock lock;
  detail::CtlTable *t = detail::ctl();
  uint32_t start = name_hash(name) % detail::kMaxMutexes;
  for (int probe = 0; probe < detail::kMaxMutexes; ++probe) {
    detail::MutexRecord &r = t->mutexes[(start + probe) % detail::kMaxMutexes];
    if (r.state == 2) {
      if (name == r.name) {
        if (existed) *existed = true;
        return std::make_unique<NamedMutex>(name, &r);
      }
      continue;
    }
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    int rc = pthread_mutex_init(&r.mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) {
      errno = rc;
      return nullptr;
    }
    std::memset(r.name, 0, sizeof r.name);
    std::memcpy(r.name, name.data(), name.size());
    // Taken before the record is published, so that the creator owns it
    // before anyone else can find it.
    if (initial_owner) pthread_mutex_lock(&r.mutex);
    r.state = 2;
    return std::make_unique<NamedMutex>(name, &r);
  }
  errno = ENOSPC;
  return nullptr;
}

WaitResult NamedMutex::wait(int timeout_ms) {
  pthread_mutex_t *m = mutex_of(record_);
  int rc;
  if (timeout_ms < 0) {
    rc = pthread_mutex_lock(m);
  } else if (timeout_ms == 0) {
    rc = pthread_mutex_trylock(m);
    if (rc == EBUSY) rc = ETIMEDOUT;
  } else {
    timespec abs{};
    clock_gettime(CLOCK_MONOTONIC, &abs);
    abs.tv_sec += timeout_ms / 1000;
    abs.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
    if (abs.tv_nsec >= 1000000000L) {
      abs.tv_sec += 1;
      abs.tv_nsec -= 1000000000L;
    }
    rc = pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &abs);
  }
  switch (rc) {
  case 0:
    return WaitResult::Signalled;
  case EOWNERDEAD:
    // The holder died holding it: we own it now; mark it usable again.
    pthread_mutex_consistent(m);
    return WaitResult::Abandoned;
  case ETIMEDOUT:
    return WaitResult::Timeout;
  default:
    errno = rc;
    return WaitResult::Failed;
  }
}

bool NamedMutex::release() {
  return pthread_mutex_unlock(mutex_of(record_)) == 0;
}

pthread_mutex_t *native_mutex(NamedMutex *m) {
  // Found again by its name: records stay where they were made for the
  // life of the namespace.
  const std::string &name = m->name();
  detail::CtlLock lock;
  detail::CtlTable *t = detail::ctl();
  const uint32_t start = name_hash(name) % detail::kMaxMutexes;
  for (int probe = 0; probe < detail::kMaxMutexes; ++probe) {
    detail::MutexRecord &r = t->mutexes[(start + probe) % detail::kMaxMutexes];
    if (r.state != 2) return nullptr;
    if (name == r.name) return &r.mutex;
  }
  return nullptr;
}

} // namespace velmora::os
