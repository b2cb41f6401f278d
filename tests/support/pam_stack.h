// A PAM stack of a test's own for a server it starts: pam_wrapper with
// pam_matrix, whose password file knows the running user with password().
// The server's process takes it on with use() between fork and exec.
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "temp_dir.h"

namespace velmora::test {

class PamStack {
public:
  PamStack() {
    const std::string module =
        "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so passdb=" + dir_.str() + "/passdb";
    const std::string stack = "auth required " + module + "\naccount required " + module + "\n";
    dir_.write("services/velmora", stack);
    dir_.write("services/other", stack);
    dir_.write("passdb", user() + ":" + password() + ":velmora\n");
  }
  static std::string user() { return ::getpwuid(::geteuid())->pw_name; }
  static const char *password() { return "s3cret-pw"; }
  // A folder of the stack's own, for the server's other files.
  const TempDir &dir() const { return dir_; }
  // In the server's process before its exec: the stack preloaded.
  void use() const {
    ::setenv("LD_PRELOAD", "libpam_wrapper.so", 1);
    ::setenv("PAM_WRAPPER", "1", 1);
    ::setenv("PAM_WRAPPER_SERVICE_DIR", (dir_.str() + "/services").c_str(), 1);
  }

private:
  TempDir dir_{"velmora-pam"};
};

} // namespace velmora::test
