// The grammar's actions of INSERT, UPDATE and DELETE: the verbs, the
// checks of the target table, the SET assignments, the INSERT column list
// and its VALUES row (a multivalue list between < and > among them), an
// INSERT fed by a SELECT, and the options of the data-changing statements.
// Each returns 0, or non-zero to end the parse after its warning; a value
// tree is taken off its pending stack only by the action that keeps it.
#include <string>

#include "column_text.h"
#include "front/pending_trees.h"
#include "parser_actions.h"
#include "query_internal.h"
#include "velmora/compile_context.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/errors.h"
#include "velmora/ppseg.h"
#include "velmora/query_catalog.h"
#include "velmora/query_columns.h"
#include "velmora/query_dml.h"
#include "velmora/query_exprs.h"
#include "velmora/query_parser.h"
#include "velmora/sql_views.h"
#include "velmora/sqlinfo.h"

namespace velmora::query {
namespace {

using namespace cols;

// File types that never hold SQL rows (a directory of type 1 and the
// type 19 folders).
constexpr int kTypeOne = 1, kTypeNineteen = 19;
// The privilege bits of the operations (a SICA permission entry's own
// bits) and the access-mask bits they give.
constexpr unsigned kViewUpdate = 8, kViewDelete = 4, kViewInsert = 2;
// The no-wait bit of the statement-layer record's flags.
constexpr uint32_t kNoWait = 0x200u;

struct TargetMessages {
  int not_table, view, name, type;
  unsigned view_bit;
  uint32_t mask_bit;
};
constexpr TargetMessages kUpdateTarget{KQMSG_NOT_WRITABLE,       KQMSG_UPDATE_VIEW_REFUSED, KQMSG_UPDATE_TARGET_NAME,
                                       KQMSG_UPDATE_TARGET_TYPE, kViewUpdate,               SQLA_UPDATE};
constexpr TargetMessages kDeleteTarget{KQMSG_NOT_DELETABLE,      KQMSG_DELETE_VIEW_REFUSED, KQMSG_DELETE_TARGET_NAME,
                                       KQMSG_DELETE_TARGET_TYPE, kViewDelete,               SQLA_DELETE};
constexpr TargetMessages kInsertTarget{KQMSG_NOT_WRITABLE,       KQMSG_INSERT_VIEW_REFUSED, KQMSG_INSERT_TARGET_NAME,
                                       KQMSG_INSERT_TARGET_TYPE, kViewInsert,               SQLA_INSERT};

exprnode *take_value(CompileContext &cx, intptr_t v) {
  return unpend(cx.parse.PendingExprTrees, reinterpret_cast<exprnode *>(v));
}

bool sql_view(const tableref *t) {
  return t->fd != nullptr && t->fd->fd_type == FT_TYPE41 && t->fd->fd_sqlview != nullptr;
}

bool is_view(const tableref *t) {
  return t->fd != nullptr && t->fd->fd_type == FT_TYPE41;
}

// The session's privilege on a view: its own privilege bit, or the access
// mask an owner or administrator holds.
bool view_allows(const tableref *t, const TargetMessages &m) {
  const sqlfinfo *info = t->fd->fd_sqlinfo != nullptr ? t->fd->fd_sqlinfo : t->fd->fd_sqlview;
  if (info == nullptr) return false;
  if ((info->si_access & m.mask_bit) != 0) return true;
  return info->si_privs != nullptr && (info->si_privs->privs & m.view_bit) != 0;
}

// An SQL table, or an SQL view: its rows change through its base table
// when the view is updatable (the view's row operations refuse the others).
bool sql_table(const tableref *t) {
  return (t->fd != nullptr && t->fd->fd_sqlinfo != nullptr && t->fd->fd_sqlinfo->si_sica != nullptr) ||
         sql_view(t);
}

// The name as written must be the file's name, or that name followed by a
// part name.
bool named_by_own_name(const tableref *t) {
  if (t->file == nullptr) return false;
  const std::string written = text(t->name);
  const std::string name = text(t->file->name);
  if (written == name) return true;
  if (written.size() <= name.size() + 1 || written.compare(0, name.size(), name) != 0) return false;
  return written[name.size()] == '_';
}

int check_target(tableref *t, const TargetMessages &m) {
  const std::string name = text(t->name);
  if (!sql_table(t)) {
    // The file's own refusal, then why: its records are written through
    // the file statements, not through SQL.
    warning(m.not_table);
    warning(KQMSG_DML_NOT_SQL_TABLE, name.c_str());
    return 1;
  }
  if (is_view(t) && ViewBaseTableCount(t->fd) == 1 && !view_allows(t, m)) {
    // Rows change through a view over one table only when the session
    // holds the operation's privilege on the view; what the view's owner
    // holds on the table beneath is checked when the view's statement
    // opens it.
    warning(m.view, name.c_str());
    return 1;
  }
  if (!named_by_own_name(t)) {
    warning(m.name, name.c_str());
    return 1;
  }
  if (t->fd->fd_type == kTypeOne || t->fd->fd_type == kTypeNineteen) {
    warning(m.type, name.c_str());
    return 1;
  }
  return 0;
}

// The statement's target is the VOC file itself: its record cache must
// not keep rows the statement changes.
void clear_voc_cache(const tableref *t) {
  if (t->fd != nullptr && t->fd->fd_ino == VOC.fd_ino && t->fd->fd_dev == VOC.fd_dev) DBclear_reccache(&VOC);
}

} // namespace

int dml_verb(CompileContext &cx, int kind, int privilege) {
  verb_sql(cx, kind, 1);
  cx.stmt->header->tx_kind = static_cast<int16_t>(privilege);
  return 0;
}

int dml_update_target(CompileContext &cx, intptr_t table) {
  auto *t = reinterpret_cast<tableref *>(table);
  if (t == nullptr || check_target(t, kUpdateTarget) != 0) return 1;
  clause_from_complete(cx);
  return 0;
}

int dml_delete_target(CompileContext &cx, intptr_t table) {
  auto *t = reinterpret_cast<tableref *>(table);
  if (t == nullptr || check_target(t, kDeleteTarget) != 0) return 1;
  clear_voc_cache(t);
  clause_from_complete(cx);
  return 0;
}

int dml_insert_target(CompileContext &cx, intptr_t table) {
  auto *t = reinterpret_cast<tableref *>(table);
  if (t == nullptr || check_target(t, kInsertTarget) != 0) return 1;
  // The column list is read against the target; it leaves the FROM list
  // before the data (dml_move_target).
  cx.stmt->insert_target = t;
  if (!empty(t->unnest) && t->assoc_state != 0) {
    // An association table's member columns, made for reading its rows,
    // give way to the INSERT's own target columns in the order it names
    // them.
    FreeChain(t->assoc_members);
    t->assoc_members = nullptr;
    FreeColumnList(static_cast<coldesc *>(t->columns));
    t->columns = nullptr;
    t->assoc_state = 0;
  }
  clause_from_complete(cx);
  return 0;
}

void dml_move_target(CompileContext &cx) {
  // The statement's rows come from its VALUES or its SELECT.
  tableref *t = cx.stmt->insert_target;
  tableref **link = &cx.stmt->tables;
  while (*link != nullptr && *link != t)
    link = &(*link)->next;
  if (t != nullptr && *link == t) {
    *link = t->next;
    t->next = nullptr;
    --cx.stmt->table_count;
  }
  clause_mvfile(cx);
}

int dml_update_end(CompileContext &cx) {
  tableref *t = cx.stmt->tables;
  if (t == nullptr) return 1;
  // Association rows of an association table are checked against its
  // association once the statement is parsed.
  if (!empty(t->unnest) && (!empty(t->pointer_unnest) || !empty(t->saved_unnest)))
    cx.stmt->header->assoc_row_mark = -1;
  if (!empty(t->unnest) && CheckUpdateTarget(cx.stmt) != 0) {
    parse_fails_hard();
    return 1;
  }
  clear_voc_cache(t);
  return 0;
}

int dml_assignment(CompileContext &cx, intptr_t field, intptr_t value, int kind) {
  exprnode *v = value != 0 ? take_value(cx, value) : nullptr;
  colref *ref = field != 0 ? take_field(field) : nullptr;
  const int r = AddAssignment(cx.stmt, ref, v, kind);
  if (ref != nullptr) FreeColumnRef(ref);
  if (r != 0) {
    if (v != nullptr) FreeExprTree(v);
    return 1;
  }
  return 0;
}

int dml_insert_end(CompileContext &cx) {
  tableref *t = cx.stmt->insert_target;
  if (t == nullptr) return 1;
  // An association table (named by its table and association) takes new
  // association rows; a table unnested by the statement itself does not.
  const bool names_part = !empty(t->pointer_unnest) || !empty(t->saved_unnest);
  if (!empty(t->unnest) && !names_part) {
    warning(KQMSG_INSERT_UNNESTED_TARGET);
    return 1;
  }
  if (!empty(t->unnest)) cx.stmt->header->assoc_row_mark = -1;
  if (t->list != nullptr) {
    warning(KQMSG_INSERT_TARGET_LIST);
    return 1;
  }
  if (t->keys != nullptr) {
    warning(KQMSG_INSERT_EXPLICIT_IDS);
    return 1;
  }
  for (queryblock *b = cx.stmt; b != nullptr && !names_part; b = b->next)
    for (const tableref *o = b->tables; o != nullptr; o = o->next)
      if (o->file != nullptr && o->file == t->file) {
        warning(KQMSG_INSERT_TARGET_READ, text(t->name).c_str());
        return 1;
      }
  SetInsertColumns(cx.stmt, 1);
  return 0;
}

int dml_default_columns(CompileContext &cx) {
  return SetInsertColumns(cx.stmt, 0) != 0 ? 1 : 0;
}

int dml_insert_column(CompileContext &cx, intptr_t field) {
  colref *ref = take_field(field);
  if (ref == nullptr) return 1;
  const int r = AddInsertColumn(cx.stmt, ref, 0, nullptr);
  FreeColumnRef(ref);
  return r != 0 ? 1 : 0;
}

int dml_insert_row_column(CompileContext &cx) {
  return AddInsertRowColumn(cx.stmt) != 0 ? 1 : 0;
}

int dml_insert_value(CompileContext &cx, intptr_t value) {
  exprnode *v = take_value(cx, value);
  if (v == nullptr) return 1;
  return AddInsertValue(cx.stmt, v) != 0 ? 1 : 0;
}

int dml_insert_select(CompileContext &cx) {
  cx.stmt->header->kind = STMT_INSERT_SELECT;
  return CheckInsertSelect(cx.stmt) != 0 ? 1 : 0;
}

int dml_default_values(CompileContext &cx) {
  FreeExprTree(cx.stmt->values);
  cx.stmt->values = nullptr;
  return 0;
}

intptr_t dml_value_list(CompileContext &cx, intptr_t list, intptr_t element) {
  exprnode *e = reinterpret_cast<exprnode *>(element);
  if (e == nullptr) return 0;
  if (list == 0) {
    e->single_valued = 0;
    return element;
  }
  exprnode *first = reinterpret_cast<exprnode *>(list);
  exprnode *last = first;
  while (last->next_value != nullptr)
    last = last->next_value;
  // Each element takes the type of the list's first non-null element;
  // integers and exact numerics may mix.
  const bool null_element = ValuesAllNull(e) != 0;
  int type = 0;
  for (exprnode *n = first; n != nullptr; n = n->next_value)
    if (ValuesAllNull(n) == 0) {
      type = n->sqltype;
      break;
    }
  if (!null_element && type != 0 && e->sqltype != type) {
    const bool numeric = (type == TYPE_INTEGER || type == TYPE_NUMERIC) &&
                         (e->sqltype == TYPE_INTEGER || e->sqltype == TYPE_NUMERIC);
    if (!numeric) {
      warning(KQMSG_VALUE_LIST_TYPES, cx.lex.LexWord.c_str());
      return 0;
    }
    for (exprnode *n = first; n != nullptr; n = n->next_value)
      n->sqltype = TYPE_NUMERIC;
    e->sqltype = TYPE_NUMERIC;
  } else if (null_element && type != 0) {
    e->sqltype = static_cast<int16_t>(type);
  }
  unpend(cx.parse.PendingExprTrees, e);
  last->next_value = e;
  return list;
}

intptr_t dml_list_value(CompileContext &, intptr_t list) {
  // The list's elements become the values of one multivalued element.
  if (auto *e = reinterpret_cast<exprnode *>(list); e != nullptr) e->single_valued = 0;
  return list;
}

int dml_option(CompileContext &cx, int which) {
  stmthdr *h = cx.stmt->header;
  switch (which) {
  case kDmlSquawk:
    cx.parse.SquawkOpt = 1;
    return 0;
  case kDmlExplain:
    h->flags |= HDR_EXPLAIN;
    return 0;
  case kDmlNoOptimize:
    h->flags |= HDR_NO_OPTIMIZE;
    return 0;
  case kDmlNoWait:
    if (h->kind == STMT_CREATE_VIEW) {
      warning(KQMSG_VIEW_NOWAIT);
      return 1;
    }
    if (cx.stmt->stmt != nullptr)
      cx.stmt->stmt->flags |= kNoWait;
    else if (Pshmseg != nullptr)
      velmora::pp_set(PPS_MODE_WORD, velmora::pp_word(PPS_MODE_WORD) | PPS_MODE_NOWAIT);
    return 0;
  default:
    return 0;
  }
}

} // namespace velmora::query
