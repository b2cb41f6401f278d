// The output, date and environment verbs run as a user runs them, through
// clexec in an account of their own: what DISPLAY and DATE show, what
// DATE.FORMAT and CENTURY.PIVOT change in the date conversions, the files
// DIVERT.OUT writes, and the environment ENVIRONMENT shows and changes.
#include "../../command/command_internal.h"
#include "../../command/verb_handlers.h"
#include "velmora/atvar.h"
#include "velmora/conv.h"
#include "velmora/dbclose.h"
#include "velmora/divert_out.h"
#include "velmora/errors.h"
#include "velmora/kqmsg.h"
#include "velmora/service.h"
#include "velmora/vdesc.h"

#include "../storage/open_read_support.h"
#include "verb_test_support.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

using namespace velmora::test;
using namespace velmora::test::verbs;

namespace {

// Calls an input or output conversion and returns its text. A nonzero status or a null result
// gives the word "status", which differs from every literal date expected here.
std::string convert(STR (*conv)(STR, STR, int32_t *), const std::string &value, const std::string &code) {
  int32_t status = 0;
  STR out = conv(STR{static_cast<int32_t>(value.size()), (unsigned char *)value.data()},
                 STR{static_cast<int32_t>(code.size()), (unsigned char *)code.data()}, &status);
  return status == 0 && out.data ? std::string(reinterpret_cast<char *>(out.data), out.length) : "status";
}

// An account whose VOC has the verbs and keywords of these tests and a
// directory file OUT.
struct Account {
  TempDir dir;
  Account() {
    // Records are only collected by add; voc.write below puts them in the file, so each entry must
    // be added before it.
    RecordFileWriter voc(dir.str() + "/VOC", HashedFileSpec{});
    voc.add("VOC", rec({"F", "VOC"}));
    voc.add("OUT", rec({"F", "OUT"}));
    voc.add("PLAIN", rec({"F", "plain.txt"}));
    for (const char *v :
         {"DISPLAY", "CS", "DATE", "DATE.FORMAT", "CENTURY.PIVOT", "DIVERT.OUT", "ENVIRONMENT"})
      voc.add(v, rec({"V", v, "I"}));
    // Keywords are K records that carry a number. A word a test uses as a keyword needs its entry
    // here.
    const std::pair<const char *, int> keys[] = {{"ON", 193},      {"APPENDING", 195}, {"OVERWRITING", 196},
                                                 {"SUSPEND", 197}, {"RESUME", 198},    {"QUIET", 199},
                                                 {"NOQUIET", 200}, {"INFORM", 280},    {"SHOW", 258},
                                                 {"SET", 291},     {"UNSET", 292}};
    for (const auto &[name, number] : keys)
      voc.add(name, rec({"K", std::to_string(number)}));
    voc.write();
    std::filesystem::create_directory(dir.str() + "/OUT");
    // The VOC entry PLAIN names this ordinary file, which gives the refusal test a file that
    // exists but is not a directory.
    dir.write("plain.txt", "not a directory");
  }
  // Changes directory first, since the VOC entries name their files relative to the account. An
  // ASSERT that fails here leaves only this function, not the calling test.
  void enter() const {
    ASSERT_EQ(chdir(dir.str().c_str()), 0);
    ASSERT_EQ(DBopenvoc(&VOC), 1);
  }
  std::string out(const std::string &record) const { return TempDir::read(dir.str() + "/OUT/" + record); }
};

} // namespace

// Only the single blank after the verb is dropped, so two blanks leave one. Percent signs and
// quotes pass through, which shows that the text is not used as a format.
TEST(OutputVerbs, DisplayPrintsTheRestAsTyped) {
  Account acc;
  in_engine([&] {
    acc.enter();
    const std::pair<const char *, const char *> cases[] = {
        {"DISPLAY hello   world", "hello   world\n"},
        {"DISPLAY", "\n"},
        {"DISPLAY  two blanks", " two blanks\n"},
        {"DISPLAY 100% \"quoted\" %s", "100% \"quoted\" %s\n"},
    };
    for (const auto &[sentence, shown] : cases) {
      SCOPED_TRACE(sentence);
      EXPECT_EQ(shown_by(sentence), shown);
      EXPECT_EQ(return_code(), 0);
    }
  });
}

TEST(DateVerbs, DateFormatOrdersDayAndMonth) {
  Account acc;
  in_engine([&] {
    acc.enter();
    ship_messages();
    // Day 0 is Sunday, 31 December 1967; 13:05 is 47100 seconds.
    run("DATE.FORMAT OFF");
    EXPECT_EQ(velmora::command::date_line(0, 47100), "Sunday, December 31, 1967  01:05PM");
    run("DATE.FORMAT ON");
    EXPECT_EQ(return_code(), 0); // the switch before
    EXPECT_EQ(velmora::command::date_line(0, 47100), "Sunday, 31 December 1967  01:05PM");
    EXPECT_EQ(convert(date_oc, "0", "D2/"), "31/12/67");
    run("DATE.FORMAT INFORM");
    // INFORM returns the switch as it stands, 1 after ON, and leaves it alone, as the next check
    // confirms.
    EXPECT_EQ(return_code(), 1);
    EXPECT_EQ(velmora::european_date(), 1);
    run("DATE.FORMAT OFF");
    // OFF also returns 1, the state it found. The month-first date below shows that the switch has
    // changed.
    EXPECT_EQ(return_code(), 1);
    EXPECT_EQ(convert(date_oc, "0", "D2/"), "12/31/67");
    // DATE itself prints one such line for today.
    const std::string shown = shown_by("DATE");
    // Today's date is not known in advance, so only the shape of the line is checked.
    EXPECT_NE(shown.find(", "), std::string::npos) << shown;
    EXPECT_EQ(shown.back(), '\n');
  });
}

TEST(DateVerbs, DateFormatCodeBecomesTheDefaultConversion) {
  Account acc;
  in_engine([&] {
    acc.enter();
    // Taken before any code is set, so the test can later tell that a refused code brings back the
    // built-in default.
    const std::string before = convert(date_oc, "0", "D");
    run("DATE.FORMAT 4-");
    // The code 4- is applied to a bare D as if D4- had been given: four year digits, hyphens
    // between the parts.
    EXPECT_EQ(convert(date_oc, "0", "D"), "12-31-1967");
    EXPECT_EQ(convert(date_oc, "0", "D2/"), "12/31/67"); // a full code is untouched
    // A code that does not parse is refused with warning 20065 and leaves
    // no default text behind.
    run("DATE.FORMAT DMYDMY");
    EXPECT_EQ(velmora::last_message_number(), 20065);
    EXPECT_EQ(convert(date_oc, "0", "D"), before);
    // The word begins with ON but must not be taken for that keyword; it is tried as a code and
    // refused.
    run("DATE.FORMAT ONWARDS");
    EXPECT_EQ(velmora::last_message_number(), 20065);
  });
}

TEST(DateVerbs, CenturyPivotChangesTwoDigitYears) {
  Account acc;
  in_engine([&] {
    acc.enter();
    ship_messages();
    const int year = thisyear();
    // A two-digit pivot counts from the current year: 30 means 100 - 30 = 70 years back, so in
    // 2020 it would be 1950.
    EXPECT_EQ(shown_by("CENTURY.PIVOT 30"), "The century pivot is " + std::to_string(year - 70) + "\n");
    EXPECT_EQ(shown_by("CENTURY.PIVOT 1950"), "The century pivot is 1950\n");
    // With the pivot at 1950 two-digit years cover 1950 to 2049, so 49 is 2049 and 50 is 1950.
    // Converting the four-digit date gives the expected day number without writing it out.
    EXPECT_EQ(convert(date_ic, "01/01/49", "D2/"), convert(date_ic, "01/01/2049", "D4/"));
    EXPECT_EQ(convert(date_ic, "01/01/50", "D2/"), convert(date_ic, "01/01/1950", "D4/"));
    struct Case {
      const char *word;
    };
    // Numbers of three or five digits, a non-number and a negative one are refused with a message.
    // The old pivot stays and is still shown, and the return code remains 0.
    for (const char *bad : {"500", "10000", "x9", "-5"}) {
      SCOPED_TRACE(bad);
      EXPECT_EQ(shown_by(std::string("CENTURY.PIVOT ") + bad), "The century pivot is 1950\n");
      EXPECT_EQ(velmora::last_message_number(), 20608);
      EXPECT_EQ(return_code(), 0);
    }
    EXPECT_EQ(shown_by("CENTURY.PIVOT"), "The century pivot is 1950\n");
  });
}

// The rounds share one record, log, and each builds on what the one before left in it. The file is
// read only after OFF has ended the diversion.
TEST(OutputVerbs, DivertOutCopiesTerminalOutput) {
  Account acc;
  in_engine([&] {
    acc.enter();
    run("DIVERT.OUT ON OUT log");
    EXPECT_EQ(return_code(), 0);
    EXPECT_EQ(shown_by("DISPLAY first"), "first\n");
    run("DIVERT.OUT OFF");
    EXPECT_EQ(acc.out("log"), "first\n");
    // An empty path is how the state says that no diversion is active.
    EXPECT_TRUE(velmora::divert_out_state().path.empty());
    // Appended by default, emptied first with OVERWRITING.
    run("DIVERT.OUT ON OUT log APPENDING");
    run("DISPLAY second");
    run("DIVERT.OUT OFF");
    EXPECT_EQ(acc.out("log"), "first\nsecond\n");
    run("DIVERT.OUT ON OUT log OVERWRITING");
    run("DISPLAY third");
    // Suspended, nothing reaches the file; QUIET keeps it off the screen.
    run("DIVERT.OUT SUSPEND");
    run("DISPLAY not copied");
    run("DIVERT.OUT RESUME");
    run("DIVERT.OUT QUIET");
    // The screen gets nothing, yet the same line appears in the file contents checked after OFF.
    EXPECT_EQ(shown_by("DISPLAY only in the file"), "");
    run("DIVERT.OUT NOQUIET");
    run("DIVERT.OUT OFF");
    EXPECT_EQ(acc.out("log"), "third\nonly in the file\n");
    // A record id is a record of the directory file, never a path that
    // leads out of it.
    run("DIVERT.OUT ON OUT ../escape");
    // The odd id is accepted, not refused, and the output still has to land somewhere inside OUT.
    EXPECT_EQ(return_code(), 0);
    run("DISPLAY deep");
    run("DIVERT.OUT OFF");
    EXPECT_FALSE(std::filesystem::exists(acc.dir.str() + "/escape"));
    int records = 0;
    for (const auto &e : std::filesystem::directory_iterator(acc.dir.str() + "/OUT")) {
      ++records;
      // The name given to the odd record is left open: whatever is not log must hold its text, and
      // the count of 2 below rules out further files.
      if (e.path().filename() != "log") {
        EXPECT_EQ(TempDir::read(e.path()), "deep\n");
      }
    }
    EXPECT_EQ(records, 2);
  });
}

TEST(OutputVerbs, DivertOutRefusals) {
  Account acc;
  in_engine([&] {
    acc.enter();
    struct Case {
      const char *sentence;
      int message;
    };
    // The cases go from nothing to suspend, through missing words, an unknown file and a file that
    // is no directory, to words that are not options.
    const Case cases[] = {
        {"DIVERT.OUT SUSPEND", 20251},
        {"DIVERT.OUT RESUME", 20251},
        {"DIVERT.OUT ON", 20155},
        {"DIVERT.OUT ON OUT", 20072},
        {"DIVERT.OUT ON NOFILE r", 20142},
        {"DIVERT.OUT ON PLAIN r", 20077},
        {"DIVERT.OUT ON OUT r LOUDER", 20065},
        {"DIVERT.OUT SIDEWAYS", 20065},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.sentence);
      run(c.sentence);
      EXPECT_EQ(return_code(), -1);
      EXPECT_EQ(velmora::last_message_number(), c.message);
      // A refusal must not leave a half-started diversion, which would also change what the next
      // case finds.
      EXPECT_TRUE(velmora::divert_out_state().path.empty());
    }
    // QUIET works with no diversion active, because suppression is a flag apart from the path.
    // NOQUIET then clears it.
    run("DIVERT.OUT QUIET");
    EXPECT_EQ(return_code(), 0);
    EXPECT_TRUE(velmora::divert_out_state().suppress);
    run("DIVERT.OUT NOQUIET");
    EXPECT_FALSE(velmora::divert_out_state().suppress);
  });
}

TEST(OutputVerbs, EnvironmentShowsMaskedAndChanges) {
  Account acc;
  in_engine([&] {
    acc.enter();
    setenv("KQNETRID", "host1 fred topsecret", 1);
    setenv("DB_PASSWORD", "hunter2", 1);
    // Byte 1 is shown as ^A. Byte 0x9B comes out as 0x1B, its low seven bits.
    setenv("CTL", "a\x01z\x9b", 1);
    // Long enough to show that a value is printed whole, not cut at some fixed size.
    const std::string long_value(10000, 'v');
    setenv("LONGVAR", long_value.c_str(), 1);
    const std::string shown = shown_by("ENVIRONMENT");
    // The mask is eight stars for both secrets although their lengths differ, so it does not tell
    // how long a value is.
    EXPECT_NE(shown.find("KQNETRID=********\n"), std::string::npos);
    EXPECT_NE(shown.find("DB_PASSWORD=********\n"), std::string::npos);
    EXPECT_EQ(shown.find("topsecret"), std::string::npos);
    EXPECT_EQ(shown.find("hunter2"), std::string::npos);
    EXPECT_NE(shown.find("CTL=a^Az\x1b\n"), std::string::npos);
    EXPECT_NE(shown.find("LONGVAR=" + long_value + "\n"), std::string::npos);
    EXPECT_NE(shown_by("ENVIRONMENT SHOW").find("KQNETRID=********\n"), std::string::npos);

    run("ENVIRONMENT FOO=bar");
    EXPECT_STREQ(std::getenv("FOO"), "bar");
    run("ENVIRONMENT SET FOO=baz=qux");
    // The name ends at the first equals sign; later ones belong to the value. SET also replaces
    // the earlier bar.
    EXPECT_STREQ(std::getenv("FOO"), "baz=qux");
    run("ENVIRONMENT UNSET FOO");
    EXPECT_EQ(std::getenv("FOO"), nullptr);
    EXPECT_EQ(return_code(), 0);

    struct Case {
      const char *sentence;
      int message;
    };
    // UNSET FOO counts as an unknown name only because FOO was removed just above, so that step
    // must come first. KQNETRID can be neither set nor removed.
    const Case cases[] = {
        {"ENVIRONMENT KQNETRID=x", 20552}, {"ENVIRONMENT UNSET KQNETRID", 20552},
        {"ENVIRONMENT SET", 20551},        {"ENVIRONMENT UNSET", 20535},
        {"ENVIRONMENT =x", 20537},         {"ENVIRONMENT NOEQUALS", 20537},
        {"ENVIRONMENT UNSET FOO", 20536},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.sentence);
      run(c.sentence);
      EXPECT_EQ(return_code(), -1);
      EXPECT_EQ(velmora::last_message_number(), c.message);
    }
    // The refused commands must have left the real value as it was, even though the verb shows it
    // only masked.
    EXPECT_STREQ(std::getenv("KQNETRID"), "host1 fred topsecret");
    unsetenv("KQNETRID");
    unsetenv("DB_PASSWORD");
    unsetenv("CTL");
    unsetenv("LONGVAR");
  });
}
