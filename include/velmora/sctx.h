/*
 * Security contexts and the SSL layer's small services: the context record
 * with its text and serial forms, private keys and certificates, the data
 * utilities behind encode, encrypt, digest and signature, the proxy tunnel,
 * peer-name matching and the SSL trace, the random-state file, and the
 * SSL_CTX and session caches.
 *
 * Shared contract: routines return small result codes (0 success, the
 * others listed per routine) and report through the protocol log
 * (U_logmsg) at level 2 for errors, 3 for warnings, 4 for progress and 6
 * for detail. Every routine that uses the SSL library's error queue clears
 * it before it returns. Texts a context owns come from KQmalloc; counted
 * results (STR *) are new KQmalloc buffers the caller frees, NUL after the
 * counted bytes. Secrets (keys, pass phrases, salts, IVs) are never logged.
 */
#ifndef VELMORA_SCTX_H
#define VELMORA_SCTX_H

#include <openssl/ssl.h>
#include <stdint.h>

#include "velmora/export.h"
#include "velmora/kqstr.h"

/* Protocol versions of a context. */
#define SCTX_SSLV2 1
#define SCTX_SSLV3 2 /* the default */
#define SCTX_TLSV1 3

/* Key and certificate formats, and where an argument's data lies. */
#define SCTX_FORMAT_PEM 1
#define SCTX_FORMAT_DER 2
#define SCTX_FORMAT_PKCS12 4
#define SCTX_LOCATION_DATA 1
#define SCTX_LOCATION_FILE 2

/* Rule kinds and their values. */
#define SCTX_RULE_STRENGTH 1 /* 1 strict, 2 generous, 3 minimum */
#define SCTX_RULE_PEERNAMES 2
#define SCTX_RULE_CERTPATH 3 /* 1 DEFAULT, 2 RELATIVE, 3 PATH, 4 ENV */
#define SCTX_STRICT 1
#define SCTX_CERTPATH_PATH 3
#define SCTX_CERTPATH_ENV 4

#define SCTX_KEY_SIZE 32     /* bytes of the context key field */
#define SCTX_TEXT_BUFFER 8192 /* working buffer of the text form */
#define SCTX_PKEY_MAX 8192    /* largest encrypted key of the serial form */

/* The registry value (under the product key) that holds the pass phrase of
 * private keys in saved contexts, and its default. */
#define SCTX_PASSPHRASE_VALUE "SavedKeyPassPhrase"
#define SCTX_PASSPHRASE_DEFAULT "mvxB[58416:7T"

KQ_EXTERN_C_BEGIN

typedef struct SctxFile {
  char *path;
  int32_t format; /* SCTX_FORMAT_PEM or SCTX_FORMAT_DER */
  struct SctxFile *next;
} SctxFile;

typedef struct SctxName {
  char *name;
  struct SctxName *next;
} SctxName;

typedef struct SctxRule {
  int32_t kind;
  int32_t value;   /* strength or certificate-path kind */
  SctxName *names; /* kind 2 */
  char *path;      /* kind 3, values 3 and 4 */
  struct SctxRule *next;
} SctxRule;

typedef struct Sctx {
  char *name;
  int32_t created;
  uint16_t version;
  uint16_t client_auth;
  int16_t server_depth;
  int16_t client_depth;
  int32_t refcount;
  EVP_PKEY *rsa_key;
  EVP_PKEY *dsa_key;
  SctxFile *rsa_certs;
  SctxFile *dsa_certs;
  SctxFile *ca_certs;
  SctxFile *crls;
  SctxRule *server_rules;
  SctxRule *client_rules;
  char *ciphers;
  SSL *ssl;
  char *random_file;
  X509_STORE *crl_store;
  char *win_ca_store;
  char *win_my_store;
  char *win_crl_store;
  char key[SCTX_KEY_SIZE];
  /* Peers are verified against the system's trusted roots as well (the
   * default context of a secure request made without one); never saved. */
  int32_t system_roots;
} Sctx;

/* ---- The record ---------------------------------------------------------- */
KQ_EXPORT Sctx *newSctx(void);
/* Releases what the record owns and zeroes it (the record stays); 1 for a
 * null context. */
KQ_EXPORT int clearSctx(Sctx *context);
Sctx *getDefaultSctx(void);
/* The context of a secure HTTP request made without one: TLS 1.2 or later,
 * the server verified strictly against the system's trusted roots and its
 * certificate checked against the host the request names. Made on first
 * use and held for the process (its caller takes no reference). */
Sctx *trusted_roots_sctx(void);
KQ_EXPORT int showSctx(Sctx *context, STR *result);
KQ_EXPORT int setSctxCiphers(Sctx *context, int length, const char *text);
KQ_EXPORT int getSctxCiphers(Sctx *context, STR *result);
KQ_EXPORT int setSctxClientAuth(Sctx *context, int option);
KQ_EXPORT int setSctxAuthDepth(Sctx *context, int depth, int kind);
int sctx_verify_strength(const Sctx *context, int server);
/* The lowest protocol version a binding of the context may negotiate: TLS
 * 1.2 for the SSLv3 and TLSv1 codes (the old protocols are not spoken), 0
 * for SSLv2 and unknown codes, which are refused. */
int sctx_min_protocol(const Sctx *context);
void sctx_free_list(SctxFile *list);
void sctx_free_rules(SctxRule *rules);
/* Session-cache comparisons for U_list_find: the entry's session key
 * against a text ignoring case, and its session's 32-byte id. */
int session_cache_key_cmp(void *entry, void *key);
int session_cache_id_cmp(void *entry, void *id);

/* ---- Serial form (little-endian; a counted item is a uint32 length and its
 * bytes). The writers return the bytes written; a null output only counts.
 * The readers take the bytes left and return 0, or 3 for a length that is
 * negative or runs past them, with the bytes consumed in *consumed. ---- */
int sctx_put_bytes(unsigned char *out, const void *bytes, int length);
int sctx_put_list(unsigned char *out, const SctxFile *list);
int sctx_put_rules(unsigned char *out, const SctxRule *rules);
int sctx_get_list(const unsigned char *in, int remaining, SctxFile **list, int *consumed);
int sctx_get_rules(const unsigned char *in, int remaining, SctxRule **rules, int *consumed);
/* The whole saved form of a context into a new counted string: 0, or 1
 * when a key cannot be written. */
int sctx_serialize(const Sctx *context, STR *result);
/* A saved form back into a new context (reference count 1): 0, 3 for a
 * malformed form, 4 for a key that cannot be read. */
int sctx_deserialize(const unsigned char *bytes, int length, Sctx **context);

/* ---- Text helpers (ASCII letters compare without regard to case) ---- */
KQ_EXPORT char *U_makestr(char *buffer, int n, const char *bytes);
KQ_EXPORT int U_strnicmp(int n, const char *a, const char *b);
KQ_EXPORT int U_strnicmp2(int na, const char *a, const char *b, int nb);
KQ_EXPORT int U_stricmp(const char *a, const char *b);
KQ_EXPORT int U_strnicmpz(int n, const char *a, const char *b);
KQ_EXPORT int U_hex_to_bytes(char *hex, int n, unsigned char *output);
KQ_EXPORT void U_bytes_to_hex(char *output, const unsigned char *bytes);

/* ---- Keys and certificates ---- */
/* The pass phrase of private keys in saved contexts (a registry setting,
 * SCTX_PASSPHRASE_DEFAULT when it is not set), NUL-terminated. */
const char *sctx_saved_key_passphrase(void);
EVP_PKEY *read_private_key(int key_length, const char *key, int format, int location, int pass_length,
                           const char *pass);
KQ_EXPORT int setSctxPrivKey(int key_length, const char *key, int format, int location, int pass_length,
                             const char *pass, int validate, Sctx *context);
/* The key as encrypted PKCS#8 DER: bytes written into out (which holds
 * SCTX_PKEY_MAX bytes; null only counts), 0 for no key or on failure. */
int sctx_put_pkey(EVP_PKEY *key, unsigned char *out);
X509 *read_certificate(int length, const char *data, int location, int format);
KQ_EXPORT int analyzeCert(int path_length, const char *path, int format, STR *result);

/* ---- Data utilities ---- */
KQ_EXPORT int encodeData(int algorithm_length, const char *algorithm, int action, int data_length, const char *data,
                         int data_location, STR *result, int result_location);
KQ_EXPORT int encryptData(int algorithm_length, const char *cipher, int action, int data_length, const char *data,
                          int data_location, int key_length, const char *key, int key_location, int key_action,
                          int salt_length, const char *salt, int iv_length, const char *iv, STR *result,
                          int result_location);
KQ_EXPORT int signData(int algorithm_length, const char *digest, int action, int data_length, const char *data,
                       int data_location, int key_length, const char *key, int key_location, int key_format,
                       int pass_length, const char *pass, int signature_length, const char *signature, STR *result);
KQ_EXPORT int digestData(int algorithm_length, const char *digest, int data_length, const char *data,
                         int data_location, STR *result);

/* ---- Proxy tunnel, peer names, trace ---- */
struct socket_object;
struct http_host;
int proxy_connect(struct socket_object *socket, struct http_host *host);
int peer_name_match(const char *pattern, const char *name);
void ssl_info_trace(const SSL *ssl, int where, int value);
void ssl_cipher_info(const SSL *ssl, const char **name, int *secret_bits, int *algorithm_bits);

/* ---- Random-state file ---- */
int rand_load_state(const char *file, BIO *errors, int no_warning);
/* list: names separated by ";" (modified). */
long rand_load_files(char *list);
int rand_write_state(const char *file, BIO *errors);

/* ---- SSL_CTX and session caches ---- */
#define SSLCACHE_CTX 1
#define SSLCACHE_SESSION 2
/* Reads Q7SSLCACHE into the cache switch (kept when unset) and logs it;
 * returns the switch. */
int ssl_cache_refresh(void);
int ssl_cache_switch(void);
void form_SecuCTX_key(Sctx *context);
int getSessionKey(const char *host, int port, const char *name, char *output);
/* The cached SSL_CTX with a reference of the caller's own (SSL_CTX_free it),
 * or null; *stale is set to an entry to replace. */
SSL_CTX *findCachedCTX(Sctx *context, int server, void **stale);
void cacheCTX(void *stale, Sctx *context, SSL_CTX *ctx, int server);
void cacheSession(SSL *ssl, SSL_SESSION *session);
/* A resumable cached session with a reference of the caller's own
 * (SSL_SESSION_free it), or null. */
SSL_SESSION *findReusableSession(const char *session_key, const char *context_key);
/* Drops the entry holding session; the caller holds the session-cache lock
 * (velmora::openssl_lock(1)). */
void uncacheSession(SSL_SESSION *session);
int Q7_digest_f(int length, const char *data, STR *result, const char *digest, int output_kind);
int hexEncode(const unsigned char *input, int input_length, char *output, int output_size);

/* ---- Key pairs, certificate requests, certificates, random files ----
 * Counted texts are passed as a length and its bytes. Keys, requests and
 * certificates are made in process; certificates are signed with SHA-256. */
/* format 1 PEM, 2 DER; output 1 strings, 2 the files named by the first two
 * arguments; algorithm 1 RSA, 2 DSA; 512 to 2048 bits. 0, or 1 key, 2
 * format, 3 algorithm, 4 output or length, 5 pass phrase, 6 DSA
 * parameters, 7 seeding, 8 output. */
KQ_EXPORT int generateKeyPair(STR *private_key, STR *public_key, int format, int output_kind, int algorithm,
                              int key_length, int pass_length, const char *pass, int param_length,
                              const char *param_file);
/* A PKCS#10 request into a file: 0, or the codes of the request routine. */
KQ_EXPORT int createCertReq(int key_length, const char *key, int key_format, int key_source, int algorithm,
                            int digest, int pass_length, const char *pass, int subject_length, const char *subject,
                            int out_length, const char *out, int out_format);
/* action 1 self-signed, 2 CA certificate, 3 end-entity certificate (the
 * last two signed by the CA certificate's key): 0, or 1 no request, 2 no
 * key, 3 no CA certificate, 4 anything else. */
KQ_EXPORT int createCert(int action, int req_length, const char *req_file, int key_length, const char *key_file,
                         int pass_length, const char *pass, int ca_length, const char *ca_file, int days,
                         int ext_length, const char *extensions, int out_length, const char *out_file);
int certDays(int days);
/* The extension lines of an action into an open stream: 0, or -1 for an
 * extension refused (nothing is written then). */
int writeExtFile(BIO *file, int action, int length, const char *text);
KQ_EXPORT int setRandSeed(int input_length, const char *input, int output_length, const char *output, int length,
                          Sctx *context);
/* Makes the file the process's random file, created exclusively (owner
 * only) and filled from the generator when it does not exist: 0, or 1. */
int initRandFile(const char *name);
/* name null or empty: ".rnd"; *path a new text with the file's absolute
 * path: 0, or 1. */
int defaultRandFile(const char *name, char **path);
/* A new text with the absolute form of the path (*length its length). */
char *absolutePath(const char *path, int *length);
/* The name in the home folder (the name alone when the home is unknown). */
const char *homePath(const char *name);

/* ---- Authentication rules, certificate files, peer verification ---- */
/* side 2 client rules, any other the server rules: 0, 2 unknown rule name,
 * 3 value refused. */
KQ_EXPORT int addAuthRule(Sctx *context, int side, int name_length, const char *name, int value_length,
                          const char *value);
/* use 1 own, 2 CA, 3 CRL; format 1 PEM, 2 DER; algorithm 1 RSA, 2 DSA: 0,
 * or 2 empty path or failed check, 3 format, 4 algorithm, 5 use. */
KQ_EXPORT int addCertificate(int path_length, const char *path, int use, int format, int algorithm,
                             Sctx *context);
/* The check of a certificate file before it is added: 0 or 2; *checked a
 * new text with the path checked (or null). */
int addCert(Sctx *context, const char *path, int use, int format, char **checked);
/* The side's certificate path rule and its directory: 0, or -1 when an ENV
 * rule's variable is not set. */
int getCertPath(Sctx *context, int server, int *rule, const char **directory);
/* The path to open for a stored path under a rule (a per-thread buffer the
 * next call overwrites), or null for an unknown rule. */
const char *getCertFilePath(const char *path, int rule, const char *directory);
int loadCACert(SSL_CTX *ctx, const char *path, int format);
/* Builds the context's CRL store: the number of entries not loaded. */
int loadCRLs(Sctx *context, int rule, const char *directory);
int verifyCallback(int ok, X509_STORE_CTX *ctx);
/* 0 when the peer's certificate names a trusted name (or none is set), 201
 * when not. */
int checkPeerName(Sctx *context, X509 *cert, int server);
int verifyCRL(int ok, X509_STORE *store, X509_STORE_CTX *ctx);
int loadWinMyCert(Sctx *context);
int loadWinCACerts(SSL_CTX *ctx, Sctx *context);
int loadWinCRL(Sctx *context);

/* ---- SSL binding of sockets ---- */
/* Binds SSL to the connected socket with its context: 0, -1, or the peer
 * check's failure (the socket's state word) when the handshake was refused
 * for it. The caller closes the socket when the result is not 0. */
KQ_EXPORT int SSLbinding(struct socket_object *socket, struct http_host *host);
/* Shuts the connection down; quiet 0 also keeps the client's session and
 * drops the socket's reference of its context. */
KQ_EXPORT void closeSSL(SSL *ssl, int quiet);
KQ_EXPORT struct socket_object *initSocket(int fd, Sctx *context, const char *host, int server);
KQ_EXPORT struct http_host *initHost(struct socket_object *socket, const char *name);

/* ---- Creation, release and administration of contexts ---- */
/* protocol "SSLv2" 1, "SSLv3" (or empty) 2, "TLSv1" 3: 0, 1 no memory, 2
 * unknown protocol. */
KQ_EXPORT int createSctx(Sctx **context, int name_length, const char *name);
/* Drops one reference; the last clears and frees the context. */
KQ_EXPORT int freeSctx(Sctx *context);
/* Clears all but the protocol version, the private keys, the random file
 * and the reference count: 0, or 1 for a null context. */
KQ_EXPORT int resetSctx(Sctx *context);
KQ_EXPORT int SetSctxVersion(Sctx *context, int name_length, const char *name);
/* The administration record, NUL-terminated, in at most size bytes. */
KQ_EXPORT int SerializeCtx(Sctx *context, char *output, int size);

/* ---- Security configuration file (".velsecurity" in the home) and the
 * RPC services file. Messages go into the caller's buffer of size bytes;
 * name lists are new KQmalloc texts, each name followed by a field mark. */
/* mode 1 shared, 3 release, any other exclusive; waits: 0, or -1 (errno). */
int lockFileRegion(int fd, int mode);
int secuConfigPath(char *buffer, int size);
int rpcServicesPath(char *buffer, int size);
/* The service's line (outputs of size bytes): 0, 1 no file, 2 no line. */
int readSecuConfig(const char *service, char *directory, char *context_name, char *password, int size);
KQ_EXPORT int LoadSecuConfig(int name_length, const char *name, char *message, int size);
KQ_EXPORT int LoadSecuConfigNames(char **names, char *message, int size);
/* Fields service, directory, context name, password; both middle fields
 * empty remove the service's lines. 0, 1 to 4 as the messages say, 5 a
 * field that would break the line format. */
KQ_EXPORT int UpdSecuConfig(int record_length, const char *record, char *message, int size);
KQ_EXPORT int GetRPCSvcNames(char **names, char *message, int size);

/* ---- The context file "&SECUCTX&" and its mirror ".bscrfile" ----
 * account: the account's folder, or null for the current account. */
struct fdesc;
/* 0 saved; 1 no context; 2 empty name or password; 3 failed. */
int storeSctx(Sctx *context, int name_length, const char *name, int password_length, const char *password,
              const char *account);
/* 0 loaded; 1 no such record; 2 empty or wrong password; 3 a record that
 * does not decode; 4 no file, or a length or memory failure. */
int fetchSctx(Sctx **context, int name_length, const char *name, int password_length, const char *password,
              const char *account);
KQ_EXPORT int saveSctx(Sctx *context, int name_length, const char *name, int password_length, const char *password);
KQ_EXPORT int loadSctx(Sctx **context, int name_length, const char *name, int password_length,
                       const char *password);
/* The process's open context file of the account (made there when the VOC
 * has no entry, once per process), or null; closeSecuCtxFile drops it. */
struct fdesc *openSecuCtxFile(const char *account);
void closeSecuCtxFile(void);
int createSecuCtxFile(struct fdesc *voc, const char *account);
/* Rewrites the mirror beside the open context file: 0, or 1. */
int writeBscrFile(struct fdesc *file);
/* A record's text back into a new context: as fetchSctx's 0, 2, 3, 4. */
int decodeSctx(Sctx **context, const char *password, int password_length, STR data);
/* The key text of a password: 22 characters in a new counted string. */
STR deriveCtxKey(const char *password, int length);
/* The context of a service of the security configuration file, read from
 * its account's mirror; null when none. */
KQ_EXPORT Sctx *get_secuctx(void *unused, const char *service);
/* Save and load in the account folder directory: 0, -2 no current folder,
 * -1 a bad folder, else fetchSctx's or storeSctx's code; the message into
 * the caller's buffer of size bytes. */
KQ_EXPORT int SaveCtx(Sctx *context, int name_length, const char *name, int password_length, const char *password,
                      int directory_length, const char *directory, char *message, int size);
KQ_EXPORT int LoadCtx(Sctx **context, int name_length, const char *name, int password_length, const char *password,
                      int directory_length, const char *directory, char *message, int size);
KQ_EXPORT int LoadCtxAndClear(Sctx **context, int name_length, const char *name, int password_length,
                              const char *password, int directory_length, const char *directory, char *message,
                              int size);

KQ_EXTERN_C_END

#endif
