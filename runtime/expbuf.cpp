// The expression arena: a chain of chunks with a current chunk and a
// position in it, and a stack of marks kept in pages of 200 slots.
//
// An allocation bumps the position (moving to the next chunk, or inserting a
// new one after the current chunk, when the block does not fit). A mark
// records {chunk, position}; releasing it makes that the current place
// again and frees the chunks after it, keeping one spare chunk when the
// released chunk was more than half full so that a loop that marks and
// releases around each statement does not free and re-allocate 512 KB each
// time. Slot 0 of the first page is mark 0, the start of the first chunk.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "velmora/errors.h"
#include "velmora/expbuf.h"
#include "velmora/kqstr.h"

namespace {

struct MarkSlot {
  ExpbufChunk *chunk;
  unsigned char *pos;
};
struct MarkPage {
  MarkSlot slot[EXPBUF_MARKS_PER_PAGE];
  MarkPage *next;
};

struct Arena {
  ExpbufChunk *first = nullptr;
  ExpbufChunk *current = nullptr;
  unsigned char *pos = nullptr;
  ExpbufChunk *mark_chunk = nullptr; // chunk of the most recent mark
  int level = 0;
  int32_t last_size = 0;
  int32_t chunk_size = EXPBUF_CHUNK_SIZE;
  MarkPage *pages = nullptr;
};
Arena g_arena;

ExpbufChunk *new_chunk(int32_t size) {
  auto *c = static_cast<ExpbufChunk *>(KQcalloc(1, sizeof(ExpbufChunk)));
  if (c == nullptr) return nullptr;
  c->data = static_cast<unsigned char *>(KQmalloc(static_cast<size_t>(size)));
  if (c->data == nullptr) {
    KQfree(c);
    return nullptr;
  }
  c->size = size;
  c->markpos = c->data;
  return c;
}

void free_chunks_after(ExpbufChunk *c) {
  ExpbufChunk *next = c->next;
  c->next = nullptr;
  while (next != nullptr) {
    ExpbufChunk *after = next->next;
    KQfree(next->data);
    KQfree(next);
    next = after;
  }
}

void free_pages_after(MarkPage *p) {
  MarkPage *next = p->next;
  p->next = nullptr;
  while (next != nullptr) {
    MarkPage *after = next->next;
    KQfree(next);
    next = after;
  }
}

size_t room(const Arena &a) {
  return static_cast<size_t>(a.current->size) - static_cast<size_t>(a.pos - a.current->data);
}

void start_over(Arena &a) {
  a.current = a.first;
  a.pos = a.first->data;
  a.first->markpos = a.first->data;
  a.mark_chunk = a.first;
  a.level = 0;
  std::memset(a.pages->slot, 0, sizeof a.pages->slot);
  a.pages->slot[0] = {a.first, a.first->data};
}

// Creates the first chunk and page; false (with the warning given) when
// memory is short.
bool create(Arena &a) {
  ExpbufChunk *first = new_chunk(a.chunk_size);
  if (first == nullptr) {
    warning(KQMSG_EXPBUF_NO_MEMORY);
    return false;
  }
  auto *page = static_cast<MarkPage *>(KQcalloc(1, sizeof(MarkPage)));
  if (page == nullptr) {
    KQfree(first->data);
    KQfree(first);
    warning(KQMSG_EXPBUF_MARK_PAGE);
    return false;
  }
  a.first = first;
  a.pages = page;
  start_over(a);
  return true;
}

bool ensure(Arena &a) {
  return a.first != nullptr || create(a);
}

// The page holding mark n, or null when a page on the way is missing.
MarkPage *page_of(const Arena &a, int n) {
  MarkPage *p = a.pages;
  for (int i = 0; i < n / EXPBUF_MARKS_PER_PAGE && p != nullptr; ++i)
    p = p->next;
  return p;
}

// Bytes a request of n takes: n rounded down to 8, plus 8.
int64_t taken(int32_t n) {
  return (int64_t{n} & ~int64_t{7}) + 8;
}

} // namespace

namespace velmora {
ExpbufStats expbuf_stats() {
  ExpbufStats s;
  const Arena &a = g_arena;
  s.level = a.level;
  s.last_size = a.last_size;
  for (MarkPage *p = a.pages; p != nullptr; p = p->next)
    ++s.mark_pages;
  int i = 0;
  for (ExpbufChunk *c = a.first; c != nullptr; c = c->next, ++i) {
    s.chunk_sizes.push_back(c->size);
    if (c == a.current) s.current_chunk = i;
  }
  if (a.current) s.used = static_cast<size_t>(a.pos - a.current->data);
  return s;
}
} // namespace velmora

extern "C" {

KQ_EXPORT void U_init_expbuf(void) {
  if (g_arena.first != nullptr)
    U_reset_expbuf();
  else
    create(g_arena);
}

KQ_EXPORT void U_reset_expbuf(void) {
  Arena &a = g_arena;
  if (a.first == nullptr) return;
  free_chunks_after(a.first);
  free_pages_after(a.pages);
  start_over(a);
}

void *U_alloc_expbuf(int32_t n) {
  Arena &a = g_arena;
  if (n < 0) {
    a.last_size = -1;
    return nullptr;
  }
  int64_t t = taken(n);
  if (t > INT32_MAX || !ensure(a)) {
    if (t > INT32_MAX) warning(KQMSG_EXPBUF_NO_MEMORY);
    return nullptr;
  }
  a.last_size = static_cast<int32_t>(t);
  auto need = static_cast<size_t>(t);
  if (room(a) < need && a.current->next != nullptr) {
    a.current = a.current->next;
    a.pos = a.current->data;
  }
  if (room(a) < need) {
    ExpbufChunk *c = new_chunk(std::max(static_cast<int32_t>(t), a.chunk_size));
    if (c == nullptr) {
      warning(KQMSG_EXPBUF_NO_MEMORY);
      return nullptr;
    }
    c->prev = a.current;
    c->next = a.current->next;
    if (c->next) c->next->prev = c;
    a.current->next = c;
    a.current = c;
    a.pos = c->data;
  }
  void *block = a.pos;
  a.pos += need;
  return block;
}

void *U_realloc_expbuf(void *block, int32_t old_size, int32_t new_size) {
  Arena &a = g_arena;
  if (new_size <= old_size) return block;
  int64_t old_t = taken(old_size), new_t = taken(new_size);
  if (new_size < old_t) return block;
  auto *b = static_cast<unsigned char *>(block);
  if (a.current != nullptr && b + old_t == a.pos && room(a) >= static_cast<size_t>(new_t - old_t)) {
    a.pos += new_t - old_t;
    a.last_size = static_cast<int32_t>(new_t);
    return block;
  }
  void *grown = U_alloc_expbuf(new_size);
  if (grown != nullptr && b != nullptr) std::memcpy(grown, b, static_cast<size_t>(old_t));
  return grown;
}

int U_mark_expbuf(void) {
  Arena &a = g_arena;
  if (!ensure(a)) return 0;
  int n = a.level + 1;
  MarkPage *page = page_of(a, n);
  if (page == nullptr) {
    // The page of a new multiple of 200 is made after the last page; any
    // other missing page means the stack is damaged and the mark is not set.
    MarkPage *last = page_of(a, n - 1);
    if (n % EXPBUF_MARKS_PER_PAGE != 0 || last == nullptr || last->next != nullptr) {
      warning(KQMSG_EXPBUF_MARK_PAGE);
      return 0;
    }
    page = static_cast<MarkPage *>(KQcalloc(1, sizeof(MarkPage)));
    if (page == nullptr) {
      warning(KQMSG_EXPBUF_MARK_PAGE);
      return 0;
    }
    last->next = page;
  }
  page->slot[n % EXPBUF_MARKS_PER_PAGE] = {a.current, a.pos};
  a.current->markpos = a.pos;
  a.mark_chunk = a.current;
  a.level = n;
  return n;
}

int U_release_expbuf(int n) {
  Arena &a = g_arena;
  if (a.first == nullptr || n < 1 || n > a.level) {
    warning(KQMSG_EXPBUF_BAD_LEVEL, n, a.level);
    return 0;
  }
  MarkPage *page = page_of(a, n);
  if (page == nullptr) {
    warning(KQMSG_EXPBUF_NO_PAGE, n, a.level);
    return -1;
  }
  MarkSlot &slot = page->slot[n % EXPBUF_MARKS_PER_PAGE];
  MarkSlot mark = slot;
  slot = {};
  free_pages_after(page);
  a.current = mark.chunk;
  a.pos = mark.pos;
  a.level = n - 1;

  // Keep one spare chunk after a chunk more than half full.
  ExpbufChunk *keep = a.current;
  if (a.current->next != nullptr && a.pos - a.current->data > a.chunk_size / 2) keep = a.current->next;
  free_chunks_after(keep);

  // The mark below becomes the most recent one.
  MarkPage *below_page = page_of(a, n - 1);
  if (below_page != nullptr) {
    MarkSlot below = below_page->slot[(n - 1) % EXPBUF_MARKS_PER_PAGE];
    if (below.chunk != nullptr) {
      below.chunk->markpos = below.pos;
      a.mark_chunk = below.chunk;
    }
  }
  return 1;
}

void U_rewind_expbuf(void) {
  Arena &a = g_arena;
  if (a.first == nullptr) return;
  MarkPage *page = page_of(a, a.level);
  if (page == nullptr) return;
  MarkSlot mark = page->slot[a.level % EXPBUF_MARKS_PER_PAGE];
  a.current = mark.chunk;
  a.pos = mark.pos;
  free_chunks_after(a.current);
}

void *expbuf_malloc(size_t n) {
  void *p = KQmalloc(n);
  if (p == nullptr) warning(KQMSG_EXPBUF_NO_MEMORY);
  return p;
}

void expbuf_free(void *p) {
  KQfree(p);
}

} // extern "C"
