// Shared segments by key, mapped at fixed addresses, and the fixed-address
// regions that keep those addresses free in every process.
#include "ipc_table.h"

#include "velmora/kqos.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <map>
#include <vector>

namespace velmora::os {
namespace {

// A segment this process has got. Its descriptor is open, and holds a
// shared flock that marks the segment as in use, from segment_get until the
// last mapping of it is detached; an attach after that opens it again.
struct LocalSegment {
  uint32_t key = 0;
  int fd = -1;
  uint32_t size = 0;
  int maps = 0;       // mappings of it made through this id
  bool valid = false; // false once removed or forgotten
};

// Never destroyed: a process that exits still attached unmaps its segments
// after the static objects are gone.
std::vector<LocalSegment> &g_segments = *new std::vector<LocalSegment>; // indexed by segment id
std::map<void *, std::pair<uint32_t, int>> &g_maps =
    *new std::map<void *, std::pair<uint32_t, int>>; // base -> (size, id)

std::string segment_name(uint32_t key) {
  char what[16];
  std::snprintf(what, sizeof what, "k%08X", key);
  return ipc_object_name(what);
}

detail::SegmentRecord *find_record(uint32_t key) {
  for (auto &r : detail::ctl()->segments())
    if (r.in_use && r.key == key) return &r;
  return nullptr;
}

detail::SegmentRecord *free_record() {
  for (auto &r : detail::ctl()->segments())
    if (!r.in_use) return &r;
  return nullptr;
}

LocalSegment *local(int id) {
  if (id < 0 || static_cast<size_t>(id) >= g_segments.size() || !g_segments[id].valid) {
    errno = EINVAL;
    return nullptr;
  }
  return &g_segments[id];
}

// Marks the segment behind fd as in use by this process (see LocalSegment).
// Never waits: an exclusive hold is taken only under the table's lock,
// which the caller holds.
void hold(int fd) {
  while (flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EINTR) {
  }
}

// Whether a live process (this one included) holds the segment behind name:
// the probe takes, and at once gives back, an exclusive hold. False also
// when the object is gone.
bool held_by_anyone(const std::string &name) {
  const int fd = shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return errno != ENOENT;
  int rc;
  while ((rc = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  const bool held = rc != 0;
  close(fd);
  return held;
}

// Runs `use` on the shared record of a segment this process has open, with
// the control area locked; false (errno EINVAL) when the segment is unknown
// here or its record is gone.
template <class Use> bool with_record(int id, Use use) {
  LocalSegment *s = local(id);
  if (!s) return false;
  detail::CtlLock lock;
  detail::SegmentRecord *rec = find_record(s->key);
  if (!rec) {
    errno = EINVAL;
    return false;
  }
  use(*rec);
  return true;
}

} // namespace

namespace detail {
// Closes this process's segment descriptors (the namespace is being left).
void segments_forget_all() {
  for (auto &s : g_segments)
    if (s.fd >= 0) close(s.fd);
  g_segments.clear();
  g_maps.clear();
}

int segments_reclaim() {
  int freed = 0;
  for (auto &r : ctl()->segments()) {
    if (!r.in_use || (r.flags & kSegmentTransient) == 0) continue;
    if (process_alive_since(r.creator_pid, r.creator_start)) continue;
    const std::string name = segment_name(r.key);
    if (held_by_anyone(name)) continue;
    shm_unlink(name.c_str());
    r = SegmentRecord{};
    ++freed;
  }
  return freed;
}
} // namespace detail

uint32_t region_address(int slot) {
  if (slot < 0 || slot >= kRegionSlots || !detail::ctl()) return 0;
  return detail::ctl()->regions[slot];
}

void set_region_address(int slot, uint32_t address) {
  if (slot < 0 || slot >= kRegionSlots || !detail::ctl()) return;
  detail::CtlLock lock;
  detail::ctl()->regions[slot] = address;
}

bool reserve_region(uint32_t address, uint32_t size) {
  void *want = reinterpret_cast<void *>(static_cast<uintptr_t>(address));
  void *p =
      mmap(want, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (p == MAP_FAILED) return false;
  if (p != want) { // a kernel that ignores the flag placed it elsewhere
    munmap(p, size);
    errno = EEXIST;
    return false;
  }
  return true;
}

void release_region(uint32_t address, uint32_t size) {
  if (address) munmap(reinterpret_cast<void *>(static_cast<uintptr_t>(address)), size);
}

int segment_get(uint32_t key, uint32_t size, SegmentMode mode, bool *created, const SecurityAttributes &sa) {
  if (created) *created = false;
  if (!ipc_join(sa)) return -1;
  detail::CtlLock lock;
  const std::string name = segment_name(key);
  int fd = -1;
  bool made = false;
  if (mode != SegmentMode::Open) {
    fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, sa.mode);
    if (fd >= 0)
      made = true;
    else if (errno != EEXIST || mode == SegmentMode::Create)
      return -1;
  }
  if (fd < 0) {
    fd = shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) return -1; // errno ENOENT when missing
  }
  struct stat st {};
  if (made) {
    if (size == 0 || fchmod(fd, sa.mode) != 0 ||
        (sa.group != static_cast<gid_t>(-1) && fchown(fd, static_cast<uid_t>(-1), sa.group) != 0) ||
        ftruncate(fd, size) != 0) {
      int e = size == 0 ? EINVAL : errno;
      shm_unlink(name.c_str());
      close(fd);
      errno = e;
      return -1;
    }
    detail::SegmentRecord *rec = find_record(key);
    if (!rec) rec = free_record();
    // A full table first gives up the records of segments that the ended
    // processes which used them left behind.
    if (!rec && detail::segments_reclaim() > 0) rec = free_record();
    if (!rec) {
      shm_unlink(name.c_str());
      close(fd);
      errno = ENOSPC;
      return -1;
    }
    const pid_t me = getpid();
    *rec = detail::SegmentRecord{.in_use = 1,
                                 .key = key,
                                 .size = size,
                                 .creator_pid = me,
                                 .creator_uid = getuid(),
                                 .owner_uid = getuid(),
                                 .created = static_cast<uint32_t>(time(nullptr)),
                                 .attaches = 0,
                                 .creator_start = process_start_ticks(me),
                                 .flags = 0,
                                 .pad = 0};
  } else {
    if (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < size) {
      close(fd);
      errno = EINVAL;
      return -1;
    }
    size = static_cast<uint32_t>(st.st_size);
  }
  if (created) *created = made;
  hold(fd);
  g_segments.push_back(LocalSegment{key, fd, size, 0, true});
  return static_cast<int>(g_segments.size() - 1);
}

void *segment_attach(int id, uint32_t address, bool writable) {
  LocalSegment *s = local(id);
  if (!s) return nullptr;
  if (s->fd < 0) {
    // Detached before: opened, and held, again.
    detail::CtlLock lock;
    s->fd = shm_open(segment_name(s->key).c_str(), O_RDWR | O_CLOEXEC, 0);
    if (s->fd < 0) return nullptr;
    hold(s->fd);
  }
  void *want = reinterpret_cast<void *>(static_cast<uintptr_t>(address));
  int prot = PROT_READ | (writable ? PROT_WRITE : 0);
  void *p = mmap(want, s->size, prot, MAP_SHARED | (address ? MAP_FIXED_NOREPLACE : 0), s->fd, 0);
  if (p == MAP_FAILED) return nullptr;
  if (address && p != want) {
    munmap(p, s->size);
    errno = EEXIST;
    return nullptr;
  }
  g_maps[p] = {s->size, id};
  ++s->maps;
  detail::CtlLock lock;
  if (auto *rec = find_record(s->key)) ++rec->attaches;
  return p;
}

bool segment_detach(void *base) {
  auto it = g_maps.find(base);
  if (it == g_maps.end()) {
    errno = EINVAL;
    return false;
  }
  munmap(base, it->second.first);
  int id = it->second.second;
  g_maps.erase(it);
  if (LocalSegment *s = local(id)) {
    detail::CtlLock lock;
    if (auto *rec = find_record(s->key); rec && rec->attaches > 0) --rec->attaches;
    // The last mapping gone, the segment is no longer held by this process.
    if (s->maps > 0 && --s->maps == 0 && s->fd >= 0) {
      close(s->fd);
      s->fd = -1;
    }
  }
  return true;
}

bool segment_remove(int id) {
  LocalSegment *s = local(id);
  if (!s) return false;
  detail::CtlLock lock;
  if (shm_unlink(segment_name(s->key).c_str()) != 0) {
    errno = EINVAL;
    return false;
  }
  if (auto *rec = find_record(s->key)) *rec = detail::SegmentRecord{};
  if (s->fd >= 0) close(s->fd);
  s->fd = -1;
  s->valid = false;
  return true;
}

bool segment_set_transient(int id) {
  return with_record(id, [](detail::SegmentRecord &rec) { rec.flags |= detail::kSegmentTransient; });
}

bool segment_info(int id, SegmentInfo *info) {
  return with_record(id, [&](const detail::SegmentRecord &rec) {
    *info = SegmentInfo{rec.size,     rec.creator_pid, rec.key,      rec.creator_uid,
                        rec.attaches, rec.created,     rec.owner_uid};
  });
}

bool segment_set_owner(int id, uid_t owner) {
  return with_record(id, [&](detail::SegmentRecord &rec) { rec.owner_uid = owner; });
}

uint32_t segment_size(int id) {
  LocalSegment *s = local(id);
  return s ? s->size : 0;
}

} // namespace velmora::os
