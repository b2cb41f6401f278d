// Field-level encryption. ENC_enc and ENC_dec of 100-byte values with the
// system key ("aes256", in the whole-record form and in the field form)
// beside a plain EVP encryption and decryption of the same values with the
// same cipher, a fresh IV each (x_floor: the ratio; the goal is 1.3 for
// the whole form). Then DBwrite and DBread of 100-byte records with one
// encrypted field beside the same file without descriptors (goal 2).
// One run: bench/bench_encryption_bench --benchmark_repetitions=1
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "../tests/security/encryption_support.h"
#include "velmora/dbwrite.h"

namespace {

constexpr int kValueSize = 100;
constexpr int kValues = 1000000;
constexpr int kRecords = 20000;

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

std::string value(int i) {
  std::string v = std::to_string(i);
  v.resize(kValueSize, 'v');
  return v;
}

// The floor: EVP with the same cipher and key length, a fresh IV each value.
void BM_evp_floor(benchmark::State &state) {
  const bool decrypt = state.range(0) != 0;
  unsigned char key[32], iv[16], out[kValueSize + 32], back[kValueSize + 32];
  for (int i = 0; i < 32; ++i)
    key[i] = static_cast<unsigned char>(i + 1);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  const EVP_CIPHER *cipher = EVP_aes_256_cbc();
  const std::string v = value(1);
  uint32_t counter = 0;
  int len = 0, fin = 0;
  for (auto _ : state) {
    for (int i = 0; i < 16; ++i)
      iv[i] = static_cast<unsigned char>(i + 1);
    ++counter;
    std::memcpy(iv + 2, &counter, 4);
    EVP_EncryptInit_ex(ctx, cipher, nullptr, key, iv);
    EVP_EncryptUpdate(ctx, out, &len, reinterpret_cast<const unsigned char *>(v.data()), kValueSize);
    EVP_EncryptFinal_ex(ctx, out + len, &fin);
    if (decrypt) {
      int dl = 0, df = 0;
      EVP_DecryptInit_ex(ctx, cipher, nullptr, key, iv);
      EVP_DecryptUpdate(ctx, back, &dl, out, len + fin);
      EVP_DecryptFinal_ex(ctx, back + dl, &df);
    }
    benchmark::DoNotOptimize(out);
  }
  EVP_CIPHER_CTX_free(ctx);
}
BENCHMARK(BM_evp_floor)->Arg(0)->Arg(1)->Iterations(kValues);

// ENC_enc (and with range 1 also ENC_dec of its result), whole or field form.
void BM_enc(benchmark::State &state) {
  setup();
  const bool decrypt = state.range(0) != 0;
  const int whole = static_cast<int>(state.range(1));
  const char *sys = velmora::enc::system_values().alias.c_str();
  const std::string v = value(1);
  std::vector<unsigned char> copy;
  for (auto _ : state) {
    STR out{0, nullptr};
    ENC_enc(reinterpret_cast<const unsigned char *>(v.data()), kValueSize, &out, "aes256", sys, nullptr, whole);
    if (decrypt) {
      copy.assign(out.data, out.data + out.length);
      STR back{0, nullptr};
      ENC_dec(out.length, copy.data(), &back, "aes256", sys, nullptr, whole);
      benchmark::DoNotOptimize(back.data);
    }
    benchmark::DoNotOptimize(out.data);
  }
}
BENCHMARK(BM_enc)->Args({0, 1})->Args({1, 1})->Args({0, 0})->Args({1, 0})->Iterations(kValues);

// DBwrite then DBread of records of 100 bytes in three fields, the second
// encrypted (range 1) or the file without descriptors (range 0).
void BM_file(benchmark::State &state) {
  setup();
  const bool encrypted = state.range(0) != 0;
  const bool read = state.range(1) != 0;
  static int n = 0;
  const std::string home = getkqhome(1);
  const std::string path = home + "/BENCH" + std::to_string(n++);
  velmora::filewriter::HashedFileSpec spec;
  spec.modulus = 2003;
  spec.separation = 4;
  velmora::filewriter::write_hashed_file(path, spec);
  if (encrypted) {
    velmora::enc::KeyRec rec;
    velmora::enc::new_key("benchkey", "", &rec, 1);
    rec.grantees = "PUBLIC";
    velmora::enc::save_key(rec);
    velmora::test::OpenFile f(path);
    velmora::test::encrypt_file(f.fd, "2\xFC" "benchkey\xFC" "aes256\xFC");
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
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string &k = keys[i++ % keys.size()];
    if (read) {
      STR r = DBread(&f.fd, velmora::test::key(k), &status);
      KQfree(r.data);
    } else {
      DBwrite(&f.fd, velmora::test::key(k), velmora::test::key(rec), 0, &status);
    }
  }
}
BENCHMARK(BM_file)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1})->Iterations(kRecords);

} // namespace

BENCHMARK_MAIN();
