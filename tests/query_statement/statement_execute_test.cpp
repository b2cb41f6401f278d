// Prepared statements executed and fetched as a client drives them, through
// the exported routines: rows one fetch at a time while a second statement
// and the session's own sentence run between the fetches, ORDER BY's
// collected rows, COUNT(*) of a whole file, UNION and UNION ALL nodes, a
// converted column, the state rules, rows read and locked under each
// isolation level with a second process holding or asking for row locks,
// and the signatures of a block's tables.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../platform/engine_child.h"
#include "forked_process.h"
#include "query_account.h"
#include "statement_cursor.h"
#include "test_home.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/dbscan.h"
#include "velmora/dbwrite.h"
#include "velmora/dml_isolation.h"
#include "velmora/kqlock.h"
#include "velmora/ppseg.h"
#include "velmora/print.h"
#include "velmora/query_driver.h"
#include "velmora/service.h"
#include "velmora/session.h"
#include "velmora/sql_execute.h"
#include "velmora/sql_statement.h"
#include "velmora/terminal_caps.h"
#include "velmora/terminal_input.h"
#include "velmora/tx.h"

using namespace qtest;

namespace {

// The CUST records the tests read: C1 ANN OSLO 30, C2 BO BERGEN 41 (the
// fixture's), C3 CY OSLO 52 and C4 DAG TROMSO 19.
void add_customers() {
  fdesc fd{};
  ASSERT_EQ(DBopenfile(&fd, 0, "", 4, "CUST"), 0);
  int status = 0;
  EXPECT_EQ(DBwrite(&fd, str("C3"), str("CY" + kFM + "OSLO" + kFM + kFM + kFM + "52"), 0, &status), 0);
  EXPECT_EQ(DBwrite(&fd, str("C4"), str("DAG" + kFM + "TROMSO" + kFM + kFM + kFM + "19"), 0, &status), 0);
  DBclose(&fd);
}

// The shipped keywords, the statement verbs and the messages.
template <class F> void in_statements(F body) {
  in_account([&](const QueryFixture &f) {
    install_shipped_verbs_and_messages();
    add_customers();
    body(f);
  });
}

// Prepares and executes; the test stops when either fails.
void open(Cursor &c, const std::string &text) {
  execute_text(c, text);
  EXPECT_EQ(c.s.state, SQLSTMT_STATE_OPEN);
}

// The group ends a client's cursor met in the last rest().
int g_group_ends = 0;

// Every remaining row (a group's end, -8, is fetched past), then a second
// fetch after the end that is -1 again.
std::vector<std::string> rest(sqlstmt &s) {
  std::vector<std::string> rows;
  g_group_ends = 0;
  int r;
  while ((r = StmtFetch(&s)) == 0 || r == -8) {
    if (r == -8)
      ++g_group_ends;
    else
      rows.push_back(row_of(s));
  }
  EXPECT_EQ(r, -1);
  EXPECT_EQ(StmtFetch(&s), -1);
  return rows;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

} // namespace

TEST(StatementExecute, RowsComeOneFetchAtATimeBesideAnotherStatementAndTheSessionsSentence) {
  in_statements([](const QueryFixture &) {
    Cursor a, b;
    open(a, "SELECT NAME, AGE FROM CUST WHERE AGE > 20;");
    ASSERT_EQ(StmtFetch(&a.s), 0);
    std::vector<std::string> got{row_of(a.s)};
    // The client row's column map: offset, length and values per column.
    ASSERT_EQ(a.s.column_map_count, 2);
    const std::string first = text(a.s.row);
    EXPECT_EQ(first.substr(static_cast<size_t>(a.s.column_map[3]), static_cast<size_t>(a.s.column_map[4])),
              first.substr(first.find('\xFE') + 1));
    EXPECT_EQ(a.s.column_map[2], 1);

    // A second statement with ORDER BY runs to its end in between.
    open(b, "SELECT NAME, CITY FROM CUST ORDER BY NAME DESC;");
    EXPECT_EQ(rest(b.s), (std::vector<std::string>{"DAG|TROMSO", "CY|OSLO", "BO|BERGEN", "ANN|OSLO"}));

    // So does the session's own sentence.
    const std::string list = "LIST CUST NAME";
    int r = 0;
    auto w = warned([&] { r = RunStatement(str("LIST"), str(list), str(list), 0, nullptr, RUN_FROM_COMMAND); });
    EXPECT_GE(r, 0) << ::testing::PrintToString(w);
    EXPECT_EQ(Curstmt, nullptr);
    EXPECT_EQ(CurSqlStmt, nullptr);

    // The first statement goes on where it stopped.
    for (const std::string &row : rest(a.s))
      got.push_back(row);
    EXPECT_EQ(sorted(got), (std::vector<std::string>{"ANN|30", "BO|41", "CY|52"}));
    EXPECT_EQ(a.s.rows_fetched, 3);
    // The cursor stopped at the end of each group of the file it scans.
    EXPECT_GT(g_group_ends, 0);

    // Closed and executed again, it runs from its first row.
    EXPECT_EQ(StmtCloseCursor(&a.s, 1), 0);
    EXPECT_EQ(a.s.state, SQLSTMT_STATE_CLOSED);
    ASSERT_EQ(StmtExecute(&a.s), 0);
    EXPECT_EQ(sorted(rest(a.s)), (std::vector<std::string>{"ANN|30", "BO|41", "CY|52"}));
  });
}

// COUNT(*) of a whole file is answered from the file's record count: one
// row holding the count.
TEST(StatementExecute, CountOfAWholeFileIsItsRecordCount) {
  in_statements([](const QueryFixture &) {
    Cursor c;
    open(c, "SELECT COUNT(*) FROM CUST;");
    EXPECT_EQ(rest(c.s), std::vector<std::string>{"4"});
  });
}

// A sentence with EXPLAIN asks before it runs (the answer Q ends it); in a
// client's session (the mode word's bit 0x100) whose client gave a non-zero
// value at its logon it runs without asking.
TEST(StatementExecute, ExplainAsksUnlessTheClientsLogonSaysNot) {
  in_statements([](const QueryFixture &) {
    const std::string list = "LIST CUST NAME EXPLAIN";
    struct Case {
      bool client;
      int32_t logon_value;
      bool asked;
    } cases[] = {{false, 1, true}, {true, 0, true}, {true, 1, false}};
    for (const Case &c : cases) {
      const uint32_t mode = velmora::pp_word(PPS_MODE_WORD);
      velmora::pp_set(PPS_MODE_WORD, c.client ? mode | PPS_MODE_NO_PAGINATION : mode & ~PPS_MODE_NO_PAGINATION);
      StmtSetClientLogonValue(c.logon_value);
      DATAadd(2, reinterpret_cast<const unsigned char *>("Q\n"));
      // Asked, the sentence reads the stacked Q and ends; not asked, it
      // lists the file's four records.
      const int r = RunStatement(str("LIST"), str(list), str(list), 0, nullptr, RUN_FROM_COMMAND);
      DATAclear();
      velmora::pp_set(PPS_MODE_WORD, mode);
      StmtSetClientLogonValue(0);
      EXPECT_EQ(r, c.asked ? -1 : 4) << c.client << c.logon_value;
    }
  });
}

// AUXPORT: the terminal's printer-on string goes out before the listing and
// printer-off after it; a listing without AUXPORT sends neither.
TEST(StatementExecute, AuxportListsBetweenThePrinterOnAndOffStrings) {
  in_statements([](const QueryFixture &f) {
    TINFO *saved = ::Terminfo;
    TINFO *t = tinfo_alloc();
    static char on[] = "<AUX ON>", off[] = "<AUX OFF>";
    t->strings[120] = on;
    t->strings[119] = off;
    ::Terminfo = t;
    for (const bool aux : {true, false}) {
      const std::string sentence = std::string("LIST CUST NAME") + (aux ? " AUXPORT" : "");
      velmora::test::CaptureStdout out(f.root + "/aux.txt");
      EXPECT_EQ(RunStatement(str("LIST"), str(sentence), str(sentence), 0, nullptr, RUN_FROM_COMMAND), 4);
      Pflush(0);
      out.restore();
      const std::string screen = out.text();
      const size_t at_on = screen.find(on), at_off = screen.find(off), at_row = screen.find("ANN");
      ASSERT_NE(at_row, std::string::npos) << screen;
      if (aux) {
        EXPECT_LT(at_on, at_row) << screen;
        EXPECT_GT(at_off, at_row) << screen;
        EXPECT_NE(at_off, std::string::npos) << screen;
      } else {
        EXPECT_EQ(at_on, std::string::npos) << screen;
        EXPECT_EQ(at_off, std::string::npos) << screen;
      }
    }
    ::Terminfo = saved;
    KQfree(t);
  });
}

TEST(StatementExecute, TheStateRulesAndMarkers) {
  in_statements([](const QueryFixture &) {
    // A statement that was never prepared cannot be fetched; one still to
    // be executed neither.
    Cursor d;
    int r = 0;
    EXPECT_EQ(warned([&] { r = StmtFetch(&d.s); }), std::vector<int>{KQMSG_STATEMENT_STATE});
    EXPECT_EQ(r, -2);
    ASSERT_EQ(prepare(&d.s, "SELECT NAME FROM CUST WHERE AGE > ?;"), 0);
    EXPECT_EQ(warned([&] { r = StmtFetch(&d.s); }), std::vector<int>{KQMSG_STATEMENT_STATE});
    // A marker without a value.
    EXPECT_EQ(warned([&] { r = StmtExecute(&d.s); }), std::vector<int>{KQMSG_PARAM_UNBOUND});
    EXPECT_EQ(r, -2);
    EXPECT_EQ(d.s.state, SQLSTMT_STATE_INITIAL);
    ASSERT_EQ(StmtBind(&d.s, 1, str("45")), 0);
    ASSERT_EQ(StmtExecute(&d.s), 0);
    EXPECT_EQ(rest(d.s), std::vector<std::string>{"CY"});
  });
}

// A marker rebound between executions (its new value often where the old
// one stood) is compared afresh in every run, as a number or as text.
TEST(StatementExecute, AColumnAgainstAMarkerFollowsEveryNewValue) {
  in_statements([](const QueryFixture &) {
    struct Case {
      const char *text, *value;
      std::vector<std::string> rows;
    };
    const std::vector<Case> cases = {
        {"SELECT NAME FROM CUST WHERE AGE > ?;", "45", {"CY"}},
        {"SELECT NAME FROM CUST WHERE AGE > ?;", "20", {"ANN", "BO", "CY"}},
        {"SELECT NAME FROM CUST WHERE AGE > ?;", "52", {}},
        {"SELECT NAME FROM CUST WHERE AGE > ?;", "18", {"ANN", "BO", "CY", "DAG"}},
        {"SELECT NAME FROM CUST WHERE AGE = ?;", "41", {"BO"}},
        {"SELECT NAME FROM CUST WHERE AGE = ?;", "041", {"BO"}},
        {"SELECT NAME FROM CUST WHERE AGE < ?;", "30.5", {"ANN", "DAG"}},
        {"SELECT NAME FROM CUST WHERE CITY = ?;", "OSLO", {"ANN", "CY"}},
        {"SELECT NAME FROM CUST WHERE CITY = ?;", "OSLA", {}},
        {"SELECT NAME FROM CUST WHERE CITY > ?;", "BERGEN", {"ANN", "CY", "DAG"}},
    };
    std::unique_ptr<Cursor> c;
    std::string prepared;
    for (const Case &k : cases) {
      if (prepared != k.text) {
        c = std::make_unique<Cursor>();
        ASSERT_EQ(prepare(&c->s, k.text), 0) << k.text;
        prepared = k.text;
      }
      ASSERT_EQ(StmtBind(&c->s, 1, str(k.value)), 0);
      ASSERT_EQ(StmtExecute(&c->s), 0) << k.text << " " << k.value;
      EXPECT_EQ(sorted(rest(c->s)), k.rows) << k.text << " " << k.value;
    }
  });
}

TEST(StatementExecute, UnionDropsRepeatedRowsAndUnionAllKeepsThem) {
  in_statements([](const QueryFixture &) {
    struct Case {
      uint32_t flags;
      std::vector<std::string> rows;
      bool ordered;
    };
    const std::vector<Case> cases = {
        {0, {"BERGEN", "OSLO", "TROMSO"}, true},
        {0x20000000u, {"BERGEN", "OSLO", "OSLO", "OSLO", "TROMSO"}, false},
    };
    for (const Case &k : cases) {
      Cursor left, right, node;
      ASSERT_EQ(prepare(&left.s, "SELECT CITY FROM CUST WHERE AGE > 20;"), 0);
      ASSERT_EQ(prepare(&right.s, "SELECT CITY FROM CUST WHERE AGE < 40;"), 0);
      node.s.sub[0] = &left.s;
      node.s.sub[1] = &right.s;
      node.s.flags |= k.flags;
      ASSERT_EQ(StmtExecute(&node.s), 0);
      std::vector<std::string> rows = rest(node.s);
      EXPECT_EQ(k.ordered ? rows : sorted(rows), k.rows) << k.flags;
      // Executed again, the node gives the same rows.
      ASSERT_EQ(StmtExecute(&node.s), 0);
      rows = rest(node.s);
      EXPECT_EQ(k.ordered ? rows : sorted(rows), k.rows) << k.flags;
      node.s.sub[0] = node.s.sub[1] = nullptr;
    }
  });
}

// A column with a conversion comes back converted in every row, statement
// after statement (the conversion's result is copied, never freed by the
// row's formatting).
TEST(StatementExecute, AConvertedColumnComesBackConvertedInEveryRow) {
  in_statements([](const QueryFixture &) {
    fdesc dict{};
    ASSERT_EQ(DBopenfile(&dict, 4, "DICT", 4, "CUST"), 0);
    int status = 0;
    EXPECT_EQ(DBwrite(&dict, str("TENTHS"), str("D" + kFM + "5" + kFM + "MD1" + kFM + "Tenths" + kFM + "6R" + kFM + "S"),
                      0, &status),
              0);
    DBclose(&dict);
    for (int round = 0; round < 3; ++round) {
      Cursor c;
      open(c, "SELECT TENTHS FROM CUST;");
      EXPECT_EQ(sorted(rest(c.s)), (std::vector<std::string>{"1.9", "3.0", "4.1", "5.2"})) << round;
    }
  });
}

// Rows read under each isolation level: the same rows, and the row locks
// the level keeps on the rows that qualified (READL from level 2 on, none
// below); a row that did not qualify is never left locked.
TEST(StatementExecute, RowsReadUnderEachIsolationLevel) {
  in_statements([](const QueryFixture &) {
    for (int16_t level = 0; level <= 4; ++level) {
      ASSERT_EQ(TXbegin(TXM_USER, level), 0);
      Cursor c;
      open(c, "SELECT NAME FROM CUST WHERE AGE > 40;");
      EXPECT_EQ(sorted(rest(c.s)), (std::vector<std::string>{"BO", "CY"})) << level;
      fdesc *fd = c.s.compiled->tables->fd;
      EXPECT_EQ(DMLReadLockMode(fd), level == 2 || level == 3 ? DML_LOCK_SHARED : DML_LOCK_READ) << level;
      int owner = 0, status = 0;
      const int on_c2 = DBrecordlocked(fd, str("C2"), &owner, &status);
      const int on_c1 = DBrecordlocked(fd, str("C1"), &owner, &status);
      EXPECT_EQ((on_c2 & LK_KIND_MASK) != 0, level == 2 || level == 3) << level;
      EXPECT_EQ(on_c1 & LK_KIND_MASK, 0) << level;
      EXPECT_EQ(TXcommit(TX_active), 0);
    }
  });
}

// Two processes: A's cursor at REPEATABLE.READ fetches; B's no-wait update
// lock of a row that qualified is refused until A commits, of one that did
// not is granted. Then B holds a qualifying row and A's no-wait fetch meets
// it: 950251, and the next execution, once B has let go, runs again.
TEST(StatementExecute, RowLocksOfQualifyingRowsHoldAgainstAnotherProcess) {
  in_statements([](const QueryFixture &) {
    velmora::test::Pipe to_b, from_b;
    const pid_t b = velmora::test::start_child([&] {
      return velmora::test::as_process([&] {
        fdesc fd{};
        if (DBopenfile(&fd, 0, "", 4, "CUST") != 0) {
          // Every answer A waits for, so that A does not wait for ever.
          for (int i = 0; i < 5; ++i)
            from_b.send(-10);
          return 10;
        }
        auto try_lock = [&](const char *id) {
          int status = 0;
          STR r = DBReadLock(&fd, str(id), &status, LK_READU | LK_READ, 0);
          KQfree(r.data);
          if (status == 3) return 1; // refused
          relufil(&fd);
          return 0;
        };
        to_b.recv();                  // A has fetched every row
        from_b.send(try_lock("C2"));  // qualified: refused
        from_b.send(try_lock("C1"));  // did not qualify: granted
        to_b.recv();                  // A has committed
        from_b.send(try_lock("C2"));  // granted now
        int status = 0;
        STR r = DBReadLock(&fd, str("C3"), &status, LK_READU | LK_READ, 0); // held while A fetches
        KQfree(r.data);
        from_b.send(status);
        to_b.recv();
        relufil(&fd);
        from_b.send(0);
        to_b.recv();
        DBclose(&fd);
        return 0;
      });
    });
    ASSERT_GT(b, 0);
    {
      ASSERT_EQ(TXbegin(TXM_USER, ISO_REPEATABLE_READ), 0);
      Cursor a;
      open(a, "SELECT NAME FROM CUST WHERE AGE > 40;");
      EXPECT_EQ(sorted(rest(a.s)), (std::vector<std::string>{"BO", "CY"}));
      to_b.send(1);
      EXPECT_EQ(from_b.recv(), 1) << "C2 qualified: B's lock is refused";
      EXPECT_EQ(from_b.recv(), 0) << "C1 did not qualify: B's lock is granted";
      EXPECT_EQ(TXcommit(TX_active), 0);
      to_b.send(1);
      EXPECT_EQ(from_b.recv(), 0) << "after A's commit";
      EXPECT_EQ(from_b.recv(), 0) << "B holds C3";

      // A does not wait: the fetch that meets C3 gives 950251.
      const uint32_t w = velmora::pp_word(PPS_MODE_WORD);
      velmora::pp_set(PPS_MODE_WORD, w | PPS_MODE_NOWAIT);
      ASSERT_EQ(TXbegin(TXM_USER, ISO_REPEATABLE_READ), 0);
      Cursor n;
      open(n, "SELECT NAME FROM CUST WHERE AGE > 50;");
      int r = 0;
      auto warnings_seen = warned([&] {
        while ((r = StmtFetch(&n.s)) == 0 || r == -8) {
        }
      });
      EXPECT_EQ(r, KQMSG_ENGINE_FAILURE_FIRST);
      EXPECT_EQ(n.s.state, SQLSTMT_STATE_OPEN);
      EXPECT_NE(std::find(warnings_seen.begin(), warnings_seen.end(), KQMSG_ENGINE_FAILURE_FIRST),
                warnings_seen.end());
      velmora::pp_set(PPS_MODE_WORD, w);
      to_b.send(1);
      EXPECT_EQ(from_b.recv(), 0) << "B let go of C3";
      ASSERT_EQ(StmtExecute(&n.s), 0);
      EXPECT_EQ(rest(n.s), std::vector<std::string>{"CY"});
      EXPECT_EQ(TXcommit(TX_active), 0);
      to_b.send(1);
    }
    EXPECT_EQ(velmora::test::wait_exit(b), 0);
  });
}

// The table-list signature of two tables A and BB (its count word holds
// the number of entries) and the row signature of their current keys.
TEST(StatementExecute, TableAndRowSignaturesHaveTheirBytes) {
  in_statements([](const QueryFixture &) {
    CompilingStatement cs(1, STMT_LIST);
    queryblock *q = cs.top();
    q->word2 = 3;
    tableref a{}, bb{};
    std::string na = "A", nb = "BB", ka = "K1", kb = "";
    a.name = str(na);
    bb.name = str(nb);
    a.next = &bb;
    a.row_key = str(ka);
    a.value_number = 2;
    q->tables = &a;
    STR sig = TableListSignature(q);
    const std::string expected_list("\xFF\xFF\x00\x01\x00\x02\x00\x00\x00\x01" "A\x00\x00\x00\x00\x00\x02" "BB\x00\x00\x00\x00",
                                    23);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(sig.data), static_cast<size_t>(sig.length)), expected_list);
    KQfree(sig.data);
    STR row = RowSignature(q);
    const std::string expected_row("\x00\x02\x00\x00\x00\x02" "K1" "\x00\x00\x00\x00\x00\x00" "\x0A\x0F\x00\x00\x00",
                                   19);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(row.data), static_cast<size_t>(row.length)), expected_row);
    q->tables = nullptr;
  });
}

// The file layer's scan of a view's descriptor (type 41) reads its
// statement's rows through the hooks the query layer installs: the rewind
// executes the statement afresh, each next row is one fetch. The key and
// record lie in the statement's own buffers, as other scans' rows lie in
// the scan's memory.
TEST(StatementExecute, TheViewScanHooksReadTheStatementsRows) {
  in_statements([](const QueryFixture &) {
    Cursor c;
    ASSERT_EQ(prepare(&c.s, "SELECT NAME, AGE FROM CUST WHERE AGE > 40;"), 0);
    c.s.flags |= SQLSTMT_VIEW;
    ASSERT_NE(DBscan_rewind_hook, nullptr);
    ASSERT_NE(DBscan_row_hook, nullptr);
    for (int pass = 0; pass < 2; ++pass) {
      ASSERT_EQ(DBscan_rewind_hook(&c.s), 0) << pass;
      std::vector<std::string> ids, rows;
      STR id{0, nullptr}, rec{0, nullptr};
      while (DBscan_row_hook(&c.s, &id, &rec) == 0) {
        EXPECT_EQ(id.data, c.s.scan_key.data);
        EXPECT_EQ(rec.data, c.s.scan_record.data);
        std::string row = text(rec);
        std::replace(row.begin(), row.end(), '\xFE', '|');
        ids.push_back(text(id));
        rows.push_back(row);
      }
      // The ids number the rows in the order of the fetches.
      EXPECT_EQ(ids, (std::vector<std::string>{"1", "2"})) << pass;
      EXPECT_EQ(sorted(rows), (std::vector<std::string>{"BO|41", "CY|52"})) << pass;
    }
  });
}

// The statement's own transaction by statement code, update locks asked and
// the session's default level; the lock set-up of a changed table under
// each level (950601 below READ.COMMITTED); the key probe.
TEST(StatementExecute, TheStatementTransactionTheChangeSideAndTheProbe) {
  in_statements([](const QueryFixture &) {
    Cursor c;
    ASSERT_EQ(prepare(&c.s, "SELECT NAME FROM CUST;"), 0);
    queryblock *q = c.s.compiled;
    stmthdr *h = q->header;
    const int16_t kQuery = DML_TX_QUERY, kUpdate = 34;
    struct Case {
      int16_t code;
      uint32_t flags;
      uint32_t deflt;
      int began; // -1: no transaction; else its level
    };
    const std::vector<Case> cases = {
        {kQuery, 0, 0, -1},                       // a query below READ.COMMITTED: none
        {kQuery, 0, 2, 2},                        // level 42: the default
        {kQuery, HDR_FOR_UPDATE_COLUMNS, 0, 2},   // update locks: at least READ.COMMITTED
        {kQuery, HDR_FOR_UPDATE_COLUMNS, 3, 3},
        {kUpdate, 0, 0, 2},                       // any other statement always begins one (level 42: the transaction layer's)
        {kUpdate, HDR_FOR_UPDATE_COLUMNS, 1, 2},
    };
    const uint32_t saved_flags = h->flags;
    const int16_t saved_code = h->tx_kind;
    for (const Case &k : cases) {
      ASSERT_EQ(TXset_isolation_default(k.deflt), 0u);
      h->tx_kind = k.code;
      h->flags = saved_flags | k.flags;
      ASSERT_EQ(DMLBeginStatementTx(q), 0);
      EXPECT_EQ(h->tx_started != 0, k.began >= 0) << k.code << " " << k.flags << " " << k.deflt;
      if (k.began >= 0) {
        ASSERT_NE(TX_active, nullptr);
        EXPECT_EQ(TX_active->isolation, k.began) << k.code << " " << k.flags << " " << k.deflt;
      } else {
        EXPECT_EQ(TX_active, nullptr);
      }
      EXPECT_EQ(DMLEndStatementTx(q, 1), 0);
      EXPECT_EQ(TX_active, nullptr);
      EXPECT_EQ(h->tx_started, 0);
    }
    // Inside the caller's transaction a query begins none.
    ASSERT_EQ(TXset_isolation_default(0), 0u);
    ASSERT_EQ(TXbegin(TXM_USER, ISO_REPEATABLE_READ), 0);
    h->tx_kind = kQuery;
    h->flags = saved_flags;
    ASSERT_EQ(DMLBeginStatementTx(q), 0);
    EXPECT_EQ(h->tx_started, 0);
    EXPECT_EQ(TXcommit(TX_active), 0);
    h->tx_kind = saved_code;

    // A changed table: refused under levels 0 and 1, EXCL row locks under
    // 2 and 3, no row locks (the whole file checked) under 4.
    tableref *t = q->tables;
    for (int16_t level = 0; level <= 4; ++level) {
      ASSERT_EQ(TXbegin(TXM_USER, level), 0);
      int r = 0;
      const auto w = warned([&] { r = DMLSetupTableIsolation(q, t, 0, 1); });
      if (level <= ISO_READ_UNCOMMITTED) {
        EXPECT_EQ(r, KQMSG_CHANGE_NEEDS_ISOLATION) << level;
        EXPECT_EQ(w, std::vector<int>{KQMSG_CHANGE_NEEDS_ISOLATION}) << level;
      } else {
        EXPECT_EQ(r, 0) << level << ::testing::PrintToString(w);
        EXPECT_EQ(DMLReadLockMode(t->fd), level == 4 ? DML_LOCK_READ : DML_LOCK_EXCL) << level;
      }
      // The probe: present -2, absent 0.
      EXPECT_EQ(DMLProbeRow(q, t, str("C3")), -2) << level;
      EXPECT_EQ(DMLProbeRow(q, t, str("NONE")), 0) << level;
      EXPECT_EQ(TXcommit(TX_active), 0);
    }
  });
}

// INSERT, UPDATE and DELETE through the statement layer, as a served client
// runs them (each in a transaction of its own): each changes the rows it
// names, with and without markers, and counts them; the file shows each
// change.
TEST(StatementExecute, DataChangesWriteAndCountTheirRows) {
  in_statements([](const QueryFixture &f) {
    auto row_of_file = [&f](const std::string &id) {
      fdesc fd{};
      const std::string path = f.path("ORDERS");
      char *p = static_cast<char *>(KQmalloc(path.size() + 1));
      std::memcpy(p, path.c_str(), path.size() + 1);
      int status = 0;
      EXPECT_EQ(DBopen(&fd, p, &status, 0), 1) << path;
      std::string buf = id;
      std::string out = take(DBread(&fd, str(buf), &status));
      if (status != 0) out = "(none)";
      for (char &ch : out)
        if (ch == '\xFE') ch = '|';
      DBclose(&fd);
      return out;
    };
    struct Step {
      const char *text;
      std::vector<std::string> values; // bound to the markers in order
      int32_t rows;
      const char *id;
      const char *after; // the row in the file afterwards
    };
    const std::vector<Step> steps = {
        {"INSERT INTO ORDERS (@ID, CUSTNO) VALUES ('O9', 5);", {}, 1, "O9", "5"},
        {"INSERT INTO ORDERS (@ID, CUSTNO) VALUES (?, ?);", {"O8", "6"}, 1, "O8", "6"},
        {"UPDATE ORDERS SET CUSTNO = ? WHERE @ID = 'O9';", {"7"}, 1, "O9", "7"},
        {"UPDATE ORDERS SET CUSTNO = 1 WHERE @ID = 'NONE';", {}, 0, "O9", "7"},
        {"DELETE FROM ORDERS WHERE @ID = ?;", {"O8"}, 1, "O8", "(none)"},
    };
    for (const Step &k : steps) {
      Cursor c;
      int r = 0;
      auto w = warned([&] { r = prepare(&c.s, k.text); });
      ASSERT_EQ(r, 0) << k.text << ::testing::PrintToString(w);
      for (size_t i = 0; i < k.values.size(); ++i)
        ASSERT_EQ(StmtBind(&c.s, static_cast<int32_t>(i + 1), str(k.values[i])), 0) << k.text;
      // A served client's change runs in a transaction of its own (a change
      // needs isolation level 2 or above).
      ASSERT_EQ(TXbegin(TXM_USER, 2), 0);
      w = warned([&] { r = StmtExecute(&c.s); });
      ASSERT_EQ(r, 0) << k.text << ::testing::PrintToString(w);
      EXPECT_EQ(TXcommit(TX_active), 0);
      EXPECT_EQ(c.s.rows_processed, k.rows) << k.text;
      const std::string now = row_of_file(k.id);
      EXPECT_EQ(now.substr(0, now.find('|')), k.after) << k.text;
    }
  });
}

// A statement reading a table the same transaction has added rows to goes
// through those rows once: an UPDATE after two INSERTs in one transaction
// ends and changes both.
TEST(StatementExecute, AnUpdateAfterInsertsInTheSameTransactionReadsEachNewRowOnce) {
  in_statements([](const QueryFixture &) {
    ASSERT_EQ(TXbegin(TXM_USER, 2), 0);
    for (const char *text : {"INSERT INTO ORDERS (@ID, CUSTNO) VALUES ('N1', 5);",
                             "INSERT INTO ORDERS (@ID, CUSTNO) VALUES ('N2', 5);",
                             "UPDATE ORDERS SET CUSTNO = 6 WHERE CUSTNO = 5;"}) {
      Cursor c;
      execute_text(c, text);
      EXPECT_EQ(c.s.rows_processed, text[0] == 'U' ? 2 : 1) << text;
    }
    EXPECT_EQ(TXcommit(TX_active), 0);
  });
}

// Rows longer and shorter than the row before come whole, with a column
// map that finds each column and counts its values, wherever the marks
// stand among the row's bytes.
TEST(StatementExecute, RowsOfEveryLengthComeWholeWithTheirColumnMaps) {
  in_statements([](const QueryFixture &) {
    const std::string long_name(300, 'L');
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"", "X"},
        {"N", ""},
        {"NINEBYTES", "SEVEN77"},
        {long_name, "Y"},
        {"A" + kVM + "B" + kVM + "C", "EIGHTBYT"},
        {"SEVENBY" + kVM + "H", "Z" + kVM + kVM},
        {"P", long_name + kVM + "Q"},
    };
    fdesc fd{};
    ASSERT_EQ(DBopenfile(&fd, 0, "", 4, "CUST"), 0);
    int status = 0;
    for (size_t i = 0; i < rows.size(); ++i)
      EXPECT_EQ(DBwrite(&fd, str("R" + std::to_string(i)), str(rows[i].first + kFM + rows[i].second + kFM + kFM + kFM + "7"), 0,
                        &status),
                0);
    DBclose(&fd);
    // Each column as its map finds it, and the values the map counts.
    auto mapped = [](const sqlstmt &s) {
      const std::string row = text(s.row);
      std::string out;
      for (int32_t i = 0; i < s.column_map_count; ++i)
        out += row.substr(static_cast<size_t>(s.column_map[3 * i]), static_cast<size_t>(s.column_map[3 * i + 1])) + "/" +
               std::to_string(s.column_map[3 * i + 2]) + "|";
      return out;
    };
    std::vector<std::string> want;
    for (const auto &[name, city] : rows) {
      auto values = [](const std::string &v) { return std::to_string(1 + std::count(v.begin(), v.end(), '\xFD')); };
      want.push_back(name + "/" + values(name) + "|" + city + "/" + values(city) + "|");
    }
    for (int round = 0; round < 2; ++round) {
      Cursor c;
      open(c, "SELECT NAME, CITY FROM CUST WHERE AGE = 7;");
      std::vector<std::string> got;
      int r;
      while ((r = StmtFetch(&c.s)) == 0 || r == -8)
        if (r == 0) {
          ASSERT_EQ(c.s.column_map_count, 2);
          EXPECT_EQ(c.s.row.length, static_cast<int32_t>(std::strlen(reinterpret_cast<const char *>(c.s.row.data))));
          got.push_back(mapped(c.s));
        }
      EXPECT_EQ(r, -1);
      EXPECT_EQ(sorted(got), sorted(want)) << round;
    }
  });
}

// A lone condition on one table's column, which the scan answers from each
// record as it is read, gives the rows that the unoptimized form (the
// general criteria walk over each row) gives: numbers and texts of every
// shape, nulls, values with marks, an output column that the condition
// also reads, markers bound again, across many groups of the file.
TEST(StatementExecute, ALoneConditionAnsweredAtTheScanGivesTheRowsOfTheGeneralWalk) {
  in_statements([](const QueryFixture &) {
    const std::vector<std::string> ages = {"7",  "007", "7.0", "-7", "",    kNull, "abc", "1234567890", "70",
                                           "5" + kVM + "9",    "19", "20",  "21",  "0",   "7.5", "-2", " 7"};
    const std::vector<std::string> cities = {"OSLO", "oslo", "BERGEN", "", kNull, "OSLOX", "B" + kVM + "C", "TROMSO"};
    fdesc fd{};
    ASSERT_EQ(DBopenfile(&fd, 0, "", 4, "CUST"), 0);
    int status = 0;
    for (int i = 0; i < 240; ++i) {
      // Names of 0 to 12 bytes move the later fields across 8-byte words.
      const std::string record = std::string(static_cast<size_t>(i % 13), 'N') + kFM + cities[i % cities.size()] +
                                 kFM + kFM + kFM + ages[i % ages.size()];
      EXPECT_EQ(DBwrite(&fd, str("R" + std::to_string(i)), str(record), 0, &status), 0);
    }
    DBclose(&fd);
    const std::vector<std::string> conditions = {
        "AGE = 7",         "AGE > 20",       "AGE <> 19",       "AGE <= 7.5",   "AGE < -2",    "AGE >= 0",
        "CITY = 'OSLO'",   "CITY > 'BERGEN'", "CITY <> 'OSLO'", "CITY < 'C'",   "NAME = 'NNN'", "NAME > ''",
        "AGE = 1234567890",
    };
    auto rows_of = [](const std::string &text, bool restricted) {
      Cursor c;
      execute_text(c, text);
      EXPECT_EQ(c.s.compiled->tables->restriction != nullptr, restricted) << text;
      int last = 0;
      std::vector<std::string> rows = fetch_rows(c.s, &last);
      EXPECT_EQ(last, -1) << text;
      return sorted(rows);
    };
    size_t total = 0;
    for (const std::string &condition : conditions)
      for (const char *columns : {"@ID", "@ID, AGE, CITY"}) {
        const std::string text = std::string("SELECT ") + columns + " FROM CUST WHERE " + condition;
        const std::vector<std::string> tested = rows_of(text + ";", true);
        EXPECT_EQ(tested, rows_of(text + " NOOPTIMIZE;", false)) << text;
        total += tested.size();
      }
    EXPECT_GT(total, 400u);
    // A marker bound again between executions.
    Cursor c, walked;
    ASSERT_EQ(prepare(&c.s, "SELECT @ID FROM CUST WHERE AGE > ?;"), 0);
    ASSERT_EQ(prepare(&walked.s, "SELECT @ID FROM CUST WHERE AGE > ? NOOPTIMIZE;"), 0);
    for (const char *value : {"20", "-8", "7", "0", "7.25"}) {
      for (Cursor *k : {&c, &walked}) {
        ASSERT_EQ(StmtBind(&k->s, 1, str(value)), 0);
        ASSERT_EQ(StmtExecute(&k->s), 0) << value;
      }
      EXPECT_NE(c.s.compiled->tables->restriction, nullptr);
      int last = 0;
      const std::vector<std::string> tested = sorted(fetch_rows(c.s, &last));
      EXPECT_EQ(tested, sorted(fetch_rows(walked.s, &last))) << value;
      EXPECT_FALSE(tested.empty()) << value;
    }
  });
}
