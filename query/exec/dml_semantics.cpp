// What lies between the parser's INSERT and UPDATE rules and the
// per-record actions: the VALUES elements and an INSERT's SELECT checked
// against the target columns, the SET assignments, the record of one INSERT
// row (values, defaults, conversions, NOT NULL keys, the next available
// key), and the row writers that update or delete one row with their
// messages. A key-changing UPDATE deletes the old row and inserts the new
// one inside a transaction of its own, so a failed insert takes the delete
// back with it.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "column_text.h"
#include "expr_internal.h"
#include "query_internal.h"
#include "velmora/compile_context.h"
#include "velmora/conv.h"
#include "velmora/dml_isolation.h"
#include "velmora/errors.h"
#include "velmora/query_catalog.h"
#include "velmora/query_columns.h"
#include "velmora/query_dml.h"
#include "velmora/query_eval.h"
#include "velmora/query_exprs.h"
#include "velmora/query_parser.h"
#include "velmora/sica.h"
#include "velmora/sqlinfo.h"
#include "velmora/table_refs.h"
#include "velmora/tx.h"

using namespace velmora::query::cols;

namespace {

// The assignment operator of a SET leaf, and the transaction that holds a
// key change: no isolation level of its own (it takes the caller's).
constexpr int kAssignOp = 4;
constexpr int16_t kInheritedLevel = 42;
constexpr int16_t kTxModeFlag = 0x400;
// A key shown in a message is cut to this many bytes.
constexpr size_t kKeyShown = 60;
constexpr int kDigits = 15;
constexpr const char *kAssocRowName = "@ASSOC_ROW";

bool sql_table(const tableref *t) {
  return t != nullptr && t->fd != nullptr && t->fd->fd_sqlinfo != nullptr && t->fd->fd_sqlinfo->si_sica != nullptr;
}

bool is_null(const std::string &v) {
  return v.size() == 1 && static_cast<unsigned char>(v[0]) == SQLNULL_BYTE;
}

bool key_column(const coldesc *c) {
  return c->loc <= 0 && c->loc != LOC_ASSOC_ROW ? true : c->keypart > 0;
}

// The n-th target column of an INSERT (from 1), null past the last.
coldesc *target_column(const tableref *t, int n) {
  auto *c = static_cast<coldesc *>(t->columns);
  for (int i = 1; c != nullptr && i < n; ++i)
    c = c->next;
  return c;
}

std::string target_name(velmora::query::CompileContext &cx, int n) {
  return field(text(cx.stmt->header->insert_names), n);
}

// The value of an expression for the current row (an expression without a
// column of its own is a literal: its text).
std::string value_of(queryblock *block, exprnode *e) {
  if (e->column != nullptr) return text(EvalColumn(block, e->column, e, 0, 1));
  return text(e->value);
}

// A multivalued element: the expression and its next values joined by
// value marks.
std::string value_list(queryblock *block, exprnode *e) {
  std::string out = value_of(block, e);
  for (exprnode *n = e->next_value; n != nullptr; n = n->next_value) {
    out += static_cast<char>(VM);
    out += value_of(block, n);
  }
  return out;
}

int value_count(const std::string &v) {
  int n = 1;
  for (char c : v)
    if (static_cast<unsigned char>(c) == VM) ++n;
  return n;
}

// An exact numeric whose value is in its column's internal form is brought
// out with the leading numeric part of that conversion.
std::string output_converted(const std::string &v, STR conversion, bool numeric) {
  if (!numeric || v.empty() || is_null(v) || empty(conversion)) return v;
  const int32_t len = ConvPrefixLength(conversion);
  if (len <= 0) return v;
  const std::string code = text(conversion).substr(0, static_cast<size_t>(len));
  std::vector<std::string> parts = split(v, VM);
  for (std::string &p : parts) {
    if (p.empty() || is_null(p)) continue;
    int32_t status = 0;
    const std::string out = text(oconv(view(p), view(code), &status));
    if (status == 0) p = out;
  }
  return join(parts, VM);
}

// Sets part n (from 1) of a text whose parts the separator divides to the
// value in place, adding the parts it lacks: the text splitting it, setting
// the part and joining it again gives, without splitting it. A record's
// fields are its parts at the field mark; a multi-part key's, at the
// table's key separator.
void set_part(std::string &rec, int n, const std::string &value, unsigned char sep = AM) {
  std::size_t start = 0;
  for (int f = 1; f < n; ++f) {
    const std::size_t at = rec.find(static_cast<char>(sep), start);
    if (at == std::string::npos) {
      rec.append(static_cast<std::size_t>(n - f), static_cast<char>(sep));
      rec += value;
      return;
    }
    start = at + 1;
  }
  const std::size_t end = rec.find(static_cast<char>(sep), start);
  rec.replace(start, (end == std::string::npos ? rec.size() : end) - start, value);
}

// The key and record of a row being built, column by column, in buffers
// of their own, starting from what the block holds; the block gets them
// back once, when the building ends (also when it ends early).
class NewRow {
public:
  explicit NewRow(queryblock *block) : block_(block), key_(text(block->new_key)), record_(text(block->new_record)) {}
  ~NewRow() { store(); }
  NewRow(const NewRow &) = delete;
  NewRow &operator=(const NewRow &) = delete;

  const std::string &record() const { return record_; }
  // Places a column's value into the key or the record.
  void place(const tableref *t, const coldesc *c, const std::string &v) {
    if (c->keypart > 0)
      set_part(key_, c->keypart, v, t->key_separator);
    else if (c->loc <= 0)
      key_ = v;
    else
      set_part(record_, c->loc, v);
  }
  // Hands the key and record to the block (once).
  void store() {
    if (stored_) return;
    stored_ = true;
    release(block_->new_key);
    release(block_->new_record);
    block_->new_key = owned(key_);
    block_->new_record = owned(record_);
  }

private:
  queryblock *block_;
  std::string key_;
  std::string record_;
  bool stored_ = false;
};

bool table_has_key_columns(const tableref *t) {
  const SICA *rec = TableSica(t);
  if (rec == nullptr) return false;
  sicacol *c = DBget_sica_column(rec, 0, 1, nullptr);
  const bool found = SICA_RC(c) == 1;
  if (found) DBfree_sica_column(c);
  return found;
}

std::string file_name(const tableref *t) {
  return t->file != nullptr ? text(t->file->name) : text(t->name);
}

std::string shown_key(STR key) {
  STR cut = TruncateForMessage(key);
  std::string out = text(cut);
  release(cut);
  return out;
}

// The writer's failure of a rewritten row, by its status.
void report_write_failure(const tableref *t, STR key, int status) {
  if (status == DML_STATUS_VIEW_REFUSED) return;
  const std::string name = file_name(t);
  if (status == DML_STATUS_REFUSED) {
    warning(KQMSG_DUPLICATE_KEY_WRITE, name.c_str(), shown_key(key).c_str());
    return;
  }
  if (status == DML_STATUS_TRIGGERS) warning(KQMSG_TRIGGER_PHASE_FAILED, name.c_str());
  if (status == DML_STATUS_ACTIONS) warning(KQMSG_REFACT_PHASE_FAILED, name.c_str());
  warning(KQMSG_ROW_WRITE_FAILED, text(key).c_str(), name.c_str());
}

// A transaction of the key change's own: the delete and the insert are
// kept or given up together.
class KeyChange {
public:
  explicit KeyChange(int16_t code) {
    began_ = TXbegin(static_cast<int16_t>(code | kTxModeFlag), kInheritedLevel) == 0 && TX_active != nullptr;
  }
  ~KeyChange() {
    if (began_ && TX_active != nullptr) TXrollback(TX_active);
  }
  bool commit() {
    if (!began_) return false;
    began_ = false;
    return TX_active != nullptr && TXcommit(TX_active) == 0;
  }
  bool began() const { return began_; }

private:
  bool began_ = false;
};

// SET @ASSOC_ROW = value: the row's number in its association, only
// through an association table.
int add_assoc_row_assignment(queryblock *block, tableref *t, exprnode *value) {
  if (empty(t->unnest) || value == nullptr) {
    warning(KQMSG_ASSOC_ROW_NOT_UNNESTED);
    return 1;
  }
  itemdesc &d = *ItemDesc();
  d = itemdesc{};
  d.heading = owned(std::string(kAssocRowName));
  d.loc = LOC_ASSOC_ROW;
  d.typeclass = TYPE_INTEGER;
  d.kind = COL_DEFAULTED;
  d.mv = 'S';
  int created = 0;
  coldesc *c = FindOrAddColumn(block, t, &d, &created);
  FreeItemDesc(&d);
  if (c == nullptr) return 1;
  exprnode *target = MakeLiteralNode(nullptr, view(std::string(kAssocRowName)), LEAF_LITERAL, 0);
  target->column = c;
  auto *a = static_cast<dmlassign *>(KQcalloc(1, sizeof(dmlassign)));
  a->target = target;
  a->value = value;
  a->kind = DML_SET_ASSOC_ROW;
  a->name = owned(std::string(kAssocRowName));
  dmlassign **tail = &block->set_list;
  while (*tail != nullptr)
    tail = &(*tail)->next;
  *tail = a;
  return 0;
}

// A SET value's multivalued columns must belong to the target column's
// association, unless that is the implicit association of a lone
// multivalued column (the table's name, "_" and the column's name): 1
// after warning 950150.
int check_set_association(const tableref *t, const coldesc *target, const std::string &name, const exprnode *e) {
  if (e == nullptr || empty(target->assoc)) return 0;
  if (e->node_class == EXPR_CLASS_OPERATOR)
    return check_set_association(t, target, name, e->left) != 0 ? 1 : check_set_association(t, target, name, e->right);
  const coldesc *c = e->node_class == EXPR_CLASS_LEAF && e->kind == LEAF_COLUMN ? e->column : nullptr;
  if (c == nullptr || c->mv != 'M' || same(c->assoc, target->assoc)) return 0;
  if (text(target->assoc) == text(t->name) + "_" + name) return 0;
  warning(KQMSG_SET_OTHER_ASSOCIATION, name.c_str());
  return 1;
}

// The defaults of an INSERT through a view, taken before its first row:
// each column's default comes from the base table it reaches through the
// view's column map (and the views beneath). A column the view maps to no
// base column may take no value (950195); a multivalued column starts
// empty unless the target is unnested.
int view_defaults(velmora::query::CompileContext &cx, queryblock *block, tableref *t, int source) {
  stmthdr *h = cx.stmt->header;
  int supplied = h->insert_count;
  if (source == DML_SOURCE_VALUES || source == DML_SOURCE_SELECT) {
    supplied = 0;
    if (source == DML_SOURCE_VALUES)
      for (const exprnode *e = block->values; e != nullptr; e = e->next_element)
        ++supplied;
    else
      for (const outcol *o = block->outcols; o != nullptr; o = o->next)
        ++supplied;
  }
  auto *columns = static_cast<coldesc *>(t->columns);
  ClearColumnValues(columns);
  int n = 0;
  for (coldesc *c = columns; c != nullptr; c = c->next) {
    ++n;
    if (c->loc == LOC_ASSOC_ROW) continue;
    const std::string name = target_name(cx, n);
    STR d{0, nullptr};
    const int r = GetColumnDefault(c->loc, c->keypart, view(name), t, &d, h->kind);
    std::string v = text(d);
    release(d);
    if (r != 0 && n <= supplied) {
      warning(KQMSG_VIEW_COLUMN_UNMAPPED, name.c_str());
      return KQMSG_VIEW_COLUMN_UNMAPPED;
    }
    if (c->mv == 'M' && empty(t->unnest)) v.clear();
    velmora::query::set_column_default(c, v);
  }
  return 0;
}

} // namespace

extern "C" {

KQ_EXPORT STR TruncateForMessage(STR key) {
  std::string k = text(key);
  if (k.size() > kKeyShown) {
    k.resize(kKeyShown);
    k.replace(kKeyShown - 4, 4, "....");
  }
  return owned(k);
}

KQ_EXPORT int AddInsertValue(queryblock *block, exprnode *value) {
  auto &cx = velmora::query::compile_context();
  int position = 1;
  exprnode **tail = &block->values;
  while (*tail != nullptr) {
    tail = &(*tail)->next_element;
    ++position;
  }
  tableref *t = block->insert_target;
  coldesc *c =
      t != nullptr && position <= cx.stmt->header->insert_count ? target_column(t, position) : nullptr;
  if (c == nullptr) {
    warning(KQMSG_DML_VALUE_COUNT);
    FreeExprTree(value);
    return KQMSG_DML_VALUE_COUNT;
  }
  const std::string name = target_name(cx, position);
  const bool list = value->next_value != nullptr || value->single_valued == 0;
  // Markers in the element take their types (a marker exists only in a
  // statement that accepts them).
  if (value->node_type == EXPR_TYPE_PARAM || value->node_class == EXPR_CLASS_OPERATOR || list)
    DeriveMarkerTypes(value);
  if (!empty(t->unnest) && list) {
    warning(KQMSG_MULTIVALUED_FOR_UNNESTED, name.c_str());
    FreeExprTree(value);
    return -1;
  }
  bool fits = c->typeclass == value->sqltype || ValuesAllNull(value) != 0;
  if (!fits && c->mv == 'M' && value->kind == LEAF_LITERAL && empty(value->value)) fits = true;
  if (!fits && c->typeclass == 0 && value->kind == LEAF_LITERAL && RestoreLiteralText(value) == 0) fits = true;
  if (!fits) fits = !velmora::query::expr::refuses_invalid_date(c->typeclass, value) &&
                    CheckTypeCompatible(c->typeclass, kAssignOp, value->sqltype) == 0;
  if (!fits) {
    warning(sql_table(t) ? KQMSG_VALUE_TYPE_SQL : KQMSG_VALUE_TYPE_FILE, name.c_str());
    FreeExprTree(value);
    return -1;
  }
  *tail = value;
  return 0;
}

KQ_EXPORT int CheckInsertSelect(queryblock *block) {
  auto &cx = velmora::query::compile_context();
  tableref *t = block->insert_target;
  const int targets = cx.stmt->header->insert_count;
  int n = 0;
  for (outcol *o = block->outcols; o != nullptr; o = o->next) {
    ++n;
    coldesc *c = n <= targets ? target_column(t, n) : nullptr;
    if (c == nullptr) {
      warning(KQMSG_DML_VALUE_COUNT);
      return -1;
    }
    const exprnode *e = o->expression;
    // An unnested target takes one value per column.
    const bool multi = e != nullptr ? e->single_valued == 0 : o->column != nullptr && o->column->mv == 'M';
    if (!empty(t->unnest) && multi) {
      if (sql_table(t))
        warning(KQMSG_MULTIVALUED_FOR_UNNESTED, target_name(cx, n).c_str());
      else
        warning(KQMSG_UNNEST_FILE_MULTIVALUED);
      return -1;
    }
    const int type = e != nullptr ? e->sqltype : (o->column != nullptr ? o->column->typeclass : 0);
    if (type == c->typeclass || e == nullptr) continue;
    if (e->kind == LEAF_LITERAL && empty(e->value) && (c->mv == 'M' || !sql_table(t))) continue;
    if (ValuesAllNull(const_cast<exprnode *>(e)) != 0) continue;
    if (CheckTypeCompatible(c->typeclass, kAssignOp, type) != 0) {
      warning(sql_table(t) ? KQMSG_VALUE_TYPE_SQL : KQMSG_VALUE_TYPE_FILE, target_name(cx, n).c_str());
      return -1;
    }
  }
  return 0;
}

KQ_EXPORT int AddAssignment(queryblock *block, colref *ref, exprnode *value, int kind) {
  tableref *t = block->tables;
  if (t == nullptr) return 1;
  if (kind == DML_SET_ASSOC_ROW || ref == nullptr) return add_assoc_row_assignment(block, t, value);
  const std::string name = text(ref->name);
  exprnode *target = MakeLiteralNode(ref, STR{0, nullptr}, LEAF_COLUMN, 0);
  coldesc *c = target != nullptr ? target->column : nullptr;
  if (c == nullptr) {
    FreeExprTree(target);
    warning(KQMSG_SET_NOT_A_TABLE_COLUMN, name.c_str());
    return KQMSG_SET_NOT_A_TABLE_COLUMN;
  }
  if (!empty(c->correl) && c->keypart == 0) {
    FreeExprTree(target);
    warning(KQMSG_SET_CORRELATIVE_COLUMN, name.c_str());
    return KQMSG_SET_CORRELATIVE_COLUMN;
  }
  int16_t not_null = 0;
  std::string dflt;
  bool dflt_null = false;
  if (const SICA *rec = TableSica(t); rec != nullptr) {
    sicacol *sc = FindSicaColumn(rec, t, ref, c->loc);
    if (sc == nullptr) {
      FreeExprTree(target);
      warning(KQMSG_SET_NOT_A_TABLE_COLUMN, name.c_str());
      return KQMSG_SET_NOT_A_TABLE_COLUMN;
    }
    not_null = (sc->flags & (SICA_COL_NOTNULL | SICA_COL_KEY)) != 0 ? 1 : 0;
    if (kind == DML_SET_DEFAULT) {
      const unsigned dkind = (sc->flags >> SICA_COL_DEFAULT_SHIFT) & 3u;
      if (not_null && dkind == 0) {
        DBfree_sica_column(sc);
        FreeExprTree(target);
        warning(KQMSG_NOT_NULL_DEFAULT, name.c_str());
        return KQMSG_NOT_NULL_DEFAULT;
      }
      STR d = ColumnDefaultValue(sc, t);
      dflt = text(d);
      release(d);
      dflt_null = is_null(dflt);
    }
    DBfree_sica_column(sc);
  }
  if (c->keypart == 0 && c->loc == LOC_COMPUTED) {
    FreeExprTree(target);
    warning(KQMSG_SET_ITYPE_COLUMN, name.c_str());
    return KQMSG_SET_ITYPE_COLUMN;
  }
  if (c->loc == 0 || c->loc == LOC_COMPUTED) block->key_assigned = 1;
  if (kind == DML_SET_DEFAULT) {
    const bool numeric = (c->typeclass == TYPE_INTEGER || c->typeclass == TYPE_NUMERIC) && !dflt_null;
    value = MakeLiteralNode(nullptr, view(dflt), numeric ? LEAF_NUMBER : LEAF_LITERAL, 0);
  } else if (kind == DML_SET_SELF) {
    value = MakeLiteralNode(ref, STR{0, nullptr}, LEAF_COLUMN, 0);
  }
  if (value == nullptr) {
    FreeExprTree(target);
    return 1;
  }
  // Markers in the value take the target column's type, as in a comparison.
  if (TypeMarkersOfPredicate(target, value, nullptr, nullptr) != 0) {
    FreeExprTree(target);
    if (kind == DML_SET_DEFAULT || kind == DML_SET_SELF) FreeExprTree(value);
    return 1;
  }
  const bool fits = c->typeclass == value->sqltype || ValuesAllNull(value) != 0 ||
                    (c->typeclass == 0 && value->kind == LEAF_LITERAL) ||
                    (!velmora::query::expr::refuses_invalid_date(c->typeclass, value) &&
                     CheckTypeCompatible(c->typeclass, kAssignOp, value->sqltype) == 0);
  if (!fits) {
    FreeExprTree(target);
    if (kind == DML_SET_DEFAULT || kind == DML_SET_SELF) FreeExprTree(value);
    warning(sql_table(t) ? KQMSG_SET_TYPE_SQL : KQMSG_SET_TYPE_FILE, name.c_str());
    return 1;
  }
  if (c->mv == 'M' && (value->node_class == EXPR_CLASS_LEAF ? value->kind == LEAF_COLUMN : value->node_class == EXPR_CLASS_OPERATOR) &&
      check_set_association(t, c, name, value) != 0) {
    FreeExprTree(target);
    if (kind == DML_SET_DEFAULT || kind == DML_SET_SELF) FreeExprTree(value);
    return -1;
  }
  auto *a = static_cast<dmlassign *>(KQcalloc(1, sizeof(dmlassign)));
  a->target = target;
  a->value = value;
  a->kind = kind;
  a->name = owned(name);
  a->not_null = not_null;
  dmlassign **tail = &block->set_list;
  while (*tail != nullptr)
    tail = &(*tail)->next;
  *tail = a;
  return 0;
}

KQ_EXPORT STR InputConvertValue(STR value, STR conversion, int, int type, int *refused) {
  *refused = 0;
  std::string code;
  if (type == TYPE_INTEGER)
    code = "MD0";
  else if (type == TYPE_NUMERIC)
    code = text(conversion);
  else
    return owned(value);
  if (code.empty()) return owned(value);
  const std::string whole = text(value);
  // A single value is converted alone, without a list of parts.
  std::vector<std::string> parts;
  if (whole.find(static_cast<char>(VM)) == std::string::npos)
    parts.push_back(whole);
  else
    parts = split(whole, VM);
  for (std::string &p : parts) {
    if (p.empty() || is_null(p)) continue;
    int32_t status = 0;
    std::string out = text(kq_iconv(view(p), view(code), &status));
    if (status != 0 && p.find_first_of("eE") != std::string::npos) {
      // A number with an exponent is read as a number and written with all
      // its significant digits, then converted again.
      errno = 0;
      char *end = nullptr;
      const double d = std::strtod(p.c_str(), &end);
      if (errno == 0 && end != nullptr && *end == '\0') {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.*g", kDigits, d);
        status = 0;
        out = text(kq_iconv(view(std::string(buf)), view(code), &status));
      }
    }
    if (status != 0) {
      // The conversion rejects the value: it is never stored unconverted.
      *refused = 1;
      return owned(value);
    }
    if (out.empty() && type == TYPE_INTEGER) out = "0";
    p = out;
  }
  return owned(join(parts, VM));
}

KQ_EXPORT int BuildInsertRecord(queryblock *block, int source) {
  auto &cx = velmora::query::compile_context();
  tableref *t = block->insert_target;
  stmthdr *h = cx.stmt->header;
  release(block->new_key);
  release(block->new_record);
  SetAssocRowNumber(0);
  if (t->fd != nullptr && t->fd->fd_type == FT_TYPE41 && h->rows == 0) {
    const int r = view_defaults(cx, block, t, source);
    if (r != 0) return r;
  }
  bool key_set = false;
  exprnode *element = block->values;
  outcol *output = block->outcols;
  int taken = 0;
  const bool sql = sql_table(t);
  int n = 0;
  NewRow row(block);
  for (coldesc *c = static_cast<coldesc *>(t->columns); c != nullptr; c = c->next) {
    ++n;
    std::string v;
    bool given = false;
    STR conversion{0, nullptr};
    bool numeric = false;
    if (source == DML_SOURCE_VALUES && element != nullptr) {
      v = element->next_value != nullptr || element->single_valued == 0 ? value_list(block, element)
                                                                         : value_of(block, element);
      element = element->next_element;
      given = true;
    } else if (source == DML_SOURCE_SELECT && output != nullptr) {
      coldesc *oc = output->column != nullptr ? output->column : (output->ref != nullptr ? output->ref->column : nullptr);
      if (oc != nullptr) v = text(EvalColumn(block, oc, output->expression, 0, 1));
      if (oc != nullptr) {
        conversion = oc->conv;
        numeric = oc->typeclass == TYPE_NUMERIC || oc->typeclass == TYPE_INTEGER;
      }
      output = output->next;
      given = true;
    } else if (source == DML_SOURCE_SUPPLIED) {
      v = field(row.record(), n);
      given = n <= h->insert_count;
    }
    // The column's name, for a warning.
    const auto name = [&cx, n] { return target_name(cx, n); };
    if (given) {
      ++taken;
      if (numeric) v = output_converted(v, conversion, numeric);
    } else {
      if (n <= h->insert_count) {
        warning(KQMSG_DML_VALUE_COUNT);
        return KQMSG_DML_VALUE_COUNT;
      }
      v = text(c->dflt);
      if (key_column(c) && (is_null(v) || v.empty())) {
        warning(KQMSG_NOT_NULL_DEFAULT, name().c_str());
        return -1;
      }
    }
    if (given && sql && v.empty() && c->mv != 'M' && c->typeclass != 0) {
      warning(KQMSG_EMPTY_TYPED_VALUE, name().c_str());
      return -1;
    }
    if (given && key_column(c) && is_null(v)) {
      warning(KQMSG_NOT_NULL_DEFAULT, name().c_str());
      return -1;
    }
    if (given && !v.empty() && !empty(c->conv) && c->typeclass != TYPE_DATE && c->typeclass != TYPE_TIME &&
        c->typeclass != TYPE_BIT) {
      int refused = 0;
      STR in = InputConvertValue(view(v), c->conv, value_count(v), c->typeclass, &refused);
      v = text(in);
      release(in);
      if (refused) {
        warning(sql ? KQMSG_VALUE_TYPE_SQL : KQMSG_VALUE_TYPE_FILE, name().c_str());
        return -1;
      }
    }
    if (c->loc == LOC_ASSOC_ROW) {
      // The row's number in its association.
      const int row_number = std::atoi(v.c_str());
      if (row_number < 1) {
        warning(KQMSG_ASSOC_ROW_BELOW_ONE, v.c_str());
        return -1;
      }
      SetAssocRowNumber(row_number);
      continue;
    }
    row.place(t, c, v);
    if (key_column(c)) key_set = true;
  }
  row.store();
  if (!key_set) {
    STR next = NextAvailableKey(t, 0);
    const bool none = empty(next);
    if (none || table_has_key_columns(t)) {
      release(next);
      warning(KQMSG_NO_INSERT_KEY);
      return KQMSG_NO_INSERT_KEY;
    }
    release(block->new_key);
    block->new_key = next;
  }
  if (taken != h->insert_count || (source == DML_SOURCE_SELECT && output != nullptr) ||
      (source == DML_SOURCE_VALUES && element != nullptr)) {
    warning(KQMSG_DML_VALUE_COUNT);
    return KQMSG_DML_VALUE_COUNT;
  }
  return 0;
}

KQ_EXPORT int DeleteRow(queryblock *block, tableref *table, STR key, STR record, STR newkey, STR newrec) {
  int status = 0;
  if (DMLDeleteRow(table->fd, block, table, key, record, newkey, newrec, &status) == 0) return 0;
  if (status == DML_STATUS_TRIGGERS)
    warning(KQMSG_ROW_DELETE_REFUSED, shown_key(key).c_str());
  else if (status != DML_STATUS_REFUSED && status != DML_STATUS_VIEW_REFUSED)
    warning(KQMSG_ROW_DELETE_FAILED, shown_key(key).c_str());
  return -1;
}

KQ_EXPORT int WriteUpdatedRow(queryblock *block, tableref *table, STR oldkey, STR oldrec, STR newkey, STR newrec) {
  auto &cx = velmora::query::compile_context();
  int status = 0;
  if (!same(oldkey, newkey)) {
    const int probe = DMLProbeRow(block, table, newkey);
    if (probe == -2) {
      warning(KQMSG_UPDATE_KEY_EXISTS, shown_key(newkey).c_str(), probe);
      return -1;
    }
    if (probe != 0) return probe;
    KeyChange change(cx.stmt->header->tx_kind);
    if (!change.began()) {
      warning(KQMSG_ROW_WRITE_FAILED, text(oldkey).c_str(), file_name(table).c_str());
      return -1;
    }
    if (DeleteRow(block, table, oldkey, oldrec, newkey, newrec) != 0) return -1;
    if (DMLInsertRow(table->fd, block, table, oldkey, oldrec, newkey, newrec, DML_WRITE_NEW, &status) != 0) {
      report_write_failure(table, newkey, status);
      return -1;
    }
    if (!change.commit()) {
      warning(KQMSG_ROW_WRITE_FAILED, text(newkey).c_str(), file_name(table).c_str());
      return -1;
    }
  } else if (DMLUpdateRow(table->fd, block, table, oldkey, oldrec, newkey, newrec, DML_WRITE_REPLACE, &status) != 0) {
    if (status == DML_STATUS_REFUSED)
      warning(KQMSG_DUPLICATE_KEY_WRITE, file_name(table).c_str(), shown_key(newkey).c_str());
    else if (status != DML_STATUS_VIEW_REFUSED)
      warning(KQMSG_ROW_WRITE_FAILED, text(newkey).c_str(), file_name(table).c_str());
    return -1;
  }
  ++cx.stmt->header->rows;
  return 0;
}

KQ_EXPORT void DMLReleaseStatement(queryblock *stmt) {
  ResetAssocRows();
  velmora::query::free_change_lists(stmt);
  DMLCloseFiles();
}

} // extern "C"

namespace velmora::query {

void free_change_lists(queryblock *stmt) {
  for (queryblock *b = stmt; b != nullptr; b = b->next) {
    for (dmlassign *a = b->set_list; a != nullptr;) {
      dmlassign *next = a->next;
      FreeExprTree(a->target);
      FreeExprTree(a->value);
      release(a->name);
      KQfree(a);
      a = next;
    }
    b->set_list = nullptr;
    FreeExprTree(b->values);
    b->values = nullptr;
    release(b->new_key);
    release(b->new_record);
    // The INSERT target goes back among the tables, which the statement's
    // release closes and frees, once: a statement refused before its data
    // was read still holds the target in its FROM list.
    if (tableref *t = b->insert_target; t != nullptr) {
      bool listed = false;
      for (const tableref *o = b->tables; o != nullptr && !listed; o = o->next)
        listed = o == t;
      if (!listed) {
        t->next = b->tables;
        b->tables = t;
      }
      b->insert_target = nullptr;
    }
  }
}

} // namespace velmora::query
