// Log files and the log daemon stand-in: creating lg<N> with its header,
// refusing a renamed copy, listing the logs, and records of every placement
// in a 256-byte ring drained by the real kqlogd into a log file that
// LG_read walks; a daemon killed outright while a writer waits; a writer
// killed in the middle of a record.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "attached_engine.h"
#include "log_config_support.h"
#include "log_tap.h"
#include "forked_process.h"
#include "hashed_file_builder.h"
#include "test_home.h"
#include "velmora/errlayer.h"
#include "velmora/fileheader.h"
#include "velmora/kqos.h"
#include "velmora/lglog.h"
#include "velmora/mainseg.h"
#include "velmora/service.h"

namespace {

using velmora::lg::ld;
using velmora::lg::st;
using velmora::test::in_attached_engine;
using velmora::test::log_texts;
using velmora::test::record_text;

constexpr uint32_t kRing = 256;

// The log configuration of the home: log directory `dir`, next log 1.
void configure_logs(const std::string &dir) {
  velmora::test::write_log_config(dir, 1);
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

STR s(const std::string &v) {
  return STR{static_cast<int32_t>(v.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(v.data()))};
}

// The data of a record of key "K" whose header and text take `total` bytes.
std::string data_for(uint32_t total) {
  for (size_t n = 0; n < 1 << 20; ++n) {
    const size_t t = LG_RECORD_HEADER + record_text("K", std::string(n, 'd')).size();
    if (t == total) return std::string(n, static_cast<char>('a' + total % 26));
    if (t > total) break;
  }
  ADD_FAILURE() << "no record is " << total << " bytes";
  return "";
}

// The log daemon stand-in as a process of its own.
class LogDaemon {
public:
  explicit LogDaemon(std::vector<std::string> args) {
    args.insert(args.begin(), std::string(VELMORA_BUILD_DIR) + "/hosts/kqlogd");
    std::vector<char *> argv;
    for (auto &a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      // A process of its own, as the boot launcher starts it.
      unsetenv("VELMORA_PROCESS_GROUP");
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~LogDaemon() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // Posts the stop request and waits for the daemon to end: its exit code.
  int stop() {
    EXPECT_EQ(LG_set_request(LG_REQUEST_STOP), 0);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void kill_now() {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

private:
  pid_t pid_ = -1;
};

bool wait_for(const std::function<bool()> &pred, int ms = 10000) {
  for (int waited = 0; waited < ms; waited += 5) {
    if (pred()) return true;
    usleep(5000);
  }
  return pred();
}

TEST(LogFiles, CreateWritesTheHeaderAndOpenRefusesARenamedCopy) {
  in_attached_engine([](velmora::test::AttachedEngine &eng) {
    const std::string dir = eng.home().root() + "/logs";
    configure_logs(dir);
    ASSERT_EQ(LG_create_logfile(7, 4096), 0);
    const std::string lg7 = read_file(dir + "/lg7");
    ASSERT_EQ(lg7.size(), 4096u);
    unsigned char expected[512] = {0x02, 0x00, 0xCC, 0xAC, 'l', 'g', '7'};
    expected[20] = 7;    // log number
    expected[28] = 0x00; // size 4096 = 0x1000
    expected[29] = 0x10;
    expected[32] = 1; // a fresh log
    EXPECT_EQ(std::memcmp(lg7.data(), expected, sizeof expected), 0);
    EXPECT_EQ(lg7.find_first_not_of('\0', 512), std::string::npos) << "the rest is zero";
    EXPECT_EQ(LG_create_logfile(7, 4096), -1) << "an existing log is never replaced";
    ASSERT_EQ(LG_create_logfile(3, 512), 0);
    EXPECT_EQ(std::filesystem::file_size(dir + "/lg3"), 512u) << "the header alone";

    // A copy renamed by hand names another log in its header.
    std::filesystem::copy_file(dir + "/lg7", dir + "/lg9");
    lg_descriptor *d = nullptr;
    EXPECT_EQ(LG_open(9, &d), -1);
    EXPECT_EQ(last_msgno(), 87226);
    EXPECT_EQ(d, nullptr);
    std::filesystem::remove(dir + "/lg9");

    // Open, change the header through the descriptor, close, open again.
    ASSERT_EQ(LG_open(7, &d), 0);
    EXPECT_EQ(d->flags, 1u);
    EXPECT_EQ(d->position, 512u);
    EXPECT_EQ(d->size, 4096u);
    d->last_record = 600;
    d->flags = 2; // header flag 4
    d->header_dirty = 1;
    ASSERT_EQ(LG_close(&d), 0);
    EXPECT_EQ(d, nullptr);
    ASSERT_EQ(LG_open(7, &d), 0);
    EXPECT_EQ(d->last_record, 600u);
    EXPECT_EQ(d->flags, 2u);
    LG_close(&d);
    EXPECT_EQ(velmora::storage::load_le32(
                  reinterpret_cast<const unsigned char *>(read_file(dir + "/lg7").data()) + 32),
              4u);

    // The listing, in number order, ended by {0, 0}.
    lg_filelist_entry *list = nullptr;
    ASSERT_EQ(LG_stat(&list), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list[0].number, 3);
    EXPECT_EQ(list[0].flags, 1u);
    EXPECT_EQ(list[1].number, 7);
    EXPECT_EQ(list[1].flags, 2u);
    EXPECT_EQ(list[2].number, 0);
    LG_free_filelist(list);
    int32_t fresh = 0;
    EXPECT_EQ(LG_next_log(1, &fresh), 0);
    EXPECT_EQ(fresh, 3);
    EXPECT_EQ(LG_next_log(6, &fresh), 0);
    EXPECT_EQ(fresh, 7);
    EXPECT_EQ(LG_next_log(8, &fresh), -1);
  });
}

TEST(LogFiles, EveryPlacementInASmallRingReachesTheLogFileWhole) {
  in_attached_engine([](velmora::test::AttachedEngine &eng) {
    const std::string dir = eng.home().root() + "/logs";
    configure_logs(dir);
    ASSERT_EQ(LG_create_logfile(1, 64 * 1024), 0);
    lg_control *cb = velmora::lg::control();
    st(cb->buf_size, kRing);
    LogDaemon daemon({"-log", "1"});
    ASSERT_TRUE(wait_for([&] { return ld(cb->state) == LG_STATE_ACTIVE; }));
    ASSERT_EQ(ld(cb->daemon_pid), daemon.pid());

    struct Step {
      const char *what;
      uint32_t at; // ring position the record starts at
      uint32_t total;
    };
    const Step steps[] = {
        {"first record", 0, 100},
        {"fits exactly to the end", 100, 156},
        {"fills to 100", 0, 100},
        {"one byte more wraps", 100, 157},
        {"to 241", 1, 240},
        {"the wrap splits the header", 241, 60},
        {"larger than the ring", 45, 3 * kRing + 17},
        {"after the streamed one", (45 + 3 * kRing + 17) % kRing, 50},
    };
    std::vector<std::string> expected;
    for (const Step &step : steps) {
      SCOPED_TRACE(step.what);
      // An empty ring: the record's place depends on the position alone. An
      // acknowledgement of the previous drain may still stand, so the drain
      // is asked for until the positions meet.
      ASSERT_TRUE(wait_for([&] { return LG_clean_buf_p(0) == 0 && ld(cb->flush_pos) == ld(cb->write_pos); }));
      ASSERT_EQ((ld(cb->write_pos) - LG_FILE_HEADER) % kRing, step.at);
      const std::string data = data_for(step.total);
      ASSERT_EQ(LG_log_data(s("K"), s(data), 1000, 1), 0);
      expected.push_back(record_text("K", data));
    }
    EXPECT_EQ(daemon.stop(), 0);
    EXPECT_EQ(ld(cb->state), LG_STATE_SHUTDOWN);
    int end = 0;
    EXPECT_EQ(log_texts(1, &end), expected);
    EXPECT_EQ(end, -2);
    // The header names the last record.
    lg_descriptor *d = nullptr;
    ASSERT_EQ(LG_open(1, &d), 0);
    EXPECT_EQ(d->last_record, ld(cb->last_rec_off));
    LG_close(&d);
  });
}

TEST(LogFiles, AFullLogMakesTheDaemonGoOnInTheNextLog) {
  in_attached_engine([](velmora::test::AttachedEngine &eng) {
    const std::string dir = eng.home().root() + "/logs";
    configure_logs(dir);
    ASSERT_EQ(LG_create_logfile(1, 1024), 0);
    ASSERT_EQ(LG_create_logfile(2, 4096), 0);
    lg_control *cb = velmora::lg::control();
    LogDaemon daemon({});
    ASSERT_TRUE(wait_for([&] { return ld(cb->state) == LG_STATE_ACTIVE; }));
    EXPECT_EQ(ld(cb->current_log), 1) << "the first fresh log";
    // Records of 200 bytes: two fit into log 1 after its header, the third
    // makes the writer ask for the next log.
    std::vector<std::string> texts;
    for (int i = 0; i < 5; ++i) {
      const std::string data = data_for(200);
      ASSERT_EQ(LG_log_data(s("K"), s(data), 1000, 1), 0) << i;
      texts.push_back(record_text("K", data));
    }
    EXPECT_EQ(ld(cb->current_log), 2);
    EXPECT_EQ(LG_last_lsn[0], 2u);
    EXPECT_EQ(daemon.stop(), 0);
    int end = 0;
    const auto in1 = log_texts(1, &end);
    EXPECT_EQ(end, -2);
    const auto in2 = log_texts(2, &end);
    EXPECT_EQ(end, -2);
    ASSERT_EQ(in1.size(), 2u);
    ASSERT_EQ(in2.size(), 3u);
    EXPECT_EQ(in1[0], texts[0]);
    EXPECT_EQ(in2[2], texts[4]);
    int32_t fresh = 0;
    EXPECT_EQ(LG_next_log(1, &fresh), -1) << "neither log is fresh any more";
  });
}

TEST(LogFiles, AKilledDaemonFailsTheWaitingWriterAndLeavesNoPartialRecord) {
  in_attached_engine([](velmora::test::AttachedEngine &eng) {
    const std::string dir = eng.home().root() + "/logs";
    configure_logs(dir);
    ASSERT_EQ(LG_create_logfile(1, 1024 * 1024), 0);
    lg_control *cb = velmora::lg::control();
    st(cb->buf_size, kRing);
    LogDaemon daemon({"-log", "1"});
    ASSERT_TRUE(wait_for([&] { return ld(cb->state) == LG_STATE_ACTIVE; }));
    const std::string first = data_for(80);
    ASSERT_EQ(LG_log_data(s("K"), s(first), 1000, 1), 0);

    // A record of many rings streams through drain after drain (each made
    // durable); the daemon dies in the middle of it.
    const std::string big(512 * 1024, 'b');
    const uint32_t start = ld(cb->write_pos);
    int rc = 1;
    const auto t0 = std::chrono::steady_clock::now();
    std::thread writer([&] { rc = LG_log_data(s("K"), s(big), 1000, 1); });
    const bool partly = wait_for([&] { return ld(cb->flush_pos) > start + 2 * kRing; });
    daemon.kill_now();
    writer.join();
    const auto waited = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(partly) << "the streamed record was never drained";
    EXPECT_EQ(rc, -6);
    EXPECT_EQ(last_msgno(), 87906);
    EXPECT_LT(waited, std::chrono::seconds(10));
    EXPECT_EQ(ld(cb->state), LG_STATE_CRASHED);
    EXPECT_EQ(LG_log_data(s("K"), s("x"), 1000, 1), -3) << "later writers fail at once";
    int state = 0;
    LG_get_state(&state);
    EXPECT_EQ(state, LG_STATE_CRASHED);

    // The log holds the first record whole and the cut one is not handed out.
    int end = 0;
    const auto texts = log_texts(1, &end);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], record_text("K", first));
    EXPECT_EQ(end, -2);
    st(cb->state, LG_STATE_NEW);
  });
}

// A session killed while it streams a record larger than the ring (the
// daemon held still, so that the writer waits with the ring full) leaves
// the record cut off; the next writer fills in its rest, and the reader
// passes over it and goes on to the records after it. The record's length
// is found in the ring, or in the log file once the ring has moved past
// the record's header.
TEST(LogFiles, ARecordCutOffByAKilledWriterCutsOffNoLaterRecord) {
  struct Case {
    const char *what;
    uint32_t drained_first; // bytes of the record the daemon drains before it is held
  };
  const Case cases[] = {{"the header still in the ring", 0}, {"the ring past the header", 3 * kRing}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    in_attached_engine([&](velmora::test::AttachedEngine &eng) {
      const std::string dir = eng.home().root() + "/logs";
      configure_logs(dir);
      ASSERT_EQ(LG_create_logfile(1, 1024 * 1024), 0);
      lg_control *cb = velmora::lg::control();
      st(cb->buf_size, kRing);
      LogDaemon daemon({"-log", "1", "-nosync"});
      ASSERT_TRUE(wait_for([&] { return ld(cb->state) == LG_STATE_ACTIVE; }));
      const std::string first = data_for(80);
      ASSERT_EQ(LG_log_data(s("K"), s(first), 1000, 1), 0);

      const uint32_t start = ld(cb->write_pos);
      if (c.drained_first == 0) ::kill(daemon.pid(), SIGSTOP);
      const pid_t writer = velmora::test::start_child([&] {
        return velmora::test::as_process(
            [&] { return LG_log_data(s("K"), s(std::string(2000 * kRing, 'b')), 1000, 1); });
      });
      if (c.drained_first != 0) {
        EXPECT_TRUE(wait_for([&] { return ld(cb->flush_pos) >= start + c.drained_first; }));
        ::kill(daemon.pid(), SIGSTOP);
      }
      // The writer has filled the ring and waits for the held daemon. A
      // loaded machine may take long to start it; a writer that ended
      // ends the wait.
      const auto filled = [&] { return ld(cb->write_pos) - ld(cb->flush_pos) == kRing; };
      const auto writer_ended = [&] {
        siginfo_t info{};
        return waitid(P_PID, static_cast<id_t>(writer), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == writer;
      };
      wait_for([&] { return filled() || writer_ended(); }, 60000);
      const bool waiting = filled() && (ld(cb->flags) & LG_FLAG_STREAMING) != 0;
      ::kill(writer, SIGKILL);
      velmora::test::wait_exit(writer);
      ::kill(daemon.pid(), SIGCONT);
      ASSERT_TRUE(waiting) << "the writer never filled the ring";
      ASSERT_GT(ld(cb->write_pos), start + c.drained_first + LG_RECORD_HEADER);

      const std::string after = data_for(90);
      ASSERT_EQ(LG_log_data(s("K"), s(after), 1000, 1), 0);
      EXPECT_EQ(ld(cb->flags) & LG_FLAG_STREAMING, 0u);
      EXPECT_EQ(daemon.stop(), 0);
      int end = 0;
      const std::vector<std::string> expected = {record_text("K", first), record_text("K", after)};
      EXPECT_EQ(log_texts(1, &end), expected);
      EXPECT_EQ(end, -2);
      EXPECT_EQ(last_msgno(), 87909) << "the record passed over is reported";
    });
  }
}

TEST(LogDaemonInterface, RequestsAndStates) {
  in_attached_engine([](velmora::test::AttachedEngine &) {
    lg_control *cb = velmora::lg::control();
    EXPECT_EQ(LG_set_request(LG_REQUEST_SUSPEND), 0);
    EXPECT_EQ(LG_set_request(LG_REQUEST_STOP), -1) << "one request at a time";
    // A suspended log with a live daemon and a pending request 6 reports 11.
    st(cb->daemon_pid, static_cast<int32_t>(getpid()));
    st(cb->state, LG_STATE_SUSPENDED);
    int state = 0;
    LG_get_state(&state);
    EXPECT_EQ(state, LG_STATE_REQ6_PENDING);
    st(cb->request, LG_REQUEST_STOP);
    LG_get_state(&state);
    EXPECT_EQ(state, LG_STATE_STOP_PENDING);
    st(cb->request, 0);
    // An active log whose daemon has gone becomes "crashed".
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    st(cb->daemon_pid, static_cast<int32_t>(gone));
    st(cb->state, LG_STATE_ACTIVE);
    LG_get_state(&state);
    EXPECT_EQ(state, LG_STATE_CRASHED);
    EXPECT_EQ(LG_daemon_ok(), -1);
    st(cb->state, LG_STATE_OFF);
    EXPECT_EQ(LG_daemon_ok(), 0);
    // A process that exists, and one that does not.
    EXPECT_EQ(LG_check_process(getpid()), 0);
    EXPECT_EQ(LG_check_process(gone), -1);
    EXPECT_EQ(errno, ESRCH);
    // The drain acknowledgement already given: no wait at all.
    LG_event_set(LG_EVENT_FLUSH_ACK);
    st(cb->daemon_pid, static_cast<int32_t>(getpid()));
    st(cb->state, LG_STATE_ACTIVE);
    EXPECT_EQ(LG_clean_buf_p(0), 0);
    EXPECT_EQ(LG_event_is_set(LG_EVENT_FLUSH_REQ), 1);
    LG_event_reset(LG_EVENT_FLUSH_ACK);
    LG_event_reset(LG_EVENT_FLUSH_REQ);
    // The fatal event ends a wait with a failure.
    LG_event_set(LG_EVENT_FATAL);
    EXPECT_EQ(LG_clean_buf_p(0), -1);
    EXPECT_EQ(last_msgno(), 87303);
    LG_event_reset(LG_EVENT_FATAL);
    st(cb->state, LG_STATE_NEW);
    st(cb->daemon_pid, 0);
  });
}

} // namespace

namespace {

TEST(LogDaemonInterface, ErrorStreamAndLogPrograms) {
  in_attached_engine([](velmora::test::AttachedEngine &eng) {
    const std::string dir = eng.home().root() + "/logs";
    configure_logs(dir);
    // Without a stream a log error is a warning.
    LG_error(87225, 3);
    EXPECT_EQ(last_msgno(), 87225);
    // With one, a time-stamped line in the log directory.
    const int saved_err = dup(2), saved_out = dup(1);
    retain_lgterr = 0;
    ASSERT_EQ(LG_init_trace("lgerr.txt"), 0);
    LG_error(87225, 3);
    std::fflush(stderr);
    dup2(saved_err, 2);
    dup2(saved_out, 1);
    close(saved_err);
    close(saved_out);
    const std::string trace = read_file(dir + "/lgerr.txt");
    ASSERT_GE(trace.size(), 27u) << trace;
    EXPECT_EQ(trace[0], '\n');
    EXPECT_EQ(trace.substr(25, 2), ": ") << trace; // "\nWed Jun 30 21:49:08 1993: "
    EXPECT_GT(trace.size(), 27u) << "the message text follows";

    // A log program from the home's bin/, its command line as arguments.
    eng.home().fake_program("lgarch");
    ASSERT_EQ(LG_exec_process("lgarch", "-n 7  lg7"), 0);
    ASSERT_TRUE(wait_for([&] { return !eng.home().calls().empty(); }));
    EXPECT_NE(eng.home().calls().find("/bin/lgarch <-n> <7> <lg7>"), std::string::npos) << eng.home().calls();
    EXPECT_EQ(LG_exec_process("no-such-program", ""), -1);
  });
}

} // namespace

// A completion event still standing from an earlier round does not end the
// wait for a record's write: the waiter returns only once the daemon's
// written word has passed the record, and the record is then in the file.
TEST(LogFiles, AStaleCompletionDoesNotEndTheWaitForAWrite) {
  in_attached_engine([](velmora::test::AttachedEngine &eng) {
    const std::string dir = eng.home().root() + "/logs";
    configure_logs(dir);
    ASSERT_EQ(LG_create_logfile(1, 64 * 1024), 0);
    lg_control *cb = velmora::lg::control();
    LogDaemon daemon({"-log", "1"});
    ASSERT_TRUE(wait_for([&] { return ld(cb->state) == LG_STATE_ACTIVE; }));
    ASSERT_EQ(LG_log_data(s("K"), s("first"), 1000, 1), 0);
    ASSERT_TRUE(wait_for([&] { return LG_clean_buf_p(0) == 0 && ld(cb->flush_pos) == ld(cb->write_pos); }));
    ASSERT_TRUE(wait_for([&] { return ld(cb->written_pos) == ld(cb->write_pos); }));

    // The daemon is held; a record reaches the ring and the completion
    // event of the round before stands.
    ::kill(daemon.pid(), SIGSTOP);
    ASSERT_EQ(LG_log_data(s("K"), s("second"), 1000, 1), 0);
    const uint32_t end = ld(cb->write_pos);
    ASSERT_GT(end, ld(cb->written_pos));
    LG_event_set(LG_EVENT_FLUSH_CMP);
    const pid_t waiter = velmora::test::start_child([&] { return LG_wait_flush_done(ld(cb->current_log), end); });
    usleep(300 * 1000);
    EXPECT_EQ(waitpid(waiter, nullptr, WNOHANG), 0) << "the stale completion ended the wait";
    ::kill(daemon.pid(), SIGCONT);
    EXPECT_EQ(velmora::test::wait_exit(waiter), 0);
    EXPECT_GE(ld(cb->written_pos), end);
    int last = 0;
    EXPECT_EQ(log_texts(1, &last), (std::vector<std::string>{record_text("K", "first"), record_text("K", "second")}));
    EXPECT_EQ(daemon.stop(), 0);
  });
}

// With no next log to go on in, the daemon reports the logs full and keeps
// running until it is asked to stop.
TEST(LogFiles, WithoutANextLogTheDaemonReportsTheLogsFullAndStopsCleanly) {
  in_attached_engine([](velmora::test::AttachedEngine &eng) {
    const std::string dir = eng.home().root() + "/logs";
    configure_logs(dir);
    ASSERT_EQ(LG_create_logfile(1, 1024), 0);
    lg_control *cb = velmora::lg::control();
    LogDaemon daemon({});
    ASSERT_TRUE(wait_for([&] { return ld(cb->state) == LG_STATE_ACTIVE; }));
    // The third record of 200 bytes does not fit into log 1; its writer
    // waits for a log that never comes.
    const pid_t writer = velmora::test::start_child([&] {
      for (int i = 0; i < 3; ++i)
        LG_log_data(s("K"), s(data_for(200)), 1000, 1);
      return 0;
    });
    EXPECT_TRUE(wait_for([&] { return ld(cb->state) == LG_STATE_FULL; }));
    usleep(1200 * 1000); // several rounds of the daemon's loop
    EXPECT_EQ(::kill(daemon.pid(), 0), 0) << "the daemon ended";
    EXPECT_EQ(ld(cb->state), LG_STATE_FULL);
    ::kill(writer, SIGKILL);
    velmora::test::wait_exit(writer);
    EXPECT_EQ(daemon.stop(), 0);
    int end = 0;
    EXPECT_EQ(log_texts(1, &end).size(), 2u);
  });
}
