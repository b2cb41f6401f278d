// The statement driver through RunStatement, with this program's parser
// playing a script: what a failure leaves behind (nothing), the nesting
// rule, the statement layer's prepare, the counters after a statement, the
// parse messages, the default key columns, the TRANS caches while a
// statement runs, the statement's own transaction and the target of an
// association-row change.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "../platform/engine_child.h"
#include "../runtime/engine_account.h"
#include "velmora/atvar.h"
#include "velmora/dbread.h"
#include "velmora/errlayer.h"
#include "velmora/expbuf.h"
#include "velmora/fileheader.h"
#include "velmora/kqsignal.h"
#include "velmora/le_coding.h"
#include "velmora/query_columns.h"
#include "velmora/query_driver.h"
#include "velmora/query_engine.h"
#include "velmora/query_parser.h"
#include "velmora/query_state.h"
#include "velmora/sica.h"
#include "velmora/vdesc.h"

using namespace velmora::test;
using rt_engine::str;

namespace {

// The parser's script for the next statements; none: refuse.
std::function<int()> g_script;
// The statement's own transaction: whether one is begun, and what its
// commit answers.
bool g_own_tx = false;
int g_commit_result = 0;

} // namespace

extern "C" int yyparse(void) {
  if (!g_script) {
    warning(KQMSG_NOT_SUPPORTED, "TEST");
    return 1;
  }
  return g_script();
}

extern "C" int DMLBeginStatementTx(queryblock *stmt) {
  stmt->header->tx_started = g_own_tx ? 1 : 0;
  return 0;
}

extern "C" int DMLEndStatementTx(queryblock *stmt, int commit) {
  const bool owned = stmt->header->tx_started != 0;
  stmt->header->tx_started = 0;
  return owned && commit ? g_commit_result : 0;
}

namespace {

// A counter's or @SELECTED's number (they hold doubles); NaN otherwise.
double number(const vdesc *v) {
  return v->type == VD_DOUBLE ? v->w0.dval : std::nan("");
}

int run(const std::string &sentence, sqlstmt *stmt = nullptr, int flags = RUN_FROM_COMMAND) {
  return RunStatement(str("LIST"), str(sentence), str(sentence), 0, stmt, flags);
}

int layer_depth() {
  int n = 0;
  for (layer *l = layer_head(); l != nullptr; l = l->next)
    ++n;
  return n;
}

// A session of its own: an attached engine whose home holds the message
// file, warnings only recorded.
void in_session(const std::function<void(const TestHome &)> &body) {
  const int rc = run_in_child([&] {
    AttachedEngine eng;
    if (!eng.ok()) return 2;
    std::filesystem::copy(std::string(VELMORA_SOURCE_DIR) + "/platform/SYS.MESSAGE",
                          eng.home().home() + "/SYS.MESSAGE", std::filesystem::copy_options::recursive);
    Warnmode = 1;
    body(eng.home());
    transclear();
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(rc, 0) << "the test body failed in its process (see above)";
}

// Script steps.
int raise(int msgno) {
  fatal(msgno);
  return 0;
}
// The quiet ends of a sentence unwind without a message.
int quit(int msgno) {
  fatal_error(msgno);
}

int sql_select() {
  SQLmode = 1;
  Curstmt->header->kind = STMT_LIST;
  return 0;
}

TEST(StatementDriver, FailuresLeaveNothingHeld) {
  in_session([](const TestHome &) {
    struct Case {
      const char *what;
      std::function<int()> script;
      int expected;       // RunStatement's result
      int reaches_caller; // the number the caller's layer receives, 0 none
    } cases[] = {
        {"a refused parse", nullptr, -1, 0},
        {"a fatal error in the parse", [] { return raise(KQMSG_LIST_FAILED); }, -1, 0},
        {"the user quit", [] { return quit(KQMSG_ABANDON); }, -1, 0},
        {"the sentence aborted", [] { return quit(KQMSG_ABORT_SENTENCE); }, 0, KQMSG_ABORT_SENTENCE},
        {"a listing without columns",
         [] {
           Curstmt->header->kind = STMT_LIST;
           return 0;
         },
         -1, 0},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      g_script = c.script;
      const int critical = Icritical;
      const int depth = layer_depth();
      const int level = velmora::expbuf_stats().level;
      int result = 0;
      const int caught = velmora::catch_fatal(LAYER_VERB, [&] { result = run("LIST VOC"); });
      EXPECT_EQ(caught, c.reaches_caller);
      if (!c.reaches_caller) {
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(number(&ATvar[AT_SELECTED]), -1);
      }
      EXPECT_EQ(Icritical, critical);
      EXPECT_EQ(layer_depth(), depth);
      EXPECT_EQ(velmora::expbuf_stats().level, level);
      EXPECT_EQ(Curstmt, nullptr);
      EXPECT_EQ(trans_caching, 0);
    }
    g_script = nullptr;
  });
}

TEST(StatementDriver, NestingPrepareAndSentencesThroughTheStatementLayer) {
  in_session([](const TestHome &) {
    // A second sentence while one is current (and is no CALL) is fatal to
    // the caller; the current one stays as it is.
    queryblock *outer = nullptr;
    int inner_caught = 0;
    g_script = [&] {
      outer = Curstmt;
      inner_caught = velmora::catch_fatal(LAYER_VERB, [] { run("COUNT VOC"); });
      EXPECT_EQ(Curstmt, outer);
      EXPECT_EQ(Curstmt->header->text.length, 8);
      return 1;
    };
    EXPECT_EQ(run("LIST VOC"), -1);
    EXPECT_EQ(inner_caught, KQMSG_STATEMENT_CURRENT);

    // The statement layer prepares an SQL statement: 0, the compiled
    // statement left in its record and nothing run.
    sqlstmt stmt{};
    g_script = sql_select;
    EXPECT_EQ(run("SELECT * FROM VOC;", &stmt, 4), 0);
    ASSERT_NE(stmt.compiled, nullptr);
    EXPECT_EQ(stmt.compiled->header->kind, STMT_LIST);
    EXPECT_EQ(stmt.compiled->stmt, &stmt);
    StmtRelease(stmt.compiled, 1);
    Curstmt = Curqblock = nullptr;

    // A query-language sentence through the statement layer is refused.
    sqlstmt ql{};
    g_script = [] { return 0; };
    EXPECT_EQ(run("LIST VOC", &ql, 4), -1);
    EXPECT_EQ(last_msgno(), KQMSG_QUERY_THROUGH_SQL);
    EXPECT_EQ(number(&ATvar[AT_SELECTED]), -1);
    EXPECT_EQ(Curstmt, nullptr);
    g_script = nullptr;
  });
}

TEST(StatementDriver, CountersAndTheOwnTransactionAfterAStatement) {
  in_session([](const TestHome &) {
    // Whatever the statement left in the counters, they read @NB 0, @ND 1,
    // @NI 0, @NV 1 and @NS 0 afterwards.
    g_script = [] {
      for (vdesc *v : {velmora::query_counter_nb(), velmora::query_counter_nd(), velmora::query_counter_ni(),
                       velmora::query_counter_nv(), velmora::query_counter_ns()}) {
        rel_var(v);
        num_store(7, v);
      }
      Curstmt->header->kind = STMT_COUNT;
      return 0;
    };
    EXPECT_EQ(run("COUNT VOC"), 0);
    EXPECT_EQ(number(&ATvar[AT_SELECTED]), 0);
    EXPECT_EQ(number(velmora::query_counter_nb()), 0);
    EXPECT_EQ(number(velmora::query_counter_nd()), 1);
    EXPECT_EQ(number(velmora::query_counter_ni()), 0);
    EXPECT_EQ(number(velmora::query_counter_nv()), 1);
    EXPECT_EQ(number(velmora::query_counter_ns()), 0);

    // An SQL DELETE whose own transaction does not commit reports no rows
    // and fails; one that commits reports its rows.
    g_own_tx = true;
    g_script = [] {
      SQLmode = 1;
      Curstmt->header->kind = STMT_DELETE;
      Curstmt->header->rows = 3;
      return 0;
    };
    g_commit_result = 1;
    EXPECT_EQ(run("DELETE FROM T;"), -1);
    EXPECT_EQ(number(&ATvar[AT_SELECTED]), -1);
    g_commit_result = 0;
    EXPECT_EQ(run("DELETE FROM T;"), 0);
    EXPECT_EQ(last_msgno(), KQMSG_ROWS_DELETED);
    g_own_tx = false;
    g_script = nullptr;
  });
}

TEST(StatementDriver, TokenClassesMissingAWordStopTheFirstParse) {
  in_session([](const TestHome &home) {
    std::string eleven;
    for (int i = 0; i < 11; ++i)
      eleven += "word" + std::to_string(i) + "\n";
    home.write_home_file("SYS.MESSAGE/010248", eleven + "\n");
    velmora::query::forget_parse_messages();
    velmora::query::ParserReady = 0;
    bool parsed = false;
    g_script = [&] {
      parsed = true;
      return 0;
    };
    // Under the driver's own layer the sentence fails; through the
    // statement layer, which has none of its own, the fatal error reaches
    // the caller. Either way no statement stays current.
    EXPECT_EQ(run("LIST VOC"), -1);
    EXPECT_EQ(last_msgno(), KQMSG_MESSAGE_NAMES);
    EXPECT_EQ(Curstmt, nullptr);
    sqlstmt stmt{};
    EXPECT_EQ(velmora::catch_fatal(LAYER_VERB, [&] { run("SELECT A FROM T;", &stmt, 4); }), KQMSG_MESSAGE_NAMES);
    EXPECT_EQ(Curstmt, nullptr);
    EXPECT_EQ(stmt.compiled, nullptr);
    EXPECT_FALSE(parsed);
    g_script = nullptr;
  });
}

TEST(StatementDriver, DefaultKeyColumnsComeFromTheKeyPhrase) {
  in_session([](const TestHome &) {
    TempDir acct;
    rt_engine::make_account(acct, {"CUST", "PLAIN"});
    rt_engine::write_records("CUST",
                             {{"@KEY", "PH^NAME CITY NOTE"}, {"NAME", "D^1"}, {"CITY", "D^2"}, {"NOTE", "X^3"}},
                             "DICT");
    struct Case {
      const char *file;
      std::vector<std::string> columns;
      int key_columns;
    } cases[] = {{"CUST", {"NAME", "CITY"}, 2}, {"PLAIN", {"@ID"}, 0}};
    for (const Case &c : cases) {
      SCOPED_TRACE(c.file);
      fdesc dict{};
      ASSERT_EQ(DBopenfile(&dict, 4, "DICT", static_cast<int>(std::strlen(c.file)), c.file), 0);
      std::vector<std::string> got;
      int keys = -1;
      g_script = [&] {
        tableref t{};
        t.dict = &dict;
        Curstmt->tables = &t;
        DefaultKeyColumns(1);
        for (outcol *o = Curstmt->outcols; o != nullptr; o = o->next)
          got.emplace_back(reinterpret_cast<const char *>(o->ref->name.data), o->ref->name.length);
        keys = Curstmt->header->key_columns;
        // The table lives on this stack: its columns go with it.
        FreeColumnList(static_cast<coldesc *>(t.columns));
        t.columns = nullptr;
        Curstmt->tables = nullptr;
        return 1;
      };
      run(std::string("LIST ") + c.file);
      EXPECT_EQ(got, c.columns);
      EXPECT_EQ(keys, c.key_columns);
      DBclose(&dict);
    }
    g_script = nullptr;
  });
}

TEST(StatementDriver, TranslationsStayCachedUntilTheStatementWrites) {
  in_session([](const TestHome &) {
    TempDir acct;
    rt_engine::make_account(acct, {"STATES"});
    rt_engine::write_records("STATES", {{"CA", "California"}});
    fdesc states{};
    ASSERT_EQ(DBopenfile(&states, 0, "", 6, "STATES"), 0);
    auto translate = [] {
      int st = 0;
      return rt_test::take(trans(&VOC, str("STATES"), str("CA"), 1, 0, nullptr, &st));
    };
    std::string first, cached, after_write;
    g_script = [&] {
      EXPECT_EQ(trans_caching, 1);
      first = translate();
      // A change behind the cache's back is not seen ...
      const std::string changed = "Changed";
      int st = 0;
      DBwrite(&states, str("CA"), str(changed), 0, &st);
      trans_flush_pending = 0;
      cached = translate();
      // ... but the statement's own write is.
      const std::string again = "Again";
      DBwrite(&states, str("CA"), str(again), 0, &st);
      after_write = translate();
      return 1;
    };
    run("LIST STATES");
    EXPECT_EQ(first, "California");
    EXPECT_EQ(cached, "California");
    EXPECT_EQ(after_write, "Again");
    EXPECT_EQ(trans_caching, 0);
    DBclose(&states);
    g_script = nullptr;
  });
}

TEST(StatementDriver, AThousandSentencesKeepTheCallersTextAndLeakNothing) {
  in_session([](const TestHome &) {
    int n = 0;
    g_script = [&] {
      ++n;
      auto *node = static_cast<prednode *>(KQmalloc(sizeof(prednode)));
      std::memset(node, 0, sizeof(prednode));
      PushPredTree(node);
      if (n % 3 == 0) fatal_error(KQMSG_LIST_FAILED);
      if (n % 3 == 1) return 1;
      FreePendingPredTrees();
      Curstmt->header->kind = STMT_CHECKSUM;
      return 0;
    };
    const std::string sentence = "COUNT VOC WITH A = 1";
    for (int i = 0; i < 1000; ++i) {
      STR text{static_cast<int32_t>(sentence.size()), static_cast<unsigned char *>(KQmalloc(sentence.size()))};
      std::memcpy(text.data, sentence.data(), sentence.size());
      RunStatement(str("COUNT"), text, text, 0, nullptr, RUN_FROM_COMMAND);
      ASSERT_EQ(std::string(reinterpret_cast<const char *>(text.data), sentence.size()), sentence);
      KQfree(text.data);
    }
    EXPECT_EQ(n, 1000);
    g_script = nullptr;
  });
}

} // namespace

namespace {

// Column references and expression nodes of one test, freed at its end.
struct Nodes {
  std::vector<colref *> refs;
  std::vector<STR> texts;
  ~Nodes() {
    for (colref *r : refs)
      KQfree(r);
  }
  colref *ref(const char *name, const char *assoc, bool multivalued) {
    auto *r = static_cast<colref *>(KQmalloc(sizeof(colref)));
    std::memset(r, 0, sizeof(colref));
    r->name = str_of(name);
    r->assoc = str_of(assoc);
    r->multivalued = multivalued ? 1 : 0;
    refs.push_back(r);
    return r;
  }
  static STR str_of(const char *s) {
    return STR{static_cast<int32_t>(std::strlen(s)), reinterpret_cast<unsigned char *>(const_cast<char *>(s))};
  }
};

std::vector<std::string> slots(const queryblock *b) {
  std::vector<std::string> out;
  for (int i = 0; i < b->assoc_count; ++i) {
    std::string s(reinterpret_cast<const char *>(b->assocs[i].name.data), b->assocs[i].name.length);
    int members = 0;
    for (const assocmember *m = b->assocs[i].members; m != nullptr; m = m->next)
      ++members;
    out.push_back(s + ":" + std::to_string(members));
  }
  return out;
}

TEST(StatementDriver, AssociationsAreRegisteredOnceWithTheirMembers) {
  in_session([](const TestHome &) {
    Curstmt = Curqblock = NewQueryBlock(nullptr);
    tableref table{};
    table.name = Nodes::str_of("ORDERS");
    Curstmt->tables = &table;
    Nodes n;
    colref *qty = n.ref("QTY", "LINES", true);
    colref *price = n.ref("PRICE", "LINES", true);
    colref *single = n.ref("NAME", "LINES", false);
    colref *own = n.ref("LINES", "LINES", true);
    colref *items = n.ref("ITEM", "ORDERS_ITEM", true);
    // Output columns and their chains: only the first entry of a chain.
    qty->next = single;
    RegisterAssociation(qty, 1, nullptr);
    RegisterAssociation(qty, 1, nullptr); // a member is not added twice
    RegisterAssociation(price, 1, nullptr);
    RegisterAssociation(own, 1, nullptr);
    // An UPDATE assignment to ITEM does not register its own association.
    assignment set{};
    set.column = n.ref("ITEM", "", false);
    RegisterAssociation(items, 1, &set);
    EXPECT_EQ(slots(Curstmt), (std::vector<std::string>{"LINES:2"}));
    // A WHERE tree: the multivalued comparison on the left of an AND.
    exprnode column{};
    column.kind = EXPR_COLUMN;
    column.ref = items;
    prednode leaf{};
    leaf.op = PRED_LEAF;
    leaf.compare = PRED_COMPARE_MULTI;
    leaf.operand1 = &column;
    prednode top{};
    top.op = 1;
    top.left = &leaf;
    RegisterPredicateAssociations(&top);
    EXPECT_EQ(slots(Curstmt), (std::vector<std::string>{"LINES:2", "ORDERS_ITEM:1"}));
    EXPECT_EQ(Curstmt->assoc_last, 1);
    Curstmt->tables = nullptr;
    FreeStmtContext(Curstmt);
    Curstmt = Curqblock = nullptr;
  });
}

// Association rows are inserted or updated only through an association of
// kind 0 or 1: a target whose association is ordered by a column (kind 2,
// or 3) refuses the statement with 950178 after its parse.
TEST(StatementDriver, AssociationRowsAreWrittenOnlyThroughAPlainAssociation) {
  in_session([](const TestHome &) {
    struct Case {
      int16_t statement;
      uint32_t kind;
    } cases[] = {{STMT_UPDATE, 2}, {STMT_UPDATE, 3}, {STMT_INSERT_VALUES, 2}, {STMT_INSERT_VALUES, 3}};
    for (const Case &c : cases) {
      SCOPED_TRACE(std::to_string(c.statement) + " of kind " + std::to_string(c.kind));
      g_script = [&] {
        SQLmode = 1;
        Curstmt->header->kind = c.statement;
        auto *t = static_cast<tableref *>(KQcalloc(1, sizeof(tableref)));
        t->assoc = static_cast<sicaassoc *>(KQcalloc(1, sizeof(sicaassoc)));
        t->assoc->flags = c.kind;
        Curstmt->tables = t;
        if (c.statement == STMT_INSERT_VALUES) Curstmt->insert_target = t;
        Curstmt->header->assoc_row_mark = -1;
        return 0;
      };
      EXPECT_EQ(run("UPDATE ORDERS_BOUGHT SET @ASSOC_ROW = 1;"), -1);
      EXPECT_EQ(last_msgno(), KQMSG_ASSOC_ROW_TARGET);
      EXPECT_EQ(Curstmt, nullptr);
    }
    g_script = nullptr;
  });
}

TEST(StatementDriver, PendingStacksAreBounded) {
  in_session([](const TestHome &) {
    auto node = [] {
      auto *e = static_cast<exprnode *>(KQmalloc(sizeof(exprnode)));
      std::memset(e, 0, sizeof(exprnode));
      return e;
    };
    for (int i = 0; i < 100; ++i)
      ASSERT_EQ(PushExprTree(node()), 0);
    // One more is refused (and freed); popping more than the stack holds
    // leaves it empty.
    EXPECT_EQ(PushExprTree(node()), 1);
    EXPECT_EQ(last_msgno(), KQMSG_PENDING_TREES_FULL);
    auto &stack = velmora::query::parser().PendingExprTrees;
    std::vector<exprnode *> held(stack.begin(), stack.end());
    PopExprTrees(150);
    EXPECT_TRUE(stack.empty());
    for (exprnode *e : held)
      FreeExprTree(e);
    ASSERT_EQ(PushExprTree(node()), 0);
    FreePendingExprTrees();
    EXPECT_TRUE(stack.empty());
  });
}

} // namespace

namespace {

// A table reference of the statement being compiled to a file of the
// current account, its file open; the release frees both.
tableref *table_of(const char *file) {
  auto *t = static_cast<tableref *>(KQcalloc(1, sizeof(tableref)));
  auto *fd = static_cast<fdesc *>(KQcalloc(1, sizeof(fdesc)));
  EXPECT_EQ(DBopenfile(fd, 0, "", static_cast<int>(std::strlen(file)), file), 0) << file;
  t->fd = fd;
  Curstmt->tables = t;
  Curstmt->table_count = 1;
  return t;
}

// The record-count statistic as the file's header holds it: the time, the
// flags and the count.
struct Statistic {
  int64_t time = 0, flags = 0, count = 0;
};
Statistic statistic_of(const char *file) {
  fdesc fd{};
  EXPECT_EQ(DBopenfile(&fd, 0, "", static_cast<int>(std::strlen(file)), file), 0);
  Statistic s;
  int64_t *out[3] = {&s.time, &s.flags, &s.count};
  for (int n = 81; n <= 83; ++n) {
    int off = 0, size = 0;
    EXPECT_EQ(filehdr_get_offsize(&fd, n, &off, &size, nullptr), 0);
    unsigned char b[8] = {};
    EXPECT_EQ(::pread(fd.fd_mf.mf_fd, b, static_cast<size_t>(size), off), size);
    *out[n - 81] = size == 8 ? static_cast<int64_t>(velmora::load_le64(b)) : velmora::load_le32(b);
  }
  DBclose(&fd);
  return s;
}

} // namespace

// COUNT of a whole file reads no record and keeps the count, its time and
// the counted flag in the file's header; over an active select list it
// counts the ids that name a record and reports each one that does not; a
// directory file keeps no statistic.
TEST(StatementDriver, CountTakesItsShortCutAndKeepsTheStatistic) {
  in_session([](const TestHome &) {
    TempDir acct;
    rt_engine::make_account(acct, {"CUST"});
    rt_engine::write_records("CUST", {{"1", "Ann"}, {"2", "Bob"}, {"3", "Cy"}, {"4", ""}});
    const int64_t before = static_cast<int64_t>(::time(nullptr));
    g_script = [] {
      Curstmt->header->kind = STMT_COUNT;
      table_of("CUST");
      return 0;
    };
    EXPECT_EQ(run("COUNT CUST"), 4);
    EXPECT_EQ(number(&ATvar[AT_SELECTED]), 4);
    const Statistic s = statistic_of("CUST");
    EXPECT_EQ(s.count, 4);
    EXPECT_EQ(s.flags, 0x20);
    EXPECT_GE(s.time, before);
    EXPECT_LE(s.time, static_cast<int64_t>(::time(nullptr)));

    // An active list naming two missing ids: the rest are counted, each
    // missing id is reported, and no statistic is written.
    ASSERT_EQ(SELstring(&Select[0], str("1\xFEGONE\xFE" "3\xFENOPE")), 0);
    g_script = [] {
      Curstmt->header->kind = STMT_COUNT;
      table_of("CUST")->list = &Select[0];
      velmora::query::parser().SlistUsed[0] = 1;
      return 0;
    };
    Warnmode = 0;
    {
      CaptureStdout out(acct.str() + "/out.txt");
      EXPECT_EQ(run("COUNT CUST"), 2);
      out.restore();
      const std::string text = out.text();
      EXPECT_NE(text.find("Record \"GONE\" not found."), std::string::npos) << text;
      EXPECT_NE(text.find("Record \"NOPE\" not found."), std::string::npos) << text;
      EXPECT_EQ(text.find("Record \"1\""), std::string::npos) << text;
    }
    Warnmode = 1;
    EXPECT_EQ(statistic_of("CUST").time, s.time);

    // A directory file: counted, no statistic.
    for (const char *name : {"a", "b"})
      acct.write(std::string("DIRF/") + name, "x");
    int st = 0;
    const std::string pointer = "F\xFE" "DIRF\xFE" "D_CUST";
    ASSERT_EQ(DBwrite(&VOC, str("DIRF"), str(pointer), 0, &st), 0);
    g_script = [] {
      Curstmt->header->kind = STMT_COUNT;
      tableref *t = table_of("DIRF");
      EXPECT_TRUE(t->fd->fd_type == FT_DIRECTORY || t->fd->fd_type == FT_DIRECTORY_OS);
      return 0;
    };
    EXPECT_EQ(run("COUNT DIRF"), 2);
    g_script = nullptr;
  });
}
