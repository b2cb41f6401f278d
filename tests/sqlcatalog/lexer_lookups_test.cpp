// The lexer's catalog look-ups: the upper-case retry for keywords and
// verbs, the SQL sentence put into the grammar's word order, and words
// resolved as columns of the statement's tables (ambiguous, qualified,
// "table.*", "@ASSOC_ROW", quoted texts, keywords, enclosing blocks, the
// 1NF filter and unnesting).
#include "catalog_fixture.h"

using namespace velmora::test;

namespace {

// Keeps the return code beside the text because both are checked even when the rewrite fails: a
// sentence refused with LEXTOK_USEERR still has the part built so far.
struct Rewritten {
  int rc;
  std::string text;
  uint32_t flags;
};

Rewritten rewrite(const std::string &sentence) {
  sqlrewrite out{};
  const int rc = RewriteSqlSentence(view_of(sentence), &out);
  return {rc, take(out.text), out.header_flags};
}

// The token of a word and the item it found.
std::pair<int, std::string> column(const std::string &word, int pending = 0) {
  // LexColumnName reads its word and pending token from the global LexCatalog, so both are set
  // before the call and cleared after it, leaving no view of the caller's string behind. The
  // fields matched, owner and outer are not cleared: a test must read them before its next call of
  // column.
  LexCatalog.word = view_of(word);
  LexCatalog.pending_token = static_cast<int16_t>(pending);
  STR item{0, nullptr};
  const int token = LexColumnName(&item);
  LexCatalog.word = STR{0, nullptr};
  LexCatalog.pending_token = 0;
  return {token, take(item)};
}

} // namespace

TEST(LexerLookups, ReadDictCaselessRetriesKeywordsAndVerbsOnly) {
  TempDir root;
  in_engine([&](AttachedEngine &eng) {
    make_catalog(eng, root.str());
    int status = 0;
    SQLmode = 0;
    EXPECT_EQ(take(ReadDictCaseless(&VOC, view_of("from"), &status)), "");
    EXPECT_NE(status, 0) << "outside SQL no retry";
    SQLmode = 1;
    // The literal is split because a hex escape takes every hex digit that follows; unsplit,
    // "\xFE66" would be read as one oversized character.
    EXPECT_EQ(take(ReadDictCaseless(&VOC, view_of("from"), &status)), "K\xFE" "66");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(take(ReadDictCaseless(&VOC, view_of("select"), &status)), "V\xFESELECT");
    EXPECT_EQ(take(ReadDictCaseless(&VOC, view_of("t"), &status)), "") << "a file pointer is no keyword";
    EXPECT_EQ(status, 1);
    EXPECT_EQ(take(ReadDictCaseless(&VOC, view_of("NOSUCH"), &status)), "");
    EXPECT_EQ(status, 1);
    // Names longer than the work buffer are read as given, never copied.
    const std::string longer(300, 'w');
    EXPECT_EQ(take(ReadDictCaseless(&VOC, view_of(longer), &status)), "");
    EXPECT_EQ(status, 1);
    SQLmode = 0;
  });
}

TEST(LexerLookups, SentencesArePutIntoTheGrammarsOrder) {
  TempDir root;
  in_engine([&](AttachedEngine &eng) {
    make_catalog(eng, root.str());
    struct Case {
      const char *sentence;
      int rc;
      const char *text;
    };
    // Each token comes out followed by one blank, and the FROM clause moves ahead of SELECT at its
    // own nesting level. The FROM inside TRIM( ) stays in place, while a parenthesised sub-query
    // is reordered by itself. Without a closing semicolon the result is LEXTOK_USEERR although the
    // text is already reordered; text after the first semicolon is dropped.
    const Case cases[] = {
        {"SELECT A, B FROM T WHERE C = 1;", 0, "FROM T SELECT A , B WHERE C = 1 ; "},
        {"SELECT TRIM(X FROM Y) FROM T;", 0, "FROM T SELECT TRIM ( X FROM Y ) ; "},
        {"select a, b from t where c = 1;", 0, "from t select a , b where c = 1 ; "},
        {"SELECT 'A B', \"Q\".C FROM T;", 0, "FROM T SELECT 'A B' , \"Q\".C ; "},
        {"SELECT A FROM T WHERE C IN (SELECT B FROM U) ORDER BY A;", 0,
         "FROM T SELECT A WHERE C IN ( FROM U SELECT B ) ORDER BY A ; "},
        {"SELECT A,(SELECT B FROM U) FROM T;", 0, "FROM T SELECT A , ( FROM U SELECT B ) ; "},
        {"SELECT A FROM T", LEXTOK_USEERR, "FROM T SELECT A "},
        {"SELECT A FROM LISTME;", LEXTOK_USEERR, "FROM SELECT A "},
        {"SELECT A FROM T; SELECT B FROM U;", 0, "FROM T SELECT A ; "},
    };
    for (const Case &c : cases) {
      const Rewritten r = rewrite(c.sentence);
      EXPECT_EQ(r.rc, c.rc) << c.sentence;
      EXPECT_EQ(r.text, c.text) << c.sentence;
    }
    EXPECT_EQ(SQLmode, 1);
    // The statement has to exist before the rewrite, since EXPLAIN is expected both in the
    // returned flags and in the header of the top block.
    Statement st;
    const Rewritten e = rewrite("EXPLAIN SELECT A FROM T;");
    EXPECT_EQ(e.flags, HDR_EXPLAIN);
    EXPECT_TRUE(st.top()->header->flags & HDR_EXPLAIN);
  });
}

TEST(LexerLookups, ColumnsOfTheStatementsTables) {
  TempDir root;
  in_engine([&](AttachedEngine &eng) {
    const Catalog c = make_catalog(eng, root.str());
    Statement st;
    tableref *t = table_ref(c, "T");
    tableref *u = table_ref(c, "U", "UU");
    ASSERT_NE(t, nullptr);
    ASSERT_NE(u, nullptr);
    // Both tables have a column C, so the bare name gives no match; a qualifier settles it, and U
    // answers to its correlation name UU.
    EXPECT_EQ(column("C").first, LEXTOK_AMBIGUOUS);
    EXPECT_EQ(LexCatalog.matched, nullptr);
    const auto [tok, item] = column("UU.C");
    EXPECT_EQ(tok, LEXTOK_FIELDNM);
    EXPECT_EQ(item, d_item(1));
    EXPECT_EQ(LexCatalog.matched, u);
    EXPECT_EQ(column("T.C").first, LEXTOK_FIELDNM);
    EXPECT_EQ(LexCatalog.matched, t);
    EXPECT_EQ(column("A").first, LEXTOK_FIELDNM);
    EXPECT_EQ(LexCatalog.matched, t);
    EXPECT_EQ(LexCatalog.outer, 0);
    EXPECT_EQ(column("a").first, 0) << "a column name is not upper-cased";
    EXPECT_EQ(column("T.*").first, LEXTOK_FILESTAR);
    EXPECT_EQ(column("T.@ASSOC_ROW").first, LEXTOK_ASSOCROW);
    EXPECT_EQ(column("T.'x y'").first, LEXTOK_BADWORD);
    // With EVAL pending, the same quoted text that was a bad word becomes an expression, returned
    // without its quotes.
    EXPECT_EQ(column("T.'x y'", LEXTOK_EVAL), std::make_pair(LEXTOK_EVALTEXT, std::string("x y")));
    EXPECT_EQ(LexCatalog.matched, t) << "the expression belongs to the qualifying table";
    EXPECT_EQ(column("NOSUCH").first, 0);
    EXPECT_EQ(column("WHERE").first, 0);
    EXPECT_EQ(column("DATE").first, 0) << "a keyword of SQL.KEYWORDS is no column";

    // A sub-query's word found in the enclosing block's tables.
    queryblock *sub = NewQueryBlock(st.top());
    // Only U belongs to the sub-query. A is missing there, so the search climbs one block, giving
    // outer 1 and marking the sub-query correlated; B is found in U itself, giving outer 0.
    Curqblock = sub;
    table_ref(c, "U");
    EXPECT_EQ(column("A").first, LEXTOK_FIELDNM);
    EXPECT_EQ(LexCatalog.owner, st.top());
    EXPECT_EQ(LexCatalog.outer, 1);
    EXPECT_EQ(sub->correlated, 1);
    EXPECT_EQ(column("B").first, LEXTOK_FIELDNM);
    EXPECT_EQ(LexCatalog.owner, sub);
    EXPECT_EQ(LexCatalog.outer, 0);
    Curqblock = st.top();
  });
}

TEST(LexerLookups, TheOneNFFilterAndUnnesting) {
  TempDir root;
  in_engine([&](AttachedEngine &eng) {
    const Catalog c = make_catalog(eng, root.str());
    SqlOneNF = 1;
    {
      Statement st;
      table_ref(c, "T");
      // This check must come before U is added, because the second table is what makes the filter
      // hide TAGS.
      EXPECT_EQ(column("TAGS").first, LEXTOK_FIELDNM) << "one table at the top: still a column";
      table_ref(c, "U");
      EXPECT_EQ(column("TAGS").first, 0) << "hidden by the 1NF filter";
      EXPECT_EQ(column("QTY").first, 0);
      EXPECT_EQ(column("A").first, LEXTOK_FIELDNM);
      EXPECT_EQ(column("@ID").first, LEXTOK_AMBIGUOUS) << "the key of both tables";
    }
    {
      Statement st;
      table_ref(c, "U");
      // T unnesting its association LINES: its members are columns, other
      // multivalued columns are not.
      const std::string rec = "F\xFE" + c.path(c.acct1, "T") + "\xFE" + c.path(c.acct1, "D_T");
      fileref *f = FindOrAddFileRef(Curstmt, view_of("T"), 0, view_of(rec));
      STR none{0, nullptr};
      ASSERT_NE(NewTableRef(f, nullptr, 0, nullptr, 0, -1, view_of("LINES"), nullptr, none), nullptr);
      // QTY, hidden in the block above, is found here as a member of LINES, whereas A, found
      // above, no longer is.
      EXPECT_EQ(column("QTY").first, LEXTOK_FIELDNM);
      EXPECT_EQ(column("TAGS").first, 0);
      EXPECT_EQ(column("A").first, 0) << "a single-valued column of an unnesting reference";
    }
    // The filter switch is global and would otherwise carry over into later tests.
    SqlOneNF = 0;
  });
}
