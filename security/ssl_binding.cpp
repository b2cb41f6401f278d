// The SSL binding of a connected socket: the context becomes an SSL_CTX
// (cached by the context's key), the handshake runs as client or server
// with the context's verification, and client sessions are kept for the
// next binding to the same host, port and context. Protocols below TLS 1.2
// are not spoken; a server's key exchange uses the library's own
// Diffie-Hellman groups (no temporary RSA key, no parameter file).
//
// The socket's SSL error word holds the binding's last error: 101 while the
// SSL_CTX is set up, 102 from the seeding on, 104 (client) or 105 (server)
// when the peer check refused the handshake, 0 after success. Its
// peer-check word holds the peer check's first failure.
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "ossl_ptr.h"
#include "velmora/netsocket.h"
#include "velmora/protolog.h"
#include "velmora/sctx.h"
#include "velmora/ssl_binding.h"

namespace ssl = velmora::ssl;

namespace {

constexpr int kErrorContext = 101;
constexpr int kErrorHandshake = 102;
constexpr int kErrorServerAuth = 104;
constexpr int kErrorClientAuth = 105;
// One below the 32 bytes OpenSSL allows for a session id context; a longer one would make both
// setters in SSLbinding fail.
constexpr int kSessionIdContextMax = 31;
constexpr long kRandLoadBytes = 2043;
constexpr int kShutdownTries = 4;
constexpr int kDefaultSocketBuffer = 8192;
constexpr int kSocketLinger = 120;
constexpr int16_t kSocketOpen = 1;
constexpr int kNewSocketFlags = 1;

// Keeps a client session the moment the library has one to resume (under
// TLS 1.3 that is when the server's ticket arrives, after the handshake).
int keep_new_session(SSL *ssl, SSL_SESSION *session) {
  if (ssl::SSL_SESSION_is_resumable(session) == 1) {
    U_logmsg(0, 6, "updating/adding session %p to cache...\n", static_cast<void *>(session));
    cacheSession(ssl, session);
  }
  return 0; // the cache took its own reference
}

// The new SSL_CTX of a context for one side: null after logging why.
SSL_CTX *make_ctx(Sctx *c, bool server, int rule, const char *directory) {
  U_logmsg(0, 6, "loading SSL method ...\n");
  const int minimum = sctx_min_protocol(c);
  if (minimum == 0) {
    U_logmsg(0, 2, "Invalid SSL version in context\n");
    return nullptr;
  }
  // Owns the new SSL_CTX, so the early returns below free it; release() at the end hands it to the
  // caller.
  velmora::security::SslCtxPtr ctx(
      ssl::SSL_CTX_new(server ? ssl::TLS_server_method() : ssl::TLS_client_method()));
  if (ctx == nullptr) {
    U_logmsg(0, 2, "Unable to create SSL context\n");
    return nullptr;
  }
  ssl::SSL_CTX_set_options(ctx.get(), SSL_OP_ALL);
  if (ssl::SSL_CTX_set_min_proto_version(ctx.get(), minimum) != 1) {
    U_logmsg(0, 2, "Invalid SSL version in context\n");
    return nullptr;
  }
  // Without a list the library's default ciphers stay. The list governs TLS 1.2 and below; TLS 1.3
  // suites are set by another call and are not affected.
  if (c->ciphers != nullptr) {
    U_logmsg(0, 6, "setting ciphers: %s\n", c->ciphers);
    if (ssl::SSL_CTX_set_cipher_list(ctx.get(), c->ciphers) != 1) {
      U_logmsg(0, 2, "Error in cipher list: %s\n", c->ciphers);
      return nullptr;
    }
  }
  // The RSA list wins when both are set, and just its first entry is loaded. The key below is
  // chosen by the same preference.
  const SctxFile *own = c->rsa_certs != nullptr ? c->rsa_certs : c->dsa_certs;
  if (own != nullptr) {
    const char *path = getCertFilePath(own->path, rule, directory);
    U_logmsg(0, 6, "loading self-cert file: %s\n", path != nullptr ? path : "");
    if (path == nullptr ||
        ssl::SSL_CTX_use_certificate_file(
            ctx.get(), path, own->format == SCTX_FORMAT_PEM ? SSL_FILETYPE_PEM : SSL_FILETYPE_ASN1) != 1) {
      U_logmsg(0, 2, "Couldn't read cert file %s!\n", path != nullptr ? path : own->path);
      return nullptr;
    }
  } else if (c->win_my_store != nullptr) {
    U_logmsg(0, 2, "loading Windows self-cert and private key...\n");
    if (loadWinMyCert(c) != 0) {
      U_logmsg(0, 2, "Couldn't load Windows p12 cert\n");
      return nullptr;
    }
  } else if (server) {
    // A server cannot go on without a certificate, while a client may connect without one.
    U_logmsg(0, 6, "No self-cert file set in context for server usage!\n");
    return nullptr;
  } else {
    U_logmsg(0, 6, "Info: No self-cert file set in context (OK for client)!\n");
  }
  EVP_PKEY *key = c->rsa_key != nullptr ? c->rsa_key : c->dsa_key;
  if (key != nullptr) {
    U_logmsg(0, 6, "loading private key ...\n");
    if (ssl::SSL_CTX_use_PrivateKey(ctx.get(), key) != 1) {
      U_logmsg(0, 2, "Couldn't set private key!\n");
      return nullptr;
    }
  } else if (c->win_my_store == nullptr) {
    if (server) {
      U_logmsg(0, 2, "Private key must be set in context for server!\n");
      return nullptr;
    }
    U_logmsg(0, 2, "Info: No private key availble, OK for client.\n");
  }
  // Refuses early when a peer has to be checked strictly but there is no source of roots at all. A
  // client checks its peer in any case, a server when client_auth is set; at a lower strength the
  // set-up goes on without roots.
  if ((!server || c->client_auth != 0) && c->ca_certs == nullptr && c->win_ca_store == nullptr &&
      c->system_roots == 0 && sctx_verify_strength(c, server ? 1 : 0) == SCTX_STRICT) {
    U_logmsg(0, 2, "No CA cert available, must set to do peer authentication!\n");
    return nullptr;
  }
  int mode = SSL_VERIFY_PEER;
  if (server) {
    U_logmsg(0, 6, "client authentication: %d\n", c->client_auth);
    // SSL_VERIFY_PEER alone would let a client through that sends no certificate; the second flag
    // makes that a failure. SSL_VERIFY_CLIENT_ONCE avoids asking again on a renegotiation.
    mode = c->client_auth != 0 ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE
                               : SSL_VERIFY_NONE;
  }
  ssl::SSL_CTX_set_verify(ctx.get(), mode, verifyCallback);
  // One CA file that does not load fails the whole set-up, unlike a CRL file, for which SSLbinding
  // logs a warning and goes on.
  for (const SctxFile *f = c->ca_certs; f != nullptr; f = f->next) {
    const char *path = getCertFilePath(f->path, rule, directory);
    if (path == nullptr || loadCACert(ctx.get(), path, f->format) != 0) return nullptr;
  }
  // Adds to the CA files loaded above and does not replace them.
  if (c->system_roots != 0) {
    U_logmsg(0, 6, "loading the system's trusted roots\n");
    if (ssl::SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
      U_logmsg(0, 2, "Error loading the system's trusted roots\n");
      return nullptr;
    }
  }
  if (c->win_ca_store != nullptr && loadWinCACerts(ctx.get(), c) != 0) {
    U_logmsg(0, 2, "Error loading Windows CA certs\n");
    return nullptr;
  }
  if (server) {
    ssl::SSL_CTX_set_verify_depth(ctx.get(), c->server_depth);
    ssl::SSL_CTX_set_dh_auto(ctx.get(), 1);
    ssl::SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_SERVER);
  } else {
    ssl::SSL_CTX_set_verify_depth(ctx.get(), c->client_depth);
    // The library needs client caching switched on to call the new-session callback. The no-store
    // flag keeps sessions out of its internal cache, since cacheSession keeps them.
    ssl::SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    ssl::SSL_CTX_sess_set_new_cb(ctx.get(), keep_new_session);
  }
  ssl::SSL_CTX_set_quiet_shutdown(ctx.get(), 1);
  return ctx.release();
}

// With both flags set the library takes the closing messages as already exchanged, so SSL_shutdown
// sends nothing and does not wait for the peer. The loop is bounded in case it still returns 0.
void shut_down(SSL *ssl) {
  ssl::SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  for (int i = 0; i < kShutdownTries && ssl::SSL_shutdown(ssl) == 0; ++i) {
  }
}

int socket_buffer(int fd, int option) {
  int size = 0;
  socklen_t length = sizeof size;
  return getsockopt(fd, SOL_SOCKET, option, &size, &length) == 0 ? size : kDefaultSocketBuffer;
}

} // namespace

extern "C" {

// Returns 0 with s->ssl set, the peer check's failure when that refused the handshake, or -1 for
// other failures. After a failure s->ssl is not assigned and the socket is still open, for the
// caller to deal with.
int SSLbinding(socket_object *s, http_host *h) {
  U_logmsg(0, 6, "start SSLbinding ...\n");
  s->sslError = kErrorContext;
  const bool cache_on = (ssl_cache_refresh() & SSLCACHE_SESSION) != 0;
  Sctx *c = s->sctx;
  const bool server = s->serverSide != 0;
  bool own_ctx = false;
  // Cleared when the SSL_CTX is new or revocation lists are loaded in this call. A resumed session
  // skips the certificate exchange, so a full handshake is needed for the peer to be checked
  // against them.
  bool reuse = true;
  int result = -1;
  SSL_CTX *ctx = nullptr;
  SSL *ssl = nullptr;
  void *stale = nullptr;
  char session_key[SCTX_KEY_SIZE] = {};
  std::string id_context;
  int rule = 1;
  const char *directory = nullptr;

  // A handshake that failed: the peer check's failure, when it left one,
  // becomes the result and the side's authentication error.
  const auto handshake_failed = [&](const char *what, int r, int auth_error) {
    U_logmsg(0, 2, what, r);
    // For example, a client whose peer check left 20 returns 20 with the error word 104. If the
    // check left nothing, the result stays -1 and the error word 102.
    if (s->peerCheck != 0) {
      s->sslError = auth_error;
      result = s->peerCheck;
    }
  };
  // Usable from any point: ctx and ssl start as null and both are tested or accepted as such.
  // Clearing the error queue keeps this failure from being taken for one of a later SSL call on
  // the thread.
  const auto fail = [&]() {
    ssl::SSL_CTX_free(ctx); // ours, or the look-up's own reference
    if (ssl != nullptr) ssl::SSL_free(ssl);
    ssl::ERR_clear_error();
    U_logmsg(0, 4, "SSLbinding failed!\n");
    return result;
  };

  if (c == nullptr) return fail();
  U_init_openssl();
  std::string dir_copy;
  if (getCertPath(c, server ? 1 : 0, &rule, &directory) != 0) return fail();
  // The string is declared at function level because directory points into it until the revocation
  // lists are loaded. A null directory stays null and is not turned into "".
  if (directory != nullptr) dir_copy = directory;
  directory = directory != nullptr ? dir_copy.c_str() : nullptr;
  U_logmsg(0, 6, "calculating hashkey from SCR...\n");
  // Must come before the look-ups: c->key is what findReusableSession is given further down.
  form_SecuCTX_key(c);
  const int key_length = getSessionKey(s->peerHost, static_cast<int>(s->peerPort), c->name, session_key);
  // A key of 40 characters is cut to 31, one of 20 is used whole.
  id_context.assign(session_key, static_cast<size_t>(std::min(key_length, kSessionIdContextMax)));

  // stale is filled in by the look-up and handed to cacheCTX at the end, so it has to be kept
  // until then.
  ctx = findCachedCTX(c, server ? 1 : 0, &stale);
  if (ctx != nullptr) {
    U_logmsg(0, 4, "reuse SSL_CTX seccessful, %p\n", static_cast<void *>(ctx));
  } else {
    reuse = false;
    ctx = make_ctx(c, server, rule, directory);
    if (ctx == nullptr) return fail();
    own_ctx = true;
  }
  // Loaded when the context has no store yet; later bindings with the same context skip this and
  // may resume sessions again.
  if (c->crls != nullptr && c->crl_store == nullptr) {
    const int missed = loadCRLs(c, rule, directory);
    if (missed > 0) U_logmsg(0, 3, "Warning: %d CRL file(s) not loaded but proceed anyway\n", missed);
    reuse = false;
  }
  if (c->win_crl_store != nullptr) {
    U_logmsg(0, 2, "loading Windows CRL ...\n");
    if (loadWinCRL(c) != 0) U_logmsg(0, 3, "Warning: Windows CRL not loaded but proceed anyway\n");
    reuse = false;
  }
  if (c->random_file == nullptr) {
    char *path = nullptr;
    // The path found is kept in the context, so the next binding with it does not search again.
    if (defaultRandFile(nullptr, &path) != 0) {
      KQfree(path);
      U_logmsg(0, 2, "No random data file is set in context\n");
      return fail();
    }
    c->random_file = path;
  }
  U_logmsg(0, 6, "loading random seed data from %s\n", c->random_file);
  // The result is not tested: a file that cannot be read does not stop the binding, as OpenSSL
  // also seeds itself from the system.
  ssl::RAND_load_file(c->random_file, kRandLoadBytes);
  U_logmsg(0, 6, "random seed data loaded\n");
  s->sslError = kErrorHandshake;
  // The tunnel has to stand before the first handshake byte goes out on the socket. The error word
  // is already 102, so a proxy failure reports that.
  if (h != nullptr && h->through_proxy != 0 && proxy_connect(s, h) != 0) {
    U_logmsg(0, 2, "Error making proxy CONNECT\n");
    return fail();
  }
  ssl = ssl::SSL_new(ctx);
  if (ssl != nullptr) U_logmsg(0, 6, "SSL structure initialized\n");
  // BIO_NOCLOSE leaves the descriptor open when the SSL is freed; the socket object goes on using
  // it.
  BIO *bio = ssl != nullptr ? ssl::BIO_new_socket(s->sock, BIO_NOCLOSE) : nullptr;
  if (bio == nullptr) {
    U_logmsg(0, 2, "internal SSL structure cannot be created\n");
    return fail();
  }
  U_logmsg(0, 6, "socket bio initialized\n");
  // The SSL takes over the BIO here, so from now on SSL_free releases it and it must not be freed
  // separately.
  ssl::SSL_set_bio(ssl, bio, bio);
  U_logmsg(0, 6, "socket bio set\n");
  // closeSSL gets the socket object back from this slot, 0.
  ssl::SSL_set_ex_data(ssl, 0, s);
  U_logmsg(0, 6, "ssl app data set\n");
  const auto *id = reinterpret_cast<const unsigned char *>(id_context.data());
  const auto id_length = static_cast<unsigned int>(id_context.size());
  if (ssl::SSL_set_session_id_context(ssl, id, id_length) != 1 ||
      ssl::SSL_CTX_set_session_id_context(ctx, id, id_length) != 1) {
    U_logmsg(0, 2, "Error setting session id context,len=%d,id=%s\n", static_cast<int>(id_length),
             id_context.c_str());
    return fail();
  }
  U_logmsg(0, 6, "ssl session_id is set using %s,%d\n", id_context.c_str(), static_cast<int>(id_length));
  ssl::SSL_CTX_set_info_callback(ctx, ssl_info_trace);
  // Reset right before the handshake, so that a value left by an earlier binding is not reported
  // as this one's failure.
  s->peerCheck = 0;
  if (server) {
    U_logmsg(0, 6, "begin SSL accept ...\n");
    const int r = ssl::SSL_accept(ssl);
    if (r < 1) {
      handshake_failed("SSL accept error: %d!\n", r, kErrorClientAuth);
      return fail();
    }
    if (c->client_auth != 0) {
      U_logmsg(0, 6, "authenticating SSL client ...\n");
      U_logmsg(0, 6, "SSL client authenticated!\n");
    }
  } else {
    if (reuse) {
      U_logmsg(0, 6, "checking session cache for possible reuse...\n");
      SSL_SESSION *found = findReusableSession(session_key, c->key);
      if (found == nullptr) {
        U_logmsg(0, 6, "no reusable session is found.\n");
      } else if (ssl::SSL_set_session(ssl, found) == 1) {
        U_logmsg(0, 4, "set reuse session successful\n");
        // SSL_set_session took its own reference, so the one from the look-up is given back.
        ssl::SSL_SESSION_free(found);
      } else {
        U_logmsg(0, 4, "set reuse session failed\n");
        {
          // The session does not fit this SSL and would fail again next time, so it is taken out
          // of the cache, under the lock, before our reference goes.
          std::lock_guard<std::mutex> hold(velmora::openssl_lock(1));
          uncacheSession(found);
        }
        ssl::SSL_SESSION_free(found);
      }
    } else {
      U_logmsg(0, 6, "no session reuse is requested or possible.\n");
    }
    U_logmsg(0, 6, "begin SSL connect ...\n");
    const int r = ssl::SSL_connect(ssl);
    if (r < 1) {
      handshake_failed("SSL connect error: %d!\n", r, kErrorServerAuth);
      return fail();
    }
    U_logmsg(0, 6, "authenticating SSL server...\n");
    U_logmsg(0, 6, "SSL server authenticated!\n");
    if (cache_on) {
      SSL_SESSION *session = ssl::SSL_get_session(ssl);
      // Under TLS 1.3 the ticket has often not arrived yet and the session is not resumable;
      // keep_new_session then stores it later.
      if (session != nullptr && ssl::SSL_SESSION_is_resumable(session) == 1) {
        U_logmsg(0, 6, "updating/adding session %p to cache...\n", static_cast<void *>(session));
        cacheSession(ssl, session);
      }
    }
  }
  s->flags |= SOCKET_FLAG_SSL;
  s->ssl = ssl;
  // Reached after a successful handshake alone, so an SSL_CTX that failed its first use is not
  // cached. One that came from the cache is not added again.
  if (own_ctx) cacheCTX(stale, c, ctx, server ? 1 : 0);
  U_logmsg(0, 4, "SSLbinding is successful!\n");
  s->sslError = 0;
  ssl::SSL_CTX_free(ctx); // the handle and the cache keep their own references
  ssl::ERR_clear_error();
  return 0;
}

// A quiet value other than 0 skips both the saving of the session and the release of the socket's
// context. The SSL itself is shut down in either case but not freed here.
void closeSSL(SSL *ssl, int quiet) {
  if (ssl == nullptr) return;
  if (quiet == 0) {
    SSL_SESSION *session = ssl::SSL_get_session(ssl);
    // Saved before the shutdown so that the cache gets the session in its latest state, with
    // tickets that came after the handshake.
    if ((ssl_cache_switch() & SSLCACHE_SESSION) != 0 && session != nullptr &&
        ssl::SSL_SESSION_is_resumable(session) == 1) {
      U_logmsg(0, 6, "before SSL shutdown, updating session cache for %p...\n", static_cast<void *>(session));
      cacheSession(ssl, session);
    }
    auto *s = static_cast<socket_object *>(ssl::SSL_get_ex_data(ssl, 0));
    if (s != nullptr && s->sctx != nullptr) freeSctx(s->sctx);
  }
  shut_down(ssl);
  ssl::ERR_clear_error();
}

socket_object *initSocket(int fd, Sctx *context, const char *host, int server) {
  auto *s = static_cast<socket_object *>(KQcalloc(1, sizeof(socket_object)));
  if (s == nullptr) return nullptr;
  s->sock = fd;
  s->refs = 1;
  s->state = kSocketOpen;
  // A host name longer than the field is cut but stays terminated; a null host becomes "". Both
  // names start out the same.
  std::snprintf(s->peerHost, sizeof s->peerHost, "%s", host != nullptr ? host : "");
  std::snprintf(s->dialledHost, sizeof s->dialledHost, "%s", host != nullptr ? host : "");
  s->serverSide = server;
  s->peerPort = 0;
  s->flags = kNewSocketFlags;
  s->secure = 1;
  s->lingerTime = kSocketLinger;
  s->sctx = context;
  // Records what the system reports for the descriptor, or 8192 when it cannot be asked; the
  // socket's own settings are not changed.
  s->sndBufSize = socket_buffer(fd, SO_SNDBUF);
  s->rcvBufSize = socket_buffer(fd, SO_RCVBUF);
  return s;
}

http_host *initHost(socket_object *s, const char *name) {
  auto *h = static_cast<http_host *>(KQcalloc(1, sizeof(http_host)));
  if (h == nullptr) return nullptr;
  const char *n = name != nullptr ? name : "";
  h->name = U_makestr(nullptr, static_cast<int>(std::strlen(n)), n);
  // A plain pointer: the socket's refs count is not raised, so the socket must outlive its use
  // through the host.
  h->socket = s;
  return h;
}

} // extern "C"
