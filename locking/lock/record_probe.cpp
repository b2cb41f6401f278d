// The record-lock probe: how a record and its file are locked and by whom,
// without taking or changing any lock. It reads the file-lock table and the
// record section under the record section's semaphore; for a dynamic file it
// first follows the record ID to the group it hashes to now, since a split
// or merge may have moved it.
#include "lock_tables.h"

#include "velmora/overflow.h"
#include "velmora/service.h"

#include <optional>

using namespace velmora::lk;

namespace {

// An owner as the probe reports it: the low 16 bits, negated for a network node.
int32_t shown(int32_t sig) {
  const int32_t low = sig & 0xFFFF;
  return (sig & 0x00FF0000) ? -low : low;
}

// The group a record ID of a dynamic file hashes to now, as the file layer
// places it (its hash routine and linear hashing). Nothing when the file
// layer gives no hash for the ID.
std::optional<int64_t> dynamic_group(fdesc *file, STR id) {
  const velmora::lk::DynamicGroups &groups = velmora::lk::dynamic_groups();
  uint64_t hash = 0;
  if (groups.hash_of_id == nullptr || !groups.hash_of_id(file, id, &hash)) return std::nullopt;
  return groups.group_of_hash(file, hash);
}

} // namespace

extern "C" KQ_EXPORT int32_t DBrecord_probe(fdesc *file, STR id_str, int64_t group, int32_t *owner) {
  *owner = 0;
  if (!DBshmseg || _USEMNUM <= 0) return 0;
  RecordId id;
  make_id(id, id_str);
  Critical critical;
  int r = record_section(file, group);
  int S = _FSEMNUM + r;
  if (sem_take(S) != 0) return 0;
  if (file->fd_type == 30) {
    for (;;) {
      const std::optional<int64_t> hashed = dynamic_group(file, id_str);
      if (!hashed) break;
      const int64_t now = *hashed;
      if (now != group) {
        sem_give(S);
        group = now;
        r = record_section(file, group);
        S = _FSEMNUM + r;
        sem_take(S);
        continue;
      }
      unsigned char *g = find_group(r, file, group);
      if (!g || group_free(g) || u16(g, GL_WR) == 0 || i32(g, GL_OWNER) == my_sig()) break;
      sem_give(S); // a writer is moving the group: let it finish
      sem_take(S);
    }
  }
  int32_t result = 0;
  if (unsigned char *fl = find_file_lock(file)) {
    const uint32_t mode = u32(fl, FL_MODE) & LK_FMODE_MASK;
    if (mode == LK_FS) {
      const int s = static_cast<int>(file->fd_ino % static_cast<uint32_t>(_FSEMNUM));
      const int head = static_cast<int>(u32(fl, FL_OWNER));
      if (DBlist_find(file_list(s), head, my_sig()) == 1) {
        *owner = shown(my_sig());
        result = static_cast<int32_t>(0x80010000u);
      } else {
        int32_t first = 0, pid = 0;
        DBlist_first(file_list(s), head, &first, &pid);
        *owner = shown(first);
        result = static_cast<int32_t>(0x80000000u);
      }
    } else if (mode) {
      *owner = shown(i32(fl, FL_OWNER));
      result = static_cast<int32_t>(mode | (i32(fl, FL_OWNER) == my_sig() ? 0x10000u : 0u));
    }
  }
  for (int i = 0; i < RUCHUNK && entry_used(record_entry(r, i)); ++i) {
    if (!entry_matches(r, i, file, group, id)) continue;
    unsigned char *e = record_entry(r, i);
    if ((u32(e, RL_STATE) & 0x7FFF) == 0) {
      *owner = shown(i32(e, RL_OWNER));
      const bool mine = i32(e, RL_OWNER) == my_sig();
      sem_give(S);
      return result | (mine ? 0x2001 : 0x2000);
    }
    unsigned char *list = record_list(r);
    const int head = static_cast<int>(u32(e, RL_OWNER));
    if (DBlist_find(list, head, my_sig()) == 1) {
      *owner = shown(my_sig());
      sem_give(S);
      return result | 0x1001;
    }
    int32_t first = 0, pid = 0;
    DBlist_first(list, head, &first, &pid);
    *owner = shown(first);
    sem_give(S);
    return result | 0x1000;
  }
  sem_give(S);
  return result;
}
