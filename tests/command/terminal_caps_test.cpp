// Compiled terminal entries, parameterised strings, cursor addressing,
// padding and TERMINFO(). Entries are written by hand into a folder that
// TERMINFO names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "velmora/key_bindings.h"
#include "velmora/print_context.h"
#include "velmora/terminal_caps.h"
#include "velmora/terminal_input.h"

namespace {

constexpr int kClear = 5, kColumnAddress = 8, kCursorAddress = 10, kCursorLeft = 14, kCursorRight = 17,
              kParmLeft = 111, kAcs = 146;

// A compiled entry as bytes.
struct Entry {
  std::string names = "ansi|a test terminal";
  int booleans = 26, numbers = 11, strings = 273;
  std::map<int, unsigned char> b;
  std::map<int, int> n;
  std::map<int, std::string> s;

  std::string bytes() const {
    std::string table;
    std::vector<int> offsets(static_cast<size_t>(strings), 0xFFFF);
    for (const auto &[i, text] : s) {
      offsets[static_cast<size_t>(i)] = static_cast<int>(table.size());
      table += text;
      table += '\0';
    }
    std::string out;
    auto put16 = [&out](int v) {
      out += static_cast<char>(v & 0xFF);
      out += static_cast<char>((v >> 8) & 0xFF);
    };
    put16(0432);
    put16(static_cast<int>(names.size() + 1));
    put16(booleans);
    put16(numbers);
    put16(strings);
    put16(static_cast<int>(table.size()));
    out += names;
    out += '\0';
    for (int i = 0; i < booleans; ++i)
      out += static_cast<char>(b.count(i) ? b.at(i) : 0);
    if ((names.size() + 1 + static_cast<size_t>(booleans)) % 2) out += '\0';
    for (int i = 0; i < numbers; ++i)
      put16(n.count(i) ? n.at(i) : 0xFFFF);
    for (int off : offsets)
      put16(off);
    return out + table;
  }
};

class TerminalCaps : public ::testing::Test {
protected:
  velmora::test::TempDir dir;
  void SetUp() override { setenv("TERMINFO", dir.str().c_str(), 1); }
  void TearDown() override {
    unsetenv("TERMINFO");
    KQfree(Terminfo);
    Terminfo = nullptr;
  }
  void write(const std::string &name, const std::string &bytes) {
    std::string folder = dir.str() + "/" + name.substr(0, 1);
    std::system(("mkdir -p " + folder).c_str());
    std::ofstream(folder + "/" + name, std::ios::binary) << bytes;
  }
  // Makes the entry the session's terminal.
  void use(const Entry &e) {
    write("ansi", e.bytes());
    setenv("TERM", "ansi", 1);
    tinfo_init();
    ASSERT_NE(Terminfo, nullptr);
    ASSERT_NE(Terminfo->names, nullptr);
  }
  static std::string str(STR s) {
    return std::string(reinterpret_cast<char *>(s.data), static_cast<size_t>(s.length));
  }
};

TEST_F(TerminalCaps, AnAnsiEntryAddressesTheCursor) {
  Entry e;
  e.s[kCursorAddress] = "\x1b[%i%p1%d;%p2%dH";
  e.s[kClear] = "\x1b[H\x1b[J";
  e.s[kParmLeft] = "\x1b[%p1%dD";
  e.s[kAcs] = "qRnXx|";
  e.s[kCursorRight] = "\x1b[C";
  e.n[0] = 132;
  e.n[2] = 43;
  use(e);
  EXPECT_EQ(str(cursor(4, 2)), "\x1b[3;5H");
  EXPECT_EQ(str(cursor(-1, 0)), "\x1b[H\x1b[J"); // @(-1) defaults to clear_screen
  EXPECT_EQ(str(cursor(-9, 3)), "\x1b[3D");      // cursor left by a count
  EXPECT_EQ(str(cursor(-41, 1)), "R");           // the terminal's horizontal line
  EXPECT_EQ(str(cursor(-41, 12)), "X");          // out of range: the crossing
  EXPECT_EQ(str(cursor(-41, 2)), "|");
  EXPECT_EQ(str(cursor(-200, 0)), "");
  // No column address: a carriage return and cursor_right per column.
  EXPECT_EQ(str(cursor(5, -1)), "\r\x1b[C\x1b[C\x1b[C\x1b[C\x1b[C");
  // The print layer's description follows the entry.
  EXPECT_EQ(velmora::Terminfo->columns, 132);
  EXPECT_EQ(velmora::Terminfo->lines, 43);
  EXPECT_EQ(velmora::tinfo_last_name(), "ansi");
  // Built-in texts of the engine's own strings.
  EXPECT_STREQ(Terminfo->strings[477], "?");
  EXPECT_STREQ(Terminfo->strings[298], "10;13");
  EXPECT_STREQ(Terminfo->strings[482], "\x7f~}|{");
}

TEST_F(TerminalCaps, RepeatsAndCountsOfTheAtFunctions) {
  Entry e;
  e.s[kCursorLeft] = "\b"; // @(-9) takes cursor_left when parm_left_cursor is absent
  use(e);
  EXPECT_EQ(str(cursor(-9, 3)), "\b\b\b");
  EXPECT_EQ(str(cursor(-9, 0)), "\b");
  EXPECT_EQ(str(cursor(-1, 0)), ""); // neither string 350 nor clear_screen
}

TEST_F(TerminalCaps, LongerEntriesKeepTheFirstCapabilitiesAndOddNamesArePadded) {
  Entry e;
  e.names = "abc"; // names size 4 + 30 booleans: even
  e.booleans = 30;
  e.numbers = 15;
  e.strings = 600;
  e.b[28] = 1;
  e.b[29] = 1;
  e.n[11] = 7;
  e.n[14] = 9;
  e.s[593] = "last";
  e.s[599] = "beyond";
  e.s[0] = "first";
  write("abc", e.bytes());
  TINFO *t = read_tinfo("abc");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->booleans[28], 1);
  EXPECT_EQ(t->numbers[11], 7);
  EXPECT_STREQ(t->strings[593], "last");
  EXPECT_STREQ(t->strings[0], "first");
  KQfree(t);

  Entry odd;
  odd.names = "ab"; // 3 + 26: odd, a pad byte follows the booleans
  odd.b[1] = 1;
  odd.n[0] = 80;
  odd.s[kClear] = "C";
  write("ab", odd.bytes());
  t = read_tinfo("ab");
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t->names, "ab");
  EXPECT_EQ(t->booleans[1], 1);
  EXPECT_EQ(t->numbers[0], 80);
  EXPECT_EQ(t->numbers[1], -1);
  EXPECT_STREQ(t->strings[kClear], "C");
  KQfree(t);
}

TEST_F(TerminalCaps, TheOlderNumberingMovesIntoTheCurrentOne) {
  Entry e;
  e.booleans = 25;
  e.numbers = 9;
  e.strings = 263;
  e.b[21] = 1;
  e.n[8] = 3;
  e.s[238] = "old-at-1";
  e.s[214] = "x214";
  write("old", e.bytes());
  TINFO *t = read_tinfo("old");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->booleans[26], 1);
  EXPECT_EQ(t->booleans[21], 0);
  EXPECT_EQ(t->numbers[11], 3);
  EXPECT_EQ(t->numbers[8], -1);
  EXPECT_STREQ(t->strings[350], "old-at-1");
  EXPECT_EQ(t->strings[238], nullptr);
  EXPECT_STREQ(t->strings[220], "x214");
  KQfree(t);
}

TEST_F(TerminalCaps, DamagedEntriesAreRefused) {
  Entry good;
  good.s[kClear] = "clear";
  const std::string g = good.bytes();
  const size_t table_at = g.size() - 6; // "clear" and its NUL
  const size_t offsets_at = table_at - 2 * 273;
  struct Case {
    const char *what;
    std::string bytes;
  };
  std::vector<Case> cases;
  std::string b = g;
  b[0] = 0x1B;
  cases.push_back({"wrong magic", b});
  b = g;
  b[offsets_at + 2 * kClear] = 0x40; // offset 64 in a table of 6 bytes
  cases.push_back({"string offset outside the table", b});
  b = g;
  b[g.size() - 1] = 'x'; // the last string loses its terminator
  cases.push_back({"unterminated string", b});
  b = g;
  b[10] = static_cast<char>(0xF0); // the table claims more bytes than the file has
  b[11] = 0x00;
  cases.push_back({"table beyond the file", b});
  b = g;
  b[8] = static_cast<char>(0xFF); // more string offsets than the file holds
  b[9] = 0x0F;
  cases.push_back({"offsets beyond the file", b});
  b = g.substr(0, 11);
  cases.push_back({"short header", b});
  b = g;
  b[2] = 0x01; // names size 1: only "a", no terminator
  b[3] = 0x00;
  cases.push_back({"names without a terminator", b});
  write("good", g);
  TINFO *t = read_tinfo("good");
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t->strings[kClear], "clear");
  KQfree(t);
  for (const Case &c : cases) {
    write("bad", c.bytes);
    EXPECT_EQ(read_tinfo("bad"), nullptr) << c.what;
  }
  EXPECT_EQ(read_tinfo("../good"), nullptr); // a name never leaves the entry folders
  EXPECT_EQ(read_tinfo("missing"), nullptr);
}

TEST_F(TerminalCaps, ParameterisedStrings) {
  struct Case {
    const char *cap;
    int p1, p2;
    std::string want;
  } cases[] = {
      {"\x1b[%p1%2dX", 5, 0, "\x1b[ 5X"},
      {"%p1%03d", 7, 0, "007"},
      {"%i%p1%d;%p2%d", 0, 0, "1;1"},
      {"%p1%p2%+%d,%p1%p2%-%d,%p1%p2%*%d,%p1%p2%/%d,%p1%p2%m%d", 7, 2, "9,5,14,3,1"},
      {"%p1%{0}%/%d", 5, 0, "0"}, // a zero divisor gives 0
      {"%p1%{3}%&%d %p1%{8}%|%d %p1%{1}%^%d %p1%!%d %p1%~%d", 5, 0, "1 13 4 0 -6"},
      {"%p1%{5}%=%d%p1%{4}%>%d%p1%{9}%<%d", 5, 0, "111"},
      {"%'A'%c%p1%c", 0, 0, "A\x80"}, // a zero byte goes out as 128
      {"%p1%Pa%gb%d%ga%d", 4, 0, "04"},
      {"%?%p1%t;A%e;B%;m", 1, 0, ";Am"},
      {"%?%p1%t;A%e;B%;m", 0, 0, ";Bm"},
      {"%?%p1%{8}%<%t3%p1%d%e%p1%{16}%<%t9%p1%{8}%-%d%e38;5;%p1%d%;m", 12, 0, "94m"},
      {"%?%p1%{8}%<%t3%p1%d%e%p1%{16}%<%t9%p1%{8}%-%d%e38;5;%p1%d%;m", 200, 0, "38;5;200m"},
      {"%d%%", 0, 0, "0%"}, // an empty stack pops 0
      {"ab%", 0, 0, "ab"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(std::string(tinfo_parm(c.cap, c.p1, c.p2, 0, 0, 0, 0, 0, 0, 0)), c.want) << c.cap;
}

TEST_F(TerminalCaps, AddressingAvoidsBytesTheOutputPathAlters) {
  Entry e;
  e.s[kColumnAddress] = "%p1%c";
  e.s[kCursorLeft] = "<";
  e.s[kCursorAddress] = "%p1%c%p2%c";
  e.s[19] = "^"; // cursor_up
  use(e);
  kq_ttyrec tabs = velmora::tty_modes();
  tabs.w[TTY_W_OUTPUT_TABS] |= TTY_OUTPUT_TABS;
  {
    velmora::ModeBlockChange change(tabs);
    EXPECT_EQ(str(cursor(9, -1)), "\x0a<");    // column 9 would be a tab: column 10, then left
    EXPECT_EQ(str(cursor(4, 2)), "\x02\x05<"); // byte 4 is always avoided: one column further
    EXPECT_EQ(str(cursor(3, 4)), "\x05\x03^"); // row 4 stays bad: one row further, then up
  }
  kq_ttyrec lf = tabs;
  lf.w[TTY_W_OUTPUT_MAP] |= TTY_MAP_LF;
  velmora::ModeBlockChange change(lf);
  EXPECT_EQ(str(cursor(9, -1)), "\t"); // no clean address: the plain one
  EXPECT_EQ(std::string(tinfo_goto("%p1%c", 20, -1)), "\x14");
}

TEST_F(TerminalCaps, PaddingBecomesNulBytesAtTheLineSpeed) {
  struct Case {
    std::string text;
    int speed;
    std::string want;
  } cases[] = {
      {"a$<5>b", 13, std::string("a\0\0\0\0\0b", 7)},
      {"a$<5>b", 0, "ab"},
      {"a$<2.5>b", 12, std::string("a\0\0b", 4)}, // 1.25 rounds up
      {"a$<x>b", 13, "a$<x>b"},
      {"$", 13, "$"},
  };
  for (const Case &c : cases) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    tinfo_puts(static_cast<int>(c.text.size()), c.text.c_str(), f, c.speed);
    std::fclose(f);
    EXPECT_EQ(std::string(buf, len), c.want) << c.text;
    std::free(buf);
  }
}

TEST_F(TerminalCaps, TerminfoOfAnEmptyBlock) {
  Terminfo = tinfo_alloc();
  STR a = terminfo_array(0);
  std::string s = str(a);
  KQfree(a.data);
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i)
    if (i == s.size() || static_cast<unsigned char>(s[i]) == 0xFE) {
      fields.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  ASSERT_EQ(fields.size(), 635u);
  EXPECT_EQ(fields[0], "");
  EXPECT_EQ(fields[1], "-1"); // columns
  EXPECT_EQ(fields[3], "");   // carriage_return
  EXPECT_EQ(fields[11], "0"); // a boolean
  EXPECT_EQ(fields[634], "");
}

TEST_F(TerminalCaps, SourceNotationOfTerminfo) {
  Entry e;
  e.s[kClear] = "\x1b[H^\\\x01\xc8";
  e.b[1] = 1;
  use(e);
  STR a = terminfo_array(1);
  std::string s = str(a);
  KQfree(a.data);
  EXPECT_NE(s.find("\xfe\\E[H\\^\\\\^A\\310\xfe"), std::string::npos);
  EXPECT_EQ(s.substr(0, 4), "ansi");
  EXPECT_NE(s.find("\xfeY\xfe"), std::string::npos);
}

TEST_F(TerminalCaps, TheShippedEntriesLoadByTerm) {
  setenv("TERMINFO", VELMORA_BUILD_DIR "/terminfo", 1);
  setenv("TERM", "xterm", 1);
  tinfo_init();
  ASSERT_NE(Terminfo->names, nullptr);
  EXPECT_EQ(std::string(Terminfo->names).substr(0, 6), "xterm|");
  EXPECT_EQ(str(cursor(4, 2)), "\x1b[3;5H");
  for (const char *name : {"xterm-256color", "linux", "screen", "vt100", "console"}) {
    TINFO *t = read_tinfo(name);
    ASSERT_NE(t, nullptr) << name;
    EXPECT_NE(t->strings[kCursorAddress], nullptr) << name;
    KQfree(t);
  }
  // An unknown terminal falls back to the console's entry.
  setenv("TERM", "no-such-terminal", 1);
  tinfo_init();
  ASSERT_NE(Terminfo->names, nullptr);
  EXPECT_EQ(std::string(Terminfo->names).substr(0, 8), "console|");
  EXPECT_EQ(velmora::tinfo_last_name(), "console");
  unsetenv("TERM");
}

// The shipped entries bind the keys their terminals send for editing a
// field: Return and line feed accept, ^H and DEL erase back, the cursor
// keys move in both their normal (ESC [) and application (ESC O) forms,
// behind the lead-in ESC, and Delete (ESC [ 3 ~) deletes where the
// terminal has that key.
TEST_F(TerminalCaps, TheShippedEntriesBindTheirEditKeys) {
  setenv("TERMINFO", VELMORA_BUILD_DIR "/terminfo", 1);
  // A key code of a sequence ESC, c2, c3 [, c4].
  const auto seq = [](int c2, int c3, int c4 = 0) { return (c2 + 160) + (c3 << 8) + (c4 << 16); };
  const struct {
    int key, value;
  } keys[] = {{13, EDIT_ACCEPT},          {10, EDIT_ACCEPT},          {8, EDIT_BACKSPACE},
              {127, EDIT_BACKSPACE},      {27, EDIT_LEAD_IN_LONG},    {seq('[', 'D'), EDIT_LEFT},
              {seq('O', 'D'), EDIT_LEFT}, {seq('[', 'C'), EDIT_RIGHT}, {seq('O', 'C'), EDIT_RIGHT}};
  const auto bound = [](int key) {
    for (int i = 0; i < Keycnt; ++i)
      if (Key_control[i].key == key) return Key_control[i].kind == KEY_EDIT ? Key_control[i].value : -1;
    return 0;
  };
  for (const char *name : {"console", "linux", "xterm", "xterm-256color", "screen", "vt100"}) {
    setenv("TERM", name, 1);
    tinfo_init();
    Keycnt = 0;
    sinit();
    for (const auto &k : keys)
      EXPECT_EQ(bound(k.key), k.value) << name << " key " << k.key;
    // The VT100 has no Delete key.
    EXPECT_EQ(bound(seq('[', '3', '~')), std::string(name) == "vt100" ? 0 : EDIT_DELETE) << name;
  }
  Keycnt = 0;
  unsetenv("TERM");
}

} // namespace
