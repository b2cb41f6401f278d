// Private keys and certificates of a security context: the encrypted
// PKCS#8 reader, setPrivateKey, the key's saved form, the certificate reader
// and the text dump of a certificate (made in process).
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "ssl_errors.h"
#include "velmora/kqos.h"
#include "velmora/kqutil.h"
#include "velmora/protolog.h"
#include "velmora/sctx.h"
#include "velmora/ssl_binding.h"

namespace ssl = velmora::ssl;

namespace {

using velmora::security::ErrorQueueGuard;
using velmora::security::print_ssl_errors;

// The iteration count is stored inside the encrypted key together with the salt, so changing it
// affects new saves only and keys saved earlier still decrypt.
constexpr int kSavedKeyIterations = 2048;
constexpr int kCertPathMax = 255;

// BIO_free_all releases a whole chain of streams, so the owner stays correct if a filter is ever
// pushed onto one.
struct BioFree {
  void operator()(BIO *b) const { ssl::BIO_free_all(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// A stream over the argument: the file it names (location 2) or the bytes
// themselves.
BIO *open_argument(const std::string &text, int location) {
  // Any location other than the file one is treated as data; setSctxPrivKey rejects unknown
  // locations before it gets here.
  if (location == SCTX_LOCATION_FILE) return ssl::BIO_new_file(text.c_str(), "rb");
  // The memory stream reads the string in place without copying it, so text must outlive the
  // returned stream. The callers declare the string before the stream, which makes it the last of
  // the two to be destroyed.
  return ssl::BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
}

// The caller owns the certificate. opened tells a file that could not be opened from one that
// opened but did not parse, so that the log message can differ.
X509 *read_cert_entry(const SctxFile *entry, bool *opened) {
  BioPtr in(ssl::BIO_new_file(entry->path, "rb"));
  *opened = in != nullptr;
  if (in == nullptr) return nullptr;
  return entry->format == SCTX_FORMAT_PEM ? ssl::PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)
                                          : ssl::d2i_X509_bio(in.get(), nullptr);
}

// The validation of setPrivateKey: 0, or 5 / 6.
int check_against_certificate(const Sctx *c, EVP_PKEY *key, bool dsa) {
  // A DSA key is compared with the first DSA certificate, or with the first RSA entry if no DSA
  // certificate is set. Later entries of the list are not tried.
  const SctxFile *entry = dsa && c->dsa_certs != nullptr ? c->dsa_certs : c->rsa_certs;
  if (entry == nullptr) {
    U_logmsg(0, 2, "No cert file set in context\n");
    return 5;
  }
  bool opened = false;
  X509 *cert = read_cert_entry(entry, &opened);
  if (cert == nullptr) {
    U_logmsg(0, 2, opened ? "Error reading certfile %s\n" : "Error loading certfile %s\n", entry->path);
    print_ssl_errors();
    return 5;
  }
  const bool matches = ssl::X509_check_private_key(cert, key) == 1;
  ssl::X509_free(cert);
  if (!matches) {
    U_logmsg(0, 2, "Certfile %s does not match private key\n", entry->path);
    print_ssl_errors();
    return 6;
  }
  return 0;
}

} // namespace

extern "C" {

// The pointer refers to a string kept per thread: it stays valid until the same thread calls
// again. The registry is read on each call, and a missing or empty value gives the default phrase.
const char *sctx_saved_key_passphrase(void) {
  thread_local std::string phrase;
  if (!velmora::os::registry_get(KQU_PRODUCT_KEY, SCTX_PASSPHRASE_VALUE, &phrase) || phrase.empty())
    phrase = SCTX_PASSPHRASE_DEFAULT;
  return phrase.c_str();
}

// Returns a key the caller must free, or null after logging the step that failed. Only encrypted
// PKCS#8 is read, in PEM or DER form.
EVP_PKEY *read_private_key(int key_length, const char *key, int format, int location, int pass_length,
                           const char *pass) {
  ErrorQueueGuard queue;
  // The copy adds the terminating zero that a file name needs, and a length of zero or less
  // becomes an empty string instead of a huge size.
  const std::string text(key, static_cast<size_t>(key_length > 0 ? key_length : 0));
  BioPtr in(open_argument(text, location));
  if (in == nullptr) {
    if (location == SCTX_LOCATION_FILE) U_logmsg(0, 2, "Can't open key file %s\n", text.c_str());
    else U_logmsg(0, 2, "Can't access key string\n");
    return nullptr;
  }
  X509_SIG *sealed = nullptr;
  if (format == SCTX_FORMAT_PEM) {
    sealed = ssl::PEM_read_bio_PKCS8(in.get(), nullptr, nullptr, nullptr);
    if (sealed == nullptr) U_logmsg(0, 2, "Error reading PEM format key\n");
  } else if (format == SCTX_FORMAT_DER) {
    sealed = ssl::d2i_PKCS8_bio(in.get(), nullptr);
    if (sealed == nullptr) U_logmsg(0, 2, "Error reading DER format key\n");
  }
  // A failed read or an unknown format leaves sealed null and ends in the same exit as a wrong
  // passphrase, so a read error logs two messages.
  PKCS8_PRIV_KEY_INFO *info = sealed != nullptr ? ssl::PKCS8_decrypt(sealed, pass, pass_length) : nullptr;
  ssl::X509_SIG_free(sealed);
  if (info == nullptr) {
    U_logmsg(0, 2, "Error decrypting key\n");
    return nullptr;
  }
  EVP_PKEY *pkey = ssl::EVP_PKCS82PKEY(info);
  ssl::PKCS8_PRIV_KEY_INFO_free(info);
  if (pkey == nullptr) U_logmsg(0, 2, "Error converting key\n");
  return pkey;
}

// Returns 0 when the key is stored, 2 for a bad format or empty data, 3 for an unknown location, 4
// for an empty file name, an empty passphrase or an unreadable key, 5 or 6 from the certificate
// check and 99 for a key that is neither RSA nor DSA.
int setSctxPrivKey(int key_length, const char *key, int format, int location, int pass_length, const char *pass,
                   int validate, Sctx *c) {
  if (format != SCTX_FORMAT_PEM && format != SCTX_FORMAT_DER) return 2;
  if (location == SCTX_LOCATION_DATA && key_length <= 0) return 2;
  if (location != SCTX_LOCATION_DATA && location != SCTX_LOCATION_FILE) return 3;
  if (location == SCTX_LOCATION_FILE && key_length <= 0) return 4;
  if (pass_length <= 0) return 4;
  U_init_openssl();
  ErrorQueueGuard queue;
  EVP_PKEY *pkey = read_private_key(key_length, key, format, location, pass_length, pass);
  if (pkey == nullptr) {
    U_logmsg(0, 2, "Private key can't be read\n");
    print_ssl_errors();
    return 4;
  }
  const int type = ssl::EVP_PKEY_get_base_id(pkey);
  if (type != EVP_PKEY_RSA && type != EVP_PKEY_DSA) {
    U_logmsg(0, 2, "Invalid key algorithm\n");
    ssl::EVP_PKEY_free(pkey);
    return 99;
  }
  if (validate != 0) {
    // The check runs before the context is touched, so a refused key leaves the earlier one in
    // place.
    const int rc = check_against_certificate(c, pkey, type == EVP_PKEY_DSA);
    if (rc != 0) {
      ssl::EVP_PKEY_free(pkey);
      return rc;
    }
  }
  // A context holds one private key at a time: storing an RSA key also drops a DSA key, and the
  // reverse. From here the context owns pkey.
  ssl::EVP_PKEY_free(c->rsa_key);
  ssl::EVP_PKEY_free(c->dsa_key);
  c->rsa_key = type == EVP_PKEY_RSA ? pkey : nullptr;
  c->dsa_key = type == EVP_PKEY_DSA ? pkey : nullptr;
  return 0;
}

// Returns the length of the encrypted DER form, or 0 for no key or a failure. With a null out only
// the length is worked out; otherwise out needs room for up to SCTX_PKEY_MAX bytes.
int sctx_put_pkey(EVP_PKEY *key, unsigned char *out) {
  if (key == nullptr) return 0;
  ErrorQueueGuard queue;
  PKCS8_PRIV_KEY_INFO *info = ssl::EVP_PKEY2PKCS8(key);
  if (info == nullptr) {
    U_logmsg(0, 2, "Error converting key to PKCS8\n");
    return 0;
  }
  const char *pass = sctx_saved_key_passphrase();
  // The -1 selects PKCS#5 v2 encryption with the given cipher. With no salt passed the library
  // draws a random one, so saving the same key twice gives different bytes.
  X509_SIG *sealed =
      ssl::PKCS8_encrypt(-1, ssl::EVP_des_ede3_cbc(), pass, static_cast<int>(std::strlen(pass)), nullptr, 0,
                         kSavedKeyIterations, info);
  ssl::PKCS8_PRIV_KEY_INFO_free(info);
  if (sealed == nullptr) {
    U_logmsg(0, 2, "Error encrypting key\n");
    return 0;
  }
  unsigned char *der = nullptr;
  // Because der starts as null, the library allocates the buffer itself, and each way out below
  // has to release it with OPENSSL_free.
  const int n = ssl::i2d_X509_SIG(sealed, &der);
  ssl::X509_SIG_free(sealed);
  // The size is tested before the copy, so an oversized key never reaches the caller's buffer.
  if (n <= 0 || n > SCTX_PKEY_MAX) {
    ssl::OPENSSL_free(der);
    U_logmsg(0, 2, "Error create new memory BIO\n");
    return 0;
  }
  if (out != nullptr) std::memcpy(out, der, static_cast<size_t>(n));
  ssl::OPENSSL_free(der);
  return n;
}

X509 *read_certificate(int length, const char *data, int location, int format) {
  ErrorQueueGuard queue;
  const std::string text(data, static_cast<size_t>(length > 0 ? length : 0));
  BioPtr in(open_argument(text, location));
  if (in == nullptr) {
    U_logmsg(0, 2, location == SCTX_LOCATION_FILE ? "Error opening cert file\n" : "Cannot access cert in buffer\n");
    return nullptr;
  }
  // The AUX reader also accepts the "TRUSTED CERTIFICATE" form of PEM, which carries extra trust
  // settings.
  if (format == SCTX_FORMAT_PEM) return ssl::PEM_read_bio_X509_AUX(in.get(), nullptr, nullptr, nullptr);
  if (format == SCTX_FORMAT_DER) return ssl::d2i_X509_bio(in.get(), nullptr);
  if (format != SCTX_FORMAT_PKCS12) return nullptr;
  PKCS12 *bundle = ssl::d2i_PKCS12_bio(in.get(), nullptr);
  if (bundle == nullptr) return nullptr;
  EVP_PKEY *key = nullptr;
  X509 *cert = nullptr;
  STACK_OF(X509) *chain = nullptr;
  // No password is passed, and the result is judged by cert alone: a bundle that does not parse
  // leaves it null.
  ssl::PKCS12_parse(bundle, nullptr, &key, &cert, &chain);
  // A bundle without a key lists its certificate among the others.
  if (cert == nullptr && chain != nullptr && ssl::sk_X509_num(chain) > 0)
    cert = static_cast<X509 *>(ssl::OPENSSL_sk_shift(ossl_check_X509_sk_type(chain)));
  ssl::EVP_PKEY_free(key);
  // A certificate shifted off the chain above no longer belongs to it, so freeing the chain leaves
  // the returned one intact.
  ssl::sk_X509_pop_free(chain, ssl::X509_free);
  ssl::PKCS12_free(bundle);
  return cert;
}

// The dump is that of "x509 -text": the certificate's text, then its PEM
// form. It is made here rather than by a program and a temporary file.
int analyzeCert(int path_length, const char *path, int format, STR *result) {
  // An unsupported format gives 2; a bad length, an unreadable file, a parse error or a failed
  // dump gives 1.
  if (format != SCTX_FORMAT_PEM && format != SCTX_FORMAT_DER) return 2;
  if (path_length <= 0 || path_length > kCertPathMax) return 1;
  const std::string file(path, static_cast<size_t>(path_length));
  if (access(file.c_str(), R_OK) != 0) return 1;
  U_init_openssl();
  ErrorQueueGuard queue;
  BioPtr in(ssl::BIO_new_file(file.c_str(), "rb"));
  X509 *cert = nullptr;
  if (in != nullptr)
    cert = format == SCTX_FORMAT_PEM ? ssl::PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)
                                     : ssl::d2i_X509_bio(in.get(), nullptr);
  if (cert == nullptr) {
    U_logmsg(0, 2, "Error reading text cert file %s\n", file.c_str());
    return 1;
  }
  BioPtr out(ssl::BIO_new(ssl::BIO_s_mem()));
  const bool written = out != nullptr &&
                       ssl::X509_print_ex(out.get(), cert, XN_FLAG_ONELINE, X509_FLAG_COMPAT) == 1 &&
                       ssl::PEM_write_bio_X509(out.get(), cert) == 1;
  ssl::X509_free(cert);
  if (!written) {
    U_logmsg(0, 2, "Error reading text cert file %s\n", file.c_str());
    return 1;
  }
  char *bytes = nullptr;
  // bytes points into the memory stream, so it must be used before out is destroyed at the return.
  const long n = ssl::BIO_get_mem_data(out.get(), &bytes);
  // The old result is released only once the new text is ready; on each earlier return the
  // caller's value is unchanged.
  KQfree(result->data);
  result->data = reinterpret_cast<unsigned char *>(U_makestr(nullptr, static_cast<int>(n), bytes));
  result->length = static_cast<int32_t>(n);
  return 0;
}

} // extern "C"
