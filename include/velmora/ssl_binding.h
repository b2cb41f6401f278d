// The run-time binding of the SSL and crypto libraries.
//
// The engine and the RPC library never link OpenSSL: every OpenSSL routine
// they call is reached through a binding entry of the same name in
// velmora::ssl, with the same parameters and result. A binding entry binds its
// routine on first use (the library is opened by dlopen, the routine found
// by dlsym) and keeps the address for the life of the process. When the
// library or the routine cannot be found, the binding entry logs why and returns its
// fixed failure value without calling anything: -1, 0 (a null pointer),
// nothing, or an empty text for the routines that return text. A failed
// binding is not remembered: the next call tries again (and logs again).
//
// Call the binding entries qualified (ssl::SSL_read), so that argument-dependent
// look-up never finds OpenSSL's own declarations. Routines that OpenSSL 3
// no longer offers under their old name are binding entries over their OpenSSL 3
// equivalent; the few without one bind their old name, fail and answer the
// failure value.
#ifndef VELMORA_SSL_BINDING_H
#define VELMORA_SSL_BINDING_H

#include <openssl/bn.h>
#include <openssl/conf.h>
#include <openssl/dh.h>
#include <openssl/dsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <type_traits>

namespace velmora::ssl {

enum class Library { crypto, ssl };
// What a binding entry returns when its routine cannot be bound.
enum class Fail { minus_one, zero, none, empty_text };

// Library file names, and the text that the binding messages show. The
// environment variables VELMORA_CRYPTO_LIBRARY and VELMORA_SSL_LIBRARY
// name other files (a missing file makes the library missing).
inline constexpr const char *kCryptoLibrary = "libcrypto.so.3";
inline constexpr const char *kSslLibrary = "libssl.so.3";

// Where the binding messages go: one formatted line each, at level 2. The
// engine sends them to its protocol log, the RPC library to its debug log;
// without a hook they are dropped.
using LogHook = void (*)(int level, const char *line);
void set_log_hook(LogHook hook);

// The address of a routine of the crypto library, or null (logged).
void *bind_crypto_function(const char *name);
// The address of a routine of the SSL library, or null (logged); the
// crypto library is loaded first.
void *bind_ssl_function(const char *name);

// Whether a library is loaded (for tests and start-up reports).
bool library_loaded(Library library);

// A routine name as a template argument.
template <std::size_t N> struct Name {
  char text[N];
  constexpr Name(const char (&s)[N]) {
    for (std::size_t i = 0; i < N; ++i)
      text[i] = s[i];
  }
};

char *empty_text();

template <typename R, Fail F> R failure_value() {
  if constexpr (std::is_void_v<R>)
    return;
  else if constexpr (F == Fail::empty_text)
    return empty_text();
  else if constexpr (F == Fail::minus_one && !std::is_pointer_v<R>)
    return static_cast<R>(-1);
  else
    return R{};
}

template <Library L, Name N, Fail F, typename Sig> struct BoundEntry;
template <Library L, Name N, Fail F, typename R, typename... A> struct BoundEntry<L, N, F, R(A...)> {
  using Fn = R (*)(A...);
  static inline std::atomic<void *> cache{nullptr};
  static R call(A... a) {
    void *p = cache.load(std::memory_order_acquire);
    if (p == nullptr) {
      p = L == Library::crypto ? bind_crypto_function(N.text) : bind_ssl_function(N.text);
      cache.store(p, std::memory_order_release);
      if (p == nullptr) return failure_value<R, F>();
    }
    return reinterpret_cast<Fn>(p)(a...);
  }
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// A binding entry over the routine of the same name.
#define VELMORA_SSL_ENTRY(lib, fail, name)                                                                       \
  inline constexpr auto &name = BoundEntry<Library::lib, #name, Fail::fail, decltype(::name)>::call;
// A binding entry named `name` over the OpenSSL 3 routine `now`, of the same form.
#define VELMORA_SSL_RENAMED(lib, fail, name, now)                                                               \
  inline constexpr auto &name = BoundEntry<Library::lib, #now, Fail::fail, decltype(::now)>::call;
// A binding entry over a routine that OpenSSL 3 no longer has, with its old form.
#define VELMORA_SSL_OLD(lib, fail, name, form) inline constexpr auto &name = BoundEntry<Library::lib, #name, Fail::fail, form>::call;

VELMORA_SSL_ENTRY(ssl, minus_one, SSL_get_error)
VELMORA_SSL_ENTRY(ssl, minus_one, SSL_read)
VELMORA_SSL_ENTRY(ssl, minus_one, SSL_write)
VELMORA_SSL_ENTRY(ssl, minus_one, SSL_pending)
VELMORA_SSL_ENTRY(ssl, zero, SSL_has_pending)
VELMORA_SSL_ENTRY(ssl, minus_one, SSL_set_session_id_context)
VELMORA_SSL_ENTRY(ssl, minus_one, SSL_CTX_set_cipher_list)
VELMORA_SSL_ENTRY(ssl, minus_one, SSL_shutdown)
VELMORA_SSL_ENTRY(ssl, minus_one, SSL_connect)
VELMORA_SSL_ENTRY(ssl, minus_one, SSL_set_session)
VELMORA_SSL_ENTRY(ssl, minus_one, SSL_accept)
VELMORA_SSL_ENTRY(ssl, minus_one, SSL_CTX_set_session_id_context)
VELMORA_SSL_ENTRY(ssl, minus_one, SSL_set_ex_data)
VELMORA_SSL_ENTRY(ssl, minus_one, SSL_CTX_use_PrivateKey)
VELMORA_SSL_ENTRY(ssl, minus_one, SSL_CTX_use_certificate_file)
VELMORA_SSL_ENTRY(ssl, minus_one, SSL_CTX_ctrl)
VELMORA_SSL_ENTRY(ssl, minus_one, SSL_get_verify_result)
VELMORA_SSL_ENTRY(ssl, minus_one, SSL_CIPHER_get_bits)
VELMORA_SSL_ENTRY(ssl, zero, SSL_CTX_new)
VELMORA_SSL_ENTRY(ssl, zero, SSL_get_session)
VELMORA_SSL_ENTRY(ssl, zero, SSL_get1_session)
VELMORA_SSL_ENTRY(ssl, zero, SSL_new)
VELMORA_SSL_ENTRY(ssl, zero, SSL_get_current_cipher)
VELMORA_SSL_ENTRY(ssl, zero, SSL_get_ex_data)
VELMORA_SSL_ENTRY(ssl, zero, TLSv1_server_method)
VELMORA_SSL_ENTRY(ssl, zero, TLSv1_client_method)
VELMORA_SSL_ENTRY(ssl, zero, SSL_CTX_use_certificate)
VELMORA_SSL_ENTRY(ssl, none, SSL_set_shutdown)
VELMORA_SSL_ENTRY(ssl, none, SSL_free)
VELMORA_SSL_ENTRY(ssl, none, SSL_CTX_free)
VELMORA_SSL_ENTRY(ssl, none, SSL_set_bio)
VELMORA_SSL_ENTRY(ssl, none, SSL_CTX_set_quiet_shutdown)
VELMORA_SSL_ENTRY(ssl, none, SSL_CTX_set_verify_depth)
VELMORA_SSL_ENTRY(ssl, none, SSL_CTX_set_tmp_dh_callback)
VELMORA_SSL_ENTRY(ssl, none, SSL_CTX_set_verify)
VELMORA_SSL_ENTRY(ssl, none, SSL_SESSION_free)
VELMORA_SSL_ENTRY(ssl, empty_text, SSL_alert_type_string_long)
VELMORA_SSL_ENTRY(ssl, empty_text, SSL_alert_desc_string_long)
VELMORA_SSL_ENTRY(ssl, empty_text, SSL_state_string_long)
VELMORA_SSL_ENTRY(ssl, empty_text, SSL_CIPHER_get_name)
VELMORA_SSL_ENTRY(crypto, minus_one, BIO_ctrl)
VELMORA_SSL_ENTRY(crypto, minus_one, i2d_PKCS8_bio)
VELMORA_SSL_ENTRY(crypto, minus_one, BIO_free)
VELMORA_SSL_ENTRY(crypto, minus_one, X509_check_private_key)
VELMORA_SSL_ENTRY(crypto, minus_one, i2d_DSA_PUBKEY_bio)
VELMORA_SSL_ENTRY(crypto, minus_one, DSA_generate_key)
VELMORA_SSL_ENTRY(crypto, minus_one, EVP_PKEY_assign)
VELMORA_SSL_ENTRY(crypto, minus_one, BIO_write)
VELMORA_SSL_ENTRY(crypto, minus_one, RAND_bytes)
VELMORA_SSL_ENTRY(crypto, minus_one, BIO_read)
VELMORA_SSL_ENTRY(crypto, minus_one, EVP_BytesToKey)
VELMORA_SSL_ENTRY(crypto, minus_one, RAND_pseudo_bytes)
VELMORA_SSL_ENTRY(crypto, minus_one, EVP_VerifyFinal)
VELMORA_SSL_ENTRY(crypto, minus_one, EVP_SignFinal)
VELMORA_SSL_ENTRY(crypto, minus_one, BIO_gets)
VELMORA_SSL_ENTRY(crypto, minus_one, RAND_load_file)
VELMORA_SSL_ENTRY(crypto, minus_one, X509_LOOKUP_ctrl)
VELMORA_SSL_ENTRY(crypto, minus_one, X509_NAME_get_text_by_NID)
VELMORA_SSL_ENTRY(crypto, minus_one, X509_STORE_CTX_get_error_depth)
VELMORA_SSL_ENTRY(crypto, minus_one, X509_STORE_CTX_get_error)
VELMORA_SSL_ENTRY(crypto, minus_one, ASN1_INTEGER_cmp)
VELMORA_SSL_ENTRY(crypto, minus_one, X509_cmp_current_time)
VELMORA_SSL_ENTRY(crypto, minus_one, X509_CRL_verify)
VELMORA_SSL_ENTRY(crypto, minus_one, ASN1_UTCTIME_print)
VELMORA_SSL_ENTRY(crypto, minus_one, MD5_Final)
VELMORA_SSL_ENTRY(crypto, minus_one, MD5_Update)
VELMORA_SSL_ENTRY(crypto, minus_one, MD5_Init)
VELMORA_SSL_ENTRY(crypto, minus_one, RAND_status)
VELMORA_SSL_ENTRY(crypto, minus_one, RAND_write_file)
VELMORA_SSL_ENTRY(crypto, minus_one, i2d_X509_REQ_bio)
VELMORA_SSL_ENTRY(crypto, minus_one, X509_REQ_verify)
VELMORA_SSL_ENTRY(crypto, minus_one, X509_REQ_sign)
VELMORA_SSL_ENTRY(crypto, minus_one, X509_REQ_set_pubkey)
VELMORA_SSL_ENTRY(crypto, minus_one, X509_NAME_add_entry_by_txt)
VELMORA_SSL_ENTRY(crypto, minus_one, X509_REQ_set_version)
VELMORA_SSL_ENTRY(crypto, minus_one, i2d_RSA_PUBKEY_bio)
VELMORA_SSL_ENTRY(crypto, minus_one, CRYPTO_set_mem_functions)
VELMORA_SSL_ENTRY(crypto, minus_one, ASN1_INTEGER_get)
VELMORA_SSL_ENTRY(crypto, minus_one, X509_STORE_CTX_init)
VELMORA_SSL_ENTRY(crypto, minus_one, PEM_write_bio_DSAparams)
VELMORA_SSL_ENTRY(crypto, minus_one, PEM_write_bio_X509_REQ)
VELMORA_SSL_ENTRY(crypto, minus_one, PEM_write_bio_DSA_PUBKEY)
VELMORA_SSL_ENTRY(crypto, minus_one, PEM_write_bio_RSA_PUBKEY)
VELMORA_SSL_ENTRY(crypto, minus_one, PEM_write_bio_PKCS8)
VELMORA_SSL_ENTRY(crypto, minus_one, BIO_vprintf)
VELMORA_SSL_ENTRY(crypto, minus_one, X509_get_ext_count)
VELMORA_SSL_ENTRY(crypto, minus_one, OBJ_obj2nid)
VELMORA_SSL_ENTRY(crypto, zero, BIO_new_mem_buf)
VELMORA_SSL_ENTRY(crypto, zero, CRYPTO_malloc)
VELMORA_SSL_ENTRY(crypto, zero, PKCS8_encrypt)
VELMORA_SSL_ENTRY(crypto, zero, EVP_des_ede3_cbc)
VELMORA_SSL_ENTRY(crypto, zero, EVP_PKCS82PKEY)
VELMORA_SSL_ENTRY(crypto, zero, d2i_PKCS8_PRIV_KEY_INFO)
VELMORA_SSL_ENTRY(crypto, zero, d2i_PKCS8_bio)
VELMORA_SSL_ENTRY(crypto, zero, BIO_new_file)
VELMORA_SSL_ENTRY(crypto, zero, d2i_X509_bio)
VELMORA_SSL_ENTRY(crypto, zero, BIO_new)
VELMORA_SSL_ENTRY(crypto, zero, BIO_s_file)
VELMORA_SSL_ENTRY(crypto, zero, EVP_PKEY_new)
VELMORA_SSL_ENTRY(crypto, zero, BIO_push)
VELMORA_SSL_ENTRY(crypto, zero, BIO_f_base64)
VELMORA_SSL_ENTRY(crypto, zero, BIO_f_cipher)
VELMORA_SSL_ENTRY(crypto, zero, EVP_md5)
VELMORA_SSL_ENTRY(crypto, zero, EVP_get_cipherbyname)
VELMORA_SSL_ENTRY(crypto, zero, X509_get_pubkey)
VELMORA_SSL_ENTRY(crypto, zero, d2i_DSA_PUBKEY_bio)
VELMORA_SSL_ENTRY(crypto, zero, d2i_RSA_PUBKEY_bio)
VELMORA_SSL_ENTRY(crypto, zero, BIO_f_md)
VELMORA_SSL_ENTRY(crypto, zero, EVP_get_digestbyname)
VELMORA_SSL_ENTRY(crypto, zero, d2i_PKCS12_bio)
VELMORA_SSL_ENTRY(crypto, zero, BIO_new_socket)
VELMORA_SSL_ENTRY(crypto, zero, X509_LOOKUP_hash_dir)
VELMORA_SSL_ENTRY(crypto, zero, X509_STORE_add_lookup)
VELMORA_SSL_ENTRY(crypto, zero, X509_LOOKUP_file)
VELMORA_SSL_ENTRY(crypto, zero, X509_get_subject_name)
VELMORA_SSL_ENTRY(crypto, zero, X509_get_issuer_name)
VELMORA_SSL_ENTRY(crypto, zero, X509_STORE_CTX_get_current_cert)
VELMORA_SSL_ENTRY(crypto, zero, X509_STORE_CTX_get_ex_data)
VELMORA_SSL_ENTRY(crypto, zero, BN_bin2bn)
VELMORA_SSL_ENTRY(crypto, zero, DH_new)
VELMORA_SSL_ENTRY(crypto, zero, X509_get_serialNumber)
VELMORA_SSL_ENTRY(crypto, zero, BIO_s_mem)
VELMORA_SSL_ENTRY(crypto, zero, X509_STORE_new)
VELMORA_SSL_ENTRY(crypto, zero, RAND_file_name)
VELMORA_SSL_ENTRY(crypto, zero, X509_REQ_get_pubkey)
VELMORA_SSL_ENTRY(crypto, zero, X509_REQ_new)
VELMORA_SSL_ENTRY(crypto, zero, EVP_sha1)
VELMORA_SSL_ENTRY(crypto, zero, DSA_generate_parameters)
VELMORA_SSL_ENTRY(crypto, zero, RSA_generate_key)
VELMORA_SSL_ENTRY(crypto, zero, PKCS12_parse)
VELMORA_SSL_ENTRY(crypto, zero, PEM_read_bio_PKCS8)
VELMORA_SSL_ENTRY(crypto, zero, PEM_read_bio_X509)
VELMORA_SSL_ENTRY(crypto, zero, PEM_read_bio_DSAparams)
VELMORA_SSL_ENTRY(crypto, zero, PEM_read_bio_DSA_PUBKEY)
VELMORA_SSL_ENTRY(crypto, zero, PEM_read_bio_RSA_PUBKEY)
VELMORA_SSL_ENTRY(crypto, zero, PEM_read_bio_X509_AUX)
VELMORA_SSL_ENTRY(crypto, zero, PEM_read_bio_DHparams)
VELMORA_SSL_ENTRY(crypto, zero, X509V3_EXT_get)
VELMORA_SSL_ENTRY(crypto, zero, X509_EXTENSION_get_object)
VELMORA_SSL_ENTRY(crypto, zero, X509_get_ext)
VELMORA_SSL_ENTRY(crypto, zero, OBJ_nid2sn)
VELMORA_SSL_ENTRY(crypto, zero, X509_STORE_add_cert)
VELMORA_SSL_ENTRY(crypto, zero, ERR_peek_error)
VELMORA_SSL_ENTRY(crypto, zero, PKCS8_decrypt)
VELMORA_SSL_ENTRY(crypto, zero, ASN1_item_d2i)
VELMORA_SSL_ENTRY(crypto, zero, EVP_EncryptInit_ex)
VELMORA_SSL_ENTRY(crypto, zero, EVP_EncryptInit)
VELMORA_SSL_ENTRY(crypto, zero, EVP_EncryptUpdate)
VELMORA_SSL_ENTRY(crypto, zero, EVP_EncryptFinal_ex)
VELMORA_SSL_ENTRY(crypto, zero, EVP_DecryptInit_ex)
VELMORA_SSL_ENTRY(crypto, zero, EVP_DecryptInit)
VELMORA_SSL_ENTRY(crypto, zero, EVP_DecryptUpdate)
VELMORA_SSL_ENTRY(crypto, zero, EVP_DecryptFinal_ex)
VELMORA_SSL_ENTRY(crypto, zero, EVP_DigestInit_ex)
VELMORA_SSL_ENTRY(crypto, zero, EVP_DigestUpdate)
VELMORA_SSL_ENTRY(crypto, zero, EVP_DigestFinal_ex)
VELMORA_SSL_ENTRY(crypto, zero, i2d_X509_bio)
VELMORA_SSL_ENTRY(crypto, zero, i2d_PrivateKey)
VELMORA_SSL_ENTRY(crypto, none, X509_STORE_free)
VELMORA_SSL_ENTRY(crypto, none, EVP_PKEY_free)
VELMORA_SSL_ENTRY(crypto, none, X509_SIG_free)
VELMORA_SSL_ENTRY(crypto, none, PKCS8_PRIV_KEY_INFO_free)
VELMORA_SSL_ENTRY(crypto, none, BIO_free_all)
VELMORA_SSL_ENTRY(crypto, none, X509_free)
VELMORA_SSL_ENTRY(crypto, none, ERR_print_errors)
VELMORA_SSL_ENTRY(crypto, none, BIO_set_cipher)
VELMORA_SSL_ENTRY(crypto, none, PKCS12_free)
VELMORA_SSL_ENTRY(crypto, none, X509_STORE_CTX_set_error)
VELMORA_SSL_ENTRY(crypto, none, X509_STORE_CTX_cleanup)
VELMORA_SSL_ENTRY(crypto, none, X509_REQ_free)
VELMORA_SSL_ENTRY(crypto, none, CRYPTO_free)
VELMORA_SSL_ENTRY(crypto, none, ERR_clear_error)
VELMORA_SSL_ENTRY(crypto, none, ASN1_item_free)
VELMORA_SSL_ENTRY(crypto, none, X509V3_conf_free)
VELMORA_SSL_ENTRY(crypto, empty_text, X509_verify_cert_error_string)
VELMORA_SSL_ENTRY(crypto, empty_text, X509_NAME_oneline)

// Routines of OpenSSL 3 that the security layer calls beyond the list
// above, each with the failure value its callers take for the routine's
// own failure: a null object, 0 from a status or a size, -1 where the
// routine itself answers a negative error, an empty text for a text.
VELMORA_SSL_ENTRY(ssl, zero, SSL_CTX_get_cert_store)
VELMORA_SSL_ENTRY(ssl, zero, SSL_CTX_set_default_verify_paths)
VELMORA_SSL_ENTRY(ssl, none, SSL_CTX_sess_set_new_cb)
VELMORA_SSL_ENTRY(ssl, none, SSL_CTX_set_info_callback)
VELMORA_SSL_ENTRY(ssl, zero, SSL_CTX_set_options)
VELMORA_SSL_ENTRY(ssl, zero, SSL_CTX_up_ref)
VELMORA_SSL_ENTRY(ssl, zero, SSL_SESSION_get_id)
VELMORA_SSL_ENTRY(ssl, zero, SSL_SESSION_get_time)
VELMORA_SSL_ENTRY(ssl, zero, SSL_SESSION_get_timeout)
VELMORA_SSL_ENTRY(ssl, zero, SSL_SESSION_is_resumable)
VELMORA_SSL_ENTRY(ssl, zero, SSL_SESSION_up_ref)
VELMORA_SSL_ENTRY(ssl, minus_one, SSL_get_ex_data_X509_STORE_CTX_idx)
VELMORA_SSL_ENTRY(ssl, zero, SSL_version)
VELMORA_SSL_ENTRY(ssl, empty_text, SSL_get_version)
VELMORA_SSL_ENTRY(ssl, zero, TLS_client_method)
VELMORA_SSL_ENTRY(ssl, zero, TLS_server_method)
VELMORA_SSL_ENTRY(crypto, none, ASN1_BIT_STRING_free)
VELMORA_SSL_ENTRY(crypto, zero, ASN1_STRING_get0_data)
VELMORA_SSL_ENTRY(crypto, zero, ASN1_STRING_length)
VELMORA_SSL_ENTRY(crypto, zero, ASN1_TIME_print)
VELMORA_SSL_ENTRY(crypto, none, BIO_set_flags)
VELMORA_SSL_ENTRY(crypto, none, BN_free)
VELMORA_SSL_ENTRY(crypto, zero, BN_new)
VELMORA_SSL_ENTRY(crypto, zero, BN_rand)
VELMORA_SSL_ENTRY(crypto, zero, BN_to_ASN1_INTEGER)
VELMORA_SSL_ENTRY(crypto, none, CRYPTO_clear_free)
VELMORA_SSL_ENTRY(crypto, none, ERR_print_errors_cb)
VELMORA_SSL_ENTRY(crypto, none, EVP_CIPHER_CTX_free)
VELMORA_SSL_ENTRY(crypto, zero, EVP_CIPHER_CTX_new)
VELMORA_SSL_ENTRY(crypto, zero, EVP_CIPHER_get_iv_length)
VELMORA_SSL_ENTRY(crypto, zero, EVP_CIPHER_get_key_length)
VELMORA_SSL_ENTRY(crypto, zero, EVP_CipherFinal_ex)
VELMORA_SSL_ENTRY(crypto, zero, EVP_CipherInit_ex)
VELMORA_SSL_ENTRY(crypto, zero, EVP_CipherUpdate)
VELMORA_SSL_ENTRY(crypto, minus_one, EVP_DecodeBlock)
VELMORA_SSL_ENTRY(crypto, zero, EVP_EncodeBlock)
VELMORA_SSL_ENTRY(crypto, none, EVP_MD_CTX_free)
VELMORA_SSL_ENTRY(crypto, zero, EVP_MD_CTX_new)
VELMORA_SSL_ENTRY(crypto, zero, EVP_MD_fetch)
VELMORA_SSL_ENTRY(crypto, none, EVP_PKEY_CTX_free)
VELMORA_SSL_ENTRY(crypto, zero, EVP_PKEY_CTX_new)
VELMORA_SSL_ENTRY(crypto, zero, EVP_PKEY_CTX_new_from_name)
VELMORA_SSL_ENTRY(crypto, zero, EVP_PKEY_CTX_set_dsa_paramgen_bits)
VELMORA_SSL_ENTRY(crypto, zero, EVP_PKEY_CTX_set_rsa_keygen_bits)
VELMORA_SSL_ENTRY(crypto, zero, EVP_PKEY_get_base_id)
VELMORA_SSL_ENTRY(crypto, zero, EVP_PKEY_get_size)
VELMORA_SSL_ENTRY(crypto, zero, EVP_PKEY_keygen)
VELMORA_SSL_ENTRY(crypto, zero, EVP_PKEY_keygen_init)
VELMORA_SSL_ENTRY(crypto, zero, EVP_PKEY_paramgen)
VELMORA_SSL_ENTRY(crypto, zero, EVP_PKEY_paramgen_init)
VELMORA_SSL_ENTRY(crypto, zero, EVP_sha256)
VELMORA_SSL_ENTRY(crypto, none, GENERAL_NAMES_free)
VELMORA_SSL_ENTRY(crypto, none, NCONF_free)
VELMORA_SSL_ENTRY(crypto, zero, NCONF_load_bio)
VELMORA_SSL_ENTRY(crypto, zero, NCONF_new)
VELMORA_SSL_ENTRY(crypto, minus_one, OPENSSL_sk_num)
VELMORA_SSL_ENTRY(crypto, none, OPENSSL_sk_pop_free)
VELMORA_SSL_ENTRY(crypto, zero, OPENSSL_sk_shift)
VELMORA_SSL_ENTRY(crypto, zero, OPENSSL_sk_value)
VELMORA_SSL_ENTRY(crypto, zero, PEM_read_bio_PUBKEY)
VELMORA_SSL_ENTRY(crypto, zero, PEM_read_bio_Parameters)
VELMORA_SSL_ENTRY(crypto, zero, PEM_read_bio_X509_REQ)
VELMORA_SSL_ENTRY(crypto, zero, PEM_write_bio_PKCS8PrivateKey)
VELMORA_SSL_ENTRY(crypto, zero, PEM_write_bio_PUBKEY)
VELMORA_SSL_ENTRY(crypto, zero, PEM_write_bio_Parameters)
VELMORA_SSL_ENTRY(crypto, zero, PEM_write_bio_X509)
VELMORA_SSL_ENTRY(crypto, zero, X509V3_EXT_add_nconf)
VELMORA_SSL_ENTRY(crypto, none, X509V3_set_ctx)
VELMORA_SSL_ENTRY(crypto, none, X509V3_set_nconf)
VELMORA_SSL_ENTRY(crypto, zero, X509_CRL_get0_lastUpdate)
VELMORA_SSL_ENTRY(crypto, zero, X509_CRL_get0_nextUpdate)
VELMORA_SSL_ENTRY(crypto, zero, X509_CRL_get_REVOKED)
VELMORA_SSL_ENTRY(crypto, none, X509_OBJECT_free)
VELMORA_SSL_ENTRY(crypto, zero, X509_OBJECT_get0_X509_CRL)
VELMORA_SSL_ENTRY(crypto, zero, X509_REQ_get0_pubkey)
VELMORA_SSL_ENTRY(crypto, zero, X509_REQ_get_subject_name)
VELMORA_SSL_ENTRY(crypto, zero, X509_REVOKED_get0_serialNumber)
VELMORA_SSL_ENTRY(crypto, none, X509_STORE_CTX_free)
VELMORA_SSL_ENTRY(crypto, zero, X509_STORE_CTX_get_obj_by_subject)
VELMORA_SSL_ENTRY(crypto, zero, X509_STORE_CTX_new)
VELMORA_SSL_ENTRY(crypto, minus_one, X509_check_host)
VELMORA_SSL_ENTRY(crypto, minus_one, X509_check_ip_asc)
VELMORA_SSL_ENTRY(crypto, zero, X509_get0_pubkey)
VELMORA_SSL_ENTRY(crypto, zero, X509_get0_serialNumber)
VELMORA_SSL_ENTRY(crypto, zero, X509_get_ext_d2i)
VELMORA_SSL_ENTRY(crypto, zero, X509_getm_notAfter)
VELMORA_SSL_ENTRY(crypto, zero, X509_getm_notBefore)
VELMORA_SSL_ENTRY(crypto, zero, X509_gmtime_adj)
VELMORA_SSL_ENTRY(crypto, zero, X509_new)
VELMORA_SSL_ENTRY(crypto, zero, X509_print_ex)
VELMORA_SSL_ENTRY(crypto, zero, X509_set_issuer_name)
VELMORA_SSL_ENTRY(crypto, zero, X509_set_pubkey)
VELMORA_SSL_ENTRY(crypto, zero, X509_set_subject_name)
VELMORA_SSL_ENTRY(crypto, zero, X509_set_version)
VELMORA_SSL_ENTRY(crypto, zero, X509_sign)
VELMORA_SSL_ENTRY(crypto, zero, X509_time_adj_ex)
VELMORA_SSL_ENTRY(crypto, zero, d2i_PUBKEY_bio)
VELMORA_SSL_ENTRY(crypto, zero, d2i_X509_REQ_bio)
VELMORA_SSL_ENTRY(crypto, zero, i2d_PKCS8PrivateKey_bio)
VELMORA_SSL_ENTRY(crypto, zero, i2d_PUBKEY_bio)
VELMORA_SSL_ENTRY(crypto, minus_one, i2d_X509_SIG)
VELMORA_SSL_ENTRY(crypto, zero, i2v_GENERAL_NAMES)

// The library's print routine, as its callers call it: the stream, a
// format and its values, handed to BIO_vprintf as a list (-1 when it
// cannot be bound).
__attribute__((format(printf, 2, 3))) inline int BIO_printf(BIO *bio, const char *format, ...) {
  va_list values;
  va_start(values, format);
  const int n = BIO_vprintf(bio, format, values);
  va_end(values);
  return n;
}
// The stream controls whose library forms are casts of BIO_ctrl.
#undef BIO_flush
#undef BIO_reset
inline int BIO_flush(BIO *bio) {
  return static_cast<int>(BIO_ctrl(bio, BIO_CTRL_FLUSH, 0, nullptr));
}
inline int BIO_reset(BIO *bio) {
  return static_cast<int>(BIO_ctrl(bio, BIO_CTRL_RESET, 0, nullptr));
}

// Routines renamed or folded into others in OpenSSL 3.
#undef SSL_get_peer_certificate
#undef SSLv23_client_method
#undef SSLv23_server_method
#undef sk_num
#undef sk_value
#undef sk_pop_free
#undef EVP_CIPHER_CTX_cleanup
#undef EVP_MD_CTX_cleanup
#undef EVP_CIPHER_CTX_init
#undef EVP_MD_CTX_init
#undef SSL_library_init
#undef SSL_load_error_strings
#undef OpenSSL_add_all_algorithms
#undef OPENSSL_add_all_algorithms_noconf
#undef CRYPTO_num_locks
#undef CRYPTO_set_locking_callback
#undef CRYPTO_add_lock
#undef EVP_dss1
#undef X509_STORE_get_by_subject
VELMORA_SSL_RENAMED(ssl, zero, SSL_get_peer_certificate, SSL_get1_peer_certificate)
VELMORA_SSL_RENAMED(ssl, zero, SSLv23_client_method, TLS_client_method)
VELMORA_SSL_RENAMED(ssl, zero, SSLv23_server_method, TLS_server_method)
VELMORA_SSL_RENAMED(crypto, minus_one, sk_num, OPENSSL_sk_num)
VELMORA_SSL_RENAMED(crypto, zero, sk_value, OPENSSL_sk_value)
VELMORA_SSL_RENAMED(crypto, none, sk_pop_free, OPENSSL_sk_pop_free)
VELMORA_SSL_RENAMED(crypto, minus_one, X509_STORE_get_by_subject, X509_STORE_CTX_get_by_subject)
VELMORA_SSL_RENAMED(crypto, zero, EVP_dss1, EVP_sha1)
VELMORA_SSL_RENAMED(crypto, zero, EVP_CIPHER_CTX_cleanup, EVP_CIPHER_CTX_reset)
VELMORA_SSL_RENAMED(crypto, zero, EVP_MD_CTX_cleanup, EVP_MD_CTX_reset)
VELMORA_SSL_RENAMED(ssl, minus_one, OPENSSL_init_ssl, OPENSSL_init_ssl)
VELMORA_SSL_RENAMED(crypto, zero, OPENSSL_init_crypto, OPENSSL_init_crypto)
VELMORA_SSL_RENAMED(crypto, zero, EVP_PKEY2PKCS8, EVP_PKEY2PKCS8)

inline void EVP_CIPHER_CTX_init(EVP_CIPHER_CTX *c) {
  EVP_CIPHER_CTX_cleanup(c);
}
inline void EVP_MD_CTX_init(EVP_MD_CTX *c) {
  EVP_MD_CTX_cleanup(c);
}
inline int SSL_library_init() {
  return OPENSSL_init_ssl(0, nullptr) == 1 ? 1 : -1;
}
inline void SSL_load_error_strings() {
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}
inline void OpenSSL_add_all_algorithms() {
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_LOAD_CONFIG, nullptr);
}
inline void OPENSSL_add_all_algorithms_noconf() {
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
}
// The old form's second argument chose a broken encoding; OpenSSL 3 makes
// the one correct form.
inline PKCS8_PRIV_KEY_INFO *EVP_PKEY2PKCS8_broken(EVP_PKEY *key, int) {
  return EVP_PKEY2PKCS8(key);
}
// OpenSSL 3 locks itself: one lock is reported and no callback is needed.
inline int CRYPTO_num_locks() {
  return bind_crypto_function("OPENSSL_init_crypto") != nullptr ? 1 : 0;
}
inline void CRYPTO_set_locking_callback(void (*)(int, int, const char *, int)) {}

// Routines with no OpenSSL 3 equivalent under any name: they bind their
// old name, which fails, and answer the failure value. Reference counts
// are taken with the object's own up-reference routine instead of
// CRYPTO_add_lock; the platform screen seed and EGD do not exist here.
VELMORA_SSL_OLD(ssl, zero, SSLv2_server_method, const SSL_METHOD *())
VELMORA_SSL_OLD(ssl, zero, SSLv2_client_method, const SSL_METHOD *())
VELMORA_SSL_OLD(ssl, none, SSL_CTX_set_tmp_rsa_callback, void(SSL_CTX *, RSA *(*)(SSL *, int, int)))
VELMORA_SSL_OLD(crypto, minus_one, CRYPTO_add_lock, int(int *, int, int, const char *, int))
VELMORA_SSL_OLD(crypto, minus_one, RAND_egd, int(const char *))
VELMORA_SSL_OLD(crypto, none, RAND_screen, void())
VELMORA_SSL_OLD(crypto, none, X509_OBJECT_free_contents, void(X509_OBJECT *))
VELMORA_SSL_OLD(crypto, zero, PKCS12_decrypt_d2i,
                void *(X509_ALGOR *, d2i_of_void *, void (*)(void *), const char *, int, ASN1_OCTET_STRING *, int))
// The trace entry of the libraries: handed the engine's log routine and
// the routine that reports the log's name, state and level.
VELMORA_SSL_OLD(crypto, none, SSL_set_Q7_trace, void(void (*)(int, int, const char *, ...), int (*)(char *, int *, int *)))

#undef VELMORA_SSL_ENTRY
#undef VELMORA_SSL_RENAMED
#undef VELMORA_SSL_OLD
#pragma GCC diagnostic pop

} // namespace velmora::ssl

#endif
