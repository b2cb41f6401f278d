// Probes: small programs inside the test program. A test starts this test
// program again with VELMORA_TEST_PROBE=<name> (and whatever environment
// the probe needs, such as a preloaded PAM wrapper); main runs the named
// probe instead of the tests and exits with its result.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace velmora::test {

std::map<std::string, std::function<int()>> &probes();

struct ProbeRegistrar {
  ProbeRegistrar(const std::string &name, std::function<int()> fn) { probes()[name] = std::move(fn); }
};

// Runs probe `name` in a new process of this program with the extra
// environment entries ("NAME=value"); stdout_text receives what it printed.
// Returns its exit code, or 128 + the signal that ended it.
int run_probe(const std::string &name, const std::vector<std::string> &env,
              std::string *stdout_text = nullptr, int stdin_fd = -1);

} // namespace velmora::test

#define VELMORA_PROBE(name)                                                                                  \
  static int probe_##name();                                                                                 \
  static velmora::test::ProbeRegistrar probe_reg_##name(#name, probe_##name);                                \
  static int probe_##name()
