// The descriptor's group routines: from a key's hash value to the offset
// of its group's primary block, for a hashed file (fixed modulus) and a
// dynamic file (linear hashing over its information block), and the
// exported words of resize mode that steer them.
#include "velmora/dbhash.h"
#include "velmora/fdesc.h"
#include "velmora/fileheader.h"
#include "velmora/hot_path.h"

extern "C" {
KQ_EXPORT int doing_resize = 0;
KQ_EXPORT int newhash = 0;
KQ_EXPORT fdesc *newfile = nullptr;
}

namespace velmora::storage {

// The routine a hashed-file hash of type n is redirected to in resize mode,
// or null when no redirect applies (resize off, or the new file is not a
// hashed file of types 2 to 18).
VELMORA_HOT DBhashfn resize_redirect() {
  if (!doing_resize || !newhash || newfile == nullptr) return nullptr;
  const int type = newfile->fd_type;
  if (type < 2 || type > 18) return nullptr;
  return phash[type];
}

} // namespace velmora::storage

extern "C" {

KQ_EXPORT VELMORA_HOT int64_t DBhash(fdesc *fd, uint64_t hash) {
  int64_t modulus = fd->fd_modulus;
  if (doing_resize && newhash && newfile != nullptr) modulus = newfile->fd_modulus;
  return velmora::storage::hashed_group_offset(hash, modulus, fd->fd_grpsize, fd->fd_datastart);
}

KQ_EXPORT int64_t T30hash(fdesc *fd, uint32_t hash_low, uint32_t hash_high) {
  fd->fd_hash = static_cast<int64_t>((static_cast<uint64_t>(hash_high) << 32) | hash_low);
  velmora::storage::LinearHashState state;
  if (fd->fd_t30info != nullptr) {
    const std::size_t size = fd->fd_layout == 1 ? 36 : 56;
    auto s = velmora::storage::linear_hash_state(std::span<const unsigned char>(fd->fd_t30info, size),
                                                 fd->fd_layout);
    if (s) state = *s;
  }
  return velmora::storage::linear_group_offset(hash_low, state, doing_resize != 0, fd->fd_grpsize,
                                               fd->fd_datastart);
}
}
