// A print layer set up afresh in a temporary account folder for each test;
// the test's end runs the layer's process end, which releases the
// per-process segment, so the next test starts from an empty one.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "folder_hold_store.h"
#include "temp_dir.h"
#include "test_home.h"
#include "velmora/ppseg.h"
#include "velmora/print.h"
#include "velmora/print_context.h"

namespace velmora::test {

class PrintTest : public ::testing::Test {
protected:
  void SetUp() override {
    old_cwd_ = get_current_dir_name();
    ASSERT_EQ(chdir(dir_.str().c_str()), 0);
    job_leader = 1;
    pp_set(PPS_INTERACTIVE, 0);
    FolderHoldStore::next = 1;
    set_hold_store(FolderHoldStore::store());
    Pinit();
  }
  void TearDown() override {
    std::fflush(stdout);
    Pfin();
    set_hold_store(nullptr);
    if (chdir(old_cwd_)) {
    }
    free(old_cwd_);
  }
  static vdesc num(int n) {
    vdesc v{};
    v.type = VD_INTEGER;
    v.w0.ival = n;
    return v;
  }
  static void print_line(int ch, const std::string &s) {
    Pprint(ch, static_cast<int>(s.size()), reinterpret_cast<const unsigned char *>(s.data()));
    Pcrlf(ch);
  }
  std::string file(const std::string &rel) const { return TempDir::read(dir_.path() / rel); }

  TempDir dir_{"velmora-print"};
  char *old_cwd_ = nullptr;
};

} // namespace velmora::test
