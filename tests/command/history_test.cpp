// The command stack driven as the shell drives it: each line goes to
// kq_history, which stores it, runs a dot command or hands back the
// sentence to run; the screen text is captured from standard output (the
// engine's home here has no message texts: a message shows as its number).
// Saved sentences and paragraphs land in the account's VOC, saved stacks
// in its "&SAVEDLISTS&".
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/history.h"
#include "velmora/kqmsg.h"
#include "velmora/terminal_input.h"

#include "../storage/open_read_support.h"
#include "attached_engine.h"
#include "verb_test_support.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

using namespace velmora::test;
using velmora::test::verbs::kAM;
using velmora::test::verbs::rec;

namespace {

// What one typed line did: the sentence handed back to run (if any) and
// the text shown.
struct Typed {
  std::optional<std::string> run;
  std::string shown;
};

Typed type(const std::string &line) {
  std::fflush(stdout);
  const int saved = dup(1);
  const int fd = open("screen.out", O_CREAT | O_TRUNC | O_WRONLY, 0600);
  dup2(fd, 1);
  close(fd);
  auto *text = static_cast<unsigned char *>(KQmalloc(line.size() + 1));
  std::memcpy(text, line.data(), line.size());
  const STR r = kq_history(&VOC, static_cast<int32_t>(line.size()), text, 0);
  Pflush(0);
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  Typed t;
  t.shown = TempDir::read("screen.out");
  if (r.data) {
    t.run = std::string(reinterpret_cast<const char *>(r.data), static_cast<size_t>(r.length));
    KQfree(r.data);
  }
  return t;
}

// Types each line, ignoring what it shows.
void type_all(std::initializer_list<std::string> lines) {
  for (const auto &l : lines)
    type(l);
}

std::string list_of_stack() {
  STR l = kq_history_list();
  std::string s(reinterpret_cast<const char *>(l.data), static_cast<size_t>(l.length));
  KQfree(l.data);
  return s;
}

std::optional<std::string> voc_record(const std::string &id) {
  int status = 0;
  std::string r = read_record(VOC, id, &status);
  if (status != 0) return std::nullopt;
  return r;
}

struct Account {
  TempDir dir;
  Account() {
    RecordFileWriter voc(dir.str() + "/VOC", HashedFileSpec{});
    voc.add("VOC", rec({"F", "VOC"}));
    voc.add("&SAVEDLISTS&", rec({"F", "SAVED"}));
    voc.add("OLD", rec({"PA Stored earlier", "LIST_", "VOC", "COUNT VOC"}));
    voc.write();
    mkdir((dir.str() + "/SAVED").c_str(), 0755);
  }
  void enter() const {
    ASSERT_EQ(chdir(dir.str().c_str()), 0);
    ASSERT_EQ(DBopenvoc(&VOC), 1);
    histinit();
  }
};

} // namespace

// Sentences and the entry commands, each line with the sentence it hands
// back and what it shows.
TEST(CommandStack, LinesAndEntryCommands) {
  Account acc;
  in_engine([&] {
    acc.enter();
    struct Case {
      const char *line;
      const char *run; // null: nothing to run
      const char *shown;
    };
    const Case cases[] = {
        {"   ", nullptr, ""},
        {".L", nullptr, ""}, // an empty stack lists nothing
        {".", nullptr, ""},
        {"LIST VOC?", nullptr, ""}, // stored without the "?", not run
        {".", nullptr, " 1 LIST VOC\n"},
        {".X", "LIST VOC", " 1 LIST VOC\n"},
        {" COUNT VOC", " COUNT VOC", ""}, // leading blanks kept
        {"LIST VOC LIST", "LIST VOC LIST", ""},
        {".C/LIST/SORT/", nullptr, " 1 SORT VOC LIST\n"},
        {".C1/LIST/SORT/g", nullptr, " 1 SORT VOC SORT\n"},
        {".C2 ,COUNT,,", nullptr, " 2   VOC\n"},
        {".C2 ||X|", nullptr, " 2 X  VOC\n"},       // an empty old inserts once
        {".CaLISTaSORTa", nullptr, ""},             // a letter is no delimiter
        {".A2  more", nullptr, " 2 X  VOC more\n"}, // one blank skipped
        {".U2", nullptr, " 2 X  VOC MORE\n"},
        {".L", nullptr, " 3 LIST VOC\n 2 X  VOC MORE\n 1 SORT VOC SORT\n"},
        {".R3", nullptr, " 3 LIST VOC\n"}, // a copy becomes entry 1
        {".L2", nullptr, " 2 SORT VOC SORT\n 1 LIST VOC\n"},
        {".X3", "X  VOC MORE", " 3 X  VOC MORE\n"},
        {".L9", nullptr, " 5 LIST VOC\n 4 X  VOC MORE\n 3 SORT VOC SORT\n 2 LIST VOC\n 1 X  VOC MORE\n"},
        {".D3", nullptr, "Message[001077]"},
        {".L", nullptr, " 4 LIST VOC\n 3 X  VOC MORE\n 2 LIST VOC\n 1 X  VOC MORE\n"},
        {".I2 NEW ONE", nullptr, " 2 NEW ONE\n"},
        {".L", nullptr, " 5 LIST VOC\n 4 X  VOC MORE\n 3 LIST VOC\n 2 NEW ONE\n 1 X  VOC MORE\n"},
        {".I9 TOO FAR", nullptr, "Message[001071]"},
        {".I2", nullptr, ""}, // no text: nothing happens
        {".X8", nullptr, "Message[001071]"},
        {".Q", nullptr, ""},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.line);
      const Typed t = type(c.line);
      EXPECT_EQ(t.run.has_value(), c.run != nullptr);
      if (c.run && t.run) {
        EXPECT_EQ(*t.run, c.run);
      }
      EXPECT_EQ(t.shown, c.shown);
      if (std::string(c.line) == ".CaLISTaSORTa") {
        EXPECT_EQ(last_msgno(), 20071);
      }
      if (std::string(c.line) == ".Q") {
        EXPECT_EQ(last_msgno(), 20074);
      }
    }
    EXPECT_EQ(list_of_stack(), rec({"X  VOC MORE", "NEW ONE", "LIST VOC", "X  VOC MORE", "LIST VOC"}));
    // history_pop replaces the newest entry.
    EXPECT_EQ(history_pop(8, reinterpret_cast<const unsigned char *>("SORT VOC")), 0);
    EXPECT_EQ(type(".").shown, " 1 SORT VOC\n");
    histinit();
    EXPECT_EQ(list_of_stack(), "");
    EXPECT_EQ(history_pop(1, reinterpret_cast<const unsigned char *>("X")), -1);
  });
}

// A full ring drops its oldest entry; .L lists HISTSTK entries at most.
TEST(CommandStack, FullRingWraps) {
  Account acc;
  in_engine([&] {
    acc.enter();
    const int histstk = 99; // the configuration's default
    for (int i = 1; i <= histstk + 1; ++i)
      type("S" + std::to_string(i) + "?");
    const std::string listed = type(".L200").shown;
    EXPECT_EQ(listed.find("S1\n"), std::string::npos);
    EXPECT_EQ(listed.rfind("99 S2\n", 0), 0u) << listed.substr(0, 40);
    EXPECT_NE(listed.find(" 1 S100\n"), std::string::npos);
    // Inserting into a full ring gives up the oldest entry.
    EXPECT_EQ(type(".I2 MID").shown, " 2 MID\n");
    EXPECT_EQ(type(".L3").shown, " 3 S99\n 2 MID\n 1 S100\n");
    EXPECT_EQ(type(".L200").shown.rfind("99 S3\n", 0), 0u);
  });
}

// Saving entries as stored sentences and paragraphs in VOC, loading,
// listing and deleting them.
TEST(CommandStack, SavedSentencesAndParagraphs) {
  Account acc;
  in_engine([&] {
    acc.enter();
    type_all({"LIST VOC?", "SORT VOC?", "COUNT VOC?"});
    EXPECT_EQ(type(".S PARA 3 1").shown, "Message[001075]");
    const auto para = voc_record("PARA");
    ASSERT_TRUE(para);
    EXPECT_EQ(para->rfind("PA", 0), 0u) << *para;
    EXPECT_EQ(para->substr(para->find(kAM)), kAM + rec({"LIST VOC", "SORT VOC", "COUNT VOC"}));
    type(".S ONE");
    const auto one = voc_record("ONE");
    ASSERT_TRUE(one);
    EXPECT_EQ(one->rfind("S", 0), 0u);
    EXPECT_EQ(one->substr(one->find(kAM)), kAM + "COUNT VOC");
    type(".S2 TWO"); // entries 2 to 1
    EXPECT_EQ(voc_record("TWO")->substr(voc_record("TWO")->find(kAM)), kAM + rec({"SORT VOC", "COUNT VOC"}));
    type(".S BOTH 1,2"); // either order, comma between
    EXPECT_EQ(voc_record("BOTH")->substr(voc_record("BOTH")->find(kAM)),
              kAM + rec({"SORT VOC", "COUNT VOC"}));
    // Failures: no name, a number that is not whole, an empty oldest entry.
    type(".S");
    EXPECT_EQ(last_msgno(), 20072);
    type(".S X 1.5");
    EXPECT_EQ(last_msgno(), 20073);
    EXPECT_EQ(type(".S X 50").shown, "Message[001071]");
    EXPECT_FALSE(voc_record("X"));
    // An existing item: O overwrites, N asks for a new name, A abandons.
    DATAadd(1, reinterpret_cast<const unsigned char *>("O"));
    type(".S ONE 3");
    EXPECT_EQ(voc_record("ONE")->substr(voc_record("ONE")->find(kAM)), kAM + "LIST VOC");
    DATAadd(1, reinterpret_cast<const unsigned char *>("A"));
    type(".S ONE 2");
    EXPECT_EQ(voc_record("ONE")->substr(voc_record("ONE")->find(kAM)), kAM + "LIST VOC");
    DATAadd(1, reinterpret_cast<const unsigned char *>("N"));
    DATAadd(5, reinterpret_cast<const unsigned char *>("OTHER"));
    type(".S ONE 2");
    EXPECT_EQ(voc_record("OTHER")->substr(voc_record("OTHER")->find(kAM)), kAM + "SORT VOC");
    // A record that is no stored sentence is never overwritten: a new name
    // is asked for (an empty answer stops).
    DATAadd(0, reinterpret_cast<const unsigned char *>(""));
    type(".S VOC");
    EXPECT_EQ(*voc_record("VOC"), rec({"F", "VOC"}));
    // .R loads a paragraph, a field ending in "_" joined to the next.
    histinit();
    EXPECT_EQ(type(".R old").shown, "");
    EXPECT_EQ(list_of_stack(), rec({"COUNT VOC", "LIST VOC"}));
    EXPECT_EQ(type(".L OLD").shown, "\n     OLD\n  1 PA Stored earlier\n  2 LIST_\n  3 VOC\n  4 COUNT VOC\n");
    EXPECT_EQ(type(".R NOSUCH").shown, "Message[001072]");
    EXPECT_EQ(type(".R VOC").shown, "Message[001073]");
    EXPECT_EQ(type(".D VOC").shown, "Message[001073]");
    EXPECT_EQ(type(".D PARA").shown, "Message[001074]");
    EXPECT_FALSE(voc_record("PARA"));
    EXPECT_TRUE(voc_record("VOC"));
  });
}

// The stack saved to "&SAVEDLISTS&", cleared and loaded comes back in the
// same order; loading onto entries already there keeps them countable.
TEST(CommandStack, SaveClearLoad) {
  Account acc;
  in_engine([&] {
    acc.enter();
    type_all({"A1?", "A2?", "A3?"});
    histsave("MINE");
    // One line per entry, oldest first, as the file layer writes lines.
    EXPECT_EQ(TempDir::read(acc.dir.str() + "/SAVED/MINE"), "A1\r\nA2\r\nA3\r\n");
    histinit();
    histload("MINE");
    EXPECT_EQ(list_of_stack(), rec({"A3", "A2", "A1"}));
    // Onto two entries: five are there and .I can reach entry 5.
    histinit();
    type_all({"B1?", "B2?"});
    histload("MINE");
    EXPECT_EQ(list_of_stack(), rec({"A3", "A2", "A1", "B2", "B1"}));
    EXPECT_EQ(type(".I5 C").shown, " 5 C\n");
    // A record that is not there leaves the stack alone.
    histload("NOSUCH");
    EXPECT_EQ(list_of_stack(), rec({"A3", "A2", "A1", "B2", "C", "B1"}));
  });
}

// The default record name carries the login name and the user number.
TEST(CommandStack, DefaultRecordName) {
  in_engine([&] {
    char *n = histname();
    const std::string name(n);
    KQfree(n);
    EXPECT_EQ(name.rfind("&&S.", 0), 0u);
    EXPECT_EQ(std::count(name.begin(), name.end(), '.'), 2) << name;
  });
}

// An editor's stack saves its items in "&ED&": the first save in an
// account without that file makes it (create.file from the home's "bin")
// and writes the item there with an "E" first field.
TEST(CommandStack, AnEditorsSaveMakesItsFile) {
  Account acc;
  const int rc = run_in_child([&] {
    AttachedEngine eng;
    if (!eng.ok()) return 2;
    Warnmode = 1;
    std::filesystem::create_symlink(std::string(VELMORA_BUILD_DIR) + "/tools/create.file",
                                    eng.home().home() + "/bin/create.file");
    acc.enter();
    fdesc ed{};
    auto line = [&](const std::string &l) {
      auto *text = static_cast<unsigned char *>(KQmalloc(l.size()));
      std::memcpy(text, l.data(), l.size());
      const STR r = kq_history(&ed, static_cast<int32_t>(l.size()), text, 1);
      KQfree(r.data);
    };
    line("FIRST LINE?");
    line(".S ITEM");
    EXPECT_NE(last_msgno(), 20142);
    struct stat st {};
    EXPECT_EQ(stat("&ED&", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    const std::string item = TempDir::read(acc.dir.str() + "/&ED&/ITEM");
    EXPECT_EQ(item.rfind("E", 0), 0u) << item;
    EXPECT_NE(item.find("FIRST LINE"), std::string::npos) << item;
    if (ed.fd_isopen) DBclose(&ed);
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(rc, 0);
}

// A sentence holding a password runs as typed; the stack keeps it with the
// password words masked.
TEST(CommandStack, PasswordWordsAreMaskedOnTheStack) {
  Account acc;
  in_engine([&] {
    acc.enter();
    const struct {
      const char *typed, *kept;
    } cases[] = {
        {"CREATE.ENCRYPTION.KEY K1 secret", "CREATE.ENCRYPTION.KEY K1 ****"},
        {"DELETE.ENCRYPTION.KEY FORCE K1 secret", "DELETE.ENCRYPTION.KEY FORCE K1 ****"},
        {"GRANT.ENCRYPTION.KEY K1 secret PUBLIC", "GRANT.ENCRYPTION.KEY K1 **** PUBLIC"},
        {"GRANT.ENCRYPTION.KEY K1 PUBLIC", "GRANT.ENCRYPTION.KEY K1 PUBLIC"},
        {"WALLET.REMOVE.KEY FORCE W wsecret K ksecret", "WALLET.REMOVE.KEY FORCE W **** K ****"},
        {"ENCRYPT.FILE F NAME,aes256,K1,secret", "ENCRYPT.FILE F NAME,aes256,K1,****"},
        {"DECRYPT.FILE F NAME,K1,secret", "DECRYPT.FILE F NAME,K1,****"},
        {"LIST VOC", "LIST VOC"},
    };
    for (const auto &c : cases) {
      const Typed t = type(c.typed);
      EXPECT_EQ(t.run.value_or(""), c.typed);
      const std::string stack = list_of_stack();
      EXPECT_EQ(stack.substr(0, stack.find('\xFE')), c.kept) << c.typed;
    }
  });
}
