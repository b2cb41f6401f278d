// How the peer of an SSL connection is checked: the authentication rules
// and certificate files of a context, the certificate path rule, the CA and
// CRL loaders, and the verification callback with its revocation and
// peer-name checks.
//
// Strength "strict" (the default) accepts only a verified chain; "generous"
// also accepts a chain that ends in an unknown or self-signed certificate
// and "minimum" any certificate: every certificate those two accept in
// spite of a verification error is logged as unverified. A client whose
// rules name no trusted server checks the server's certificate against the
// host it dialled (the name or address it was asked for, the URL's host
// through a proxy tunnel), never against a name the resolver gave back.
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "ossl_ptr.h"
#include "security_keys.h"
#include "ssl_errors.h"
#include "velmora/kqstr.h"
#include "velmora/netsocket.h"
#include "velmora/protolog.h"
#include "velmora/sctx.h"
#include "velmora/ssl_binding.h"

namespace ssl = velmora::ssl;

namespace {

using namespace velmora::security;

// The two refusal codes of addAuthRule: an unknown rule name, and a known rule with a value it
// does not take.
constexpr int kRuleNotFound = 2;
constexpr int kValueRefused = 3;
constexpr int kCertPathDefault = 1;
constexpr int kCertPathRelative = 2;
constexpr int kStrengthGenerous = 2;
constexpr int kStrengthMinimum = 3;
constexpr int kUseOwn = 1;
constexpr int kUseCa = 2;
constexpr int kUseCrl = 3;
constexpr int kAlgorithmRsa = 1;
constexpr int kAlgorithmDsa = 2;
// Room for 256 characters of a common name and the terminating zero; one_line uses four times as
// much for a whole subject or issuer.
constexpr int kNameBuffer = 257;
constexpr int kNsCaBits = 0x07; // SSL CA, S/MIME CA, object-signing CA

// Serves the log only, so an unknown strength gives an empty text and not an error.
const char *strength_name(int strength) {
  switch (strength) {
  case SCTX_STRICT:
    return "strict";
  case kStrengthGenerous:
    return "generous";
  case kStrengthMinimum:
    return "minimum";
  default:
    return "";
  }
}

char *copy_text(const std::string &s) {
  return U_makestr(nullptr, static_cast<int>(s.size()), s.c_str());
}

// Returns the list head by reference because rule_of_kind may put a new rule in front of it. Side
// 2 is the client, any other value the server.
SctxRule *&side_rules(Sctx *c, int side) {
  return side == 2 ? c->client_rules : c->server_rules;
}

const SctxRule *first_rule(const SctxRule *r, int kind) {
  for (; r != nullptr; r = r->next)
    if (r->kind == kind) return r;
  return nullptr;
}

// Finds the rule of this kind or adds one, so a list built through here has at most one rule per
// kind and a later setting replaces the earlier. A new rule starts with its default: strict for
// the strength, the default path rule for certificates. Returns null when memory runs out.
SctxRule *rule_of_kind(SctxRule *&list, int kind) {
  for (SctxRule *r = list; r != nullptr; r = r->next)
    if (r->kind == kind) return r;
  auto *r = static_cast<SctxRule *>(KQcalloc(1, sizeof(SctxRule)));
  if (r == nullptr) return nullptr;
  r->kind = kind;
  r->value = kind == SCTX_RULE_STRENGTH ? SCTX_STRICT : (kind == SCTX_RULE_CERTPATH ? kCertPathDefault : 0);
  r->next = list;
  list = r;
  return r;
}

// Trusted names: the first value of each field.
void append_names(SctxRule *rule, const std::string &value) {
  // tail points at the link to fill, so an empty list and a list with names are extended by the
  // same code, and names keep the order in which they were added.
  SctxName **tail = &rule->names;
  while (*tail != nullptr) tail = &(*tail)->next;
  size_t start = 0;
  for (;;) {
    size_t end = value.find(static_cast<char>(AM), start);
    // The last field has no mark after it and ends with the string. The value a VM x AM b, for
    // example, gives the fields "a VM x" and "b" and so adds the names a and b.
    if (end == std::string::npos) end = value.size();
    const std::string field = value.substr(start, end - start);
    const std::string name = field.substr(0, field.find(static_cast<char>(VM)));
    auto *n = static_cast<SctxName *>(KQcalloc(1, sizeof(SctxName)));
    n->name = copy_text(name);
    *tail = n;
    tail = &n->next;
    if (end == value.size()) break;
    start = end + 1;
  }
}

// The rule itself stays in the list without names, which checkPeerName and verifyCallback treat
// like no rule at all.
void clear_names(SctxRule *rule) {
  for (SctxName *n = rule->names; n != nullptr;) {
    SctxName *next = n->next;
    KQfree(n->name);
    KQfree(n);
    n = next;
  }
  rule->names = nullptr;
}

// The environment variable of the last ENV rule read and its value.
struct EnvCache {
  // Guards the three fields below, which all threads share.
  std::mutex lock;
  std::string name, value;
  // Tells a cache that was never filled from one filled with an empty name or value.
  bool held = false;
};
EnvCache g_env;

bool exists(const std::string &path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

std::string one_line(X509_NAME *name) {
  // A longer name is cut to the buffer; the text goes to the log and takes no part in a decision.
  char buffer[kNameBuffer * 4] = {};
  ssl::X509_NAME_oneline(name, buffer, sizeof buffer);
  return buffer;
}

bool looks_like_address(const std::string &host) {
  // Sized for the larger IPv6 address, so the IPv4 form fits as well. The bytes are discarded;
  // only whether the text parses matters.
  unsigned char bytes[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), bytes) == 1 || inet_pton(AF_INET6, host.c_str(), bytes) == 1;
}

// A client without trusted names: the certificate must name the host dialled.
int check_dialled_host(X509 *cert, const char *host) {
  if (cert == nullptr) return 0;
  // Without a host there is nothing to compare with, so the check fails instead of passing
  // unchecked. The code 201 is also the one checkPeerName gives for a mismatch.
  if (host == nullptr || *host == 0) {
    U_logmsg(0, 4, "No trusted server name and no host to check the server certificate against\n");
    return 201;
  }
  const std::string h = host;
  // An address has to be compared with the certificate's IP entries and a name with its DNS
  // entries, hence the two calls. Both return 1 for a match, 0 for none and a negative number for
  // an error, so only 1 is accepted.
  const int matched = looks_like_address(h) ? ssl::X509_check_ip_asc(cert, h.c_str(), 0)
                                            : ssl::X509_check_host(cert, h.c_str(), h.size(), 0, nullptr);
  if (matched == 1) {
    U_logmsg(0, 4, "Server certificate matches the host %s\n", host);
    return 0;
  }
  U_logmsg(0, 4, "Server certificate does not match the host %s\n", host);
  return 201;
}

bool is_peer_name_type(const char *type) {
  // The labels i2v_GENERAL_NAMES writes in front of an alternative name, compared without regard
  // to case. Kinds not listed, such as directory names, are not compared with trusted names.
  static const char *const kTypes[] = {"DNS", "email", "URI", "IP", "IP Address"};
  for (const char *t : kTypes)
    if (U_stricmp(type, t) == 0) return true;
  return false;
}

// The revocation list in the store issued by name, or null.
X509_CRL *crl_by_subject(X509_STORE *store, X509_NAME *name, X509_OBJECT **holder) {
  // The temporary context is set up without a certificate, since it serves only to search the
  // store.
  X509_STORE_CTX *tmp = ssl::X509_STORE_CTX_new();
  *holder = nullptr;
  if (tmp == nullptr || ssl::X509_STORE_CTX_init(tmp, store, nullptr, nullptr) != 1) {
    ssl::X509_STORE_CTX_free(tmp);
    return nullptr;
  }
  *holder = ssl::X509_STORE_CTX_get_obj_by_subject(tmp, X509_LU_CRL, name);
  ssl::X509_STORE_CTX_free(tmp);
  // The list is borrowed from holder, not owned: the caller must free holder, and only after the
  // last use of the list.
  return *holder != nullptr ? ssl::X509_OBJECT_get0_X509_CRL(*holder) : nullptr;
}

std::string asn1_time_text(const ASN1_TIME *t) {
  BioPtr mem(ssl::BIO_new(ssl::BIO_s_mem()));
  // A missing time gives an empty text, so the log line for a list without nextUpdate can still be
  // built.
  if (mem == nullptr || t == nullptr) return "";
  ssl::ASN1_TIME_print(mem.get(), t);
  char *data = nullptr;
  const long n = ssl::BIO_get_mem_data(mem.get(), &data);
  // The string is copied out before mem releases the buffer that data points into.
  return std::string(data, static_cast<size_t>(n));
}

} // namespace

extern "C" {

// Rule names and their keywords are compared without regard to case. Returns 0, 2 for an unknown
// rule name or 3 for a value the rule does not take.
int addAuthRule(Sctx *c, int side, int name_length, const char *name, int value_length, const char *value) {
  const std::string rule_name = velmora::security::counted_text(name_length, name);
  const std::string v = velmora::security::counted_text(value_length, value);
  int kind = 0;
  if (U_stricmp(rule_name.c_str(), "PeerName") == 0) kind = SCTX_RULE_PEERNAMES;
  else if (U_stricmp(rule_name.c_str(), "VerificationStrength") == 0) kind = SCTX_RULE_STRENGTH;
  else if (U_stricmp(rule_name.c_str(), "CertificatePath") == 0) kind = SCTX_RULE_CERTPATH;
  else return kRuleNotFound;
  // Only PeerName takes an empty value, which clears its list of names.
  if (kind != SCTX_RULE_PEERNAMES && v.empty()) return kValueRefused;
  SctxRule *rule = rule_of_kind(side_rules(c, side == 2 ? 2 : 1), kind);
  if (rule == nullptr) return kValueRefused;
  if (kind == SCTX_RULE_STRENGTH) {
    // An unknown word is refused without changing the strength: the earlier value stays, or strict
    // for a rule just created.
    if (U_stricmp(v.c_str(), "GENEROUS") == 0) rule->value = kStrengthGenerous;
    else if (U_stricmp(v.c_str(), "STRICT") == 0) rule->value = SCTX_STRICT;
    else if (U_stricmp(v.c_str(), "MINIMUM") == 0) rule->value = kStrengthMinimum;
    else return kValueRefused;
    return 0;
  }
  if (kind == SCTX_RULE_PEERNAMES) {
    // Names accumulate over repeated calls; an empty value is the way to start again.
    if (v.empty()) clear_names(rule);
    else append_names(rule, v);
    return 0;
  }
  // The old path goes first because DEFAULT and RELATIVE have none. Setting it to null keeps a
  // later call from freeing it twice.
  KQfree(rule->path);
  rule->path = nullptr;
  // Tests only how the value begins, so the keyword may be followed by a separator and an
  // argument.
  const auto starts = [&](const char *word) {
    const int n = static_cast<int>(std::strlen(word));
    return static_cast<int>(v.size()) >= n && U_strnicmp(n, v.c_str(), word) == 0;
  };
  if (starts("DEFAULT")) {
    rule->value = kCertPathDefault;
  } else if (starts("RELATIVE")) {
    rule->value = kCertPathRelative;
  } else if (starts("PATH")) {
    rule->value = SCTX_CERTPATH_PATH;
    // The argument starts after the four letters and one separator: "PATH:/certs" stores "/certs",
    // while "PATH:" has five characters and is refused.
    if (v.size() < 6) return kValueRefused;
    rule->path = copy_text(v.substr(5));
  } else if (starts("ENV")) {
    rule->value = SCTX_CERTPATH_ENV;
    // The same rule with a three-letter keyword: "ENV:CERTS" stores the variable name "CERTS".
    if (v.size() < 5) return kValueRefused;
    rule->path = copy_text(v.substr(4));
  } else {
    return kValueRefused;
  }
  return 0;
}

// Gives the certificate path rule of one side and, for PATH and ENV, its directory. No rule means
// the default one with a null directory. Returns -1 only when the variable of an ENV rule is not
// defined.
int getCertPath(Sctx *c, int server, int *rule, const char **directory) {
  *rule = kCertPathDefault;
  *directory = nullptr;
  const SctxRule *r = first_rule(server ? c->server_rules : c->client_rules, SCTX_RULE_CERTPATH);
  if (r == nullptr) return 0;
  *rule = r->value;
  if (r->value == SCTX_CERTPATH_PATH) {
    *directory = r->path;
  } else if (r->value == SCTX_CERTPATH_ENV) {
    const char *variable = r->path != nullptr ? r->path : "";
    thread_local std::string value;
    // The lock covers both the test and the refill, so no thread sees the name of one variable
    // with the value of another.
    std::lock_guard<std::mutex> hold(g_env.lock);
    // The environment is read only when the variable differs from the last one held. A change to
    // the same variable during the run therefore goes unnoticed until another variable has taken
    // its place.
    if (!g_env.held || g_env.name != variable) {
      const char *set = std::getenv(variable);
      if (set == nullptr) {
        U_logmsg(0, 2, "environment variable %s is not defined, it is required for loading certificate!\n",
                 variable);
        return -1;
      }
      g_env.name = variable;
      g_env.value = set;
      g_env.held = true;
    }
    // Copied into the thread's own string while the lock is held: the returned pointer survives a
    // refill by another thread and is valid until this thread's next ENV lookup.
    value = g_env.value;
    *directory = value.c_str();
  }
  return 0;
}

// Applies a certificate path rule. The default returns path itself, the others only its last part:
// "/a/b/ca.pem" becomes "ca.pem" under RELATIVE and "/certs/ca.pem" under PATH with the directory
// "/certs". The built text is kept per thread and overwritten by the thread's next such call. An
// unknown rule gives null.
const char *getCertFilePath(const char *path, int rule, const char *directory) {
  thread_local std::string built;
  if (rule == kCertPathDefault) return path;
  const std::string p = path != nullptr ? path : "";
  const size_t slash = p.find_last_of("/\\");
  // Both slash and backslash count as separators. A path whose only separator is its first
  // character is kept whole.
  built = slash == std::string::npos || slash == 0 ? p : p.substr(slash + 1);
  if (rule == kCertPathRelative) return built.c_str();
  if (rule == SCTX_CERTPATH_PATH || rule == SCTX_CERTPATH_ENV) {
    built = std::string(directory != nullptr ? directory : "") + "/" + built;
    return built.c_str();
  }
  return nullptr;
}

// Adds a CA file or a directory of CA files to the context's trust store. Returns 0, or -1 after
// logging the reason.
int loadCACert(SSL_CTX *ctx, const char *path, int format) {
  struct stat st{};
  if (::stat(path, &st) != 0) {
    U_logmsg(0, 2, "Error stat cert file %s, errno=%d\n", path, errno);
    return -1;
  }
  U_logmsg(0, 6, "loading CA-cert file: %s\n", path);
  // The store still belongs to ctx and must not be freed here.
  X509_STORE *store = ssl::SSL_CTX_get_cert_store(ctx);
  const bool dir = S_ISDIR(st.st_mode);
  X509_LOOKUP *lookup =
      ssl::X509_STORE_add_lookup(store, dir ? ssl::X509_LOOKUP_hash_dir() : ssl::X509_LOOKUP_file());
  if (lookup == nullptr) {
    U_logmsg(0, 2, "Error lookup X509 STORE file\n");
    return -1;
  }
  const int type = format == SCTX_FORMAT_PEM ? X509_FILETYPE_PEM : X509_FILETYPE_ASN1;
  // A file is read at once, so a bad one fails here. A directory is only registered: its
  // certificates are looked up by hashed file name when a chain needs them, so success says
  // nothing about what it contains.
  const int loaded =
      dir ? ssl::X509_LOOKUP_add_dir(lookup, path, type) : ssl::X509_LOOKUP_load_file(lookup, path, type);
  if (loaded != 1) {
    U_logmsg(0, 2, "Error loading cert file %s\n", path);
    return -1;
  }
  return 0;
}

// Goes on after a bad entry and returns how many could not be set up, so one missing file does not
// keep the other lists from loading.
int loadCRLs(Sctx *c, int rule, const char *directory) {
  int failed = 0;
  for (const SctxFile *f = c->crls; f != nullptr; f = f->next) {
    const char *path = getCertFilePath(f->path, rule, directory);
    struct stat st{};
    if (path == nullptr || ::stat(path, &st) != 0) {
      U_logmsg(0, 2, "Error stat CRL file %s, errno=%d\n", path != nullptr ? path : f->path, errno);
      ++failed;
      continue;
    }
    U_logmsg(0, 6, "loading CRL %s\n", path);
    // Remembers whether this entry created the store, since only then may the failure path below
    // free it; a store from an earlier entry already holds lists.
    const bool made = c->crl_store == nullptr;
    if (made) c->crl_store = ssl::X509_STORE_new();
    const bool dir = S_ISDIR(st.st_mode);
    X509_LOOKUP *lookup = c->crl_store != nullptr
                              ? ssl::X509_STORE_add_lookup(c->crl_store, dir ? ssl::X509_LOOKUP_hash_dir()
                                                                             : ssl::X509_LOOKUP_file())
                              : nullptr;
    if (lookup == nullptr) {
      U_logmsg(0, 2, "Error loading CRL %s\n", path);
      ++failed;
      if (made) {
        ssl::X509_STORE_free(c->crl_store);
        // Null matters here: verifyCallback takes a null store to mean that revocation is not
        // checked, and the next entry creates a new one.
        c->crl_store = nullptr;
      }
      continue;
    }
    if (dir)
      ssl::X509_LOOKUP_add_dir(lookup, path, X509_FILETYPE_PEM);
    else
      ssl::X509_LOOKUP_load_file(lookup, path, X509_FILETYPE_PEM);
  }
  // Errors left in the library's queue could be taken for the failure of a later SSL call on this
  // thread.
  ssl::ERR_clear_error();
  return failed;
}

// Tries the file out in a throwaway SSL context and stores nothing in c. checked receives the
// absolute path that was tried; the caller frees it, also after a failure, and it is null if no
// path was found.
int addCert(Sctx *c, const char *path, int use, int format, char **checked) {
  ErrorQueueGuard queue;
  *checked = nullptr;
  int rule = kCertPathDefault;
  const char *directory = nullptr;
  // The path rule is applied only if the path does not exist as given. The server's rules are used
  // when there are any, otherwise the client's.
  if (!exists(path) && getCertPath(c, c->server_rules != nullptr ? 1 : 0, &rule, &directory) != 0) {
    U_logmsg(0, 2, "addCert: failed to getCertPath\n");
    return 2;
  }
  const char *through = getCertFilePath(path, rule, directory);
  if (through == nullptr) return 2;
  *checked = absolutePath(through, nullptr);
  U_init_openssl();
  SslCtxPtr trial(ssl::SSL_CTX_new(ssl::TLS_client_method()));
  if (trial == nullptr) {
    U_logmsg(0, 2, "addCert: cannot get SSL_CTX\n");
    return 2;
  }
  if (use == kUseOwn) {
    if (ssl::SSL_CTX_use_certificate_file(
            trial.get(), *checked, format == SCTX_FORMAT_PEM ? SSL_FILETYPE_PEM : SSL_FILETYPE_ASN1) != 1) {
      U_logmsg(0, 2, "addCert: invalid self cert\n");
      return 2;
    }
  } else if (use == kUseCa) {
    if (loadCACert(trial.get(), *checked, format) != 0) {
      U_logmsg(0, 2, "addCert: invalid CA cert\n");
      return 2;
    }
  } else if (use != kUseCrl) {
    // A revocation list passes this chain of tests without being opened; loadCRLs reads it later.
    U_logmsg(0, 2, "addCert: invalid cert usage type %d\n", use);
    return 2;
  }
  return 0;
}

// Returns 0 when the file is on its list, 2 for a missing path, a file that failed its trial or
// lack of memory, 3 for the format, 4 for the algorithm and 5 for the use.
int addCertificate(int path_length, const char *path, int use, int format, int algorithm, Sctx *c) {
  if (path_length <= 0 || path == nullptr) return 2;
  if (format != SCTX_FORMAT_PEM && format != SCTX_FORMAT_DER) return 3;
  if (algorithm != kAlgorithmRsa && algorithm != kAlgorithmDsa) return 4;
  if (use != kUseOwn && use != kUseCa && use != kUseCrl) return 5;
  // The algorithm chooses a list only for the context's own certificates; CA files and revocation
  // lists are kept together whatever it says.
  SctxFile **list = use == kUseCa ? &c->ca_certs
                    : use == kUseCrl ? &c->crls
                    : algorithm == kAlgorithmDsa ? &c->dsa_certs
                                                 : &c->rsa_certs;
  const std::string given = velmora::security::counted_text(path_length, path);
  char *checked = nullptr;
  const int code = addCert(c, given.c_str(), use, format, &checked);
  // Freed before the code is tested, so the failure path releases it too.
  KQfree(checked);
  if (code != 0) return 2;
  // The zeroed memory gives the entry a null next link, which it needs as the new end of the list.
  auto *entry = static_cast<SctxFile *>(KQcalloc(1, sizeof(SctxFile)));
  if (entry == nullptr) return 2;
  // The path is stored as given, not as the rule changed it, because loadCRLs applies the path
  // rule again when it loads the entry.
  entry->path = absolutePath(given.c_str(), nullptr);
  entry->format = format;
  while (*list != nullptr) list = &(*list)->next;
  *list = entry;
  return 0;
}

// Returns 0 if a trusted name matches or there is nothing to check, and 201 if none matches.
// Without a rule or names it passes, so the caller has to decide what to do for a client in that
// case.
int checkPeerName(Sctx *c, X509 *cert, int server) {
  if (cert == nullptr || c == nullptr) return 0;
  const SctxRule *rules = server ? c->server_rules : c->client_rules;
  const SctxRule *strength = first_rule(rules, SCTX_RULE_STRENGTH);
  if (strength != nullptr && strength->value == kStrengthMinimum) return 0;
  const SctxRule *names = first_rule(rules, SCTX_RULE_PEERNAMES);
  if (names == nullptr || names->names == nullptr) return 0;
  const char *who = server ? "Client" : "Server";
  GENERAL_NAMES *alt =
      static_cast<GENERAL_NAMES *>(ssl::X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  STACK_OF(CONF_VALUE) *entries = nullptr;
  // The entries are text copies of the alternative names, so alt can be freed straight away while
  // entries is needed until the end.
  if (alt != nullptr) entries = ssl::i2v_GENERAL_NAMES(nullptr, alt, nullptr);
  ssl::GENERAL_NAMES_free(alt);
  char common[kNameBuffer] = {};
  // A certificate without a common name leaves the zeroed buffer as an empty string.
  ssl::X509_NAME_get_text_by_NID(ssl::X509_get_subject_name(cert), NID_commonName, common, sizeof common);
  int result = 201;
  // Each trusted name is tried against each alternative name, and the first match stops both loops
  // because result becomes 0.
  for (const SctxName *n = names->names; n != nullptr && result != 0; n = n->next) {
    for (int i = 0; entries != nullptr && i < ssl::sk_CONF_VALUE_num(entries) && result != 0; ++i) {
      const auto *e = static_cast<const CONF_VALUE *>(
          ssl::OPENSSL_sk_value(ossl_check_const_CONF_VALUE_sk_type(entries), i));
      if (e->name == nullptr || e->value == nullptr || !is_peer_name_type(e->name)) continue;
      if (peer_name_match(n->name, e->value) == 1) {
        U_logmsg(0, 4, "%s subjectAltName(type:%s) %s matches trusted name %s\n", who, e->name, e->value, n->name);
        result = 0;
      }
    }
  }
  // The common name is the second choice: it is tried whenever no alternative name matched, even
  // if the certificate has some.
  for (const SctxName *n = names->names; n != nullptr && result != 0; n = n->next) {
    if (peer_name_match(n->name, common) == 1) {
      U_logmsg(0, 4, "%s Common Name %s matches trusted name %s\n", who, common, n->name);
      result = 0;
    }
  }
  ssl::sk_CONF_VALUE_pop_free(entries, ssl::X509V3_conf_free);
  if (result != 0)
    U_logmsg(0, 4, "Neither %s Common Name %s nor subjectAltName matches any specified trusted name\n", who, common);
  return result;
}

// Looks at the current certificate in two roles. As an issuer, its own revocation list must be
// properly signed and in date; as a subject, its serial must not be on its issuer's list. A
// missing list is no error. Returns ok unchanged, or 0 with the reason set in ctx.
int verifyCRL(int ok, X509_STORE *store, X509_STORE_CTX *ctx) {
  if (store == nullptr) return ok;
  X509 *cert = ssl::X509_STORE_CTX_get_current_cert(ctx);
  if (cert == nullptr) return ok;
  X509_OBJECT *holder = nullptr;
  if (X509_CRL *crl = crl_by_subject(store, ssl::X509_get_subject_name(cert), &holder)) {
    U_logmsg(0, 6, "CA CRL: Issuer: %s, %s\n", one_line(ssl::X509_get_subject_name(cert)).c_str(),
             ("lastUpdate: " + asn1_time_text(ssl::X509_CRL_get0_lastUpdate(crl)) +
              ", nextUpdate: " + asn1_time_text(ssl::X509_CRL_get0_nextUpdate(crl)))
                 .c_str());
    int error = 0;
    EVP_PKEY *key = ssl::X509_get0_pubkey(cert);
    if (key == nullptr || ssl::X509_CRL_verify(crl, key) <= 0) {
      U_logmsg(0, 3, "Invalid signature on CRL\n");
      error = X509_V_ERR_CRL_SIGNATURE_FAILURE;
    } else {
      const ASN1_TIME *next = ssl::X509_CRL_get0_nextUpdate(crl);
      // The comparison gives a negative number for a past time, a positive one for a future time
      // and 0 for a field it cannot read. A list without nextUpdate is also given 0 and so is
      // refused.
      const int cmp = next != nullptr ? ssl::X509_cmp_current_time(next) : 0;
      if (cmp == 0) {
        U_logmsg(0, 3, "Found CRL has invalid nextUpdate field\n");
        error = X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD;
      } else if (cmp < 0) {
        U_logmsg(0, 3, "Found CRL is expired - revoking all certificates until you get updated CRL");
        // Failing the issuer's own certificate fails each chain through it, which is how an
        // expired list comes to refuse everything that CA has issued.
        error = X509_V_ERR_CRL_HAS_EXPIRED;
      }
    }
    // The list belongs to holder, so this has to wait until its signature and date have been read.
    ssl::X509_OBJECT_free(holder);
    if (error != 0) {
      ssl::X509_STORE_CTX_set_error(ctx, error);
      return 0;
    }
  }
  // Only the serial is looked up here. The signature and date of this list are tested above, when
  // the callback is run for the issuer's certificate.
  if (X509_CRL *crl = crl_by_subject(store, ssl::X509_get_issuer_name(cert), &holder)) {
    const ASN1_INTEGER *serial = ssl::X509_get0_serialNumber(cert);
    STACK_OF(X509_REVOKED) *revoked = ssl::X509_CRL_get_REVOKED(crl);
    // For a list with no entries revoked may be null; the count is then -1 and the loop does not
    // run.
    for (int i = 0; i < ssl::sk_X509_REVOKED_num(revoked); ++i) {
      const auto *r = static_cast<const X509_REVOKED *>(
          ssl::OPENSSL_sk_value(ossl_check_const_X509_REVOKED_sk_type(revoked), i));
      if (ssl::ASN1_INTEGER_cmp(ssl::X509_REVOKED_get0_serialNumber(r), serial) != 0) continue;
      // Used for the log alone: a serial too large for a long shows as -1, while the comparison
      // above works on the full number.
      const long n = ssl::ASN1_INTEGER_get(serial);
      U_logmsg(0, 6, "Certificate with serial %ld (0x%lX) revoked per CRL from issuer %s", n,
               static_cast<unsigned long>(n), one_line(ssl::X509_get_issuer_name(cert)).c_str());
      ssl::X509_OBJECT_free(holder);
      ssl::X509_STORE_CTX_set_error(ctx, X509_V_ERR_CERT_REVOKED);
      return 0;
    }
    ssl::X509_OBJECT_free(holder);
  }
  return ok;
}

// Runs for the certificates of a chain, and also for errors found on the way. It settles the
// library's verdict by strength, then revocation, then the peer's name, and each later step runs
// only if the certificate is still accepted. Returns 1 to go on or 0 to refuse.
int verifyCallback(int ok, X509_STORE_CTX *ctx) {
  auto *ssl =
      static_cast<SSL *>(ssl::X509_STORE_CTX_get_ex_data(ctx, ssl::SSL_get_ex_data_X509_STORE_CTX_idx()));
  // Slot 0 of the connection holds its socket object, which leads to the security context. If
  // either is missing, the strict strength applies.
  auto *s = ssl != nullptr ? static_cast<socket_object *>(ssl::SSL_get_ex_data(ssl, 0)) : nullptr;
  Sctx *c = s != nullptr ? s->sctx : nullptr;
  const int server = s != nullptr ? s->serverSide : 0;
  const int strength = c != nullptr ? sctx_verify_strength(c, server) : SCTX_STRICT;
  U_logmsg(0, 6, "Verification strength: %s\n", strength_name(strength));
  X509 *cert = ssl::X509_STORE_CTX_get_current_cert(ctx);
  int error = ssl::X509_STORE_CTX_get_error(ctx);
  const int depth = ssl::X509_STORE_CTX_get_error_depth(ctx);
  U_logmsg(0, 4, "SSL Certificate Verification: ok=%d,errnum=%d\ndepth: %d\nsubject: %s\nissuer: %s\n", ok,
           error, depth, cert != nullptr ? one_line(ssl::X509_get_subject_name(cert)).c_str() : "",
           cert != nullptr ? one_line(ssl::X509_get_issuer_name(cert)).c_str() : "");
  if (strength == kStrengthMinimum) {
    if (ok == 0)
      U_logmsg(0, 2, "Warning: unverified peer certificate accepted under minimum strength: %d, %s\n", error,
               ssl::X509_verify_cert_error_string(error));
    // Minimum overrides any verification error and skips the name check, but the revocation step
    // below still runs and can refuse the certificate.
    ok = 1;
  } else if (ok == 0) {
    switch (error) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
      // Under strict these errors keep ok at 0. Errors outside this group, such as an expired
      // certificate, are not forgiven by generous either.
      if (strength == kStrengthGenerous) {
        U_logmsg(0, 2, "Warning: unverified peer certificate accepted under generous strength: %d, %s\n",
                 error, ssl::X509_verify_cert_error_string(error));
        ok = 1;
      }
      break;
    case X509_V_ERR_INVALID_PURPOSE: {
      auto *type = cert != nullptr ? static_cast<ASN1_BIT_STRING *>(ssl::X509_get_ext_d2i(
                                         cert, NID_netscape_cert_type, nullptr, nullptr))
                                   : nullptr;
      // The length is tested first because an empty bit string has no first byte to read.
      const int bits =
          type != nullptr && ssl::ASN1_STRING_length(type) > 0 ? ssl::ASN1_STRING_get0_data(type)[0] : 0;
      ssl::ASN1_BIT_STRING_free(type);
      // One CA bit is enough, under strict as well: 0x04 passes the 0x07 mask, while 0x40 gives 0
      // and the error stands.
      if ((bits & kNsCaBits) != 0) {
        U_logmsg(0, 4, "Warning: certificate does not have correct Netscape Cert Type extension: %d\n", bits);
        ok = 1;
      }
      break;
    }
    default:
      break;
    }
  }
  if (ok == 1 && c != nullptr && c->crl_store != nullptr) {
    ok = verifyCRL(ok, c->crl_store, ctx);
    // verifyCRL has replaced the error, so it is read again; otherwise the log and peerCheck would
    // show the old reason.
    if (ok == 0) error = ssl::X509_STORE_CTX_get_error(ctx);
  }
  // Depth 0 is the peer's own certificate. The CA certificates above it are not expected to carry
  // the peer's name.
  if (depth == 0 && ok == 1 && strength != kStrengthMinimum) {
    const SctxRule *names = c != nullptr ? first_rule(server ? c->server_rules : c->client_rules,
                                                      SCTX_RULE_PEERNAMES)
                                         : nullptr;
    int named = 0;
    // Trusted names come first. Without them a client compares the certificate with the host it
    // dialled, while a server makes no name check of its client.
    if (names != nullptr && names->names != nullptr) named = checkPeerName(c, cert, server);
    else if (!server) named = check_dialled_host(cert, s != nullptr ? s->dialledHost : nullptr);
    if (s != nullptr) s->peerCheck = named;
    if (named != 0) {
      error = X509_V_ERR_APPLICATION_VERIFICATION;
      // Set in ctx as well, so that the library reports the name mismatch as the result of the
      // verification.
      ssl::X509_STORE_CTX_set_error(ctx, error);
      ok = 0;
    }
  }
  if (ok == 1) {
    U_logmsg(0, 4, "Peer certificate verified by SSL handshake(%s)\n", strength_name(strength));
    return 1;
  }
  U_logmsg(0, 4, "Peer certificate not verified.\nReason: %d, %s\n", error,
           ssl::X509_verify_cert_error_string(error));
  // A name mismatch has already left 201 in peerCheck and is kept; otherwise the verification
  // error is recorded, so the socket shows why the peer was refused.
  if (s != nullptr && s->peerCheck == 0) s->peerCheck = error;
  return 0;
}

int loadWinMyCert(Sctx *) {
  U_logmsg(0, 2, "Windows cert handling is not implemented\n");
  return -1;
}

int loadWinCACerts(SSL_CTX *, Sctx *) {
  U_logmsg(0, 2, "Windows cert handling is not implemented\n");
  return -1;
}

int loadWinCRL(Sctx *) {
  U_logmsg(0, 2, "Windows CRL handling is not implemented\n");
  return -1;
}

} // extern "C"
