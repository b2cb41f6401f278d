// The demo session through kqsh with the SSL and crypto libraries made
// missing for the engine's run-time binding: the shell starts and the whole
// transcript is the same.
#include "transcript.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Sets the variables for the programs the test starts, and takes them
// away again.
struct MissingLibraries {
  MissingLibraries() {
    ::setenv("VELMORA_CRYPTO_LIBRARY", "/nonexistent/libcrypto.so.3", 1);
    ::setenv("VELMORA_SSL_LIBRARY", "/nonexistent/libssl.so.3", 1);
  }
  ~MissingLibraries() {
    ::unsetenv("VELMORA_CRYPTO_LIBRARY");
    ::unsetenv("VELMORA_SSL_LIBRARY");
  }
};

} // namespace

TEST(MissingSslSession, TheDemoSessionRunsWithoutTheLibraries) {
  MissingLibraries missing;
  velmora::test::expect_transcript("demo_session");
}
