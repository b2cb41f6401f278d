// Session mirroring as a watcher of the same user drives it: the FIFOs in
// the user's folder, the request words of the per-process segment, and
// what the session then copies to the watcher. Pipes another user could
// reach are refused.
#include "velmora/mirror.h"

#include "../storage/open_read_support.h"
#include "engine_child.h"
#include "velmora/kqmsg.h"
#include "velmora/kqterm.h"
#include "velmora/ppseg.h"
#include "velmora/print.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

using namespace velmora::test;

namespace {

void request(uint16_t number, uint16_t state) {
  if (!velmora::print_set_up()) Pinit();
  velmora::pp_set_half(PPS_TANDEM_REQUEST, number);
  velmora::pp_set_half(PPS_TANDEM_STATE, state);
}

uint16_t request_state() {
  return velmora::pp_half(PPS_TANDEM_STATE);
}

// The watcher's side: the folder and both pipes, and its read end of the
// output pipe.
struct Watcher {
  std::string folder = velmora::tandem_folder(geteuid());
  std::string out = velmora::tandem_pipe_path(geteuid(), getpid(), 1);
  std::string in = velmora::tandem_pipe_path(geteuid(), getpid(), 2);
  int reader = -1;
  Watcher() {
    std::filesystem::create_directories(folder);
    chmod(folder.c_str(), 0700);
    EXPECT_EQ(mkfifo(out.c_str(), 0600), 0);
    EXPECT_EQ(mkfifo(in.c_str(), 0600), 0);
    reader = open(out.c_str(), O_RDONLY | O_NONBLOCK);
  }
  ~Watcher() {
    if (reader >= 0) close(reader);
    std::filesystem::remove_all(folder);
  }
  std::string received() {
    char buf[256];
    ssize_t n = read(reader, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
};

std::string captured(const std::function<void()> &body) {
  TempDir dir;
  CaptureStdout cap(dir.str() + "/stdout");
  body();
  cap.restore();
  return cap.text();
}

} // namespace

TEST(Mirror, RequestWithoutPipesEndsOnce) {
  in_engine([] {
    request(1, 1);
    EXPECT_EQ(captured([] { EXPECT_EQ(tandem_check(), 0); }), "Failed to open Tand_file\n");
    EXPECT_EQ(request_state(), 0);
    EXPECT_EQ(captured([] { EXPECT_EQ(tandem_check(), 0); }), "");
  });
}

TEST(Mirror, OwnUsersWatcherGetsTheOutputUntilStopped) {
  in_engine([] {
    Watcher w;
    ASSERT_GE(w.reader, 0);
    request(7, 1);
    ASSERT_EQ(tandem_check(), 1);
    ASSERT_NE(velmora::tandem_output(), nullptr);
    ASSERT_NE(velmora::tandem_input(), nullptr);
    fputs("copied", velmora::tandem_output());
    fflush(velmora::tandem_output());
    EXPECT_EQ(w.received(), "copied");
    // Terminal output reaches the watcher through the print layer.
    captured([] {
      Pprint(0, 5, reinterpret_cast<const unsigned char *>("hello"));
      Pflush(0);
    });
    EXPECT_EQ(w.received(), "hello");
    // The debugger's front-end texts reach the watcher too.
    captured([] {
      velmora::raid_front_end_write(stdout, raid_frontend_end);
      raid_highlight = 1;
      raid_printf(stdout, "::");
      raid_highlight = 0;
      std::fflush(stdout);
    });
    EXPECT_EQ(w.received(), std::string(raid_frontend_end) + raid_highlight_on + raid_highlight_off);
    // A new request number reopens both pipes.
    request(8, 1);
    EXPECT_EQ(tandem_check(), 1);
    EXPECT_NE(velmora::tandem_input(), nullptr);
    EXPECT_EQ(velmora::tandem_pipe_name(), w.in);
    // Stop: both streams closed, the request back to 0.
    request(8, TANDEM_STOP);
    EXPECT_EQ(tandem_check(), 0);
    EXPECT_EQ(velmora::tandem_output(), nullptr);
    EXPECT_EQ(velmora::tandem_input(), nullptr);
    EXPECT_EQ(request_state(), 0);
  });
}

// What the watcher types is read as the session's own input, beside its
// silent standard input; once the watcher closes its end, the session reads
// its own input again.
TEST(Mirror, WatchersTypedLineIsReadBySession) {
  in_engine([] {
    int silent[2];
    ASSERT_EQ(pipe(silent), 0);
    ASSERT_EQ(dup2(silent[0], 0), 0);
    kqnt_input_init();
    Watcher w;
    ASSERT_GE(w.reader, 0);
    request(3, 1);
    ASSERT_EQ(tandem_check(), 1);
    const int typing = open(w.in.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(typing, 0);
    ASSERT_EQ(write(typing, "HI\n", 3), 3);
    std::string line;
    for (int i = 0; i < 3; ++i) line += static_cast<char>(kqnt_getchar());
    EXPECT_EQ(line, "HI\n");
    close(typing);
    ASSERT_EQ(write(silent[1], "Z", 1), 1);
    EXPECT_EQ(kqnt_getchar(), 'Z');
    request(3, TANDEM_STOP);
    EXPECT_EQ(tandem_check(), 0);
    close(silent[1]);
  });
}

// Pipes in a folder others can reach, or owned by another user, are never
// opened: no other user reads the session or types into it.
TEST(Mirror, PipesOthersCouldReachAreRefused) {
  in_engine([] {
    struct Case {
      const char *what;
      std::function<void(Watcher &)> spoil;
      const char *shown;
    };
    const uid_t nobody = getpwnam("nobody") ? getpwnam("nobody")->pw_uid : 65534;
    const Case cases[] = {
        {"folder open to others", [](Watcher &w) { chmod(w.folder.c_str(), 0777); },
         "Failed to open Tand_file\n"},
        {"output pipe open to others", [](Watcher &w) { chmod(w.out.c_str(), 0666); },
         "Failed to open Tand_file\n"},
        {"input pipe open to others", [](Watcher &w) { chmod(w.in.c_str(), 0622); },
         "Failed to open Tand_input\n"},
        {"folder of another user",
         [nobody](Watcher &w) { EXPECT_EQ(chown(w.folder.c_str(), nobody, static_cast<gid_t>(-1)), 0); },
         "Failed to open Tand_file\n"},
        {"pipe of another user",
         [nobody](Watcher &w) { EXPECT_EQ(chown(w.out.c_str(), nobody, static_cast<gid_t>(-1)), 0); },
         "Failed to open Tand_file\n"},
        {"a plain file in place of the pipe",
         [](Watcher &w) {
           std::filesystem::remove(w.out);
           close(open(w.out.c_str(), O_CREAT | O_WRONLY, 0600));
         },
         "Failed to open Tand_file\n"},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      if (geteuid() != 0 && std::string(c.what).find("another user") != std::string::npos) continue;
      Watcher w;
      c.spoil(w);
      request(3, 1);
      EXPECT_EQ(captured([] { EXPECT_EQ(tandem_check(), 0); }), c.shown);
      EXPECT_EQ(request_state(), 0);
      EXPECT_EQ(velmora::tandem_output(), nullptr);
    }
  });
}
