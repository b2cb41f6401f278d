// The records the file layer logs for a change of its own structure: one
// layout each, written by the change and read back by its redo at warm
// start (and by the take-back of a change a killed process left). Every
// field is little-endian; word 0 is the record's inner code (warmstart.h),
// offsets are 64-bit. The byte tables are in docs/log_format.md. Not an
// interface of the engine.
#ifndef VELMORA_STORAGE_STRUCTURE_RECORDS_H
#define VELMORA_STORAGE_STRUCTURE_RECORDS_H

#include <cstdint>

namespace velmora::storage::structure_record {

inline constexpr int kInnerCode = 0; // u32: the record's kind

// Overflow buffers taken or given back (inner codes 8 to 11).
namespace overflow {
inline constexpr int kOldHead = 8;     // u64: free-chain head before the change
inline constexpr int kStartsOver = 16; // u32: the chain starts in the overflow part (ovf30)
inline constexpr int kCount = 20;      // u32: offsets listed
inline constexpr int kFirst = 24;      // u64 each: the offsets listed
inline constexpr int kHeaderBytes = 24;
// The copy of a B-tree file's record published as the change in progress
// (never logged) carries after the offsets the leaf whose slot names, or
// is to name, the pages, and 8 bytes of zeros.
inline constexpr int kHintLeaf = 0;   // u64, from the end of the offsets
inline constexpr int kHintBytes = 16;
} // namespace overflow

// A dynamic file's group split (12) and group merge (13).
namespace group {
inline constexpr int kTakenCount = 4;    // u32: buffers taken
inline constexpr int kHeadLeft = 8;      // u64: free-chain head the change left
inline constexpr int kTakenShort = 16;   // two u64 taken buffers, 0 when unused
inline constexpr int kShortTaken = 2;    // taken buffers held at kTakenShort
inline constexpr int kFirstGivenUp = 32; // u64: the first buffer given up
inline constexpr int kInfo = 40;         // the information block before the change
inline constexpr int kGroupSize = 96;    // u32
// Split.
inline constexpr int kSplitImages = 100; // u32: images of the old group's chain
inline constexpr int kSplitFirst = 104;  // the images
// Merge.
inline constexpr int kMergeRescan = 100; // u32: blocks of the target chain before
inline constexpr int kMergeImages = 104; // u32: images of the last group's chain
inline constexpr int kMergeFirst = 112;  // the images
} // namespace group

// B-tree node changes (14 to 18).
namespace btree {
inline constexpr int kHeadAfter = 8; // 16, 18: u64 free-node head once the nodes are taken
// Node split (16).
inline constexpr int kSplitParent = 16;  // u64: the parent (0: none)
inline constexpr int kSplitSlot = 24;    // u32: the split node's slot in the parent
inline constexpr int kSplitNewNode = 32; // u64: the node the split takes
inline constexpr int kSplitNode = 40;    // u64: the node split
inline constexpr int kSplitImage = 48;   // its image before the split
// Root split (18).
inline constexpr int kRootFirst = 16;  // u64: first node taken
inline constexpr int kRootSecond = 24; // u64: second node taken
inline constexpr int kRootImage = 32;  // the root's image before the split
// Entries shared with a sibling (15).
inline constexpr int kShareParent = 8;  // u64
inline constexpr int kShareSlot = 16;   // u32: the separator between the leaves
inline constexpr int kShareLeft = 24;   // u64: left leaf
inline constexpr int kShareRight = 32;  // u64: right leaf
inline constexpr int kShareImages = 40; // both leaves' images, left first
// Releases: a parent replaced by its only child (14), an empty leaf (17).
inline constexpr int kRelHead = 8;     // u64: free-node head before the release
inline constexpr int kRelParent = 16;  // u64
inline constexpr int kRelSlot = 24;    // u32: slot in the parent
inline constexpr int kRelNode = 32;    // u64: the node released (14: the remaining child)
inline constexpr int kRelLeft = 40;    // 17: u64 its left neighbour
inline constexpr int kRelRight = 48;   // 17: u64 its right neighbour
inline constexpr int kPackImage = 40;  // 14: the child's image
inline constexpr int kLeafBytes = 56;  // 17: the whole record
} // namespace btree

// The change of a record write or delete publishes, never logs (an inner
// code from 69 on is never replayed by recovery): the image of a byte
// range before the change first wrote it (its bytes follow the offset),
// and a block it took past the end of the overflow part.
namespace image {
inline constexpr std::uint32_t kKind = 70;
inline constexpr std::uint32_t kAppendedKind = 71;
inline constexpr int kPart = 4;    // u32: 1 for a dynamic file's "OVER.30"
inline constexpr int kOffset = 8;  // u64: where the bytes lie
inline constexpr int kBytes = 16;  // the bytes (kind 70)
} // namespace image

} // namespace velmora::storage::structure_record

#endif
