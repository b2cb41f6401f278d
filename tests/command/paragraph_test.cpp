// Paragraphs and sentence lists run through clexec in an account of their
// own: which sentences reach the statement driver, in which order, and
// what the runner reports.
#include "../../command/command_internal.h"
#include "velmora/atvar.h"
#include "velmora/dbclose.h"
#include "velmora/print_context.h"
#include "parsed_statements.h"
#include "velmora/query_driver.h"
#include "velmora/terminal_input.h"
#include "velmora/vdesc.h"

#include "../storage/open_read_support.h"

#include <cstring>
#include <string>
#include <vector>

using namespace velmora::test;

namespace {

const std::string kAM = "\xFE";

std::string join(const std::vector<std::string> &fields) {
  std::string out;
  // The mark goes between fields and not after the last, so {"F", "VOC"} becomes F, byte FE, VOC,
  // and an empty list gives an empty string.
  for (size_t i = 0; i < fields.size(); ++i)
    out += (i ? kAM : "") + fields[i];
  return out;
}

// The constructor adds records without writing the file, so a test can still add its paragraph;
// voc.write() must follow before DBopenvoc. dir is declared ahead of voc because the path of voc
// is built from it.
struct Account {
  TempDir dir;
  RecordFileWriter voc{dir.str() + "/VOC", HashedFileSpec{}};
  Account() {
    voc.add("VOC", join({"F", "VOC"}));
    voc.add("LIST", join({"V", "LIST", "Q"}));
    const std::pair<const char *, int> keys[] = {{"LOOP", 212}, {"REPEAT", 213}, {"GO", 214},
                                                 {"IF", 215},   {"THEN", 192},   {"DATA", 63},
                                                 {"EQ", 4},     {"LT", 6},       {"MATCHES", 11}};
    for (const auto &[word, number] : keys)
      voc.add(word, join({"K", std::to_string(number)}));
  }
  void paragraph(const std::string &name, const std::vector<std::string> &lines) {
    std::vector<std::string> fields{"PA"};
    fields.insert(fields.end(), lines.begin(), lines.end());
    voc.add(name, join(fields));
  }
};

void run(const std::string &text, int mode = 0) {
  // The extra byte keeps the requested size above zero for an empty text; the length leaves it out
  // and nothing is stored in it.
  STR s{static_cast<int32_t>(text.size()), static_cast<unsigned char *>(KQmalloc(text.size() + 1))};
  std::memcpy(s.data, text.data(), text.size());
  clexec(&s, mode);
  // clexec receives the address of s, so the buffer is released through whatever s holds after the
  // call.
  if (s.data && s.length > 0) KQfree(s.data);
}

// Empties the shared list as it reads it, so the next call returns just the sentences that arrived
// after this one.
std::vector<std::string> statements() {
  std::vector<std::string> out;
  for (const auto &s : velmora::test::parsed_statements())
    out.push_back(s.sentence);
  velmora::test::parsed_statements().clear();
  return out;
}

std::string at_string_for_test(int index) {
  // A variable that holds no string also comes back as "", so a test expecting "" cannot tell that
  // from an empty string.
  const vdesc &v = ATvar[index];
  return v.type == VD_STRING ? velmora::command::text_of(STR{v.w0.len, v.w1.data}) : std::string();
}

std::string data_pending() {
  STR d = get_data_pending();
  std::string text = velmora::command::text_of(d);
  KQfree(d.data);
  return text;
}

} // namespace

TEST(Paragraph, LinesRunAsTheControlLinesSay) {
  const std::vector<std::string> loops17(17, "LOOP");
  // GO END jumps over 17 LOOP lines to the line that would run LIST Z. The case expects no
  // sentence and warning 20352, so the lines a jump skips must count towards the loop limit just
  // as executed ones do in run17.
  std::vector<std::string> passed17{"GO END"};
  passed17.insert(passed17.end(), loops17.begin(), loops17.end());
  passed17.push_back("END: LIST Z");
  std::vector<std::string> run17 = loops17;
  run17.push_back("LIST Z");
  // Each row is one paragraph and the sentences it must hand to the parser. The values are picked
  // to tell rules apart: compared as text, 9 would sort after 10, so LIST NUM runs only if LT
  // compares numbers.
  const struct {
    const char *label;
    std::vector<std::string> lines;
    std::vector<std::string> ran;
    int warning; // the last warning, or 0 for none
  } cases[] = {
      {"labels, comments, continuation",
       {"* note", "A: LIST A", "LIST_", "B", "B:"},
       {"LIST A", "LIST B"},
       0},
      {"a jump goes forward", {"GO B:", "LIST X", "B: LIST B"}, {"LIST B"}, 0},
      {"a jump to a label above ends", {"TOP: LIST A", "GO TOP", "LIST B"}, {"LIST A"}, 0},
      {"a jump to no label ends", {"GO NOWHERE", "LIST B"}, {}, 0},
      {"a loop end without a start warns", {"LIST A", "REPEAT"}, {"LIST A"}, 20352},
      {"a 17th loop position ends", run17, {}, 20352},
      {"loop positions passed over count", passed17, {}, 20352},
      {"a quoted value compares whole",
       {"IF 'A B' EQ \"A B\" THEN LIST Q", "IF 'A B' EQ A THEN LIST N"},
       {"LIST Q"},
       0},
      {"numbers compare as numbers",
       {"IF 9 LT 10 THEN LIST NUM", "IF B LT A THEN LIST CHR"},
       {"LIST NUM"},
       0},
      {"@-variables and other @-words",
       {"IF @PARASENTENCE EQ 'P X' THEN LIST AT", "IF @ABC EQ '@ABC' THEN LIST TEXT"},
       {"LIST AT", "LIST TEXT"},
       0},
      {"patterns", {"IF AB12 MATCHES 2A2N THEN LIST M"}, {"LIST M"}, 0},
      {"a condition runs another control line",
       {"IF 1 EQ 1 THEN GO B", "LIST X", "B: LIST B"},
       {"LIST B"},
       0},
      {"an unknown relation runs the line as a sentence",
       {"LIST B", "IF 1 XX 1 THEN LIST A"},
       {"LIST B"},
       20049},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    Account acc;
    acc.paragraph("P", c.lines);
    acc.voc.write();
    in_engine([&] {
      velmora::test::home_messages();
      ASSERT_EQ(chdir(acc.dir.str().c_str()), 0);
      ASSERT_EQ(DBopenvoc(&VOC), 1);
      // Throws away sentences left from earlier, so the comparison below sees this run alone.
      statements();
      run("P X");
      EXPECT_EQ(statements(), c.ran);
      // Zero means no check, not an expected number: this program's yyparse warns for every
      // sentence it is given, so even a paragraph that runs as intended can leave a message number
      // behind.
      if (c.warning != 0) {
        EXPECT_EQ(last_msgno(), c.warning);
      }
      EXPECT_EQ(at_string_for_test(AT_PARASENTENCE), "") << "put back when the paragraph ends";
    });
  }
}

TEST(Paragraph, DataLinesAndSentenceLists) {
  Account acc;
  acc.paragraph("P", {"LIST A", "DATA one", "* between", "DATA  two", "LIST B"});
  acc.voc.write();
  in_engine([&] {
    velmora::test::home_messages();
    ASSERT_EQ(chdir(acc.dir.str().c_str()), 0);
    ASSERT_EQ(DBopenvoc(&VOC), 1);
    // At the command level the DATA stack is empty after every sentence.
    run("P");
    EXPECT_EQ(statements(), (std::vector<std::string>{"LIST A", "LIST B"}));
    EXPECT_EQ(data_pending(), "");
    // A sentence list run inside EXECUTE leaves the DATA lines (one leading
    // blank cut) and names each sentence in @SENTENCE.
    ALLlevel = 1;
    // The text goes to clexec directly, its sentences separated by field marks, with no paragraph
    // record in the VOC. ALLlevel is raised just for this call.
    run("LIST C" + kAM + "DATA one" + kAM + "DATA  two", 2);
    ALLlevel = 0;
    EXPECT_EQ(statements(), (std::vector<std::string>{"LIST C"}));
    // Each pending line ends with a mark. "DATA  two" has two blanks after the word and loses one,
    // which leaves " two".
    EXPECT_EQ(data_pending(), "one" + kAM + " two" + kAM);
    // The lines are still pending after the call, so the test removes them itself.
    DATAclear();
    EXPECT_EQ(at_string_for_test(AT_SENTENCE), "LIST C");
  });
}
