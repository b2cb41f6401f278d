// The replication words of a file's header as the daemons set and read
// them, the updates of a file so marked reaching the ring in order, and the
// settings of "kqdr.config".
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "attached_engine.h"
#include "hashed_file_builder.h"
#include "temp_dir.h"
#include "velmora/dbread.h"
#include "velmora/dbclose.h"
#include "velmora/dbwrite.h"
#include "velmora/le_coding.h"
#include "velmora/mainseg.h"
#include "velmora/replication.h"
#include "velmora/service.h"

namespace {

using velmora::test::AttachedEngine;

STR view(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

// Returns the path it was given, so that a file can be made inside the call that uses it.
std::string hashed_file(const std::string &path, uint32_t revision = 0) {
  velmora::test::HashedFileSpec spec;
  spec.type = 2;
  spec.modulus = 3;
  spec.revision = revision;
  velmora::test::write_hashed_file(path, spec);
  return path;
}

TEST(ReplicationFiles, HeaderWordsMarkAFileWhoseUpdatesReachTheRing) {
  AttachedEngine engine("QDRMODE 1\nQDRBLKS 10\n");
  ASSERT_TRUE(engine.ok());
  velmora::test::TempDir dir;
  const std::string f = hashed_file(dir.str() + "/F");
  // Starting at -1 shows that the zeros below were stored by the call.
  int flags = -1, number = -1;
  ASSERT_EQ(QDRget_header_info(f.c_str(), &flags, &number), 0);
  EXPECT_EQ(flags, 0);
  EXPECT_EQ(number, 0);
  ASSERT_EQ(QDRset_header_info(f.c_str(), 3, 42), 0);
  ASSERT_EQ(QDRget_header_info(f.c_str(), &flags, &number), 0);
  EXPECT_EQ(flags, 3);
  EXPECT_EQ(number, 42);

  // Files without the words.
  std::filesystem::create_directory(dir.str() + "/D");
  EXPECT_EQ(QDRget_header_info((dir.str() + "/D").c_str(), &flags, &number), -3);
  // Each failure has its own code: -1 for a null path, -2 for a missing file, -3 for a folder and
  // -5 for this older revision.
  EXPECT_EQ(QDRget_header_info(hashed_file(dir.str() + "/OLD", 0x109).c_str(), &flags, &number), -5);
  EXPECT_EQ(QDRget_header_info((dir.str() + "/NONE").c_str(), &flags, &number), -2);
  EXPECT_EQ(QDRset_header_info(nullptr, 1, 1), -1);

  // The file's writes and deletes, in order, as the draining process reads
  // them (replication process 1 ready).
  velmora::ms_set_word(DBshmseg, MS_REPL_STATE, 1);
  ASSERT_EQ(QDRset_header_info(f.c_str(), 1, 42), 0); // replicated, not secure
  int status = 0;
  fdesc *fd = QDRopen(f.c_str(), 0, &status);
  ASSERT_NE(fd, nullptr) << status;
  // This bit in the open file's flags shows that QDRopen took the marking over from the header.
  EXPECT_NE(fd->fd_replflags & 0x10000000u, 0u);
  ASSERT_EQ(DBwrite(fd, view("A"), view("alpha"), 0, &status), 0);
  ASSERT_EQ(DBwrite(fd, view("B"), view("beta"), 0, &status), 0);
  DBdelete(fd, view("A"), 0);
  DBclose(fd);
  // Closing does not release the descriptor itself, which QDRopen handed to the caller.
  KQfree(fd);
  std::string seen;
  unsigned char rec[QDR_RECORD_MAX];
  // Any result but 1 ends the loop; an empty ring gives -1.
  while (QDRread_data(rec) == 1) {
    const uint32_t n = velmora::load_le32(rec + QDR_COUNT);
    seen += std::to_string(velmora::load_le16(rec + QDR_OP)) + "/" +
            std::to_string(velmora::load_le32(rec + QDR_FILE)) + ":" +
            std::string(reinterpret_cast<char *>(rec + QDR_DATA), n);
    // A write has its data after the key: a 4-byte length, then the bytes. For key A, n is 1, so
    // the length 5 stands at QDR_DATA + 1 and "alpha" starts at QDR_DATA + 5. A delete has the key
    // alone.
    if (velmora::load_le16(rec + QDR_OP) == QDR_OP_WRITE)
      seen += "=" + std::string(reinterpret_cast<char *>(rec + QDR_DATA + 4 + n),
                                velmora::load_le32(rec + QDR_DATA + n));
    seen += " ";
  }
  EXPECT_EQ(seen, "4/42:A=alpha 4/42:B=beta 5/42:A ");
}

TEST(ReplicationFiles, SettingsAreFoundByTheirWholeName) {
  AttachedEngine engine;
  ASSERT_TRUE(engine.ok());
  // MODEX stands first, so a search by prefix would answer "1" for MODE. The next line shows that
  // leading blanks are skipped, that a value ends at its first blank ("fast") and that the first
  // of two equal names wins.
  engine.home().write_home_file("kqdr.config", "MODEX = 1\n  MODE=fast lane\nMODE = slow\nEMPTY =\n");
  STR v{};
  ASSERT_EQ(QDRread_config("MODE", &v), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(v.data), v.length), "fast");
  // The value's bytes belong to the caller after a successful call.
  KQfree(v.data);
  ASSERT_EQ(QDRread_config("MODEX", &v), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(v.data), v.length), "1");
  KQfree(v.data);
  // A name without a value fails like an unknown one and leaves a length of 0, so the result of
  // the earlier call does not linger.
  EXPECT_EQ(QDRread_config("EMPTY", &v), -1);
  EXPECT_EQ(v.length, 0);
  EXPECT_EQ(QDRread_config("MOD", &v), -1);
}

} // namespace
