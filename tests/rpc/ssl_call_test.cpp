// A call over SSL: a certificate authority and a server certificate made
// for the test, the server's handshake after its first reply, the client's
// handshake on the connection's socket, and the call through the attached
// SSL handles.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>
#include <vector>

#include "rpc_loopback.h"
#include "test_home.h"
#include "velmora/kqrpc.h"

namespace {

// Runs a complete TLS session under RPC calls, with keys and certificates made in memory. make_pki
// creates an authority and a server certificate signed by it; the server side presents that
// certificate, and the client trusts only the authority. Each side finishes its handshake on the
// raw socket first and only then attaches its SSL handle and sets the flag. Pki owns the four
// objects and must outlive the server, whose callback refers to it.
struct Pki {
  EVP_PKEY *ca_key = nullptr, *server_key = nullptr;
  X509 *ca = nullptr, *server = nullptr;
  ~Pki() {
    X509_free(ca);
    X509_free(server);
    EVP_PKEY_free(ca_key);
    EVP_PKEY_free(server_key);
  }
};

// key is the certificate's own key and signer the one that signs it. A null issuer makes the
// certificate self-signed, with its own subject as issuer.
X509 *make_certificate(EVP_PKEY *key, EVP_PKEY *signer, X509 *issuer, const char *cn, bool ca, long serial) {
  X509 *x = X509_new();
  // The value 2 means X.509 version 3, which extensions require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  // Valid from a minute ago for an hour from now, so the certificate is already in force when the
  // handshake checks it.
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME *name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn), -1, -1, 0);
  X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, issuer != nullptr ? issuer : x, x, nullptr, nullptr, 0);
  X509_EXTENSION *ext =
      X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  if (!ca) {
    // The client checks the peer by IP address, which is matched against this entry.
    ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1");
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last, since the signature covers every field set above.
  X509_sign(x, signer, EVP_sha256());
  return x;
}

void make_pki(Pki &p) {
  p.ca_key = EVP_EC_gen("P-256");
  p.server_key = EVP_EC_gen("P-256");
  // The authority comes first, because the server certificate takes its issuer name from it.
  p.ca = make_certificate(p.ca_key, p.ca_key, nullptr, "Velmora Test CA", true, 1);
  p.server = make_certificate(p.server_key, p.ca_key, p.ca, "127.0.0.1", false, 2);
}

TEST(RpcSsl, ACallOverSslRoundTrips) {
  velmora::test::TestHome home;
  Pki pki;
  make_pki(pki);
  ASSERT_NE(pki.server, nullptr);

  // SSL_accept waits for the client's SSL_connect further down. A failed handshake returns false
  // before anything is attached to the connection.
  auto start_ssl = [&pki](int connection, int socket) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, pki.server);
    SSL_CTX_use_PrivateKey(ctx, pki.server_key);
    SSL *s = SSL_new(ctx);
    SSL_set_fd(s, socket);
    if (SSL_accept(s) != 1) return false;
    return kqrpc_set_ssl(connection, s) == 0 && kqrpc_set_ssl_flag(connection, 1) == 0;
  };
  ASSERT_EQ(kqrpc_init(), 0);
  // Declared after pki, so it is destroyed first and the callback's reference stays valid.
  velmora::test::RpcLoopbackServer server(false, start_ssl);

  int status = -1;
  kqrpc_wait wait{10, 0};
  const int c = kqrpc_connect_secure(server.host().c_str(), "secure", &wait, &status, 0, 0);
  ASSERT_NE(c, 0) << status;
  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), pki.ca);
  // Without this a client accepts any certificate, and the handshake would prove nothing about the
  // chain or the address.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL *s = SSL_new(ctx);
  SSL_set1_host(s, "127.0.0.1");
  SSL_set_fd(s, kqrpc_get_socknum(c));
  ASSERT_EQ(SSL_connect(s), 1);
  EXPECT_EQ(SSL_get_verify_result(s), X509_V_OK);
  ASSERT_EQ(kqrpc_set_ssl_context(c, ctx), 0);
  ASSERT_EQ(kqrpc_set_ssl(c, s), 0);
  // A refused flag value must leave the connection usable, as the calls below show.
  EXPECT_EQ(kqrpc_set_ssl_flag(c, 2), KQRPC_BAD_SSL_FLAG);
  ASSERT_EQ(kqrpc_set_ssl_flag(c, 1), 0);

  // Longer than the 16384 bytes one TLS record can carry, so a message has to be put together from
  // several records.
  std::string big(30000, 'q');
  kqrpc_arg args[2] = {};
  args[0].type = KQRPC_INTEGER;
  args[0].value.i = 77;
  args[1].type = KQRPC_STRING;
  args[1].length = static_cast<int32_t>(big.size());
  args[1].value.text = big.data();
  std::vector<kqrpc_arg> results(KQRPC_MAXARGS);
  int n = 0;
  // Repeated on one connection, so that bytes left over from one reply would upset the next.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(kqrpc_call(c, "echo", 2, args, &n, results.data(), &wait), 0);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(results[0].value.i, 77);
    EXPECT_EQ(results[1].value.text, big);
  }
  EXPECT_EQ(kqrpc_get_ssl(c), s);
  EXPECT_EQ(kqrpc_get_ssl_context(c), ctx);
  // Closed before the SSL objects attached to it are freed.
  ASSERT_EQ(kqrpc_close(c), 0);
  SSL_free(s); // the caller's objects stay the caller's
  SSL_CTX_free(ctx);
}

} // namespace
