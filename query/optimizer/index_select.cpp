// The record ids an index predicate selects. An equality on a plain index
// reads the one index record of its value; every other tree scans the
// index in key order from the lower end of its key range, evaluates the
// tree on each key and stops past the upper end. AND and OR nodes whose
// operands use different indexes (or one multivalued index, where each
// operand may be met by another value of the record) combine their
// operands' sorted lists.
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index_paths.h"
#include "index_scan.h"
#include "velmora/compile_context.h"
#include "velmora/dbread.h"
#include "velmora/dynarray.h"
#include "velmora/errors.h"
#include "velmora/kqstr.h"
#include "velmora/message_numbers.h"
#include "velmora/mf.h"
#include "velmora/nlstext.h"
#include "velmora/query_eval.h"
#include "velmora/query_exprs.h"

namespace velmora::query::index_paths {
namespace {

constexpr int kFlagMultivalued = 0;
constexpr unsigned char kTextMark = 0xFB;

bool is_logic(const prednode *p) {
  return p->op == PRED_AND || p->op == PRED_OR;
}

bool is_range(const prednode *p) {
  return p->op == PRED_LEAF && p->compare == CMP_RANGE;
}

idxdesc *index_of(const prednode *p) {
  return static_cast<idxdesc *>(p->index_info[0]);
}

bool sql_index(const idxdesc *ix) {
  return (ix->ix_fd.fd_idxflags & IX_SQL) != 0;
}

bool has_mark(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= kTextMark) return true;
  return false;
}

STR str_of(std::string_view s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

// One end of a range while it is worked out.
struct Bound {
  bool bounded = false;
  std::string text;
};

struct Range {
  Bound lower, upper;
  bool prefix = false;
};

// The literal prefix of a MATCHES pattern: the quoted text of a pattern
// that begins with a quote, else what comes before the first quote,
// tilde, "..." or count-and-class code (digits and A, N or X).
std::string pattern_prefix(std::string_view p) {
  if (!p.empty() && (p[0] == '\'' || p[0] == '"')) {
    const std::size_t close = p.find(p[0], 1);
    return std::string(p.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  std::size_t i = 0;
  for (; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\'' || c == '"' || c == '~') break;
    if (p.compare(i, 3, "...") == 0) break;
    if (c >= '0' && c <= '9') {
      std::size_t j = i;
      while (j < p.size() && p[j] >= '0' && p[j] <= '9')
        ++j;
      if (j < p.size()) {
        const char k = p[j];
        if (k == 'A' || k == 'N' || k == 'X' || k == 'a' || k == 'n' || k == 'x') break;
      }
    }
  }
  return std::string(p.substr(0, i));
}

int order(const std::string &a, const std::string &b, int just) {
  return comp(str_of(a), str_of(b), just);
}

Range leaf_range(CompileContext &cx, const prednode *leaf) {
  Range r;
  const std::string_view v = key_value(leaf);
  if (has_mark(v)) return r; // several values: the whole index
  switch (leaf->compare) {
  case CMP_GT:
  case CMP_GE:
    r.lower = {true, std::string(v)};
    break;
  case CMP_EQ:
    r.lower = r.upper = {true, std::string(v)};
    break;
  case CMP_LT:
  case CMP_LE:
    r.upper = {true, std::string(v)};
    break;
  case CMP_BETWEEN: {
    const std::string_view high(reinterpret_cast<const char *>(leaf->value2.data),
                                static_cast<std::size_t>(leaf->value2.length > 0 ? leaf->value2.length : 0));
    if (cx.sql_mode || has_mark(high)) break;
    r.lower = {true, std::string(v)};
    r.upper = {true, std::string(high)};
    break;
  }
  case CMP_MATCH: {
    std::string p = pattern_prefix(v);
    if (!p.empty()) {
      r.lower = r.upper = {true, p};
      r.prefix = true;
    }
    break;
  }
  default:
    // <>, NOT MATCHES, the sound-alike tests (a key's first letter may
    // differ in case from the sound code's) and the null tests: no range.
    break;
  }
  return r;
}

Range tree_range(CompileContext &cx, const prednode *tree, int just) {
  if (!(is_logic(tree) || is_range(tree))) return leaf_range(cx, tree);
  // An operand that is absent, or FALSE beside OR, adds nothing.
  auto absent = [&](const prednode *p) { return p == nullptr || (tree->op == PRED_OR && p == &PredFalse); };
  if (absent(tree->left) || absent(tree->right)) {
    if (absent(tree->left) && absent(tree->right)) return Range{};
    return tree_range(cx, absent(tree->left) ? tree->right : tree->left, just);
  }
  const Range a = tree_range(cx, tree->left, just), b = tree_range(cx, tree->right, just);
  Range r;
  r.prefix = a.prefix || b.prefix;
  if (tree->op == PRED_OR) {
    if (a.lower.bounded && b.lower.bounded)
      r.lower = order(a.lower.text, b.lower.text, just) <= 0 ? a.lower : b.lower;
    if (a.upper.bounded && b.upper.bounded)
      r.upper = order(a.upper.text, b.upper.text, just) >= 0 ? a.upper : b.upper;
    return r;
  }
  // AND (and a folded range): the narrower of each end.
  if (a.lower.bounded && b.lower.bounded)
    r.lower = order(a.lower.text, b.lower.text, just) >= 0 ? a.lower : b.lower;
  else
    r.lower = a.lower.bounded ? a.lower : b.lower;
  if (a.upper.bounded && b.upper.bounded)
    r.upper = order(a.upper.text, b.upper.text, just) <= 0 ? a.upper : b.upper;
  else
    r.upper = a.upper.bounded ? a.upper : b.upper;
  return r;
}

void set_bound(keybound *out, const Bound &b) {
  if (out == nullptr) return;
  out->length = -1;
  out->text = nullptr;
  if (!b.bounded) return;
  out->length = static_cast<int32_t>(b.text.size());
  out->text = static_cast<unsigned char *>(KQmalloc(b.text.size() + 1));
  std::memcpy(out->text, b.text.data(), b.text.size());
  out->text[b.text.size()] = 0;
}

// The leaves of a tree, each once.
void leaves_of(prednode *tree, std::vector<prednode *> &out) {
  if (tree == nullptr || tree == &PredFalse) return;
  if (is_logic(tree) || is_range(tree)) {
    leaves_of(tree->left, out);
    leaves_of(tree->right, out);
    return;
  }
  out.push_back(tree);
}

coldesc *compared_column(CompileContext &cx, prednode *leaf) {
  if (!cx.sql_mode) return leaf->column;
  return leaf->operand1 != nullptr ? leaf->operand1->column : nullptr;
}

// The tree's leaves read the index key for the life of the guard (those a
// caller readied stay readied).
class KeyColumns {
public:
  explicit KeyColumns(prednode *tree) {
    leaves_of(tree, leaves_);
    for (prednode *l : leaves_)
      if (l->set_aside == nullptr) mine_.push_back(l);
    for (prednode *l : mine_) {
      prednode *next = l->next_index;
      l->next_index = nullptr;
      PrepareIndexPredicates(l);
      l->next_index = next;
    }
  }
  ~KeyColumns() {
    for (prednode *l : mine_) {
      prednode *next = l->next_index;
      l->next_index = nullptr;
      RestoreIndexColumns(l);
      l->next_index = next;
    }
  }
  KeyColumns(const KeyColumns &) = delete;
  KeyColumns &operator=(const KeyColumns &) = delete;
  void clear() {
    for (prednode *l : leaves_)
      if (coldesc *c = compared_column(compile_context(), l); c != nullptr) ClearColumnValue(c);
  }
  tableref *table() const {
    for (prednode *l : leaves_)
      if (l->set_aside != nullptr && l->set_aside->tref != nullptr) return l->set_aside->tref;
    return nullptr;
  }

private:
  std::vector<prednode *> leaves_, mine_;
};

// The table's current row for the life of the guard.
class CurrentRow {
public:
  explicit CurrentRow(tableref *t) : t_(t) {
    if (t_ != nullptr) {
      key_ = t_->row_key;
      record_ = t_->row_record;
    }
  }
  ~CurrentRow() {
    if (t_ != nullptr) {
      t_->row_key = key_;
      t_->row_record = record_;
    }
  }
  CurrentRow(const CurrentRow &) = delete;
  CurrentRow &operator=(const CurrentRow &) = delete;
  void set(std::string_view key, std::string_view record) {
    if (t_ == nullptr) return;
    t_->row_key = str_of(key);
    t_->row_record = str_of(record);
  }

private:
  tableref *t_;
  STR key_{0, nullptr}, record_{0, nullptr};
};

bool plain_equality(const prednode *tree, const idxdesc *ix) {
  // The file layer reads no record under an empty key.
  const std::string_view v = key_value(tree);
  return tree->op == PRED_LEAF && tree->compare == CMP_EQ && !sql_index(ix) && !v.empty() && !has_mark(v);
}

// Where the scan stops: past the upper end (a prefix's end is the prefix
// with its last byte raised).
Bound scan_end(const keybound &upper, bool prefix) {
  Bound b;
  if (upper.length < 0) return b;
  b.bounded = true;
  b.text.assign(reinterpret_cast<const char *>(upper.text), static_cast<std::size_t>(upper.length));
  if (!prefix) return b;
  while (!b.text.empty() && static_cast<unsigned char>(b.text.back()) == 0xFF)
    b.text.pop_back();
  if (b.text.empty()) {
    b.bounded = false;
    return b;
  }
  b.text.back() = static_cast<char>(static_cast<unsigned char>(b.text.back()) + 1);
  return b;
}

void free_bound(keybound *b) {
  KQfree(b->text);
  b->text = nullptr;
  b->length = -1;
}

// The ids of a tree that one index answers.
sellist *index_ids(CompileContext &cx, queryblock *block, prednode *tree, idxdesc *ix, bool sort) {
  fdesc *ixfd = &ix->ix_fd;
  if (MFcheck_keep(&ixfd->fd_mf) != 0) {
    mwarning(KQMSG_HANDLE_NOT_READY, ixfd->fd_mf.mf_path);
    return nullptr;
  }
  ixfd->fd_idxflags &= ~IX_UNUSED_BY_SCAN;
  if (cx.sql_mode) ResolveIndexKeyValues(block, tree);
  sellist *list = new_temp_list();
  bool failed = false;
  {
    std::optional<IdSort> sorter;
    if (sort) sorter.emplace(list);
    if (plain_equality(tree, ix)) {
      int status = 0;
      STR rec = DBread(ixfd, str_of(key_value(tree)), &status);
      if (status == 0) AddIndexIds(rec, list, sort ? 1 : 0, 1);
      KQfree(rec.data);
    } else {
      keybound lower{-1, nullptr}, upper{-1, nullptr};
      int prefix = 0;
      if (sql_index(ix) || (ixfd->fd_idxflags & IX_KEY_RANGE))
        prefix = ComputeKeyRange(block, tree, ix, &lower, &upper);
      const Bound end = scan_end(upper, prefix == KEYRANGE_PREFIX);
      const int just = (ixfd->fd_idxflags & IX_RIGHT_JUSTIFIED) ? 1 : 0;
      KeyColumns keys(tree);
      CurrentRow row(keys.table());
      IndexScan scan(ixfd, false);
      std::string key, ids;
      int r;
      while ((r = scan.next(lower.length >= 0 ? &lower : nullptr, key, ids)) == 1) {
        std::string_view k = key;
        if (sql_index(ix)) {
          const std::size_t tm = k.find(static_cast<char>(kTextMark));
          if (tm != std::string_view::npos) k = k.substr(0, tm);
        }
        keys.clear();
        row.set(k, ids);
        int unknown = 0;
        if (EvalCriteria(block, tree, 1, 0, 0, &unknown, 0, 1) != 0) AddIndexIds(str_of(ids), list, sort ? 1 : 0, 0);
        // With NLS the index may not be in the order of the comparisons.
        if (end.bounded && !NLSon && order(key, end.text, just) >= 0) break;
      }
      keys.clear();
      failed = r < 0;
      free_bound(&lower);
      free_bound(&upper);
    }
    if (!failed && sorter) sorter->finish();
  }
  if (failed) {
    FreeTempSelect(list);
    mwarning(KQMSG_HANDLE_NOT_READY, ixfd->fd_mf.mf_path);
    return nullptr;
  }
  if (!sort && SELactivate(list, nullptr) != 0) fatal(KQMSG_LIST_FAILED, "");
  return list;
}

// Whether a node's operands are answered apart and their lists combined.
bool combines(const prednode *tree) {
  if (!(is_logic(tree) || is_range(tree))) return false;
  const idxdesc *ix = index_of(tree);
  if (ix == nullptr) return true;
  // On a multivalued index each operand of an AND may be met by another
  // value of the record: the key-by-key test would lose such records.
  return tree->op != PRED_OR && ix->ix_flags[kFlagMultivalued] == 'M';
}

} // namespace
} // namespace velmora::query::index_paths

using namespace velmora;
using namespace velmora::query::index_paths;

extern "C" {

KQ_EXPORT int ComputeKeyRange(queryblock *, prednode *tree, idxdesc *index, keybound *lower, keybound *upper) {
  auto &cx = velmora::query::compile_context();
  if (lower != nullptr) *lower = keybound{-1, nullptr};
  if (upper != nullptr) *upper = keybound{-1, nullptr};
  if (tree == nullptr || index == nullptr) return KEYRANGE_PLAIN;
  const int just = (index->ix_fd.fd_idxflags & IX_RIGHT_JUSTIFIED) ? 1 : 0;
  const Range r = tree_range(cx, tree, just);
  set_bound(lower, r.lower);
  set_bound(upper, r.upper);
  return r.prefix ? KEYRANGE_PREFIX : KEYRANGE_PLAIN;
}

KQ_EXPORT void FreeKeyBound(keybound *bound) {
  if (bound != nullptr) free_bound(bound);
}

KQ_EXPORT sellist *IndexSelect(queryblock *block, prednode *tree, int sort) {
  auto &cx = velmora::query::compile_context();
  if (tree == nullptr) return nullptr;
  if (tree == &PredFalse) {
    // FALSE selects nothing.
    sellist *none = new_temp_list();
    if (SELactivate(none, nullptr) != 0) fatal(KQMSG_LIST_FAILED, "");
    return none;
  }
  if (!combines(tree)) {
    idxdesc *ix = index_of(tree);
    return ix != nullptr ? index_ids(cx, block, tree, ix, sort != 0) : nullptr;
  }
  const bool is_and = tree->op != PRED_OR;
  // An operand that is absent, or FALSE beside OR, adds nothing.
  auto absent = [&](const prednode *p) { return p == nullptr || (!is_and && p == &PredFalse); };
  if (absent(tree->left) || absent(tree->right)) {
    if (absent(tree->left) && absent(tree->right)) return IndexSelect(block, &PredFalse, sort);
    return IndexSelect(block, absent(tree->left) ? tree->right : tree->left, sort);
  }
  // The operands' lists are sorted so that they can be combined.
  sellist *a = IndexSelect(block, tree->left, 1);
  if (a == nullptr) return nullptr;
  if (a->sl_count == 0) {
    if (is_and) return a;
    FreeTempSelect(a);
    return IndexSelect(block, tree->right, 1);
  }
  sellist *b = IndexSelect(block, tree->right, 1);
  if (b == nullptr) {
    FreeTempSelect(a);
    return nullptr;
  }
  if (b->sl_count == 0) {
    if (is_and) {
      FreeTempSelect(a);
      return b;
    }
    FreeTempSelect(b);
    return a;
  }
  sellist *out = is_and ? IntersectSelects(a, b) : UnionSelects(a, b, 1);
  FreeTempSelect(a);
  FreeTempSelect(b);
  return out;
}

} // extern "C"
