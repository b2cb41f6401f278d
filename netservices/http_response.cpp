// Reading a response: the status line and headers into the request, a
// chunked body decoded (with its trailer), and the two completeness tests
// the body reader asks while data still comes (all chunks, the closing
// multipart boundary).
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http_engine.h"
#include "http_internal.h"
#include "velmora/protolog.h"

namespace {

using velmora::net::copy_of;
using velmora::net::same_text;
using velmora::net::starts_with_text;

// Counts the text before the CR LF, anything after the digits included: a line of 256 characters
// passes, one of 257 is refused.
constexpr size_t kChunkLineMax = 256;
constexpr size_t kHeaderNameMax = 255;
constexpr size_t kBoundaryMax = 512;
constexpr int kStatusMin = 100;
// Both ends are accepted: 100 and 600 pass, 99 and 601 are refused.
constexpr int kStatusMax = 600;
constexpr long long kChunkSizeMax = 0x7FFFFFFF;
constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kHeadersEnd = "\r\n\r\n";

// The next white-space separated token of text from *at, or empty.
std::string_view next_token(std::string_view text, size_t *at) {
  // The cursor is left on the white space after the token, so repeated calls walk the text and an
  // empty token means its end. The result is a view into text and lives no longer than it does.
  size_t i = *at;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])) != 0)
    ++i;
  size_t j = i;
  while (j < text.size() && std::isspace(static_cast<unsigned char>(text[j])) == 0)
    ++j;
  *at = j;
  return text.substr(i, j - i);
}

// A header with an empty name or an empty value is dropped. read_header_fields relies on this,
// since its first call comes before any name has been read.
void append_header(ListHead *list, const std::string &name, const std::string &value) {
  if (name.empty() || value.empty()) return;
  const char *canonical = nullptr;
  int kind = HTTP_RESPONSE;
  const std::string spelled = lookupStdHeader(name.c_str(), &canonical, &kind) != 0 ? canonical : name;
  // The zeroed record lets a half-filled header be released below. Once U_list_append succeeds the
  // list owns it; on any earlier failure it is freed here.
  auto *h = static_cast<http_header *>(KQcalloc(1, sizeof(http_header)));
  if (h == nullptr) return;
  h->name = copy_of(spelled);
  h->value = copy_of(value);
  h->kind = static_cast<uint16_t>(kind);
  if (h->name == nullptr || h->value == nullptr || U_list_append(list, h) == 0) velmora::net::free_header(h);
}

// Header lines read token by token: a token ending in ":" starts a header,
// the others are its value, joined by single blanks.
void read_header_fields(ListHead *list, std::string_view text) {
  // The header being collected is stored only when the next name arrives: "Server: a   b" gives
  // the tokens "Server:", "a" and "b", hence the name "Server" and the value "a b".
  std::string name, value;
  size_t at = 0;
  for (;;) {
    const std::string_view token = next_token(text, &at);
    if (token.empty()) break;
    // A token is not zero-terminated, so the precision must bound it; 8 is the length of
    // "(hidden)". The name tested is that of the header being collected, so the token that follows
    // a secret value is hidden too.
    U_logmsg(0, 6, "next field = %.*s\n",
             velmora::net::secret_header(name) ? 8 : static_cast<int>(token.size()),
             velmora::net::secret_header(name) ? "(hidden)" : token.data());
    if (token.back() == ':') {
      append_header(list, name, value);
      // The size less one drops the colon. The token is not empty here, so the subtraction cannot
      // wrap.
      name.assign(token.substr(0, std::min(token.size() - 1, kHeaderNameMax)));
      value.clear();
    } else {
      if (!value.empty()) value += ' ';
      value.append(token);
    }
  }
  // No further name follows the last header, so it has to be stored here.
  append_header(list, name, value);
}

// The list head carries no item, so the walk starts at its next node. Each token of the value is
// tried, so "gzip, chunked" is recognised by its second one.
bool chunked(ListHead *headers) {
  for (ListNode *n = headers != nullptr ? headers->next : nullptr; n != nullptr; n = n->next) {
    const auto *h = static_cast<const http_header *>(n->item);
    if (!same_text(h->name, "Transfer-Encoding")) continue;
    const std::string_view value = h->value;
    size_t at = 0;
    for (std::string_view t = next_token(value, &at); !t.empty(); t = next_token(value, &at))
      if (starts_with_text(t, "chunked")) return true;
  }
  return false;
}

// A chunk-size line at *at: hexadecimal digits (blanks skipped) up to the
// first other character; the cursor moves past the line's CR LF. -1 when
// the line has no CR LF within its limit or no digit.
long long chunk_size(std::string_view body, size_t *at, bool checking) {
  // For "1A;x" and CR LF the digits give 1 * 16 + 10 = 26, the ";" ends them, and the cursor lands
  // after the CR LF. On -1 the cursor has not moved.
  const size_t start = *at;
  const size_t end = body.find(kCrLf, start);
  if (end == std::string_view::npos || end - start > kChunkLineMax) return -1;
  long long size = 0;
  bool digits = false;
  for (size_t i = start; i < end; ++i) {
    const char c = body[i];
    if (c == ' ' || c == '\t') continue;
    const int v = U_hexval(static_cast<unsigned char>(c));
    if (v < 0) break;
    digits = true;
    // Once past the limit the size stops growing, so a long run of digits cannot overflow it. It
    // stays above kChunkSizeMax, which is how callers recognise an oversized chunk.
    if (size <= kChunkSizeMax) size = size * 16 + v;
  }
  if (!digits) return -1;
  *at = end + kCrLf.size();
  const int shown = static_cast<int>(end - start);
  const int logged = size > kChunkSizeMax ? -1 : static_cast<int>(size);
  if (checking)
    U_logmsg(0, 6, "found a %.*s(%d) byte chunk\n", shown, body.data() + start, logged);
  else
    U_logmsg(0, 6, "processing a %.*s(%d) byte chunk...\n", shown, body.data() + start, logged);
  return size;
}

// The boundary of a multipart Content-Type value, as the request side
// reads one.
std::string boundary_of(const std::string &value) {
  // From multipart/mixed; boundary="abc"; charset=x the scan skips the opening quote, stops at the
  // ";" with abc" in hand, and then drops the closing quote. Without the word or its "=" the
  // result is empty.
  const size_t word = value.find("boundary");
  const size_t equals = word != std::string::npos ? value.find('=', word) : std::string::npos;
  if (equals == std::string::npos) return {};
  size_t i = equals + 1;
  while (i < value.size() && (std::isspace(static_cast<unsigned char>(value[i])) != 0 || value[i] == '"'))
    ++i;
  size_t end = i;
  while (end < value.size() && value[end] != ';' && value[end] != '\r' && value[end] != '\n')
    ++end;
  std::string b = value.substr(i, end - i);
  if (!b.empty() && b.back() == '"') b.pop_back();
  return b;
}

// With an argument, line is itself the format and must hold one %s for it; without one it is
// printed as plain text. The fixed result lets parseResponse log and return in one statement.
int broken(const char *line, const char *argument = nullptr) {
  if (argument != nullptr)
    U_logmsg(0, 2, line, argument);
  else
    U_logmsg(0, 2, "%s", line);
  U_logmsg(0, 2, "HTTP Error: Broken response from server\n");
  return HTTP_RESULT_LIMIT;
}

} // namespace

namespace velmora::net {

// Gives the first match, or null. The header still belongs to the list, so the pointer is good
// only until it is removed or the list is replaced.
http_header *response_header(const http_request *r, std::string_view name) {
  for (ListNode *n = r->responseHeaders != nullptr ? r->responseHeaders->next : nullptr; n != nullptr; n = n->next) {
    auto *h = static_cast<http_header *>(n->item);
    if (same_text(h->name, name)) return h;
  }
  return nullptr;
}

// Unlike response_header this compares byte for byte, so the name must be given in the spelling
// append_header stored.
http_header *response_header_exact(const http_request *r, std::string_view name) {
  for (ListNode *n = r->responseHeaders != nullptr ? r->responseHeaders->next : nullptr; n != nullptr; n = n->next) {
    auto *h = static_cast<http_header *>(n->item);
    if (name == h->name) return h;
  }
  return nullptr;
}

// Removes every header of that name, not just the first. The next node is fetched before the
// unlink, and previous advances only over nodes that stay, since unlinking needs the predecessor
// still in the list.
void remove_header(ListHead *list, std::string_view name) {
  if (list == nullptr) return;
  ListNode *previous = list;
  for (ListNode *n = list->next; n != nullptr;) {
    auto *h = static_cast<http_header *>(n->item);
    ListNode *next = n->next;
    if (same_text(h->name, name)) {
      U_list_unlink(n, previous);
      free_header(h);
    } else {
      previous = n;
    }
    n = next;
  }
}

// On success the result is 0 and response is cut down to the body. On failure response is
// unchanged, but the host's version and the status code may already have been set.
int parseResponse(http_request *r, std::string &response) {
  const size_t line_end = response.find(kCrLf);
  if (line_end == std::string::npos) return broken("HTTP Error: No status line from Server\n");
  const std::string line = response.substr(0, line_end);
  U_logmsg(0, 4, "Response: Status line: %s\n", line.c_str());
  size_t at = 0;
  const std::string protocol(next_token(line, &at));
  if (!starts_with_text(protocol, "HTTP")) return broken("HTTP Error: Non-HTTP response %s\n", protocol.c_str());
  // Skips the five characters of "HTTP/", so "HTTP/1.1" gives "1.1".
  const std::string version = protocol.size() > 5 ? protocol.substr(5) : std::string();
  const int code = parseHTTPVersion(version.c_str());
  if (code < 0) return broken("HTTP Error: Server HTTP version %s unsupported\n", version.c_str());
  if (r->host != nullptr) r->host->serverVersion = static_cast<uint16_t>(code);
  const std::string status(next_token(line, &at));
  if (status.empty()) return broken("HTTP Error: No status code in response\n");
  // Text that is not a number converts to 0, which the range test then refuses.
  const int number = std::atoi(status.c_str());
  if (number < kStatusMin || number > kStatusMax) {
    U_logmsg(0, 2, "HTTP Error: Illegal status code %d\n", number);
    U_logmsg(0, 2, "HTTP Error: Broken response from server\n");
    return HTTP_RESULT_LIMIT;
  }
  r->statusCode = number;
  while (at < line.size() && line[at] == ' ')
    ++at;
  std::snprintf(r->statusText, sizeof r->statusText, "%s", line.c_str() + at);
  U_logmsg(0, 4, "SubmitRequest: server HTTP version %s\n", version.c_str());
  U_logmsg(0, 4, "SubmitRequest: response status %d: %s\n", r->statusCode, r->statusText);

  const size_t headers_start = line_end + kCrLf.size();
  size_t headers_end = 0, body_start = 0;
  // A 100 response ends at the first CR LF after its status line. For "HTTP/1.1 100 Continue" and
  // two CR LFs, line_end is 21, the headers are empty at 23 and the body starts at 25, so a
  // response that follows directly stays in the buffer.
  if (number == 100) {
    headers_end = response.find(kCrLf, headers_start);
    body_start = headers_end + kCrLf.size();
  } else {
    // The search starts at the status line's own CR LF so that a response without headers is
    // found. With line_end 15 the match is also 15, body_start is 19, and headers_end is then
    // raised to 17 to keep the header length from going below zero.
    headers_end = response.find(kHeadersEnd, line_end);
    body_start = headers_end + kHeadersEnd.size();
    if (headers_end != std::string::npos && headers_end < headers_start) headers_end = headers_start;
  }
  // When nothing was found body_start has wrapped round, so it must not be used before this test.
  if (headers_end == std::string::npos) return broken("HTTP Error: Illegal response message\n");
  const std::string_view header_text = std::string_view(response).substr(headers_start, headers_end - headers_start);
  const int body_length = static_cast<int>(response.size() - body_start);
  U_logmsg(0, 4, "Response message headers: \n%.*s\n", static_cast<int>(header_text.size()), header_text.data());
  U_logmsg(0, 4, "Response message body(may be partial) length: %d\n", body_length);
  if (body_length > 0)
    U_logmsg(0, 6, "Response message body: \n%.*s\n", body_length, response.data() + body_start);

  if (r->responseHeaders != nullptr) U_list_destroy(r->responseHeaders, free_header);
  r->responseHeaders = U_list_create();
  read_header_fields(r->responseHeaders, header_text);
  // Only now may the text be cut: header_text is a view into response, and erasing earlier would
  // shift the bytes under it.
  response.erase(0, body_start);
  return 0;
}

// Returns 0 with the body untouched when it is not chunked, 1 when it was decoded, and -1 when a
// chunk size exceeded the limit. In the last case the body still becomes the chunks decoded before
// it.
int decodeChunked(ListHead *headers, std::string &body) {
  if (!chunked(headers)) return 0;
  U_logmsg(0, 5, "SubmitRequest: Chunked encoding is found in response\n");
  std::string out;
  size_t at = 0;
  long long size = 0;
  for (;;) {
    size = chunk_size(body, &at, false);
    // Ends on the zero-size chunk, on a missing size line or on an oversized chunk; size keeps
    // which one it was for the tests after the loop.
    if (size <= 0 || size > kChunkSizeMax) break;
    size_t take = static_cast<size_t>(size);
    const size_t remaining = body.size() - at;
    // The length test must come first, as compare throws when its start lies beyond the body. For
    // "5", CR LF and "abc", 3 bytes remain, so 3 are taken and the cursor is held at the end of
    // the body.
    if (at + take + kCrLf.size() > body.size() || body.compare(at + take, kCrLf.size(), kCrLf) != 0) {
      const size_t trying = std::min(take, remaining);
      U_logmsg(0, 2,
               "Warning: broken chunked encoding: missing CRLF, chunksize=%d, data remaining=%d, try "
               "processing=%d ...\n",
               static_cast<int>(size), static_cast<int>(remaining), static_cast<int>(trying));
      take = trying;
    }
    out.append(body, at, take);
    at = std::min(body.size(), at + take + kCrLf.size());
  }
  U_logmsg(0, 5, "total chunked data size=%d\n", static_cast<int>(out.size()));
  bool trailer = false;
  for (ListNode *n = headers->next; n != nullptr && !trailer; n = n->next)
    trailer = same_text(static_cast<http_header *>(n->item)->name, "Trailer");
  // Only after a zero-size chunk does the cursor stand at the trailer. Its fields join the
  // response headers, and this has to happen before body is replaced, because they are read
  // through a view of it.
  if (trailer && size == 0) {
    U_logmsg(0, 5, "SubmitRequest: Trailer presented in response\n");
    read_header_fields(headers, std::string_view(body).substr(at));
    remove_header(headers, "Trailer");
  }
  // With this header gone is_chunked answers false, so the decoded body is not decoded again.
  remove_header(headers, "Transfer-Encoding");
  body = std::move(out);
  return size > kChunkSizeMax ? -1 : 1;
}

bool is_chunked(ListHead *headers) {
  return chunked(headers);
}

// Walks the chunks from the start on each call and changes nothing, so it can be asked again
// whenever more data has arrived.
int checkChunkedComplete(ListHead *headers, std::string_view body) {
  if (!chunked(headers)) return 0;
  U_logmsg(0, 5, "Check if complete chunked data received...\n");
  size_t at = 0;
  for (;;) {
    const long long size = chunk_size(body, &at, true);
    if (size < 0) {
      U_logmsg(0, 5, "no size found for current chunk.\n");
      break;
    }
    if (size == 0) {
      U_logmsg(0, 5, "complete chunked data received.\n");
      return 1;
    }
    // A chunk counts only with its closing CR LF: "5", CR LF and "hello" need 3 + 5 + 2 = 10 bytes
    // but have 8, so more must be read.
    if (size > kChunkSizeMax || at + static_cast<size_t>(size) + kCrLf.size() > body.size()) break;
    at += static_cast<size_t>(size);
    if (body.compare(at, kCrLf.size(), kCrLf) != 0) {
      U_logmsg(0, 2, "possible broken chunked encoding: missing CRLF\n");
      break;
    }
    at += kCrLf.size();
  }
  U_logmsg(0, 5, "incomplete chunks, continue reading...\n");
  return 0;
}

int checkMultipartComplete(std::string_view body, ListHead *headers) {
  std::string boundary;
  bool found = false;
  for (ListNode *n = headers != nullptr ? headers->next : nullptr; n != nullptr && !found; n = n->next) {
    const auto *h = static_cast<const http_header *>(n->item);
    const std::string value = h->value != nullptr ? h->value : "";
    if (!same_text(h->name, "Content-Type") || value.find("multipart") == std::string::npos ||
        value.find("boundary") == std::string::npos)
      continue;
    // The first multipart Content-Type with a boundary decides; later ones are not looked at.
    found = true;
    boundary = boundary_of(value);
  }
  if (!found || boundary.empty()) return 0;
  if (boundary.size() >= kBoundaryMax) {
    U_logmsg(0, 2, "HTTP_MOREDATA: invalid CT: oversized multipart boundary\n");
    return 0;
  }
  // Line ends after the closing boundary do not count. Only the local view shrinks, not the
  // caller's data.
  while (!body.empty() && (body.back() == '\r' || body.back() == '\n'))
    body.remove_suffix(1);
  const std::string closing = "--" + boundary + "--";
  // Keeps the subtraction below from wrapping: the closing text is four characters longer than the
  // boundary, so "abc" needs a body of more than 7.
  if (body.size() <= boundary.size() + 4) return 0;
  return body.substr(body.size() - closing.size()) == closing ? 1 : 0;
}

} // namespace velmora::net
