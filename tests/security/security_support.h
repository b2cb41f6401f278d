// Pieces shared by the security tests: keys and certificates made with the
// openssl tool, the protocol log captured in a file, counted strings.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "temp_dir.h"
#include "velmora/kqstr.h"
#include "velmora/protolog.h"
#include "velmora/sctx.h"

namespace velmora::test {

// Runs a shell command of the openssl tool; its exit status.
inline int sh(const std::string &command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

// A counted result that frees itself.
struct Result {
  STR s{0, nullptr};
  ~Result() { KQfree(s.data); }
  std::string text() const {
    return std::string(reinterpret_cast<const char *>(s.data), static_cast<size_t>(s.length));
  }
  void reset() {
    KQfree(s.data);
    s = STR{0, nullptr};
  }
};

// A result that names an output file.
inline STR file_result(const std::string &path) {
  return STR{static_cast<int32_t>(path.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(path.data()))};
}

// The protocol log, open at a level into a file of a temporary folder while
// the object lives.
class CapturedLog {
public:
  explicit CapturedLog(const TempDir &dir, int level = 6) : path_(dir.str() + "/proto.log") {
    U_setupLogging(path_.c_str(), 1, level);
  }
  ~CapturedLog() { U_setupLogging(nullptr, 0, 0); }
  std::string text() const { return TempDir::read(path_); }

private:
  std::string path_;
};

// Keys and certificates in a folder: an RSA key with its self-signed
// certificate, a second RSA certificate that does not match it, a DSA key;
// each key also as encrypted PKCS#8 (PEM and DER) under the pass phrase.
struct KeyFiles {
  static constexpr const char *kPass = "open sesame";
  std::string dir, rsa_plain, rsa_p8, rsa_p8_der, rsa_cert, rsa_pub, other_cert, dsa_p8, dsa_pub;
  bool made = false;

  explicit KeyFiles(const TempDir &d) : dir(d.str()) {
    rsa_plain = dir + "/rsa.pem";
    rsa_p8 = dir + "/rsa.p8.pem";
    rsa_p8_der = dir + "/rsa.p8.der";
    rsa_cert = dir + "/rsa.crt";
    rsa_pub = dir + "/rsa.pub";
    other_cert = dir + "/other.crt";
    dsa_p8 = dir + "/dsa.p8.pem";
    dsa_pub = dir + "/dsa.pub";
    const std::string pass = std::string("pass:'") + kPass + "'";
    const std::string other = dir + "/other.pem";
    const std::string dsa = dir + "/dsa.pem";
    made = sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + rsa_plain) == 0 &&
           sh("openssl pkcs8 -topk8 -v2 des3 -in " + rsa_plain + " -out " + rsa_p8 + " -passout " + pass) == 0 &&
           sh("openssl pkcs8 -topk8 -v2 des3 -outform DER -in " + rsa_plain + " -out " + rsa_p8_der +
              " -passout " + pass) == 0 &&
           sh("openssl req -x509 -new -key " + rsa_plain + " -subj /CN=velmora.test -days 2 -out " + rsa_cert) == 0 &&
           sh("openssl pkey -in " + rsa_plain + " -pubout -out " + rsa_pub) == 0 &&
           sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + other) == 0 &&
           sh("openssl req -x509 -new -key " + other + " -subj /CN=other.test -days 2 -out " + other_cert) == 0 &&
           sh("openssl dsaparam -genkey -out " + dsa + " 2048") == 0 &&
           sh("openssl pkcs8 -topk8 -v2 des3 -in " + dsa + " -out " + dsa_p8 + " -passout " + pass) == 0 &&
           sh("openssl pkey -in " + dsa + " -pubout -out " + dsa_pub) == 0;
  }
};

// A suite whose tests share one set of key files, made once for it.
class KeyFilesSuite : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir("velmora-keys");
    keys_ = new KeyFiles(*dir_);
  }
  static void TearDownTestSuite() {
    delete keys_;
    delete dir_;
    keys_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(keys_->made); }

  static inline TempDir *dir_ = nullptr;
  static inline KeyFiles *keys_ = nullptr;
};

} // namespace velmora::test
