// Puts the stand-in messaging helper (fake_helper/fake_helper.cpp) into a
// test home's bin/ under a helper's name with a script, and reads back what
// it received. The test program defines FAKE_HELPER_PATH.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace velmora::test {

class FakeHelper {
public:
  FakeHelper(std::string home, std::string name) : home_(std::move(home)), name_(std::move(name)) {
    std::filesystem::create_directories(home_ + "/bin");
    std::filesystem::remove(home_ + "/bin/" + name_);
    std::filesystem::create_symlink(FAKE_HELPER_PATH, home_ + "/bin/" + name_);
  }
  // Replaces the script and forgets what was received.
  void script(const std::string &text) const {
    std::ofstream(home_ + "/" + name_ + ".script") << text;
    std::filesystem::remove(home_ + "/" + name_ + ".received");
    std::filesystem::remove(home_ + "/" + name_ + ".pid");
  }
  std::string received() const {
    std::ifstream in(home_ + "/" + name_ + ".received", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The int32 at offset of what was received.
  int32_t word(size_t offset) const {
    std::string r = received();
    int32_t v = INT32_MIN;
    if (offset + 4 <= r.size()) std::memcpy(&v, r.data() + offset, 4);
    return v;
  }
  // The pid the helper wrote, 0 when it never started.
  pid_t pid() const {
    std::ifstream in(home_ + "/" + name_ + ".pid");
    pid_t p = 0;
    in >> p;
    return p;
  }
  bool alive() const {
    pid_t p = pid();
    return p > 0 && ::kill(p, 0) == 0;
  }

private:
  std::string home_, name_;
};

} // namespace velmora::test
