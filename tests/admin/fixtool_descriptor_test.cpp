// The check-and-repair library beside a running engine: the descriptor
// opened through the file layer with the exclusive file lock and its read
// latches, a descriptor built from the header copy for a file the file
// layer refuses, the shared dynamic-file entry refreshed by a header
// written back, and a home without "&ENCINFO&" said so on each call.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "attached_engine.h"
#include "hashed_file_builder.h"
#include "temp_dir.h"
#include "test_home.h"
#include "velmora/errlayer.h"
#include "velmora/fdesc.h"
#include "velmora/fileheader.h"
#include "velmora/fixtool.h"

namespace fx = velmora::fixtool;
using namespace velmora::test;

namespace {

template <class F> void in_engine(F body) {
  EXPECT_EQ(run_in_child([&] {
              AttachedEngine engine;
              if (!engine.ok()) return 2;
              Warnmode = 1;
              body();
              return ::testing::Test::HasFailure() ? 1 : 0;
            }),
            0);
}

} // namespace

TEST(FixtoolDescriptor, FileLayerOpenLatchesAndBuiltDescriptor) {
  in_engine([] {
    TempDir dir;
    HashedFileSpec spec;
    spec.type = 30;
    spec.modulus = 5;
    write_hashed_file(dir.str() + "/D", spec);
    ASSERT_EQ(fixtool_OpenFile("D", dir.str().c_str(), 1), FIXTOOL_OK);
    ASSERT_EQ(fixtool_ReadHeader(), FIXTOOL_OK);
    ASSERT_EQ(fixtool_OpenDescriptor(), FIXTOOL_OK);
    EXPECT_TRUE(fx::parts().through_file_layer);
    fdesc *fd = fx::descriptor();
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(fixtool_LatchHeader(), 0);
    EXPECT_EQ(fixtool_UnlatchHeader(), 0);
    EXPECT_EQ(fixtool_LatchGroup(2), 0);
    EXPECT_EQ(fixtool_UnlatchGroup(2), 0);
    // A header written back reaches the shared entry every opener hashes by.
    fx::header().wide[10] = 6;
    fx::header().wide[15] = 3;
    ASSERT_EQ(fixtool_WriteHeader(), FIXTOOL_OK);
    EXPECT_EQ(get_t30info(fd, fd->fd_t30info, T30_MODULUS, nullptr), 6);
    EXPECT_EQ(get_t30info(fd, fd->fd_t30info, T30_NEXTSPLIT, nullptr), 3);
    fixtool_CloseDescriptor();
    fixtool_FreeBuffers();
    fixtool_CloseFile();

    // A hashed file of no whole number of groups: the file layer refuses
    // it, the descriptor comes from the header copy and takes no latch.
    HashedFileSpec h;
    h.layout = 5;
    const std::string path = dir.str() + "/H";
    write_hashed_file(path, h);
    std::ofstream(path, std::ios::binary | std::ios::app) << "tail";
    ASSERT_EQ(fixtool_OpenFile("H", dir.str().c_str(), 0), FIXTOOL_OK);
    ASSERT_EQ(fixtool_ReadHeader(), FIXTOOL_OK);
    ASSERT_EQ(fixtool_OpenDescriptor(), FIXTOOL_OK);
    EXPECT_FALSE(fx::parts().through_file_layer);
    fd = fx::descriptor();
    EXPECT_EQ(fd->fd_itemhdr, 24);
    EXPECT_EQ(fd->fd_grpsize, h.group_size());
    EXPECT_EQ(fd->fd_modulus, h.modulus);
    EXPECT_EQ(fd->fd_datastart, h.data_start());
    EXPECT_EQ(fixtool_LatchHeader(), -1);
    fixtool_CloseDescriptor();
    fixtool_FreeBuffers();
    fixtool_CloseFile();
    // A path that is no file at all.
    ASSERT_EQ(fixtool_OpenFile("H", dir.str().c_str(), 0), FIXTOOL_OK);
    std::remove(path.c_str());
    EXPECT_EQ(fixtool_OpenDescriptor(), FIXTOOL_REFUSED);
    fixtool_CloseFile();
  });
}

TEST(FixtoolDescriptor, MissingEncInfoIsSaidAndLeftUnopened) {
  in_engine([] {
    // No "&ENCINFO&" in the home: both calls say so and leave it unopened.
    testing::internal::CaptureStdout();
    fixtool_OpenEncInfo();
    fixtool_OpenEncInfo();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string line = "Cannot open &ENCINFO& file, skip checking encryption info in file header.\n";
    const std::size_t first = out.find(line);
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_NE(out.find(line, first + 1), std::string::npos) << out; // still unopened: tried again
  });
}
