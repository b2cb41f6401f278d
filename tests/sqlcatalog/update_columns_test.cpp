// An UPDATE by a user whose UPDATE privilege on PARTS lists only NAME,
// through the per-record action as the row loop calls it: a SET of NAME
// rewrites the row; a SET of QTY is refused before anything is written
// (950131) and the row keeps its value.
#include "view_fixture.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/query_dml.h"
#include "velmora/tx.h"

using namespace velmora::test;

namespace {

constexpr int kListedUser = 6;

std::string str(STR s) {
  return s.length > 0 ? std::string(reinterpret_cast<const char *>(s.data), s.length) : std::string();
}

// The statement's SET list: column = value.
void set_one(coldesc *c, const std::string &name, const std::string &value) {
  exprnode *target = MakeLiteralNode(nullptr, view_of(name), LEAF_LITERAL, 0);
  target->kind = LEAF_COLUMN;
  target->column = c;
  auto *a = static_cast<dmlassign *>(KQcalloc(1, sizeof(dmlassign)));
  a->target = target;
  a->value = MakeLiteralNode(nullptr, view_of(value), LEAF_LITERAL, 0);
  a->kind = DML_SET_VALUE;
  a->name = velmora::strtext::owned(name);
  Curstmt->set_list = a;
}

} // namespace

TEST(UpdateColumns, AListedUpdatePrivilegeSetsOnlyItsColumns) {
  in_engine([](AttachedEngine &eng) {
    const Sica rec = parts_updatable_name_only(kListedUser);
    PartsFiles files(eng, "PARTS", &rec);
    AsUser user(kListedUser);
    Statement st;
    Curstmt->header->kind = STMT_UPDATE;
    int rc = -1;
    tableref *t = bound_ref("PARTS", files.path, files.dict, &rc);
    ASSERT_EQ(rc, 0);
    const std::string key = "A\xFB"
                            "1";
    int status = 0;
    ASSERT_EQ(DBwrite(t->fd, view_of(key), view_of("Old\xFE"
                                                   "3"),
                      0, &status),
              0);
    const std::string old_record = "Old\xFE"
                                   "3";
    t->row_key = view_of(key);
    t->row_record = view_of(old_record);
    coldesc name{}, qty{};
    name.tref = qty.tref = t;
    name.kind = qty.kind = COL_FIELD;
    name.loc = 1;
    qty.loc = 2;
    name.mv = qty.mv = 'S';

    set_one(&qty, "QTY", "9");
    ASSERT_EQ(TXbegin(1, 42), 0);
    Warnmode = 1;
    EXPECT_EQ(UpdateCurrentRow(Curstmt), 1);
    EXPECT_EQ(last_msgno(), KQMSG_UPDATE_COLUMN_DENIED);
    EXPECT_EQ(TXcommit(TX_active), 0);
    DMLReleaseStatement(Curstmt);

    set_one(&name, "NAME", "New");
    ASSERT_EQ(TXbegin(1, 42), 0);
    EXPECT_EQ(UpdateCurrentRow(Curstmt), 0);
    EXPECT_EQ(TXcommit(TX_active), 0);
    DMLReleaseStatement(Curstmt);
    STR now = DBread(t->fd, view_of(key), &status);
    EXPECT_EQ(str(now), "New\xFE"
                        "3");
    velmora::strtext::release(now);
    t->row_key = t->row_record = STR{0, nullptr};
  });
}
