// kqfixfile on a file the engine made and filled, then damaged here: a
// chain cut by a forward link to no block, a chain that loops back to its
// primary block, an item whose length disagrees with its place. Each is
// reported with its group; -r mends them, after which the walk is clean,
// the log holds the report between "Start" and "Complete", and the file
// layer reads every record. Sound dynamic files of each layout check
// clean, and a cut link out of a dynamic file's primary block is mended.
// A hashed file of 3,000 records with one group's primary block zeroed:
// the records its chain no longer reaches are reported, -r brings them
// back into their group and saves what it cannot bring back, and every
// record but those the zeroed block held reads back.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "hashed_file_builder.h"
#include "temp_dir.h"
#include "velmora/fixtool.h"
#include "velmora/le_coding.h"

#ifndef VELMORA_FIXFILE_PROGRAM
#include "attached_engine.h"
#include "test_home.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/errlayer.h"
#define VELMORA_FIXFILE_PROGRAM VELMORA_BUILD_DIR "/tools/kqfixfile"
#define VELMORA_WITH_ENGINE 1
#endif

namespace fx = velmora::fixtool;
using namespace velmora::test;

namespace {

struct ProgramRun {
  int status = -1;
  std::string out;
};

// Runs the program on a path of the test's own folder.
ProgramRun fixfile(const std::string &words) {
  ProgramRun r;
  const std::string command = std::string(VELMORA_FIXFILE_PROGRAM) + " " + words;
  FILE *p = ::popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
    r.out.append(buf, n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

bool has(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

#ifdef VELMORA_WITH_ENGINE
// Runs body on the file opened through the file layer, in a process with
// an engine of its own: body's result, 2 or 3 when the engine or the file
// could not be had.
template <class F> int with_file_layer(const std::string &path, F body) {
  return run_in_child([&] {
    AttachedEngine engine;
    if (!engine.ok()) return 2;
    Warnmode = 1;
    fdesc fd{};
    int status = 0;
    auto *owned = static_cast<char *>(KQmalloc(path.size() + 1));
    std::memcpy(owned, path.c_str(), path.size() + 1);
    if (DBopen(&fd, owned, &status, 0) != 1) return 3;
    const int rc = body(fd);
    DBclose(&fd);
    return rc;
  });
}
#endif

std::string record_of(int i) {
  return std::string(60, static_cast<char>('a' + i % 26));
}

// The file: 3 groups of 512 bytes, 45 records, every group overflowing.
void fill(const std::string &path, const HashedFileSpec &spec) {
  RecordFileWriter w(path, spec);
  for (int i = 0; i < 45; ++i)
    w.add("K" + std::to_string(i), record_of(i));
  w.write();
}

// Damages groups 1 to 3 with the library's own walk to find the places.
void damage(const std::string &dir, const HashedFileSpec &spec) {
  const std::string path = dir + "/F";
  const int w = spec.effective_layout() == 5 ? 8 : 4;
  std::int64_t cut_at = 0, loop_at = 0, first_item = 0, primary2 = 0;
  {
    ASSERT_EQ(fixtool_OpenFile("F", dir.c_str(), 0), FIXTOOL_OK);
    ASSERT_EQ(fixtool_ReadHeader(), FIXTOOL_OK);
    // Group 1: the item whose link leads out of the primary block.
    ASSERT_EQ(fixtool_StartGroup(1, 0), FIXTOOL_OK);
    const std::int64_t primary1 = fx::walk().block_offset;
    while (fx::walk().overflow == 0 && fx::walk().group == 1)
      ASSERT_EQ(fixtool_NextItem(), FIXTOOL_OK);
    ASSERT_EQ(fx::walk().group, 1) << "group 1 does not overflow";
    cut_at = fixtool_FindPredecessor(primary1, fx::walk().block_offset, INT64_MAX, fx::parts().data);
    ASSERT_NE(cut_at, 0);
    // Group 2: its last block's last item.
    std::int64_t last = 0, overflow = 0;
    const std::int64_t end2 = fixtool_FindGroupEnd(2, FIXTOOL_SLOT_CURRENT, nullptr, &last, &overflow);
    ASSERT_GT(overflow, 0);
    loop_at = end2 + last;
    primary2 = fixtool_GroupOffset(2);
    first_item = fixtool_GroupOffset(3);
    fixtool_FreeBuffers();
    fixtool_CloseFile();
  }
  std::vector<unsigned char> word(static_cast<std::size_t>(w));
  velmora::store_le_word(word.data(), w, 1000 * spec.group_size() + 24);
  patch_file(path, cut_at, word);
  velmora::store_le_word(word.data(), w, primary2);
  patch_file(path, loop_at, word);
  auto second = read_file_range(path, first_item + w, static_cast<std::size_t>(w));
  second[0] ^= 8;
  patch_file(path, first_item + w, second);
}

} // namespace

TEST(FixfileProgram, ReportsEachDamageAndMendsIt) {
  TempDir dir;
  HashedFileSpec spec;
  spec.type = 2;
  spec.modulus = 3;
  spec.separation = 1;
  const std::string path = dir.str() + "/F";
  fill(path, spec);

  ProgramRun sound = fixfile("-m " + path);
  EXPECT_EQ(sound.status, 0) << sound.out;
  EXPECT_TRUE(has(sound.out, "records 45,")) << sound.out;
  EXPECT_TRUE(has(sound.out, "block map: ppp")) << sound.out;
  EXPECT_TRUE(has(sound.out, "no damage found")) << sound.out;

  damage(dir.str(), spec);
  if (HasFatalFailure()) return;
  ProgramRun found = fixfile(path);
  EXPECT_EQ(found.status, 1) << found.out;
  EXPECT_TRUE(has(found.out, "group 1: item at offset")) << found.out;
  EXPECT_TRUE(has(found.out, "which is no block of the file")) << found.out;
  EXPECT_TRUE(has(found.out, "group 2: the chain returns to offset")) << found.out;
  EXPECT_TRUE(has(found.out, "group 3: item at offset")) << found.out;
  EXPECT_TRUE(has(found.out, "its place gives")) << found.out;
  // The looping chain reaches its primary block twice.
  EXPECT_TRUE(has(found.out, "is reached more than once")) << found.out;

  ProgramRun mended = fixfile("-r -l -d " + path);
  EXPECT_EQ(mended.status, 1) << mended.out;
  EXPECT_TRUE(has(mended.out, "chain cut in the block")) << mended.out;
  EXPECT_TRUE(has(mended.out, "item length mended")) << mended.out;
  const std::string log = TempDir::read(dir.path() / "log.F" / "LOGFILE");
  EXPECT_EQ(log.rfind("Start\n", 0), 0u) << log;
  EXPECT_TRUE(has(log, "group 2: the chain returns")) << log;
  EXPECT_GE(log.size(), 9u);
  EXPECT_EQ(log.substr(log.size() - 9), "Complete\n");
  EXPECT_TRUE(has(TempDir::read(dir.path() / "dump.F" / "DUMPFILE1"), "group 1:"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "dump.F" / "grp.3"));

  ProgramRun clean = fixfile(path);
  EXPECT_EQ(clean.status, 0) << clean.out;
  const std::size_t at = clean.out.find("records ");
  ASSERT_NE(at, std::string::npos) << clean.out;
  // The blocks the cut link no longer reached came back to their group.
  const int remaining = std::stoi(clean.out.substr(at + 8));
  EXPECT_EQ(remaining, 45);

#ifdef VELMORA_WITH_ENGINE
  // The file layer reads every record the mended chains hold, each whole.
  EXPECT_EQ(with_file_layer(path, [&](fdesc &fd) {
              int status = 0;
              int found = 0, bad = 0;
              for (int i = 0; i < 45; ++i) {
                std::string k = "K" + std::to_string(i);
                STR id{static_cast<int32_t>(k.size()), reinterpret_cast<unsigned char *>(k.data())};
                STR r = DBread(&fd, id, &status);
                if (status == 0) {
                  ++found;
                  if (std::string(reinterpret_cast<char *>(r.data), static_cast<std::size_t>(r.length)) !=
                      record_of(i))
                    ++bad;
                } else if (status != 1) {
                  ++bad;
                }
                if (r.length > 0) KQfree(r.data);
              }
              return found == remaining && bad == 0 ? 0 : 4;
            }),
            0);
#endif
}

TEST(FixfileProgram, SoundDynamicFilesOfEachLayout) {
  TempDir dir;
  for (int layout : {1, 3, 5}) {
    SCOPED_TRACE(layout);
    HashedFileSpec spec;
    spec.type = 30;
    spec.layout = layout;
    spec.modulus = 3;
    spec.separation = 2;
    const std::string path = dir.str() + "/D" + std::to_string(layout);
    RecordFileWriter w(path, spec);
    for (int i = 0; i < 45; ++i)
      w.add("K" + std::to_string(i), record_of(i));
    w.add_large("BIG", std::string(3000, 'x'));
    w.write();
    const ProgramRun run = fixfile(path);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(has(run.out, "dynamic file, type 30, layout " + std::to_string(layout))) << run.out;
    EXPECT_TRUE(has(run.out, "records 46, blocks 3 primary")) << run.out;
    EXPECT_TRUE(has(run.out, " 0 shared, 0 unreached")) << run.out;
    if (layout != 5) continue;

    // A primary block's link out into "OVER.30" damaged: reported, cut,
    // and the file sound again.
    std::int64_t at = 0;
    ASSERT_EQ(fixtool_OpenFile("D5", dir.str().c_str(), 0), FIXTOOL_OK);
    ASSERT_EQ(fixtool_ReadHeader(), FIXTOOL_OK);
    for (std::int64_t g = 1; g <= 3 && at == 0; ++g) {
      ASSERT_EQ(fixtool_StartGroup(g, 0), FIXTOOL_OK);
      while (fx::walk().group == g && fx::walk().overflow == 0)
        ASSERT_EQ(fixtool_NextItem(), FIXTOOL_OK);
      if (fx::walk().group == g)
        at = fixtool_FindPredecessor(fixtool_GroupOffset(g), fx::walk().block_offset, INT64_MAX, fx::parts().data);
    }
    fixtool_FreeBuffers();
    fixtool_CloseFile();
    ASSERT_NE(at, 0);
    std::vector<unsigned char> bad(8);
    velmora::store_le64(bad.data(), 77777);
    patch_file(path + "/DATA.30", at, bad);
    const ProgramRun found = fixfile("-r " + path);
    EXPECT_EQ(found.status, 1) << found.out;
    EXPECT_TRUE(has(found.out, "links to 77777, which is no block of the file")) << found.out;
    const ProgramRun clean = fixfile(path);
    EXPECT_EQ(clean.status, 0) << clean.out;
  }
}

namespace {

std::string many_of(int i) {
  return "record " + std::to_string(i) + ":" + std::string(static_cast<std::size_t>(20 + i % 40), 'r');
}
std::string large_of(int i) {
  return std::string(5000 + 300 * i, static_cast<char>('A' + i));
}

// The keys of the items in the primary block at offset.
std::set<std::string> primary_keys(const std::string &dir, std::int64_t offset) {
  std::set<std::string> keys;
  EXPECT_EQ(fixtool_OpenFile("F", dir.c_str(), 0), FIXTOOL_OK);
  EXPECT_EQ(fixtool_ReadHeader(), FIXTOOL_OK);
  EXPECT_EQ(fx::describe_from_header(255), FIXTOOL_OK);
  const std::int64_t g = fixtool_GroupNumber(offset);
  EXPECT_EQ(fixtool_StartGroup(g, 0), FIXTOOL_OK);
  while (fx::walk().group == g && fx::walk().overflow == 0) {
    STR key{}, data{};
    fixtool_MeasureItem(&key, &data);
    if ((fx::walk().item.flags & FIXTOOL_FREE) == 0)
      keys.emplace(reinterpret_cast<const char *>(key.data), static_cast<std::size_t>(key.length));
    if (fixtool_NextItem() != FIXTOOL_OK) break;
  }
  fixtool_FreeBuffers();
  fixtool_CloseFile();
  return keys;
}

} // namespace

TEST(FixfileProgram, RecordsNoChainReachesAreBroughtBackOrSaved) {
  TempDir dir;
  HashedFileSpec spec;
  spec.type = 18;
  spec.modulus = 31;
  const std::string path = dir.str() + "/F";
  RecordFileWriter w(path, spec);
  // The zeroed group's primary block begins with a large record, whose
  // buffers no chain reaches once it is gone; its chain goes on through
  // overflow blocks that hold small records and a large one.
  const std::int64_t zeroed = w.group_of("K0");
  std::vector<std::string> large;
  for (int n = 0; large.size() < 2; ++n)
    if (w.group_of("BIG" + std::to_string(n)) == zeroed) large.push_back("BIG" + std::to_string(n));
  w.add_large(large[0], large_of(0));
  std::map<std::string, std::string> records;
  records[large[0]] = large_of(0);
  for (int i = 0; i < 3000; ++i) {
    w.add("K" + std::to_string(i), many_of(i));
    records["K" + std::to_string(i)] = many_of(i);
  }
  w.add_large(large[1], large_of(1));
  records[large[1]] = large_of(1);
  w.write();
  const std::set<std::string> lost = primary_keys(dir.str(), zeroed);
  ASSERT_EQ(lost.count(large[0]), 1u);
  ASSERT_EQ(lost.count(large[1]), 0u) << "the second large record lies further along the chain";
  patch_file(path, zeroed, std::vector<unsigned char>(static_cast<std::size_t>(spec.group_size()), 0));

  const ProgramRun found = fixfile(path);
  EXPECT_EQ(found.status, 1) << found.out;
  EXPECT_TRUE(has(found.out, "holds nothing but zeros")) << found.out;
  EXPECT_TRUE(has(found.out, "records no chain reaches")) << found.out;
  EXPECT_TRUE(has(found.out, "holds the data of a record no chain reaches")) << found.out;
  EXPECT_FALSE(has(found.out, " 0 unreached")) << found.out;

  const ProgramRun mended = fixfile("-r " + path);
  EXPECT_EQ(mended.status, 1) << mended.out;
  EXPECT_TRUE(has(mended.out, "records brought back")) << mended.out;
  EXPECT_TRUE(has(mended.out, "a record's data dropped; its bytes are saved in " + dir.str() + "/lost.F/"))
      << mended.out;
  // The saved bytes hold the dropped record's data.
  std::string saved;
  for (const auto &e : std::filesystem::directory_iterator(dir.path() / "lost.F"))
    saved += TempDir::read(e.path());
  EXPECT_TRUE(has(saved, std::string(500, 'A'))) << "the large record's bytes are saved";

  const ProgramRun clean = fixfile(path);
  EXPECT_EQ(clean.status, 0) << clean.out;
  EXPECT_TRUE(has(clean.out, " 0 shared, 0 unreached")) << clean.out;
  EXPECT_TRUE(has(clean.out, "records " + std::to_string(records.size() - lost.size()) + ",")) << clean.out;

#ifdef VELMORA_WITH_ENGINE
  // Every record but those the zeroed block held reads back whole.
  EXPECT_EQ(with_file_layer(path, [&](fdesc &fd) {
              int status = 0;
              int wrong = 0;
              for (const auto &[k, v] : records) {
                std::string key = k;
                STR id{static_cast<int32_t>(key.size()), reinterpret_cast<unsigned char *>(key.data())};
                STR r = DBread(&fd, id, &status);
                const bool gone = lost.count(k) != 0;
                if (gone ? status != 1
                         : status != 0 || std::string(reinterpret_cast<char *>(r.data),
                                                      static_cast<std::size_t>(r.length)) != v)
                  ++wrong;
                if (r.length > 0) KQfree(r.data);
              }
              // The large record brought back is deleted: its buffers go
              // to the free chain.
              std::string key = large[1];
              STR id{static_cast<int32_t>(key.size()), reinterpret_cast<unsigned char *>(key.data())};
              if (DBdelete(&fd, id, 0) != 0) ++wrong;
              return wrong == 0 ? 0 : 4;
            }),
            0);
  // Blocks on the free chain are free, not unreached.
  const ProgramRun with_free = fixfile(path);
  EXPECT_EQ(with_free.status, 0) << with_free.out;
  EXPECT_TRUE(has(with_free.out, " 0 unreached, ")) << with_free.out;
  EXPECT_FALSE(has(with_free.out, " 0 free")) << with_free.out;
#endif
}
