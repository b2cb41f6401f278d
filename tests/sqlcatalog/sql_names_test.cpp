// SQL names made file pointers: the account's schema name from its VOC, a
// table of another schema through KQ_TABLES (and the VOC entry written
// for it, never over a user's own entry unless forced), an association
// table, the unnesting names "table_item" of multivalued columns and
// phrases, the pointers to DICT.DICT and to a trigger's tables.
#include "catalog_fixture.h"
#include "velmora/errors.h"

using namespace velmora::test;

namespace {

std::string pointer_of(const std::string &data, const std::string &dict, const std::string &item) {
  return std::string(SQL_POINTER_TEXT) + "\xFE" + data + "\xFE" + dict + "\xFE\xFE\xFE\xFE\xFE\xFE" + item;
}

std::string voc_record(const std::string &id) {
  int status = 0;
  STR r = DBread(&VOC, view_of(id), &status);
  return status == 0 ? take(r) : (take(r), std::string("<missing>"));
}

} // namespace

TEST(SqlNames, AccountSchemaAndTablesOfAnotherSchema) {
  TempDir root;
  in_engine([&](AttachedEngine &eng) {
    const Catalog c = make_catalog(eng, root.str());
    GetAccountSchema();
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(SqlAccountSchema.data), SqlAccountSchema.length), "S1");

    // S2.T2: its KQ_TABLES record makes the VOC pointer, written once.
    const std::string key = "S2" + kTM + "T2";
    fdesc tables{};
    char *p = static_cast<char *>(KQmalloc(c.home.size() + 32));
    std::strcpy(p, (c.home + "/sql/catalog/KQ_TABLES").c_str());
    int status = 0;
    ASSERT_EQ(DBopen(&tables, p, &status, 0), 1);
    STR rec = DBread(&tables, view_of(key), &status);
    ASSERT_EQ(status, 0);
    const std::string t2 = take(rec);
    const std::string expected = std::string(SQL_POINTER_TEXT) + "\xFE" + c.path(c.acct2, "T2") + "\xFE" +
                                 c.path(c.acct2, "D_T2");
    EXPECT_EQ(take(MakeRemoteFilePointer(view_of("S2.T2"), view_of(t2), view_of(key), 0)), expected);
    EXPECT_EQ(voc_record("S2.T2"), expected);
    EXPECT_EQ(take(MakeRemoteFilePointer(view_of("S2.T2"), view_of(t2), view_of(key), 0)), expected)
        << "the same entry again is the stored one";

    // A user's own entry of that id stays, unless the caller forces it.
    const std::string mine = "F\xFE/elsewhere\xFE/elsewhere.dict";
    EXPECT_EQ(take(MakeRemoteFilePointer(view_of("X.USER"), view_of(t2), view_of(key), 0)), "");
    EXPECT_EQ(last_msgno(), KQMSG_NAME_EXISTS);
    EXPECT_EQ(voc_record("X.USER"), mine);
    EXPECT_EQ(take(MakeRemoteFilePointer(view_of("X.USER"), view_of(t2), view_of(key), 1)), expected);
    EXPECT_EQ(voc_record("X.USER"), expected);

    // An association table: field 9 names the item after the base table;
    // no VOC entry is made.
    const std::string akey = "S2" + kTM + "ORDERS_LINES";
    const std::string assoc = take(DBread(&tables, view_of(akey), &status));
    const std::string made = take(MakeRemoteFilePointer(view_of("S2.ORDERS_LINES"), view_of(assoc), view_of(akey), 0));
    EXPECT_EQ(made, pointer_of(c.path(c.acct2, "ORDERS"), c.path(c.acct2, "D_ORDERS"), "LINES"));
    EXPECT_EQ(voc_record("S2.ORDERS_LINES"), "<missing>");
    DBclose(&tables);
  });
}

TEST(SqlNames, UnnestingNamesResolveToPointers) {
  TempDir root;
  in_engine([&](AttachedEngine &eng) {
    const Catalog c = make_catalog(eng, root.str());
    const std::string t = c.path(c.acct1, "T"), dt = c.path(c.acct1, "D_T");
    struct Case {
      std::string name, expected_item; // "" : no pointer
    };
    const Case cases[] = {
        {"S1" + kTM + "T_P", "P"},        // a phrase of T's dictionary
        {"S1" + kTM + "T_TAGS", "TAGS"},  // a multivalued column outside an association
        {"S1" + kTM + "T_C", ""},         // a single-valued column
        {"S1" + kTM + "T_QTY", ""},       // a member of an association
        {"S1" + kTM + "T_NONE", ""},      // no such item
        {"S1" + kTM + "T", ""},           // no "_"
        {"S9" + kTM + "X_Y", ""},         // a schema the catalog does not know
        {"T_P", ""},                      // no schema
    };
    for (const Case &k : cases) {
      const std::string got = take(ResolveFileName(view_of(k.name)));
      if (k.expected_item.empty())
        EXPECT_EQ(got, "") << k.name;
      else
        EXPECT_EQ(got, pointer_of(t, dt, k.expected_item)) << k.name;
    }
    // MY_T_P: "MY" names no table, the longer split "MY_T" does.
    EXPECT_EQ(take(ResolveFileName(view_of("S1" + kTM + "MY_T_P"))),
              pointer_of(c.path(c.acct1, "MY_T"), c.path(c.acct1, "D_MY_T"), "P"));
    // Another schema's table through KQ_TABLES.
    EXPECT_EQ(take(ResolveFileName(view_of("S2" + kTM + "T2_P2"))),
              pointer_of(c.path(c.acct2, "T2"), c.path(c.acct2, "D_T2"), "P2"));
    EXPECT_EQ(take(ResolveFileName(view_of("S2" + kTM + "T2_X"))), "") << "single-valued";
    // The marked end of a schema-qualified table name: only that split.
    const std::string marked = "S1" + kTM + "MY_T_P";
    LexCatalog.qualified = 1;
    LexCatalog.table_mark = 5; // "S1" TM "MY" ends there: no table of that name
    EXPECT_EQ(take(ResolveFileName(view_of(marked))), "");
    LexCatalog.qualified = 0;
    LexCatalog.table_mark = 0;
  });
}

TEST(SqlNames, PointersToDictDictAndToATriggersTables) {
  TempDir root;
  in_engine([&](AttachedEngine &eng) {
    const Catalog c = make_catalog(eng, root.str());
    EXPECT_EQ(take(MakeDictDictPointer(view_of("/x/DATA"))), pointer_of("/x/DATA", c.home + "/DICT.DICT", "\x80"));
    EXPECT_EQ(take(MakeRemoteDictPointer(view_of("@OLD"), view_of("S2"), view_of("T2"))),
              pointer_of(c.path(c.acct2, "T2"), c.path(c.acct2, "D_T2"), "\x80"));
    EXPECT_EQ(take(MakeRemoteDictPointer(view_of("@NEW"), view_of("S1"), view_of("T"))),
              pointer_of(c.path(c.acct1, "T"), c.path(c.acct1, "D_T"), "\x80"));
    EXPECT_EQ(take(MakeRemoteDictPointer(view_of("@NEW"), view_of("S1"), view_of("NOSUCH"))), "");
  });
}
