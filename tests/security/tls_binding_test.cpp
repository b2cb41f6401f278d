// Keys, requests and certificates made by the engine, and SSL bindings of
// loopback sockets checked with them: peer names, strength rules,
// revocation, real openssl peers, and the reuse of SSL_CTXs and sessions.
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <string>

#include "pki_support.h"

namespace {

using namespace velmora::test;

// Binds client and server sockets over loopback and compares what both ends report with tables of
// expected results. One Pki, made once for the suite, supplies the certificates; make_context
// builds a context for each side and rule() narrows which peers it accepts. A Listener provides
// the port, ServerProcess serves a stated number of connections, and bind_client connects from the
// test. Contexts need their rules and CRLs before the binding starts, and the server's outcome is
// fetched with next() after the client has returned.
class TlsBinding : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir("velmora-tls");
    pki_ = new Pki(*dir_);
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete dir_;
  }
  void SetUp() override { ASSERT_EQ(pki_->status, 0); }
  static inline TempDir *dir_ = nullptr;
  static inline Pki *pki_ = nullptr;
};

// A CRL of the test CA revoking the certificate, signed with the CA's key.
bool write_crl(const Pki &pki, const std::string &revoked_cert, const std::string &out) {
  // The results are not checked one by one: a null from a failed read or allocation is caught by
  // the chain below, and the frees at the end accept null.
  X509 *ca = read_certificate(text_call(pki.cert("ca")), pki.cert("ca").c_str(), SCTX_LOCATION_FILE, 1);
  X509 *victim = read_certificate(text_call(revoked_cert), revoked_cert.c_str(), SCTX_LOCATION_FILE, 1);
  const std::string k = pki.key("ca");
  EVP_PKEY *key = read_private_key(text_call(k), k.c_str(), 1, SCTX_LOCATION_FILE, text_call(Pki::kPass), Pki::kPass);
  X509_CRL *crl = X509_CRL_new();
  X509_REVOKED *r = X509_REVOKED_new();
  // The CRL is valid from now for 7 days. Verification rejects a CRL outside its dates, so fixed
  // dates would make the test fail later on.
  ASN1_TIME *now = ASN1_TIME_adj(nullptr, time(nullptr), 0, 0);
  ASN1_TIME *next = ASN1_TIME_adj(nullptr, time(nullptr), 7, 0);
  // The version field counts from zero, so 1 means a v2 CRL. The chain stops at its first failure,
  // and adding the entry comes last so that good also tells who owns r.
  bool good = ca && victim && key && crl && r && X509_CRL_set_version(crl, 1) &&
              X509_CRL_set_issuer_name(crl, X509_get_subject_name(ca)) && X509_CRL_set1_lastUpdate(crl, now) &&
              X509_CRL_set1_nextUpdate(crl, next) &&
              X509_REVOKED_set_serialNumber(r, X509_get_serialNumber(victim)) &&
              X509_REVOKED_set_revocationDate(r, now) && X509_CRL_add0_revoked(crl, r);
  // X509_CRL_add0_revoked has handed the entry to the CRL. Clearing r keeps the free below from
  // releasing it a second time; if the chain failed, r is still ours to free.
  if (good) r = nullptr;
  // Sorting comes before signing because the signature covers the entries in their order.
  // X509_CRL_sign returns the signature's length, hence the test for more than 0.
  good = good && X509_CRL_sort(crl) && X509_CRL_sign(crl, key, EVP_sha256()) > 0;
  if (good) {
    BIO *b = BIO_new_file(out.c_str(), "w");
    good = b != nullptr && PEM_write_bio_X509_CRL(b, crl) == 1;
    // Freeing the BIO flushes and closes the file, so the CRL can be read by path once the
    // function returns.
    BIO_free(b);
  }
  X509_REVOKED_free(r);
  ASN1_TIME_free(now);
  ASN1_TIME_free(next);
  X509_CRL_free(crl);
  EVP_PKEY_free(key);
  X509_free(victim);
  X509_free(ca);
  return good;
}

TEST_F(TlsBinding, PeerNamesDecideTheHandshakeOnEitherSide) {
  struct Case {
    const char *what;
    int side;                // whose rule: 1 the server's (checks clients), 2 the client's
    const char *trusted;     // the rule's names ("" no rule)
    const char *server_cert; // the server's certificate
    int client_result, client_error, server_result, server_error;
  };
  // The side that refuses reports 201, with error 104 on the client and 105 on the server. When
  // the client refuses, the server sees its handshake break off and reports -1 with 102.
  const Case cases[] = {
      {"client trusts the server's name", 2, "local%", "server", 0, 0, 0, 0},
      {"client trusts another name", 2, "nobody.example", "server", 201, 104, -1, 102},
      {"no trusted names: the dialled host is checked", 2, "", "server", 0, 0, 0, 0},
      {"no trusted names: another host's certificate", 2, "", "other", 201, 104, -1, 102},
      {"server trusts the client's name", 1, "velmora client", "server", 0, 0, 0, 0},
      // Under TLS 1.3 the client has finished its handshake before the
      // server checks the client's certificate: only the server fails.
      {"server trusts another name", 1, "someone else", "server", 0, 0, 201, 105},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    Sctx *server = make_context(*pki_, k.server_cert, true);
    Sctx *client = make_context(*pki_, "client", true);
    // The server has to ask for a certificate, or it would have no client name to hold against its
    // rule.
    setSctxClientAuth(server, 1);
    // An empty string means that no rule is added at all, which is not the same as a rule with an
    // empty name.
    if (*k.trusted != 0) {
      ASSERT_EQ(rule(k.side == 1 ? server : client, k.side, "PeerName", k.trusted), 0);
    }
    Listener l;
    ServerProcess sp(l, server, 1);
    const ClientResult c = bind_client(client, l.port);
    const auto sr = sp.next();
    EXPECT_EQ(c.result, k.client_result);
    EXPECT_EQ(c.error, k.client_error);
    EXPECT_EQ(sr.first, k.server_result);
    EXPECT_EQ(sr.second, k.server_error);
    freeSctx(client);
    freeSctx(server);
  }
}

TEST_F(TlsBinding, StrengthRulesAndRevocation) {
  // The CRL lists the "server" certificate alone, so "other", from the same Pki, must still pass
  // with the CRL loaded.
  const std::string crl = pki_->dir + "/ca.crl";
  ASSERT_TRUE(write_crl(*pki_, pki_->cert("server"), crl));
  struct Case {
    const char *what;
    const char *server_cert;
    const char *strength; // client's VerificationStrength ("" none)
    bool with_crl;
    int result;
  };
  // The expected result is OpenSSL's own verification code, with 0 for success. An empty strength
  // leaves the context at its default, which refuses the self-signed certificate that "generous"
  // lets through.
  const Case cases[] = {
      {"self-signed under strict", "selfsigned", "", false, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
      {"self-signed under generous", "selfsigned", "generous", false, 0},
      {"revoked server", "server", "", true, X509_V_ERR_CERT_REVOKED},
      {"unrevoked server with the CRL", "other", "minimum", true, 0},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    Sctx *server = make_context(*pki_, k.server_cert, false);
    Sctx *client = make_context(*pki_, "", true);
    if (*k.strength != 0) {
      ASSERT_EQ(rule(client, 2, "VerificationStrength", k.strength), 0);
    }
    // The client does the verifying here, so the CRL goes into its context and not into the
    // server's.
    if (k.with_crl) {
      ASSERT_EQ(addCertificate(text_call(crl), crl.c_str(), 3, 1, 1, client), 0);
    }
    Listener l;
    ServerProcess sp(l, server, 1);
    const ClientResult c = bind_client(client, l.port);
    // The server's outcome is fetched but not compared, as these cases are about the client's
    // verdict.
    sp.next();
    EXPECT_EQ(c.result, k.result);
    EXPECT_EQ(c.error, k.result == 0 ? 0 : 104);
    freeSctx(client);
    freeSctx(server);
  }
}

TEST_F(TlsBinding, SetUpFailuresTouchNoNetwork) {
  Sctx *no_cert = make_context(*pki_, "", true);
  socket_object s{};
  // With -1 as the descriptor no traffic is possible, so error 101 has to come from the set-up:
  // first a server without a certificate, then a client without a CA.
  s.sock = -1;
  s.serverSide = 1;
  s.sctx = no_cert;
  EXPECT_EQ(SSLbinding(&s, nullptr), -1);
  EXPECT_EQ(s.sslError, 101);
  Sctx *no_ca = make_context(*pki_, "", false);
  s.serverSide = 0;
  s.sctx = no_ca;
  EXPECT_EQ(SSLbinding(&s, nullptr), -1); // strict and no CA
  EXPECT_EQ(s.sslError, 101);
  s.sctx = nullptr;
  // Only the return value is checked, because sslError could still hold the 101 of the call
  // before.
  EXPECT_EQ(SSLbinding(&s, nullptr), -1);
  freeSctx(no_cert);
  freeSctx(no_ca);
}

TEST_F(TlsBinding, RealPeersOnBothSides) {
  // The engine's client verifies openssl s_server.
  const int port = free_port();
  {
    Program server({"openssl", "s_server", "-accept", std::to_string(port), "-cert", pki_->cert("server"), "-key",
                    pki_->key("server"), "-pass", std::string("pass:") + Pki::kPass, "-www"});
    // s_server needs time to start; a client that connected before it listened would be refused.
    ASSERT_TRUE(wait_listening(port));
    Sctx *client = make_context(*pki_, "", true);
    const ClientResult c = bind_client(client, port, "localhost", "GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.error, 0);
    freeSctx(client);
  }
  // openssl s_client with -verify_return_error accepts the engine's server.
  Sctx *server = make_context(*pki_, "server", false);
  Listener l;
  ServerProcess sp(l, server, 1);
  // With -verify_return_error a failed verification ends s_client with an error, so exit status 0
  // proves the chain was accepted. The name checked is localhost although the connection goes to
  // 127.0.0.1.
  Program client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(l.port), "-CAfile",
                  pki_->cert("ca"), "-verify_return_error", "-verify_hostname", "localhost"});
  EXPECT_EQ(client.wait(), 0);
  EXPECT_EQ(sp.next().first, 0);
  freeSctx(server);
}

TEST_F(TlsBinding, SecondBindingReusesContextAndSession) {
  for (const char *cache : {"0", "3"}) {
    SCOPED_TRACE(std::string("Q7SSLCACHE=") + cache);
    // Set before the contexts and the server are made, so that both sides start with the same
    // value.
    setenv("Q7SSLCACHE", cache, 1);
    Sctx *server = make_context(*pki_, "server", false);
    Sctx *client = make_context(*pki_, "", true);
    Listener l;
    // The server takes two connections, one for each binding below, and next() is called twice to
    // match.
    ServerProcess sp(l, server, 2);
    TempDir logdir("velmora-tls-log");
    ClientResult first, second;
    std::string log;
    {
      CapturedLog captured(logdir, 6);
      // Both bindings use the same client context and port, so the second has an earlier one to
      // build on.
      first = bind_client(client, l.port);
      second = bind_client(client, l.port);
      log = captured.text();
    }
    EXPECT_EQ(first.result, 0);
    EXPECT_EQ(second.result, 0);
    EXPECT_FALSE(first.resumed);
    const bool on = std::string(cache) != "0";
    EXPECT_EQ(second.resumed, on);
    // The message is matched letter for letter, so this text has to change together with the one
    // that is logged.
    EXPECT_EQ(log.find("reuse SSL_CTX seccessful") != std::string::npos, on);
    EXPECT_EQ(sp.next().first, 0);
    EXPECT_EQ(sp.next().first, 0);
    freeSctx(client);
    freeSctx(server);
  }
  // The environment belongs to the whole test process; left set, the value would reach later
  // tests.
  unsetenv("Q7SSLCACHE");
}

} // namespace
