// Splitting sentences into argument vectors, as verbs and the runners of
// operating-system commands receive them.
#include "velmora/command.h"
#include "velmora/errlayer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Outcome of one split. When ok is false the other two members keep their defaults and say nothing
// about the input.
struct Split {
  bool ok;
  std::vector<std::string> words;
  bool null_after;
};

Split run(const std::string &text, bool quoting, bool raw = false) {
  // Each slot starts as a non-null dummy pointer, so a null found at argv[argc] later must have
  // been written by the splitter.
  std::vector<char *> argv(KQ_ARGV_SLOTS, reinterpret_cast<char *>(1));
  int argc = -1;
  const auto *t = reinterpret_cast<const unsigned char *>(text.data());
  const int ok = quoting ? make_argv(static_cast<int32_t>(text.size()), t, argv.data(), &argc, raw ? 1 : 0)
                         : split_words(static_cast<int32_t>(text.size()), t, argv.data(), &argc);
  Split s{ok == 1, {}, false};
  // After a failed split argc and argv are not read, since argc may still be -1.
  if (!s.ok) return s;
  for (int i = 0; i < argc; ++i)
    s.words.emplace_back(argv[static_cast<size_t>(i)]);
  s.null_after = argv[static_cast<size_t>(argc)] == nullptr;
  return s;
}

using Words = std::vector<std::string>;

TEST(CommandSplit, QuotedAndPlainWords) {
  struct Case {
    std::string text;
    bool raw;
    Words expect;
  };
  // Doubled double quotes inside a quoted word give one quote character, but 'It''s' splits into
  // It and s. An empty pair of quotes is one empty word, while empty text gives none. A leading
  // space stays in the word; trailing blanks add no word.
  const Case cases[] = {
      {"LIST \"A B\" 'C D'", false, {"LIST", "A B", "C D"}},
      {"\"He said \"\"hi\"\"\"", false, {"He said \"hi\""}},
      {"'It''s'", false, {"It", "s"}},
      {"\\abc\\", false, {"abc"}},
      {"\\abc\\", true, {"\\abc\\"}},
      {"A\"B\"C", false, {"A", "B", "C"}},
      {"\"\"", false, {""}},
      {"", false, {}},
      {"ls -l", false, {"ls", "-l"}},
      {" lead", false, {" lead"}},
      {"a\t b   c ", false, {"a", "b", "c"}},
  };
  for (const Case &c : cases) {
    Split s = run(c.text, true, c.raw);
    ASSERT_TRUE(s.ok) << c.text;
    EXPECT_EQ(s.words, c.expect) << c.text;
    EXPECT_TRUE(s.null_after) << c.text;
  }
}

TEST(CommandSplit, FailuresWarnAndGiveNoWords) {
  EXPECT_FALSE(run("ABC \"DEF", true).ok);
  EXPECT_EQ(last_msgno(), 20079);
  std::string many;
  // Fills the vector exactly to its limit: the trailing blank starts no further word, so this text
  // still splits and one more word fails.
  for (int i = 0; i < KQ_ARGV_MAX_WORDS; ++i)
    many += "w ";
  Split s = run(many, true);
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.words.size(), static_cast<size_t>(KQ_ARGV_MAX_WORDS));
  EXPECT_FALSE(run(many + "one.more", true).ok);
  EXPECT_EQ(last_msgno(), 20080);
}

// Blanks separate words even between quotes here, so "A B" becomes two words, each keeping its
// quote character.
TEST(CommandSplit, SplitWordsKeepsQuotes) {
  Split s = run("SELECT \"A B\"", false);
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.words, (Words{"SELECT", "\"A", "B\""}));
}

int g_seen_argc = -1;
std::string g_seen_last;
// Reads argv[argc - 1], so it needs at least one word.
int recorder(int argc, char **argv) {
  g_seen_argc = argc;
  g_seen_last = argv[argc - 1];
  return 7;
}

TEST(CommandSplit, CallArgvVerbPassesTheSplit) {
  const std::string t = "CASE ON";
  EXPECT_EQ(call_argv_verb(static_cast<int32_t>(t.size()), reinterpret_cast<const unsigned char *>(t.data()),
                           recorder, 0),
            7);
  EXPECT_EQ(g_seen_argc, 2);
  EXPECT_EQ(g_seen_last, "ON");
  // Reset so that a value still at -1 below proves the unclosed quote kept recorder from being
  // called.
  g_seen_argc = -1;
  const std::string bad = "CASE 'ON";
  EXPECT_EQ(call_argv_verb(static_cast<int32_t>(bad.size()),
                           reinterpret_cast<const unsigned char *>(bad.data()), recorder, 0),
            -1);
  EXPECT_EQ(g_seen_argc, -1);
}

} // namespace
