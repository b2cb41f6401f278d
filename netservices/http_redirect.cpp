// The answers the request engine gives a response before it repeats the
// request: a redirection (Location), a Basic challenge of the server or of
// the proxy, and a server's demand to use a proxy.
//
// Credentials stay with the host they were set for: a redirection to
// another host or port drops the request's Authorization header, and a
// server's challenge is answered only by the host the request was made
// for; a proxy's challenge only when the request goes through the proxy.
#include <cstdlib>
#include <string>

#include "http_engine.h"
#include "http_internal.h"
#include "velmora/protolog.h"

namespace {

using velmora::net::copy_of;
using velmora::net::same_text;

// Whether a header of that name goes out with the request (its own or a
// default header).
bool carries(const http_request *r, std::string_view name) {
  for (ListHead *list : {r->headers, velmora::net::default_headers_for_request()})
    for (ListNode *n = list != nullptr ? list->next : nullptr; n != nullptr; n = n->next)
      if (same_text(static_cast<const http_header *>(n->item)->name, name)) return true;
  return false;
}

// Whether the Basic scheme is among the challenge's words.
bool offers_basic(const char *value) {
  std::string word;
  const std::string text = value != nullptr ? value : "";
  for (size_t i = 0; i <= text.size(); ++i) {
    const char c = i < text.size() ? text[i] : ' ';
    if (c == ' ' || c == '\t' || c == ',') {
      if (same_text(word, "Basic")) return true;
      word.clear();
    } else {
      word += c;
    }
  }
  return false;
}

bool rebuild(http_request *r, std::string &request_text, STR post) {
  STR text = buildRequest(r, post);
  if (text.data == nullptr) return false;
  request_text.assign(reinterpret_cast<const char *>(text.data), static_cast<size_t>(text.length));
  explicit_bzero(text.data, static_cast<size_t>(text.length));
  KQfree(text.data);
  return true;
}

} // namespace

namespace velmora::net {

std::string host_port(const char *scheme, const char *text, int *port) {
  std::string host = text != nullptr ? text : "";
  *port = 0;
  if (host.empty()) return host;
  splitHostPort(scheme, host.data(), port);
  host.resize(std::strlen(host.c_str()));
  return host;
}

int followRedirect(http_request *r, std::string &request_text, STR post) {
  const http_header *location = response_header_exact(r, "Location");
  if (location == nullptr) {
    U_logmsg(0, 2, "Redirect Error: no Location header in response\n");
    return 1;
  }
  http_url_parts parts{};
  if (parseURL(&parts, location->value, 1) != 0) {
    U_logmsg(0, 2, "Redirect Error: illegal url %s in response\n", location->value);
    return 1;
  }
  int old_port = 0, new_port = 0;
  const std::string old_host = host_port(r->scheme, r->urlHost, &old_port);
  if (!same_text(parts.scheme, r->scheme)) {
    KQfree(r->scheme);
    r->scheme = parts.scheme;
    parts.scheme = nullptr;
  }
  if (parts.host != nullptr && parts.host[0] != 0) {
    KQfree(r->urlHost);
    r->urlHost = parts.host;
    parts.host = nullptr;
  }
  if (parts.path != nullptr && parts.path[0] != 0) {
    KQfree(r->path);
    r->path = parts.path;
    parts.path = nullptr;
  }
  KQfree(r->query);
  r->query = parts.query;
  parts.query = nullptr;
  freeURLParts(&parts);
  const std::string new_host = host_port(r->scheme, r->urlHost, &new_port);
  if (new_port != old_port || !same_text(new_host, old_host)) {
    remove_header(r->headers, "Authorization");
    U_logmsg(0, 4, "Redirect: another host, the credential is not sent\n");
  }
  U_logmsg(0, 4, "Redirected: new URL=%s://%s/%s\n", r->scheme, r->urlHost, r->path);
  return rebuild(r, request_text, post) ? 0 : 1;
}

int answerChallenge(http_request *r, std::string &request_text, int which, STR post, bool via_proxy) {
  const char *challenge = which == 1 ? "WWW-Authenticate" : "Proxy-Authenticate";
  bool basic = false;
  for (ListNode *n = r->responseHeaders != nullptr ? r->responseHeaders->next : nullptr; n != nullptr && !basic;
       n = n->next) {
    const auto *h = static_cast<const http_header *>(n->item);
    basic = same_text(h->name, challenge) && offers_basic(h->value);
  }
  if (!basic) {
    U_logmsg(0, 2, "Authentication Error: no challenge is present in response\n");
    return 1;
  }
  const char *header = which == 1 ? "Authorization" : "Proxy-Authorization";
  if (carries(r, header)) {
    U_logmsg(0, 2, "Authenticate Error: %s credential exists but rejected by server\n", header);
    return 1;
  }
  if (which == 1) {
    int port = 0, origin_port = 0;
    const std::string host = host_port(r->scheme, r->urlHost, &port);
    const std::string origin = host_port(r->scheme, r->credentialHost, &origin_port);
    if (port != origin_port || !same_text(host, origin)) {
      U_logmsg(0, 2, "Authenticate Error: no credential is set for host %s\n", host.c_str());
      return 1;
    }
  } else if (!via_proxy) {
    U_logmsg(0, 2, "Authenticate Error: a proxy challenge from a server that is not the proxy\n");
    return 1;
  }
  std::string credential;
  int count = 0;
  if (!challenge_credential(&credential, &count)) {
    U_logmsg(0, 2, "Authenticate Error: 0 or multiple credentials exist: %d\n", count);
    return 1;
  }
  setHeader(r->headers, header, credential.c_str(), HTTP_REQUEST);
  explicit_bzero(credential.data(), credential.size());
  U_logmsg(0, 4, "SubmitRequest: Authentication header added per server request\n");
  return rebuild(r, request_text, post) ? 0 : 1;
}

int useProxyRedirect(http_request *r, std::string &proxy, int *port) {
  const http_header *location = response_header_exact(r, "Location");
  if (location == nullptr) {
    U_logmsg(0, 2, "Redirect Error: no Location header in response\n");
    return 1;
  }
  const std::string value = location->value;
  const size_t colon = value.find(':');
  proxy = value.substr(0, colon);
  *port = colon != std::string::npos ? std::atoi(value.c_str() + colon + 1) : 0;
  U_logmsg(0, 4, "Redirect: reset proxy %.*s, port %d\n", static_cast<int>(proxy.size()), proxy.c_str(), *port);
  return 0;
}

} // namespace velmora::net
