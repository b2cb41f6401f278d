// The generic singly linked list of pointers and its keyed-pair form.
//
// The head is a node whose item is unused and whose next word points at the
// first node, so every unlink works on "the node before". Nodes and pairs
// come from KQmalloc; items and the strings of pairs belong to the caller.
#include <cstring>

#include "velmora/expbuf.h"
#include "velmora/kqstr.h"
#include "velmora/protolog.h"

namespace {

// Plain lists and pair lists share the same nodes, and a caller holds a list by its head. Removal
// by item or by position first finds the preceding node through before or before_index, then
// passes it to unlink_after, which frees the node and hands back its item. Pair functions store a
// ListPair as the item and cast it back unchecked, so they may only be used on lists whose
// non-null items are pairs. Nothing here locks, so callers sharing a list between threads must
// serialise their calls.
constexpr int kDumpLevel = 8;

ListNode *new_node(void *item, ListNode *next) {
  auto *n = static_cast<ListNode *>(KQmalloc(sizeof(ListNode)));
  if (n == nullptr) return nullptr;
  n->item = item;
  n->next = next;
  return n;
}

// The node before the first node holding item (the head when it is the
// first), or null when no node holds it.
ListNode *before(ListHead *list, void *item) {
  for (ListNode *prev = list; prev->next != nullptr; prev = prev->next)
    if (prev->next->item == item) return prev;
  return nullptr;
}

// The node before node n (from 0), or null when n is out of range.
ListNode *before_index(ListHead *list, int n) {
  if (n < 0) return nullptr;
  ListNode *prev = list;
  // With two items, n = 0 returns the head and n = 1 the first node; n = 2 stops on the last node,
  // whose next is null, and so gives null.
  for (int i = 0; i < n && prev->next != nullptr; ++i)
    prev = prev->next;
  return prev->next != nullptr ? prev : nullptr;
}

// prev->next must not be null. The item is read out before the node is freed, because the caller
// still needs it.
void *unlink_after(ListNode *prev) {
  ListNode *node = prev->next;
  void *item = node->item;
  prev->next = node->next;
  KQfree(node);
  return item;
}

ListPair *pair_of(ListNode *n) {
  return static_cast<ListPair *>(n->item);
}

// Null matches nothing, not even another null, so a pair stored with a null key cannot be found by
// key.
bool same_text(const char *a, const char *b) {
  return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
}

} // namespace

extern "C" {

ListHead *U_list_create(void) {
  return new_node(nullptr, nullptr);
}

ListHead *U_pairs_create(void) {
  return U_list_create();
}

// The destructor is also called once for the head, with null, so it must accept null. Without a
// destructor only nodes are freed, and items, including pair records, stay allocated.
int U_list_destroy(ListHead *list, void (*destructor)(void *)) {
  if (list == nullptr) return 0;
  ListNode *n = list;
  while (n != nullptr) {
    // The next pointer must be saved before the node holding it is freed.
    ListNode *next = n->next;
    if (destructor) destructor(n == list ? nullptr : n->item);
    KQfree(n);
    n = next;
  }
  return 1;
}

int U_list_free(ListHead *list) {
  return U_list_destroy(list, nullptr);
}

int U_list_prepend(ListHead *list, void *item) {
  if (list == nullptr) return 0;
  // The new node already points at the old first node before the head changes, so a failed
  // allocation leaves the list as it was.
  ListNode *n = new_node(item, list->next);
  if (n == nullptr) return 0;
  list->next = n;
  return 1;
}

int U_list_append(ListHead *list, void *item) {
  if (list == nullptr) return 0;
  ListNode *last = list;
  while (last->next != nullptr)
    last = last->next;
  ListNode *n = new_node(item, nullptr);
  if (n == nullptr) return 0;
  last->next = n;
  return 1;
}

// The key pointer is stored, not copied, so the string must outlive the pair. Duplicate keys are
// accepted; prepending means the newest one is found first.
int U_pairs_add(ListHead *list, const char *key, void *value) {
  if (list == nullptr) return 0;
  auto *pair = static_cast<ListPair *>(KQmalloc(sizeof(ListPair)));
  if (pair == nullptr) return 0;
  pair->key = key;
  pair->value = value;
  if (!U_list_prepend(list, pair)) {
    KQfree(pair);
    return 0;
  }
  return 1;
}

int U_list_remove(ListHead *list, void *item) {
  if (list == nullptr) return 0;
  ListNode *prev = before(list, item);
  if (prev == nullptr) return 0;
  unlink_after(prev);
  return 1;
}

int U_list_remove_all(ListHead *list, void *item) {
  if (list == nullptr) return 0;
  int any = 0;
  ListNode *prev = list;
  while (prev->next != nullptr) {
    if (prev->next->item == item) {
      // prev stays put after an unlink because its new successor is still untested. Removing A
      // from A, A, B thus unlinks twice from the head before stepping to B.
      unlink_after(prev);
      any = 1;
    } else {
      prev = prev->next;
    }
  }
  return any;
}

// The node is freed only if previous really precedes it; previous may be the head.
int U_list_unlink(ListNode *node, ListNode *previous) {
  if (node == nullptr || previous == nullptr || previous->next != node) return 0;
  unlink_after(previous);
  return 1;
}

int U_list_replace(ListHead *list, void *old_item, void *new_item) {
  if (list == nullptr) return 0;
  ListNode *prev = before(list, old_item);
  if (prev == nullptr) return 0;
  prev->next->item = new_item;
  return 1;
}

void *U_list_pop(ListHead *list) {
  if (list == nullptr || list->next == nullptr) return nullptr;
  return unlink_after(list);
}

void *U_list_pop_last(ListHead *list) {
  if (list == nullptr || list->next == nullptr) return nullptr;
  ListNode *prev = list;
  // The check above guarantees a first node, so prev->next is never null here; with one item the
  // loop does not run and the head is the predecessor.
  while (prev->next->next != nullptr)
    prev = prev->next;
  return unlink_after(prev);
}

void *U_list_last(ListHead *list) {
  if (list == nullptr || list->next == nullptr) return nullptr;
  ListNode *n = list->next;
  while (n->next != nullptr)
    n = n->next;
  return n->item;
}

int U_list_count(ListHead *list) {
  if (list == nullptr) return 0;
  int count = 0;
  for (ListNode *n = list->next; n != nullptr; n = n->next)
    ++count;
  return count;
}

void *U_list_get(ListHead *list, int n) {
  if (list == nullptr) return nullptr;
  ListNode *prev = before_index(list, n);
  return prev != nullptr ? prev->next->item : nullptr;
}

void *U_list_remove_at(ListHead *list, int n) {
  if (list == nullptr) return nullptr;
  ListNode *prev = before_index(list, n);
  return prev != nullptr ? unlink_after(prev) : nullptr;
}

int U_list_index(ListHead *list, void *item) {
  if (list == nullptr) return -1;
  int i = 0;
  for (ListNode *n = list->next; n != nullptr; n = n->next, ++i)
    if (n->item == item) return i;
  return -1;
}

// The head itself gives -1, so an absent node or a null list gives -2 to stay distinct.
int U_list_node_index(ListHead *list, ListNode *node) {
  if (list == nullptr) return -2;
  if (node == list) return -1;
  int i = 0;
  for (ListNode *n = list->next; n != nullptr; n = n->next, ++i)
    if (n == node) return i;
  return -2;
}

// A compare result of 0 means a match, as with strcmp. Null items are passed to it too.
void *U_list_find(ListHead *list, int (*compare)(void *item, void *key), void *key) {
  if (list == nullptr || compare == nullptr) return nullptr;
  for (ListNode *n = list->next; n != nullptr; n = n->next)
    if (compare(n->item, key) == 0) return n->item;
  return nullptr;
}

// The item in start is not tested, so start is the head or the node after which to resume. A null
// item ends the search, and previous then receives the last node passed.
ListNode *U_list_find_node(ListNode *start, void *item, ListNode **previous) {
  ListNode *prev = start;
  ListNode *n = start != nullptr ? start->next : nullptr;
  while (n != nullptr && n->item != nullptr) {
    if (n->item == item) {
      if (previous) *previous = prev;
      return n;
    }
    prev = n;
    n = n->next;
  }
  if (previous) *previous = prev;
  return nullptr;
}

void *U_pairs_get(ListHead *list, const char *key) {
  if (list == nullptr) return nullptr;
  for (ListNode *n = list->next; n != nullptr; n = n->next)
    if (n->item && same_text(pair_of(n)->key, key)) return pair_of(n)->value;
  return nullptr;
}

// Values are compared as NUL-terminated text, so every non-null value in the list must be a
// string.
const char *U_pairs_key_of(ListHead *list, const char *value) {
  if (list == nullptr) return nullptr;
  for (ListNode *n = list->next; n != nullptr; n = n->next)
    if (n->item && same_text(static_cast<const char *>(pair_of(n)->value), value)) return pair_of(n)->key;
  return nullptr;
}

int U_pairs_set(ListHead *list, const char *key, void *value) {
  if (list == nullptr) return 0;
  for (ListNode *n = list->next; n != nullptr; n = n->next)
    if (n->item && same_text(pair_of(n)->key, key)) {
      // Only the first match changes, which is the same pair U_pairs_get would return; an unknown
      // key adds nothing.
      pair_of(n)->value = value;
      break;
    }
  return 0;
}

void U_list_dump(ListHead *list, void (*printer)(void *)) {
  if (list == nullptr) return;
  U_logmsg(0, kDumpLevel, "List dump: list header addr = %lx\n", reinterpret_cast<unsigned long>(list));
  for (ListNode *n = list->next; n != nullptr; n = n->next) {
    if (printer)
      printer(n->item);
    else
      U_logmsg(0, kDumpLevel, "\tobject addr=%lx\n", reinterpret_cast<unsigned long>(n->item));
  }
}

} // extern "C"
