// The edit-key table, packed key tables, function-code sets, and keys read
// through the key decoding tree on a pseudo-terminal.
#include <gtest/gtest.h>
#include <pty.h>

#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "attached_engine.h"
#include "hashed_file_builder.h"
#include "temp_dir.h"
#include "terminal_child.h"
#include "velmora/key_bindings.h"
#include "velmora/terminal_caps.h"
#include "velmora/terminal_input.h"

namespace {

using namespace velmora::test;

// A fresh edit-key table and capability block for each case.
class KeyTable : public ::testing::Test {
protected:
  void SetUp() override {
    Keycnt = 0;
    std::memset(Key_control, 0xAB, sizeof Key_control); // stale words 4-7 must not survive
    Terminfo = tinfo_alloc();
  }
  void TearDown() override {
    KQfree(Terminfo);
    Terminfo = nullptr;
    Keycnt = 0;
  }
  static int find(int key) {
    for (int i = 0; i < Keycnt; ++i)
      if (Key_control[i].key == key) return i;
    return -1;
  }
  static void expect(int key, int kind, int value) {
    int i = find(key);
    ASSERT_GE(i, 0) << "key " << key;
    EXPECT_EQ(Key_control[i].kind, kind) << "key " << key;
    EXPECT_EQ(Key_control[i].value, value) << "key " << key;
  }
};

TEST_F(KeyTable, BindingRebindingAndRemoval) {
  keybind_set(13, 1, 3, nullptr, nullptr);
  keybind_set(8, 1, 4, nullptr, nullptr);
  keybind_set(21, 1, 12, nullptr, nullptr);
  ASSERT_EQ(Keycnt, 3);
  for (int i = 0; i < 3; ++i)
    for (int w = 0; w < 4; ++w)
      EXPECT_EQ(Key_control[i].spare[w], 0);
  keybind_set(13, 3, 7, nullptr, nullptr); // rebinding changes the entry
  EXPECT_EQ(Keycnt, 3);
  expect(13, 3, 7);
  keybind_set(13, 0, 3, nullptr, nullptr); // kind 0 removes: the last entry takes the slot
  EXPECT_EQ(Keycnt, 2);
  EXPECT_EQ(Key_control[0].key, 21);
  keybind_set(99, 0, 1, nullptr, nullptr); // removing what is not there changes nothing
  EXPECT_EQ(Keycnt, 2);

  keybind_set(200, 3, 9, nullptr, nullptr); // a program's code 200: lead-in, 40, line feed
  expect(2760, 3, 9);
  EXPECT_EQ(2760, (40 + 160) + (10 << 8));
  keybind_set(5, 1, -4, nullptr, nullptr);
  expect(5, KEY_NEGATED, 4);
  keybind_set(6, KEY_TRAP, -4, nullptr, nullptr);
  expect(6, KEY_TRAP, -4);

  // The 201st binding is ignored, count included.
  for (int k = 1000; Keycnt < KEYCONTROL_SIZE; ++k)
    keybind_set(k, 1, 1, nullptr, nullptr);
  keybind_set(99999, 1, 1, nullptr, nullptr);
  EXPECT_EQ(Keycnt, KEYCONTROL_SIZE);
  EXPECT_EQ(find(99999), -1);
}

TEST_F(KeyTable, SequencesFromCapabilityStrings) {
  keybind_seq("\x1b[A", 6, KEY_EXIT, nullptr);
  expect(27, KEY_EDIT, EDIT_LEAD_IN_LONG);
  expect(('[' + 160) + ('A' << 8), KEY_EXIT, 6);
  keybind_seq("\x1bx", 2, KEY_EXIT, nullptr);
  expect(27, KEY_EDIT, EDIT_LEAD_IN_SHORT);
  expect('x' + 32, KEY_EXIT, 2);
  keybind_seq("\x9b"
              "B",
              7, KEY_EXIT, nullptr); // bytes are reduced to seven bits
  expect(0x1b, KEY_EDIT, EDIT_LEAD_IN_SHORT);
  expect('B' + 32, KEY_EXIT, 7);
  const int before = Keycnt;
  keybind_seq("\x1b[1;2AB", 6, KEY_EXIT, nullptr); // six bytes
  keybind_seq("q", 6, KEY_EXIT, nullptr);          // one printable byte
  keybind_seq("", 6, KEY_EXIT, nullptr);
  EXPECT_EQ(Keycnt, before);
  keybind_seq("\x01", 8, KEY_EXIT, nullptr);
  expect(1, KEY_EXIT, 8);
}

TEST_F(KeyTable, PackedTablesForFunctionCodes) {
  std::vector<int32_t> table(1 + 7 * KEYCONTROL_SIZE, 0);
  EXPECT_EQ(keybind_func(1, nullptr), -1);
  // No accept list in the terminal: 10 and 13 become exits with value 3.
  ASSERT_EQ(keybind_func(1, table.data()), 0);
  ASSERT_EQ(table[0], 2);
  auto *e = reinterpret_cast<KeyBinding *>(table.data() + 1);
  EXPECT_EQ(e[0].key, 10);
  EXPECT_EQ(e[1].key, 13);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(e[i].kind, KEY_EXIT);
    EXPECT_EQ(e[i].value, 3);
  }
  EXPECT_EQ(keybind_func(99, table.data()), 0); // no such function: nothing more
  EXPECT_EQ(table[0], 2);
}

TEST_F(KeyTable, SinitBindsTheTerminalsEditLists) {
  velmora::test::TempDir dir;
  // An entry with only a left-arrow list and its own accept list.
  std::string names = "keys";
  std::string table = std::string("27") + '\0' + "2;200" + '\0' + "13" + '\0';
  std::vector<int> offsets(301, 0xFFFF);
  offsets[296] = 0;
  offsets[300] = 3;
  offsets[298] = 9;
  std::string out;
  auto put16 = [&out](int v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
  };
  for (int v : {0432, 5, 0, 0, 301, static_cast<int>(table.size())})
    put16(v);
  out += names + '\0' + '\0'; // names, then the pad byte (5 + 0 is odd)
  for (int o : offsets)
    put16(o);
  out += table;
  std::system(("mkdir -p " + dir.str() + "/k").c_str());
  FILE *f = std::fopen((dir.str() + "/k/keys").c_str(), "wb");
  std::fwrite(out.data(), 1, out.size(), f);
  std::fclose(f);
  setenv("TERMINFO", dir.str().c_str(), 1);
  KQfree(Terminfo);
  Terminfo = read_tinfo("keys");
  unsetenv("TERMINFO");
  ASSERT_NE(Terminfo, nullptr);
  sinit();
  expect(27, KEY_EDIT, EDIT_LEAD_IN_LONG);
  expect(2, KEY_EDIT, EDIT_LEFT);
  expect(2760, KEY_EDIT, EDIT_LEFT);
  expect(13, KEY_EDIT, EDIT_ACCEPT);
  expect(8, KEY_EDIT, EDIT_BACKSPACE); // the built-in backspace list
  EXPECT_EQ(find(10), -1);
}

TEST(FunctionKeySets, ParsePackedLists) {
  struct Case {
    std::string text;
    uint16_t error;
    std::vector<std::pair<int, int>> bits; // byte, bit
  } cases[] = {
      {"1\xfe"
       "128",
       0,
       {{0, 0}, {15, 7}}},
      {"9", 0, {{1, 0}}},
      {"", 0, {}},
      {"129", 65535, {}},
      {"0001", 65535, {}},
      {"3\xfe"
       "x\xfe"
       "5",
       65535,
       {{0, 2}}}, // bits before the bad element stay
      {"3\xfe\xfe"
       "5",
       65535,
       {{0, 2}}},
  };
  for (const Case &c : cases) {
    unsigned char set[16];
    std::memset(set, 0xFF, sizeof set);
    uint16_t error = 1;
    parse_fnkey(static_cast<int>(c.text.size()), reinterpret_cast<const unsigned char *>(c.text.data()), set,
                &error);
    EXPECT_EQ(error, c.error) << c.text;
    unsigned char want[16] = {};
    for (auto [byte, bit] : c.bits)
      want[byte] |= static_cast<unsigned char>(1u << bit);
    EXPECT_EQ(std::memcmp(set, want, 16), 0) << c.text;
  }
}

TEST(KeyRecords, IdsAndSequenceTexts) {
  EXPECT_EQ(velmora::ikbind_record_id("7"), "TERMINAL_7.IKBIND");
  EXPECT_EQ(velmora::ikbind_record_id("vt100"), "VT100.IKBIND");
  EXPECT_EQ(velmora::ikbind_decode("\\e[A"), "\x1b[A");
  EXPECT_EQ(velmora::ikbind_decode("\\E[A"), "\x1b[A");
  EXPECT_EQ(velmora::ikbind_decode("\\033"), "\x1b");
  EXPECT_EQ(velmora::ikbind_decode("\\09"), "\\09");
  EXPECT_EQ(velmora::ikbind_decode("^A"), "\x01");
  EXPECT_EQ(velmora::ikbind_decode("\\n\\r\\t\\b\\f\\d\\s"), "\n\r\t\b\f\x7f ");
  EXPECT_EQ(velmora::ikbind_decode("a\\q^"), "a\\q^");
}

TEST(KeyRecords, TreeLimits) {
  // Twenty six-byte sequences, each needing four states of its own: more
  // than 64 states leave the process without a tree.
  std::string big;
  for (int i = 0; i < 20; ++i)
    big += std::string("\\e") + static_cast<char>('a' + i) + "wxyz" + (i < 19 ? "\xfd" : "");
  std::string fund = "\xfe" + big;
  STR f{static_cast<int32_t>(fund.size()), reinterpret_cast<unsigned char *>(fund.data())};
  EXPECT_FALSE(velmora::ikbind_build(nullptr, &f));
  std::string small = "\\e[A";
  STR s{static_cast<int32_t>(small.size()), reinterpret_cast<unsigned char *>(small.data())};
  EXPECT_FALSE(velmora::ikbind_build(&s, nullptr)); // no default record: no tree
  EXPECT_TRUE(velmora::ikbind_build(nullptr, &s));
}

TEST(EditGetkey, DecodesBoundSequencesOnATerminal) {
  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  Session s(slave, slave, [](int rep) {
    ttysetup();
    kq_ttyrec m = velmora::tty_modes();
    velmora::set_tty_byte(m, TTY_B_ERASE, 0x7F);
    velmora::set_tty_byte(m, TTY_B_KILL, 0x15);
    m.w[TTY_W_CASE] &= ~TTY_CASE_INVERT;
    velmora::set_tty_modes(m);
    // The terminal's own record: a comment line, up arrow as code 6, "ab" as 12.
    std::string own =
        "* keys of the test terminal\xfe\xfe\xfe\xfe\xfe\xfe\\e[A  \\* up\xfe\xfe\xfe\xfe\xfe\xfe"
        "ab";
    // The default record: left arrow as 4; its own up arrow (as 9) is dropped.
    std::string fund = "\xfe\xfe\xfe\\e[D\xfe\xfe\xfe\xfe\xfe\\e[A\xfc\\e[";
    STR o{static_cast<int32_t>(own.size()), reinterpret_cast<unsigned char *>(own.data())};
    STR f{static_cast<int32_t>(fund.size()), reinterpret_cast<unsigned char *>(fund.data())};
    report(rep, velmora::ikbind_build(&o, &f) ? "tree" : "no tree");
    for (int i = 0; i < 7; ++i) {
      uint16_t code = 1;
      STR k = edit_getkey(&code);
      report(rep, std::to_string(code) + ":" + text(k));
    }
  });
  close(slave);
  ASSERT_EQ(s.next(), "tree");
  put(master, "\x1b[A");
  EXPECT_EQ(s.next(), "6:\x1b[A");
  put(master, "\x1b[D");
  EXPECT_EQ(s.next(), "4:\x1b[D");
  put(master, "\x1b[Zrest"); // unknown: the rest of the type-ahead is discarded
  EXPECT_EQ(s.next(), "65535:\x1b[Z");
  put(master, "a"); // printable, though it begins a bound sequence
  EXPECT_EQ(s.next(), "0:a");
  put(master, "\x7f");
  EXPECT_EQ(s.next(), "3:\x7f");
  put(master, "\x15");
  EXPECT_EQ(s.next(), "24:\x15");
  put(master, "\r");
  EXPECT_EQ(s.next(), std::string("0:\r"));
  EXPECT_EQ(s.finish(), 0);
  close(master);
}

} // namespace

namespace {

TEST(EditGetkey, TheKeyRecordsOfSysTerminalsBuildTheTree) {
  TempDir account;
  {
    RecordFileWriter voc(account.str() + "/VOC", HashedFileSpec{});
    voc.add("SYS.TERMINALS", std::string("F\xfe") + "SYS.TERMINALS\xfe" + "D_SYS.TERMINALS");
    voc.write();
  }
  const std::string dir = account.str() + "/SYS.TERMINALS";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  auto write = [&](const std::string &id, const std::string &rec) {
    FILE *f = std::fopen((dir + "/" + id).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(rec.data(), 1, rec.size(), f);
    std::fclose(f);
  };
  write("VT100.IKBIND", "\xfe\xfe\xfe\xfe\xfe\\EOA"); // up arrow in application mode: 6
  write("FUNDAMENTAL.IKBIND", "\xfe\xfe\xfe\\e[D");   // left arrow: 4
  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const std::string where = account.str();
  Session s(slave, slave, [&where](int rep) {
    AttachedEngine eng;
    if (!eng.ok() || chdir(where.c_str()) != 0) {
      report(rep, "no engine");
      return;
    }
    ttysetup();
    ikbind_load("vt100");
    report(rep, "loaded");
    for (int i = 0; i < 2; ++i) {
      uint16_t code = 1;
      STR k = edit_getkey(&code);
      report(rep, std::to_string(code) + ":" + text(k));
    }
  });
  close(slave);
  ASSERT_EQ(s.next(), "loaded");
  put(master, "\x1bOA");
  EXPECT_EQ(s.next(), "6:\x1bOA");
  put(master, "\x1b[D");
  EXPECT_EQ(s.next(), "4:\x1b[D");
  EXPECT_EQ(s.finish(), 0);
  close(master);
}

} // namespace
