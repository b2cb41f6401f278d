// A listing paused at its page prompt holds no group latch: a session on a
// pseudo-terminal (the host's calling order, channel 0 pausing as on an
// interactive terminal) lists a hashed file of one group (every record in
// it) and stops at "Press RETURN to continue"; another process, a session
// of the same engine, writes a record into that group meanwhile and
// finishes before anyone answers the prompt (the waiting session gives its
// latches back once it has waited PAKTIME seconds); the listing then goes
// on to its end.
#include "transcript.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/command.h"
#include "velmora/history.h"
#include "velmora/kqterm.h"
#include "velmora/ppseg.h"
#include "velmora/print.h"
#include "velmora/session.h"
#include "velmora/terminal_input.h"
#include "hashed_file_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

using namespace velmora::test;

namespace {

constexpr int kRecords = 40;
// Generous bounds for a loaded machine; nothing here is timed.
constexpr auto kWait = std::chrono::seconds(90);

// Reads the terminal until its text (from the start of this wait) holds
// want (or also, when given); everything read.
std::string read_until(int master, const std::string &want, const std::string &also = "") {
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  auto found = [&] {
    return seen.find(want) != std::string::npos || (!also.empty() && seen.find(also) != std::string::npos);
  };
  while (!found() && std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
  }
  return seen;
}

void type(int master, const std::string &keys) {
  ASSERT_EQ(write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
}

// Waits for a child's exit within the bound: its exit code, or -1 when it
// is still running (it is then killed).
int exit_within(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    usleep(20000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

} // namespace

TEST(PagePromptLatch, AListingWaitingAtItsPagePromptHoldsNoGroupLatch) {
  const std::string source = VELMORA_SOURCE_DIR, build = VELMORA_BUILD_DIR;
  // A pause gives back the latches after the keep-alive time (PAKTIME
  // seconds) of waiting for its key.
  TestHome home("PAKTIME 2\n");
  std::filesystem::copy(source + "/platform/SYS.MESSAGE", home.home() + "/SYS.MESSAGE",
                        std::filesystem::copy_options::recursive);
  TempDir account;
  make_demo_account(account.str(), "page_prompt_latch");
  // HF: a hashed file of one group; D_HF: its dictionary, NAME in field 1.
  {
    velmora::filewriter::HashedFileSpec spec;
    spec.modulus = 1;
    spec.separation = 8;
    velmora::filewriter::RecordFileWriter w(account.str() + "/HF", spec);
    for (int i = 1; i <= kRecords; ++i) w.add(std::to_string(i), "Name " + std::to_string(i));
    w.write();
  }
  std::filesystem::create_directory(account.str() + "/D_HF");
  write_text_file(account.str() + "/D_HF/NAME", "D\n1\n\nName\n10L\nS");

  int master = -1, slave = -1;
  winsize ws{};
  ws.ws_row = 12;
  ws.ws_col = 80;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  const pid_t shell = fork();
  if (shell == 0) {
    // A session of the engine whose terminal is the pseudo-terminal: the
    // host's calling order, then channel 0 pausing at each page end as it
    // does on an interactive terminal.
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    close(master);
    if (chdir(account.str().c_str()) != 0) _exit(90);
    init(0);
    ttysetup();
    kq_init_global_function_pointers();
    kq_init_runtime_environment();
    if (clattach(0) != 0) fin(2);
    velmora::pp_set(PPS_INTERACTIVE, 1);
    velmora::pp_set(PPS_PAUSE_DEFAULT, 1);
    Pctrl[0].pchan->flags |= PF_TERMINAL | PF_PAUSE;
    for (const std::string text : {"TERM 80,12", "LIST HF NAME"}) {
      auto *line = static_cast<unsigned char *>(KQmalloc(text.size() + 1));
      std::memcpy(line, text.data(), text.size());
      STR sentence = kq_history(&VOC, static_cast<int32_t>(text.size()), line, 0);
      if (sentence.data && sentence.length > 0) clexec(&sentence, 0);
      if (sentence.data) KQfree(sentence.data);
    }
    kq_cleanup_runtime_environment();
    fin(0);
  }
  close(slave);
  const std::string first_page = read_until(master, "Press RETURN to continue");
  ASSERT_NE(first_page.find("Press RETURN to continue"), std::string::npos) << first_page;

  // Another session of the same engine writes a record of that group.
  const pid_t writer = fork();
  if (writer == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    if (chdir(account.str().c_str()) != 0) _exit(90);
    init(0);
    kq_init_global_function_pointers();
    kq_init_runtime_environment();
    if (clattach(0) != 0) fin(2);
    fdesc fd{};
    int status = 0;
    char *path = static_cast<char *>(KQmalloc(3));
    std::memcpy(path, "HF", 3);
    if (DBopen(&fd, path, &status, 0) == 0) fin(3);
    const std::string key = "NEW", rec = "Written meanwhile";
    const int rc = DBwrite(&fd, STR{3, reinterpret_cast<unsigned char *>(const_cast<char *>(key.data()))},
                           STR{static_cast<int32_t>(rec.size()),
                               reinterpret_cast<unsigned char *>(const_cast<char *>(rec.data()))},
                           0, &status);
    DBclose(&fd);
    kq_cleanup_runtime_environment();
    fin(rc == 0 ? 0 : 4);
  }
  EXPECT_EQ(exit_within(writer), 0) << "the write waited for the paused listing's latch";

  // The listing goes on to its end.
  std::string rest;
  for (int page = 0; page < kRecords; ++page) {
    type(master, "\r");
    rest += read_until(master, "Press RETURN to continue", "record(s) listed");
    if (rest.find("record(s) listed") != std::string::npos) break;
  }
  EXPECT_NE(rest.find("record(s) listed"), std::string::npos) << rest;
  EXPECT_EQ(exit_within(shell), 0);
  close(master);
  EXPECT_TRUE(home.shm_objects().empty());
}
