// SYSTEM(code, argument) as one-instruction programs: how the code and the
// argument are taken, the codes that answer from the argument, the
// session's sentence and prompt, and the codes that answer 0.
#include "fixed_clock.h"
#include "number_programs.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>

#include "velmora/atvar.h"
#include "velmora/btree.h"
#include "velmora/kqlock.h"
#include "velmora/overflow.h"
#include "velmora/mainseg.h"
#include "velmora/service.h"
#include "velmora/conv.h"
#include "velmora/print.h"
#include "velmora/print_context.h"
#include "velmora/kqconfig.h"
#include "velmora/nlstext.h"
#include "velmora/term_settings.h"
#include "velmora/terminal_input.h"
#include "velmora/command.h"
#include "velmora/gci.h"
#include "velmora/key_bindings.h"
#include "velmora/select.h"
#include "velmora/tape.h"

using namespace velmora::test;

namespace {

// Copies the in-memory bytes of d, in this machine's own byte order. The string is sized first and
// then overwritten, so zero bytes inside the number stay part of it.
std::string bytes_of(double d) {
  std::string s(sizeof d, '\0');
  std::memcpy(s.data(), &d, sizeof d);
  return s;
}

// The sentence lives in the global ATvar table, not in the fixture, so it outlasts a test unless
// it is released. Programs run by check and run1 read it from there, which is why set_sentence has
// to come before them.
class SystemFunction : public NumberTest {
protected:
  void set_sentence(const std::string &s) {
    // One test sets the sentence twice, so the value held before is released ahead of each store.
    rel_var(&ATvar[AT_SENTENCE]);
    // The length comes from s.size(), not from a terminator. The callers pass literals, so s is a
    // temporary that is gone before the program reading the sentence runs.
    str_store(STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))},
              &ATvar[AT_SENTENCE], 0);
  }
  // Runs the code with argument 0 and hands back only the text member of the result, so it suits
  // codes that answer a string. Warnings and result type are dropped; use run1 directly where they
  // matter.
  std::string read_result(int32_t code) {
    const Outcome o = run1(OP_SYSTEM, false, {I(code), I(0)});
    return o.result.s;
  }
  void TearDown() override {
    // Released before the base class takes its own state down, so no sentence carries over into
    // the next test.
    rel_var(&ATvar[AT_SENTENCE]);
    NumberTest::TearDown();
  }
};

TEST_F(SystemFunction, TakesTheCodeAndArgumentAsIntegers) {
  // After the expected result a row may list the warnings it expects; the SQL null row leaves that
  // list empty and names KQMSG_BAD_TYPE after it. Code 91 answers 1, so 91.9 giving 1 shows
  // truncation, as rounding would ask for 92. "12x" warns and counts as 0, not as its leading 12.
  check({
      {"code 0", OP_SYSTEM, false, {I(0), I(0)}, I(0)},
      {"negative code", OP_SYSTEM, false, {I(-5), I(0)}, I(0)},
      {"unlisted 102", OP_SYSTEM, false, {I(102), I(0)}, I(0)},
      {"unlisted 110", OP_SYSTEM, false, {I(110), I(0)}, I(0)},
      {"beyond the table", OP_SYSTEM, false, {I(20000), I(0)}, I(0)},
      {"empty code", OP_SYSTEM, false, {S(""), I(0)}, I(0)},
      {"code not numeric", OP_SYSTEM, false, {S("12x"), I(0)}, I(0), {KQMSG_NOT_NUMERIC}},
      {"double code truncated", OP_SYSTEM, false, {D(91.9), I(0)}, I(1)},
      {"code as text", OP_SYSTEM, false, {S("91"), I(0)}, I(1)},
      {"argument ignored but taken", OP_SYSTEM, false, {I(91), S("x")}, I(1), {KQMSG_NOT_NUMERIC}},
      {"SQL null code", OP_SYSTEM, false, {Null(), I(0)}, I(0), {}, KQMSG_BAD_TYPE},
      {"product code", OP_SYSTEM, false, {I(9010), I(0)}, S("KQ")},
      {"no drive letters", OP_SYSTEM, false, {I(9005), I(0)}, S("")},
      {"user id", OP_SYSTEM, false, {I(27), I(0)}, I(static_cast<int32_t>(getuid()))},
      {"group id", OP_SYSTEM, false, {I(29), I(0)}, I(static_cast<int32_t>(getgid()))},
  });
}

// Code 91 has no use for its argument, yet the operand is still fetched, and that fetch gives the
// one warning. The answer stays 1.
TEST_F(SystemFunction, AnUnassignedArgumentWarnsWhereTheCodeIgnoresIt) {
  const Outcome o = run1(OP_SYSTEM, false, {I(91), Unassigned()});
  EXPECT_TRUE(same(I(1), o.result));
  EXPECT_EQ(o.warnings.size(), 1u);
}

TEST_F(SystemFunction, CodesThatTakeTheArgumentAsItIs) {
  // 0.5625 is 9/16, so the number is exact in binary and can be compared without a tolerance.
  const double x = 1234.5625;
  // The host rows depend on their order: 1200 makes the entry that 1201 and 1202 then ask about,
  // and its second call must answer 1 again, not 2. Code 1210 wants all eight bytes of a double;
  // substr(1) leaves seven, which answers 0 with no warning.
  check({
      {"quoted text", OP_SYSTEM, false, {I(1031), S("ab")}, S("\"ab\"")},
      {"quoted number", OP_SYSTEM, false, {I(1031), I(5)}, S("")},
      {"quoted not numeric is no warning", OP_SYSTEM, false, {I(1031), S("x y")}, S("\"x y\"")},
      {"a double's bytes", OP_SYSTEM, false, {I(1210), S(bytes_of(x))}, D(x)},
      {"seven bytes", OP_SYSTEM, false, {I(1210), S(bytes_of(x).substr(1))}, I(0)},
      {"SQL null bytes", OP_SYSTEM, false, {I(1210), Null()}, I(0)},
      // A host not yet named: a new unconnected entry, found again by name.
      {"a new host's entry", OP_SYSTEM, false, {I(1200), S("hostA")}, I(1)},
      {"the same host", OP_SYSTEM, false, {I(1200), S("hostA")}, I(1)},
      {"not connected", OP_SYSTEM, false, {I(1201), S("hostA")}, I(-1)},
      {"no time-out", OP_SYSTEM, false, {I(1202), S("hostA")}, I(0)},
      {"no remote call yet", OP_SYSTEM, false, {I(1203), I(0)}, I(0)},
  });
}

TEST_F(SystemFunction, SplitsTheSentenceIntoWords) {
  set_sentence("RUN BP \"A B\"");
  // The quotes hold A B together as one word and are themselves dropped, so the answer has three
  // fields, not four.
  check({{"three words", OP_SYSTEM, false, {I(1030), I(0)}, A("RUN^BP^A B")}});
  // The apostrophe opens a quoted word that is never closed. The whole answer is then empty; even
  // RUN, which stands before it, is not returned.
  set_sentence("RUN 'BP");
  const Outcome o = run1(OP_SYSTEM, false, {I(1030), I(0)});
  EXPECT_TRUE(same(S(""), o.result)) << show(o.result);
}

TEST_F(SystemFunction, TheHistoryPromptIsMadeOnceFromThePromptCharacters) {
  const int saved = KQMprompt;
  const std::string first = read_result(4002);
  // Three fields: the main prompt character, then KQSprompt followed by the main one again, then
  // KQCprompt. The casts make the int variables append as characters, not as numbers.
  EXPECT_EQ(first, std::string(1, static_cast<char>(KQMprompt)) + "\xFE" + static_cast<char>(KQSprompt) +
                       static_cast<char>(KQMprompt) + "\xFE" + static_cast<char>(KQCprompt));
  // Changed only after the first read, so an answer built afresh would now show "!". The check
  // that follows is an EXPECT, so the saved character is put back even when it fails.
  KQMprompt = '!';
  EXPECT_EQ(read_result(4002), first);
  KQMprompt = saved;
}

TEST_F(SystemFunction, TheVariantOfCodeTwelveGivesMilliseconds) {
  // The fixed clock stands at 09:05:07, which is 32400 + 300 + 7 = 32707 seconds, so 32707000 is
  // expected. The source is reset before the comparison, so later tests get the usual clock
  // whatever the outcome.
  velmora::set_clock_source(fixed_clock);
  const Outcome ms = run1(OP_SYSTEM, true, {I(12), I(0)});
  velmora::set_clock_source(nullptr);
  EXPECT_TRUE(same(I((9 * 3600 + 5 * 60 + 7) * 1000), ms.result)) << show(ms.result);
}

} // namespace

namespace {

TEST_F(SystemFunction, ChannelCodesReadTheTerminalsSettings) {
  // Argument -1 asks for the terminal's channel, which is entry 0 of Pctrl. The ASSERTs must stay
  // ahead of the table: its expected values dereference pchan while the list is being built,
  // before any row runs.
  const Outcome width = run1(OP_SYSTEM, false, {I(2), I(-1)});
  ASSERT_EQ(width.result.type, VD_INTEGER);
  ASSERT_NE(Pctrl[0].pchan, nullptr);
  EXPECT_EQ(width.result.i, Pctrl[0].pchan->width);
  check({
      {"print channel", OP_SYSTEM, false, {I(1), I(0)}, I(Printer)},
      {"page width", OP_SYSTEM, false, {I(1008), I(0)}, I(Pctrl[0].pchan->width)},
      {"page length", OP_SYSTEM, false, {I(3), I(-1)}, I(Pctrl[0].pchan->length)},
      {"lines left", OP_SYSTEM, false, {I(4), I(-1)}, I(Pctrl[0].pchan->length - Pctrl[0].pchan->lines)},
  });
}

} // namespace

namespace {

TEST_F(SystemFunction, ConfigurationAndSessionCodes) {
  // The expected limits are read from the running configuration, so the rows hold whatever values
  // it has. The casts bring them to the 32-bit integer that SYSTEM answers.
  check({
      {"record-lock limit", OP_SYSTEM, false, {I(9007), I(0)}, I(static_cast<int32_t>(velmora::config_word(KQC_MAXRLOCK)))},
      {"largest block", OP_SYSTEM, false, {I(63), I(0)}, I(static_cast<int32_t>(velmora::config_word(KQC_BLKMAX)))},
      {"longest id", OP_SYSTEM, false, {I(64), I(0)}, I(static_cast<int32_t>(velmora::config_word(KQC_MAXKEYSIZE)))},
      {"no supplementary groups", OP_SYSTEM, false, {I(1017), I(0)}, S("")},
      {"NLS mode", OP_SYSTEM, false, {I(100), I(0)}, I(NLSon)},
      {"select list 0 not active", OP_SYSTEM, false, {I(11), I(0)}, I(0)},
      {"the prompt character", OP_SYSTEM, false, {I(26), I(0)}, S(Prompt)},
  });
}

TEST_F(SystemFunction, SessionStateCodes) {
  // Unit 1 is made to point at this local device, so the saved unit has to be back in MTfile
  // before the test returns.
  MTdevice device{};
  MTunit saved_unit = MTfile[1];
  MTfile[1].definition = &device;
  MTfile[1].block_size = 4096;
  const int saved_keys = Keycnt;
  const KeyBinding saved_bindings[2] = {Key_control[0], Key_control[1]};
  // Two bindings are in force. Code 1050 gives one field for each, with its first three members as
  // values, hence 1]2]3^4]5]6.
  Keycnt = 2;
  Key_control[0] = KeyBinding{1, 2, 3, {}};
  Key_control[1] = KeyBinding{4, 5, 6, {}};
  gcierrno = 7;
  KQClientIPAddress = "10.1.2.3";
  const int32_t saved_field = velmora::query::last_field;
  velmora::query::last_field = 4;
  // MT_UNITS is the first index past the table, and it answers -1 just as a unit with no device
  // does.
  check({
      {"readnext's position", OP_SYSTEM, false, {I(50), I(0)}, I(4)},
      {"a unit without a device", OP_SYSTEM, false, {I(8), I(0)}, I(-1)},
      {"a unit's block size", OP_SYSTEM, false, {I(8), I(1)}, I(4096)},
      {"a unit outside the table", OP_SYSTEM, false, {I(8), I(MT_UNITS)}, I(-1)},
      {"no PROC runs", OP_SYSTEM, false, {I(16), I(0)}, I(0)},
      {"the client's address", OP_SYSTEM, false, {I(42), I(0)}, S("10.1.2.3")},
      {"no logging", OP_SYSTEM, false, {I(61), I(0)}, I(0)},
      {"the GCI error word", OP_SYSTEM, false, {I(1021), I(0)}, I(7)},
      {"the edit keys", OP_SYSTEM, false, {I(1050), I(0)}, A("1]2]3^4]5]6")},
      {"verbs as typed", OP_SYSTEM, false, {I(9004), I(0)}, I(1)},
      {"server map with NLS off", OP_SYSTEM, false, {I(108), I(0)}, S("")},
  });
  // The second pass covers the empty side of the same codes: a null address and a binding count of
  // 0 both answer an empty string. The two bindings are still in Key_control, so Keycnt alone
  // decides.
  KQClientIPAddress = nullptr;
  velmora::query::last_field = saved_field;
  Keycnt = 0;
  Case_level = 2;
  check({
      {"no client", OP_SYSTEM, false, {I(42), I(0)}, S("")},
      {"no edit keys", OP_SYSTEM, false, {I(1050), I(0)}, S("")},
      {"verbs case-inverted", OP_SYSTEM, false, {I(9004), I(0)}, I(0)},
  });
  Case_level = 0;
  gcierrno = 0;
  Keycnt = saved_keys;
  Key_control[0] = saved_bindings[0];
  Key_control[1] = saved_bindings[1];
  // From here on MTfile no longer refers to the local device, which ends with this function.
  MTfile[1] = saved_unit;
  // The GCI and operating-system maps are two fields; the call stack holds
  // the running program's level and offset and ends with a field mark.
  const std::string maps = read_result(107);
  EXPECT_EQ(std::count(maps.begin(), maps.end(), '\xFE'), 1) << maps;
  const std::string stack = read_result(9001);
  // An ASSERT, because back() on an empty string is undefined.
  ASSERT_FALSE(stack.empty());
  EXPECT_EQ(stack.back(), '\xFE');
  EXPECT_NE(stack.find("0x"), std::string::npos) << stack;
}

TEST_F(SystemFunction, PendingDataLines) {
  // The pending lines are session state, so the test empties them first and again at its end.
  DATAclear();
  check({{"nothing pending", OP_SYSTEM, false, {I(10), I(0)}, I(0)},
         {"no lines", OP_SYSTEM, false, {I(34), I(0)}, S("")}});
  for (const char *line : {"A", "B"})
    DATAadd(1, reinterpret_cast<const unsigned char *>(line));
  // Code 10 says only whether lines are pending: 1 for two lines, not 2. Code 34 puts a mark after
  // each line, the last included.
  check({{"lines pending", OP_SYSTEM, false, {I(10), I(0)}, I(1)},
         {"the lines", OP_SYSTEM, false, {I(34), I(0)}, A("A^B^")}});
  DATAclear();
}

} // namespace

namespace {

// SYSTEM(105): seventeen fields whether the map names are unset or fill
// their whole 32-byte words.
TEST_F(SystemFunction, TheNlsConfigurationHasSeventeenFields) {
  auto marks = [](const std::string &s) { return std::count(s.begin(), s.end(), '\xFE'); };
  EXPECT_EQ(marks(read_result(105)), 16);
  std::vector<unsigned char> seg(MS_CONFIG + KQCONFIG_WORDS * 4, 0);
  unsigned char *saved = DBshmseg;
  DBshmseg = seg.data();
  // Exactly 32 characters with no zero byte after them, so the reader has to stop at the word's
  // width and cannot rely on a terminator.
  const std::string long_name(32, 'M');
  for (kqconfig_word w : {KQC_NLSDEFFILEMAP, KQC_NLSOSMAP, KQC_NLSDEFUSERLC, KQC_NLSDEFSRVLC})
    std::memcpy(velmora::ms_config_text(seg.data(), w), long_name.data(), long_name.size());
  const std::string text = read_result(105);
  // Put back right after the read, before any check and before seg is freed, so that DBshmseg
  // never points at released memory.
  DBshmseg = saved;
  EXPECT_EQ(marks(text), 16);
  EXPECT_NE(text.find("\xFE" + long_name + "\xFE"), std::string::npos);
  // 33 is one mark and 32 characters: the last field must be the whole name with nothing after it.
  EXPECT_EQ(text.substr(text.size() - 33), "\xFE" + long_name);
}

// What ASSIGN sets, SYSTEM() reads back under the same code; codes 1999,
// 2000 and 8003 set the file layer's lock-wait limit, crash-test point and
// B-tree trace switch.
TEST_F(SystemFunction, ReadsBackWhatAssignSet) {
  const int wait_limit = DBlockwait_limit;
  const std::pair<int32_t, int *> engine_words[] = {{1999, &DBlockwait_limit}, {2000, &DBtest}, {8003, &DBt25trace}};
  for (int32_t code : {1000, 4000, 9000, 9003, 9006, 1999, 2000, 8003}) {
    // 1 comes first to show that the assignment took effect, and 0 last so that each switch ends
    // turned off.
    for (int32_t value : {1, 0}) {
      reset_machine();
      ObjectAssembler a;
      auto out = a.arg();
      a.op(OP_ASSIGN, {ObjectAssembler::in(a.const_int(value)), ObjectAssembler::in(a.const_int(1)),
                       ObjectAssembler::in(a.const_int(code)), ObjectAssembler::in(a.const_int(0))});
      // SYSTEM runs in the same program as ASSIGN, so the value is read back with no machine reset
      // in between.
      a.op(OP_SYSTEM, {ObjectAssembler::in(a.const_int(code)), ObjectAssembler::in(a.const_int(0)),
                       ObjectAssembler::in(out)});
      a.op(OP_RETURN);
      vdesc v{};
      ASSERT_EQ(run_program("BACK", a, {&v}), 0);
      EXPECT_EQ(v.type, VD_INTEGER);
      EXPECT_EQ(v.w0.ival, value) << code;
      // For the three engine codes the variable itself is checked too; a value merely remembered
      // under its code would pass the read-back alone.
      for (auto [word_code, word] : engine_words) {
        if (word_code == code) {
          EXPECT_EQ(*word, value) << code;
        }
      }
    }
  }
  // The loop leaves this limit at 0, so the saved value is restored.
  DBlockwait_limit = wait_limit;
  // ASSIGN 4002 replaces the history prompt with the text it is given.
  auto set_prompt = [&](const std::string &text) {
    reset_machine();
    ObjectAssembler a;
    a.op(OP_ASSIGN, {ObjectAssembler::in(a.const_string(text)), ObjectAssembler::in(a.const_int(1)),
                     ObjectAssembler::in(a.const_int(4002)), ObjectAssembler::in(a.const_int(0))});
    a.op(OP_RETURN);
    return run_program("PROMPT", a, {});
  };
  const std::string before = read_result(4002);
  // The literal is split because a hex escape takes every hex digit after it, and B would be read
  // as part of the number.
  ASSERT_EQ(set_prompt("A\xFE" "B"), 0);
  EXPECT_EQ(read_result(4002), "A\xFE" "B");
  // Restored through ASSIGN, since the prompt is kept once made and resetting the prompt
  // characters would not rebuild it.
  ASSERT_EQ(set_prompt(before), 0);
}

} // namespace
