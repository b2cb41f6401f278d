// The row checks before an SQL table's row is written (DBcheck_refer): the
// key and its parts, the column constraints, association keys, CHECK
// constraints, table UNIQUE constraints, foreign keys and the numeric form
// of referenced values; the unique-index probes under record locks and the
// RI lock list that keeps those locks until the write ends.
//
// The first violation ends the check. Unique values are looked up in the
// table's unique secondary indexes: with update locks on the plain write
// path (no violation record asked for), without locks on the SQL statement
// paths, and inside a transaction through its caches first.
#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "row_check_entries.h"
#include "row_text.h"
#include "sica_layout.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/dynarray.h"
#include "velmora/errors.h"
#include "velmora/fileheader.h"
#include "velmora/hot_path.h"
#include "velmora/idxdesc.h"
#include "velmora/kqconfig.h"
#include "velmora/kqlock.h"
#include "velmora/numbers.h"
#include "velmora/row_integrity.h"
#include "velmora/sortcmp.h"
#include "velmora/sqlinfo.h"
#include "velmora/strtext.h"
#include "velmora/trans.h"
#include "velmora/tx.h"

namespace velmora::sqlcatalog {
namespace {

using namespace row;

constexpr unsigned char kMarkFloor = 0xF8;   // NOT NULL splits at every byte from here up
constexpr unsigned char kKeyMarkLimit = 0xFC; // marks a key may not hold
constexpr std::uint32_t kCheckedBits = 0x3F;
constexpr int kReadStatusIgnored = 8; // the update lock granted while watchlock is set
constexpr std::uint32_t kIndexUnique = 0x10, kIndexStringBits = 0x3;
constexpr int kFlagBuilt = 1;
constexpr int kUpdateLockRead = LK_READ | LK_READU;
// Entry texts of a CHECK constraint: name, fields, text, code.
constexpr int kCheckName = 0, kCheckFields = 1, kCheckText = 2;
// SQL types whose values compare as texts.
constexpr int kTextTypes[] = {2, 6, 11, 12, 13, 14};

struct RiLock {
  fdesc *fd;
  std::string id;
};

// The record locks the unique probes of the plain write path took, kept
// until the write ends. Made before any code runs: most writes only test
// whether it is empty.
constinit std::vector<RiLock> g_ri_locks;

std::vector<RiLock> &ri_locks() {
  return g_ri_locks;
}

bool text_type(int type) {
  return std::find(std::begin(kTextTypes), std::end(kTextTypes), type) != std::end(kTextTypes);
}

// Answers a check's result: the violation record when asked.
VELMORA_HOT int violation(STR *out, int code, int column, std::string_view text = {},
                          bool with_text = false) {
  if (out != nullptr) {
    const std::string t(text);
    const STR s = str_of(t);
    DBset_violation(out, code, column, with_text ? &s : nullptr);
  }
  return code == RI_PASS ? 0 : 1;
}

idxdesc *index_named(fdesc *fd, std::string_view name) {
  for (idxdesc *ix = fd->fd_indexes; ix != nullptr; ix = ix->ix_next)
    if (std::string_view(ix->ix_name) == name) return ix;
  return nullptr;
}

// Whether a value, or a part of it between text marks (the columns of a
// unique index over several), is the SQL null.
bool has_null_part(Bytes v) {
  std::size_t at = 0;
  for (std::size_t i = 0; i <= v.size(); ++i)
    if (i == v.size() || v[i] == TM) {
      if (is_sql_null(v.substr(at, i - at))) return true;
      at = i + 1;
    }
  return false;
}

// Whether the key holds a byte from 0x80 up: the first and the last word
// (halves of a shorter key) cover a key of up to two words in one test,
// overlapping; the words between them come after.
bool has_high_byte(Bytes key) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  constexpr std::size_t kWord = sizeof(std::uint64_t), kHalf = sizeof(std::uint32_t);
  const std::size_t n = key.size();
  const unsigned char *p = key.data();
  if (n >= kWord) {
    std::uint64_t first = 0, last = 0;
    std::memcpy(&first, p, kWord);
    std::memcpy(&last, p + n - kWord, kWord);
    std::uint64_t any = first | last;
    for (std::size_t k = kWord; k + kWord < n; k += kWord) {
      std::uint64_t w = 0;
      std::memcpy(&w, p + k, kWord);
      any |= w;
    }
    return (any & kHighBits) != 0;
  }
  if (n >= kHalf) {
    std::uint32_t first = 0, last = 0;
    std::memcpy(&first, p, kHalf);
    std::memcpy(&last, p + n - kHalf, kHalf);
    return ((first | last) & static_cast<std::uint32_t>(kHighBits)) != 0;
  }
  unsigned any = 0;
  for (std::size_t k = 0; k < n; ++k)
    any |= p[k];
  return (any & 0x80u) != 0;
}

// The checks of the key alone, for a file whose rows are not checked, of
// a key with a byte from 0x80 up (every mark a key may not hold is one, so
// a key without one passes at once).
int check_unchecked_key(const fdesc *fd, Bytes key, unsigned char sep, STR *out) {
  static_assert(kKeyMarkLimit >= 0x80);
  const bool has_info = fd->fd_sqlinfo != nullptr;
  const bool allow = (velmora::config_word(KQC_FLAGS) & KQC_FLAG_ALLOWMARKS) != 0;
  const unsigned limit = allow || has_info ? 0xFF : kKeyMarkLimit;
  for (unsigned char c : key)
    if (c != sep && c >= limit) return violation(out, RI_KEY_MARK, 0);
  return -1;
}

int check_key(const sqlfinfo *info, Bytes key, unsigned char sep, STR *out) {
  const int n = info->si_nkeys;
  if (n == 0) {
    if (key.empty()) return violation(out, RI_NOTEMPTY, 0);
    if (key[0] == SQLNULL_BYTE && (key.size() == 1 || key[1] == sep)) return violation(out, RI_NOTNULL, 0);
    if (key[0] == sep) return violation(out, RI_NOTEMPTY, 0);
    for (unsigned char c : key) {
      if (c == sep) break;
      if (c >= kKeyMarkLimit) return violation(out, RI_SINGLEVALUED, 0);
    }
    if (key.find(sep) != Bytes::npos) return violation(out, RI_KEY_PARTS, 0);
    return -1;
  }
  for (int i = 1; i <= n; ++i) {
    const std::uint32_t w = info->si_keyflags[i - 1];
    if (!(w & kCheckedBits)) continue;
    const Bytes part = piece(key, sep, i);
    if ((w & SQLC_NOTNULL) && is_sql_null(part)) return violation(out, RI_NOTNULL, 0);
    if ((w & SQLC_NOTEMPTY) && part.empty()) return violation(out, RI_NOTEMPTY, 0);
    if (w & SQLC_SINGLE)
      for (unsigned char c : part)
        if (c >= kKeyMarkLimit) return violation(out, RI_SINGLEVALUED, 0);
  }
  if (std::count(key.begin(), key.end(), sep) >= n) return violation(out, RI_KEY_PARTS, 0);
  return -1;
}

// The greatest byte of a text, 0 for an empty one: a loop without an early
// exit, which the compiler widens.
unsigned char top_byte(Bytes b) {
  unsigned char top = 0;
  for (unsigned char c : b) top = std::max(top, c);
  return top;
}

// The fields of a record in order, each found from where the last ended.
class FieldWalk {
public:
  explicit FieldWalk(Bytes rec) : rest_(rec), more_(!rec.empty()) {}
  Bytes next() {
    if (!more_) return {};
    const std::size_t end = rest_.find(AM);
    const Bytes f = rest_.substr(0, end);
    if (end == Bytes::npos)
      more_ = false;
    else
      rest_.remove_prefix(end + 1);
    return f;
  }

private:
  Bytes rest_;
  bool more_;
};

int check_columns(fdesc *fd, const sqlfinfo *info, STR key, STR record, int selector, int nolock, STR *out) {
  FieldWalk fields(view(record));
  for (int i = 1; i <= info->si_ncols; ++i) {
    const std::uint32_t w = info->si_colflags[i - 1];
    const Bytes f = fields.next();
    if ((selector != -1 && selector != i) || !(w & kCheckedBits)) continue;
    // Below the mark floor the field is one value: its marks need no walk.
    const unsigned char top = top_byte(f);
    if ((w & SQLC_NOTNULL) && top < kMarkFloor && is_sql_null(f)) return violation(out, RI_NOTNULL, i);
    if ((w & SQLC_NOTNULL) && top >= kMarkFloor) {
      std::size_t at = 0;
      for (std::size_t j = 0; j <= f.size(); ++j) {
        if (j == f.size() || f[j] >= kMarkFloor) {
          if (is_sql_null(f.substr(at, j - at))) return violation(out, RI_NOTNULL, i);
          at = j + 1;
        }
      }
    }
    if ((w & SQLC_NOTEMPTY) && f.empty()) return violation(out, RI_NOTEMPTY, i);
    if ((w & SQLC_UNIQUE) && DBcheck_unique(fd, key, record, i, nolock, STR{0, nullptr}) != 0)
      return violation(out, RI_UNIQUE, i);
    if ((w & SQLC_ROWUNIQUE) && DBcheck_rowunique(str_of(f), 1, (w & SQLC_NOTCHAR) ? 1 : 0) != 0)
      return violation(out, RI_ROWUNIQUE, i);
    if ((w & SQLC_SINGLE) && top >= kKeyMarkLimit) return violation(out, RI_SINGLEVALUED, i);
  }
  return -1;
}

int check_constraints(fdesc *fd, const sqlfinfo *info, STR key, STR record, int selector, STR *out) {
  if (info->si_ncheck <= 0 || AKeval == nullptr || info->si_checkprogs == nullptr) return -1;
  const EntryShape &shape = entry_shape(kConstraints);
  int result = -1;
  walk(info->si_sica, kConstraints, [&](const EntryRef &e) {
    if (e.number > info->si_ncheck) return false;
    void *prog = info->si_checkprogs[e.number - 1];
    const std::string_view fields = entry_text(shape, e.p, kCheckFields);
    if (prog == nullptr || !in_scope(selector, fields, false)) return true;
    int mustfree = 0;
    const STR r = AKeval(prog, key.length, key.data, record.length, record.data, 0, &mustfree);
    const Bytes v = view(r);
    const bool holds = (!v.empty() && v[0] == '1') || is_sql_null(v);
    if (mustfree && r.data != nullptr) KQfree(r.data);
    if (holds) return true;
    std::string_view name = entry_text(shape, e.p, kCheckName);
    if (name.empty()) name = entry_text(shape, e.p, kCheckText);
    result = violation(out, RI_CHECK, column_by_list(fields), name, true);
    return false;
  });
  (void)fd;
  return result;
}

int check_table_uniques(fdesc *fd, sqlfinfo *info, STR key, STR record, int selector, int nolock, STR *out) {
  if (info->si_nunique <= 0) return -1;
  for (const CheckedUnique &u : check_entries(info).uniques) {
    if (u.name.empty() || !in_scope(selector, u.cols, false)) continue;
    if (DBcheck_unique(fd, key, record, -1, nolock, str_of(view(u.name))) == 0) continue;
    return violation(out, RI_TABLE_UNIQUE, column_by_list(u.cols));
  }
  return -1;
}

// The referential entries in section order, up to the count the table's
// information gives, as parsed once for the table.
int check_references(fdesc *fd, sqlfinfo *info, STR key, STR record, int selector, int nolock, unsigned char sep,
                     STR *out) {
  if (info->si_nrefer <= 0 || info->si_sica == nullptr) return -1;
  for (const auto &entry : check_entries(info).refers) {
    const sicarefer *ref = &entry->ref;
    if (!in_scope(selector, entry->own_text(), true)) continue;
    if (!(ref->flags & SICA_REF_INCOMING)) {
      if (check_foreign_key(fd, key, record, nolock, ref, entry->related, entry->own, sep) != 0) {
        // The refusal names the constraint when it has a name.
        const std::string_view name = ref->name != nullptr ? std::string_view(ref->name) : std::string_view();
        return violation(out, RI_REFERENCES, column_by_refer_list(entry->own_text()), name, !name.empty());
      }
    } else if (ref->flags & SICA_REF_NUMERIC) {
      const int col = DBcheck_referenced_numbers(fd, key, record, ref, sep);
      if (col != -1) return violation(out, RI_NOT_NUMBER, col);
    }
  }
  return -1;
}

// The name and SQL type of the data column at a field position, as the
// table's parsed entries hold them; false when the table has no such
// column.
bool data_column(sqlfinfo *info, int fieldpos, std::string_view *name, int *type) {
  if (info->si_sica == nullptr || fieldpos <= 0) return false;
  const std::vector<CheckedColumn> &cols = check_entries(info).columns;
  if (static_cast<std::size_t>(fieldpos) > cols.size()) return false;
  const CheckedColumn &c = cols[static_cast<std::size_t>(fieldpos - 1)];
  if (!c.present) return false;
  *name = c.name;
  *type = c.type;
  return true;
}

// The read of one index entry or row under the probe's rules; ix names the
// index when the file is one (for the transaction caches).
int probe(idxdesc *ix, fdesc *fd, STR expected, STR id, int nolock) {
  if (TX_active != nullptr && ix != nullptr) {
    const int state = TXcached_state(ix, std::max(expected.length, 0), expected.data, id.length, id.data);
    if (state == 0) return 0;
    if (state == 1) return 1;
  }
  int status = 0;
  STR rec{0, nullptr};
  if (nolock) {
    rec = DBread(fd, id, &status);
  } else {
    rec = DBReadLock(fd, id, &status, kUpdateLockRead, LK_WAIT);
    if (TX_active == nullptr) ri_locks().push_back({fd, text(view(id))});
  }
  int answer = 0;
  switch (status & ~kReadStatusIgnored) {
  case 0:
    answer = expected.length >= 0 && view(rec) == view(expected) ? 0 : 1;
    break;
  case 1:
    answer = 0;
    break;
  default:
    warning(KQMSG_RI_READ_FAILED);
    answer = 1;
  }
  if (rec.data != nullptr) KQfree(rec.data);
  return answer;
}

// The checks of a table's row whose SQL information asks for them; the
// first violation ends them.
__attribute__((noinline)) int check_row(fdesc *fd, sqlfinfo *info, STR key, STR record, int selector, STR *out) {
  const Bytes k = view(key);
  // The statement paths ask for a record and read index entries unlocked.
  const int nolock = out != nullptr ? 1 : 0;
  const unsigned char sep = check_entries(info).sep;
  int r = -1;
  if (info->si_keyflags != nullptr && (selector == -1 || selector == 0)) r = check_key(info, k, sep, out);
  if (r < 0 && info->si_colflags != nullptr) r = check_columns(fd, info, key, record, selector, nolock, out);
  for (const sqlfinfo_assockey *a = info->si_assockeys; r < 0 && a != nullptr; a = a->ak_next)
    if (DBcheck_joint_rowunique(record, a->ak_cols, info->si_colflags, info->si_ncols) != 0)
      r = violation(out, RI_JOINT_ROWUNIQUE, -1, std::string_view(a->ak_name, static_cast<std::size_t>(a->ak_namelen)),
                    true);
  if (r < 0) r = check_constraints(fd, info, key, record, selector, out);
  if (r < 0) r = check_table_uniques(fd, info, key, record, selector, nolock, out);
  if (r < 0) r = check_references(fd, info, key, record, selector, nolock, sep, out);
  if (r < 0) r = violation(out, RI_PASS, 0);
  return r;
}

// The check of a key with a high byte in a file whose rows are not
// checked.
__attribute__((noinline)) int check_marked_key(const fdesc *fd, const sqlfinfo *info, STR key, STR *out) {
  const int r = check_unchecked_key(fd, view(key), key_separator(info), out);
  return r >= 0 ? r : violation(out, RI_PASS, 0);
}

// The locks the unique probes took, given back.
__attribute__((noinline)) void release_ri_locks() {
  std::vector<RiLock> list;
  list.swap(ri_locks());
  for (RiLock &l : list)
    if (l.fd != nullptr && l.fd->fd_isopen) DBrelease(l.fd, str_of(l.id));
  // The emptied list keeps its room for the next write's locks.
  list.clear();
  if (ri_locks().empty()) ri_locks().swap(list);
}

} // namespace

// Used by the foreign-key checks: a probe of an index entry of the file.
int probe_index(idxdesc *ix, STR expected, STR id, int nolock) {
  return probe(ix, &ix->ix_fd, expected, id, nolock);
}

void remember_ri_lock(fdesc *fd, STR id) {
  if (TX_active == nullptr) ri_locks().push_back({fd, text(view(id))});
}

} // namespace velmora::sqlcatalog

using namespace velmora::sqlcatalog;
using namespace velmora::sqlcatalog::row;

extern "C" {

KQ_EXPORT void DBset_violation(STR *out, int code, int column, const STR *text) {
  std::string s = std::to_string(code);
  s += static_cast<char>(AM);
  s += std::to_string(column);
  if (text != nullptr) {
    s += static_cast<char>(AM);
    s += velmora::sqlcatalog::row::text(view(*text));
  }
  auto *p = static_cast<unsigned char *>(KQmalloc(s.size()));
  std::memcpy(p, s.data(), s.size());
  *out = STR{static_cast<int32_t>(s.size()), p};
}

KQ_EXPORT VELMORA_HOT int DBcheck_refer(fdesc *fd, STR key, STR record, int selector, STR *out) {
  trans_flush_pending = 1; // translations cached before a checked change may be stale
  sqlfinfo *info = fd->fd_sqlinfo;
  if (info != nullptr && !info->si_nocheck) return check_row(fd, info, key, record, selector, out);
  // Without SQL information, or with the checks switched off, only the key
  // is looked at: mark bytes in it are refused unless ALLOWMARKS allows
  // them (an SQL table always allows all but 0xFF).
  const Bytes k = view(key);
  if ((selector == -1 || selector == 0) && has_high_byte(k)) return check_marked_key(fd, info, key, out);
  return out != nullptr ? violation(out, RI_PASS, 0) : 0;
}

KQ_EXPORT int DBcheck_unique(fdesc *fd, STR key, STR record, int column, int nolock, STR name) {
  sqlfinfo *info = fd->fd_sqlinfo;
  // The index looked for is named after the constraint (a table
  // constraint) or the column; the messages name it.
  std::string wanted;
  bool numeric = false;
  if (column == -1) {
    wanted = text(view(name));
  } else {
    std::string_view col_name;
    int col_type = 0;
    if (info == nullptr || !data_column(info, column, &col_name, &col_type)) {
      warning(KQMSG_RI_NO_COLUMN, std::to_string(column).c_str());
      return 1;
    }
    numeric = !text_type(col_type);
    wanted = col_name;
  }
  idxdesc *ix = wanted.empty() ? nullptr : index_named(fd, wanted);
  if (ix == nullptr) {
    warning(KQMSG_RI_NO_INDEX, wanted.c_str());
    return 1;
  }
  if ((fd->fd_idxflags & FHF_INDEX_OFF) || ix->ix_flags[kFlagBuilt] != 'Y') {
    warning(KQMSG_RI_INDEX_UNUSABLE, ix->ix_name);
    return 1;
  }
  if (!(ix->ix_fd.fd_idxflags & kIndexUnique)) {
    warning(KQMSG_RI_INDEX_NOT_UNIQUE, ix->ix_name);
    return 1;
  }
  STR value{0, nullptr};
  int mustfree = 0;
  if (ix->ix_kind == 'I') {
    if (AKeval == nullptr || ix->ix_code == nullptr) return 0;
    value = AKeval(ix->ix_code, key.length, key.data, record.length, record.data, 0, &mustfree);
    if (ix->ix_flags[0] == 'M' && (ix->ix_fd.fd_idxflags & kIndexStringBits) == 0) numeric = false;
  } else {
    int f = column;
    if (f == -1) {
      // A table constraint's index names its field as the index update
      // reads it: the number its dictionary text begins with.
      f = STRtoi(STR{ix->ix_dictlen, ix->ix_dict});
    }
    value = str_of(field(view(record), f));
  }
  struct Free {
    STR v;
    int owned;
    ~Free() {
      if (owned && v.data != nullptr) KQfree(v.data);
    }
  } release{value, mustfree};
  // A lone value cannot repeat itself, so only several are compared.
  if (several_values(view(value)) && DBcheck_rowunique(value, 1, numeric ? 1 : 0) != 0) return 1;
  // A value with a null part equals no other value: it is not looked up.
  return every_value(view(value),
                     [&](Bytes v) { return has_null_part(v) || probe_index(ix, key, str_of(v), nolock) == 0; })
             ? 0
             : 1;
}

KQ_EXPORT int DBri_probe(fdesc *fd, STR expected, STR id, int nolock) {
  // A file that is one of an open table's indexes is asked of the
  // transaction caches as such.
  idxdesc *ix = nullptr;
  for (const DBopennode *n = DBopenlist; n != nullptr && ix == nullptr; n = n->on_next)
    for (idxdesc *i = n->on_fd->fd_indexes; i != nullptr; i = i->ix_next)
      if (&i->ix_fd == fd) ix = i;
  return ix != nullptr ? probe_index(ix, expected, id, nolock) : probe(nullptr, fd, expected, id, nolock) ;
}

KQ_EXPORT int DBcheck_rowunique(STR array, int n, int numeric) {
  if (n < 1 || array.length <= 0) return 0;
  bool found = false;
  const Bytes f = field(view(array), n, &found);
  // One value alone cannot repeat.
  if (!found || !several_values(f)) return 0;
  auto less = [numeric](Bytes a, Bytes b) {
    return numeric ? compare(str_of(a), str_of(b), 0) < 0 : comp(str_of(a), str_of(b), 0) < 0;
  };
  std::set<Bytes, decltype(less)> seen(less);
  int empties = 0;
  for (Bytes v : values(f)) {
    if (v.empty()) {
      if (++empties > 1) return 1;
      continue;
    }
    if (!seen.insert(v).second) return 1;
  }
  return 0;
}

KQ_EXPORT int DBcheck_joint_rowunique(STR record, const uint16_t *cols, const uint32_t *flags, int ncols) {
  if (cols == nullptr || cols[0] == 0) return 0;
  const Bytes rec = view(record);
  std::size_t n = 0;
  for (int i = 1; i <= cols[0]; ++i) {
    const Bytes f = field(rec, cols[i]);
    n = std::max<std::size_t>(n, static_cast<std::size_t>(std::count(f.begin(), f.end(), VM)) + 1);
  }
  if (n < 2) return 0;
  std::set<std::string> tuples;
  for (std::size_t v = 1; v <= n; ++v) {
    std::string tuple;
    for (int i = 1; i <= cols[0]; ++i) {
      if (i > 1) tuple += static_cast<char>(VM);
      const int c = cols[i];
      Bytes value = piece(field(rec, c), VM, static_cast<int>(v));
      const bool numeric = flags != nullptr && c >= 1 && c <= ncols && (flags[c - 1] & SQLC_NOTCHAR);
      if (numeric && !is_sql_null(value)) {
        int negative = 0;
        int32_t fraction = 0;
        const STR digits = STRnumparse(str_of(value), &negative, &fraction, 0);
        const Bytes d = view(digits);
        if (negative && !(d.size() == 1 && d[0] == '0')) tuple += '-';
        tuple += text(d);
      } else {
        tuple += text(value);
      }
    }
    if (!tuples.insert(tuple).second) return 1;
  }
  return 0;
}

KQ_EXPORT VELMORA_HOT void DBrelease_ri_locks(void) {
  // Most writes took no lock.
  if (!g_ri_locks.empty()) release_ri_locks();
}

KQ_EXPORT void free_link_list(void *first) {
  while (first != nullptr) {
    void *next = static_cast<void **>(first)[1];
    KQfree(first);
    first = next;
  }
}

} // extern "C"
