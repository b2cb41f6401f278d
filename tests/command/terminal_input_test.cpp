// Line input on real pseudo-terminals and pipes, the DATA stack and the
// comment stripper. Each terminal case runs in a child whose standard
// input (and output) is the terminal or pipe; the child reports what input
// returned through a pipe of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "../../platform/process_table.h"
#include "attached_engine.h"
#include "terminal_child.h"
#include "test_home.h"
#include "velmora/errlayer.h"
#include "velmora/kqsignal.h"
#include "velmora/nlslocale.h"
#include "velmora/ppseg.h"
#include "velmora/terminal_input.h"

namespace {

using namespace velmora::test;

constexpr unsigned char kErase = 0x7F;
constexpr unsigned char kKill = 0x15;

// The engine's modes as session start sets them, with the erase echo
// style and case inversion the case asks for.
void engine_modes(int erase_style, bool invert_case) {
  ttysetup();
  kq_ttyrec m = velmora::tty_modes();
  m.w[TTY_W_ECHO] = (m.w[TTY_W_ECHO] & ~(3u << TTY_ECHO_ERASE_SHIFT)) |
                    (static_cast<uint32_t>(erase_style) << TTY_ECHO_ERASE_SHIFT);
  if (!invert_case) m.w[TTY_W_CASE] &= ~TTY_CASE_INVERT;
  velmora::set_tty_byte(m, TTY_B_ERASE, kErase);
  velmora::set_tty_byte(m, TTY_B_KILL, kKill);
  velmora::set_tty_modes(m);
  termset();
}

TEST(LineInput, TheRawReaderEditsAndEchoesOnATerminal) {
  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  Session s(slave, slave, [](int rep) {
    engine_modes(ERASE_HARDCOPY, false);
    kq_ttyrec m = velmora::tty_modes();
    // Session start's own settings.
    if ((m.w[0] & 3u) != 3u || velmora::tty_byte(m, TTY_B_CONTINUE) != 31 ||
        velmora::tty_byte(m, TTY_B_FIELD_MARK) != 30 || velmora::tty_byte(m, TTY_B_NULL) != 14 ||
        !(m.w[TTY_W_ECHO] & TTY_ECHO_CARET) || velmora::pp_int(PPS_MODES_SAVED) != 1)
      report(rep, "bad set-up");
    else
      report(rep, "ready");
    for (int i = 0; i < 5; ++i)
      report(rep, text(velmora::input('>', 0, 0)));
    // Return after one key, no echo, no line end, not from DATA.
    report(rep, text(velmora::input(0, 1, 15)));
    // The maximum refuses a third character with the bell.
    report(rep, text(velmora::input(0, 2, 0)));
    ttyunix();
    termios t{};
    tcgetattr(0, &t);
    report(rep, (t.c_lflag & ICANON) ? "os modes" : "still raw");
  });
  close(slave);
  ASSERT_EQ(s.next(), "ready");
  // What the terminal shows is gathered as the keys go and compared whole.
  std::string shown;
  put(master, std::string("abc\x7f\x7fx\r"));
  EXPECT_EQ(s.next(), "ax");
  shown += drain(master, 100);
  put(master, std::string("abc\x15z\r")); // kill clears the line
  EXPECT_EQ(s.next(), "z");
  put(master, std::string("ab\x1f"));
  EXPECT_EQ(s.next(), "ab_"); // the continuation character ends the line
  put(master, std::string("a\x1e"
                          "b\x02\r"));
  EXPECT_EQ(s.next(), "a\xfe"
                      "b\x02");
  put(master, std::string("tab\tx\x7fy\r"));
  EXPECT_EQ(s.next(), "tab\ty");
  put(master, "k");
  EXPECT_EQ(s.next(), "k");
  put(master, "pqr\r");
  EXPECT_EQ(s.next(), "pq");
  shown += drain(master);
  EXPECT_EQ(shown, ">abc\\cb/x\r\n" // hard-copy erasure
                   ">abc\r\n>z\r\n" // kill: a new line and the prompt again
                   ">ab_\r\n"       // continuation
                   ">a\xfe"
                   "b^B\r\n"          // a mark as it is, a control key in caret notation
                   ">tab\tx\\x/y\r\n" // an unexpanded tab echoes as a tab
                   "pq\a\r\n");       // one key unechoed; then the bell for a third
  EXPECT_EQ(s.next(), "os modes");
  EXPECT_EQ(s.finish(), 0);
  close(master);
}

TEST(LineInput, RuboutEraseAndCaseInversion) {
  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  Session s(slave, slave, [](int rep) {
    engine_modes(ERASE_RUBOUT, true);
    report(rep, "ready");
    report(rep, text(velmora::input('?', 0, 0)));
  });
  close(slave);
  ASSERT_EQ(s.next(), "ready");
  put(master, std::string("aB\x7f\x01x\r"));
  EXPECT_EQ(s.next(), std::string("A\x01X"));
  EXPECT_EQ(drain(master), "?Ab\b \b^AX\r\n");
  EXPECT_EQ(s.finish(), 0);
  close(master);
}

// A typed line reaches the program with the terminal's euro code replaced by
// the system's while the terminal conversion is on, and unchanged after it
// is switched off.
TEST(LineInput, TheTerminalsEuroCodeBecomesTheSystems) {
  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  Session s(slave, slave, [](int rep) {
    engine_modes(ERASE_RUBOUT, false);
    euroOn = termEuroOn = 1;
    terminalEuro = 0xD5;
    systemEuro = 0xA4;
    report(rep, "ready");
    report(rep, text(velmora::input('?', 0, 0)));
    termEuroOn = 0;
    report(rep, text(velmora::input('?', 0, 0)));
  });
  close(slave);
  ASSERT_EQ(s.next(), "ready");
  put(master, std::string("5\xD5\r"));
  EXPECT_EQ(s.next(), std::string("5\xA4"));
  put(master, std::string("6\xD5\r"));
  EXPECT_EQ(s.next(), std::string("6\xD5"));
  EXPECT_EQ(s.finish(), 0);
  close(master);
}

TEST(LineInput, ASessionTimeOutRaisesItsAlarm) {
  velmora::test::TestHome home;
  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  Session s(slave, slave, [](int rep) {
    if (nt_signal_init() != 1 || attach_process_table() != 1) {
      report(rep, "no signals");
      return;
    }
    engine_modes(ERASE_RUBOUT, false);
    velmora::pp_set(PPS_INPUT_TIMEOUT, 1);
    int rc = velmora::catch_fatal(1, [] { velmora::input('>', 0, 0); });
    report(rep, std::to_string(rc));
  });
  close(slave);
  put(master, "ab"); // typed, but never ended
  EXPECT_EQ(s.next(), "50005");
  EXPECT_EQ(s.finish(), 0);
  close(master);
}

// A piped line of at most 4096 bytes is taken whole; a longer one is
// refused whole (with a warning) and never split into lines: the read
// gives an empty line and the next read the line after it.
TEST(LineInput, APipedLineLongerThan4096BytesIsRefusedWhole) {
  int p[2], out[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(pipe(out), 0);
  std::string full(4096, 'q');
  full.back() = 'E';
  std::string long_line(4100, 'q');
  long_line[4099] = 'T';
  put(p[1], full + "\n" + long_line + "\nnext\n"); // written and closed first: the child sees the end
  close(p[1]);
  Session s(p[0], out[1], [](int rep) {
    ttysetup(); // no terminal: the block is kept, not applied
    report(rep, velmora::pp_int(PPS_MODES_SAVED) == 0 ? "kept" : "applied");
    STR a = velmora::input('>', 0, 0);
    report(rep, std::to_string(a.length) + ":" + std::string(1, static_cast<char>(a.data[a.length - 1])));
    report(rep, std::to_string(velmora::input('>', 0, 0).length));
    report(rep, text(velmora::input('>', 0, 0)));
    report(rep, text(velmora::input(0, -1, 0))); // from a pipe type-ahead always counts
    int rc = velmora::catch_fatal(1, [] { velmora::input('>', 0, 0); });
    report(rep, std::to_string(rc));
    // After the end of input every call returns an empty line at once.
    STR again = velmora::input('>', 0, 0);
    report(rep, std::to_string(again.length));
  });
  close(p[0]);
  close(out[1]);
  EXPECT_EQ(s.next(), "kept");
  EXPECT_EQ(s.next(), "4096:E");
  EXPECT_EQ(s.next(), "0");
  EXPECT_EQ(s.next(), "next");
  EXPECT_EQ(s.next(), "1");
  EXPECT_EQ(s.next(), "50020");
  EXPECT_EQ(s.next(), "0");
  EXPECT_EQ(s.finish(), 0);
  // Prompts and echo of a pipe session go to standard output; no part of
  // the refused line is shown as a line of its own.
  std::string shown = drain(out[0]);
  close(out[0]);
  EXPECT_EQ(shown.substr(0, 2), ">q");
  EXPECT_EQ(shown.find("qqqT"), std::string::npos) << shown;
}

TEST(DataStack, ALongLineGrowsTheRingTwiceAndReadsBack) {
  int rc = velmora::test::run_in_child([] {
    kq_ttyrec raw{};
    raw.w[0] = TTY_DISCIPLINE_RAW; // the last DATA line read clears the stack
    velmora::set_tty_modes(raw);
    std::string line(500, 'x');
    for (size_t i = 0; i < line.size(); ++i)
      line[i] = static_cast<char>('a' + i % 26);
    DATAadd(static_cast<int>(line.size()), reinterpret_cast<const unsigned char *>(line.data()));
    if (Data_stack.size != 752) return 1;
    if (velmora::pp_int(PPS_DATA_PENDING) != 1) return 2;
    if (text(velmora::input(0, 0, INPUT_NO_ECHO)) != line) return 3;
    // A field mark stacks as a line end: two lines, taken in order.
    const unsigned char two[] = {'a', AM, 'b'};
    DATAadd(3, two);
    STR pending = get_data_pending();
    std::string p = text(pending);
    KQfree(pending.data);
    if (p != "a\xfe"
             "b\xfe")
      return 4;
    if (text(velmora::input(0, 0, 0)) != "a" || text(velmora::input(0, 0, 0)) != "b") return 5;
    if (Data_stack.buf != nullptr || velmora::pp_int(PPS_DATA_PENDING) != 0) return 6;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST(DataStack, AnEmptiedStackHandsOverToTheTerminalWithThePromptFirst) {
  int p[2], out[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(pipe(out), 0);
  put(p[1], "t1\nt2\nt3\n");
  close(p[1]);
  Session s(p[0], out[1], [](int rep) {
    ttysetup();
    const unsigned char one[] = {'d', '1'};
    DATAadd(2, one);
    report(rep, text(velmora::input('?', 0, 0)));
    std::fflush(stdout);
    report(rep, text(velmora::input('?', 0, 0)));
    report(rep, text(velmora::input('?', 0, INPUT_NO_DATA)));
    // A stack marked pending but empty: the prompt, suppressed with the
    // echo, is written before the terminal is read.
    DATAadd(-1, nullptr);
    report(rep, text(velmora::input('?', 0, INPUT_NO_ECHO)));
  });
  close(p[0]);
  close(out[1]);
  EXPECT_EQ(s.next(), "d1");
  EXPECT_EQ(s.next(), "t1");
  EXPECT_EQ(s.next(), "t2");
  EXPECT_EQ(s.next(), "t3");
  EXPECT_EQ(s.finish(), 0);
  // The DATA line is echoed after its prompt; the piped lines too.
  EXPECT_EQ(drain(out[0]), "?d1\n?t1\n?t2\n?");
  close(out[0]);
}

TEST(StripComment, CutsTwoHyphensOutsideQuotes) {
  struct Case {
    const char *in;
    const char *out;
    int cut;
  } cases[] = {
      {"LIST --all", "LIST ", 1},
      {"LIST VOC", "LIST VOC", 0},
      {"SAY '--x' -- note", "SAY '--x' ", 1},
      {"SAY \"a--b\" x", "SAY \"a--b\" x", 0},
      {"ED MY-FILE --edit", "ED MY-FILE --edit", 0}, // the first hyphen stands alone
      {"LIST --x _", "LIST _", 1},
      {"A 'b' --c_", "A 'b' _", 1},
  };
  for (const Case &c : cases) {
    std::string buf = c.in;
    STR s{static_cast<int32_t>(buf.size()), reinterpret_cast<unsigned char *>(buf.data())};
    EXPECT_EQ(strip_comment(&s), c.cut) << c.in;
    EXPECT_EQ(text(s), c.out) << c.in;
  }
}

} // namespace

namespace {

TEST(LineInput, TheKeepAliveIntervalEndsTheLineWithWhatWasTyped) {
  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  Session s(slave, slave, [](int rep) {
    velmora::test::AttachedEngine eng("PAKTIME 1\n");
    if (!eng.ok() || nt_signal_init() != 1 || attach_process_table() != 1) {
      report(rep, "no engine");
      return;
    }
    engine_modes(ERASE_RUBOUT, false);
    report(rep, "ready");
    report(rep, "[" + text(velmora::input('>', 0, INPUT_KEEP_ALIVE)) + "]");
    // A report waiting at the terminal: its routine runs each interval and
    // the read goes on.
    static int waits = 0;
    velmora::set_input_wait([] { ++waits; });
    report(rep, "[" + text(velmora::input('>', 0, 0)) + "]");
    report(rep, waits >= 1 ? "waited" : "no wait");
  });
  close(slave);
  ASSERT_EQ(s.next(), "ready");
  put(master, "ab");
  EXPECT_EQ(s.next(), "[ab]");
  usleep(1500 * 1000);
  put(master, "cd\r");
  EXPECT_EQ(s.next(), "[cd]");
  EXPECT_EQ(s.next(), "waited");
  EXPECT_EQ(s.finish(), 0);
  close(master);
}

TEST(LineInput, TheInputMarkerAsksTheFarEndForALine) {
  int p[2], out[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(pipe(out), 0);
  put(p[1], "x\n");
  close(p[1]);
  Session s(p[0], out[1], [](int rep) {
    ttysetup();
    velmora::pp_set(PPS_INPUT_MARKER, 1);
    report(rep, text(velmora::input('?', 0, 0)));
  });
  close(p[0]);
  close(out[1]);
  EXPECT_EQ(s.next(), "x");
  EXPECT_EQ(s.finish(), 0);
  EXPECT_EQ(drain(out[0]), "?\x04x\n"); // the prompt, the request byte, the echo
  close(out[0]);
}

} // namespace
