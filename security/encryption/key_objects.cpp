// Key objects: a key's record and its derived key, the session key list
// with the system key, and the look-up that hands ENC_enc and ENC_dec the
// derived key of a key id.
#include "enc_internal.h"

#include <openssl/evp.h>
#include <strings.h>
#include <unistd.h>

#include <cstring>

#include "velmora/conv.h"
#include "velmora/kqos.h"
#include "velmora/kqusers.h"
#include "velmora/kqutil.h"
#include "velmora/protolog.h"
#include "velmora/ssl_binding.h"

namespace velmora::enc {

// Keeps the session's keys in one linked list and derives from a key's record the key bytes that
// encryption works with. init_actv_key_list puts the system key in first, and the operations on
// other keys build on it, since their passwords are stored encrypted under it. new_key makes a
// record, new_pkey derives the cipher key from it, and get_key ties the two to the list, loading
// from the key store what is not there yet. A key can have several entries, one for each cipher it
// was used with, so code that changes a key's state must visit them all.
ActvKey *actv_keys = nullptr;

namespace {

// Initialization is tried once in a process. Its result is kept in g_init_status, so later calls
// report the same failure again without a new attempt.
bool g_init_pending = true;
int g_init_status = ENC_E_OK;
constexpr int kKeyLogLevel = 6;

// An entry owns its derived key, so one PKey must not be put into two entries.
void free_entry(ActvKey *e) {
  delete e->pkey;
  delete e;
}

void free_list() {
  while (actv_keys != nullptr) {
    ActvKey *e = actv_keys;
    actv_keys = e->next;
    free_entry(e);
  }
}

// Replaces every zero byte by '^'.
void no_zero_bytes(std::string &s) {
  for (char &c : s)
    if (c == '\0') c = '^';
}

// Warns while the installed master key is the installation's default key
// (the setting "DefaultMasterKey"): data it protects is as good as clear.
void warn_if_default_key(const unsigned char *mek, int n) {
  std::string def;
  if (!velmora::os::registry_get(KQU_PRODUCT_KEY, "DefaultMasterKey", &def) || def.empty()) return;
  // The lengths are compared first, so memcmp runs only over bytes that both sides have.
  const bool same = static_cast<int>(def.size()) == n && std::memcmp(def.data(), mek, static_cast<std::size_t>(n)) == 0;
  wipe(def);
  if (!same) return;
  const char *text = "the installed master key is the default master key: set up a master key of your own";
  enclog(1, "%s\n", text);
  velmora::os::event_log_write(velmora::os::EventType::Warning, "encryption", __LINE__, text);
}

// The order matters: the master key must be installed and OpenSSL ready before the system key can
// be derived. The local copy of the master key is wiped before any later step can return.
int init_once() {
  if (is_mek_installed() != 1) return ENC_E_NOMEK;
  if (U_init_openssl() != 0) {
    enclog(kKeyLogLevel, "init OpenSSL error\n");
    return ENC_E_INIT;
  }
  const SystemValues &sv = system_values();
  unsigned char mek[kMekMax];
  int n = 0;
  get_kqmek(mek, &n);
  if (n > kMekMax || n <= 0) {
    wipe(mek, sizeof mek);
    enclog(kKeyLogLevel, "invalid master key length %d\n", n);
    return ENC_E_NOMEK;
  }
  warn_if_default_key(mek, n);
  wipe(mek, sizeof mek);
  KeyRec rec;
  // For the system key, new_key skips the encrypted copy of the password. Making one would need
  // the very key that is being built here.
  int rc = new_key(sv.key_name, "", &rec, 1);
  if (rc != 0) return rc;
  PKey *pkey = nullptr;
  rc = new_pkey(rec, kDefaultAlg, &pkey);
  if (rc != 0) return rc;
  // The system key starts inactive. SystemKeyActive turns it on for the length of a single
  // operation.
  add_key_entry(rec, pkey, 0);
  clear_last_key();
  return ENC_E_OK;
}

} // namespace

int init_actv_key_list() {
  if (!g_init_pending) return g_init_status;
  // Cleared before the work starts, so a call that comes back here during initialization returns
  // at once instead of recursing.
  g_init_pending = false;
  const int rc = init_once();
  if (rc != 0) {
    enclog(kKeyLogLevel, "init_actv_key_list: %s\n", ENC_get_err_text(static_cast<uint32_t>(rc)));
    // A half-built list must not survive, because ensure_key_list takes a non-null list as a sign
    // of success.
    free_list();
  }
  return g_init_status = rc;
}

const std::string &session_user() {
  // The login name is looked up on the first call and kept for the life of the process. An unknown
  // user gives an empty string, which new_key refuses.
  static const std::string user = [] {
    const char *name = velmora::getlogin();
    return std::string(name != nullptr ? name : "").substr(0, 255);
  }();
  return user;
}

// Fills in a record without saving it. The digest covers the key id followed by the password, so
// "K1" with "abc" is digested as "K1abc"; a key without a password uses the no_pass text in its
// place. out is written only on success.
int new_key(const std::string &kid, const std::string &password, KeyRec *out, int type) {
  const SystemValues &sv = system_values();
  KeyRec rec;
  rec.kid = kid;
  rec.creator = session_user();
  if (rec.creator.empty()) return ENC_E_NOUSER;
  todaytime(&rec.day, &rec.time);
  std::string text = (kid + (password.empty() ? sv.no_pass : password)).substr(0, kMaxText);
  // Wipes the id and password text on each way out, early error returns included.
  struct WipeText {
    std::string &t;
    ~WipeText() { wipe(t); }
  } wipe_text{text};
  if (!digest_text(reinterpret_cast<const unsigned char *>(text.data()), text.size(), &rec.digest))
    return ENC_E_DIGEST;
  if (kid != sv.key_name) {
    // The recoverable copy is the salt, the id and the password in one string, encrypted with the
    // system key. recover_password depends on exactly this layout: it checks the salt and then
    // cuts off the id.
    std::string clear = (std::string(reinterpret_cast<const char *>(sv.salt), kSaltLen) + text).substr(0, kMaxText);
    STR enc{0, nullptr};
    int rc = 0;
    {
      // The inner block ends the system key's active state right after the encryption, before the
      // result is examined.
      SystemKeyActive active;
      rc = ENC_enc(reinterpret_cast<const unsigned char *>(clear.data()), static_cast<int>(clear.size()), &enc,
                   sv.alg.c_str(), sv.key_name.c_str(), nullptr, 0);
    }
    wipe(clear);
    if (rc != 0) return rc;
    rec.recpass.assign(reinterpret_cast<const char *>(enc.data), static_cast<std::size_t>(enc.length));
  }
  rec.type = type;
  *out = rec;
  return ENC_E_OK;
}

int new_pkey(const KeyRec &rec, const std::string &alg, PKey **out) {
  *out = nullptr;
  if (rec.kid.empty()) {
    enclog(kKeyLogLevel, "new_pkey: invalid key\n");
    return ENC_E_CIPHER;
  }
  const EVP_CIPHER *cipher = ssl::EVP_get_cipherbyname(alg.c_str());
  if (cipher == nullptr) {
    enclog(kKeyLogLevel, "unsupported cipher %s\n", alg.c_str());
    return ENC_E_CIPHER;
  }
  const EVP_MD *md = ssl::EVP_get_digestbyname("sha1");
  if (md == nullptr) {
    enclog(kKeyLogLevel, "unsupported digest method %s\n", "sha1");
    return ENC_E_DIGEST;
  }
  unsigned char mek[kMekMax];
  int n = 0;
  get_kqmek(mek, &n);
  // The length is checked before it is used to read from mek, and the buffer is wiped on the
  // failing path too.
  if (n > kMekMax || n <= 0) {
    wipe(mek, sizeof mek);
    enclog(kKeyLogLevel, "new_pkey: invalid master key length %d\n", n);
    return ENC_E_NOMEK;
  }
  // The derived key depends on the id, the digest and the master key, in this order. Changing the
  // order, the hash, the salt or the round count below would give other keys, and data already
  // encrypted could no longer be read.
  std::string material = rec.kid + rec.digest + std::string(reinterpret_cast<const char *>(mek), static_cast<std::size_t>(n));
  wipe(mek, sizeof mek);
  unsigned char key[EVP_MAX_KEY_LENGTH], iv[EVP_MAX_IV_LENGTH];
  const int klen = ssl::EVP_BytesToKey(cipher, md, system_values().salt,
                                       reinterpret_cast<const unsigned char *>(material.data()),
                                       static_cast<int>(material.size()), 1, key, iv);
  wipe(material);
  if (klen <= 0) return ENC_E_CIPHER;
  auto *p = new PKey;
  p->alg = alg;
  p->cipher = cipher;
  // The buffers have OpenSSL's maximum sizes, so only the length the cipher uses is kept. For
  // AES-256-CBC that is 32 bytes of key and 16 of IV.
  p->key.assign(reinterpret_cast<const char *>(key),
                static_cast<std::size_t>(ssl::EVP_CIPHER_get_key_length(cipher)));
  p->iv.assign(reinterpret_cast<const char *>(iv),
               static_cast<std::size_t>(ssl::EVP_CIPHER_get_iv_length(cipher)));
  wipe(key, sizeof key);
  wipe(iv, sizeof iv);
  // The replacement is part of the derivation: a key with bytes 41 00 7F is used as 41 5E 7F.
  // Leaving it out would change such keys and make existing data unreadable.
  no_zero_bytes(p->key);
  no_zero_bytes(p->iv);
  // The counter starts from random bytes in each process, so that two
  // processes using one key do not make the same IVs.
  U_random_bytes(reinterpret_cast<unsigned char *>(&p->counter), sizeof p->counter);
  p->owner = getpid();
  *out = p;
  return ENC_E_OK;
}

// Takes over pkey, which may be null for a key whose cipher is not known yet. The entry goes to
// the front, so the newest one is found first.
ActvKey *add_key_entry(const KeyRec &rec, PKey *pkey, int state) {
  auto *e = new ActvKey;
  e->state = state;
  e->rec = rec;
  e->pkey = pkey;
  e->next = actv_keys;
  actv_keys = e;
  return e;
}

// Without an algorithm the newest entry of the key is returned, derived or not. With one, an entry
// that has no derived key yet is skipped, so callers that get null look again without the
// algorithm. Key ids are case-sensitive, cipher names are not.
ActvKey *find_key_entry(const std::string &kid, const char *alg) {
  for (ActvKey *e = actv_keys; e != nullptr; e = e->next) {
    if (e->rec.kid != kid) continue;
    if (alg == nullptr) return e;
    if (e->pkey != nullptr && strcasecmp(e->pkey->alg.c_str(), alg) == 0) return e;
  }
  return nullptr;
}

// Removes every entry of the key, since there may be one for each cipher. The remembered last key
// is cleared as well, because it could refer to an entry just freed.
void drop_key_entries(const std::string &kid) {
  ActvKey **at = &actv_keys;
  while (*at != nullptr) {
    if ((*at)->rec.kid == kid) {
      ActvKey *gone = *at;
      *at = gone->next;
      free_entry(gone);
    } else {
      at = &(*at)->next;
    }
  }
  clear_last_key();
}

int get_key(const std::string &kid_in, const char *password, const std::string &alg_in, PKey **out) {
  *out = nullptr;
  const SystemValues &sv = system_values();
  std::string kid = kid_in, alg = alg_in;
  // The alias stands for the system key and always selects the default algorithm, whatever
  // algorithm the caller passed.
  if (kid == sv.alias) {
    kid = sv.key_name;
    alg = kDefaultAlg;
  }
  const bool system = kid == sv.key_name;
  if (!system) enclog(kKeyLogLevel, ">>>>> GetKey: %s(%s)\n", kid.c_str(), alg.c_str());
  const char *pass = password != nullptr ? password : "";
  int rc = ENC_E_OK;
  ActvKey *e = find_key_entry(kid, alg.c_str());
  // An entry for another cipher still holds the record and the state, so the key store need not be
  // read again.
  if (e == nullptr) e = find_key_entry(kid, nullptr);
  if (e == nullptr) {
    KeyRec rec;
    rc = load_key(0, kid, pass, &rec, 0);
    PKey *p = nullptr;
    if (rc == 0) rc = new_pkey(rec, alg, &p);
    // A key loaded with a password is entered as inactive, so the next call must bring the
    // password again. One loaded without a password is entered as active.
    if (rc == 0) e = add_key_entry(rec, p, *pass == '\0' ? 1 : 0);
  } else {
    if (e->state == 0) rc = check_key_password(e->rec, pass);
    if (rc == 0 && e->pkey == nullptr) {
      // An activated key has no derived key until its first use, and the cipher is known only now.
      // The result goes into the existing entry, which serves as the entry for this cipher from
      // then on.
      rc = new_pkey(e->rec, alg, &e->pkey);
    } else if (rc == 0 && strcasecmp(e->pkey->alg.c_str(), alg.c_str()) != 0) {
      PKey *p = nullptr;
      rc = new_pkey(e->rec, alg, &p);
      // A second cipher gets its own entry with the same record and state, so data under both
      // ciphers can be handled side by side.
      if (rc == 0) e = add_key_entry(e->rec, p, e->state);
    }
  }
  if (rc != 0) {
    enclog(kKeyLogLevel, "error get_key: %s(alg %s): %s\n", system ? "<system key>" : kid.c_str(),
           system ? "<system alg>" : alg.c_str(), ENC_get_err_text(static_cast<uint32_t>(rc)));
    return rc;
  }
  *out = e->pkey;
  return ENC_E_OK;
}

SystemKeyActive::SystemKeyActive() {
  if (ActvKey *e = find_key_entry(system_values().key_name, nullptr)) {
    // The earlier state is remembered, so nested use works: an inner object finds 1 and puts back
    // 1, and the outer one restores the original value.
    was_ = e->state;
    e->state = 1;
  }
}

SystemKeyActive::~SystemKeyActive() {
  if (was_ < 0) return;
  // Every entry of the system key is reset, not just the one switched on. An entry added for
  // another cipher in the meantime took over the active state and would otherwise keep it.
  for (ActvKey *e = actv_keys; e != nullptr; e = e->next)
    if (e->rec.kid == system_values().key_name) e->state = was_;
}

} // namespace velmora::enc
