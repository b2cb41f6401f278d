// The settings every crash test shares: how many kill cycles it runs
// (VELMORA_CRASH_CYCLES, else its own default kept short for CI) and the
// seed of its random kill points (VELMORA_CRASH_SEED, else a fresh one),
// printed so a failing run can be repeated.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace velmora::test {

struct CrashCycles {
  int cycles;
  unsigned seed;
  std::mt19937 gen;
};

// what names the test in its first line ("crash test", "clear crash
// test, type 18", ...).
inline CrashCycles crash_cycles(const std::string &what, int default_cycles) {
  const char *env_cycles = std::getenv("VELMORA_CRASH_CYCLES");
  const int cycles = env_cycles != nullptr && std::atoi(env_cycles) > 0 ? std::atoi(env_cycles) : default_cycles;
  const char *env_seed = std::getenv("VELMORA_CRASH_SEED");
  const unsigned seed = env_seed != nullptr ? static_cast<unsigned>(std::strtoul(env_seed, nullptr, 10))
                                            : std::random_device{}();
  std::printf("%s: %d cycles, seed %u\n", what.c_str(), cycles, seed);
  std::fflush(stdout);
  return {cycles, seed, std::mt19937(seed)};
}

} // namespace velmora::test
