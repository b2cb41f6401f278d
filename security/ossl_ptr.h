// Owners of the cryptographic library's objects, so that every path out of
// a routine frees what it made.
#ifndef VELMORA_SECURITY_OSSL_PTR_H
#define VELMORA_SECURITY_OSSL_PTR_H

#include <openssl/bio.h>
#include <openssl/conf.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

#include "velmora/ssl_binding.h"

namespace velmora::security {

template <auto Free> struct OsslFree {
  template <typename T> void operator()(T *p) const { Free(p); }
};

using BioPtr = std::unique_ptr<BIO, OsslFree<ssl::BIO_free_all>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, OsslFree<ssl::EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OsslFree<ssl::EVP_PKEY_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, OsslFree<ssl::X509_free>>;
using ReqPtr = std::unique_ptr<X509_REQ, OsslFree<ssl::X509_REQ_free>>;
using ConfPtr = std::unique_ptr<CONF, OsslFree<ssl::NCONF_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, OsslFree<ssl::SSL_CTX_free>>;
using StorePtr = std::unique_ptr<X509_STORE, OsslFree<ssl::X509_STORE_free>>;

} // namespace velmora::security

#endif
