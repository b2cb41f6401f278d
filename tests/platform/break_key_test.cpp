// The interrupt and quit keys: the choice words read from an account's VOC
// records, the prompt with its help texts, and what the handler does with
// the key ignored, without a terminal, and with an automatic choice.
#include "velmora/breakkey.h"
#include "velmora/dbclose.h"
#include "velmora/errlayer.h"
#include "velmora/kqmsg.h"
#include "velmora/ppseg.h"
#include "velmora/service.h"

#include "../storage/open_read_support.h"
#include "engine_child.h"

#include <cstdio>
#include <filesystem>
#include <string>

using namespace velmora::test;

namespace {

const std::string kAM = "\xFE";

// An account whose VOC holds the given key records, entered by the process.
void enter_account(const TempDir &dir, const std::vector<std::pair<std::string, std::string>> &records) {
  RecordFileWriter voc(dir.str() + "/VOC", HashedFileSpec{});
  voc.add("VOC", "F" + kAM + "VOC");
  for (const auto &[key, data] : records)
    voc.add(key, data);
  voc.write();
  ASSERT_EQ(chdir(dir.str().c_str()), 0);
  ASSERT_EQ(DBopenvoc(&VOC), 1);
}

TEST(BreakKey, KeyRecordsGiveTheChoiceWords) {
  in_engine([] {
    TempDir acc;
    enter_account(acc, {{"K.Q", "X" + kAM + "q"},
                        {"K.ACQ", "X" + kAM + "A,C,Q"},
                        {"K.LOWX", "x" + kAM + "zzl"},
                        {"K.EMPTY2", "X" + kAM},
                        {"K.ALL", "X" + kAM + "acldq"},
                        {"K.VERB", "V" + kAM + "A"}});
    struct Case {
      const char *record;
      uint32_t word;
      int warning;
    };
    const Case cases[] = {
        {"K.Q", BRK_AUTO_Q, 0},
        {"K.ACQ", BRK_ABORT | BRK_CONTINUE | BRK_QUIT, 0},
        {"K.LOWX", BRK_AUTO_L, 0},
        {"K.EMPTY2", 0, 0},
        {"K.ALL", BRK_ABORT | BRK_CONTINUE | BRK_LOGOFF | BRK_QUIT | BRK_DEBUGGER, 0},
        {"K.MISSING", 0, 0},
        {"K.VERB", 0, 20180},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.record);
      Break_key_words[BRK_INTR] = 0;
      const int before = last_msgno();
      read_break_key_record(c.record, BRK_INTR);
      EXPECT_EQ(Break_key_words[BRK_INTR], c.word);
      EXPECT_EQ(last_msgno(), c.warning ? c.warning : before);
    }
  });
}

TEST(BreakKey, HandlerFollowsTheAccountsChoices) {
  in_engine([] {
    TempDir acc;
    // No INTR.KEY: the interrupt key is ignored. QUIT.KEY quits at once.
    enter_account(acc, {{"QUIT.KEY", "X" + kAM + "q"}});
    initcatch();
    EXPECT_EQ(Break_key_words[BRK_INTR], 0u);
    EXPECT_EQ(Break_key_words[BRK_QUITKEY], BRK_AUTO_Q);
    EXPECT_EQ(velmora::catch_fatal(LAYER_COMMAND, [] { kq_catch(2); }), 0);
    // Standard input here is no terminal: the no-terminal choice decides,
    // quit when it is 0, abort when positive.
    Break_key_words[BRK_INTR] = BRK_ABORT | BRK_CONTINUE;
    velmora::pp_set(PPS_BREAK_CHOICE, 0);
    EXPECT_EQ(velmora::catch_fatal(LAYER_COMMAND, [] { kq_catch(2); }), 50003);
    velmora::pp_set(PPS_BREAK_CHOICE, 1);
    EXPECT_EQ(velmora::catch_fatal(LAYER_COMMAND, [] { kq_catch(2); }), 50001);
    // A disabled break key does nothing.
    velmora::pp_set(PPS_BREAKOFF, 1);
    EXPECT_EQ(velmora::catch_fatal(LAYER_COMMAND, [] { kq_catch(3); }), 0);
    velmora::pp_set(PPS_BREAKOFF, 0);
  });
}

TEST(BreakKey, WithoutAVocEveryKeyQuits) {
  in_engine([] {
    TempDir empty;
    ASSERT_EQ(chdir(empty.str().c_str()), 0);
    DBclose(&VOC);
    initcatch();
    for (int i : {BRK_INTR, BRK_QUITKEY, BRK_SUSP})
      EXPECT_EQ(Break_key_words[i], BRK_AUTO_Q);
  });
}

// A shipped message as the prompt shows it: one line.
std::string message(int n) {
  STR s = readmsg(n);
  std::string text;
  for (int32_t i = 0; s.data && i < s.length; ++i)
    text.push_back(s.data[i] == 0xFE ? '\n' : static_cast<char>(s.data[i]));
  KQfree(s.data);
  while (!text.empty() && text.back() == '\n')
    text.pop_back();
  return text;
}

// The prompt read from a string; out collects what the user sees.
struct Prompted {
  int letter;
  std::string shown;
};
Prompted prompt(uint32_t word, bool debugger_ok, const std::string &typed) {
  char *buf = nullptr;
  size_t size = 0;
  FILE *out = open_memstream(&buf, &size);
  std::size_t at = 0;
  const int letter = velmora::break_prompt(word, debugger_ok, out, [&] {
    return at < typed.size() ? static_cast<unsigned char>(typed[at++]) : EOF;
  });
  std::fclose(out);
  Prompted p{letter, std::string(buf, size)};
  std::free(buf);
  return p;
}

TEST(BreakKey, PromptOffersTheChoicesAndExplainsAWrongAnswer) {
  const int rc = in_child([] {
    TestHome home;
    install_messages(home);
    initcatch(); // no VOC in reach: the help texts and the prompt still load
    const uint32_t acq = BRK_ABORT | BRK_CONTINUE | BRK_QUIT;
    // l is not offered: the three help texts, then the question again.
    Prompted p = prompt(acq, false, "lq");
    EXPECT_EQ(p.letter, 'Q');
    EXPECT_NE(p.shown.find("A,C,Q,?) =L\n"), std::string::npos) << p.shown;
    EXPECT_NE(p.shown.find("A,C,Q,?) =Q\n"), std::string::npos) << p.shown;
    // Between the wrong answer and the next question: the help texts of
    // A, C and Q (messages 1177, 1178, 1181), not that of L (1180).
    const std::size_t wrong = p.shown.find("=L\n");
    const std::string help = p.shown.substr(wrong + 3, p.shown.find("?) =", wrong) - wrong - 3);
    EXPECT_EQ(message(1177).rfind("A - ", 0), 0u) << message(1177); // the shipped text
    for (int n : {1177, 1178, 1181}) {
      const std::string text = message(n);
      ASSERT_FALSE(text.empty()) << n;
      EXPECT_NE(help.find(text + "\n"), std::string::npos) << n << ": " << help;
    }
    EXPECT_EQ(help.find(message(1180)), std::string::npos) << help;
    EXPECT_NE(help.find(message(10256)), std::string::npos) << help; // asked again
    // Newline and tab count as C; other control characters show as ".".
    struct Case {
      uint32_t word;
      bool debugger_ok;
      const char *typed;
      int letter;
      const char *shown;
    };
    const Case cases[] = {
        {acq, false, "\n", 'C', "A,C,Q,?) =C\n"},
        {acq, false,
         "\x01"
         "a",
         'A', "=.\n"},
        {acq | BRK_DEBUGGER, false, "da", 'A', "A,C,Q,?) =D\n"}, // D hidden and refused
        {acq | BRK_DEBUGGER, true, "d", 'D', "A,C,Q,D,?) =D\n"},
        {acq, false, "x", EOF, "=X\n"},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.typed);
      const Prompted q = prompt(c.word, c.debugger_ok, c.typed);
      EXPECT_EQ(q.letter, c.letter);
      EXPECT_NE(q.shown.find(c.shown), std::string::npos) << q.shown;
    }
  });
  EXPECT_EQ(rc, 0);
}

} // namespace
