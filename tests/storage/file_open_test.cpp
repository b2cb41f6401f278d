// Opening files by path: every header revision with its start of groups,
// the size check, foreign and damaged files, directory and dynamic files.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "open_read_support.h"
#include "velmora/dbclose.h"
#include "velmora/dbitem.h"
#include "velmora/fileheader.h"
#include "velmora/mf.h"

using namespace velmora::test;
using velmora::storage::release_opened;

namespace {

// One row of the table: the first four fields are handed to the file writer, and the last two are
// what the open must work out from the header alone.
struct RevisionCase {
  std::uint32_t revision;
  int type;
  std::int64_t modulus;
  int separation;
  // Byte offset of the first group, compared with fd_datastart.
  std::int64_t data_start;
  int layout;
};

} // namespace

// Each row is written as a real file, opened, checked against the descriptor and read back key by
// key. The read matters as much as the offsets, since a wrong start of groups or item header size
// would make the records unfindable.
TEST(FileOpen, EveryRevisionOpensWithItsStartOfGroupsAndReadsItsRecords) {
  const RevisionCase cases[] = {
      {0x100, 2, 100, 4, 512, 1},  // ((100 + 16) >> 7) + 1 = 1 block of 512
      {0x100, 2, 300, 4, 1536, 1}, // ((300 + 16) >> 7) + 1 = 3
      {0x102, 2, 100, 4, 2048, 1}, // ((100 + 16) >> 9) + 1 = 1 block of 2048
      {0x103, 2, 7, 2, 1024, 1},   // even separation with bit 1: 1024
      {0x103, 2, 7, 3, 512, 1},    // odd separation: 512
      {0x105, 2, 7, 3, 1024, 1},   // odd separation: 1024
      {0x105, 2, 7, 4, 2048, 1},   // even: one group size
      {0x10C, 18, 5, 4, 2048, 3},  //
      {0x20C, 18, 5, 4, 2048, 5},  //
      {0x20C, 3, 5, 1, 1024, 5},   //
      {0x10C, 30, 4, 4, 2048, 3},  // dynamic files
      {0x20C, 30, 3, 2, 1024, 5},  //
  };
  in_engine([&] {
    TempDir dir;
    int n = 0;
    for (const RevisionCase &c : cases) {
      SCOPED_TRACE(testing::Message() << "revision " << std::hex << c.revision << " type " << std::dec
                                      << c.type << " separation " << c.separation);
      HashedFileSpec spec;
      spec.revision = c.revision;
      spec.type = c.type;
      spec.modulus = c.modulus;
      spec.separation = c.separation;
      // Several rows share a revision and type, so the running number is what keeps their paths
      // apart.
      const std::string path = dir.str() + "/F" + std::to_string(n++);
      RecordFileWriter w(path, spec);
      // Twelve keys over as few as three groups put at least four records in one group, so reads
      // must also step past other items. The "\xFE" stays a separate literal because the f of
      // "field" would otherwise be read as a further hex digit.
      for (int k = 0; k < 12; ++k)
        w.add("K" + std::to_string(k), "record " + std::to_string(k) + "\xFE" + "field two");
      w.write();

      fdesc fd{};
      int status = 0;
      ASSERT_EQ(open_path(fd, path, &status), 1) << "status " << status;
      // On success the status carries the file type, not zero; a read that succeeds does set it to
      // 0.
      EXPECT_EQ(status, c.type);
      EXPECT_EQ(fd.fd_datastart, c.data_start);
      EXPECT_EQ(fd.fd_layout, c.layout);
      EXPECT_EQ(fd.fd_itemhdr, c.layout == 5 ? 24 : 12);
      // Separation counts 512-byte blocks, so separation 4 gives groups of 2048 bytes.
      EXPECT_EQ(fd.fd_grpsize, c.separation * 512);
      EXPECT_EQ(fd.fd_modulus, c.modulus);
      EXPECT_EQ(fd.fd_isopen, 1);
      for (int k = 0; k < 12; ++k) {
        EXPECT_EQ(read_record(fd, "K" + std::to_string(k), &status),
                  "record " + std::to_string(k) + "\xFE" + "field two");
        EXPECT_EQ(status, 0);
      }
      // The list of open files holds the address of the caller's descriptor, so fd has to be
      // released before it goes out of scope at the end of the round.
      release_opened(&fd);
    }
  });
}

TEST(FileOpen, AFileThatIsNotWholeGroupsIsRefused) {
  in_engine([&] {
    TempDir dir;
    for (int delta : {+1, -1}) {
      HashedFileSpec spec;
      // Adding 1 gives the two files distinct names, F2 and F0.
      const std::string path = dir.str() + "/F" + std::to_string(delta + 1);
      write_hashed_file(path, spec);
      // file_size is unsigned, so a delta of -1 is converted and wraps around, which still comes
      // out as one byte less.
      std::filesystem::resize_file(path, std::filesystem::file_size(path) + delta);
      fdesc fd{};
      int status = 0;
      EXPECT_EQ(open_path(fd, path, &status), 0);
      EXPECT_EQ(status, -16);
      EXPECT_EQ(last_msgno(), 30034);
      EXPECT_EQ(fd.fd_isopen, 0);
    }
    // The same check applies to a dynamic file's overflow file.
    HashedFileSpec dyn;
    dyn.type = 30;
    const std::string dpath = dir.str() + "/D";
    write_hashed_file(dpath, dyn);
    // Only the overflow file is made uneven. DATA.30 keeps its whole groups, so the -16 below must
    // come from the check on OVER.30.
    std::filesystem::resize_file(dpath + "/OVER.30", std::filesystem::file_size(dpath + "/OVER.30") + 1);
    fdesc fd{};
    int status = 0;
    EXPECT_EQ(open_path(fd, dpath, &status), 0);
    EXPECT_EQ(status, -16);
    // The failed open gave back the shared entry it had taken.
    EXPECT_EQ(velmora::ms_word(DBshmseg, MS_T30_REFERENCES), 0u);
  });
}

// Each case damages one thing and expects its own status, and a message number where one is
// checked. The same descriptor is reused throughout, so a refused open must leave it fit for the
// next.
TEST(FileOpen, ForeignMissingAndDamagedFilesAreRefusedClearly) {
  in_engine([&] {
    TempDir dir;
    HashedFileSpec spec;
    fdesc fd{};
    int status = 0;
    // Missing file, empty path.
    EXPECT_EQ(open_path(fd, dir.str() + "/none", &status), 0);
    EXPECT_EQ(status, -2);
    EXPECT_EQ(DBopen(&fd, nullptr, &status, 0), 0);
    EXPECT_EQ(status, -2);
    // A text file of whole groups' size.
    const auto text = dir.write("text", std::string(3072, 'x'));
    // 3072 bytes are six 512-byte blocks, and the answer is -7 rather than the -16 of the size
    // check: the content is what is refused.
    EXPECT_EQ(open_path(fd, text.string(), &status), 0);
    EXPECT_EQ(status, -7);
    // A header written in the other byte order.
    const std::string swapped = dir.str() + "/swapped";
    write_hashed_file(swapped, spec);
    // An accepted header of this revision starts 0C 01 EF AC; these are the same four bytes
    // reversed.
    patch_file(swapped, 0, {0xAC, 0xEF, 0x01, 0x0C});
    Warnmode = 1;
    EXPECT_EQ(open_path(fd, swapped, &status), 0);
    EXPECT_EQ(status, -7);
    EXPECT_EQ(last_msgno(), 10076);
    // A revision newer than any this system writes.
    const std::string newer = dir.str() + "/newer";
    write_hashed_file(newer, spec);
    // Low byte first, 0D 01 is revision 0x10D, one above 0x10C. Revision 0x20C is larger still and
    // opens, so the limit cannot be a plain comparison of the whole number.
    patch_file(newer, 0, {0x0D, 0x01, 0xEF, 0xAC});
    EXPECT_EQ(open_path(fd, newer, &status), 0);
    EXPECT_EQ(status, -7);
    EXPECT_EQ(last_msgno(), 20424);
    // A file shorter than its header.
    const auto truncated = dir.write("truncated", std::string("\x0C\x01\xEF\xAC", 4));
    EXPECT_EQ(open_path(fd, truncated.string(), &status), 0);
    EXPECT_LT(status, 0);
    // A type-30 header outside a dynamic file's directory.
    HashedFileSpec dyn;
    dyn.type = 30;
    const std::string d = dir.str() + "/dyn";
    write_hashed_file(d, dyn);
    EXPECT_EQ(open_path(fd, d + "/DATA.30", &status), 0);
    EXPECT_EQ(status, -15);
    // A dynamic file's directory without its data file.
    std::filesystem::remove(d + "/DATA.30");
    EXPECT_EQ(open_path(fd, d, &status), 0);
    EXPECT_EQ(status, -2);
    // A dynamic file's directory whose data file is itself a directory.
    const std::string d3 = dir.str() + "/dyn3";
    std::filesystem::create_directories(d3 + "/DATA.30");
    dir.write("dyn3/.Type30", "");
    dir.write("dyn3/OVER.30", "");
    EXPECT_EQ(open_path(fd, d3, &status), 0);
    // Any failure other than -2 will do: the data file's name exists, so it must not be reported
    // as missing.
    EXPECT_LT(status, -2);
    EXPECT_EQ(fd.fd_isopen, 0);
    // A dynamic file whose overflow free chain is not on a block boundary.
    const std::string d2 = dir.str() + "/dyn2";
    write_hashed_file(d2, dyn);
    // The bytes are 0x101, or 257, which is no multiple of 512.
    patch_file(d2 + "/OVER.30", velmora::storage::header_field(3, FH_FREECHAIN)->offset, {0x01, 0x01, 0, 0});
    EXPECT_EQ(open_path(fd, d2, &status), 0);
    EXPECT_EQ(status, -17);
    EXPECT_EQ(last_msgno(), 10079);
    // Transaction-logging flags refuse unless the caller allows them.
    const std::string logged = dir.str() + "/logged";
    write_hashed_file(logged, spec);
    patch_file(logged, 284, {0x01, 0, 0, 0});
    EXPECT_EQ(open_path(fd, logged, &status), 0);
    EXPECT_EQ(status, -10);
    EXPECT_EQ(last_msgno(), 10044);
    // The file is unchanged since the refusal, so the option alone makes the difference.
    ASSERT_EQ(open_path(fd, logged, &status, DBO_LOGGED0), 1);
    release_opened(&fd);
    // An empty list here also shows that none of the refused opens above left an entry behind.
    EXPECT_EQ(DBopenlist, nullptr);
  });
}

TEST(FileOpen, DirectoriesAreDirectoryFilesOrDynamicFiles) {
  in_engine([&] {
    TempDir dir;
    fdesc fd{};
    int status = 0;
    std::filesystem::create_directories(dir.path() / "plain");
    ASSERT_EQ(open_path(fd, dir.str() + "/plain", &status), 1);
    EXPECT_EQ(status, 19);
    EXPECT_EQ(fd.fd_maxkey, 255);
    EXPECT_EQ(DBopenlist, nullptr); // directory files are not on the list
    release_opened(&fd);
    dir.write("both/.Type1", "");
    dir.write("both/.Type30", "");
    // With both markers present .Type1 wins, and the status is 1 rather than the 19 of a directory
    // with no marker.
    ASSERT_EQ(open_path(fd, dir.str() + "/both//", &status), 1);
    EXPECT_EQ(status, 1);
    release_opened(&fd);
    // Trailing separators open the same file as the path without them.
    HashedFileSpec spec;
    spec.type = 30;
    write_hashed_file(dir.str() + "/dyn", spec);
    ASSERT_EQ(open_path(fd, dir.str() + "/dyn///", &status), 1);
    EXPECT_EQ(status, 30);
    EXPECT_EQ(std::string(fd.fd_mf.mf_path), dir.str() + "/dyn/DATA.30");
    ASSERT_NE(fd.fd_over, nullptr);
    EXPECT_EQ(std::string(fd.fd_over->mf_path), dir.str() + "/dyn/OVER.30");
    EXPECT_NE(fd.fd_t30info, nullptr);
    EXPECT_EQ(DBopenlist->on_fd, &fd);
    // A second open of the same file shares its identity and entry.
    fdesc fd2{};
    // The first descriptor must still be open here, since the test is about two live descriptors
    // pointing at one fd_t30info entry.
    ASSERT_EQ(open_path(fd2, dir.str() + "/dyn", &status), 1);
    EXPECT_EQ(fd2.fd_ino, fd.fd_ino);
    EXPECT_EQ(fd2.fd_dev, fd.fd_dev);
    EXPECT_EQ(fd2.fd_t30info, fd.fd_t30info);
    release_opened(&fd2);
    release_opened(&fd);
  });
}

TEST(FileOpen, ARevisionThatOnlyResizingMayOpenNeedsTheSwitch) {
  in_engine([&] {
    TempDir dir;
    HashedFileSpec spec;
    spec.type = 7;
    spec.revision = 0x101;
    const std::string path = dir.str() + "/old7";
    write_hashed_file(path, spec);
    fdesc fd{};
    int status = 0;
    EXPECT_EQ(open_path(fd, path, &status), 0);
    EXPECT_EQ(status, -7);
    EXPECT_EQ(last_msgno(), 20298);
    RSZopen = 1;
    ASSERT_EQ(open_path(fd, path, &status), 1);
    EXPECT_EQ(RSZostat, 1);
    // The switch is global and would also affect later opens, so it is cleared as soon as the open
    // is done.
    RSZopen = 0;
    release_opened(&fd);
  });
}

TEST(FileOpen, AHeaderThatClaimsADirectoryTypeIsRefused) {
  in_engine([&] {
    TempDir dir;
    HashedFileSpec spec;
    // Taken before any open, so that an unchanged count after each refusal proves the file handle
    // was given back.
    const int handles = MFcount;
    // These are the types an open reports for directories; here they stand in the header of an
    // ordinary file. The unsigned char lets the value go into the byte list below without a
    // narrowing error.
    for (unsigned char type : {1, 19}) {
      const std::string path = dir.str() + "/T" + std::to_string(type);
      write_hashed_file(path, spec);
      patch_file(path, velmora::storage::header_field(spec.layout, FH_TYPE)->offset, {type, 0, 0, 0});
      fdesc fd{};
      int status = 0;
      EXPECT_EQ(open_path(fd, path, &status), 0) << "type " << int{type};
      EXPECT_EQ(status, -7);
      EXPECT_EQ(fd.fd_isopen, 0);
      EXPECT_EQ(MFcount, handles);
    }
  });
}

TEST(FileOpen, AResizedGroupWhoseNewPathCannotBeOpenedKeepsNoFollowUp) {
  in_engine([&] {
    TempDir dir;
    HashedFileSpec spec;
    // With a single group, K is sure to be the first item of the group that is read.
    spec.modulus = 1;
    const std::string path = dir.str() + "/F";
    RecordFileWriter w(path, spec);
    // The flag's bit number counts from the upper half of the word, hence the 16.
    w.add("K", "value", 1u << (16 + DBF_RESIZED)); // the first item carries the resize flag
    w.write();
    const std::string moved = dir.str() + "/gone";
    patch_file(path, velmora::storage::header_field(spec.layout, FH_RESIZE_PATH)->offset,
               std::vector<unsigned char>(moved.begin(), moved.end()));
    fdesc fd{};
    int status = 0;
    ASSERT_EQ(open_path(fd, path, &status), 1);
    // The second round repeats the read on the same descriptor, so anything left over from the
    // first failed follow-up, a latch included, would show.
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(read_record(fd, "K", &status), "");
      EXPECT_EQ(status, 7);
      EXPECT_EQ(fd.fd_resized, nullptr) << "a follow-up that did not open is not kept";
      EXPECT_EQ(DBlatchcnt, 0);
    }
    DBclose(&fd);
    EXPECT_EQ(fd.fd_isopen, 0);
  });
}
