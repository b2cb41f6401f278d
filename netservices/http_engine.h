// What the request engine's files share: the states of a run, the response
// readers (status and headers, chunked and multipart bodies), the answers
// to redirections and challenges, and the keep-alive decision.
//
// Shared contract: texts are std::string while a run lasts; the response
// headers live in the request's list (setHeader prepends, so a list is
// built in reverse and read from its first node); every routine logs to the
// protocol log as it goes, credentials never included.
#pragma once

#include <string>
#include <string_view>

#include "velmora/http_request.h"

namespace velmora::net {

// The state of a run, kept in the request's `state`.
enum class HttpState : int16_t {
  start = 1,     // take the proxy defaults
  connect = 2,   // find or make the host and its connection
  reconnect = 3, // make the kept connection again
  send = 4,      // write the request text
  getstat = 5,   // read up to the end of the headers
  chkstat = 6,   // parse the status and headers, decide what follows
  moredata = 7,  // read the body
  finish = 8,    // decode, decide whether the connection is kept
  error = 9,     // drop the connection
  done = 99,
};

constexpr int kMaxReconnects = 10;
constexpr int kMaxRedirects = 10;
constexpr int kMaxAuthAttempts = 10;

// Status line and headers at the start of response: 0 (response becomes
// the body) or HTTP_RESULT_LIMIT.
int parseResponse(http_request *r, std::string &response);
// 1 decoded (the body replaced, Transfer-Encoding removed), 0 not chunked,
// -1 broken.
int decodeChunked(ListHead *headers, std::string &body);
int checkChunkedComplete(ListHead *headers, std::string_view body);
// Whether the headers announce a chunked body (a Transfer-Encoding token
// beginning with "chunked").
bool is_chunked(ListHead *headers);
int checkMultipartComplete(std::string_view body, ListHead *headers);

// 0 with a new request text, 1 on failure.
int followRedirect(http_request *r, std::string &request_text, STR post);
// which: 1 the server (401), 2 the proxy (407). via_proxy: the request goes
// through the default proxy.
int answerChallenge(http_request *r, std::string &request_text, int which, STR post, bool via_proxy);
// 0 with the proxy named by the Location header, 1 when there is none.
int useProxyRedirect(http_request *r, std::string &proxy, int *port);
// 1: drop the connection; 0: keep it.
int checkKeepAlive(http_request *r, socket_object *s, int socket_error);

// The first response header of that name (without regard to case), or null.
http_header *response_header(const http_request *r, std::string_view name);
// The same, with the name spelled exactly.
http_header *response_header_exact(const http_request *r, std::string_view name);
// Removes every header of that name from the list.
void remove_header(ListHead *list, std::string_view name);
// "host" and "port" of a "host:port" text (the scheme's port when none).
std::string host_port(const char *scheme, const char *text, int *port);

} // namespace velmora::net
