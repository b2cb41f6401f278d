// The query blocks of a compiled statement: made zeroed, a top block with
// its statement header and start date, and freed with everything the
// driver hung on them (association slots, table references, sub-blocks).
// The table references' files, column lists, plans and dictionaries come
// with the catalog's query helpers.
#include <cstring>

#include "velmora/conv.h"
#include "velmora/errors.h"
#include "velmora/kqstr.h"
#include "velmora/query_block.h"

namespace {

template <class T> T *zeroed() {
  auto *p = static_cast<T *>(KQmalloc(sizeof(T)));
  std::memset(p, 0, sizeof(T));
  return p;
}

void free_text(STR &s) {
  if (s.data != nullptr && s.length > 0) KQfree(s.data);
  s = STR{0, nullptr};
}

void free_columns(outcol *c) {
  while (c != nullptr) {
    outcol *next = c->next;
    FreeColumnRef(c->ref);
    KQfree(c);
    c = next;
  }
}

void free_block(queryblock *b) {
  if (b == nullptr) return;
  for (int i = 0; i < b->child_count; ++i)
    free_block(b->children[i]);
  for (int i = 0; i < b->assoc_count; ++i) {
    assocslot &a = b->assocs[i];
    free_text(a.name);
    for (assocmember *m = a.members; m != nullptr;) {
      assocmember *next = m->next;
      KQfree(m);
      m = next;
    }
  }
  for (tableref *t = b->tables; t != nullptr;) {
    tableref *next = t->next;
    free_text(t->name);
    free_text(t->view_tables);
    KQfree(t);
    t = next;
  }
  free_columns(b->outcols);
  free_columns(b->sortkeys);
  for (STR &s : b->owned)
    free_text(s);
  KQfree(b->header);
  KQfree(b);
}

} // namespace

extern "C" {

KQ_EXPORT __attribute__((weak)) queryblock *NewQueryBlock(queryblock *parent) {
  if (parent != nullptr && parent->child_count >= QB_CHILD_MAX) {
    warning(KQMSG_TOO_MANY_BLOCKS);
    return nullptr;
  }
  queryblock *b = zeroed<queryblock>();
  b->parent = parent;
  if (parent == nullptr) {
    b->header = zeroed<stmthdr>();
    int32_t day = 0, seconds = 0;
    todaytime(&day, &seconds);
    b->header->start_date = day;
  } else {
    parent->children[parent->child_count++] = b;
    b->number = parent->child_count;
  }
  return b;
}

KQ_EXPORT __attribute__((weak)) void FreeStmtContext(queryblock *stmt) {
  free_block(stmt);
}

KQ_EXPORT __attribute__((weak)) void FreeColumnRef(colref *ref) {
  while (ref != nullptr) {
    colref *next = ref->next;
    free_text(ref->name);
    free_text(ref->item);
    free_text(ref->assoc);
    KQfree(ref);
    ref = next;
  }
}

} // extern "C"
