// Rows written through an updatable view by the SQL row writers, with the
// query layer's own routines beneath (no doubles): the probe of a new row
// maps it onto the base table PARTS with the base defaults and the constant
// the view's condition fixes, and the insert writes exactly that row; an
// UPDATE through the view rewrites the base row's mapped column and keeps
// the others; a DELETE through the view removes the base row; WITH CHECK
// OPTION refuses a row outside the view (950192) and writes nothing; the
// next available key through the view is the base table's. What
// reaches the file is read back after each transaction commits.
#include "view_fixture.h"
#include "velmora/dbread.h"
#include "velmora/dml_isolation.h"
#include "velmora/query_dml.h"
#include "velmora/tx.h"

using namespace velmora::test;

namespace {

std::string str(STR s) {
  return s.length > 0 ? std::string(reinterpret_cast<const char *>(s.data), s.length) : std::string();
}

std::string read_base(tableref *t, const std::string &key, int *status) {
  STR r = DBread(t->fd, view_of(key), status);
  std::string out = str(r);
  velmora::strtext::release(r);
  return out;
}

// PARTS bound in an INSERT statement, and views over it that the INSERT
// names.
struct Base {
  AsUser owner{kPartsOwner};
  PartsFiles files;
  Statement st;
  tableref *parts;
  explicit Base(AttachedEngine &eng) : files(eng) {
    Curstmt->header->kind = STMT_INSERT_VALUES;
    parts = bound_ref("PARTS", files.path, files.dict);
  }
  // The base row the views built goes before the statement frees PARTS.
  ~Base() {
    velmora::strtext::release(parts->key_buf);
    velmora::strtext::release(parts->record_buf);
  }
  std::unique_ptr<OpenView> view(const std::string &name, const Sica &rec) {
    make_table(files.root + "/" + name, rec);
    return std::make_unique<OpenView>(files.root + "/" + name, name, Curstmt, parts);
  }
};

// The view V over PARTS showing ORD, LINE and NAME, whose condition fixes
// QTY at 7; with check set, WITH CHECK OPTION.
std::unique_ptr<OpenView> qty_seven(Base &b, const std::string &name, bool check, coldesc *qty) {
  const std::uint32_t options = VIEWOPT_UPDATABLE | VIEWOPT_SYMMETRIC | (check ? VIEWOPT_CHECK : 0u);
  auto v = b.view(name, view_sica({column("ORD", SICA_COL_KEY, SQLT_CHAR, 10, nullptr, "10L"),
                                   column("LINE", SICA_COL_KEY, SQLT_INT, 0, nullptr, "5R"),
                                   column("NAME", 0, SQLT_VARCHAR, 254, nullptr, "20T")},
                                  options, "30001-1-30001 30002-1-30002 1-1-1"));
  v->query->where = equals(column_node(qty), constant_node("7"));
  return v;
}

// The statement's new row (the block owns it).
void release_new_row() {
  velmora::strtext::release(Curstmt->new_key);
  velmora::strtext::release(Curstmt->new_record);
}

// INSERT through the view as the per-record action does it: the probe of
// the new row, then the write of a new row.
int insert_through(OpenView &v, const std::string &key, const std::string &record, int *status) {
  release_new_row();
  Curstmt->new_key = velmora::strtext::owned(key);
  Curstmt->new_record = velmora::strtext::owned(record);
  const int probe = DMLProbeRow(Curstmt, &v.ref, Curstmt->new_key);
  if (probe != 0) return probe;
  const STR none{0, nullptr};
  return DMLUpdateRow(v.ref.fd, Curstmt, &v.ref, none, none, Curstmt->new_key, Curstmt->new_record,
                      DML_WRITE_NEW, status);
}

} // namespace

TEST(ViewWrites, InsertUpdateAndDeleteReachTheBaseTable) {
  in_engine([](AttachedEngine &eng) {
    Base b(eng);
    coldesc qty{};
    qty.tref = b.parts;
    qty.kind = COL_FIELD;
    qty.loc = 2;
    auto v = qty_seven(b, "V", false, &qty);
    ASSERT_EQ(v->read(), 0);
    int status = 0;
    ASSERT_EQ(TXbegin(1, 42), 0);
    EXPECT_EQ(insert_through(*v, "A\xFB"
                                 "2",
                             "Nm", &status),
              0);
    EXPECT_EQ(TXcommit(TX_active), 0);
    int st = 0;
    // The view's value, then the constant of its condition.
    EXPECT_EQ(read_base(b.parts, "A\xFB"
                                 "2",
                        &st),
              "Nm\xFE"
              "7");

    // UPDATE: the base row is current (as the view's scan leaves it); the
    // view's NAME changes, QTY stays.
    velmora::strtext::release(b.parts->key_buf);
    velmora::strtext::release(b.parts->record_buf);
    b.parts->key_buf = velmora::strtext::owned(std::string("A\xFB"
                                                           "2"));
    b.parts->record_buf = velmora::strtext::owned(std::string("Nm\xFE"
                                                              "7"));
    Curstmt->header->kind = STMT_UPDATE;
    ASSERT_EQ(TXbegin(1, 42), 0);
    const STR none{0, nullptr};
    EXPECT_EQ(DMLUpdateRow(v->ref.fd, Curstmt, &v->ref, none, none,
                           view_of("A\xFB"
                                   "2"),
                           view_of("New"), DML_WRITE_REPLACE, &status),
              0);
    EXPECT_EQ(TXcommit(TX_active), 0);
    EXPECT_EQ(read_base(b.parts, "A\xFB"
                                 "2",
                        &st),
              "New\xFE"
              "7");

    // DELETE: the current base row goes.
    Curstmt->header->kind = STMT_DELETE;
    ASSERT_EQ(TXbegin(1, 42), 0);
    EXPECT_EQ(DMLDeleteRow(v->ref.fd, Curstmt, &v->ref, view_of("A\xFB"
                                                                "2"),
                           view_of("New"), none, none, &status),
              0);
    EXPECT_EQ(TXcommit(TX_active), 0);
    read_base(b.parts, "A\xFB"
                       "2",
              &st);
    EXPECT_EQ(st & 1, 1);
    release_new_row();
    // A key taken through the view is the base table's next key.
    STR k1 = NextAvailableKey(&v->ref, 0), k2 = NextAvailableKey(b.parts, 0);
    EXPECT_EQ(str(k1), "1");
    EXPECT_EQ(str(k2), "2");
    velmora::strtext::release(k1);
    velmora::strtext::release(k2);
  });
}

TEST(ViewWrites, TheCheckOptionRefusesARowOutsideTheView) {
  in_engine([](AttachedEngine &eng) {
    Base b(eng);
    // NAME as a column of PARTS, whose cached value the check clears.
    itemdesc &d = *ItemDesc();
    d = itemdesc{};
    d.heading = velmora::strtext::owned(std::string("NAME"));
    d.loc = 1;
    d.kind = COL_FIELD;
    d.mv = 'S';
    int created = 0;
    coldesc *name = FindOrAddColumn(Curstmt, b.parts, &d, &created);
    FreeItemDesc(&d);
    ASSERT_NE(name, nullptr);
    // WHERE NAME = 'Ok' WITH CHECK OPTION: a row named otherwise is not a
    // row of the view.
    auto v = b.view("W", view_sica({column("ORD", SICA_COL_KEY, SQLT_CHAR, 10, nullptr, "10L"),
                                    column("LINE", SICA_COL_KEY, SQLT_INT, 0, nullptr, "5R"),
                                    column("NAME", 0, SQLT_VARCHAR, 254, nullptr, "20T")},
                                   VIEWOPT_UPDATABLE | VIEWOPT_SYMMETRIC | VIEWOPT_CHECK,
                                   "30001-1-30001 30002-1-30002 1-1-1"));
    v->query->where = equals(column_node(name), MakeLiteralNode(nullptr, view_of("Ok"), LEAF_LITERAL, 0));
    ASSERT_EQ(v->read(), 0);
    int status = 0;
    ASSERT_EQ(TXbegin(1, 42), 0);
    Warnmode = 1;
    EXPECT_EQ(insert_through(*v, "B\xFB"
                                 "1",
                             "Bad", &status),
              KQMSG_VIEW_CHECK_FAILED);
    EXPECT_EQ(last_msgno(), KQMSG_VIEW_CHECK_FAILED);
    EXPECT_EQ(insert_through(*v, "C\xFB"
                                 "1",
                             "Ok", &status),
              0);
    EXPECT_EQ(TXcommit(TX_active), 0);
    int st = 0;
    read_base(b.parts, "B\xFB"
                       "1",
              &st);
    EXPECT_EQ(st & 1, 1);
    // QTY takes the base table's default.
    EXPECT_EQ(read_base(b.parts, "C\xFB"
                                 "1",
                        &st),
              "Ok\xFE"
              "1");
    release_new_row();
  });
}
