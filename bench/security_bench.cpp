// digestData (SHA-256) and encryptData (AES-256-CBC, hex key and IV) of a
// 64 MB file into a file, beside the openssl tool's "dgst -sha256" and
// "enc -aes-256-cbc -K -iv" on the same bytes, in the same run.
// x_tool is the tool's time over ours (the goal: at least 0.8); the tool's
// time includes its start, a few milliseconds. VELMORA_SECURITY_BENCH_MB
// sets another size in megabytes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "ratio_lines.h"
#include "velmora/sctx.h"

namespace {

// The text of the ratio line in main spells this figure out, so the two must be changed together.
constexpr double kGoal = 0.8;
constexpr const char *kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr const char *kIv = "0f0e0d0c0b0a09080706050403020100";

// An unset variable, text that atol reads as 0 and a negative number all fall back to 64.
long megabytes() {
  const char *v = std::getenv("VELMORA_SECURITY_BENCH_MB");
  const long n = v != nullptr ? std::atol(v) : 0;
  return n > 0 ? n : 64;
}

// The data file, made once in the program's own temporary folder.
const std::string &data_file() {
  // The static's initialiser runs once, on the first call, so both benchmarks read the same file
  // and later calls only return its path.
  static const std::string path = [] {
    const char *tmp = std::getenv("TMPDIR");
    std::string p = std::string(tmp != nullptr ? tmp : "/tmp") + "/security_bench.dat";
    std::ofstream out(p, std::ios::binary);
    // The fixed seed gives the same bytes in every run of the program.
    std::mt19937_64 random(97);
    std::string block(1 << 20, '\0');
    for (long m = 0; m < megabytes(); ++m) {
      // The block's 1,048,576 bytes divide evenly by 8, so each replace overwrites in place and
      // the block keeps its size.
      for (size_t i = 0; i < block.size(); i += 8) {
        const uint64_t v = random();
        block.replace(i, 8, reinterpret_cast<const char *>(&v), 8);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    return p;
  }();
  return path;
}

template <typename F> double seconds(F f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Only our time becomes the iteration's time; the tool's goes into counters. With ours 0.10 s and
// the tool's 0.09 s, x_tool is 0.9 and ratio_to_goal 1.125, so 1 or more meets the goal. Each
// iteration overwrites the counters, which leaves the last one's figures.
void report(benchmark::State &state, double ours, double tool) {
  state.SetIterationTime(ours);
  state.counters["tool_s"] = tool;
  state.counters["x_tool"] = tool / ours;
  state.counters["ratio_to_goal"] = tool / ours / kGoal;
}

void BM_DigestSha256(benchmark::State &state) {
  // Fetched before the loop, so that making the file falls outside both timed calls.
  const std::string &in = data_file();
  const std::string tool_out = in + ".sum";
  for (auto _ : state) {
    STR result{0, nullptr};
    int rc = 0;
    // The 6 is the length of "sha256" and must follow the name if it changes.
    const double ours =
        seconds([&] { rc = digestData(6, "sha256", static_cast<int>(in.size()), in.c_str(), SCTX_LOCATION_FILE, &result); });
    KQfree(result.data);
    if (rc != 0) state.SkipWithError("digestData failed");
    const std::string command = "openssl dgst -sha256 -binary -out " + tool_out + " " + in;
    const double tool = seconds([&] { rc = std::system(command.c_str()); });
    if (rc != 0) state.SkipWithError("openssl dgst failed");
    report(state, ours, tool);
  }
  state.SetBytesProcessed(state.iterations() * megabytes() * (1 << 20));
  std::remove(tool_out.c_str());
}

void BM_EncryptAes256Cbc(benchmark::State &state) {
  const std::string &in = data_file();
  // Not const, because result below points into its characters: here the STR carries the output
  // path in, where the digest's starts out empty.
  std::string ours_out = in + ".ours";
  const std::string tool_out = in + ".tool";
  for (auto _ : state) {
    STR result{static_cast<int32_t>(ours_out.size()), reinterpret_cast<unsigned char *>(ours_out.data())};
    int rc = 0;
    const double ours = seconds([&] {
      // The lengths go with their strings: 11 for the cipher's name, 64 hex digits for the 32-byte
      // key, 32 for the 16-byte IV.
      rc = encryptData(11, "aes-256-cbc", 1, static_cast<int>(in.size()), in.c_str(), SCTX_LOCATION_FILE, 64, kKey,
                       SCTX_LOCATION_DATA, 3, 0, "", 32, kIv, &result, SCTX_LOCATION_FILE);
    });
    if (rc != 0) state.SkipWithError("encryptData failed");
    const std::string command = std::string("openssl enc -aes-256-cbc -K ") + kKey + " -iv " + kIv + " -in " + in +
                                " -out " + tool_out;
    const double tool = seconds([&] { rc = std::system(command.c_str()); });
    if (rc != 0) state.SkipWithError("openssl enc failed");
    report(state, ours, tool);
  }
  state.SetBytesProcessed(state.iterations() * megabytes() * (1 << 20));
  std::remove(ours_out.c_str());
  std::remove(tool_out.c_str());
}

// UseManualTime makes the benchmark report what SetIterationTime was given, which leaves the
// tool's run out of it.
BENCHMARK(BM_DigestSha256)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_EncryptAes256Cbc)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

int main(int argc, char **argv) {
  const int rc = velmora::bench::run_with_ratio_lines(argc, argv, [](const velmora::bench::Run &r) {
    // A run without the counter, such as one that failed before report, yields an empty string.
    const double *x = velmora::bench::counter(r, "x_tool");
    return x != nullptr ? "tool's time over ours " + std::to_string(*x) + " (goal at least 0.8)" : std::string();
  });
  std::remove(data_file().c_str());
  return rc;
}
