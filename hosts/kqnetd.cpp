// kqnetd: the remote-file server that answers the "kqnet" service of the
// RPC transport for the engines of other hosts (a stand-in: it serves the
// identify, the file primitives and the database-file codes through this
// host's own file layer; locks, scans, selections and block transfers
// through this host's own lock manager and file layer, the locks held by
// the connection's process until the connection ends; docs/placeholders.md
// says what it lacks).
//
//   kqnetd [-port N] [-revision HEX] [-root DIR] [-record FILE] [-nls 0|1]
//          [-euro 0|1] [-short] [-reply CODE=VALUES]... [-packet CODE=VALUES]...
//
// It listens on 127.0.0.1 only (port 0: any free one), prints "port N" on
// standard output when it is ready, and answers each connection in a
// process of its own, which ends when the client goes away. A connection
// is served only after its identify passes (kqnetd_identify.cpp); the
// process then runs as the identified user. Paths the clients send are
// taken below the root folder, or without -root as they are inside the
// installation's home and its registered account folders; a path with a
// ".." component, or one whose symbolic links lead out of those folders, is
// refused (kqnetd_paths.cpp). -revision sets the revision word identify
// answers with (0x7321 to 0xA201; default 0xA201), -nls and -euro its NLS
// and euro flags, -short makes identify answer with the message word only.
// With -record every request is appended to FILE as one line: the function
// code, then each argument as i:<decimal> or b:<hex bytes>. The record
// holds what arrived, the transformed password of identify included (an
// encryption key's password is left out): it is a test facility, written
// with mode 0600. -reply answers every request of a
// code with the values given (a test facility for replies of any shape):
// words i:<decimal>, b:<hex bytes> or t:<text>, separated by blanks, the
// marker added (61 for code 35, 40 for 38 and 39, else the code + 1); each
// -packet of the code is then sent as a packet of its own, as given.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kqnetd_access.h"
#include "kqnetd_dbfiles.h"
#include "kqnetd_remote.h"
#include "velmora/kqrpc.h"
#include "velmora/message_numbers.h"

extern "C" int NETiskqnetd;

namespace {

constexpr const char *kService = "kqnet";
constexpr int32_t kIdentify = 3;
constexpr int32_t kRevisionTag = static_cast<int32_t>(0xACEF0000u);
constexpr int32_t kWideOffsets = 0x9521;
constexpr int kWireAccess = 0x3, kWireCreate = 0x8, kWireExclusive = 0x20, kWireAppend = 0x100, kWireTruncate = 0x400;
constexpr int kMaxTurn = 1024;
constexpr mode_t kNewFileMode = 0644;

struct Settings {
  int port = 0;
  int32_t revision = 0xA201;
  std::string root; // empty: the home and the account folders
  std::string record;
  int nls = 0;
  int euro = 0;
  bool short_identify = false;
  std::vector<std::pair<int32_t, std::string>> replies; // canned replies by code
  std::vector<std::pair<int32_t, std::string>> packets; // canned follow-up packets by code
};

Settings g_settings;

// The reply under construction: values, then the marker.
class Reply {
public:
  void add_int(int32_t v) {
    kqrpc_arg a{};
    a.type = KQRPC_INTEGER;
    a.length = 1;
    a.value.i = v;
    args_.push_back(a);
  }
  void add_bytes(const std::string &bytes) {
    texts_.push_back(bytes);
    kqrpc_arg a{};
    a.type = KQRPC_BLOCK;
    a.length = static_cast<int32_t>(bytes.size());
    a.value.block.count = a.length;
    args_.push_back(a);
    places_.push_back(args_.size() - 1);
  }
  void add(const kqnetd::Values &values) {
    for (const kqnetd::Value &v : values)
      if (v.bytes)
        add_bytes(v.b);
      else
        add_int(v.i);
  }
  int send(int connection, int32_t marker) {
    add_int(marker);
    return send_plain(connection);
  }
  // Sends the values as they are (a follow-up packet ends in its own value).
  int send_plain(int connection) {
    for (size_t i = 0; i < places_.size(); ++i)
      args_[places_[i]].value.block.data = reinterpret_cast<unsigned char *>(texts_[i].data());
    return kqrpc_send_packet(connection, 0, static_cast<int>(args_.size()), args_.data(), nullptr, nullptr);
  }

private:
  std::vector<kqrpc_arg> args_;
  std::vector<std::string> texts_;
  std::vector<size_t> places_;
};

int32_t int_arg(const kqrpc_arg &a) {
  return a.type == KQRPC_INTEGER ? a.value.i : 0;
}

std::string bytes_arg(const kqrpc_arg &a) {
  if (a.type != KQRPC_BLOCK || a.value.block.data == nullptr || a.value.block.count <= 0) return {};
  return std::string(reinterpret_cast<const char *>(a.value.block.data), static_cast<size_t>(a.value.block.count));
}

void record(const kqrpc_arg *args, int count) {
  if (g_settings.record.empty()) return;
  std::string line = std::to_string(int_arg(args[count - 1]));
  static const char kHex[] = "0123456789ABCDEF";
  // An encryption key's password (the third value of code 84) is never
  // written down.
  constexpr int32_t kActivateKey = 84;
  const bool key_call = int_arg(args[count - 1]) == kActivateKey;
  for (int i = 0; i < count - 1; ++i) {
    if (key_call && i == 2) {
      line += " b:hidden";
    } else if (args[i].type == KQRPC_INTEGER) {
      line += " i:" + std::to_string(args[i].value.i);
    } else {
      line += " b:";
      for (unsigned char c : bytes_arg(args[i])) {
        line += kHex[c >> 4];
        line += kHex[c & 15];
      }
    }
  }
  line += '\n';
  const int fd = ::open(g_settings.record.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

int linux_flags(int32_t wire) {
  // The path is resolved already: a link put in its place since is not followed.
  int f = O_CLOEXEC | O_NOFOLLOW;
  switch (wire & kWireAccess) {
  case 2:
    f |= O_WRONLY;
    break;
  case 3:
    f |= O_RDWR;
    break;
  default:
    f |= O_RDONLY;
  }
  if (wire & kWireCreate) f |= O_CREAT;
  if (wire & kWireExclusive) f |= O_EXCL;
  if (wire & kWireAppend) f |= O_APPEND;
  if (wire & kWireTruncate) f |= O_TRUNC;
  return f;
}

bool wide() {
  return g_settings.revision >= kWideOffsets;
}

// A 64-bit device or inode number in 32 bits: the halves xored.
int32_t fold(uint64_t v) {
  return static_cast<int32_t>(static_cast<uint32_t>(v) ^ static_cast<uint32_t>(v >> 32));
}

void add_stat(Reply &r, int result, const struct stat &st) {
  r.add_int(result == 0 ? 0 : errno);
  r.add_int(result);
  r.add_int(fold(st.st_dev));
  r.add_int(fold(st.st_ino));
  r.add_int(static_cast<int32_t>(st.st_mode & 0xFFFF));
  r.add_int(static_cast<int32_t>(st.st_nlink & 0xFFFF));
  r.add_int(static_cast<int32_t>(st.st_uid));
  r.add_int(static_cast<int32_t>(st.st_gid));
  r.add_int(fold(st.st_rdev));
  if (wide())
    r.add_bytes(std::to_string(st.st_size));
  else
    r.add_int(static_cast<int32_t>(st.st_size));
  r.add_int(static_cast<int32_t>(st.st_atime));
  r.add_int(static_cast<int32_t>(st.st_mtime));
  r.add_int(static_cast<int32_t>(st.st_ctime));
}

// Makes the missing directories of the resolved path whole below the
// resolved directory dir, then the file itself.
int make_path(const std::string &dir, const std::string &whole) {
  if (whole.size() <= dir.size() + 1 || whole.compare(0, dir.size(), dir) != 0) {
    errno = EACCES;
    return -1;
  }
  for (size_t slash = whole.find('/', dir.size() + 1); slash != std::string::npos; slash = whole.find('/', slash + 1))
    if (::mkdir(whole.substr(0, slash).c_str(), 0755) != 0 && errno != EEXIST) return -1;
  const int fd = ::open(whole.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kNewFileMode);
  if (fd < 0) return -1;
  ::close(fd);
  return 0;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

bool canned_values(const std::string &text, Reply &r);

// The canned reply of a code into r; false when the code has none.
bool canned_reply(int32_t code, Reply &r) {
  for (const auto &[c, text] : g_settings.replies) {
    if (c != code) continue;
    return canned_values(text, r);
  }
  return false;
}

int32_t canned_marker(int32_t code) {
  return code == 35 ? 61 : (code == 38 || code == 39) ? 40 : code + 1;
}

// Sends the canned reply and packets of a code; false when it has none.
bool send_canned(int connection, int32_t code) {
  Reply r;
  if (!canned_reply(code, r)) return false;
  if (r.send(connection, canned_marker(code)) != 0) return true;
  for (const auto &[c, text] : g_settings.packets) {
    if (c != code) continue;
    Reply p;
    canned_values(text, p);
    if (p.send_plain(connection) != 0) break;
  }
  return true;
}

// The values of a canned text (words i:, t:, b:) into r.
bool canned_values(const std::string &text, Reply &r) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    const std::string w = text.substr(start, end - start);
    start = end + 1;
    if (w.size() < 2 || w[1] != ':') continue;
    const std::string v = w.substr(2);
    if (w[0] == 'i') {
      r.add_int(static_cast<int32_t>(std::strtoll(v.c_str(), nullptr, 0)));
    } else if (w[0] == 't') {
      r.add_bytes(v);
    } else {
      std::string bytes;
      for (size_t k = 0; k + 1 < v.size(); k += 2)
        bytes.push_back(static_cast<char>(hex_digit(v[k]) * 16 + hex_digit(v[k + 1])));
      r.add_bytes(bytes);
    }
  }
  return true;
}

// Answers one request; false when the connection is to end.
bool answer(int c, const kqrpc_arg *a, int count) {
  const int32_t code = int_arg(a[count - 1]);
  Reply r;
  errno = 0;
  if (code != kIdentify && send_canned(c, code)) return true;
  kqnetd::Values values;
  if (kqnetd::answer_dbfile(a, count, g_settings.revision, kqnetd::local_path, &values)) {
    r.add(values);
    return r.send(c, code + 1) == 0;
  }
  int32_t marker = code + 1;
  std::vector<kqnetd::Values> packets;
  if (kqnetd::answer_remote(a, count, g_settings.revision, kqnetd::local_path, &values, &marker, &packets)) {
    r.add(values);
    if (r.send(c, marker) != 0) return false;
    for (const kqnetd::Values &p : packets) {
      Reply q;
      q.add(p);
      if (q.send_plain(c) != 0) return false;
    }
    return true;
  }
  switch (code) {
  case kIdentify:
    r.add_int(0);
    if (!g_settings.short_identify) {
      r.add_int(kRevisionTag | (g_settings.revision & 0xFFFF));
      r.add_int(g_settings.nls);
      r.add_int(g_settings.euro);
    }
    return r.send(c, 2) == 0;
  case 82: // SQL null and euro characters
    r.add_int(0x80);
    r.add_int(0x80);
    return r.send(c, 83) == 0;
  case 4: { // access
    const std::string p = kqnetd::local_path(bytes_arg(a[1]));
    const int res = p.empty() ? -1 : ::access(p.c_str(), int_arg(a[0]));
    r.add_int(res == 0 ? 0 : errno);
    r.add_int(res);
    break;
  }
  case 6: { // close
    const int res = ::close(int_arg(a[0]));
    r.add_int(res == 0 ? 0 : errno);
    r.add_int(res);
    break;
  }
  case 8: { // fstat
    struct stat st {};
    add_stat(r, ::fstat(int_arg(a[0]), &st), st);
    break;
  }
  case 10: { // lseek
    const bool text = a[1].type == KQRPC_BLOCK;
    const off_t offset = text ? std::strtoll(bytes_arg(a[1]).c_str(), nullptr, 10) : int_arg(a[1]);
    const off_t at = ::lseek(int_arg(a[0]), offset, int_arg(a[2]));
    r.add_int(at < 0 ? errno : 0);
    if (text)
      r.add_bytes(std::to_string(at));
    else
      r.add_int(static_cast<int32_t>(at));
    break;
  }
  case 12: { // open
    const std::string p = kqnetd::local_path(bytes_arg(a[1]));
    const int fd = p.empty() ? -1 : ::open(p.c_str(), linux_flags(int_arg(a[0])), kNewFileMode);
    r.add_int(fd < 0 ? errno : 0);
    r.add_int(fd);
    break;
  }
  case 14: { // read
    int32_t want = int_arg(a[1]);
    if (want > kMaxTurn) want = kMaxTurn;
    std::string data(static_cast<size_t>(want > 0 ? want : 0), '\0');
    const ssize_t n = ::read(int_arg(a[0]), data.data(), data.size());
    r.add_int(n < 0 ? errno : 0);
    r.add_int(static_cast<int32_t>(n));
    data.resize(n > 0 ? static_cast<size_t>(n) : 0);
    r.add_bytes(data);
    break;
  }
  case 16: { // stat
    const std::string p = kqnetd::local_path(bytes_arg(a[0]));
    struct stat st {};
    add_stat(r, p.empty() ? -1 : ::stat(p.c_str(), &st), st);
    break;
  }
  case 18: { // write
    const std::string data = bytes_arg(a[1]);
    const ssize_t n = ::write(int_arg(a[0]), data.data(), data.size());
    r.add_int(n < 0 ? errno : 0);
    r.add_int(static_cast<int32_t>(n));
    break;
  }
  case 62: { // mkpath
    // The whole path is judged: a folder of the name that is a link out of
    // the folders served is refused like the directory itself.
    const std::string dir = kqnetd::local_path(bytes_arg(a[0]));
    const std::string name = bytes_arg(a[1]);
    const std::string whole = name.empty() ? std::string() : kqnetd::local_path(bytes_arg(a[0]) + "/" + name);
    const bool bad = dir.empty() || whole.empty() || name.find("..") != std::string::npos;
    const int res = bad ? (errno = EACCES, -1) : make_path(dir, whole);
    r.add_int(res == 0 ? 0 : errno);
    r.add_int(res);
    break;
  }
  case 80: { // chsize
    const int res = ::ftruncate(int_arg(a[0]), std::strtoll(bytes_arg(a[1]).c_str(), nullptr, 10));
    r.add_int(res == 0 ? 0 : errno);
    r.add_int(res);
    break;
  }
  default:
    r.add_int(ENOSYS);
    r.add_int(-1);
  }
  return r.send(c, code + 1) == 0;
}

void serve(int socket) {
  kqrpc_init();
  const int c = kqrpc_add_connect(socket);
  if (c == 0) return;
  std::vector<kqrpc_arg> args(KQRPC_MAXARGS + 1);
  bool first = true, identified = false;
  for (;;) {
    int count = 0, length = 0, name_length = 0, n = 0;
    unsigned char *body = nullptr;
    if (kqrpc_read_message(c, &count, &body, &length, &name_length, nullptr) != 0) return;
    if (kqrpc_unpack_args(kqrpc_get_transport(c), body, length, &n, count, name_length, args.data()) != 0) return;
    if (first) {
      first = false;
      // The service name comes first; only "kqnet" is served.
      if (count < 1 || args[0].type != KQRPC_STRING || args[0].value.text == nullptr ||
          std::string(args[0].value.text, static_cast<size_t>(args[0].length > 0 ? args[0].length : 0)) != kService)
        return;
      kqrpc_arg zero{};
      zero.type = KQRPC_INTEGER;
      zero.length = 1;
      if (kqrpc_send_packet(c, 0, 1, &zero, nullptr, nullptr) != 0) return;
      continue;
    }
    if (count < 1 || args[count - 1].type != KQRPC_INTEGER) return;
    record(args.data(), count);
    const int32_t code = args[count - 1].value.i;
    if (code == kIdentify) {
      // Every identify is checked; a refused one ends the connection.
      if (const int refusal = kqnetd::identify_client(socket, args.data(), count); refusal != 0) {
        Reply r;
        r.add_int(refusal);
        r.send(c, kIdentify + 1);
        return;
      }
      identified = true;
    } else if (!identified) {
      // Nothing is served before an identify passed: the refusal in the
      // message word every reply starts with, and the connection ends.
      Reply r;
      r.add_int(KQMSG_REMOTE_NOT_IDENTIFIED);
      r.add_int(-1);
      r.send(c, canned_marker(code));
      return;
    }
    if (!answer(c, args.data(), count)) return;
  }
}

// Serves one connection, then leaves the engine when a database-file
// request joined it.
void serve_connection(int socket) {
  serve(socket);
  kqnetd::end_dbfiles();
}

bool parse(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string w = argv[i];
    if (i + 1 >= argc && w != "-short") return false;
    if (w == "-reply" || w == "-packet") {
      const std::string v = argv[++i];
      const size_t eq = v.find('=');
      if (eq == std::string::npos) return false;
      (w == "-reply" ? g_settings.replies : g_settings.packets)
          .emplace_back(static_cast<int32_t>(std::atoi(v.substr(0, eq).c_str())), v.substr(eq + 1));
      continue;
    }
    if (w == "-port")
      g_settings.port = std::atoi(argv[++i]);
    else if (w == "-revision")
      g_settings.revision = static_cast<int32_t>(std::strtol(argv[++i], nullptr, 16));
    else if (w == "-root")
      g_settings.root = argv[++i];
    else if (w == "-record")
      g_settings.record = argv[++i];
    else if (w == "-nls")
      g_settings.nls = std::atoi(argv[++i]);
    else if (w == "-euro")
      g_settings.euro = std::atoi(argv[++i]);
    else if (w == "-short")
      g_settings.short_identify = true;
    else
      return false;
  }
  return g_settings.revision >= 0x7321 && g_settings.revision <= 0xA201;
}

} // namespace

int main(int argc, char **argv) {
  // Standard input belongs to the server's protocol, never a terminal.
  NETiskqnetd = 1;
  if (!parse(argc, argv)) {
    std::fprintf(stderr,
                 "usage: kqnetd [-port N] [-revision 7321..A201] [-root DIR] [-record FILE] [-nls 0|1] [-euro 0|1] "
                 "[-short] [-reply CODE=VALUES]... [-packet CODE=VALUES]...\n");
    return 2;
  }
  if (g_settings.root.empty())
    kqnetd::serve_home_and_accounts();
  else
    kqnetd::serve_paths_below(g_settings.root);
  // The loopback address only: identify's password crosses the wire in
  // its complemented form, which is no secrecy.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(g_settings.port));
  if (::bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(listener, 64) != 0) {
    std::perror("kqnetd");
    return 1;
  }
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);
  std::printf("port %d\n", ntohs(a.sin_port));
  std::fflush(stdout);
  ::signal(SIGCHLD, SIG_IGN); // connection processes are reaped as they end
  ::signal(SIGPIPE, SIG_IGN);
  for (;;) {
    const int s = ::accept(listener, nullptr, nullptr);
    if (s < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (::fork() == 0) {
      ::close(listener);
      serve_connection(s);
      ::_exit(0);
    }
    ::close(s);
  }
}
