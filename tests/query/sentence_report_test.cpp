// The set-up and layout of query-language listings over the fixture
// account: ReportLayout's choice between the columnar and the vertical
// form, its spacing, widths and headings; the heading text helpers; break
// options; qcomp's locale compare hook; default columns and list targets;
// the index short cut. (Whole sentences, with their sort records and
// endings, run through kqsh: tests/e2e/query_select_session.)
#include <filesystem>
#include <sstream>
#include <vector>

#include "../../query/sentence/sentence_internal.h"
#include "query_account.h"
#include "unique_index.h"
#include "velmora/dbwrite.h"
#include "velmora/nlslocale.h"
#include "velmora/nlstext.h"
#include "velmora/print.h"
#include "velmora/query_driver.h"
#include "velmora/query_parser.h"
#include "velmora/report_layout.h"
#include "velmora/select.h"
#include "velmora/service.h"
#include "velmora/terminal_input.h"

using namespace qtest;

namespace {

// The print channels, as a session starts them.
void print_channels() {
  // Channel 0 has no pchan until Pinit has run, so the check makes repeated calls harmless and
  // lets each test run alone or after the others.
  if (Pctrl[0].pchan == nullptr) Pinit();
}

struct Entry {
  std::string id;
  int32_t value;
};

// The entries of a readable list, read to its end.
std::vector<Entry> read_list(sellist *l) {
  // Loops until readnext gives a nonzero status, so the list is used up afterwards: a second call
  // on it would not see the same entries.
  std::vector<Entry> out;
  for (;;) {
    int32_t field = 0, value = 0, subvalue = 0, status = 0;
    STR id = readnext(l, &field, &value, &subvalue, &status, nullptr, nullptr);
    if (status != 0) {
      // The id that comes with the ending status is not an entry, yet its buffer still has to be
      // released here; on the other path take(id) deals with it.
      KQfree(id.data);
      break;
    }
    out.push_back({take(id), value});
  }
  return out;
}

// A listing statement of three (or more) columns laid out on channel 0.
struct LayoutCase {
  queryblock *q;
  // Builds the statement by hand, without the parser, and runs ReportLayout at once, so a test
  // only reads the results. The page width it sets on channel 0 outlives the object: the
  // destructor does not put it back, and each test saves and restores it.
  explicit LayoutCase(const std::vector<std::pair<int, std::string>> &columns, int page_width) {
    q = NewQueryBlock(nullptr);
    // ReportLayout takes no arguments and finds its statement through these globals, so they must
    // be set before it is called.
    Curstmt = Curqblock = q;
    stmthdr *h = q->header;
    h->kind = STMT_LIST;
    h->column_spacing = 1;
    h->within_field = -1;
    h->print_unit = 0;
    static std::string sentence = "LIST CUST A B C";
    h->text = str(sentence);
    // tail points at the link to fill next, first the block's own and then each column's next, so
    // the columns keep the order given without a special case for the first.
    outcol **tail = &q->outcols;
    for (const auto &[width, heading] : columns) {
      auto *c = static_cast<outcol *>(KQcalloc(1, sizeof(outcol)));
      c->width = width;
      c->heading = owned(heading);
      // The format repeats the width in its digits, as "10L" for 10, so that a test can see both
      // change together when a heading widens the column.
      c->format = owned(std::to_string(width) + "L");
      *tail = c;
      tail = &c->next;
      ++h->output_columns;
    }
    print_channels();
    // The width has to be set after the channel exists and before the layout, which chooses its
    // form and spacing from it.
    Pctrl[0].pchan->width = static_cast<int16_t>(page_width);
    ReportLayout();
  }
  ~LayoutCase() {
    // The text was set from the static sentence, not from a buffer made for this header, so it is
    // detached before the statement's memory is freed.
    q->header->text = STR{0, nullptr};
    FreeBreakSpecs(q->header);
    FreeStmtContext(q);
    Curstmt = Curqblock = nullptr;
    Phfset(0, 1, 0, nullptr, 0, 0);
  }
  stmthdr *h() const { return q->header; }
  outcol *column(int n) const {
    outcol *c = q->outcols;
    while (n-- > 0)
      c = c->next;
    // Walks n links with no end check: n must be below the number of columns the case was built
    // with.
    return c;
  }
};

} // namespace

TEST(ReportLayout, ColumnarWhenTheLineFitsElseVertical) {
  in_account([](const QueryFixture &) {
    print_channels();
    ASSERT_NE(Pctrl[0].pchan, nullptr);
    const int16_t saved = Pctrl[0].pchan->width;
    // Three columns of 10 take 30, and spacing s adds two gaps between them and one after the
    // last: a columnar line_width is 30 + 3s, so 42 for s = 4, 39 for 3 and 33 for 1. Only the 30
    // + 2s before the final gap has to fit the page, which is why 39 is right on a page of 36.
    struct Case {
      int page_width;
      bool vertical;
      int spacing, line_width;
    } cases[] = {
        {80, false, 4, 42}, // 30 + 2 blanks: the spacing grows to 4, then the final spacing
        {36, false, 3, 39}, // room for spacing 3 only (line 36)
        {32, false, 1, 33}, // just fits: no room to widen
        {30, true, 1, 30},  // does not fit: one line per column
    };
    for (const Case &c : cases) {
      LayoutCase l({{10, "A"}, {10, "B"}, {10, "C"}}, c.page_width);
      EXPECT_EQ((l.h()->flags & HDR_VERTICAL) != 0, c.vertical) << c.page_width;
      EXPECT_EQ(l.h()->column_spacing, c.spacing) << c.page_width;
      EXPECT_EQ(l.h()->line_width, c.line_width) << c.page_width;
      if (c.vertical) {
        EXPECT_TRUE(l.h()->flags & HDR_DBL_SPC) << "vertical rows are double spaced";
        // Each heading is a label of the longest heading + 1, padded.
        EXPECT_EQ(text(l.column(0)->formatted_heading), "A.");
      } else {
        // In the columnar form the padding runs to the column's width of 10, not to the longest
        // heading.
        EXPECT_EQ(text(l.column(0)->formatted_heading), "A.........");
      }
    }
    Pctrl[0].pchan->width = saved;
  });
}

TEST(ReportLayout, HeadingsWidenTheirColumnsAndAreQuotedInThePageHeading) {
  in_account([](const QueryFixture &) {
    print_channels();
    ASSERT_NE(Pctrl[0].pchan, nullptr);
    const int16_t saved = Pctrl[0].pchan->width;
    const std::string two_lines = std::string("TOP") + '\xFB' + "LOWER LINE";
    LayoutCase l({{10, "CUSTOMER NAME"}, {10, "O'NEIL"}, {4, two_lines}}, 80);
    // "CUSTOMER NAME" has 13 characters, so the column grows from 10 to 13. "O'NEIL" has 6 and
    // leaves its column at 10. The two-line heading counts by its longer line, "LOWER LINE", which
    // takes the third column from 4 to 10.
    EXPECT_EQ(l.column(0)->width, 13);
    EXPECT_EQ(text(l.column(0)->format), "13L") << "the width digits of the format are rewritten";
    EXPECT_EQ(l.column(1)->width, 10);
    EXPECT_EQ(text(l.column(1)->format), "10L");
    EXPECT_EQ(l.column(2)->width, 10);
    EXPECT_EQ(text(l.column(2)->formatted_heading), "TOP......." + std::string(1, '\xFB') + "LOWER LINE");
    const std::string page = text(l.h()->page_heading);
    EXPECT_NE(page.find("O''NEIL"), std::string::npos) << page;
    // The one-line headings print on the lower heading line: the upper line
    // holds only the two-line heading's top.
    const size_t top = page.find("TOP"), lower = page.find("LOWER LINE"), name = page.find("CUSTOMER NAME");
    ASSERT_NE(top, std::string::npos);
    EXPECT_LT(top, name);
    EXPECT_LT(name, lower);
    EXPECT_TRUE(l.h()->flags & HDR_HEADER);
    // After the sentence and the page heading's tail come the heading lines,
    // each ended by the heading's own new-line code, which is not quoted.
    const std::string top_line = std::string(31, ' ') + "TOP.......";
    // The 31 blanks above are the first two columns with their gaps, 13 + 4 + 10 + 4. In this line
    // "O''NEIL...." is 11 characters long for a column of 10, because the doubled quote prints as
    // one: the padding is worked out before the quoting.
    const std::string lower_line = "CUSTOMER NAME    O''NEIL....    LOWER LINE";
    ASSERT_NE(page.find("'L'"), std::string::npos) << page;
    EXPECT_EQ(page.substr(page.find("'L'")), "'L'" + top_line + "'L'" + lower_line + "'L'");
    Pctrl[0].pchan->width = saved;
  });
}

TEST(ReportLayout, TextHelpers) {
  const std::string parts = std::string("AB") + '\xFB' + "ABCDE" + '\xFD' + "ABC";
  // Both 0xFB and 0xFD end a part here, so the parts measure 2, 5 and 3; had either been counted
  // as text, the result would be larger than 5.
  EXPECT_EQ(MaxPartLength(str(parts)), 5);
  EXPECT_EQ(MaxPartLength(str("")), 0);
  STR target = owned("END");
  // The new text goes in front of what the target already holds, so END stays last. A quote is
  // doubled, while ], ^ and the backslash each get a quote before them.
  AppendHeadingText(str("A'B]C^D\\"), &target, 1, 1);
  EXPECT_EQ(take(target), "A''B']C'^D'\\END") << "every character of the added text quoted";
  // A text that is a quote alone (an SQL literal's column heading) is shown
  // as the quote.
  target = STR{0, nullptr};
  AppendHeadingText(str("'"), &target, 1, 0);
  EXPECT_EQ(take(target), "''");
}

TEST(BreakSpecs, OptionGroupsSetTheSwitches) {
  in_account([](const QueryFixture &) {
    queryblock *q = NewQueryBlock(nullptr);
    Curstmt = Curqblock = q;
    stmthdr *h = q->header;
    // Starting from 1 makes the two ordinary specs take levels 2 and 3. The third call, with a
    // last argument of 1, goes to grand_total and leaves break_levels at 3.
    h->break_levels = 1;
    AddBreakSpec(nullptr, 0, str("Sub 'BP' total"), 0);
    AddBreakSpec(nullptr, 0, str("'BD'x"), 0);
    AddBreakSpec(nullptr, 0, str("All 'R'"), 1);
    // New specs are put at the head of the list, so the one added last is found first.
    auto *second = static_cast<breakspec *>(h->pending_breaks);
    ASSERT_NE(second, nullptr);
    auto *first = second->next;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->level, 2);
    EXPECT_EQ(second->level, 3);
    EXPECT_EQ(h->break_levels, 3);
    EXPECT_TRUE(first->heading_value && first->eject);
    EXPECT_EQ(h->heading_break, first) << "only the first B counts";
    EXPECT_TRUE(second->single_line);
    // Only the quoted option group is cut out; the blanks on both sides of it stay, hence two in a
    // row.
    EXPECT_EQ(text(first->text), "Sub  total");
    auto *grand = static_cast<breakspec *>(h->grand_total);
    ASSERT_NE(grand, nullptr);
    EXPECT_TRUE(h->report_flags & REPORT_FLAG_R);
    FreeBreakSpecs(h);
    FreeStmtContext(q);
    Curstmt = Curqblock = nullptr;
  });
}

namespace {

// code and order are what the hook will answer; calls and right record what it was given. right
// starts at -1, a value neither flag setting has, so a hook that was never called shows up.
struct HookAnswer {
  int code = 0, order = 0, calls = 0, right = -1;
};
HookAnswer g_hook;

int compare_hook(STR, int, STR, int, int right, int, int *result) {
  ++g_hook.calls;
  g_hook.right = right;
  *result = g_hook.order;
  return g_hook.code;
}

} // namespace

TEST(SortCompare, TheLocaleCompareHookComesFirst) {
  in_account([](const QueryFixture &) {
    void *saved = NLSHKHookTable[NLSHK_COMPARE];
    const uint32_t flags = NLSHKflags;
    NLSHKHookTable[NLSHK_COMPARE] = reinterpret_cast<void *>(&compare_hook);
    // The hook is switched on in two places, its table entry and its bit in the flags, and both
    // are put back at the end.
    NLSHKflags |= 1u << NLSHK_COMPARE;
    NLSon = NLSlcmode = 1;
    // The engine's own order for this pair is 1, so the cases tell the paths apart: -5 giving -1
    // must come from the hook, -1 giving 1 must ignore it, and 1 giving -1 can only be the failure
    // result.
    const std::string a = "B" + kFM, b = "A" + kFM;
    struct Case {
      int code, order, want;
    } cases[] = {
        {0, -5, -1}, // the hook's answer, as a sign
        {0, 0, 0},
        {1, -1, 1},  // declined: the engine's own order (B after A)
        {2, 1, -1},  // failed: warning 47075 and -1
    };
    // The checks in this loop are EXPECTs, so a failed one still reaches the lines that restore
    // the hook table and flags; an ASSERT would return before them and leave the hook in place for
    // later tests.
    for (const Case &c : cases) {
      // A fresh value for each case also resets calls and right, which the loop checks per
      // comparison.
      g_hook = HookAnswer{c.code, c.order};
      EXPECT_EQ(qcomp(str(a), str(b), 1, 1), c.want) << c.code << " " << c.order;
      EXPECT_EQ(g_hook.calls, 1);
      EXPECT_EQ(g_hook.right, 1) << "the right-justification flag goes to the hook";
    }
    NLSon = NLSlcmode = 0;
    NLSHKHookTable[NLSHK_COMPARE] = saved;
    NLSHKflags = flags;
  });
}

extern "C" {
// With C linkage the linker does not compare parameter lists, so these declarations must be kept
// in step with the definitions by hand.
int AddAllColumns(int key_only);
int SetOutputList(queryblock *block, int number, STR name, int named);
}

TEST(DefaultColumns, SelectPhraseOrIdAndListTargets) {
  in_account([](const QueryFixture &f) {
    std::vector<std::string> names;
    auto columns = [&](queryblock *q) {
      names.clear();
      for (outcol *c = q->outcols; c != nullptr; c = c->next)
        names.push_back(text(c->name));
    };
    {
      CompilingStatement s(0, STMT_LIST);
      open_table_ref(f, "CUST");
      ASSERT_EQ(AddAllColumns(0), 0);
      columns(s.top());
      EXPECT_EQ(names, std::vector<std::string>{"@ID"}) << "no @SELECT or @ phrase: @ID alone";
    }
    fdesc dict{};
    ASSERT_EQ(DBopenfile(&dict, 4, "DICT", 4, "CUST"), 0);
    int status = 0;
    // Written only after the first block has checked the fallback to @ID, which needs a dictionary
    // without this phrase. The column names stand in the second field, after the "PH" type.
    ASSERT_EQ(DBwrite(&dict, str("@SELECT"), str("PH" + kFM + "NAME CITY"), 0, &status), 0);
    DBclose(&dict);
    {
      CompilingStatement s(0, STMT_LIST);
      open_table_ref(f, "CUST");
      ASSERT_EQ(AddAllColumns(0), 0);
      columns(s.top());
      EXPECT_EQ(names, (std::vector<std::string>{"NAME", "CITY"}));
    }
    {
      CompilingStatement s(0, STMT_LIST);
      open_table_ref(f, "CUST");
      queryblock *q = s.top();
      // A result of 1 means the target is refused and 0 that it is taken. The refused calls must
      // leave no trace: list 3 is still free for the fourth call, though the second one named that
      // number too.
      EXPECT_EQ(SetOutputList(q, 11, STR{0, nullptr}, 0), 1);
      EXPECT_EQ(SetOutputList(q, 3, str("MY LIST"), 1), 1) << "a name with a blank";
      EXPECT_EQ(SetOutputList(q, 0, str("MINE"), 0), 1) << "a name where none is allowed";
      EXPECT_EQ(SetOutputList(q, 3, STR{0, nullptr}, 0), 0);
      // Giving the statement an output list has turned the LIST it began as into a SELECT.
      EXPECT_EQ(q->header->kind, STMT_SELECT);
      EXPECT_EQ(q->header->output_list, &Select[3]);
      EXPECT_EQ(SetOutputList(q, 3, STR{0, nullptr}, 0), 1) << "list 3 targeted twice";
    }
  });
}

TEST(IndexShortCut, ASelectOfAFileIndexedOnTheKeyIsAnsweredFromTheIndex) {
  in_account([](const QueryFixture &f) {
    // The indexed pass comes first and reads Select[0] to its end; the second pass then expects
    // that list to be empty after the set-up.
    for (const bool no_index : {false, true}) {
      CompilingStatement s(0, STMT_SELECT);
      tableref *t = open_table_ref(f, "CUST");
      ASSERT_NE(t, nullptr);
      const std::string path = f.path("I_CUST_ID");
      idxdesc *ix = attach_unique_index(t->fd, path, "BYID", 0, !no_index);
      ASSERT_NE(ix, nullptr);
      // Written in descending order, so that C1 before C2 in the result can only come from the
      // index's own ordering, not from the order of writing.
      for (const std::string id : {"C2", "C1"}) {
        int status = 0;
        ASSERT_EQ(DBwrite(&ix->ix_fd, str(id), str(id), 0, &status), 0);
      }
      stmthdr *h = s.top()->header;
      h->output_list = &Select[0];
      h->within_field = -1;
      t->no_index = no_index ? 1 : 0;
      // Cleared so that the count of 2 checked below belongs to this set-up alone.
      StmtRecordCount = 0;
      const velmora::query::SetupResult r = velmora::query::SentenceSetup(s.top());
      if (no_index) {
        EXPECT_EQ(r, velmora::query::SetupResult::GoOn) << "NO.INDEX takes the normal path";
        EXPECT_EQ(Select[0].sl_state, SEL_EMPTY);
        continue;
      }
      ASSERT_EQ(r, velmora::query::SetupResult::Answered);
      EXPECT_EQ(StmtRecordCount, 2);
      std::vector<Entry> got = read_list(&Select[0]);
      ASSERT_EQ(got.size(), 2u);
      EXPECT_EQ(got[0].id, "C1") << "in the index's key order";
      EXPECT_EQ(got[1].id, "C2");
    }
  });
}
