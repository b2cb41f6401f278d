// INSERT target columns over the fixture: named columns, the silent
// completion of a named list, the columns of a statement that names none
// (the SQL table's, or a file's "@INSERT" phrase), the defaults of the SQL
// table's columns, and the refusals.
#include "query_account.h"
#include "velmora/conv.h"
#include "velmora/query_catalog.h"
#include "velmora/sqlinfo.h"
#include "velmora/strtext.h"

using namespace qtest;

namespace {

int count_columns(tableref *t) {
  int n = 0;
  for (coldesc *c = static_cast<coldesc *>(t->columns); c != nullptr; c = c->next)
    ++n;
  return n;
}

coldesc *column_at(tableref *t, int loc, int keypart = 0) {
  for (coldesc *c = static_cast<coldesc *>(t->columns); c != nullptr; c = c->next)
    if (c->loc == loc && c->keypart == keypart) return c;
  return nullptr;
}

int add_named(const std::string &name, int flags = 0) {
  colref *ref = MakeColumnRefFromDict(Curqblock, str(name));
  const int r = AddInsertColumn(Curqblock, ref, flags, nullptr);
  FreeInsertColumnRef(ref);
  return r;
}

// An INSERT into a file of the fixture: its target table reference.
tableref *insert_into(const QueryFixture &f, const std::string &file, const std::string &unnest = "") {
  tableref *t = open_table_ref(f, file, unnest);
  Curqblock->insert_target = t;
  return t;
}

TEST(InsertColumns, NamedColumnsAndTheSilentCompletion) {
  in_account([](const QueryFixture &f) {
    {
      CompilingStatement stmt(1, STMT_INSERT_VALUES);
      insert_into(f, "ORDERS");
      EXPECT_EQ(add_named("CUSTNO"), 0);
      EXPECT_EQ(add_named("CUSTNO"), KQMSG_COLUMN_NAMED_TWICE);
      EXPECT_EQ(last_msgno(), KQMSG_COLUMN_NAMED_TWICE);
      EXPECT_EQ(Curstmt->header->insert_count, 1);
      EXPECT_EQ(add_named("NOSUCH"), KQMSG_NO_SUCH_COLUMN);
    }
    {
      CompilingStatement stmt(1, STMT_INSERT_VALUES);
      tableref *t = insert_into(f, "ORDERS");
      Warnmode = 1;
      const int before = last_msgno();
      EXPECT_EQ(add_named("CUSTNO"), 0);
      EXPECT_EQ(SetInsertColumns(Curqblock, 1), 0);
      EXPECT_EQ(last_msgno(), before); // no 950069 for CUSTNO
      EXPECT_EQ(Curstmt->header->insert_count, 1);
      EXPECT_EQ(count_columns(t), 7);
      EXPECT_EQ(text(Curstmt->header->insert_names).substr(0, 6), "CUSTNO");
      // The key is a single column: location 0. The association's columns
      // share the association's slot.
      // (the key column keeps its key-part number, 1)
      ASSERT_NE(column_at(t, 0, 1), nullptr);
      EXPECT_EQ(Curqblock->assoc_count, 1);
      EXPECT_EQ(text(Curqblock->assocs[0].name), "ORDERS_BOUGHT");
      EXPECT_EQ(column_at(t, 4)->assocslot, 1);
      EXPECT_EQ(column_at(t, 5)->assocslot, 1);
    }
    {
      // No column list: every column of the table, each counted.
      CompilingStatement stmt(1, STMT_INSERT_VALUES);
      tableref *t = insert_into(f, "ORDERS");
      EXPECT_EQ(SetInsertColumns(Curqblock, 0), 0);
      EXPECT_EQ(Curstmt->header->insert_count, 7);
      EXPECT_EQ(count_columns(t), 7);
    }
    {
      // First-normal-form mode hides the multivalued columns.
      SqlOneNF = 1;
      CompilingStatement stmt(1, STMT_INSERT_VALUES);
      tableref *t = insert_into(f, "ORDERS");
      EXPECT_EQ(SetInsertColumns(Curqblock, 0), 0);
      EXPECT_EQ(Curstmt->header->insert_count, 5);
      EXPECT_EQ(column_at(t, 4), nullptr);
      SqlOneNF = 0;
    }
    {
      // A plain file: its "@INSERT" phrase; an I-descriptor is refused.
      CompilingStatement stmt(0, STMT_INSERT_VALUES);
      tableref *t = insert_into(f, "CUST");
      EXPECT_EQ(SetInsertColumns(Curqblock, 0), 0);
      EXPECT_EQ(Curstmt->header->insert_count, 3);
      EXPECT_EQ(count_columns(t), 3);
      EXPECT_EQ(SetInsertColumns(Curqblock, 1), 0);
      EXPECT_EQ(add_named("TOTAL"), KQMSG_ITYPE_INSERT_COLUMN);
      EXPECT_EQ(AddInsertRowColumn(Curqblock), 1);
      EXPECT_EQ(last_msgno(), KQMSG_ASSOC_ROW_NOT_UNNESTED);
    }
    {
      // @ASSOC_ROW of an unnested table, once.
      CompilingStatement stmt(1, STMT_INSERT_VALUES);
      insert_into(f, "ORDERS", "BOUGHT");
      EXPECT_EQ(AddInsertRowColumn(Curqblock), 0);
      EXPECT_EQ(AddInsertRowColumn(Curqblock), KQMSG_COLUMN_NAMED_TWICE);
      EXPECT_EQ(Curstmt->header->insert_count, 1);
      EXPECT_EQ(text(Curstmt->header->insert_names), "@ASSOC_ROW");
    }
  });
}

TEST(InsertColumns, DefaultsOfTheTablesColumns) {
  in_account([](const QueryFixture &f) {
    CompilingStatement stmt(1, STMT_INSERT_VALUES);
    tableref *t = insert_into(f, "ORDERS");
    ASSERT_EQ(SetInsertColumns(Curqblock, 0), 0);
    // CURRENT_DATE: the statement's start date in internal form, the same
    // for every row of the statement.
    ASSERT_NE(StmtDate, 0);
    EXPECT_EQ(text(column_at(t, 2)->dflt), std::to_string(StmtDate));
    // USER: the login name of the authorization id.
    char *user = DBget_auth_name();
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(text(column_at(t, 3)->dflt), user);
    KQfree(user);
    // NEXT.AVAILABLE: the table's next key, advanced each time it is taken.
    EXPECT_EQ(text(column_at(t, 6)->dflt), "1");
    const SICA *rec = TableSica(t);
    sicacol *seq = DBget_sica_column(rec, 6, 0, nullptr);
    ASSERT_EQ(SICA_RC(seq), 1);
    EXPECT_EQ(take(ColumnDefaultValue(seq, t)), "2");
    DBfree_sica_column(seq);
    // A multivalued column of a table that is not unnested takes no default;
    // a column without a default is the SQL null.
    EXPECT_EQ(text(column_at(t, 5)->dflt), "");
    EXPECT_EQ(text(column_at(t, 1)->dflt), kNull);

    struct Case {
      int type;
      unsigned kind;
      const char *conv, *deflt;
      std::string want;
    } cases[] = {
        {SQLT_VARCHAR, 3, "", "abc", "abc"},
        {SQLT_VARCHAR, 3, "", "", ""},
        {SQLT_INT, 1, "", "", kNull},
        {SQLT_INT, 2, "D2/", "", std::to_string(StmtDate)},
        {SQLT_TIME, 2, "MTS", "", std::to_string(StmtTime)},
    };
    for (const Case &c : cases) {
      sicacol col{};
      col.type = static_cast<uint16_t>(c.type);
      col.flags = c.kind << SICA_COL_DEFAULT_SHIFT;
      col.conv = const_cast<char *>(c.conv);
      col.deflt = const_cast<char *>(c.deflt);
      std::string got = take(ColumnDefaultValue(&col, t));
      if (c.kind == 2 && c.conv[0] != '\0') {
        int32_t status = 0;
        got = text(kq_iconv(str(got), str(c.conv[0] == 'D' ? "D" : "MTS"), &status));
      }
      EXPECT_EQ(got, c.want) << c.type << " " << c.deflt;
    }
    // A BIT column's literal default is the converted bits.
    sicacol bits{};
    bits.type = SQLT_BIT;
    bits.flags = 3u << SICA_COL_DEFAULT_SHIFT;
    bits.deflt = const_cast<char *>("B'101'");
    int32_t status = 0;
    const std::string want = text(binlit_ic(str("101"), &status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(take(ColumnDefaultValue(&bits, t)), want);
  });
}

TEST(InsertColumns, ASixtyFifthAssociationIsRefused) {
  in_account([](const QueryFixture &f) {
    CompilingStatement stmt(1, STMT_INSERT_VALUES);
    insert_into(f, "ORDERS");
    for (int i = 0; i < QB_ASSOC_MAX; ++i) {
      const std::string name = "A" + std::to_string(i);
      Curqblock->assocs[i].name = owned(name);
    }
    Curqblock->assoc_count = QB_ASSOC_MAX;
    EXPECT_EQ(add_named("ITEM"), KQMSG_TOO_MANY_ASSOCIATIONS);
    EXPECT_EQ(last_msgno(), KQMSG_TOO_MANY_ASSOCIATIONS);
    EXPECT_EQ(Curqblock->assoc_count, QB_ASSOC_MAX);
  });
}

} // namespace
