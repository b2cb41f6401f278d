// Print jobs of printer units through a CUPS scheduler that the test starts
// on loopback with a raw queue whose device is a file: the bytes and the job
// options that arrive, the priority map, carriage control, line numbers and
// page ranges. Without the scheduler program the job tests are skipped.
#include <arpa/inet.h>
#include <fcntl.h>
#include <cups/cups.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <fstream>
#include <string>
#include <thread>

#include "../../platform/print_banner.h"
#include "../../platform/print_internal.h"
#include "../../platform/print_jobs_internal.h"
#include "print_fixture.h"

using namespace velmora;
using namespace velmora::test;
using velmora::print::arena_copy_str;
using velmora::print::compute_body;

extern char **environ;

namespace {

constexpr const char *kCupsd = "/usr/sbin/cupsd";

int free_port() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
  getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

bool port_open(int port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// A scheduler of the test's own: its configuration, spool and the file the
// queue "velraw" prints into live in a temporary folder.
class Scheduler {
public:
  Scheduler() {
    const std::string d = dir_.str();
    for (const char *sub : {"spool", "tmp", "cache", "state", "out"})
      std::filesystem::create_directories(dir_.path() / sub);
    std::filesystem::permissions(dir_.path() / "out", std::filesystem::perms::all);
    std::filesystem::permissions(dir_.path() / "tmp", std::filesystem::perms::all);
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::all);
    // The scheduler's programs: its own, and the queue's backend, which
    // appends each document to the file its device names ("velfile:/path").
    const auto bin = dir_.path() / "bin";
    std::filesystem::create_directories(bin / "backend");
    for (const char *sub : {"daemon", "notifier", "monitor", "cgi-bin", "filter"})
      if (std::filesystem::exists(std::string("/usr/lib/cups/") + sub))
        std::filesystem::create_directory_symlink(std::string("/usr/lib/cups/") + sub, bin / sub);
    std::ofstream(bin / "backend" / "velfile")
        << "#!/bin/sh\n[ $# -eq 0 ] && exit 0\nf=\"${DEVICE_URI#velfile:}\"\n"
           "if [ -n \"$6\" ]; then cat \"$6\" >> \"$f\"; else cat >> \"$f\"; fi\n";
    std::filesystem::permissions(bin / "backend" / "velfile", std::filesystem::perms(0700));
    port_ = free_port();
    std::ofstream(d + "/cupsd.conf") << "Listen 127.0.0.1:" << port_
                                     << "\nLogLevel warn\nDefaultAuthType None\nBrowsing No\n"
                                        "WebInterface No\nPreserveJobHistory Yes\n"
                                        "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n";
    std::ofstream(d + "/cups-files.conf") << "ServerRoot " << d << "\nRequestRoot " << d << "/spool\nTempDir " << d
                                          << "/tmp\nCacheDir " << d << "/cache\nStateDir " << d
                                          << "/state\nServerBin " << bin.string() << "\nDataDir /usr/share/cups\n"
                                             "ErrorLog "
                                          << d << "/error_log\nAccessLog " << d << "/access_log\nPageLog " << d
                                          << "/page_log\n";
    std::ofstream(d + "/printers.conf") << "<DefaultPrinter velraw>\nDeviceURI velfile:" << output()
                                        << "\nState Idle\nAccepting Yes\nShared No\n</DefaultPrinter>\n";
    const std::string conf = d + "/cupsd.conf", files = d + "/cups-files.conf";
    const char *argv[] = {kCupsd, "-f", "-c", conf.c_str(), "-s", files.c_str(), nullptr};
    // The scheduler's own output goes to its log, not into the test's pipes.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string out = d + "/stdout";
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawn(&pid_, kCupsd, &fa, nullptr, const_cast<char **>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    for (int i = 0; i < 100 && pid_ > 0 && !port_open(port_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    server_ = "127.0.0.1:" + std::to_string(port_);
    setenv("CUPS_SERVER", server_.c_str(), 1);
    cupsSetServer(server_.c_str());
  }
  ~Scheduler() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool running() const { return pid_ > 0 && port_open(port_); }
  std::string output() const { return dir_.str() + "/out/raw.out"; }
  std::string log() const { return TempDir::read(dir_.path() / "error_log"); }

private:
  TempDir dir_{"velmora-cups"};
  pid_t pid_ = -1;
  int port_ = 0;
  std::string server_;
};

// The job's state and attributes as the scheduler reports them.
struct JobInfo {
  int state = 0;
  int priority = 0;
  std::string hold, name, format;
  int copies = 0;
};

JobInfo job_info(int id) {
  JobInfo info;
  ipp_t *req = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  char uri[256];
  std::snprintf(uri, sizeof uri, "ipp://localhost/jobs/%d", id);
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri);
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  ipp_t *resp = cupsDoRequest(CUPS_HTTP_DEFAULT, req, "/");
  if (resp == nullptr) return info;
  if (ipp_attribute_t *a = ippFindAttribute(resp, "job-state", IPP_TAG_ENUM)) info.state = ippGetInteger(a, 0);
  if (ipp_attribute_t *a = ippFindAttribute(resp, "job-priority", IPP_TAG_INTEGER))
    info.priority = ippGetInteger(a, 0);
  if (ipp_attribute_t *a = ippFindAttribute(resp, "copies", IPP_TAG_INTEGER)) info.copies = ippGetInteger(a, 0);
  if (ipp_attribute_t *a = ippFindAttribute(resp, "job-hold-until", IPP_TAG_ZERO))
    info.hold = ippGetString(a, 0, nullptr) ? ippGetString(a, 0, nullptr) : "";
  if (ipp_attribute_t *a = ippFindAttribute(resp, "job-name", IPP_TAG_ZERO))
    info.name = ippGetString(a, 0, nullptr) ? ippGetString(a, 0, nullptr) : "";
  if (ipp_attribute_t *a = ippFindAttribute(resp, "document-format", IPP_TAG_ZERO))
    info.format = ippGetString(a, 0, nullptr) ? ippGetString(a, 0, nullptr) : "";
  ippDelete(resp);
  return info;
}

// Waits until the job has printed and returns the queue's output.
std::string printed(const Scheduler &s, int id) {
  for (int i = 0; i < 200 && job_info(id).state != IPP_JSTATE_COMPLETED; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(job_info(id).state, IPP_JSTATE_COMPLETED) << s.log();
  return TempDir::read(s.output());
}

class PrintJob : public PrintTest {
protected:
  static void SetUpTestSuite() {
    if (access(kCupsd, X_OK) == 0) sched_ = new Scheduler;
  }
  static void TearDownTestSuite() {
    delete sched_;
    sched_ = nullptr;
  }
  void SetUp() override {
    if (sched_ == nullptr || !sched_->running())
      GTEST_SKIP() << "no CUPS scheduler (" << kCupsd << ") to print to";
    PrintTest::SetUp();
    std::filesystem::remove(sched_->output());
  }
  // Makes unit 1 (channel 2) a printer unit on the queue and returns its
  // descriptor.
  Pchan *printer_unit(uint32_t flags) {
    int status = -1;
    vdesc v = num(PMODE_HOLD);
    EXPECT_EQ(Psetpu(1, 1, &v, &status), 0);
    v = num(PMODE_PRINTER);
    EXPECT_EQ(Psetpu(1, 1, &v, &status), 0);
    Pchan *d = Pctrl[2].pchan;
    if (d == nullptr) throw std::runtime_error("no descriptor for unit 1");
    velmora::print::arena_free(d->banner); // the hold file's name
    d->printer = arena_copy_str("velraw");
    d->flags |= flags | PF_NOBANNER;
    return d;
  }
  static Scheduler *sched_;
};
Scheduler *PrintJob::sched_ = nullptr;

TEST(PrintJobSettings, PriorityMap) {
  const std::pair<int, int> cases[] = {{1, 99},  {10, 90},  {11, 89}, {100, 60},
                                       {243, 12}, {244, 11}, {255, 0}, {0, 0}};
  for (auto [p, want] : cases)
    EXPECT_EQ(job_priority(p), want) << p;
}

TEST_F(PrintJob, RawJobArrivesWithTheUnitsLineEnds) {
  Pchan *d = printer_unit(PF_FORCERAW);
  d->priority = 10;
  d->copies = 2;
  d->banner = arena_copy_str("Monthly report");
  for (const char *s : {"one", "two\tcolumns"})
    print_line(2, s);
  const int id = d->job_id;
  ASSERT_GT(id, 0);
  EXPECT_EQ(Pclose(2), 0);
  EXPECT_EQ(printed(*sched_, id), "\r\n\r\n\r\none\r\ntwo\tcolumns\r\n");
  const JobInfo info = job_info(id);
  EXPECT_EQ(info.priority, 90);
  EXPECT_EQ(info.copies, 2);
  EXPECT_EQ(info.name, "Monthly report");
  EXPECT_EQ(info.format, CUPS_FORMAT_RAW);
}

TEST_F(PrintJob, RenderedJobIsTextWithTabsExpanded) {
  Pchan *d = printer_unit(PF_FORCEGDI);
  d->tab = 4;
  print_line(2, "a\tb\tc");
  const int id = d->job_id;
  EXPECT_EQ(Pclose(2), 0);
  EXPECT_EQ(printed(*sched_, id), "\n\n\na   b   c\n");
  EXPECT_EQ(job_info(id).format, CUPS_FORMAT_TEXT);
  EXPECT_EQ(job_info(id).name, "Velmora");
}

TEST_F(PrintJob, CarriageControlAndLineNumbers) {
  Pchan *d = printer_unit(PF_FORCERAW | PF_CARRIAGE | PF_LINENUM);
  d->top = 0;
  compute_body(d);
  std::string np(reinterpret_cast<const char *>(pp_ptr(d->newpage)), d->newpage_len);
  for (const char *s : {" first", "0second", "+over", "1next page"})
    print_line(2, s);
  const int id = d->job_id;
  EXPECT_EQ(Pclose(2), 0);
  EXPECT_EQ(printed(*sched_, id), "\r\n00001   first\r\n\r\n00002   second\r00003   over" + np +
                                      "00004   next page");
}

TEST_F(PrintJob, PagesBeforeTheFirstPageToPrintProduceNothing) {
  Pchan *d = printer_unit(PF_FORCERAW);
  d->first_page = 3;
  d->top = 0;
  compute_body(d);
  const std::string np(reinterpret_cast<const char *>(pp_ptr(d->newpage)), d->newpage_len);
  for (int page = 1; page <= 4; ++page) {
    print_line(2, "page " + std::to_string(page));
    Peject(2);
  }
  const int id = d->job_id;
  EXPECT_EQ(Pclose(2), 0);
  // The last page's eject waits for text that never comes.
  EXPECT_EQ(printed(*sched_, id), "page 3\r\n" + np + "page 4\r\n");
}

TEST(PrintJobBanner, BigLettersDrawEachCharacterInItsCell) {
  const std::vector<std::string> rows = velmora::print::big_letters("Ab!\x01");
  ASSERT_EQ(rows.size(), 12u);
  for (const std::string &r : rows)
    EXPECT_EQ(r.size(), 32u);
  EXPECT_EQ(rows[0], std::string(32, ' '));
  EXPECT_EQ(rows[2].substr(0, 16), "  AAA    bbbb   ");
  EXPECT_EQ(rows[8].substr(0, 16), " A   A   bbbb   ");
  EXPECT_EQ(rows[8].substr(16, 8), "   !    ");
  EXPECT_EQ(rows[4].substr(24), "  ***   "); // no glyph: a box of "*"
  EXPECT_EQ(velmora::print::big_letters(std::string(20, 'I'))[2].size(), 15u * 8);
}

TEST_F(PrintJob, BannerPageComesBeforeTheText) {
  Pchan *d = printer_unit(PF_FORCERAW);
  d->flags &= ~PF_NOBANNER;
  d->banner = arena_copy_str("DOC");
  const std::string np(reinterpret_cast<const char *>(pp_ptr(d->newpage)), d->newpage_len);
  print_line(2, "text");
  const int id = d->job_id;
  EXPECT_EQ(Pclose(2), 0);
  const std::string out = printed(*sched_, id);
  char idtext[64];
  std::snprintf(idtext, sizeof idtext, "%30sSpool job id: %05d\r\n", "", id);
  const size_t at = out.find(idtext);
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_NE(out.find(" DDDD     OOO     CCC   "), std::string::npos);
  EXPECT_NE(out.find(std::string(30, ' ') + "Account name: "), std::string::npos);
  const size_t text = out.find(np + "\r\n\r\n\r\ntext\r\n");
  EXPECT_GT(text, at);
  EXPECT_EQ(text + np.size() + 12, out.size());
}

TEST_F(PrintJob, HeldJobWaitsInTheQueue) {
  Pchan *d = printer_unit(PF_FORCERAW | 0x400u);
  print_line(2, "later");
  const int id = d->job_id;
  EXPECT_EQ(Pclose(2), 0);
  const JobInfo info = job_info(id);
  EXPECT_EQ(info.state, IPP_JSTATE_HELD);
  EXPECT_EQ(info.hold, "indefinite");
  cupsCancelJob2(CUPS_HTTP_DEFAULT, "velraw", id, 1);
}

} // namespace
