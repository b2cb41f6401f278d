// The process-wide HTTP defaults (proxy, version, buffer size, default
// headers, default Basic credential) and the Basic credential cache.
//
// A credential is encoded once ("Basic " and the base64 of user, colon and
// password) and kept in the cache for the session; the cache and the
// default credential are wiped and emptied when the session ends. Neither
// the user's password nor an encoded credential is ever logged.
#include <string.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "http_internal.h"
#include "velmora/protolog.h"

namespace {

using velmora::net::copy_of;
using velmora::net::counted_copy;
using velmora::net::same_text;
using velmora::net::view_of;

constexpr const char *kUserAgent = "User-Agent";
constexpr const char *kUserAgentValue = "Orvik Velmora 10.x";
constexpr const char *kBasic = "Basic ";
constexpr int kBasicLength = 6;
constexpr int kHeaderNameMax = 255;
constexpr int kHeaderValueMax = 32767;
// Bytes that separate the fields of a header array and the values within a field. They are above
// 127, so each search or append casts them to char to match the text's own bytes.
constexpr unsigned char kFieldMark = 0xFE;
constexpr unsigned char kValueMark = 0xFD;

struct Defaults {
  char proxyName[HTTP_PROXY_NAME_SIZE] = {};
  int proxyPort = 80;
  int httpVersion = HTTP_VERSION_1_0;
  int httpBufSize = 4096;
  std::string defaultCredential; // "Basic <base64>", empty when none
  ListHead *defaultHeaders = nullptr;
  // Set once the caller clears the headers, and not reset afterwards. It tells a null list that
  // was emptied on purpose from one not built yet, which default_headers_for_request would
  // otherwise fill with the User-Agent.
  bool defaultHeadersCleared = false;
};
Defaults g;

struct Credential {
  std::string user, password, encoded;
};
// Newest first.
std::vector<Credential> g_credentials;

// The bytes are overwritten before clear(), because afterwards size() is 0 and nothing would be
// zeroed. explicit_bzero is used since the compiler may not drop it as a dead store.
void wipe(std::string &s) {
  explicit_bzero(s.data(), s.size());
  s.clear();
}

// Text of an optional sign and decimal digits, nothing else.
bool whole_number(std::string_view text, int *value) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  // Rejects empty text and a lone sign; *value is written only when the function returns true.
  if (i == text.size()) return false;
  for (size_t j = i; j < text.size(); ++j)
    if (text[j] < '0' || text[j] > '9') return false;
  *value = std::atoi(std::string(text).c_str());
  return true;
}

// Builds the list on first use. The User-Agent is set only at creation, so later calls return the
// list with whatever has been set in it since.
ListHead *make_default_headers() {
  if (g.defaultHeaders == nullptr) {
    g.defaultHeaders = U_list_create();
    if (g.defaultHeaders != nullptr) setHeader(g.defaultHeaders, kUserAgent, kUserAgentValue, HTTP_REQUEST);
  }
  return g.defaultHeaders;
}

void drop_default_headers() {
  if (g.defaultHeaders != nullptr) U_list_destroy(g.defaultHeaders, velmora::net::free_header);
  g.defaultHeaders = nullptr;
}

// The dynamic array's fields: value 1 and value 2 of each.
std::vector<std::pair<std::string, std::string>> header_fields(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t at = 0;
  // The bound includes text.size(), so empty text or a trailing field mark yields one last empty
  // field, which setHTTPDefault skips. With one-letter names and values, two fields take 7 bytes:
  // the first ends at 3, the second starts at 4 and ends at 7, and at becomes 8, which ends the
  // loop.
  while (at <= text.size()) {
    size_t end = text.find(static_cast<char>(kFieldMark), at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view field = text.substr(at, end - at);
    const size_t vm = field.find(static_cast<char>(kValueMark));
    // Without a value mark vm is npos, so the whole field becomes the name and the value stays
    // empty.
    std::string_view name = field.substr(0, vm);
    std::string_view value = vm == std::string_view::npos ? std::string_view() : field.substr(vm + 1);
    // A third and later value of the field is dropped.
    if (const size_t next = value.find(static_cast<char>(kValueMark)); next != std::string_view::npos)
      value = value.substr(0, next);
    out.emplace_back(std::string(name.substr(0, kHeaderNameMax)),
                     std::string(value.substr(0, kHeaderValueMax)));
    at = end + 1;
  }
  return out;
}

} // namespace

namespace velmora::net {

// Returns the live list, not a copy. After a clear it is null until setHTTPDefault is given fields
// again.
ListHead *default_headers_for_request() {
  return g.defaultHeadersCleared ? g.defaultHeaders : make_default_headers();
}

bool default_headers_cleared() {
  return g.defaultHeadersCleared;
}

int http_version() {
  return g.httpVersion;
}

const char *proxy_name() {
  return g.proxyName;
}

// The default credential wins. Without one, a cached credential is offered only if it is the sole
// one, since with two or more there is no telling which is meant. *count is set in either case,
// while *encoded is untouched on false.
bool challenge_credential(std::string *encoded, int *count) {
  *count = static_cast<int>(g_credentials.size());
  if (!g.defaultCredential.empty()) {
    *encoded = g.defaultCredential;
    return true;
  }
  if (g_credentials.size() != 1) return false;
  *encoded = g_credentials.front().encoded;
  return true;
}

void forget_credentials() {
  for (Credential &c : g_credentials) {
    wipe(c.user);
    wipe(c.password);
    wipe(c.encoded);
  }
  g_credentials.clear();
  wipe(g.defaultCredential);
}

} // namespace velmora::net

extern "C" {

KQ_EXPORT int parseHTTPVersion(const char *text) {
  // At least three characters are needed, and any after the third are ignored.
  if (text == nullptr || std::strlen(text) < 3 || text[1] != '.') return -1;
  // Any minor digit is accepted here, so "2.7" also gives 20, whereas "1.3" falls through to -1.
  if (text[0] == '2') return 20;
  if (text[0] == '0' && text[2] == '9') return HTTP_VERSION_0_9;
  if (text[0] == '1' && text[2] >= '0' && text[2] <= '2') return HTTP_VERSION_1_0 + (text[2] - '0');
  return -1;
}

KQ_EXPORT const char *HTTPVersionName(int code) {
  switch (code) {
  case 9:
    return "0.9";
  case 10:
    return "1.0";
  case 11:
    return "1.1";
  case 12:
    return "1.2";
  case 20:
    return "2.0";
  default:
    return "Invalid";
  }
}

// Returns 0 when stored, 1 for an unknown keyword and 2 for a bad value; on 1 and 2 the old
// settings stay.
KQ_EXPORT int setProxyDefault(STR keyword, STR value) {
  const std::string_view word = view_of(keyword);
  const std::string_view text = view_of(value);
  if (same_text(word, "PROXY_NAME")) {
    // The comparison is >= so that one byte is left for the terminating zero.
    if (text.size() >= sizeof g.proxyName) return 2; // the name would not fit
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!text.empty()) std::memcpy(g.proxyName, text.data(), text.size());
    g.proxyName[text.size()] = 0;
    return 0;
  }
  if (same_text(word, "PROXY_PORT")) {
    int port = 0;
    if (!whole_number(text, &port)) return 2;
    g.proxyPort = port;
    return 0;
  }
  return 1;
}

KQ_EXPORT void getProxyDefault(STR *name, int *port) {
  if (name != nullptr) *name = counted_copy(g.proxyName);
  if (port != nullptr) *port = g.proxyPort;
}

KQ_EXPORT int setHTTPVersionDefault(STR text) {
  const std::string given(view_of(text));
  int result = 0;
  int code = parseHTTPVersion(given.c_str());
  if (code < 0) {
    U_logmsg(0, 3, "Invalid HTTP version %s, 1.0 assumed\n", given.c_str());
    // A bad version still replaces the current default, with 1.0, and the caller learns of it from
    // the result 2.
    code = HTTP_VERSION_1_0;
    result = 2;
  }
  g.httpVersion = code;
  U_logmsg(0, 4, "set default HTTP version: %s\n", HTTPVersionName(code));
  return result;
}

KQ_EXPORT const char *getHTTPVersionDefault(void) {
  return HTTPVersionName(g.httpVersion);
}

KQ_EXPORT int setBufSizeDefault(STR text) {
  int size = 0;
  if (!whole_number(view_of(text), &size)) {
    // Unlike a bad proxy port, a bad size does not keep the old value: 0 is stored.
    g.httpBufSize = 0;
    return 2;
  }
  g.httpBufSize = size;
  return 0;
}

KQ_EXPORT int getBufSizeDefault(void) {
  return g.httpBufSize;
}

KQ_EXPORT int setBasicCredential(STR text, char **encoded, int *length) {
  // The outputs are cleared first, so they hold null and 0 when the text has no colon.
  if (encoded != nullptr) *encoded = nullptr;
  if (length != nullptr) *length = 0;
  const std::string_view given = view_of(text);
  // Only the first colon separates, so a password may contain more: "ann:a:b" is user "ann" with
  // password "a:b".
  const size_t colon = given.find(':');
  if (colon == std::string_view::npos) return 2;
  const std::string_view user = given.substr(0, colon), password = given.substr(colon + 1);
  const Credential *found = nullptr;
  for (const Credential &c : g_credentials)
    if (c.user == user && c.password == password) {
      found = &c;
      break;
    }
  if (found != nullptr) {
    U_logmsg(0, 5, "credential found in the cache\n");
  } else {
    // Base64 turns each started group of 3 bytes into 4 characters, with one byte spare: 7 bytes
    // make 3 groups, so 4 * 3 + 1 = 13.
    std::string base64(4 * ((given.size() + 2) / 3) + 1, '\0');
    const int n = U_base64_encode(reinterpret_cast<const unsigned char *>(given.data()),
                                  static_cast<int>(given.size()), base64.data());
    Credential c{std::string(user), std::string(password), kBasic + base64.substr(0, static_cast<size_t>(n))};
    wipe(base64);
    g_credentials.insert(g_credentials.begin(), std::move(c));
    // The pointer is taken after the insert, which moves the elements and may reallocate the
    // vector.
    found = &g_credentials.front();
    U_logmsg(0, 5, "new credential encoded\n");
  }
  if (encoded != nullptr) *encoded = copy_of(found->encoded);
  if (length != nullptr) *length = static_cast<int>(found->encoded.size());
  return 0;
}

// Empty text removes the default but leaves the cache as it is. Other text goes through
// setBasicCredential, so the credential is cached as well.
KQ_EXPORT int setAuthDefault(STR text) {
  if (text.length <= 0) {
    wipe(g.defaultCredential);
    return 0;
  }
  char *encoded = nullptr;
  int length = 0;
  if (setBasicCredential(text, &encoded, &length) != 0) return 2;
  // The old default is wiped only once the new text has been encoded, so text without a colon
  // leaves it in force.
  wipe(g.defaultCredential);
  g.defaultCredential.assign(encoded, static_cast<size_t>(length));
  // The copy is zeroed before it is freed, as freeing does not clear memory.
  explicit_bzero(encoded, static_cast<size_t>(length));
  KQfree(encoded);
  return 0;
}

KQ_EXPORT int getAuthDefault(STR *text) {
  if (text == nullptr) return 0;
  *text = STR{0, nullptr};
  if (g.defaultCredential.size() <= static_cast<size_t>(kBasicLength)) {
    *text = counted_copy("");
    return 0;
  }
  const std::string encoded = g.defaultCredential.substr(kBasicLength);
  // Decoding shrinks the text, 12 characters to at most 9 bytes, so the encoded size plus one also
  // holds the terminating zero, which the returned length leaves out.
  auto *out = static_cast<unsigned char *>(KQmalloc(encoded.size() + 1));
  if (out == nullptr) return 0;
  const int n = U_base64_decode(encoded.c_str(), &out, static_cast<int>(encoded.size()));
  out[n] = 0;
  *text = STR{n, out};
  return 0;
}

KQ_EXPORT int setHTTPDefault(STR headers) {
  if (headers.length <= 0) {
    drop_default_headers();
    g.defaultHeadersCleared = true;
    U_logmsg(0, 5, "default headers cleared\n");
    return 0;
  }
  // Fields are applied to the existing list rather than to a fresh one. After a clear this builds
  // a new list, which brings the User-Agent back.
  ListHead *list = make_default_headers();
  if (list == nullptr) return 0;
  for (auto &[name, value] : header_fields(view_of(headers))) {
    if (name.empty() || value.empty()) continue;
    const char *canonical = nullptr;
    int kind = HTTP_GENERAL;
    if (lookupStdHeader(name.c_str(), &canonical, &kind) != 0) {
      // Response headers make no sense on a request and are skipped without an error.
      if (kind == HTTP_RESPONSE) continue;
      const bool secret = velmora::net::secret_header(canonical);
      U_logmsg(0, 5, "setHTTPDefault: standard header %s=%s\n", canonical,
               secret ? "(hidden)" : value.c_str());
      if (secret) {
        char *encoded = nullptr;
        int length = 0;
        const STR given{static_cast<int32_t>(value.size()), reinterpret_cast<unsigned char *>(value.data())};
        // The value is given as user:password. Without a colon the call stops here, and headers
        // from earlier fields stay set.
        if (setBasicCredential(given, &encoded, &length) != 0) return 2;
        wipe(value);
        value.assign(encoded, static_cast<size_t>(length));
        KQfree(encoded);
      }
      setHeader(list, canonical, value.c_str(), kind);
    } else {
      U_logmsg(0, 5, "setHTTPDefault: extended header %s=%s\n", name.c_str(), value.c_str());
      setHeader(list, name.c_str(), value.c_str(), HTTP_GENERAL);
    }
  }
  return 0;
}

KQ_EXPORT int getHTTPDefaultHeaders(STR *text) {
  if (text == nullptr) return 0;
  std::string out;
  if (ListHead *list = velmora::net::default_headers_for_request()) {
    // The walk starts at list->next because the head itself carries no header.
    for (ListNode *n = list->next; n != nullptr; n = n->next) {
      const auto *h = static_cast<const http_header *>(n->item);
      out += h->name;
      out += static_cast<char>(kValueMark);
      out += h->value;
      out += static_cast<char>(kFieldMark);
    }
  }
  // Each header added a field mark, so the last one is surplus; pop_back must not run on an empty
  // string.
  if (!out.empty()) out.pop_back();
  // Too long a result is returned as empty text instead of being cut in the middle of a header.
  if (out.size() > HTTP_BUFFER_SIZE) out.clear();
  *text = counted_copy(out);
  return 0;
}
}
