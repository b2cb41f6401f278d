// A temporary home with NLS and the locale mode on and the build's locales
// installed, for the tests that start NLS in a forked process.
#pragma once

#include "test_home.h"

#include <cstdlib>
#include <filesystem>
#include <string>

namespace velmora::test {

struct NlsHome {
  TestHome home;
  explicit NlsHome(const std::string &extra = "") : home("NLSMODE 1\nNLSLCMODE 1\n" + extra) {
    namespace fs = std::filesystem;
    const std::string build = VELMORA_BUILD_DIR;
    fs::create_directories(home.home() + "/nls/maps/install");
    fs::create_directories(home.home() + "/nls/locales/install");
    for (const auto &e : fs::directory_iterator(build + "/nls/locales/install"))
      fs::copy_file(e.path(), home.home() + "/nls/locales/install/" + e.path().filename().string());
    unsetenv("KQLANG");
    unsetenv("KQNLSOFF");
    unsetenv("KQNLSLCOFF");
  }
};

} // namespace velmora::test
