// Query-language sentences compiled into their statements over the fixture
// account (its VOC given the shipped keywords): the statement kind, the
// sort's key description, output columns, criteria, header flags and the
// warnings of each sentence; field qualifiers; AS names and EVAL items,
// which live in the dictionary only while their statement does; and the
// continuation lines of an SQL statement.
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "fatal_of.h"
#include "parsed_statement.h"
#include "query_account.h"
#include "velmora/dbwrite.h"
#include "velmora/kqconfig.h"
#include "velmora/mainseg.h"
#include "velmora/query_exprs.h"
#include "velmora/query_parser.h"
#include "velmora/select.h"
#include "velmora/service.h"
#include "velmora/terminal_input.h"

using namespace qtest;
using velmora::query::lexer;
using velmora::query::parser;

namespace {

// The shipped keywords added to the fixture's VOC.
void add_keywords() {
  install_shipped_verbs();
  // Query verbs the template leaves out.
  for (const std::string verb : {"T.DUMP", "T.LOAD", "SUM"})
    write_voc(verb, "V" + kFM + verb + kFM + "Q");
}

// What a compiled sentence left, read before its release.
struct Compiled {
  int result = 0;
  int fatal = 0;
  std::vector<int> warnings;
  int kind = 0;
  uint32_t flags = 0;
  std::vector<int> qdir, qjust, qcomptype;
  std::vector<std::string> columns, headings, conversions, keys;
  std::string where; // the selection tree written out
  uint32_t xml_flags = 0;
  int list_number = -1;
  int16_t totals = 0;
};

std::string tree_text(const prednode *p) {
  if (p == nullptr) return "";
  if (p->op == PRED_LEAF) {
    // A field's comparison: the field's name leaf, then the second field
    // (a leaf-shaped record in the left link) or the value.
    const exprnode *a = p->operand1;
    const std::string left = a != nullptr && a->ref != nullptr ? text(a->ref->name) : "?";
    const prednode *second = p->left;
    const std::string right = second != nullptr && second->operand1 != nullptr && second->operand1->ref != nullptr
                                  ? text(second->operand1->ref->name)
                                  : "\"" + text(p->value) + "\"";
    return left + " " + std::to_string(p->compare) + " " + right;
  }
  if (p->op == PRED_NOT) return "NOT(" + tree_text(p->left) + ")";
  return "(" + tree_text(p->left) + (p->op == 10 ? " AND " : " OR ") + tree_text(p->right) + ")";
}

// Compiles a sentence as the statement driver would and reads what the
// statement holds; look runs on the compiled statement before its release.
Compiled compile(const std::string &sentence, const std::function<void()> &look = {}) {
  Compiled out;
  std::string textbuf = sentence;
  STR t{static_cast<int32_t>(textbuf.size()), reinterpret_cast<unsigned char *>(textbuf.data())};
  queryblock *top = velmora::test::begin_parsed_statement(t);
  const ParseOutcome parsed = parse_recording_warnings();
  out.result = parsed.result;
  out.fatal = parsed.fatal;
  out.warnings = parsed.warnings;
  stmthdr *h = top->header;
  out.kind = h->kind;
  out.flags = h->flags;
  out.list_number = h->output_list != nullptr ? h->list_number : -1;
  out.totals = parser().TotalsOpt;
  for (int i = 0; (h->flags & HDR_SORTED) && i < srtkey; ++i) {
    out.qdir.push_back(Qdir[i]);
    out.qjust.push_back(Qjust[i]);
    out.qcomptype.push_back(Qcomptype[i]);
  }
  for (outcol *c = top->outcols; c != nullptr; c = c->next) {
    out.columns.push_back(text(c->name));
    out.headings.push_back(text(c->heading));
    out.conversions.push_back(text(c->conversion));
  }
  for (outcol *k = top->sortkeys; k != nullptr; k = k->next)
    out.keys.push_back(text(k->name));
  top->where = SimplifyPredicate(top->where); // as the optimizer does first
  out.where = tree_text(top->where);
  out.xml_flags = top->xml_flags;
  if (look) look();
  velmora::test::release_parsed_statement(top, t);
  return out;
}

bool dict_has(const std::string &name) {
  fdesc fd{};
  EXPECT_EQ(DBopenfile(&fd, 4, "DICT", 4, "CUST"), 0);
  int status = 0;
  STR r = DBread(&fd, str(name), &status);
  if (r.data != nullptr) KQfree(r.data);
  DBclose(&fd);
  return status == 0;
}

// The fixture's account with the shipped keywords and the message file
// (the parser reads its messages from it).
template <class F> void in_sentences(F body) {
  in_account([&](const QueryFixture &f) {
    add_keywords();
    std::filesystem::copy(std::string(VELMORA_SOURCE_DIR) + "/platform/SYS.MESSAGE",
                          std::string(getkqhome(1)) + "/SYS.MESSAGE", std::filesystem::copy_options::recursive);
    body(f);
  });
}

} // namespace

TEST(SentenceCompile, SentencesBecomeStatements) {
  in_sentences([](const QueryFixture &) {
    struct Case {
      const char *sentence;
      int kind;
      std::vector<int> qdir, qjust;
      std::vector<std::string> columns;
      std::string where;
      std::vector<int> warnings = {};
      uint32_t flags_set = 0, flags_clear = 0;
    } cases[] = {
        // Sort keys: ascending then descending; NAME is text, AGE right-justified.
        {"LIST CUST BY NAME BY.DSND AGE", STMT_LIST, {1, 0}, {1, 0}, {"@ID"}, "", {}, HDR_SORTED},
        // A bare comparison compares the record id; further values of a
        // criterion OR in the same comparison.
        {"LIST CUST = \"C1\"", STMT_LIST, {}, {}, {"@ID"}, "@ID 2 \"C1\"", {}, 0, HDR_SORTED},
        {"LIST CUST WITH AGE = \"30\" \"41\"", STMT_LIST, {}, {}, {"@ID"}, "(AGE 2 \"30\" OR AGE 2 \"41\")"},
        {"COUNT CUST WITH AGE > 20 AND WITH NAME", STMT_COUNT, {}, {}, {}, "(AGE 1 \"20\" AND NAME 5 \"\")"},
        // NOT negates the comparison itself.
        {"LIST CUST NAME WITH NOT CITY LIKE \"O...\"", STMT_LIST, {}, {}, {"@ID", "NAME"}, "CITY 8 \"O...\""},
        // Output columns follow the default key column.
        {"SORT CUST NAME AVERAGE AGE", STMT_SORT, {}, {}, {"@ID", "NAME", "AGE"}, "", {}, HDR_SORTED},
        {"SUM CUST AGE", STMT_SUM_STAT, {}, {}, {"@ID", "AGE"}, ""},
        // TO beyond 10, and a second TO or FROM, are ignored with 20093.
        {"SELECT CUST TO 11", STMT_SELECT, {}, {}, {}, "", {KQMSG_LIST_OPTION_IGNORED}},
        {"SELECT CUST TO 2 TO 3", STMT_SELECT, {}, {}, {}, "", {KQMSG_LIST_OPTION_IGNORED}},
        {"SELECT CUST FROM 2 FROM 3", STMT_SELECT, {}, {}, {}, "", {KQMSG_LIST_OPTION_IGNORED}},
        // SAVING belongs to select lists: in LIST it is ignored and the
        // sentence goes on.
        {"LIST CUST SAVING NAME BY AGE", STMT_LIST, {1}, {0}, {"@ID"}, "", {KQMSG_SAVING_NOT_SELECT}, HDR_SORTED},
        {"SSELECT CUST SAVING NAME", STMT_SSELECT, {}, {}, {"NAME"}, "", {}, HDR_SORTED},
        // Repeated report options warn; HDR.SUP after a heading is ignored.
        {"LIST CUST COL.SUP COL.SUP", STMT_LIST, {}, {}, {"@ID"}, "", {KQMSG_COL_SUP_REPEATED}, HDR_COL_SUP},
        {"LIST CUST HEADING \"Report\" HDR.SUP", STMT_LIST, {}, {}, {"@ID"}, "", {}, HDR_HEADER, HDR_HDR_SUP},
        {"LIST CUST SAMPLE 2 SAMPLE 3", STMT_LIST, {}, {}, {"@ID"}, "", {KQMSG_SAMPLE_REPEATED}},
        // TOXML only with LIST and SORT.
        {"COUNT CUST TOXML", STMT_COUNT, {}, {}, {}, "", {KQMSG_TOXML_VERB}},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.sentence);
      const Compiled r = compile(c.sentence);
      const bool refused = c.sentence == std::string("COUNT CUST TOXML");
      EXPECT_EQ(r.result, refused ? 1 : 0);
      EXPECT_EQ(r.fatal, 0);
      EXPECT_EQ(r.kind, c.kind);
      EXPECT_EQ(r.qdir, c.qdir);
      EXPECT_EQ(r.qjust, c.qjust);
      EXPECT_EQ(r.columns, c.columns);
      EXPECT_EQ(r.where, c.where);
      EXPECT_EQ(r.warnings, c.warnings);
      EXPECT_EQ(r.flags & c.flags_set, c.flags_set);
      EXPECT_EQ(r.flags & c.flags_clear, 0u);
    }
    // The lists TO names are kept; a total column sets the totals switch.
    EXPECT_EQ(compile("SELECT CUST TO 2 TO 3").list_number, 2);
    EXPECT_EQ(compile("SORT CUST NAME AVERAGE AGE").totals, 1);
    EXPECT_EQ(compile("SUM CUST AGE").totals, 1);
    EXPECT_EQ(compile("LIST CUST AGE").totals, 0);
    // WITHSCHEMA after WITHDTD keeps only the schema.
    const Compiled x = compile("LIST CUST TOXML WITHDTD WITHSCHEMA");
    EXPECT_EQ(x.xml_flags, QB_XML | QB_XML_WITHSCHEMA);
    EXPECT_EQ(x.warnings, std::vector<int>{KQMSG_SCHEMA_AFTER_DTD});
  });
}

TEST(SentenceCompile, SortKeysStopAtTheConfiguredMaximum) {
  in_sentences([](const QueryFixture &) {
    velmora::ms_set_config_word(DBshmseg, KQC_QSMXKEY, 2);
    const Compiled r = compile("SORT CUST BY NAME BY.DSND AGE BY CITY");
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.warnings, std::vector<int>{KQMSG_TOO_MANY_SORT_KEYS});
    EXPECT_EQ(r.qdir, (std::vector<int>{1, 0}));
    EXPECT_EQ(r.keys, (std::vector<std::string>{"NAME", "AGE"}));
    // Right-justified keys compare as numbers when their type class is
    // numeric; the fixture's items carry none, so they compare as text.
    EXPECT_EQ(r.qcomptype, (std::vector<int>{0, 0}));
  });
}

TEST(SentenceCompile, FieldQualifiers) {
  in_sentences([](const QueryFixture &) {
    // Two conversions are kept in order, separated by a value mark.
    const Compiled conv = compile("LIST CUST NAME CONV \"MD2\" CONV \"MCU\" COL.HDG \"Two'L'Lines\"");
    EXPECT_EQ(conv.result, 0);
    ASSERT_EQ(conv.conversions.size(), 2u);
    EXPECT_EQ(conv.conversions[1], "MD2" + kVM + "MCU");
    EXPECT_EQ(conv.headings[1], "Two\xFBLines");
    // ASSOC after SINGLE.VALUE is fatal; MULTI.VALUE after it a warning.
    EXPECT_EQ(compile("LIST CUST PHONES SINGLE.VALUE ASSOC \"CONTACT\"").fatal, KQMSG_QUALIFIER_CONFLICT);
    const Compiled mv = compile("LIST CUST PHONES SINGLE.VALUE MULTI.VALUE");
    EXPECT_EQ(mv.result, 1);
    EXPECT_EQ(mv.warnings, std::vector<int>{KQMSG_QUALIFIER_CONFLICT});
    EXPECT_EQ(compile("LIST CUST NAME ASSOC \"AGE\"").warnings, std::vector<int>{KQMSG_NOT_A_PHRASE});
    EXPECT_EQ(compile("LIST CUST NAME AS \"AGE\"").warnings, std::vector<int>{KQMSG_AS_NAME_EXISTS});
    // An AS name is a dictionary item while its statement lives, and goes
    // with it, also when the statement fails.
    bool during = false;
    const Compiled as = compile("LIST CUST NAME AS \"NICK\"", [&] { during = dict_has("NICK"); });
    EXPECT_EQ(as.result, 0);
    EXPECT_TRUE(during);
    EXPECT_FALSE(dict_has("NICK"));
    const Compiled failed = compile("LIST CUST NAME AS \"NICK\" WITH", [&] { during = dict_has("NICK"); });
    EXPECT_EQ(failed.result, 1);
    EXPECT_TRUE(during);
    EXPECT_FALSE(dict_has("NICK"));
    // A placeholder that a session which ended left behind holds no lock:
    // the name is free again.
    {
      fdesc fd{};
      ASSERT_EQ(DBopenfile(&fd, 4, "DICT", 4, "CUST"), 0);
      int status = 0;
      ASSERT_EQ(DBwrite(&fd, str("NICK"), str("X"), 0, &status), 0);
      DBclose(&fd);
    }
    EXPECT_EQ(compile("LIST CUST NAME AS \"NICK\"").warnings, std::vector<int>{});
    EXPECT_FALSE(dict_has("NICK"));
  });
}

TEST(SentenceCompile, EvalItemsAreNamedInTurnAndLeaveNothing) {
  in_sentences([](const QueryFixture &f) {
    // The dictionary compiler's double, in the home's bin folder; DIRC has
    // a directory as its dictionary, into which the double can write.
    const std::string home = getkqhome(1);
    std::filesystem::create_directories(home + "/bin");
    std::filesystem::copy_file(std::string(VELMORA_SOURCE_DIR) + "/tests/support/cdict_double.sh",
                               home + "/bin/cdict");
    std::filesystem::permissions(home + "/bin/cdict", std::filesystem::perms::owner_all);
    std::filesystem::create_directories(f.path("DIRC"));
    std::filesystem::create_directories(f.path("D_DIRC"));
    std::ofstream(f.path("D_DIRC") + "/@ID") << "D\n0\n\nKey\n10L\nS\n";
    const std::string pointer = "F" + kFM + f.path("DIRC") + kFM + f.path("D_DIRC");
    int status = 0;
    ASSERT_EQ(DBwrite(&VOC, str("DIRC"), str(pointer), 0, &status), 0);
    const std::string pid = std::to_string(getpid());

    // Printed by the compiler: the items are cached, never in the dictionary.
    const Compiled printed = compile("LIST CUST EVAL \"AGE + 1\" EVAL \"AGE * 2\"");
    EXPECT_EQ(printed.result, 0);
    ASSERT_EQ(printed.columns.size(), 3u);
    const std::string first = printed.columns[1];
    ASSERT_EQ(first.rfind("EVAL" + pid + ".", 0), 0u) << first;
    const int n = std::atoi(first.c_str() + 5 + pid.size());
    EXPECT_EQ(printed.columns[2], "EVAL" + pid + "." + std::to_string(n + 1));
    EXPECT_FALSE(dict_has(first));
    EXPECT_EQ(getenv("CDICTENV"), nullptr);

    // Written into the dictionary by the compiler: read back, and deleted
    // with the statement.
    setenv("VELMORA_CDICT_DOUBLE", "write", 1);
    std::vector<std::string> during;
    const Compiled written = compile("LIST DIRC EVAL \"A\" EVAL \"B\"", [&] {
      for (const auto &e : std::filesystem::directory_iterator(f.path("D_DIRC")))
        during.push_back(e.path().filename());
    });
    unsetenv("VELMORA_CDICT_DOUBLE");
    EXPECT_EQ(written.result, 0);
    ASSERT_EQ(written.columns.size(), 3u);
    EXPECT_EQ(written.columns[1], "EVAL" + pid + "." + std::to_string(n + 2));
    EXPECT_EQ(written.columns[2], "EVAL" + pid + "." + std::to_string(n + 3));
    EXPECT_EQ(during.size(), 3u);
    std::vector<std::string> after;
    for (const auto &e : std::filesystem::directory_iterator(f.path("D_DIRC")))
      after.push_back(e.path().filename());
    EXPECT_EQ(after, std::vector<std::string>{"@ID"});
    // A compiler that fails and writes nothing: fatal 40030.
    setenv("VELMORA_CDICT_DOUBLE", "fail", 1);
    EXPECT_EQ(compile("LIST DIRC EVAL \"C\"").fatal, KQMSG_EVAL_ITEM_MISSING);
    unsetenv("VELMORA_CDICT_DOUBLE");
  });
}

TEST(SentenceCompile, SqlContinuationLines) {
  in_sentences([](const QueryFixture &) {
    struct Case {
      std::vector<std::string> lines;
      std::string text;
      int result;
    } cases[] = {
        // A comment line is skipped, a comment is cut, a final "_" becomes
        // a blank, and a blank line ends the statement as ";" would.
        {{"-- the table", "FROM T -- the source", "WHERE A = 1 _", ""}, "SELECT A FROM T WHERE A = 1   ;", 0},
        // A statement completed with "?" keeps it and answers 1.
        {{"FROM T?"}, "SELECT A FROM T?", 1},
    };
    for (const Case &c : cases) {
      for (const std::string &l : c.lines)
        DATAadd(static_cast<int>(l.size()), reinterpret_cast<const unsigned char *>(l.data()));
      std::string start = "SELECT A";
      STR t = str(start);
      Curstmt = Curqblock = NewQueryBlock(nullptr);
      SQLmode = 1;
      Curstmt->header->text = Curstmt->header->kept_text = t;
      lexer().LexInput = t;
      EXPECT_EQ(ReadSqlContinuation(), c.result);
      EXPECT_EQ(text(Curstmt->header->text), c.text);
      velmora::test::release_parsed_statement(Curstmt, t);
    }
  });
}

TEST(SentenceCompile, TapeOptionsReachTheTapeSettings) {
  in_sentences([](const QueryFixture &) {
    int unit = -1, given = -1, label = -1;
    int32_t size = 0;
    const Compiled dump = compile("T.DUMP CUST MTU 3 BLK 4096 LBL.ADD MTU 4", [&] {
      unit = parser().TapeUnit;
      given = parser().BlockSizeGiven;
      size = parser().TapeBlockSize;
      label = Curstmt->header->label_type;
    });
    EXPECT_EQ(dump.result, 0);
    EXPECT_EQ(dump.kind, STMT_TDUMP);
    EXPECT_EQ(dump.warnings, std::vector<int>{KQMSG_MTU_REPEATED});
    EXPECT_EQ(unit, 3);
    EXPECT_EQ(given, 1);
    EXPECT_EQ(size, 4096);
    EXPECT_EQ(label, 3);
    int overwrite = -1;
    const Compiled load = compile("T.LOAD CUST OWRITE", [&] { overwrite = parser().TapeOverwrite; });
    EXPECT_EQ(load.kind, STMT_TLOAD);
    EXPECT_EQ(overwrite, 1);
  });
}
