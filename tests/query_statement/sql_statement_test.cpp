// The SQL statement layer driven as a client drives it, through its
// exported routines, over the fixture account (its VOC given the shipped
// keywords and the verbs of the statement layer): prepare with the verb
// looked up in the VOC, binding and declaring markers with their refusals,
// the CALL text rewrite, a DDL statement inside a transaction, the state
// rules, and the caller's context and sort kept across a prepare and the
// session's own sentence.
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "query_account.h"
#include "statement_cursor.h"
#include "velmora/dbwrite.h"
#include "velmora/kqlock.h"
#include "velmora/query_driver.h"
#include "velmora/select.h"
#include "velmora/service.h"
#include "velmora/sql_statement.h"
#include "velmora/tx.h"

using namespace qtest;

namespace {

// The shipped keywords, the statement verbs and the messages.
template <class F> void in_statements(F body) {
  in_account([&](const QueryFixture &f) {
    install_shipped_verbs_and_messages();
    write_voc("CALL", "V" + kFM + "CALL" + kFM + "Q");
    write_voc("DROP", "V" + kFM + "sdml" + kFM + "E" + kFM + "" + kFM + "d");
    write_voc("LISTME", "V" + kFM + "LIST" + kFM + "I");
    body(f);
  });
}

// A record as the cursor table allocates it: zero-filled, state 'I'.
const sqlparam *param(const sqlstmt &s, int n) {
  for (const sqlparam *p = s.params; p != nullptr; p = p->next)
    if (p->number == n) return p;
  return nullptr;
}

} // namespace

TEST(SqlStatement, PrepareBindAndDefineAsAClientDoes) {
  in_statements([](const QueryFixture &) {
    Cursor c;
    int32_t kind = -1;
    int r = 0;
    auto w = warned([&] { r = prepare(&c.s, "  SELECT ITEM FROM ORDERS WHERE CUSTNO = ? AND CLERK LIKE ?;", &kind); });
    ASSERT_EQ(r, 0) << ::testing::PrintToString(w);
    EXPECT_EQ(kind, 2);
    EXPECT_EQ(c.s.kind, 'S');
    EXPECT_EQ(c.s.param_count, 2);
    EXPECT_EQ(text(c.s.text), "SELECT ITEM FROM ORDERS WHERE CUSTNO = ? AND CLERK LIKE ?;");
    ASSERT_NE(c.s.compiled, nullptr);
    // The caller's context is back: no statement is current.
    EXPECT_EQ(Curstmt, nullptr);
    EXPECT_EQ(CurSqlStmt, nullptr);

    // Marker 3 of two; the SQL null to the LIKE marker; a declared
    // character type for the integer marker; an unknown type code.
    EXPECT_EQ(warned([&] { r = StmtBind(&c.s, 3, str("1")); }), std::vector<int>{KQMSG_NO_SUCH_MARKER});
    EXPECT_EQ(r, -2);
    EXPECT_EQ(warned([&] { r = StmtBind(&c.s, 2, str(kNull)); }), std::vector<int>{KQMSG_MARKER_VALUE_REFUSED});
    EXPECT_EQ(r, -2);
    EXPECT_EQ(warned([&] { r = StmtDefine(&c.s, 1, 12, 1); }), std::vector<int>{KQMSG_MARKER_TYPE_MISMATCH});
    EXPECT_EQ(r, -2);
    EXPECT_EQ(warned([&] { r = StmtDefine(&c.s, 1, 99, 1); }), std::vector<int>{KQMSG_UNKNOWN_SQL_TYPE});
    EXPECT_EQ(r, -2);
    ASSERT_NE(param(c.s, 1), nullptr);
    EXPECT_EQ(param(c.s, 1)->type, 'I');
    EXPECT_EQ(StmtDefine(&c.s, 1, 4, 1), 0);
    EXPECT_EQ(param(c.s, 1)->direction, 1);

    // An integer marker keeps digits and signs; anything else goes through
    // the output conversion MD00, value by value.
    struct {
      std::string given, stored;
    } const ints[] = {{"-12", "-12"}, {"12.6", "13"}, {"12.6" + kVM + "7", "13" + kVM + "7"}};
    for (const auto &t : ints) {
      EXPECT_EQ(StmtBind(&c.s, 1, str(t.given)), 0) << t.given;
      EXPECT_EQ(text(param(c.s, 1)->bound), t.stored) << t.given;
      EXPECT_EQ(param(c.s, 1)->bound_flag, 1);
    }
    // A LIKE pattern is stored as the match pattern it stands for.
    EXPECT_EQ(StmtBind(&c.s, 2, str("AB%")), 0);
    STR pattern = sqlpmconv(str("AB%"), STR{0, nullptr});
    EXPECT_EQ(text(param(c.s, 2)->bound), text(pattern));
    KQfree(pattern.data);

    // Compiled again from its stored text: the same markers, unbound.
    EXPECT_EQ(ReprepareTree(&c.s), 0);
    ASSERT_NE(c.s.compiled, nullptr);
    EXPECT_EQ(c.s.param_count, 2);
    EXPECT_EQ(param(c.s, 1)->bound_flag, 0);

    // Closing the cursor of an open statement closes it; a closed one is
    // not prepared again either.
    c.s.state = SQLSTMT_STATE_OPEN;
    EXPECT_EQ(StmtCloseCursor(&c.s, 0), 0);
    EXPECT_EQ(c.s.state, SQLSTMT_STATE_OPEN);
    EXPECT_EQ(StmtCloseCursor(&c.s, 1), 0);
    EXPECT_EQ(c.s.state, SQLSTMT_STATE_CLOSED);
    EXPECT_EQ(warned([&] { r = prepare(&c.s, "SELECT ITEM FROM ORDERS;"); }), std::vector<int>{KQMSG_STATEMENT_STATE});

    // An open statement is not prepared again; free returns it to 'I' and
    // a second free does no harm.
    c.s.state = SQLSTMT_STATE_OPEN;
    EXPECT_EQ(warned([&] { r = prepare(&c.s, "SELECT ITEM FROM ORDERS;"); }), std::vector<int>{KQMSG_STATEMENT_STATE});
    EXPECT_EQ(r, -2);
    EXPECT_EQ(c.s.state, SQLSTMT_STATE_OPEN);
    EXPECT_EQ(StmtFree(&c.s), 0);
    EXPECT_EQ(c.s.state, SQLSTMT_STATE_INITIAL);
    EXPECT_EQ(c.s.compiled, nullptr);
    EXPECT_EQ(c.s.params, nullptr);
    EXPECT_EQ(StmtFree(&c.s), 0);
    EXPECT_EQ(StmtFree(nullptr), 0);
    EXPECT_EQ(StmtBind(nullptr, 1, str("x")), 0);
  });
}

TEST(SqlStatement, VerbsTextsAndRefusals) {
  in_statements([](const QueryFixture &) {
    // The CALL text rewrite: the name quoted, a quote in it doubled; an
    // already quoted name and a CALL with nothing after it stay as given.
    // (The CALL statement itself is compiled by a later step; its text is
    // stored first.)
    struct {
      const char *given, *stored;
    } const calls[] = {{"CALL my.proc(1,'a')", "CALL \"my.proc\"(1,'a')"},
                       {"CALL my\"p (1)", "CALL \"my\"\"p\" (1)"},
                       {"CALL my.proc;", "CALL \"my.proc\";"},
                       {"CALL \"q\"(1)", "CALL \"q\"(1)"},
                       {"CALL", "CALL"}};
    for (const auto &t : calls) {
      Cursor c;
      warned([&] { prepare(&c.s, t.given); });
      EXPECT_EQ(text(c.s.text), t.stored) << t.given;
      EXPECT_TRUE(c.s.flags & SQLSTMT_CALL) << t.given;
    }

    // Words that are no statement verb.
    struct {
      const char *text;
      int result;
      int msgno;
    } const refused[] = {{"NOSUCH A B;", -1, KQMSG_UNKNOWN_WORD},
                         {"CALL;", -1, KQMSG_CALL_NO_PROCEDURE},
                         {"CUST A;", -2, KQMSG_UNUSABLE_TYPE},
                         {"LISTME CUST;", -2, KQMSG_NOT_AN_SQL_VERB},
                         {"LIST CUST;", -2, KQMSG_NOT_AN_SQL_VERB}};
    for (const auto &t : refused) {
      Cursor c;
      int r = 0;
      const auto w = warned([&] { r = prepare(&c.s, t.text); });
      EXPECT_EQ(r, t.result) << t.text;
      ASSERT_FALSE(w.empty()) << t.text;
      EXPECT_EQ(w.front(), t.msgno) << t.text;
    }

    // A DDL statement inside a transaction runs nothing.
    ASSERT_EQ(TXbegin(TXM_USER, TX_ISOLATION_DEFAULT), 0);
    {
      Cursor c;
      int r = 0;
      EXPECT_EQ(warned([&] { r = prepare(&c.s, "DROP TABLE ORDERS;"); }),
                std::vector<int>{KQMSG_DDL_IN_TRANSACTION});
      EXPECT_EQ(r, -2);
      EXPECT_EQ(c.s.compiled, nullptr);
      EXPECT_EQ(c.s.state, SQLSTMT_STATE_INITIAL);
    }
    TXrollback(TX_active);
    EXPECT_TRUE(std::filesystem::exists("ORDERS"));
  });
}

TEST(SqlStatement, ContextAndSortSurviveAndTheSessionsSentenceRuns) {
  in_statements([](const QueryFixture &) {
    // The caller's own sort (a sentence with BY clauses) is intact after a
    // statement with its own ORDER BY is prepared.
    sortinit();
    srtkey = 2;
    Qdir[0] = 1, Qdir[1] = 0;
    Qjust[0] = 1, Qjust[1] = 0;
    Qcomptype[0] = 0, Qcomptype[1] = 'N';
    Cursor c;
    int r = 0;
    auto w = warned([&] { r = prepare(&c.s, "SELECT ITEM, CUSTNO FROM ORDERS WHERE CUSTNO > ? ORDER BY CUSTNO DESC;"); });
    ASSERT_EQ(r, 0) << ::testing::PrintToString(w);
    ASSERT_EQ(SortIsOpen(), 1);
    EXPECT_EQ(srtkey, 2);
    EXPECT_EQ((std::vector<int32_t>{Qdir[0], Qdir[1], Qcomptype[1]}), (std::vector<int32_t>{1, 0, 'N'}));
    sortfin();
    // The statement keeps its own sort keys aside.
    EXPECT_EQ(c.s.own.sort_keys, 1);
    ASSERT_NE(c.s.own.dir, nullptr);
    EXPECT_EQ(c.s.own.dir[0], 0);

    // The session's own sentence runs while the statement stays prepared.
    const std::string list = "LIST CUST NAME";
    w = warned([&] { r = RunStatement(str("LIST"), str(list), str(list), 0, nullptr, RUN_FROM_COMMAND); });
    EXPECT_GE(r, 0) << ::testing::PrintToString(w);
    EXPECT_EQ(Curstmt, nullptr);
    ASSERT_NE(c.s.compiled, nullptr);
    EXPECT_EQ(c.s.compiled->stmt, &c.s);
    EXPECT_EQ(StmtFree(&c.s), 0);
    EXPECT_EQ(c.s.own.dir, nullptr);
    EXPECT_EQ(c.s.compiled, nullptr);
  });
}
