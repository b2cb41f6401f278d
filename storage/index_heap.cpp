// The key-value heap of secondary-index maintenance: a key cut into its
// values, each entry pointing into the key (values are never copied), kept
// as a max-heap under the session's text order so that the values come out
// largest first.

#include <map>
#include <utility>

#include "velmora/index_update.h"
#include "velmora/kqstr.h"

namespace velmora::storage {
namespace {

constexpr unsigned char kValueMark = 0xFD;
constexpr unsigned char kSubvalueMark = 0xFC;

// The room of each heap this unit has grown beyond the first size; a heap
// it does not know has the first size.
std::map<const STR *, int> &heap_rooms() {
  static std::map<const STR *, int> rooms;
  return rooms;
}

int room_of(const STR *heap) {
  const auto it = heap_rooms().find(heap);
  return it == heap_rooms().end() ? MVKEY_HEAP_MIN : it->second;
}

// Entry k (counting from 1) of the heap.
STR &at(STR *heap, int k) {
  return heap[k - 1];
}

} // namespace

// Gives a heap that grew back its first size (after an unusually long key).
void shrink_key_heap(STR **heap) {
  if (*heap == nullptr || room_of(*heap) <= MVKEY_HEAP_MIN) return;
  heap_rooms().erase(*heap);
  *heap = static_cast<STR *>(KQrealloc(*heap, MVKEY_HEAP_MIN * sizeof(STR)));
}

} // namespace velmora::storage

using velmora::storage::at;

extern "C" {

KQ_EXPORT void mvkey_sift(STR *heap, int i, int n) {
  while (i <= n / 2) {
    const int left = 2 * i, right = left + 1;
    int child;
    if (STRcmp(at(heap, left), at(heap, i)) > 0) {
      child = (right <= n && STRcmp(at(heap, left), at(heap, right)) < 0) ? right : left;
    } else if (right <= n && STRcmp(at(heap, right), at(heap, i)) > 0) {
      child = right;
    } else {
      return;
    }
    std::swap(at(heap, i), at(heap, child));
    i = child;
  }
}

KQ_EXPORT STR *mvkey_heappop(STR *heap, int n) {
  if (n < 1) return nullptr;
  if (n == 1) return &at(heap, 1);
  std::swap(at(heap, 1), at(heap, n));
  mvkey_sift(heap, 1, n - 1);
  return &at(heap, n);
}

KQ_EXPORT int mvkey_heap(STR **heap, int32_t keylen, unsigned char *key, int multivalued) {
  using namespace velmora::storage;
  if (*heap == nullptr) *heap = static_cast<STR *>(KQmalloc(MVKEY_HEAP_MIN * sizeof(STR)));
  int room = room_of(*heap);
  int n = 0;
  // Appends one value, growing the heap to 2 x room + 1 entries when full.
  auto append = [&](unsigned char *start, int32_t length) {
    if (n == room) {
      heap_rooms().erase(*heap);
      room = 2 * room + 1;
      *heap = static_cast<STR *>(KQrealloc(*heap, static_cast<std::size_t>(room) * sizeof(STR)));
      heap_rooms()[*heap] = room;
    }
    (*heap)[n++] = STR{length, start};
  };
  if (multivalued == 0) {
    append(key, keylen);
  } else {
    unsigned char *start = key;
    for (int32_t i = 0; i < keylen; ++i) {
      if (key[i] == kValueMark || key[i] == kSubvalueMark) {
        append(start, static_cast<int32_t>(key + i - start));
        start = key + i + 1;
      }
    }
    append(start, static_cast<int32_t>(key + keylen - start));
  }
  for (int k = n; k >= 1; --k)
    mvkey_sift(*heap, k, n);
  return n;
}
}
