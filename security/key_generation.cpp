// Key pairs, certificate requests and certificates, all made in process.
// Private keys are written as encrypted PKCS#8 (Triple DES in CBC mode)
// under the caller's pass phrase, public keys as SubjectPublicKeyInfo.
// Certificates are signed here with the signing key read under its pass
// phrase: no program is run, no work file is left and the pass phrase
// never leaves the process. Their extensions come from the extension table
// (writeExtFile) read as a configuration section. Certificate signatures
// use SHA-256: peers refuse SHA-1 signatures in a chain.
#include <openssl/bn.h>
#include <openssl/conf.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <array>
#include <cstring>
#include <ctime>
#include <string>

#include "ossl_ptr.h"
#include "security_keys.h"
#include "ssl_errors.h"
#include "velmora/kqstr.h"
#include "velmora/protolog.h"
#include "velmora/sctx.h"
#include "velmora/ssl_binding.h"

namespace ssl = velmora::ssl;

namespace {

using namespace velmora::security;

// Makes key pairs, certificate requests and certificates through OpenSSL, each entry point
// checking its arguments first and answering 0 or a numbered failure. generateKeyPair seeds the
// random generator, makes an RSA or DSA key and writes both halves to memory or to files.
// createCertReq signs a subject name and public key with an existing private key. createCert takes
// such a request, lets writeExtFile fill a configuration section in memory, and has add_extensions
// turn that section into extensions before signing. OpenSSL objects are held by owning pointers,
// so the many early returns release them.
constexpr int kMinKeyBits = 512;
constexpr int kMaxKeyBits = 2048;
constexpr int kDefaultDays = 365;
constexpr int kSerialBits = 64;
constexpr int kAlgorithmRsa = 1;
constexpr int kAlgorithmDsa = 2;
constexpr int kOutputStrings = 1;
constexpr int kOutputFiles = 2;
constexpr int kSourceText = 1;
constexpr int kSourceFile = 2;
constexpr int kDigestMd5 = 1;
constexpr int kDigestSha1 = 2;
constexpr int kActionSelfSigned = 1;
constexpr int kActionCa = 2;
constexpr int kActionEndEntity = 3;
constexpr const char *kDefaultDsaParams = "dsaparam.pem";
constexpr const char *kExtSection = "q7_ca";

// The bytes belong to the BIO and go away with it, so the caller gets a string from U_makestr
// instead of the pointer. The length comes from the BIO because DER output can contain zero bytes.
void set_result(STR *out, BIO *mem) {
  char *data = nullptr;
  const long n = ssl::BIO_get_mem_data(mem, &data);
  out->length = static_cast<int32_t>(n);
  out->data = reinterpret_cast<unsigned char *>(U_makestr(nullptr, static_cast<int>(n), data));
}

void clear_result(STR *out) {
  out->length = 0;
  out->data = nullptr;
}

// OpenSSL allocates the key because the pointer starts as null, and the caller owns it. The tests
// use <= 0 since these calls report failure with zero or a negative number.
EVP_PKEY *rsa_key(int bits) {
  PkeyCtxPtr ctx(ssl::EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY *key = nullptr;
  if (ctx == nullptr || ssl::EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      ssl::EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) <= 0 ||
      ssl::EVP_PKEY_keygen(ctx.get(), &key) <= 0) {
    U_logmsg(0, 2, "Error generating RSA key\n");
    return nullptr;
  }
  return key;
}

// DSA parameters from the file, or new ones of the key length written to
// it. *code is 6 on a parameter-file failure.
EVP_PKEY *dsa_parameters(const std::string &file, int bits, int *code) {
  struct stat st{};
  // A file that exists is used or the call fails; it is not replaced by new parameters. In this
  // branch bits plays no part, so the parameters keep the size they were made with.
  if (::stat(file.c_str(), &st) == 0) {
    BioPtr in(ssl::BIO_new_file(file.c_str(), "r"));
    if (in == nullptr) {
      U_logmsg(0, 2, "Unable to load DSA parameter file\n");
      *code = 6;
      return nullptr;
    }
    EVP_PKEY *params = ssl::PEM_read_bio_Parameters(in.get(), nullptr);
    // The file may hold parameters of another key type, which could not produce a DSA key. Freeing
    // is harmless when nothing was read, as EVP_PKEY_free accepts null.
    if (params == nullptr || ssl::EVP_PKEY_get_base_id(params) != EVP_PKEY_DSA) {
      ssl::EVP_PKEY_free(params);
      U_logmsg(0, 2, "Unable to read DSA parameters\n");
      *code = 6;
      return nullptr;
    }
    return params;
  }
  PkeyCtxPtr ctx(ssl::EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr));
  EVP_PKEY *params = nullptr;
  if (ctx == nullptr || ssl::EVP_PKEY_paramgen_init(ctx.get()) <= 0 ||
      ssl::EVP_PKEY_CTX_set_dsa_paramgen_bits(ctx.get(), bits) <= 0 ||
      ssl::EVP_PKEY_paramgen(ctx.get(), &params) <= 0) {
    U_logmsg(0, 2, "Unable to generate DSA parameters\n");
    *code = 6;
    return nullptr;
  }
  BioPtr out(ssl::BIO_new_file(file.c_str(), "w"));
  if (out == nullptr) {
    U_logmsg(0, 2, "Unable to open DSA parameter file\n");
  } else if (ssl::PEM_write_bio_Parameters(out.get(), params) != 1) {
    U_logmsg(0, 2, "Unable to write DSA parameters\n");
    // Dropping the BIO makes a failed write look like a failed open, so the single test below
    // handles both cases.
    out.reset();
  }
  if (out == nullptr) {
    ssl::EVP_PKEY_free(params);
    *code = 6;
    return nullptr;
  }
  U_logmsg(0, 4, "new DSA parameter file %s created\n", file.c_str());
  return params;
}

// The parameters are only needed while the key is made and are released on return. On failure code
// holds 6 when the parameters were at fault and 1 when the key generation was.
EVP_PKEY *dsa_key(const std::string &param_file, int bits, int *code) {
  PkeyPtr params(dsa_parameters(param_file, bits, code));
  if (params == nullptr) return nullptr;
  PkeyCtxPtr ctx(ssl::EVP_PKEY_CTX_new(params.get(), nullptr));
  EVP_PKEY *key = nullptr;
  if (ctx == nullptr || ssl::EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      ssl::EVP_PKEY_keygen(ctx.get(), &key) <= 0) {
    U_logmsg(0, 2, "Error generating DSA key\n");
    *code = 1;
    return nullptr;
  }
  return key;
}

// Extension table: name, value, set.
struct Extension {
  const char *name;
  std::string value;
  bool set;
};

// Rows are written in this order, and only those marked as set. The two key identifiers start out
// set, so they appear in each written section unless the caller gives them another value.
std::array<Extension, 15> extension_table() {
  return {{{"subjectKeyIdentifier", "hash", true},
           {"authorityKeyIdentifier", "keyid,issuer:always", true},
           {"basicConstraints", "", false},
           {"subjectAltName", "", false},
           {"keyUsage", "", false},
           {"crlNumber", "", false},
           {"CRLReason", "", false},
           {"invalidityDate", "", false},
           {"deltaCRL", "", false},
           {"crlDistributionPoints", "", false},
           {"certificatePolicies", "", false},
           {"extendedKeyUsage", "", false},
           {"policyConstraints", "", false},
           {"targetInformation", "", false},
           {"privateKeyUsagePeriod", "", false}}};
}

std::string trim_left(const std::string &s) {
  const size_t i = s.find_first_not_of(" \t");
  return i == std::string::npos ? std::string() : s.substr(i);
}

std::string trim_right(const std::string &s) {
  // The index found is that of the last character to keep, hence the + 1: for "ab" followed by two
  // blanks it is 1 and two characters stay.
  const size_t i = s.find_last_not_of(" \t");
  return i == std::string::npos ? std::string() : s.substr(0, i + 1);
}

// The request file: PEM, else DER.
X509_REQ *read_request(const std::string &path) {
  BioPtr in(ssl::BIO_new_file(path.c_str(), "rb"));
  if (in == nullptr) return nullptr;
  X509_REQ *req = ssl::PEM_read_bio_X509_REQ(in.get(), nullptr, nullptr, nullptr);
  if (req != nullptr) return req;
  // The failed PEM attempt leaves errors in the queue and the file position moved. Both are reset,
  // else the DER reader would not start at the first byte.
  ssl::ERR_clear_error();
  ssl::BIO_reset(in.get());
  return ssl::d2i_X509_REQ_bio(in.get(), nullptr);
}

// The signing key file: encrypted PKCS#8, PEM or DER.
EVP_PKEY *read_signing_key(const std::string &path, const std::string &pass) {
  const int plen = static_cast<int>(pass.size());
  // The format is not known beforehand, so PEM is tried first and DER second. The log line comes
  // only when both fail, and the caller then gets null.
  EVP_PKEY *key = read_private_key(static_cast<int>(path.size()), path.c_str(), SCTX_FORMAT_PEM, SCTX_LOCATION_FILE,
                                   plen, pass.c_str());
  if (key == nullptr)
    key = read_private_key(static_cast<int>(path.size()), path.c_str(), SCTX_FORMAT_DER, SCTX_LOCATION_FILE, plen,
                           pass.c_str());
  if (key == nullptr) U_logmsg(0, 2, "failed to determine signing key %s algorithm\n", path.c_str());
  return key;
}

X509 *read_ca_cert(const std::string &path) {
  X509 *cert = read_certificate(static_cast<int>(path.size()), path.c_str(), SCTX_LOCATION_FILE, SCTX_FORMAT_PEM);
  if (cert == nullptr)
    cert = read_certificate(static_cast<int>(path.size()), path.c_str(), SCTX_LOCATION_FILE, SCTX_FORMAT_DER);
  return cert;
}

// Setting the top bit makes each serial exactly 64 bits long, from 2^63 to 2^64 - 1, so it cannot
// be zero. The number is written straight into the certificate's own serial field.
bool random_serial(X509 *cert) {
  BIGNUM *bn = ssl::BN_new();
  bool good = bn != nullptr && ssl::BN_rand(bn, kSerialBits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) == 1 &&
              ssl::BN_to_ASN1_INTEGER(bn, ssl::X509_get_serialNumber(cert)) != nullptr;
  ssl::BN_free(bn);
  return good;
}

// The extensions of the table's section added to the certificate.
bool add_extensions(X509 *cert, X509 *issuer, X509_REQ *req, BIO *section_text) {
  ConfPtr conf(ssl::NCONF_new(nullptr));
  long line = 0;
  if (conf == nullptr || ssl::NCONF_load_bio(conf.get(), section_text, &line) <= 0) return false;
  X509V3_CTX ctx;
  ssl::X509V3_set_ctx(&ctx, issuer, cert, req, nullptr, 0);
  ssl::X509V3_set_nconf(&ctx, conf.get());
  return ssl::X509V3_EXT_add_nconf(conf.get(), &ctx, kExtSection, cert) == 1;
}

bool write_certificate(X509 *cert, const std::string &path) {
  BioPtr out(ssl::BIO_new_file(path.c_str(), "w"));
  // The flush is part of the result because a file BIO buffers its output, and a write error may
  // show only at this point.
  return out != nullptr && ssl::PEM_write_bio_X509(out.get(), cert) == 1 && ssl::BIO_flush(out.get()) == 1;
}

} // namespace

extern "C" {

int certDays(int days) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const int y = local.tm_year;
  // tm_year counts from 1900, so 137 is the year 2037. On 1 January 2025 the year is 125 and the
  // limit is 12 * 365 - 0 + 3 + 382 = 4765 days, which ends on 18 January 2038, just before a
  // signed 32-bit time runs out. The term divided by 4 allows for leap days.
  const int limit = (137 - y) * 365 - local.tm_yday + (137 - y) / 4 + 382;
  if (days < 1) {
    U_logmsg(0, 2, "requested days (%d) is invalid, using %d instead\n", days, kDefaultDays);
    return kDefaultDays;
  }
  if (days > limit) {
    U_logmsg(0, 2, "requested days (%d) past limit, using %d instead\n", days, limit);
    return limit;
  }
  return days;
}

// Parses the caller's name=value items, separated by AM, into the table, fills gaps with defaults
// and writes the set rows as configuration lines. Nothing is written unless the whole text was
// accepted. Empty text is valid and gives the defaults alone; a self-signed certificate gets no
// rows at all.
int writeExtFile(BIO *file, int action, int length, const char *text) {
  if (action == kActionSelfSigned) return 0;
  auto table = extension_table();
  int result = 0;
  const std::string all = velmora::security::counted_text(length, text);
  size_t start = 0;
  while (start <= all.size() && !all.empty()) {
    size_t end = all.find(static_cast<char>(AM), start);
    if (end == std::string::npos) end = all.size();
    const std::string item = trim_left(all.substr(start, end - start));
    start = end + 1;
    if (!item.empty()) {
      // Only the first equals sign separates name from value, so later ones stay in the value.
      // Blanks around the name are removed but the value is kept as given: "keyUsage = a=b" gives
      // the name "keyUsage" and the value " a=b".
      const size_t eq = item.find('=');
      const std::string name = trim_right(item.substr(0, eq));
      const std::string value = eq == std::string::npos ? std::string() : item.substr(eq + 1);
      Extension *row = nullptr;
      for (auto &e : table)
        if (U_stricmp(e.name, name.c_str()) == 0) row = &e;
      // A line break inside a value would start a further line in the configuration text, so such
      // a value is refused. The scan goes on after a bad item, so that each one is logged before
      // the call fails.
      if (row == nullptr || value.empty() || value.find_first_of("\r\n") != std::string::npos) {
        U_logmsg(0, 6, "illegal or unsupported X509 extension: %s=%s\n", name.c_str(), value.c_str());
        result = -1;
      } else {
        // A repeated name replaces the earlier value. Names match without regard to case, but the
        // table's spelling is the one written.
        row->value = value;
        row->set = true;
      }
    }
    if (end == all.size()) break;
  }
  if (result != 0) return result;
  // Runs after the caller's items, and a row already set is left alone, so the caller's values win
  // over these. The second argument serves a CA certificate and the third an end-entity one.
  auto defaults = [&](const char *name, const char *ca, const char *leaf) {
    for (auto &e : table)
      if (std::strcmp(e.name, name) == 0 && !e.set) {
        e.value = action == kActionCa ? ca : leaf;
        e.set = true;
      }
  };
  defaults("basicConstraints", "CA:true", "CA:false");
  // OpenSSL reads "email:copy" as an order to take the e-mail addresses from the certificate's
  // subject name.
  defaults("subjectAltName", "email:copy", "email:copy");
  defaults("keyUsage", "cRLSign,keyCertSign", "nonRepudiation,digitalSignature,keyEncipherment");
  for (const auto &e : table)
    if (e.set && ssl::BIO_printf(file, "%s=%s\n", e.name, e.value.c_str()) <= 0) return -1;
  return 0;
}

// With output to strings the two STR arguments receive the results; with output to files they are
// inputs that hold the file names. Codes 2 to 5 reject arguments before anything is touched, 6 is
// a DSA parameter file, 7 the random seed, 8 the output and 1 the making or encrypting of the key.
int generateKeyPair(STR *private_key, STR *public_key, int format, int output_kind, int algorithm, int key_length,
                    int pass_length, const char *pass, int param_length, const char *param_file) {
  if (format != SCTX_FORMAT_PEM && format != SCTX_FORMAT_DER) return 2;
  if (algorithm != kAlgorithmRsa && algorithm != kAlgorithmDsa) return 3;
  if ((output_kind != kOutputStrings && output_kind != kOutputFiles) || key_length < kMinKeyBits ||
      key_length > kMaxKeyBits)
    return 4;
  if (pass_length <= 0 || pass == nullptr) return 5;
  ErrorQueueGuard queue;
  const std::string phrase = velmora::security::counted_text(pass_length, pass);
  std::string params = velmora::security::counted_text(param_length, param_file);
  if (params.empty()) params = kDefaultDsaParams;
  U_init_openssl();
  BioPtr prv, pub;
  if (output_kind == kOutputStrings) {
    prv.reset(ssl::BIO_new(ssl::BIO_s_mem()));
    pub.reset(ssl::BIO_new(ssl::BIO_s_mem()));
    if (prv == nullptr || pub == nullptr) {
      U_logmsg(0, 2, "Error create new memory BIO\n");
      return 8;
    }
  } else {
    const std::string prv_name(reinterpret_cast<const char *>(private_key->data),
                               static_cast<size_t>(private_key->length > 0 ? private_key->length : 0));
    const std::string pub_name(reinterpret_cast<const char *>(public_key->data),
                               static_cast<size_t>(public_key->length > 0 ? public_key->length : 0));
    // Opening with "wb" creates or empties the file, and this happens before the key exists. A
    // path that cannot be written is thus found before the slow generation starts.
    prv.reset(ssl::BIO_new_file(prv_name.c_str(), "wb"));
    if (prv == nullptr) {
      U_logmsg(0, 2, "Error create new prv BIO file %s\n", prv_name.c_str());
      return 8;
    }
    pub.reset(ssl::BIO_new_file(pub_name.c_str(), "wb"));
    if (pub == nullptr) {
      U_logmsg(0, 2, "Error create new pub BIO file %s\n", pub_name.c_str());
      return 8;
    }
  }
  // Only results in strings are cleared. In file mode the same arguments hold the caller's file
  // names and must stay as they are.
  auto fail = [&](int code) {
    if (output_kind == kOutputStrings) {
      clear_result(private_key);
      clear_result(public_key);
    }
    return code;
  };
  velmora::security::ensure_rand_file();
  const std::string seed = velmora::security::rand_process_file();
  // The seed must be loaded before any key is generated. The state is written back to the same
  // file at the end, after success only.
  if (seed.empty() || rand_load_state(seed.c_str(), nullptr, 1) != 1) {
    U_logmsg(0, 2, "Random number generator cannot be seeded properly\n");
    return fail(7);
  }
  // rsa_key reports no code of its own, so its failure keeps this 1; dsa_key overwrites it with 6
  // when the parameters fail.
  int code = 1;
  PkeyPtr key(algorithm == kAlgorithmRsa ? rsa_key(key_length) : dsa_key(params, key_length, &code));
  if (key == nullptr) return fail(code);
  const EVP_CIPHER *cipher = ssl::EVP_des_ede3_cbc();
  char *pw = const_cast<char *>(phrase.c_str());
  const int plen = static_cast<int>(phrase.size());
  // The pass phrase is handed over directly and the callback is null, so OpenSSL has no reason to
  // prompt for one at the terminal.
  const bool sealed =
      format == SCTX_FORMAT_PEM
          ? ssl::PEM_write_bio_PKCS8PrivateKey(prv.get(), key.get(), cipher, pw, plen, nullptr, nullptr) == 1
          : ssl::i2d_PKCS8PrivateKey_bio(prv.get(), key.get(), cipher, pw, plen, nullptr, nullptr) == 1;
  if (!sealed) {
    U_logmsg(0, 2, "Error encrypting key\n");
    return fail(1);
  }
  const bool written = (format == SCTX_FORMAT_PEM ? ssl::PEM_write_bio_PUBKEY(pub.get(), key.get()) == 1
                                                  : ssl::i2d_PUBKEY_bio(pub.get(), key.get()) == 1) &&
                       ssl::BIO_flush(prv.get()) == 1 && ssl::BIO_flush(pub.get()) == 1;
  if (!written) {
    U_logmsg(0, 2, "Error written key to BIO file\n");
    return fail(8);
  }
  if (output_kind == kOutputStrings) {
    set_result(private_key, prv.get());
    set_result(public_key, pub.get());
  }
  rand_write_state(seed.c_str(), nullptr);
  return 0;
}

// Codes 2 to 8 reject arguments, 1 and 5 tell whether a key that failed to load came from a file
// or from text, 9 is the output file and 99 a failure inside OpenSSL. Code 7 also covers a subject
// with an unusable field or with no fields. The output file is opened only after the request is
// signed.
int createCertReq(int key_length, const char *key_text, int key_format, int key_source, int algorithm, int digest,
                  int pass_length, const char *pass, int subject_length, const char *subject, int out_length,
                  const char *out, int out_format) {
  if ((key_format != SCTX_FORMAT_PEM && key_format != SCTX_FORMAT_DER) ||
      (out_format != SCTX_FORMAT_PEM && out_format != SCTX_FORMAT_DER))
    return 2;
  if (key_source != kSourceText && key_source != kSourceFile) return 3;
  if (algorithm != kAlgorithmRsa && algorithm != kAlgorithmDsa) return 4;
  if (key_length <= 0 || key_text == nullptr) return 5;
  if (key_format == SCTX_FORMAT_PEM && pass_length <= 0) return 6;
  if (subject_length <= 0 || subject == nullptr) return 7;
  if (digest != kDigestMd5 && digest != kDigestSha1) return 8;
  ErrorQueueGuard queue;
  U_init_openssl();
  // DSA requests use SHA-1 whichever digest was asked for, though the digest argument must still
  // be one of the two known values.
  const EVP_MD *md = algorithm == kAlgorithmDsa ? ssl::EVP_sha1()
                                                : (digest == kDigestMd5 ? ssl::EVP_md5() : ssl::EVP_sha1());
  PkeyPtr key(read_private_key(key_length, key_text, key_format,
                               key_source == kSourceFile ? SCTX_LOCATION_FILE : SCTX_LOCATION_DATA, pass_length, pass));
  if (key == nullptr) {
    U_logmsg(0, 2, "Unable to load Private key\n");
    return key_source == kSourceFile ? 1 : 5;
  }
  ReqPtr req(ssl::X509_REQ_new());
  if (req == nullptr) {
    U_logmsg(0, 2, "Error initializing x509 request\n");
    return 99;
  }
  // Version numbers are stored one lower than they are called, so 0 is version 1 of a certificate
  // request.
  if (ssl::X509_REQ_set_version(req.get(), 0) != 1) {
    U_logmsg(0, 2, "Error setup req version number\n");
    return 99;
  }
  // This pointer leads into the request itself, so entries added to it need no later call to set
  // the name, and it must not be freed.
  X509_NAME *name = ssl::X509_REQ_get_subject_name(req.get());
  const std::string fields = velmora::security::counted_text(subject_length, subject);
  int added = 0;
  size_t start = 0;
  while (start < fields.size()) {
    size_t end = fields.find(static_cast<char>(AM), start);
    if (end == std::string::npos) end = fields.size();
    std::string field = fields.substr(start, end - start);
    start = end + 1;
    // Only the text before the first VM counts. Without a VM the search gives npos, and substr
    // then keeps the whole field.
    field = field.substr(0, field.find(static_cast<char>(VM)));
    if (field.empty()) continue;
    const size_t eq = field.find('=');
    std::string n = field.substr(0, eq);
    const std::string v = eq == std::string::npos ? std::string() : field.substr(eq + 1);
    // OpenSSL knows this attribute as emailAddress, so the two short spellings are translated.
    // Other names go to it unchanged.
    if (n == "Email" || n == "email") n = "emailAddress";
    // The length -1 lets OpenSSL measure the text. The position -1 with set 0 appends each entry
    // as a separate part, so the subject keeps the order of the caller's fields.
    if (ssl::X509_NAME_add_entry_by_txt(name, n.c_str(), MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char *>(v.c_str()), -1, -1, 0) != 1) {
      U_logmsg(0, 2, "Invalid distinguished name/value: %s %s\n", n.c_str(), v.c_str());
      return 7;
    }
    ++added;
  }
  if (added == 0) {
    U_logmsg(0, 2, "Empty subject data\n");
    return 7;
  }
  if (ssl::X509_REQ_set_pubkey(req.get(), key.get()) != 1 ||
      ssl::X509_REQ_sign(req.get(), key.get(), md) <= 0) {
    U_logmsg(0, 2, "Error signing cert req\n");
    return 99;
  }
  EVP_PKEY *back = ssl::X509_REQ_get0_pubkey(req.get());
  if (back == nullptr) {
    U_logmsg(0, 2, "Error obtain public key from req\n");
    return 99;
  }
  if (ssl::X509_REQ_verify(req.get(), back) < 0) {
    U_logmsg(0, 2, "Error verifying req\n");
    return 99;
  }
  const std::string path = velmora::security::counted_text(out_length, out);
  BioPtr file(ssl::BIO_new_file(path.c_str(), out_format == SCTX_FORMAT_PEM ? "w" : "wb"));
  if (file == nullptr) {
    U_logmsg(0, 2, "Error creating output file\n");
    return 9;
  }
  const bool written = out_format == SCTX_FORMAT_PEM ? ssl::PEM_write_bio_X509_REQ(file.get(), req.get()) == 1
                                                     : ssl::i2d_X509_REQ_bio(file.get(), req.get()) == 1;
  if (!written || ssl::BIO_flush(file.get()) != 1) {
    U_logmsg(0, 2, "Error writing cert req file\n");
    return 9;
  }
  return 0;
}

// Codes 1 to 3 name a missing request, key or CA file; an unknown action and each later failure
// give 4. The output file is written last, so a failure in an earlier step leaves an existing file
// there untouched.
int createCert(int action, int req_length, const char *req_file, int key_length, const char *key_file,
               int pass_length, const char *pass, int ca_length, const char *ca_file, int days, int ext_length,
               const char *extensions, int out_length, const char *out_file) {
  if (req_length <= 0 || req_file == nullptr) return 1;
  if (key_length <= 0 || key_file == nullptr) return 2;
  if ((action == kActionCa || action == kActionEndEntity) && (ca_length <= 0 || ca_file == nullptr)) return 3;
  if (action != kActionSelfSigned && action != kActionCa && action != kActionEndEntity) return 4;
  ErrorQueueGuard queue;
  U_init_openssl();
  const int valid_days = certDays(days);
  BioPtr section(ssl::BIO_new(ssl::BIO_s_mem()));
  if (section == nullptr) return 4;
  // The heading must come before the rows of writeExtFile, because add_extensions looks the
  // extensions up under this section name.
  ssl::BIO_printf(section.get(), "[ %s ]\n", kExtSection);
  if (action != kActionSelfSigned && writeExtFile(section.get(), action, ext_length, extensions) != 0) {
    U_logmsg(0, 2, "error processing X.509 extensions\n");
    return 4;
  }
  const std::string key_path = velmora::security::counted_text(key_length, key_file);
  PkeyPtr key(read_signing_key(key_path, velmora::security::counted_text(pass_length, pass)));
  if (key == nullptr) return 4;
  const std::string req_path = velmora::security::counted_text(req_length, req_file);
  ReqPtr req(read_request(req_path));
  EVP_PKEY *subject_key = req != nullptr ? ssl::X509_REQ_get0_pubkey(req.get()) : nullptr;
  // The request must be signed by the private key that belongs to the public key inside it. This
  // shows that the requester holds that key, and only the result 1 counts as verified.
  if (subject_key == nullptr || ssl::X509_REQ_verify(req.get(), subject_key) != 1) {
    U_logmsg(0, 2, "error reading request %s\n", req_path.c_str());
    return 4;
  }
  X509Ptr ca;
  if (action != kActionSelfSigned) {
    ca.reset(read_ca_cert(velmora::security::counted_text(ca_length, ca_file)));
    // The signing key must belong to the CA certificate, else the new certificate would name an
    // issuer whose public key cannot verify its signature.
    if (ca == nullptr || ssl::X509_check_private_key(ca.get(), key.get()) != 1) {
      U_logmsg(0, 2, "error loading CA certificate %.*s\n", ca_length, ca_file);
      return 4;
    }
  }
  X509Ptr cert(ssl::X509_new());
  // The steps run in order and stop at the first failure. A self-signed certificate is version 1,
  // since it has no extensions, takes the request's subject as issuer too and carries the signing
  // key's public half. The others are version 3, take the issuer from the CA's subject and carry
  // the request's key. Validity runs from now for valid_days days.
  const bool built =
      cert != nullptr &&
      ssl::X509_set_version(cert.get(), action == kActionSelfSigned ? X509_VERSION_1 : X509_VERSION_3) == 1 &&
      random_serial(cert.get()) &&
      ssl::X509_set_subject_name(cert.get(), ssl::X509_REQ_get_subject_name(req.get())) == 1 &&
      ssl::X509_set_issuer_name(cert.get(), ca != nullptr ? ssl::X509_get_subject_name(ca.get())
                                                          : ssl::X509_REQ_get_subject_name(req.get())) == 1 &&
      ssl::X509_gmtime_adj(ssl::X509_getm_notBefore(cert.get()), 0) != nullptr &&
      ssl::X509_time_adj_ex(ssl::X509_getm_notAfter(cert.get()), valid_days, 0, nullptr) != nullptr &&
      ssl::X509_set_pubkey(cert.get(), action == kActionSelfSigned ? key.get() : subject_key) == 1;
  if (!built) {
    U_logmsg(0, 2, "error building certificate\n");
    return 4;
  }
  if (action != kActionSelfSigned &&
      !add_extensions(cert.get(), ca != nullptr ? ca.get() : cert.get(), req.get(), section.get())) {
    U_logmsg(0, 2, "error processing X.509 extensions\n");
    return 4;
  }
  // Signing comes after the extensions because the signature covers them and all the fields set
  // above; a later change would make it invalid.
  if (ssl::X509_sign(cert.get(), key.get(), ssl::EVP_sha256()) <= 0) {
    U_logmsg(0, 2, "error signing certificate\n");
    return 4;
  }
  const std::string out_path = velmora::security::counted_text(out_length, out_file);
  if (!write_certificate(cert.get(), out_path)) {
    U_logmsg(0, 2, "error writing certificate %s\n", out_path.c_str());
    return 4;
  }
  return 0;
}

} // extern "C"
