// Connections to the remote-file servers of other hosts: recognising a
// host!path, the RPC services file, connecting and identifying the user
// (with the NLS and euro agreement checks), re-establishing a lost
// connection, and the start and end of remote file access in a process.
//
// netfile answers -1 for a local path and 0 for a remote path whose host
// could not be reached (after the warning): both are "not above 0" to the
// file layer, but the network wrappers never treat a host!path as a local
// name, so a failed connection is never retried as a local file.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netdb.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "netremote.h"
#include "velmora/errors.h"
#include "velmora/kqconfig.h"
#include "velmora/kqlock.h"
#include "velmora/kqmsg.h"
#include "velmora/kqpaths.h"
#include "velmora/kqstr.h"
#include "velmora/kqterm.h"
#include "velmora/kqusers.h"
#include "velmora/kqutil.h"
#include "velmora/netfile.h"
#include "velmora/nlslocale.h"
#include "velmora/nlstext.h"
#include "velmora/sqlinfo.h"
#include "velmora/terminal_input.h"

namespace velmora::net {

namespace {

constexpr const char *kService = "kqnet";
constexpr size_t kHostMax = 1023;
constexpr int kPasswordMax = 128;
constexpr uint32_t kRevisionTag = 0xACEF; // the high half of a revision word
constexpr const char *kLogSource = "rpc_srvfil";
constexpr int kLineMax = 8191;

// This host's IPv4 address in host order, found at the first identify.
bool g_have_address = false;
uint32_t g_address = 0;

// The identity sent at the last identify, for the remote database open.
std::string g_user_name;
int32_t g_auth_id = 0;

void log_line(int level, int wanted, const std::string &text) {
  if (level >= wanted) kqu_log_failure(kLogSource, __LINE__, text.c_str());
}

// The local address of the connection's socket (the address the server
// sees); the loopback address for the local transport.
bool own_address(int handle, uint32_t *address) {
  const int fd = kqrpc_get_socknum(handle);
  if (fd >= 0) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n) == 0 && a.sin_family == AF_INET) {
      *address = ntohl(a.sin_addr.s_addr);
      return true;
    }
    return false;
  }
  *address = INADDR_LOOPBACK;
  return true;
}

// The local user name: the effective user's password-file name, without
// anything up to a first backslash.
std::string local_user_name() {
  const int uid = velmora::geteuid();
  kq_passwd *pw = velmora::getpwuid(uid);
  if (pw == nullptr || pw->pw_name == nullptr) {
    clear_all();
    fatal(KQMSG_NO_PASSWD_ENTRY, uid);
    return {};
  }
  std::string name = pw->pw_name;
  const size_t slash = name.find('\\');
  if (slash != std::string::npos) name.erase(0, slash + 1);
  return name;
}

// The password for identify, complemented byte by byte for the wire; an
// empty result with *refused set when it would have to be asked for and
// there is no terminal to ask at.
std::string wire_password(const netconn &e, bool *refused) {
  *refused = false;
  std::string pw;
  if (e.prompt) {
    if (!kqnt_isatty(0)) {
      *refused = true;
      return {};
    }
    Pprintmsg(0, KQMSG_REMOTE_PASSWORD_PROMPT, e.host);
    Pflush(0);
    const STR a = kq_input(0, kPasswordMax, INPUT_NO_ECHO);
    if (a.data != nullptr && a.length > 0) {
      pw.assign(reinterpret_cast<const char *>(a.data), static_cast<size_t>(a.length));
      explicit_bzero(a.data, static_cast<size_t>(a.length));
    }
    Pcrlf(0);
  } else if (e.password != nullptr) {
    pw = e.password;
  }
  for (char &c : pw)
    c = static_cast<char>(255 - static_cast<unsigned char>(c));
  return pw;
}

enum class Identified { Yes, No, Lost };

// The NLS and euro agreement of a reply of n values: 0 or the message.
int agreement(int n, int32_t revision, bool tagged) {
  if (tagged) {
    const int32_t server_nls = n >= 3 ? reply_i(2) : 0;
    if (NLSon && revision < kRevNlsCheck) return KQMSG_REMOTE_NLS_TOO_OLD;
    if (NLSon && server_nls == 0) return KQMSG_REMOTE_NLS_REMOTE_OFF;
    if (!NLSon && revision >= kRevNlsCheck && server_nls != 0) return KQMSG_REMOTE_NLS_LOCAL_OFF;
  }
  if (n != 4 || velmora::config_word(KQC_KQNET_CONNECT) != 0) return 0;
  const int32_t server_euro = reply_i(3);
  if (server_euro != 0 && !euroOn) return KQMSG_REMOTE_EURO_LOCAL_OFF;
  if (server_euro == 0 && euroOn) return KQMSG_REMOTE_EURO_REMOTE_OFF;
  return server_euro != 0 ? -1 : 0; // -1: the characters are compared
}

// Identify on a connected entry. Lost: the call ended with 81002 or 81015
// (*status says which); No: failed, with its warning given.
Identified identify(int index, int *status) {
  netconn &e = netconns[index];
  if (!g_have_address) {
    if (!own_address(e.handle, &g_address)) {
      warning(KQMSG_COMPUTER_NAME, errno);
      *status = KQMSG_COMPUTER_NAME;
      return Identified::No;
    }
    g_have_address = true;
  }
  g_user_name = local_user_name();
  g_auth_id = DBget_auth_id();
  bool refused = false;
  std::string password;
  if (e.user != nullptr) {
    password = wire_password(e, &refused);
    if (refused) {
      warning(KQMSG_REMOTE_NO_PASSWORD, e.host);
      *status = KQMSG_REMOTE_NO_PASSWORD;
      return Identified::No;
    }
  }
  int n = 0;
  arg_int(n++, own_signature());
  arg_int(n++, static_cast<int32_t>(g_address));
  arg_bytes(n++, g_user_name.data(), static_cast<int32_t>(g_user_name.size()));
  if (e.user == nullptr) {
    arg_int(n++, kClientRevision);
  } else {
    const char *second = e.second != nullptr ? e.second : "";
    arg_bytes(n++, e.user, static_cast<int32_t>(std::strlen(e.user)));
    arg_bytes(n++, second, static_cast<int32_t>(std::strlen(second)));
    arg_bytes(n++, password.data(), static_cast<int32_t>(password.size()));
    arg_int(n++, kClientRevision);
  }
  arg_int(n++, kIdentify);
  const int st = send_call(index, n);
  explicit_bzero(password.data(), password.size());
  *status = st;
  if (st == KQRPC_NOT_OPEN || st == KQRPC_TIMEOUT) return Identified::Lost;
  if (st != 0) {
    warning(st);
    return Identified::No;
  }
  const int values = net_reply_count;
  if (values < 1 || !reply_int(0) || (values == 2 && !reply_int(1))) {
    warning(KQMSG_REMOTE_BAD_REPLY);
    *status = KQMSG_REMOTE_BAD_REPLY;
    return Identified::No;
  }
  const int32_t word = reply_i(0);
  if (word > kLastErrno) {
    warning(word);
    *status = word;
    return Identified::No;
  }
  if (word != 0) errno = word;
  const bool tagged = values >= 2 && reply_int(1) && (static_cast<uint32_t>(reply_i(1)) >> 16) == kRevisionTag;
  e.revision = tagged ? (reply_i(1) & 0xFFFF) : kOldestRevision;
  int check = agreement(values, e.revision, tagged);
  if (check == -1) {
    clear_used(n);
    arg_int(0, kEuroExchange);
    const int x = send_call(index, 1);
    const bool same = x == 0 && net_reply_count >= 2 &&
                      static_cast<unsigned char>(reply_i(0) & 0xFF) == SQLNUL[0] &&
                      static_cast<unsigned char>(reply_i(1) & 0xFF) == systemEuro;
    check = same ? 0 : KQMSG_REMOTE_EURO_CHARACTERS;
    n = 1;
  }
  if (check != 0) {
    warning(check);
    *status = check;
    return Identified::No;
  }
  ++e.generation;
  clear_used(n);
  return Identified::Yes;
}

// Connects an entry: the handle, or 0 after the warning.
int connect_entry(netconn &e) {
  int status = 0;
  const int handle = kqrpc_connect(e.host, kService, nullptr, &status);
  if (handle == 0) {
    warning(status != 0 ? status : KQMSG_RPC_NOT_OPEN);
    clear_all();
  }
  return handle;
}

// Connects and identifies the entry, re-establishing a lost connection up
// to the retry limit. True when identified.
bool connect_and_identify(int index, bool fresh) {
  netconn &e = netconns[index];
  int attempts = retry_limit(index);
  for (;;) {
    const int handle = connect_entry(e);
    if (handle == 0) {
      if (fresh && e.timeout == 0 && e.user == nullptr) {
        KQfree(e.host);
        e.host = nullptr;
        e.in_use = 0;
      }
      return false;
    }
    e.handle = handle;
    e.in_use = 1;
    int status = 0;
    const Identified r = identify(index, &status);
    if (r == Identified::Yes) return true;
    if (r == Identified::Lost && attempts-- > 0) {
      if (e.handle > 0) kqrpc_close(e.handle);
      e.handle = -1;
      clear_all();
      if (status == KQRPC_TIMEOUT) warning(KQMSG_RPC_TIMEOUT);
      continue;
    }
    if (r == Identified::Lost && !(status == KQRPC_TIMEOUT && e.timeout != 0)) warning(status);
    drop_connection(index);
    clear_all();
    return false;
  }
}

// Whether a host-list entry of the services file names this host.
bool host_entry_matches(const std::string &entry, const unsigned char *address) {
  return rpc_host_match(entry.c_str(), address) == 1;
}

} // namespace

bool remote_path(const char *path, std::string *host) {
  if (path == nullptr) return false;
  const char *bang = std::strchr(path, '!');
  if (bang == nullptr || bang == path) return false;
  const char a = bang[1];
  const char b = a != '\0' ? bang[2] : '\0';
  const bool remote = b == ':' || a == '/' || (a == '\\' && (b == '\\' || b == '/'));
  if (!remote) return false;
  for (const char *p = path; p < bang; ++p)
    if (*p == '/') return false;
  if (host != nullptr) host->assign(path, static_cast<size_t>(bang - path));
  return true;
}

const char *server_path(const char *path) {
  const char *bang = std::strchr(path, '!');
  return bang != nullptr ? bang + 1 : path;
}

uint32_t own_address_word() {
  return g_address;
}

int32_t own_signature() {
  return NET_signature;
}

const std::string &identify_user_name() {
  return g_user_name;
}

int32_t identify_auth_id() {
  return g_auth_id;
}

} // namespace velmora::net

using namespace velmora::net;

extern "C" {

KQ_EXPORT int netfile(const char *path) {
  errno = 0;
  std::string host;
  if (!remote_path(path, &host)) return -1;
  if (host.size() > kHostMax) {
    errno = ENAMETOOLONG;
    return 0;
  }
  kqrpc_init();
  int index = 0;
  for (int i = 1; i < NETCONN_COUNT && index == 0; ++i)
    if (netconns[i].in_use && netconns[i].host != nullptr && host == netconns[i].host) index = i;
  bool fresh = false;
  if (index != 0 && netconns[index].handle > 0) return index;
  if (index == 0) {
    for (int i = 1; i < NETCONN_COUNT && index == 0; ++i)
      if (!netconns[i].in_use) index = i;
    if (index == 0 || index == NETCONN_COUNT - 1) {
      warning(KQMSG_REMOTE_TABLE_FULL);
      return 0;
    }
    netconn &e = netconns[index];
    // The generation goes on counting, so that a descriptor opened on the
    // entry's earlier host or connection is never taken as current.
    const int32_t generation = e.generation;
    e = netconn{};
    e.generation = generation;
    e.handle = -1;
    auto *copy = static_cast<char *>(KQmalloc(host.size() + 1));
    std::memcpy(copy, host.c_str(), host.size() + 1);
    e.host = copy;
    fresh = true;
  }
  if (!connect_and_identify(index, fresh)) {
    if (errno == 0) errno = EHOSTUNREACH;
    return 0;
  }
  return index;
}

KQ_EXPORT int rpc_host_match(const char *entry, const unsigned char *address) {
  if (entry == nullptr || address == nullptr || *entry == '\0') return 0;
  if (std::strcmp(entry, "*") == 0 || std::strcmp(entry, "default") == 0) return 1;
  in_addr a{};
  if (::inet_pton(AF_INET, entry, &a) == 1) return std::memcmp(&a.s_addr, address, 4) == 0 ? 1 : 0;
  addrinfo hints{}, *found = nullptr;
  hints.ai_family = AF_INET;
  if (::getaddrinfo(entry, nullptr, &hints, &found) != 0 || found == nullptr) return 0;
  const bool same =
      std::memcmp(&reinterpret_cast<sockaddr_in *>(found->ai_addr)->sin_addr.s_addr, address, 4) == 0;
  ::freeaddrinfo(found);
  return same ? 1 : 0;
}

KQ_EXPORT int rpc_service_lookup(const char *service, const unsigned char *address, int log_level, char **program,
                                 int *first, int *second, int *transport) {
  static char executable[kLineMax + 1];
  if (service == nullptr || *service == '\0') return KQRPC_NO_SERVICE;
  log_line(log_level, 5, std::string("looking for service ") + service + "\n");
  const char *shared = getvelshared(0);
  if (shared == nullptr || shared == reinterpret_cast<char *>(-1)) return KQRPC_NO_SERVICES_FILE;
  char path[4096];
  std::snprintf(path, sizeof path, "%s/%s/%s", shared, "velrpc", "velrpcservices");
  FILE *f = std::fopen(path, "r");
  if (f == nullptr) return KQRPC_NO_SERVICES_FILE;
  std::vector<char> line(kLineMax + 2);
  int result = KQRPC_NO_SERVICE;
  while (std::fgets(line.data(), static_cast<int>(line.size()), f) != nullptr) {
    if (char *hash = std::strchr(line.data(), '#')) *hash = '\0';
    std::vector<char> name(line.size()), exe(line.size()), hosts(line.size()), kind(line.size());
    int n1 = 0, n2 = 0;
    // A line with fewer than the six fields is passed over.
    if (std::sscanf(line.data(), "%s %s %s %s %d %d", name.data(), exe.data(), hosts.data(), kind.data(), &n1,
                    &n2) != 6)
      continue;
    if (std::strcmp(name.data(), service) != 0) continue;
    log_line(log_level, 2, std::string("Found service=") + name.data() + "\n");
    bool take = address == nullptr;
    if (!take) {
      std::string list = hosts.data();
      size_t start = 0;
      while (!take) {
        const size_t comma = list.find(',', start);
        const std::string entry = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        log_line(log_level, 2, "Checking host: " + entry + "\n");
        take = host_entry_matches(entry, address);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    }
    if (!take) continue;
    std::snprintf(executable, sizeof executable, "%s", exe.data());
    if (program != nullptr) *program = executable;
    if (first != nullptr) *first = n1;
    if (second != nullptr) *second = n2;
    if (transport != nullptr) *transport = std::strcmp(kind.data(), "LAN") == 0 ? KQRPC_LOCAL : KQRPC_TCP;
    result = 0;
    break;
  }
  std::fclose(f);
  if (result != 0) log_line(log_level, 1, "did not find service\n");
  return result;
}

KQ_EXPORT int kqn_init(void) {
  // Once a process: a second start of the file layer keeps the table.
  static bool started = false;
  if (started) return 0;
  started = true;
  char *program = nullptr;
  int first = 0, second = 0, transport = 0;
  if (rpc_service_lookup(kService, nullptr, 0, &program, &first, &second, &transport) == 0)
    kqrpc_set_transport(0, transport);
  kqnetrid_load(netconns, NETCONN_COUNT - 1);
  pool_init();
  clear_all();
  // Local descriptors stay below the first remote number.
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur > static_cast<rlim_t>(kRemoteBase)) {
    r.rlim_cur = kRemoteBase;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
  return 0;
}

KQ_EXPORT STR *kqn_connect_query(const char *host, STR first, STR second) {
  // The answer of the last query, kept for the caller until the next one.
  static STR answer{0, nullptr};
  constexpr int kCallWait = 300, kPacketWait = 30;
  kqrpc_init();
  int status = 0;
  const int handle = host != nullptr ? kqrpc_connect(host, kService, nullptr, &status) : 0;
  // Any failure: its warning, the connection closed, both arrays cleared.
  auto failed = [handle](int message) {
    warning(message);
    if (handle > 0) kqrpc_close(handle);
    clear_all();
    return &nulstr;
  };
  if (handle <= 0) return failed(status != 0 ? status : KQMSG_RPC_NOT_OPEN);
  uint32_t address = 0;
  if (!own_address(handle, &address)) return failed(KQMSG_COMPUTER_NAME);
  // The short identify: signature, address and code; the reply its message
  // word alone.
  arg_int(0, own_signature());
  arg_int(1, static_cast<int32_t>(address));
  arg_int(2, kIdentify);
  status = send_on_handle(handle, 3, kCallWait, kPacketWait);
  if (status != 0) return failed(status);
  if (net_reply_count != 1 || !reply_int(0)) return failed(KQMSG_REMOTE_BAD_REPLY);
  if (reply_i(0) > kLastErrno) warning(reply_i(0));
  clear_used(3);
  static const unsigned char kNothing = 0;
  arg_bytes(0, first.data != nullptr ? first.data : &kNothing, first.length > 0 ? first.length : 0);
  arg_bytes(1, &kNothing, 0);
  arg_bytes(2, second.data != nullptr ? second.data : &kNothing, second.length > 0 ? second.length : 0);
  arg_int(3, kQuery);
  status = send_on_handle(handle, 4, kCallWait, kPacketWait);
  if (status != 0) return failed(status);
  if (net_reply_count != 4 || !reply_int(0) || !reply_int(1) || !reply_int(2) || !reply_bytes(3))
    return failed(KQMSG_REMOTE_BAD_REPLY);
  apply_message_word(reply_i(0));
  const std::string text = reply_text(3);
  KQfree(answer.data);
  answer.data = static_cast<unsigned char *>(KQmalloc(text.size() + 1));
  std::memcpy(answer.data, text.data(), text.size());
  answer.data[text.size()] = '\0';
  answer.length = static_cast<int32_t>(text.size());
  kqrpc_close(handle);
  clear_used(4);
  return &answer;
}

KQ_EXPORT void kqn_close_all(void) {
  for (int i = 1; i < NETCONN_COUNT; ++i)
    if (netconns[i].in_use) drop_connection(i);
}

} // extern "C"
