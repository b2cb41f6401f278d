// A whole session through kqsh: a fresh account whose VOC is made from the
// demo template (plus the session's own stored sentences) runs a script of
// sentences, and the screen text must match the expected transcript.
//
// The script (demo_session.script) runs stored sentences, one with an
// in-line prompt answered once and remembered until CLEARPROMPTS (and
// once answered with the abandon word, which ends the sentence), an
// operating-system command through the shell ("ls -ld ." shows "d" only
// when its "-l" arrives), a statement that reaches the statement driver, an
// unknown word (the home has no help program: no help is offered, and the
// next line is the next sentence), an internal verb without its words (its
// usage is shown), an internal verb used wrongly, and QUIT; the line after QUIT is never
// read.
#include "program_run.h"
#include "temp_dir.h"
#include "test_home.h"
#include "transcript.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>

using velmora::test::expect_transcript;
using velmora::test::replace_all;
using velmora::test::run_program;
using velmora::test::run_transcript;
using velmora::test::TempDir;
using velmora::test::TestHome;

namespace {

const std::string kSource = VELMORA_SOURCE_DIR;
const std::string kBuild = VELMORA_BUILD_DIR;

} // namespace

TEST(DemoSession, TranscriptMatches) {
  expect_transcript("demo_session");
}

// A PROC stored in VOC asks for a file name, reads the answer and runs the
// sentence it built; a second PROC runs the first with its answer stacked
// as DATA; a PROC with an illegal command shows the warning and the line;
// a PROC goes on after its sentence was abandoned at an in-line prompt;
// PW shows the sentence and the stack and asks: S skips the sentence, N
// abandons the PROC, an empty answer runs it.
TEST(ProcSession, TranscriptMatches) {
  expect_transcript("proc_session");
}

// A paragraph loops until an in-line prompt in a condition says N and the
// jump leaves the loop; conditions compare quoted values whole, numbers as
// numbers, @PARASENTENCE by its value and an unknown @-name as text; a
// sentence runs with the two DATA lines after it (a comment between them
// is skipped); a malformed condition warns and runs as a sentence; a jump
// to a label above ends the paragraph.
TEST(ParagraphSession, TranscriptMatches) {
  expect_transcript("paragraph_session");
}

// Sentences that do not parse: a misspelled keyword, an unbalanced quote
// and a WITH with nothing after it each show the parser's message with the
// word it stopped at and the sentence as read, and the next sentence runs.
TEST(ParseErrorSession, TranscriptMatches) {
  expect_transcript("parse_error_session");
}

// COUNT of a directory file counts its records through the short cut;
// over an active select list naming two missing ids it counts the rest
// and reports each missing one.
TEST(CountSession, TranscriptMatches) {
  expect_transcript("count_session");
}

// Saved lists: GET.LIST reads a list whose lines end in CR LF as one with
// LF ends; SAVE.LIST X FROM 2 and GET.LIST X TO 3 round-trip; a name
// beginning "../" stays a file inside "&SAVEDLISTS&"; a list number out of range
// fails; CLEARSELECT empties a list and warns on an empty one; DELETE.LIST
// reports a missing list, and "*" deletes every list but the saved command
// stacks. A PROC reads the next id of list 2 and stores an id into list 6.
TEST(ListSession, TranscriptMatches) {
  expect_transcript("list_session");
}

// The set verbs on lists with duplicates (one with CR LF line ends): union,
// intersection and difference come out sorted and without duplicates, to a
// saved list, the terminal (with counter, or hexadecimal without) or a
// record; an existing output needs OWRITE; MERGE.LIST combines numbered
// lists (the same list twice, a target out of range, no lists named).
TEST(SetSession, TranscriptMatches) {
  expect_transcript("set_session");
}

// QSELECT takes the values of records (all of a file with "*", one field
// with SAVING, the ids of list 0 when none are given; a text mark does not
// split, a missing record warns); FORM.LIST takes the values of one record;
// NSELECT keeps the ids a file lacks; list numbers out of range and missing
// words are refused.
TEST(SelectSession, TranscriptMatches) {
  expect_transcript("select_session");
}

// The command stack at the prompt: a sentence ending in "?" is stored and
// not run, .X runs it; .S writes a paragraph of entries 3, 2, 1 that .R
// loads back; .C, .U and .D edit entries; SAVE.STACK and GET.STACK keep
// the stack in "&SAVEDLISTS&" (the session's records point it at SAVED,
// replacing the template's entry); CASE OFF folds the verb word; an unknown
// word is explained (the input is no terminal: no help is offered and no
// line read for it); WARNINGS OFF silences the warning part of that
// explanation.
TEST(HistorySession, TranscriptMatches) {
  expect_transcript("history_session",
                    [](TestHome &home, const std::string &) { home.fake_program("help"); });
}

// Help through the home's help program: "?list" shows the entry of the
// home's help file, "? count" finds none, "?" alone lists the entries; an
// unknown word is explained from the home's template vocabulary, and in a
// session whose input is no terminal (with nothing stacked as DATA) no help
// is offered, so the next line runs as the next sentence; "? FROB" runs the
// help program on it.
TEST(HelpSession, TranscriptMatches) {
  expect_transcript("help_session", [](TestHome &home, const std::string &) {
    std::filesystem::create_directories(home.home() + "/bin");
    std::filesystem::create_symlink(kBuild + "/tools/kqhelp", home.home() + "/bin/help");
    velmora::test::write_text_file(home.home() + "/help.text",
                                   "@LIST\nLIST file: shows the records of a file.\n"
                                   "@FROB\nFROB is no word of this system: try LIST.\n");
  });
}

// A VOC menu at the prompt: the menu is shown, option 2 runs its sentence
// and, after a key, the menu comes back; option 1 likewise; the exit word
// X ends the menu at the prompt. Shown again, the stop word STOP leaves it
// for the prompt too.
TEST(MenuSession, TranscriptMatches) {
  expect_transcript("menu_session");
}

// Moving between accounts and the session's own verbs: the account's LOGIN
// paragraph runs before the first prompt; WHO shows the user
// number and login name (or that @WHO differs, after IAM with a name);
// UMASK sets and shows the mask bit by bit and refuses a non-octal word;
// TIME shows the time and date; HUSH toggles and returns the old setting;
// AUTOLOGOUT and BREAK keep and show their settings; LOGTO to an unknown
// account and CHDIR to a folder without a VOC leave the session where it
// is; LOGTO OTHER moves (the shell command sees the new folder) and runs
// OTHER's LOGIN paragraph; KQPROMPT changes the prompt and restores it;
// QUIT ends the session.
TEST(AccountSession, TranscriptMatches) {
  TestHome home;
  std::filesystem::copy(kSource + "/platform/SYS.MESSAGE", home.home() + "/SYS.MESSAGE",
                        std::filesystem::copy_options::recursive);
  TempDir account, io;
  const std::string other = account.str() + "/OTHER";
  std::filesystem::create_directory(other);
  std::filesystem::create_directory(account.str() + "/EMPTYDIR");
  const std::string records = io.str() + "/records", out = io.str() + "/out";
  for (const auto &[dir, name] : {std::pair{account.str(), std::string("account_session")},
                                  std::pair{other, std::string("account_other")}}) {
    const std::string text = TempDir::read(kSource + "/command/voc_template.tsv") +
                             TempDir::read(kSource + "/tests/e2e/" + name + ".records");
    FILE *f = std::fopen(records.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    ASSERT_EQ(run_program(kBuild + "/hosts/kqmkvoc", dir + "/VOC", dir, records, out), 0)
        << TempDir::read(out);
  }
  ASSERT_EQ(run_program(kBuild + "/hosts/kqsh", "", account.str(),
                        kSource + "/tests/e2e/account_session.script", out),
            0);
  std::string screen = TempDir::read(out);
  replace_all(screen, account.str(), "<ACCOUNT>");
  // The user number, the login name and the clock differ from run to run.
  const passwd *pw = getpwuid(getuid());
  const char *login = pw ? pw->pw_name : nullptr;
  screen = std::regex_replace(screen, std::regex(R"(\d\d:\d\d:\d\d \d\d [A-Z]{3} \d{4})"), "<TIME>");
  screen = std::regex_replace(screen, std::regex(R"((^|\n|>|\])-?\d+ )"), "$1<N> ");
  screen = std::regex_replace(screen, std::regex(R"(User number -?\d+)"), "User number <N>");
  if (login && *login) replace_all(screen, std::string(" ") + login, " <LOGIN>");
  replace_all(screen, std::string("as ") + (login ? login : "") + ".", "as <LOGIN>.");
  EXPECT_EQ(screen, TempDir::read(kSource + "/tests/e2e/account_session.expected"));
  EXPECT_TRUE(home.shm_objects().empty());
}

// kqmkvoc writes one record per id: a later line with the id of an earlier
// one replaces it.
TEST(MakeVoc, LaterLineReplacesRecordOfSameId) {
  TempDir account, io;
  const std::string records = io.str() + "/records", out = io.str() + "/out";
  {
    const std::string text = "PTR\tF\tFIRSTDIR\nOTHER\tK\nPTR\tF\tSECONDDIR\n";
    FILE *f = std::fopen(records.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  ASSERT_EQ(run_program(kBuild + "/hosts/kqmkvoc", account.str() + "/VOC", account.str(), records, out), 0)
      << TempDir::read(out);
  EXPECT_NE(TempDir::read(out).find("written with 2 records"), std::string::npos) << TempDir::read(out);
  const std::string voc = TempDir::read(account.str() + "/VOC");
  EXPECT_EQ(voc.find("FIRSTDIR"), std::string::npos);
  EXPECT_NE(voc.find("SECONDDIR"), std::string::npos);
}

// Devices, tapes and print units: ASSIGN refuses tape unit 8, finds the
// record TAPE1 for tape1, refuses a unit already held and a cartridge block
// size that is no multiple of 512; T.DUMP ... BY @ID writes a file's five
// records to a disk-emulated tape in counted blocks, and T.READ dumps blocks
// 2 to 4, and one block in hexadecimal. T.LOAD with FIRST 2 loads the first
// two records of the tape; with SAMPLED 2 and a WITH clause it loads the
// next two records the clause selects, skipping one already in the file
// with its message. REFORMAT to the tape keyword writes its output record
// as one tape record (key, record, 0xFF); T.DUMP of explicit ids reports
// the one naming no record after its count. SETPTR makes unit 0
// discard its output, makes unit 3 a hold file named REPORT_ with the next
// hold number (creating "&HOLD&" with the home's create.file, its counter
// a record of its dictionary), gives unit 12 the hold file P#0012,
// keeps unit 1 unchanged when the confirmation is answered N, and refuses a
// bad unit, an assigned-device mode without a device and a bad copy count.
// A printer port assigned to print unit 2 keeps SETPTR from changing the
// unit's mode. SP.TAPE without alignment prints the whole tape of unit 0
// on the spare channel (a hold file, since unit 0 holds its output). A tape
// assigned before LOGTO OTHER still names its file in the first account:
// it reads there, and writing a tape mark (which opens the file again for
// writing) makes no file in OTHER.
TEST(DeviceSession, TranscriptMatches) {
  expect_transcript("device_session", [](TestHome &home, const std::string &account) {
    std::filesystem::create_symlink(kBuild + "/tools/create.file", home.home() + "/bin/create.file");
    std::filesystem::create_directory(account + "/OTHER");
    velmora::test::make_demo_account(account + "/OTHER", "device_session");
  });
}

// SETPTR.DEFAULT makes unit 0's settings the default of units without
// their own, for the administrator only: strings too long for the default's
// string area are refused and the default stays as it was; short ones
// become the default that unit 5 then shows.
TEST(SetptrDefaultSession, OnlyFittingSettingsBecomeTheDefault) {
  std::string screen;
  run_transcript("setptr_default_session", screen);
  const size_t second = screen.find(">SETPTR 0,100");
  ASSERT_NE(second, std::string::npos) << screen;
  const std::string before = screen.substr(0, second), after = screen.substr(second);
  if (getuid() == 0) {
    EXPECT_NE(before.find("do not fit in the default definition"), std::string::npos) << screen;
    EXPECT_NE(before.find("Print unit 5\n  Width         132\n"), std::string::npos) << screen;
    EXPECT_EQ(before.find("LLLL\""), std::string::npos) << "the long banner never became the default";
    EXPECT_NE(after.find("are now the default"), std::string::npos) << screen;
    EXPECT_NE(after.find("Print unit 5\n  Width         100\n  Length        50\n"), std::string::npos)
        << screen;
    EXPECT_NE(after.find("Banner \"SHORT\""), std::string::npos) << screen;
  } else {
    EXPECT_NE(before.find("Only the administrator"), std::string::npos) << screen;
    EXPECT_NE(after.find("Only the administrator"), std::string::npos) << screen;
    EXPECT_NE(after.find("Print unit 5\n  Width         132\n"), std::string::npos) << screen;
  }
}

// In-line prompts with a conversion check: an answer the conversion takes
// is the value, one it refuses is asked for again (the dollar sign is read
// as the currency); the session runs on.
TEST(PromptCheckSession, TranscriptMatches) {
  expect_transcript("prompt_check_session");
}

// Sentences that run themselves: a paragraph and a PROC that run themselves
// are refused once they are nested 64 deep, a synonym, a stored sentence and
// two stored sentences that lead back to themselves are refused at once;
// each time the session goes on.
TEST(RunawaySession, TranscriptMatches) {
  expect_transcript("runaway_session");
}

// Verbs that answered wrongly: CLEARDATA empties the DATA stack (it is
// built), DEACTIVATE.ENCRYPTION.KEY is not supported under its own name,
// RUN of a program whose object file does not exist yet explains it in
// words, and an unknown word without a help program reads no answer.
TEST(VerbsSession, TranscriptMatches) {
  expect_transcript("verbs_session", [](TestHome &, const std::string &account) {
    std::filesystem::create_directories(account + "/BP");
    std::filesystem::create_directories(account + "/D_BP");
  });
}

// The demo account's own verbs and words: CREATE.FILE makes a file with its
// dictionary through the home's create.file; paragraph conditions take the
// relations =, #, <, >, <= and >=; SH alone starts the user's shell, which
// reads what follows.
TEST(DemoAccountSession, TranscriptMatches) {
  setenv("SHELL", "/bin/sh", 1);
  expect_transcript("demo_account_session", [](TestHome &home, const std::string &) {
    std::filesystem::create_symlink(kBuild + "/tools/create.file", home.home() + "/bin/create.file");
  });
}

// Long lines at the prompt: a sentence of 1,500 characters runs whole; a
// line of more than 4,096 characters is refused whole with a message, and
// its tail (here an operating-system command) never runs as a sentence.
TEST(LongLineSession, ASentenceRunsWholeOrIsRefusedWhole) {
  TempDir io;
  const std::string script = io.str() + "/script";
  const std::string words(1500, 'w');
  const std::string over = "DISPLAY " + std::string(4096 - 8, 'y') + "SH echo TAIL RAN";
  velmora::test::write_text_file(script, "DISPLAY " + words + "END\n" + over + "\nDISPLAY next\nQUIT\n");
  std::string screen;
  run_transcript("plain_account", screen, {}, script);
  EXPECT_NE(screen.find("\n" + words + "END\n"), std::string::npos) << screen.substr(0, 300);
  EXPECT_NE(screen.find("A line longer than 4096 characters was refused whole\n>DISPLAY next\nnext\n"),
            std::string::npos)
      << screen.substr(screen.size() > 400 ? screen.size() - 400 : 0);
  EXPECT_EQ(screen.find("TAIL"), std::string::npos);
}

// Sentences piped into the shell: each line is echoed after its prompt; a
// child process started from the session reads on from the first byte the
// session has not taken (the line after its own), and what the session and
// its children write stays in the order it was written, into a file or a
// pipe alike.
TEST(PipedSession, AChildReadsTheRestOfTheInputAndOutputKeepsItsOrder) {
  TempDir io;
  const std::string script = io.str() + "/script";
  velmora::test::write_text_file(script, "DISPLAY before\n"
                                         "SH read x; echo \"child read [$x]\"\n"
                                         "the line the child reads\n"
                                         "SH echo from the child\n"
                                         "DISPLAY after\n"
                                         "QUIT\n");
  const std::string expected = ">DISPLAY before\nbefore\n"
                               ">SH read x; echo \"child read [$x]\"\nchild read [the line the child reads]\n"
                               ">SH echo from the child\nfrom the child\n"
                               ">DISPLAY after\nafter\n>QUIT\n";
  for (const bool piped : {true, false}) {
    std::string screen;
    run_transcript("plain_account", screen, {}, script, piped);
    EXPECT_NE(screen.find(expected), std::string::npos) << (piped ? "piped:\n" : "from a file:\n") << screen;
  }
}

// SLEEP until a time of day (a few seconds from now, leaving the shell time
// to start on a loaded machine) wakes then, and the session goes on.
TEST(SleepSession, SleepUntilATimeOfDayWakesAndGoesOn) {
  const std::time_t now = std::time(nullptr) + 15;
  std::tm at{};
  localtime_r(&now, &at);
  if (at.tm_hour == 0 && at.tm_min == 0 && at.tm_sec < 30) GTEST_SKIP() << "too close to midnight";
  char when[16];
  std::strftime(when, sizeof when, "%H:%M:%S", &at);
  TempDir io;
  const std::string script = io.str() + "/script";
  velmora::test::write_text_file(script, std::string("SLEEP ") + when + "\nDISPLAY woke\nQUIT\n");
  std::string screen;
  run_transcript("plain_account", screen, {}, script);
  EXPECT_NE(screen.find(std::string(">SLEEP ") + when + "\n>DISPLAY woke\nwoke\n"), std::string::npos)
      << screen;
}
