// Grouped SQL queries prepared and freed through the statement layer, as a
// client prepares them, over the fixture account's ORDERS table: the GROUP
// BY keys, HAVING, the grouped flags of the statement record and the block's
// DISTINCT mark survive the prepare; each refusal of the grouping checks
// fails the prepare with its message; every statement frees (the sanitizer
// build finds what a free leaves behind).
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "query_account.h"
#include "statement_cursor.h"
#include "velmora/dbwrite.h"
#include "velmora/message_numbers.h"
#include "velmora/service.h"
#include "velmora/sql_statement.h"

using namespace qtest;

namespace {

// The shipped keywords and verbs in the fixture's VOC, and the messages.
template <class F> void with_keywords(F body) {
  in_account([&](const QueryFixture &f) {
    install_shipped_verbs_and_messages();
    body(f);
  });
}

int count(const outcol *c) {
  int n = 0;
  for (; c != nullptr; c = c->next) ++n;
  return n;
}

} // namespace

TEST(GroupedPrepare, GroupsHavingAndDistinctSurviveThePrepare) {
  with_keywords([](const QueryFixture &) {
    Cursor c;
    int r = 0;
    auto w = warned([&] {
      r = prepare(&c.s, "SELECT CUSTNO, CLERK, COUNT(*), SUM(SEQ) FROM ORDERS GROUP BY CUSTNO, CLERK "
                        "HAVING COUNT(*) > 1 ORDER BY 3 DESC;");
    });
    ASSERT_EQ(r, 0) << ::testing::PrintToString(w);
    queryblock *b = c.s.compiled;
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(count(b->groupby), 2);
    EXPECT_NE(b->having, nullptr);
    EXPECT_EQ(b->grouping, 0); // a real GROUP BY, not the single group
    EXPECT_EQ(c.s.flags & 0xC000u, 0xC000u);

    Cursor single;
    w = warned([&] { r = prepare(&single.s, "SELECT COUNT(*), MAX(CLERK), AVG(SEQ) FROM ORDERS;"); });
    ASSERT_EQ(r, 0) << ::testing::PrintToString(w);
    EXPECT_EQ(single.s.compiled->grouping, 1); // the whole result is one group

    Cursor distinct;
    w = warned([&] { r = prepare(&distinct.s, "SELECT DISTINCT CLERK FROM ORDERS;"); });
    ASSERT_EQ(r, 0) << ::testing::PrintToString(w);
    EXPECT_EQ(distinct.s.compiled->distinct, 1);
  });
}

TEST(GroupedPrepare, RefusalsGiveTheirMessages) {
  with_keywords([](const QueryFixture &) {
    struct {
      const char *text;
      int msgno;
    } const refused[] = {
        {"SELECT CLERK, COUNT(*) FROM ORDERS;", KQMSG_SET_FUNCTION_MIX},
        {"SELECT CLERK, CUSTNO FROM ORDERS GROUP BY CUSTNO;", KQMSG_COLUMN_NOT_GROUPED},
        {"SELECT CUSTNO, COUNT(*) FROM ORDERS GROUP BY CUSTNO HAVING CLERK = 'x';", KQMSG_COLUMN_NOT_GROUPED},
        {"SELECT CUSTNO FROM ORDERS GROUP BY CUSTNO ORDER BY CLERK;", KQMSG_COLUMN_NOT_GROUPED},
        {"SELECT * FROM ORDERS GROUP BY CUSTNO;", KQMSG_GROUP_BY_SELECT_ALL},
        {"SELECT COUNT(ITEM) FROM ORDERS GROUP BY ITEM;", KQMSG_GROUP_BY_MULTIVALUED},
        {"SELECT MAX(COUNT(*)) FROM ORDERS;", KQMSG_NESTED_SET_FUNCTIONS},
        {"SELECT CUSTNO FROM ORDERS WHERE SUM(SEQ) > 1;", KQMSG_SET_FUNCTION_IN_WHERE},
        {"SELECT DISTINCT CUSTNO, COUNT(DISTINCT CLERK) FROM ORDERS GROUP BY CUSTNO;", KQMSG_DISTINCT_TWICE},
    };
    for (const auto &t : refused) {
      Cursor c;
      int r = 0;
      const auto w = warned([&] { r = prepare(&c.s, t.text); });
      EXPECT_NE(r, 0) << t.text;
      ASSERT_FALSE(w.empty()) << t.text;
      EXPECT_EQ(w.front(), t.msgno) << t.text << " " << ::testing::PrintToString(w);
    }
  });
}
