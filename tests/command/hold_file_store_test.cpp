// The account's hold file as the print layer reaches it through the file
// layer: made on first use, and the counter record "NEXT.HOLD" taken under
// its record lock by processes at once.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../../platform/print_hold_store.h"
#include "../storage/open_read_support.h"
#include "attached_engine.h"
#include "forked_process.h"
#include "verb_test_support.h"
#include "velmora/command.h"
#include "velmora/dbclose.h"
#include "velmora/print.h"

using namespace velmora::test;
using namespace velmora::test::verbs;

namespace {

// The number Pnext_hold puts after a hold record's name; -1 without one.
int next_hold_number() {
  char name[32] = "P#0001";
  Pnext_hold(name);
  const char *suffix = std::strrchr(name, '_');
  return suffix != nullptr ? std::atoi(suffix + 1) : -1;
}

} // namespace

// An account without "&HOLD&" gets it on the first use (create.file from
// the home's "bin"); two processes asking for hold numbers at once get 1
// and 2, and the next request 3.
TEST(HoldFileStore, MadeOnFirstUseAndNumberedAcrossProcesses) {
  TempDir dir{"velmora-hold-store"};
  {
    RecordFileWriter voc(dir.str() + "/VOC", HashedFileSpec{});
    voc.add("VOC", rec({"F", "VOC"}));
    voc.add("DICT", rec({"K", "20"}));
    voc.write();
  }
  const int rc = run_in_child([&] {
    AttachedEngine eng;
    if (!eng.ok()) return 2;
    Warnmode = 1;
    std::filesystem::create_symlink(std::string(VELMORA_BUILD_DIR) + "/tools/create.file",
                                    eng.home().home() + "/bin/create.file");
    if (chdir(dir.str().c_str()) != 0 || DBopenvoc(&VOC) != 1) return 3;
    DBinit();
    velmora::command::install_hold_file_store();
    std::string path;
    EXPECT_FALSE(velmora::hold_directory(&path, false));
    EXPECT_TRUE(velmora::hold_directory(&path, true));
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    Pipe go, numbers;
    std::vector<pid_t> children;
    for (int i = 0; i < 2; ++i)
      children.push_back(start_child([&] {
        return as_process([&] {
          go.recv();
          numbers.send(next_hold_number());
          return 0;
        });
      }));
    go.send(0);
    go.send(0);
    std::vector<int> got{numbers.recv(), numbers.recv()};
    for (pid_t child : children)
      EXPECT_EQ(wait_exit(child), 0);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
    EXPECT_EQ(next_hold_number(), 3);
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(rc, 0);
}
