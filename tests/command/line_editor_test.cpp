// The line editor on a pseudo-terminal: keys typed on the terminal are
// decoded through a key tree into function codes, and each edit's line,
// cursor and ending code come back from the child session together with
// what it wrote to the screen; the echo also reaches a mirroring watcher.
#include <gtest/gtest.h>
#include <pty.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../support/attached_engine.h"
#include "terminal_child.h"
#include "velmora/key_bindings.h"
#include "velmora/line_editor.h"
#include "velmora/perf_edit.h"
#include "velmora/mirror.h"
#include "velmora/ppseg.h"
#include "velmora/print.h"
#include "velmora/terminal_input.h"

namespace {

using namespace velmora::test;

// The default key record: field n holds the key sequence of code n.
std::string key_record() {
  // Sixty fields reach the highest code bound here, 60. Field numbers start at 1 and the vector at
  // 0, hence the n - 1 in each subscript. Fields left empty bind no key but still hold their
  // place.
  std::vector<std::string> f(60);
  f[4 - 1] = "\\e[D";
  f[5 - 1] = "\\e[C";
  f[12 - 1] = "\\e[H";
  f[13 - 1] = "\\e[F";
  f[14 - 1] = "\\ef";
  f[15 - 1] = "\\eb";
  f[19 - 1] = "\\e[4~";
  f[21 - 1] = "\\e[2~";
  f[23 - 1] = "\\e[3~";
  f[35 - 1] = "^Y";
  f[51 - 1] = "\\ek";
  f[56 - 1] = "\\et";
  f[57 - 1] = "\\ed";
  f[60 - 1] = "\\el";
  std::string r;
  // The mark goes between fields, not before the first. Empty fields add their mark too; without
  // it \e[D would slide from field 4 to field 1 and be read as code 1.
  for (size_t i = 0; i < f.size(); ++i)
    r += (i ? "\xfe" : "") + f[i];
  return r;
}

// These are the raw bytes a terminal sends, while key_record spells the same keys as \e texts for
// the tree builder to decode. They must match fields 4, 5 and 12.
const std::string L = "\x1b[D", R = "\x1b[C", HOME = "\x1b[H";

// One edit: what line_edit is given, the keys typed, then what must come back. The table fills it
// by position, so a new member belongs at the end with a default, as later has.
struct Case {
  const char *what;
  std::string line;
  int cursor, flags, column, width, maximum;
  int exit_code; // a code put in the exit set (0: none)
  std::string keys;
  std::string want_line;
  int want_cursor;
  int want_code;
  std::string want_shown; // a text the screen must show (empty: not checked)
  std::string later = ""; // keys typed once the first ones were read
};

std::string repeat(const std::string &s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += s;
  return out;
}

} // namespace

// The child runs every case in one session while the parent walks the same list in step, so modes
// and the insert-mode word carry over from one case to the next. Moving or adding a case can
// change what later ones start from.
TEST(LineEditor, EditsOnATerminal) {
  const std::string ten = "abcdefghij", twenty = "abcdefghijklmnopqrst";
  // Cursors count from 1 and may stand one past the text: typing abc from cursor 1 ends at 4. In
  // the ten-character line, cursor 5 is still in the first half and HOME goes to 11, while 6 is in
  // the second half and goes to 1.
  const std::vector<Case> cases = {
      {"typing and Return", "", 1, 0, -1, 0, 0, 0, "abc\r", "abc", 4, 0, "abc"},
      {"overwrite within the line", "abcdef", 2, 0, -1, 0, 0, 0, "XY\r", "aXYdef", 4, 0, ""},
      {"insert mode", "abcdef", 2, LE_START_INSERT, -1, 0, 0, 0, "XY\r", "aXYbcdef", 4, 0, ""},
      {"toggle insert", "abc", 1, 0, -1, 0, 0, 0, "\x1b[2~Z\r", "Zabc", 2, 0, ""},
      {"a full line ends the edit", "", 1, LE_END_AT_MAX, -1, 0, 5, 0, "hello", "hello", 6, 0, ""},
      {"1024 characters at most", std::string(1024, 'a'), 1025, 0, -1, 0, 2000, 0, "b\r",
       std::string(1024, 'a'), 1025, 0, "\a"},
      {"maximum 0 means 1024", std::string(1024, 'a'), 1025, 0, -1, 0, 0, 0, "b\r", std::string(1024, 'a'),
       1025, 0, "\a"},
      {"backspace blanks in overwrite", "abcdef", 4, 0, -1, 0, 0, 0, "\x7f\r", "ab def", 3, 0, ""},
      {"backspace deletes the last character", "abc", 4, 0, -1, 0, 0, 0, "\x7f\r", "ab", 3, 0, ""},
      {"backspace deletes in insert mode", "abcdef", 4, LE_START_INSERT, -1, 0, 0, 0, "\x7f\r", "abdef", 3, 0,
       ""},
      {"cut the line and paste it back", "hello", 3, 0, -1, 0, 0, 0, "\x15\x19\r", "hello", 6, 0, ""},
      {"a second cut replaces the kill buffer", "one", 1, 0, -1, 0, 0, 0, "\x15two\x15\x19\x19\r", "twotwo",
       7, 0, ""},
      {"home or end: first half goes to the end", ten, 5, 0, -1, 0, 0, 0, HOME + "\r", ten, 11, 0, ""},
      {"home or end: second half goes to the start", ten, 6, 0, -1, 0, 0, 0, HOME + "\r", ten, 1, 0, ""},
      {"home with its own key", ten, 5, LE_HOME_END_KEYS, -1, 0, 0, 0, HOME + "\r", ten, 1, 0, ""},
      {"end without its flag rings", ten, 5, 0, -1, 0, 0, 0, "\x1b[F\r", ten, 5, 0, "\a"},
      {"an exit code ends without moving", "abc", 2, 0, -1, 0, 0, 4, L, "abc", 2, 4, ""},
      {"word moves", "one two  three", 1, 0, -1, 0, 0, 0,
       "\x1b"
       "f\x1b"
       "f\x1b"
       "b\r",
       "one two  three", 5, 0, ""},
      {"back to the first word", "one two", 6, 0, -1, 0, 0, 0,
       "\x1b"
       "b\x1b"
       "b\r",
       "one two", 1, 0, ""},
      {"transpose", "ab", 3, 0, -1, 0, 0, 0,
       "\x1b"
       "t\r",
       "ba", 3, 0, ""},
      {"cut a word, paste it", "one two three", 4, 0, -1, 0, 0, 0,
       "\x1b"
       "d" +
           R + "\x19\r",
       "one  twothree", 9, 0, ""},
      {"cut to the end", "hello world", 6, 0, -1, 0, 0, 0,
       "\x1b"
       "k\r",
       "hello", 6, 0, ""},
      {"delete at the cursor", "abc", 2, 0, -1, 0, 0, 0, "\x1b[3~\r", "ac", 2, 0, ""},
      {"redisplay in place ends after the line", "abc", 2, 0, -1, 0, 0, 0,
       "\x1b"
       "l\r",
       "abc", 4, 0, "abc"},
      {"insert a blank", "abc", 2, 0, -1, 0, 0, 0, "\x1b[4~\r", "a bc", 3, 0, ""},
      // An unknown sequence drops what was typed with it: Return comes later.
      {"an unbound key rings", "abc", 4, 0, -1, 0, 0, 0, "\x01", "abc", 4, 0, "\a", "\r"},
      // Width 9: past the right edge the cursor stands at offset 6 of the
      // window (it shows positions 4 to 12) ...
      {"window past the right edge", twenty, 1, 0, 0, 9, 0, 0, repeat(R, 9) + "\r", twenty, 10, 0,
       "defghijkl"},
      // ... and past the left edge at offset 3 (positions 5 to 13).
      {"window past the left edge", twenty, 15, 0, 0, 9, 0, 0, repeat(L, 7) + "\r", twenty, 8, 0,
       "efghijklm"},
      {"window at the line start", twenty, 12, 0, 0, 9, 0, 0, repeat(L, 11) + "\r", twenty, 1, 0,
       "abcdefghi"},
      // The last toggle leaves overwrite in the session's insert-mode word.
      {"toggle to overwrite", "abc", 1, LE_START_INSERT, -1, 0, 0, 0, "\x1b[2~Z\r", "Zbc", 2, 0, ""},
  };
  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  Session s(slave, slave, [&](int rep) {
    ttysetup();
    kq_ttyrec m = velmora::tty_modes();
    // Erase and kill are fixed here because the cases type 0x7F for backspace and 0x15 to cut the
    // line. The change is made on a copy of the modes and takes effect with set_tty_modes below.
    velmora::set_tty_byte(m, TTY_B_ERASE, 0x7F);
    velmora::set_tty_byte(m, TTY_B_KILL, 0x15);
    m.w[TTY_W_CASE] &= ~TTY_CASE_INVERT;
    velmora::set_tty_modes(m);
    std::string fund = key_record();
    // f only points at the bytes of fund, so fund must stay alive and unchanged while the tree is
    // built.
    STR f{static_cast<int32_t>(fund.size()), reinterpret_cast<unsigned char *>(fund.data())};
    // Without a tree none of the escape sequences would mean anything, so the child stops at once.
    // _exit skips the exit handlers the child shares with the test process, and the parent fails
    // on its first missing "ready".
    if (!velmora::ikbind_build(nullptr, &f)) _exit(91);
    for (const Case &c : cases) {
      // An empty line is passed without a buffer: line_edit takes over
      // only a text it has to replace.
      STR line{0, nullptr};
      if (!c.line.empty()) {
        // The text goes into a KQmalloc block because line_edit may replace it and the result is
        // released with KQfree. The length counts no terminator.
        line =
            STR{static_cast<int32_t>(c.line.size()), static_cast<unsigned char *>(KQmalloc(c.line.size()))};
        std::memcpy(line.data, c.line.data(), c.line.size());
      }
      unsigned char exits[16] = {};
      // Code n is bit (n - 1) % 8 of byte (n - 1) / 8. Code 4 gives byte 0, bit 3, so the left
      // arrow ends the edit with cursor 2 unmoved. For 0 the set stays empty.
      if (c.exit_code)
        exits[(c.exit_code - 1) / 8] |= static_cast<unsigned char>(1u << ((c.exit_code - 1) % 8));
      int16_t cursor = static_cast<int16_t>(c.cursor);
      // No case expects 99, so an edit that never stored its ending code would be noticed.
      uint16_t code = 99;
      // The parent types only after this word, so keys meant for one edit cannot be taken by the
      // edit before it.
      report(rep, "ready");
      line_edit(c.flags, c.column, 0, c.width, &line, &cursor, c.maximum, exits, &code);
      report(rep, text(line) + "|" + std::to_string(cursor) + "|" + std::to_string(code));
      KQfree(line.data);
    }
    // Read once after the loop, so it shows what the last case left behind.
    report(rep, "insert word " + std::to_string(velmora::command::sentence_edit_setting(PERF_EDIT_MODE_CODE)));
  });
  // The parent drops its own slave end; while it stayed open the master would not see a hangup
  // when the child ends.
  close(slave);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // An ASSERT, since after one lost report all later ones would be compared with the wrong case.
    ASSERT_EQ(s.next(), "ready");
    // Screen output from before this edit is thrown away, so a bell or text left by the previous
    // case cannot satisfy want_shown.
    drain(master, 50);
    put(master, c.keys);
    std::string shown;
    // The output of the first keys is kept, because the bell being looked for comes before the
    // later keys are sent.
    if (!c.later.empty()) {
      shown = drain(master, 200);
      put(master, c.later);
    }
    const std::string got = s.next();
    shown += drain(master, 100);
    EXPECT_EQ(got, c.want_line + "|" + std::to_string(c.want_cursor) + "|" + std::to_string(c.want_code));
    // A substring is enough: cursor movements and redrawn text may surround it.
    if (!c.want_shown.empty()) {
      EXPECT_NE(shown.find(c.want_shown), std::string::npos) << shown;
    }
  }
  EXPECT_EQ(s.next(), "insert word 5");
  EXPECT_EQ(s.finish(), 0);
  close(master);
}

// A watcher mirroring the session receives the editor's echo as the
// terminal shows it.
TEST(LineEditor, EchoReachesTheMirror) {
  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  Session s(slave, slave, [&](int rep) {
    AttachedEngine eng;
    if (!eng.ok()) _exit(92);
    if (!velmora::print_set_up()) Pinit();
    const std::string folder = velmora::tandem_folder(geteuid());
    // The pipe names contain the process id, so they have to be worked out in the child, whose
    // session is the one mirrored.
    const std::string out = velmora::tandem_pipe_path(geteuid(), getpid(), 1);
    const std::string in = velmora::tandem_pipe_path(geteuid(), getpid(), 2);
    std::filesystem::create_directories(folder);
    chmod(folder.c_str(), 0700);
    if (mkfifo(out.c_str(), 0600) != 0 || mkfifo(in.c_str(), 0600) != 0) _exit(93);
    // The reader is in the same process as the editor, so a blocking open would wait for a writer
    // that could never arrive. Non-blocking mode also lets the later read return at once when
    // nothing was mirrored.
    const int watcher = open(out.c_str(), O_RDONLY | O_NONBLOCK);
    // The mirroring words are set only once both pipes exist and one has a reader, and before the
    // edit writes its first echo.
    velmora::pp_set_half(PPS_TANDEM_REQUEST, 3);
    velmora::pp_set_half(PPS_TANDEM_STATE, 1);
    ttysetup();
    kq_ttyrec m = velmora::tty_modes();
    m.w[TTY_W_CASE] &= ~TTY_CASE_INVERT;
    velmora::set_tty_modes(m);
    std::string fund = key_record();
    STR f{static_cast<int32_t>(fund.size()), reinterpret_cast<unsigned char *>(fund.data())};
    if (!velmora::ikbind_build(nullptr, &f)) _exit(91);
    STR line{0, nullptr};
    int16_t cursor = 1;
    uint16_t code = 0;
    unsigned char exits[16] = {};
    report(rep, "ready");
    line_edit(0, -1, 0, 0, &line, &cursor, 0, exits, &code);
    char buf[256];
    const ssize_t n = read(watcher, buf, sizeof buf);
    // A failed or empty read is reported as empty text, so a missing echo gives "hi|" and a plain
    // mismatch.
    report(rep, text(line) + "|" + (n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string()));
    KQfree(line.data);
    close(watcher);
    std::filesystem::remove_all(folder);
  });
  close(slave);
  ASSERT_EQ(s.next(), "ready");
  drain(master, 50);
  put(master, "hi\r");
  // The left part is the edited line, the right what the watcher read. Return ends the edit and
  // adds nothing to the mirror.
  EXPECT_EQ(s.next(), "hi|hi");
  drain(master, 100);
  EXPECT_EQ(s.finish(), 0);
  close(master);
}
