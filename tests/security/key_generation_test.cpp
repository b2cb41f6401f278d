// Key pairs, certificate requests, certificates and seed files made in
// process, read back by the openssl tool.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>

#include "pki_support.h"

namespace {

using namespace velmora::test;

// The command's error output is folded into the returned text, so a failing tool shows up as
// missing or unexpected text; its exit status is not returned. The pipe's deleter is pclose, so
// the child has ended before the caller goes on. If popen fails, the loop is skipped and the
// result is empty.
std::string run(const std::string &command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE *)> p(popen((command + " 2>&1").c_str(), "r"), pclose);
  char b[512];
  while (p && fgets(b, sizeof b, p.get())) out += b;
  return out;
}

class KeyGeneration : public ::testing::Test {
protected:
  // The random file is set up before each test body; a failed assertion here keeps the body from
  // running.
  void SetUp() override { ASSERT_EQ(initRandFile((dir_.str() + "/.rnd").c_str()), 0); }
  TempDir dir_{"velmora-keygen"};
};

TEST_F(KeyGeneration, KeyPairArgumentsAndLengths) {
  struct Case {
    int format, output, algorithm, bits;
    const char *pass;
    int result;
  };
  // The accepted lengths are tried at both ends: 512 and 2048 bits succeed, while 511 and 2049
  // give 4, the same result as output 3. A bad format gives 2 and a bad algorithm gives 3.
  const Case cases[] = {
      {3, 1, 1, 1024, "p", 2}, {1, 1, 3, 1024, "p", 3}, {1, 3, 1, 1024, "p", 4}, {1, 1, 1, 511, "p", 4},
      {1, 1, 1, 2049, "p", 4}, {1, 1, 1, 1024, "", 5},  {1, 1, 1, 512, "p", 0},  {2, 1, 1, 2048, "p", 0},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(std::to_string(k.bits) + " bits, format " + std::to_string(k.format));
    // Both results start with null data because the loop frees them after refused rows as well.
    STR prv{0, nullptr}, pub{0, nullptr};
    EXPECT_EQ(generateKeyPair(&prv, &pub, k.format, k.output, k.algorithm, k.bits, text_call(k.pass), k.pass, 0,
                              nullptr),
              k.result);
    // Only successful rows are read back, and each of them uses the one-character phrase "p",
    // which is why the length 1 is fixed below.
    if (k.result == 0) {
      // The private key reads back under its pass phrase.
      EVP_PKEY *key = read_private_key(prv.length, reinterpret_cast<const char *>(prv.data), k.format,
                                       SCTX_LOCATION_DATA, 1, "p");
      ASSERT_NE(key, nullptr);
      EXPECT_EQ(EVP_PKEY_get_bits(key), k.bits);
      EVP_PKEY_free(key);
      EXPECT_GT(pub.length, 0);
    }
    KQfree(prv.data);
    KQfree(pub.data);
  }
}

// Two key pairs are made with one parameter path. The first call has to create the file and the
// second has to use it, so the log may report a new file once only.
TEST_F(KeyGeneration, DsaKeysShareTheirParameterFile) {
  const std::string params = dir_.str() + "/dsaparam.pem";
  const std::string prv = dir_.str() + "/dsa.key", pub = dir_.str() + "/dsa.pub";
  std::string text;
  {
    CapturedLog log(dir_, 4);
    for (int i = 0; i < 2; ++i) {
      STR p = file_result(prv), q = file_result(pub);
      ASSERT_EQ(generateKeyPair(&p, &q, 1, 2, 2, 1024, 1, "p", text_call(params), params.c_str()), 0);
    }
    text = log.text();
  }
  const size_t made = text.find("new DSA parameter file");
  ASSERT_NE(made, std::string::npos);
  // Searching again from one character past the first match proves that the message appears
  // exactly once.
  EXPECT_EQ(text.find("new DSA parameter file", made + 1), std::string::npos);
  // openssl prints the DSA generator under "G:", so finding it shows that the public key carries
  // its parameters.
  EXPECT_NE(run("openssl pkey -pubin -in " + pub + " -noout -text").find("G:"), std::string::npos);
}

TEST_F(KeyGeneration, RequestsAndCertificates) {
  // The constructor makes every key, request and certificate, and stops at the first nonzero
  // result, which it leaves in status.
  Pki pki(dir_);
  ASSERT_EQ(pki.status, 0);
  // A subject field named "Email" becomes emailAddress; no field is 7.
  const std::string key = pki.key("server"), out = dir_.str() + "/mail.req";
  // The byte FE separates subject fields. The literal is split after it because a hex escape takes
  // every hex digit that follows, and the E of "Email" would be read as part of it.
  const std::string subject = std::string("CN=mail\xFE") + "Email=a@b.example";
  ASSERT_EQ(createCertReq(text_call(key), key.c_str(), 1, 2, 1, 2, text_call(Pki::kPass), Pki::kPass,
                          text_call(subject), subject.c_str(), text_call(out), out.c_str(), 1),
            0);
  EXPECT_NE(run("openssl req -in " + out + " -noout -subject").find("emailAddress = a@b.example"), std::string::npos);
  // A subject holding just the separator has length 1 but no field in it.
  const std::string empty = "\xFE";
  EXPECT_EQ(createCertReq(text_call(key), key.c_str(), 1, 2, 1, 2, text_call(Pki::kPass), Pki::kPass, 1,
                          empty.c_str(), text_call(out), out.c_str(), 1),
            7);
  EXPECT_EQ(createCertReq(text_call(key), key.c_str(), 1, 2, 1, 2, 5, "wrong", text_call(subject), subject.c_str(),
                          text_call(out), out.c_str(), 1),
            1);
  // A 0-day self-signed certificate lasts 365 days and openssl reads it.
  ASSERT_EQ(pki.sign(1, "ca", "ca", 0, ""), 0);
  // checkend takes seconds: 364 days is 31449600, which a 365-day certificate outlives, while the
  // 366 days asked below reach past its end.
  const std::string dates = run("openssl x509 -in " + pki.cert("ca") + " -noout -text -enddate -checkend " +
                                std::to_string(364 * 86400));
  EXPECT_NE(dates.find("Subject: CN = Velmora Test CA"), std::string::npos);
  EXPECT_NE(dates.find("Certificate will not expire"), std::string::npos);
  EXPECT_NE(run("openssl x509 -in " + pki.cert("ca") + " -noout -checkend " + std::to_string(366 * 86400))
                .find("Certificate will expire"),
            std::string::npos);
  // Extensions: a keyUsage item replaces the default; an unknown name fails
  // the whole certificate; a CA action needs a CA certificate.
  ASSERT_EQ(pki.sign(3, "client", "ca", 10, "keyUsage=digitalSignature"), 0);
  const std::string text = run("openssl x509 -in " + pki.cert("client") + " -noout -text");
  EXPECT_NE(text.find("Digital Signature"), std::string::npos);
  EXPECT_EQ(text.find("Key Encipherment"), std::string::npos);
  // Replacing keyUsage leaves the other defaults in place, so the certificate is still marked as
  // no CA.
  EXPECT_NE(text.find("CA:FALSE"), std::string::npos);
  // openssl prints the certificate's path and then ": OK". Finding that text exactly at the path's
  // length means that no error text came before it.
  EXPECT_EQ(run("openssl verify -CAfile " + pki.cert("ca") + " " + pki.cert("client")).find(": OK"),
            pki.cert("client").size());
  EXPECT_EQ(pki.sign(3, "client", "ca", 10, "noSuchExtension=1"), 4);
  const std::string r = pki.req("client"), k = pki.key("ca");
  EXPECT_EQ(createCert(2, text_call(r), r.c_str(), text_call(k), k.c_str(), 1, "p", 0, "", 10, 0, "", 1, "x"), 3);
  // An action of 5 gives 4, the same result as the unknown extension above.
  EXPECT_EQ(createCert(5, text_call(r), r.c_str(), text_call(k), k.c_str(), 1, "p", 1, "c", 10, 0, "", 1, "x"), 4);
  EXPECT_EQ(createCert(1, 0, "", text_call(k), k.c_str(), 1, "p", 0, "", 10, 0, "", 1, "x"), 1);
}

TEST_F(KeyGeneration, SeedFilesAndTheRandomFile) {
  const std::string seed = dir_.str() + "/seed", out = dir_.str() + "/out.rnd";
  dir_.write("seed", std::string(600, 'x'));
  Sctx *c = newSctx();
  EXPECT_EQ(setRandSeed(text_call(seed), seed.c_str(), text_call(out), out.c_str(), 10, c), 0);
  struct stat st{};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // The output is 1024 bytes although the seed file holds 600, so its size does not follow the
  // seed's.
  EXPECT_EQ(st.st_size, 1024);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The context remembers the output path; the failing calls below pass no context at all.
  EXPECT_EQ(std::string(c->random_file), out);
  EXPECT_EQ(setRandSeed(0, "", 7, "missing", 10, nullptr), 1);
  EXPECT_EQ(setRandSeed(0, "", 0, "", 10, nullptr), 1);
  freeSctx(c);
  // A new process random file is the owner's only, 2043 bytes.
  const std::string fresh = dir_.str() + "/fresh.rnd";
  // SetUp has already set a random file for this process, so this call also shows that a second
  // path can be set up later.
  ASSERT_EQ(initRandFile(fresh.c_str()), 0);
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 2043);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

} // namespace
