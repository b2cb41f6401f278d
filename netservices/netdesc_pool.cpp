// The pool of remote descriptors: blocks of 128 entries in one list of
// ascending block numbers, never freed. An entry's id is block * 128 +
// slot + 1; the descriptor number callers see is 10000 + id, and a remote
// stream is a pointer to its entry.
#include <cstring>
#include <memory>
#include <vector>

#include "netremote.h"
#include "velmora/errors.h"
#include "velmora/kqstr.h"

namespace velmora::net {

netdesc netdesc_template{};

namespace {

// Owns every block; the list runs through the blocks' next pointers.
std::vector<std::unique_ptr<netdesc_block>> g_blocks;
netdesc_block *g_first = nullptr;

netdesc_block *new_zeroed_block() {
  g_blocks.push_back(std::make_unique<netdesc_block>());
  netdesc_block *b = g_blocks.back().get();
  std::memset(static_cast<void *>(b), 0, sizeof *b);
  return b;
}

// Gives a new block the lowest number not in the list and links it in its
// place.
void netdesc_newblock(netdesc_block *b) {
  int32_t number = 0;
  netdesc_block **link = &g_first;
  while (*link != nullptr && (*link)->number == number) {
    link = &(*link)->next;
    ++number;
  }
  b->number = number;
  b->next = *link;
  *link = b;
}

netdesc_block *block_of(int id) {
  if (id < 1) return nullptr;
  const int32_t number = (id - 1) / kSlotsPerBlock;
  for (netdesc_block *b = g_first; b != nullptr; b = b->next)
    if (b->number == number) return b;
  return nullptr;
}

} // namespace

void pool_init() {
  if (g_first != nullptr) return;
  netdesc_block *b = new_zeroed_block();
  b->number = 0;
  g_first = b;
}

netdesc *netdesc_alloc(const netdesc *templ) {
  pool_init();
  netdesc_block *b = g_first;
  while (b != nullptr && b->used >= kSlotsPerBlock)
    b = b->next;
  if (b == nullptr) {
    b = new_zeroed_block();
    netdesc_newblock(b);
  }
  for (int slot = 0; slot < kSlotsPerBlock; ++slot) {
    netdesc &d = b->slots[slot];
    if (d.id != 0) continue;
    d = *templ;
    d.id = b->number * kSlotsPerBlock + slot + 1;
    ++b->used;
    return &d;
  }
  warning(KQMSG_REMOTE_POOL);
  return nullptr;
}

netdesc *netdesc_find(int id) {
  netdesc_block *b = block_of(id);
  if (b == nullptr) return nullptr;
  netdesc &d = b->slots[(id - 1) % kSlotsPerBlock];
  return d.id != 0 ? &d : nullptr;
}

int netdesc_free(int id) {
  netdesc_block *b = block_of(id);
  if (b == nullptr || b->slots[(id - 1) % kSlotsPerBlock].id == 0) {
    warning(KQMSG_REMOTE_POOL);
    return -1;
  }
  b->slots[(id - 1) % kSlotsPerBlock].id = 0;
  --b->used;
  return 0;
}

int netdesc_ofstream(const void *stream) {
  const auto *p = static_cast<const unsigned char *>(stream);
  for (netdesc_block *b = g_first; b != nullptr; b = b->next) {
    const auto *lo = reinterpret_cast<const unsigned char *>(&b->slots[0]);
    const auto *hi = reinterpret_cast<const unsigned char *>(&b->slots[kSlotsPerBlock]);
    if (p < lo || p >= hi) continue;
    const auto *d = &b->slots[(p - lo) / static_cast<std::ptrdiff_t>(sizeof(netdesc))];
    if (d->kind == kDatabaseFile && d->buffer == nullptr) return -1;
    return kRemoteBase + d->id;
  }
  return 0;
}

void release_entry(netdesc *d) {
  KQfree(d->buffer);
  d->buffer = nullptr;
  KQfree(d->path);
  d->path = nullptr;
  netdesc_free(d->id);
}

} // namespace velmora::net
