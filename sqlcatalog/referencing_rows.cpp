// Rows of other tables that still reference a row before it is deleted or
// its referenced columns change (DBcheck_referenced): for each incoming
// foreign key without a referential action, a SELECT of the referencing
// rows is written and run through the SQL statement layer; a row found
// refuses the change.
//
// Values enter the query only in their column's form: texts quoted with
// inner quotes doubled, dates and times through their conversions and
// quoted, bit strings as binary or hexadecimal digits, and every other
// value only when it is a number. A value that has no such form refuses
// the change rather than be written into the text.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "row_text.h"
#include "sql_literals.h"
#include "sica_layout.h"
#include "velmora/atvar.h"
#include "velmora/conv.h"
#include "velmora/dbread.h"
#include "velmora/dynarray.h"
#include "velmora/errors.h"
#include "velmora/mf.h"
#include "velmora/numbers.h"
#include "velmora/query_block.h"
#include "velmora/row_integrity.h"
#include "velmora/sqlinfo.h"
#include "velmora/trans.h"
#include "velmora/vdesc.h"

extern "C" {
// The statement layer's routines, installed by kq_init_global_function_pointers.
extern void (*hook_cursor_alloc)(void), (*hook_stmt_execute)(void), (*hook_cursor_free)(void);
extern void (*hook_stmt_prepare)(void), (*hook_stmt_free)(void), (*hook_stmt_fetch)(void);
}

namespace velmora::sqlcatalog {
ri_table *related_table(fdesc *fd, const std::string &name, int incoming, bool warn_open_code);

namespace {

using namespace row;

constexpr int kReadStatusIgnored = 8; // the update lock granted while watchlock is set
constexpr int kNotFound = 1;
constexpr int kFtDynamic = 30;
constexpr std::uint32_t kMultiValued = 0x080;
constexpr std::uint32_t kDeleteAction = 3u << SICA_REF_DELETE_SHIFT;
constexpr std::uint32_t kUpdateAction = 3u << SICA_REF_UPDATE_SHIFT;
constexpr int kQuotedTypes[] = {2, 6, 11, 12};

bool statement_layer_present() {
  return hook_cursor_alloc != nullptr && hook_stmt_execute != nullptr && hook_cursor_free != nullptr &&
         hook_stmt_prepare != nullptr && hook_stmt_free != nullptr && hook_stmt_fetch != nullptr;
}

// The referential-action code: the first character of @CASCADE ("D" while
// a row is deleted).
char action_code() {
  const vdesc &v = ATvar[AT_CASCADE];
  return v.type == VD_STRING && v.w0.len > 0 && v.w1.data != nullptr ? static_cast<char>(v.w1.data[0]) : ' ';
}

// A number as the query may hold it: a plain number the engine reads as
// one.
bool query_number(Bytes v) {
  return plain_number(v) && numform(str_of(v)) != 0;
}

// One value in the referencing column's form: false when it has none.
// An empty *out leaves the value out.
bool write_value(const sicacol *col, Bytes v, std::string *out) {
  out->clear();
  const std::string_view conv = col->conv != nullptr ? col->conv : "";
  if (!conv.empty() && (conv[0] == 'D' || conv.substr(0, 2) == "MT")) {
    int32_t status = 0;
    const std::string code(conv);
    const STR r = conv[0] == 'D' ? date_oc(str_of(v), str_of(code), &status) : time_oc(str_of(v), str_of(code), &status);
    *out = quoted_value(text(view(r)));
    return true;
  }
  if (!conv.empty() && conv[0] == 'B') {
    if (!bit_string_literal(v, out)) return false;
    if (*out == "B''") out->clear();
    return true;
  }
  for (int t : kQuotedTypes)
    if (col->type == t) {
      *out = quoted_value(text(v));
      return true;
    }
  if (v.empty()) return true;
  if (!query_number(v)) return false;
  *out = text(v);
  return true;
}

struct SicaHolder {
  SICA *rec = nullptr;
  ~SicaHolder() {
    if (SICA_RC(rec) == 1) KQfree(rec);
  }
};

struct ColHolder {
  sicacol *col = nullptr;
  ~ColHolder() {
    if (SICA_RC(col) == 1) DBfree_sica_column(col);
  }
};

// The old record when the check needs it and was not given: the read
// status in *status (0 read, 1 absent, other a failure).
struct OldRecord {
  STR rec{0, nullptr};
  bool owned = false;
  ~OldRecord() {
    if (owned && rec.data != nullptr) KQfree(rec.data);
  }
  int read(fdesc *fd, STR key) {
    int status = 0;
    rec = DBread(fd, key, &status);
    owned = true;
    return status & ~kReadStatusIgnored;
  }
};

bool changed(const sicarefer *ref, STR oldkey, STR oldrec, STR newkey, STR newrec) {
  for (const ListColumn &c : column_list(ref->own_cols != nullptr ? ref->own_cols : "")) {
    if (c.key ? view(oldkey) != view(newkey) : field(view(oldrec), c.number) != field(view(newrec), c.number))
      return true;
  }
  return false;
}

bool reads_data_columns(const sicarefer *ref) {
  for (const ListColumn &c : column_list(ref->own_cols != nullptr ? ref->own_cols : ""))
    if (!c.key) return true;
  return false;
}

} // namespace

bool referencing_query(fdesc *fd, STR oldkey, STR oldrec, STR newkey, STR newrec, const sicarefer *ref,
                       std::string *query) {
  query->clear();
  const sqlfinfo *info = fd->fd_sqlinfo;
  const std::string table = ref->table != nullptr ? ref->table : "";
  const std::string name = ref->schema != nullptr && *ref->schema ? std::string(ref->schema) + "." + table : table;
  ri_table *other = related_table(fd, name, 1, true);
  if (other == nullptr) {
    if (info->si_related != nullptr) warning(KQMSG_RI_TABLE_NOT_LISTED, name.c_str());
    return false;
  }
  int32_t length = 0;
  unsigned char *bytes = DBreadSICA(other->rt_fd, &length);
  if (SICA_RC(bytes) != 1) {
    warning(KQMSG_RI_NO_COLUMN, name.c_str());
    return false;
  }
  SicaHolder theirs;
  theirs.rec = DBdecodeSICA(bytes, length);
  if (SICA_RC(theirs.rec) != 1) {
    if (theirs.rec != bytes) KQfree(bytes);
    warning(KQMSG_RI_SICA_UNREADABLE, name.c_str());
    return false;
  }
  if (theirs.rec == bytes && record_version(theirs.rec) != 4) {
    theirs.rec = upgrade(theirs.rec, length);
    if (SICA_RC(theirs.rec) != 1) {
      warning(KQMSG_RI_SICA_UNREADABLE, name.c_str());
      return false;
    }
  }
  const std::string schema = ref->schema != nullptr && *ref->schema ? ref->schema : schema_name(info->si_sica);
  std::string q = "SELECT * FROM " + quoted_name(schema) + "." + quoted_name(table) + " WHERE ";
  const std::vector<ListColumn> own = column_list(ref->own_cols != nullptr ? ref->own_cols : "");
  const std::vector<ListColumn> theirs_cols = column_list(ref->other_cols != nullptr ? ref->other_cols : "");
  const bool multi = (ref->flags & kMultiValued) != 0;
  const unsigned char sep = key_separator(info);
  for (std::size_t i = 0; i < own.size(); ++i) {
    ColHolder col;
    if (i < theirs_cols.size()) {
      const ListColumn &t = theirs_cols[i];
      col.col = DBget_sica_column(theirs.rec, t.key ? 0 : t.number, t.key ? t.number : 0, nullptr);
    }
    if (SICA_RC(col.col) != 1 || col.col->name == nullptr) {
      warning(KQMSG_RI_NO_COLUMN, name.c_str());
      return false;
    }
    const ListColumn &c = own[i];
    const Bytes old_value = c.key ? piece(view(oldkey), sep, c.number) : field(view(oldrec), c.number);
    const Bytes new_value = c.key ? piece(view(newkey), sep, c.number) : field(view(newrec), c.number);
    std::string list;
    for (Bytes v : values(old_value)) {
      if (multi && !new_value.empty()) {
        int32_t f = 0, val = 0, sv = 0;
        if (find(str_of(v), str_of(new_value), 1, &f, &val, &sv, 0)) continue;
      }
      std::string written;
      if (!write_value(col.col, v, &written)) return false;
      if (written.empty()) continue;
      if (!list.empty()) list += ", ";
      list += written;
    }
    // A pair without values matches no row: nothing to check.
    if (list.empty()) return true;
    if (i > 0) q += " AND ";
    q += quoted_name(col.col->name);
    q += multi ? " IN (" + list + ")" : " = " + list;
  }
  *query = q + ";";
  return true;
}

} // namespace velmora::sqlcatalog

using namespace velmora::sqlcatalog;
using namespace velmora::sqlcatalog::row;

extern "C" {

KQ_EXPORT int DBcheck_referenced(fdesc *fd, STR oldkey, STR oldrec, STR newkey, STR newrec, int selector,
                                 STR *out) {
  auto pass = [out] {
    if (out != nullptr) DBset_violation(out, RI_PASS, 0, nullptr);
    return 0;
  };
  trans_flush_pending = 1; // translations cached before a checked change may be stale
  const sqlfinfo *info = fd->fd_sqlinfo;
  if (info == nullptr || info->si_nocheck) return pass();
  if (info->si_nrefer <= 0 || !statement_layer_present()) return pass();
  const bool deleting = action_code() == 'D';
  const bool rewrite = newrec.length > 0 && newrec.data != nullptr;
  OldRecord old;
  bool have_old = oldrec.length > 0 || info->si_ncols == 0;
  bool queried = false;
  for (int n = 1; n <= info->si_nrefer; ++n) {
    const ReferEntry entry(info, n);
    const sicarefer *ref = entry.get();
    if (ref == nullptr) break;
    const std::string_view own = entry.own();
    if (!(ref->flags & SICA_REF_INCOMING)) continue;
    if (deleting ? (ref->flags & kDeleteAction) != 0 : (ref->flags & kUpdateAction) != 0) continue;
    if (!in_scope(selector, own, true)) continue;
    if (!have_old && reads_data_columns(ref)) {
      // An old record that cannot be read refuses the change: passing it
      // would let referenced rows go unchecked.
      const int status = old.read(fd, oldkey);
      if (status == kNotFound) return pass();
      if (status != 0) {
        if (out != nullptr) DBset_violation(out, RI_REFERENCES, column_by_refer_list(own), nullptr);
        return 1;
      }
      oldrec = old.rec;
      have_old = true;
    }
    if (rewrite && !changed(ref, oldkey, oldrec, newkey, newrec)) continue;
    queried = true;
    if (DBcheck_referencing_rows(fd, oldkey, oldrec, newkey, newrec, ref) != 0) {
      if (out != nullptr) DBset_violation(out, RI_REFERENCES, column_by_refer_list(own), nullptr);
      return 1;
    }
  }
  if (queried) {
    // The queries may have closed the table's own handle under the
    // open-file limit.
    const bool ready =
        MFcheck_keep(&fd->fd_mf) == 0 && (fd->fd_type != kFtDynamic || fd->fd_over == nullptr || MFcheck(fd->fd_over) == 0);
    if (!ready) {
      mwarning(KQMSG_HANDLE_NOT_READY);
      return -1;
    }
  }
  return pass();
}

KQ_EXPORT int DBcheck_referencing_rows(fdesc *fd, STR oldkey, STR oldrec, STR newkey, STR newrec,
                                       const sicarefer *ref) {
  std::string query;
  if (!referencing_query(fd, oldkey, oldrec, newkey, newrec, ref, &query)) return 1;
  if (query.empty()) return 0;
  static const std::string verb = "SELECT";
  return DBrun_sql_query(str_of(query), STR{0, nullptr}, str_of(verb)) == 0 ? 0 : 1;
}

KQ_EXPORT int DBrun_sql_query(STR text, STR cursor_name, STR verb) {
  if (!statement_layer_present()) return -1;
  const auto alloc = reinterpret_cast<ri_cursor_alloc_fn>(hook_cursor_alloc);
  const auto prepare = reinterpret_cast<ri_stmt_prepare_fn>(hook_stmt_prepare);
  const auto execute = reinterpret_cast<ri_stmt_step_fn>(hook_stmt_execute);
  const auto fetch = reinterpret_cast<ri_stmt_step_fn>(hook_stmt_fetch);
  const auto free_stmt = reinterpret_cast<ri_stmt_step_fn>(hook_stmt_free);
  const auto free_cursor = reinterpret_cast<ri_stmt_step_fn>(hook_cursor_free);
  std::int32_t error = 0;
  int32_t slot = 0;
  sqlstmt *cursor = alloc(std::max(cursor_name.length, 0), cursor_name.data, &error, &slot);
  if (cursor == nullptr) return -1;
  cursor->flags |= SQLSTMT_INTERNAL;
  int32_t status = 0;
  int result = -1;
  if (prepare(cursor, text, verb, 0, &status) == 0 && execute(cursor) == 0) result = fetch(cursor) == -1 ? 0 : 1;
  const int freed_stmt = free_stmt(cursor);
  const int freed_cursor = free_cursor(cursor);
  if (result == 0 && (freed_stmt != 0 || freed_cursor != 0)) result = -1;
  return result;
}

} // extern "C"
