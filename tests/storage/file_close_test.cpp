// Closing descriptors: a shared descriptor only loses a holder until its
// last close, which releases the handles, buffers, owned strings and the
// open-list node and writes the statistics into the header; an XML
// document's descriptor is left closed; a reopen follows a dynamic file's
// directory and a replaced file.
#include <dirent.h>

#include <filesystem>

#include "open_read_support.h"
#include "velmora/dbclose.h"
#include "velmora/fileheader.h"
#include "velmora/kqmsg.h"

using namespace velmora::test;

namespace {

// Open handles of this process on a path.
int handles_on(const std::string &path) {
  int n = 0;
  const auto want = std::filesystem::canonical(path);
  for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target == want) ++n;
  }
  return n;
}

} // namespace

TEST(FileClose, ASharedDescriptorIsReleasedOnlyByItsLastClose) {
  in_engine([] {
    TempDir dir;
    const std::string path = dir.str() + "/F";
    RecordFileWriter w(path, HashedFileSpec{});
    w.add("A", "alpha");
    w.write();
    fdesc fd{};
    int st = 0;
    ASSERT_TRUE(open_path(fd, path, &st));
    ++fd.fd_opencount; // a second holder
    DBclose(&fd);
    EXPECT_EQ(fd.fd_isopen, 1);
    EXPECT_EQ(fd.fd_opencount, 1);
    EXPECT_NE(velmora::storage::openlist_find(&fd), nullptr);
    EXPECT_EQ(read_record(fd, "A", &st), "alpha");
    EXPECT_EQ(st, 0);
    EXPECT_EQ(handles_on(path), 1);

    DBclose(&fd);
    EXPECT_EQ(fd.fd_isopen, 0);
    EXPECT_EQ(fd.fd_opencount, 0);
    EXPECT_EQ(velmora::storage::openlist_find(&fd), nullptr);
    EXPECT_EQ(fd.fd_mf.mf_path, nullptr);
    EXPECT_EQ(fd.fd_grpbuf, nullptr);
    EXPECT_EQ(handles_on(path), 0);
    // A descriptor that is not open: nothing happens.
    DBclose(&fd);
    EXPECT_EQ(fd.fd_isopen, 0);
  });
}

TEST(FileClose, TheStatisticsBlockIsAddedToTheHeaderExceptTheSwitch) {
  in_engine([] {
    TempDir dir;
    for (int layout : {1, 3, 5}) {
      SCOPED_TRACE(layout);
      HashedFileSpec spec;
      spec.layout = layout;
      const std::string path = dir.str() + "/S" + std::to_string(layout);
      write_hashed_file(path, spec);
      const auto f = velmora::storage::header_field(layout, FH_STATS);
      ASSERT_TRUE(f && f->present());
      std::vector<unsigned char> before(72);
      for (int i = 0; i < 18; ++i)
        velmora::storage::store_le32(before.data() + 4 * i, 100u + static_cast<unsigned>(i));
      patch_file(path, f->offset, before);

      fdesc fd{};
      int st = 0;
      ASSERT_TRUE(open_path(fd, path, &st));
      if (fd.fd_stats == nullptr) // the open made one when the file's switch is on
        fd.fd_stats = static_cast<DBfilestats *>(KQmalloc(sizeof(DBfilestats)));
      for (auto &c : fd.fd_stats->fs_count)
        c = 1;
      DBclose(&fd);
      EXPECT_EQ(fd.fd_stats, nullptr);
      const auto after = read_file_range(path, f->offset, 72);
      for (int i = 0; i < 18; ++i)
        EXPECT_EQ(velmora::storage::load_le32(after.data() + 4 * i), 100u + i + (i == 14 ? 0u : 1u)) << i;
    }
  });
}

TEST(FileClose, AnXmlDocumentDescriptorIsLeftClosedWithoutItsHandle) {
  fdesc fd{};
  int document = 0;
  fd.fd_xml = 1;
  fd.fd_xmlhandle = &document;
  fd.fd_isopen = 1;
  fd.fd_opencount = 1;
  fd.fd_mf.mf_path = kq_path("XMLDATA:map,doc");
  DBclose(&fd);
  EXPECT_EQ(fd.fd_isopen, 0);
  EXPECT_EQ(fd.fd_xmlhandle, nullptr);
  EXPECT_EQ(fd.fd_mf.mf_path, nullptr);
  EXPECT_EQ(velmora::fdesc_open_flag(&fd), false);
}

TEST(FileClose, ReopenFollowsADynamicFileAndAReplacedFile) {
  in_engine([] {
    TempDir dir;
    // A dynamic file reopens as its directory, keeping count and VOC name.
    HashedFileSpec dyn;
    dyn.type = 30;
    const std::string dpath = dir.str() + "/D";
    RecordFileWriter w(dpath, dyn);
    w.add("K", "kept");
    w.write();
    fdesc fd{};
    int st = 0;
    ASSERT_TRUE(open_path(fd, dpath, &st));
    fd.fd_opencount = 2;
    fd.fd_vocname = kq_path("DYN");
    ASSERT_EQ(DBreopen(&fd, &st, 0), 1);
    EXPECT_EQ(fd.fd_type, 30);
    EXPECT_EQ(fd.fd_opencount, 2);
    ASSERT_NE(fd.fd_vocname, nullptr);
    EXPECT_STREQ(fd.fd_vocname, "DYN");
    EXPECT_EQ(read_record(fd, "K", &st), "kept");
    fd.fd_opencount = 1;
    DBclose(&fd);

    // A file replaced by one that records this file's stamp is followed
    // when the handle is made ready again.
    HashedFileSpec spec;
    spec.ctime = 1000;
    const std::string path = dir.str() + "/R";
    write_hashed_file(path, spec);
    ASSERT_TRUE(open_path(fd, path, &st, DBO_KEEP_MANAGED));
    MFclose(&fd.fd_mf);
    std::filesystem::remove(path);
    spec.ctime = 2000;
    spec.replaced = 1000;
    {
      RecordFileWriter r(path, spec);
      r.add("NEW", "replacement");
      r.write();
    }
    EXPECT_EQ(MFcheck(&fd.fd_mf), 0);
    EXPECT_EQ(fd.fd_isopen, 1);
    EXPECT_EQ(read_record(fd, "NEW", &st), "replacement");
    DBclose(&fd);

    // Reopening a descriptor that is not open is refused.
    EXPECT_EQ(DBreopen(&fd, &st, 0), 0);
    EXPECT_EQ(velmora::last_message_number(), 20000);
  });
}
