// The SSL_CTX and session caches of the SSL binding, with their keys: the
// context key (base64 of an MD5 digest of every setting of a context) and
// the session key of a connection target (host, port and context name,
// kept apart in the digest so that ("a1", 23) and ("a", 123) differ).
//
// Each cache is a list under its own lock (velmora::openssl_lock: 0 the
// SSL_CTX cache, 1 the session cache). An SSL_CTX or session a look-up
// hands out carries a reference taken under the lock, which the caller
// gives back; the cache keeps its own. The library keeps its reference
// counts to itself, so the log lines carry none.
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "velmora/expbuf.h"
#include "velmora/netsocket.h"
#include "velmora/protolog.h"
#include "velmora/sctx.h"
#include "velmora/ssl_binding.h"

namespace ssl = velmora::ssl;

namespace {

// Lets a connection reuse an SSL_CTX built earlier and resume an earlier TLS session.
// form_SecuCTX_key has to fill the key of an Sctx first, because both caches compare it.
// findCachedCTX then matches name, side and key; a context built after a miss goes to cacheCTX,
// together with any stale entry the look-up reported. cacheSession files sessions under the
// getSessionKey digest of their target, and findReusableSession hands them out again while they
// are unexpired and their context key still fits. One atomic switch turns the two caches on and
// off.
constexpr int kCtxLock = 0;
constexpr int kSessionLock = 1;
constexpr int kSessionIdSize = 32;
constexpr int kHexRoom = 147; // hex characters of a digest's text
// Base64 writes 4 characters for 3 bytes or a last part of them: 64 digest bytes give 4 * 22 = 88,
// and one more holds the NUL.
constexpr int kBase64Room = 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1;

// Atomic because it is also read without a cache lock, as at the start of cacheSession. Clearing a
// bit stops the use of that cache but frees none of its entries.
std::atomic<int> g_switch{SSLCACHE_CTX | SSLCACHE_SESSION};

// name and key are the entry's own copies, so it does not depend on the Sctx it came from; ctx
// carries one reference owned by the cache. name and server select an entry, then key tells
// whether its settings still match.
struct CtxEntry {
  char *name;
  char key[SCTX_KEY_SIZE];
  int32_t server;
  SSL_CTX *ctx;
};

// Owns its session_key text and one reference on session. time and timeout are the session's own
// values in seconds, copied so that a look-up can check expiry without asking the library.
struct SessionEntry {
  char *session_key;
  char context_key[SCTX_KEY_SIZE];
  int32_t timeout;
  int32_t time;
  SSL_SESSION *session;
};

ListHead *g_ctx_cache = nullptr;     // under kCtxLock
ListHead *g_session_cache = nullptr; // under kSessionLock

bool ctx_cache_on() {
  return (g_switch & SSLCACHE_CTX) != 0;
}
bool session_cache_on() {
  return (g_switch & SSLCACHE_SESSION) != 0;
}

const char *name_of(const Sctx *c) {
  return c != nullptr && c->name != nullptr ? c->name : "";
}

void copy_key(char *to, const char *from) {
  const size_t n = strnlen(from, SCTX_KEY_SIZE - 1);
  std::memcpy(to, from, n);
  to[n] = 0;
}

// The session's 32-byte id field, zero-filled after the id.
void session_id(const SSL_SESSION *s, unsigned char *id, unsigned int *length) {
  // The zero fill lets session_cache_id_cmp compare 32 bytes whatever the two id lengths are.
  std::memset(id, 0, kSessionIdSize);
  unsigned int n = 0;
  const unsigned char *bytes = ssl::SSL_SESSION_get_id(s, &n);
  *length = n;
  // The copy stops at 32 bytes while *length keeps the size the library reported, so cacheSession
  // can still recognise an id over the limit.
  std::memcpy(id, bytes, n < static_cast<unsigned int>(kSessionIdSize) ? n : kSessionIdSize);
}

// The limit itself counts as expired: time 1000 with timeout 300 is good at 1299 and expired at
// 1300.
bool expired(long time_of, long timeout) {
  return std::time(nullptr) - time_of >= timeout;
}

// The entry must be off the list first, or the list keeps a dangling pointer. This gives back the
// cache's reference alone; a session handed out by findReusableSession lives on through its
// caller's.
void free_session_entry(SessionEntry *e) {
  ssl::SSL_SESSION_free(e->session);
  KQfree(e->session_key);
  KQfree(e);
}

// Digest items of the context key.
class KeyDigest {
public:
  explicit KeyDigest(EVP_MD_CTX *ctx) : ctx_(ctx) {}
  void text(const char *label, const char *t) {
    if (t != nullptr && *t != 0) bytes(label, t, std::strlen(t));
  }
  void bytes(const char *label, const void *p, size_t n) {
    if (ssl::EVP_DigestUpdate(ctx_, p, n) != 1) U_logmsg(0, 2, "form_SecuCTX_key() failed for %s\n", label);
  }
  void key(const char *label, EVP_PKEY *k) {
    if (k == nullptr) return;
    unsigned char *der = nullptr;
    const int n = ssl::i2d_PrivateKey(k, &der);
    if (n > 0) bytes(label, der, static_cast<size_t>(n));
    else U_logmsg(0, 2, "form_SecuCTX_key() failed for %s\n", label);
    // The buffer holds private key material, so it is wiped before it is freed. A failed encoding
    // can leave n negative, which must not become a huge size_t.
    if (der != nullptr) ssl::OPENSSL_clear_free(der, static_cast<size_t>(n > 0 ? n : 0));
  }
  void rules(const SctxRule *r) {
    for (; r != nullptr; r = r->next) {
      if (r->kind == SCTX_RULE_STRENGTH) {
        text("strength rule", std::to_string(r->value).c_str());
      } else if (r->kind == SCTX_RULE_PEERNAMES) {
        for (const SctxName *n = r->names; n != nullptr; n = n->next) text("peername rule", n->name);
      } else if (r->kind == SCTX_RULE_CERTPATH) {
        // Value and path form one item: value 2 with path p gives "2 p", without a path just "2".
        std::string t = std::to_string(r->value);
        if (r->path != nullptr) t += std::string(" ") + r->path;
        text("certpath rule", t.c_str());
      }
    }
  }

private:
  EVP_MD_CTX *ctx_;
};

} // namespace

extern "C" {

int ssl_cache_refresh(void) {
  // An unset variable leaves the switch as it is. Text that does not start with a number makes
  // atoi return 0, which turns both caches off.
  if (const char *v = std::getenv("Q7SSLCACHE")) g_switch = std::atoi(v) & (SSLCACHE_CTX | SSLCACHE_SESSION);
  const int s = g_switch;
  U_logmsg(0, 6, "SSL_CTX cache %s, session cache %s\n", (s & SSLCACHE_CTX) ? "on" : "off",
           (s & SSLCACHE_SESSION) ? "on" : "off");
  return s;
}

int ssl_cache_switch(void) {
  return g_switch;
}

int session_cache_key_cmp(void *entry, void *key) {
  return U_stricmp(static_cast<SessionEntry *>(entry)->session_key, static_cast<const char *>(key));
}

// id must point to a full 32-byte field as session_id fills it, not to a bare shorter id, since 32
// bytes are read from it.
int session_cache_id_cmp(void *entry, void *id) {
  unsigned char mine[kSessionIdSize];
  unsigned int length = 0;
  session_id(static_cast<SessionEntry *>(entry)->session, mine, &length);
  const int d = std::memcmp(mine, id, kSessionIdSize);
  return d < 0 ? -1 : (d > 0 ? 1 : 0);
}

// Sets c->key, by which both caches recognise equal settings. The context name is not digested;
// findCachedCTX compares it separately. After a setting changes, this must run again before the
// caches are used.
void form_SecuCTX_key(Sctx *c) {
  U_init_openssl();
  static const EVP_MD *md5 = ssl::EVP_get_digestbyname("md5");
  if (md5 == nullptr) {
    U_logmsg(0, 2, "form_SecuCTX_key(): EVP_get_digestbyname() failed\n");
    return;
  }
  EVP_MD_CTX *ctx = ssl::EVP_MD_CTX_new();
  if (ctx == nullptr || ssl::EVP_DigestInit_ex(ctx, md5, nullptr) != 1) {
    ssl::EVP_MD_CTX_free(ctx);
    U_logmsg(0, 2, "form_SecuCTX_key() failed for %s\n", "numericals");
    return;
  }
  KeyDigest d(ctx);
  const std::string numbers = std::to_string(c->version) + " " + std::to_string(c->client_auth) + " " +
                              std::to_string(c->client_depth) + " " + std::to_string(c->server_depth);
  d.text("numericals", numbers.c_str());
  d.text("ciphers", c->ciphers);
  if (c->rsa_certs != nullptr) d.text("rsaCert", c->rsa_certs->path);
  if (c->dsa_certs != nullptr) d.text("dsaCert", c->dsa_certs->path);
  // Lists are digested in their own order, so the same files listed in another order give another
  // key.
  for (const SctxFile *f = c->ca_certs; f != nullptr; f = f->next) d.text("caCert", f->path);
  for (const SctxFile *f = c->crls; f != nullptr; f = f->next) d.text("crl", f->path);
  d.key("rsaKey", c->rsa_key);
  d.key("dsaKey", c->dsa_key);
  d.text("winmy", c->win_my_store);
  d.text("winca", c->win_ca_store);
  d.text("wincrl", c->win_crl_store);
  if (c->system_roots != 0) d.text("systemroots", "1");
  d.rules(c->client_rules);
  d.rules(c->server_rules);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  const bool done = ssl::EVP_DigestFinal_ex(ctx, digest, &n) == 1;
  ssl::EVP_MD_CTX_free(ctx);
  if (!done) {
    U_logmsg(0, 2, "form_SecuCTX_key(): EVP_DigestFinal_ex() failed\n");
    return;
  }
  char text[kBase64Room] = {};
  if (U_base64_encode(digest, static_cast<int>(n), text) <= 0) {
    U_logmsg(0, 2, "form_SecuCTX_key(): Failed on base64 encoding\n");
    return;
  }
  // The key is written here, once the whole text is ready; the error returns above leave c->key as
  // it was.
  copy_key(c->key, text);
}

// Writes the base64 text of an MD5 digest to output, which needs room for SCTX_KEY_SIZE bytes, and
// returns its length without the NUL. On failure it returns 0 and leaves output untouched, which
// is why cacheSession clears its buffer beforehand.
int getSessionKey(const char *host, int port, const char *name, char *output) {
  // Host, port and name each end with a NUL in the digested bytes, so no
  // two different targets give the same text.
  std::string joined = host != nullptr ? host : "";
  joined += '\0';
  joined += std::to_string(port);
  joined += '\0';
  joined += name != nullptr ? name : "";
  U_logmsg(0, 6, "calculating hashkey for %s:%d %s\n", host != nullptr ? host : "", port, name != nullptr ? name : "");
  STR digest{0, nullptr};
  Q7_digest_f(static_cast<int>(joined.size()), joined.data(), &digest, "md5", 1);
  // Q7_digest_f empties the result before anything can fail, so a length of 0 shows the failure
  // without its return code. A length equal to SCTX_KEY_SIZE is refused too, as the NUL would not
  // fit.
  if (digest.length <= 0 || digest.length >= SCTX_KEY_SIZE) {
    KQfree(digest.data);
    U_logmsg(0, 2, "cannot obtain session key\n");
    return 0;
  }
  std::memcpy(output, digest.data, static_cast<size_t>(digest.length));
  output[digest.length] = 0;
  const int n = digest.length;
  KQfree(digest.data);
  return n;
}

// Returns a context with a reference for the caller, or null. If name and server match but the key
// differs, the entry stays listed and *stale reports it for cacheCTX to replace. Once the lock is
// released another thread may free that entry, so the caller must pass the pointer on without
// reading through it.
SSL_CTX *findCachedCTX(Sctx *c, int server, void **stale) {
  *stale = nullptr;
  std::lock_guard<std::mutex> hold(velmora::openssl_lock(kCtxLock));
  if (!ctx_cache_on()) {
    U_logmsg(0, 6, "SSL_CTX cache is disabled\n");
    return nullptr;
  }
  if (g_ctx_cache == nullptr) return nullptr;
  for (ListNode *n = g_ctx_cache->next; n != nullptr; n = n->next) {
    auto *e = static_cast<CtxEntry *>(n->item);
    if (U_stricmp(e->name, name_of(c)) != 0 || e->server != server) continue;
    if (std::strcmp(e->key, c->key) == 0) {
      U_logmsg(0, 4, "SSL_CTX (%s, %s, %p) found in local cache\n", e->name, e->key, static_cast<void *>(e->ctx));
      // Taken under the lock; otherwise another thread in cacheCTX could free the last reference
      // before the caller uses the context.
      ssl::SSL_CTX_up_ref(e->ctx);
      return e->ctx;
    }
    U_logmsg(0, 4, "SSL_CTX (%s, %s(%s), %p) with unmatching haskhey found in local cache, to be removed\n", e->name,
             e->key, c->key, static_cast<void *>(e->ctx));
    *stale = e;
    return nullptr;
  }
  return nullptr;
}

// Files ctx under the name, key and side given, after dropping the stale entry from findCachedCTX,
// if any. The cache takes its own reference, so the caller still has to give back its own. With
// the cache off, nothing is stored and stale is left alone.
void cacheCTX(void *stale, Sctx *c, SSL_CTX *ctx, int server) {
  std::lock_guard<std::mutex> hold(velmora::openssl_lock(kCtxLock));
  if (!ctx_cache_on()) {
    U_logmsg(0, 6, "SSL_CTX cache is disabled\n");
    return;
  }
  if (g_ctx_cache == nullptr) g_ctx_cache = U_list_create();
  if (g_ctx_cache == nullptr) return;
  // The stale entry is dropped only when it is still listed: another
  // binding may have replaced it since the look-up.
  if (stale != nullptr && U_list_remove(g_ctx_cache, stale) != 0) {
    auto *e = static_cast<CtxEntry *>(stale);
    U_logmsg(0, 6, "SSL_CTX (%s, %s, %p) removed from local cache\n", e->name, e->key, static_cast<void *>(e->ctx));
    ssl::SSL_CTX_free(e->ctx);
    KQfree(e->name);
    KQfree(e);
  }
  auto *e = static_cast<CtxEntry *>(KQcalloc(1, sizeof(CtxEntry)));
  const char *name = name_of(c);
  e->name = U_makestr(nullptr, static_cast<int>(std::strlen(name)), name);
  copy_key(e->key, c->key);
  e->server = server;
  e->ctx = ctx;
  ssl::SSL_CTX_up_ref(ctx);
  U_list_prepend(g_ctx_cache, e);
  U_logmsg(0, 4, "SSL_CTX (%s, %s, %p) added to local cache\n", e->name, e->key, static_cast<void *>(ctx));
}

// Files a session under the target of the socket behind ssl. The session id is looked up first: an
// entry with that id is refreshed, or removed if the session has expired. Without one, a new entry
// is made unless the session has already expired. The caller keeps its own reference throughout.
void cacheSession(SSL *ssl, SSL_SESSION *session) {
  if (!session_cache_on()) {
    U_logmsg(0, 6, "session cache is disabled\n");
    return;
  }
  // Slot 0 of the SSL's extra data holds the socket_object; without it there is no host or port to
  // form a key from.
  const auto *s = ssl != nullptr ? static_cast<const socket_object *>(ssl::SSL_get_ex_data(ssl, 0)) : nullptr;
  if (s == nullptr || session == nullptr) return;
  std::lock_guard<std::mutex> hold(velmora::openssl_lock(kSessionLock));
  if (g_session_cache == nullptr) g_session_cache = U_list_create();
  if (g_session_cache == nullptr) return;
  char key[SCTX_KEY_SIZE] = {};
  const int key_length = getSessionKey(s->peerHost, static_cast<int>(s->peerPort), name_of(s->sctx), key);
  U_logmsg(0, 6, "searching for session(%p, key: %s, keylen=%d)...\n", static_cast<void *>(session), key, key_length);
  unsigned char id[kSessionIdSize];
  unsigned int id_length = 0;
  session_id(session, id, &id_length);
  char id_text[2 * kSessionIdSize + 1] = {};
  hexEncode(id, kSessionIdSize, id_text, sizeof id_text);
  // The age in seconds is for the log lines; expired() makes the decision.
  const long life = std::time(nullptr) - ssl::SSL_SESSION_get_time(session);
  const long timeout = ssl::SSL_SESSION_get_timeout(session);
  auto *e = static_cast<SessionEntry *>(U_list_find(g_session_cache, session_cache_id_cmp, id));
  // A new session of a target that has one cached takes its place: one
  // entry a target, so the list does not grow with every ticket.
  if (e == nullptr) {
    auto *same = static_cast<SessionEntry *>(U_list_find(g_session_cache, session_cache_key_cmp, key));
    if (same != nullptr) {
      U_list_remove(g_session_cache, same);
      free_session_entry(same);
    }
  }
  if (e == nullptr) {
    U_logmsg(0, 6, "session %p not found in cache\n", static_cast<void *>(session));
    if (expired(ssl::SSL_SESSION_get_time(session), timeout)) {
      U_logmsg(0, 6, "session %p already expired(life=%ld, timeout=%ld), ignored\n", static_cast<void *>(session),
               life, timeout);
      return;
    }
    U_logmsg(0, 6, "session %p has not expired(life=%ld, timeout=%ld)\n", static_cast<void *>(session), life, timeout);
    e = static_cast<SessionEntry *>(KQcalloc(1, sizeof(SessionEntry)));
    e->session_key = U_makestr(nullptr, key_length, key);
    if (s->sctx != nullptr) copy_key(e->context_key, s->sctx->key);
    e->timeout = static_cast<int32_t>(timeout);
    e->time = static_cast<int32_t>(ssl::SSL_SESSION_get_time(session));
    ssl::SSL_SESSION_up_ref(session);
    e->session = session;
    U_list_prepend(g_session_cache, e);
    U_logmsg(0, 6, "encoded new session id: %s, len=%u\n", id_text, id_length);
    U_logmsg(0, 6, "%s: session(%s,%p) added to cache\n", "cacheSession", key, static_cast<void *>(session));
    return;
  }
  unsigned char cached_id[kSessionIdSize];
  unsigned int cached_length = 0;
  session_id(e->session, cached_id, &cached_length);
  U_logmsg(0, 6, "found session(%p, key: %s) in cache,idlen=%u\n", static_cast<void *>(e->session), e->session_key,
           cached_length);
  if (cached_length == 0 || cached_length > static_cast<unsigned int>(kSessionIdSize)) {
    U_logmsg(0, 6, "!!! possible cached session(key %s) corruption, sess=%p removed and not replaced.\n",
             e->session_key, static_cast<void *>(e->session));
    U_list_remove(g_session_cache, e);
    free_session_entry(e);
  } else if (!expired(ssl::SSL_SESSION_get_time(session), timeout)) {
    U_logmsg(0, 6, "session %p has not expired(life=%ld, timeout=%ld)\n", static_cast<void *>(session), life, timeout);
    U_logmsg(0, 6, "encoded cached session id: %s, len=%u\n", id_text, id_length);
    U_logmsg(0, 6, "%s: session(%s,%p) refreshed in cache\n", "cacheSession", e->session_key,
             static_cast<void *>(session));
    // If the same object is already cached, its count must stay as it is. Otherwise the new
    // reference is taken and the old one given back while the entry stays in the list.
    if (e->session != session) {
      ssl::SSL_SESSION_up_ref(session);
      ssl::SSL_SESSION_free(e->session);
      e->session = session;
    }
    e->time = static_cast<int32_t>(ssl::SSL_SESSION_get_time(session));
    e->timeout = static_cast<int32_t>(timeout);
    if (s->sctx != nullptr) copy_key(e->context_key, s->sctx->key);
  } else {
    U_logmsg(0, 6, "session %p already expired(life=%ld, timeout=%ld), removed from cache\n",
             static_cast<void *>(session), life, timeout);
    U_list_remove(g_session_cache, e);
    free_session_entry(e);
  }
}

// Returns a session with a reference for the caller, or null. The target key finds the entry,
// which must also be unexpired and carry the same context key, so that a session made under other
// settings is not resumed. An entry that fails either test is removed.
SSL_SESSION *findReusableSession(const char *session_key, const char *context_key) {
  if (!session_cache_on()) {
    U_logmsg(0, 6, "session cache is disabled\n");
    return nullptr;
  }
  U_logmsg(0, 6, "searching reusable session %s, %s...\n", session_key, context_key);
  std::lock_guard<std::mutex> hold(velmora::openssl_lock(kSessionLock));
  auto *e = static_cast<SessionEntry *>(
      U_list_find(g_session_cache, session_cache_key_cmp, const_cast<char *>(session_key)));
  if (e == nullptr) return nullptr;
  const long elapsed = std::time(nullptr) - e->time;
  U_logmsg(0, 6, "found session %p (key=%s,hashkey=%s)\n", static_cast<void *>(e->session), e->session_key,
           e->context_key);
  U_logmsg(0, 6, "elapsed time=%ld, timeout=%d\n", elapsed, e->timeout);
  if (!expired(e->time, e->timeout) && std::strcmp(e->context_key, context_key) == 0) {
    U_logmsg(0, 6, "reusable session(%s,%p) found in cache\n", e->session_key, static_cast<void *>(e->session));
    ssl::SSL_SESSION_up_ref(e->session);
    return e->session;
  }
  U_logmsg(0, 6, "session %p expired or otherwise not reusable\n", static_cast<void *>(e->session));
  // kSessionLock is already held here. The call frees e, so nothing may read the entry afterwards.
  uncacheSession(e->session);
  return nullptr;
}

// Finds the entry by the session's address, not by its id. It takes no lock itself, so the caller
// must hold kSessionLock as findReusableSession does; locking here would make that thread wait on
// a std::mutex it already owns.
void uncacheSession(SSL_SESSION *session) {
  if (!session_cache_on() || g_session_cache == nullptr) return;
  U_logmsg(0, 6, "removing session %p from cache...\n", static_cast<void *>(session));
  for (ListNode *n = g_session_cache->next; n != nullptr; n = n->next) {
    auto *e = static_cast<SessionEntry *>(n->item);
    if (e->session != session) continue;
    U_logmsg(0, 6, "%s: session(%s,cached:%p,in:%p) removed from cache\n", "uncacheSession", e->session_key,
             static_cast<void *>(e->session), static_cast<void *>(session));
    U_list_remove(g_session_cache, e);
    // This frees the session too if the cache held the last reference, so the log line comes
    // first. The loop must end here, because n may no longer be valid after the removal.
    free_session_entry(e);
    return;
  }
}

// Digests length bytes of data with the named algorithm. output_kind 1 gives base64, 2 lower-case
// hex, and other values the raw bytes. Returns 0 on success, or 1 with result left empty. The
// caller owns result->data and frees it with KQfree, as getSessionKey does.
int Q7_digest_f(int length, const char *data, STR *result, const char *digest, int output_kind) {
  result->length = 0;
  result->data = nullptr;
  if (U_init_openssl() != 0) {
    U_logmsg(0, 2, "Q7_digest_f(): init OpenSSL error\n");
    return 1;
  }
  const EVP_MD *md = ssl::EVP_get_digestbyname(digest);
  if (md == nullptr) {
    U_logmsg(0, 2, "Q7_digest_f(): EVP_get_digestbyname() failed\n");
    return 1;
  }
  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_MD_CTX *ctx = ssl::EVP_MD_CTX_new();
  bool good = ctx != nullptr && ssl::EVP_DigestInit_ex(ctx, md, nullptr) == 1;
  // A length of 0 skips the update and gives the digest of empty input, not an error.
  if (good && length > 0 && ssl::EVP_DigestUpdate(ctx, data, static_cast<size_t>(length)) != 1) {
    U_logmsg(0, 2, "Q7_digest_f(): EVP_DigestUpdate() failed: data\n");
    good = false;
  }
  if (good && ssl::EVP_DigestFinal_ex(ctx, bytes, &n) != 1) {
    U_logmsg(0, 2, "Q7_digest_f(): EVP_DigestFinal_ex() failed\n");
    good = false;
  }
  ssl::EVP_MD_CTX_free(ctx);
  if (!good) return 1;
  std::string text;
  if (output_kind == 1) {
    char b64[kBase64Room] = {};
    const int k = U_base64_encode(bytes, static_cast<int>(n), b64);
    if (k <= 0) {
      U_logmsg(0, 2, "Q7_digest_f(): Failed on base64 encoding\n");
      return 1;
    }
    text.assign(b64, static_cast<size_t>(k));
  } else if (output_kind == 2) {
    char hex[kHexRoom + 1] = {};
    const int k = hexEncode(bytes, static_cast<int>(n), hex, sizeof hex);
    if (k <= 0) {
      U_logmsg(0, 2, "Q7_digest_f(): Failed on hex encoding\n");
      return 1;
    }
    text.assign(hex, static_cast<size_t>(k));
  } else {
    // Raw bytes may contain zeros, so their size has to be taken from result->length, which leaves
    // out the NUL that U_makestr adds.
    text.assign(reinterpret_cast<const char *>(bytes), n);
  }
  result->data = reinterpret_cast<unsigned char *>(U_makestr(nullptr, static_cast<int>(text.size()), text.data()));
  result->length = static_cast<int32_t>(text.size());
  return 0;
}

// Returns the number of digits written, without the NUL. Null or empty input gives 0 and an empty
// text. Input that does not fit is shortened, not refused, so a caller that needs all of it must
// provide 2 * input_length + 1 bytes.
int hexEncode(const unsigned char *input, int input_length, char *output, int output_size) {
  static const char kDigits[] = "0123456789abcdef";
  if (input == nullptr || input_length < 1) {
    if (input == nullptr) U_logmsg(0, 2, "hexEncode: invalid inbuf\n");
    else U_logmsg(0, 2, "hexEncode: invalid inlen=%d\n", input_length);
    if (output != nullptr && output_size > 0) output[0] = 0;
    return 0;
  }
  // The NUL needs room after the digits: 32 bytes need 65. With output_size 64 the input is cut to
  // 64 / 2 - 1 = 31 bytes, which gives 62 digits.
  if (output_size <= 2 * input_length) {
    const int reduced = output_size / 2 - 1;
    U_logmsg(0, 2, "hexEncode: inlen %d too big, reduced to %d\n", input_length, reduced);
    input_length = reduced;
  }
  int k = 0;
  for (int i = 0; i < input_length; ++i) {
    output[k++] = kDigits[input[i] >> 4];
    output[k++] = kDigits[input[i] & 15];
  }
  output[k] = 0;
  U_logmsg(0, 6, "hexEncode: inlen=%d, outlen=%d\n", input_length, k);
  return k;
}

} // extern "C"
