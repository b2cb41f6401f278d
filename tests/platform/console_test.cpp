// Console input and terminal modes on real pseudo-terminals and pipes:
// each case runs in a child process whose standard input is the terminal
// or pipe, with the console reader thread running.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

#include "../../platform/process_table.h"
#include "test_home.h"
#include "velmora/errlayer.h"
#include "velmora/errors.h"
#include "velmora/kqsignal.h"
#include "velmora/kqterm.h"

namespace {

// Reads what is available on fd within ms milliseconds.
std::string drain(int fd, int ms) {
  std::string out;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) break;
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    ms = 100;
  }
  return out;
}

void put(int fd, const std::string &s) {
  ASSERT_EQ(write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
}

// A child whose standard input is `in`, reporting through `report`.
struct Child {
  int report[2];
  int sync[2];
  pid_t pid = -1;
  template <class F> void start(int in, F fn) {
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(sync), 0);
    pid = velmora::test::start_child([in, fn, this] {
      dup2(in, 0);
      setenv("VELMORA_CONTROLLING_TERM", "2", 1);
      close(report[0]);
      close(sync[1]);
      return fn(report[1], sync[0]);
    });
    close(report[1]);
    close(sync[0]);
  }
  std::string wait_for(size_t n) {
    std::string s;
    while (s.size() < n) {
      char c;
      if (read(report[0], &c, 1) != 1) break;
      s += c;
    }
    return s;
  }
  int finish() {
    close(sync[1]);
    int rc = velmora::test::wait_exit(pid);
    close(report[0]);
    return rc;
  }
};

void say(int fd, const std::string &s) {
  if (write(fd, s.data(), s.size()) < 0) _exit(90);
}

} // namespace

TEST(ConsoleInput, LineModeEchoesAndCharacterModeReadsRawKeys) {
  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  Child c;
  c.start(slave, [](int out, int) {
    kqnt_input_init();
    kq_ttyrec r{};
    if (nt_ttyset(0, &r, 0) != 0) return 2;
    say(out, "1");
    char line[64];
    if (!kqnt_fgets(line, sizeof line, stdin)) return 3;
    say(out, std::string("[") + line + "]");
    r.w[0] = 1;
    r.w[13] = 4; // carriage return reads as newline
    if (nt_ttyset(0, &r, 0) != 0) return 4;
    kq_ttyrec g{};
    if (nt_ttyget(0, &g, 0) != 0 || (g.w[0] & 3) != 1 || !(g.w[13] & 4)) return 5;
    say(out, "2");
    std::string keys;
    for (int i = 0; i < 3; ++i)
      keys += static_cast<char>(kqnt_getchar());
    say(out, "<" + keys + ">");
    r.w[13] = 0;
    if (nt_ttyset(0, &r, 0) != 0 || input_crlf_state() != 0) return 6;
    say(out, "3");
    keys.clear();
    for (int i = 0; i < 2; ++i)
      keys += static_cast<char>(kqnt_getchar());
    say(out, "<" + keys + ">");
    return 0;
  });
  close(slave);
  ASSERT_EQ(c.wait_for(1), "1");
  put(master, "hello\n");
  EXPECT_EQ(c.wait_for(8), "[hello\n]");
  EXPECT_EQ(drain(master, 300), "hello\r\n"); // echoed
  ASSERT_EQ(c.wait_for(1), "2");
  put(master, "ab\r");
  EXPECT_EQ(c.wait_for(5), "<ab\n>");
  EXPECT_EQ(drain(master, 200), ""); // no echo
  ASSERT_EQ(c.wait_for(1), "3");
  put(master, "x\r");
  EXPECT_EQ(c.wait_for(4), "<x\r>");
  EXPECT_EQ(c.finish(), 0);
  close(master);
}

TEST(ConsoleInput, AnAlarmInterruptsAReadWithoutLosingTheKey) {
  // The session's signal events and its process-table entry (through which
  // the alarm thread posts the signal) live in the home's namespace.
  velmora::test::TestHome home;
  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  Child c;
  c.start(slave, [](int out, int) {
    static std::atomic<int> alarms{0};
    if (nt_signal_init() != 1 || attach_process_table() != 1) return 3;
    velmora::signal(14, [](int) { alarms++; });
    kqnt_input_init();
    kq_ttyrec r{};
    r.w[0] = 1;
    nt_ttyset(0, &r, 0);
    kq_alarm(1); // the alarm thread posts signal 14 and wakes the session
    errno = 0;
    int first = kqnt_getchar();
    if (first != -1 || errno != EINTR || alarms != 1) return 2;
    say(out, "1");
    int next = kqnt_getchar();
    say(out, std::string(1, static_cast<char>(next)));
    return 0;
  });
  close(slave);
  ASSERT_EQ(c.wait_for(1), "1");
  put(master, "z");
  EXPECT_EQ(c.wait_for(1), "z");
  EXPECT_EQ(c.finish(), 0);
  close(master);
}

TEST(ConsoleInput, PipedInputDropsCarriageReturns) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  put(p[1], "a\r\nabcde");
  close(p[1]);
  Child c;
  c.start(p[0], [](int out, int) {
    kqnt_input_init();
    int a = kqnt_getchar(), nl = kqnt_getchar();
    if (a != 'a' || nl != '\n') return 2;
    char buf[8];
    if (!kqnt_fgets(buf, 3, stdin) || std::string(buf) != "ab") return 3;
    if (kqnt_getchar() != 'c') return 4;
    kqnt_ungetc('q', stdin);
    kqnt_ungetc('r', stdin); // the second replaces the first
    if (kqnt_input_ready() != 1) return 5;
    if (kqnt_fgetc(stdin) != 'r') return 6;
    if (kqnt_getchar() != 'd') return 7;
    if (!kqnt_fgets(buf, 8, stdin) || std::string(buf) != "e") return 8;
    if (kqnt_getchar() != -1) return 9;
    if (kqnt_fgets(buf, 8, stdin) != nullptr) return 10;
    say(out, "ok");
    return 0;
  });
  close(p[0]);
  EXPECT_EQ(c.wait_for(2), "ok");
  EXPECT_EQ(c.finish(), 0);
}

TEST(TerminalModes, SerialLinesMapOntoTermios) {
  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  kq_ttyrec r{};
  r.w[0] = 1;  // character mode becomes timed mode, minimum 1, time 0
  r.w[8] = 13; // 9600 baud
  // A pseudo-terminal keeps eight data bits and no parity, whatever is
  // asked; a real line takes the other sizes and parities the same way.
  r.w[9] = 8 | (2u << 4) | (0u << 6) | (3u << 10);
  r.w[16] = 1 | 4;
  auto *b = reinterpret_cast<unsigned char *>(r.w);
  for (int i = 4; i < 27; ++i)
    b[i] = 0xFF;
  b[18] = 0x11;
  b[19] = 0x13;
  ASSERT_EQ(nt_ttyset(slave, &r, 1), 0);
  EXPECT_EQ(r.w[0] & 0x3FFFF, 2u | (1u << 2));

  kq_ttyrec g{};
  g.w[13] = 0xFFFF;
  g.w[14] = 0xFFFF;
  ASSERT_EQ(nt_ttyget(slave, &g, 2), 0);
  EXPECT_EQ(g.w[0] & 0x3FFFF, 2u | (1u << 2));
  EXPECT_EQ(g.w[8], 13u);
  EXPECT_EQ(g.w[9] & 0xF, 8u);
  EXPECT_EQ((g.w[9] >> 4) & 3, 2u);
  EXPECT_EQ((g.w[9] >> 6) & 0xF, 0u);
  EXPECT_EQ((g.w[9] >> 10) & 0xF, 3u);
  EXPECT_EQ(g.w[16] & 5, 5u);
  EXPECT_EQ(g.w[13], 0xFF00u);
  EXPECT_EQ(g.w[14], (0xFFFFu & ~0x5FFu) | 0x200u);
  EXPECT_EQ(g.w[18], 2u);
  auto *gb = reinterpret_cast<unsigned char *>(g.w);
  EXPECT_EQ(gb[18], 0x11);
  EXPECT_EQ(gb[19], 0x13);
  EXPECT_EQ(gb[9], 0xFF);

  // Timed reads: minimum 0 and a time give VMIN 0, VTIME time.
  r.w[0] = 2 | (0u << 2) | (15u << 10);
  ASSERT_EQ(nt_ttyset(slave, &r, 1), 0);
  termios t{};
  tcgetattr(slave, &t);
  EXPECT_EQ(t.c_cc[VMIN], 0);
  EXPECT_EQ(t.c_cc[VTIME], 15);

  // A handling that the line cannot do changes nothing and fails.
  r.w[9] = 8 | (1u << 10);
  r.w[8] = 14;
  EXPECT_EQ(nt_ttyset(slave, &r, 1), 1);
  ASSERT_EQ(nt_ttyget(slave, &g, 1), 0);
  EXPECT_EQ(g.w[8], 13u);

  // The device forms apply only to serial devices.
  EXPECT_EQ(comm_getmodes(slave, "T", &g), 1);
  g.w[15] = 0xFF;
  EXPECT_EQ(comm_getmodes(slave, "S", &g), 0);
  EXPECT_EQ(g.w[15], 0x80u);
  // Any other kind is a fatal error of the caller's layer.
  EXPECT_EQ(velmora::catch_fatal(LAYER_VERB, [&] { nt_ttyset(slave, &r, 3); }), KQMSG_TTY_KIND);
  EXPECT_EQ(velmora::catch_fatal(LAYER_VERB, [&] { nt_ttyget(slave, &r, -1); }), KQMSG_TTY_KIND);
  close(slave);
  close(master);
}

TEST(TerminalModes, OtherSessionsHaveNoConsoleModes) {
  int rc = velmora::test::run_in_child([] {
    setenv("VELMORA_CONTROLLING_TERM", "1", 1);
    kq_ttyrec r{};
    if (nt_ttyset(0, &r, 0) != 1 || nt_ttyget(0, &r, 0) != 1) return 2;
    auto *b = reinterpret_cast<unsigned char *>(r.w);
    return b[4] == 0xFF && b[26] == 0xFF && b[27] == 0 ? 0 : 3;
  });
  EXPECT_EQ(rc, 0);
  rc = velmora::test::run_in_child([] {
    setenv("VELMORA_CONTROLLING_TERM", "4", 1);
    kq_ttyrec r{};
    r.w[13] = 12;
    r.w[5] = 77;
    if (nt_ttyset(0, &r, 0) != 0) return 2;
    kq_ttyrec g{};
    if (nt_ttyget(0, &g, 0) != 0) return 3;
    return g.w[13] == 12 && g.w[5] == 77 ? 0 : 4;
  });
  EXPECT_EQ(rc, 0);
}
