// The wire form of the SQL server calls' byte blocks, against bytes written
// out by hand: bit masks, the column block at each server level, the Fetch
// blocks of old and new clients, the DefBindExec header and the password.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sq_internal.h"
#include "velmora/kqstr.h"
#include "velmora/sq_calls.h"

namespace {

using namespace velmora::sqlclient;
using Bytes = std::vector<unsigned char>;

Bytes be(std::initializer_list<uint32_t> words) {
  Bytes out;
  for (uint32_t w : words)
    for (int s = 24; s >= 0; s -= 8)
      out.push_back(static_cast<unsigned char>(w >> s));
  return out;
}

Bytes cat(Bytes a, const std::string &s) {
  a.insert(a.end(), s.begin(), s.end());
  return a;
}

SqText text(const char *s) { return SqText{static_cast<int32_t>(std::strlen(s)), const_cast<char *>(s)}; }

TEST(SqProtocol, MasksTravelWithTheBitsOfEachByteReversed) {
  struct Case {
    uint32_t host, wire;
  } cases[] = {{0x00000001u, 0x00000080u}, {0x80000000u, 0x01000000u}, {0xE0000000u, 0x07000000u},
               {0x01020408u, 0x80402010u}, {0u, 0u}, {0xFFFFFFFFu, 0xFFFFFFFFu}};
  for (const Case &c : cases) {
    EXPECT_EQ(flip_mask_bits(c.host), c.wire) << std::hex << c.host;
    EXPECT_EQ(flip_mask_bits(c.wire), c.host);
  }
  unsigned char pw[] = {'p', 'w', 0xF8};
  complement_bytes(pw, 3);
  EXPECT_EQ(Bytes(pw, pw + 3), (Bytes{0x8F, 0x88, 0x07}));
  int32_t words[2];
  std::memcpy(words, be({7, 0xA300}).data(), 8);
  SQflipInts(2, words);
  EXPECT_EQ(words[0], 7);
  EXPECT_EQ(words[1], 0xA300);
}

TEST(SqProtocol, ColumnBlocksByServerLevel) {
  SqColumnDesc c{};
  c.flags = SQ_COL_MULTIVALUED | SQ_COL_FIRST;
  for (int i = 0; i < 5; ++i)
    c.attr[i] = i + 1;
  c.a = text("ID");
  c.b = text("T");
  c.c = text("");
  c.d = text("x");
  c.e = text("yz");
  c.attr9 = 9;
  c.attr10 = 10;
  c.mask7 = 0x00000001u;
  const std::string texts = std::string("IDTxyz") + '\0';
  // flags 0xA0000000 travel as 0x05000000; mask 1 as 0x80.
  const Bytes head = be({0x05000000u, 1, 2, 3, 4, 5, 0, 0x80u, 0});
  // The block: the nine fixed words, word 9 and word 10 where the level
  // has them, the five lengths, the texts and one final byte.
  auto expected = [&](std::initializer_list<uint32_t> extra) {
    Bytes b = head;
    const Bytes x = be(extra), lens = be({2, 1, 0, 1, 2});
    b.insert(b.end(), x.begin(), x.end());
    b.insert(b.end(), lens.begin(), lens.end());
    return cat(b, texts);
  };
  struct Case {
    int level;
    uint32_t flags_b;
    int words;
    Bytes bytes;
  } cases[] = {
      {1, SQ_CONN_VELMORA, 14, expected({})},
      {2, SQ_CONN_VELMORA, 15, expected({9})},
      {5, 0, 15, expected({9})},
      {5, SQ_CONN_VELMORA, 16, expected({9, 10})},
  };
  for (const Case &k : cases) {
    const int words = column_block_words(k.level, k.flags_b);
    ASSERT_EQ(words, k.words) << "level " << k.level;
    const Bytes block = encode_column(c, words);
    EXPECT_EQ(block, k.bytes) << "level " << k.level;
    EXPECT_EQ(block.size(), static_cast<std::size_t>(words * 4 + 6 + 1));
    SqColumnDesc back{};
    ASSERT_EQ(decode_column(block.data(), static_cast<int32_t>(block.size()), words, &back), 0);
    EXPECT_EQ(back.flags, c.flags);
    EXPECT_EQ(back.mask7, c.mask7);
    EXPECT_EQ(back.attr[4], 5);
    EXPECT_EQ(back.attr9, k.level == 1 ? 2 : 9) << "a level-1 server's word 9 reads as 2";
    EXPECT_EQ(back.attr10, words == 16 ? 10 : 0);
    EXPECT_STREQ(back.a.text, "ID");
    EXPECT_STREQ(back.c.text, "");
    EXPECT_STREQ(back.e.text, "yz");
    SQfreeColumns(&back, -1);
    // One byte more or less than the header says is malformed.
    Bytes longer = block;
    longer.push_back(0);
    EXPECT_EQ(decode_column(longer.data(), static_cast<int32_t>(longer.size()), words, &back), SQ_BAD_REPLY);
    EXPECT_EQ(decode_column(block.data(), static_cast<int32_t>(block.size() - 1), words, &back), SQ_BAD_REPLY);
    EXPECT_EQ(back.a.text, nullptr);
  }
}

TEST(SqProtocol, FetchBlocksForOldAndNewClients) {
  const unsigned char row1[] = {'A', 'B', AM, 'C', VM, 'D'};
  const unsigned char row2[] = {'E'};
  FetchBlocks old_client(9, SQ_FETCH_DEFAULT_BUFFER, SQ_FETCH_DEFAULT_INDEX + SQ_FETCH_HEADER_BYTES);
  ASSERT_TRUE(old_client.add_row(row1, 6));
  ASSERT_TRUE(old_client.add_row(row2, 1));
  old_client.set_more(false);
  EXPECT_EQ(old_client.index(), (std::vector<int32_t>{2, 7, 0, 3, 0, 2, 1, 3, 3, 2, 6, 1, 1}));
  EXPECT_EQ(old_client.data(), (Bytes{'A', 'B', AM, 'C', VM, 'D', 'E'}));

  FetchBlocks new_client(10, SQ_FETCH_DEFAULT_BUFFER, SQ_FETCH_DEFAULT_INDEX + SQ_FETCH_HEADER_BYTES);
  ASSERT_TRUE(new_client.add_row(row1, 6));
  ASSERT_TRUE(new_client.add_row(row2, 1));
  EXPECT_EQ(new_client.index(), (std::vector<int32_t>{2, 7, 1, 0, 6, 1}));

  // A row past the data block's room, or past the index's, waits.
  FetchBlocks small_data(10, 6, 64);
  EXPECT_TRUE(small_data.add_row(row1, 6));
  EXPECT_FALSE(small_data.add_row(row2, 1));
  EXPECT_EQ(small_data.rows(), 1);
  FetchBlocks small_index(9, 100, 16 + 12);
  EXPECT_FALSE(small_index.add_row(row1, 6)) << "two entries do not fit the room of one";
  EXPECT_TRUE(small_index.add_row(row2, 1));

  // On the wire every word is big-endian; the stub turns the header and the
  // position entries back, and only those.
  std::vector<int32_t> words = new_client.index();
  words_to_wire(words.data(), static_cast<int>(words.size()));
  Bytes wire(reinterpret_cast<unsigned char *>(words.data()),
             reinterpret_cast<unsigned char *>(words.data()) + words.size() * 4);
  EXPECT_EQ(wire, be({2, 7, 1, 0, 6, 1}));
  ASSERT_TRUE(index_from_wire(wire.data(), static_cast<int32_t>(wire.size())));
  EXPECT_EQ(Bytes(wire.begin() + 16, wire.end()), be({6, 1})) << "row lengths are left big-endian";
  int32_t header[4];
  std::memcpy(header, wire.data(), 16);
  EXPECT_EQ(header[0], 2);
  EXPECT_EQ(header[1], 7);
  Bytes lying = be({1, 5, 0, 9});
  EXPECT_FALSE(index_from_wire(lying.data(), 16)) << "nine entries claimed in a 16-byte block";
}

TEST(SqProtocol, DefBindHeaderGoesBigEndianInPlace) {
  // 3 parameters, 2 rows, with the define pairs first.
  std::vector<int32_t> words = {1, 1, 4, 1, 12, 2};
  for (int v = 0; v < 6; ++v) {
    words.push_back(v + 1);
    words.push_back(v * 10);
  }
  words.push_back(0x7777); // past the header: untouched
  defbind_header_to_wire(words.data(), 6, 2, true);
  Bytes got(reinterpret_cast<unsigned char *>(words.data()), reinterpret_cast<unsigned char *>(words.data()) + 76);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 24), be({1, 1, 4, 1, 12, 2}));
  EXPECT_EQ(Bytes(got.begin() + 64, got.begin() + 72), be({6, 50}));
  EXPECT_EQ(words.back(), 0x7777);
}

} // namespace
