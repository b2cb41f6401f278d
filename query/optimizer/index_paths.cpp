// Secondary-index access paths: which index serves a column, which WHERE
// conjuncts an index answers, the key range they allow, and the select lists
// of record ids an index yields (one index read, a range scan evaluated key
// by key, a whole-index scan in key order), combined by intersection (AND)
// and union (OR) of sorted lists.
//
// A range scan makes each index key the current row of its table reference
// (the key as the record id, the key's id list as the record) and evaluates
// the extracted tree on it; the tree's leaves read the key through a key
// column that PrepareIndexPredicates put in place of their own column.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "../sort/list_reader.h"
#include "index_paths.h"
#include "index_scan.h"
#include "velmora/btree.h"
#include "velmora/btscan.h"
#include "velmora/compile_context.h"
#include "velmora/dbread.h"
#include "velmora/dynarray.h"
#include "velmora/errors.h"
#include "velmora/kqstr.h"
#include "velmora/message_numbers.h"
#include "velmora/mf.h"
#include "velmora/nlstext.h"
#include "velmora/numbers.h"
#include "velmora/query_eval.h"
#include "velmora/query_exprs.h"
#include "velmora/query_parser.h"
#include "velmora/sqlinfo.h"
#include "velmora/strtext.h"

namespace velmora::query::index_paths {
namespace {

bool blank(STR s) {
  return s.data == nullptr || s.length <= 0;
}

constexpr unsigned char kFieldMark = 0xFE, kValueMark = 0xFD, kTextMark = 0xFB;
// The letters of an index entry's flag bytes.
constexpr int kFlagMultivalued = 0, kFlagBuilt = 1, kFlagEmptyValues = 2;
// The key columns of an SQL index (field 9 of its dictionary record): a
// data column by its position, a key part by this base plus its number.
constexpr int32_t kKeyPartBase = 30000;
constexpr int kSqlKeyField = 9;
// Fields of a correlative index's dictionary record.
constexpr int kLocationField = 2, kConversionField = 8;

std::string_view dict_of(const idxdesc *ix) {
  if (ix->ix_dict == nullptr || ix->ix_dictlen <= 0) return {};
  return {reinterpret_cast<const char *>(ix->ix_dict), static_cast<std::size_t>(ix->ix_dictlen)};
}

// Field n (from 1) of a field-mark separated text.
std::string_view field_of(std::string_view s, int n) {
  std::size_t at = 0;
  for (int f = 1; f < n; ++f) {
    const std::size_t fm = s.find(static_cast<char>(kFieldMark), at);
    if (fm == std::string_view::npos) return {};
    at = fm + 1;
  }
  const std::size_t end = s.find(static_cast<char>(kFieldMark), at);
  return s.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
}

std::string_view text_of(STR s) {
  if (s.data == nullptr || s.length <= 0) return {};
  return {reinterpret_cast<const char *>(s.data), static_cast<std::size_t>(s.length)};
}

STR str_of(std::string_view s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

int32_t number_of(std::string_view s) {
  return STRtoi(str_of(s));
}

bool is_mark(unsigned char c) {
  return c >= kTextMark && c <= kFieldMark;
}

// The values of a multivalued text (split at value marks).
std::vector<std::string_view> values_of(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t vm = s.find(static_cast<char>(kValueMark), at);
    out.push_back(s.substr(at, vm == std::string_view::npos ? std::string_view::npos : vm - at));
    if (vm == std::string_view::npos) return out;
    at = vm + 1;
  }
}

bool right_keys(const idxdesc *ix) {
  return (ix->ix_fd.fd_idxflags & IX_RIGHT_JUSTIFIED) != 0;
}

bool built(const idxdesc *ix) {
  return ix->ix_flags[kFlagBuilt] == 'Y';
}

// Whether an SQL index's key column entry names the column.
bool names_column(int32_t entry, const coldesc *col) {
  if (col->loc == 0) return entry == kKeyPartBase + (col->keypart > 0 ? col->keypart : 1);
  return col->loc > 0 && entry == col->loc;
}

bool same_item(const idxdesc *ix, const coldesc *col) {
  return CompareDictItems(STR{ix->ix_dictlen, ix->ix_dict}, col->itext) == 0;
}

// Whether one non-SQL index serves the column.
bool serves(CompileContext &cx, const idxdesc *ix, const coldesc *col) {
  if (right_keys(ix) != (col->just == 'R')) return false;
  const unsigned char kind = ix->ix_kind;
  const unsigned char mv = ix->ix_flags[kFlagMultivalued];
  const bool any_letter = kind == 'A' || kind == 'C' || kind == 'S';
  // A single-valued column of a query-language sentence compares value by
  // value as a multivalued one does, so a multivalued index serves it.
  const bool mv_match = col->mv == 'S' && !cx.sql_mode && mv == 'M';
  if (mv != col->mv && !any_letter && !mv_match) return false;
  if (col->loc == LOC_COMPUTED) return kind == 'I' && same_item(ix, col);
  if (col->loc < 0 || kind == 'I') return false;
  if (col->loc == 0 && col->keypart != 0) return false;
  const std::string_view dict = dict_of(ix);
  if (kind == 'C' || !blank(col->correl)) {
    return number_of(field_of(dict, kLocationField)) == col->loc &&
           field_of(dict, kConversionField) == text_of(col->correl);
  }
  return number_of(field_of(dict, 1)) == col->loc;
}

// The first index of a file's own chain that serves the column, or none
// when it is not built; *sql_seen is set when an SQL index was passed.
idxdesc *chain_index(CompileContext &cx, const coldesc *col, const fdesc *fd, int *sql_seen) {
  idxdesc *first = nullptr;
  for (idxdesc *ix = fd->fd_indexes; ix != nullptr; ix = ix->ix_next) {
    if (ix->ix_fd.fd_idxflags & IX_SQL) {
      *sql_seen = 1;
      continue;
    }
    if (first == nullptr && serves(cx, ix, col)) first = ix;
  }
  return first != nullptr && built(first) ? first : nullptr;
}

idxlist *push(idxlist *list, idxdesc *ix) {
  auto *n = static_cast<idxlist *>(KQcalloc(1, sizeof(idxlist)));
  n->index = ix;
  n->next = list;
  return n;
}

idxlist *reversed(idxlist *l) {
  idxlist *out = nullptr;
  while (l != nullptr) {
    idxlist *next = l->next;
    l->next = out;
    out = l;
    l = next;
  }
  return out;
}

} // namespace

// What the access paths and the row sources share (index_scan.h).

std::vector<int32_t> sql_key_columns(const idxdesc *ix) {
  std::vector<int32_t> out;
  const std::string_view f = field_of(dict_of(ix), kSqlKeyField);
  if (f.empty()) return out;
  for (std::string_view v : values_of(f))
    out.push_back(number_of(v));
  return out;
}


sellist *new_temp_list() {
  auto *l = static_cast<sellist *>(KQcalloc(1, sizeof(sellist)));
  SELinit(l);
  if (SELmake(l, 0) != 0) {
    KQfree(l);
    fatal(KQMSG_LIST_FAILED, "");
    return nullptr;
  }
  AddTempSelect(l);
  return l;
}

// The sort of record ids: a nested level of the sorter with one
// left-justified key whose equal items are dropped, its output moved into
// the list given.
IdSort::IdSort(sellist *into)
    : into_(into), saved_out_(Outselptr), saved_unique_(sortunique),
      saved_selected_(velmora::query::selected_records) {
  sortinit();
  // The outermost level has no list of its own: it fills ours.
  nested_ = Outselptr != saved_out_;
  if (!nested_) Outselptr = into_;
  Qdir[0] = 1;
  Qjust[0] = 1;
  Qcomptype[0] = 0;
  srtkey = 1;
  sortunique = 1;
}

// One id to the open sort as its own key: the id, 0xFE 0xFF 0xFF, the id
// and a newline.
void queue_id(std::string_view id, std::string &item) {
  item.assign(id);
  item += "\xFE\xFF\xFF";
  item += id;
  item += '\n';
  // The sort takes the item over and frees it.
  auto *copy = static_cast<unsigned char *>(KQmalloc(item.size()));
  std::memcpy(copy, item.data(), item.size());
  qinsert(static_cast<int32_t>(item.size()), copy);
}

void IdSort::finish() {
  if (finished_) return;
  finished_ = true;
  qinsert(0, nullptr);
  if (nested_) SELcpy(into_, Outselptr);
}

IdSort::~IdSort() {
  sortfin();
  velmora::query::selected_records = saved_selected_;
  Outselptr = saved_out_;
  sortunique = saved_unique_;
}

IndexScan::IndexScan(fdesc *fd, bool backward) : fd_(fd) {
  entry_.bs_pos = T25SCAN_UNSTARTED;
  entry_.bs_dir = backward ? 1 : 0;
  mode_ = T25SCAN_CALLER | (backward ? T25SCAN_BACKWARD : 0);
}

IndexScan::~IndexScan() {
  if (started_) {
    STR k{0, nullptr}, r{0, nullptr};
    DBscant25(reinterpret_cast<fdesc *>(static_cast<std::intptr_t>(-1)), &k, &r, mode_, 0, fd_, &entry_);
  }
  KQfree(entry_.bs_nodebuf);
  KQfree(entry_.bs_ovbuf);
}

int IndexScan::next(const keybound *from, std::string &key, std::string &ids) {
  STR k{0, nullptr}, r{0, nullptr};
  int result;
  if (!started_) {
    started_ = true;
    int mode = mode_;
    if (from != nullptr && from->length > 0) {
      k = STR{from->length, from->text};
      mode |= T25SCAN_ATKEY;
    }
    result = DBscant25(fd_, &k, &r, mode, 0, fd_, &entry_);
  } else {
    result = DBscant25(nullptr, &k, &r, mode_, 0, fd_, &entry_);
  }
  if (result < 0) return -1;
  if (result == 0 || k.data == nullptr) return 0;
  key.assign(text_of(k));
  ids.assign(text_of(r));
  return 1;
}

} // namespace velmora::query::index_paths

using namespace velmora;
using namespace velmora::query;
using namespace velmora::query::index_paths;

extern "C" {

KQ_EXPORT void *FindColumnIndex(coldesc *col, fdesc *fd, int *more) {
  auto &cx = velmora::query::compile_context();
  int dummy = 0;
  if (more == nullptr) more = &dummy;
  *more = 0;
  if (col == nullptr || fd == nullptr) return nullptr;
  if (fd->fd_type != FT_PARTITIONED) return chain_index(cx, col, fd, more);
  // Every part must have an index for the column; the parts are tried from
  // the last, and the index of the first part (tried last) serves.
  if (fd->fd_parts == nullptr || fd->fd_nparts < 1) return nullptr;
  idxdesc *found = nullptr;
  for (int p = fd->fd_nparts - 1; p >= 0; --p) {
    const fdesc *part = fd->fd_parts[p].fp_fd;
    if (part == nullptr) return nullptr;
    found = chain_index(cx, col, part, more);
    if (found == nullptr) return nullptr;
  }
  return found;
}

KQ_EXPORT void *ColumnIndexList(coldesc *col, fdesc *fd) {
  return FindSqlColumnIndexes(col, fd);
}

KQ_EXPORT idxlist *ListUsableIndexes(fdesc *file) {
  if (file != nullptr && file->fd_type == FT_PARTITIONED) return nullptr;
  std::vector<std::pair<std::size_t, idxdesc *>> found;
  for (idxdesc *ix = file != nullptr ? file->fd_indexes : nullptr; ix != nullptr; ix = ix->ix_next) {
    if (!(ix->ix_fd.fd_idxflags & IX_SQL) || !built(ix)) continue;
    const std::size_t n = sql_key_columns(ix).size();
    if (n >= 2) found.emplace_back(n, ix);
  }
  // Most key columns first; of equal counts the chain's order.
  std::stable_sort(found.begin(), found.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
  idxlist *out = nullptr;
  for (auto it = found.rbegin(); it != found.rend(); ++it)
    out = push(out, it->second);
  return out;
}

KQ_EXPORT void KeepUsableIndexes(fdesc *file) {
  sqlfinfo *info = file != nullptr ? file->fd_sqlinfo : nullptr;
  if (info == nullptr) return;
  DBfree_sqlinfo_indexes(info);
  idxlist *usable = ListUsableIndexes(file);
  sqlfinfo_index **tail = &info->si_indexes;
  for (const idxlist *n = usable; n != nullptr; n = n->next) {
    auto *kept = static_cast<sqlfinfo_index *>(KQcalloc(1, sizeof(sqlfinfo_index)));
    kept->ix_fd = &n->index->ix_fd;
    *tail = kept;
    tail = &kept->ix_next;
  }
  FreeIndexList(usable);
}

KQ_EXPORT idxlist *FindSqlColumnIndexes(coldesc *column, fdesc *file) {
  if (column == nullptr || file == nullptr) return nullptr;
  idxlist *out = nullptr;
  for (idxdesc *ix = file->fd_indexes; ix != nullptr; ix = ix->ix_next) {
    if (!(ix->ix_fd.fd_idxflags & IX_SQL) || !built(ix)) continue;
    if (column->loc == LOC_COMPUTED) {
      if (ix->ix_kind == 'I' && same_item(ix, column)) out = push(out, ix);
      continue;
    }
    const std::vector<int32_t> cols = sql_key_columns(ix);
    if (!cols.empty() && names_column(cols.front(), column)) out = push(out, ix);
  }
  return reversed(out);
}

KQ_EXPORT void FreeIndexList(idxlist *list) {
  FreeChain(list);
}

KQ_EXPORT idxdesc *FindOrderIndex(tableref *table, outcol *sort_keys, idxdesc **first) {
  if (first != nullptr) *first = nullptr;
  if (table == nullptr || table->fd == nullptr) return nullptr;
  for (idxdesc *ix = table->fd->fd_indexes; ix != nullptr; ix = ix->ix_next) {
    if (!(ix->ix_fd.fd_idxflags & IX_SQL) || !built(ix)) continue;
    const std::vector<int32_t> cols = sql_key_columns(ix);
    if (sort_keys == nullptr) {
      if (cols.size() == 1) {
        if (first != nullptr) *first = ix;
        return ix;
      }
      continue;
    }
    // The index keeps its keys ascending: the keys must all be ascending,
    // or all descending (the index read backwards).
    std::size_t matched = 0;
    int direction = -1;
    bool covers = true;
    for (outcol *k = sort_keys; k != nullptr && covers; k = k->next) {
      const coldesc *c = k->column;
      if (c == nullptr) {
        covers = false;
        break;
      }
      if (matched < cols.size() && names_column(cols[matched], c) &&
          (c->just == 'R') == (matched == 0 ? right_keys(ix) : c->just == 'R') &&
          (direction < 0 || direction == (k->descending ? 1 : 0))) {
        direction = k->descending ? 1 : 0;
        ++matched;
        continue;
      }
      // A last key on the record id is the index's own order.
      const bool id_key = c->loc == 0 && c->keypart == 0 && blank(c->correl) && c->just != 'R' &&
                          !k->descending && k->next == nullptr;
      covers = matched > 0 && id_key;
      break;
    }
    if (!covers || matched == 0) continue;
    if (direction == 1)
      for (outcol *k = sort_keys; k != nullptr; k = k->next)
        k->descending = 1;
    if (first != nullptr) *first = ix;
    return ix;
  }
  return nullptr;
}

KQ_EXPORT void AddTempSelect(sellist *list) {
  auto &cx = velmora::query::compile_context();
  if (list == nullptr) return;
  std::vector<sellist *> &reg = cx.parse.TempLists;
  for (sellist *l : reg)
    if (l == list) return;
  reg.push_back(list);
}

KQ_EXPORT void DropTempSelect(sellist *list) {
  auto &cx = velmora::query::compile_context();
  std::vector<sellist *> &reg = cx.parse.TempLists;
  for (auto it = reg.begin(); it != reg.end(); ++it)
    if (*it == list) {
      reg.erase(it);
      return;
    }
}

KQ_EXPORT void FreeTempSelect(sellist *list) {
  if (list == nullptr) return;
  DropTempSelect(list);
  SELclose(list);
  KQfree(list);
}

KQ_EXPORT int32_t AddIndexIds(STR ids, sellist *list, int sort, int skip_duplicates) {
  if (ids.data == nullptr || ids.length <= 0) return 0;
  int32_t count = 0;
  unsigned char *const end = ids.data + ids.length;
  const unsigned char *previous = nullptr;
  int32_t previous_length = 0;
  std::string item;
  for (unsigned char *at = ids.data; at <= end;) {
    unsigned char *stop = at;
    while (stop < end && !is_mark(*stop))
      ++stop;
    const auto length = static_cast<int32_t>(stop - at);
    const bool repeated = skip_duplicates && previous != nullptr && previous_length == length &&
                          std::memcmp(previous, at, static_cast<std::size_t>(length)) == 0;
    if (!repeated) {
      // The id goes from the caller's text itself (SELadd may rewrite a
      // newline in it).
      if (sort)
        queue_id(std::string_view(reinterpret_cast<const char *>(at), static_cast<std::size_t>(length)), item);
      else
        SELadd(list, length, at);
      ++count;
    }
    previous = at;
    previous_length = length;
    at = stop + 1;
  }
  return count;
}

namespace {

// Two sorted lists read in step: keep the ids of both (intersection) or
// every id once (union).
sellist *merge_lists(sellist *a, sellist *b, bool intersect) {
  sellist *out = new_temp_list();
  ListReader ra(a), rb(b);
  ra.next();
  rb.next();
  std::string copy;
  auto put = [&](STR id) {
    copy.assign(text_of(id));
    SELadd(out, static_cast<int32_t>(copy.size()), reinterpret_cast<unsigned char *>(copy.data()));
  };
  while (ra.more && rb.more) {
    const int c = STRcmp(ra.id, rb.id);
    if (c == 0) {
      put(ra.id);
      ra.next();
      rb.next();
    } else if (c < 0) {
      if (!intersect) put(ra.id);
      ra.next();
    } else {
      if (!intersect) put(rb.id);
      rb.next();
    }
  }
  for (ListReader *r : {&ra, &rb})
    while (r->more) {
      if (!intersect) put(r->id);
      r->next();
    }
  if (SELactivate(out, nullptr) != 0) fatal(KQMSG_LIST_FAILED, "");
  return out;
}

} // namespace

KQ_EXPORT sellist *IntersectSelects(sellist *a, sellist *b) {
  return merge_lists(a, b, true);
}

KQ_EXPORT sellist *UnionSelects(sellist *a, sellist *b, int reg) {
  sellist *out = merge_lists(a, b, false);
  if (!reg) DropTempSelect(out);
  return out;
}

KQ_EXPORT sellist *ScanWholeIndex(idxdesc *index, int mode) {
  if (index == nullptr) return nullptr;
  fdesc *ixfd = &index->ix_fd;
  if (MFcheck(&ixfd->fd_mf) != 0) {
    mwarning(KQMSG_HANDLE_NOT_READY, ixfd->fd_mf.mf_path);
    return nullptr;
  }
  if (ixfd->fd_type != FT_BTREE) {
    warning(0);
    return nullptr;
  }
  ixfd->fd_idxflags &= ~IX_UNUSED_BY_SCAN;
  sellist *list = new_temp_list();
  {
    IndexScan scan(ixfd, (mode & T25SCAN_BACKWARD) != 0);
    std::string key, ids;
    int r;
    while ((r = scan.next(nullptr, key, ids)) == 1)
      AddIndexIds(str_of(ids), list, 0, 0);
    if (r < 0) {
      FreeTempSelect(list);
      mwarning(KQMSG_HANDLE_NOT_READY, ixfd->fd_mf.mf_path);
      return nullptr;
    }
  }
  if (SELactivate(list, nullptr) != 0) fatal(KQMSG_LIST_FAILED, "");
  return list;
}

} // extern "C"
