// The check-and-repair library on files of the independent file writer:
// the parts and the header copy of every layout, the position helpers, the
// group walk's record counts and block map (overflow, large records, two
// chains into one block, chains that loop), the block repairs, and the
// dump and log files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hashed_file_builder.h"
#include "temp_dir.h"
#include "velmora/fileheader.h"
#include "velmora/fixtool.h"
#include "velmora/le_coding.h"

namespace fs = std::filesystem;
namespace fx = velmora::fixtool;
using namespace velmora::test;

namespace {

// Opens a file and reads its header; closes everything at the end.
class Opened {
public:
  // Each step runs only when the one before it succeeded: after a failed open header_rc stays -1,
  // so no descriptor is described from a header that was never read. The 255 is the longest key
  // the descriptor allows.
  Opened(const std::string &dir, const std::string &name, int fix = 0) {
    open_rc = fixtool_OpenFile(name.c_str(), dir.c_str(), fix);
    if (open_rc == FIXTOOL_OK) header_rc = fixtool_ReadHeader();
    if (header_rc == FIXTOOL_OK) fx::describe_from_header(255);
  }
  // Runs however far the constructor got, so the three calls also meet a file that was refused.
  // The library's calls take no handle and share one state, so one Opened has to end before the
  // next begins.
  ~Opened() {
    fixtool_CloseDescriptor();
    fixtool_FreeBuffers();
    fixtool_CloseFile();
  }
  int open_rc = -1, header_rc = -1;
};

// Reads the file from disk anew on each call, so two results compared show what was written in
// between.
std::vector<unsigned char> bytes_of(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

// The map has one character per block in block order: '.' for a block the walk never reached, 'p'
// for a primary block, 'o' for an overflow block and 'm' for one that more than one chain led
// into.
struct Walked {
  std::int64_t records = 0;
  int loops = 0;
  std::string map;
};

// Walks every group with fixtool_StartGroup and fixtool_NextItem.
Walked walk_all() {
  Walked r;
  const std::int64_t m = fx::modulus();
  for (std::int64_t g = 1; g <= m; ++g) {
    // The walk enters the next group by itself; a group is started only
    // where it did not.
    if (fx::walk().group != g && fixtool_StartGroup(g, 1) != FIXTOOL_OK) continue;
    // The bound ends the test even if a chain that runs in a circle is not reported.
    for (int steps = 0; steps < 100000; ++steps) {
      const int rc = fixtool_NextItem();
      // A reported loop is counted and the stepping goes on; a code that is neither this nor
      // FIXTOOL_OK leaves the group.
      if (rc == FIXTOOL_LOOP) ++r.loops;
      else if (rc != FIXTOOL_OK) break;
      // The walk has moved on by itself. When it stands in group g + 1, the outer loop finds it
      // there and does not start that group a second time.
      if (fx::walk().group != g) break;
    }
  }
  // The library keeps this total across groups, so it is read once, after the last of them.
  r.records = fx::walk().records;
  for (unsigned char b : fx::block_map())
    r.map += b == 0 ? '.' : static_cast<char>(b);
  return r;
}

std::string key_of(int i) {
  return "K" + std::to_string(i);
}

// A file of n records of 60 bytes and one large record, in few groups so
// that groups overflow.
std::string filled_file(const std::string &path, HashedFileSpec spec, int n) {
  // With 60 records in three groups of 1024 bytes the data alone is 3600 bytes against 3072 in the
  // primary blocks, so at least one group has to overflow.
  RecordFileWriter w(path, spec);
  for (int i = 0; i < n; ++i)
    w.add(key_of(i), std::string(60, static_cast<char>('a' + i % 26)));
  // At 1024 bytes a group this is 2148 bytes, more than two whole blocks, so the record cannot lie
  // in one block.
  w.add_large("BIG", std::string(static_cast<std::size_t>(spec.group_size()) * 2 + 100, 'x'));
  w.write();
  return path;
}

std::int64_t count(const std::string &map, char c) {
  return std::count(map.begin(), map.end(), c);
}

} // namespace

TEST(FixtoolHeader, RevisionsSeparationsAndParts) {
  TempDir dir;
  // At revision 260 the groups start one group size into the file, 512 for separation 1; at 261
  // the same 512-byte groups start at 1024. Revisions 267 and 268 stand on either side of the step
  // from layout 1 to 3. The refused revision's layout and start are not compared.
  struct Case {
    std::uint32_t revision;
    int separation, rc, layout;
    std::int64_t start;
  } cases[] = {{258, 4, FIXTOOL_OLD_REVISION, 0, 0}, {260, 4, 0, 1, 2048}, {260, 1, 0, 1, 512},
               {260, 2, 0, 1, 1024},                  {261, 1, 0, 1, 1024}, {261, 4, 0, 1, 2048},
               {267, 4, 0, 1, 2048},                  {268, 4, 0, 3, 2048}, {0x20C, 2, 0, 5, 1024}};
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.revision);
    HashedFileSpec spec;
    spec.revision = c.revision;
    spec.separation = c.separation;
    const std::string name = "H" + std::to_string(n++);
    write_hashed_file(dir.str() + "/" + name, spec);
    Opened f(dir.str(), name);
    ASSERT_EQ(f.open_rc, FIXTOOL_OK);
    // The old revision passes the open and is refused only here, by the header read.
    ASSERT_EQ(f.header_rc, c.rc);
    if (c.rc != FIXTOOL_OK) continue;
    EXPECT_EQ(fx::parts().layout, c.layout);
    EXPECT_EQ(fx::parts().start, c.start);
    EXPECT_EQ(fx::parts().group_size, c.separation * 512);
    // No case sets a modulus, so 3 is the default of the spec.
    EXPECT_EQ(fx::modulus(), 3);
  }

  // The parts a path names.
  fs::create_directories(dir.path() / "T1");
  // T1 also gets both parts of a dynamic file, so the result below shows that ".Type1" decides.
  std::ofstream(dir.path() / "T1/.Type1");
  std::ofstream(dir.path() / "T1/DATA.30");
  std::ofstream(dir.path() / "T1/OVER.30");
  fs::create_directories(dir.path() / "NOOVER");
  std::ofstream(dir.path() / "NOOVER/DATA.30");
  fs::create_directories(dir.path() / "EMPTY");
  // One byte less than 1024. The open still accepts it: had it failed, header_rc would be -1 and
  // not FIXTOOL_SHORT.
  std::ofstream(dir.path() / "SHORT") << std::string(1023, '\0');
  // Each Opened here is a temporary that ends with its statement, so one file is closed before the
  // next is opened.
  EXPECT_EQ(Opened(dir.str(), "T1").open_rc, FIXTOOL_DIRECTORY);
  EXPECT_EQ(Opened(dir.str(), "NOOVER").open_rc, FIXTOOL_OVER_MISSING);
  // A directory without "DATA.30" and a path that does not exist are told apart by their codes.
  EXPECT_EQ(Opened(dir.str(), "EMPTY").open_rc, FIXTOOL_DATA_MISSING);
  EXPECT_EQ(Opened(dir.str(), "NONE").open_rc, FIXTOOL_NO_DATA);
  EXPECT_EQ(Opened(dir.str(), "SHORT").header_rc, FIXTOOL_SHORT);
}

TEST(FixtoolHeader, CopyWrittenBackLeavesTheBytesAndCarriesChanges) {
  TempDir dir;
  const struct {
    int type;
    std::uint32_t revision;
  } files[] = {{2, 0x10B}, {18, 0x10C}, {3, 0x20C}, {30, 0x10B}, {30, 0x10C}, {30, 0x20C}};
  int n = 0;
  for (const auto &c : files) {
    SCOPED_TRACE(n);
    HashedFileSpec spec;
    spec.type = c.type;
    spec.revision = c.revision;
    spec.modulus = 5;
    const std::string name = "F" + std::to_string(n++);
    const std::string header = write_hashed_file(dir.str() + "/" + name, spec);
    // A dynamic file keeps its free chain in "OVER.30"; the other types keep it in the same file
    // as the rest of the header.
    const std::string over = c.type == 30 ? dir.str() + "/" + name + "/OVER.30" : header;
    // Text areas and the free chain hold something to carry.
    std::vector<unsigned char> text(8, 'S');
    // These eight bytes come back as the sortmap text of the header copy.
    patch_file(header, 204, text);
    std::vector<unsigned char> chain(4);
    velmora::store_le32(chain.data(), 0x1234);
    // The offset and size of the free chain depend on the layout, so they are looked up for each
    // file and not written as constants.
    const auto fc = velmora::storage::header_field(spec.effective_layout(), FH_FREECHAIN);
    patch_file(over, fc->offset, chain);
    // Taken after both patches, so the first write back is compared with a file that carries the
    // text and the chain.
    const auto before = bytes_of(header), over_before = bytes_of(over);
    {
      Opened f(dir.str(), name, 1);
      ASSERT_EQ(f.header_rc, FIXTOOL_OK);
      EXPECT_EQ(fx::header().wide[FH_FREECHAIN], 0x1234);
      EXPECT_EQ(std::string(fx::header().sortmap), "SSSSSSSS");
      if (c.type == 30) {
        // The base is the largest power of two not above the modulus: 4 for 5. One group beyond
        // the base means group 1 has been split already, so group 2 is next.
        EXPECT_EQ(fixtool_BaseModulus(), 4);
        EXPECT_EQ(fixtool_SplitPoint(), 2);
      }
      // Nothing in the copy has changed yet, so reading and writing back has to give the same
      // bytes in both parts.
      ASSERT_EQ(fixtool_WriteHeader(), FIXTOOL_OK);
      EXPECT_EQ(bytes_of(header), before);
      EXPECT_EQ(bytes_of(over), over_before);
      // One changed field for each part of a dynamic file: the log number goes to the data part,
      // the free chain to "OVER.30".
      fx::header().word[FH_LOGID] = 77;
      fx::header().wide[FH_FREECHAIN] = 0x4000;
      ASSERT_EQ(fixtool_WriteHeader(), FIXTOOL_OK);
    }
    const auto logid = velmora::storage::header_field(spec.effective_layout(), FH_LOGID);
    EXPECT_EQ(velmora::load_le32(bytes_of(header).data() + logid->offset), 77u);
    // Read at the field's own width, as the chain is not equally wide in every layout.
    EXPECT_EQ(velmora::load_le_word(bytes_of(over).data() + fc->offset, fc->size), 0x4000);
  }
}

TEST(FixtoolHeader, PositionsAndModuli) {
  TempDir dir;
  HashedFileSpec spec;
  spec.type = 30;
  spec.modulus = 8;
  write_hashed_file(dir.str() + "/D8", spec);
  spec.modulus = 1;
  write_hashed_file(dir.str() + "/D1", spec);
  {
    Opened f(dir.str(), "D8");
    ASSERT_EQ(f.header_rc, FIXTOOL_OK);
    EXPECT_EQ(fixtool_BaseModulus(), 8);
    const fx::Parts &p = fx::parts();
    // A position equal to the size is still allowed; one byte more is refused, with a code that
    // names the part.
    EXPECT_EQ(fixtool_Seek(p.data, p.data_size), FIXTOOL_OK);
    EXPECT_EQ(fixtool_Seek(p.data, p.data_size + 1), FIXTOOL_PAST_DATA);
    EXPECT_EQ(fixtool_Seek(p.over, p.over_size + 1), FIXTOOL_PAST_OVER);
    const std::int64_t G = p.group_size;
    // Groups count from 1 and block indexes from 0. Group 3 therefore starts two group sizes past
    // the start, where the block index is 2, and a position 7 bytes further on is still in group
    // 3.
    EXPECT_EQ(fixtool_GroupOffset(3), 2 * G + p.start);
    EXPECT_EQ(fixtool_GroupNumber(2 * G + p.start + 7), 3);
    EXPECT_EQ(fixtool_BlockIndex(2 * G + p.start), 2);
    EXPECT_EQ(fixtool_IndexOffset(2), 2 * G + p.start);
    EXPECT_EQ(fixtool_OffsetInBlock(2 * G + p.start + 7), 7);
    // The largest signed 32-bit number, 2^31 - 1.
    EXPECT_EQ(fixtool_MaxOffset(), 2147483647);
    // Valid groups run from 1 to the modulus, here 8, so both neighbours of the range are tried.
    EXPECT_EQ(fixtool_StartGroup(0, 0), FIXTOOL_BAD_GROUP);
    EXPECT_EQ(fixtool_StartGroup(9, 0), FIXTOOL_BAD_GROUP);
    EXPECT_EQ(fixtool_StartGroup(8, 0), FIXTOOL_OK);
    // Past the last group of a dynamic file the walk meets the end of "DATA.30".
    EXPECT_EQ(fixtool_NextItem(), FIXTOOL_NO_BYTES);
  }
  {
    Opened f(dir.str(), "D1");
    EXPECT_EQ(fixtool_BaseModulus(), 1);
  }
  // An "OVER.30" too short to hold its free chain: neither direction
  // converts, and the data part is left as it was.
  const std::string data = dir.str() + "/D1/DATA.30";
  // Opening with trunc empties the part. The Opened objects above have ended with their blocks, so
  // no open file is cut under the library.
  std::ofstream(dir.str() + "/D1/OVER.30", std::ios::trunc);
  const auto before = bytes_of(data);
  Opened f(dir.str(), "D1", 1);
  EXPECT_EQ(f.header_rc, FIXTOOL_POSITION);
  // The header copy was never filled, yet the write is asked for; the unchanged bytes show that it
  // is refused before anything reaches "DATA.30".
  EXPECT_EQ(fixtool_WriteHeader(), FIXTOOL_POSITION);
  EXPECT_EQ(bytes_of(data), before);
}

TEST(FixtoolWalk, RecordCountsAndBlockMapsOfLayouts3And5) {
  TempDir dir;
  const struct {
    int type, layout;
  } files[] = {{2, 3}, {2, 5}, {30, 3}, {30, 5}};
  int n = 0;
  for (const auto &c : files) {
    SCOPED_TRACE(n);
    HashedFileSpec spec;
    spec.type = c.type;
    spec.layout = c.layout;
    spec.modulus = 3;
    spec.separation = 2;
    const std::string name = "W" + std::to_string(n++);
    filled_file(dir.str() + "/" + name, spec, 60);
    Opened f(dir.str(), name);
    ASSERT_EQ(f.header_rc, FIXTOOL_OK);
    const Walked w = walk_all();
    // The 60 small records and "BIG", which counts once however many blocks it fills.
    EXPECT_EQ(w.records, 61);
    EXPECT_EQ(w.loops, 0);
    EXPECT_EQ(count(w.map, 'p'), 3) << w.map;
    EXPECT_EQ(count(w.map, 'm'), 0) << w.map;
    // Every overflow block and every buffer block of the large record is
    // reached once: nothing of the writer's is left out.
    EXPECT_EQ(count(w.map, '.'), 0) << w.map;
    // Only a lower bound, because the number of overflow blocks depends on how the keys spread
    // over the groups.
    EXPECT_GE(count(w.map, 'o'), 4) << w.map;
  }
}

TEST(FixtoolWalk, LargeRecordItemAndItemMeasures) {
  TempDir dir;
  HashedFileSpec spec;
  spec.type = 30;
  spec.layout = 5;
  // With one group both records share a chain, and leaving group 1 means the walk is over.
  spec.modulus = 1;
  spec.separation = 2;
  RecordFileWriter w(dir.str() + "/L", spec);
  w.add("AB", "hello");
  w.add_large("BIG", std::string(1024 * 2 + 5, 'x'));
  w.write();
  Opened f(dir.str(), "L");
  ASSERT_EQ(fixtool_StartGroup(1, 1), FIXTOOL_OK);
  std::vector<std::string> keys;
  int buffer_steps = 0;
  for (int i = 0; i < 20 && fx::walk().group == 1; ++i) {
    // A chain_count other than 0 means the walk stands in a buffer block of a large record, where
    // there is no item key to measure.
    if (fx::walk().chain_count == 0) {
      STR key{}, data{};
      fixtool_MeasureItem(&key, &data);
      // Copied into a string, since the next step moves the walk away from the item the pointer
      // refers to.
      keys.emplace_back(reinterpret_cast<char *>(key.data), static_cast<std::size_t>(key.length));
      STR k2{};
      fixtool_CurrentKey(&k2, 1);
      if (keys.back() == "AB") {
        EXPECT_EQ(std::string(reinterpret_cast<char *>(data.data), 5), "hello");
        EXPECT_EQ(k2.length, 2);
      }
    } else {
      ++buffer_steps;
    }
    const int rc = fixtool_NextItem();
    // Past its only group the walk meets the end of "DATA.30".
    ASSERT_EQ(rc, fx::walk().group == 1 ? FIXTOOL_OK : FIXTOOL_NO_BYTES);
  }
  EXPECT_NE(std::find(keys.begin(), keys.end(), "AB"), keys.end());
  EXPECT_NE(std::find(keys.begin(), keys.end(), "BIG"), keys.end());
  EXPECT_EQ(buffer_steps, 2); // the large record's two buffer blocks, one step each
  // Stepping through the buffer blocks adds nothing to the count.
  EXPECT_EQ(fx::walk().records, 2);
}

TEST(FixtoolWalk, SharedBlocksAndLoopsAreReportedAndEnd) {
  TempDir dir;
  for (int layout : {3, 5}) {
    SCOPED_TRACE(layout);
    HashedFileSpec spec;
    spec.layout = layout;
    spec.modulus = 3;
    spec.separation = 1;
    const std::string name = "S" + std::to_string(layout);
    const std::string path = dir.str() + "/" + name;
    write_hashed_file(path, spec);
    const std::int64_t G = spec.group_size(), start = spec.data_start();
    const std::int64_t ovf = overflow_offset(spec, 0);
    auto item = [](const std::string &k) {
      TestItem t;
      t.key = k;
      t.data = "data";
      return t;
    };
    // Groups 1 and 2 both lead into one overflow block.
    for (int g : {0, 1}) {
      // Both rounds write the same "SHARED" item to the same overflow block, so the second leaves
      // the first group's chain intact.
      TestGroup tg;
      tg.primary = start + g * G;
      tg.overflow = {ovf};
      tg.blocks = {{item("A" + std::to_string(g))}, {item("SHARED")}};
      write_group(path, spec, tg);
    }
    // Group 3: two items, the second linking to itself.
    TestGroup loop;
    loop.primary = start + 2 * G;
    loop.blocks = {{item("L1"), item("L2")}};
    write_group(path, spec, loop);
    // A link word is 8 bytes in layout 5 and 4 in layout 3.
    const int w = layout == 5 ? 8 : 4;
    // The first item's second word is its length (a primary block's first
    // item has backward link 0): the second item lies there.
    const std::int64_t len = velmora::load_le_word(read_file_range(path, start + 2 * G + w, w).data(), w);
    std::vector<unsigned char> link(static_cast<std::size_t>(w));
    // Links are positions in the file. The second item's first word, its forward link, is given
    // the item's own position, so following it leads nowhere else.
    velmora::store_le_word(link.data(), w, start + 2 * G + len);
    patch_file(path, start + 2 * G + len, link);

    Opened f(dir.str(), name);
    const Walked r = walk_all();
    // Three primary blocks, then the first overflow block, marked as shared by groups 1 and 2.
    EXPECT_EQ(r.map.substr(0, 4), "pppm") << r.map;
    EXPECT_EQ(r.loops, 1);
    // A0 and SHARED, A1 and SHARED, L1 and L2: a shared item counts once for each chain that
    // reaches it.
    EXPECT_EQ(r.records, 6);

    // The repairs' own walks stop on the loop too.
    fixtool_item it{};
    std::int64_t last = -1, overflow = -1;
    EXPECT_EQ(fixtool_FindGroupEnd(3, FIXTOOL_SLOT_CURRENT, &it, &last, &overflow), 0);
    // No item lies at 999999, so the search follows the chain into the loop and returns 0 for not
    // found.
    EXPECT_EQ(fixtool_FindPredecessor(start + 2 * G, 999999, 1 << 30, fx::parts().data), 0);
    EXPECT_NE(fx::loop_offset(), 0);
    // Group 1 is intact and ends in the overflow block, the one such block on its chain.
    EXPECT_EQ(fixtool_FindGroupEnd(1, FIXTOOL_SLOT_CURRENT, &it, &last, &overflow), ovf);
    EXPECT_EQ(overflow, 1);
    EXPECT_EQ(last, 0);
    // A0 is the only item of the primary block, so it is the one whose link leads to the overflow
    // block.
    EXPECT_EQ(fixtool_FindPredecessor(start, ovf, 1 << 30, fx::parts().data), start);
  }
}

TEST(FixtoolRepair, CutChainWriteBlockAndEmptyBlock) {
  TempDir dir;
  // Type 2 keeps its overflow blocks in the one file, type 30 in "OVER.30", so the repairs are
  // tried on both.
  for (int type : {2, 30}) {
    SCOPED_TRACE(type);
    HashedFileSpec spec;
    spec.type = type;
    spec.layout = 3;
    spec.modulus = 2;
    spec.separation = 2;
    const std::string name = "R" + std::to_string(type);
    filled_file(dir.str() + "/" + name, spec, 40);
    std::int64_t lost_block = 0;
    {
      Opened f(dir.str(), name, 1);
      // Group 1's chain is cut in its primary block and the block written.
      ASSERT_EQ(fixtool_StartGroup(1, 0), FIXTOOL_OK);
      fixtool_item it{};
      std::int64_t last = 0, overflow = 0;
      // The end of the chain is noted before the cut, because afterwards nothing leads to that
      // block.
      lost_block = fixtool_FindGroupEnd(1, FIXTOOL_SLOT_CHAIN, &it, &last, &overflow);
      ASSERT_GT(overflow, 0);
      // Starting the group again makes its primary block the current one, which is the block the
      // cut changes.
      ASSERT_EQ(fixtool_StartGroup(1, 0), FIXTOOL_OK);
      EXPECT_EQ(fixtool_CutChain(), FIXTOOL_OK);
      const auto buf = fx::current_buffer();
      ASSERT_EQ(fixtool_WriteBlock(1, fx::parts().data, buf.data()), FIXTOOL_OK);
      EXPECT_EQ(fixtool_WriteBlock(1000000, fx::parts().data, buf.data()), FIXTOOL_PAST_DATA);
    }
    {
      // Opened afresh, so the walk sees what was written to disk and not buffers left from the
      // repair.
      Opened f(dir.str(), name, 1);
      const Walked r = walk_all();
      EXPECT_EQ(r.loops, 0);
      EXPECT_EQ(count(r.map, 'm'), 0);
      EXPECT_GT(count(r.map, '.'), 0); // the cut-off blocks are reached no more
      // The three outputs may be null when only the position is wanted. With its chain cut, the
      // group now ends in its own primary block.
      EXPECT_EQ(fixtool_FindGroupEnd(1, FIXTOOL_SLOT_CURRENT, nullptr, nullptr, nullptr),
                fixtool_GroupOffset(1));
      // An emptied block: one free item over the whole block.
      const std::int64_t n = fixtool_GroupNumber(lost_block);
      ASSERT_EQ(fixtool_EmptyBlock(n, fx::parts().over), FIXTOOL_OK);
    }
    const std::string over = type == 30 ? dir.str() + "/" + name + "/OVER.30" : dir.str() + "/" + name;
    const auto b = read_file_range(over, lost_block, 12);
    // The third word holds the free item's flags, which differ for a dynamic file's overflow part;
    // the second holds its length, the whole group.
    EXPECT_EQ(velmora::load_le32(b.data() + 8), type == 30 ? 0x20020000u : 0x20000u);
    EXPECT_EQ(velmora::load_le32(b.data() + 4), static_cast<std::uint32_t>(spec.group_size()));
  }
}

TEST(FixtoolOutput, DumpsRotateAndOutputFilesArePrivate) {
  TempDir dir;
  HashedFileSpec spec;
  write_hashed_file(dir.str() + "/F", spec);
  const fs::path dumps = dir.path() / "dump.F";
  fs::create_directories(dumps);
  // Number 3 is left out: old dumps are removed from 1 upwards until a number is missing, so 4
  // survives.
  for (int i : {1, 2, 4})
    std::ofstream(dumps / ("DUMPFILE" + std::to_string(i))) << "old";
  // A link planted where a dump file goes is replaced, never followed.
  std::ofstream(dir.path() / "victim") << "keep";
  Opened f(dir.str(), "F");
  ASSERT_EQ(fixtool_OpenDump(0, nullptr), FIXTOOL_OK);
  EXPECT_FALSE(fs::exists(dumps / "DUMPFILE1"));
  EXPECT_FALSE(fs::exists(dumps / "DUMPFILE2"));
  EXPECT_TRUE(fs::exists(dumps / "DUMPFILE4"));
  // Planted after the open, which would have removed it with the old dumps. The file is only
  // created when the first text is written.
  fs::create_symlink(dir.path() / "victim", dumps / "DUMPFILE1");
  // A text is never split. The first has 12 characters, goes whole into file 1 although the limit
  // is 10, and makes the next text start file 2.
  fx::set_dump_limit(10);
  ASSERT_EQ(fixtool_DumpText("0123456789AB"), FIXTOOL_OK);
  ASSERT_EQ(fixtool_DumpText("second"), FIXTOOL_OK);
  EXPECT_EQ(TempDir::read(dumps / "DUMPFILE1"), "0123456789AB");
  EXPECT_EQ(TempDir::read(dumps / "DUMPFILE2"), "second");
  EXPECT_EQ(TempDir::read(dir.path() / "victim"), "keep");
  EXPECT_EQ(fx::dump_number(), 2);
  // The limit outlasts this dump, so it is raised to 2^30 bytes before anything else is dumped.
  fx::set_dump_limit(std::int64_t{1} << 30);
  struct stat st {};
  ASSERT_EQ(::stat((dumps / "DUMPFILE1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A group dump: one group of the current block.
  ASSERT_EQ(fixtool_StartGroup(2, 0), FIXTOOL_OK);
  ASSERT_EQ(fixtool_DumpGroup(), FIXTOOL_OK);
  EXPECT_EQ(fs::file_size(dumps / "grp.2"), static_cast<std::uintmax_t>(spec.group_size()));

  // The log: "Start" and "Complete" around the driver's lines.
  ASSERT_EQ(fixtool_OpenLog(1, dir.str().c_str()), FIXTOOL_OK);
  EXPECT_TRUE(fx::log_text("group 2: checked\n"));
  // Closing writes the "Complete" line, so the log is read only afterwards.
  fixtool_CloseLog();
  const fs::path log = dir.path() / "log.F" / "LOGFILE";
  EXPECT_EQ(TempDir::read(log), "Start\ngroup 2: checked\nComplete\n");
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fx::log_text("after the close\n"));
}

TEST(FixtoolWalk, KeysPastTheLongestKey) {
  TempDir dir;
  HashedFileSpec spec;
  spec.modulus = 1;
  spec.separation = 2;
  const std::string path = dir.str() + "/K";
  write_hashed_file(path, spec);
  TestItem it;
  // 45 bytes longer than the 255 that Opened gives the descriptor.
  it.key = std::string(300, 'k');
  it.data = "rest";
  TestGroup g;
  g.primary = spec.data_start();
  g.blocks = {{it}};
  write_group(path, spec, g);
  Opened f(dir.str(), "K");
  ASSERT_EQ(fixtool_StartGroup(1, 0), FIXTOOL_OK);
  STR key{}, data{};
  fixtool_MeasureItem(&key, &data);
  EXPECT_EQ(key.length, 255); // the descriptor's longest key, no 0xFF within it
  EXPECT_EQ(data.length, 0);
  EXPECT_EQ(data.data, nullptr);
  STR k2{};
  // The same key gives FIXTOOL_OK with a length of 0 here, while the measuring call above gives
  // its first 255 bytes. A caller has to look at the length and not only at the code.
  EXPECT_EQ(fixtool_CurrentKey(&k2, 1), FIXTOOL_OK);
  EXPECT_EQ(k2.length, 0);
  EXPECT_EQ(k2.data, nullptr);
}
