// Replication as an installation runs it: the service starts the stand-in
// for replication process 1 (kqdrlogd), which drains the ring into
// "kqdrlog.out" in the home; a session's writes and deletes of a
// replicated file and a committed transaction reach that file in order.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "test_home.h"
#include "temp_dir.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/filecreate.h"
#include "velmora/kqos.h"
#include "velmora/le_coding.h"
#include "velmora/replication.h"
#include "velmora/service.h"
#include "velmora/session.h"
#include "velmora/tx.h"

namespace {

using velmora::test::TempDir;
using velmora::test::TestHome;

STR view(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

// The records of the stand-in's output, one line each: operation, file,
// whether a transaction number was given, key or list.
std::string records_of(const std::string &bytes) {
  std::string out;
  size_t at = 0;
  const auto *b = reinterpret_cast<const unsigned char *>(bytes.data());
  while (at + QDR_DATA <= bytes.size()) {
    const uint32_t length = velmora::load_le32(b + at + QDR_LENGTH);
    // A length below the fixed part would stall the loop or step into the middle of a record, and
    // one past the end belongs to a record not fully written; both end the listing.
    if (length < QDR_DATA || at + length > bytes.size()) break;
    const uint32_t n = velmora::load_le32(b + at + QDR_COUNT);
    // The transaction number is not known beforehand, so it is reduced to "tx" or "-". A plain
    // write of key A to file 42 becomes "4 42 - A".
    out += std::to_string(velmora::load_le16(b + at + QDR_OP)) + " " +
           std::to_string(velmora::load_le32(b + at + QDR_FILE)) + " " +
           (velmora::load_le32(b + at + QDR_TXNO) != 0 ? "tx " : "- ") +
           std::string(reinterpret_cast<const char *>(b + at + QDR_DATA), n) + "\n";
    // Steps by the record's length and not by the key's, which passes over a write's data as well.
    at += length;
  }
  return out;
}

TEST(ReplicationDaemon, UpdatesReachTheStandInInOrder) {
  TestHome home("QDRMODE 1\n");
  home.write_home_file("duvezuze.config", "s=1\n");
  home.link_programs({"kqbootd", "kqlogd", "kqdlockd", "kqdrlogd", "kqdrrepd", "load_shm_cat"});
  const std::string out = home.root() + "/service.out";
  const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  velmora::os::SpawnOptions opts;
  opts.stdout_fd = fd;
  opts.stderr_fd = fd;
  const pid_t service = velmora::os::spawn({std::string(VELMORA_BUILD_DIR) + "/hosts/kqservice"}, opts);
  close(fd);
  ASSERT_GT(service, 0);
  // The session may attach only once the service has announced itself; starting earlier would race
  // with its set-up.
  ASSERT_TRUE(velmora::test::eventually([&] { return TempDir::read(out).find("service running") != std::string::npos; }))
      << TempDir::read(out);

  const std::string path = home.root() + "/F";
  // Each step that can fail has its own exit code from 2 to 6, so the value of rc names the step.
  const int rc = velmora::test::run_in_child([&] {
    if (velmora_attach() != 1 || shminit(1) != 0) return 2;
    if (do_mkdb(path.c_str(), 18, 7, 0, 4, 20, 50, 80, 800, 0, "1", 0, 0644, 3) != 0) return 3;
    // The header is marked before QDRopen so that the opened file is a replicated one; 42 is the
    // number its records carry.
    if (QDRset_header_info(path.c_str(), 1, 42) != 0) return 4;
    int status = 0;
    fdesc *f = QDRopen(path.c_str(), 0, &status);
    if (f == nullptr) return 5;
    int bad = 0;
    bad |= DBwrite(f, view("A"), view("alpha"), 0, &status);
    bad |= DBwrite(f, view("B"), view("beta"), 0, &status);
    DBdelete(f, view("A"), 0);
    bad |= TXbegin(TXM_USER, 1);
    bad |= DBwrite(f, view("C"), view("gamma"), 0, &status);
    bad |= TXcommit(TX_active);
    DBclose(f);
    KQfree(f);
    velmora_detach();
    return bad != 0 ? 6 : 0;
  });
  ASSERT_EQ(rc, 0);
  // The first three updates stand alone. The transaction gives a record with operation 1, its
  // write and a record with operation 2; the outer two have file number 0 and the list of files,
  // here just 42, as their text.
  const std::string want = "4 42 - A\n4 42 - B\n5 42 - A\n1 0 tx 42\n4 42 tx C\n2 0 tx 42\n";
  const std::string drained = home.home() + "/kqdrlog.out";
  // Draining runs in other processes, so the file is polled until the whole text matches.
  EXPECT_TRUE(velmora::test::eventually([&] { return records_of(TempDir::read(drained)) == want; }))
      << records_of(TempDir::read(drained));

  kill(service, SIGTERM);
  EXPECT_EQ(velmora::test::wait_exit(service), 0) << TempDir::read(out);
  // Read after the service has exited, when its closing message must have been written.
  EXPECT_NE(TempDir::read(out).find("service stopped"), std::string::npos);
}

} // namespace
