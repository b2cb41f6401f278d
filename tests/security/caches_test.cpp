// The SSL_CTX and session caches, their keys and their switch, and the
// random-state file. The switch and the caches belong to the process: each
// case of the switch runs in a forked process of its own.
#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>

#include "security_support.h"
#include "velmora/netsocket.h"
#include "velmora/sctx.h"

namespace {

using velmora::test::CapturedLog;
using velmora::test::TempDir;

// Runs fn in a forked process; its result as the exit status.
int forked(const std::function<int()> &fn) {
  const pid_t pid = fork();
  // The child leaves through _exit so that it does not run the exit handlers and static
  // destructors inherited from the test program. Only the low 8 bits of the result reach the
  // parent.
  if (pid == 0) _exit(fn());
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal reports 99, a value none of the cases below returns.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

// Makes an allocated copy, so that the fields of a context never point at a string literal.
char *dup(const char *s) {
  return U_makestr(nullptr, static_cast<int>(std::strlen(s)), s);
}

// A client handle on a socket object whose context is named.
struct Client {
  // The members are built in the order they are declared, so ctx has to stand before ssl, which is
  // made from it.
  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  SSL *ssl = SSL_new(ctx);
  Sctx *context = newSctx();
  socket_object socket{};
  explicit Client(const char *name, const char *host = "bank.test", int port = 443) {
    context->name = dup(name);
    // The key is formed from the settings as they are now, so the name must be set first, and any
    // later change needs another call before a lookup.
    form_SecuCTX_key(context);
    std::snprintf(socket.peerHost, sizeof socket.peerHost, "%s", host);
    socket.peerPort = static_cast<uint32_t>(port);
    socket.sctx = context;
    // cacheSession is given only the SSL handle, so host, port and context have to be reachable
    // from it. Only the address of the socket is stored: a Client must therefore stay where it was
    // built.
    SSL_set_ex_data(ssl, 0, &socket);
  }
  // clearSctx empties the context but leaves the structure itself, which is freed separately.
  ~Client() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    clearSctx(context);
    KQfree(context);
  }
  // The session key comes from host, port and context name. The settings are not part of it, which
  // is why findReusableSession takes the context key as a second argument.
  std::string session_key() const {
    char key[SCTX_KEY_SIZE];
    getSessionKey(socket.peerHost, static_cast<int>(socket.peerPort), context->name, key);
    return key;
  }
};

// A session with an id, its time set back by age seconds.
SSL_SESSION *session(unsigned char first_id_byte, long age, long timeout) {
  SSL_SESSION *s = SSL_SESSION_new();
  unsigned char id[32];
  std::memset(id, first_id_byte, sizeof id);
  SSL_SESSION_set1_id(s, id, sizeof id);
  // The age counts against the timeout: an age of 60 with a timeout of 60 has just run out. The
  // caller owns the returned reference.
  SSL_SESSION_set_time(s, std::time(nullptr) - age);
  SSL_SESSION_set_timeout(s, timeout);
  return s;
}

// With the switch from Q7SSLCACHE (nullptr: unset): bit 1 when an SSL_CTX
// was cached, bit 2 when a session was.
int what_is_cached(const char *value) {
  if (value != nullptr) setenv("Q7SSLCACHE", value, 1);
  else unsetenv("Q7SSLCACHE");
  // The switch is taken from the environment at this call, so the variable has to be set before
  // it.
  ssl_cache_refresh();
  Client c("Cached");
  void *stale = nullptr;
  // A new process must start with an empty cache; 90 lies outside the bit values and so marks a
  // failure of the test's own setup.
  if (findCachedCTX(c.context, 0, &stale) != nullptr) return 90;
  cacheCTX(stale, c.context, c.ctx, 0);
  SSL_SESSION *s = session(7, 0, 300);
  cacheSession(c.ssl, s);
  // Our reference is given up here, so a session found below is alive only through the cache's own
  // one.
  SSL_SESSION_free(s);
  int result = 0;
  if (SSL_CTX *found = findCachedCTX(c.context, 0, &stale)) {
    result |= found == c.ctx ? SSLCACHE_CTX : 0;
    // A lookup hands over a reference of its own, which the caller has to release; the same holds
    // for a found session.
    SSL_CTX_free(found);
  }
  if (SSL_SESSION *found = findReusableSession(c.session_key().c_str(), c.context->key)) {
    result |= found == s ? SSLCACHE_SESSION : 0;
    SSL_SESSION_free(found);
  }
  return result;
}

// An unset variable means both caches, and bits above the two known ones are ignored, so 7 acts
// like 3.
TEST(SslCaches, SwitchTable) {
  struct Row {
    const char *value;
    int cached;
  } rows[] = {{nullptr, 3}, {"0", 0}, {"1", 1}, {"2", 2}, {"3", 3}, {"7", 3}};
  for (const Row &r : rows)
    EXPECT_EQ(forked([&] { return what_is_cached(r.value); }), r.cached) << (r.value ? r.value : "unset");
}

TEST(SslCaches, ChangedContextReplacesItsSslCtx) {
  // Each check returns its own number, so the exit status tells which step failed.
  EXPECT_EQ(forked([] {
              TempDir dir;
              CapturedLog log(dir, 6);
              Client c("Shop");
              void *stale = nullptr;
              cacheCTX(nullptr, c.context, c.ctx, 1);
              // The key is copied because form_SecuCTX_key writes the new one over it in the same
              // place.
              const std::string before = c.context->key;
              if (setSctxCiphers(c.context, 4, "HIGH") != 0) return 1;
              form_SecuCTX_key(c.context);
              if (before == c.context->key || std::strlen(c.context->key) != 24) return 2;
              // The slot is found by name and side, but its key no longer matches. The lookup
              // therefore gives no SSL_CTX and reports the old entry through stale, which cacheCTX
              // needs to replace it.
              if (findCachedCTX(c.context, 1, &stale) != nullptr || stale == nullptr) return 3;
              // The other side and another name are other slots.
              void *none = nullptr;
              if (findCachedCTX(c.context, 0, &none) != nullptr || none != nullptr) return 4;
              SSL_CTX *fresh = SSL_CTX_new(TLS_server_method());
              cacheCTX(stale, c.context, fresh, 1);
              SSL_CTX *found = findCachedCTX(c.context, 1, &stale);
              const bool same = found == fresh;
              SSL_CTX_free(found);
              // Two references are released, one from the lookup and one from SSL_CTX_new. The
              // cache keeps its own, so the pointer can still be found below.
              SSL_CTX_free(fresh);
              if (!same) return 5;
              // A name differing only in case shares the slot.
              Client other("SHOP");
              // The ciphers must be the same as in the first context, or the keys would differ and
              // the lookup would miss for that reason.
              setSctxCiphers(other.context, 4, "HIGH");
              form_SecuCTX_key(other.context);
              found = findCachedCTX(other.context, 1, &stale);
              const bool shared = found == fresh;
              SSL_CTX_free(found);
              if (!shared) return 6;
              return log.text().find("with unmatching haskhey") != std::string::npos ? 0 : 7;
            }),
            0);
}

// The changes pile up on one context and each key is compared with the one just before it, so
// every setting has to alter the key by itself.
TEST(SslCaches, EverySettingChangesTheContextKey) {
  Client c("Keys");
  std::string last = c.context->key;
  const std::function<void(Sctx *)> changes[] = {
      [](Sctx *x) { x->version = SCTX_TLSV1; },
      [](Sctx *x) { x->client_auth = 1; },
      [](Sctx *x) { x->client_depth = 2; },
      [](Sctx *x) { x->server_depth = 2; },
      [](Sctx *x) { x->ciphers = dup("HIGH"); },
      [](Sctx *x) {
        // The zeroed block leaves the link to a next entry null, which ends the list after this
        // one.
        x->ca_certs = static_cast<SctxFile *>(KQcalloc(1, sizeof(SctxFile)));
        x->ca_certs->path = dup("/ca.pem");
      },
      [](Sctx *x) {
        x->client_rules = static_cast<SctxRule *>(KQcalloc(1, sizeof(SctxRule)));
        x->client_rules->kind = SCTX_RULE_STRENGTH;
        x->client_rules->value = 2;
      },
  };
  for (const auto &change : changes) {
    change(c.context);
    form_SecuCTX_key(c.context);
    EXPECT_NE(last, c.context->key);
    last = c.context->key;
  }
}

// Host, port and name joined without separators would be "a123ctx" in all three cases, so equal
// keys would mix up sessions of different servers.
TEST(SslCaches, SessionKeysKeepHostAndPortApart) {
  char a[SCTX_KEY_SIZE], b[SCTX_KEY_SIZE], c[SCTX_KEY_SIZE];
  ASSERT_EQ(getSessionKey("a1", 23, "ctx", a), 24);
  ASSERT_EQ(getSessionKey("a", 123, "ctx", b), 24);
  ASSERT_EQ(getSessionKey("a", 12, "3ctx", c), 24);
  EXPECT_STRNE(a, b);
  EXPECT_STRNE(b, c);
  ASSERT_EQ(getSessionKey("a1", 23, "ctx", b), 24);
  EXPECT_STREQ(a, b);
}

TEST(SslCaches, SessionsExpireAndFollowTheirContext) {
  EXPECT_EQ(forked([] {
              Client c("Sessions", "shop.test", 8443);
              const std::string key = c.session_key();
              // A session whose age has reached its timeout is not stored.
              SSL_SESSION *old = session(1, 60, 60);
              cacheSession(c.ssl, old);
              SSL_SESSION_free(old);
              if (findReusableSession(key.c_str(), c.context->key) != nullptr) return 1;
              SSL_SESSION *s = session(2, 0, 60);
              cacheSession(c.ssl, s);
              SSL_SESSION *found = findReusableSession(key.c_str(), c.context->key);
              if (found != s) return 2;
              SSL_SESSION_free(found);
              // Another context key: not reusable, and dropped.
              if (findReusableSession(key.c_str(), "other") != nullptr) return 3;
              // The lookup with the wrong key has removed the entry, so even the right key misses
              // now.
              if (findReusableSession(key.c_str(), c.context->key) != nullptr) return 4;
              // Stored again, refreshed with a newer time, then aged past its timeout.
              cacheSession(c.ssl, s);
              // The cache holds this same object, so the new time applies to the stored session as
              // well.
              SSL_SESSION_set_time(s, std::time(nullptr) - 100);
              cacheSession(c.ssl, s); // expired: removed
              // With the time current again, a miss below can only come from the removal and not
              // from age.
              SSL_SESSION_set_time(s, std::time(nullptr));
              if (findReusableSession(key.c_str(), c.context->key) != nullptr) return 5;
              // The session the cache hands out outlives the caller's own reference.
              cacheSession(c.ssl, s);
              SSL_SESSION_free(s);
              found = findReusableSession(key.c_str(), c.context->key);
              if (found == nullptr) return 6;
              // The lock is held around uncacheSession and stays held until the function returns.
              std::lock_guard<std::mutex> hold(velmora::openssl_lock(1));
              uncacheSession(found);
              unsigned int n = 0;
              SSL_SESSION_get_id(found, &n); // still ours to read
              SSL_SESSION_free(found);
              return n == 32 ? 0 : 7;
            }),
            0);
}

// The last argument chooses the form of the result: 2 gives hexadecimal, 1 Base64 and 0 the raw
// bytes, which are 20 for sha1. Each success allocates a new block, so the old one is freed before
// r is used again. An unknown digest name returns 1 with length 0.
TEST(SslCaches, DigestTexts) {
  STR r{0, nullptr};
  ASSERT_EQ(Q7_digest_f(3, "abc", &r, "md5", 2), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(r.data), static_cast<size_t>(r.length)),
            "900150983cd24fb0d6963f7d28e17f72");
  KQfree(r.data);
  ASSERT_EQ(Q7_digest_f(3, "abc", &r, "md5", 1), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(r.data), static_cast<size_t>(r.length)), "kAFQmDzST7DWlj99KOF/cg==");
  KQfree(r.data);
  ASSERT_EQ(Q7_digest_f(0, "", &r, "sha1", 0), 0);
  EXPECT_EQ(r.length, 20);
  KQfree(r.data);
  EXPECT_EQ(Q7_digest_f(3, "abc", &r, "nonsense", 1), 1);
  EXPECT_EQ(r.length, 0);
}

TEST(RandomState, WrittenBackOnlyWhenSeeded) {
  TempDir dir;
  const std::string one = dir.write("one", std::string(300, 'a')).string();
  const std::string two = dir.write("two", std::string(300, 'b')).string();
  const std::string state = dir.str() + "/state";
  // The list is taken by value because rand_load_files wants a writable buffer. Each run is
  // forked, so what one run loads does not count for the next.
  const auto write_after = [&](std::string list) {
    return forked([&] {
      rand_load_files(list.data());
      return rand_write_state(state.c_str(), nullptr);
    });
  };
  // A single file of 300 bytes is not enough to seed, so nothing is written; two such files are.
  // The empty entry between the two semicolons does no harm.
  EXPECT_EQ(write_after(one), 0);
  EXPECT_EQ(access(state.c_str(), F_OK), -1);
  EXPECT_EQ(write_after(one + ";;" + two), 1);
  EXPECT_EQ(access(state.c_str(), F_OK), 0);
  // The state file itself seeds, after which it may be written back.
  EXPECT_EQ(forked([&] {
              if (rand_load_state(state.c_str(), nullptr, 1) != 1) return 1;
              return rand_write_state(state.c_str(), nullptr) == 1 ? 0 : 2;
            }),
            0);
  // A state file that does not exist yields 0.
  EXPECT_EQ(forked([&] { return rand_load_state((dir.str() + "/none").c_str(), nullptr, 1); }), 0);
}

} // namespace
