// Process inspection between real processes on a real main segment: one
// process writes a request into the inspection area and sends signal 17,
// the other answers while it waits in the engine's signal-aware wait.
#include "velmora/errlayer.h"
#include "velmora/inspect.h"
#include "velmora/kqsignal.h"
#include "velmora/le_coding.h"
#include "velmora/mainseg.h"
#include "velmora/mf.h"
#include "velmora/sqlclient.h"
#include "../../sqlclient/client_records.h"

#include "../storage/open_read_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>

#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern "C" {
extern char Lcommand[256];
extern int signature;
extern void (*hook_inspect_files)(void);
extern void (*hook_inspect_sql)(void);
int attach_process_table(void);
}

using namespace velmora::test;

namespace {

constexpr int kFiles = 30;
constexpr int kExtraLayers = 30;
constexpr int kLayerType = 3;

uint32_t load(mainseg_offset off) {
  return velmora::ms_word(DBshmseg, off);
}
void store(mainseg_offset off, uint32_t v) {
  velmora::ms_set_word(DBshmseg, off, v);
}
// A word or text of the answer data at byte off of the segment.
uint32_t data_word(uint32_t off) {
  return velmora::load_le32(velmora::ms_area(DBshmseg, INSP_DATA) + (off - INSP_DATA));
}
std::string data_text(uint32_t off) {
  return reinterpret_cast<const char *>(velmora::ms_area(DBshmseg, INSP_DATA) + (off - INSP_DATA));
}

// Waits for a non-zero answer state; 0 when none came within the time.
uint32_t wait_state(int ms = 5000) {
  for (int i = 0; i < ms; ++i) {
    if (const uint32_t s = load(INSP_STATE)) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return 0;
}

// Writes a request and sends the signal.
void ask(pid_t target, uint32_t kind, pid_t addressed = 0) {
  store(INSP_ACTIVE, 0);
  store(INSP_STATE, 0);
  store(INSP_KIND, kind);
  store(INSP_PID, static_cast<uint32_t>(addressed ? addressed : target));
  store(INSP_SIGNATURE, 0);
  store(INSP_ACTIVE, 1);
  ASSERT_EQ(velmora::kill(target, 17), 0);
}

// The answering process: its own session on the segment, thirty open
// managed files, a sentence, and commands from the test on a pipe
// ('L' pushes thirty layers, 'F' fills the sentence buffer to its end,
// 'S' makes two SQL connections, one of them connected, 'X' ends it); each
// command is acknowledged on the answer pipe.
int responder(const std::string &dir, int commands, int answers) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (shminit(1) != 0 || !nt_signal_init() || !attach_process_table()) return 97;
  velmora::signal(17, sig_inspect);
  hook_inspect_files = report_open_files;
  velmora::storage::mf_table_init(kFiles + 8);
  std::vector<MF> files(kFiles);
  std::vector<std::string> paths;
  for (int i = 0; i < kFiles; ++i) {
    paths.push_back(dir + "/file" + std::to_string(i));
    ::close(::open(paths.back().c_str(), O_CREAT | O_WRONLY, 0600));
    if (MFopen(&files[i], paths.back().data(), MF_READ, 0) != 0) return 96;
  }
  std::strcpy(Lcommand, "LIST VOC");
  std::vector<layer> layers(kExtraLayers);
  const int me = static_cast<int>(getpid());
  (void)!::write(answers, &me, sizeof me);
  for (;;) {
    kq_wait_for_fd(commands);
    char c = 0;
    if (::read(commands, &c, 1) != 1 || c == 'X') break;
    if (c == 'L')
      for (layer &l : layers) {
        l.type = kLayerType;
        layer_setup(&l);
      }
    if (c == 'F') std::memset(Lcommand, 'x', sizeof Lcommand);
    if (c == 'S') {
      // Connecting is not this test's matter: the first is marked connected.
      hook_inspect_sql = KQSQLReportConnections;
      SqlEnvHandle *env = nullptr;
      SqlConnHandle *conn = nullptr;
      KQSQLAllocEnv(&env, nullptr, nullptr);
      for (int i = 0; i < 2; ++i) {
        KQSQLAllocConnect(env, &conn, nullptr, nullptr);
        conn->state = i == 0 ? 3 : 2;
        conn->dsn = i == 0 ? "localkq" : "idle";
        conn->dbms_type = "VELMORA";
        conn->network->host = "localhost";
      }
    }
    (void)!::write(answers, &me, sizeof me);
  }
  return 0;
}

// The answering process seen from the test: started with the requester's
// own signal layer, ended by 'X' (or killed when the test stops early).
class Responder {
public:
  explicit Responder(const std::string &dir) {
    ok_ = ::pipe(cmd_) == 0 && ::pipe(ans_) == 0 && nt_signal_init() && attach_process_table();
    if (!ok_) return;
    pid_ = start_child([this, dir] { return responder(dir, cmd_[0], ans_[1]); });
    int got = 0;
    ok_ = ::read(ans_[0], &got, sizeof got) == static_cast<ssize_t>(sizeof got) && got == pid_;
  }
  ~Responder() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Responder(const Responder &) = delete;
  Responder &operator=(const Responder &) = delete;
  bool ok() const { return ok_; }
  pid_t pid() const { return pid_; }
  // Sends a command and waits for its acknowledgement.
  bool command(char c) {
    int ack = 0;
    return ::write(cmd_[1], &c, 1) == 1 &&
           ::read(ans_[0], &ack, sizeof ack) == static_cast<ssize_t>(sizeof ack);
  }
  // Ends it; its exit code.
  int finish() {
    const char x = 'X';
    if (::write(cmd_[1], &x, 1) != 1) return -1;
    const int rc = wait_exit(pid_);
    pid_ = 0;
    return rc;
  }

private:
  int cmd_[2] = {-1, -1};
  int ans_[2] = {-1, -1};
  pid_t pid_ = 0;
  bool ok_ = false;
};

// Collects the entries of a kind-3 answer part by part; the counts of the
// parts in order.
std::vector<uint32_t> open_files_answer(std::set<std::string> *paths, std::set<uint32_t> *serials) {
  std::vector<uint32_t> parts;
  for (;;) {
    const uint32_t state = wait_state();
    if (state == 0) break;
    const uint32_t count = data_word(INSP_DATA);
    parts.push_back(count);
    for (uint32_t k = 0; k < count && k < 14; ++k) {
      const uint32_t e = INSP_DATA + 72 * k;
      serials->insert(data_word(e + 4));
      paths->insert(data_text(e + 12));
    }
    if (state == INSP_COMPLETE) break;
    store(INSP_STATE, 0);
  }
  return parts;
}

TEST(Inspect, AnotherProcessAnswersWithItsStateFilesAndLayers) {
  in_engine([] {
    TempDir dir;
    Responder r(dir.str());
    ASSERT_TRUE(r.ok());
    const pid_t b = r.pid();

    // A request addressed to another process is not answered, and the
    // handler stays for the next one.
    ask(b, INSP_ACTIVITY, getpid());
    EXPECT_EQ(wait_state(300), 0u);
    EXPECT_EQ(load(INSP_SIGNATURE), 0u);

    // Kind 1 at command level: no layer, and the sentence.
    ask(b, INSP_ACTIVITY);
    ASSERT_NE(wait_state(), 0u);
    EXPECT_EQ(data_word(INSP_DATA), 0u);
    EXPECT_EQ(data_text(INSP_DATA + 40), "LIST VOC");
    EXPECT_NE(load(INSP_SIGNATURE), 0u);
    EXPECT_NE(static_cast<int>(load(INSP_SIGNATURE)), signature);

    // Kind 3: thirty files in parts of 14, 14 and 2.
    std::set<std::string> paths;
    std::set<uint32_t> serials;
    ask(b, INSP_OPENFILES);
    EXPECT_EQ(open_files_answer(&paths, &serials), (std::vector<uint32_t>{14, 14, 2}));
    EXPECT_EQ(paths.size(), static_cast<std::size_t>(kFiles));
    for (int i = 0; i < kFiles; ++i)
      EXPECT_EQ(paths.count(dir.str() + "/file" + std::to_string(i)), 1u) << i;

    // Kind 4: the newest file operation names one of those files.
    ask(b, INSP_FILETRACE);
    ASSERT_EQ(wait_state(), static_cast<uint32_t>(INSP_PART_READY));
    EXPECT_EQ(serials.count(data_word(INSP_DATA + 8)), 1u);

    // Kind 5 with thirty more layers: a part of 25, then the rest.
    ASSERT_TRUE(r.command('L'));
    ask(b, INSP_LAYERS);
    ASSERT_EQ(wait_state(), static_cast<uint32_t>(INSP_PART_READY));
    EXPECT_EQ(data_word(INSP_DATA), 25u);
    EXPECT_EQ(data_word(INSP_DATA + 40), static_cast<uint32_t>(kLayerType)); // innermost first
    store(INSP_STATE, 0);
    ASSERT_EQ(wait_state(), static_cast<uint32_t>(INSP_COMPLETE));
    EXPECT_EQ(data_word(INSP_DATA), 5u);

    EXPECT_EQ(r.finish(), 0);
  });
}

TEST(Inspect, NoRequestCanWritePastTheAreaOrHoldTheResponder) {
  in_engine([] {
    TempDir dir;
    Responder r(dir.str());
    ASSERT_TRUE(r.ok());
    const pid_t b = r.pid();

    // A sentence buffer without an end: the answer holds what fits, ended,
    // and the signature tables after the area are untouched.
    ASSERT_TRUE(r.command('F'));
    const std::vector<unsigned char> tables(velmora::ms_area(DBshmseg, INSP_END),
                                            velmora::ms_area(DBshmseg, INSP_END) + 4096);
    std::memset(velmora::ms_area(DBshmseg, INSP_DATA), 0x55, INSP_END - INSP_DATA);
    ask(b, INSP_ACTIVITY);
    ASSERT_NE(wait_state(), 0u);
    EXPECT_EQ(data_text(INSP_DATA + 40), std::string(sizeof Lcommand, 'x')); // the buffer, not past it
    EXPECT_TRUE(std::equal(tables.begin(), tables.end(), velmora::ms_area(DBshmseg, INSP_END)));

    // A requester that drops an answer in parts: the responder gives it
    // up at once and answers the next request.
    ask(b, INSP_OPENFILES);
    ASSERT_EQ(wait_state(), static_cast<uint32_t>(INSP_PART_READY));
    store(INSP_ACTIVE, 0);
    // The requester serialises: it gives the responder a moment to see the
    // request dropped before the next one.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto start = std::chrono::steady_clock::now();
    ask(b, INSP_ACTIVITY);
    ASSERT_NE(wait_state(), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(data_word(INSP_DATA), 0u);

    EXPECT_EQ(r.finish(), 0);
  });
}

} // namespace

TEST(Inspect, AnotherProcessListsItsConnectedSqlConnections) {
  in_engine([] {
    TempDir dir;
    Responder r(dir.str());
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r.command('S'));
    ask(r.pid(), INSP_SQL);
    ASSERT_EQ(wait_state(), static_cast<uint32_t>(INSP_PART_READY));
    EXPECT_EQ(data_word(INSP_DATA), 1u) << "the connection that is not connected is not listed";
    EXPECT_EQ(data_text(INSP_DATA + 4), "localkq");
    EXPECT_EQ(data_text(INSP_DATA + 4 + 32), "VELMORA");
    EXPECT_EQ(data_text(INSP_DATA + 4 + 48), "localhost");
    EXPECT_EQ(r.finish(), 0);
  });
}
