// HTTP headers: the table of standard headers with their spelling and
// kind, setting a header in a list (a request's or the defaults'), the
// request header rules (response headers refused, credentials encoded),
// and reading a response header's values.
#include <cstring>
#include <string>

#include "http_internal.h"
#include "velmora/protolog.h"

namespace {

using velmora::net::compare_text;
using velmora::net::same_text;

// One row of the lookup table. setRequestHeader stores the row's spelling instead of the caller's,
// and the kind decides whether a caller may set the header at all: HTTP_RESPONSE rows are refused.
struct StdHeader {
  const char *name;
  int kind;
};

// In order without regard to case: looked up by binary search.
constexpr StdHeader kStdHeaders[] = {
    {"Accept", HTTP_REQUEST},
    {"Accept-Charset", HTTP_REQUEST},
    {"Accept-Encoding", HTTP_REQUEST},
    {"Accept-Language", HTTP_REQUEST},
    {"Accept-Ranges", HTTP_REQUEST},
    {"Age", HTTP_RESPONSE},
    {"Allow", HTTP_ENTITY},
    {"Authorization", HTTP_REQUEST},
    {"Cache-Control", HTTP_GENERAL},
    {"Connection", HTTP_GENERAL},
    {"Content-Encoding", HTTP_ENTITY},
    {"Content-Language", HTTP_ENTITY},
    {"Content-Length", HTTP_ENTITY},
    {"Content-Location", HTTP_ENTITY},
    {"Content-MD5", HTTP_ENTITY},
    {"Content-Range", HTTP_ENTITY},
    {"Content-Type", HTTP_ENTITY},
    {"Date", HTTP_GENERAL},
    {"ETag", HTTP_GENERAL},
    {"Expect", HTTP_REQUEST},
    {"Expires", HTTP_ENTITY},
    {"From", HTTP_REQUEST},
    {"Host", HTTP_REQUEST},
    {"If-Match", HTTP_REQUEST},
    {"If-Modified-Since", HTTP_REQUEST},
    {"If-None-Match", HTTP_REQUEST},
    {"If-Range", HTTP_REQUEST},
    {"If-Unmodified-Since", HTTP_REQUEST},
    {"Last-Modified", HTTP_ENTITY},
    {"Location", HTTP_RESPONSE},
    {"Max-Forwards", HTTP_REQUEST},
    {"Pragma", HTTP_GENERAL},
    {"Proxy-Authenticate", HTTP_RESPONSE},
    {"Proxy-Authorization", HTTP_REQUEST},
    {"Range", HTTP_ENTITY},
    {"Referer", HTTP_REQUEST},
    {"Retry-After", HTTP_RESPONSE},
    {"Server", HTTP_RESPONSE},
    {"TE", HTTP_REQUEST},
    {"Trailer", HTTP_GENERAL},
    {"Transfer-Encoding", HTTP_GENERAL},
    {"Upgrade", HTTP_GENERAL},
    {"User-Agent", HTTP_REQUEST},
    {"Vary", HTTP_REQUEST},
    {"Via", HTTP_GENERAL},
    {"Warning", HTTP_GENERAL},
    {"WWW-Authenticate", HTTP_RESPONSE},
};
constexpr int kStdHeaderCount = static_cast<int>(sizeof kStdHeaders / sizeof kStdHeaders[0]);
// Catches a row lost or added by accident. It doesn't check the order, and a row out of place can
// make the binary search miss names that are in the table.
static_assert(kStdHeaderCount == 47);

// Longest name getResponseHeader compares; a longer one is cut to its first 255 bytes.
constexpr int kHeaderNameMax = 255;
// Separates the values when getResponseHeader finds several headers of one name.
constexpr unsigned char kFieldMark = 0xFE;

// A header's value as the log may show it.
const char *loggable(const char *name, const char *value) {
  return velmora::net::secret_header(name) ? "(hidden)" : value;
}

} // namespace

namespace velmora::net {

// Frees a header with its two strings. It serves as the item destructor for header lists and also
// takes setHeader's partly built record, whose name or value may still be null.
void free_header(void *item) {
  auto *h = static_cast<http_header *>(item);
  if (h == nullptr) return;
  KQfree(h->name);
  KQfree(h->value);
  KQfree(h);
}

} // namespace velmora::net

extern "C" {

// On a match the canonical pointer leads into the static table, so the caller must not free it. On
// a miss neither output is written, so defaults set beforehand survive; either output may be null.
KQ_EXPORT int lookupStdHeader(const char *name, const char **canonical, int *kind) {
  if (name == nullptr) return 0;
  int low = 0, high = kStdHeaderCount - 1;
  while (low <= high) {
    // "host" probes rows 23 (If-Match), 11, 17, 20, 21 and then 22, where it matches.
    const int mid = (low + high) / 2;
    const int c = compare_text(name, kStdHeaders[mid].name);
    if (c == 0) {
      if (canonical != nullptr) *canonical = kStdHeaders[mid].name;
      if (kind != nullptr) *kind = kStdHeaders[mid].kind;
      return 1;
    }
    if (c < 0)
      high = mid - 1;
    else
      low = mid + 1;
  }
  return 0;
}

// Replaces the value of the first header with this name, or puts a new one at the front of the
// list. A replaced header keeps its place, its spelling and its kind; the kind argument counts
// only for a new one. Both strings are copied, and 0 is returned on every path.
KQ_EXPORT int setHeader(ListHead *headers, const char *name, const char *value, int kind) {
  if (headers == nullptr || name == nullptr) return 0;
  if (value == nullptr) value = "";
  for (ListNode *n = headers->next; n != nullptr; n = n->next) {
    auto *h = static_cast<http_header *>(n->item);
    if (!same_text(h->name, name)) continue;
    // Copied before the old value is freed, so a failed allocation leaves the header as it was and
    // value may even point into the old text.
    char *replaced = velmora::net::copy_of(value);
    if (replaced == nullptr) return 0;
    U_logmsg(0, 5, "header %s valued changed from %s to %s\n", name, loggable(name, h->value),
             loggable(name, value));
    KQfree(h->value);
    h->value = replaced;
    return 0;
  }
  auto *h = static_cast<http_header *>(KQcalloc(1, sizeof(http_header)));
  if (h != nullptr) {
    h->name = velmora::net::copy_of(name);
    h->value = velmora::net::copy_of(value);
    h->kind = static_cast<uint16_t>(kind);
  }
  // Once prepended, the record belongs to the list; until then any failure must free it here.
  if (h == nullptr || h->name == nullptr || h->value == nullptr || U_list_prepend(headers, h) == 0) {
    U_logmsg(0, 2, "error in adding new header %s value %s\n", name, loggable(name, value));
    velmora::net::free_header(h);
    return 0;
  }
  U_logmsg(0, 5, "new header %s added with value %s\n", name, loggable(name, value));
  return 0;
}

// Returns 1 for a response header and 2 when the credential can't be encoded, both before the list
// is touched; otherwise it returns setHeader's result.
KQ_EXPORT int setRequestHeader(ListHead *headers, STR name, STR value) {
  const std::string given(velmora::net::view_of(name));
  std::string text(velmora::net::view_of(value));
  const char *canonical = nullptr;
  int kind = HTTP_GENERAL;
  if (lookupStdHeader(given.c_str(), &canonical, &kind) != 0) {
    if (kind == HTTP_RESPONSE) return 1;
    U_logmsg(0, 5, "setRequestHeader: standard header %s=%.*s\n", canonical, static_cast<int>(text.size()),
             loggable(canonical, text.c_str()));
    // The caller passes the plain credential; the list receives only its encoded form.
    if (velmora::net::secret_header(canonical)) {
      char *encoded = nullptr;
      int length = 0;
      if (setBasicCredential(value, &encoded, &length) != 0) return 2;
      text.assign(encoded, static_cast<size_t>(length));
      KQfree(encoded);
    }
    return setHeader(headers, canonical, text.c_str(), kind);
  }
  U_logmsg(0, 5, "setRequestHeader: standard header %s=%.*s\n", given.c_str(), static_cast<int>(text.size()),
           text.c_str());
  // A name outside the table keeps the caller's spelling.
  return setHeader(headers, given.c_str(), text.c_str(), HTTP_GENERAL);
}

// Collects the values of all headers with this name in list order: "a" and "b" come back as a, the
// field mark, b. With no match the result is an empty text, the same as for a single empty value.
KQ_EXPORT int getResponseHeader(ListHead *headers, STR name, STR *values) {
  if (values == nullptr) return 0;
  *values = STR{0, nullptr};
  const std::string_view wanted = velmora::net::view_of(name).substr(0, kHeaderNameMax);
  std::string out;
  // Testing out for emptiness would not do: after an empty first value the second still needs its
  // mark, or the two would read as one.
  bool first = true;
  if (headers != nullptr) {
    for (ListNode *n = headers->next; n != nullptr; n = n->next) {
      auto *h = static_cast<http_header *>(n->item);
      if (h->seen != 0 || !same_text(h->name, wanted)) continue;
      h->seen = 1;
      if (!first) out += static_cast<char>(kFieldMark);
      out += h->value != nullptr ? h->value : "";
      first = false;
    }
    // The seen flags live in the list's own headers, so they are cleared for the next call;
    // otherwise asking for the same name again would find nothing.
    for (ListNode *n = headers->next; n != nullptr; n = n->next)
      static_cast<http_header *>(n->item)->seen = 0;
  }
  *values = velmora::net::counted_copy(out);
  return 0;
}
}
