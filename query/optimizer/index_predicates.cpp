// Index row sources: a table's indexable conditions taken out of its
// block's predicate and run through the indexes into the select list the
// table is then read from (access method 'S'), or straight into the output
// list when they answer a query-language SELECT alone; the same per part
// of a partitioned file and per multi-part index; and a sort or a grouping
// replaced by reading the driver's ids in index order.
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "index_paths.h"
#include "index_scan.h"
#include "velmora/btree.h"
#include "velmora/compile_context.h"
#include "velmora/errors.h"
#include "velmora/kqstr.h"
#include "velmora/message_numbers.h"
#include "velmora/query_exprs.h"
#include "velmora/query_optimizer.h"
#include "velmora/query_parser.h"
#include "velmora/sqlinfo.h"

extern "C" {
// The EXPLAIN text, from the optimizer's report when it is linked in.
KQ_EXPORT __attribute__((weak)) void ExplainPredicate(const prednode *tree, STR *buffer, int depth, int quote);
KQ_EXPORT __attribute__((weak)) void ExplainAppend(const STR *text, const char *ctext);
KQ_EXPORT __attribute__((weak)) extern STR ExplainText;
}

namespace velmora::query::index_paths {
namespace {

// The index whose B-tree descriptor a kept list entry names: the
// descriptor opens the index's record.
static_assert(offsetof(idxdesc, ix_fd) == 0);
idxdesc *index_of(const sqlfinfo_index *kept) {
  return reinterpret_cast<idxdesc *>(kept->ix_fd);
}

// The usable multi-part indexes the table's opening kept in its SQL
// information, most parts first; none without it.
const sqlfinfo_index *kept_indexes(const tableref *table) {
  const sqlfinfo *info = table->fd != nullptr ? table->fd->fd_sqlinfo : nullptr;
  return info != nullptr ? info->si_indexes : nullptr;
}

// Narrows acc (null: nothing yet) to the ids l also holds; both lists are
// given back and acc becomes their intersection.
void intersect_into(sellist *&acc, sellist *l) {
  if (acc == nullptr) {
    acc = l;
    return;
  }
  sellist *both = IntersectSelects(acc, l);
  FreeTempSelect(acc);
  FreeTempSelect(l);
  acc = both;
}

bool blank(STR s) {
  return s.data == nullptr || s.length <= 0;
}

constexpr int kFlagMultivalued = 0, kFlagEmptyValues = 2;
// A key part's entry among an SQL index's key columns.
constexpr int32_t kKeyPartBase = 30000;
constexpr unsigned char kTextMark = 0xFB;
// The statement record's scan-in-place flag.
constexpr uint32_t kScanInPlace = 0x400;

bool is_logic(const prednode *p) {
  return p->op == PRED_AND || p->op == PRED_OR || (p->op == PRED_LEAF && p->compare == CMP_RANGE);
}

idxdesc *index_of(const prednode *p) {
  return static_cast<idxdesc *>(p->index_info[0]);
}

queryblock *top_of(queryblock *b) {
  while (b != nullptr && b->parent != nullptr)
    b = b->parent;
  return b;
}

bool explaining(const queryblock *block) {
  const queryblock *top = top_of(const_cast<queryblock *>(block));
  return top != nullptr && top->header != nullptr && (top->header->flags & HDR_EXPLAIN) != 0;
}

bool statement_layer(const queryblock *block) {
  return block->stmt != nullptr && (block->stmt->flags & SQLSTMT_LAYER) != 0;
}

// One line of the EXPLAIN text, started on its own line for a
// statement-layer statement.
void explain_line(const queryblock *block, const char *text) {
  if (ExplainAppend == nullptr) return;
  if (&ExplainText != nullptr && ExplainText.length <= 0 && statement_layer(block)) ExplainAppend(nullptr, "\n");
  ExplainAppend(nullptr, text);
}

void explain_tree(const prednode *tree) {
  if (ExplainPredicate == nullptr || ExplainAppend == nullptr) return;
  STR text{0, nullptr};
  ExplainPredicate(tree, &text, 0, 0);
  ExplainAppend(&text, nullptr);
  ExplainAppend(nullptr, "\n");
  KQfree(text.data);
}

// Whether the leaves of a tree can select a record under several keys.
bool duplicates_possible(const prednode *tree) {
  if (tree == nullptr) return false;
  if (is_logic(tree)) return duplicates_possible(tree->left) || duplicates_possible(tree->right);
  const idxdesc *ix = index_of(tree);
  const coldesc *col = tree->set_aside != nullptr ? tree->set_aside : tree->column;
  if (ix != nullptr && ix->ix_flags[kFlagMultivalued] == 'M') return true;
  return col != nullptr && (col->mv == 'M' || col->explode);
}

// The ids of a chain of index predicates (their intersection).
sellist *chain_select(queryblock *block, prednode *chain, bool sort) {
  if (chain->next_index == nullptr) return IndexSelect(block, chain, sort ? 1 : 0);
  sellist *acc = nullptr;
  for (prednode *t = chain; t != nullptr; t = t->next_index) {
    sellist *l = IndexSelect(block, t, 1);
    if (l == nullptr) {
      FreeTempSelect(acc);
      return nullptr;
    }
    intersect_into(acc, l);
  }
  return acc;
}

// The index of a part that corresponds to ix; null when the part has none.
idxdesc *part_index(idxdesc *ix, const fdesc *part) {
  for (idxdesc *c = part != nullptr ? part->fd_indexes : nullptr; c != nullptr; c = c->ix_next)
    if (c == ix || DBindex_cmp(ix, c) == 1) return c;
  return nullptr;
}

// The ids of an active select list that the index's list holds too, in
// the select list's own order (a user's list need not be sorted).
sellist *listed_in(sellist *active, sellist *indexed) {
  std::unordered_set<std::string> wanted;
  unsigned char *buf = nullptr;
  int32_t cap = 0;
  for (;;) {
    int32_t status = 0;
    STR id = readnext(indexed, nullptr, nullptr, nullptr, &status, &buf, &cap);
    if (status != 0) break;
    wanted.emplace(reinterpret_cast<const char *>(id.data), static_cast<std::size_t>(id.length));
  }
  sellist *out = new_temp_list();
  std::string copy;
  for (;;) {
    int32_t status = 0;
    STR id = readnext(active, nullptr, nullptr, nullptr, &status, &buf, &cap);
    if (status != 0) break;
    copy.assign(reinterpret_cast<const char *>(id.data), static_cast<std::size_t>(id.length));
    if (wanted.count(copy) != 0)
      SELadd(out, static_cast<int32_t>(copy.size()), reinterpret_cast<unsigned char *>(copy.data()));
  }
  KQfree(buf);
  if (SELactivate(out, nullptr) != 0) fatal(KQMSG_LIST_FAILED, "");
  return out;
}

// Frees a chain of index predicates, each leaf's own column put back.
void release_chain(prednode *chain) {
  while (chain != nullptr) {
    prednode *next = chain->next_index;
    chain->next_index = nullptr;
    RestoreIndexColumns(chain);
    FreePredTree(chain);
    chain = next;
  }
}

// Puts a chain's conditions back into the block's predicate, joined by AND.
void give_back_conditions(queryblock *block, prednode *chain) {
  while (chain != nullptr) {
    prednode *next = chain->next_index;
    chain->next_index = nullptr;
    RestoreIndexColumns(chain);
    block->where = block->where == nullptr ? chain : MakeLogicNode(block->where, PRED_AND, chain, ORIGIN_OPTIMIZER);
    chain = next;
  }
}

void put_in_output(sellist *list) {
  if (Outselptr == nullptr) return;
  const int32_t count = list->sl_count;
  SELcpy(Outselptr, list);
  KQfree(list);
  SELactivate(Outselptr, nullptr);
  Outselptr->sl_count = count;
}

// A query-language SELECT-type sentence that the index list answers.
bool answers_select(CompileContext &cx, const queryblock *block) {
  const queryblock *top = top_of(const_cast<queryblock *>(block));
  const stmthdr *h = top != nullptr ? top->header : nullptr;
  if (h == nullptr || cx.sql_mode || block->where != nullptr || (h->flags & HDR_SORTED)) return false;
  if (h->kind != STMT_SSELECT && h->kind != STMT_SELECT) return false;
  if (cx.parse.SearchVerb) return false;
  return block->row_limit == 0 && block->sample_interval <= 1;
}

// The new list made the table's own (a temporary list the statement
// releases: the table's release in SQL, the statement's temporary lists
// otherwise).
void give_to_table(CompileContext &cx, tableref *table, sellist *list) {
  const int32_t count = list->sl_count;
  table->list = list;
  table->select_number = TR_TEMP_LIST;
  if (!cx.sql_mode) AddTempSelect(list);
  SELactivate(list, nullptr);
  list->sl_keep = 1;
  list->sl_count = count;
}

// The table's list becomes the content of list.
void copy_to_table(tableref *table, sellist *list) {
  const int32_t count = list->sl_count;
  SELcpy(table->list, list);
  KQfree(list);
  SELactivate(table->list, nullptr);
  table->list->sl_count = count;
}

void free_key_columns(outcol *c) {
  while (c != nullptr) {
    outcol *next = c->next;
    FreeColumnRef(c->ref);
    for (STR *t : {&c->association, &c->conversion, &c->heading, &c->format, &c->name, &c->as_name,
                   &c->formatted_heading, &c->total_format}) {
      KQfree(t->data);
      *t = STR{0, nullptr};
    }
    for (int k = 0; c->level_totals != nullptr && k < c->total_kinds; ++k)
      KQfree(c->level_totals[k]);
    KQfree(c->level_totals);
    KQfree(c->level_counts);
    KQfree(c->level_values);
    KQfree(c);
    c = next;
  }
}

// The table that drives the block: its first table reference, which the
// plan's driver step reads.
// The table the plan's driver step reads; the first table while the
// block has no plan.
tableref *driver_of(queryblock *top) {
  const planstep *s = top->plan;
  if (s != nullptr && s->primary == nullptr && s->table != nullptr) return s->table;
  return top->tables;
}

bool record_key_item(const outcol *k) {
  const coldesc *c = k->column;
  return c != nullptr && c->loc == 0 && c->keypart == 0 && blank(c->correl) && c->just != 'R' && !k->descending;
}

// The driver's ids in index order for a sort or grouping list: the list,
// or null when no index covers it.
sellist *ordered_ids(outcol *keys, tableref *driver, outcol **first_key) {
  *first_key = keys;
  if (keys == nullptr || keys->column == nullptr || driver == nullptr || driver->fd == nullptr) return nullptr;
  if (driver->fd->fd_type == FT_PARTITIONED && driver->fd->fd_nparts > 1) return nullptr;
  outcol *i1 = keys, *i2 = keys->next;
  coldesc *col = i1->column;
  idxdesc *found = nullptr;
  if (col->indexes != nullptr) FindOrderIndex(driver, keys, &found);
  const bool simple = (i2 == nullptr || (i2->next == nullptr && record_key_item(i2))) && i1->explode == 0 &&
                      col->mv == 'S' && col->index != nullptr && col->tref == driver &&
                      (driver->access == 0 || driver->access == 'F') && driver->restriction == nullptr &&
                      !driver->no_index;
  idxdesc *ix = found;
  if (ix == nullptr && simple) ix = static_cast<idxdesc *>(col->index);
  // An index that leaves empty values out would lose the records whose
  // value is empty.
  if (ix == nullptr || ix->ix_flags[kFlagEmptyValues] == 'N') return nullptr;
  return ScanWholeIndex(ix, i1->descending ? T25SCAN_BACKWARD : 0);
}

} // namespace
} // namespace velmora::query::index_paths

using namespace velmora;
using namespace velmora::query;
using namespace velmora::query::index_paths;

extern "C" {

KQ_EXPORT int RebindPartIndex(prednode *predicate, tableref *table, int part) {
  if (predicate == nullptr || table == nullptr || table->fd == nullptr) return 0;
  const fdesc *fd = table->fd;
  const fdesc *p = fd->fd_parts != nullptr && part >= 0 && part < fd->fd_nparts ? fd->fd_parts[part].fp_fd : nullptr;
  int result = 0;
  if (is_logic(predicate)) {
    result = RebindPartIndex(predicate->left, table, part) | RebindPartIndex(predicate->right, table, part);
  }
  if (idxdesc *ix = index_of(predicate); ix != nullptr) {
    idxdesc *m = part_index(ix, p);
    if (m == nullptr) return 1;
    predicate->index_info[0] = m;
  }
  return result;
}

KQ_EXPORT sellist *IndexPredicateToList(queryblock *block, tableref *table, prednode *predicate) {
  if (predicate == nullptr) return nullptr;
  const bool partitioned = table != nullptr && table->fd != nullptr && table->fd->fd_type == FT_PARTITIONED &&
                           table->fd->fd_nparts > 1;
  // The parts' lists are united, so each is sorted; a tree that may find
  // a record under several keys is sorted to give each id once.
  const bool sort = partitioned || duplicates_possible(predicate);
  sellist *list = nullptr;
  for (prednode *t = predicate; t != nullptr; t = t->next_index)
    if (partitioned && RebindPartIndex(t, table, 0) != 0) fatal(KQMSG_PART_INDEX_MISSING);
  list = chain_select(block, predicate, sort);
  if (partitioned) {
    int32_t total = list != nullptr ? list->sl_count : 0;
    for (int p = 1; p < table->fd->fd_nparts; ++p) {
      for (prednode *t = predicate; t != nullptr; t = t->next_index)
        if (RebindPartIndex(t, table, p) != 0) fatal(KQMSG_PART_INDEX_MISSING);
      sellist *part = chain_select(block, predicate, true);
      if (part == nullptr) continue;
      total += part->sl_count;
      if (list == nullptr) {
        list = part;
        continue;
      }
      sellist *both = UnionSelects(list, part, 1);
      FreeTempSelect(list);
      FreeTempSelect(part);
      list = both;
    }
    for (prednode *t = predicate; t != nullptr; t = t->next_index)
      if (RebindPartIndex(t, table, 0) != 0) fatal(KQMSG_PART_INDEX_MISSING);
    if (list != nullptr) list->sl_count = total;
  }
  return list;
}

KQ_EXPORT sellist *MultiPartIndexSelect(queryblock *block, tableref *table) {
  auto &cx = velmora::query::compile_context();
  if (block == nullptr || table == nullptr || table->fd == nullptr) return nullptr;
  sellist *result = nullptr;
  for (const sqlfinfo_index *n = kept_indexes(table); n != nullptr; n = n->ix_next) {
    idxdesc *ix = index_of(n);
    const std::vector<int32_t> parts = sql_key_columns(ix);
    // Every part needs a condition whose value is known now.
    std::vector<coldesc *> cols;
    for (int32_t position : parts) {
      coldesc *c = nullptr;
      for (auto *x = static_cast<coldesc *>(table->columns); x != nullptr && c == nullptr; x = x->next)
        if ((position > kKeyPartBase && x->loc == 0 && x->keypart == position - kKeyPartBase) ||
            (position > 0 && position < kKeyPartBase && x->loc == position))
          c = x;
      prednode *probe = nullptr;
      if (c == nullptr || ExtractIndexPredicates(&block->where, table, &probe, 1, c) != 0) {
        cols.clear();
        break;
      }
      cols.push_back(c);
    }
    if (cols.empty()) continue;
    std::string composed;
    prednode *last = nullptr;
    for (std::size_t k = 0; k < cols.size(); ++k) {
      prednode *cond = nullptr;
      if (ExtractIndexPredicates(&block->where, table, &cond, 0, cols[k]) < 0 || cond == nullptr) break;
      cond = SimplifyPredicate(cond);
      if (explaining(block)) {
        if (k == 0) {
          explain_line(block, "Single-variable predicates processed in multi-part index\n");
          explain_line(block, ix->ix_name);
          explain_line(block, ":\n");
        }
        explain_tree(cond);
      }
      prednode *leaf = is_logic(cond) ? cond->left : cond;
      if (cx.sql_mode) ResolveIndexKeyValues(block, leaf);
      if (k > 0) composed += static_cast<char>(kTextMark);
      composed += key_value(leaf);
      cond->next_index = block->index_preds;
      block->index_preds = cond;
      last = leaf;
    }
    if (last == nullptr) continue;
    // The last part's leaf looks the composed key up in this index.
    const std::string own(key_value(last));
    const int16_t own_compare = last->compare;
    void *own_index = last->index_info[0];
    last->index_info[0] = ix;
    last->compare = CMP_EQ;
    set_key_value(last, composed);
    STR saved_value = last->value;
    if (!cx.sql_mode)
      last->value =
          STR{static_cast<int32_t>(composed.size()), reinterpret_cast<unsigned char *>(composed.data())};
    ix->ix_fd.fd_idxflags |= IX_COMPOSED_KEY;
    prednode *next = last->next_index;
    last->next_index = nullptr;
    sellist *l = IndexPredicateToList(block, table, last);
    last->next_index = next;
    ix->ix_fd.fd_idxflags &= ~IX_COMPOSED_KEY;
    last->value = saved_value;
    last->compare = own_compare;
    last->index_info[0] = own_index;
    set_key_value(last, own);
    if (l == nullptr) continue;
    intersect_into(result, l);
  }
  return result;
}

KQ_EXPORT sellist *MultiPartIndexReselect(queryblock *block, tableref *table) {
  auto &cx = velmora::query::compile_context();
  // The conditions stay in the block's index chain: each index's list is
  // made again with the values of this execution.
  sellist *result = nullptr;
  for (prednode *c = block != nullptr ? block->index_preds : nullptr; c != nullptr; c = c->next_index) {
    if (cx.sql_mode) ResolveIndexKeyValues(block, c);
    prednode *next = c->next_index;
    c->next_index = nullptr;
    sellist *l = IndexPredicateToList(block, table, c);
    c->next_index = next;
    if (l == nullptr) continue;
    intersect_into(result, l);
  }
  return result;
}

KQ_EXPORT int IsStatementChild(queryblock *block) {
  queryblock *top = top_of(block);
  if (top == nullptr || block == nullptr) return 0;
  for (int i = 0; i < top->child_count && i < QB_CHILD_MAX; ++i)
    if (top->children[i] == block || (block->next != nullptr && top->children[i] == block->next)) return 1;
  return 0;
}

KQ_EXPORT int ApplyIndexPredicates(queryblock *block, tableref *table, int mode) {
  auto &cx = velmora::query::compile_context();
  if (block == nullptr || table == nullptr || table->outer) return INDEX_PRED_DONE;
  sellist *fresh = nullptr;
  prednode *done_with = nullptr; // the conditions the new list answers
  if (mode == 1) {
    // A predicate kept for each execution (its values are parameters or an
    // outer row's) never has a list of this execution yet: the one the
    // table holds is an earlier execution's.
    const bool kept = table->corr_index_pred != nullptr;
    if (!kept && table->list != nullptr && table->list->sl_state == SEL_READABLE) return INDEX_PRED_DONE;
    fresh = kept ? IndexPredicateToList(block, table, table->corr_index_pred)
        : kept_indexes(table) != nullptr ? MultiPartIndexReselect(block, table)
                                         : nullptr;
    if (table->list != nullptr) {
      sellist *old = table->list;
      SELclose(old);
      if (table->select_number == TR_TEMP_LIST) FreeTempSelect(old);
      table->list = nullptr;
    }
    if (fresh == nullptr) return INDEX_PRED_DONE;
  } else {
    // An SQL table read from a select list is not read through an index; a
    // query-language sentence's active select list is intersected with the
    // index's list below.
    const bool list_active = table->list != nullptr && table->list->sl_state >= SEL_READABLE;
    if (table->no_index == 1 || table->keys != nullptr || (cx.sql_mode && list_active)) {
      if (table->require_index == 1) {
        warning(KQMSG_REQUIRE_INDEX_UNMET);
        return INDEX_PRED_REQUIRED;
      }
      return INDEX_PRED_DONE;
    }
    if (kept_indexes(table) != nullptr) fresh = MultiPartIndexSelect(block, table);
    if (fresh == nullptr) {
      prednode *chain = nullptr;
      const int known = ExtractIndexPredicates(&block->where, table, &chain, 0, nullptr);
      if (known < 0 || chain == nullptr) {
        if (table->require_index == 1) {
          warning(KQMSG_REQUIRE_INDEX_UNMET);
          return INDEX_PRED_REQUIRED;
        }
        return INDEX_PRED_DONE;
      }
      // Each group simplified; the chain kept on the block.
      std::vector<prednode *> groups;
      for (prednode *t = chain; t != nullptr;) {
        prednode *next = t->next_index;
        t->next_index = nullptr;
        groups.push_back(SimplifyPredicate(t));
        t = next;
      }
      for (std::size_t i = 0; i < groups.size(); ++i)
        groups[i]->next_index = i + 1 < groups.size() ? groups[i + 1] : block->index_preds;
      chain = groups.front();
      block->index_preds = chain;
      if (explaining(block)) {
        explain_line(block, "Single-variable predicates processed in index:\n");
        for (prednode *t = chain; t != nullptr && t != groups.back()->next_index; t = t->next_index)
          explain_tree(t);
      }
      // Each index select readies the leaves for its scan and puts their
      // columns back after it.
      if (known != 0) {
        // Values known only when the block runs: the list is made at each
        // execution.
        table->corr_index_pred = chain;
        table->access = 'S';
        block->index_preds = groups.back()->next_index;
        groups.back()->next_index = nullptr;
        return INDEX_PRED_DONE;
      }
      fresh = IndexPredicateToList(block, table, chain);
      // The conditions the list answers are done with once the block's
      // flags below are set; when no list came (the index could not be
      // used), they go back to the predicate for the file's own path.
      block->index_preds = groups.back()->next_index;
      groups.back()->next_index = nullptr;
      done_with = chain;
      if (fresh == nullptr) {
        give_back_conditions(block, done_with);
        return INDEX_PRED_DONE;
      }
    }
  }
  DropTempSelect(fresh);
  const int32_t count = fresh->sl_count;
  int result = INDEX_PRED_DONE;
  if (table->list != nullptr) {
    sellist *old = table->list;
    if (mode == 0 && old->sl_state >= SEL_READABLE) {
      sellist *both = listed_in(old, fresh);
      SELclose(fresh);
      KQfree(fresh);
      SELclose(old);
      DropTempSelect(both);
      if (answers_select(cx, block)) {
        put_in_output(both);
        result = INDEX_PRED_ANSWERED;
      } else {
        copy_to_table(table, both);
        if (cx.sql_mode) table->list->sl_keep = 1;
      }
    } else {
      SELclose(old);
      if (answers_select(cx, block) && block->outcols == nullptr) {
        put_in_output(fresh);
        result = INDEX_PRED_ANSWERED;
      } else {
        copy_to_table(table, fresh);
      }
    }
  } else {
    give_to_table(cx, table, fresh);
  }
  StmtRecordCount = count;
  if (result != INDEX_PRED_ANSWERED) {
    table->access = 'S';
    table->row_estimate = count;
  }
  queryblock *top = top_of(block);
  if (top != nullptr && top->stmt != nullptr) {
    if (block->index_preds == nullptr && done_with == nullptr)
      top->stmt->flags &= ~kScanInPlace;
    else
      top->stmt->flags |= kScanInPlace;
    if (top->child_count > 0 && IsStatementChild(block) == 1) {
      top->stmt->flags &= ~kScanInPlace;
      block->index_preds = nullptr;
    }
  }
  release_chain(done_with);
  return result;
}

KQ_EXPORT int SortByIndex(void) {
  auto &cx = velmora::query::compile_context();
  queryblock *top = cx.stmt;
  if (top == nullptr || top->header == nullptr || cx.block == nullptr) return 0;
  stmthdr *h = top->header;
  if (top->prepared != nullptr || !(h->flags & HDR_SORTED) || cx.block->result_list != 0 ||
      top->where != nullptr)
    return 0;
  tableref *driver = driver_of(top);
  outcol *first = nullptr;
  sellist *list = ordered_ids(top->sortkeys, driver, &first);
  if (list == nullptr) return 0;
  DropTempSelect(list);
  const int32_t count = list->sl_count;
  int result = 0;
  if (!cx.sql_mode && (h->kind == STMT_SSELECT || h->kind == STMT_SELECT) && top->row_limit == 0 &&
      top->sample_interval <= 1) {
    if (driver->list != nullptr) SELclose(driver->list);
    put_in_output(list);
    result = INDEX_PRED_ANSWERED;
  } else if (driver->list == nullptr) {
    give_to_table(cx, driver, list);
  } else {
    copy_to_table(driver, list);
  }
  StmtRecordCount = count;
  free_key_columns(top->sortkeys);
  top->sortkeys = nullptr;
  h->flags &= ~HDR_SORTED;
  sortfin();
  driver->access = 'S';
  driver->row_estimate = count;
  if (top->stmt != nullptr) top->stmt->flags &= ~kScanInPlace;
  return result;
}

KQ_EXPORT void GroupByIndex(void) {
  auto &cx = velmora::query::compile_context();
  queryblock *top = cx.stmt;
  if (top == nullptr || top->header == nullptr || cx.block == nullptr) return;
  stmthdr *h = top->header;
  if (cx.block->result_list == 0 || (h->flags & HDR_SORTED) || top->where != nullptr ||
      top->prepared != nullptr)
    return;
  tableref *driver = driver_of(top);
  outcol *first = nullptr;
  sellist *list = ordered_ids(top->groupby, driver, &first);
  if (list == nullptr) return;
  DropTempSelect(list);
  const int32_t count = list->sl_count;
  // Rows arrive in group order, and none has arrived yet.
  top->result_list = static_cast<int16_t>(top->result_list ^ (4 | 8));
  if (driver->list == nullptr) {
    give_to_table(cx, driver, list);
  } else {
    copy_to_table(driver, list);
  }
  StmtRecordCount = count;
  driver->access = 'S';
}

} // extern "C"

extern "C" {

KQ_EXPORT void ReleaseIndexPredicates(queryblock *block) {
  if (block == nullptr) return;
  release_chain(block->index_preds);
  block->index_preds = nullptr;
  for (tableref *t = block->tables; t != nullptr; t = t->next) {
    release_chain(t->corr_index_pred);
    t->corr_index_pred = nullptr;
  }
}

} // extern "C"
