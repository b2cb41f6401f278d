/*
 * Key hashing of the file layer.
 *
 * A record's group is chosen in two steps. A hash routine turns the record
 * key (its bytes, marks included) into an unsigned 64-bit hash value; a group
 * routine turns the low 31 bits of that value into the file offset of the
 * group's primary block. Hashed files (types 2 to 18) use the routine of
 * their file type and a fixed modulus; dynamic files use the routine named by
 * the hash type in their header and linear hashing over a base modulus and a
 * next-split pointer.
 *
 * Every stored record depends on these values: the routines must never change.
 *
 * C interface (exported from the engine):
 *   phash                        table of 22 entries; entry 0 is empty, 1-19
 *                                are DBhash_type1..19, 20 the general and 21
 *                                the sequence-number routine of dynamic files.
 *   DBhash_type1..DBhash_type19  (key length, key) -> 64-bit hash value.
 *   DBos_hash_general            (key length, key) -> 31-bit hash value.
 *   DBos_hash_seqnum             (key length, key) -> 31-bit hash value.
 *   DBos_hash_fold               (key length, key) -> 31-bit hash value, not
 *                                in the table; feeds DBmv_hash and the
 *                                platform's path-to-number function.
 *   DBmv_hash                    (key, key length, n) -> group 1..n.
 * Every routine gives 0 for an empty key (a length of 0 or below, or a null
 * key pointer).
 *
 * C++ interface (velmora::storage): the group arithmetic, over plain values
 * so that the descriptor's DBhash and T30hash are thin wrappers:
 *   DBhash(fd, hash)       = hashed_group_offset(hash, modulus, fd_grpsize,
 *                            fd_datastart), where modulus is fd_modulus, or
 *                            the new file's modulus while a resize asks for it.
 *   T30hash(fd, lo, hi)    = stores (lo, hi) in fd_hash, then
 *                            linear_group_offset(lo, state, resize_mode,
 *                            fd_grpsize, fd_datastart) with the state read by
 *                            linear_hash_state from the file's information
 *                            block in its header layout.
 */
#ifndef VELMORA_DBHASH_H
#define VELMORA_DBHASH_H

#include <stdint.h>

#include "velmora/export.h"

KQ_EXTERN_C_BEGIN

/* One hash routine: (key length, key bytes) -> hash value. */
typedef uint64_t (*DBhashfn)(int len, const unsigned char *key);

/* Number of entries of phash (index 0 is not used and holds no routine). */
#define DB_NHASH 22
/* Indexes of the two routines of dynamic files in phash. */
#define DB_HASH_GENERAL 20
#define DB_HASH_SEQNUM 21

KQ_EXPORT extern DBhashfn const phash[DB_NHASH];

KQ_EXPORT uint64_t DBhash_type1(int len, const unsigned char *key);
KQ_EXPORT uint64_t DBhash_type2(int len, const unsigned char *key);
KQ_EXPORT uint64_t DBhash_type3(int len, const unsigned char *key);
KQ_EXPORT uint64_t DBhash_type4(int len, const unsigned char *key);
KQ_EXPORT uint64_t DBhash_type5(int len, const unsigned char *key);
KQ_EXPORT uint64_t DBhash_type6(int len, const unsigned char *key);
KQ_EXPORT uint64_t DBhash_type7(int len, const unsigned char *key);
KQ_EXPORT uint64_t DBhash_type8(int len, const unsigned char *key);
KQ_EXPORT uint64_t DBhash_type9(int len, const unsigned char *key);
KQ_EXPORT uint64_t DBhash_type10(int len, const unsigned char *key);
KQ_EXPORT uint64_t DBhash_type11(int len, const unsigned char *key);
KQ_EXPORT uint64_t DBhash_type12(int len, const unsigned char *key);
KQ_EXPORT uint64_t DBhash_type13(int len, const unsigned char *key);
KQ_EXPORT uint64_t DBhash_type14(int len, const unsigned char *key);
KQ_EXPORT uint64_t DBhash_type15(int len, const unsigned char *key);
KQ_EXPORT uint64_t DBhash_type16(int len, const unsigned char *key);
KQ_EXPORT uint64_t DBhash_type17(int len, const unsigned char *key);
KQ_EXPORT uint64_t DBhash_type18(int len, const unsigned char *key);
KQ_EXPORT uint64_t DBhash_type19(int len, const unsigned char *key);
KQ_EXPORT uint64_t DBos_hash_general(int len, const unsigned char *key);
KQ_EXPORT uint64_t DBos_hash_seqnum(int len, const unsigned char *key);
KQ_EXPORT uint32_t DBos_hash_fold(int len, const unsigned char *key);
/* Group number 1..n of a key for n groups; n below 1 counts as 1. */
KQ_EXPORT int DBmv_hash(const unsigned char *key, int len, int n);

KQ_EXTERN_C_END

#ifdef __cplusplus
#include <cstdint>
#include <optional>
#include <span>

namespace velmora::storage {

// Only the low 31 bits of a hash value choose a group.
inline constexpr std::uint64_t kGroupHashMask = 0x7FFFFFFF;

// The phash routine for a hash type or hashed file type, or nullptr when the
// number names none (0, below 0, or 22 and above). Callers that take the
// number from a file header use this rather than indexing phash directly.
inline DBhashfn hash_routine(int hash_type) {
  return hash_type > 0 && hash_type < DB_NHASH ? phash[hash_type] : nullptr;
}

// Hashed files: group number (from 0) of a hash value for a fixed modulus:
// (hash AND 0x7FFFFFFF) mod modulus. A modulus of 0 or below, which no valid
// header holds, gives group 0.
// The masked hash has 31 bits, so a modulus above them leaves it as it is
// and any other is divided in 32 bits, several times quicker than in 64.
inline std::int64_t hashed_group(std::uint64_t hash, std::int64_t modulus) {
  if (modulus <= 0) return 0;
  const std::uint64_t h = hash & kGroupHashMask;
  if (static_cast<std::uint64_t>(modulus) > kGroupHashMask) return static_cast<std::int64_t>(h);
  return static_cast<std::int64_t>(static_cast<std::uint32_t>(h) % static_cast<std::uint32_t>(modulus));
}

// Hashed files: file offset of the group's primary block:
// hashed_group(hash, modulus) * group_size + start. The caller passes the
// file's own group size and start of groups; during a resize it passes the
// new file's modulus in place of its own.
// Done unsigned: a nonsense group size or start must not be undefined.
inline std::int64_t hashed_group_offset(std::uint64_t hash, std::int64_t modulus, std::int32_t group_size,
                                        std::int64_t start) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(hashed_group(hash, modulus)) *
                                       static_cast<std::uint64_t>(std::int64_t{group_size}) +
                                   static_cast<std::uint64_t>(start));
}

// What linear hashing needs of a dynamic file's information block.
struct LinearHashState {
  std::int32_t hash_type = 0;    // item 1: index into phash
  std::int64_t base_modulus = 0; // item 5: B, a power of two
  std::int64_t next_split = 0;   // item 9: S, the next group to split, from 1
};

// Reads items 1, 5 and 9 from an information block laid out for header
// layout 1 (36 bytes, 32-bit items), 3 (56 bytes, 32-bit items) or 5
// (56 bytes, 64-bit base modulus and next split). 32-bit items are
// sign-extended. Returns nothing for another layout or a shorter block.
std::optional<LinearHashState> linear_hash_state(std::span<const unsigned char> info_block, int layout);

// Dynamic files: group number (from 0) of a hash value under linear hashing.
// g = h mod B, and g = h mod 2B when g + 1 < S (the group has been split in
// this round). In resize mode a file of hash type 2 or 18 uses the masks
// B - 1 and 2B - 1 instead (and B = 1 gives group 0). A base modulus of 0 or
// below gives group 0. The current modulus is B + S - 1.
std::int64_t linear_group(std::uint64_t hash, const LinearHashState &state, bool resize_mode);

// Dynamic files: file offset of the group's primary block in "DATA.30":
// linear_group(...) * group_size + start.
std::int64_t linear_group_offset(std::uint64_t hash, const LinearHashState &state, bool resize_mode,
                                 std::int32_t group_size, std::int64_t start);

} // namespace velmora::storage
#endif

#endif
