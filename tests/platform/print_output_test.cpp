// Print channels and the output path: hold files and their counter,
// headings, footings and pages, the page-end pause on a terminal, the
// capture buffer and channels taken over by a child of the group; standard
// output in blocks without an interactive terminal.
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>

#include "print_fixture.h"
#include "velmora/errlayer.h"
#include "velmora/errors.h"
#include "velmora/output_buffer.h"
#include "velmora/terminal_input.h"

using namespace velmora;
using namespace velmora::test;

namespace {

class PrintOutput : public PrintTest {
protected:
  // Makes a unit a hold-file unit with the given page length and margins.
  void hold_unit(int unit, int length = 0, int top = -1, int bottom = -1) {
    int status = -1;
    vdesc v = num(3);
    ASSERT_EQ(Psetpu(1, unit, &v, &status), 0);
    ASSERT_EQ(status, 0);
    for (auto [key, value] : {std::pair{4, top}, std::pair{5, bottom}, std::pair{3, length}}) {
      if (value < 0 || (key == 3 && value == 0)) continue;
      v = num(value);
      Psetpu(key, unit, &v, &status);
      ASSERT_EQ(status, 0) << "key " << key;
    }
  }
  void heading(int ch, bool is_heading, const std::string &t, int options = 0) {
    Phfset(ch, is_heading, static_cast<int>(t.size()), reinterpret_cast<const unsigned char *>(t.data()),
           options, 0);
  }
};

TEST_F(PrintOutput, HoldFileHoldsTheLinesWithPrinterLineEnds) {
  hold_unit(1);
  for (const char *s : {"one", "two", "three"})
    print_line(2, s);
  EXPECT_EQ(Pclose(2), 0);
  // The default unit has a top margin of three lines.
  EXPECT_EQ(file("&HOLD&/P#0001"), "\r\n\r\n\r\none\r\ntwo\r\nthree\r\n");
  // Closing the terminal channel leaves standard output open.
  Pclose(0);
  EXPECT_NE(fcntl(1, F_GETFD), -1);
}

// A unit with unique names appends "_" and the hold file's next number to
// its record name each time it opens.
TEST_F(PrintOutput, UniqueHoldNamesTakeTheNextHoldNumber) {
  hold_unit(1);
  Pctrl[2].pchan->flags |= PF_UNIQUE;
  print_line(2, "first");
  Pclose(2);
  print_line(2, "second");
  Pclose(2);
  EXPECT_EQ(file("&HOLD&/P#0001_1"), "\r\n\r\n\r\nfirst\r\n");
  EXPECT_EQ(file("&HOLD&/P#0001_2"), "\r\n\r\n\r\nsecond\r\n");
}

TEST_F(PrintOutput, HeadingsAndFootingsOnEveryPage) {
  // 8 lines a page, no margins: heading of 2 lines (text and line break),
  // footing of 1, so 5 body lines.
  hold_unit(2, 8, 0, 0);
  heading(3, true, "'C20'Report 'P'");
  heading(3, false, "end 'PP'");
  int status;
  vdesc v{};
  Pgetpu(1005, 2, &v, &status);
  EXPECT_EQ(v.w0.ival, 5);
  for (int i = 1; i <= 7; ++i)
    print_line(3, "line " + std::to_string(i));
  Peject(3);
  Pclose(3);
  // The line is centred in 20 columns; the page number takes 4. The
  // footing's last line has no line end: the new page follows it.
  std::string pages = "    Report    1\r\n"
                      "line 1\r\nline 2\r\nline 3\r\nline 4\r\nline 5\r\nend    1"
                      "\f    Report    2\r\nline 6\r\nline 7\r\n\r\n\r\n\r\nend    2";
  EXPECT_EQ(file("&HOLD&/P#0002"), pages);
}

TEST_F(PrintOutput, HeadingOptionsAndLiterals) {
  hold_unit(3, 20, 0, 0);
  // Option bit 0: date now in D2- form, page in as many columns as P's.
  heading(4, true, "'D' p'PPP' 'X' ^", 1);
  print_line(4, "body");
  Pclose(4);
  char date[16];
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::strftime(date, sizeof date, "%m-%d-%y", &tm);
  EXPECT_EQ(file("&HOLD&/P#0003").substr(0, 25), std::string(date) + " p  1 'X' 1\r\nbody");
}

TEST_F(PrintOutput, GapsSpreadTheLine) {
  hold_unit(4, 20, 0, 0);
  int status;
  vdesc v = num(20);
  Psetpu(2, 4, &v, &status);
  heading(5, true, "a'G'b'G'c");
  print_line(5, "x");
  Pclose(5);
  EXPECT_EQ(file("&HOLD&/P#0004").substr(0, 20), "a        b        c\r");
}

// Runs a terminal session in a child on a pseudo-terminal: the child prints
// lines on channel 0; the parent answers each page-end pause with the
// given keys and returns the screen text and the child's exit code.
struct Screen {
  std::string text;
  int code;
};

Screen terminal_session(const std::string &answers, int lines_to_print) {
  int master;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    Terminfo->lines = 10;
    pp_set(PPS_INTERACTIVE, 1);
    Pfin();
    pp_set(PPS_INTERACTIVE, 1);
    Pinit();
    ttysetup(); // the engine's terminal modes, as at session start
    // The sentence runs inside the command level's layer, where a quit at
    // the pause unwinds to.
    const int msgno = catch_fatal(LAYER_COMMAND, [&] {
      for (int i = 1; i <= lines_to_print; ++i) {
        std::string s = "row " + std::to_string(i);
        Pprint(0, static_cast<int>(s.size()), reinterpret_cast<const unsigned char *>(s.data()));
        Pcrlf(0);
      }
    });
    const int code = msgno == 0 ? 0 : msgno == 50000 ? 50 : 1;
    std::fflush(stdout);
    _exit(code);
  }
  Screen out{"", -1};
  size_t answered = 0;
  char buf[512];
  for (;;) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    out.text.append(buf, static_cast<size_t>(n));
    size_t prompts = 0;
    for (size_t p = out.text.find("Message[001142]"); p != std::string::npos;
         p = out.text.find("Message[001142]", p + 1))
      ++prompts;
    while (answered < prompts && answered < answers.size()) {
      if (write(master, &answers[answered], 1) != 1) break;
      ++answered;
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  out.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

TEST_F(PrintOutput, TerminalPausesAtPageEnd) {
  std::fflush(stdout);
  Screen s = terminal_session("N", 25);
  EXPECT_EQ(s.code, 0);
  // 10 lines, no margins: 9 body lines, then the prompt; N stops pausing.
  size_t prompt = s.text.find("Message[001142]");
  ASSERT_NE(prompt, std::string::npos) << s.text;
  std::string before = s.text.substr(0, prompt);
  EXPECT_NE(before.find("row 9"), std::string::npos);
  EXPECT_EQ(before.find("row 10"), std::string::npos);
  EXPECT_EQ(s.text.find("Message[001142]", prompt + 1), std::string::npos);
  EXPECT_NE(s.text.find("row 25"), std::string::npos);
}

TEST_F(PrintOutput, QuitAtThePauseAbandonsTheSentence) {
  std::fflush(stdout);
  Screen s = terminal_session("Q", 25);
  EXPECT_EQ(s.code, 50);
  EXPECT_NE(s.text.find("Message[047100]"), std::string::npos);
  EXPECT_EQ(s.text.find("row 10"), std::string::npos);
}

TEST_F(PrintOutput, CaptureCollectsPrintedBytes) {
  pp_set(PPS_SERVER_DEPTH, 1);
  pp_set(PPS_MODE_WORD, 0);
  // A warning during a server call opens a "W" entry with its printed text
  // (the catalogue has no text for this number here: its stand-in text).
  warning(12345);
  auto buffer = [] {
    return std::string(reinterpret_cast<const char *>(pp_ptr(pp_word(PPS_CAPTURE_ADDR))),
                       pp_word(PPS_CAPTURE_LENGTH));
  };
  EXPECT_EQ(buffer(), "12345\xFDW\xFDMessage[012345]");
  EXPECT_EQ(pp_word(PPS_MODE_WORD) & (PPS_MODE_CAPTURE_WARNING | PPS_MODE_NEW_MESSAGE), 0u);
  // Output printed while capturing for a warning joins the open entry: a
  // line end as a blank, field marks as "," and value marks as "*".
  pp_set(PPS_MODE_WORD, pp_word(PPS_MODE_WORD) | PPS_MODE_CAPTURE_WARNING);
  print_line(0, " two");
  Pprint(0, 5, reinterpret_cast<const unsigned char *>("l\xFEi\xFDn"));
  EXPECT_EQ(buffer(), "12345\xFDW\xFDMessage[012345] two l,i*n");
  EXPECT_EQ(pp_half(PPS_CAPTURE_COUNT), 1);
  EXPECT_EQ(pp_half(PPS_CAPTURE_ROOM), 2048 - buffer().size());
  // A second message opens a second entry after a field mark.
  pp_set(PPS_MODE_WORD, pp_word(PPS_MODE_WORD) | PPS_MODE_NEW_MESSAGE);
  Pprint(0, 1, reinterpret_cast<const unsigned char *>("z"));
  EXPECT_EQ(buffer(), "12345\xFDW\xFDMessage[012345] two l,i*n\xFE"
                      "12345\xFDW\xFDz");
  EXPECT_EQ(pp_half(PPS_CAPTURE_COUNT), 2);
  // Without a capture bit, diverted output is dropped.
  const std::string kept = buffer();
  pp_set(PPS_MODE_WORD, pp_word(PPS_MODE_WORD) & ~PPS_MODE_CAPTURE_WARNING);
  Pprint(0, 3, reinterpret_cast<const unsigned char *>("off"));
  EXPECT_EQ(buffer(), kept);
  pp_set(PPS_SERVER_DEPTH, 0);
}

TEST_F(PrintOutput, CaptureNeverWritesPastItsBuffer) {
  pp_set(PPS_SERVER_DEPTH, 1);
  pp_set(PPS_MODE_WORD, PPS_MODE_CAPTURE_FATAL | PPS_MODE_NEW_MESSAGE);
  warning(20001);
  std::string big(2040, 'a');
  Pprint(0, static_cast<int>(big.size()), reinterpret_cast<const unsigned char *>(big.data()));
  unsigned char *buf = pp_ptr(pp_word(PPS_CAPTURE_ADDR));
  // The arena block after the buffer must be untouched.
  unsigned char after[16];
  std::memcpy(after, buf + 2048, sizeof after);
  EXPECT_EQ(pp_word(PPS_CAPTURE_LENGTH), 2048u);
  // A new entry whose header does not fit the 0 bytes left is dropped.
  pp_set(PPS_MODE_WORD, pp_word(PPS_MODE_WORD) | PPS_MODE_NEW_MESSAGE);
  Pprint(0, 3, reinterpret_cast<const unsigned char *>("xyz"));
  EXPECT_EQ(pp_word(PPS_CAPTURE_LENGTH), 2048u);
  EXPECT_EQ(std::memcmp(after, buf + 2048, sizeof after), 0);
  // Fresh buffer with room smaller than a header.
  pp_set(PPS_MODE_WORD, PPS_MODE_CAPTURE_FATAL | PPS_MODE_NEW_MESSAGE);
  Pfree(buf);
  std::string fill(2044, 'b');
  Pprint(0, static_cast<int>(fill.size()) - 8, reinterpret_cast<const unsigned char *>(fill.data()));
  uint32_t len = pp_word(PPS_CAPTURE_LENGTH);
  EXPECT_LE(len, 2048u);
  pp_set(PPS_MODE_WORD, pp_word(PPS_MODE_WORD) | PPS_MODE_NEW_MESSAGE);
  Pprint(0, 3, reinterpret_cast<const unsigned char *>("xyz"));
  EXPECT_LE(pp_word(PPS_CAPTURE_LENGTH), 2048u);
  EXPECT_EQ(pp_word(PPS_CAPTURE_LENGTH), len);
  pp_set(PPS_SERVER_DEPTH, 0);
}

TEST_F(PrintOutput, ChildOfTheGroupAppendsToTheLeadersHoldFile) {
  hold_unit(5, 66, 0, 0);
  print_line(6, "leader 1");
  Pfork();
  std::fflush(stdout);
  int rc = run_in_child([] {
    job_leader = 0;
    ppseg_start_fork_state = pp_word(PPS_FORK_STATE);
    // The child is a member of the group: Pinit takes the channels over.
    Pinit();
    Pprint(6, 7, reinterpret_cast<const unsigned char *>("child 1"));
    Pcrlf(6);
    Pfin();
    std::fflush(stdout);
    _exit(0);
    return 0;
  });
  EXPECT_EQ(rc, 0);
  Punfork();
  print_line(6, "leader 2");
  Pclose(6);
  EXPECT_EQ(file("&HOLD&/P#0005"), "leader 1\r\nchild 1\r\nleader 2\r\n");
}

TEST_F(PrintOutput, LevelsCloseWhatTheyOpened) {
  hold_unit(7, 66, 0, 0);
  Pctrl[8].pchan->flags |= PF_KEEPOPEN;
  print_line(8, "kept");
  Pclose(8);
  EXPECT_TRUE(Pctrl[8].file->open) << "a kept-open unit keeps its file";
  EXPECT_TRUE(Pctrl[8].pchan->flags & PF_OPEN);
  Plevel(1);
  EXPECT_FALSE(Pctrl[8].pchan->flags & PF_OPEN);
  EXPECT_TRUE(Pctrl[0].pchan->flags & PF_OPEN) << "the terminal stays open";
}

TEST(PrintHelpers, Basefile) {
  struct {
    const char *path, *dir, *name;
  } cases[] = {{"C:\\x", "C:\\", "x"},
               {"name", ".", "name"},
               {"/name", "/", "name"},
               {"a/b/c", "a/b", "c"},
               {"host!/x", "host!/", "x"}};
  for (auto c : cases) {
    std::string dir;
    EXPECT_EQ(basefile(c.path, &dir), c.name) << c.path;
    EXPECT_EQ(dir, c.dir) << c.path;
  }
}

} // namespace

// Without an interactive terminal standard output is written in blocks:
// nothing reaches the pipe while a row is short of a block, everything it
// holds comes before a message to standard error, and the end of the
// process writes the rest.
TEST(StandardOutput, WrittenInBlocksAndBeforeStandardError) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  const pid_t pid = start_child([&p] {
    if (dup2(p[1], 1) < 0 || dup2(p[1], 2) < 0) return 2;
    buffer_standard_output();
    auto waiting = [&p] {
      int n = -1;
      return ioctl(p[0], FIONREAD, &n) == 0 ? n : -1;
    };
    std::fputs("one\n", stdout);
    if (waiting() != 0) return 3;
    std::fputs("two\n", error_output());
    if (waiting() != 8) return 4;
    std::fputs("three\n", stdout);
    return 0; // the child's end writes the rest
  });
  close(p[1]);
  // Read only once the child has ended: it counts what waits in the pipe.
  EXPECT_EQ(wait_exit(pid), 0);
  std::string got;
  char buf[64];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<size_t>(n));
  close(p[0]);
  EXPECT_EQ(got, "one\ntwo\nthree\n");
}
