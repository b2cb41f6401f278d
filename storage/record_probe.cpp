// The record probe: whether a record exists, answered in the status word.
//
// It runs the layers of the read (remote file, part choice, the
// pre-operation check and the refusal of IDs no record can have, the
// transaction cache, the NLS form of the ID) and then looks the record up
// by file type. A directory-file record exists when its file, named by the
// same mapping as the read and the delete use, can be read. A hashed or
// dynamic file is looked up through the read by type (group latch, the
// re-hash of a dynamic file under the latch, the follow of a resized
// file), whose copy of the record is dropped; only 0 and 1 are answers, any
// failure leaves 1.
#include <cstring>

#include "read_steps.h"
#include "storage_internal.h"
#include "velmora/btree.h"
#include "velmora/dbread.h"
#include "velmora/dirfile.h"
#include "velmora/file_observers.h"
#include "velmora/file_services.h"
#include "velmora/kqlock.h"
#include "velmora/nlstext.h"
#include "velmora/remote_files.h"

extern "C" {
KQ_EXPORT STR DBprobe_key = {0, nullptr};
}

namespace velmora::storage {
namespace {

// The part of a partitioned file that holds the ID; null with status 21
// (no whole-number part) or 37 (no such part).
fdesc *probe_part(fdesc *fd, STR id, int *status) {
  *status = 21;
  std::int32_t whole = 0;
  if (!part_number(fd->fd_dfalg, id, &whole)) return nullptr;
  if (fdesc *part = part_descriptor(fd, whole)) return part;
  *status = 37;
  return nullptr;
}

constexpr int kProbeOperation = 6;

// Clears the operation code when the probe ends.
struct ProbeEnd {
  ~ProbeEnd() { DBcurop = 0; }
};

} // namespace
} // namespace velmora::storage

using namespace velmora::storage;

extern "C" {

KQ_EXPORT STR DBprobe_hashed(fdesc *fd, STR id, int *status) {
  const STR saved_key = DBread_key;
  DBread_key = DBprobe_key;
  int found = 1;
  STR rec = fd->fd_type == 30         ? DBread_t30(fd, id, &found, nullptr)
            : fd->fd_type == FT_BTREE ? DBread_t25(fd, id, &found)
                                      : DBread_hashed(fd, id, &found, nullptr);
  KQfree(rec.data);
  DBread_key = saved_key;
  *status = found == 0 ? 0 : 1;
  return STR{0, nullptr};
}

KQ_EXPORT STR DBprobe(fdesc *fd, STR id, int *status) {
  const STR none{0, nullptr};
  ProbeEnd end;
  DBcurop = kProbeOperation;
  DBprobe_key = id;
  if (remote_file(fd)) return velmora::remote::ops().netDBprobe(fd, id, status);
  if (fd->fd_type == FT_PARTITIONED) {
    fdesc *part = probe_part(fd, id, status);
    if (part == nullptr) return none;
    fd = part;
  }
  *status = 1;
  if (DBpreupd(fd, id, DBP_READ) != 0 || bad_record_id(id)) return none;
  count_file_stat(fd, kStatRead);
  if (TX_active != nullptr) {
    int served = 0;
    int tx_status = 1;
    STR rec =
        velmora::observers::transaction_cache().read(fd, id.length, id.data, &tx_status, LK_READ, &served, 0);
    KQfree(rec.data);
    if (served) {
      *status = (tx_status & 1) ? 1 : 0;
      return none;
    }
  }
  const bool dir = fd->fd_type == FT_DIRECTORY || fd->fd_type == FT_DIRECTORY_OS;
  if (dir) {
    // The name goes through the read's own mapping (the ID as given, then
    // the operating-system name map), so a probe finds what a read finds.
    *status = probe_dir_record(fd, id, DBprobe_key);
    return none;
  }
  STR stored{0, nullptr};
  if (NLSon && fd->fd_mapout != nullptr) {
    if (!stored_id(fd, id, &stored, status)) return none;
    id = stored;
  }
  DBprobe_hashed(fd, id, status);
  KQfree(stored.data);
  return none;
}
}
