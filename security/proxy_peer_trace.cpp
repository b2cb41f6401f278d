// Three services of an SSL connection's set-up: the CONNECT tunnel through
// an HTTP proxy, the match of a certificate name against a trusted-name
// pattern, and the trace of the handshake in the protocol log.
#include <openssl/ssl.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "velmora/netsocket.h"
#include "velmora/protolog.h"
#include "velmora/query_catalog.h"
#include "velmora/sctx.h"
#include "velmora/ssl_binding.h"
#include "velmora/strtext.h"

namespace ssl = velmora::ssl;

namespace {

// Used when the target host names no port, or one that does not parse to a positive number.
constexpr int kDefaultTlsPort = 443;
constexpr int kWriteTimeout = 30000; // milliseconds
constexpr int kReadTimeout = 60000;
constexpr int kBlockingMode = 1; // the socket read and write switch to blocking
constexpr size_t kNameMax = 255;
constexpr int kTraceLevel = 6;
constexpr int kTraceCodeFloor = -990; // where values below are the libraries' own codes
constexpr int kExportBits = 56;
constexpr const char *kTraceTag = "SSL trace";

// A target host that could end the request line or add header lines.
bool unsafe_host(const std::string &host) {
  // A blank counts as well, since the request line separates its fields by blanks. Only the host
  // needs this test: the port is written back from an int and cannot carry such characters.
  return host.find_first_of("\r\n ") != std::string::npos;
}

// Changes ASCII letters only, whatever the locale, and leaves other bytes alone. A null text
// becomes an empty string.
std::string upper_copy(const char *text) {
  std::string s(text != nullptr ? text : "");
  if (s.size() > kNameMax) s.resize(kNameMax);
  for (char &c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// The words of the reply's first line, split at blanks.
std::string word(const std::string &text, size_t *at) {
  // The cursor stops on the delimiter, and the next call skips the blanks. For "HTTP/1.1 200 OK"
  // the first call returns "HTTP/1.1" with *at = 8, the second "200" with *at = 12. CR and LF are
  // not skipped, so a call at the end of the first line returns an empty word instead of reading
  // into the next line.
  size_t i = *at;
  while (i < text.size() && text[i] == ' ') ++i;
  size_t j = i;
  while (j < text.size() && text[j] != ' ' && text[j] != '\r' && text[j] != '\n') ++j;
  *at = j;
  return text.substr(i, j - i);
}

const char *protocol_name(const SSL *ssl) {
  switch (ssl::SSL_version(ssl)) {
  case SSL3_VERSION:
    return "SSLv3";
  case TLS1_VERSION:
    return "TLSv1";
  case 2:
    return "SSLv2";
  default: {
    // Later versions get the library's own spelling, such as "TLSv1.2"; its "unknown" and a null
    // both become "Unknown".
    const char *name = ssl::SSL_get_version(ssl);
    return name != nullptr && std::strcmp(name, "unknown") != 0 ? name : "Unknown";
  }
  }
}

} // namespace

extern "C" {

// Returns 0 once the proxy has answered with status 200, and 1 after any failure, which is logged
// first. The socket is not closed here, so that stays with the caller.
int proxy_connect(socket_object *s, http_host *h) {
  if (h == nullptr || h->url == nullptr || h->url->host == nullptr) {
    U_logmsg(0, 2, "Empty host/url struct in proxy_connect()\n");
    return 1;
  }
  std::string target = h->url->host;
  int port = kDefaultTlsPort;
  // "example.com:8443" gives port 8443 and host "example.com". For "example.com:" or
  // "example.com:abc" atoi yields 0, so 443 stays, but the suffix is still cut off.
  if (const size_t colon = target.find(':'); colon != std::string::npos) {
    const int given = std::atoi(target.c_str() + colon + 1);
    if (given > 0) port = given;
    target.resize(colon);
  }
  if (unsafe_host(target)) {
    U_logmsg(0, 2, "Invalid target host in proxy_connect()\n");
    return 1;
  }
  U_logmsg(0, 4, "CONNECT %s:%d thru proxy...\n", target.c_str(), port);
  // The second CRLF is the empty line that ends the request; without it the proxy would go on
  // waiting for header lines.
  const std::string line = "CONNECT " + target + ":" + std::to_string(port) + " HTTP/1.1 \r\n\r\n";
  // If either the write or the read function is absent, the loop is skipped and the call ends as a
  // write error.
  const velmora::SocketIo &io = velmora::socket_io();
  // A write may send part of the line: the rest follows.
  bool written = io.write != nullptr && io.read != nullptr;
  for (size_t done = 0; written && done < line.size();) {
    // A view into the storage of line, not a copy, starting at the first unsent byte. If 25 of 40
    // bytes went out, the next view covers the 15 bytes from offset 25.
    const STR rest{static_cast<int32_t>(line.size() - done),
                   reinterpret_cast<unsigned char *>(const_cast<char *>(line.data() + done))};
    int sent = 0;
    written = io.write(s, rest, kWriteTimeout, kBlockingMode, &sent) > 0;
    done += static_cast<size_t>(sent);
  }
  if (!written) {
    U_logmsg(0, 2, "Error writing socket in proxy_connect()\n");
    return 1;
  }
  // The read supplies the buffer, and this function releases it with KQfree on the failure path as
  // well as after the copy below.
  STR reply{0, nullptr};
  if (io.read(s, &reply, 0, kReadTimeout, kBlockingMode) <= 0) {
    KQfree(reply.data);
    U_logmsg(0, 2, "Error read socket in proxy_connect()\n");
    return 1;
  }
  U_logmsg(0, 4, "proxy response: %.*s\n", reply.length, reinterpret_cast<const char *>(reply.data));
  // The length bounds the copy, not a terminating zero. The copy must come before KQfree, because
  // the parsing works on it.
  const std::string text(reinterpret_cast<const char *>(reply.data), static_cast<size_t>(reply.length));
  KQfree(reply.data);
  size_t at = 0;
  const std::string protocol = word(text, &at);
  const std::string status = word(text, &at);
  // The first test that fails picks the message. An empty reply gives an empty protocol word;
  // "HTTP/1.1 407 ..." passes the protocol tests and fails on the status.
  const char *failure = nullptr;
  if (protocol.empty()) failure = "Error parsing response from proxy\n";
  else if (U_strnicmp2(static_cast<int>(protocol.size()), protocol.c_str(), "HTTP", 4) != 0)
    failure = "Unrecognized protocol from proxy\n";
  else if (status.empty()) failure = "Error parsing status from proxy\n";
  else if (status.compare(0, 3, "200") != 0) failure = "Received error from proxy server\n";
  if (failure != nullptr) {
    U_logmsg(0, 2, "%s", failure);
    return 1;
  }
  U_logmsg(0, 4, "Successfully connected to proxy server %s:%d\n", h->name != nullptr ? h->name : "", h->port);
  return 0;
}

// The pattern is an SQL LIKE pattern ("%" any run, "_" one character, "\"
// the escape); its literal text is quoted whole by the conversion, so a
// digit before N, X or A (HOST3N) stays literal.
int peer_name_match(const char *pattern, const char *name) {
  const std::string p = upper_copy(pattern);
  const std::string n = upper_copy(name);
  U_logmsg(0, 4, ">>>compare '%s' vs. '%s'...\n", n.c_str(), p.c_str());
  unsigned char backslash = '\\';
  STR like{static_cast<int32_t>(p.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(p.data()))};
  STR match = sqlpmconv(like, STR{1, &backslash});
  STR subject{static_cast<int32_t>(n.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(n.data()))};
  // When the conversion yields no pattern, only an empty name counts as a match.
  const int matched = match.length > 0 ? (STRmatches(subject, match) != 0 ? 1 : 0) : (n.empty() ? 1 : 0);
  // Only the converted pattern is released; like and subject point into p and n, which own their
  // bytes.
  KQfree(match.data);
  return matched;
}

// The outputs are set before anything can return, so callers may print them even when no cipher
// has been negotiated or ssl is null.
void ssl_cipher_info(const SSL *ssl, const char **name, int *secret_bits, int *algorithm_bits) {
  const SSL_CIPHER *cipher = ssl != nullptr ? ssl::SSL_get_current_cipher(ssl) : nullptr;
  *name = "";
  *secret_bits = 0;
  *algorithm_bits = 0;
  if (cipher == nullptr) return;
  *name = ssl::SSL_CIPHER_get_name(cipher);
  *secret_bits = ssl::SSL_CIPHER_get_bits(cipher, algorithm_bits);
}

void ssl_info_trace(const SSL *ssl, int where, int value) {
  // Slot 0 of the handle's extra data must hold the socket object; without it nothing is traced.
  const auto *s = static_cast<const socket_object *>(ssl::SSL_get_ex_data(ssl, 0));
  if (s == nullptr) return;
  // These codes must leave before the flag tests: as bits, -1000 ends in hex FC18, which contains
  // SSL_CB_HANDSHAKE_START and would be logged as a handshake start.
  if (where < kTraceCodeFloor) {
    U_logmsg(0, kTraceLevel, "%s: Q7 code: %d,value: %d\n", kTraceTag, where, value);
    return;
  }
  // The order of the tests matters: alert events also carry the read or write flag, so the alert
  // test has to come before those two.
  if (where & SSL_CB_HANDSHAKE_START) {
    U_logmsg(0, kTraceLevel, "%s: Handshake: start\n", kTraceTag);
  } else if (where & SSL_CB_HANDSHAKE_DONE) {
    U_logmsg(0, kTraceLevel, "%s: Handshake: done\n", kTraceTag);
  } else if (where & SSL_CB_LOOP) {
    U_logmsg(0, kTraceLevel, "%s: Loop: %s\n", kTraceTag, ssl::SSL_state_string_long(ssl));
  } else if (where & SSL_CB_ALERT) {
    U_logmsg(0, kTraceLevel, "%s: %s Alert: type=%s, desc=%s\n", kTraceTag,
             (where & SSL_CB_READ) ? "Read" : "Write", ssl::SSL_alert_type_string_long(value),
             ssl::SSL_alert_desc_string_long(value));
  } else if (where & SSL_CB_READ) {
    U_logmsg(0, kTraceLevel, "%s: Read: %s\n", kTraceTag, ssl::SSL_state_string_long(ssl));
  } else if (where & SSL_CB_WRITE) {
    U_logmsg(0, kTraceLevel, "%s: Write: %s\n", kTraceTag, ssl::SSL_state_string_long(ssl));
  } else if (where & SSL_CB_EXIT) {
    // A positive value means success and is not logged.
    if (value == 0)
      U_logmsg(0, kTraceLevel, "%s: Exit: failed in %s\n", kTraceTag, ssl::SSL_state_string_long(ssl));
    else if (value < 0)
      U_logmsg(0, kTraceLevel, "%s: Exit: error in %s\n", kTraceTag, ssl::SSL_state_string_long(ssl));
  }
  // Stands outside the chain above so that a finished handshake gets its short trace line and also
  // this summary, logged at level 4.
  if (where & SSL_CB_HANDSHAKE_DONE) {
    const char *cipher = nullptr;
    int secret = 0, algorithm = 0;
    ssl_cipher_info(ssl, &cipher, &secret, &algorithm);
    // Export compares the algorithm's bits, not the used ones: 40 gives "yes", 56 and 128 give
    // "no".
    U_logmsg(0, 4,
             "%s: SSL handshake done! \n\tClient IP: %s, Protocol: %s\n\tCipher: %s, UseBits: %d, AlgorithmBits: %d, "
             "Export: %s\n",
             kTraceTag, s->peerAddr, protocol_name(ssl), cipher, secret,
             algorithm, algorithm < kExportBits ? "yes" : "no");
  }
}

} // extern "C"
