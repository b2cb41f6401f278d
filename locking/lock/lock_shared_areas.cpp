// The small shared structures the lock tables are built from: owner lists
// (arrays of 12-byte nodes with a free chain), waiter tables (40-byte slots
// that the lock daemon reads) and the record-ID digest. The callers hold the
// section semaphore that guards a list; waiter slots are claimed and freed
// with atomic operations on their status word, because a request registers
// in a file section's table while it holds a record section's semaphore.
#include "lock_tables.h"

#include <cstdio>
#include <cstring>
#include "velmora/output_buffer.h"

using namespace velmora::lk;

namespace {

unsigned char *node(unsigned char *list, int i) {
  return list + size_t(i) * LN_SIZE;
}
uint16_t status(unsigned char *list, int i) {
  return u16(node(list, i), LN_STATUS);
}
uint16_t link(unsigned char *list, int i) {
  return u16(node(list, i), LN_LINK);
}
int last_index(unsigned char *list) {
  return u16(list, LH_LAST);
}
bool magic_ok(unsigned char *list) {
  return u16(list, LH_MAGIC) == kListMagic;
}

// Takes the first node of the free chain (0 when none).
int take_free(unsigned char *list) {
  int n = u16(list, LH_FREE);
  if (n == 0) return 0;
  put<uint16_t>(list, LH_FREE, link(list, n));
  return n;
}

// Takes a free node and fills it as the end of a chain (no link) with the
// given status (2 a list head, 1 a member), value and owner; 0 when none is
// free.
int take_node(unsigned char *list, uint16_t node_status, int32_t value, int32_t pid) {
  int n = take_free(list);
  if (n == 0) return 0;
  unsigned char *p = node(list, n);
  put<uint16_t>(p, LN_STATUS, node_status);
  put<uint16_t>(p, LN_LINK, 0);
  put<int32_t>(p, LN_VALUE, value);
  put<int32_t>(p, LN_PID, pid);
  return n;
}

void free_node(unsigned char *list, int n) {
  unsigned char *p = node(list, n);
  put<uint16_t>(p, LN_STATUS, 0);
  put<int32_t>(p, LN_VALUE, 0);
  put<int32_t>(p, LN_PID, 0);
  put<uint16_t>(p, LN_LINK, u16(list, LH_FREE));
  put<uint16_t>(list, LH_FREE, static_cast<uint16_t>(n));
}

// A head that names a list: -1 for a wrong magic or a bad head.
int check_head(unsigned char *list, int head) {
  if (!magic_ok(list) || head < 1 || head > last_index(list) || status(list, head) != 2) return -1;
  return 0;
}

uint32_t *word_ptr(unsigned char *p, uint32_t off) {
  return reinterpret_cast<uint32_t *>(p + off);
}

} // namespace

extern "C" KQ_EXPORT void DBlist_init(unsigned char *area, int count) {
  std::memset(area, 0, size_t(count) * LN_SIZE);
  put<uint16_t>(area, LH_MAGIC, kListMagic);
  put<uint16_t>(area, LH_FREE, count > 1 ? 1 : 0);
  put<uint16_t>(area, LH_LAST, static_cast<uint16_t>(count - 1));
  for (int i = 1; i < count; ++i)
    put<uint16_t>(node(area, i), LN_LINK, static_cast<uint16_t>(i + 1 < count ? i + 1 : 0));
}

extern "C" KQ_EXPORT int DBlist_add(unsigned char *list, int head, int32_t value, int32_t pid) {
  if (!magic_ok(list) || head < 0 || head > last_index(list)) return -1;
  if (head == 0) {
    int n = take_node(list, 2, value, pid);
    return n == 0 ? -2 : n;
  }
  int tail = head;
  for (int i = head; i != 0; i = link(list, i)) {
    if (i32(node(list, i), LN_VALUE) == value) return -3;
    tail = i;
  }
  int n = take_node(list, 1, value, pid);
  if (n == 0) return -2;
  put<uint16_t>(node(list, tail), LN_LINK, static_cast<uint16_t>(n));
  return head;
}

extern "C" KQ_EXPORT int DBlist_delete(unsigned char *list, int head, int32_t value) {
  if (!magic_ok(list)) {
    std::fputs("! = LIST_MAGIC\n", velmora::error_output());
    return -1;
  }
  if (head < 1 || head > last_index(list)) {
    std::fputs("start problems\n", velmora::error_output());
    return -1;
  }
  if (status(list, head) != 2) {
    std::fputs("! = LIST_HEAD\n", velmora::error_output());
    return -1;
  }
  if (i32(node(list, head), LN_VALUE) == value) {
    int next = link(list, head);
    free_node(list, head);
    if (next) put<uint16_t>(node(list, next), LN_STATUS, 2);
    return next;
  }
  for (int prev = head, i = link(list, head); i != 0; prev = i, i = link(list, i)) {
    if (i32(node(list, i), LN_VALUE) == value) {
      put<uint16_t>(node(list, prev), LN_LINK, link(list, i));
      free_node(list, i);
      return head;
    }
  }
  return -1;
}

extern "C" KQ_EXPORT int DBlist_find(unsigned char *list, int head, int32_t value) {
  if (check_head(list, head)) return -1;
  for (int i = head; i != 0; i = link(list, i))
    if (i32(node(list, i), LN_VALUE) == value) return 1;
  return 0;
}

extern "C" KQ_EXPORT int DBlist_first(unsigned char *list, int head, int32_t *value, int32_t *pid) {
  if (check_head(list, head)) return -1;
  *value = i32(node(list, head), LN_VALUE);
  *pid = i32(node(list, head), LN_PID);
  return 1;
}

extern "C" KQ_EXPORT int DBlist_next(unsigned char *list, int head, int32_t value, int32_t *next_value,
                                     int32_t *pid) {
  if (check_head(list, head)) return -1;
  for (int i = head; i != 0; i = link(list, i)) {
    if (i32(node(list, i), LN_VALUE) != value) continue;
    int n = link(list, i);
    if (n == 0) return 0;
    *next_value = i32(node(list, n), LN_VALUE);
    *pid = i32(node(list, n), LN_PID);
    return 1;
  }
  return 0;
}

extern "C" KQ_EXPORT int DBlist_drop(unsigned char *list, int head) {
  if (check_head(list, head)) return -1;
  for (int i = head; i != 0;) {
    int next = link(list, i);
    free_node(list, i);
    i = next;
  }
  return 0;
}

extern "C" KQ_EXPORT int DBlist_space(unsigned char *list, int n) {
  if (!magic_ok(list)) return -1;
  int count = 0;
  for (int i = u16(list, LH_FREE); i != 0 && count <= n; i = link(list, i))
    ++count;
  return count > n ? 1 : 0;
}

extern "C" KQ_EXPORT void DBlist_dump(unsigned char *list, int verbose) {
  if (verbose > 1) {
    std::printf("Free list starts at %d\n", u16(list, LH_FREE));
    for (int i = u16(list, LH_FREE); i != 0; i = link(list, i))
      std::printf("Current %d next %d status %s\n", i, link(list, i), status(list, i) ? "IN_USE" : "free");
  }
  std::printf("\nIn use nodes are:\n");
  for (int i = 1; i <= last_index(list); ++i) {
    unsigned char *p = node(list, i);
    if (i32(p, LN_VALUE) == 0) continue;
    const char *name = "invalid";
    switch (status(list, i)) {
    case 0:
      name = "free";
      break;
    case 1:
      name = "in_use";
      break;
    case 2:
      name = "head of list";
      break;
    case 4:
      name = "deadlock";
      break;
    case 8:
      name = "ready";
      break;
    }
    std::printf("Node %d, Value %d, Pid %d, Link %d, Status %s\n", i, i32(p, LN_VALUE), i32(p, LN_PID),
                link(list, i), name);
  }
}

extern "C" KQ_EXPORT void DBwait_init(unsigned char *area, int count) {
  std::memset(area, 0, size_t(count) * WT_SIZE);
  put<uint32_t>(area, WH_COUNT, static_cast<uint32_t>(count));
  put<uint32_t>(area, WH_TWO, 2);
}

extern "C" KQ_EXPORT int DBwait_add(unsigned char *table, int32_t waiter_sig, int32_t waiter_pid,
                                    int32_t owner_sig, int32_t owner_pid, int32_t kind, uint32_t inode,
                                    uint32_t device, uint32_t group_low, uint32_t group_high) {
  const int n = static_cast<int>(u32(table, WH_COUNT));
  for (int i = 1; i < n; ++i) {
    unsigned char *s = table + size_t(i) * WT_SIZE;
    uint32_t expected = 0;
    // Claim the slot with a busy mark so that a reader never sees half a slot.
    if (!__atomic_compare_exchange_n(word_ptr(s, WT_STATUS), &expected, 2u, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_RELAXED))
      continue;
    put<int32_t>(s, WT_WPID, waiter_pid);
    put<int32_t>(s, WT_OPID, owner_pid);
    put<int32_t>(s, WT_WSIG, waiter_sig);
    put<int32_t>(s, WT_OSIG, owner_sig);
    put<uint32_t>(s, WT_DEV, device);
    put<uint32_t>(s, WT_INODE, inode);
    put<uint32_t>(s, WT_GROUP, group_low);
    put<uint32_t>(s, WT_GROUP + 4, group_high);
    put<int32_t>(s, WT_KIND, static_cast<int16_t>(kind)); // a 16-bit kind widened with its sign
    __atomic_add_fetch(word_ptr(table, WH_INUSE), 1u, __ATOMIC_ACQ_REL);
    __atomic_store_n(word_ptr(s, WT_STATUS), 1u, __ATOMIC_RELEASE);
    return i;
  }
  return -1;
}

extern "C" KQ_EXPORT int DBwait_remove(unsigned char *table, int slot) {
  if (slot <= 0) return -1;
  unsigned char *s = table + size_t(slot) * WT_SIZE;
  __atomic_store_n(word_ptr(s, WT_STATUS), 2u, __ATOMIC_RELEASE);
  std::memset(s, 0, WT_STATUS);
  uint32_t *inuse = word_ptr(table, WH_INUSE);
  uint32_t cur = __atomic_load_n(inuse, __ATOMIC_ACQUIRE);
  while (cur > 0 &&
         !__atomic_compare_exchange_n(inuse, &cur, cur - 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
  }
  __atomic_store_n(word_ptr(s, WT_STATUS), 0u, __ATOMIC_RELEASE);
  return 0;
}

extern "C" KQ_EXPORT void DBwait_dump(unsigned char *table) {
  std::printf("\nIn use nodes are:\n");
  const int n = static_cast<int>(u32(table, WH_COUNT));
  for (int i = 1; i < n; ++i) {
    unsigned char *s = table + size_t(i) * WT_SIZE;
    if (u32(s, WT_STATUS) != 1) continue;
    std::printf(
        "Node %d, Waiter_Pid = %d, Waiter_Sig = %ld, Owner_Pid = %d,\nOwner_sig = %ld, Lock_inode = %d, "
        "Lock_dev = %ld,\nLock_group = %lld, lock_type = %d, lock_status = %d\n",
        i, i32(s, WT_WPID), static_cast<long>(i32(s, WT_WSIG)), i32(s, WT_OPID),
        static_cast<long>(i32(s, WT_OSIG)), i32(s, WT_INODE), static_cast<long>(u32(s, WT_DEV)),
        static_cast<long long>(i64(s, WT_GROUP)), i32(s, WT_KIND), i32(s, WT_STATUS));
  }
}

extern "C" KQ_EXPORT void DBkey_digest(int length, const unsigned char *id, unsigned char *out) {
  key_digest(length, id, out);
}
