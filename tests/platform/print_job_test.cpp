// Print jobs of printer units through a CUPS scheduler that the test starts
// on loopback with a raw queue whose device is a file: the bytes and the job
// options that arrive, the priority map, carriage control, line numbers and
// page ranges. Without the scheduler program the job tests are skipped.
#include <cups/cups.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "../../platform/print_banner.h"
#include "../../platform/print_internal.h"
#include "../../platform/print_jobs_internal.h"
#include "cups_scheduler.h"
#include "print_fixture.h"

using namespace velmora;
using namespace velmora::test;
using velmora::print::arena_copy_str;
using velmora::print::compute_body;

namespace {

// The job's state and attributes as the scheduler reports them.
struct JobInfo {
  // No IPP job state has the value 0, so a record left at its defaults by a failed request matches
  // neither the completed nor the held state.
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
  // cupsDoRequest frees the request itself, so only the response is deleted here. Attributes
  // missing from the response leave their defaults in place.
  ipp_t *resp = cupsDoRequest(CUPS_HTTP_DEFAULT, req, "/");
  if (resp == nullptr) return info;
  if (ipp_attribute_t *a = ippFindAttribute(resp, "job-state", IPP_TAG_ENUM)) info.state = ippGetInteger(a, 0);
  if (ipp_attribute_t *a = ippFindAttribute(resp, "job-priority", IPP_TAG_INTEGER))
    info.priority = ippGetInteger(a, 0);
  if (ipp_attribute_t *a = ippFindAttribute(resp, "copies", IPP_TAG_INTEGER)) info.copies = ippGetInteger(a, 0);
  // The zero tag accepts any value type, since a text attribute may arrive as a keyword or as a
  // name. ippGetString can return null, which must not be assigned to a std::string.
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
std::string printed(const CupsScheduler &s, int id) {
  // Polls up to 200 times with 50 ms between, about 10 seconds plus the time of the requests. The
  // state is asked for once more afterwards, so a timeout fails with the scheduler's log.
  for (int i = 0; i < 200 && job_info(id).state != IPP_JSTATE_COMPLETED; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(job_info(id).state, IPP_JSTATE_COMPLETED) << s.log();
  return TempDir::read(s.output());
}

class PrintJob : public PrintTest {
protected:
  // One scheduler serves the whole suite, while the print layer is set up anew for each test. If
  // the program is not installed the pointer stays null, and SetUp skips on that.
  static void SetUpTestSuite() {
    if (CupsScheduler::installed()) sched_ = std::make_unique<CupsScheduler>();
  }
  static void TearDownTestSuite() { sched_.reset(); }
  void SetUp() override {
    if (sched_ == nullptr || !sched_->running())
      GTEST_SKIP() << "no CUPS scheduler (" << CupsScheduler::kProgram << ") to print to";
    PrintTest::SetUp();
    // The queue's device is a single file shared by all jobs. Removing it first means printed()
    // returns the bytes of this test's job alone.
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
    // A throw is used because ASSERT macros need a void function and this one returns the
    // descriptor. GoogleTest reports the exception as a failure of the test.
    if (d == nullptr) throw std::runtime_error("no descriptor for unit 1");
    velmora::print::arena_free(d->banner); // the hold file's name
    d->printer = arena_copy_str("velraw");
    // Without a banner page the output is just the unit's own text, which lets most tests compare
    // it byte for byte.
    d->flags |= flags | PF_NOBANNER;
    return d;
  }
  static std::unique_ptr<CupsScheduler> sched_;
};
std::unique_ptr<CupsScheduler> PrintJob::sched_;

// A higher unit priority gives a lower CUPS priority, with uneven steps: 1 to 10 falls one for one
// from 99 to 90, 11 to 100 falls only from 89 to 60, and 244 to 255 again falls one for one from
// 11 to 0. Zero maps to 0, not to the top.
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
  // The job exists once text has been printed. Its id is read while the unit is still open, before
  // Pclose ends the job.
  const int id = d->job_id;
  ASSERT_GT(id, 0);
  EXPECT_EQ(Pclose(2), 0);
  // The three leading line ends are the default top margin. The tab passes through unexpanded
  // because the job is raw.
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
  // With tab stops every 4 columns, "a" fills column 0 and "b" starts at column 4, so each tab
  // becomes three blanks. Line ends are a bare "\n" here, unlike in the raw job.
  EXPECT_EQ(printed(*sched_, id), "\n\n\na   b   c\n");
  EXPECT_EQ(job_info(id).format, CUPS_FORMAT_TEXT);
  EXPECT_EQ(job_info(id).name, "Velmora");
}

TEST_F(PrintJob, CarriageControlAndLineNumbers) {
  Pchan *d = printer_unit(PF_FORCERAW | PF_CARRIAGE | PF_LINENUM);
  d->top = 0;
  // The body size depends on the margins, so it is computed again after the top margin changes.
  compute_body(d);
  // The new-page sequence lies in the print arena with its length stored beside it, so the string
  // is built from both and not from a terminating NUL.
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
  // Pages 1 and 2 leave no trace, not even their ejects. The one new-page sequence in the output
  // is page 3's, sent when page 4's text arrives.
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
  // Twelve rows, each 8 columns per character: four characters make 32 columns.
  ASSERT_EQ(rows.size(), 12u);
  for (const std::string &r : rows)
    EXPECT_EQ(r.size(), 32u);
  EXPECT_EQ(rows[0], std::string(32, ' '));
  EXPECT_EQ(rows[2].substr(0, 16), "  AAA    bbbb   ");
  EXPECT_EQ(rows[8].substr(0, 16), " A   A   bbbb   ");
  EXPECT_EQ(rows[8].substr(16, 8), "   !    ");
  EXPECT_EQ(rows[4].substr(24), "  ***   "); // no glyph: a box of "*"
  // Twenty letters are cut to the 15 that fit, giving rows of 120 columns.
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
  // An empty string padded to 30 columns makes the indent, and the id is filled with zeros to at
  // least five digits, so job 7 would read "00007".
  std::snprintf(idtext, sizeof idtext, "%30sSpool job id: %05d\r\n", "", id);
  const size_t at = out.find(idtext);
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_NE(out.find(" DDDD     OOO     CCC   "), std::string::npos);
  EXPECT_NE(out.find(std::string(30, ' ') + "Account name: "), std::string::npos);
  const size_t text = out.find(np + "\r\n\r\n\r\ntext\r\n");
  EXPECT_GT(text, at);
  // The 12 bytes are three margin line ends (6) and "text" with its line end (6). The equality
  // shows that nothing follows the text.
  EXPECT_EQ(text + np.size() + 12, out.size());
}

TEST_F(PrintJob, HeldJobWaitsInTheQueue) {
  Pchan *d = printer_unit(PF_FORCERAW | 0x400u);
  print_line(2, "later");
  const int id = d->job_id;
  EXPECT_EQ(Pclose(2), 0);
  // The state is read directly, because printed() would wait out its whole limit for a job that
  // does not complete while held.
  const JobInfo info = job_info(id);
  EXPECT_EQ(info.state, IPP_JSTATE_HELD);
  EXPECT_EQ(info.hold, "indefinite");
  // The scheduler is shared with the other tests, so the held job is cancelled and purged instead
  // of being left in the queue.
  cupsCancelJob2(CUPS_HTTP_DEFAULT, "velraw", id, 1);
}

} // namespace
