// The rewrites of a grouped SQL block: a DISTINCT that the GROUP BY list
// already guarantees is dropped, and a GROUP BY list is re-ordered to
// begin with the ORDER BY columns so that the grouped rows come out in the
// wanted order and the ORDER BY sort is dropped.
#include <cstring>
#include <vector>

#include "optimizer_internal.h"
#include "velmora/btwork.h"
#include "velmora/compile_context.h"
#include "velmora/query_columns.h"
#include "velmora/query_optimizer.h"
#include "velmora/query_parser.h"
#include "velmora/select.h"

namespace {

void release_text(STR &s) {
  KQfree(s.data);
  s = STR{0, nullptr};
}

bool same_name(STR a, STR b) {
  return a.length == b.length && (a.length <= 0 || std::memcmp(a.data, b.data, static_cast<size_t>(a.length)) == 0);
}

bool has_set_function(const outcol *c) {
  return c->expression != nullptr && c->expression->set_function != 0;
}

// An output column that gives the GROUP BY item's value: the item's own
// column, or a column of the same table defined the same way.
bool grouped_in_output(const queryblock *block, const outcol *item) {
  for (const outcol *c = block->outcols; c != nullptr; c = c->next) {
    if (has_set_function(c) || c->column == nullptr || item->column == nullptr) continue;
    if (c->column == item->column) return true;
    if (c->column->tref == item->column->tref && c->ref != nullptr && item->ref != nullptr &&
        CompareDictItems(c->ref->item, item->ref->item) == 0)
      return true;
  }
  return false;
}

} // namespace

namespace velmora::query::opt {

void release_columns(outcol *c) {
  while (c != nullptr) {
    outcol *next = c->next;
    FreeColumnRef(c->ref);
    for (STR *t : {&c->association, &c->conversion, &c->heading, &c->format, &c->name, &c->as_name,
                   &c->formatted_heading, &c->total_format})
      release_text(*t);
    KQfree(c);
    c = next;
  }
}

} // namespace velmora::query::opt

extern "C" {

KQ_EXPORT void DropRedundantDistinct(queryblock *block) {
  if (block->outcols == nullptr) return;
  for (const outcol *g = block->groupby; g != nullptr; g = g->next)
    if (!grouped_in_output(block, g)) return;
  FreeRoot(static_cast<BTroot *>(block->distinct_tree));
  block->distinct_tree = nullptr;
  block->distinct = 0;
  block->opt_notes |= OPT_NOTE_DISTINCT_DROPPED;
}

KQ_EXPORT void ReorderGroupBy(queryblock *block) {
  auto &cx = velmora::query::compile_context();
  std::vector<outcol *> groups;
  for (outcol *g = block->groupby; g != nullptr; g = g->next)
    groups.push_back(g);
  size_t at = 0;
  for (const outcol *o = block->sortkeys; o != nullptr; o = o->next, ++at) {
    if (o->descending || o->output != nullptr) return;
    size_t found = at;
    while (found < groups.size() && !(same_name(groups[found]->name, o->name) && groups[found]->column == o->column))
      ++found;
    if (found >= groups.size()) return;
    outcol *match = groups[found];
    groups.erase(groups.begin() + static_cast<std::ptrdiff_t>(found));
    groups.insert(groups.begin() + static_cast<std::ptrdiff_t>(at), match);
  }
  for (size_t i = 0; i < groups.size(); ++i)
    groups[i]->next = i + 1 < groups.size() ? groups[i + 1] : nullptr;
  block->groupby = groups.empty() ? nullptr : groups.front();
  stmthdr *h = cx.stmt != nullptr ? cx.stmt->header : nullptr;
  if (h != nullptr && (h->flags & HDR_SORTED)) {
    h->flags &= ~HDR_SORTED;
    sortfin();
  }
  velmora::query::opt::release_columns(block->sortkeys);
  block->sortkeys = nullptr;
  block->opt_notes |= OPT_NOTE_GROUP_REORDERED;
}

} // extern "C"
