// Assigning character maps to files: the header record of hashed and
// dynamic files, the ".kqnlsmap" record of directory files, and the
// refusals (unknown map, map that does not round-trip, missing file).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine_account.h"
#include "nls_map_support.h"
#include "temp_dir.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/errors.h"
#include "velmora/filecreate.h"

namespace {

using namespace nls_test;
using velmora::test::TempDir;

// Assigns maps to files through NLSfilemap and then looks at the result from outside, by opening
// the file again or reading the record in the directory. This function hides the messages printed
// during the call and passes on its return value, 0 for success and -1 for a refusal. The fixture
// first writes and attaches a LATIN1 map, and the pointers and checksum it looks up are what
// opened files are compared with. Each test runs its body inside rt_engine::in_engine.
int filemap(const std::string &file, const std::string &map) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int rc =
      NLSfilemap(static_cast<int>(file.size()), file.data(), static_cast<int>(map.size()), map.data());
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  return rc;
}

// The map name and checksum a descriptor gets when the file is opened.
struct Opened {
  std::string name;
  uint32_t id = 0;
  void *in = nullptr;
  // Opens the file, copies the map fields and closes it again, so the object holds no open file. A
  // failed open, shown by a result of 0, is reported with ADD_FAILURE because the ASSERT macros
  // cannot be used in a constructor; the fields then keep their empty defaults.
  explicit Opened(const std::string &path) {
    fdesc fd{};
    int st = 0;
    // The path is passed in memory from KQmalloc. It is freed here only when the open fails; after
    // a successful open it is left with the descriptor.
    char *p = static_cast<char *>(KQmalloc(path.size() + 1));
    std::memcpy(p, path.c_str(), path.size() + 1);
    if (DBopen(&fd, p, &st, DBO_NO_INDEXES) == 0) {
      KQfree(p);
      ADD_FAILURE() << path << " status " << st;
      return;
    }
    // The name is copied before DBclose so that it does not depend on the descriptor. A null name
    // becomes an empty string, which is how a file without a map record shows up in the tests.
    name = fd.fd_mapname != nullptr ? fd.fd_mapname : "";
    id = fd.fd_mapid;
    in = fd.fd_mapin;
    DBclose(&fd);
  }
};

// LATIN1 loaded from a map file and NLS on, for the life of the fixture.
class NlsFileMap : public testing::Test {
protected:
  // The order is fixed: the tables are built and written to a file, the file is read into image_,
  // the image is attached, and only then can LATIN1 be found by name.
  void SetUp() override {
    build_latin1(in_, out_);
    const std::string path = dir_.str() + "/LATIN1";
    ASSERT_EQ(NLSwritemap(in_.m.table, out_.m.table, static_cast<int>(path.size()), path.data(), 0, ""), 0);
    std::string err;
    ASSERT_TRUE(velmora::nls_read_map_file(path, image_, err)) << err;
    // The image holds a single map, which starts at its first byte.
    const uint32_t at = 0;
    velmora::nls_attach_map_area(image_.data(), std::span<const uint32_t>(&at, 1));
    ASSERT_EQ(NLSfindmap(6, "LATIN1", &map_in_, &map_out_, &sum_), 0);
    saved_on_ = NLSon;
    saved_else_ = NLSopenelse;
    NLSon = 1;
    NLSopenelse = 1;
  }
  // The map area is detached here because image_, which holds its bytes, is destroyed with the
  // fixture right after.
  void TearDown() override {
    NLSon = saved_on_;
    NLSopenelse = saved_else_;
    velmora::nls_attach_map_area(nullptr, {});
  }
  TempDir dir_;
  Table in_, out_;
  std::vector<unsigned char> image_;
  void *map_in_ = nullptr, *map_out_ = nullptr;
  uint32_t sum_ = 0;
  int saved_on_ = 0, saved_else_ = 0;
};

TEST_F(NlsFileMap, HeaderRecordsOfHashedAndDynamicFiles) {
  rt_engine::in_engine([&] {
    // A file with the map NONE has the id 0, so a checksum of 0 would make the two cases look
    // alike.
    ASSERT_NE(sum_, 0u);
    for (int type : {2, 18, 30}) {
      const std::string path = dir_.str() + "/F" + std::to_string(type);
      ASSERT_EQ(do_mkdb(path.c_str(), type, 3, 0, 2, 20, 50, 80, 1628, 0, "1", 0, 0644, 0), 0) << type;
      // The text in parentheses is not part of the stored name: the descriptor below reports just
      // LATIN1.
      ASSERT_EQ(filemap(path, "LATIN1(ISO 8859-1)"), 0) << type;
      Opened o(path);
      EXPECT_EQ(o.name, "LATIN1") << type;
      EXPECT_EQ(o.id, sum_) << type;
      // The same address as in the fixture shows that the open file uses the attached map itself.
      EXPECT_EQ(o.in, map_in_) << type;

      // NONE is itself recorded, by name, with id 0 and no map, unlike DEFAULT below, which leaves
      // no name at all.
      ASSERT_EQ(filemap(path, "NONE"), 0) << type;
      Opened none(path);
      EXPECT_EQ(none.name, "NONE") << type;
      EXPECT_EQ(none.id, 0u) << type;
      EXPECT_EQ(none.in, nullptr) << type;

      // The default empties the record: the descriptor names no map and
      // the file takes the default file map (none is configured here).
      ASSERT_EQ(filemap(path, "DEFAULT"), 0) << type;
      NLSopenelse = 0; // no map is configured for new files here
      Opened def(path);
      // The file was opened and closed by the constructor above, so the switch can go back on at
      // once for the next type.
      NLSopenelse = 1;
      EXPECT_EQ(def.name, "") << type;
      EXPECT_EQ(def.id, 0u) << type;
    }
  });
}

TEST_F(NlsFileMap, DirectoryRecordsAreWrittenAndRemoved) {
  rt_engine::in_engine([&] {
    const std::string path = dir_.str() + "/DIRF";
    ASSERT_EQ(do_mkdb(path.c_str(), 19, 1, 0, 1, 20, 50, 80, 0, 0, "1", 0, 0755, 0), 0);
    const std::string record = path + "/.kqnlsmap";
    ASSERT_EQ(filemap(path, "LATIN1"), 0);
    // The record is the map name, a newline and the checksum in decimal, with no newline at the
    // end.
    EXPECT_EQ(TempDir::read(record), "LATIN1\n" + std::to_string(sum_));
    struct stat st {};
    ASSERT_EQ(stat(record.c_str(), &st), 0);
    // Other users must not be able to write the record.
    EXPECT_EQ(st.st_mode & S_IWOTH, 0u);
    char *name = nullptr;
    void *mi = nullptr, *mo = nullptr;
    uint32_t id = 0;
    // The last message number is kept to show later that reading the record raised no warning
    // about its checksum.
    const int before = velmora::last_message_number();
    ASSERT_EQ(NLSgetdirmap(path.c_str(), &name, &mi, &mo, &id), 0);
    EXPECT_STREQ(name, "LATIN1");
    // NLSgetdirmap hands over the name as allocated memory, which the caller has to free.
    KQfree(name);
    EXPECT_EQ(mi, map_in_);
    EXPECT_EQ(id, sum_);
    EXPECT_EQ(velmora::last_message_number(), before); // the checksum agrees
    EXPECT_EQ(Opened(path).name, "LATIN1");

    ASSERT_EQ(filemap(path, "NONE"), 0);
    EXPECT_EQ(TempDir::read(record), "NONE\n0");
    ASSERT_EQ(filemap(path, "DEFAULT"), 0);
    // DEFAULT removes the record file instead of writing an empty one, and asking for it again
    // when there is none still succeeds.
    EXPECT_FALSE(std::filesystem::exists(record));
    ASSERT_EQ(filemap(path, "DEFAULT"), 0); // no record to remove
  });
}

TEST_F(NlsFileMap, RefusalsLeaveTheRecordAlone) {
  rt_engine::in_engine([&] {
    const std::string hashed = dir_.str() + "/H";
    ASSERT_EQ(do_mkdb(hashed.c_str(), 2, 3, 0, 2, 20, 50, 80, 1628, 0, "1", 0, 0644, 0), 0);
    // A good map is assigned first, so that a refused call that touched the record would show in
    // the last checks.
    ASSERT_EQ(filemap(hashed, "LATIN1"), 0);
    struct Case {
      std::string file, map;
      // 0 stands for a refusal without a message; the loop then expects the last message number to
      // stay as it was.
      int message;
    } cases[] = {
        {hashed, "NOSUCHMAP", 47000},
        {hashed, "UTF8", 47022}, // marks kept: no round trip
        {dir_.str() + "/MISSING", "LATIN1", 0},
    };
    for (const Case &c : cases) {
      const int before = velmora::last_message_number();
      EXPECT_EQ(filemap(c.file, c.map), -1) << c.map;
      if (c.message != 0) {
        EXPECT_EQ(velmora::last_message_number(), c.message) << c.map;
      } else {
        EXPECT_EQ(velmora::last_message_number(), before) << c.file;
      }
    }
    // Opened only after all the refusals, so one look covers the attempts on this file: name and
    // checksum are still those of LATIN1.
    Opened o(hashed);
    EXPECT_EQ(o.name, "LATIN1");
    EXPECT_EQ(o.id, sum_);
  });
}

} // namespace
