// The record probe: existence in the status word for hashed, dynamic and
// directory files, the same file names as the read, refused IDs.
#include <filesystem>
#include <fstream>

#include "open_read_support.h"
#include "velmora/dbwrite.h"
#include "velmora/dirfile.h"

using namespace velmora::test;
using velmora::storage::release_opened;

namespace {

int probe(fdesc &fd, const std::string &id, STR *result = nullptr) {
  int status = -1;
  STR r = DBprobe(&fd, key(id), &status);
  if (result != nullptr) *result = r;
  KQfree(r.data);
  return status;
}

int put(fdesc &fd, const std::string &k, const std::string &v) {
  int status = 0;
  STR rec{static_cast<int32_t>(v.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(v.data()))};
  return DBwrite(&fd, key(k), rec, 0, &status);
}

} // namespace

TEST(RecordProbe, AnswersLikeTheReadForEveryFileKind) {
  in_engine([&] {
    allow_marks_in_ids(); // the random ids hold marks
    TempDir dir;
    struct Kind {
      int type;
      std::string name;
    } kinds[] = {{2, "H"}, {30, "Y"}, {19, "D19"}, {1, "D1"}};
    for (const auto &k : kinds) {
      const std::string path = dir.str() + "/" + k.name;
      if (k.type == 1 || k.type == 19) {
        std::filesystem::create_directory(path);
        if (k.type == 1) std::ofstream(path + "/.Type1").flush();
      } else {
        HashedFileSpec spec;
        spec.type = k.type;
        spec.modulus = 3;
        RecordFileWriter(path, spec).write();
      }
      fdesc fd{};
      int status = 0;
      ASSERT_EQ(open_path(fd, path, &status), 1) << k.name;
      const std::string ids[] = {"A", "a/b", "..", ".", std::string("c\x01:", 3), "x\xFDy"};
      for (const auto &id : ids)
        ASSERT_EQ(put(fd, id, "rec"), 0) << k.name << " " << id;
      for (const auto &id : ids) {
        STR r{-1, nullptr};
        EXPECT_EQ(probe(fd, id, &r), 0) << k.name << " " << id;
        EXPECT_EQ(r.length, 0);
        EXPECT_EQ(read_record(fd, id, &status), "rec");
        EXPECT_EQ(status, 0);
      }
      EXPECT_EQ(probe(fd, "missing"), 1) << k.name;
      EXPECT_EQ(probe(fd, "../" + k.name), 1) << k.name;
      // IDs no record can have.
      last_msgno();
      EXPECT_EQ(probe(fd, ""), 1);
      EXPECT_EQ(last_msgno(), 30008);
      EXPECT_EQ(probe(fd, std::string("a\xFF", 2)), 1);
      EXPECT_EQ(last_msgno(), 30008);
      // A deleted record is gone for the probe as for the read.
      ASSERT_EQ(DBdelete(&fd, key("A"), 0), 0);
      EXPECT_EQ(probe(fd, "A"), 1) << k.name;
      if (k.type == 19 && ::geteuid() != 0) {
        // A record file the process cannot read probes as absent.
        ::chmod((path + "/a%Sb").c_str(), 0);
        EXPECT_EQ(probe(fd, "a/b"), 1);
      }
      if (k.type == 30) DBt30_unshare(&fd);
      release_opened(&fd);
    }
  });
}
