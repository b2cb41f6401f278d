// The compiled-view text: the one line ("COMPILED VIEW ...") the engine
// writes for the data-definition program when it compiles a view's query,
// and the updatability classification that decides what the line says
// about keys and associations. The writer's working lists (FROM entries
// with their columns, collected associations) live in one ViewWriter per
// compile.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "catalog_file.h"
#include "query_text.h"
#include "velmora/errors.h"
#include "velmora/kqconfig.h"
#include "velmora/message_numbers.h"
#include "velmora/query_catalog.h"
#include "velmora/query_columns.h"
#include "velmora/query_exprs.h"
#include "velmora/sica.h"
#include "velmora/sql_views.h"
#include "velmora/sqlinfo.h"
#include "view_internal.h"

namespace velmora::views {

using qcat::text;

namespace {

// Stands in for the name of an output column that is neither a stored field nor a dictionary item.
// register_column matches by name, so several such columns of one table share a single name in its
// FROM list.
constexpr char kExpressionName[] = "EXPRES...SION";
// Lengths that type_text leaves unwritten; they equal the defaults GetColumnSqlType gives when it
// knows no length, so both places must change together.
constexpr int kDefaultText = 254, kDefaultBits = 2032;
// Values of sqlcolumn's default_kind, which GetColumnSqlType takes from two bits of the SICA
// column's flags.
constexpr int kDefaultSystem = 2, kDefaultLiteral = 3;
constexpr char kUsersTable[] = "sql/catalog/KQ_USERS";

bool is_character(int type) {
  return type == SQLT_CHAR || type == SQLT_VARCHAR || type == SQLT_NCHAR || type == SQLT_NVARCHAR;
}

// One output column as the writer sees it.
struct Facts {
  // Null when the facts describe an expression leaf; conversion_of and column_text read through
  // it, so they need facts taken from a real output column.
  outcol *out = nullptr;
  coldesc *col = nullptr;
  colref *ref = nullptr;
  exprnode *expr = nullptr;
  tableref *table = nullptr;
  std::string name, heading, alias, assoc;
  // plain_base and dict_column exclude each other; when both are false the name is
  // kExpressionName.
  bool operator_node = false, aggregate = false, plain_base = false, dict_column = false, multivalued = false;
  // Field 0 is the whole record key and -1 means no column is known. A key_part above 0 picks one
  // part of a multi-part key.
  int field = -1, key_part = 0;

  bool whole_key() const { return plain_base && field == 0 && key_part == 0; }
  bool key() const { return plain_base && (field == 0 || key_part > 0); }
  // The column number for the FOR clause: key part 2 gives VIEW_KEY_BASE + 2, the whole key gives
  // VIEW_KEY_BASE, and field 5 gives 5.
  int base_column() const {
    if (key_part > 0) return VIEW_KEY_BASE + key_part;
    return field == 0 ? VIEW_KEY_BASE : field;
  }
};

bool is_temp_item(const tableref *t, const std::string &name) {
  if (t == nullptr) return false;
  for (const namenode *n = t->temp_items; n != nullptr; n = n->next)
    if (text(n->name) == name) return true;
  return false;
}

const SICA *sica_of(const tableref *t);

// The SICA's name of a column a condition's leaf reads without a name.
std::string sica_column_name(const tableref *t, int field, int key_part) {
  const SICA *s = sica_of(t);
  if (s == nullptr || field < 0) return {};
  // A key part is looked up with field 0, so that the part number alone selects the column.
  sicacol *c = DBget_sica_column(s, key_part > 0 ? 0 : field, key_part, nullptr);
  if (SICA_RC(c) != 1) return {};
  // The name is copied before the SICA column that holds it is freed.
  std::string name = c->name != nullptr ? c->name : "";
  DBfree_sica_column(c);
  return name;
}

// Gathers what the writer needs from the output column, falling back to its expression node. The
// order matters: plain_base needs the real name, the name is replaced only after both
// classifications, and the alias is judged against the final name.
Facts facts_of(outcol *c) {
  Facts f;
  f.out = c;
  f.expr = c->expression;
  f.col = c->column != nullptr ? c->column : (f.expr != nullptr ? f.expr->column : nullptr);
  f.ref = c->ref != nullptr ? c->ref : (f.expr != nullptr ? f.expr->ref : nullptr);
  f.operator_node = f.expr != nullptr && f.expr->node_class == EXPR_CLASS_OPERATOR;
  f.aggregate = f.expr != nullptr && f.expr->set_function != 0;
  f.table = f.col != nullptr ? f.col->tref : (f.ref != nullptr ? f.ref->table : nullptr);
  f.name = f.ref != nullptr ? text(f.ref->name) : text(c->name);
  if (f.col != nullptr) {
    f.field = f.col->loc;
    f.key_part = f.col->keypart;
    f.multivalued = f.col->mv == 'M';
  }
  // Leaves wrapped by facts_of_leaf have no output name, so without this look-up a nameless stored
  // column would fail the plain_base test.
  if (f.name.empty() && f.col != nullptr) f.name = sica_column_name(f.table, f.field, f.key_part);
  if (f.ref != nullptr && f.ref->multivalued) f.multivalued = true;
  // Item text or a correlative means the value is computed from the record. A key part still
  // counts as stored when it has one.
  const bool computed_item = f.col != nullptr && (f.col->itext.length > 0 || f.col->correl.length > 0);
  const bool positioned = f.col != nullptr && f.col->kind == COL_FIELD &&
                          ((f.field >= 0 && f.field < LOC_OUTPUT_ROWS) || f.key_part > 0);
  f.plain_base = !f.operator_node && !f.name.empty() && !f.aggregate && f.table != nullptr && positioned &&
                 (!computed_item || f.key_part > 0);
  f.dict_column = !f.plain_base && !f.operator_node && !f.aggregate && f.table != nullptr && computed_item &&
                  !is_temp_item(f.table, f.name);
  if (!f.plain_base && !f.dict_column) f.name = kExpressionName;
  if (f.ref != nullptr) f.assoc = qcat::field(text(f.ref->item), kDictAssocField);
  const std::string item_heading = f.ref != nullptr ? qcat::field(text(f.ref->item), kDictHeadingField) : "";
  f.heading = text(c->heading);
  // A heading is an alias only if it differs from both the name and the dictionary heading. For
  // QTY with dictionary heading Quantity, the heading Quantity gives no alias, while AMOUNT does.
  if (!f.heading.empty() && f.heading != f.name && f.heading != item_heading) f.alias = f.heading;
  if (f.heading.empty()) f.heading = f.name;
  return f;
}

// The SICA still belongs to the file descriptor, so callers must not free it. Null when the table
// has no descriptor or the descriptor carries no SQL information.
const SICA *sica_of(const tableref *t) {
  if (t == nullptr || t->fd == nullptr) return nullptr;
  const sqlfinfo *i = t->fd->fd_sqlinfo != nullptr ? t->fd->fd_sqlinfo : t->fd->fd_sqlview;
  return i != nullptr ? i->si_sica : nullptr;
}

int key_count_of(const tableref *t) {
  const SICA *s = sica_of(t);
  return s != nullptr ? static_cast<int>(sica_key_count(s)) : 0;
}

// used is set when column_text writes the column for the first time; base is set once the column
// has been registered as stored, and guards the key count.
struct FromColumn {
  std::string name;
  bool used = false;
  bool base = false;
};
// table is null for entries made by add_file. number counts from 1 in list order and is what the
// FOR clauses refer to.
struct FromEntry {
  tableref *table = nullptr;
  fileref *file = nullptr;
  std::string file_name, correlation;
  std::vector<FromColumn> columns;
  int statement = 1, number = 0;
  int keys_present = 0, key_count = 0;
};
// A nonzero key writes KEY after the member; 1 and 2 come from the SICA's member codes.
struct AssocMember {
  std::string name;
  int key = 0;
};
// source is the association name from the dictionary item. missing counts the SICA members not yet
// selected, and below 1 the association counts as whole.
struct Assoc {
  std::string name, source, controlling;
  std::vector<AssocMember> members;
  int missing = 0, kind = 0, position = 0;
};

// The writer's working lists of one compile.
class ViewWriter {
public:
  std::vector<FromEntry> from;
  std::vector<Assoc> assocs;
  int statement = 1;

  // Finds or adds the entry for a table. The reference is good only until the next entry is added,
  // because the vector may move its elements.
  FromEntry &entry_for(tableref *t) { // NewViewFromEntry
    for (FromEntry &e : from)
      if (e.table == t && e.statement == statement) return e;
    FromEntry e;
    e.table = t;
    e.file = t->file;
    e.file_name = t->file != nullptr ? text(t->file->name) : text(t->name);
    const std::string ref_name = text(t->name);
    // A correlation is kept only when the table goes by another name than its file: ORDERS named O
    // is later written with AS 'O'.
    if (ref_name != e.file_name) e.correlation = ref_name;
    e.statement = statement;
    e.number = static_cast<int>(from.size()) + 1;
    e.key_count = key_count_of(t);
    from.push_back(std::move(e));
    return from.back();
  }
  // The entry has no table and a key count of 0, so it cannot change the outcome of keys_complete.
  void add_file(fileref *f) { // AddViewFromFile
    for (const FromEntry &e : from)
      if (e.file == f) return;
    FromEntry e;
    e.file = f;
    e.file_name = text(f->name);
    e.statement = statement;
    e.number = static_cast<int>(from.size()) + 1;
    from.push_back(std::move(e));
  }
  // RegisterViewColumn: the column in its FROM entry's list; a key column
  // counts towards the keys present the first time it registers as base.
  FromColumn *register_column(const Facts &f, bool base) {
    if (f.table == nullptr) return nullptr;
    FromEntry &e = entry_for(f.table);
    FromColumn *c = nullptr;
    for (FromColumn &x : e.columns)
      if (x.name == f.name) c = &x;
    if (c == nullptr) {
      e.columns.push_back(FromColumn{f.name});
      c = &e.columns.back();
    }
    // The base mark keeps a repeated key column from counting twice. With a two-part key,
    // selecting part 1 twice leaves keys_present at 1, and adding part 2 makes it 2.
    if (base && !c->base) {
      c->base = true;
      if (f.whole_key())
        e.keys_present = e.key_count > 0 ? e.key_count : 1;
      else if (f.key_part > 0)
        ++e.keys_present;
    }
    return c;
  }
  // True when no table lacks a key part: one of two parts present gives false. Entries without a
  // table are passed over.
  bool keys_complete() const { // ViewKeysComplete
    for (const FromEntry &e : from)
      if (e.table != nullptr && e.keys_present < e.key_count) return false;
    return true;
  }
  void clear_marks() { // ClearViewColumnMarks
    for (FromEntry &e : from)
      for (FromColumn &c : e.columns)
        c.used = false;
  }
  FromEntry *entry_of(const tableref *t) {
    for (FromEntry &e : from)
      if (e.table == t) return &e;
    return nullptr;
  }
};

// The columns an operator's tree reads.
void leaves(exprnode *n, std::vector<exprnode *> &out) {
  // Goes left to right and skips leaves with neither column nor reference, such as constants. A
  // missing operand is a null child and ends that branch.
  if (n == nullptr) return;
  if (n->node_class != EXPR_CLASS_OPERATOR) {
    if (n->column != nullptr || n->ref != nullptr) out.push_back(n);
    return;
  }
  leaves(n->left, out);
  leaves(n->right, out);
}

Facts facts_of_leaf(exprnode *n) {
  outcol tmp{};
  tmp.expression = n;
  Facts f = facts_of(&tmp);
  // tmp dies on return, so the pointer to it must not leave with the facts.
  f.out = nullptr;
  return f;
}

// One test of the updatability chain: its warning, or 0.
int block_refusal(queryblock *top, queryblock *b, std::string *arg) {
  // The tests run in order and the first that applies decides the warning. A union is tested only
  // on the top block.
  if (b->table_count > 1 || (b == top && b->union_tree != nullptr)) return KQMSG_VIEW_SEVERAL_TABLES;
  if (b->distinct) return KQMSG_VIEW_DISTINCT;
  tableref *t = b->tables;
  if (t != nullptr) {
    // A table that is itself a view passes only if its SICA marks it updatable.
    const ViewPart part = sica_view_part(sica_of(t));
    if (part.present && (part.options & VIEWOPT_UPDATABLE) == 0) return KQMSG_VIEW_OVER_READONLY;
  }
  // A nested block may not read the file that the top block's first table names.
  if (b != top && t != nullptr && top->tables != nullptr && t->file == top->tables->file)
    return KQMSG_VIEW_SUBQUERY_SAME_TABLE;
  for (outcol *c = b->outcols; c != nullptr; c = c->next)
    if (c->expression != nullptr && c->expression->set_function != 0) return KQMSG_VIEW_SET_FUNCTIONS;
  if (b->assoc_count > 0) return KQMSG_VIEW_ASSOC_LEVELS;
  if (t != nullptr && (t->unnest.length > 0 || t->pointer_unnest.length > 0)) {
    if (t->pointer_unnest.length > 0) {
      *arg = text(t->name);
      return KQMSG_VIEW_POINTER_UNNEST;
    }
    return KQMSG_VIEW_ASSOC_LEVELS;
  }
  return 0;
}

// Carries the writer through the untyped argument of the MarkCheckColumns callback.
struct KeyMarker {
  ViewWriter *w;
};
void mark_key(void *arg, exprnode *column) {
  auto *k = static_cast<KeyMarker *>(arg);
  const Facts f = facts_of_leaf(column);
  // Other columns of the condition are ignored; a key found here counts as present even if the
  // view does not select it.
  if (f.key()) k->w->register_column(f, true);
}

// Returns the VIEW_ code and, on the way, fills w's FROM entries, which compose goes on to use.
// Warnings are given only when check is nonzero.
int classify(queryblock *top, int check, ViewWriter &w) {
  bool updatable = true;
  // Ends at the first refusing block, so at most one refusal is reported.
  for (queryblock *b = top; b != nullptr && updatable; b = b->next) {
    std::string arg;
    const int refusal = block_refusal(top, b, &arg);
    if (refusal == 0) continue;
    updatable = false;
    if (check) {
      if (arg.empty())
        warning(refusal);
      else
        warning(refusal, arg.c_str());
    }
  }
  bool any_base = false;
  for (outcol *c = top->outcols; c != nullptr; c = c->next) {
    const Facts f = facts_of(c);
    if (f.operator_node) {
      // Columns inside an operator are listed in FROM but not as base, so a key used only in a
      // computation does not count as present.
      std::vector<exprnode *> read;
      leaves(f.expr, read);
      for (exprnode *n : read)
        w.register_column(facts_of_leaf(n), false);
    } else if (f.plain_base) {
      any_base = true;
      w.register_column(f, true);
    } else if (!(f.field < 0 && f.key_part == 0 && is_temp_item(f.table, f.name))) {
      w.register_column(f, false);
    }
  }
  if (updatable && top->where != nullptr) {
    KeyMarker k{&w};
    MarkCheckColumns(nullptr, top->where, 1, mark_key, &k);
  }
  // A view that selects no stored column is not updatable, whatever its keys.
  if (!any_base) return VIEW_NOT_UPDATABLE;
  // With both parts of a two-part key present, a plain query gives VIEW_SYMMETRIC and one with
  // DISTINCT gives VIEW_KEYED_READONLY. With one part the same two give VIEW_UPDATABLE and
  // VIEW_NOT_UPDATABLE.
  if (w.keys_complete()) return updatable ? VIEW_SYMMETRIC : VIEW_KEYED_READONLY;
  return updatable ? VIEW_UPDATABLE : VIEW_NOT_UPDATABLE;
}

// WriteQuoted.
std::string quoted(const std::string &s, char q) {
  // Doubles the quote character inside the text: A"B in double quotes becomes "A""B".
  std::string out(1, q);
  for (char c : s) {
    out += c;
    if (c == q) out += q;
  }
  out += q;
  return out;
}

// Each result ends in a space because column_text appends the next clause directly. Length 9 and
// scale 2 give DECIMAL(9, 2).
std::string type_text(const sqlcolumn &c, const std::string &name) {
  const std::string n = std::to_string(c.out_length);
  const std::string ps = "(" + n + ", " + std::to_string(c.out_scale) + ")";
  switch (c.type) {
  case SQLT_INT:
    return "INT ";
  case SQLT_SMALLINT:
    return "SMALLINT ";
  case SQLT_CHAR:
    return "CHAR(" + n + ") ";
  case SQLT_FLOAT:
    return c.out_length != 0 ? "FLOAT(" + n + ") " : "FLOAT ";
  case SQLT_REAL:
    return "REAL ";
  case SQLT_DOUBLE:
    return "DOUBLE PRECISION ";
  case SQLT_VARCHAR:
    return c.out_length != kDefaultText ? "VARCHAR(" + n + ") " : "VARCHAR ";
  case SQLT_DECIMAL:
    return "DECIMAL" + ps + " ";
  case SQLT_NUMERIC:
    return "NUMERIC" + ps + " ";
  case SQLT_DATE:
    return "DATE ";
  case SQLT_TIME:
    return "TIME ";
  case SQLT_NCHAR:
    return "NCHAR(" + n + ") ";
  case SQLT_NVARCHAR:
    return c.out_length != kDefaultText ? "NVARCHAR(" + n + ") " : "NVARCHAR ";
  case SQLT_BIT:
    return "BIT(" + n + ") ";
  case SQLT_VARBIT:
    return c.out_length != kDefaultBits ? "VARBIT(" + n + ") " : "VARBIT ";
  default:
    break;
  }
  // Reached for SQLT_NONE and for types without a case above; the line cannot be written without a
  // type.
  fatal(KQMSG_VIEW_COLUMN_TYPE, name.c_str());
  return {};
}

int16_t result_class(const Facts &f) {
  // The expression's letter wins over the column's class; no letter or an unlisted one counts as
  // text.
  const int letter =
      f.expr != nullptr && f.expr->sqltype != 0 ? f.expr->sqltype : (f.col != nullptr ? f.col->typeclass : 0);
  switch (letter) {
  case 'B':
    return SQLC_BITS;
  case 'D':
    return SQLC_DATE;
  case 'T':
    return SQLC_TIME;
  case 'I':
    return SQLC_INTEGER;
  case 'N':
  case 'R':
    return SQLC_NUMBER;
  default:
    return SQLC_TEXT;
  }
}

// The column's SQL type and SICA constraints.
sqlcolumn type_of(const Facts &f, const std::string &conv, const std::string &format) {
  // The result borrows the conv and format strings, so both must outlive it. Its default_text is
  // owned, and the caller has to release it.
  sqlcolumn c{};
  c.computed = f.operator_node ? 1 : 0;
  c.result_class = result_class(f);
  c.floating = f.expr != nullptr && f.expr->sqltype == 'R';
  c.length = f.expr != nullptr ? f.expr->length : 0;
  c.scale = f.expr != nullptr ? f.expr->scale : 0;
  c.explicit_type = SQLT_NONE;
  c.key_part = static_cast<int16_t>(f.key_part);
  c.field = static_cast<int16_t>(f.field > 0 && f.field < LOC_OUTPUT_ROWS ? f.field : 0);
  c.set_function = f.aggregate ? 1 : 0;
  c.format = format.empty() ? nullptr : format.c_str();
  c.conv = conv.empty() ? nullptr : conv.c_str();
  // Without a SICA, GetColumnSqlType turns to the dictionary item or the value's class.
  // Expressions must take that way, as their name is no real column.
  c.sica = f.plain_base || f.dict_column ? sica_of(f.table) : nullptr;
  c.dict_item = f.ref != nullptr ? f.ref->item : STR{0, nullptr};
  GetColumnSqlType(&c, f.name.c_str());
  return c;
}

std::string conversion_of(const Facts &f) {
  // The query's own conversion comes first, then the column's, then the expression's. An aggregate
  // does not take the last, since its result need not be in the form of the values it reads.
  if (f.out->conversion.length > 0) return text(f.out->conversion);
  if (f.col != nullptr && f.col->conv.length > 0) return text(f.col->conv);
  if (!f.aggregate && f.expr != nullptr && f.expr->conversion.length > 0) return text(f.expr->conversion);
  return {};
}

// CollectViewAssociation: the association of a multivalued column.
void collect_association(ViewWriter &w, Facts &f, std::string member, int *counter) {
  if (f.assoc.empty()) return;
  std::string name = f.assoc;
  int kind = 0, position = 0, key = 0, members = 0;
  bool controlling = false;
  const SICA *s = sica_of(f.table);
  sicaassoc *a = s != nullptr ? DBget_sica_assoc(s, name.c_str()) : nullptr;
  if (SICA_RC(a) == 1) {
    // The low two flag bits are the kind and the next two the position: flags 6 give kind 2 and
    // position 1, written as INSERT IN with BY AR.
    kind = static_cast<int>(a->flags & 0x3u);
    position = static_cast<int>((a->flags >> 2) & 0x3u);
    // members lists field numbers and codes has one character for each at the same index. With
    // members "2 5 7" and codes "120", field 5 gets key 2.
    const std::vector<std::string> positions = split_words(a->members != nullptr ? a->members : "");
    const std::string codes = a->codes != nullptr ? a->codes : "";
    for (std::size_t i = 0; i < positions.size(); ++i) {
      const int pos = std::atoi(positions[i].c_str());
      sicacol *sc = DBget_sica_column(s, pos, 0, nullptr);
      // A member without a SICA column is not counted, so it cannot keep the association from
      // being whole.
      if (SICA_RC(sc) != 1) continue;
      ++members;
      if (sc->name != nullptr && f.name == sc->name && i < codes.size())
        key = codes[i] == '1' ? 1 : codes[i] == '2' ? 2 : 0;
      DBfree_sica_column(sc);
    }
    // For kind 2 the column that orders the values is remembered, because insert_clause has to
    // name it.
    controlling = kind == 2 && f.field == a->ordercol;
    DBfree_sica_assoc(a);
  } else if (members == 0) {
    kind = 0;
  }
  for (const Assoc &x : w.assocs)
    for (const AssocMember &m : x.members)
      if (m.name == member) {
        // A name already used in an association is qualified with its file, as in ORDERS.QTY. An
        // explicit alias is not altered, so a clash there is fatal. f is the caller's copy, and
        // the new alias becomes the column's heading.
        if (!f.alias.empty()) fatal(KQMSG_VIEW_ASSOC_CLASH, f.name.c_str());
        f.alias = text(f.table->file != nullptr ? f.table->file->name : f.table->name) + "." + f.name;
        member = f.alias;
      }
  const std::string source = f.assoc;
  for (std::size_t i = 0; i < w.assocs.size(); ++i) {
    Assoc &x = w.assocs[i];
    if (x.name != name) continue;
    if (x.source != source) {
      name = f.assoc + "_" + std::to_string(++*counter);
      continue;
    }
    --x.missing;
    for (const AssocMember &m : x.members)
      if (m.name == member) {
        // The counter runs through the whole compile, so a number is not used twice. The repeated
        // member loses its key mark.
        member += "_" + std::to_string(++*counter);
        key = 0;
      }
    x.members.push_back({member, key});
    if (controlling) x.controlling = member;
    return;
  }
  Assoc n;
  n.name = name;
  n.source = source;
  n.kind = kind;
  n.position = position;
  // This member is already counted: three SICA members start at 2 and reach 0 after two more.
  // Without a SICA association the value is -1, which also counts as whole.
  n.missing = members - 1;
  n.members.push_back({member, key});
  if (controlling) n.controlling = member;
  w.assocs.push_back(std::move(n));
}

std::string insert_clause(const Assoc &a) {
  static const char *const kOrder[] = {"AL ", "AR ", "DL ", "DR "};
  // Kind 1 places new values by position: 0 last, 1 first, others preserving. Kinds other than 1
  // and 2 write no clause.
  if (a.kind == 1)
    return a.position == 0 ? " INSERT LAST " : a.position == 1 ? " INSERT FIRST " : " INSERT PRESERVING ";
  if (a.kind == 2) return " INSERT IN " + quoted(a.controlling, '"') + " BY " + kOrder[a.position & 3];
  return {};
}

// The output path is honoured for the database administrator, or when it
// lies inside the temporary directory.
bool path_allowed(const std::string &path) {
  // The cheap test of the account comes first; the users table is opened only for other accounts.
  if (DBget_auth_id() == SQL_ADMIN_ID) return true;
  sqlcatalog::CatalogFile users(sqlcatalog::home_path(kUsersTable), 0);
  if (users.open() && DBis_dba(users.fd(), DBget_auth_id()) == 1) return true;
  const std::string dir =
      path.substr(0, path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/'));
  char real_dir[PATH_MAX], real_tmp[PATH_MAX];
  if (::realpath(dir.empty() ? "." : dir.c_str(), real_dir) == nullptr) return false;
  if (::realpath(config_temp_dir().c_str(), real_tmp) == nullptr) return false;
  const std::string d = real_dir, t = real_tmp;
  // The slash test keeps a mere name prefix from matching: with /tmp as the temporary directory,
  // /tmp/a passes and /tmpfile does not.
  return d == t || (d.size() > t.size() && d.compare(0, t.size(), t) == 0 && d[t.size()] == '/');
}

// Creates the file, never through a symbolic link: -1 when refused.
int open_output(const std::string &path) {
  if (path.empty() || !path_allowed(path)) return -1;
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
}

// Does not stop at the first table without a SICA, so each one gets its warning. Under a union the
// warnings are left out but the result is the same.
bool sica_tables_missing(queryblock *top) {
  bool missing = false;
  for (queryblock *b = top; b != nullptr; b = b->next)
    for (tableref *t = b->tables; t != nullptr; t = t->next) {
      if (sica_of(t) != nullptr) continue;
      if (top->union_tree == nullptr) warning(KQMSG_NOT_SQL_TABLE, text(t->name).c_str());
      missing = true;
    }
  return missing;
}

// The text of one output column; adds its key-part name to keys.
std::string column_text(ViewWriter &w, Facts f, int code, int *data_no, int *key_no,
                        std::vector<std::string> &keys, int *counter) {
  // f is a copy because collect_association may give it a new alias.
  FromColumn *registered = nullptr;
  if (f.plain_base || f.dict_column) registered = w.register_column(f, f.plain_base);
  const bool first = registered != nullptr && !registered->used;
  if (registered != nullptr) registered->used = true;
  // Only the first appearance of a stored column maps to its base column. Selected again, it gets
  // no key clause and no FOR clause.
  const bool base = f.plain_base && first;
  // Must run before the heading is taken, since it can change the alias.
  if (f.multivalued && f.plain_base && !f.aggregate && !f.assoc.empty())
    collect_association(w, f, f.alias.empty() ? f.name : f.alias, counter);
  const std::string heading = f.alias.empty() ? f.name : f.alias;
  const std::string conv = conversion_of(f);
  const std::string format = text(f.out->format);
  sqlcolumn c = type_of(f, conv, format);
  std::string out = quoted(heading, '"') + " " + type_text(c, f.name);
  // A whole key is marked on the column itself; key parts are gathered in keys, and compose writes
  // one PRIMARY KEY clause for them at the end.
  const bool whole_key = code == VIEW_SYMMETRIC && base && f.whole_key();
  if (c.not_null || whole_key) out += "NOT NULL ";
  if (whole_key)
    out += "PRIMARY KEY ";
  else if (c.unique)
    out += "UNIQUE ";
  else if (c.row_unique && f.multivalued)
    out += "ROWUNIQUE ";
  if (code == VIEW_SYMMETRIC && base && f.key_part > 0) keys.push_back(heading);
  // Defaults are written only for the two codes that allow updates.
  if ((c.default_kind == kDefaultSystem || c.default_kind == kDefaultLiteral) &&
      (code == VIEW_UPDATABLE || code == VIEW_SYMMETRIC)) {
    out += "DEFAULT ";
    if (c.default_kind == kDefaultSystem) {
      // The stored default only says that the system supplies the value; the word is chosen by
      // type, then by conversion, so a column converted with D gets CURRENT_DATE.
      if (is_character(c.type))
        out += "USER ";
      else if (!conv.empty() && conv[0] == 'D')
        out += "CURRENT_DATE ";
      else if (conv.compare(0, 2, "MT") == 0)
        out += "CURRENT_TIME ";
      else
        out += "NEXT.AVAILABLE ";
    } else {
      const std::string d = text(c.default_text);
      out += is_character(c.type) ? quoted(d, '\'') + " " : d + " ";
    }
  }
  // Frees the text GetColumnSqlType allocated, after its last use above.
  qcat::release(c.default_text);
  if (f.multivalued) out += "MULTIVALUED ";
  if (!conv.empty()) out += "CONV '" + conv + "' ";
  if (!format.empty()) out += "FORMAT '" + format + "' ";
  const std::string display = text(f.out->heading);
  const std::string item_heading = f.ref != nullptr ? qcat::field(text(f.ref->item), kDictHeadingField) : "";
  const std::string expression = f.expr != nullptr ? text(f.expr->as_written) : "";
  // The heading is written only if it adds something. A stored column shown under its dictionary
  // heading Quantity gets DISPLAYNAME 'Quantity'; a dictionary column does not.
  if (!display.empty() && display != f.name && display.size() >= 2 &&
      !(f.dict_column && f.alias.empty() && display == item_heading) && display != expression &&
      display != f.alias)
    out += "DISPLAYNAME " + quoted(display, '\'') + " ";
  int number;
  // In a symmetric view keys and data are numbered apart: key part 1, field 3 and field 5 get
  // VIEW_KEY_BASE + 1, 1 and 2. Expressions use up data numbers too.
  if (code == VIEW_SYMMETRIC && base && f.key())
    number = VIEW_KEY_BASE + (++*key_no);
  else
    number = ++*data_no;
  if (base && (code == VIEW_UPDATABLE || code == VIEW_SYMMETRIC)) {
    const FromEntry *e = w.entry_of(f.table);
    // View column, FROM entry and base column: '2-1-5' ties the second data column to field 5 of
    // the first entry.
    out += "FOR '" + std::to_string(number) + "-" + std::to_string(e != nullptr ? e->number : 1) + "-" +
           std::to_string(f.base_column()) + "'";
  }
  return out;
}

std::string compose(queryblock *top, const std::string &option) {
  ViewWriter w;
  // Tested before classify, which relies on the SICA for key counts and names.
  const bool no_sica = sica_tables_missing(top);
  std::string out = "COMPILED VIEW " + option + " ";
  int failure = no_sica ? KQMSG_NOT_SQL_TABLE : 0;
  int code = VIEW_NOT_UPDATABLE;
  if (failure == 0) {
    const bool check = option == VIEW_CHECK_WORD;
    code = classify(top, check ? 1 : 0, w);
    // Only with the check option is a read-only result a failure; otherwise the view is written
    // without FOR clauses.
    if (check && (code == VIEW_NOT_UPDATABLE || code == VIEW_KEYED_READONLY))
      failure = KQMSG_VIEW_CHECK_NOT_UPDATABLE;
  }
  if (failure != 0) return out + "FAILURE " + " " + std::to_string(failure);
  // Resets used but keeps base and keys_present, so registering the columns again below does not
  // count their keys twice.
  w.clear_marks();
  out += "SUCCESS (";
  int data_no = 0, key_no = 0, counter = 0;
  std::vector<std::string> keys;
  bool first = true;
  for (outcol *c = top->outcols; c != nullptr; c = c->next) {
    if (!first) out += ", ";
    first = false;
    out += column_text(w, facts_of(c), code, &data_no, &key_no, keys, &counter);
  }
  if (code == VIEW_SYMMETRIC && !keys.empty()) {
    out += ", PRIMARY KEY (";
    for (std::size_t i = 0; i < keys.size(); ++i)
      out += (i > 0 ? ", " : "") + quoted(keys[i], '"');
    out += ")";
  }
  // Added after the columns are written, so the entry numbers in their FOR clauses stay valid.
  // Files no column refers to appear with an empty list.
  if (top->header != nullptr)
    for (fileref *f = top->header->files; f != nullptr; f = f->next)
      w.add_file(f);
  // Must keep list order, because the FOR clauses refer to entries by position.
  for (const FromEntry &e : w.from) {
    out += ", FROM " + quoted(e.file_name, '"') + "(";
    for (std::size_t i = 0; i < e.columns.size(); ++i)
      out += (i > 0 ? ", " : "") + quoted(e.columns[i].name, '"');
    out += ")";
    if (!e.correlation.empty()) out += " AS " + quoted(e.correlation, '\'');
  }
  for (const Assoc &a : w.assocs) {
    // A symmetric view writes only whole associations, those of kind 2 needing their ordering
    // column as well. A keyed read-only view writes partial ones too, and other codes write none.
    const bool whole = a.missing < 1 && (a.kind != 2 || !a.controlling.empty());
    if (!((code == VIEW_SYMMETRIC && whole) || code == VIEW_KEYED_READONLY)) continue;
    out += ", ASSOC " + quoted(a.name, '"') + insert_clause(a) + "(";
    for (std::size_t i = 0; i < a.members.size(); ++i)
      out += (i > 0 ? ", " : "") + quoted(a.members[i].name, '"') + (a.members[i].key != 0 ? " KEY" : "");
    out += ")";
  }
  return out + ")";
}

} // namespace

} // namespace velmora::views

using namespace velmora::views;

extern "C" KQ_EXPORT int CheckViewUpdatable(queryblock *top, int check) {
  // The writer is dropped after the call; only the code and any warnings remain.
  if (top == nullptr) return VIEW_NOT_UPDATABLE;
  ViewWriter w;
  return classify(top, check, w);
}

extern "C" KQ_EXPORT void WriteCompiledView(queryblock *top, STR option, STR path) {
  if (top == nullptr) return;
  // Opened before the view is composed, so a refused path costs only a warning, while an accepted
  // one empties an existing file even if composing then fails.
  const int fd = open_output(text(path));
  if (fd < 0) {
    warning(KQMSG_VIEW_OUTPUT_OPEN);
    return;
  }
  std::string line;
  // The descriptor is a plain integer, so it has to be closed by hand before the exception goes
  // on.
  try {
    line = compose(top, text(option));
  } catch (...) {
    ::close(fd);
    throw;
  }
  std::size_t done = 0;
  // write may take only part of the line, so the loop goes on from the bytes already written.
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}
