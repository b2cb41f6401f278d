// The check-and-repair library's group walk without the file layer: block
// reads into the three block buffers, each block reached marked in the
// block map; the walk of a group's chain item by item from block to block
// and through a large record's buffer blocks (fixtool_StartGroup,
// fixtool_NextItem); items and keys measured; and the block repairs a
// driver builds on (fixtool_CutChain, fixtool_WriteBlock,
// fixtool_EmptyBlock, fixtool_FindPredecessor, fixtool_FindGroupEnd).
//
// Every routine here that follows links stops at an item or a block it
// has passed before (the stamps of fixtool_internal.h): a damaged chain
// that returns on itself is reported with FIXTOOL_LOOP, never walked for
// ever.
#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "fixtool_internal.h"
#include "velmora/le_coding.h"

namespace velmora::fixtool {
namespace {

constexpr std::uint32_t kKeyEnd = 0x80000u | 0x400000u | 0x20000000u; // flags 3, 6 and 13
constexpr std::uint32_t kEmptyKey = 0x40000u;                         // flag 2
constexpr int kProbeBytes = 40; // bytes read to decode an item from the part
// The widest item head (a 24-byte header, then a large record's link and
// buffer count) and so the start of its key lie inside the probe.
static_assert(24 + 8 + 4 <= kProbeBytes, "an item's head lies inside its probe");

int header_size() {
  return state().parts.layout == 5 ? 24 : 12;
}
int flags_at() {
  return state().parts.layout == 5 ? 16 : 8;
}
bool is_large_record(const fixtool_item &it) {
  return (it.flags & FIXTOOL_LARGE) != 0;
}
std::int64_t group_size() {
  return state().parts.group_size;
}
std::int64_t blocks_in(std::int64_t size) {
  const Parts &p = state().parts;
  if (p.group_size <= 0 || size <= p.start) return 0;
  return (size - p.start + p.group_size - 1) / p.group_size;
}
bool is_over(int handle) {
  const Parts &p = state().parts;
  return p.dynamic && handle == p.over;
}

// The map index of block n of a part.
std::int64_t map_index(std::int64_t n, int handle) {
  return n - 1 + (is_over(handle) ? modulus() : 0);
}

void mark(std::int64_t n, int handle, bool twice = false) {
  State &s = state();
  const std::int64_t i = map_index(n, handle);
  if (i < 0 || i >= static_cast<std::int64_t>(s.map.size())) return;
  unsigned char &b = s.map[static_cast<std::size_t>(i)];
  if (b != 0 || twice)
    b = FIXTOOL_MAP_MANY;
  else
    b = i < modulus() ? FIXTOOL_MAP_PRIMARY : FIXTOOL_MAP_OVER;
}

void make_buffers() {
  State &s = state();
  if (s.buffers_made) return;
  const auto G = static_cast<std::size_t>(group_size());
  s.current.assign(G, 0);
  s.spare.assign(G, 0);
  s.chain.assign(G, 0);
  const Parts &p = s.parts;
  std::int64_t length = p.group_size > 0 ? (p.dynamic ? (p.over_size - p.start) / p.group_size + modulus()
                                                      : (p.data_size - p.start) / p.group_size)
                                         : 0;
  s.map.assign(static_cast<std::size_t>(std::max<std::int64_t>(length, 0)), 0);
  s.group_data.resize(static_cast<std::size_t>(blocks_in(p.data_size)));
  s.chain_data.resize(static_cast<std::size_t>(blocks_in(p.data_size)));
  s.group_over.resize(p.dynamic ? static_cast<std::size_t>(blocks_in(p.over_size)) : 0);
  s.chain_over.resize(p.dynamic ? static_cast<std::size_t>(blocks_in(p.over_size)) : 0);
  s.item_seen.assign(G, 0);
  s.scratch_seen.assign(G, 0);
  s.buffers_made = true;
}

Stamps &group_stamps(int handle) {
  State &s = state();
  return is_over(handle) ? s.group_over : s.group_data;
}
Stamps &chain_stamps(int handle) {
  State &s = state();
  return is_over(handle) ? s.chain_over : s.chain_data;
}

void note_loop(std::int64_t offset) {
  state().loop = offset != 0 ? offset : -1;
}

// Reads block n of a part into a slot: 0, FIXTOOL_POSITION or
// FIXTOOL_NO_BYTES. A partial read is accepted, its missing bytes zero.
int read_block(std::int64_t n, int handle, Slot slot, bool marking) {
  State &s = state();
  make_buffers();
  std::swap(s.spare, *slot.buffer);
  *slot.prev_offset = *slot.offset;
  // A block number outside the file (from a damaged link) gets offset -1,
  // which no positioning accepts.
  const std::int64_t G = group_size();
  *slot.offset = G > 0 && n >= 1 && n - 1 <= (INT64_MAX - s.parts.start) / G ? (n - 1) * G + s.parts.start : -1;
  s.w.last_read = *slot.offset;
  if (slot.buffer == &s.current) {
    ++s.block_serial;
  }
  // Positioned as fixtool_Seek would, read with one positioned transfer.
  if (position_bound(handle, *slot.offset) != 0) return FIXTOOL_POSITION;
  std::vector<unsigned char> &b = *slot.buffer;
  const std::int64_t got = read_at(handle, b.data(), group_size(), *slot.offset);
  if (got <= 0) return FIXTOOL_NO_BYTES;
  if (got < group_size()) std::fill(b.begin() + got, b.end(), 0);
  *slot.item = decode_at(b.data(), group_size(), 0);
  if (slot.buffer == &s.current) s.item_seen[0] = s.block_serial;
  if (marking) mark(n, handle);
  return FIXTOOL_OK;
}

Slot current_slot() {
  State &s = state();
  return Slot{&s.current, &s.w.block_offset, &s.w.prev_block_offset, &s.w.item};
}
Slot chain_slot() {
  State &s = state();
  return Slot{&s.chain, &s.w.chain_offset, &s.w.chain_prev_offset, &s.w.chain_item};
}

// Enters block n of the overflow part as the group's next block, unless
// the group has passed it before (then it is marked reached twice).
int enter_overflow(std::int64_t n) {
  State &s = state();
  make_buffers();
  if (group_stamps(s.parts.over).seen(n - 1, s.group_serial)) {
    mark(n, s.parts.over, true);
    note_loop((n - 1) * group_size() + s.parts.start);
    return FIXTOOL_LOOP;
  }
  return read_block(n, s.parts.over, current_slot(), true);
}

// Starts group g: its primary block read into the current buffer.
int start_group(std::int64_t g, bool marking) {
  State &s = state();
  make_buffers();
  s.w.group = g;
  s.w.block = s.w.prev_block = 0;
  s.w.positions = 0;
  s.w.overflow = 0;
  s.w.chain_count = 0;
  s.w.prev_item_offset = 0;
  s.skip_count = false;
  ++s.group_serial;
  group_stamps(s.parts.data).seen(g - 1, s.group_serial);
  const int rc = read_block(g, s.parts.data, current_slot(), marking);
  if (rc != FIXTOOL_OK) return rc;
  ++s.w.positions;
  s.w.item_offset = s.w.block_offset;
  return FIXTOOL_OK;
}

// A loop found while standing on the current item: the chain is taken as
// ended there for the rest of the walk (the item already counted).
int stop_at_loop(std::int64_t offset) {
  State &s = state();
  note_loop(offset);
  s.w.item.forward = 0;
  s.w.item.buffer_link = 0;
  s.skip_count = true;
  return FIXTOOL_LOOP;
}

// Key bytes up to the first 0xFF within bound: the count, or -1 when no
// 0xFF lies within it.
std::int64_t key_length(const unsigned char *p, std::int64_t bound) {
  if (bound <= 0) return -1;
  const void *end = std::memchr(p, 0xFF, static_cast<std::size_t>(bound));
  return end != nullptr ? static_cast<const unsigned char *>(end) - p : -1;
}

void empty(STR *key) {
  key->length = 0;
  key->data = nullptr;
}

// A fresh serial for an in-block walk of the repairs.
std::uint32_t scratch_serial() {
  State &s = state();
  make_buffers();
  return ++s.scratch_serial;
}
bool scratch_seen(std::int64_t rel, std::uint32_t serial) {
  State &s = state();
  if (rel < 0 || rel >= static_cast<std::int64_t>(s.scratch_seen.size())) return false;
  auto &v = s.scratch_seen[static_cast<std::size_t>(rel)];
  if (v == serial) return true;
  v = serial;
  return false;
}

} // namespace

int link_width() {
  return state().parts.layout == 5 ? 8 : 4;
}

fixtool_item decode_at(unsigned char *buffer, std::int64_t n, std::int64_t rel) {
  // An item whose probe lies wholly in the buffer is decoded in place (its
  // key then starts inside the probe, so inside the buffer).
  if (rel >= 0 && rel <= n - kProbeBytes) return decode_item(buffer + rel);
  unsigned char probe[kProbeBytes] = {};
  if (rel >= 0 && rel < n)
    std::memcpy(probe, buffer + rel, static_cast<std::size_t>(std::min<std::int64_t>(kProbeBytes, n - rel)));
  fixtool_item it = decode_item(probe);
  const std::int64_t key_at = (it.key - probe);
  const std::int64_t at = rel + key_at;
  it.key = buffer + (at >= 0 && at <= n ? at : n);
  return it;
}

fixtool_item decode_item(const unsigned char *p) {
  const int w = link_width();
  const int hdr = header_size();
  fixtool_item it{};
  it.forward = load_le_word(p, w);
  it.second = load_le_word(p + w, w);
  it.flags = load_le32(p + flags_at());
  if (is_large_record(it)) {
    it.buffer_link = load_le_word(p + hdr, w);
    it.buffer_count = load_le32(p + hdr + w);
    it.key = const_cast<unsigned char *>(p) + hdr + w + 4;
  } else {
    it.key = const_cast<unsigned char *>(p) + hdr;
  }
  return it;
}

void encode_item(unsigned char *p, const fixtool_item &it) {
  const int w = link_width();
  const int hdr = header_size();
  store_le_word(p, w, it.forward);
  store_le_word(p + w, w, it.second);
  store_le32(p + flags_at(), it.flags);
  if (is_large_record(it)) {
    store_le_word(p + hdr, w, it.buffer_link);
    store_le32(p + hdr + w, it.buffer_count);
  }
}

void clear_walk() {
  State &s = state();
  s.w = Walk{};
  s.loop = 0;
  s.skip_count = false;
  s.buffers_made = false;
}

const Walk &walk() {
  return state().w;
}
std::span<unsigned char> current_buffer() {
  return state().current;
}
std::span<unsigned char> chain_buffer() {
  return state().chain;
}
std::span<const unsigned char> block_map() {
  return state().map;
}

} // namespace velmora::fixtool

using namespace velmora::fixtool;

extern "C" {

int fixtool_InBlock(int64_t offset, int64_t block_offset) {
  return block_offset < offset && offset < block_offset + state().parts.group_size ? 1 : 0;
}

int fixtool_StartGroup(int64_t group, int mark) {
  if (group < 1 || group > modulus()) return FIXTOOL_BAD_GROUP;
  return start_group(group, mark != 0);
}

int fixtool_NextItem(void) {
  State &s = state();
  Walk &w = s.w;
  if (w.group == 0) {
    w.records = 0;
    return start_group(1, true);
  }
  // A large record's buffer blocks, one step each.
  if (w.chain_count > 0) {
    if (w.chain_item.forward != 0) {
      const int rc = fixtool_NextBufferBlock(w.chain_item.forward);
      if (rc != FIXTOOL_OK) w.chain_item.forward = 0;
      return rc;
    }
    w.chain_count = 0;
  } else if (is_large_record(w.item) && w.item.buffer_link != 0) {
    const int rc = fixtool_NextBufferBlock(w.item.buffer_link);
    if (rc != FIXTOOL_OK) w.item.buffer_link = 0;
    return rc;
  }
  if (!s.skip_count && (w.item.flags & FIXTOOL_FREE) == 0) ++w.records;
  s.skip_count = false;
  const std::int64_t link = w.item.forward;
  // A group past the modulus is read unmarked: no chain reaches it (in a
  // hashed file its block is the first overflow block).
  if (link == 0) return start_group(w.group + 1, w.group + 1 <= modulus());
  w.prev_item_offset = w.item_offset;
  if (fixtool_InBlock(link, w.block_offset)) {
    const std::int64_t rel = link - w.block_offset;
    auto &seen = s.item_seen[static_cast<std::size_t>(rel)];
    if (seen == s.block_serial) return stop_at_loop(link);
    seen = s.block_serial;
    w.item_offset = link;
    w.item = decode_at(s.current.data(), group_size(), rel);
    ++w.positions;
    return FIXTOOL_OK;
  }
  const std::int64_t n = fixtool_GroupNumber(link);
  if (group_stamps(s.parts.over).seen(n - 1, s.group_serial)) {
    mark(n, s.parts.over, true);
    return stop_at_loop(link);
  }
  w.prev_block = w.block;
  ++w.overflow;
  w.block = n;
  const int rc = read_block(n, s.parts.over, current_slot(), true);
  if (rc != FIXTOOL_OK) return rc;
  ++w.positions;
  w.item_offset = w.block_offset;
  return FIXTOOL_OK;
}

int fixtool_NextBlock(int64_t offset) {
  State &s = state();
  const std::int64_t n = fixtool_GroupNumber(offset);
  s.w.prev_block = s.w.block;
  s.w.block = n;
  const int rc = enter_overflow(n);
  if (rc == FIXTOOL_OK) s.w.item_offset = s.w.block_offset;
  return rc;
}

int fixtool_NextBufferBlock(int64_t offset) {
  State &s = state();
  make_buffers();
  if (s.w.chain_count == 0) {
    s.w.chain_offset = s.w.block_offset;
    ++s.chain_serial;
  }
  const std::int64_t n = fixtool_GroupNumber(offset);
  if (chain_stamps(s.parts.over).seen(n - 1, s.chain_serial)) {
    mark(n, s.parts.over, true);
    note_loop(offset);
    return FIXTOOL_LOOP;
  }
  const int rc = read_block(n, s.parts.over, chain_slot(), true);
  if (rc == FIXTOOL_OK) ++s.w.chain_count;
  return rc;
}

int32_t fixtool_MeasureItem(STR *key, STR *data) {
  State &s = state();
  const Walk &w = s.w;
  empty(key);
  empty(data);
  if (s.current.empty()) return 0;
  const fixtool_item &it = w.item;
  const std::int64_t hdr = header_size() + (is_large_record(it) ? link_width() + 4 : 0);
  const std::int64_t back =
      w.overflow > 0 && w.item_offset == w.block_offset ? w.prev_block_offset : w.prev_item_offset;
  const auto length = static_cast<std::int32_t>(static_cast<std::uint32_t>(it.second ^ back));
  std::int64_t payload = static_cast<std::int64_t>(length) - hdr;
  const std::int64_t part = w.overflow > 0 ? s.parts.over_size : s.parts.data_size;
  if (w.item_offset + payload > part) payload = part - w.item_offset;
  payload = std::min<std::int64_t>(static_cast<std::int32_t>(payload),
                                   static_cast<std::int32_t>(w.block_offset + group_size() - w.item_offset - hdr));
  // The key never reads outside the buffer, whatever the lengths say.
  const std::int64_t key_at = w.item_offset - w.block_offset + hdr;
  const std::int64_t room = group_size() - key_at;
  const std::int64_t bound = std::max<std::int64_t>(
      0, std::min({payload, static_cast<std::int64_t>(s.fd != nullptr ? s.fd->fd_maxkey : 0), room}));
  unsigned char *p = key_at >= 0 && key_at <= group_size() ? s.current.data() + key_at : nullptr;
  if (p == nullptr) return static_cast<std::int32_t>(payload);
  std::int64_t k = key_length(p, bound);
  if (k < 0) k = bound;
  key->length = static_cast<std::int32_t>(k);
  key->data = k > 0 ? p : nullptr;
  if (k < payload && k < room && p[k] == 0xFF) {
    data->length = static_cast<std::int32_t>(payload - k - 1);
    data->data = p + k + 1;
  }
  return static_cast<std::int32_t>(payload);
}

int fixtool_GetKey(STR *key, int64_t item_offset, int64_t block_offset, unsigned char *buffer, int self) {
  State &s = state();
  empty(key);
  if (buffer == nullptr || group_size() <= 0) return FIXTOOL_OK;
  const std::int64_t G = group_size();
  const std::int64_t max_key = s.fd != nullptr ? s.fd->fd_maxkey : 0;
  const std::uint32_t serial = scratch_serial();
  std::int64_t at = item_offset;
  fixtool_item it = decode_at(buffer, G, at - block_offset);
  scratch_seen(at - block_offset, serial);
  if (it.flags & kEmptyKey) return FIXTOOL_OK;
  while ((it.flags & kKeyEnd) == 0) {
    const std::int64_t rel = at - block_offset;
    if ((it.flags & FIXTOOL_FREE) == 0 && !is_large_record(it) && (self != 0 || at != item_offset)) {
      const std::int64_t key_at = rel + header_size();
      const std::int64_t bound = std::min(G - key_at, max_key);
      const std::int64_t k = key_at < G ? key_length(buffer + key_at, bound) : -1;
      if (k <= 0) return FIXTOOL_OK;
      if (fixtool_InBlock(it.forward, block_offset) && !(k < it.forward - header_size() - at)) return FIXTOOL_OK;
      key->length = static_cast<std::int32_t>(k);
      key->data = buffer + key_at;
      return FIXTOOL_OK;
    }
    if (!fixtool_InBlock(it.forward, block_offset)) return FIXTOOL_OK;
    at = it.forward;
    if (scratch_seen(at - block_offset, serial)) {
      note_loop(at);
      return FIXTOOL_LOOP;
    }
    it = decode_at(buffer, G, at - block_offset);
    if (it.flags & kEmptyKey) return FIXTOOL_OK;
  }
  return FIXTOOL_OK;
}

int fixtool_CurrentKey(STR *key, int self) {
  State &s = state();
  if (s.current.empty()) {
    empty(key);
    return FIXTOOL_OK;
  }
  return fixtool_GetKey(key, s.w.item_offset, s.w.block_offset, s.current.data(), self);
}

int64_t fixtool_FindPredecessor(int64_t start, int64_t target, int64_t limit, int handle) {
  const std::int64_t G = group_size();
  if (G <= 0) return 0;
  const std::uint32_t serial = scratch_serial();
  std::int64_t at = start;
  while (at <= start + G - 1 && at < limit) {
    if (scratch_seen(at - start, serial)) {
      note_loop(at);
      return 0;
    }
    if (fixtool_Seek(handle, at) != 0) return 0;
    unsigned char probe[kProbeBytes];
    if (fixtool_Read(handle, probe, kProbeBytes) < kProbeBytes) return 0;
    const fixtool_item it = decode_item(probe);
    if (it.forward == target || (is_large_record(it) && it.buffer_link == target)) return at;
    if (it.forward == 0 || it.forward < start) return 0;
    at = it.forward;
  }
  return 0;
}

int fixtool_CutChain(void) {
  State &s = state();
  if (s.current.empty()) return FIXTOOL_OK;
  const std::int64_t G = group_size();
  const std::int64_t base = s.w.block_offset;
  const std::uint32_t serial = scratch_serial();
  std::int64_t rel = 0;
  scratch_seen(0, serial);
  int rc = FIXTOOL_OK;
  for (;;) {
    fixtool_item it = decode_at(s.current.data(), G, rel);
    if (fixtool_InBlock(it.forward, base)) {
      const std::int64_t next = it.forward - base;
      if (!scratch_seen(next, serial)) {
        rel = next;
        continue;
      }
      note_loop(it.forward);
      rc = FIXTOOL_LOOP;
    }
    // The chain ends here: the link that leaves the block (or returns) goes.
    it.forward = 0;
    if (rel + kProbeBytes <= G) {
      encode_item(s.current.data() + rel, it);
    } else {
      unsigned char probe[kProbeBytes] = {};
      const auto n = static_cast<std::size_t>(G - rel);
      std::memcpy(probe, s.current.data() + rel, n);
      encode_item(probe, it);
      std::memcpy(s.current.data() + rel, probe, n);
    }
    if (rel == s.w.item_offset - base) s.w.item.forward = 0;
    return rc;
  }
}

int fixtool_WriteBlock(int64_t block, int handle, const unsigned char *buffer) {
  const std::int64_t G = group_size();
  if (buffer == nullptr || G <= 0) return FIXTOOL_SEEK;
  if (const int rc = fixtool_Seek(handle, (block - 1) * G + state().parts.start); rc != FIXTOOL_OK) return rc;
  fixtool_Write(handle, buffer, G);
  return FIXTOOL_OK;
}

int fixtool_EmptyBlock(int64_t block, int handle) {
  State &s = state();
  const std::int64_t G = group_size();
  if (G <= 0 || fixtool_Seek(handle, (block - 1) * G + s.parts.start) != FIXTOOL_OK) return FIXTOOL_POSITION;
  std::vector<unsigned char> b(static_cast<std::size_t>(G), 0);
  fixtool_item it{};
  it.second = G;
  it.flags = FIXTOOL_FREE | (s.parts.dynamic ? FIXTOOL_FWDOUT : 0u);
  encode_item(b.data(), it);
  fixtool_Write(handle, b.data(), G);
  return FIXTOOL_OK;
}

int64_t fixtool_FindGroupEnd(int64_t group, int slot_number, fixtool_item *item, int64_t *last_item,
                             int64_t *overflow_count) {
  State &s = state();
  const std::int64_t G = group_size();
  std::int64_t offset = 0, prev = 0;
  fixtool_item local{};
  fixtool_item *out = item != nullptr ? item : &local;
  const Slot slot{slot_number == FIXTOOL_SLOT_CHAIN ? &s.chain : &s.current, &offset, &prev, out};
  std::int64_t count = 0;
  if (overflow_count != nullptr) *overflow_count = 0;
  if (G <= 0 || read_block(group, s.parts.data, slot, false) != FIXTOOL_OK) return 0;
  std::unordered_set<std::int64_t> blocks{offset};
  std::uint32_t serial = scratch_serial();
  std::int64_t rel = 0;
  scratch_seen(0, serial);
  for (;;) {
    *out = decode_at(slot.buffer->data(), G, rel);
    if (out->forward == 0) {
      if (last_item != nullptr) *last_item = rel;
      if (overflow_count != nullptr) *overflow_count = count;
      return offset;
    }
    if (fixtool_InBlock(out->forward, offset)) {
      rel = out->forward - offset;
      if (scratch_seen(rel, serial)) {
        note_loop(out->forward);
        return 0;
      }
      continue;
    }
    ++count;
    if (overflow_count != nullptr) *overflow_count = count;
    const std::int64_t n = fixtool_GroupNumber(out->forward);
    if (!blocks.insert((n - 1) * G + s.parts.start).second) {
      note_loop(out->forward);
      return 0;
    }
    if (read_block(n, s.parts.over, slot, false) != FIXTOOL_OK) return 0;
    serial = scratch_serial();
    rel = 0;
    scratch_seen(0, serial);
  }
}

} // extern "C"
