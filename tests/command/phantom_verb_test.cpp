// PHANTOM and JOBS run as a user runs them, in an account of their own
// whose home has a stand-in phantom program: it writes its command line
// and waits until the test lets it end. The output records of "&PH&", the
// job list, the words that are refused and the user switch.
#include "../../command/command_internal.h"
#include "velmora/atvar.h"
#include "velmora/conv.h"
#include "velmora/dbclose.h"
#include "velmora/dirfile.h"
#include "velmora/kqjobs.h"
#include "velmora/kqmsg.h"
#include "velmora/kqusers.h"
#include "velmora/print.h"
#include "velmora/service.h"

#include "../storage/open_read_support.h"
#include "verb_test_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace velmora::test;
using namespace velmora::test::verbs;
namespace fs = std::filesystem;

namespace {

struct Account {
  TempDir dir{"velmora-phantom"};
  Account() {
    RecordFileWriter voc(dir.str() + "/VOC", HashedFileSpec{});
    voc.add("VOC", rec({"F", "VOC"}));
    for (const char *v : {"PHANTOM", "JOBS", "RUN"})
      voc.add(v, rec({"V", v, "I"}));
    voc.add("GO", rec({"K", "999", "RUN"}));       // a synonym of RUN
    voc.add("ALSO", rec({"K", "998", "NOTHERE"})); // a synonym of nothing
    voc.add("BADTYPE", rec({"F", "SOMEWHERE"}));
    voc.add("SQUAWK", rec({"K", "36"}));
    voc.add("QUIETLY", rec({"K", "62"}));
    voc.add("STATUS", rec({"K", "258"}));
    voc.add("&PH&", rec({"F", "&PH&", "D_&PH&"}));
    voc.write();
    fs::create_directory(dir.path() / "&PH&");
  }
  void enter() const {
    ASSERT_EQ(chdir(dir.str().c_str()), 0);
    ASSERT_EQ(DBopenvoc(&VOC), 1);
    const std::string home = getkqhome(1);
    fs::copy(std::string(VELMORA_SOURCE_DIR) + "/platform/SYS.MESSAGE", home + "/SYS.MESSAGE",
             fs::copy_options::recursive);
    fs::create_directories(home + "/bin");
    std::ofstream(home + "/bin/kqsh")
        << "#!/bin/sh\n"
           "echo \"ran: $*\"\n"
           "i=0\n"
           "while [ ! -e go ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n"
           "echo done\n";
    chmod((home + "/bin/kqsh").c_str(), 0755);
  }
  std::vector<std::string> records() const {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir.path() / "&PH&"))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string record(const std::string &name) const { return TempDir::read(dir.path() / "&PH&" / name); }
  // Lets every phantom end and waits until the job list has reported them.
  void finish() const {
    std::ofstream(dir.path() / "go");
    for (int i = 0; i < 100 && !velmora::job_list().empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      shown_by("JOBS");
      for (velmora::JobRecord &j : velmora::job_list())
        velmora::job_check(j);
      if (std::all_of(velmora::job_list().begin(), velmora::job_list().end(),
                      [](const velmora::JobRecord &j) { return j.state == KQ_JOB_FINISHED; }))
        break;
    }
  }
};

} // namespace

TEST(PhantomVerb, OutputRecordsAndJobList) {
  Account acc;
  in_engine([&] {
    acc.enter();
    const int started_at = velmora::now();
    const std::string first = shown_by("PHANTOM RUN BP X");
    ASSERT_EQ(velmora::job_list().size(), 1u);
    const int pid1 = velmora::job_list().front().pid;
    EXPECT_EQ(first, "Phantom process " + std::to_string(pid1) + " started.\n");
    EXPECT_EQ(return_code(), 0);
    const std::string second = shown_by("PHANTOM RUN BP Y");
    EXPECT_EQ(second, "Phantom process " + std::to_string(velmora::job_list().front().pid) + " started.\n");
    const bool same_second = velmora::now() == started_at;
    const int pid2 = velmora::job_list().front().pid;
    EXPECT_EQ(shown_by("JOBS"),
              "Job " + std::to_string(pid2) + ": RUN BP Y\nJob " + std::to_string(pid1) + ": RUN BP X\n");

    const std::vector<std::string> names = acc.records();
    ASSERT_EQ(names.size(), 2u) << "two records for two phantoms";
    const std::string day = "_" + std::to_string(today());
    for (const std::string &n : names) {
      EXPECT_EQ(n.rfind("RUN_", 0), 0u) << n;
      EXPECT_EQ(n.substr(n.size() - day.size()), day) << n;
    }
    // Which record is whose is known from their contents once both
    // phantoms have finished writing.
    acc.finish();
    std::string rec_x = names[0], rec_y = names[1];
    if (acc.record(rec_x).find("BP Y") != std::string::npos) std::swap(rec_x, rec_y);
    if (same_second) {
      // The second record ID is the first with the time part's last
      // character one higher (a 9 becomes a colon, which the record's file
      // name holds in its escaped form): compared as IDs, not file names.
      const std::string id_x = velmora::storage::dir_record_id(rec_x);
      std::string want = id_x;
      const size_t last = want.rfind('_') - 1;
      want[last] = static_cast<char>(want[last] + 1);
      EXPECT_EQ(velmora::storage::dir_record_id(rec_y), want) << rec_x << " " << rec_y;
    }
    EXPECT_EQ(acc.record(rec_x), "ran: RUN BP X\ndone\n");
    EXPECT_EQ(acc.record(rec_y), "ran: RUN BP Y\ndone\n");
    EXPECT_EQ(shown_by("JOBS"), "");
  });
}

TEST(PhantomVerb, KeywordsAndRefusals) {
  Account acc;
  in_engine([&] {
    acc.enter();
    struct Case {
      const char *sentence;
      int warning; // recorded, 0 none
      bool starts;
      int records; // output records made
    };
    const Case cases[] = {
        {"PHANTOM NOTHERE X", 20047, false, 0}, {"PHANTOM BADTYPE", 20047, false, 0},
        {"PHANTOM ALSO", 20047, false, 0},      {"PHANTOM -BOGUS", 20039, false, 0},
        {"PHANTOM GO BP X", 0, true, 1},        {"PHANTOM QUIETLY RUN BP X", 0, true, 0},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.sentence);
      const size_t jobs = velmora::job_list().size(), records = acc.records().size();
      const int before = last_msgno();
      shown_by(c.sentence);
      EXPECT_EQ(last_msgno(), c.warning ? c.warning : before);
      EXPECT_EQ(return_code(), c.starts ? 0 : -1);
      EXPECT_EQ(velmora::job_list().size(), jobs + (c.starts ? 1 : 0));
      EXPECT_EQ(acc.records().size(), records + static_cast<size_t>(c.records));
    }
    // The status keyword lists the running jobs; the output record's name is
    // shown on request.
    const std::string quiet = "Job " + std::to_string(velmora::job_list().front().pid) + ": RUN BP X\n";
    EXPECT_NE(shown_by("PHANTOM -STATUS").find(quiet), std::string::npos);
    EXPECT_EQ(return_code(), 0);
    const std::string shown = shown_by("PHANTOM SQUAWK RUN BP Z");
    const std::vector<std::string> names = acc.records();
    ASSERT_EQ(names.size(), 2u);
    const std::string made = shown.find(names[0]) != std::string::npos ? names[0] : names[1];
    EXPECT_EQ(shown.substr(0, shown.find('\n') + 1), "Phantom output record is \"" + made + "\".\n");
    acc.finish();
    EXPECT_EQ(acc.record(made), "ran: RUN BP Z\ndone\n");
  });
}

// Only the administrator may name another user, and the password is asked
// for, never taken from the sentence; a wrong one starts nothing.
TEST(PhantomVerb, UserSwitch) {
  Account acc;
  in_engine([&] {
    acc.enter();
    if (geteuid() != 0) GTEST_SKIP() << "needs the administrator";
    chmod(acc.dir.str().c_str(), 0777);
    chmod((acc.dir.str() + "/&PH&").c_str(), 0777);
    ASSERT_EQ(setresuid(-1, 65534, 0), 0);
    velmora::forget_user_id();
    shown_by("PHANTOM RUN BP X -u root secret");
    ASSERT_EQ(setresuid(-1, 0, -1), 0);
    velmora::forget_user_id();
    EXPECT_EQ(last_msgno(), 20188);
    EXPECT_EQ(return_code(), -1);
    EXPECT_TRUE(velmora::job_list().empty());

    // The administrator is asked; a wrong answer is refused by the logon.
    acc.dir.write("answer", "wrong-password\n");
    const int saved_in = dup(0), saved_err = dup(2);
    const int in = open((acc.dir.str() + "/answer").c_str(), O_RDONLY);
    const int err = open((acc.dir.str() + "/stderr").c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    dup2(in, 0);
    dup2(err, 2);
    close(in);
    close(err);
    const std::string shown = shown_by("PHANTOM RUN BP X -u nobody secret");
    dup2(saved_in, 0);
    dup2(saved_err, 2);
    close(saved_in);
    close(saved_err);
    EXPECT_EQ(shown.find("secret"), std::string::npos);
    EXPECT_EQ(shown.find("wrong-password"), std::string::npos) << "the answer is not echoed";
    EXPECT_NE(TempDir::read(acc.dir.path() / "stderr")
                  .find("MESSAGE.. incorrect loginname or password. Phantom failed. Error = "),
              std::string::npos);
    EXPECT_EQ(return_code(), -1);
    EXPECT_TRUE(velmora::job_list().empty());
  });
}
