// The sentence-stack editor on a pseudo-terminal: a stack of three
// sentences, keys bound to the editor's functions typed on the terminal,
// and each call's line coming back from the child session together with
// what the screen showed.
#include <gtest/gtest.h>
#include <pty.h>

#include <cstring>
#include <string>
#include <vector>

#include "../support/attached_engine.h"
#include "terminal_child.h"
#include "velmora/dbclose.h"
#include "velmora/history.h"
#include "velmora/key_bindings.h"
#include "velmora/perf_edit.h"
#include "velmora/print.h"
#include "velmora/terminal_input.h"

namespace {

using namespace velmora::test;

// Field n of the key record holds the key sequence of function n.
std::string key_record() {
  // Field numbers count from 1 and vector positions from 0, hence the "- 1" below. Functions
  // without a key keep an empty field, so the others stay at their own numbers.
  std::vector<std::string> f(61);
  // The record holds a backslash, an e and a letter, while the test types the real escape byte and
  // that letter; ikbind_build has to turn the one into the other.
  f[PERF_OLDER - 1] = "\\eo";
  f[PERF_NEWER - 1] = "\\en";
  f[PERF_LIST_OLDER - 1] = "\\ep";
  f[PERF_LIST_NEWER - 1] = "\\eq";
  f[PERF_SEARCH - 1] = "\\es";
  f[PERF_GOTO - 1] = "\\eg";
  f[PERF_CANCEL - 1] = "\\ec";
  f[PERF_UPPER - 1] = "\\eu";
  std::string r;
  for (size_t i = 0; i < f.size(); ++i)
    r += (i ? "\xfe" : "") + f[i];
  return r;
}

// These must stay in step with the sequences in key_record, or the keys typed no longer reach the
// intended function.
const std::string OLDER = "\x1bo", NEWER = "\x1bn", LIST = "\x1bp", SEARCH = "\x1bs", GOTO = "\x1bg",
                  UPPER = "\x1bu";

struct Case {
  const char *what;
  std::string keys;
  std::string want_line;
  std::vector<std::string> shown; // texts the screen shows, in this order
};

// Whether the texts appear in the screen text in this order; the first
// that does not, otherwise empty.
std::string in_order(const std::string &screen, const std::vector<std::string> &texts) {
  size_t at = 0;
  for (const std::string &t : texts) {
    const size_t found = screen.find(t, at);
    if (found == std::string::npos) return t;
    // The search resumes behind the match, so a text listed twice, as "(01) COUNT THREE" is in the
    // first case, must be on the screen twice.
    at = found + t.size();
  }
  return {};
}

size_t occurrences(const std::string &screen, const std::string &t) {
  size_t n = 0;
  // Matches are counted without overlap. The text must not be empty, since the position would then
  // never move on.
  for (size_t at = screen.find(t); at != std::string::npos; at = screen.find(t, at + t.size()))
    ++n;
  return n;
}

} // namespace

TEST(SentenceEditor, WalksSearchesJumpsAndLists) {
  // The order of the cases matters because one session runs them all: the NULL search message
  // needs a session with no earlier search, and the repeated search finds SORT TWO only because
  // the case before it searched for TWO. In "\r\r" the first return ends the search text or
  // number, the second enters the line.
  const std::vector<Case> cases = {
      {"older cycles newest to oldest, the empty line, then the newest", OLDER + OLDER + OLDER + OLDER + OLDER + "\r",
       "COUNT THREE",
       {"(01) COUNT THREE", "(02) SORT TWO", "(03) LIST ONE", ">", "(01) COUNT THREE"}},
      {"newer goes from the empty line to the oldest", NEWER + "\r", "LIST ONE", {"(03) LIST ONE"}},
      {"the first empty search of a session", SEARCH + "\r\r", "", {"Illegal NULL search string, SEARCH ignored"}},
      {"a search shows the sentence that holds the text", SEARCH + "TWO\r\r", "SORT TWO", {"(02) SORT TWO"}},
      {"an empty search repeats the last", SEARCH + "\r\r", "SORT TWO", {"(02) SORT TWO"}},
      {"text only the current sentence holds is not found", OLDER + OLDER + SEARCH + "SORT\r\r", "",
       {"(02) SORT TWO", "Search string not found"}},
      {"text nowhere", SEARCH + "NOPE\r\r", "", {"Search string not found"}},
      {"go to 1 shows sentence 1", GOTO + "1\r\r", "COUNT THREE", {"Enter sentence number: ", "(01) COUNT THREE"}},
      {"go to the oldest", GOTO + " 3 \r\r", "LIST ONE", {"(03) LIST ONE"}},
      {"go to a number past the oldest", GOTO + "4\r\r", "", {"Invalid sentence number, GOTO ignored"}},
      {"go to three digits", GOTO + "001\r\r", "", {"Invalid sentence number, GOTO ignored"}},
      {"upper case", std::string("list x") + UPPER + "\r", "LIST X", {}},
      {"the listing", LIST + "\r", "", {"(01) COUNT THREE", "(02) SORT TWO", "(03) LIST ONE", "(00) "}},
  };
  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  Session s(slave, slave, [&](int rep) {
    AttachedEngine eng;
    // Set-up failures leave with their own exit codes, 92 here and 91 for the key bindings, which
    // the parent notices when finish() is not 0.
    if (!eng.ok()) _exit(92);
    if (!velmora::print_set_up()) Pinit();
    ttysetup();
    kq_ttyrec m = velmora::tty_modes();
    velmora::set_tty_byte(m, TTY_B_ERASE, 0x7F);
    // With case inversion left on, typed letters would change case before the editor saw them, and
    // the upper-case function could not be tested on "list x".
    m.w[TTY_W_CASE] &= ~TTY_CASE_INVERT;
    velmora::set_tty_modes(m);
    std::string fund = key_record();
    STR f{static_cast<int32_t>(fund.size()), reinterpret_cast<unsigned char *>(fund.data())};
    if (!velmora::ikbind_build(nullptr, &f)) _exit(91);
    // Entered oldest first, so COUNT THREE, the last one added, becomes sentence 01 and LIST ONE
    // becomes 03.
    for (const char *sentence : {"LIST ONE", "SORT TWO", "COUNT THREE"}) {
      const size_t n = std::strlen(sentence);
      auto *text = static_cast<unsigned char *>(KQmalloc(n));
      std::memcpy(text, sentence, n);
      const STR back = kq_history(&VOC, static_cast<int32_t>(n), text, 0);
      KQfree(back.data);
    }
    velmora::command::set_sentence_edit_setting(PERF_SWITCH_CODE, 1);
    // The child makes two reports per case, "ready" and then the line, and the parent's loop reads
    // them in that order; both sides walk the same cases.
    for (size_t k = 0; k < cases.size(); ++k) {
      report(rep, "ready");
      int continuation = 0;
      const STR line = perf_edit(1, 0, 0, &continuation);
      report(rep, text(line));
    }
  });
  close(slave);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(s.next(), "ready");
    // Reads away earlier output such as the prompt, so the texts checked below come from this
    // case's keys.
    drain(master, 50);
    put(master, c.keys);
    const std::string got = s.next();
    const std::string shown = drain(master, 100);
    EXPECT_EQ(got, c.want_line);
    EXPECT_EQ(in_order(shown, c.shown), "") << shown;
    // in_order accepts repeated texts, so the listing also needs a count to show that each of
    // these entries was drawn once.
    if (std::string(c.what) == "the listing") {
      EXPECT_EQ(occurrences(shown, "(02) SORT TWO"), 1u) << shown;
      EXPECT_EQ(occurrences(shown, "(00) "), 1u) << shown;
    }
  }
  EXPECT_EQ(s.finish(), 0);
  close(master);
}

// With editing off the line is read as the terminal input reads it, after
// the command prompt.
TEST(SentenceEditor, OffReadsAsInput) {
  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  Session s(slave, slave, [&](int rep) {
    AttachedEngine eng;
    if (!eng.ok()) _exit(92);
    ttysetup();
    velmora::command::set_sentence_edit_setting(PERF_SWITCH_CODE, 0);
    report(rep, "ready");
    int continuation = 0;
    report(rep, text(perf_edit(1, 0, 0, &continuation)));
  });
  close(slave);
  ASSERT_EQ(s.next(), "ready");
  // Unlike the first test, this keeps what appears before typing, because the prompt being looked
  // for may already be on the screen by then.
  std::string shown = drain(master, 300);
  put(master, "where\r");
  EXPECT_EQ(s.next(), "WHERE") << "the terminal input inverts the case of typed letters";
  shown += drain(master, 100);
  EXPECT_NE(shown.find(">"), std::string::npos) << shown;
  EXPECT_EQ(s.finish(), 0);
  close(master);
}
