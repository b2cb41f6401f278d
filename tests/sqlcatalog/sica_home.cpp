// One engine home for the whole test program, with the shipped message
// catalogue (the listing prints catalogued messages). Warnings in the test
// program's own process only record their number.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "test_home.h"
#include "velmora/errlayer.h"

namespace {

class SicaHome : public ::testing::Environment {
public:
  void SetUp() override {
    home_ = std::make_unique<velmora::test::TestHome>();
    std::filesystem::copy(std::string(VELMORA_SOURCE_DIR) + "/platform/SYS.MESSAGE",
                          home_->home() + "/SYS.MESSAGE", std::filesystem::copy_options::recursive);
    Warnmode = 1;
  }
  void TearDown() override { home_.reset(); }

private:
  std::unique_ptr<velmora::test::TestHome> home_;
};

[[maybe_unused]] ::testing::Environment *const g_home = ::testing::AddGlobalTestEnvironment(new SicaHome);

} // namespace
