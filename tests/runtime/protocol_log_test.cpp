// The protocol log, the trace ring, base64 and percent encodings, random
// bytes and the password prompt, through their routines (the trace ring and
// the prompt in forked processes of their own, the prompt on a real
// pseudo-terminal).
#include <gtest/gtest.h>

#include <cctype>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "test_home.h"
#include "velmora/errlayer.h"
#include "velmora/kqlock.h"
#include "velmora/kqstr.h"
#include "velmora/protolog.h"

using velmora::test::TempDir;

namespace {

// Switches the log off whatever a test left behind.
struct LogOff {
  // Runs however the test is left, including by an ASSERT that returns early. Tests declare it
  // after their TempDir, so it is destroyed first.
  ~LogOff() { U_setupLogging(nullptr, 0, 0); }
};

std::string log_name() {
  char name[PROTOLOG_NAME_MAX + 1];
  U_getLogName(name);
  return name;
}

std::vector<std::string> g_hook_calls;
void record_hook(const char *path, int on, int level) {
  g_hook_calls.push_back(std::string(path) + " " + std::to_string(on) + " " + std::to_string(level));
}

} // namespace

// An entry is written when its level is at most the one set: with 5, level 6 is dropped and levels
// 5, 2 and 0 are kept.
TEST(ProtocolLog, LevelsAndEntryForms) {
  TempDir dir;
  LogOff off;
  std::string path = dir.str() + "/proto.log";
  ASSERT_EQ(U_setupLogging(path.c_str(), 1, 5), 0);
  U_logmsg(0, 6, "too detailed %d\n", 1);
  U_logmsg(0, 5, "plain %s\n", "entry");
  U_logmsg(1, 2, "first form");
  U_logmsg(2, 0, "second form");
  U_setupLogging(path.c_str(), 0, 0);
  std::string text = TempDir::read(path);
  EXPECT_EQ(text.find("too detailed"), std::string::npos);
  std::string pid = std::to_string(getpid());
  // The entries' shape, with every run of digits read as "9" and every run
  // of blanks as one blank; the process id stands in each of them.
  std::string shape;
  for (char c : text) {
    const char k = std::isdigit(static_cast<unsigned char>(c)) ? '9' : c;
    // Collapses a run to one character, so "12:05:30" becomes "9:9:9" whatever the time. Other
    // repeats, such as two newlines, are kept because the entry forms differ in them.
    if (!shape.empty() && shape.back() == k && (k == '9' || k == ' ')) continue;
    shape += k;
  }
  // The first argument of U_logmsg picks the form: 0 starts right at the date, 1 puts a newline
  // before it, and 2 also puts a q after the opening bracket and drops the blank after the closing
  // one.
  EXPECT_EQ(shape, "9/9/9 9:9:9 [ 9 9 ] plain entry\n"
                   "\n9/9/9 9:9:9 [ 9 9 ] first form"
                   "\n9/9/9 9:9:9 [ q9 9 ]second form")
      << text;
  size_t pids = 0;
  // The search resumes one character on, not past the whole hit, since the blank that ends one
  // number may start the next: for 41, " 41 41 " counts twice.
  for (size_t at = text.find(" " + pid + " "); at != std::string::npos;
       at = text.find(" " + pid + " ", at + 1))
    ++pids;
  EXPECT_GE(pids, 3u) << text; // a thread id may equal it too
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ProtocolLog, OpenSwitchAndClose) {
  TempDir dir;
  LogOff off;
  g_hook_calls.clear();
  U_setLogHook(record_hook);
  std::string a = dir.str() + "/a.log", b = dir.str() + "/b.log";
  ASSERT_EQ(U_setupLogging(a.c_str(), 1, 3), 0);
  FILE *first = U_getLogFile();
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(U_setupLogging(a.c_str(), 1, 9), 0);
  EXPECT_EQ(U_getLogFile(), first) << "the same file keeps its stream";
  char name[PROTOLOG_NAME_MAX + 1];
  int on = -1, level = -1;
  EXPECT_EQ(getLogInfo(name, &on, &level), 9);
  EXPECT_EQ(std::string(name), a);
  EXPECT_EQ(on, 1);

  ASSERT_EQ(U_setupLogging(b.c_str(), 1, 4), 0);
  U_logmsg(0, 4, "to b\n");
  EXPECT_EQ(log_name(), b);

  std::string missing = dir.str() + "/no/such/dir.log";
  // A file that can't be opened returns 1 and leaves the log off with an empty name, yet the level
  // asked for, 7, is kept. Switching off below sets the level to 0 although 5 is passed.
  EXPECT_EQ(U_setupLogging(missing.c_str(), 1, 7), 1);
  U_getLogState(&on, &level);
  EXPECT_EQ(on, 0);
  EXPECT_EQ(level, 7);
  EXPECT_EQ(log_name(), "");

  ASSERT_EQ(U_setupLogging(b.c_str(), 0, 5), 0);
  U_getLogState(&on, &level);
  EXPECT_EQ(on, 0);
  EXPECT_EQ(level, 0);
  EXPECT_EQ(TempDir::read(a), "");
  EXPECT_NE(TempDir::read(b).find("to b"), std::string::npos);
  // The hook ran for each of the five setup calls, the failed one included, and got the values
  // asked for, not the state that results: the last entry says 5 while the level is 0.
  EXPECT_EQ(g_hook_calls,
            (std::vector<std::string>{a + " 1 3", a + " 1 9", b + " 1 4", missing + " 1 7", b + " 0 5"}));
  U_callLogHook("x.log");
  EXPECT_EQ(g_hook_calls.back(), "x.log 0 0");
  U_setLogHook(nullptr);
}

TEST(ProtocolLog, DefaultNameAndLongNames) {
  TempDir dir;
  LogOff off;
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The default name is relative, so the test works inside the temporary directory, closes the log
  // there and then goes back, since the working directory is shared by the whole process.
  ASSERT_EQ(chdir(dir.str().c_str()), 0);
  EXPECT_EQ(U_setupLogging("", 1, 1), 0);
  EXPECT_EQ(log_name(), "http.log");
  U_setupLogging(nullptr, 0, 0);
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "http.log"));

  std::string prefix = dir.str() + "/";
  // The prefix and the fill of n make up exactly PROTOLOG_NAME_MAX characters, so "CUT-OFF" is the
  // part that the log must drop.
  std::string long_path = prefix + std::string(PROTOLOG_NAME_MAX - prefix.size(), 'n') + "CUT-OFF";
  EXPECT_EQ(U_setupLogging(long_path.c_str(), 1, 1), 0);
  EXPECT_EQ(log_name(), long_path.substr(0, PROTOLOG_NAME_MAX));
}

TEST(TraceRing, SlotsGoRoundAndFilledSlotsReachTheTraceFile) {
  TempDir dir;
  std::string path = dir.str() + "/trace.out";
  int rc = velmora::test::run_in_child([&] {
    TRACEarraymax = 3;
    TRACElog = std::fopen(path.c_str(), "w");
    char *s[4];
    for (char *&slot : s) {
      slot = TRACEentry();
      std::snprintf(slot, TRACE_SLOT_SIZE, "entry %ld", static_cast<long>(&slot - s));
    }
    if (s[3] != s[0] || s[0] == s[1] || s[1] == s[2] || s[0] == s[2]) return 1;
    // Closing writes out what the stream still buffers. Three slots serve four requests, so the
    // fourth gets the first slot again, and "entry 3" is not in the file because no fifth request
    // follows it.
    std::fclose(TRACElog);
    return 0;
  });
  EXPECT_EQ(rc, 0);
  // Each text is written when the next slot is asked for.
  EXPECT_EQ(TempDir::read(path), "entry 0\nentry 1\nentry 2\n");
}

namespace {

std::vector<std::string> g_warnings;
int g_lock_seen = -1;
int capture_warning(int, int msgno, va_list *args) {
  va_list copy;
  va_copy(copy, *args);
  const char *text = va_arg(copy, const char *);
  va_end(copy);
  g_warnings.push_back(std::to_string(msgno) + ":" + text);
  g_lock_seen = TRACElock;
  return 0;
}

} // namespace

TEST(TraceRing, DumpWritesOldestFirstWithLockTracingOff) {
  int rc = velmora::test::run_in_child([] {
    TRACEarraymax = 4;
    for (const char *t : {"a", "b", "", "c", "d"})
      std::strcpy(TRACEentry(), t); // "a" is overwritten by "d"
    TRACElock = 3;
    velmora::ErrorLayer layer(LAYER_VERB, nullptr, capture_warning);
    // Five texts went into four slots, so the first slot now holds "d" and the oldest text is "b".
    // The dump starts there, passes over the empty text and sends a separate newline message after
    // each of the others.
    TRACEdump();
    std::vector<std::string> want = {
        "1289:\n TRACE ARRAY \n", "1289:b", "1289:\n", "1289:c", "1289:\n", "1289:d", "1289:\n"};
    if (g_warnings != want) return 1;
    if (g_lock_seen != 0 || TRACElock != 3) return 2;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST(Base64, EncodeAndDecodeTable) {
  struct Row {
    std::string plain, encoded;
  };
  const Row rows[] = {{"abc", "YWJj"},
                      {"ab", "YWI="},
                      {"a", "YQ=="},
                      {"", ""},
                      {std::string("\x00\xFF\xFE\x80", 4), "AP/+gA=="},
                      {"hello world", "aGVsbG8gd29ybGQ="}};
  for (const Row &r : rows) {
    char out[64];
    EXPECT_EQ(U_base64_encode(reinterpret_cast<const unsigned char *>(r.plain.data()),
                              static_cast<int>(r.plain.size()), out),
              static_cast<int>(r.encoded.size()));
    EXPECT_EQ(std::string(out), r.encoded);
    unsigned char buf[64];
    unsigned char *p = buf;
    int n = U_base64_decode(r.encoded.c_str(), &p, sizeof buf);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), n), r.plain) << r.encoded;
  }
}

TEST(Base64, DecodingRefusesBadInputAndSmallOutputs) {
  struct Row {
    const char *input;
    // size is the room offered. "YWJjYWJj" has 8 characters and needs 8 / 4 * 3 = 6 bytes, so 5 is
    // refused; "YQ==" needs 3 by the same sum though it decodes to 1, so 2 is refused.
    int size, result;
  };
  const Row rows[] = {
      {"  YWJj", 16, 3},  {"\tYWI=", 16, 2},    {"YQ==", 16, 1},
      {"YW!j", 16, 0},    {"YWJj YWJj", 16, 0}, {"YWJjY", 16, 0}, // a lone sixth of a byte
      {"YWJjYWJj", 5, 0},                                         // room for 6 needed
      {"YQ==", 2, 0},                                             // the rounded size (3) is checked
      {"", 16, 0},
  };
  for (const Row &r : rows) {
    unsigned char buf[16];
    // A known fill other than 0 lets the checks below see both the first byte being zeroed when
    // the result is 0 and the byte after the size being left alone.
    std::memset(buf, 0x55, sizeof buf);
    unsigned char *p = buf;
    EXPECT_EQ(U_base64_decode(r.input, &p, r.size), r.result) << r.input;
    if (r.result == 0) {
      EXPECT_EQ(buf[0], 0) << r.input;
    }
    if (r.size < 16) {
      EXPECT_EQ(buf[r.size], 0x55) << "nothing written past the size";
    }
  }
  unsigned char buf[8];
  unsigned char *p = buf;
  EXPECT_EQ(U_base64_decode_n("YWJjZZZZ", 4, &p, sizeof buf), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 3), "abc");
}

TEST(PercentEncoding, UrlEncodeAndDecodeTable) {
  struct Row {
    const char *plain;
    // The flags are bits: 1 turns a blank into '+', 2 keeps '+', 4 keeps '/' and 8 keeps ':'. So 5
    // gives "a+b/c", and even 15 leaves control and non-ASCII bytes encoded.
    int flags;
    const char *encoded;
  };
  const Row rows[] = {
      {"a b/c", 1, "a+b%2Fc"},
      {"a b/c", 5, "a+b/c"},
      {"a b/c", 0, "a%20b%2Fc"},
      {"x:y+z", 8, "x:y%2Bz"},
      {"x:y+z", 2, "x%3Ay+z"},
      {"A-z_0.9~", 0, "A-z_0.9%7E"},
      {"\x01\x7F\xC3\xA9", 15, "%01%7F%C3%A9"},
  };
  for (const Row &r : rows) {
    int len = -1;
    char *out = U_url_encode(r.plain, r.flags, &len);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, r.encoded) << r.plain << " " << r.flags;
    EXPECT_EQ(len, static_cast<int>(std::strlen(r.encoded)));
    KQfree(out);
  }
  char text[] = "a+b%2Fc";
  int len = 0;
  EXPECT_STREQ(U_url_decode(text, 1, &len), "a b/c");
  EXPECT_EQ(len, 5);
}

TEST(PercentEncoding, DecodingNeverReadsPastTheEnd) {
  struct Row {
    // A '%' without two hex digits after it stays as it is and decoding goes on at the next
    // character: in "%%41" the first '%' is kept and "%41" becomes "A".
    const char *in, *out;
  };
  const Row rows[] = {{"%41%62c", "Abc"}, {"100%", "100%"}, {"5%4", "5%4"}, {"%zz%4g", "%zz%4g"},
                      {"%e9", "\xE9"},    {"+%2B", "++"},   {"%%41", "%A"}, {"", ""}};
  for (const Row &r : rows) {
    // The string sits at the very end of its buffer, so a read past its
    // NUL would be caught by the sanitizers.
    std::vector<char> buf(r.in, r.in + std::strlen(r.in) + 1);
    int len = -1;
    EXPECT_STREQ(U_pct_decode(buf.data(), &len), r.out) << r.in;
    EXPECT_EQ(len, static_cast<int>(std::strlen(r.out)));
  }
  EXPECT_EQ(U_hexval('7'), 7);
  EXPECT_EQ(U_hexval('B'), 11);
  EXPECT_EQ(U_hexval('c'), 12);
}

TEST(Crypto, SetUpOnceAndRandomBytes) {
  EXPECT_EQ(U_init_openssl(), 0);
  EXPECT_EQ(U_init_openssl(), 0);
  unsigned char a[32] = {}, b[32] = {};
  EXPECT_GT(U_random_bytes(a, sizeof a), 0);
  EXPECT_GT(U_random_bytes(b, sizeof b), 0);
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}

namespace {

// Reads what is available on fd within ms milliseconds.
std::string drain(int fd, int ms) {
  std::string out;
  pollfd p{fd, POLLIN, 0};
  // Waits up to ms for the first bytes, then 100 ms for each further chunk, so output that comes
  // in pieces is gathered. It ends on silence, end of file or a read error.
  while (poll(&p, 1, ms) > 0) {
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    ms = 100;
  }
  return out;
}

} // namespace

TEST(PasswordPrompt, KeysAreNotEchoedAndStarsAreShown) {
  struct Row {
    std::string typed, stored;
    // Stars count the keys typed, not the characters stored: 400 keys show 400 stars while the
    // text is cut to GETPASS_BUFFER_SIZE - 1.
    size_t stars;
  };
  const Row rows[] = {
      {"hunter2\r", "hunter2", 7},
      {"s3cret\n", "s3cret", 6},
      {std::string(400, 'k') + "\r", std::string(GETPASS_BUFFER_SIZE - 1, 'k'), 400},
  };
  for (const Row &r : rows) {
    int master, slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    int err[2], res[2];
    ASSERT_EQ(pipe(err), 0);
    ASSERT_EQ(pipe(res), 0);
    pid_t pid = fork();
    if (pid == 0) {
      // The child reads keys from the terminal's slave end as standard input, and its standard
      // error goes to a pipe, so the prompt and stars can be read apart from what the terminal
      // echoes.
      dup2(slave, 0);
      dup2(err[1], 2);
      close(master);
      char *got = my_getpass_util("Password: ");
      // Echo must be back on when the prompt returns.
      termios t{};
      tcgetattr(0, &t);
      std::string report = std::string(got) + ((t.c_lflag & ECHO) ? "|echo" : "|quiet");
      (void)!write(res[1], report.data(), report.size());
      // _exit skips the exit handlers and stream buffers copied from the test process.
      _exit(0);
    }
    // The parent drops its copies of the child's ends; while it held a write end open, that pipe
    // would not report end of file after the child exits.
    close(slave);
    close(err[1]);
    close(res[1]);
    // Wait for the prompt: echo is off by then.
    std::string shown = drain(err[0], 5000);
    ASSERT_EQ(shown, "Password: ");
    ASSERT_EQ(write(master, r.typed.data(), r.typed.size()), static_cast<ssize_t>(r.typed.size()));
    int status = 0;
    waitpid(pid, &status, 0);
    shown += drain(err[0], 200);
    std::string report = drain(res[0], 1000);
    std::string echoed = drain(master, 200);
    EXPECT_EQ(report, r.stored + "|echo");
    EXPECT_EQ(shown, "Password: " + std::string(r.stars, '*') + "\n");
    EXPECT_EQ(echoed.find(r.typed.substr(0, 4)), std::string::npos) << "the terminal echoed the keys";
    close(master);
    close(err[0]);
    close(res[0]);
  }
}
