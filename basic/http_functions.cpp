// The HTTP client functions of BASIC: the process-wide defaults, request
// objects (created, given headers and parameters, submitted), response
// headers, and the switch of the protocol log. The work is the HTTP layer's
// (include/velmora/http_request.h); these handlers check, convert and
// store as the extension frame says (ext_frame.h).
#include <cctype>
#include <cstdlib>
#include <string>

#include "ext_frame.h"
#include "ext_handlers.h"
#include "velmora/http_request.h"


namespace velmora::basic::ext {

namespace {

bool same_word(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

enum class Option { Unknown, ProxyName, ProxyPort, Version, Headers, BufSize, Authenticate };

Option option_of(std::string_view name) {
  static const std::pair<const char *, Option> kOptions[] = {
      {"PROXY_NAME", Option::ProxyName}, {"PROXY_PORT", Option::ProxyPort},
      {"VERSION", Option::Version},      {"HEADERS", Option::Headers},
      {"BUFSIZE", Option::BufSize},      {"AUTHENTICATE", Option::Authenticate}};
  for (const auto &[word, option] : kOptions)
    if (same_word(name, word)) return option;
  return Option::Unknown;
}

// A number as the port and buffer-size options read it: an optional sign
// and the leading decimal digits (0 when no digit follows).
long leading_number(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  long n = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    if (n < 1000000000L) n = n * 10 + (text[i] - '0');
  return negative ? -n : n;
}

int set_default(Option option, const std::string &value) {
  switch (option) {
  case Option::ProxyName:
    return setProxyDefault(counted(std::string("PROXY_NAME")), counted(value));
  case Option::ProxyPort: {
    const long port = leading_number(value);
    if (port == -1) return 2; // refused; the port stays as it was
    return setProxyDefault(counted(std::string("PROXY_PORT")), counted(std::to_string(port)));
  }
  case Option::Version:
    return setHTTPVersionDefault(counted(value));
  case Option::Headers:
    return ::setHTTPDefault(counted(value));
  case Option::BufSize: {
    const long size = leading_number(value);
    if (size == -1) {
      setBufSizeDefault(counted(std::string("0")));
      return 2;
    }
    return setBufSizeDefault(counted(std::to_string(size)));
  }
  case Option::Authenticate:
    return setAuthDefault(counted(value));
  case Option::Unknown:
    break;
  }
  return 1;
}

// The names whose values are credentials.
bool credential_header(std::string_view name) {
  return same_word(name, "Authorization") || same_word(name, "Proxy-Authorization");
}

void create_request(bool secure) {
  // createRequest: URL, method; request; value. createSecureRequest adds
  // the context after the request.
  std::array<vdesc *, 5> v{};
  STATUS = 0;
  v[0] = fetch_slot();
  v[1] = fetch_slot();
  v[2] = fetch_slot();
  v[3] = secure ? fetch_slot() : nullptr;
  v[4] = fetch_slot();
  std::string url, method;
  if (!text(v[0], url) || !text(v[1], method)) return;
  // Without a context a secure request is made as a plain one.
  Sctx *context = secure ? context_of(v[3]) : nullptr;
  http_request *request = nullptr;
  const int status = createRequest(counted(url), counted(method), context, &request);
  if (status == 0 && request != nullptr) put_object(v[2], VD_HTTPREQ, request);
  finish(v[4], status);
}

} // namespace

// setHTTPDefault: option, value; value.
void op_sethttpdefault() {
  auto v = operands<3>();
  std::string name, value;
  if (!text(v[0], name) || !text(v[1], value)) return;
  const Option option = option_of(name);
  if (option == Option::Authenticate)
    U_logmsg(1, 1, "setHTTPDefault ... name=%.*s,value=(hidden)\n", length(name), name.data());
  else
    U_logmsg(1, 1, "setHTTPDefault ... name=%.*s,value=%.*s\n", length(name), name.data(), length(value),
             value.data());
  finish(v[2], set_default(option, value));
}

// getHTTPDefault: option; value, value.
void op_gethttpdefault() {
  auto v = operands<3>();
  std::string name;
  if (!text(v[0], name)) return;
  U_logmsg(1, 1, "getHTTPDefault ... name %.*s\n", length(name), name.data());
  int status = 0;
  switch (option_of(name)) {
  case Option::ProxyName: {
    STR proxy{0, nullptr};
    getProxyDefault(&proxy, nullptr);
    adopt_text(v[1], proxy);
    break;
  }
  case Option::ProxyPort: {
    int port = 0;
    getProxyDefault(nullptr, &port);
    put_int(v[1], port);
    break;
  }
  case Option::Version:
    put_text(v[1], getHTTPVersionDefault());
    break;
  case Option::Headers: {
    STR headers{0, nullptr};
    getHTTPDefaultHeaders(&headers);
    adopt_text(v[1], headers);
    break;
  }
  case Option::BufSize:
    put_int(v[1], getBufSizeDefault());
    break;
  case Option::Authenticate: {
    STR credential{0, nullptr};
    getAuthDefault(&credential);
    adopt_text(v[1], credential);
    break;
  }
  case Option::Unknown:
    status = 1;
    break;
  }
  finish(v[2], status);
}

// createRequest: URL, method; request; value.
void op_createrequest() {
  create_request(false);
}

// createSecureRequest: URL, method; request; context; value.
void op_createsecurerequest() {
  create_request(true);
}

// setRequestHeader: request, name, value; value.
void op_setrequestheader() {
  auto v = operands<4>();
  std::string name, value;
  if (!text(v[1], name) || !text(v[2], value)) return;
  http_request *request = request_of(v[0]);
  if (credential_header(name))
    U_logmsg(1, 1, "setRequestHeader ... host=%s,header=%.*s:(hidden)\n", host_text(request), length(name),
             name.data());
  else
    U_logmsg(1, 1, "setRequestHeader ... host=%s,header=%.*s:%.*s\n", host_text(request), length(name),
             name.data(), length(value), value.data());
  if (request == nullptr) return finish(v[3], kNoRequest);
  if (request->headers == nullptr) request->headers = U_list_create();
  finish(v[3], ::setRequestHeader(request->headers, counted(name), counted(value)));
}

// addRequestParameter: request, name, value, type; value.
void op_addrequestparameter() {
  auto v = operands<5>();
  std::string name, value, type;
  if (!text(v[1], name) || !text(v[2], value) || !text(v[3], type)) return;
  http_request *request = request_of(v[0]);
  U_logmsg(1, 1, "addRequestParameter ... host=%s,parm=%.*s:%.*s,type=%.*s\n", host_text(request), length(name),
           name.data(), length(value), value.data(), length(type), type.data());
  if (request == nullptr) return finish(v[4], kNoRequest);
  if (request->params == nullptr) request->params = U_list_create();
  finish(v[4], ::addRequestParameter(request->params, counted(name), counted(value), counted(type),
                                     request->paramKind));
}

// submitRequest: request, time-out, post data; headers, data, HTTP status; value.
void op_submitrequest() {
  auto v = operands<7>();
  int32_t timeout = 0;
  std::string post;
  if (!integer(v[1], timeout) || !text(v[2], post)) return;
  http_request *request = request_of(v[0]);
  U_logmsg(1, 1, "submitRequest ... Var %lx: host=%s,timeout=%d\n", address(request), host_text(request), timeout);
  if (request == nullptr) {
    for (int i = 3; i <= 5; ++i)
      put_text(v[i], "");
    return finish(v[6], kNoRequest);
  }
  STR headers{0, nullptr}, body{0, nullptr};
  const STR post_data = post.empty() ? STR{0, nullptr} : counted(post);
  const int status = submitRequest(request, timeout, post_data, &headers, &body);
  adopt_text(v[3], headers);
  adopt_text(v[4], body);
  std::string line = std::to_string(request->statusCode);
  line += static_cast<char>(kValueMark);
  line += request->statusText;
  put_text(v[5], line);
  finish(v[6], status);
}

// getResponseHeader: request, name; value; value.
void op_getresponseheader() {
  auto v = operands<4>();
  std::string name;
  if (!text(v[1], name)) return;
  U_logmsg(1, 1, "getResponseHeader ... name=%.*s\n", length(name), name.data());
  http_request *request = request_of(v[0]);
  if (request == nullptr) return finish(v[3], kNoRequest);
  // A request never answered has no response headers yet.
  if (request->responseHeaders == nullptr || request->statusCode == 0) return finish(v[3], 2);
  STR values{0, nullptr};
  ::getResponseHeader(request->responseHeaders, counted(name), &values);
  const bool none = values.length <= 0;
  adopt_text(v[2], values);
  finish(v[3], none ? 2 : 0);
}

// protocolLogging: file name, action, level; value.
void op_protocollogging() {
  auto v = operands<4>();
  std::string name, action;
  int32_t level = 0;
  if (!text(v[0], name) || !text(v[1], action) || !integer(v[2], level)) return;
  U_logmsg(1, 1, "protocolLogging ... name=%.*s,action=%.*s,level=%d\n", length(name), name.data(),
           length(action), action.data(), level);
  const bool on = action.size() >= 2 && action[0] == 'O' && action[1] == 'N';
  if (name.size() > PROTOLOG_NAME_MAX) name.resize(PROTOLOG_NAME_MAX);
  finish(v[3], U_setupLogging(name.c_str(), on ? 1 : 0, level));
}

} // namespace velmora::basic::ext
