// The wire form of the SQL server calls: argument records, bit masks, the
// complemented password, the nDescribe column block, the Fetch blocks and
// the DefBindExec header (docs/sql_server_calls.md gives the layouts).
#include <cstring>

#include "sq_internal.h"
#include "velmora/le_coding.h"

namespace velmora::sqlclient {

namespace {

constexpr int kColumnTexts = 5;
// Fixed words come first and the five text lengths follow them, so a block has 14 words before the
// level adds any; the extra words go between word 8 and the lengths.
constexpr int kFixedWords = 9; // flags, five attributes, word 6, mask 7, word 8
constexpr int kLevelWords = kFixedWords + kColumnTexts;
constexpr int kVelmoraLevel = 5;

void put_be32(std::vector<unsigned char> &out, uint32_t v) {
  unsigned char b[4];
  store_be32(b, v);
  out.insert(out.end(), b, b + 4);
}

SqText *column_text(SqColumnDesc &c, int n) {
  SqText *texts[kColumnTexts] = {&c.a, &c.b, &c.c, &c.d, &c.e};
  return texts[n];
}

const SqText *column_text(const SqColumnDesc &c, int n) {
  return column_text(const_cast<SqColumnDesc &>(c), n);
}

} // namespace

kqrpc_arg int_arg(int32_t value) {
  kqrpc_arg a{};
  a.type = KQRPC_INTEGER;
  a.length = 1;
  a.value.i = value;
  return a;
}

kqrpc_arg text_arg(const char *text) {
  kqrpc_arg a{};
  a.type = KQRPC_STRING;
  a.length = text == nullptr ? 0 : static_cast<int32_t>(std::strlen(text));
  // The record borrows the caller's storage, which must therefore outlive the call that sends it;
  // for null the pointer still leads to an empty string.
  a.value.text = const_cast<char *>(text == nullptr ? "" : text);
  return a;
}

kqrpc_arg block_arg(int32_t length, unsigned char *data) {
  kqrpc_arg a{};
  a.type = KQRPC_BLOCK;
  a.length = length;
  a.value.block.count = length;
  a.value.block.data = data;
  return a;
}

// Bytes keep their places and only the bits inside each turn round: 0x00000102 becomes 0x00008040,
// and a second pass gives 0x00000102 again.
uint32_t flip_mask_bits(uint32_t mask) {
  uint32_t out = 0;
  for (int byte = 0; byte < 4; ++byte) {
    const uint32_t b = (mask >> (8 * byte)) & 0xFFu;
    uint32_t r = 0;
    for (int bit = 0; bit < 8; ++bit)
      if (b & (1u << bit)) r |= 1u << (7 - bit);
    out |= r << (8 * byte);
  }
  return out;
}

void complement_bytes(unsigned char *bytes, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i)
    bytes[i] = static_cast<unsigned char>(~bytes[i]);
}

// Yields 14 words up to level 1, 15 with attr9 above it and 16 with attr10 for a flagged
// connection at level 5. The block does not carry this number, so encoder and decoder must arrive
// at the same one.
int column_block_words(int level, uint32_t flags_b) {
  if (level <= 1) return kLevelWords;
  if (level >= kVelmoraLevel && (flags_b & SQ_CONN_VELMORA) != 0) return kLevelWords + 2;
  return kLevelWords + 1;
}

std::vector<unsigned char> encode_column(const SqColumnDesc &c, int words) {
  std::vector<unsigned char> out;
  put_be32(out, flip_mask_bits(c.flags));
  for (int32_t a : c.attr)
    put_be32(out, static_cast<uint32_t>(a));
  put_be32(out, static_cast<uint32_t>(c.word6));
  put_be32(out, flip_mask_bits(c.mask7));
  put_be32(out, static_cast<uint32_t>(c.attr16));
  if (words > kLevelWords) put_be32(out, static_cast<uint32_t>(c.attr9));
  if (words > kLevelWords + 1) put_be32(out, static_cast<uint32_t>(c.attr10));
  for (int n = 0; n < kColumnTexts; ++n)
    put_be32(out, static_cast<uint32_t>(column_text(c, n)->length));
  for (int n = 0; n < kColumnTexts; ++n) {
    const SqText *t = column_text(c, n);
    if (t->length > 0) out.insert(out.end(), t->text, t->text + t->length);
  }
  // The closing zero counts in the block's length: 15 words with texts of 3 and 4 bytes make 60 +
  // 7 + 1 = 68 bytes, the exact size decode_column demands.
  out.push_back(0);
  return out;
}

int decode_column(const unsigned char *block, int32_t length, int words, SqColumnDesc *column) {
  *column = SqColumnDesc{};
  if (block == nullptr || length < words * 4 + 1) return SQ_BAD_REPLY;
  const int lengths_at = words - kColumnTexts;
  // Summed in 64 bits, because five lengths that are each a valid int32 can together exceed one.
  int64_t texts = 0;
  int32_t lengths[kColumnTexts];
  for (int n = 0; n < kColumnTexts; ++n) {
    lengths[n] = static_cast<int32_t>(load_be32(block + 4 * (lengths_at + n)));
    if (lengths[n] < 0) return SQ_BAD_REPLY;
    texts += lengths[n];
  }
  if (static_cast<int64_t>(words) * 4 + texts + 1 != length) return SQ_BAD_REPLY;
  SqColumnDesc c{};
  c.flags = flip_mask_bits(load_be32(block));
  for (int n = 0; n < 5; ++n)
    c.attr[n] = static_cast<int32_t>(load_be32(block + 4 * (1 + n)));
  c.word6 = static_cast<int32_t>(load_be32(block + 24));
  c.mask7 = flip_mask_bits(load_be32(block + 28));
  c.attr16 = static_cast<int32_t>(load_be32(block + 32));
  // A block too short to carry attr9 or attr10 gives them the fixed values 2 and 0.
  c.attr9 = words > kLevelWords ? static_cast<int32_t>(load_be32(block + 36)) : 2;
  c.attr10 = words > kLevelWords + 1 ? static_cast<int32_t>(load_be32(block + 40)) : 0;
  const unsigned char *p = block + 4 * words;
  for (int n = 0; n < kColumnTexts; ++n) {
    SqText *t = column_text(c, n);
    t->length = lengths[n];
    t->text = static_cast<char *>(KQmalloc(static_cast<size_t>(lengths[n]) + 1));
    if (t->text == nullptr) {
      // The -1 releases the texts copied so far but not c itself, which is a local; the caller's
      // description was emptied at the start and stays so.
      SQfreeColumns(&c, -1);
      return SQ_BAD_REPLY;
    }
    std::memcpy(t->text, p, static_cast<size_t>(lengths[n]));
    t->text[lengths[n]] = '\0';
    p += lengths[n];
  }
  *column = c;
  return 0;
}

// Starts with the more word set, so a caller that has reached the end must call set_more(false).
// The index room includes the header: 40 bytes are 10 words, enough for the header and two column
// entries or six row lengths.
FetchBlocks::FetchBlocks(int revision, int32_t data_bytes, int32_t index_bytes)
    : revision_(revision), data_room_(data_bytes),
      index_room_words_(static_cast<std::size_t>(index_bytes > 0 ? index_bytes : 0) / 4),
      words_{0, 0, 1, 0} {
  data_.reserve(static_cast<std::size_t>(data_bytes > 0 ? data_bytes : 0));
}

bool FetchBlocks::add_row(const unsigned char *row, int32_t length) {
  // Every check comes before the first change to a block, so a refused row leaves rows, index and
  // data as they were and can be offered again to a new block.
  if (length < 0 || static_cast<int64_t>(data_.size()) + length > data_room_) return false;
  const int32_t offset = static_cast<int32_t>(data_.size());
  if (revision_ >= kRevisionRowLengths) {
    if (words_.size() + 1 > index_room_words_) return false;
    words_.push_back(length);
  } else {
    // One entry per column: its offset, length and value count.
    std::vector<int32_t> entries;
    int32_t start = 0, values = 1;
    // Running up to length itself closes the last column, which has no mark after it; an empty row
    // thus gives one entry of length 0. At offset 10 the row ab AM c VM d gives {10, 2, 1} and
    // {13, 3, 2}.
    for (int32_t i = 0; i <= length; ++i) {
      if (i == length || row[i] == AM) {
        entries.insert(entries.end(), {offset + start, i - start, values});
        start = i + 1;
        values = 1;
      } else if (row[i] == VM) {
        ++values;
      }
    }
    if (words_.size() + entries.size() > index_room_words_) return false;
    words_.insert(words_.end(), entries.begin(), entries.end());
    // Word 3 counts entries, not words. With row lengths it stays 0, which is how index_from_wire
    // knows to leave those lengths alone.
    words_[3] += static_cast<int32_t>(entries.size() / 3);
  }
  data_.insert(data_.end(), row, row + length);
  ++words_[0];
  words_[1] = static_cast<int32_t>(data_.size());
  return true;
}

void words_to_wire(int32_t *words, int count) {
  for (int i = 0; i < count; ++i) {
    unsigned char b[4];
    store_be32(b, static_cast<uint32_t>(words[i]));
    std::memcpy(&words[i], b, 4);
  }
}

bool index_from_wire(unsigned char *block, int32_t length) {
  if (length < FetchBlocks::kHeaderWords * 4) return false;
  const int64_t entries = static_cast<int32_t>(load_be32(block + 12));
  // Computed in 64 bits so that a huge entry count cannot wrap past the test; two entries need (4
  // + 6) * 4 = 40 bytes.
  if (entries < 0 || (FetchBlocks::kHeaderWords + 3 * entries) * 4 > length) return false;
  auto *words = reinterpret_cast<int32_t *>(block);
  SQflipInts(static_cast<int>(FetchBlocks::kHeaderWords + 3 * entries), words);
  return true;
}

void defbind_header_to_wire(int32_t *words, int32_t values, int32_t rows, bool define) {
  int64_t count = 2 * static_cast<int64_t>(values);
  // Define pairs exist once per parameter, not per row: 6 values in 3 rows are 2 parameters, so 12
  // + 4 = 16 words are converted. The test on rows also guards the division.
  if (define && rows > 0) count += 2 * static_cast<int64_t>(values / rows);
  words_to_wire(words, static_cast<int>(count));
}

} // namespace velmora::sqlclient

extern "C" {

// Reads each word's bytes as big-endian and stores the result in host order, so applying it twice
// restores the words.
KQ_EXPORT void SQflipInts(int count, int32_t *words) {
  for (int i = 0; i < count; ++i) {
    uint32_t v;
    std::memcpy(&v, &words[i], 4);
    unsigned char b[4];
    std::memcpy(b, &v, 4);
    v = velmora::load_be32(b);
    std::memcpy(&words[i], &v, 4);
  }
}

KQ_EXPORT void SQfreeColumns(SqColumnDesc *columns, int count) {
  if (columns == nullptr) return;
  // count -1: one description that is not an allocated array.
  const int n = count < 0 ? 1 : count;
  for (int i = 0; i < n; ++i)
    for (SqText *t : {&columns[i].a, &columns[i].b, &columns[i].c, &columns[i].d, &columns[i].e}) {
      KQfree(t->text);
      t->text = nullptr;
      t->length = 0;
    }
  if (count >= 0) KQfree(columns);
}

KQ_EXPORT void SQfreeValues(SqBlock *values, int count) {
  if (values == nullptr) return;
  for (int i = 0; i < count; ++i)
    KQfree(values[i].data);
  KQfree(values);
}

} // extern "C"
