// One value encrypted or decrypted with a named key: the field form
// (printable: 27 digest characters, 6 counter characters, base64 of the
// ciphertext) and the whole-record form (6 counter characters, then the
// ciphertext). The IV of each value is the key's base IV with bytes 2 to 5
// XORed with the key's use counter, which advances before every
// encryption. The stored forms carry no integrity check: the digest
// characters only recognise a value this program encrypted.
//
// Per value nothing is allocated and no key is derived: the last key used
// is found by name, its cipher contexts (one per direction) were keyed
// once, a value only sets its IV, and results go to the work buffers.
#include "enc_internal.h"

#include <openssl/evp.h>
#include <pthread.h>
#include <strings.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "velmora/le_coding.h"
#include "velmora/protolog.h"
#include "velmora/ssl_binding.h"

namespace ssl = velmora::ssl;

namespace velmora::enc {
namespace {

constexpr int kEncLogLevel = 6;
constexpr int kIvCounterAt = 2; // first IV byte the counter changes

// Work buffers: results point into them until the next call.
std::vector<unsigned char> g_enc_a, g_enc_b, g_dec_a, g_dec_b;

// The last key used, by name.
std::string g_last_kid;
PKey *g_last_key = nullptr;

void grow_enc(std::vector<unsigned char> &b, std::size_t n) {
  const std::size_t need = n + n / 2 + 128;
  if (b.size() < need) b.resize((need / 1024 + 1) * 1024);
}
void grow_dec(std::vector<unsigned char> &b, std::size_t n) {
  if (n >= b.size()) b.resize((n / 1024 + 1) * 1024);
}

void derive_iv(const PKey &key, uint32_t counter, unsigned char *iv) {
  std::memcpy(iv, key.iv.data(), key.iv.size());
  unsigned char c[4];
  store_le32(c, counter);
  for (int i = 0; i < 4 && kIvCounterAt + i < static_cast<int>(key.iv.size()); ++i)
    iv[kIvCounterAt + i] ^= c[i];
}

// The six counter characters of a counter value.
void counter_chars(uint32_t counter, unsigned char *out6) {
  unsigned char raw[6] = {0, 0, 0, 0, 0, 0};
  store_le32(raw, counter);
  unsigned char text[12];
  ssl::EVP_EncodeBlock(text, raw, 6);
  std::memcpy(out6, text, kCounterChars);
}

bool counter_of(const unsigned char *chars6, uint32_t *counter) {
  unsigned char text[9];
  std::memcpy(text, chars6, kCounterChars);
  text[6] = 'A';
  text[7] = 'A';
  text[8] = 0;
  unsigned char raw[8];
  if (ssl::EVP_DecodeBlock(raw, text, 8) != 6) return false;
  *counter = load_le32(raw);
  return true;
}

// This process's id, kept across fork by the child's handler, so that the
// check of a key's counter owner costs no system call per value.
pid_t g_pid = ::getpid();
void note_fork_child() {
  g_pid = ::getpid();
}
[[maybe_unused]] const int g_atfork = pthread_atfork(nullptr, nullptr, note_fork_child);

// The key for a call: the cached one or get_key's.
int key_for(const char *kid, const char *password, const char *alg, PKey **out) {
  if (g_last_key != nullptr && g_last_kid == kid && strcasecmp(g_last_key->alg.c_str(), alg) == 0) {
    *out = g_last_key;
    return ENC_E_OK;
  }
  const int rc = get_key(kid, password, alg, out);
  if (rc != 0) return rc;
  g_last_kid = kid;
  g_last_key = *out;
  return ENC_E_OK;
}

// The key's context for one direction, keyed once with the key's bytes.
EVP_CIPHER_CTX *keyed_context(PKey &key, bool encrypt) {
  KeyedCipher &slot = encrypt ? key.encrypt_ctx : key.decrypt_ctx;
  if (slot) return static_cast<EVP_CIPHER_CTX *>(slot.get());
  if (key.cipher == nullptr) return nullptr;
  EVP_CIPHER_CTX *ctx = ssl::EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return nullptr;
  KeyedCipher made(ctx);
  const auto *k = reinterpret_cast<const unsigned char *>(key.key.data());
  if (ssl::EVP_CipherInit_ex(ctx, static_cast<const EVP_CIPHER *>(key.cipher), nullptr, k, nullptr,
                             encrypt ? 1 : 0) != 1)
    return nullptr;
  slot = std::move(made);
  return ctx;
}

// Runs the cipher over in into out (room for in + one block); its length,
// or -1. The key schedule is the context's; each value sets only its IV.
int run_cipher(bool encrypt, PKey &key, uint32_t counter, const unsigned char *in, int n, unsigned char *out) {
  EVP_CIPHER_CTX *ctx = keyed_context(key, encrypt);
  if (ctx == nullptr) return -1;
  unsigned char iv[EVP_MAX_IV_LENGTH] = {};
  derive_iv(key, counter, iv);
  int len = 0, fin = 0;
  if (ssl::EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, -1) != 1) return -1;
  if (ssl::EVP_CipherUpdate(ctx, out, &len, in, n) != 1) return -1;
  if (ssl::EVP_CipherFinal_ex(ctx, out + len, &fin) != 1) return -1;
  return len + fin;
}

// The system key's alias names the system key with the default algorithm.
void resolve(const char *&kid, const char *&alg) {
  const SystemValues &sv = system_values();
  if (sv.alias == kid) {
    kid = sv.key_name.c_str();
    alg = kDefaultAlg;
  }
}

// Whether a character is one of base64's 64 (not the padding).
bool base64_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// The value of a base64 character.
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  return c == '+' ? 62 : 63;
}

// Whether the head can be the first 27 characters of a digest text at all:
// base64 characters, the last one carrying the digest's final four bits
// and two zero bits. A value that fails this is not in field form and
// needs no digest.
bool could_be_digest_head(const unsigned char *head) {
  for (int i = 0; i < kDigestChars - 1; ++i)
    if (!base64_char(head[i])) return false;
  return base64_value(head[kDigestChars - 2]) % 4 == 0;
}

} // namespace

void clear_last_key() {
  g_last_kid.clear();
  g_last_key = nullptr;
}

// Whether data is a field-form value of this program.
bool is_encrypted_value(const unsigned char *data, int length) {
  if (length < kFieldHead || !could_be_digest_head(data)) return false;
  char d[kDigestChars + 1];
  if (!digest_chars(data + kFieldHead, static_cast<std::size_t>(length - kFieldHead), d)) return false;
  return std::memcmp(d, data, kDigestChars - 1) == 0;
}

void CipherCtxFree::operator()(void *ctx) const {
  ssl::EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX *>(ctx));
}

} // namespace velmora::enc

using namespace velmora::enc;

extern "C" KQ_EXPORT int ENC_enc(const unsigned char *data, int length, STR *out, const char *alg_in,
                                 const char *keyid, const char *password, int whole) {
  *out = STR{0, nullptr};
  int rc = ENC_E_OK;
  const char *kid = keyid != nullptr ? keyid : "";
  const char *alg = alg_in != nullptr && *alg_in ? alg_in : kDefaultAlg;
  if (actv_keys == nullptr && (rc = init_actv_key_list()) != 0) return rc;
  if (length < 0) length = 0;
  const auto n = static_cast<std::size_t>(length);
  grow_enc(g_enc_a, n);
  grow_enc(g_enc_b, n);
  resolve(kid, alg);
  if (!whole && is_encrypted_value(data, length)) {
    std::memcpy(g_enc_b.data(), data, n);
    *out = STR{length, g_enc_b.data()};
    return ENC_E_OK;
  }
  PKey *key = nullptr;
  rc = key_for(kid, password, alg, &key);
  if (rc == 0) {
    // A process forked from the one that made the key starts its counter
    // afresh, so that the two do not make the same IVs.
    if (key->owner != g_pid) {
      U_random_bytes(reinterpret_cast<unsigned char *>(&key->counter), sizeof key->counter);
      key->owner = g_pid;
    }
    const uint32_t counter = ++key->counter;
    const int clen = run_cipher(true, *key, counter, data, length, g_enc_a.data());
    if (clen < 0) {
      rc = ENC_E_CIPHER;
    } else if (whole) {
      counter_chars(counter, g_enc_b.data());
      std::memcpy(g_enc_b.data() + kCounterChars, g_enc_a.data(), static_cast<std::size_t>(clen));
      *out = STR{kCounterChars + clen, g_enc_b.data()};
    } else {
      unsigned char *body = g_enc_b.data() + kFieldHead;
      const int blen = ssl::EVP_EncodeBlock(body, g_enc_a.data(), clen);
      char d[kDigestChars + 1];
      if (!digest_chars(body, static_cast<std::size_t>(blen), d)) {
        enclog(kEncLogLevel, "ENC_enc: digest error\n");
        rc = ENC_E_DIGEST;
      } else {
        std::memcpy(g_enc_b.data(), d, kDigestChars - 1);
        counter_chars(counter, g_enc_b.data() + kDigestChars - 1);
        *out = STR{kFieldHead + blen, g_enc_b.data()};
      }
    }
  }
  if (rc != 0) enclog(kEncLogLevel, "encryption error: key: %s,%s\n", kid, ENC_get_err_text(static_cast<uint32_t>(rc)));
  return rc;
}

extern "C" KQ_EXPORT int ENC_dec(int length, const unsigned char *data, STR *out, const char *alg_in,
                                 const char *keyid, const char *password, int whole) {
  *out = STR{0, nullptr};
  int rc = ENC_E_OK;
  const char *kid = keyid != nullptr ? keyid : "";
  const char *alg = alg_in != nullptr && *alg_in ? alg_in : kDefaultAlg;
  if (actv_keys == nullptr && (rc = init_actv_key_list()) != 0) return rc;
  resolve(kid, alg);
  const int head = whole ? kCounterChars : kFieldHead;
  const int counter_at = whole ? 0 : kDigestChars - 1;
  if (length < head) rc = ENC_E_NOTENC;
  PKey *key = nullptr;
  if (rc == 0) rc = key_for(kid, password, alg, &key);
  uint32_t counter = 0;
  if (rc == 0 && !counter_of(data + counter_at, &counter)) {
    enclog(kEncLogLevel, "ENC_dec: base64 error\n");
    rc = ENC_E_CIPHER;
  }
  if (rc == 0) {
    const auto n = static_cast<std::size_t>(length);
    grow_dec(g_dec_a, n);
    grow_dec(g_dec_b, n + EVP_MAX_BLOCK_LENGTH);
    const unsigned char *body = data + head;
    int blen = length - head;
    if (blen == 0) {
      *out = STR{0, g_dec_b.data()};
      return ENC_E_OK;
    }
    if (!whole) {
      // Base64 without line breaks: the padding characters do not count.
      int pad = 0;
      if (blen % 4 != 0) {
        rc = ENC_E_CIPHER;
      } else {
        if (body[blen - 1] == '=') ++pad;
        if (body[blen - 2] == '=') ++pad;
        const int got = ssl::EVP_DecodeBlock(g_dec_a.data(), body, blen);
        if (got < 0) rc = ENC_E_CIPHER;
        body = g_dec_a.data();
        blen = got - pad;
      }
    }
    if (rc == 0) {
      const int clen = run_cipher(false, *key, counter, body, blen, g_dec_b.data());
      if (clen < 0)
        rc = ENC_E_CIPHER;
      else
        *out = STR{clen, g_dec_b.data()};
    }
  }
  if (rc != 0) enclog(kEncLogLevel, "decryption error: %s\n", ENC_get_err_text(static_cast<uint32_t>(rc)));
  return rc;
}
