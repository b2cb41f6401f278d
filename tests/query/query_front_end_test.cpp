// The query front end: sentences through the lexer and the parser over an
// account whose VOC is the shipped template (its keywords) plus files,
// phrases and keywords of the test's own; the tokens the parser was handed
// and its verdict. A query-language sentence the grammar accepts compiles;
// an SQL statement it accepts is refused at its end as not compiled yet
// (909900); anything else fails with the parser's message.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "../runtime/engine_account.h"
#include "parsed_statement.h"
#include "query_tokens.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/errlayer.h"
#include "velmora/query_block.h"
#include "velmora/query_parser.h"

namespace velmora::query {
int parse_statement();
}

using namespace velmora::test;
using velmora::query::lexer;
using rt_engine::str;

namespace {

const std::string kFM = "\xFE", kVM = "\xFD";

std::string rec(std::initializer_list<std::string> fields) {
  std::string out;
  bool first = true;
  for (const auto &f : fields) {
    if (!first) out += kFM;
    out += f;
    first = false;
  }
  return out;
}

// Tokens no rule of the grammar uses, each the number of a keyword of the
// test's VOC ("UNUSED<n>"). PDICT is left out: the lexer hands it to the
// parser as DICT.
constexpr int kUnused[] = {TK_VERIFY, TK_VERFLD,  TK_NEXTI,   TK_BADQUOT,  TK_NOFILE,   TK_BADWORD, TK_USEERR,
                           TK_DISPLAY, TK_NAME, TK_AVE, TK_FILELIST, TK_UMINUS, TK_CROSS};

// The account: the template's VOC, the files CUST, F and G with their
// dictionaries, and the test's own words.
void make_account(const TempDir &acct) {
  RecordFileWriter voc(acct.str() + "/VOC", HashedFileSpec{});
  std::istringstream tsv(TempDir::read(std::string(VELMORA_SOURCE_DIR) + "/command/voc_template.tsv"));
  for (std::string line; std::getline(tsv, line);) {
    if (line.empty()) continue;
    std::string id = line.substr(0, line.find('\t'));
    std::string r = line.substr(id.size() + 1);
    for (char &c : r)
      if (c == '\t') c = '\xFE';
    voc.add(id, r);
  }
  for (const char *f : {"CUST", "F", "G"})
    voc.add(f, rec({"F", f, std::string("D_") + f}));
  for (int t : kUnused)
    voc.add("UNUSED" + std::to_string(t), rec({"K", std::to_string(t)}));
  voc.add("LOOPR", rec({"R", "VOC", "LOOPR2"}));
  voc.add("LOOPR2", rec({"R", "VOC", "LOOPR"}));
  voc.add("PTR", rec({"R", "DICT CUST", "AGE"}));
  voc.write();
  for (const char *f : {"CUST", "F", "G"})
    for (const std::string &path : {acct.str() + "/" + f, acct.str() + "/D_" + f})
      ASSERT_EQ(do_mkdb(path.c_str(), 2, 3, 0, 2, 20, 50, 80, 1628, 0, "1", 0, 0644, 0), 0);
  ASSERT_EQ(chdir(acct.str().c_str()), 0);
  ASSERT_EQ(DBopenvoc(&VOC), 1);
  // CUST's dictionary: fields, a multivalued one, phrases.
  fdesc fd{};
  ASSERT_EQ(DBopenfile(&fd, 4, "DICT", 4, "CUST"), 0);
  const std::pair<std::string, std::string> items[] = {
      {"AGE", rec({"D", "2", "", "Age", "3R", "S"})},
      {"NAME", rec({"D", "1", "", "Name", "20L", "S"})},
      {"ORDERS", rec({"D", "3", "", "Orders", "10L", "M"})},
      {"LOOP", rec({"PH", "LOOP"})},
      {"TWOLINE", rec({"PH", "NAME_", "AGE"})},
      {"EMPTY", ""},
  };
  for (const auto &[id, r] : items) {
    int st = 0;
    EXPECT_EQ(DBwrite(&fd, str(id), str(r), 0, &st), 0) << id;
  }
  DBclose(&fd);
}

// A session of its own with the account and the message file.
void in_account(const std::function<void()> &body) {
  const int rc = run_in_child([&] {
    AttachedEngine eng;
    if (!eng.ok()) return 2;
    std::filesystem::copy(std::string(VELMORA_SOURCE_DIR) + "/platform/SYS.MESSAGE",
                          eng.home().home() + "/SYS.MESSAGE", std::filesystem::copy_options::recursive);
    Warnmode = 1;
    TempDir acct;
    make_account(acct);
    if (!::testing::Test::HasFailure()) body();
    DBclose(&VOC);
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(rc, 0) << "the test body failed in its process (see above)";
}

// The warnings of a parse: number and, for a syntax error, the parser's
// text.
struct Warning {
  int msgno;
  std::string text;
};
std::vector<Warning> &warnings() {
  static std::vector<Warning> w;
  return w;
}

int record_warning(int, int msgno, va_list *args) {
  Warning w{msgno, {}};
  if (msgno == KQMSG_QUERY_SYNTAX_ERROR || msgno == KQMSG_SQL_SYNTAX_ERROR) {
    va_list copy;
    va_copy(copy, *args);
    const char *text = va_arg(copy, const char *);
    va_end(copy);
    w.text = text != nullptr ? text : "";
  }
  warnings().push_back(w);
  return 0;
}

struct Parse {
  int result = 0;
  std::vector<int> tokens;
  std::vector<Warning> warnings;
  // The lexer's results afterwards.
  std::string data_path, dict_path, using_dict_path, file_name;
  size_t phrases_open = 0;

  // A query-language sentence compiles (0); an SQL statement the grammar
  // accepts is refused at its end as not compiled yet.
  bool accepted() const {
    return result == 0 || (!warnings.empty() && warnings.back().msgno == KQMSG_NOT_SUPPORTED);
  }
  std::string error() const {
    for (const Warning &w : warnings)
      if (w.msgno == KQMSG_QUERY_SYNTAX_ERROR || w.msgno == KQMSG_SQL_SYNTAX_ERROR) return w.text;
    return {};
  }
};

// Parses a sentence as the statement driver would, with the dictionary
// named (the sentence file's, which the file-name action is to open) as the
// first table's.
Parse parse(const std::string &sentence, bool pick = false, const char *dict = "CUST") {
  Parse out;
  std::string text = sentence; // the lexer writes its quote normalisation into it
  const std::string verb = sentence.substr(0, sentence.find(' '));
  STR t{static_cast<int32_t>(text.size()), reinterpret_cast<unsigned char *>(text.data())};
  queryblock *top = NewQueryBlock(nullptr);
  Curstmt = Curqblock = top;
  auto &lx = lexer();
  lx.LexPickSyntax = pick ? 1 : 0;
  lx.LexPickQuote = pick ? 1 : 0;
  lx.LexInput = t;
  lx.LexOriginal = t;
  lx.LexVerbName = str(verb);
  lx.LexTokenLog = &out.tokens;
  top->header->text = top->header->kept_text = t;
  fdesc fd{};
  if (dict != nullptr) {
    EXPECT_EQ(DBopenfile(&fd, 4, "DICT", static_cast<int>(std::strlen(dict)), dict), 0);
    auto *table = static_cast<tableref *>(KQmalloc(sizeof(tableref)));
    std::memset(table, 0, sizeof(tableref));
    table->dict = &fd;
    top->tables = table;
  }
  warnings().clear();
  const int saved = Warnmode;
  Warnmode = 0;
  velmora::catch_fatal(LAYER_QUERY, [&] {
    layer_head()->warn_printer = record_warning;
    ParseInit();
    out.result = velmora::query::parse_statement();
  });
  Warnmode = saved;
  out.warnings = warnings();
  out.data_path = lx.LexDataPath;
  out.dict_path = lx.LexDictPath;
  out.using_dict_path = lx.LexUsingDictPath;
  out.file_name = lx.LexFileName;
  out.phrases_open = lx.LexPhraseStack.size();
  lx.LexTokenLog = nullptr;
  if (dict != nullptr) DBclose(&fd);
  velmora::test::release_parsed_statement(top, t);
  return out;
}

std::string names(const std::vector<int> &tokens) {
  std::string s;
  for (int t : tokens)
    s += std::to_string(t) + " ";
  return s;
}

TEST(QueryFrontEnd, SentencesBecomeTokens) {
  in_account([] {
    struct Case {
      const char *sentence;
      bool pick;
      std::vector<int> tokens;
    } cases[] = {
        // A word that names nothing splits at its operator characters.
        {"LIST CUST AGE>20", false, {TK_LIST, TK_FILEN, TK_FIELDNM, TK_PNTOKEN, TK_GREATER, TK_LITERAL, 0}},
        {"LIST CUST AGE<=20", false, {TK_LIST, TK_FILEN, TK_FIELDNM, TK_PNTOKEN, TK_LESSEQ, TK_LITERAL, 0}},
        // A VOC keyword is taken whole.
        {"LIST CUST AGE <= 20", false, {TK_LIST, TK_FILEN, TK_FIELDNM, TK_PNTOKEN, TK_LESSEQ, TK_LITERAL, 0}},
        {"LIST CUST AGE LE 20", false, {TK_LIST, TK_FILEN, TK_FIELDNM, TK_PNTOKEN, TK_LESSEQ, TK_LITERAL, 0}},
        // After an output field a comparison starts a bare criterion ...
        {"LIST CUST NAME = \"X\"", false, {TK_LIST, TK_FILEN, TK_FIELDNM, TK_PNTOKEN, TK_EQUAL, TK_LITERAL, 0}},
        // ... and in Pick syntax an implied selection on that field.
        {"LIST CUST NAME = \"X\"",
         true,
         {TK_LIST, TK_FILEN, TK_FIELDNM, TK_PYTOKEN, TK_WITH, TK_FIELDNM, TK_PYTOKEN, TK_EQUAL, TK_LITERAL, 0}},
        // A multivalued field is selected with WHEN; a quoted value alone
        // implies the comparison EQUAL.
        {"LIST CUST ORDERS \"A\"",
         true,
         {TK_LIST, TK_FILEN, TK_FIELDNM, TK_PYTOKEN, TK_WHEN, TK_FIELDNM, TK_PYTOKEN, TK_EQUAL, TK_LITERAL, 0}},
        // Record ids, a number where the parser wants one, connectives.
        {"LIST CUST \"7\" '8' 9", false, {TK_LIST, TK_FILEN, TK_EXPID, TK_EXPID, TK_EXPID, 0}},
        {"LIST CUST SAMPLE 5", false, {TK_LIST, TK_FILEN, TK_SAMPLD, TK_NUMBER, 0}},
        {"LIST CUST WITH AGE > 1 AND AGE < 9",
         false,
         {TK_LIST, TK_FILEN, TK_WITH, TK_FIELDNM, TK_PNTOKEN, TK_GREATER, TK_LITERAL, TK_CAND, TK_FIELDNM,
          TK_PNTOKEN, TK_LESS, TK_LITERAL, 0}},
        {"LIST CUST WITH AGE > 1 AND WITH AGE < 9",
         false,
         {TK_LIST, TK_FILEN, TK_WITH, TK_FIELDNM, TK_PNTOKEN, TK_GREATER, TK_LITERAL, TK_AND, TK_WITH,
          TK_FIELDNM, TK_PNTOKEN, TK_LESS, TK_LITERAL, 0}},
        // A phrase continued on its next field; an R pointer to a field.
        {"LIST CUST TWOLINE", false, {TK_LIST, TK_FILEN, TK_FIELDNM, TK_PNTOKEN, TK_FIELDNM, TK_PNTOKEN, 0}},
        {"LIST CUST PTR", false, {TK_LIST, TK_FILEN, TK_FIELDNM, TK_PNTOKEN, 0}},
        // The flavour probe: SQL at once for a statement ending in ";", a
        // query-language SELECT at WITH (then read again from SELECT on).
        {"SELECT A, B FROM T;", false, {TK_QSELECT, TK_ISSQL}},
        {"SELECT CUST WITH AGE > 20",
         false,
         {TK_QSELECT, TK_ISRETRIEVE, TK_FILEN, TK_WITH, TK_FIELDNM, TK_PNTOKEN, TK_GREATER, TK_LITERAL, 0}},
        {"SELECT CUST BY AGE", false, {TK_QSELECT, TK_ISRETRIEVE, TK_FILEN, TK_BY, TK_FIELDNM, 0}},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.sentence) + (c.pick ? " (Pick syntax)" : ""));
      const Parse p = parse(c.sentence, c.pick);
      std::vector<int> got = p.tokens;
      if (got.size() > c.tokens.size()) got.resize(c.tokens.size());
      EXPECT_EQ(names(got), names(c.tokens));
      if (c.tokens.back() == 0) {
        EXPECT_TRUE(p.accepted()) << p.error();
      }
    }
  });
}

TEST(QueryFrontEnd, FileNameLookAheadAndUsing) {
  in_account([] {
    // FILEN once; DICT, F and the USING clause are skipped after the
    // rewind and NAME is the next word (not in G's dictionary: a record
    // id).
    const Parse p = parse("LIST DICT F USING DICT G NAME", false, "G");
    EXPECT_EQ(names(p.tokens), names({TK_LIST, TK_DICT, TK_FILEN, TK_EXPID, 0}));
    EXPECT_EQ(p.file_name, "F");
    EXPECT_EQ(std::filesystem::path(p.data_path).filename(), "F");
    EXPECT_EQ(std::filesystem::path(p.dict_path).filename(), "D_F");
    EXPECT_EQ(std::filesystem::path(p.using_dict_path).filename(), "D_G");

    const Parse q = parse("LIST DICT F USING DICT G NAME", false, "CUST");
    EXPECT_EQ(names(q.tokens), names({TK_LIST, TK_DICT, TK_FILEN, TK_FIELDNM, TK_PNTOKEN, 0}));
    EXPECT_TRUE(q.accepted()) << q.error();

    // No file, a second USING, USING without a file.
    EXPECT_EQ(parse("LIST NOSUCH").tokens.back(), TK_NOFILE);
    EXPECT_EQ(parse("LIST CUST USING DICT G USING DICT G").tokens.back(), TK_USEERR);
    EXPECT_EQ(parse("LIST CUST USING").tokens.back(), TK_USEERR);
  });
}

TEST(QueryFrontEnd, PhrasesAndPointersThatLoop) {
  in_account([] {
    // A phrase naming itself ends the sentence after 16 expansions; the
    // release closes what is still open.
    const Parse p = parse("LIST CUST LOOP");
    EXPECT_EQ(names(p.tokens), names({TK_LIST, TK_FILEN, 0}));
    EXPECT_EQ(p.phrases_open, 16u);
    EXPECT_TRUE(p.accepted()) << p.error();
    // Two R pointers naming each other end after a bounded chain.
    const Parse r = parse("LIST CUST LOOPR");
    EXPECT_EQ(r.tokens.back(), TK_BADWORD);
    bool warned = false;
    for (const Warning &w : r.warnings)
      warned = warned || w.msgno == KQMSG_RECORD_POINTER_LOOP;
    EXPECT_TRUE(warned);
    // An empty dictionary record.
    EXPECT_EQ(parse("LIST CUST EMPTY").tokens.back(), TK_BADWORD);
  });
}

TEST(QueryFrontEnd, ParserFailures) {
  in_account([] {
    // An empty input, and every token no rule uses, wherever it comes.
    const Parse empty = parse("", false, nullptr);
    EXPECT_EQ(empty.result, 1);
    EXPECT_EQ(empty.error(), "syntax error");
    for (int t : kUnused) {
      SCOPED_TRACE(t);
      const std::string word = "UNUSED" + std::to_string(t);
      for (const std::string &s : {word, "LIST CUST " + word, "LIST CUST WITH AGE = 1 " + word}) {
        const Parse p = parse(s);
        EXPECT_EQ(p.result, 1) << s;
        EXPECT_EQ(p.error(), "syntax error") << s;
      }
    }
    // An unbalanced quote.
    const Parse quote = parse("LIST CUST WITH NAME = \"X");
    EXPECT_EQ(quote.tokens.back(), TK_BADQUOT);
    EXPECT_EQ(quote.error(), "syntax error");
    // Nesting past the stacks' 150 entries; 60 levels still parse.
    const Parse deep = parse("LIST CUST " + std::string(200, '(') + "WITH AGE = 1");
    EXPECT_EQ(deep.result, 1);
    ASSERT_FALSE(deep.warnings.empty());
    EXPECT_EQ(deep.warnings.back().msgno, KQMSG_PARSE_TOO_DEEP) << "the nesting is refused as such";
    EXPECT_EQ(deep.error(), "") << "not as a syntax error at a word";
    const Parse fits = parse("LIST CUST " + std::string(60, '(') + "WITH AGE = 1" + std::string(60, ')'));
    EXPECT_TRUE(fits.accepted()) << fits.error();
  });
}

} // namespace
