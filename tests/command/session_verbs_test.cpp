// The session verbs and services run as a user runs them: CASE, WARNINGS
// and CORE through clexec in an account of their own, the environment
// that child programs see, and the help offered for an unknown word (the
// word reaching the home's "bin/help" as one argument).
#include "../../command/command_internal.h"
#include "velmora/atvar.h"
#include "velmora/dbclose.h"
#include "velmora/kqmsg.h"
#include "parsed_statements.h"
#include "velmora/query_driver.h"
#include "velmora/service.h"
#include "velmora/session_verbs.h"
#include "velmora/terminal_input.h"
#include "velmora/vdesc.h"

#include "../storage/open_read_support.h"
#include "verb_test_support.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

using namespace velmora::test;
using namespace velmora::test::verbs;

namespace {

std::string last_statement() {
  const auto &l = velmora::test::parsed_statements();
  return l.empty() ? std::string("(none)") : l.back().sentence;
}

struct Account {
  TempDir dir;
  Account() {
    RecordFileWriter voc(dir.str() + "/VOC", HashedFileSpec{});
    voc.add("VOC", rec({"F", "VOC"}));
    voc.add("NEWACC", rec({"F", "NEWACC"}));
    voc.add("LIST", rec({"V", "LIST", "Q"}));
    voc.add("COUNT", rec({"V", "COUNT", "Q"}));
    voc.add("list", rec({"S", "COUNT VOC"})); // only reached when typed as is
    voc.add("CASE", rec({"V", "CASE", "I"}));
    voc.add("WARNINGS", rec({"V", "WARNINGS", "I"}));
    voc.add("CORE", rec({"V", "CORE", "I"}));
    voc.add("MINE", rec({"PA my own paragraph"}));
    voc.write();
    RecordFileWriter newacc(dir.str() + "/NEWACC", HashedFileSpec{});
    newacc.add("ED", rec({"V the editor", "ED", "E"}));
    newacc.add("SHORTV", rec({"V", "X", "I"}));
    newacc.write();
  }
  void enter() const {
    ASSERT_EQ(chdir(dir.str().c_str()), 0);
    ASSERT_EQ(DBopenvoc(&VOC), 1);
  }
};

} // namespace

TEST(SessionVerbs, CaseSwitchAndWords) {
  Account acc;
  in_engine([&] {
    acc.enter();
    ship_messages();
    struct Case {
      const char *sentence;
      double rc;
      const char *shown;
      int level; // the case switch afterwards
    };
    const Case cases[] = {
        {"CASE", 1, "CASE ON\n", 0},
        {"CASE OFF", 0, "CASE OFF\n", 1},
        {"CASE", 1, "CASE OFF\n", 1},
        {"CASE ON", 0, "CASE ON\n", 0},
        {"CASE OF", 0, "Use CASE ON or CASE OFF\n", 0},
        {"CASE ONX", 0, "CASE ONX\n", 0}, // shown, nothing changed
        {"CASE OFF", 0, "CASE OFF\n", 1},
        {"CASE OFFS", 0, "CASE OFFS\n", 1},
        {"CASE X", 0, "Use CASE ON or CASE OFF\n", 1},
        {"CASE ON OFF", 1, "Too many arguments\n", 1},
        {"CASE on", 0, "CASE ON\n", 0},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.sentence);
      EXPECT_EQ(shown_by(c.sentence), c.shown);
      EXPECT_EQ(return_code(), c.rc);
      EXPECT_EQ(Case_level, c.level);
    }
    // CASE ON: "list" is the stored sentence of that name; CASE OFF folds
    // the verb word only, so the verb LIST runs with its words as typed.
    run("list");
    EXPECT_EQ(last_statement(), "COUNT VOC");
    run("CASE OFF");
    run("list voc 'a'");
    EXPECT_EQ(last_statement(), "LIST voc 'a'");
  });
}

TEST(SessionVerbs, WarningsAndCore) {
  Account acc;
  in_engine([&] {
    acc.enter();
    ship_messages();
    Warnmode = 0;
    EXPECT_EQ(shown_by("WARNINGS"), "WARNINGS ON\n");
    EXPECT_EQ(shown_by("WARNINGS OFF"), "WARNINGS OFF\n");
    EXPECT_EQ(Warnmode & 4, 4);
    EXPECT_EQ(return_code(), 0);
    // The warning part of the unknown-word help is silenced, its offer is not.
    install_help_program();
    DATAadd(1, reinterpret_cast<const unsigned char *>("N"));
    EXPECT_EQ(shown_by("NOSUCH.VERB"), "Do you want help (Y/N)? ");
    EXPECT_EQ(shown_by("WARNINGS"), "WARNINGS OFF\n");
    EXPECT_EQ(shown_by("warnings on"), "WARNINGS ON\n");
    EXPECT_EQ(Warnmode & 4, 0);
    EXPECT_EQ(shown_by("WARNINGS ON OFF"), "Too many arguments\n");
    EXPECT_EQ(return_code(), 1);
    EXPECT_EQ(shown_by("WARNINGS MAYBE"), "WARNINGS MAYBE\n"); // shown, nothing changed
    EXPECT_EQ(Warnmode & 4, 0);
    EXPECT_EQ(return_code(), 0);
    EXPECT_EQ(shown_by("CORE"), "This system does not write core images\n");
    EXPECT_EQ(return_code(), 0);
    Warnmode = 1;
  });
}

TEST(SessionVerbs, EnvironmentForChildPrograms) {
  in_engine([&] {
    auto set = [](int index, const std::string &text) { velmora::command::set_at_text(index, text); };
    set(AT_WHO, "acct");
    set(AT_TERM_TYPE, "vt100");
    set(AT_SYS_BELL, "\a");
    export_session_env();
    EXPECT_STREQ(std::getenv("WHO"), "acct");
    EXPECT_STREQ(std::getenv("TERM"), "vt100");
    EXPECT_STREQ(std::getenv("BELL"), "\a");
    set(AT_SYS_BELL, "");
    export_session_env();
    EXPECT_STREQ(std::getenv("BELL"), "");
    export_flavor(2);
    EXPECT_STREQ(std::getenv("FLAVOR"), "2");
    export_flavor(-1);
    EXPECT_STREQ(std::getenv("FLAVOR"), "-1");
    unsigned char word[] = "list.Items";
    STR w{4, word};
    verb_upcase(&w);
    EXPECT_STREQ(reinterpret_cast<char *>(word), "LIST.Items");
  });
}

// What the word is (VOC, then NEWACC) and the help program: the word is
// its one argument, never read by a shell.
TEST(SessionVerbs, UnknownWordHelp) {
  Account acc;
  in_engine([&] {
    acc.enter();
    const std::string home = getkqhome(1);
    const std::string calls = acc.dir.str() + "/help.calls";
    mkdir((home + "/bin").c_str(), 0755);
    std::ofstream(home + "/bin/help")
        << "#!/bin/sh\nfor a in \"$@\"; do printf '<%s>' \"$a\"; done >> " << calls << "\n";
    chmod((home + "/bin/help").c_str(), 0755);
    struct Case {
      const char *word;
      const char *answer;
      int msgno; // the last message number recorded
      bool runs;
    };
    const Case cases[] = {
        {"MINE", "n", 0, false}, // in VOC with a long field 1: message only
        {"ED", "", 0, false},    // in NEWACC with a long field 1
        {"SHORTV", "N", 20250, false}, {"NOSUCH", "y", 20250, true}, {"x;touch pwned", "Y", 20250, true},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.word);
      std::ofstream(calls, std::ios::trunc);
      DATAadd(static_cast<int>(std::strlen(c.answer)), reinterpret_cast<const unsigned char *>(c.answer));
      const int before = last_msgno();
      unknown_word_help(c.word);
      if (c.msgno) {
        EXPECT_EQ(last_msgno(), c.msgno);
      } else {
        EXPECT_EQ(last_msgno(), before);
      }
      const std::string got = TempDir::read(calls);
      if (c.runs) {
        EXPECT_EQ(got, std::string("<") + c.word + ">");
      } else {
        EXPECT_EQ(got, "");
      }
    }
    struct stat st;
    EXPECT_NE(stat((acc.dir.str() + "/pwned").c_str(), &st), 0);
    // Without NEWACC: warning 20142.
    DBclose(&VOC);
    RecordFileWriter voc(acc.dir.str() + "/VOC", HashedFileSpec{});
    voc.add("VOC", rec({"F", "VOC"}));
    voc.write();
    ASSERT_EQ(DBopenvoc(&VOC), 1);
    DATAadd(1, reinterpret_cast<const unsigned char *>("N"));
    unknown_word_help("ANY");
    EXPECT_EQ(last_msgno(), 20142);
  });
}

TEST(SessionVerbs, MenuPositions) {
  struct Case {
    const char *text;
    int column, row;
    const char *rest;
  };
  const Case cases[] = {
      {"@(5,7)Hi", 5, 7, "Hi"},
      {"@(12,3)", 12, 3, ""},
      {"@(5)no comma", -1, -1, "@(5)no comma"},
      {"@(5,6 no close", -1, -1, "@(5,6 no close"},
      {"plain", -1, -1, "plain"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    int column = -1, row = -1;
    EXPECT_EQ(velmora::command::menu_position(c.text, &column, &row), c.rest);
    EXPECT_EQ(column, c.column);
    EXPECT_EQ(row, c.row);
  }
}

// A menu of three options whose second has no action: the others are
// numbered 1 and 2; answers choose, ask for help, exit and stop.
TEST(SessionVerbs, VocMenuAnswers) {
  TempDir io; // what the menu shows is written in the test's own folder
  const std::string screen = io.str() + "/menu.out";
  in_engine([&] {
    ship_messages();
    const std::string vm = "\xFD";
    const std::string menu = rec({"Main menu", "List files" + vm + "Counting" + vm + "@(4,9)Count",
                                  "LIST VOC" + vm + vm + "COUNT VOC", "help one" + vm + vm + "help three",
                                  "Choice: ", "X,EXIT", "Q"});
    struct Case {
      std::vector<std::string> answers;
      int code;
      const char *result;
      std::vector<std::string> shown; // texts the screen must show
    };
    const std::vector<Case> cases = {
        {{"2"}, 0, "COUNT VOC", {"Main menu", " 1. List files", "Counting", " 2. Count", "Choice: "}},
        {{"1"}, 0, "LIST VOC", {}},
        {{"3", "abc", "2?", "EXIT"}, 1, "EXIT", {"help three", "Not an option"}},
        {{"Q"}, 2, "Q", {}},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.answers.front());
      for (const std::string &a : c.answers)
        DATAadd(static_cast<int>(a.size()), reinterpret_cast<const unsigned char *>(a.data()));
      std::fflush(stdout);
      const int saved = dup(1);
      const int fd = open(screen.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
      dup2(fd, 1);
      close(fd);
      Warnmode = 0;
      int code = -9;
      STR m{static_cast<int32_t>(menu.size()),
            reinterpret_cast<unsigned char *>(const_cast<char *>(menu.data()))};
      STR r = voc_menu(m, &code);
      Pflush(0);
      std::fflush(stdout);
      dup2(saved, 1);
      close(saved);
      Warnmode = 1;
      const std::string shown = TempDir::read(screen);
      EXPECT_EQ(code, c.code);
      EXPECT_EQ(velmora::command::text_of(r), c.result);
      KQfree(r.data);
      for (const std::string &t : c.shown)
        EXPECT_NE(shown.find(t), std::string::npos) << t << " in " << shown;
    }
    // An empty answer exits when the menu has no exit words.
    const std::string bare = rec({"", "Only", "RUN IT"});
    DATAadd(0, reinterpret_cast<const unsigned char *>(""));
    int code = -9;
    STR m{static_cast<int32_t>(bare.size()),
          reinterpret_cast<unsigned char *>(const_cast<char *>(bare.data()))};
    STR r = voc_menu(m, &code);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(r.length, 0);
    KQfree(r.data);
  });
}
