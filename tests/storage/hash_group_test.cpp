// Group arithmetic of hashed and dynamic files: hash value to group number
// and to the file offset of the group's primary block, and the linear-hashing
// state read from a dynamic file's information block in each header layout.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "velmora/dbhash.h"

namespace {

using namespace velmora::storage;

void put32(std::vector<unsigned char> &b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}
void put64(std::vector<unsigned char> &b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i)
    b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

TEST(HashedGroup, ModulusGroupAndOffset) {
  // Modulus 7, groups of 2048 bytes starting at 1024: hash 15 is group 1.
  EXPECT_EQ(hashed_group(15, 7), 1);
  EXPECT_EQ(hashed_group_offset(15, 7, 2048, 1024), 3072);
  // Only the low 31 bits count.
  EXPECT_EQ(hashed_group_offset(0xFFFFFFFF80000000ull + 15, 7, 2048, 1024), 3072);
  EXPECT_EQ(hashed_group(0x7FFFFFFF, 1000), 0x7FFFFFFF % 1000);
  // A resize passes the new file's modulus with this file's geometry.
  EXPECT_EQ(hashed_group_offset(15, 4, 2048, 1024), 1024 + 3 * 2048);
  // A 64-bit modulus above the 31-bit hash range keeps the hash as it is.
  EXPECT_EQ(hashed_group_offset(0x7FFFFFFF, 0x100000000ll, 4096, 4096), 4096 + 0x7FFFFFFFll * 4096);
  // Either side of the largest modulus the hash can reach.
  EXPECT_EQ(hashed_group(0x7FFFFFFF, 0x7FFFFFFF), 0);
  EXPECT_EQ(hashed_group(0x7FFFFFFE, 0x7FFFFFFF), 0x7FFFFFFE);
  EXPECT_EQ(hashed_group(0xFFFFFFFF, 0x80000000ll), 0x7FFFFFFF);
  EXPECT_EQ(hashed_group(0x12345678, 0xFFFFFFFFll), 0x12345678);
  EXPECT_EQ(hashed_group(0xFFFFFFFFFFFFFFFFull, 65537), 0x7FFFFFFFll % 65537);
}

TEST(HashedGroup, ModulusZeroOrNegativeGivesFirstGroup) {
  EXPECT_EQ(hashed_group(12345, 0), 0);
  EXPECT_EQ(hashed_group(12345, -3), 0);
  EXPECT_EQ(hashed_group_offset(12345, 0, 1024, 2048), 2048);
}

TEST(LinearGroup, SplitPointerChoosesTheModulus) {
  // B = 4, S = 3: groups 0 and 1 are split, the current modulus is 6.
  const LinearHashState s{20, 4, 3};
  EXPECT_EQ(linear_group(9, s, false), 1);  // 9 mod 4 = 1, split: 9 mod 8 = 1
  EXPECT_EQ(linear_group(14, s, false), 2); // 14 mod 4 = 2, not yet split
  EXPECT_EQ(linear_group(12, s, false), 4); // 12 mod 4 = 0, split: 12 mod 8 = 4
  EXPECT_EQ(linear_group_offset(12, s, false, 2048, 2048), 2048 + 4 * 2048);
  // Every hash lands below the current modulus B + S - 1.
  for (std::uint64_t h = 0; h < 1000; ++h)
    EXPECT_LT(linear_group(h, s, false), 6) << h;
  // High bits are ignored.
  EXPECT_EQ(linear_group(0xABCD000080000000ull + 12, s, false), 4);
}

TEST(LinearGroup, ResizeModeMasksOnlyHashTypes2And18) {
  // With a power-of-two B the masks and the remainders agree.
  for (int type : {2, 18, 20}) {
    const LinearHashState s{type, 8, 6};
    for (std::uint64_t h = 0; h < 200; ++h)
      EXPECT_EQ(linear_group(h, s, true), linear_group(h, s, false));
  }
  // A base modulus that is not a power of two shows which rule applied.
  const LinearHashState masked{2, 6, 1}, plain{20, 6, 1};
  EXPECT_EQ(linear_group(13, masked, true), 13 & 5);
  EXPECT_EQ(linear_group(13, plain, true), 13 % 6);
  EXPECT_EQ(linear_group(13, masked, false), 13 % 6);
  // B = 1 in resize mode is group 0 for types 2 and 18 even past the split.
  EXPECT_EQ(linear_group(7, LinearHashState{18, 1, 2}, true), 0);
  EXPECT_EQ(linear_group(7, LinearHashState{18, 1, 2}, false), 1);
}

TEST(LinearGroup, EmptyOrBadBaseModulusGivesFirstGroup) {
  EXPECT_EQ(linear_group(99, LinearHashState{20, 0, 5}, false), 0);
  EXPECT_EQ(linear_group(99, LinearHashState{20, -4, 5}, false), 0);
  EXPECT_EQ(linear_group_offset(99, LinearHashState{20, 0, 1}, false, 1024, 4096), 4096);
}

TEST(LinearHashState, ReadsItemsInEachLayout) {
  // Layout 1: 36 bytes, type at +0, base at +16, next split at +32.
  std::vector<unsigned char> l1(36, 0xEE);
  put32(l1, 0, 20);
  put32(l1, 16, 4);
  put32(l1, 32, 3);
  auto s1 = linear_hash_state(l1, 1);
  ASSERT_TRUE(s1);
  EXPECT_EQ(s1->hash_type, 20);
  EXPECT_EQ(s1->base_modulus, 4);
  EXPECT_EQ(s1->next_split, 3);
  EXPECT_EQ(linear_group(12, *s1, false), 4);

  // Layout 3: 56 bytes, type at +40, base at +12, next split at +28; 32-bit
  // items are sign-extended.
  std::vector<unsigned char> l3(56, 0xEE);
  put32(l3, 40, 21);
  put32(l3, 12, 1024);
  put32(l3, 28, 0xFFFFFFFF);
  auto s3 = linear_hash_state(l3, 3);
  ASSERT_TRUE(s3);
  EXPECT_EQ(s3->hash_type, 21);
  EXPECT_EQ(s3->base_modulus, 1024);
  EXPECT_EQ(s3->next_split, -1);

  // Layout 5: base and next split are 64-bit at +8 and +24.
  std::vector<unsigned char> l5(56, 0xEE);
  put32(l5, 40, 2);
  put64(l5, 8, 0x100000000ull);
  put64(l5, 24, 0x100000001ull);
  auto s5 = linear_hash_state(l5, 5);
  ASSERT_TRUE(s5);
  EXPECT_EQ(s5->hash_type, 2);
  EXPECT_EQ(s5->base_modulus, 0x100000000ll);
  EXPECT_EQ(s5->next_split, 0x100000001ll);
  // B beyond the 31-bit hash range: every hash is its own group.
  EXPECT_EQ(linear_group(0x7FFFFFFF, *s5, false), 0x7FFFFFFF);
  // Read as layout 3, the 4-byte base is the high half of that slot.
  EXPECT_EQ(linear_hash_state(l5, 3)->base_modulus, 1);
}

TEST(LinearHashState, RejectsUnknownLayoutOrShortBlock) {
  std::vector<unsigned char> block(56, 0);
  EXPECT_FALSE(linear_hash_state(block, 0));
  EXPECT_FALSE(linear_hash_state(block, 2));
  EXPECT_FALSE(linear_hash_state(block, 4));
  EXPECT_FALSE(linear_hash_state(std::span(block).first(35), 1));
  EXPECT_FALSE(linear_hash_state(std::span(block).first(55), 3));
  EXPECT_FALSE(linear_hash_state(std::span(block).first(55), 5));
  EXPECT_TRUE(linear_hash_state(std::span(block).first(36), 1));
}

} // namespace
