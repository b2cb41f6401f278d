// The HTTP request object: creation from a URL and a method, URL parsing
// and percent encoding, the method's rules for parameters, parameters and
// multipart bodies, the HTTP date, and the request text that the request
// engine sends, assembled byte for byte.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "http_internal.h"
#include "velmora/protolog.h"
#include "velmora/sctx.h"

namespace {

using velmora::net::copy_of;
using velmora::net::counted_copy;
using velmora::net::same_text;
using velmora::net::starts_with_text;
using velmora::net::view_of;

// The position in this list is the method code kept in r->method and compared with HTTP_GET,
// HTTP_POST and the others, so the order must agree with those constants. The two counts below cut
// the list from its front: with 7 allowed, CONNECT at position 7 is recognised but refused.
constexpr const char *kMethods[] = {"GET", "POST", "HEAD", "PUT", "DELETE", "OPTIONS", "TRACE", "CONNECT"};
constexpr int kMethodCount = static_cast<int>(sizeof kMethods / sizeof kMethods[0]);
constexpr int kMethodsUpTo10 = 3; // GET, POST, HEAD under version 1.0 and lower
constexpr int kMethodsAbove10 = 7;

constexpr const char *kFormType = "application/x-www-form-urlencoded";
constexpr const char *kContentType = "Content-Type";
constexpr const char *kContentDisposition = "Content-Disposition";
constexpr const char *kBoundaryStem = "----SxYr:tSOp-qHyX";
constexpr size_t kBoundaryMax = 79;
constexpr size_t kUrlMax = 32767;
constexpr int kHeaderGroupMax = 32;
// Separates the header lines that addRequestParameter receives packed into its type argument.
constexpr unsigned char kFieldMark = 0xFE;

// Percent-encoding classes: what each kind of text keeps besides letters,
// digits, "-", "." and "_".
constexpr int kHostClass = PCT_COLON; // ":" and "/"
constexpr int kPathClass = 4;         // "/"
constexpr int kFormClass = URL_BLANK_AS_PLUS;

constexpr const char *kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char *kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Form text goes through U_url_encode, every other class through U_pct_encode. The encoder's
// buffer is copied by its reported length and freed here; a null result comes back as an empty
// string, so callers cannot tell a failure from empty text.
std::string encoded(const std::string &text, int mask) {
  int n = 0;
  char *p = mask == kFormClass ? U_url_encode(text.c_str(), mask, &n) : U_pct_encode(text.c_str(), mask, &n);
  if (p == nullptr) return {};
  std::string out(p, static_cast<size_t>(n));
  KQfree(p);
  return out;
}

// The list head carries no item, so the walk starts at its next node. The first header of that
// name wins, and a null list simply finds nothing.
http_header *find_header(ListHead *list, const char *name) {
  if (list == nullptr) return nullptr;
  for (ListNode *n = list->next; n != nullptr; n = n->next) {
    auto *h = static_cast<http_header *>(n->item);
    if (same_text(h->name, name)) return h;
  }
  return nullptr;
}

std::string trim_left(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
    ++i;
  return std::string(s.substr(i));
}

// The request text as the log may show it: credential values hidden.
std::string loggable_request(const std::string &text) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find("\r\n", at);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + at, end - at);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && velmora::net::secret_header(line.substr(0, colon)))
      out.append(line.substr(0, colon)).append(": (hidden)");
    else
      out.append(line);
    if (end < text.size()) out.append("\r\n");
    // When no line end was found, end is the text size, so this moves past the size and stops the
    // loop.
    at = end + 2;
  }
  return out;
}

// The headers a request sends, in their three groups.
struct HeaderGroups {
  std::vector<const http_header *> general, request, entity;
  void add(const http_header *h) {
    // Response headers are never sent, and a kind that is neither request nor entity falls into
    // the general group. Once a group holds 32 headers, later ones are left out of the request.
    if (h->kind == HTTP_RESPONSE) return;
    auto &group = h->kind == HTTP_REQUEST ? request : h->kind == HTTP_ENTITY ? entity : general;
    if (static_cast<int>(group.size()) < kHeaderGroupMax) group.push_back(h);
  }
};

// The groups borrow pointers from the default list and the request's list, so neither list may
// lose a header while the result is in use.
HeaderGroups collect_headers(http_request *r) {
  HeaderGroups g;
  if (ListHead *defaults = velmora::net::default_headers_for_request())
    for (ListNode *n = defaults->next; n != nullptr; n = n->next) {
      const auto *h = static_cast<const http_header *>(n->item);
      // A header set on the request replaces the default of the same name, so the name is not sent
      // twice.
      if (find_header(r->headers, h->name) == nullptr) g.add(h);
    }
  if (r->headers != nullptr)
    for (ListNode *n = r->headers->next; n != nullptr; n = n->next)
      g.add(static_cast<const http_header *>(n->item));
  return g;
}

// Joins names and values as they are stored, since addRequestParameter has already encoded the
// values where needed. Two parameters give "a=1&b=2&", and the last "&" is then dropped; no
// parameters give an empty body.
std::string form_body(ListHead *params) {
  std::string body;
  for (ListNode *n = params != nullptr ? params->next : nullptr; n != nullptr; n = n->next) {
    const auto *p = static_cast<const http_param *>(n->item);
    body.append(p->name).append("=").append(p->value, static_cast<size_t>(p->valueLength)).append("&");
  }
  if (!body.empty()) body.pop_back();
  return body;
}

bool has_params(const http_request *r) {
  return r->params != nullptr && r->params->next != nullptr;
}

} // namespace

namespace velmora::net {

// Serves as the item destructor for U_list_destroy and also releases a half-filled record when
// addRequestParameter fails.
void free_param(void *item) {
  auto *p = static_cast<http_param *>(item);
  if (p == nullptr) return;
  KQfree(p->name);
  KQfree(p->partHeaders);
  KQfree(p->value);
  KQfree(p);
}

} // namespace velmora::net

extern "C" {

// Day and month names come from the fixed tables, so the locale cannot change them: time 0 gives
// "Thu, 01 Jan 1970 00:00:00 GMT". The caller owns the returned text, which is null when memory
// runs out.
KQ_EXPORT char *formatHTTPDate(time_t when, int /*form*/) {
  std::tm t{};
  gmtime_r(&when, &t);
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.tm_wday % 7], t.tm_mday,
                kMonths[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return copy_of(text);
}

// Frees whatever the structure still holds and resets it to nulls. A caller keeps a part by taking
// its pointer and setting the field to null first, as followRedirect does.
KQ_EXPORT void freeURLParts(http_url_parts *parts) {
  if (parts == nullptr) return;
  KQfree(parts->scheme);
  KQfree(parts->host);
  KQfree(parts->path);
  KQfree(parts->query);
  *parts = http_url_parts{};
}

KQ_EXPORT int parseURL(http_url_parts *parts, const char *url, int keep) {
  if (parts == nullptr) return 1;
  *parts = http_url_parts{};
  std::string text(url != nullptr ? url : "");
  if (text.size() > kUrlMax) text.resize(kUrlMax);
  std::string query;
  bool has_query = false;
  // The query is cut off first so that slashes and colons inside it cannot be taken for a scheme
  // or host. A bare trailing "?" leaves an empty query, while no "?" at all leaves a null one.
  if (const size_t q = text.find('?'); q != std::string::npos) {
    query = text.substr(q + 1);
    has_query = true;
    text.resize(q);
  }
  // The scheme: white space is dropped up to the first "/" or "\"; a word
  // before a colon is the scheme, unless it is the word URL.
  std::string scanned, scheme;
  size_t i = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (std::isspace(static_cast<unsigned char>(c)) != 0) continue;
    if (c == '/' || c == '\\') break;
    if (c == ':') {
      if (!same_text(scanned, "URL")) scheme = scanned;
      scanned.clear();
      continue;
    }
    scanned += c;
  }
  const std::string rest = scanned + text.substr(i);
  if (scheme.empty()) scheme = "http";
  std::string host, path;
  const auto separator = [](char c) { return c == '/' || c == '\\'; };
  // Three shapes remain: "h/p" starts with the host, "//h/p" has the host after two separators,
  // and "/p" has a path only. The last leaves the host empty, which is refused below unless keep
  // is set.
  if (rest.empty() || !separator(rest[0])) {
    size_t slash = 0;
    while (slash < rest.size() && !separator(rest[slash]))
      ++slash;
    host = rest.substr(0, slash);
    if (slash < rest.size()) path = rest.substr(slash + 1);
  } else if (rest.size() > 1 && separator(rest[1])) {
    size_t slash = 2;
    while (slash < rest.size() && !separator(rest[slash]))
      ++slash;
    host = rest.substr(2, slash - 2);
    if (slash < rest.size()) path = rest.substr(slash + 1);
  } else {
    path = rest.substr(1);
  }
  // buildRequest puts a slash before the path, so this value first gives "//", which it then
  // shortens to "/".
  if (path.empty()) path = "/";
  if ((keep == 0 && host.empty()) || !(same_text(scheme, "http") || same_text(scheme, "https"))) {
    U_logmsg(0, 2, "illegal HTTP URL %s\n", url != nullptr ? url : "");
    return 1;
  }
  parts->scheme = copy_of(scheme);
  parts->host = copy_of(keep != 0 ? host : encoded(host, kHostClass));
  parts->path = copy_of(keep != 0 || path == "/" ? path : encoded(path, kPathClass));
  parts->query = has_query ? copy_of(query) : nullptr;
  return 0;
}

// Edits host in place: leading slashes go, and the text is cut at the first colon. A port in the
// text always overwrites *port; otherwise a value of 1 or more is kept and only a lower one
// becomes 443 for https or 80. With *port at 0, "//h:8443" gives "h" and 8443, and "h" under https
// gives "h" and 443.
KQ_EXPORT int splitHostPort(const char *scheme, char *host, int *port) {
  const int fallback = scheme != nullptr && same_text(scheme, "https") ? 443 : 80;
  if (host == nullptr) return 0;
  char *start = host;
  while (*start == '/')
    ++start;
  // Source and target overlap, so memmove is needed; the extra byte carries the terminating NUL.
  if (start != host) std::memmove(host, start, std::strlen(start) + 1);
  if (char *colon = std::strchr(host, ':')) {
    *colon = 0;
    if (port != nullptr) *port = std::atoi(colon + 1);
    return 0;
  }
  if (port != nullptr && *port < 1) *port = fallback;
  if (std::strchr(host, '/') == nullptr) {
    size_t n = std::strlen(host);
    while (n > 0 && (host[n - 1] == ' ' || host[n - 1] == '\t'))
      host[--n] = 0;
  }
  return 0;
}

// Matches the method as a prefix because a POST may carry its content type, as in "POST:text/xml".
// Returns the method code, or -1, which is also stored and makes buildRequest return an empty
// text. The chosen paramKind later decides how parameters are encoded and laid out. r->headers
// must already exist.
KQ_EXPORT int setRequestMethod(http_request *r, STR method) {
  const std::string_view text = view_of(method);
  const int allowed = velmora::net::http_version() <= HTTP_VERSION_1_0 ? kMethodsUpTo10 : kMethodsAbove10;
  int m = -1;
  for (int i = 0; i < kMethodCount && m < 0; ++i)
    if (starts_with_text(text, kMethods[i])) m = i;
  if (m < 0 || m >= allowed) {
    U_logmsg(0, 3, "illegal HTTP method %.*s for version %s\n", static_cast<int>(text.size()), text.data(),
             getHTTPVersionDefault());
    r->method = -1;
    return -1;
  }
  r->method = static_cast<int16_t>(m);
  switch (m) {
  case HTTP_GET:
    r->paramKind = HTTP_PARAMS_FORM;
    break;
  case HTTP_POST:
    // At least one character must follow the colon: "POST:text/xml" yields the type "text/xml",
    // while "POST:" alone falls back to the form type.
    if (text.size() > 5 && text[4] == ':') {
      const std::string type(text.substr(5));
      setHeader(r->headers, kContentType, type.c_str(), HTTP_ENTITY);
      // The exact form-data comparison has to come first, since the "multipart/" prefix matches
      // that type as well.
      r->paramKind = same_text(type, "multipart/form-data") ? HTTP_PARAMS_FORM_DATA
                     : starts_with_text(type, "multipart/") ? HTTP_PARAMS_MULTIPART
                                                            : HTTP_PARAMS_OTHER_BODY;
    } else {
      setHeader(r->headers, kContentType, kFormType, HTTP_ENTITY);
      r->paramKind = HTTP_PARAMS_FORM;
    }
    break;
  case HTTP_PUT:
    setHeader(r->headers, kContentType, kFormType, HTTP_ENTITY);
    r->paramKind = HTTP_PARAMS_FORM;
    break;
  default:
    r->paramKind = HTTP_PARAMS_NONE;
    break;
  }
  return m;
}

// Returns 0 with a request holding one reference, 2 for a refused method, and 1 for a null out, a
// bad URL or no memory for the record. When out is given, *out stays null on failure.
KQ_EXPORT int createRequest(STR url, STR method, Sctx *context, http_request **out) {
  if (out == nullptr) return 1;
  *out = nullptr;
  auto *r = static_cast<http_request *>(KQcalloc(1, sizeof(http_request)));
  if (r == nullptr) return 1;
  U_logmsg(0, 1, "%s ... %p: URL=%.*s,method=%.*s\n",
           context != nullptr ? "createSecureRequest" : "createRequest", static_cast<void *>(r), url.length,
           reinterpret_cast<const char *>(url.data), method.length,
           reinterpret_cast<const char *>(method.data));
  r->created = std::time(nullptr);
  // Set before anything can fail, because freeRequest ignores a record whose count is not
  // positive.
  r->refs = 1;
  // The request holds its own reference: the context outlives the
  // variable it came from for as long as the request is kept.
  r->sctx = context;
  if (context != nullptr) ++context->refcount;
  r->headers = U_list_create();
  r->params = U_list_create();
  r->responseHeaders = U_list_create();
  // Runs after the lists are created, since a POST or PUT stores its Content-Type in r->headers.
  if (setRequestMethod(r, method) < 0) {
    freeRequest(r);
    return 2;
  }
  const std::string text(view_of(url));
  http_url_parts parts{};
  if (parseURL(&parts, text.c_str(), 0) != 0) {
    freeRequest(r);
    return 1;
  }
  // The four texts move to the request, which frees them in freeRequest, so parts must not be
  // freed here.
  r->scheme = parts.scheme;
  r->urlHost = parts.host;
  r->path = parts.path;
  r->query = parts.query;
  // A separate copy, because a redirection replaces urlHost while answerChallenge still needs the
  // original host to decide whether a credential may be sent.
  r->credentialHost = copy_of(r->urlHost != nullptr ? r->urlHost : "");
  r->date = formatHTTPDate(r->created, 1);
  U_logmsg(0, 5, "current Request date: %s\n", r->date != nullptr ? r->date : "");
  *out = r;
  return 0;
}

// Drops one reference and releases everything with the last one. It also serves requests that
// createRequest gave up on, whose lists may not all exist. The result is always 0.
KQ_EXPORT int freeRequest(http_request *r) {
  if (r == nullptr || r->refs <= 0) return 0;
  if (--r->refs > 0) return 0;
  KQfree(r->date);
  if (r->headers != nullptr) U_list_destroy(r->headers, velmora::net::free_header);
  if (r->params != nullptr) U_list_destroy(r->params, velmora::net::free_param);
  if (r->responseHeaders != nullptr) U_list_destroy(r->responseHeaders, velmora::net::free_header);
  KQfree(r->scheme);
  KQfree(r->urlHost);
  KQfree(r->path);
  KQfree(r->query);
  KQfree(r->credentialHost);
  freeHost(r->host);
  if (r->sctx != nullptr) freeSctx(r->sctx);
  KQfree(r);
  return 0;
}

// Returns 0 when the parameter was added and 2 otherwise. For form parameters the type text is
// stored unchanged and the value is encoded; for other kinds the type text is split into header
// lines. The name is never encoded.
KQ_EXPORT int addRequestParameter(ListHead *params, STR name, STR value, STR type, int paramKind) {
  if (paramKind == HTTP_PARAMS_NONE) {
    U_logmsg(0, 3, "addRequestParameter: Request does not allow parameter");
    return 2;
  }
  if (params == nullptr) return 2;
  const std::string pname(view_of(name)), given_type(view_of(type));
  std::string value_text(view_of(value));
  std::string headers;
  bool encode = paramKind == HTTP_PARAMS_FORM;
  if (paramKind == HTTP_PARAMS_FORM) {
    headers = given_type;
  } else {
    std::vector<std::string> lines;
    std::string part_type;
    bool disposition = false;
    size_t at = 0;
    // After the last piece, at becomes the size plus one and ends the loop. An empty type text
    // makes one pass with a blank line, which is skipped.
    while (at <= given_type.size()) {
      size_t end = given_type.find(static_cast<char>(kFieldMark), at);
      if (end == std::string::npos) end = given_type.size();
      std::string line = trim_left(std::string_view(given_type).substr(at, end - at));
      at = end + 1;
      if (line.empty()) continue;
      if (starts_with_text(line, kContentType)) {
        // The added 1 steps over the colon, so "Content-Type: text/xml" leaves "text/xml" after
        // trimming.
        const size_t skip = std::strlen(kContentType) + 1;
        part_type = skip < line.size() ? trim_left(std::string_view(line).substr(skip)) : std::string();
      } else if (paramKind == HTTP_PARAMS_FORM_DATA && starts_with_text(line, kContentDisposition)) {
        const size_t skip = std::strlen(kContentDisposition) + 1;
        const std::string tail = skip < line.size() ? line.substr(skip) : std::string();
        // Rebuilds the line so that the field name always comes from the name argument; whatever
        // followed the colon, such as a filename, is kept after it.
        line = std::string(kContentDisposition) + ": form-data; name=\"" + pname + "\"; " + tail;
        disposition = true;
      }
      lines.push_back(line);
    }
    // A form-data part is identified by the name in its disposition, so one is added when the
    // caller gave none.
    if (paramKind == HTTP_PARAMS_FORM_DATA && !disposition)
      lines.push_back(std::string(kContentDisposition) + ": form-data; name=\"" + pname + "\"");
    if (lines.empty()) {
      headers = given_type;
    } else {
      for (const std::string &l : lines)
        headers.append(l).append("\r\n");
      // Drops the final line end, because buildMultipartBody writes its own after the part
      // headers.
      headers.resize(headers.size() - 2);
    }
    // Outside form requests a value is encoded only when its own part header declares one of these
    // two form types.
    encode = same_text(part_type, kFormType) || same_text(part_type, "application/x-url-encoded");
  }
  if (encode) value_text = encoded(value_text, kFormClass);
  auto *p = static_cast<http_param *>(KQcalloc(1, sizeof(http_param)));
  if (p == nullptr) return 2;
  p->name = copy_of(pname);
  p->partHeaders = copy_of(headers);
  p->value = copy_of(value_text);
  // The bodies are built from this length, not from the NUL, so a value that was not encoded may
  // contain zero bytes.
  p->valueLength = static_cast<int32_t>(value_text.size());
  // A zero from U_list_append means the list did not take the record, so it is still owned and
  // freed here.
  if (p->name == nullptr || p->partHeaders == nullptr || p->value == nullptr ||
      U_list_append(params, p) == 0) {
    velmora::net::free_param(p);
    return 2;
  }
  U_logmsg(0, 5, "addRequestParameter: added %s=%s, type %s\n", p->name, p->value, p->partHeaders);
  return 0;
}

// Makes the whole body in a buffer the caller frees. With boundary B, part headers H and value v,
// one part gives "--B", H, a blank line, v and "--B--", each on its own line. An empty list gives
// an empty body and leaves the header alone.
KQ_EXPORT STR buildMultipartBody(http_header *contentType, ListHead *params) {
  if (params == nullptr || params->next == nullptr) return counted_copy("");
  std::string boundary;
  const std::string value = contentType != nullptr && contentType->value != nullptr ? contentType->value : "";
  const size_t word = value.find("boundary");
  const size_t equals = word != std::string::npos ? value.find('=', word) : std::string::npos;
  // A new boundary is written back into the header value, so the Content-Type sent matches the
  // body, and a repeated build finds and reuses it.
  if (word == std::string::npos) {
    char made[128];
    std::snprintf(made, sizeof made, "%s_%d_%ld", kBoundaryStem, static_cast<int>(getpid()),
                  static_cast<long>(std::time(nullptr)));
    boundary.assign(made, std::min(std::strlen(made), kBoundaryMax));
    if (contentType != nullptr) {
      const std::string extended = value + "; boundary=\"" + boundary + "\"";
      KQfree(contentType->value);
      contentType->value = copy_of(extended);
    }
  } else if (equals != std::string::npos) {
    // Skips blanks and the opening quote, then reads up to a semicolon or line end: from
    // boundary="abc"; x=1 it takes abc" and drops the closing quote.
    size_t i = equals + 1;
    while (i < value.size() && (std::isspace(static_cast<unsigned char>(value[i])) != 0 || value[i] == '"'))
      ++i;
    size_t end = i;
    while (end < value.size() && value[end] != ';' && value[end] != '\r' && value[end] != '\n')
      ++end;
    boundary = value.substr(i, end - i);
    if (!boundary.empty() && boundary.back() == '"') boundary.pop_back();
    if (boundary.size() > kBoundaryMax) boundary.resize(kBoundaryMax);
  }
  std::string body;
  bool first = true;
  for (ListNode *n = params->next; n != nullptr; n = n->next) {
    const auto *p = static_cast<const http_param *>(n->item);
    // The line end before a delimiter belongs to the delimiter, not to the preceding value; the
    // first part has nothing before it and goes without.
    body.append(first ? "--" : "\r\n--").append(boundary).append("\r\n");
    first = false;
    body.append(p->partHeaders).append("\r\n");
    if (p->valueLength > 0) body.append("\r\n").append(p->value, static_cast<size_t>(p->valueLength));
  }
  body.append("\r\n--").append(boundary).append("--");
  return counted_copy(body);
}

// Can be called again after a redirection or challenge has changed the request, as it reads the
// current fields each time. The result may contain credentials and belongs to the caller.
KQ_EXPORT STR buildRequest(http_request *r, STR postData) {
  if (r == nullptr || r->method < 0) return counted_copy("");
  const HeaderGroups groups = collect_headers(r);
  // A request with a security context keeps the plain path as its target even when a proxy is set.
  const bool via_proxy = velmora::net::proxy_name()[0] != 0 && r->sctx == nullptr;
  const int version = velmora::net::http_version();
  std::string text = kMethods[r->method];
  text += ' ';
  std::string target =
      via_proxy ? std::string(r->scheme) + "://" + r->urlHost + "/" + r->path : "/" + std::string(r->path);
  if (target.size() >= 2 && target.compare(target.size() - 2, 2, "//") == 0) target.pop_back();
  text += target;
  if (r->method == HTTP_GET || r->method == HTTP_HEAD) {
    // There is always one character too many at the end: the "?" itself when nothing follows,
    // otherwise the last "&". Query "a=1" with parameter b=2 gives "?a=1&b=2&", and the pop below
    // trims it.
    text += '?';
    if (r->query != nullptr) text.append(r->query).append("&");
    for (ListNode *n = r->params != nullptr ? r->params->next : nullptr; n != nullptr; n = n->next) {
      const auto *p = static_cast<const http_param *>(n->item);
      text.append(p->name).append("=").append(p->value, static_cast<size_t>(p->valueLength)).append("&");
    }
    text.pop_back();
  } else if (r->method == HTTP_POST && r->query != nullptr) {
    text.append("?").append(r->query);
  }
  text.append(" HTTP/").append(HTTPVersionName(version)).append("\r\n");
  if (!velmora::net::default_headers_cleared() && r->date != nullptr)
    text.append("Date: ").append(r->date).append("\r\n");
  if (version > HTTP_VERSION_1_0 || via_proxy) text.append("Host: ").append(r->urlHost).append("\r\n");
  const bool with_body = r->method == HTTP_POST || r->method == HTTP_PUT;
  for (const auto *group : {&groups.general, &groups.request, &groups.entity})
    for (const http_header *h : *group) {
      // Held back because building a multipart body may still add the boundary to this value; it
      // is written below, once the body is known.
      if (with_body && h->kind == HTTP_ENTITY && same_text(h->name, kContentType)) continue;
      text.append(h->name).append(": ").append(h->value).append("\r\n");
    }
  if (with_body) {
    http_header *type = find_header(r->headers, kContentType);
    std::string body;
    // Data passed by the caller takes precedence, and the request's parameters are then not put
    // into the body.
    if (postData.length > 0) {
      body.assign(reinterpret_cast<const char *>(postData.data), static_cast<size_t>(postData.length));
      if (type != nullptr) text.append("Content-Type: ").append(type->value).append("\r\n");
    } else if (r->paramKind == HTTP_PARAMS_MULTIPART || r->paramKind == HTTP_PARAMS_FORM_DATA) {
      // Must run before the Content-Type line is appended, since it may replace type->value.
      STR multipart = buildMultipartBody(type, r->params);
      body.assign(reinterpret_cast<const char *>(multipart.data), static_cast<size_t>(multipart.length));
      KQfree(multipart.data);
      if (type != nullptr) text.append("Content-Type: ").append(type->value).append("\r\n");
    } else if (has_params(r)) {
      text.append("Content-Type: ").append(type != nullptr ? type->value : kFormType).append("\r\n");
      body = form_body(r->params);
    }
    // Content-Length is sent even for an empty body, as 0, and its double line end closes the
    // headers. Methods without a body get their closing blank line in the other branch.
    text.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n").append(body);
  } else {
    text.append("\r\n");
  }
  int log_on = 0, log_level = 0;
  U_getLogState(&log_on, &log_level);
  if (log_on != 0 && log_level >= 5) { // the copy without credentials only when it is written
    const std::string shown = loggable_request(text);
    U_logmsg(0, 5, "Assembled Request:\n%.*s\n", static_cast<int>(shown.size()), shown.c_str());
  }
  return counted_copy(text);
}
}
