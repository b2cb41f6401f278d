// Named mutexes: recursive shared locks (velmora/shared_lock.h) kept in the
// namespace's control table under their names (open addressing on a hash of
// the name; entries live as long as the namespace).
#include "ipc_table.h"

#include "velmora/kqos.h"
#include "velmora/named_mutex_native.h"

#include <cerrno>
#include <cstring>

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

SharedLock *lock_of(void *record) {
  return &static_cast<detail::MutexRecord *>(record)->lock;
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
    r.lock.init();
    std::memset(r.name, 0, sizeof r.name);
    std::memcpy(r.name, name.data(), name.size());
    // Taken before the record is published, so that the creator owns it
    // before anyone else can find it.
    if (initial_owner) r.lock.try_take();
    r.state = 2;
    return std::make_unique<NamedMutex>(name, &r);
  }
  errno = ENOSPC;
  return nullptr;
}

WaitResult NamedMutex::wait(int timeout_ms) {
  return lock_of(record_)->take(timeout_ms);
}

bool NamedMutex::release() {
  return lock_of(record_)->give();
}

SharedLock *native_lock(NamedMutex *m) {
  // Found again by its name: records stay where they were made for the
  // life of the namespace.
  const std::string &name = m->name();
  detail::CtlLock lock;
  detail::CtlTable *t = detail::ctl();
  const uint32_t start = name_hash(name) % detail::kMaxMutexes;
  for (int probe = 0; probe < detail::kMaxMutexes; ++probe) {
    detail::MutexRecord &r = t->mutexes[(start + probe) % detail::kMaxMutexes];
    if (r.state != 2) return nullptr;
    if (name == r.name) return &r.lock;
  }
  return nullptr;
}

} // namespace velmora::os
