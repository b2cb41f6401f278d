/*
 * HTTP requests before the wire: the process-wide defaults (proxy, version,
 * buffer size, default headers, default Basic credential), the request
 * object that BASIC values of type 14 hold, URL parsing and percent
 * encoding, methods, headers, parameters and multipart bodies, the Basic
 * credential cache, the HTTP date, and the request text.
 *
 * Shared contract: texts handed back are KQmalloc'd and NUL-terminated (a
 * counted string's data included); the caller frees them with KQfree.
 * Names (methods, headers, keywords, schemes) are compared without regard
 * to case, ASCII only. Credentials and Authorization values never reach the
 * protocol log, and the credential cache is emptied when the session ends.
 */
#ifndef VELMORA_HTTP_REQUEST_H
#define VELMORA_HTTP_REQUEST_H

#include <stdint.h>
#include <time.h>

#include "velmora/expbuf.h"
#include "velmora/export.h"
#include "velmora/kqstr.h"
#include "velmora/netsocket.h"

/* Header kinds. */
#define HTTP_GENERAL 1
#define HTTP_REQUEST 2
#define HTTP_RESPONSE 4
#define HTTP_ENTITY 8

/* Methods, by their index in the method table. */
#define HTTP_GET 0
#define HTTP_POST 1
#define HTTP_HEAD 2
#define HTTP_PUT 3
#define HTTP_DELETE 4
#define HTTP_OPTIONS 5
#define HTTP_TRACE 6
#define HTTP_CONNECT 7

/* What a request's parameters become. */
#define HTTP_PARAMS_NONE 0
#define HTTP_PARAMS_FORM 1        /* URL-encoded form */
#define HTTP_PARAMS_MULTIPART 2   /* multipart of another subtype */
#define HTTP_PARAMS_FORM_DATA 3   /* multipart/form-data */
#define HTTP_PARAMS_OTHER_BODY 99 /* a body of another content type */

/* Version codes. */
#define HTTP_VERSION_0_9 9
#define HTTP_VERSION_1_0 10
#define HTTP_VERSION_1_1 11

#define HTTP_STATUS_TEXT_SIZE 80
#define HTTP_PROXY_NAME_SIZE 128
#define HTTP_BUFFER_SIZE 32768 /* request and body buffers, and the default headers' text */

KQ_EXTERN_C_BEGIN

struct Sctx;

typedef struct http_header {
  char *name; /* the canonical spelling for a standard header */
  uint16_t seen;
  uint16_t kind;
  char *value;
} http_header;

typedef struct http_param {
  char *name;
  char *partHeaders; /* the part header lines, or the type text as given */
  char *value;       /* percent-encoded for URL-encoded forms */
  int32_t valueLength;
} http_param;

typedef struct http_request {
  int16_t state;
  int16_t refs;
  http_host *host; /* the connection kept from the last submit */
  char *scheme;
  char *urlHost;
  char *path;  /* without its leading "/"; "/" when the URL has none */
  char *query; /* the text after the first "?", or null */
  int16_t method;
  int16_t paramKind;
  int32_t statusCode;
  char statusText[HTTP_STATUS_TEXT_SIZE]; /* always NUL-terminated */
  char *date;
  time_t created;
  ListHead *headers;
  ListHead *params;
  ListHead *responseHeaders;
  struct Sctx *sctx; /* security context; the request holds one reference */
  char *credentialHost; /* host[:port] of the URL the request was made for: its credentials go only there */
} http_request;

/* The parts of a URL. */
typedef struct http_url_parts {
  char *scheme;
  char *host;
  char *path;
  char *query;
} http_url_parts;

/* Defaults. */
KQ_EXPORT int setProxyDefault(STR keyword, STR value);
KQ_EXPORT void getProxyDefault(STR *name, int *port);
KQ_EXPORT int setHTTPVersionDefault(STR text);
KQ_EXPORT const char *getHTTPVersionDefault(void);
KQ_EXPORT int setBufSizeDefault(STR text);
KQ_EXPORT int getBufSizeDefault(void);
KQ_EXPORT int setAuthDefault(STR text);
KQ_EXPORT int getAuthDefault(STR *text);
/* HEADERS: a dynamic array of fields {name VM value}; empty clears them. */
KQ_EXPORT int setHTTPDefault(STR headers);
KQ_EXPORT int getHTTPDefaultHeaders(STR *text);
KQ_EXPORT int parseHTTPVersion(const char *text);
KQ_EXPORT const char *HTTPVersionName(int code);

/* Requests. */
KQ_EXPORT int createRequest(STR url, STR method, struct Sctx *context, http_request **request);
KQ_EXPORT int freeRequest(http_request *request);
KQ_EXPORT int setRequestMethod(http_request *request, STR method);
KQ_EXPORT int parseURL(http_url_parts *parts, const char *url, int keep);
KQ_EXPORT void freeURLParts(http_url_parts *parts);
KQ_EXPORT int splitHostPort(const char *scheme, char *host, int *port);
KQ_EXPORT int setRequestHeader(ListHead *headers, STR name, STR value);
KQ_EXPORT int setHeader(ListHead *headers, const char *name, const char *value, int kind);
KQ_EXPORT int getResponseHeader(ListHead *headers, STR name, STR *values);
KQ_EXPORT int addRequestParameter(ListHead *params, STR name, STR value, STR type, int paramKind);
KQ_EXPORT STR buildMultipartBody(http_header *contentType, ListHead *params);
KQ_EXPORT int setBasicCredential(STR text, char **encoded, int *length);
KQ_EXPORT char *formatHTTPDate(time_t when, int form);
KQ_EXPORT STR buildRequest(http_request *request, STR postData);
KQ_EXPORT int lookupStdHeader(const char *name, const char **canonical, int *kind);

/* The request engine. Results of a submit. */
#define HTTP_RESULT_OK 0
#define HTTP_RESULT_TIMEOUT 2
#define HTTP_RESULT_ERROR 3
#define HTTP_RESULT_LIMIT 4 /* too many reconnections, redirections or attempts; illegal response */

/* Sends the request (with postData as the body of a POST or PUT) and
 * brings back the response: the result; *headers gets the response
 * headers "name VM value" joined by field marks, *body the body (both
 * KQmalloc'd; either may be null). The status is in the request's
 * statusCode and statusText. */
KQ_EXPORT int submitRequest(http_request *request, int timeout, STR postData, STR *headers, STR *body);
/* The state machine over one assembled request text: the body (KQmalloc'd),
 * the result in *result. */
KQ_EXPORT STR runHTTPRequest(http_request *request, STR postData, STR requestText, int timeout, int *result);

/* Kept connections: the process-wide list of hosts whose connection was
 * kept, shared by requests to the same host and port. */
KQ_EXPORT http_host *findHost(const char *name, int port);
KQ_EXPORT int keepHost(http_host *host);
KQ_EXPORT void removeHost(http_host *host);
/* Releases a host record and its reference to its socket. */
KQ_EXPORT void freeHost(http_host *host);

KQ_EXTERN_C_END

#ifdef __cplusplus
#include <string>
namespace velmora::net {
// The default headers as buildRequest sends them (made with User-Agent
// when none exist and they were never cleared); null when none.
ListHead *default_headers_for_request();
bool default_headers_cleared();
int http_version();
const char *proxy_name();
// The credential that answers a Basic challenge: the default credential,
// else the only one cached; false when neither (*count: the cached ones).
bool challenge_credential(std::string *encoded, int *count);
// Forgets every cached credential and the default credential (the
// session's end).
void forget_credentials();
// Closes every kept connection of the host list (the session's end).
void drop_kept_hosts();
// Frees a header record of a list (the item destructor of U_list_destroy).
void free_header(void *item);
} // namespace velmora::net
#endif

#endif
