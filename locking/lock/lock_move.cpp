// Moving the record locks of one group to another when a dynamic file's
// split or merge or a B-tree split moves their records: every lock of the
// file in the old group whose record now belongs to the new group (a
// dynamic file: its stored hash value maps there; a B-tree file: the
// split's boundary routes its key there) is copied out of the old section
// (a long B-tree key with its continuation entries), filed in the new
// section (with its owner list) and then taken out of the old one. No two section semaphores are ever held at
// once. A lock given up between the copy and the removal is taken out of
// the new section again, so it never reappears; room in the new group-lock
// section is waited for a bounded time, since the caller holds the file's
// header latch and two group latches meanwhile.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "lock_tables.h"
#include "velmora/fdesc.h"
#include "velmora/overflow.h"

extern "C" {
extern unsigned char *DBshmseg;
}

using namespace velmora::lk;

namespace {

constexpr int kRoomTries = 200; // 10 ms apart: two seconds at most
constexpr int kMoved = 0, kNoMemory = 1, kTooMany = -14, kNoRoom = -17, kNoNodes = -19;
constexpr int kWaitRoom = 2; // internal: no group-lock entry to spare yet

struct Owner {
  int32_t value, pid;
};
// One lock: its entry, the continuation entries of a long B-tree key, and
// the owners of a shared lock.
struct Copied {
  std::vector<unsigned char> entry;
  std::vector<std::vector<unsigned char>> continuations;
  std::vector<Owner> owners;
  size_t entries() const { return 1 + continuations.size(); }
};

velmora::lk::LeafRouter &leaf_router() {
  static velmora::lk::LeafRouter route = nullptr;
  return route;
}

// The record ID a B-tree lock entry (and its continuation entries) was
// made for. Without the long-ID flag an entry holds the digest of the ID
// from its place on (the first 63 bytes as they are, then the XOR of the
// rest): the first entry's digest covers the ID from byte 0, each
// continuation's from byte 63 + 64 (k - 1). The byte each digest's last
// place stands for is its XOR with the XOR of the next digest's bytes; the
// last digest holds its bytes as they are. Trailing NUL bytes cannot be
// told from the padding.
std::string lock_key(const unsigned char *e, const std::vector<std::vector<unsigned char>> &conts) {
  if (long_ids()) return std::string(reinterpret_cast<const char *>(e + RL_ID), size_t(i32(e, RL_IDLEN)));
  auto digest = [&](size_t k) { return k == 0 ? e + RL_DIGEST : conts[k - 1].data() + RL_DIGEST; };
  auto xor_of = [](const unsigned char *d) {
    unsigned char x = 0;
    for (int i = 0; i < kDigest; ++i)
      x ^= d[i];
    return x;
  };
  const size_t n = conts.size();
  std::string key;
  for (size_t k = 0; k < n; ++k) {
    const unsigned char *d = digest(k);
    key.append(reinterpret_cast<const char *>(d), kDigest - 1);
    if (k > 0) key.push_back(static_cast<char>(d[kDigest - 1] ^ xor_of(digest(k + 1))));
  }
  const unsigned char *last = digest(n);
  int len = kDigest;
  while (len > 0 && last[len - 1] == 0)
    --len;
  key.append(reinterpret_cast<const char *>(last), size_t(len));
  return key;
}

// Whether the lock belongs to the new group now.
bool moves(fdesc *f, const unsigned char *e, const std::vector<std::vector<unsigned char>> &conts, int64_t newgrp) {
  if (f->fd_type == 30) {
    const auto h = static_cast<uint64_t>(i64(e, RL_COUNT));
    const int64_t saved = f->fd_hash;
    const int64_t g = velmora::lk::dynamic_groups().group_of_hash(f, h);
    f->fd_hash = saved;
    return g == newgrp;
  }
  std::string key = lock_key(e, conts);
  return leaf_router()(f, static_cast<int>(key.size()), reinterpret_cast<unsigned char *>(key.data())) == newgrp;
}

bool same_file(const unsigned char *e, const fdesc *f) {
  return u32(e, RL_INODE) == f->fd_ino && u32(e, RL_DEV) == f->fd_dev;
}

bool same_key(const unsigned char *a, const unsigned char *b) {
  const int E = entry_size();
  return std::memcmp(a + RL_DIGEST, b + RL_DIGEST, size_t(E - RL_DIGEST)) == 0;
}

// Whether entry k of section r, with the continuation entries after it, is
// the copied lock.
bool same_lock(int r, int k, const Copied &c) {
  if (!same_key(record_entry(r, k), c.entry.data())) return false;
  for (size_t j = 0; j < c.continuations.size(); ++j) {
    const int at = k + 1 + static_cast<int>(j);
    if (at >= RUCHUNK) return false;
    const unsigned char *e = record_entry(r, at);
    if (i64(e, RL_GROUP) != kContinuationGroup || !same_key(e, c.continuations[j].data())) return false;
  }
  return true;
}


class Section {
public:
  explicit Section(int r) : sem_(_FSEMNUM + r) { ok_ = sem_take(sem_) == 0; }
  ~Section() {
    if (ok_) sem_give(sem_);
  }
  Section(const Section &) = delete;
  Section &operator=(const Section &) = delete;
  bool ok() const { return ok_; }

private:
  int sem_;
  bool ok_;
};

int first_free(int r) {
  for (int k = 0; k < RUCHUNK; ++k)
    if (!entry_used(record_entry(r, k))) return k;
  return -1;
}

// Removes entry i of section r with its owners.
void drop_entry(int r, int i, unsigned char *g) {
  unsigned char *e = record_entry(r, i);
  if (!(u32(e, RL_STATE) & kReadU) && (u32(e, RL_STATE) & 0x7FFF) != 0)
    DBlist_drop(record_list(r), i32(e, RL_OWNER));
  remove_record(r, i, g);
}

// Files the copied locks in section t under its semaphore: kMoved, a
// failure result, or kWaitRoom when the group-lock section has no entry to
// spare. With flag 1 only says whether they would fit.
int file_copies(fdesc *fd, int t, int64_t newgrp, const std::vector<Copied> &moved, size_t owners, int flag) {
  const size_t E = size_t(entry_size());
  Section sec(t);
  if (!sec.ok()) return kNoMemory;
  unsigned char *g = find_group(t, fd, newgrp);
  if (g == nullptr) return kWaitRoom;
  size_t entries = 0;
  for (const Copied &c : moved)
    entries += c.entries();
  const int at = first_free(t);
  if (at < 0 || size_t(at) + entries > size_t(RUCHUNK)) return kNoRoom;
  if (flag == 1) return kMoved;
  const unsigned count = group_free(g) ? 0u : u16(g, GL_IN);
  if (count + moved.size() > kCountMax) return kTooMany;
  if (owners > 0 && DBlist_space(record_list(t), static_cast<int>(owners) - 1) != 1) return kNoNodes;
  if (group_free(g)) {
    group_fill(g, fd, newgrp);
    put<int32_t>(g, GL_OWNER, i32(moved.front().entry.data(), RL_OWNER));
  }
  // The group counts its locks; continuation entries are not locks.
  put<uint16_t>(g, GL_IN, static_cast<uint16_t>(u16(g, GL_IN) + moved.size()));
  int next = at;
  for (const Copied &c : moved) {
    unsigned char *e = record_entry(t, next++);
    std::memcpy(e, c.entry.data(), E);
    put<int64_t>(e, RL_GROUP, newgrp);
    int head = 0;
    for (const Owner &o : c.owners)
      head = DBlist_add(record_list(t), head, o.value, o.pid);
    if (!c.owners.empty()) put<int32_t>(e, RL_OWNER, head);
    for (const auto &cont : c.continuations)
      std::memcpy(record_entry(t, next++), cont.data(), E);
  }
  return kMoved;
}

} // namespace

void velmora::lk::install_leaf_router(LeafRouter route) {
  leaf_router() = route;
}

namespace {
velmora::lk::DynamicGroups &groups_hook() {
  static velmora::lk::DynamicGroups groups{nullptr, nullptr};
  return groups;
}
} // namespace

void velmora::lk::install_dynamic_groups(const DynamicGroups &groups) {
  groups_hook() = groups;
}

const velmora::lk::DynamicGroups &velmora::lk::dynamic_groups() {
  return groups_hook();
}

extern "C" KQ_EXPORT int DBmovelock(fdesc *fd, uint64_t oldgrp, uint64_t newgrp, int flag) {
  const bool btree = fd->fd_type == 25 && leaf_router() != nullptr;
  const bool dynamic = fd->fd_type == 30 && dynamic_groups().group_of_hash != nullptr;
  if (!DBshmseg || _USEMNUM <= 0 || (!dynamic && !btree)) return kMoved;
  const int s = record_section(fd, static_cast<int64_t>(oldgrp));
  const int t = record_section(fd, static_cast<int64_t>(newgrp));
  if (TRACElock != 0) {
    if (char *slot = TRACEentry()) {
      char o[24], n[24];
      std::snprintf(o, sizeof o, "%llx", static_cast<unsigned long long>(oldgrp));
      std::snprintf(n, sizeof n, "%llx", static_cast<unsigned long long>(newgrp));
      std::snprintf(slot, 100, "C   DBmovelock  oldgrp %15s newgrp %15s flag = %d", o, n, flag);
    }
  }
  Critical critical;
  std::vector<Copied> moved;
  const size_t E = size_t(entry_size());
  // Copy the locks that now belong to the new group.
  {
    Section sec(s);
    if (!sec.ok()) return kNoMemory;
    unsigned char *g = find_group(s, fd, static_cast<int64_t>(oldgrp));
    if (g == nullptr || group_free(g) || u16(g, GL_IN) == 0) return kMoved;
    for (int k = 0; k < RUCHUNK && entry_used(record_entry(s, k)); ++k) {
      unsigned char *e = record_entry(s, k);
      if (!same_file(e, fd) || i64(e, RL_GROUP) != static_cast<int64_t>(oldgrp)) continue;
      Copied c;
      if (btree && !long_ids()) {
        const int64_t n = i64(e, RL_COUNT);
        for (int64_t j = 1; j <= n && k + j < RUCHUNK; ++j) {
          const unsigned char *cont = record_entry(s, static_cast<int>(k + j));
          c.continuations.emplace_back(cont, cont + E);
        }
      }
      // A B-tree split asks before it knows its new node: every lock of
      // the node is counted as moving.
      const bool every = btree && flag == 1;
      if (!every && !moves(fd, e, c.continuations, static_cast<int64_t>(newgrp))) continue;
      c.entry.assign(e, e + E);
      const uint32_t state = u32(e, RL_STATE);
      if (!(state & kReadU) && (state & 0x7FFF) != 0) {
        int32_t v = 0, pid = 0;
        const int head = i32(e, RL_OWNER);
        if (DBlist_first(record_list(s), head, &v, &pid) > 0) {
          do
            c.owners.push_back({v, pid});
          while (DBlist_next(record_list(s), head, v, &v, &pid) > 0);
        }
      }
      moved.push_back(std::move(c));
    }
  }
  if (moved.empty()) return kMoved;
  size_t owners = 0;
  for (const Copied &c : moved)
    owners += c.owners.size();

  // File them in the new section; the wait for room in its group-lock
  // section sleeps with no semaphore held.
  for (int tries = 0;; ++tries) {
    const int r = file_copies(fd, t, static_cast<int64_t>(newgrp), moved, owners, flag);
    if (r != kWaitRoom) {
      if (r != kMoved || flag == 1) return r;
      break;
    }
    if (flag == 1 || tries >= kRoomTries) return kNoRoom;
    usleep(10 * 1000);
  }

  // Take them out of the old section, noting what was given up meanwhile:
  // a whole lock, or some owners of a shared one.
  struct Undo {
    const Copied *c;
    bool whole;
    std::vector<int32_t> owners; // owners no longer listed in the old section
  };
  std::vector<Undo> undo;
  {
    Section sec(s);
    if (!sec.ok()) return kMoved;
    unsigned char *g = find_group(s, fd, static_cast<int64_t>(oldgrp));
    for (const Copied &c : moved) {
      bool found = false;
      for (int k = 0; g && !group_free(g) && k < RUCHUNK && entry_used(record_entry(s, k)); ++k) {
        unsigned char *e = record_entry(s, k);
        if (!same_file(e, fd) || i64(e, RL_GROUP) != static_cast<int64_t>(oldgrp) || !same_lock(s, k, c))
          continue;
        Undo u{&c, false, {}};
        const uint32_t state = u32(e, RL_STATE);
        for (const Owner &o : c.owners)
          if ((state & kReadU) || DBlist_find(record_list(s), i32(e, RL_OWNER), o.value) != 1)
            u.owners.push_back(o.value);
        if (!u.owners.empty()) undo.push_back(std::move(u));
        drop_entry(s, k, g);
        found = true;
        break;
      }
      if (!found) undo.push_back(Undo{&c, true, {}});
    }
    if (g && !group_free(g) && group_empty(g)) remove_group(s, g);
  }
  if (undo.empty()) return kMoved;
  Section sec(t);
  if (!sec.ok()) return kMoved;
  unsigned char *g = find_group(t, fd, static_cast<int64_t>(newgrp));
  for (const Undo &u : undo)
    for (int k = 0; g && !group_free(g) && k < RUCHUNK && entry_used(record_entry(t, k)); ++k) {
      unsigned char *e = record_entry(t, k);
      if (!same_file(e, fd) || i64(e, RL_GROUP) != static_cast<int64_t>(newgrp) || !same_lock(t, k, *u.c))
        continue;
      if (u.whole || (u32(e, RL_STATE) & kReadU)) {
        drop_entry(t, k, g);
        break;
      }
      for (const int32_t owner : u.owners) {
        const int head = DBlist_delete(record_list(t), i32(e, RL_OWNER), owner);
        put<uint32_t>(e, RL_STATE, (u32(e, RL_STATE) & ~0x7FFFu) | ((u32(e, RL_STATE) & 0x7FFF) - 1));
        if (head <= 0 || (u32(e, RL_STATE) & 0x7FFF) == 0) {
          remove_record(t, k, g);
          break;
        }
        put<int32_t>(e, RL_OWNER, head);
      }
      break;
    }
  if (g && !group_free(g) && group_empty(g)) remove_group(t, g);
  return kMoved;
}
