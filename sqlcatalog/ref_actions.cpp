// Referential actions: for one incoming referential entry of a parent
// table, an SQL DELETE (ON DELETE CASCADE) or UPDATE (SET NULL, SET
// DEFAULT, ON UPDATE CASCADE) of the referencing rows is written and run
// in-process through the SQL statement layer, whose row writers bring the
// rows back through the integrity units, so actions cascade.
//
// Names enter the text as quoted identifiers with inner double quotes
// doubled. Values enter only in their column's form: quoted texts with
// inner quotes doubled, dates and times through their conversions, bit
// strings as hexadecimal or binary digits, and every other value only when
// it is a number. A value with no such form fails the action instead of
// changing what the statement does.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "integrity_unit.h"
#include "row_text.h"
#include "sql_literals.h"
#include "sica_layout.h"
#include "velmora/local_statements.h"
#include "velmora/conv.h"
#include "velmora/dynarray.h"
#include "velmora/errors.h"
#include "velmora/mf.h"
#include "velmora/numbers.h"
#include "velmora/query_block.h"
#include "velmora/row_integrity.h"
#include "velmora/sql_triggers.h"
#include "velmora/sqlinfo.h"

extern "C" {
// The statement layer's routines, installed by kq_init_global_function_pointers.
extern void (*hook_cursor_alloc)(void), (*hook_stmt_execute)(void), (*hook_cursor_free)(void);
// All five hooks are declared with an empty signature; DBrun_sql_text casts each to its real type
// before calling it.
extern void (*hook_stmt_prepare)(void), (*hook_stmt_free)(void);
}

namespace velmora::sqlcatalog {
ri_table *related_table(fdesc *fd, const std::string &name, int incoming, bool warn_open_code);

namespace {

using namespace row;

constexpr int kFtDynamic = 30;
// Flag of a referential entry whose old value may hold several values; it turns the condition from
// "=" into an IN list.
constexpr std::uint32_t kMultiValued = 0x080;
constexpr int kDateType = 9, kTimeType = 10;
// Column types whose literals are quoted whatever their conversion says.
constexpr int kQuotedTypes[] = {2, 6, 11, 12};

// A missing conversion reads as empty text, so the prefix tests on it simply fail.
std::string_view conv_of(const sicacol *col) {
  return col->conv != nullptr ? std::string_view(col->conv) : std::string_view();
}

// Dates and times count as quoted through their conversion prefix, even if the type is not in the
// list.
bool quoted_column(const sicacol *col) {
  const std::string_view conv = conv_of(col);
  for (int t : kQuotedTypes)
    if (col->type == t) return true;
  return conv.substr(0, 2) == "MT" || conv.substr(0, 1) == "D";
}

std::string converted(STR r) {
  std::string out = r.data != nullptr && r.length > 0 ? std::string(reinterpret_cast<const char *>(r.data), r.length)
                                                      : std::string();
  return out;
}

// One value as the literal of its referencing column; false when the value
// has no safe form for the column.
bool literal(const sicacol *col, Bytes v, std::string *out) {
  const std::string_view conv = conv_of(col);
  const bool quoted = quoted_column(col);
  std::string body;
  // The date is always converted with plain "D", whatever variant the column's conversion has,
  // whereas a time uses the column's own code.
  if (col->type == kDateType && conv.substr(0, 1) == "D") {
    std::int32_t status = 0;
    static const std::string code = "D";
    body = converted(date_oc(str_of(v), str_of(code), &status));
  } else if (col->type == kTimeType && conv.substr(0, 2) == "MT") {
    std::int32_t status = 0;
    const std::string code(conv);
    body = converted(time_oc(str_of(v), str_of(code), &status));
  } else if (conv.substr(0, 1) == "B") {
    return bit_string_literal(v, out);
  } else {
    body = text(v);
  }
  if (quoted) {
    *out = quoted_value(body);
    return true;
  }
  // An unquoted value goes into the statement as it stands, so it has to be a number: a text such
  // as "0 OR 1" would otherwise change which rows the condition selects.
  if (!plain_number(view(std::string_view(body)))) return false;
  *out = body;
  return true;
}

// The pointer can carry a failure code instead of a record. SICA_RC gives 1 for a real record, and
// only that is freed.
struct SicaHolder {
  SICA *rec = nullptr;
  ~SicaHolder() {
    if (SICA_RC(rec) == 1) KQfree(rec);
  }
};

// Declared inside the column loop, so the column is released at the end of each pass; names taken
// from it must be copied, as quoted_name's result is.
struct ColHolder {
  sicacol *col = nullptr;
  ~ColHolder() {
    if (SICA_RC(col) == 1) DBfree_sica_column(col);
  }
};

// The referencing table's SICA, decoded; false after the warning.
bool read_referencing_sica(fdesc *other, SicaHolder *out) {
  std::int32_t length = 0;
  unsigned char *bytes = DBreadSICA(other, &length);
  if (SICA_RC(bytes) != 1) {
    warning(SICA_RC(bytes) == 0 ? KQMSG_RI_NO_COLUMN : KQMSG_RI_SICA_UNREADABLE, "");
    return false;
  }
  out->rec = DBdecodeSICA(bytes, length);
  if (SICA_RC(out->rec) != 1) {
    // The decoder may hand back the buffer it was given, so the buffer is freed separately only
    // when the two pointers differ. Clearing rec then leaves the holder nothing to free.
    if (out->rec != bytes) KQfree(bytes);
    out->rec = nullptr;
    warning(KQMSG_RI_SICA_UNREADABLE, "");
    return false;
  }
  // Getting the same buffer back with a version other than 4 means that the record still has to be
  // upgraded before its columns can be looked up.
  if (out->rec == bytes && record_version(out->rec) != 4) {
    out->rec = upgrade(out->rec, length);
    if (SICA_RC(out->rec) != 1) {
      warning(KQMSG_RI_SICA_UNREADABLE, "");
      return false;
    }
  }
  return true;
}

bool statement_layer_present() {
  return hook_cursor_alloc != nullptr && hook_stmt_execute != nullptr && hook_cursor_free != nullptr &&
         hook_stmt_prepare != nullptr && hook_stmt_free != nullptr;
}

} // namespace

// Builds the statement in three parts, head, set and cond, adding to them for each pair of parent
// and child columns. For a numeric column CUST of "S"."ORDERS" whose parent value goes from 42 to
// 43, an update cascade gives: UPDATE "S"."ORDERS" SET "CUST" = 43 WHERE "CUST" = 42; and a delete
// cascade of 42 gives: DELETE FROM "S"."ORDERS" WHERE "CUST" = 42; The name is filled in before
// the first failure return, because DBref_action reports it.
bool ref_action_text(fdesc *fd, const sicarefer *ref, STR oldkey, STR oldrec, STR newkey, STR newrec, int mode,
                     std::string *statement, std::string *name) {
  statement->clear();
  const sqlfinfo *info = fd->fd_sqlinfo;
  const unsigned char sep = key_separator(info);
  const std::string table = ref->table != nullptr ? ref->table : "";
  const bool has_schema = ref->schema != nullptr && *ref->schema;
  *name = has_schema ? std::string(ref->schema) + "." + table : table;
  if (info == nullptr) {
    warning(KQMSG_RI_TABLE_NOT_LISTED, name->c_str());
    return false;
  }
  ri_table *other = related_table(fd, *name, 1, true);
  if (other == nullptr) {
    if (info->si_related != nullptr) warning(KQMSG_RI_TABLE_NOT_LISTED, name->c_str());
    return false;
  }
  // An entry without a schema refers to a table in the parent's own schema. The name used for
  // lookup and messages stays unqualified.
  const std::string schema = has_schema ? ref->schema : schema_name(info->si_sica);
  std::string head = mode == REFACT_DELETE ? "DELETE FROM " : "UPDATE ";
  head += quoted_name(schema) + "." + quoted_name(table);
  std::string set, cond = " WHERE ";
  SicaHolder theirs;
  if (!read_referencing_sica(other->rt_fd, &theirs)) return false;
  // Only REFACT_UPDATE reads the entry's update action; REFACT_SET_DELETE writes an UPDATE too,
  // but by the rule for deletes.
  const int action = entry_action(ref, mode != REFACT_UPDATE);
  const bool multi = (ref->flags & kMultiValued) != 0;
  const std::string comparison = multi ? " IN (" : " = ";
  const std::vector<ListColumn> parent_cols = column_list(ref->own_cols != nullptr ? ref->own_cols : "");
  const std::vector<ListColumn> child_cols = column_list(ref->other_cols != nullptr ? ref->other_cols : "");
  bool any_piece = false;
  for (std::size_t i = 0; i < parent_cols.size(); ++i) {
    ColHolder col;
    // The two lists pair up by position. A child list that is too short leaves the column null,
    // which fails below.
    if (i < child_cols.size()) {
      const ListColumn &t = child_cols[i];
      col.col = DBget_sica_column(theirs.rec, t.key ? 0 : t.number, t.key ? t.number : 0, nullptr);
    }
    if (SICA_RC(col.col) != 1 || col.col->name == nullptr) {
      warning(KQMSG_RI_NO_COLUMN, name->c_str());
      return false;
    }
    const ListColumn &p = parent_cols[i];
    const Bytes old_value = p.key ? piece(view(oldkey), sep, p.number) : field(view(oldrec), p.number);
    // A delete statement has a new value only if the caller passed a new key or record;
    // delete_unit passes neither, so no old value counts as kept.
    const bool take_new = mode != REFACT_DELETE || (p.key ? newkey.length > 0 : newrec.length > 0);
    const Bytes new_value =
        !take_new ? Bytes() : p.key ? piece(view(newkey), sep, p.number) : field(view(newrec), p.number);
    const bool quoted = quoted_column(col.col);
    const std::string column = quoted_name(col.col->name);
    // The first column decides the target table: a multivalued one lives in an association table,
    // named by the association or else by the column, as in "ORDERS"_"LINES". SET has to wait
    // until this suffix is in place.
    if (i == 0) {
      if (col.col->flags & SICA_COL_MULTI) {
        const char *assoc = col.col->assoc != nullptr && *col.col->assoc ? col.col->assoc : col.col->name;
        head += "_" + quoted_name(assoc);
      }
      if (mode != REFACT_DELETE) head += " SET ";
    } else {
      cond += " AND ";
      if (mode != REFACT_DELETE) set += ",";
    }
    if (mode != REFACT_DELETE) {
      set += column + " = ";
      if (action == REFACT_SET_DEFAULT) {
        set += "DEFAULT";
      } else if (action == REFACT_SET_NULL) {
        set += "NULL";
      } else {
        std::string lit;
        if (!literal(col.col, new_value, &lit)) return false;
        set += lit;
      }
    }
    cond += column + comparison;
    std::string pieces;
    for (Bytes v : values(old_value)) {
      // Values that the parent row still holds keep their referencing rows. When the old values
      // are A and B and the new ones B and C, only A enters the IN list.
      if (multi && (mode != REFACT_DELETE || !new_value.empty())) {
        std::int32_t f = 0, val = 0, sv = 0;
        const bool kept = v.empty() ? find_empty(str_of(new_value), 1, &f, &val, &sv) != 0
                                    : find(str_of(v), str_of(new_value), 1, &f, &val, &sv, 0) != 0;
        if (kept) continue;
      }
      // An empty value has no unquoted form and is left out; in a quoted column it becomes an
      // empty text literal.
      if (v.empty() && !quoted) continue;
      std::string lit;
      if (!literal(col.col, v, &lit)) return false;
      if (!pieces.empty()) pieces += ",";
      pieces += lit;
      any_piece = true;
    }
    cond += pieces;
    if (multi) cond += ")";
  }
  // No column supplied a value to match, so there is no row to name and the action fails before
  // any statement runs.
  if (!any_piece) {
    warning(KQMSG_REFACT_NO_VALUE);
    return false;
  }
  *statement = head + set + cond + ";";
  return true;
}

} // namespace velmora::sqlcatalog

using namespace velmora::sqlcatalog;
using namespace velmora::sqlcatalog::row;

extern "C" {

// Returns null on success. On failure the result is a KQmalloc copy of the referencing table's
// name, which passes to the caller.
KQ_EXPORT char *DBref_action(fdesc *fd, const sicarefer *ref, STR oldkey, STR oldrec, STR newkey, STR newrec,
                             int mode) {
  std::string statement, name;
  bool ok = ref_action_text(fd, ref, oldkey, oldrec, newkey, newrec, mode, &statement, &name);
  if (ok) {
    static const std::string kDelete = "DELETE", kUpdate = "UPDATE";
    ok = DBrun_sql_text(STR{0, nullptr}, str_of(mode == REFACT_DELETE ? kDelete : kUpdate), 0, str_of(statement)) ==
         0;
    // The statement's work may have closed the parent's handle under the
    // open-file limit.
    const bool ready = MFcheck_keep(&fd->fd_mf) == 0 &&
                       (fd->fd_type != kFtDynamic || fd->fd_over == nullptr || MFcheck(fd->fd_over) == 0);
    if (!ready) {
      // Even a statement that ran well counts as failed here, because the caller goes on using
      // this descriptor for its next entries and the commit.
      mwarning(KQMSG_HANDLE_NOT_READY);
      ok = false;
    }
  }
  if (ok) return nullptr;
  char *out = static_cast<char *>(KQmalloc(name.size() + 1));
  std::memcpy(out, name.c_str(), name.size() + 1);
  return out;
}

// Returns 0 only if the statement executed and both the statement and its cursor were freed; every
// other outcome is 1. The statement is always freed before the cursor that carries it.
KQ_EXPORT int DBrun_sql_text(STR cursor_name, STR verb, int, STR text) {
  if (!statement_layer_present()) {
    warning(KQMSG_NOT_SUPPORTED, "an SQL statement of a referential action");
    return 1;
  }
  const auto alloc = reinterpret_cast<ri_cursor_alloc_fn>(hook_cursor_alloc);
  const auto prepare = reinterpret_cast<ri_stmt_prepare_fn>(hook_stmt_prepare);
  const auto execute = reinterpret_cast<ri_stmt_step_fn>(hook_stmt_execute);
  const auto free_stmt = reinterpret_cast<ri_stmt_step_fn>(hook_stmt_free);
  const auto free_cursor = reinterpret_cast<ri_stmt_step_fn>(hook_cursor_free);
  std::int32_t error = 0;
  std::int32_t slot = 0;
  sqlstmt *cursor = alloc(std::max(cursor_name.length, 0), cursor_name.data, &error, &slot);
  if (cursor == nullptr) return 1;
  // Has to be set before prepare, so that the mark is already on the cursor when the text is
  // compiled.
  cursor->flags |= SQLSTMT_INTERNAL;
  std::int32_t status = 0;
  if (prepare(cursor, text, verb, 0, &status) != 0) {
    free_stmt(cursor);
    free_cursor(cursor);
    return 1;
  }
  // The statement's messages are queued: a failed execution hands them to
  // the current statement handle's diagnostics, a good one prints them.
  const std::size_t mark = QueuedMessageCount();
  bool executed = false;
  {
    // The scope ends the queueing before the messages are printed or collected below.
    QueueingLayer queued;
    executed = execute(cursor) == 0;
  }
  if (executed)
    PrintQueuedSince(mark);
  else
    CollectCurrentDiags();
  // A failed release makes the action fail too, although the statement may have changed rows; the
  // enclosing unit then rolls them back.
  if (free_stmt(cursor) != 0) {
    free_cursor(cursor);
    return 1;
  }
  if (free_cursor(cursor) != 0) return 1;
  return executed ? 0 : 1;
}

} // extern "C"
