// Service control: the daemons' command lines, the stop requests, holding
// segments, and a whole service run with the daemon stand-ins.
#include "test_home.h"

#include "velmora/kqos.h"
#include "velmora/kqutil.h"
#include "velmora/mainseg.h"
#include "velmora/service.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

using namespace velmora::test;
using velmora::ms_set_word;
using velmora::ms_word;

TEST(Service, StartsTheDaemonsWithTheirCommandLinesAndAsksThemToStop) {
  TestHome home("QDRMODE 1\n");
  home.write_home_file("duvezuze.config", "s=1\n");
  for (const char *p : {"kqbootd", "kqdlockd", "load_shm_cat"})
    home.fake_program(p);
  int rc = run_in_child([&] {
    if (!velmora_attach()) return 1;
    if (kq_service_init(4321, 0x1234) != 1) return 2;
    if (ms_word(DBshmseg, MS_SERVICE_PID) != 4321 || ms_word(DBshmseg, MS_SERVICE_ROUTINE) != 0x1234)
      return 3;
    // load_shm_cat is not waited for.
    if (!eventually([&] { return home.calls().find("load_shm_cat") != std::string::npos; })) return 4;
    // Marks the daemons as running so that kq_service_fin has something to stop. The next test
    // leaves these words alone, and there no kqdlockd -stop call is recorded.
    for (mainseg_offset w : {MS_LOG_PID, MS_QDRLOG_PID, MS_QDRREP_PID, MS_LOCKD_RUNNING})
      ms_set_word(DBshmseg, w, 1);
    ms_set_word(DBshmseg, MS_CATALOGUE_EXPECTED, 1);
    kq_service_fin();
    // The stop values differ: the log daemon's word becomes 10, the two replication words 1. The
    // lock daemon has no word here; it is stopped by running kqdlockd with -stop.
    if (ms_word(DBshmseg, MS_LOG_STOP) != 10 || ms_word(DBshmseg, MS_QDRLOG_STOP) != 1 ||
        ms_word(DBshmseg, MS_QDRREP_STOP) != 1)
      return 5;
    if (ms_word(DBshmseg, MS_SERVICE_PID) || ms_word(DBshmseg, MS_SERVICE_ROUTINE) ||
        ms_word(DBshmseg, MS_CATALOGUE_EXPECTED))
      return 6;
    velmora_detach();
    return 0;
  });
  EXPECT_EQ(rc, 0);
  const std::string h = home.home(), bin = h + "/bin/";
  // One line per run: the home, the program's path, then each argument in angle brackets. The
  // comparison is exact, so order counts; the earlier wait for load_shm_cat is what guarantees its
  // line comes before the -stop line.
  EXPECT_EQ(home.calls(), h + " " + bin + "kqbootd <" + bin + "kqlogd>\n" + h + " " + bin + "kqbootd <" +
                              bin + "kqdlockd> <-c>\n" + h + " " + bin + "kqbootd <" + bin +
                              "kqdrlogd> <-startup>\n" + h + " " + bin + "kqbootd <" + bin +
                              "kqdrrepd> <-startup>\n" + h + " " + bin + "load_shm_cat\n" + h + " " + bin +
                              "kqdlockd <-stop>\n");
  EXPECT_TRUE(home.shm_objects().empty());
}

// With s=0 and no QDRMODE line, three of the four kqbootd runs of the test above disappear:
// kqdlockd, kqdrlogd and kqdrrepd.
TEST(Service, WithoutReplicationOrLockDaemonOnlyTheLogDaemonStarts) {
  TestHome home("");
  home.write_home_file("duvezuze.config", "s=0\n");
  for (const char *p : {"kqbootd", "kqdlockd", "load_shm_cat"})
    home.fake_program(p);
  EXPECT_EQ(run_in_child([&] {
              if (!velmora_attach() || kq_service_init(1, 0) != 1) return 1;
              // The result is ignored because a timeout shows up as a missing line in the
              // comparison below.
              eventually([&] { return home.calls().find("load_shm_cat") != std::string::npos; });
              kq_service_fin(); // no lock daemon runs: nothing to stop
              velmora_detach();
              return 0;
            }),
            0);
  const std::string bin = home.home() + "/bin/";
  EXPECT_EQ(home.calls(), home.home() + " " + bin + "kqbootd <" + bin + "kqlogd>\n" + home.home() + " " +
                              bin + "load_shm_cat\n");
}

TEST(Service, RequestsAndStartWithoutAnAttach) {
  TestHome home("");
  EXPECT_EQ(run_in_child([] {
              if (kq_service_init(1, 0) != 0) return 1; // no main segment in this process
              // Requests 2 and 4 succeed even with nothing held, while 1 and 3 need an existing
              // segment to open.
              if (kq_service_request(2) != 1 || kq_service_request(4) != 1) return 2;
              if (kq_service_request(1) != 0 || kq_service_request(3) != 0) return 3; // none to hold
              if (kq_service_request(7) != 0) return 4;
              int created = 0;
              // This is the key request 1 failed to open above, as the event log check confirms.
              // Once the segment exists the same request succeeds, and repeating it is no error.
              int id = kqu_shm_get(0xACEDA300u, 8192, 3, &created);
              if (id < 0 || !created) return 5;
              if (kq_service_request(1) != 1 || kq_service_request(1) != 1 || kq_service_request(2) != 1)
                return 6;
              velmora::os::ipc_leave();
              return 0;
            }),
            0);
  EXPECT_NE(home.events().find("this process has not attached the main shared segment"), std::string::npos);
  EXPECT_NE(home.events().find("Unknown service request 7"), std::string::npos);
  EXPECT_NE(home.events().find("Unable to open the shared segment with key 0xACEDA300"), std::string::npos);
  EXPECT_TRUE(home.shm_objects().empty());
}

TEST(Service, TheServiceProgramRunsAndStopsTheDaemons) {
  TestHome home("QDRMODE 1\n");
  home.write_home_file("duvezuze.config", "s=1\n");
  home.link_programs({"kqbootd", "kqlogd", "kqdlockd", "kqdrlogd", "kqdrrepd", "load_shm_cat"});
  const std::string out = home.root() + "/service.out";
  int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  velmora::os::SpawnOptions opts;
  opts.stdout_fd = fd;
  opts.stderr_fd = fd;
  pid_t service = velmora::os::spawn({std::string(VELMORA_BUILD_DIR) + "/hosts/kqservice"}, opts);
  // The spawned service has its own copy of the descriptor, so closing this one does not cut off
  // its output.
  close(fd);
  ASSERT_GT(service, 0);
  ASSERT_TRUE(eventually([&] { return TempDir::read(out).find("service running") != std::string::npos; }))
      << TempDir::read(out);

  const std::string pids = home.root() + "/daemon.pids";
  int rc = run_in_child([&] {
    if (!velmora_attach()) return 1;
    // The service reports itself running once it has started its daemons;
    // each daemon records its pid as it comes up, which on a loaded machine
    // can be a moment later.
    const auto words = {MS_LOG_PID, MS_LOCKD_RUNNING, MS_QDRLOG_PID, MS_QDRREP_PID};
    // A timeout is not checked here; the loop below turns it into a code naming the daemon. For
    // example, MS_QDRLOG_PID is third in the list, so a missing pid gives 13 and a dead process
    // 23.
    eventually([&] {
      for (mainseg_offset w : words)
        if (static_cast<pid_t>(ms_word(DBshmseg, w)) <= 0) return false;
      return true;
    });
    // The pids travel through a file because the child's memory is separate from the parent's,
    // which needs them after the service has stopped.
    FILE *f = std::fopen(pids.c_str(), "w");
    int which = 0;
    for (mainseg_offset w : words) {
      // 10 + n: daemon n never recorded its pid; 20 + n: it died.
      pid_t p = static_cast<pid_t>(ms_word(DBshmseg, w));
      ++which;
      if (p <= 0) return 10 + which;
      if (!velmora::os::process_alive(p)) return 20 + which;
      std::fprintf(f, "%d\n", p);
    }
    std::fclose(f);
    if (ms_word(DBshmseg, MS_SERVICE_PID) != static_cast<uint32_t>(service)) return 3;
    velmora_detach();
    return 0;
  });
  EXPECT_EQ(rc, 0) << TempDir::read(out);
  // load_shm_cat runs alongside the daemons and may report a moment later.
  eventually([&] { return TempDir::read(out).find("load_shm_cat:") != std::string::npos; });
  std::string text = TempDir::read(out);
  EXPECT_NE(text.find("daemon kqlogd running"), std::string::npos) << text;
  EXPECT_NE(text.find("daemon kqdrrepd running"), std::string::npos) << text;
  // The service starts the loader without waiting for it.
  EXPECT_TRUE(eventually([&] {
    return TempDir::read(out).find("load_shm_cat: no catalogued programs to load") != std::string::npos;
  })) << TempDir::read(out);

  kill(service, SIGTERM);
  EXPECT_EQ(wait_exit(service), 0) << TempDir::read(out);
  EXPECT_NE(TempDir::read(out).find("service stopped"), std::string::npos);
  // Polled rather than checked once, since the last segments may go a moment after the service
  // itself.
  EXPECT_TRUE(eventually([&] { return home.shm_objects().empty(); }, 5000));
  // The daemons are gone (the service, their subreaper, reaped them).
  std::istringstream in(TempDir::read(pids));
  int count = 0;
  for (pid_t p; in >> p; ++count)
    EXPECT_FALSE(velmora::os::process_alive(p)) << p;
  // Without this count an empty or short pid file would let the loop pass having checked too few
  // daemons.
  EXPECT_EQ(count, 4);
}
