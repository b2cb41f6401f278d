// The shared dynamic-file table: two processes that open one dynamic file
// share one entry, each release writes the information back, and the last
// one frees the entry; a full table refuses the open.
#include "open_read_support.h"
#include "velmora/fileheader.h"

using namespace velmora::test;
using velmora::storage::release_opened;

namespace {

// The info pointer sits T30_ENTRY_INFO bytes into its entry, so stepping back by that much reaches
// the entry's start, and `at` counts bytes from there.
std::uint32_t entry_word(const unsigned char *info, int at) {
  return velmora::storage::load_le32(info - T30_ENTRY_INFO + at);
}

std::uint32_t counter(mainseg_offset offset) {
  return velmora::ms_word(DBshmseg, offset);
}

} // namespace

TEST(SharedDynamicFileTable, TwoProcessesShareOneEntryAndTheLastCloseFreesIt) {
  in_engine([&] {
    TempDir dir;
    HashedFileSpec spec;
    spec.type = 30;
    spec.modulus = 3;
    const std::string path = dir.str() + "/DYN";
    write_hashed_file(path, spec);
    fdesc fd{};
    int status = 0;
    ASSERT_EQ(open_path(fd, path, &status), 1);
    unsigned char *info = fd.fd_t30info;
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(entry_word(info, T30_ENTRY_REFS), 1u);
    EXPECT_EQ(entry_word(info, T30_ENTRY_INO), fd.fd_ino);
    EXPECT_EQ(entry_word(info, T30_ENTRY_LAYOUT), 3u);
    EXPECT_EQ(counter(MS_T30_ENTRIES_IN_USE), 1u);

    // The pipes fix the order: the child reports its open and then blocks on `go`, so the parent
    // can check the counts while both processes hold the entry. `done` arrives only after the
    // child has released it.
    Pipe opened, go, done;
    pid_t child = start_child([&] {
      return as_process([&] {
        fdesc f{};
        int st = 0;
        if (!open_path(f, path, &st)) return 1;
        opened.send(f.fd_t30info == info ? 1 : 2);
        go.recv();
        // The record layers change the shape in the entry; the release
        // writes it back into the header.
        set_t30info(&f, f.fd_t30info, 7, 4096, 0);
        DBt30_unshare(&f);
        release_opened(&f);
        done.send(1);
        return 0;
      });
    });
    ASSERT_EQ(opened.recv(), 1); // the same entry, at the same address
    // One entry with two holders: the entries counter stays at 1 while the references counter goes
    // from 1 to 2.
    EXPECT_EQ(entry_word(info, T30_ENTRY_REFS), 2u);
    EXPECT_EQ(counter(MS_T30_ENTRIES_IN_USE), 1u);
    EXPECT_EQ(counter(MS_T30_REFERENCES), 2u);
    go.send(1);
    ASSERT_EQ(done.recv(), 1);
    EXPECT_EQ(wait_exit(child), 0);
    EXPECT_EQ(entry_word(info, T30_ENTRY_REFS), 1u);
    EXPECT_EQ(counter(MS_T30_REFERENCES), 1u);
    // Item 7 reached the header.
    const auto f7 = velmora::storage::header_field(3, 13);
    // The parent still holds its reference here, so the 4096 set by the child must have been
    // written by a release that was not the last.
    const auto stored = read_file_range(path + "/DATA.30", f7->offset, 4);
    EXPECT_EQ(velmora::storage::load_le32(stored.data()), 4096u);

    // This drops the last reference. It clears the pointer in `fd`, so the checks below reach the
    // entry through the copy saved in `info`.
    DBt30_unshare(&fd);
    EXPECT_EQ(fd.fd_t30info, nullptr);
    // A freed entry has zero for both device and inode.
    EXPECT_EQ(entry_word(info, T30_ENTRY_DEV), 0u);
    EXPECT_EQ(entry_word(info, T30_ENTRY_INO), 0u);
    EXPECT_EQ(counter(MS_T30_ENTRIES_IN_USE), 0u);
    EXPECT_EQ(counter(MS_T30_REFERENCES), 0u);
    release_opened(&fd);
  });
}

TEST(SharedDynamicFileTable, AFullTableRefusesTheOpenUntilAnEntryIsFree) {
  // Expectations that fail in the child are not seen by the parent's test run, so the exit code
  // carries them: 1 for a failed check, 2 when the engine did not attach.
  const int rc = run_in_child([&] {
    AttachedEngine eng("T30FILE 10\n");
    if (!eng.ok()) return 2;
    Warnmode = 1;
    TempDir dir;
    HashedFileSpec spec;
    spec.type = 30;
    std::vector<fdesc> fds(11);
    int status = 0;
    // Ten different files, D0 to D9, take one entry each and use up the configured 10.
    for (int i = 0; i < 10; ++i) {
      write_hashed_file(dir.str() + "/D" + std::to_string(i), spec);
      EXPECT_EQ(open_path(fds[static_cast<std::size_t>(i)], dir.str() + "/D" + std::to_string(i), &status),
                1);
    }
    write_hashed_file(dir.str() + "/D10", spec);
    EXPECT_EQ(open_path(fds[10], dir.str() + "/D10", &status), 0);
    EXPECT_EQ(status, -9);
    EXPECT_EQ(last_msgno(), 1902);
    // Freeing an entry from the middle of the run is enough for the refused file to open.
    release_opened(&fds[3]);
    EXPECT_EQ(open_path(fds[10], dir.str() + "/D10", &status), 1);
    // `fds[3]` is already closed and is skipped; the other ten, `fds[10]` among them, bring the
    // counter back to 0.
    for (auto &f : fds)
      if (f.fd_isopen) release_opened(&f);
    EXPECT_EQ(velmora::ms_word(DBshmseg, MS_T30_ENTRIES_IN_USE), 0u);
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(rc, 0);
}
