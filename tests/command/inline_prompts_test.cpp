// In-line prompts with scripted terminal answers and sources.
#include "../../command/command_internal.h"
#include "velmora/errlayer.h"

#include "test_home.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

using velmora::command::PromptIO;

namespace {

// A session's prompt sources with scripted answers; records what it asked
// and showed.
struct Script {
  // Taken from the front, one for each question; once it is empty, ask returns nullopt instead of
  // text.
  std::deque<std::string> answers;
  std::vector<std::string> asked;
  std::string shown;
  std::string parasentence, command;
  // The callbacks capture this, so the Script must stay alive and in place for as long as the
  // PromptIO is used.
  PromptIO io() {
    PromptIO io;
    io.ask = [this](const std::string &q) -> std::optional<std::string> {
      asked.push_back(q);
      if (answers.empty()) return std::nullopt;
      std::string a = answers.front();
      answers.pop_front();
      return a;
    };
    io.show = [this](const std::string &c) { shown += c; };
    io.parasentence = [this] { return parasentence; };
    io.command = [this] { return command; };
    io.read_element = [](const std::string &file, const std::string &id, int field, int,
                         int) -> std::optional<std::string> {
      // Only field 1 of LIST in VOC has a value. A lookup of any other record gives nullopt, which
      // makes the prompt ask the terminal instead.
      if (file == "VOC" && id == "LIST" && field == 1) return std::string("V");
      return std::nullopt;
    };
    io.clear_screen = [] { return std::string("<CLR>"); };
    io.cursor = [](int c, int r) { return "<" + std::to_string(c) + "," + std::to_string(r) + ">"; };
    return io;
  }
};

std::string expand(const std::string &text, Script &s, int mode = 0) {
  STR t{static_cast<int32_t>(text.size()), static_cast<unsigned char *>(KQmalloc(text.size() + 1))};
  std::memcpy(t.data, text.data(), text.size());
  // The caller owns the text: freed also when a fatal error unwinds.
  struct Owner {
    // A reference, so the destructor frees whatever buffer t holds at the end, even if the
    // expansion has put another one there.
    STR &t;
    ~Owner() { KQfree(t.data); }
  } owner{t};
  velmora::command::expand_prompts(&t, mode, s.io());
  // The result is copied out before owner's destructor frees the buffer.
  return std::string(reinterpret_cast<const char *>(t.data), static_cast<size_t>(t.length));
}

class InlinePrompts : public ::testing::Test {
protected:
  // Remembered answers are global state, so each test starts and ends without them.
  void SetUp() override { clearilprompt(); }
  void TearDown() override { clearilprompt(); }
};

// Runs body in a child process: the message file that the prompts read
// their words from stays open in that process only.
template <class F> void in_child(F body) {
  // Failed expectations inside the child are not seen by the parent's test, so the exit code 1
  // carries them over.
  EXPECT_EQ(velmora::test::run_in_child([&] {
              body();
              return ::testing::Test::HasFailure() ? 1 : 0;
            }),
            0);
}

TEST_F(InlinePrompts, ValuesFromEachSource) {
  in_child([&] {
    struct Case {
      std::string text;
      std::vector<std::string> answers;
      std::string parasentence;
      std::string expect;
      std::vector<std::string> asked;
    };
    const Case cases[] = {
        {"LIST <<File>>", {"VOC"}, "", "LIST VOC", {"File"}},
        {"X <<I2,Name>>", {}, "PARA X Y", "X Y", {}},
        {"X <<I2,Name>>", {"Z"}, "PARA X", "X Z", {"Name"}},
        {"X <<C3,x>>!", {}, "PARA X", "X !", {}},
        {"X <<C1,x>>", {}, "PARA \"A B\" C", "X A B", {}},
        {"<<F(VOC,LIST,1),T>>", {}, "", "V", {}},
        {"<<F(VOC,NONE,1),T>>", {"asked"}, "", "asked", {"T"}},
        {"<<R(,),Codes>>", {"A", "B", ""}, "", "A,B", {"Codes", "Codes", "Codes"}},
        {"<<R,Codes>>", {"A", "B", ""}, "", "A B", {"Codes", "Codes", "Codes"}},
        {"<<Age,0N>>", {"X1", "42"}, "", "42", {"Age", "Age"}},
        {"<<Kind,\"A\" OR \"B\">>", {"C", "B"}, "", "B", {"Kind", "Kind"}},
        {"<<Name of <<Kind>>>>", {"dog", "Rex"}, "", "Rex", {"Kind", "Name of dog"}},
        {"INSERT INTO T VALUES (<<<N>>)", {"5"}, "", "INSERT INTO T VALUES (<5)", {"N"}},
        {"<<'a,b'>>", {"v"}, "", "v", {"a,b"}},
        {"no prompt << here", {}, "", "no prompt << here", {}},
    };
    for (const Case &c : cases) {
      // Several cases share a prompt text, such as Codes and T; an answer kept from one case would
      // stop the next from asking.
      clearilprompt();
      Script s;
      s.answers.assign(c.answers.begin(), c.answers.end());
      s.parasentence = c.parasentence;
      EXPECT_EQ(expand(c.text, s), c.expect) << c.text;
      EXPECT_EQ(s.asked, c.asked) << c.text;
    }
  });
}

TEST_F(InlinePrompts, AnswersAreRememberedUntilCleared) {
  in_child([&] {
    Script s;
    s.answers = {"VOC"};
    EXPECT_EQ(expand("LIST <<File>>", s), "LIST VOC");
    EXPECT_EQ(expand("SORT <<File>>", s), "SORT VOC");
    EXPECT_EQ(s.asked.size(), 1u);
    s.answers = {"DEMO"};
    // The A option asks although File is already answered, and the new answer replaces the
    // remembered one.
    EXPECT_EQ(expand("LIST <<A,File>>", s), "LIST DEMO");
    EXPECT_EQ(expand("LIST <<File>>", s), "LIST DEMO");
    // Persistent answers survive forget_ilprompts, others do not.
    s.answers = {"p"};
    expand("<<P,Keep>>", s);
    forget_ilprompts();
    s.asked.clear();
    s.answers = {"again", "q"};
    // Keep is still remembered, so the first queued answer goes to File and "q" stays unused.
    EXPECT_EQ(expand("<<Keep>> <<File>>", s), "p again");
    EXPECT_EQ(s.asked, (std::vector<std::string>{"File"}));
    clearilprompt();
    EXPECT_EQ(Ilprompt_head, nullptr);
  });
}

TEST_F(InlinePrompts, ScreenControlsShowEvenWhenRemembered) {
  in_child([&] {
    Script s;
    s.answers = {"Ann"};
    EXPECT_EQ(expand("<<@(CLR),@(4,2),Name>>", s), "Ann");
    EXPECT_EQ(expand("<<@(clr),Name>>", s), "Ann");
    // The second expansion adds only the last <CLR>: its answer is remembered, but its screen
    // control still runs.
    EXPECT_EQ(s.shown, "<CLR><4,2><CLR>");
    EXPECT_EQ(s.asked.size(), 1u);
  });
}

TEST_F(InlinePrompts, ModeOneKeepsTheValueOneWord) {
  in_child([&] {
    Script s;
    s.answers = {"A B"};
    // The literal is split because the A after \xFE would otherwise be read as another hex digit.
    EXPECT_EQ(expand("IF <<X>> = 1", s, 1), "IF \xFE"
                                            "A B\xFE = 1");
  });
}

TEST_F(InlinePrompts, AnAnswerThatSpellsItsPromptIsNotExpandedAgain) {
  in_child([&] {
    Script s;
    s.answers = {"<<Loop>>"};
    EXPECT_EQ(expand("X <<Loop>>", s), "X <<Loop>>");
    // The remembered answer is inserted as plain text too, just like the fresh one.
    EXPECT_EQ(expand("Y <<Loop>>", s), "Y <<Loop>>");
    EXPECT_EQ(s.asked.size(), 1u);
  });
}

TEST_F(InlinePrompts, FailuresUnwind) {
  in_child([&] {
    Script s;
    s.answers = {"quit"};
    EXPECT_EQ(velmora::catch_fatal(LAYER_VERB, [&] { expand("LIST <<File>>", s); }), 50000);
    // The quote is never closed.
    EXPECT_EQ(velmora::catch_fatal(LAYER_VERB, [&] { expand("<<\"Open>>", s); }), 2101);
    s.parasentence = "X <<I1,N>>";
    // Word 1 of this parasentence is the prompt itself, so its value would lead back to the same
    // prompt.
    EXPECT_EQ(velmora::catch_fatal(LAYER_VERB, [&] { expand("X <<I1,N>>", s); }), 2103);
  });
}

} // namespace
