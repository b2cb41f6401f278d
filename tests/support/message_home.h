// A test program's one engine home with the shipped message catalogue
// ("SYS.MESSAGE"), set up before its first test and removed after its last.
// Warnings in the test program's own process only record their number.
// Register it once per program:
//   [[maybe_unused]] ::testing::Environment *const g_home =
//       ::testing::AddGlobalTestEnvironment(new velmora::test::MessageHome);
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "test_home.h"
#include "velmora/errlayer.h"

namespace velmora::test {

class MessageHome : public ::testing::Environment {
public:
  void SetUp() override {
    home_ = std::make_unique<TestHome>();
    std::filesystem::copy(std::string(VELMORA_SOURCE_DIR) + "/platform/SYS.MESSAGE",
                          home_->home() + "/SYS.MESSAGE", std::filesystem::copy_options::recursive);
    Warnmode = 1;
  }
  void TearDown() override { home_.reset(); }

private:
  std::unique_ptr<TestHome> home_;
};

} // namespace velmora::test
