// The data utilities behind encode, encrypt, digest and signature: each
// reads its input through a stream chain (the data or a file, with a
// base64, cipher or digest stream pushed on) in blocks of 8192 bytes and
// writes to a memory stream or a file.
//
// Salts, keys and IVs are never written to the log. md2, mdc2 and SHA-0
// are not offered: a key action or digest that names them gets the
// unsupported-digest result.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ssl_errors.h"
#include "velmora/protolog.h"
#include "velmora/sctx.h"
#include "velmora/ssl_binding.h"

namespace ssl = velmora::ssl;

namespace {

using velmora::security::ErrorQueueGuard;
using velmora::security::print_ssl_errors;

constexpr int kBlock = 8192;
// Hex arguments may hold twice these byte counts in digits: 64 for a key, 32 for an IV and 16 for
// a salt. encryptData passes exactly those limits to hex_into.
constexpr int kMaxKey = 32;    // bytes of a raw or hex key
constexpr int kMaxIv = 16;     // bytes of an IV
constexpr int kSaltSize = 8;   // bytes of a salt
constexpr int kMagicSize = 8;  // bytes of the header magic
constexpr int kKeyLineMax = 63; // characters of a key file's first line
constexpr unsigned char kKeyPad = '0';

struct BioFree {
  // BIO_free_all frees every stream of a chain. After BIO_push, one BioPtr on the top stream
  // therefore owns them all, and the raw pointers kept to inner streams must not be freed
  // separately.
  void operator()(BIO *b) const { ssl::BIO_free_all(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// A negative length counts as 0. A null pointer with length 0 gives an empty string, which
// digestData relies on for the key and pass phrase it does not have.
std::string text_of(int length, const char *bytes) {
  return std::string(bytes != nullptr ? bytes : "", static_cast<size_t>(length > 0 ? length : 0));
}

bool good_location(int location) {
  return location == SCTX_LOCATION_DATA || location == SCTX_LOCATION_FILE;
}

// The input stream: the file the argument names, or the argument's bytes
// (which outlive the stream).
BIO *open_input(const std::string &data, int location) {
  if (location == SCTX_LOCATION_FILE) return ssl::BIO_new_file(data.c_str(), "rb");
  return ssl::BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
}

// Messages of the output stream's failures, file or memory.
BIO *open_output(const STR *result, int location) {
  // In file mode result is an input: its bytes are the path of the file to write. Opening with
  // "wb" empties a file that already exists.
  if (location == SCTX_LOCATION_FILE) {
    const std::string path = text_of(result->length, reinterpret_cast<const char *>(result->data));
    BIO *b = ssl::BIO_new_file(path.c_str(), "wb");
    if (b == nullptr) U_logmsg(0, 2, "Error opening BIO out file\n");
    return b;
  }
  BIO *b = ssl::BIO_new(ssl::BIO_s_mem());
  if (b == nullptr) U_logmsg(0, 2, "Error preparing memory BIO buffer\n");
  return b;
}

// The memory output's bytes into a new counted string.
void hand_back(BIO *memory, STR *result) {
  char *bytes = nullptr;
  // The pointer obtained here lies inside the memory stream's own buffer, so the copy has to be
  // made before the chain is freed. Callers also flush first, because base64 and cipher streams
  // hold back their last bytes until then.
  const long n = ssl::BIO_get_mem_data(memory, &bytes);
  result->data = reinterpret_cast<unsigned char *>(U_makestr(nullptr, static_cast<int>(n), bytes));
  result->length = static_cast<int32_t>(n);
}

// Digests not offered, by the names the callers use.
bool digest_withdrawn(const std::string &name) {
  // Whole names are compared, so "sha" is caught here while "sha1" and "sha256" pass.
  return U_stricmp(name.c_str(), "md2") == 0 || U_stricmp(name.c_str(), "mdc2") == 0 ||
         U_stricmp(name.c_str(), "sha") == 0 || U_stricmp(name.c_str(), "sha0") == 0;
}

// An empty, withdrawn or unknown name ends in the same null result, so callers need only one
// check.
const EVP_MD *digest_by_name(const std::string &name) {
  if (name.empty() || digest_withdrawn(name)) return nullptr;
  return ssl::EVP_get_digestbyname(name.c_str());
}

// ---- encode ---------------------------------------------------------------

enum class Encoding { Base64, Base64OneLine, Url, NotProvided, Unknown };

// NotProvided marks names that are recognised but have no implementation here. encodeData answers
// 1 for these as for Unknown, but logs a message only for Unknown.
Encoding encoding_of(const std::string &name) {
  static const struct {
    const char *name;
    Encoding kind;
  } kTable[] = {{"base64", Encoding::Base64},        {"base64A", Encoding::Base64OneLine},
                {"urlencode", Encoding::Url},        {"base85", Encoding::NotProvided},
                {"quoted-printable", Encoding::NotProvided}, {"gzip", Encoding::NotProvided}};
  for (const auto &e : kTable)
    if (U_stricmp(name.c_str(), e.name) == 0) return e.kind;
  return Encoding::Unknown;
}

// Bytes outside this set are escaped, except the space, which becomes a plus sign. A tilde, for
// instance, is written as %7E.
bool url_kept(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void url_encode_block(const unsigned char *in, int n, std::string &out) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (int i = 0; i < n; ++i) {
    const unsigned char c = in[i];
    if (url_kept(c)) out += static_cast<char>(c);
    else if (c == ' ') out += '+';
    else {
      out += '%';
      // The high four bits give the first digit and the low four the second: byte 0xE9 has 14 and
      // 9, so it is written as %E9.
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
}

// Decodes text; an escape cut at its end is left in held for the next block.
void url_decode_block(std::string text, std::string &out, std::string &held) {
  // Clearing held here is harmless to the input, because text is a separate string that the caller
  // has already built from the old held bytes.
  held.clear();
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && n - i < 3) {
      // This length test must come before the tests below, which read the two characters after the
      // percent sign. With "ab%4" as text, i is 2 and n - i is 2, so "%4" is held.
      held = text.substr(i);
      return;
    } else if (c == '%' && hex_value(static_cast<unsigned char>(text[i + 1])) >= 0 &&
               hex_value(static_cast<unsigned char>(text[i + 2])) >= 0) {
      // For "%2F" the digits are 2 and 15, giving 2 * 16 + 15 = 47, the slash. The index then
      // skips both digits, and the loop's own step passes the percent sign.
      out += static_cast<char>(hex_value(static_cast<unsigned char>(text[i + 1])) * 16 +
                               hex_value(static_cast<unsigned char>(text[i + 2])));
      i += 2;
    } else {
      // A percent sign not followed by two hex digits is copied as it stands, so "%zz" comes out
      // unchanged.
      out += static_cast<char>(c);
    }
  }
}

int encode_url(BIO *in, BIO *out, int action) {
  std::vector<unsigned char> block(kBlock);
  std::string held;
  int n = 0;
  while ((n = ssl::BIO_read(in, block.data(), kBlock)) > 0) {
    std::string converted;
    if (action == 1) {
      url_encode_block(block.data(), n, converted);
    } else {
      // The held start of an escape goes in front of the new block. If one block ends in "%4" and
      // the next begins with "1", the joined "%41" decodes to "A".
      std::string text = held + std::string(reinterpret_cast<char *>(block.data()), static_cast<size_t>(n));
      url_decode_block(std::move(text), converted, held);
    }
    if (ssl::BIO_write(out, converted.data(), static_cast<int>(converted.size())) !=
        static_cast<int>(converted.size())) {
      U_logmsg(0, 2, "Error writing urlencode data\n");
      return 4;
    }
  }
  return 0;
}

// Knows nothing of the conversion: the streams pushed on in or out do that work while the blocks
// pass. When last_read is not null it receives the BIO_read result that ended the loop, 0 or a
// negative value.
int copy_blocks(BIO *in, BIO *out, const char *write_error, int *last_read) {
  std::vector<unsigned char> block(kBlock);
  int n = 0;
  while ((n = ssl::BIO_read(in, block.data(), kBlock)) > 0) {
    if (ssl::BIO_write(out, block.data(), n) != n) {
      U_logmsg(0, 2, "%s", write_error);
      return 4;
    }
  }
  if (last_read != nullptr) *last_read = n;
  return 0;
}

// ---- encrypt --------------------------------------------------------------

struct KeyMaterial {
  unsigned char key[EVP_MAX_KEY_LENGTH > kMaxKey ? EVP_MAX_KEY_LENGTH : kMaxKey] = {};
  unsigned char iv[EVP_MAX_IV_LENGTH > kMaxIv ? EVP_MAX_IV_LENGTH : kMaxIv] = {};
  // Runs on every return once the object exists, so the error paths of encryptData need no wiping
  // of their own. A plain memset before the object's end could be optimised away; explicit_bzero
  // is not.
  ~KeyMaterial() { explicit_bzero(this, sizeof *this); }
};

const char *key_action_digest(int key_action) {
  // The position in the table is the key action minus 2, so entries must not be moved or removed.
  // The caller must pass 2 to 9. Action 3 is a hex key without a digest, hence the null entry, and
  // encryptData handles it before coming here. Actions 6, 7 and 9 name withdrawn digests, which
  // digest_by_name refuses.
  static const char *const kNames[] = {"md5", nullptr, "md5", "sha1", "md2", "mdc2", "ripemd160", "sha"};
  return kNames[key_action - 2];
}

// Hex text (at most digits) into n bytes; false when it is not hex.
bool hex_into(const std::string &hex, int digits, unsigned char *out, int n) {
  if (hex.empty() || static_cast<int>(hex.size()) > digits) return false;
  std::vector<char> copy(hex.begin(), hex.end());
  // U_hex_to_bytes gets a zero-terminated, writable copy, so the caller's const text is never
  // passed to it directly.
  copy.push_back(0);
  const bool good = U_hex_to_bytes(copy.data(), n, out) == 1;
  return good;
}

// The key file's first line, without up to two trailing CR or LF.
bool read_key_file(const std::string &path, std::string *key) {
  FILE *f = std::fopen(path.c_str(), "r");
  if (f == nullptr) {
    U_logmsg(0, 2, "Error opening key file %s\n", path.c_str());
    return false;
  }
  char line[kKeyLineMax + 1] = {};
  // At most 63 characters are read, the line end included. An empty file leaves an empty key and
  // still returns true; encryptData rejects that key as too short.
  if (std::fgets(line, sizeof line, f) == nullptr) line[0] = 0;
  std::fclose(f);
  std::string k(line);
  explicit_bzero(line, sizeof line);
  for (int i = 0; i < 2 && !k.empty() && (k.back() == '\r' || k.back() == '\n'); ++i) k.pop_back();
  *key = std::move(k);
  return true;
}

// ---- signature --------------------------------------------------------------

EVP_PKEY *public_key_of(const std::string &key, int location, int format, int type) {
  BioPtr in(open_input(key, location));
  if (in == nullptr) {
    U_logmsg(0, 2, location == SCTX_LOCATION_FILE ? "Error opening BIO keyin file 2\n"
                                                  : "Error preparing memory BIO keyin buffer\n");
    return nullptr;
  }
  EVP_PKEY *pkey = format == SCTX_FORMAT_DER ? ssl::d2i_PUBKEY_bio(in.get(), nullptr)
                                             : ssl::PEM_read_bio_PUBKEY(in.get(), nullptr, nullptr, nullptr);
  // A key of another type is dropped and reported as null, which makes verification_key go on to
  // its next way of reading the key.
  if (pkey != nullptr && ssl::EVP_PKEY_get_base_id(pkey) != type) {
    ssl::EVP_PKEY_free(pkey);
    pkey = nullptr;
  }
  return pkey;
}

// Tries the same key argument as a public key, then as a certificate, then as a private key, whose
// public half can also verify. Only the last reader needs the pass phrase. The caller owns the key
// returned.
EVP_PKEY *verification_key(const std::string &key, int location, int format, int type, const std::string &pass) {
  if (EVP_PKEY *pkey = public_key_of(key, location, format, type)) return pkey;
  if (X509 *cert = read_certificate(static_cast<int>(key.size()), key.data(), location, format)) {
    EVP_PKEY *pkey = ssl::X509_get_pubkey(cert);
    // X509_get_pubkey returns a reference of its own, so the key stays valid after the certificate
    // is freed.
    ssl::X509_free(cert);
    if (pkey != nullptr) return pkey;
    U_logmsg(0, 2, "Cannot extract pub key from cert\n");
  }
  EVP_PKEY *pkey = read_private_key(static_cast<int>(key.size()), key.data(), format, location,
                                    static_cast<int>(pass.size()), pass.c_str());
  if (pkey == nullptr) U_logmsg(0, 2, "Cannot read private key\n");
  return pkey;
}

} // namespace

extern "C" {

// Returns 0 on success, 1 for an algorithm not available, 2 for bad arguments, 3 when the input
// cannot be opened and 4 for output failures. With a file location, data or result holds the
// file's name instead of the bytes.
int encodeData(int algorithm_length, const char *algorithm, int action, int data_length, const char *data,
               int data_location, STR *result, int result_location) {
  if (action != 1 && action != 2) return 2;
  if (data_length <= 0) {
    U_logmsg(0, 3, "Empty input data\n");
    return 2;
  }
  if (!good_location(data_location) || !good_location(result_location)) return 2;
  if (result_location == SCTX_LOCATION_FILE && result->length <= 0) {
    U_logmsg(0, 3, "Empty output file name\n");
    return 2;
  }
  const std::string name = text_of(algorithm_length, algorithm);
  const Encoding kind = encoding_of(name);
  if (kind == Encoding::NotProvided) return 1;
  if (kind == Encoding::Unknown) {
    U_logmsg(0, 2, "Unsupported encode algorithm: %s\n", name.c_str());
    return 1;
  }
  U_init_openssl();
  ErrorQueueGuard queue;
  // Must be declared before the input stream: a memory stream reads these bytes in place, and
  // locals are destroyed in reverse order, so the string outlives the stream.
  const std::string input = text_of(data_length, data);
  BioPtr in(open_input(input, data_location));
  if (in == nullptr) {
    if (data_location == SCTX_LOCATION_FILE) U_logmsg(0, 2, "Error opening data file %s\n", input.c_str());
    else U_logmsg(0, 2, "Cannot access data in buffer\n");
    return 3;
  }
  BioPtr out(open_output(result, result_location));
  if (out == nullptr) return 4;
  // Taken before anything is pushed, because out.get() afterwards returns the top of the chain and
  // no longer the memory stream that collects the bytes.
  BIO *memory = result_location == SCTX_LOCATION_DATA ? out.get() : nullptr;
  int rc = 0;
  if (kind == Encoding::Url) {
    rc = encode_url(in.get(), out.get(), action);
  } else {
    BIO *b64 = ssl::BIO_new(ssl::BIO_f_base64());
    if (b64 == nullptr) {
      U_logmsg(0, 2, "Error prepare base64 BIO\n");
      return 4;
    }
    // The flag applies to both directions: encoding writes no line breaks, and decoding accepts
    // text without them.
    if (kind == Encoding::Base64OneLine) ssl::BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
    // A base64 stream encodes what is written through it and decodes what is read through it.
    // Pushing it on the output or on the input lets the same copy loop serve both actions.
    if (action == 1)
      out.reset(ssl::BIO_push(b64, out.release()));
    else
      in.reset(ssl::BIO_push(b64, in.release()));
    rc = copy_blocks(in.get(), out.get(), "Error writing random data\n", nullptr);
  }
  // The base64 stream keeps an incomplete group until it is flushed. With base64A and 4 input
  // bytes, the first 3 give four characters at once, and the fourth appears only here, padded with
  // two equals signs.
  if (rc == 0 && ssl::BIO_flush(out.get()) <= 0) {
    U_logmsg(0, 2, "Error flushing BIO out\n");
    rc = 4;
  }
  if (rc != 0) print_ssl_errors();
  else if (memory != nullptr) hand_back(memory, result);
  return rc;
}

// Actions 1, 2 and 5 encrypt; 3, 4 and 6 decrypt. Of these, 1 and 3 use raw bytes, 2 and 4 base64
// with line breaks, 5 and 6 base64 on one line. Key action 1 takes the key as given, 3 takes it in
// hex, and the others derive it from the secret and a salt.
int encryptData(int algorithm_length, const char *cipher_name, int action, int data_length, const char *data,
                int data_location, int key_length, const char *key, int key_location, int key_action,
                int salt_length, const char *salt, int iv_length, const char *iv, STR *result, int result_location) {
  const bool raw_iv = key_action == 99;
  // Action 99 is a raw key whose IV is raw bytes too. It has to be turned into 1 before the range
  // check below, which accepts only 1 to 9.
  if (raw_iv) key_action = 1;
  if (action < 1 || action > 6 || !good_location(data_location) || !good_location(result_location)) return 2;
  if (key_length <= 0 || !good_location(key_location) || key_action < 1 || key_action > 9) return 2;
  const bool encrypting = action == 1 || action == 2 || action == 5;
  const char *magic = key_action < 3 ? "Q7Salted" : "Salted__";
  const std::string name = text_of(algorithm_length, cipher_name);
  U_init_openssl();
  ErrorQueueGuard queue;
  const EVP_CIPHER *cipher = ssl::EVP_get_cipherbyname(name.c_str());
  if (cipher == nullptr) {
    U_logmsg(0, 2, "Unsupported encryption algorithm %s\n", name.c_str());
    return 1;
  }
  BIO *b64 = nullptr;
  if (action == 2 || action == 4 || action == 5 || action == 6) {
    b64 = ssl::BIO_new(ssl::BIO_f_base64());
    if (b64 == nullptr) {
      U_logmsg(0, 2, "Error prepare base64 encoding\n");
      return 4;
    }
    if (action >= 5) ssl::BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
  }
  // Holds the base64 stream until it is pushed on a chain, so a return in between still frees it.
  BioPtr base64(b64);
  const std::string input = text_of(data_length, data);
  BioPtr in(open_input(input, data_location));
  if (in == nullptr) {
    U_logmsg(0, 2, data_location == SCTX_LOCATION_FILE ? "Error opening data file\n" : "Cannot access data in buffer\n");
    return 3;
  }
  BioPtr out(open_output(result, result_location));
  if (out == nullptr) return 4;
  BIO *memory = result_location == SCTX_LOCATION_DATA ? out.get() : nullptr;
  if (action == 2 || action == 5)
    out.reset(ssl::BIO_push(base64.release(), out.release()));
  else if (action == 4 || action == 6)
    in.reset(ssl::BIO_push(base64.release(), in.release()));

  std::string secret = text_of(key_length, key);
  if (key_location == SCTX_LOCATION_FILE) {
    std::string from_file;
    const bool read = read_key_file(secret, &from_file);
    explicit_bzero(secret.data(), secret.size());
    if (!read) return 4;
    secret = std::move(from_file);
    if (secret.empty()) {
      U_logmsg(0, 2, "Error reading key: too short\n");
      return 4;
    }
  }
  struct Wipe {
    std::string &s;
    // Bound by reference to secret, so it wipes whatever the string holds when the function
    // returns, be it the argument's key or the one read from the file.
    ~Wipe() { explicit_bzero(s.data(), s.size()); }
  } wipe{secret};

  KeyMaterial m;
  if (iv_length > 0) {
    const std::string given = text_of(iv_length, iv);
    const bool good = raw_iv ? iv_length <= kMaxIv : hex_into(given, 2 * kMaxIv, m.iv, kMaxIv);
    if (!good) {
      U_logmsg(0, 2, "IV must be in hex format and length between 2 - %d\n", 2 * kMaxIv);
      return 4;
    }
    if (raw_iv) std::memcpy(m.iv, given.data(), given.size());
  }
  if (key_action == 1) {
    if (static_cast<int>(secret.size()) > kMaxKey) {
      U_logmsg(0, 2, "key length greater than %d\n", kMaxKey);
      return 4;
    }
    // Short raw keys are padded with "0" characters, as stored data needs.
    std::memset(m.key, kKeyPad, kMaxKey);
    // The length check above keeps this copy inside the 32 padded bytes. A secret of 5 bytes is
    // followed by 27 pad characters.
    std::memcpy(m.key, secret.data(), secret.size());
  } else if (key_action == 3) {
    if (!hex_into(secret, 2 * kMaxKey, m.key, kMaxKey)) {
      U_logmsg(0, 2, "key must be in hex format and length between 2 - %d\n", 2 * kMaxKey);
      return 4;
    }
  } else {
    unsigned char salt_bytes[kSaltSize] = {};
    if (encrypting) {
      if (salt_length > 0) {
        if (!hex_into(text_of(salt_length, salt), 2 * kSaltSize, salt_bytes, kSaltSize)) {
          U_logmsg(0, 2, "Salt must be in hex format and length between 2 - %d\n", 2 * kSaltSize);
          return 4;
        }
      } else if (U_random_bytes(salt_bytes, kSaltSize) <= 0) {
        U_logmsg(0, 2, "Salt cannot be generated\n");
        return 4;
      }
      // Written before the cipher stream is pushed, so these 16 bytes stay unencrypted, though
      // they pass through base64 if it is in use. Decryption needs the salt in clear to derive the
      // key.
      if (ssl::BIO_write(out.get(), magic, kMagicSize) != kMagicSize ||
          ssl::BIO_write(out.get(), salt_bytes, kSaltSize) != kSaltSize) {
        U_logmsg(0, 2, "Error writing magic/salt to result\n");
        return 4;
      }
    } else {
      char header[kMagicSize] = {};
      // Takes the 16 header bytes off the input, through base64 if pushed, so the main loop below
      // meets nothing but ciphertext.
      if (ssl::BIO_read(in.get(), header, kMagicSize) != kMagicSize ||
          ssl::BIO_read(in.get(), salt_bytes, kSaltSize) != kSaltSize) {
        U_logmsg(0, 2, "Error reading magic/salt from input\n");
        return 4;
      }
      // Both magics are accepted whatever the key action. With any other value the next 8 bytes
      // are still used as the salt.
      if (std::memcmp(header, "Salted__", kMagicSize) != 0 && std::memcmp(header, "Q7Salted", kMagicSize) != 0)
        U_logmsg(0, 3, "Warning: ignored unrecognized magic number\n");
    }
    const char *digest_name = key_action_digest(key_action);
    const EVP_MD *md = digest_by_name(digest_name);
    if (md == nullptr) {
      U_logmsg(0, 2, "unsupported digest method %s\n", digest_name);
      return 4;
    }
    // Digest, salt, secret and the count of 1 together determine the result, so changing any of
    // them makes existing data undecryptable.
    if (ssl::EVP_BytesToKey(cipher, md, salt_bytes, reinterpret_cast<const unsigned char *>(secret.data()),
                            static_cast<int>(secret.size()), 1, m.key, m.iv) <= 0) {
      U_logmsg(0, 2, "unsupported digest method %s\n", digest_name);
      return 4;
    }
    explicit_bzero(salt_bytes, sizeof salt_bytes);
  }

  BIO *crypt = ssl::BIO_new(ssl::BIO_f_cipher());
  if (crypt == nullptr || ssl::BIO_set_cipher(crypt, cipher, m.key, m.iv, encrypting ? 1 : 0) != 1) {
    // Nothing owns the cipher stream until it is pushed, so it is freed by hand here; BIO_free
    // accepts null.
    ssl::BIO_free(crypt);
    U_logmsg(0, 2, "Error creating encrypt BIO\n");
    return 6;
  }
  // The cipher sits on the output for decryption as well, so the loop writes the input's bytes and
  // the stream below receives the converted ones. From here on the chain owns crypt.
  out.reset(ssl::BIO_push(crypt, out.release()));
  std::vector<unsigned char> block(kBlock);
  int n = 0;
  while ((n = ssl::BIO_read(in.get(), block.data(), kBlock)) > 0) {
    if (ssl::BIO_write(out.get(), block.data(), n) != n) {
      U_logmsg(0, 2, "Error writing output data\n");
      print_ssl_errors();
      return 6;
    }
  }
  // Flushing makes the cipher finish its last block; the status then shows whether that worked,
  // for example whether the padding was valid on decryption. Under AES-CBC, 20 bytes of data
  // become 32 here, or 48 with the salted header.
  if (ssl::BIO_flush(out.get()) <= 0 || ssl::BIO_get_cipher_status(crypt) != 1) {
    U_logmsg(0, 2, "Bad encrypt/decrypt\n");
    print_ssl_errors();
    return 6;
  }
  if (memory != nullptr) hand_back(memory, result);
  return n < 0 ? n : 0;
}

// Action 0 only digests, 1 and 3 sign, 2 and 4 verify. Actions 3 and 4 use SHA-1 whatever digest
// is named. The data is read once through a digest stream, and the final step depends on the
// action.
int signData(int algorithm_length, const char *digest, int action, int data_length, const char *data,
             int data_location, int key_length, const char *key, int key_location, int key_format, int pass_length,
             const char *pass, int signature_length, const char *signature, STR *result) {
  if (action < 0 || action > 4 || !good_location(data_location)) return 4;
  // Action 0 uses no key, so its key location is not checked; digestData passes 0 there.
  if (action != 0 && !good_location(key_location)) return 4;
  if ((action == 1 || action == 3) && pass_length <= 0) return 4;
  if ((action == 2 || action == 4) && signature_length <= 0) return 4;
  if (data_length <= 0) return 4;
  U_init_openssl();
  ErrorQueueGuard queue;
  const std::string name = text_of(algorithm_length, digest);
  const EVP_MD *md = action >= 3 ? ssl::EVP_sha1() : digest_by_name(name);
  if (md == nullptr) {
    U_logmsg(0, 2, "Unsupported digest algorithm %s\n", name.c_str());
    return 1;
  }
  const std::string input = text_of(data_length, data);
  BioPtr in(open_input(input, data_location));
  if (in == nullptr) {
    U_logmsg(0, 2, data_location == SCTX_LOCATION_FILE ? "Error opening data file\n" : "Cannot access data in buffer\n");
    return 2;
  }
  BioPtr out(ssl::BIO_new(ssl::BIO_s_mem()));
  if (out == nullptr) {
    U_logmsg(0, 2, "Error preparing memory BIO buffer\n");
    return 8;
  }
  BIO *mdbio = ssl::BIO_new(ssl::BIO_f_md());
  if (mdbio == nullptr || ssl::BIO_set_md(mdbio, md) != 1) {
    ssl::BIO_free(mdbio);
    U_logmsg(0, 2, "Error init digest BIO\n");
    return 3;
  }
  in.reset(ssl::BIO_push(mdbio, in.release()));
  const std::string key_text = text_of(key_length, key);
  std::string phrase = text_of(pass_length, pass);
  struct KeyFree {
    void operator()(EVP_PKEY *k) const { ssl::EVP_PKEY_free(k); }
  };
  std::unique_ptr<EVP_PKEY, KeyFree> pkey;
  if (action == 1 || action == 3) {
    pkey.reset(read_private_key(key_length, key, key_format, key_location, pass_length, pass));
    if (pkey == nullptr) {
      U_logmsg(0, 2, "Private key cannot be read\n");
      return 5;
    }
  } else if (action == 2 || action == 4) {
    pkey.reset(verification_key(key_text, key_location, key_format, action == 2 ? EVP_PKEY_RSA : EVP_PKEY_DSA,
                                phrase));
    if (pkey == nullptr) return 5;
  }
  explicit_bzero(phrase.data(), phrase.size());
  std::vector<unsigned char> block(kBlock);
  // The bytes read are discarded on purpose: the digest stream takes in each block as it passes,
  // and reading to the end is what completes its input.
  while (ssl::BIO_read(in.get(), block.data(), kBlock) > 0) {
  }
  EVP_MD_CTX *context = nullptr;
  // The context belongs to the digest stream, so it is not freed here and is valid only while the
  // input chain lives.
  ssl::BIO_get_md_ctx(mdbio, &context);
  if (action == 2 || action == 4) {
    const int verdict = ssl::EVP_VerifyFinal(context, reinterpret_cast<const unsigned char *>(signature),
                                             static_cast<unsigned int>(signature_length), pkey.get());
    if (verdict < 0) {
      U_logmsg(0, 2, "Error verifying data\n");
      print_ssl_errors();
    }
    // EVP_VerifyFinal gives 1 for a match, 0 for a mismatch and a negative value for an error. The
    // last two both return 8, but only the error is logged. The result string is not touched when
    // verifying.
    return verdict == 1 ? 0 : 8;
  }
  std::vector<unsigned char> bytes;
  if (action == 0) {
    bytes.resize(EVP_MAX_MD_SIZE);
    // On a digest stream BIO_gets finishes the digest and returns its raw bytes, not a line of
    // text. They may include zeros, so the length comes from n, such as 32 for SHA-256.
    const int n = ssl::BIO_gets(mdbio, reinterpret_cast<char *>(bytes.data()), EVP_MAX_MD_SIZE);
    bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
  } else {
    bytes.resize(static_cast<size_t>(ssl::EVP_PKEY_get_size(pkey.get())));
    unsigned int n = 0;
    if (ssl::EVP_SignFinal(context, bytes.data(), &n, pkey.get()) != 1) {
      U_logmsg(0, 2, "Error signing data\n");
      print_ssl_errors();
      return 7;
    }
    // The key size is only an upper bound: a DSA signature can be shorter, so the buffer is cut to
    // the length actually written.
    bytes.resize(n);
  }
  if (ssl::BIO_write(out.get(), bytes.data(), static_cast<int>(bytes.size())) !=
          static_cast<int>(bytes.size()) ||
      ssl::BIO_flush(out.get()) <= 0) {
    U_logmsg(0, 2, "Error flushing BIO out\n");
    return 9;
  }
  hand_back(out.get(), result);
  return 0;
}

int digestData(int algorithm_length, const char *digest, int data_length, const char *data, int data_location,
               STR *result) {
  return signData(algorithm_length, digest, 0, data_length, data, data_location, 0, nullptr, 0, 0, 0, nullptr, 0,
                  nullptr, result);
}

} // extern "C"
