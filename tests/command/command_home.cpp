// One engine home for the whole test program, with the shipped message
// catalogue. Warnings in the test program's own process only record their
// number: the message file, once read, stays open for the process, and the
// tests that attach an engine in a child process must not inherit it.
#include "test_home.h"
#include "velmora/errlayer.h"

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
    Warnmode = 1;
  }
  void TearDown() override { home_.reset(); }

private:
  std::unique_ptr<velmora::test::TestHome> home_;
};

[[maybe_unused]] ::testing::Environment *const g_home = ::testing::AddGlobalTestEnvironment(new CommandHome);

} // namespace
