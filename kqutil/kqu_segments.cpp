// Shared segments (ordinals 3, 4, 5, 7, 8, 9) and the published
// fixed-address regions (36, 37), over the Linux layer's segments.
#include "kqu_internal.h"

#include "velmora/kqutil.h"

#include <unistd.h>

using namespace velmora;

extern "C" {

// These calls pass on to the Linux layer and turn its true or false into 0 or -1. A segment is
// obtained by key as an id, attached by that id and detached by its address. Calls that may create
// or join shared objects work out the access rights first and fail when those cannot be had.
KQ_EXPORT int kqu_shm_get(uint32_t key, uint32_t size, int mode, int *created) {
  os::SecurityAttributes sa;
  if (!kqu::security_attributes(&sa)) return -1;
  os::SegmentMode m = mode == 3 ? os::SegmentMode::Create
                      : mode == 2 ? os::SegmentMode::OpenOrCreate
                                  : os::SegmentMode::Open;
  bool made = false;
  int id = os::segment_get(key, size, m, &made, sa);
  if (created) *created = made ? 1 : 0;
  return id;
}

KQ_EXPORT void *kqu_shm_attach(int id, uint32_t address, int access) {
  // Access 1 passes false; every other value, 0 included, passes true.
  return os::segment_attach(id, address, access != 1);
}

KQ_EXPORT int kqu_shm_detach(void *base) { return os::segment_detach(base) ? 0 : -1; }

KQ_EXPORT int kqu_shm_remove(int id) { return os::segment_remove(id) ? 0 : -1; }

KQ_EXPORT int kqu_shm_info(int id, kqu_shm_info_rec *info) {
  os::SegmentInfo si;
  if (!info || !os::segment_info(id, &si)) return -1;
  info->w[0] = si.size;
  info->w[1] = static_cast<uint32_t>(si.creator_pid);
  info->w[2] = si.key;
  info->w[4] = si.creator_uid;
  info->w[5] = si.attaches;
  info->w[6] = si.created;
  info->w[7] = si.owner_uid;
  return 0;
}

KQ_EXPORT int kqu_shm_set_owner(int id, kqu_shm_info_rec *info) {
  if (!info) return -1;
  // The new owner is read from w[3], which kqu_shm_info does not fill: it reports the owner in
  // w[7], so the caller must set w[3] itself.
  return os::segment_set_owner(id, info->w[3]) ? 0 : -1;
}

KQ_EXPORT uint32_t kqu_region(int slot) {
  os::SecurityAttributes sa;
  // The process joins the IPC objects before the slot is read; 0 means that this failed.
  if (!kqu::security_attributes(&sa) || !os::ipc_join(sa)) return 0;
  return os::region_address(slot);
}

KQ_EXPORT int kqu_set_region(int slot, uint32_t address) {
  os::SecurityAttributes sa;
  if (slot < 0 || slot >= os::kRegionSlots || !kqu::security_attributes(&sa) || !os::ipc_join(sa)) return -1;
  os::set_region_address(slot, address);
  return 0;
}

} // extern "C"
