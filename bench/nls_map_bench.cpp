// Map conversion rates: NLSSTRmap of a 64 KiB text through a table map
// (ISO 8859-1 to the internal form and back) and through the built-in UTF-8
// output map, beside memcpy of the same bytes, the floor for any mapping.
// Each case reports its bytes per second and "x_memcpy", how many times
// slower than the copy it runs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "../tests/support/hex_text.h"
#include "velmora/nlsmap.h"
#include "velmora/nlstext.h"

namespace {

using velmora::test::hex_bytes;

constexpr std::size_t kText = 64 * 1024;

// NLSuc2utf writes into the four-byte buffer and returns the length used, so the string is cut by
// that count and not by a terminator; code point 0 needs this.
std::string internal(unsigned cp) {
  unsigned char b[4];
  return std::string(reinterpret_cast<char *>(b), static_cast<std::size_t>(NLSuc2utf(cp, b)));
}

// Builds both directions once and owns the two tables, which the destructor frees. A copy would
// free them twice, so the callers keep one static instance and pass only the table pointer.
struct Latin1 {
  NLSmapbuf in{0, nullptr}, out{0, nullptr};
  Latin1() {
    // Both sides of an entry are hex text, and the lengths count hex digits, not bytes: "3F" goes
    // in with length 2.
    auto add = [](NLSmapbuf &m, const std::string &i, const std::string &o, int w) {
      NLSbuildmap(&m, static_cast<int>(i.size()), i.data(), static_cast<int>(o.size()), o.data(), w, 0);
    };
    add(in, "", "EFBFBD", 0);
    add(out, "", "3F", 1);
    // An ISO 8859-1 byte equals its Unicode code point, so b serves as both: byte E9 pairs with
    // the internal form of U+00E9.
    for (unsigned b = 0; b < 256; ++b) {
      std::string ext(1, static_cast<char>(b));
      add(in, hex_bytes(ext), hex_bytes(internal(b)), 0);
      add(out, hex_bytes(internal(b)), hex_bytes(ext), 1);
    }
  }
  ~Latin1() {
    KQfree(in.table);
    KQfree(out.table);
  }
};

// Mixed Latin-1 text: mostly ASCII with accented letters.
std::string latin1_text() {
  std::string s;
  const std::string words = "caf\xE9 na\xEFve r\xE9sum\xE9 \xC5ngstr\xF6m plain ascii words ";
  while (s.size() < kText)
    s += words;
  // The 45-byte phrase overshoots to 65565 bytes after 1457 copies. Cutting anywhere is harmless
  // because each character is one byte.
  s.resize(kText);
  return s;
}

double memcpy_seconds_per_byte() {
  std::vector<unsigned char> a(kText, 'a'), b(kText);
  const int rounds = 20000;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    std::memcpy(b.data(), a.data(), kText);
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
  std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
  return d.count() / (static_cast<double>(rounds) * kText);
}

void run(benchmark::State &state, const std::string &text, void *map, int mode) {
  // Measured on the first call only and shared by the later cases, before either clock starts, so
  // its 20000 copies count in no result.
  static const double floor = memcpy_seconds_per_byte();
  int status = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    STR r = NLSSTRmap(static_cast<int>(text.size()), reinterpret_cast<const unsigned char *>(text.data()),
                      map, &status, mode);
    benchmark::DoNotOptimize(r.data);
    // Each conversion returns a buffer to free, so the rate includes that cost, which the memcpy
    // floor lacks.
    KQfree(r.data);
  }
  std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
  // Divides by input bytes, whatever the output length: 1 ns a byte over a floor of 0.1 ns gives
  // 10.
  const double per_byte = d.count() / (static_cast<double>(state.iterations()) * text.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["x_memcpy"] = per_byte / floor;
}

// Shown for comparison only; x_memcpy uses the separately timed floor, so filtering this case out
// changes nothing.
void BM_Memcpy(benchmark::State &state) {
  std::vector<unsigned char> a(kText, 'a'), b(kText);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), kText);
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kText));
}

void BM_Latin1In(benchmark::State &state) {
  static Latin1 maps;
  run(state, latin1_text(), maps.in.table, NLS_MAP_ALL);
}

void BM_Latin1Out(benchmark::State &state) {
  static Latin1 maps;
  int status = 0;
  const std::string text = latin1_text();
  // The output map needs text in the internal form, so the Latin-1 text is converted first,
  // outside the timed loop.
  STR r = NLSSTRmap(static_cast<int>(text.size()), reinterpret_cast<const unsigned char *>(text.data()),
                    maps.in.table, &status, NLS_MAP_ALL);
  std::string utf(reinterpret_cast<char *>(r.data), static_cast<std::size_t>(r.length));
  KQfree(r.data);
  run(state, utf, maps.out.table, NLS_MAP_KEEP_MARKS);
}

void BM_Utf8BuiltinOut(benchmark::State &state) {
  void *in = nullptr, *out = nullptr;
  uint32_t sum = 0;
  NLSfindmap(4, "UTF8", &in, &out, &sum);
  std::string text;
  // Whole 21-byte phrases are added and the end is left uncut, so no multi-byte character is
  // split: 3121 copies make 65541 bytes.
  while (text.size() < kText)
    text += "d\xC3\xA9j\xC3\xA0 \xE4\xB8\x80\xE4\xBA\x8C\xFE\xFDvalue ";
  run(state, text, out, NLS_MAP_KEEP_MARKS);
}

} // namespace

BENCHMARK(BM_Memcpy);
BENCHMARK(BM_Latin1In);
BENCHMARK(BM_Latin1Out);
BENCHMARK(BM_Utf8BuiltinOut);
BENCHMARK_MAIN();
