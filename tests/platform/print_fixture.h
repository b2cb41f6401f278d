// A print layer set up afresh in a temporary account folder for each test;
// the test's end runs the layer's process end, which releases the
// per-process segment, so the next test starts from an empty one.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "../../platform/print_hold_store.h"
#include "temp_dir.h"
#include "test_home.h"
#include "velmora/ppseg.h"
#include "velmora/print.h"
#include "velmora/print_context.h"

namespace velmora::test {

// The hold file these tests give the print layer in place of the account's
// file: the folder "&HOLD&" of the current directory, hold numbers from a
// counter of the process (the file layer's store has tests of its own).
struct FolderHoldStore {
  static inline int next = 1;
  static bool directory(std::string *path, bool create) {
    if (!std::filesystem::is_directory("&HOLD&") && !(create && std::filesystem::create_directory("&HOLD&")))
      return false;
    if (path) *path = "&HOLD&";
    return true;
  }
  static int counter_next() { return next++; }
  static std::string os_name(const std::string &, std::string_view id) { return std::string(id); }
  static const HoldStore *store() {
    static const HoldStore s{directory, counter_next, os_name};
    return &s;
  }
};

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
