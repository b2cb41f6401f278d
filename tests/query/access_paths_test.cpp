// The row fetch's access paths through the row loop over a small file FIX
// (A1 alpha, B2 beta, C3 gamma): ids typed at the prompt (A), the primary's
// own row (D), a trigger's new and old rows (N, O), the values of a
// multivalued join key (T), the two sides of a sort/merge join read from
// their work lists (P, M). Each case gives the rows the path yields, in
// order. Also the INQUIRING plan, and a result list saved under its name
// and read back with GET.LIST.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "../../command/verb_handlers.h"
#include "../runtime/engine_account.h"
#include "list_and_scan_ids.h"
#include "velmora/dbwrite.h"
#include "velmora/errlayer.h"
#include "velmora/message_numbers.h"
#include "velmora/query_engine.h"
#include "velmora/query_optimizer.h"
#include "velmora/query_parser.h"
#include "velmora/query_rows.h"
#include "velmora/select.h"
#include "velmora/terminal_input.h"


using namespace velmora::test;
using rt_engine::str;

namespace {

std::string text(STR s) {
  return std::string(reinterpret_cast<const char *>(s.data), static_cast<size_t>(s.length > 0 ? s.length : 0));
}

// The trigger call the N and O paths read: none unless a case sets it.
bool g_trigger_running = false;

void make_fix(const TempDir &acct) {
  rt_engine::make_account(acct, {"FIX"});
  rt_engine::write_records("FIX", {{"A1", "alpha"}, {"B2", "beta"}, {"C3", "gamma"}});
}

// A block over FIX with one or two table references.
struct Block {
  fdesc fd{}, fd2{};
  tableref outer{}, inner{};
  sellist out{};
  queryblock *q;
  explicit Block(bool join) {
    q = NewQueryBlock(nullptr);
    Curstmt = Curqblock = q;
    q->header->kind = STMT_SELECT;
    EXPECT_EQ(DBopenfile(&fd, 0, "", 3, "FIX"), 0);
    outer.fd = &fd;
    q->tables = &outer;
    q->table_count = 1;
    if (join) {
      EXPECT_EQ(DBopenfile(&fd2, 0, "", 3, "FIX"), 0);
      inner.fd = &fd2;
      inner.join_parent = &outer;
      outer.next = &inner;
      q->table_count = 2;
    }
    SELinit(&out);
    SELmake(&out, 0);
    Outselptr = &out;
    StmtRecordCount = 0;
  }
  ~Block() {
    velmora::query::release_row_state(q);
    FreePlanList(q->plan);
    q->plan = nullptr;
    q->tables = nullptr;
    FreeStmtContext(q);
    Curstmt = Curqblock = nullptr;
    Outselptr = nullptr;
    SELclose(&out);
    DBclose(&fd);
    if (fd2.fd_type != 0) DBclose(&fd2);
  }
  // The ids the run put in the output list.
  std::vector<std::string> ids() {
    return qtest::ids_of(&out);
  }
  // A join's rows, as (outer key, inner key) pairs, taken through the
  // row loop's fetch of the nested sources.
  std::vector<std::pair<std::string, std::string>> pairs() {
    rowsource src[2]{};
    src[0].table = &outer;
    src[0].inner = &src[1];
    src[1].table = &inner;
    std::vector<std::pair<std::string, std::string>> got;
    int r;
    while ((r = NextQualifiedRow(q, &src[0])) == 0) {
      got.emplace_back(text(outer.row_key), text(inner.row_key));
      if (got.size() > 50) break;
    }
    EXPECT_EQ(r, -1);
    return got;
  }
};

// A work list in memory: lines "join value, field mark, id".
struct WorkList {
  sellist list{};
  mergecursor cursor{};
  explicit WorkList(const std::vector<std::pair<std::string, std::string>> &lines) {
    SELinit(&list);
    std::string bytes;
    for (const auto &[value, id] : lines)
      bytes += value + "\xFE" + id + "\n";
    list.sl_buf = static_cast<unsigned char *>(KQmalloc(bytes.size() + 1));
    std::memcpy(list.sl_buf, bytes.data(), bytes.size());
    list.sl_used = static_cast<int32_t>(bytes.size());
    cursor.work = &list;
  }
  ~WorkList() {
    KQfree(cursor.line.data);
    KQfree(list.sl_buf);
    list.sl_buf = nullptr;
  }
};

// Literal leaf holding a value, as a join expression; the texts live as
// long as the test program.
std::deque<std::string> g_texts;
exprnode literal(const std::string &value) {
  g_texts.push_back(value);
  const std::string &kept = g_texts.back();
  exprnode e{};
  e.node_class = EXPR_CLASS_LEAF;
  e.kind = EXPR_LITERAL;
  e.node_type = EXPR_TYPE_VALUE;
  e.value = str(kept);
  return e;
}

using Ids = std::vector<std::string>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

} // namespace

// The trigger call in progress, as the trigger layer reports it.
extern "C" int TriggerRowImage(int which, STR *key, STR *record) {
  if (!g_trigger_running) return -1;
  static std::string k = "B2", new_rec = "beta (new)", old_rec = "beta";
  *key = str(k);
  *record = str(which == 'N' ? new_rec : old_rec);
  return 0;
}

// Paths that read one table, each run to its end by qengine as a SELECT.
TEST(AccessPaths, EachSingleTablePathYieldsItsRowsInOrder) {
  rt_engine::in_engine([] {
    TempDir acct;
    make_fix(acct);
    WorkList outer_list({{"apple", "C3"}, {"berry", "GONE"}, {"cherry", "A1"}});
    struct Case {
      const char *name;
      int path;
      std::vector<std::string> typed; // DATA lines for the prompt
      bool trigger;
      Ids rows;
      std::string record; // the record of the last row, when checked
    };
    const std::vector<Case> cases = {
        // Typed ids: one not on file is reported and asked again; the empty
        // answer ends the rows.
        {"typed ids", ACCESS_INQUIRING, {"C3", "ZZ", "A1", ""}, false, {"C3", "A1"}, ""},
        {"typed, none", ACCESS_INQUIRING, {""}, false, {}, ""},
        {"trigger new row", ACCESS_TRIGGER_NEW, {}, true, {"B2"}, "beta (new)"},
        {"trigger old row", ACCESS_TRIGGER_OLD, {}, true, {"B2"}, "beta"},
        {"no trigger running", ACCESS_TRIGGER_NEW, {}, false, {}, ""},
        // The outer side of a merge: the list's order, a gone record passed
        // over.
        {"merge primary", ACCESS_MERGE_PRIMARY, {}, false, {"C3", "A1"}, ""},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      DATAclear();
      for (const std::string &line : c.typed)
        DATAadd(static_cast<int>(line.size()), reinterpret_cast<const unsigned char *>(line.data()));
      g_trigger_running = c.trigger;
      outer_list.cursor.start = 0;
      Block b(false);
      b.outer.access = static_cast<int16_t>(c.path);
      b.outer.merge_cursor = &outer_list.cursor;
      EXPECT_EQ(qengine(b.q), 0);
      EXPECT_EQ(b.ids(), c.rows);
      if (!c.record.empty()) {
        // The row's record, fetched again from a fresh start.
        rowsource src{};
        src.table = &b.outer;
        ASSERT_EQ(NextQualifiedRow(b.q, &src), 0);
        EXPECT_EQ(text(b.outer.row_record), c.record);
        EXPECT_EQ(NextQualifiedRow(b.q, &src), -1);
      }
      if (c.path == ACCESS_INQUIRING && c.rows.size() == 2) {
        EXPECT_EQ(last_msgno(), KQMSG_TYPED_ID_NOT_FOUND);
      }
      b.outer.merge_cursor = nullptr;
    }
    g_trigger_running = false;
  });
}

// An id typed with more parts than the table's key is refused and asked
// again.
TEST(AccessPaths, ATypedIdWithTooManyKeyPartsIsAskedAgain) {
  rt_engine::in_engine([] {
    TempDir acct;
    make_fix(acct);
    DATAclear();
    for (const std::string line : {"A1\xFB" "x\xFB" "y", "B2", ""})
      DATAadd(static_cast<int>(line.size()), reinterpret_cast<const unsigned char *>(line.data()));
    Block b(false);
    b.outer.access = ACCESS_INQUIRING;
    b.outer.key_parts = 2;
    EXPECT_EQ(qengine(b.q), 0);
    EXPECT_EQ(last_msgno(), KQMSG_TOO_MANY_KEY_PARTS);
    EXPECT_EQ(b.ids(), Ids{"B2"});
  });
}

// Paths that read the inner side of a join, for each row of the outer.
TEST(AccessPaths, EachJoinPathYieldsItsRowsInOrder) {
  rt_engine::in_engine([] {
    TempDir acct;
    make_fix(acct);

    // D: the primary's own row, once per outer row, in the scan's order.
    {
      Block b(true);
      b.outer.access = ACCESS_SCAN;
      b.inner.access = ACCESS_PRIMARY_ROW;
      const Pairs got = b.pairs();
      ASSERT_EQ(got.size(), 3u);
      for (const auto &[o, i] : got)
        EXPECT_EQ(o, i);
    }

    // T: each value of the outer's key once, ascending; a value that names
    // no record passed over.
    {
      Block b(true);
      exprnode one = literal("A1"), two = literal("B2");
      one.next_item = &two;
      b.outer.access = ACCESS_EXPLICIT;
      b.outer.keys = &one;
      b.inner.access = JOIN_HASHED;
      exprnode key = literal("C3\xFD" "A1\xFD" "Z9\xFD" "C3");
      b.q->plan = static_cast<planstep *>(KQcalloc(1, sizeof(planstep)));
      b.q->plan->kind = JOIN_HASHED;
      b.q->plan->primary = &b.outer;
      b.q->plan->table = &b.inner;
      b.q->plan->primary_expr = nullptr;
      planstep *s = b.q->plan;
      s->primary_expr = &key;
      EXPECT_EQ(b.pairs(), (Pairs{{"A1", "A1"}, {"A1", "C3"}, {"B2", "A1"}, {"B2", "C3"}}));
      s->primary_expr = nullptr; // not the step's to free
      b.outer.keys = nullptr;
    }

    // P and M: the inner lines of equal join value for each outer line;
    // lower inner lines are passed over for good, a repeated outer value
    // meets its lines again.
    {
      WorkList outer_list({{"1", "A1"}, {"2", "B2"}, {"2", "C3"}, {"4", "A1"}});
      WorkList inner_list({{"0", "B2"}, {"2", "A1"}, {"2", "C3"}, {"3", "B2"}, {"4", "B2"}, {"5", "GONE"}});
      Block b(true);
      b.outer.access = ACCESS_MERGE_PRIMARY;
      b.outer.merge_cursor = &outer_list.cursor;
      b.inner.access = ACCESS_MERGE_SECONDARY;
      b.inner.merge_cursor = &inner_list.cursor;
      EXPECT_EQ(b.pairs(), (Pairs{{"B2", "A1"}, {"B2", "C3"}, {"C3", "A1"}, {"C3", "C3"}, {"A1", "B2"}}));
      b.outer.merge_cursor = b.inner.merge_cursor = nullptr;
    }
  });
}

// The driver of an INQUIRING table is read by typed ids, whatever else
// it names; EXPLAIN says so.
TEST(AccessPaths, AnInquiringTableIsPlannedForTypedIds) {
  rt_engine::in_engine([] {
    TempDir acct;
    make_fix(acct);
    Block b(false);
    exprnode one = literal("A1");
    b.outer.keys = &one;
    b.outer.inquire = 1;
    AddDriverStep(b.q);
    EXPECT_EQ(b.outer.access, ACCESS_INQUIRING);
    b.outer.keys = nullptr;
  });
}

// A result list saved under its name is read back by GET.LIST; a name
// with blanks stays one name.
TEST(AccessPaths, AResultListIsSavedUnderItsName) {
  rt_engine::in_engine([] {
    TempDir acct;
    make_fix(acct);
    for (const std::string name : {"BEST", "my list"}) {
      SCOPED_TRACE(name);
      sellist &zero = Select[0];
      SELclose(&zero);
      ASSERT_EQ(SELmake(&zero, 0), 0);
      for (const std::string id : {"C3", "A1"})
        SELadd(&zero, static_cast<int32_t>(id.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(id.data())));
      ASSERT_EQ(SELactivate(&zero, nullptr), 0);
      EXPECT_EQ(SaveResultList(nullptr, str(name)), 0);
      EXPECT_EQ(Select[0].sl_state, SEL_EMPTY) << "the verb hands the list over";
      const std::string get = "GET.LIST \"" + name + "\"";
      velmora::command::SentenceWords words(str(get));
      EXPECT_EQ(velmora::command::verb_get_list(words), 2);
      Ids got;
      for (;;) {
        int32_t status = 0;
        STR id = readnext(&Select[0], nullptr, nullptr, nullptr, &status, nullptr, nullptr);
        if (status != 0) {
          KQfree(id.data);
          break;
        }
        got.push_back(text(id));
        KQfree(id.data);
      }
      EXPECT_EQ(got, (Ids{"C3", "A1"}));
    }
  });
}

// A retry after a lock abort (state 8) reads the current row again; a row
// deleted since ends a key-values path.
TEST(AccessPaths, ARetryReadsTheCurrentRowAgain) {
  rt_engine::in_engine([] {
    TempDir acct;
    make_fix(acct);
    Block b(false);
    exprnode key = literal("C3\xFD" "B2");
    b.q->plan = static_cast<planstep *>(KQcalloc(1, sizeof(planstep)));
    b.q->plan->kind = JOIN_HASHED;
    b.q->plan->table = &b.outer;
    b.q->plan->primary_expr = &key;
    b.outer.access = JOIN_HASHED;
    rowsource src{};
    src.table = &b.outer;
    ASSERT_EQ(GetNextRow(b.q, &src), 0);
    EXPECT_EQ(text(b.outer.row_key), "B2");
    src.state = RS_RETRY;
    ASSERT_EQ(GetNextRow(b.q, &src), 0);
    EXPECT_EQ(text(b.outer.row_key), "B2");
    EXPECT_EQ(text(b.outer.row_record), "beta");
    ASSERT_EQ(GetNextRow(b.q, &src), 0);
    EXPECT_EQ(text(b.outer.row_key), "C3");
    // C3 goes; the retry finds it gone and the path ends.
    ASSERT_GE(DBdelete(&b.fd, str("C3"), 0), 0);
    src.state = RS_RETRY;
    EXPECT_EQ(GetNextRow(b.q, &src), -1);
    b.q->plan->primary_expr = nullptr;
  });
}
