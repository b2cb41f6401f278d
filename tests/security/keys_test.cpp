// Private keys and certificates of a context: setPrivateKey's results, the
// key kinds replacing each other, and the certificate dump, checked against
// the openssl tool's own dump.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "security_support.h"
#include "test_home.h"
#include "velmora/netsocket.h"
#include "velmora/sctx.h"

namespace {

using velmora::test::CapturedLog;
using velmora::test::KeyFiles;
using velmora::test::Result;
using velmora::test::sh;
using velmora::test::TempDir;

// Each test works on its own context, c_, while the key and certificate files in keys_ come from
// the base suite. Tests fill the context through set_key and add_cert and then look at its fields
// directly.
class Keys : public velmora::test::KeyFilesSuite {
protected:
  // The contents are released first, while the structure that points to them still exists.
  void TearDown() override {
    clearSctx(c_);
    KQfree(c_);
  }

  int set_key(const std::string &path, int format, const char *pass, int validate) {
    return setSctxPrivKey(static_cast<int>(path.size()), path.c_str(), format, SCTX_LOCATION_FILE,
                          static_cast<int>(std::strlen(pass)), pass, validate, c_);
  }
  // Puts a PEM entry straight into a certificate list, without opening the file. It overwrites the
  // list's head and links nothing behind it, so the list must be empty or already freed, or its
  // old entries are lost.
  static void add_cert(SctxFile **list, const std::string &path) {
    auto *f = static_cast<SctxFile *>(KQcalloc(1, sizeof(SctxFile)));
    f->path = U_makestr(nullptr, static_cast<int>(path.size()), path.c_str());
    f->format = SCTX_FORMAT_PEM;
    *list = f;
  }

  // The test framework builds a new fixture object for each test, so no key or certificate carries
  // over from one test to the next.
  Sctx *c_ = newSctx();
};

TEST_F(Keys, SetPrivateKeyResults) {
  const char *pass = KeyFiles::kPass;
  // An unknown format gives 2 and, two calls below, an unknown location gives 3; both are told
  // apart from a key that cannot be read, which gives 4.
  EXPECT_EQ(setSctxPrivKey(3, "abc", 3, SCTX_LOCATION_DATA, 1, "x", 0, c_), 2);
  EXPECT_EQ(setSctxPrivKey(0, "", SCTX_FORMAT_PEM, SCTX_LOCATION_DATA, 1, "x", 0, c_), 2);
  EXPECT_EQ(setSctxPrivKey(3, "abc", SCTX_FORMAT_PEM, 3, 1, "x", 0, c_), 3);
  EXPECT_EQ(setSctxPrivKey(0, "", SCTX_FORMAT_PEM, SCTX_LOCATION_FILE, 1, "x", 0, c_), 4);
  EXPECT_EQ(setSctxPrivKey(3, "abc", SCTX_FORMAT_PEM, SCTX_LOCATION_DATA, 0, "", 0, c_), 4);
  // A PEM key that is not encrypted PKCS#8, and a wrong pass phrase.
  EXPECT_EQ(set_key(keys_->rsa_plain, SCTX_FORMAT_PEM, pass, 0), 4);
  EXPECT_EQ(set_key(keys_->rsa_p8, SCTX_FORMAT_PEM, "wrong", 0), 4);
  EXPECT_EQ(c_->rsa_key, nullptr);
  // Validation: no certificate, a certificate of another key, its own.
  EXPECT_EQ(set_key(keys_->rsa_p8, SCTX_FORMAT_PEM, pass, 1), 5);
  add_cert(&c_->rsa_certs, keys_->other_cert);
  EXPECT_EQ(set_key(keys_->rsa_p8, SCTX_FORMAT_PEM, pass, 1), 6);
  // The key itself was readable, but failing validation kept it out of the context.
  EXPECT_EQ(c_->rsa_key, nullptr);
  // The old entry is freed before add_cert overwrites the head, which is the only pointer to it.
  sctx_free_list(c_->rsa_certs);
  add_cert(&c_->rsa_certs, keys_->rsa_cert);
  EXPECT_EQ(set_key(keys_->rsa_p8, SCTX_FORMAT_PEM, pass, 1), 0);
  EXPECT_NE(c_->rsa_key, nullptr);
  // The key given as a string, DER.
  const std::string der = TempDir::read(keys_->rsa_p8_der);
  // DER is binary and may hold zero bytes, so the length comes from the string's size and not from
  // strlen.
  EXPECT_EQ(setSctxPrivKey(static_cast<int>(der.size()), der.data(), SCTX_FORMAT_DER, SCTX_LOCATION_DATA,
                           static_cast<int>(std::strlen(pass)), pass, 0, c_),
            0);
}

TEST_F(Keys, KeyKindsReplaceEachOther) {
  const char *pass = KeyFiles::kPass;
  // A DSA key validated with only an RSA certificate listed is checked
  // against that certificate.
  add_cert(&c_->rsa_certs, keys_->rsa_cert);
  // The result is 6, a mismatch, and not 5, which would mean that no certificate was found.
  // Without validation the same key is accepted on the next line.
  EXPECT_EQ(set_key(keys_->dsa_p8, SCTX_FORMAT_PEM, pass, 1), 6);
  ASSERT_EQ(set_key(keys_->dsa_p8, SCTX_FORMAT_PEM, pass, 0), 0);
  EXPECT_NE(c_->dsa_key, nullptr);
  ASSERT_EQ(set_key(keys_->rsa_p8, SCTX_FORMAT_PEM, pass, 0), 0);
  // A context holds one kind of private key at a time: setting the RSA key has dropped the DSA
  // key, and the printed summary below must agree.
  EXPECT_EQ(c_->dsa_key, nullptr);
  Result text;
  showSctx(c_, &text.s);
  EXPECT_NE(text.text().find("RSA private key has been set"), std::string::npos);
  EXPECT_EQ(text.text().find("DSA private key has been set"), std::string::npos);
}

// The pass phrase protecting a saved key is read from the registry, with a built-in default. Each
// round saves the key under the current phrase and reads it back with that same phrase.
TEST_F(Keys, SavedKeyPassPhraseIsASetting) {
  velmora::test::TestHome home;
  EXPECT_STREQ(sctx_saved_key_passphrase(), SCTX_PASSPHRASE_DEFAULT);
  const char *pass = KeyFiles::kPass;
  ASSERT_EQ(set_key(keys_->rsa_p8, SCTX_FORMAT_PEM, pass, 0), 0);
  // With no key there is nothing to save: the length is 0 and the null buffer is accepted.
  EXPECT_EQ(sctx_put_pkey(nullptr, nullptr), 0);
  for (const char *setting : {"", "SavedKeyPassPhrase=another phrase"}) {
    home.set_registry({setting});
    const std::string saved = sctx_saved_key_passphrase();
    EXPECT_EQ(saved, *setting != 0 ? "another phrase" : SCTX_PASSPHRASE_DEFAULT);
    unsigned char der[SCTX_PKEY_MAX];
    // The returned length is the number of bytes written to der, and the only record of where the
    // saved key ends.
    const int n = sctx_put_pkey(c_->rsa_key, der);
    ASSERT_GT(n, 0);
    EVP_PKEY *back = read_private_key(n, reinterpret_cast<const char *>(der), SCTX_FORMAT_DER, SCTX_LOCATION_DATA,
                                      static_cast<int>(saved.size()), saved.c_str());
    ASSERT_NE(back, nullptr) << setting;
    // EVP_PKEY_eq returns 1 for equal keys and zero or a negative number otherwise, so the result
    // is compared with 1 and not just tested for nonzero.
    EXPECT_EQ(EVP_PKEY_eq(back, c_->rsa_key), 1);
    EVP_PKEY_free(back);
    // Refusing a wrong phrase shows that the saved bytes are really encrypted.
    EXPECT_EQ(read_private_key(n, reinterpret_cast<const char *>(der), SCTX_FORMAT_DER, SCTX_LOCATION_DATA, 5,
                               "wrong"),
              nullptr);
  }
}

TEST_F(Keys, CertificatesReadInEveryForm) {
  const std::string pem = TempDir::read(keys_->rsa_cert);
  X509 *a = read_certificate(static_cast<int>(pem.size()), pem.data(), SCTX_LOCATION_DATA, SCTX_FORMAT_PEM);
  ASSERT_NE(a, nullptr);
  const std::string der_path = dir_->str() + "/rsa.crt.der";
  const std::string p12_path = dir_->str() + "/rsa.p12";
  ASSERT_EQ(sh("openssl x509 -in " + keys_->rsa_cert + " -outform DER -out " + der_path), 0);
  // The -nokeys option stores the certificate alone. The phrase is given on the command line so
  // that openssl does not stop to ask for one; read_certificate has no argument for it.
  ASSERT_EQ(sh("openssl pkcs12 -export -nokeys -in " + keys_->rsa_cert + " -out " + p12_path + " -passout pass:"),
            0);
  X509 *b = read_certificate(static_cast<int>(der_path.size()), der_path.c_str(), SCTX_LOCATION_FILE,
                             SCTX_FORMAT_DER);
  X509 *p = read_certificate(static_cast<int>(p12_path.size()), p12_path.c_str(), SCTX_LOCATION_FILE,
                             SCTX_FORMAT_PKCS12);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(p, nullptr);
  // X509_cmp returns 0 when the certificates are the same, so all three forms must yield one
  // certificate.
  EXPECT_EQ(X509_cmp(a, b), 0);
  EXPECT_EQ(X509_cmp(a, p), 0);
  // The same bytes were read as PEM above, so only the format number 3 can be the cause of this
  // failure.
  EXPECT_EQ(read_certificate(static_cast<int>(pem.size()), pem.data(), SCTX_LOCATION_DATA, 3), nullptr);
  X509_free(a);
  X509_free(b);
  X509_free(p);
}

TEST_F(Keys, CertificateDumpIsTheToolsDump) {
  Result dump;
  const std::string &cert = keys_->rsa_cert;
  // An unknown format gives 2 even though the file exists; a missing file with a good format gives
  // 1.
  EXPECT_EQ(analyzeCert(static_cast<int>(cert.size()), cert.c_str(), 3, &dump.s), 2);
  const std::string missing = dir_->str() + "/none.crt";
  EXPECT_EQ(analyzeCert(static_cast<int>(missing.size()), missing.c_str(), SCTX_FORMAT_PEM, &dump.s), 1);
  ASSERT_EQ(analyzeCert(static_cast<int>(cert.size()), cert.c_str(), SCTX_FORMAT_PEM, &dump.s), 0);
  const std::string tools = dir_->str() + "/dump.txt";
  // With -text and no -noout, openssl writes the readable dump followed by the PEM block, so the
  // comparison covers both.
  ASSERT_EQ(sh("openssl x509 -in " + cert + " -inform PEM -out " + tools + " -text"), 0);
  EXPECT_TRUE(dump.text() == TempDir::read(tools)) << dump.text();
  // Nothing is left in the working directory.
  EXPECT_NE(access(("tempMYCERT" + std::to_string(getpid())).c_str(), F_OK), 0);
}

// A handshake between two handles in memory, each traced into the log.
struct Handshake {
  SSL_CTX *server_ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX *client_ctx = SSL_CTX_new(TLS_client_method());
  SSL *server = nullptr;
  SSL *client = nullptr;
  socket_object server_socket{};
  socket_object client_socket{};
  // The client context is given no CA certificates, so asking it to verify makes the handshake
  // fail. SSL_new copies the certificate, verify mode and trace callback from the context, so all
  // of them are set before the handles are made.
  Handshake(const KeyFiles &keys, bool client_verifies) {
    SSL_CTX_use_certificate_file(server_ctx, keys.rsa_cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(server_ctx, keys.rsa_plain.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_verify(client_ctx, client_verifies ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_info_callback(server_ctx, ssl_info_trace);
    SSL_CTX_set_info_callback(client_ctx, ssl_info_trace);
    server = SSL_new(server_ctx);
    client = SSL_new(client_ctx);
    BIO *a = nullptr, *b = nullptr;
    // What one end writes, the other end reads, so no network is needed. A size of 0 selects the
    // library's default buffer.
    BIO_new_bio_pair(&a, 0, &b, 0);
    // Each handle uses its end for both reading and writing and takes ownership of it, so SSL_free
    // releases it later.
    SSL_set_bio(server, a, a);
    SSL_set_bio(client, b, b);
    std::snprintf(server_socket.peerAddr, sizeof server_socket.peerAddr, "%s", "10.0.0.2");
    // Slot 0 leads from a handle to its socket_object; the address set above is the one expected
    // in the trace. The handles keep pointers into this structure, so it must not be copied or
    // moved while they are in use.
    SSL_set_ex_data(server, 0, &server_socket);
    SSL_set_ex_data(client, 0, &client_socket);
    SSL_set_accept_state(server);
    SSL_set_connect_state(client);
  }
  ~Handshake() {
    SSL_free(server);
    SSL_free(client);
    SSL_CTX_free(server_ctx);
    SSL_CTX_free(client_ctx);
  }
  // Steps both sides until neither wants more: true when both finished.
  bool run() {
    int c = 0, s = 0;
    // The limit keeps a stalled exchange from looping forever; a handshake that needs more rounds
    // counts as failed.
    for (int i = 0; i < 50; ++i) {
      // The client goes first because it opens the exchange. In a usual TLS 1.3 handshake the
      // first round sends its hello and the server's answer, and the second finishes both sides.
      c = SSL_do_handshake(client);
      s = SSL_do_handshake(server);
      const bool c_waits = c != 1 && SSL_get_error(client, c) == SSL_ERROR_WANT_READ;
      const bool s_waits = s != 1 && SSL_get_error(server, s) == SSL_ERROR_WANT_READ;
      // A side that has finished or failed is not waiting. The loop goes on while either side
      // still needs data, since its peer's next step may supply it.
      if (!c_waits && !s_waits) break;
    }
    return c == 1 && s == 1;
  }
};

TEST_F(Keys, HandshakeTrace) {
  {
    TempDir dir;
    CapturedLog log(dir, 6);
    Handshake h(*keys_, false);
    ASSERT_TRUE(h.run());
    const char *name = nullptr;
    int secret = 0, algorithm = 0;
    // The cipher's name and strength are taken from the live connection and built into the
    // expected trace text, so the test does not depend on which cipher was agreed.
    ssl_cipher_info(h.client, &name, &secret, &algorithm);
    EXPECT_GE(secret, 128);
    const std::string text = log.text();
    EXPECT_NE(text.find("SSL trace: Handshake: start"), std::string::npos);
    EXPECT_NE(text.find("SSL trace: Loop: "), std::string::npos);
    EXPECT_NE(text.find("SSL trace: Handshake: done"), std::string::npos);
    EXPECT_NE(text.find("SSL trace: SSL handshake done! \n\tClient IP: 10.0.0.2, Protocol: TLSv1.3\n\tCipher: " +
                        std::string(name) + ", UseBits: " + std::to_string(secret)),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Export: no"), std::string::npos);
  }
  {
    // The client cannot verify the server: it sends an alert, which the
    // server reads, and both fail.
    TempDir dir;
    CapturedLog log(dir, 6);
    Handshake h(*keys_, true);
    EXPECT_FALSE(h.run());
    const std::string text = log.text();
    // Both sides write to the same log: the written alert is the client's and the read one is the
    // server's.
    EXPECT_NE(text.find("SSL trace: Write Alert: type=fatal"), std::string::npos) << text;
    EXPECT_NE(text.find("SSL trace: Read Alert: type=fatal"), std::string::npos) << text;
    // Either wording of the exit line is accepted.
    EXPECT_TRUE(text.find("SSL trace: Exit: failed in") != std::string::npos ||
                text.find("SSL trace: Exit: error in") != std::string::npos);
  }
  // The starting values differ from the expected ones, so the checks pass only if the call with a
  // null handle really sets its outputs.
  const char *name = "x";
  int secret = 1, algorithm = 1;
  ssl_cipher_info(nullptr, &name, &secret, &algorithm);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(secret + algorithm, 0);
}

} // namespace
