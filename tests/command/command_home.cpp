// One engine home for the whole test program, with the shipped message
// catalogue: the message file and the words read from it stay open for the
// process, so every test must see the same home.
#include "test_home.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace {

class CommandHome : public ::testing::Environment {
public:
  void SetUp() override {
    home_ = std::make_unique<velmora::test::TestHome>();
    std::filesystem::copy(std::string(VELMORA_SOURCE_DIR) + "/platform/SYS.MESSAGE",
                          home_->home() + "/SYS.MESSAGE", std::filesystem::copy_options::recursive);
  }
  void TearDown() override { home_.reset(); }

private:
  std::unique_ptr<velmora::test::TestHome> home_;
};

[[maybe_unused]] ::testing::Environment *const g_home = ::testing::AddGlobalTestEnvironment(new CommandHome);

} // namespace
