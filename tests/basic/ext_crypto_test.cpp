// The security-context and cryptographic functions, run as BASIC programs:
// encodings, encryption read back by the openssl tool, digests, signatures
// checked both ways, key generation and its refusals, contexts made,
// configured, copied, saved in an account and loaded again.
#include "ext_support.h"

#include "../security/security_support.h"
#include "../storage/open_read_support.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

using namespace velmora::test;

namespace {

class ExtCrypto : public ExtTest {
protected:
  // The random file the key functions seed from lies in the test's folder,
  // never in the folder the program runs in.
  void SetUp() override {
    ExtTest::SetUp();
    ASSERT_EQ(initRandFile((dir.str() + "/.rnd").c_str()), 0);
  }
  // encode(algorithm, action, data, 1, result, 1) into v[4].
  int encode(Vars &v, const std::string &algorithm, int action, const std::string &data) {
    v.set(0, algorithm);
    v.set(1, action);
    v.set(2, data);
    v.set(3, 1);
    v.set(5, 1);
    return value(OP_ENCODE, {v[0], v[1], v[2], v[3], v[4], v[5]});
  }
  // encrypt(cipher, action, data, 1, key, 1, keyAction, salt, "", result, 1)
  // into v[9].
  int encrypt(Vars &v, int action, const std::string &data, const std::string &key, int key_action,
              const std::string &cipher = "des3") {
    v.set(0, cipher);
    v.set(1, action);
    v.set(2, data);
    v.set(3, 1);
    v.set(4, key);
    v.set(5, 1);
    v.set(6, key_action);
    v.set(7, "");
    v.set(8, "");
    v.set(10, 1);
    return value(OP_ENCRYPT, {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10]});
  }
  // generateKey into v[0] and v[1] (keyLoc 1, PEM, RSA).
  int generate(Vars &v, int bits, const std::string &pass) {
    v.set(2, 1);
    v.set(3, 1);
    v.set(4, 1);
    v.set(5, bits);
    v.set(6, pass);
    v.set(7, "");
    return value(OP_GENERATEKEY, {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]});
  }
  // signature(sha256, action, data, 1, key, 1, 1, pass, signatureIn) into v[9].
  int sign(Vars &v, int action, const std::string &data, const std::string &key, const std::string &pass,
           const std::string &signature_in) {
    v.set(10, "sha256");
    v.set(11, action);
    v.set(12, data);
    v.set(13, 1);
    v.set(14, key);
    v.set(15, 1);
    v.set(16, 1);
    v.set(17, pass);
    v.set(18, signature_in);
    return value(OP_SIGNATURE, {v[10], v[11], v[12], v[13], v[14], v[15], v[16], v[17], v[18], v[9]});
  }
};

TEST_F(ExtCrypto, EncodeAndDecode) {
  Vars v(6);
  v.set(4, 42); // a number in the result variable becomes a string
  EXPECT_EQ(encode(v, "base64", 1, "abc"), 0);
  EXPECT_EQ(v.text(4), "YWJj\n");
  EXPECT_EQ(encode(v, "base64", 2, "YWJj\n"), 0);
  EXPECT_EQ(v.text(4), "abc");
  EXPECT_EQ(encode(v, "BASE64A", 1, "abc"), 0);
  EXPECT_EQ(v.text(4), "YWJj");
  EXPECT_EQ(encode(v, "BASE64A", 2, "YWJj"), 0);
  EXPECT_EQ(v.text(4), "abc");
  EXPECT_EQ(encode(v, "urlencode", 1, "a b&c"), 0);
  EXPECT_EQ(v.text(4), "a+b%26c");
  // Refusals leave the result as it was.
  EXPECT_EQ(encode(v, "gzip", 1, "abc"), 1);
  EXPECT_EQ(encode(v, "base64", 3, "abc"), 2);
  EXPECT_EQ(encode(v, "base64", 1, ""), 2);
  EXPECT_EQ(v.text(4), "a+b%26c");
}

TEST_F(ExtCrypto, EncryptionIsReadBackByTheOpensslTool) {
  Vars v(11);
  const std::string plain = "attack at dawn, bring snacks";
  ASSERT_EQ(encrypt(v, 2, plain, "correct horse", 4), 0);
  const std::string armoured = v.text(9);
  const std::string in = dir.str() + "/ct.b64", pw = dir.str() + "/pw", out = dir.str() + "/plain";
  write_file(in, std::vector<unsigned char>(armoured.begin(), armoured.end()));
  const std::string phrase = "correct horse";
  write_file(pw, std::vector<unsigned char>(phrase.begin(), phrase.end()));
  ASSERT_EQ(sh("openssl enc -d -des3 -a -md md5 -pass file:" + pw + " -in " + in + " -out " + out), 0);
  EXPECT_EQ(TempDir::read(out), plain);
  // And back through the function itself.
  ASSERT_EQ(encrypt(v, 4, armoured, "correct horse", 4), 0);
  EXPECT_EQ(v.text(9), plain);
  // A random salt each time, behind the tool's marker.
  ASSERT_EQ(encrypt(v, 1, plain, "k", 4), 0);
  const std::string first = v.text(9);
  ASSERT_EQ(encrypt(v, 1, plain, "k", 4), 0);
  EXPECT_EQ(first.rfind("Salted__", 0), 0u);
  EXPECT_EQ(v.text(9).rfind("Salted__", 0), 0u);
  EXPECT_NE(first, v.text(9));
  // Refusals, the result untouched.
  v.set(9, "kept");
  EXPECT_EQ(encrypt(v, 1, plain, std::string(33, 'k'), 1), 4);
  EXPECT_EQ(encrypt(v, 1, plain, "k", 0), 2);
  EXPECT_EQ(encrypt(v, 1, plain, "k", 10), 2);
  EXPECT_EQ(encrypt(v, 1, plain, "", 4), 2);
  EXPECT_EQ(encrypt(v, 1, plain, "k", 4, "no-such-cipher"), 1);
  EXPECT_EQ(v.text(9), "kept");
}

TEST_F(ExtCrypto, DigestsAndSignatures) {
  Vars v(19);
  v.set(0, "md5");
  v.set(1, "abc");
  v.set(2, 1);
  ASSERT_EQ(value(OP_DIGEST, {v[0], v[1], v[2], v[3]}), 0);
  const std::string md5 = v.text(3);
  ASSERT_EQ(md5.size(), 16u);
  char hex[33];
  for (size_t i = 0; i < 16; ++i)
    std::snprintf(hex + 2 * i, 3, "%02x", static_cast<unsigned char>(md5[i]));
  EXPECT_STREQ(hex, "900150983cd24fb0d6963f7d28e17f72");
  v.set(0, "no-such-digest");
  EXPECT_EQ(value(OP_DIGEST, {v[0], v[1], v[2], v[3]}), 1);
  EXPECT_EQ(v.text(3), md5);

  // A key pair in strings; a key length out of range changes neither.
  v.set(0, "p");
  v.set(1, "q");
  EXPECT_EQ(generate(v, 511, "pw"), 4);
  EXPECT_EQ(generate(v, 2049, "pw"), 4);
  EXPECT_EQ(generate(v, 1024, ""), 5);
  EXPECT_EQ(v.text(0), "p");
  EXPECT_EQ(v.text(1), "q");
  ASSERT_EQ(generate(v, 1024, "key pw"), 0);
  const std::string priv = v.text(0), pub = v.text(1);
  EXPECT_EQ(priv.rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----", 0), 0u);
  EXPECT_EQ(pub.rfind("-----BEGIN PUBLIC KEY-----", 0), 0u);

  // Sign, verify here and with the openssl tool.
  EXPECT_EQ(sign(v, 1, "the data", priv, "", ""), 4);
  ASSERT_EQ(sign(v, 1, "the data", priv, "key pw", ""), 0);
  const std::string sig = v.text(9);
  EXPECT_EQ(sign(v, 2, "the data", pub, "", sig), 0);
  EXPECT_EQ(v.text(9), "");
  v.set(9, "kept");
  EXPECT_EQ(sign(v, 2, "other data", pub, "", sig), 8);
  EXPECT_EQ(v.text(9), "kept");
  const std::string data = dir.str() + "/data", sigf = dir.str() + "/sig", pubf = dir.str() + "/pub.pem";
  write_file(data, std::vector<unsigned char>{'t', 'h', 'e', ' ', 'd', 'a', 't', 'a'});
  write_file(sigf, std::vector<unsigned char>(sig.begin(), sig.end()));
  write_file(pubf, std::vector<unsigned char>(pub.begin(), pub.end()));
  EXPECT_EQ(sh("openssl dgst -sha256 -verify " + pubf + " -signature " + sigf + " " + data), 0);

  // createCertificate's own checks.
  v.set(0, 2);
  v.set(1, dir.str() + "/x.req");
  v.set(2, dir.str() + "/x.key");
  v.set(3, "pw");
  v.set(4, "");
  v.set(5, 0);
  v.set(6, "");
  v.set(7, dir.str() + "/x.crt");
  EXPECT_EQ(value(OP_CREATECERTIFICATE, {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]}), 3);
  v.set(1, "");
  EXPECT_EQ(value(OP_CREATECERTIFICATE, {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]}), 1);
}

TEST_F(ExtCrypto, ContextsAreMadeConfiguredAndCopied) {
  Vars v(8);
  const struct {
    std::string version;
    int status;
    std::string protocol;
  } versions[] = {{"", 0, "protocol=SSLv3"}, {"tlsv1", 0, "protocol=TLSv1"}, {"SSLv1", 2, ""}, {"TLS", 2, ""}};
  for (const auto &c : versions) {
    v.set(0, "before");
    v.set(1, c.version);
    EXPECT_EQ(value(OP_CREATESECURITYCONTEXT, {v[0], v[1]}), c.status) << c.version;
    if (c.status != 0) {
      EXPECT_EQ(v.text(0), "before");
      continue;
    }
    ASSERT_EQ(v[0]->type, VD_SCTX);
    EXPECT_EQ(value(OP_SHOWSECURITYCONTEXT, {v[0], v[2]}), 0);
    EXPECT_NE(v.text(2).find(c.protocol), std::string::npos) << v.text(2);
  }
  // No default context: the integer 0 and "" are no context.
  v.set(3, 0);
  v.set(4, "");
  EXPECT_EQ(value(OP_SHOWSECURITYCONTEXT, {v[3], v[2]}), 1);
  EXPECT_EQ(value(OP_SHOWSECURITYCONTEXT, {v[4], v[2]}), 1);
  v.set(5, 3);
  v.set(6, 1);
  EXPECT_EQ(value(OP_SETAUTHENTICATIONDEPTH, {v[3], v[5], v[6]}), 1);

  v.set(1, "tlsv1");
  ASSERT_EQ(value(OP_CREATESECURITYCONTEXT, {v[0], v[1]}), 0);
  v.set(5, -1);
  EXPECT_EQ(value(OP_SETAUTHENTICATIONDEPTH, {v[0], v[5], v[6]}), 2);
  v.set(5, 4);
  v.set(6, 3);
  EXPECT_EQ(value(OP_SETAUTHENTICATIONDEPTH, {v[0], v[5], v[6]}), 3);
  v.set(6, 2);
  EXPECT_EQ(value(OP_SETAUTHENTICATIONDEPTH, {v[0], v[5], v[6]}), 0);
  v.set(5, 2);
  v.set(6, "pEeRnAmE");
  v.set(7, "");
  EXPECT_EQ(value(OP_ADDAUTHENTICATIONRULE, {v[0], v[5], v[6], v[7]}), 0);
  v.set(6, "CertificatePath");
  v.set(7, "PATH:");
  EXPECT_EQ(value(OP_ADDAUTHENTICATIONRULE, {v[0], v[5], v[6], v[7]}), 3);
  v.set(6, "NoSuchRule");
  EXPECT_EQ(value(OP_ADDAUTHENTICATIONRULE, {v[0], v[5], v[6], v[7]}), 2);
  v.set(6, "HIGH:!aNULL");
  EXPECT_EQ(value(OP_SETCIPHERSUITE, {v[0], v[6]}), 0);
  EXPECT_EQ(value(OP_GETCIPHERSUITE, {v[0], v[7]}), 0);
  EXPECT_EQ(v.text(7), "HIGH:!aNULL");
  v.set(6, "");
  v.set(5, 1);
  EXPECT_EQ(value(OP_SETPRIVATEKEY, {v[6], v[5], v[5], v[6], v[5], v[0]}), 2);

  // A copy shares the context; it lives until its last holder goes.
  auto *context = static_cast<Sctx *>(v[0]->w0.obj);
  move(v[0], v[3]);
  EXPECT_EQ(context->refcount, 2);
  v.set(0, 1);
  EXPECT_EQ(context->refcount, 1);
  EXPECT_EQ(value(OP_SHOWSECURITYCONTEXT, {v[3], v[2]}), 0);
  EXPECT_NE(v.text(2).find("client auth depth=4"), std::string::npos) << v.text(2);
}

// An account folder with a VOC.
struct Account {
  TempDir dir{"velmora-ext-account"};
  Account() {
    RecordFileWriter voc(dir.str() + "/VOC", HashedFileSpec{});
    voc.add("VOC", std::string("F\xFE") + "VOC");
    voc.write();
  }
};

TEST_F(ExtCrypto, ContextsSavedInTheAccountLoadAgain) {
  Account acc;
  in_engine([&] {
    ASSERT_EQ(chdir(acc.dir.str().c_str()), 0);
    ASSERT_EQ(DBopenvoc(&VOC), 1);
    Vars v(8);
    v.set(1, "tlsv1");
    ASSERT_EQ(value(OP_CREATESECURITYCONTEXT, {v[0], v[1]}), 0);
    v.set(5, 5);
    v.set(6, 1);
    EXPECT_EQ(value(OP_SETAUTHENTICATIONDEPTH, {v[0], v[5], v[6]}), 0);
    v.set(2, "mine");
    v.set(3, "");
    EXPECT_EQ(value(OP_SAVESECURITYCONTEXT, {v[0], v[2], v[3]}), 2) << "an empty pass phrase";
    v.set(3, "the pass");
    ASSERT_EQ(value(OP_SAVESECURITYCONTEXT, {v[0], v[2], v[3]}), 0);
    EXPECT_EQ(value(OP_SHOWSECURITYCONTEXT, {v[0], v[4]}), 0);
    const std::string saved = v.text(4);
    EXPECT_NE(saved.find("key=mine"), std::string::npos) << saved;

    v.set(7, "unchanged");
    // A wrong pass phrase is refused as one every time, also when the
    // record happens to decrypt with sound padding (about 1 in 256).
    for (int i = 0; i < 1000; ++i) {
      v.set(3, "wrong pass " + std::to_string(i));
      ASSERT_EQ(value(OP_LOADSECURITYCONTEXT, {v[7], v[2], v[3]}), 2) << "pass phrase " << i;
    }
    EXPECT_EQ(v.text(7), "unchanged");
    v.set(3, "the pass");
    ASSERT_EQ(value(OP_LOADSECURITYCONTEXT, {v[7], v[2], v[3]}), 0);
    ASSERT_EQ(v[7]->type, VD_SCTX);
    EXPECT_EQ(value(OP_SHOWSECURITYCONTEXT, {v[7], v[4]}), 0);
    EXPECT_EQ(v.text(4), saved);
    v.set(2, "nobody");
    EXPECT_EQ(value(OP_LOADSECURITYCONTEXT, {v[7], v[2], v[3]}), 1);
  });
}

} // namespace
