// The security context record: allocation, clearing, the text form and the
// settings a BASIC program changes (cipher list, client authentication,
// verification depths).
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cstring>
#include <string>

#include "velmora/protolog.h"
#include "velmora/sctx.h"
#include "velmora/ssl_binding.h"

namespace ssl = velmora::ssl;

namespace {

constexpr int kShutdownTries = 4;

char *copy_text(int length, const char *text) {
  return U_makestr(nullptr, length, text);
}

// Takes the pointer by reference so that the field itself becomes null and cannot be released
// twice.
void free_text(char *&text) {
  KQfree(text);
  text = nullptr;
}

// The quiet shutdown of an SSL handle a context still holds: no session
// cache update, no context reference dropped.
void shut_down_quietly(SSL *ssl) {
  // With both close notices marked as done, SSL_shutdown neither sends one nor waits for the
  // peer's. The loop repeats only on a result of 0 and gives up after four calls.
  ssl::SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  for (int i = 0; i < kShutdownTries && ssl::SSL_shutdown(ssl) == 0; ++i) {
  }
}

// Entries of the text form, each ended by a field mark.
class TextForm {
public:
  void entry(const std::string &text) {
    text_ += text;
    text_ += static_cast<char>(AM);
  }
  // prefix, then every path or name followed by ";", the last ";" replaced
  // by the field mark.
  template <typename Node, typename Get> void joined(const std::string &prefix, const Node *node, Get get) {
    // With prefix "CRL=" and nodes a.pem and b.pem the text grows to "CRL=a.pem;b.pem;", and the
    // last ";" then turns into the field mark. The list must not be empty: the mark would replace
    // the "=" of the prefix, which is why callers test for null first.
    std::string t = prefix;
    for (; node != nullptr; node = node->next) {
      const char *s = get(node);
      // A null string still gets its ";", so the entry keeps its place in the list.
      t += s != nullptr ? s : "";
      t += ';';
    }
    t.back() = static_cast<char>(AM);
    text_ += t;
  }
  const std::string &text() const { return text_; }

private:
  std::string text_;
};

void show_rules(TextForm &form, const SctxRule *rule, bool server) {
  // Both tables are indexed by the rule's value minus one, so a new word must keep to the order of
  // the values.
  static const char *const kStrength[] = {"strict", "generous", "minimum"};
  static const char *const kPathWords[] = {"DEFAULT", "RELATIVE"};
  const std::string side = server ? "server" : "client";
  for (; rule != nullptr; rule = rule->next) {
    switch (rule->kind) {
    case SCTX_RULE_STRENGTH:
      // A value outside 1 to 3 still produces the entry, with nothing after the "=".
      if (rule->value >= 1 && rule->value <= 3) form.entry(side + " verify strength=" + kStrength[rule->value - 1]);
      else form.entry(side + " verify strength=");
      break;
    case SCTX_RULE_PEERNAMES: {
      const std::string prefix = server ? "trusted clients" : "trusted servers";
      // A rule without names shows the bare prefix, without "=".
      if (rule->names == nullptr) form.entry(prefix);
      else form.joined(prefix + "=", rule->names, [](const SctxName *n) { return n->name; });
      break;
    }
    case SCTX_RULE_CERTPATH: {
      const std::string prefix = side + " cert path=";
      const char *path = rule->path != nullptr ? rule->path : "";
      // Values 1 and 2 show a fixed word and ignore the path; the PATH and ENV kinds append it.
      // Any other value adds no entry.
      if (rule->value == 1 || rule->value == 2) form.entry(prefix + kPathWords[rule->value - 1]);
      else if (rule->value == SCTX_CERTPATH_PATH) form.entry(prefix + "PATH:" + path);
      else if (rule->value == SCTX_CERTPATH_ENV) form.entry(prefix + "ENV:" + path);
      break;
    }
    default:
      break;
    }
  }
}

} // namespace

extern "C" {

Sctx *newSctx(void) {
  // The zeroed memory matters: null pointers and empty lists are how the other functions recognize
  // a setting that was not made.
  auto *context = static_cast<Sctx *>(KQcalloc(1, sizeof(Sctx)));
  if (context == nullptr) {
    U_logmsg(0, 2, "Error obtaining security context memory in newSctx\n");
    return nullptr;
  }
  context->refcount = 1;
  U_logmsg(0, 4, "security context %p allocated\n", static_cast<void *>(context));
  return context;
}

// Releases what the record holds but not the record itself, whose memory stays with the caller.
int clearSctx(Sctx *c) {
  if (c == nullptr) {
    U_logmsg(0, 2, "NULL Security context error in clearSctx()\n");
    return 1;
  }
  free_text(c->name);
  sctx_free_list(c->rsa_certs);
  sctx_free_list(c->dsa_certs);
  sctx_free_list(c->ca_certs);
  sctx_free_list(c->crls);
  free_text(c->ciphers);
  ssl::EVP_PKEY_free(c->rsa_key);
  ssl::EVP_PKEY_free(c->dsa_key);
  // The shutdown has to come before SSL_free, which may release the handle.
  if (c->ssl != nullptr) {
    shut_down_quietly(c->ssl);
    U_logmsg(0, 4, "Alarm: SSL handle %p freed by clearSctx\n", static_cast<void *>(c->ssl));
    ssl::SSL_free(c->ssl);
  }
  free_text(c->random_file);
  sctx_free_rules(c->server_rules);
  sctx_free_rules(c->client_rules);
  ssl::X509_STORE_free(c->crl_store);
  free_text(c->win_ca_store);
  free_text(c->win_my_store);
  free_text(c->win_crl_store);
  // Leaves no pointer to released memory behind, so clearing the record again finds nothing to
  // release. The reference count becomes 0 too.
  std::memset(static_cast<void *>(c), 0, sizeof(Sctx));
  return 0;
}

// No default context is supplied: calls given none go on without one.
Sctx *getDefaultSctx(void) {
  return nullptr;
}

// The caller receives a newly made text in result. Whatever result->data held before is
// overwritten without being released, unlike in getSctxCiphers().
int showSctx(Sctx *c, STR *result) {
  static const char *const kProtocols[] = {"SSLv2", "SSLv3", "TLSv1"};
  TextForm form;
  form.entry(std::string("key=") + (c->name != nullptr ? c->name : ""));
  form.entry("time=" + std::to_string(c->created));
  // The lookup relies on the three version constants running from 1 in the order of the table. A
  // version outside them adds no protocol entry.
  if (c->version >= SCTX_SSLV2 && c->version <= SCTX_TLSV1)
    form.entry(std::string("protocol=") + kProtocols[c->version - 1]);
  form.entry(std::string("client authenticate=") + (c->client_auth != 0 ? "ON" : "OFF"));
  form.entry("server auth depth=" + std::to_string(c->server_depth));
  form.entry("client auth depth=" + std::to_string(c->client_depth));
  if (c->ciphers != nullptr) form.entry(std::string("cipher strting=") + c->ciphers);
  form.entry(std::string("random file =") + (c->random_file != nullptr ? c->random_file : "NOT SET!"));
  // For private keys the text tells only that they are present; no key material goes into it.
  if (c->rsa_key != nullptr) form.entry("RSA private key has been set");
  if (c->dsa_key != nullptr) form.entry("DSA private key has been set");
  // Shows the path of the first certificate in the list, while the CA and revocation lists below
  // are shown whole.
  if (c->rsa_certs != nullptr) form.entry(std::string("RSA certificate file=") + c->rsa_certs->path);
  if (c->dsa_certs != nullptr) form.entry(std::string("DSA certificate file=") + c->dsa_certs->path);
  const auto path_of = [](const SctxFile *f) { return f->path; };
  if (c->ca_certs != nullptr) {
    form.entry("CA certificate chain: ");
    form.joined("caCert=", c->ca_certs, path_of);
  }
  if (c->crls != nullptr) {
    form.entry("Certificate Revocation List chain: ");
    form.joined("CRL=", c->crls, path_of);
  }
  show_rules(form, c->server_rules, true);
  show_rules(form, c->client_rules, false);
  const std::string &text = form.text();
  result->length = static_cast<int32_t>(text.size());
  result->data = reinterpret_cast<unsigned char *>(copy_text(static_cast<int>(text.size()), text.data()));
  return 0;
}

// The list is tried on a throwaway context so that the library judges it. Returns 0 when accepted,
// 2 when missing or rejected, and 3 when no trial context could be made.
int setSctxCiphers(Sctx *c, int length, const char *text) {
  if (length <= 0 || text == nullptr) return 2;
  U_init_openssl();
  SSL_CTX *trial = ssl::SSL_CTX_new(ssl::TLS_server_method());
  if (trial == nullptr) {
    ssl::ERR_clear_error();
    return 3;
  }
  // The text comes with a length, while the library expects a terminating zero, which the string
  // adds.
  const std::string list(text, static_cast<size_t>(length));
  const bool accepted = ssl::SSL_CTX_set_cipher_list(trial, list.c_str()) == 1;
  // The earlier list is replaced only after acceptance, so a rejected one leaves the setting as it
  // was.
  if (accepted) {
    KQfree(c->ciphers);
    c->ciphers = copy_text(length, text);
  }
  ssl::SSL_CTX_free(trial);
  // A rejected list leaves entries in the thread's error queue, which could mislead a later
  // SSL_get_error on another connection.
  ssl::ERR_clear_error();
  return accepted ? 0 : 2;
}

// On entry result->data must be null or a buffer KQfree may release, because it is replaced. With
// no list set, only the length changes, to 0.
int getSctxCiphers(Sctx *c, STR *result) {
  if (c->ciphers == nullptr) {
    result->length = 0;
    return 0;
  }
  KQfree(result->data);
  const int n = static_cast<int>(std::strlen(c->ciphers));
  result->data = reinterpret_cast<unsigned char *>(copy_text(n, c->ciphers));
  result->length = n;
  return 0;
}

int setSctxClientAuth(Sctx *c, int option) {
  // Only 1 switches it on; any other option, such as 2 or -1, switches it off.
  c->client_auth = option == 1 ? 1 : 0;
  return 0;
}

int setSctxAuthDepth(Sctx *c, int depth, int kind) {
  // The depth is checked before the kind, so depth -1 with kind 9 returns 2, not 3.
  if (depth < 0) return 2;
  if (kind == 1) c->server_depth = static_cast<int16_t>(depth);
  else if (kind == 2) c->client_depth = static_cast<int16_t>(depth);
  else return 3;
  return 0;
}

// The first strength rule in the list decides, and later ones are ignored. Without such a rule the
// answer is the strict setting.
int sctx_verify_strength(const Sctx *c, int server) {
  for (const SctxRule *r = server ? c->server_rules : c->client_rules; r != nullptr; r = r->next)
    if (r->kind == SCTX_RULE_STRENGTH) return r->value;
  return SCTX_STRICT;
}

// A context set to SSLv3 or TLSv1 is answered with TLS 1.2 as its lowest version; a null context
// and any other setting give 0.
int sctx_min_protocol(const Sctx *c) {
  return c != nullptr && (c->version == SCTX_SSLV3 || c->version == SCTX_TLSV1) ? TLS1_2_VERSION : 0;
}

// The next pointer is read before its node is released. The head is passed by value, so the
// caller's own pointer must be reset afterwards, as clearSctx() does by zeroing the record.
void sctx_free_list(SctxFile *list) {
  while (list != nullptr) {
    SctxFile *next = list->next;
    KQfree(list->path);
    KQfree(list);
    list = next;
  }
}

// Each rule owns its name list and its path, so these go before the rule that leads to them.
void sctx_free_rules(SctxRule *rules) {
  while (rules != nullptr) {
    SctxRule *next = rules->next;
    for (SctxName *n = rules->names; n != nullptr;) {
      SctxName *following = n->next;
      KQfree(n->name);
      KQfree(n);
      n = following;
    }
    KQfree(rules->path);
    KQfree(rules);
    rules = next;
  }
}

} // extern "C"
