// Information attached at open: the secondary indexes of "INDEX.MAP" (chain
// order, the index directory beside a qualified path, a missing map, a
// read-only index of a writable file), the statistics block, the secure
// flag, the type-41 guard and the replication words.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "open_read_support.h"
#include "velmora/dbclose.h"
#include "velmora/fileheader.h"
#include "velmora/idxdesc.h"
#include "velmora/nlstext.h"

using namespace velmora::test;
using velmora::storage::header_field;

namespace {

void patch_number(const std::string &path, int layout, int n, std::uint64_t v) {
  const auto f = header_field(layout, n);
  ASSERT_TRUE(f && f->present()) << n;
  std::vector<unsigned char> b(static_cast<std::size_t>(f->size));
  for (std::size_t i = 0; i < b.size(); ++i)
    b[i] = static_cast<unsigned char>(v >> (8 * i));
  patch_file(path, f->offset, b);
}

void patch_text(const std::string &path, int layout, int n, const std::string &s) {
  const auto f = header_field(layout, n);
  ASSERT_TRUE(f && f->present()) << n;
  std::vector<unsigned char> b(static_cast<std::size_t>(f->size), 0);
  std::memcpy(b.data(), s.data(), s.size());
  patch_file(path, f->offset, b);
}

// One "INDEX.MAP" entry.
std::string map_entry(const std::string &file, const std::string &name, char kind, const std::string &dict) {
  std::string e(10, '\0');
  std::memcpy(e.data(), file.data(), file.size());
  e += static_cast<char>(name.size() + 1);
  e += name + '\0';
  e += kind;
  e += std::string("\x01\x02\x03\x04", 4);
  const std::size_t m = dict.size() + 1;
  e += static_cast<char>(m & 0xFF);
  e += static_cast<char>(m >> 8);
  e += dict + '\0';
  return e;
}

} // namespace

TEST(OpenInfo, IndexMapEntriesBecomeTheIndexChainNewestFirst) {
  in_engine([] {
    TempDir dir;
    const std::string data = dir.str() + "/DATA";
    write_hashed_file(data, HashedFileSpec{});
    std::filesystem::create_directories(dir.str() + "/I_DATA");
    std::string map;
    for (const char *n : {"IDX1", "IDX2", "IDX3"}) {
      write_hashed_file(dir.str() + "/I_DATA/" + n, HashedFileSpec{});
      map += map_entry(n, std::string("NAME_") + n, 'D', std::string("D\xFE") + "1");
    }
    std::ofstream(dir.str() + "/I_DATA/INDEX.MAP", std::ios::binary) << map;
    // The index directory is named relative to the data file.
    patch_text(data, 3, 85, "./I_DATA");
    patch_number(data, 3, FH_FLAGS, 0x1234);

    fdesc fd{};
    int st = 0;
    ASSERT_TRUE(open_path(fd, data, &st));
    std::vector<std::string> chain;
    for (idxdesc *ix = fd.fd_indexes; ix != nullptr; ix = ix->ix_next) {
      chain.push_back(ix->ix_file);
      EXPECT_EQ(ix->ix_fd.fd_isopen, 1);
      EXPECT_EQ(ix->ix_namelen, 9);
      EXPECT_EQ(ix->ix_dictlen, 3);
      EXPECT_EQ(ix->ix_flags[3], 4);
    }
    EXPECT_EQ(chain, (std::vector<std::string>{"IDX3", "IDX2", "IDX1"}));
    ASSERT_NE(fd.fd_indexes, nullptr);
    EXPECT_STREQ(fd.fd_indexes->ix_name, "NAME_IDX3");
    EXPECT_EQ(fd.fd_idxflags, 0x1234u);
    DBclose(&fd);
    EXPECT_EQ(fd.fd_indexes, nullptr);

    // Opened by a bare name from another folder, the index directory is
    // taken relative to the current folder: no map there, no indexes.
    const std::string other = dir.str() + "/elsewhere";
    std::filesystem::create_directories(other);
    std::filesystem::copy_file(data, other + "/DATA");
    ASSERT_EQ(chdir(other.c_str()), 0);
    const int before = velmora::last_message_number();
    ASSERT_TRUE(open_path(fd, "DATA", &st));
    EXPECT_EQ(fd.fd_indexes, nullptr);
    EXPECT_EQ(velmora::last_message_number(), before);
    DBclose(&fd);

    // A read-only index of a writable data file fails the open (the
    // superuser may write any file, so it cannot be shown as one).
    if (geteuid() != 0) {
      ASSERT_EQ(chmod((dir.str() + "/I_DATA/IDX2").c_str(), 0444), 0);
      ASSERT_FALSE(open_path(fd, data, &st));
      EXPECT_EQ(st, -13);
      EXPECT_EQ(velmora::last_message_number(), 31004);
      EXPECT_EQ(fd.fd_isopen, 0);
    }
    // An entry naming an index file that does not exist fails the open.
    std::filesystem::remove(dir.str() + "/I_DATA/IDX1");
    ASSERT_FALSE(open_path(fd, data, &st));
    EXPECT_EQ(st, -13);
    EXPECT_EQ(velmora::last_message_number(), 31004);
    EXPECT_EQ(fd.fd_isopen, 0);
    EXPECT_EQ(fd.fd_indexes, nullptr);
    // Flag 64 leaves the indexes alone.
    ASSERT_TRUE(open_path(fd, data, &st, DBO_NO_INDEXES));
    EXPECT_EQ(fd.fd_indexes, nullptr);
    DBclose(&fd);
  });
}

TEST(OpenInfo, StatisticsSecureFlagType41AndReplicationWords) {
  in_engine([] {
    TempDir dir;
    const int layout = 3;
    // The statistics switch makes a block whose open count reaches the
    // header at the close.
    const std::string s = dir.str() + "/S";
    write_hashed_file(s, HashedFileSpec{});
    patch_number(s, layout, FH_STATS_SWITCH, 1);
    const std::uint32_t opens = velmora::ms_word(DBshmseg, MS_OPENS_WITH_STATS);
    fdesc fd{};
    int st = 0;
    ASSERT_TRUE(open_path(fd, s, &st));
    ASSERT_NE(fd.fd_stats, nullptr);
    EXPECT_EQ(fd.fd_stats->fs_count[17], 1u);
    EXPECT_EQ(velmora::ms_word(DBshmseg, MS_OPENS_WITH_STATS), opens + 1);
    DBclose(&fd);
    const auto f29 = header_field(layout, FH_STATS);
    const auto words = read_file_range(s, f29->offset + 4 * 17, 4);
    EXPECT_EQ(velmora::storage::load_le32(words.data()), 1u);

    // A secure file opens read-only; replication words come from fields 92
    // and 93.
    const std::string r = dir.str() + "/R";
    write_hashed_file(r, HashedFileSpec{});
    patch_number(r, layout, FH_SECURE, 1);
    patch_number(r, layout, 92, 5);
    patch_number(r, layout, 93, 77);
    ASSERT_TRUE(open_path(fd, r, &st));
    EXPECT_EQ(fd.fd_mf.mf_mode & MF_WRITE, 0);
    EXPECT_EQ(fd.fd_replid, 77u);
    EXPECT_EQ((fd.fd_replflags >> 28) & 7u, 5u);
    EXPECT_EQ(fd.fd_scanlatch, 0x10000u);
    DBclose(&fd);

    // Type 41 opens only when the caller allows it.
    const std::string t = dir.str() + "/T";
    write_hashed_file(t, HashedFileSpec{});
    patch_number(t, layout, FH_TYPE, 41);
    EXPECT_FALSE(open_path(fd, t, &st));
    EXPECT_EQ(st, -11);
    EXPECT_EQ(velmora::last_message_number(), 950112);
    ASSERT_TRUE(open_path(fd, t, &st, DBO_ALLOW_T41));
    DBclose(&fd);
  });
}

TEST(OpenInfo, NlsMapAndCollationLocale) {
  in_engine([] {
    TempDir dir;
    const std::string f = dir.str() + "/N";
    write_hashed_file(f, HashedFileSpec{});
    patch_text(f, 3, FH_MAPNAME, "NOSUCHMAP");
    fdesc fd{};
    int st = 0;
    struct Restore {
      int nls = NLSon, openelse = NLSopenelse;
      ~Restore() {
        NLSon = nls;
        NLSopenelse = openelse;
      }
    } restore;
    NLSon = 1;
    // A map that cannot be found fails the open only when NLSopenelse asks.
    NLSopenelse = 1;
    EXPECT_FALSE(open_path(fd, f, &st));
    EXPECT_EQ(st, -10);
    EXPECT_EQ(velmora::last_message_number(), 47000);
    NLSopenelse = 0;
    ASSERT_TRUE(open_path(fd, f, &st));
    ASSERT_NE(fd.fd_mapname, nullptr);
    EXPECT_STREQ(fd.fd_mapname, "NOSUCHMAP");
    EXPECT_EQ(fd.fd_mapin, nullptr);
    DBclose(&fd);
    NLSon = 0;

    // A B-tree file naming a collation locale while locales are off: the
    // open warns and goes on without it; "NONE" is kept as it is.
    for (const char *name : {"de_DE", "NONE"}) {
      SCOPED_TRACE(name);
      const std::string b = dir.str() + "/B" + name;
      HashedFileSpec spec;
      spec.separation = 16; // a B-tree file's groups hold whole nodes
      write_hashed_file(b, spec);
      patch_number(b, 3, FH_TYPE, 25);
      patch_number(b, 3, FH_SORTMAP_FLAG, 1);
      patch_text(b, 3, FH_SORTMAP, name);
      const int before = velmora::last_message_number();
      ASSERT_TRUE(open_path(fd, b, &st));
      ASSERT_NE(fd.fd_collname, nullptr);
      EXPECT_STREQ(fd.fd_collname, name);
      if (std::string(name) == "NONE") {
        EXPECT_EQ(fd.fd_coll, 1u);
        EXPECT_EQ(velmora::last_message_number(), before);
      } else {
        EXPECT_EQ(fd.fd_coll, 0u);
        EXPECT_EQ(velmora::last_message_number(), 20426);
      }
      DBclose(&fd);
    }
  });
}
