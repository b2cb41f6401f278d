// The report writer over a small statement built in memory and printed to a
// hold file: associated columns stepping together, break lines with their
// '-' and '=' rules and totals over two levels, the item listing's line
// numbers, labels three across, NOSPLIT cells and the NLS width limit.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../query/report/report_internal.h"
#include "../platform/print_fixture.h"
#include "attached_engine.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/fmtmask.h"
#include "velmora/atvar.h"
#include "velmora/nlstext.h"
#include "velmora/query_engine.h"
#include "velmora/query_parser.h"
#include "velmora/query_state.h"

using namespace velmora;
using namespace velmora::test;

namespace {

STR owned(const std::string &s) {
  STR r{static_cast<int32_t>(s.size()), nullptr};
  if (!s.empty()) {
    r.data = static_cast<unsigned char *>(KQmalloc(s.size()));
    std::memcpy(r.data, s.data(), s.size());
  }
  return r;
}

const std::string kF = "\xFE", kV = "\xFD";

struct ColSpec {
  const char *heading;
  int width;
  char just;
  bool multi = false;
  const char *assoc = "";
  bool total = false;
};

class ReportWriter : public PrintTest {
protected:
  static constexpr int kUnit = 1, kChannel = 2;
  queryblock *q = nullptr;
  std::vector<breaklevel *> breaks;
  tableref table{};

  void SetUp() override {
    PrintTest::SetUp();
    int status = -1;
    vdesc v = num(3);
    ASSERT_EQ(Psetpu(1, kUnit, &v, &status), 0);
    for (auto [key, value] : {std::pair{4, 0}, std::pair{5, 0}, std::pair{3, 60}}) {
      v = num(value);
      Psetpu(key, kUnit, &v, &status);
    }
    q = NewQueryBlock(nullptr);
    Curstmt = Curqblock = q;
    q->header->kind = STMT_LIST;
    q->header->print_unit = kChannel;
    q->header->column_spacing = 1;
    q->header->break_levels = 1;
    q->header->within_field = -1;
  }
  void TearDown() override {
    ReportRelease(q->header);
    FreeStmtContext(q);
    for (breaklevel *b : breaks) {
      KQfree(b->text.data);
      delete b;
    }
    Curstmt = Curqblock = nullptr;
    query::parser().ItemList = 0;
    NLSon = 0;
    PrintTest::TearDown();
  }
  void columns(const std::vector<ColSpec> &specs) {
    outcol **tail = &q->outcols;
    for (const ColSpec &s : specs) {
      auto *c = static_cast<outcol *>(KQmalloc(sizeof(outcol)));
      std::memset(c, 0, sizeof *c);
      c->width = s.width;
      c->heading = owned(s.heading);
      c->format = owned(std::to_string(s.width) + s.just);
      c->value_mark = s.multi ? 'M' : 'S';
      c->association = owned(s.assoc);
      c->total = s.total ? 1 : 0;
      *tail = c;
      tail = &c->next;
    }
  }
  outcol *column(int n) {
    outcol *c = q->outcols;
    while (n-- > 0)
      c = c->next;
    return c;
  }
  // A BREAK.ON clause on column n, the innermost given last.
  breaklevel *break_on(int n, const std::string &text = "") {
    auto *b = new breaklevel{};
    b->column = column(n);
    b->text = owned(text);
    b->underline = 1;
    b->level = ++q->header->break_levels;
    b->next = static_cast<breaklevel *>(q->header->pending_breaks);
    q->header->pending_breaks = b;
    breaks.push_back(b);
    return b;
  }
  void row(const std::vector<std::string> &cells) {
    std::string r;
    for (size_t i = 0; i < cells.size(); ++i)
      r += (i ? kF : "") + cells[i];
    ReportRow(q, STR{static_cast<int32_t>(r.size()), reinterpret_cast<unsigned char *>(r.data())});
  }
  // The ending the statement driver writes: every open break, then the
  // grand total.
  void finish() {
    for (auto *b = static_cast<breaklevel *>(q->header->pending_breaks); b != nullptr; b = b->next)
      ReportFormat(q->header->break_levels - b->level + 2, b);
    ReportFormat(q->header->break_levels + 1, q->header->grand_total);
  }
  std::string output() {
    Pclose(kChannel);
    std::string s = file("&HOLD&/P#0001");
    std::string out;
    for (char c : s)
      if (c != '\r') out += c;
    return out;
  }
};

// Two columns of one association with 3 and 2 values give 3 rows, the
// second blank on row 3; the single-valued key shows on the first row only;
// an unassociated multi-valued column steps on its own values.
TEST_F(ReportWriter, AssociatedColumnsStepTogether) {
  columns({{"ID", 4, 'L'}, {"A", 3, 'L', true, "X"}, {"B", 3, 'L', true, "X"}, {"C", 2, 'R', true}});
  row({"K1", std::string("a1") + kV + "a2" + kV + "a3", std::string("b1") + kV + "b2", std::string("1") + kV + "2" + kV + std::string("3") + kV + "4"});
  row({"K2", "", "", ""});
  EXPECT_EQ(output(), "K1   a1  b1   1\n"
                      "     a2  b2   2\n"
                      "     a3       3\n"
                      "              4\n"
                      "K2\n");
  const vdesc *ni = query_counter_ni();
  EXPECT_EQ(ni->type == VD_INTEGER ? ni->w0.ival : static_cast<int>(ni->w0.dval), 2);
}

// A cell whose format wraps prints one line per part; the shorter cell
// prints blanks on the extra line.
TEST_F(ReportWriter, WrappedCellTakesSeveralLines) {
  columns({{"ID", 3, 'L'}, {"DESC", 4, 'L'}});
  row({"K", "abcdefgh"});
  EXPECT_EQ(output(), "K   abcd\n    efgh\n");
}

// One break with a total: each group ends with the rule line ('-' under the
// total, "**" under the break column), the group line with its total and a
// blank line; the end prints the last group's break and the grand total
// with '='.
TEST_F(ReportWriter, BreakOnWithTotal) {
  columns({{"CITY", 6, 'L'}, {"AMOUNT", 6, 'R', false, "", true}});
  break_on(0);
  row({"Boston", "10"});
  row({"Boston", "20"});
  row({"Leeds", "5"});
  finish();
  EXPECT_EQ(output(), "Boston     10\n"
                      "Boston     20\n"
                      "**     ------\n"
                      "Boston     30\n"
                      "\n"
                      "Leeds       5\n"
                      "**     ------\n"
                      "Leeds       5\n"
                      "\n"
                      "**     ======\n"
                      "           35\n"
                      "\n");
}

// Two break levels: a change of the outer column first prints the inner
// break, then the outer one, whose total is the sum of its inner totals;
// an inner value that repeats under a new outer value still breaks.
TEST_F(ReportWriter, TwoBreakLevels) {
  columns({{"ST", 2, 'L'}, {"CITY", 4, 'L'}, {"AMT", 4, 'R', false, "", true}});
  break_on(0, "ST");
  break_on(1);
  row({"MA", "Bos", "1"});
  row({"MA", "Sal", "2"});
  row({"NY", "Sal", "4"});
  finish();
  EXPECT_EQ(output(), "MA Bos     1\n"
                      "   **   ----\n"
                      "MA Bos     1\n"
                      "\n"
                      "MA Sal     2\n"
                      "   **   ----\n"
                      "MA Sal     2\n"
                      "\n"
                      "ST      ----\n"
                      "MA         3\n"
                      "\n"
                      "NY Sal     4\n"
                      "   **   ----\n"
                      "NY Sal     4\n"
                      "\n"
                      "ST      ----\n"
                      "NY         4\n"
                      "\n"
                      "**      ====\n"
                      "           7\n"
                      "\n");
}

// Option O shows the break value on the first line of its group only;
// option D prints no break line for a group of one line, only the line end
// that separates it.
TEST_F(ReportWriter, RepeatSuppressionAndSingleLineGroups) {
  columns({{"C", 2, 'L'}, {"AMT", 3, 'R', false, "", true}});
  breaklevel *b = break_on(0);
  b->repeat_suppress = 1;
  b->single_line = 1;
  row({"A", "1"});
  row({"A", "2"});
  row({"B", "4"});
  finish();
  EXPECT_EQ(output(), "A    1\n"
                      "     2\n"
                      "** ---\n"
                      "A    3\n"
                      "\n"
                      "B    4\n"
                      "\n"
                      "** ===\n"
                      "     7\n"
                      "\n");
}

// DET.SUP prints no detail lines; the totals still roll and each group's
// line shows its last detail values.
TEST_F(ReportWriter, DetailSuppressedKeepsTheTotals) {
  q->header->flags |= HDR_DET_SUP;
  columns({{"C", 2, 'L'}, {"AMT", 3, 'R', false, "", true}});
  break_on(0);
  row({"A", "1"});
  row({"A", "2"});
  row({"B", "4"});
  finish();
  EXPECT_EQ(output(), "A    3\n"
                      "B    4\n"
                      "** ===\n"
                      "     7\n");
}

// AVERAGE, MIN, MAX, ENUM and PERCENT at the grand total: the average of
// the values, the smallest and largest (numerically for right-justified
// columns), the count of values, and each row's share of the PERCENT base
// summing to 100.
TEST_F(ReportWriter, AggregatesAtTheGrandTotal) {
  columns({{"K", 2, 'L'}, {"AVG", 4, 'R'}, {"MIN", 3, 'R'}, {"MAX", 3, 'R'}, {"N", 2, 'R'}, {"PCT", 5, 'R'}});
  column(1)->average = 1;
  column(2)->min = 1;
  column(3)->max = 1;
  column(4)->enumerate = 1;
  column(5)->percent = 1;
  column(5)->percent_value = 1;
  column(5)->running = 200;
  row({"x", "10", "5", "9", "a", "50"});
  row({"y", "20", "30", "10", "b", "150"});
  finish();
  EXPECT_EQ(output(), "x    10   5   9  a  25.0\n"
                      "y    20  30  10  b  75.0\n"
                      "** ==== === === == =====\n"
                      "     15   5  10  2 100.0\n"
                      "\n");
}

// The item listing numbers lines with 3 digits up to 999 and 4 from 1000;
// NO.WARN leaves the numbers out.
TEST_F(ReportWriter, ItemListingNumbers) {
  std::string rec;
  for (int i = 1; i <= 1000; ++i)
    rec += (i > 1 ? kF : "") + "f" + std::to_string(i);
  table.row_key = owned("REC");
  table.row_record = owned(rec);
  q->tables = &table;
  ReportItemListing(q);
  q->header->no_warnings = 1;
  table.row_record.length = 5; // "f1" kF "f2"
  ReportItemListing(q);
  q->tables = nullptr;
  KQfree(table.row_key.data);
  KQfree(table.row_record.data);
  const std::string out = output();
  EXPECT_EQ(out.substr(0, 20), "    REC\n  1 f1\n  2 f");
  EXPECT_NE(out.find("\n998 f998\n999 f999\n1000 f1000\n"), std::string::npos);
  EXPECT_NE(out.find("\n    REC\nf1\nf2\n"), std::string::npos);
}

// Labels three across: the third record completes the row; a record with
// fewer lines than the label is padded; the last, partial row is printed at
// the end of the report.
TEST_F(ReportWriter, LabelsThreeAcross) {
  stmthdr *h = q->header;
  h->flags |= HDR_LABELS;
  h->labels_across = 3;
  h->label_lines = 2;
  h->label_width = 5;
  h->label_space = 1;
  h->label_skip = 1;
  columns({{"N", 5, 'L'}, {"C", 5, 'L'}});
  row({"Ann", "Bos"});
  row({"Bob", ""});
  row({"Cy", "Leeds"});
  row({"Dee", "Rome"});
  finish();
  EXPECT_EQ(output(), "Ann   Bob   Cy\n"
                      "Bos         Leeds\n"
                      "\n"
                      "Dee\n"
                      "Rome\n"
                      "\n");
}

// NOSPLIT: a multi-valued column prints all its values in one cell, whose
// line count the row's page test reads.
TEST_F(ReportWriter, NoSplitShowsAllValuesInOneCell) {
  q->header->flags |= HDR_NOSPLIT;
  columns({{"ID", 2, 'L'}, {"V", 2, 'L', true}, {"W", 2, 'L', true}});
  row({"A", std::string("1") + kV + "2" + kV + "3", "x"});
  EXPECT_EQ(q->header->report->row_lines, 3);
  EXPECT_EQ(output(), "A  1  x\n   2\n   3\n");
}

// With NLS on, a cell never takes the line past the report width, and a
// character is never cut in two.
TEST_F(ReportWriter, NlsWidthLimit) {
  NLSon = 1;
  q->header->line_width = 6;
  columns({{"ID", 2, 'L'}, {"D", 10, 'U'}});
  q->header->line_width = 6;
  // 'U' runs to the channel width; the key column's own limit is the report
  // width: a three-byte character that would pass it is left out whole.
  column(1)->format = (KQfree(column(1)->format.data), owned("10L"));
  row({"K", "ab\xE2\x82\xAC" "cd"});
  const std::string out = output();
  EXPECT_EQ(out, "K  ab\xE2\x82\xAC\n");
}

// REFORMAT: the first column is the key, each further column a field; a
// multi-valued column's values go to successive values of its field. A
// record whose write fails is reported by its key and the next one is still
// written.
TEST(ReformatOutput, WritesTheRecordsAndGoesOnAfterAFailedWrite) {
  const int rc = run_in_child([] {
    AttachedEngine eng;
    if (!eng.ok()) return 2;
    TempDir dir;
    const std::string path = dir.str() + "/OUT";
    std::filesystem::create_directory(path);
    fdesc fd{};
    int status = 0;
    char *p = static_cast<char *>(KQmalloc(path.size() + 1));
    std::memcpy(p, path.c_str(), path.size() + 1);
    if (!DBopen(&fd, p, &status, 0)) return 3;
    queryblock *q = NewQueryBlock(nullptr);
    Curstmt = Curqblock = q;
    q->header->kind = STMT_REFORMAT;
    q->header->break_levels = 1;
    q->header->within_field = -1;
    outcol **tail = &q->outcols;
    for (const char *f : {"5L", "8L", "4R"}) {
      auto *c = static_cast<outcol *>(KQmalloc(sizeof(outcol)));
      std::memset(c, 0, sizeof *c);
      c->width = f[0] - '0';
      c->format = owned(f);
      c->value_mark = f[1] == 'R' ? 'M' : 'S';
      *tail = c;
      tail = &c->next;
    }
    auto row = [&](const std::string &r) {
      ReportRow(q, STR{static_cast<int32_t>(r.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(r.data()))});
    };
    ReformatTarget = nullptr; // the first write fails
    row("K0" + kF + "none" + kF + "1");
    ReformatTarget = &fd;
    row("K1" + kF + "Ann" + kF + "10" + kV + "20");
    ReformatTarget = nullptr;
    ReportRelease(q->header);
    FreeStmtContext(q);
    Curstmt = Curqblock = nullptr;
    // The directory file keeps fields on lines (its line end may be CRLF),
    // the last one ended too.
    std::string written;
    for (char ch : TempDir::read(path + "/K1"))
      if (ch != '\r') written += ch;
    if (!written.empty() && written.back() == '\n') written.pop_back();
    DBclose(&fd);
    if (std::filesystem::exists(path + "/K0")) return 4;
    if (written != "Ann\n10\xFD" "20") {
      std::string shown;
      for (unsigned char ch : written)
        shown += ch >= 32 && ch < 127 ? std::string(1, static_cast<char>(ch)) : "<" + std::to_string(ch) + ">";
      std::fprintf(stderr, "written: %s\n", shown.c_str());
      return 5;
    }
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST(SubstituteBreakValue, ReplacesEveryPlaceholder) {
  const std::string text = "Total 'V for 'v'x'";
  STR r = SubstituteBreakValue(STR{static_cast<int32_t>(text.size()),
                                   reinterpret_cast<unsigned char *>(const_cast<char *>(text.data()))},
                               STR{2, reinterpret_cast<unsigned char *>(const_cast<char *>("MA"))});
  EXPECT_EQ(std::string(reinterpret_cast<char *>(r.data), r.length), "Total MA for MA'x'");
  KQfree(r.data);
}

// The hand padding of the usual column masks gives what the format mask
// itself gives, and leaves every other mask and text to it.
TEST(SimpleMask, PadsAsTheFormatMaskDoes) {
  NLSon = 0;
  const std::vector<std::string> masks = {"12L", "10R", "1L", "6R", "3L", "3R", "12T", "10R2", "12#", "L", "12l"};
  const std::vector<std::string> values = {"", "a", "Customer 7", "-12.50", "  lead", "trail  ", "abc",
                                           "abcd", "exactly 12 c", "longer than twelve", std::string("a\xFB" "b")};
  int simple = 0;
  for (const std::string &m : masks) {
    for (const std::string &v : values) {
      std::string out = "<";
      const bool padded = report::PadToSimpleMask(out, m, v);
      int status = 0;
      const STR f = velmora::format(STR{static_cast<int32_t>(v.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(v.data()))},
                                    STR{static_cast<int32_t>(m.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(m.data()))},
                                    &status);
      const std::string expected(reinterpret_cast<const char *>(f.data), f.data != nullptr ? static_cast<size_t>(f.length) : 0);
      if (padded) {
        ++simple;
        EXPECT_EQ(out, "<" + expected) << "mask " << m << " value '" << v << "'";
      } else {
        EXPECT_EQ(out, "<") << "mask " << m << " value '" << v << "'";
      }
    }
  }
  // The masks of a width and L or R with values that fit them.
  EXPECT_EQ(simple, 31);
  // A value that does not fit, or that holds a mark, is the mask's own work.
  std::string out;
  EXPECT_FALSE(report::PadToSimpleMask(out, "3L", "abcd"));
  EXPECT_FALSE(report::PadToSimpleMask(out, "6R", std::string("a\xFB" "b")));
  EXPECT_TRUE(out.empty());
}

} // namespace
