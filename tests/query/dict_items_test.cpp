// Dictionary items in queries over the fixture account: item descriptors of
// D, I and A items in both modes, expression texts and blank collapsing,
// association names, phrases (including phrases that name themselves or
// each other), the statement-local item cache and the reference checks of
// SQL mode.
#include "fatal_of.h"
#include "query_account.h"
#include "velmora/query_catalog.h"
#include "velmora/query_parser.h"
#include "velmora/sqlinfo.h"

using namespace qtest;

namespace {

struct Built {
  int itemtype, loc, mv, just;
  std::string assoc, conv, heading;
};

// The descriptor of a named item of a table reference, its strings given
// back afterwards.
Built build(tableref *t, const std::string &name) {
  colref *ref = MakeItemRef(str(name), str(dict_item(t, name)), t, Curstmt, 0, 1);
  EXPECT_NE(ref, nullptr) << name;
  if (ref == nullptr) return {};
  itemdesc *d = BuildItemDesc(ref, nullptr);
  Built b{d->itemtype, d->loc, d->mv, d->just, text(d->assoc), text(d->conv), text(d->heading)};
  FreeItemDesc(d);
  FreeColumnRef(ref);
  return b;
}

TEST(DictItems, ItemDescriptorsOfEveryType) {
  in_account([](const QueryFixture &f) {
    struct Case {
      int sql;
      const char *file, *name;
      Built want;
    } cases[] = {
        {0, "CUST", "VISITS", {'A', 7, 'M', 'R', "@DC7", "", "Visits"}},
        {0, "CUST", "SPENT", {'A', 8, 'M', 'R', "@DC7", "MD2", "Spent"}},
        {0, "CUST", "NAME", {'D', 1, 'S', 'L', "", "", "Name"}},
        {0, "CUST", "AGE", {'D', 5, 'S', 'R', "", "", "Age"}},
        {0, "CUST", "PHONES", {'D', 3, 'M', 'L', "CONTACT", "", "Phone"}},
        {0, "CUST", "SINCE", {'D', 6, 'S', 'R', "", "D2/", "Since"}},
        {0, "CUST", "TOTAL", {'I', LOC_COMPUTED, 'S', 'R', "", "1", "Total"}},
        {1, "ORDERS", "ITEM", {'D', 4, 'M', 'L', "ORDERS_BOUGHT", "", "Item"}},
        {1, "ORDERS", "CUSTNO", {'D', 1, 'S', 'R', "", "", "Customer"}},
    };
    for (const Case &c : cases) {
      CompilingStatement stmt(c.sql);
      tableref *t = open_table_ref(f, c.file);
      ASSERT_NE(t, nullptr);
      const Built b = build(t, c.name);
      EXPECT_EQ(b.itemtype, c.want.itemtype) << c.name;
      EXPECT_EQ(b.loc, c.want.loc) << c.name;
      EXPECT_EQ(b.mv, c.want.mv) << c.name;
      EXPECT_EQ(b.just, c.want.just) << c.name;
      EXPECT_EQ(b.assoc, c.want.assoc) << c.name;
      EXPECT_EQ(b.conv, c.want.conv) << c.name;
      EXPECT_EQ(b.heading, c.want.heading) << c.name;
    }
    // A multivalued item without an association in Pick syntax or SQL is
    // its own association.
    CompilingStatement stmt(0);
    tableref *t = open_table_ref(f, "CUST");
    velmora::query::lexer().LexPickSyntax = 1;
    const std::string item = "D" + kFM + "9" + kFM + kFM + "Tags" + kFM + "10L" + kFM + "M";
    colref *ref = MakeItemRef(str("TAGS"), str(item), t, Curstmt, 0, 1);
    itemdesc *d = BuildItemDesc(ref, nullptr);
    EXPECT_EQ(text(d->assoc), "TAGS");
    FreeItemDesc(d);
    FreeColumnRef(ref);
    velmora::query::lexer().LexPickSyntax = 0;
  });
}

TEST(DictItems, ExpressionsBlanksAndAssociationNames) {
  in_account([](const QueryFixture &f) {
    CompilingStatement stmt(0);
    tableref *t = open_table_ref(f, "CUST");
    EXPECT_EQ(take(GetDictExpression(str(dict_item(t, "TOTAL")))), "AGE + 1");
    const std::string continued = "I" + kFM + "A  + _" + kFM + "  B _" + kFM + "C";
    EXPECT_EQ(take(GetDictExpression(str(continued))), "A + B C");

    struct Blanks {
      std::string in, out;
    } blanks[] = {{"  A   B  ", "A B"},
                  {"X  \"P Q\"  Y", "X \"PQ\" Y"},
                  {"'a \t b' c", "'ab' c"},
                  {"\t\t", ""},
                  {"A\"B C\"", "A\"B C\""}};
    for (const Blanks &b : blanks) {
      std::string s = b.in;
      const int32_t n = CollapseBlanks(static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(s.data()));
      EXPECT_EQ(s.substr(0, static_cast<std::size_t>(n)), b.out) << b.in;
    }

    struct Code {
      const char *value, *code, *name;
    } codes[] = {{"3", "D;3", "@DC3"},   {"3", "C;3", "@DC3"}, {"9", "D;03", "@DC3"}, {"007", "C;3;4", "@DC7"},
                 {"5", "D;07;1", "@DC7"}, {"5", "X;1", ""},    {"5", "C;", ""},      {"5", "@DC12", "@DC12"}};
    for (const Code &c : codes) {
      EXPECT_EQ(take(AssocNameFromCode(str(c.value), str(c.code), 1)), c.name) << c.code;
      EXPECT_EQ(text(AssocNameFromCode(str(c.value), str(c.code), 0)), c.name) << c.code;
    }
    struct Just {
      const char *fmt;
      int just;
    } justs[] = {{"10R", 'R'}, {"10T", 'L'}, {"5U", 'U'}, {"", 'L'}, {"'R'10L", 'L'}, {"8r", 'R'}};
    for (const Just &j : justs)
      EXPECT_EQ(ColumnJustification(str(j.fmt)), j.just) << j.fmt;
  });
}

TEST(DictItems, PhrasesExpandWithoutLooping) {
  in_account([](const QueryFixture &f) {
    for (int sql : {0, 1}) {
      CompilingStatement stmt(sql);
      tableref *t = open_table_ref(f, "CUST");
      fdesc *dict = TableDict(t);
      auto phrase = [&](const std::string &s, int mode, int addkey = 0) {
        return take(PhraseItemList(t, dict, str(s), mode, addkey));
      };
      EXPECT_EQ(phrase("SHOW", 1), "PH" + kFM + "NAME AGE") << sql;
      EXPECT_EQ(phrase("SHOW", 1, 1), "PH" + kFM + "@ID NAME AGE") << sql;
      EXPECT_EQ(phrase("CONTACT", 1), "PH" + kFM + "PHONES KINDS") << sql;
      // A phrase that names itself, and two that name each other.
      EXPECT_EQ(phrase("SELF", 1), "PH" + kFM + "NAME CITY") << sql;
      EXPECT_EQ(phrase("PA", 1), "PH" + kFM + "NAME CITY") << sql;
      EXPECT_EQ(phrase("PB", 1), "PH" + kFM + "CITY NAME") << sql;
      EXPECT_EQ(phrase(dict_item(t, "SELF"), -1), "PH" + kFM + "NAME CITY") << sql;
      EXPECT_EQ(phrase(dict_item(t, "PA"), -1), "PH" + kFM + "NAME CITY") << sql;
      // A phrase listing another expands it in place; an unknown word stays,
      // quoted words, numbers and keywords go; ID.SUP drops the key.
      const std::string mixed = "PH" + kFM + "AGE CONTACT ZZZ 12 'Q' BY NAME CITY ID.SUP";
      EXPECT_EQ(phrase(mixed, -1, 1), "PH" + kFM + "AGE PHONES KINDS ZZZ CITY") << sql;
      EXPECT_EQ(phrase(mixed, 0), "PH" + kFM + "AGE CONTACT ZZZ 12 'Q' BY NAME CITY ID.SUP") << sql;
      // Not a phrase, or absent.
      EXPECT_EQ(phrase("NAME", 1), "") << sql;
      EXPECT_EQ(phrase("NOSUCH", 1), "") << sql;
    }
  });
}

TEST(DictItems, StatementCacheHoldsDefinedItems) {
  in_account([](const QueryFixture &f) {
    CompilingStatement stmt(1);
    tableref *t = open_table_ref(f, "CUST");
    fdesc *dict = TableDict(t);
    int status = -1;
    // Nothing cached: the dictionary answers.
    EXPECT_EQ(take(GetDictItemCached(t, dict, str("NAME"), &status, 0)), dict_item(t, "NAME"));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(fatal_of([&] { CacheDictItem(t, str("X1"), str("T"), 1); }), KQMSG_DICT_CACHE_BROKEN);

    // A named expression's placeholder, as the qualifier builder leaves it,
    // is replaced by the output column's temporary item.
    auto node = [](const std::string &s) {
      auto *n = static_cast<namenode *>(KQcalloc(1, sizeof(namenode)));
      n->name = owned(s);
      return n;
    };
    t->cache_names = node("X1");
    t->cache_texts = node("X");
    itemdesc item{};
    item.kind = COL_FIELD;
    item.loc = 1;
    item.just = 'L';
    colref *ref = static_cast<colref *>(KQcalloc(1, sizeof(colref)));
    ref->column = FindOrAddColumn(Curqblock, t, &item, nullptr);
    auto *out = static_cast<outcol *>(KQcalloc(1, sizeof(outcol)));
    out->ref = ref;
    Curqblock->outcols = out; // the block's first output column
    colattr quals{};
    const std::string expression_name = "X1";
    quals.q.slot = str(expression_name);
    WriteTempItem(out, &quals);
    EXPECT_EQ(take(GetDictItemCached(t, dict, str("X1"), &status, 0)), "I30001" + kFM + "@ID");
    EXPECT_EQ(status, 0);
    // A second store for that name finds no placeholder; a name with no
    // pending entry is refused.
    EXPECT_EQ(fatal_of([&] { WriteTempItem(out, &quals); }), KQMSG_DICT_CACHE_BROKEN);
    EXPECT_EQ(fatal_of([&] { CacheDictItem(t, str("X2"), str("T"), 0); }), KQMSG_DICT_CACHE_BROKEN);
    // A name appended without text takes one.
    t->cache_names->next = node("X2");
    CacheDictItem(t, str("X2"), str("D" + kFM + "2"), 1);
    EXPECT_EQ(take(GetDictItemCached(t, dict, str("X2"), &status, 0)), "D" + kFM + "2");
  });
}

TEST(DictItems, SqlReferencesAreCheckedAgainstTheirTable) {
  in_account([](const QueryFixture &f) {
    SqlOneNF = 1; // the checks run for unrestricted references
    {
      CompilingStatement stmt(1);
      tableref *t = open_table_ref(f, "ORDERS");
      struct Case {
        const char *name;
        bool accepted;
      } cases[] = {{"CUSTNO", true}, {"@ID", true}, {"ITEM", false}};
      for (const Case &c : cases) {
        colref *ref = MakeItemRef(str(c.name), str(dict_item(t, c.name)), t, Curstmt, 0, 1);
        EXPECT_EQ(ref != nullptr, c.accepted) << c.name;
        if (!c.accepted) {
          EXPECT_EQ(last_msgno(), KQMSG_ITEM_NOT_IN_TABLE) << c.name;
        }
        FreeColumnRef(ref);
      }
    }
    {
      // Through a reference restricted to the association BOUGHT.
      CompilingStatement stmt(1);
      tableref *t = open_table_ref(f, "ORDERS", "BOUGHT");
      struct Case {
        const char *name;
        bool accepted;
      } cases[] = {{"ITEM", true}, {"QTY", true}, {"@ID", true}, {"CUSTNO", false}};
      for (const Case &c : cases) {
        colref *ref = MakeItemRef(str(c.name), str(dict_item(t, c.name)), t, Curstmt, 0, 0);
        EXPECT_EQ(ref != nullptr, c.accepted) << c.name;
        FreeColumnRef(ref);
      }
    }
    SqlOneNF = 0;
    CompilingStatement stmt(1);
    tableref *t = open_table_ref(f, "ORDERS");
    colref *ref = MakeItemRef(str("ITEM"), str(dict_item(t, "ITEM")), t, Curstmt, 0, 1);
    EXPECT_NE(ref, nullptr);
    FreeColumnRef(ref);
    // The table's SQL definition: key parts and items of its columns.
    const SICA *rec = TableSica(t);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(KeyPartOf('I', str("ID"), STR{}, t), 1);
    EXPECT_EQ(KeyPartOf('D', str("ID"), STR{}, t), 0);
    EXPECT_EQ(take(GetTableKeyPhrase(t->fd)), "PH" + kFM + "ID CUSTNO ODATE CLERK ITEM QTY SEQ");
    sicacol *col = DBget_sica_column(rec, 0, 0, "ITEM");
    ASSERT_EQ(SICA_RC(col), 1);
    EXPECT_EQ(take(SicaColumnItem(col)), "D" + kFM + "4" + kFM + kFM + "ITEM" + kFM + "20T" + kFM + "M" + kFM + "BOUGHT");
    DBfree_sica_column(col);
  });
}

} // namespace
