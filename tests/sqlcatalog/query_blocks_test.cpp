// The query blocks of a statement and its file and table references: the
// limit of twenty sub-blocks, numbering and the statement chain, file
// references shared by name and dictionary flag, a file pointer's unnested
// item, the one INQUIRE table of a block, the statement's date, the
// parameter markers and literal lists, and the release of it all.
#include <string>
#include <vector>

#include "sica_support.h"
#include "velmora/errors.h"
#include "velmora/query_catalog.h"

using namespace velmora::test;

namespace {

STR view(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}
STR owned(const std::string &s) {
  auto *p = static_cast<unsigned char *>(KQmalloc(s.size()));
  std::memcpy(p, s.data(), s.size());
  return STR{static_cast<int32_t>(s.size()), p};
}
std::string text(STR s) {
  return std::string(reinterpret_cast<const char *>(s.data), s.length > 0 ? s.length : 0);
}

// A file pointer made by SQL with the item in field 9 ("\x80" the SQL null).
std::string pointer(const std::string &data, const std::string &dict, const std::string &item) {
  return std::string(SQL_POINTER_TEXT) + "\xFE" + data + "\xFE" + dict + "\xFE\xFE\xFE\xFE\xFE\xFE" + item;
}

// A statement being compiled: its top block current, released at the end.
struct Statement {
  Statement() {
    Curstmt = Curqblock = NewQueryBlock(nullptr);
    SQLmode = 1;
  }
  ~Statement() {
    FreeStmtContext(Curstmt);
    Curstmt = Curqblock = nullptr;
    SQLmode = 0;
  }
  queryblock *top() const { return Curstmt; }
};

} // namespace

TEST(QueryBlocks, TwentySubBlocksUnderOneBlockAndTheStatementChain) {
  in_engine([](AttachedEngine &) {
    Statement st;
    EXPECT_EQ(st.top()->number, 0);
    EXPECT_EQ(st.top()->active, 1);
    std::vector<queryblock *> made;
    for (int i = 0; i < QB_CHILD_MAX; ++i) {
      queryblock *b = NewQueryBlock(st.top());
      ASSERT_NE(b, nullptr) << i;
      made.push_back(b);
    }
    queryblock *grandchild = NewQueryBlock(made[3]); // a deeper block is still allowed
    ASSERT_NE(grandchild, nullptr);
    EXPECT_EQ(grandchild->number, 21);
    EXPECT_EQ(grandchild->parent, made[3]);
    EXPECT_EQ(NewQueryBlock(st.top()), nullptr);
    EXPECT_EQ(last_msgno(), KQMSG_TOO_MANY_BLOCKS);
    EXPECT_EQ(st.top()->child_count, QB_CHILD_MAX);
    // Numbered in creation order and chained from the top block.
    std::vector<queryblock *> chain;
    for (queryblock *b = st.top()->next; b != nullptr; b = b->next)
      chain.push_back(b);
    made.push_back(grandchild);
    EXPECT_EQ(chain, made);
    for (int i = 0; i < QB_CHILD_MAX; ++i)
      EXPECT_EQ(made[i]->number, i + 1);
  });
}

TEST(QueryBlocks, FileReferencesAreSharedByNameAndDictionaryFlag) {
  in_engine([](AttachedEngine &eng) {
    Statement st;
    const std::string rec = pointer("/data/ORDERS", "/data/D_ORDERS", "\x80");
    fileref *a = FindOrAddFileRef(st.top(), view("ORDERS"), 0, view(rec));
    EXPECT_EQ(text(a->data_path), "/data/ORDERS");
    EXPECT_EQ(text(a->dict_path), "/data/D_ORDERS");
    EXPECT_EQ(a->use_count, 0);
    STR none{0, nullptr};
    tableref *t1 = NewTableRef(a, nullptr, 0, nullptr, 0, -1, none, &none, none);
    const std::string correlation = "O2";
    LexCatalog.word = view(correlation);
    fileref *again = FindOrAddFileRef(st.top(), view("ORDERS"), 0, view(rec));
    tableref *t2 = NewTableRef(again, nullptr, 1, nullptr, 0, -1, none, &none, none);
    LexCatalog.word = STR{0, nullptr};
    EXPECT_EQ(again, a);
    EXPECT_EQ(a->use_count, 1);
    EXPECT_EQ(text(t1->name), "ORDERS");
    EXPECT_EQ(text(t2->name), "O2");
    EXPECT_EQ(t1->next, t2);
    EXPECT_EQ(st.top()->table_count, 2);
    EXPECT_EQ(t1->read, &DBread);
    EXPECT_EQ(t1->key_separator, TM);
    // A DICT reference is an entry of its own, read through DICT.DICT.
    fileref *d = FindOrAddFileRef(st.top(), view("ORDERS"), 1, none);
    EXPECT_NE(d, a);
    EXPECT_EQ(d->dict_flag, 1);
    EXPECT_EQ(text(d->dict_path), eng.home().home() + "/DICT.DICT");
    EXPECT_EQ(a->next, d);
  });
}

TEST(QueryBlocks, AFilePointerUnnestingAnAssociationNamesTheReference) {
  in_engine([](AttachedEngine &) {
    Statement st;
    STR pending = owned(pointer("/d/ORDERS", "/d/D_ORDERS", "LINES"));
    fileref *f = FindOrAddFileRef(st.top(), view("ORDERS_LINES"), 0, pending);
    EXPECT_EQ(text(f->name), "ORDERS");
    char *using_dict = static_cast<char *>(KQmalloc(8));
    std::memcpy(using_dict, "/d/D_X", 7);
    tableref *t = NewTableRef(f, using_dict, 0, nullptr, 0, -1, view("OTHER"), &pending, view("D_X"));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(text(t->name), "ORDERS_LINES");
    EXPECT_EQ(text(t->unnest), "LINES") << "the pointer's item replaces the one given";
    EXPECT_EQ(text(t->pointer_unnest), "LINES");
    EXPECT_EQ(text(t->dict_path), "/d/D_X");
    EXPECT_EQ(text(t->dict_name), "D_X");
    EXPECT_EQ(pending.length, 0) << "the pending pointer is consumed";
    EXPECT_EQ(pending.data, nullptr);
    // The pseudo table "@TMP": a pointer with the SQL null reads by key.
    STR tmp = owned(pointer("/d/ORDERS", "/home/DICT.DICT", "\x80"));
    fileref *tf = FindOrAddFileRef(st.top(), view("@TMP"), 0, tmp);
    tableref *tt = NewTableRef(tf, nullptr, 0, nullptr, 0, -1, STR{0, nullptr}, &tmp, STR{0, nullptr});
    EXPECT_EQ(tt->access, 'K');
    EXPECT_EQ(tmp.length, 0);
  });
}

TEST(QueryBlocks, OneInquireTableAndAnEmptySelectList) {
  in_engine([](AttachedEngine &) {
    Statement st;
    STR none{0, nullptr};
    fileref *f = FindOrAddFileRef(st.top(), view("T"), 0, view(pointer("/d/T", "/d/D_T", "\x80")));
    ASSERT_NE(NewTableRef(f, nullptr, 0, nullptr, 1, -1, none, nullptr, none), nullptr);
    char *path = static_cast<char *>(KQmalloc(4));
    std::memcpy(path, "/dd", 4);
    EXPECT_EQ(NewTableRef(f, path, 0, nullptr, 1, -1, none, nullptr, none), nullptr); // path freed
    EXPECT_EQ(last_msgno(), KQMSG_TWO_INQUIRE);
    EXPECT_EQ(st.top()->table_count, 1);
    // A sub-query may have its own INQUIRE table.
    Curqblock = NewQueryBlock(st.top());
    EXPECT_NE(NewTableRef(f, nullptr, 0, nullptr, 1, -1, none, nullptr, none), nullptr);
    // In SQL a select list that holds nothing is refused.
    EXPECT_EQ(NewTableRef(f, nullptr, 0, nullptr, 0, 4, none, nullptr, none), nullptr);
    EXPECT_EQ(last_msgno(), KQMSG_LIST_NOT_ACTIVE);
    EXPECT_EQ(Curqblock->table_count, 1);
    Curqblock = st.top();
  });
}

TEST(QueryBlocks, TheStatementDateIsTakenOnceAndGivenBackWithItsHeader) {
  in_engine([](AttachedEngine &) {
    ASSERT_EQ(StmtDate, 0);
    {
      Statement st;
      const int32_t day = StmtDate;
      EXPECT_GT(day, 0);
      EXPECT_EQ(st.top()->header->start_date, day);
      queryblock *outer = Curstmt;
      Curstmt = nullptr; // a statement run inside this one keeps its date
      queryblock *inner = NewQueryBlock(nullptr);
      EXPECT_EQ(inner->header->start_date, 0);
      FreeStmtContext(inner);
      Curstmt = outer;
      EXPECT_EQ(StmtDate, day) << "only the header that filled the date empties it";
    }
    EXPECT_EQ(StmtDate, 0);
    EXPECT_EQ(StmtTime, 0);
  });
}

TEST(QueryBlocks, ParameterMarkersAndValueLists) {
  in_engine([](AttachedEngine &) {
    Statement st;
    queryblock *sub = NewQueryBlock(st.top());
    EXPECT_EQ(NewParamMarker(sub), nullptr);
    EXPECT_EQ(last_msgno(), KQMSG_NO_PARAM_STATEMENT);
    sqlstmt stmt{};
    st.top()->stmt = &stmt;
    exprnode *m1 = NewParamMarker(st.top());
    exprnode *m2 = NewParamMarker(sub); // found through the top block
    ASSERT_NE(m1, nullptr);
    ASSERT_NE(m2, nullptr);
    EXPECT_EQ(m1->node_type, EXPR_TYPE_PARAM);
    EXPECT_EQ(m1->kind, EXPR_LITERAL);
    EXPECT_EQ(text(m1->value), "\x80");
    EXPECT_EQ(stmt.param_count, 2);
    EXPECT_EQ(stmt.params->number, 1);
    EXPECT_EQ(stmt.params->next->number, 2);
    EXPECT_EQ(stmt.params->next->node, m2);
    for (exprnode *m : {m1, m2})
      FreeLiteralList(m);
    for (sqlparam *p = stmt.params; p != nullptr;) {
      sqlparam *next = p->next;
      KQfree(p);
      p = next;
    }
    st.top()->stmt = nullptr;

    // A list keeps 301 values; the rest are counted in one node.
    exprnode *list = nullptr;
    for (int i = 1; i <= LIST_VALUES_MAX + 2; ++i)
      AppendListValue(&list, view("V" + std::to_string(i)));
    std::vector<std::string> texts;
    for (exprnode *n = list; n != nullptr; n = n->next_item)
      texts.push_back(text(n->value));
    ASSERT_EQ(texts.size(), static_cast<std::size_t>(LIST_VALUES_MAX + 1));
    EXPECT_EQ(texts[LIST_VALUES_MAX - 1], "V301");
    EXPECT_EQ(texts.back(), "2 more records");
    FreeLiteralList(list);
    list = nullptr;
    for (int i = 1; i <= LIST_VALUES_MAX + 1; ++i)
      AppendListValue(&list, view("W"));
    exprnode *last = list;
    while (last->next_item != nullptr)
      last = last->next_item;
    EXPECT_EQ(text(last->value), "1 more records") << "a new list counts afresh";
    FreeLiteralList(list);
    // Explicit keys of a table, in a bit-string list while the parser reads one.
    exprnode *keys = nullptr;
    AppendLiteral(&keys, view("K1"));
    LexCatalog.bits = 1;
    AppendLiteral(&keys, view("0101"));
    LexCatalog.bits = 0;
    EXPECT_EQ(keys->node_type, EXPR_TYPE_VALUE);
    EXPECT_EQ(keys->kind, EXPR_LITERAL);
    EXPECT_EQ(keys->next_item->kind, EXPR_BITS);
    FreeLiteralList(keys);
  });
}
