// The record-lock query: how one record of an open file is locked and by
// whom, without taking or changing a lock. It finds the part of a
// partitioned file that holds the record, checks that the record may be
// read, maps the ID to the file's stored form, finds the group that holds
// it and asks the record-lock probe.
#include "read_steps.h"
#include "velmora/dbhash.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/kqlock.h"
#include "velmora/remote_files.h"
#include "velmora/nlstext.h"

extern "C" int DBop_code; // the lock trace's operation word

namespace {
constexpr int kStatusRan = 3;
constexpr int kStatusNotWhole = 21;
constexpr int kStatusNoPart = 37;
} // namespace

extern "C" KQ_EXPORT int DBrecordlocked(fdesc *fd, STR id, int *owner, int *status) {
  int dummy_owner = 0, dummy_status = 0;
  if (!owner) owner = &dummy_owner;
  if (!status) status = &dummy_status;
  // A file on another host: its host answers.
  if (velmora::storage::remote_file(fd)) return velmora::remote::ops().netDBrecordlocked(fd, id, owner, status);
  if (fd->fd_type == 27) {
    int32_t part = 0;
    if (!velmora::storage::part_number(fd->fd_dfalg, id, &part)) {
      *status = kStatusNotWhole;
      return 0;
    }
    fdesc *p = velmora::storage::part_descriptor(fd, part);
    if (!p) {
      *status = kStatusNoPart;
      return 0;
    }
    fd = p;
    if (velmora::storage::remote_file(fd)) return velmora::remote::ops().netDBrecordlocked(fd, id, owner, status);
  } else if (fd->fd_partno != 0) {
    int32_t part = 0;
    if (!velmora::storage::part_number(fd->fd_partalg, id, &part)) {
      *status = kStatusNotWhole;
      return 0;
    }
    if (part != fd->fd_partno) {
      *status = kStatusNoPart;
      return 0;
    }
  }
  *status = kStatusRan;
  if (fd->fd_type == 41) return 0; // a view holds no records
  if (const int pre = DBpreupd(fd, id, 2); pre != 0) {
    *status = pre;
    DBop_code = 0;
    return 0;
  }
  STR mapped = id;
  if (NLSon && !velmora::storage::stored_id(fd, id, &mapped, status)) return 0;
  int64_t group = 0;
  bool found = true;
  switch (fd->fd_type) {
  case 1:
  case 19:
    group = 1;
    break;
  case 25: {
    // The record's leaf keys its lock: probed under the leaf's READ latch.
    int32_t who = 0;
    const int32_t result = velmora::storage::t25_probe_lock(fd, mapped, id, &who, &found);
    if (found) *owner = who;
    if (mapped.data != id.data) KQfree(mapped.data);
    return result;
  }
  case 30: {
    const DBhashfn fn = velmora::storage::t30_hash_routine(fd);
    if (!fn) {
      found = false;
      break;
    }
    const uint64_t h = fn(mapped.length, mapped.data);
    group = T30hash(fd, static_cast<uint32_t>(h), static_cast<uint32_t>(h >> 32));
    break;
  }
  default: {
    const DBhashfn fn = velmora::storage::hash_routine(fd->fd_type);
    if (!fn) {
      found = false;
      break;
    }
    group = DBhash(fd, fn(mapped.length, mapped.data));
  }
  }
  int32_t who = 0;
  const int32_t result = found ? DBrecord_probe(fd, id, group, &who) : 0;
  if (found) *owner = who;
  if (mapped.data != id.data) KQfree(mapped.data);
  return result;
}
