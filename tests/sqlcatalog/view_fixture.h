// SQL views for the catalog's view tests: the table PARTS (key parts ORD
// and LINE, data columns NAME and QTY) with its dictionary; statements
// whose output columns the tests lay out as the compiler would; a view's
// SICA with its view part written as the data-definition program writes
// it from the compiled-view text; and open views, each with the context
// its statement would carry (its compiled query over a base reference).
#pragma once

#include <deque>
#include <memory>
#include <string>

#include "catalog_fixture.h"
#include "sica_support.h"
#include "velmora/kqstr_text.h"
#include "velmora/ppseg.h"
#include "velmora/query_columns.h"
#include "velmora/query_exprs.h"
#include "velmora/query_parser.h"
#include "velmora/sql_views.h"
#include "velmora/sqlinfo.h"
#include "velmora/table_refs.h"

namespace velmora::test {

inline constexpr int kPartsOwner = 5;

// PARTS: ORD CHAR(10) NOT NULL and LINE INT make the key; NAME VARCHAR
// NOT NULL and QTY INT DEFAULT 1 are fields 1 and 2.
inline Sica parts_table(int owner = kPartsOwner, const std::vector<std::pair<int, sicaperm>> &perms = {}) {
  Sica rec(DBcreate_sica(owner, "S1", "PARTS"));
  sicacol ord = column("ORD", SICA_COL_KEY | SICA_COL_NOTNULL, SQLT_CHAR, 10, nullptr, "10L");
  sicacol line = column("LINE", SICA_COL_KEY, SQLT_INT, 0, nullptr, "5R");
  sicacol name = column("NAME", SICA_COL_NOTNULL, SQLT_VARCHAR, 254, nullptr, "20T");
  sicacol qty = column("QTY", 3u << SICA_COL_DEFAULT_SHIFT, SQLT_INT, 0, nullptr, "5R", nullptr, "1");
  for (sicacol *c : {&ord, &line, &name, &qty})
    rec.apply(DBadd_sica_column(rec.get(), c), c->name);
  for (const auto &[user, p] : perms)
    rec.apply(DBadd_sica_permission(rec.get(), &p, user), "permission");
  rec.seal();
  return rec;
}

// PARTS with a privilege of user's to select and to update NAME only.
inline Sica parts_updatable_name_only(int user) {
  static std::int16_t only_name[] = {1, 1};
  return parts_table(kPartsOwner,
                     {{user, sicaperm{0, SQLP_UPDATE | SQLP_SELECT, {only_name, nullptr, nullptr, nullptr}}}});
}

// The view part: option word, query text, table list, column map list,
// written into the table-options section as the data-definition program
// stores it (the offsets of the sections after it, the size and the
// section's length moved by hand, independently of the editing routines).
inline void set_view_part(Sica &rec, std::uint32_t options, const std::string &query,
                          const std::string &map) {
  constexpr int kSize = 120, kOptionsAt = 192, kTriggersAt = 204, kReservedAt = 212, kOptionsLength = 196;
  std::string bytes(4, '\0');
  store_le32(reinterpret_cast<unsigned char *>(bytes.data()), options);
  bytes += query + '\0' + "S1\xFBPARTS" + '\0' + map + '\0';
  const Bytes old = rec.bytes();
  const std::uint32_t at = load_le32(old.data() + kOptionsAt);
  const std::uint32_t end = load_le32(old.data() + kTriggersAt);
  Bytes out(old.begin(), old.begin() + at);
  out.insert(out.end(), bytes.begin(), bytes.end());
  out.insert(out.end(), old.begin() + end, old.end());
  const auto grow = static_cast<std::uint32_t>(bytes.size()) - (end - at);
  for (int f : {kTriggersAt, kReservedAt, kSize})
    store_le32(out.data() + f, load_le32(out.data() + f) + grow);
  store_le32(out.data() + kOptionsLength, static_cast<std::uint32_t>(bytes.size()));
  auto *next = static_cast<SICA *>(KQmalloc(out.size()));
  std::memcpy(next, out.data(), out.size());
  rec.reset(next);
  rec.seal();
}

// A view's SICA: its columns as the compiled text lists them.
inline Sica view_sica(const std::vector<sicacol> &columns, std::uint32_t options, const std::string &map,
                      int owner = kPartsOwner) {
  Sica rec(DBcreate_sica(owner, "S1", "V"));
  for (sicacol c : columns)
    rec.apply(DBadd_sica_column(rec.get(), &c), c.name);
  set_view_part(rec, options, "SELECT ...", map);
  return rec;
}

// A statement that reads a view: a block with its header's kind.
// Output columns a test laid out (OutputColumns below); their column
// descriptors are the holder's.
inline void free_output_columns(outcol *o) {
  while (o != nullptr) {
    outcol *next = o->next;
    FreeColumnRef(o->ref);
    for (STR *t : {&o->name, &o->heading})
      strtext::release(*t);
    KQfree(o);
    o = next;
  }
}

struct OuterStatement {
  queryblock *block;
  explicit OuterStatement(int kind) {
    block = static_cast<queryblock *>(KQcalloc(1, sizeof(queryblock)));
    block->header = static_cast<stmthdr *>(KQcalloc(1, sizeof(stmthdr)));
    block->header->kind = static_cast<int16_t>(kind);
  }
  ~OuterStatement() {
    free_output_columns(block->outcols);
    KQfree(block->header);
    KQfree(block);
  }
};

// The session's authorization id for the scope (the administrator unless
// a test names another user); put back to the administrator at its end.
struct AsUser {
  explicit AsUser(int id = SQL_ADMIN_ID) { velmora::pp_set(PPS_EUID, static_cast<std::uint32_t>(id)); }
  ~AsUser() { velmora::pp_set(PPS_EUID, SQL_ADMIN_ID); }
  AsUser(const AsUser &) = delete;
  AsUser &operator=(const AsUser &) = delete;
};

// Files of the tests' account: PARTS and its dictionary.
struct PartsFiles {
  std::string root, path, dict;
  explicit PartsFiles(const AttachedEngine &eng, const std::string &name = "PARTS",
                      const Sica *rec = nullptr) {
    root = eng.home().root();
    path = root + "/" + name;
    dict = root + "/D_" + name;
    if (rec != nullptr)
      make_table(path, *rec);
    else
      make_table(path, parts_table());
    records_file(dict, {{"@KEY", "PH\xFE"
                                 "ORD LINE"},
                        {"ORD", "D\xFE"
                                "0"},
                        {"NAME", "D\xFE"
                                 "1"},
                        {"QTY", "D\xFE"
                                "2"}});
  }
};

// A table reference of the current block to a file, opened and bound.
inline tableref *bound_ref(const std::string &name, const std::string &path, const std::string &dict,
                           int *open_rc = nullptr, int *bind_rc = nullptr) {
  const std::string rec = "F\xFE" + path + "\xFE" + dict;
  fileref *f = FindOrAddFileRef(Curstmt, view_of(name), 0, view_of(rec));
  STR none{0, nullptr};
  tableref *t = NewTableRef(f, nullptr, 0, nullptr, 0, -1, none, nullptr, none);
  const int o = OpenSqlTable(Curqblock, t, DBO_ALLOW_T41);
  if (open_rc != nullptr) *open_rc = o;
  const int b = o == 0 ? BindTableRef(t) : -1;
  if (bind_rc != nullptr) *bind_rc = b;
  return t;
}

// Output columns laid out as the compiler does for a plain column: its
// reference, its column descriptor and its heading. The descriptors are
// the holder's.
class OutputColumns {
public:
  // item: the column's dictionary item; a multivalued item (field 6 "M")
  // makes a multivalued column.
  outcol *add(queryblock *b, tableref *t, const std::string &name, int loc, int keypart,
              const std::string &heading = "", const std::string &item = "") {
    coldesc &c = cols_.emplace_back();
    c.tref = t;
    c.kind = COL_FIELD;
    c.loc = loc;
    c.keypart = static_cast<int16_t>(keypart);
    c.mv = field_n(item, 6) == "M" ? 'M' : 'S';
    auto *o = static_cast<outcol *>(KQcalloc(1, sizeof(outcol)));
    auto *r = static_cast<colref *>(KQcalloc(1, sizeof(colref)));
    r->name = strtext::owned(name);
    r->table = t;
    r->column = &c;
    r->item = strtext::owned(item);
    o->ref = r;
    o->column = &c;
    o->name = strtext::owned(name);
    o->heading = strtext::owned(heading.empty() ? name : heading);
    outcol **at = &b->outcols;
    while (*at != nullptr)
      at = &(*at)->next;
    *at = o;
    return o;
  }
  coldesc *last() { return &cols_.back(); }

private:
  std::deque<coldesc> cols_;
};

// A condition leaf "column = constant" or "column = column" on a table
// reference (the nodes the release of the block frees).
inline exprnode *column_node(coldesc *c) {
  auto *n = static_cast<exprnode *>(KQcalloc(1, sizeof(exprnode)));
  n->node_class = EXPR_CLASS_LEAF;
  n->kind = LEAF_COLUMN;
  n->column = c;
  return n;
}
inline exprnode *constant_node(const std::string &v) {
  auto *n = static_cast<exprnode *>(KQcalloc(1, sizeof(exprnode)));
  n->node_class = EXPR_CLASS_LEAF;
  n->kind = LEAF_LITERAL;
  n->value = strtext::owned(v);
  return n;
}
inline prednode *equals(exprnode *a, exprnode *b) {
  auto *p = static_cast<prednode *>(KQcalloc(1, sizeof(prednode)));
  p->op = PRED_LEAF;
  p->compare = CMP_EQ;
  p->operand1 = a;
  p->operand2 = b;
  return p;
}

// A file descriptor opened as the file layer opens a view's file.
struct ViewFile {
  fdesc fd{};
  bool ok = false;
  explicit ViewFile(const std::string &path) {
    char *p = static_cast<char *>(KQmalloc(path.size() + 1));
    std::memcpy(p, path.c_str(), path.size() + 1);
    int status = 0;
    ok = DBopen(&fd, p, &status, DBO_KEEP_MANAGED | DBO_SQL_ANYWAY | SQLI_KEEP) == 1;
    if (!ok) KQfree(p);
  }
  ~ViewFile() {
    if (!ok) return;
    fd.fd_type = saved_type;
    fd.fd_stmt = nullptr;
    DBclose(&fd);
  }
  // Makes it a view's descriptor holding the view's statement.
  void hold(sqlstmt *ctx) {
    saved_type = fd.fd_type;
    fd.fd_type = FT_TYPE41;
    fd.fd_stmt = ctx;
  }
  int32_t saved_type = 0;
};

// An open view: its file, the reference to it in the statement that reads
// it (outer), and its statement (the view context) whose compiled query
// reads `base`.
struct OpenView {
  std::unique_ptr<ViewFile> file;
  sqlstmt ctx{};
  queryblock *query = nullptr; // the view's compiled query (not a statement of Curstmt's chain)
  tableref ref{};              // the view's reference in the outer statement
  fileref ref_file{};

  OpenView(const std::string &path, const std::string &name, queryblock *outer, tableref *base) {
    file = std::make_unique<ViewFile>(path);
    file->hold(&ctx);
    ref_file.name = strtext::owned(name);
    ref.file = &ref_file;
    ref.name = strtext::owned(name);
    ref.fd = &file->fd;
    ref.key_separator = TM;
    query = static_cast<queryblock *>(KQcalloc(1, sizeof(queryblock)));
    query->tables = base;
    query->stmt = &ctx;
    ctx.flags = SQLSTMT_VIEW;
    ctx.compiled = query;
    ctx.view_block = outer;
    ctx.view_table = &ref;
  }
  ~OpenView() {
    FreeViewContext(&ctx);
    strtext::release(ctx.view_key);
    strtext::release(ctx.row);
    strtext::release(ref_file.name);
    strtext::release(ref.name);
    strtext::release(ref.key_buf);
    strtext::release(ref.record_buf);
    // The condition and output columns a test hung on the view's query.
    FreePredTree(query->where);
    free_output_columns(query->outcols);
    KQfree(query);
  }
  int read() { return ReadCompiledView(&ctx); }
  viewstate *state() { return ctx.view; }
};

} // namespace velmora::test
