// Field-level encryption. ENC_enc, and ENC_enc then ENC_dec, of 1,000,000
// 100-byte values with the system key ("aes256", the whole-record form and
// the field form), beside plain EVP encryption (and decryption) of the same
// bytes with the same cipher, key and IVs, measured in turns in the same
// run. Two floors: EVP set up with the cipher, key and IV for every value
// (the plain way, `x_evp`: the goal is 1.3 for the whole-record form), and
// EVP keyed once with only the IV set per value (`x_keyed`, the least any
// caller can spend). The field form adds two SHA-1 digests and base64 by
// its stored format, so it is shown against the same floors without a
// goal. Then DBwrite and DBread of 100-byte records with one encrypted
// field beside the same file without descriptors (goal 2).
// One run: bench/bench_encryption_bench; VELMORA_ENC_BENCH_VALUES sets
// another number of values.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../tests/security/encryption_support.h"
#include "ratio_lines.h"
#include "velmora/dbwrite.h"

namespace {

constexpr int kValueSize = 100;
constexpr int kDefaultValues = 1000000;
constexpr int kTurn = 10000; // values per turn before the other side runs
constexpr int kRecords = 20000;
constexpr double kValueGoal = 1.3;
constexpr double kFileGoal = 2.0;

struct Setup {
  velmora::test::AttachedEngine eng;
  Setup() {
    velmora::test::install_master_key("a master key for the benchmark");
    velmora::test::make_encryption_files();
  }
};
Setup &setup() {
  static auto *s = new Setup;
  return *s;
}

int values() {
  const char *v = std::getenv("VELMORA_ENC_BENCH_VALUES");
  const int n = v != nullptr ? std::atoi(v) : 0;
  return n > 0 ? n : kDefaultValues;
}

std::string value(int i) {
  std::string v = std::to_string(i);
  v.resize(kValueSize, 'v');
  return v;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The plain EVP side: the system key's bytes and base IV, the counter XORed
// into IV bytes 2 to 5 as ENC_enc does, every value encrypted (and with
// decrypt also decrypted). keyed: the contexts keyed once, only the IV set
// per value; otherwise cipher, key and IV set up for every value.
struct EvpFloor {
  const velmora::enc::PKey &key;
  bool decrypt;
  bool keyed;
  EVP_CIPHER_CTX *enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX *dec = EVP_CIPHER_CTX_new();
  const EVP_CIPHER *cipher = static_cast<const EVP_CIPHER *>(key.cipher);
  uint32_t counter = 0;
  unsigned char out[kValueSize + 32], back[kValueSize + 32];

  EvpFloor(const velmora::enc::PKey &k, bool d, bool once) : key(k), decrypt(d), keyed(once) {
    const auto *kb = reinterpret_cast<const unsigned char *>(key.key.data());
    EVP_EncryptInit_ex(enc, cipher, nullptr, kb, nullptr);
    EVP_DecryptInit_ex(dec, cipher, nullptr, kb, nullptr);
  }
  ~EvpFloor() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
  EvpFloor(const EvpFloor &) = delete;
  EvpFloor &operator=(const EvpFloor &) = delete;

  void one(const unsigned char *v) {
    unsigned char iv[EVP_MAX_IV_LENGTH];
    std::memcpy(iv, key.iv.data(), key.iv.size());
    ++counter;
    for (int b = 0; b < 4; ++b)
      iv[2 + b] ^= static_cast<unsigned char>(counter >> (8 * b));
    const auto *kb = reinterpret_cast<const unsigned char *>(key.key.data());
    int len = 0, fin = 0;
    EVP_EncryptInit_ex(enc, keyed ? nullptr : cipher, nullptr, keyed ? nullptr : kb, iv);
    EVP_EncryptUpdate(enc, out, &len, v, kValueSize);
    EVP_EncryptFinal_ex(enc, out + len, &fin);
    if (decrypt) {
      int dl = 0, df = 0;
      EVP_DecryptInit_ex(dec, keyed ? nullptr : cipher, nullptr, keyed ? nullptr : kb, iv);
      EVP_DecryptUpdate(dec, back, &dl, out, len + fin);
      EVP_DecryptFinal_ex(dec, back + dl, &df);
      benchmark::DoNotOptimize(back);
    }
    benchmark::DoNotOptimize(out);
  }
};

// ENC_enc of n values (and with decrypt ENC_dec of each result), in turns
// with both floors over the same bytes; the seconds of each side.
struct Times {
  double ours = 0, evp = 0, keyed = 0;
};
Times run_values(int n, bool decrypt, int whole) {
  const velmora::enc::SystemValues &sv = velmora::enc::system_values();
  const char *sys = sv.alias.c_str();
  velmora::enc::PKey *key = nullptr;
  if (velmora::enc::get_key(sv.key_name, nullptr, "aes256", &key) != 0 || key == nullptr) return {};
  std::vector<std::string> vals;
  for (int i = 0; i < kTurn; ++i)
    vals.push_back(value(i));
  EvpFloor plain(*key, decrypt, false), keyed(*key, decrypt, true);
  std::vector<unsigned char> copy(2 * kValueSize + 256);
  Times t;
  for (int done = 0; done < n; done += kTurn) {
    const int m = std::min(kTurn, n - done);
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < m; ++i) {
      STR out{0, nullptr};
      if (ENC_enc(reinterpret_cast<const unsigned char *>(vals[static_cast<size_t>(i)].data()), kValueSize, &out,
                  "aes256", sys, nullptr, whole) != 0)
        return {};
      if (decrypt) {
        std::memcpy(copy.data(), out.data, static_cast<size_t>(out.length));
        STR back{0, nullptr};
        if (ENC_dec(out.length, copy.data(), &back, "aes256", sys, nullptr, whole) != 0 || back.length != kValueSize)
          return {};
        benchmark::DoNotOptimize(back.data);
      }
      benchmark::DoNotOptimize(out.data);
    }
    t.ours += seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < m; ++i)
      plain.one(reinterpret_cast<const unsigned char *>(vals[static_cast<size_t>(i)].data()));
    t.evp += seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < m; ++i)
      keyed.one(reinterpret_cast<const unsigned char *>(vals[static_cast<size_t>(i)].data()));
    t.keyed += seconds_since(t0);
  }
  return t;
}

// range(0): 1 with ENC_dec of each result; range(1): 1 whole-record form.
void BM_values(benchmark::State &state) {
  setup();
  const bool decrypt = state.range(0) != 0;
  const int whole = static_cast<int>(state.range(1));
  const int n = values();
  Times sum;
  for (auto _ : state) {
    const Times t = run_values(n, decrypt, whole);
    if (t.ours <= 0) {
      state.SkipWithError("a value was not encrypted or decrypted");
      return;
    }
    sum.ours += t.ours;
    sum.evp += t.evp;
    sum.keyed += t.keyed;
  }
  const double x_evp = sum.ours / sum.evp;
  state.counters["ns_per_value"] = 1e9 * sum.ours / (static_cast<double>(n) * state.iterations());
  state.counters["x_evp"] = x_evp;
  state.counters["x_keyed"] = sum.ours / sum.keyed;
  if (whole) state.counters["ratio_to_goal"] = x_evp / kValueGoal;
}
BENCHMARK(BM_values)->Args({0, 1})->Args({1, 1})->Args({0, 0})->Args({1, 0})->Iterations(1)->Unit(benchmark::kMillisecond);

// DBwrite then DBread of records of 100 bytes in three fields, the second
// encrypted, beside the same records of a file without descriptors, in
// turns, three rounds. range(0): 1 reads (the records written first), 0
// writes.
double file_seconds(bool encrypted, bool read) {
  static int n = 0;
  const std::string home = getkqhome(1);
  const std::string path = home + "/BENCH" + std::to_string(n++);
  velmora::filewriter::HashedFileSpec spec;
  spec.modulus = 2003;
  spec.separation = 4;
  velmora::filewriter::write_hashed_file(path, spec);
  if (encrypted) {
    velmora::enc::KeyRec rec;
    if (velmora::enc::new_key("benchkey", "", &rec, 1) != 0) return 0;
    rec.grantees = "PUBLIC";
    velmora::enc::save_key(rec);
    velmora::test::OpenFile f(path);
    velmora::test::encrypt_file(f.fd, "2\xFC"
                                      "benchkey\xFC"
                                      "aes256\xFC");
  }
  velmora::test::OpenFile f(path);
  std::vector<std::string> keys;
  for (int i = 0; i < kRecords; ++i)
    keys.push_back("K" + std::to_string(i * 7919 % 1000003));
  const std::string rec = std::string(33, 'a') + "\xFE" + std::string(33, 'b') + "\xFE" + std::string(32, 'c');
  int status = 0;
  if (read)
    for (const auto &k : keys)
      DBwrite(&f.fd, velmora::test::key(k), velmora::test::key(rec), 0, &status);
  const auto t0 = std::chrono::steady_clock::now();
  for (const auto &k : keys) {
    if (read) {
      STR r = DBread(&f.fd, velmora::test::key(k), &status);
      KQfree(r.data);
    } else {
      DBwrite(&f.fd, velmora::test::key(k), velmora::test::key(rec), 0, &status);
    }
  }
  return seconds_since(t0);
}

void BM_file(benchmark::State &state) {
  setup();
  const bool read = state.range(0) != 0;
  double clear = 0, encrypted = 0;
  for (auto _ : state) {
    clear += file_seconds(false, read);
    encrypted += file_seconds(true, read);
  }
  if (clear <= 0 || encrypted <= 0) {
    state.SkipWithError("a file was not made");
    return;
  }
  state.counters["x_clear"] = encrypted / clear;
  state.counters["ratio_to_goal"] = encrypted / clear / kFileGoal;
}
BENCHMARK(BM_file)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
  return velmora::bench::run_with_ratio_lines(argc, argv, [](const velmora::bench::Run &r) -> std::string {
    char line[256];
    if (const double *x = velmora::bench::counter(r, "x_evp")) {
      const double *k = velmora::bench::counter(r, "x_keyed");
      if (velmora::bench::counter(r, "ratio_to_goal") != nullptr) // the whole-record form
        std::snprintf(line, sizeof line, "whole-record form: %.2f x plain EVP (goal %.1f: %.2f of it), %.2f x EVP keyed once",
                      *x, kValueGoal, *x / kValueGoal, k ? *k : 0.0);
      else
        std::snprintf(line, sizeof line, "field form (digests and base64 by format): %.2f x plain EVP, %.2f x EVP keyed once",
                      *x, k ? *k : 0.0);
      return line;
    }
    if (const double *x = velmora::bench::counter(r, "x_clear")) {
      std::snprintf(line, sizeof line, "%.2f x the clear file (goal %.1f: %.2f of it)", *x, kFileGoal, *x / kFileGoal);
      return line;
    }
    return {};
  });
}
