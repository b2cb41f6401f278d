// kqnetd's check of a client's identify. The server listens on the
// loopback address only, so every client runs on this host: a client
// without a remote user id is proven by the kernel's record of its end of
// the connection (the owner of its socket, asked through the socket
// diagnostics of the netlink interface), as a local-transport client of the
// SQL server is by its socket's peer credentials; a client with one by its
// user and password through PAM. The password crosses the wire complemented
// byte by byte (the remote-file protocol's form) and is wiped once checked.
#include "kqnetd_access.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "velmora/kqusers.h"
#include "velmora/message_numbers.h"

namespace kqnetd {
namespace {

// The identify request's layouts: signature, address, local user name,
// revision; or signature, address, local user name, user, second name,
// password, revision (each then the code).
constexpr int kPlainValues = 5;
constexpr int kRemoteIdValues = 8;
constexpr int kLocalNameAt = 2, kUserAt = 3, kPasswordAt = 5;
constexpr uint32_t kLoopbackNet = 0x7F000000u, kLoopbackMask = 0xFF000000u;
constexpr int kNoUser = -1;

std::string bytes_of(const kqrpc_arg &a) {
  if (a.type != KQRPC_BLOCK || a.value.block.data == nullptr || a.value.block.count <= 0) return {};
  return std::string(reinterpret_cast<const char *>(a.value.block.data), static_cast<size_t>(a.value.block.count));
}

bool loopback(const sockaddr_in &a) {
  return (ntohl(a.sin_addr.s_addr) & kLoopbackMask) == kLoopbackNet;
}

// A netlink socket closed when the holder goes.
class NetlinkSocket {
public:
  NetlinkSocket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
  ~NetlinkSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  NetlinkSocket(const NetlinkSocket &) = delete;
  NetlinkSocket &operator=(const NetlinkSocket &) = delete;
  int fd() const { return fd_; }

private:
  int fd_;
};

// The user id owning the client's end of the loopback TCP connection on
// socket, or kNoUser.
int loopback_peer_uid(int socket) {
  sockaddr_in own{}, peer{};
  socklen_t n = sizeof own, m = sizeof peer;
  if (::getsockname(socket, reinterpret_cast<sockaddr *>(&own), &n) != 0 || own.sin_family != AF_INET ||
      ::getpeername(socket, reinterpret_cast<sockaddr *>(&peer), &m) != 0 || peer.sin_family != AF_INET ||
      !loopback(peer))
    return kNoUser;
  NetlinkSocket nl;
  if (nl.fd() < 0) return kNoUser;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.request.sdiag_family = AF_INET;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = ~0u;
  // The client's socket: its own end is our peer.
  ask.request.id.idiag_sport = peer.sin_port;
  ask.request.id.idiag_dport = own.sin_port;
  ask.request.id.idiag_src[0] = peer.sin_addr.s_addr;
  ask.request.id.idiag_dst[0] = own.sin_addr.s_addr;
  ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.fd(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof ask))
    return kNoUser;
  alignas(nlmsghdr) char answer[8192];
  const ssize_t got = ::recv(nl.fd(), answer, sizeof answer, 0);
  if (got <= 0) return kNoUser;
  int left = static_cast<int>(got);
  for (auto *h = reinterpret_cast<nlmsghdr *>(answer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto *found = static_cast<const inet_diag_msg *>(NLMSG_DATA(h));
    if (found->id.idiag_sport == peer.sin_port && found->id.idiag_dport == own.sin_port &&
        found->id.idiag_src[0] == peer.sin_addr.s_addr && found->id.idiag_dst[0] == own.sin_addr.s_addr)
      return static_cast<int>(found->idiag_uid);
  }
  return kNoUser;
}

// The user id of a user name, or kNoUser.
int uid_of(const std::string &name) {
  passwd entry{}, *found = nullptr;
  std::vector<char> room(16384);
  if (::getpwnam_r(name.c_str(), &entry, room.data(), room.size(), &found) != 0 || found == nullptr) return kNoUser;
  return static_cast<int>(found->pw_uid);
}

} // namespace

int identify_client(int socket, const kqrpc_arg *a, int count) {
  const bool remote_id = count == kRemoteIdValues;
  if (count != kPlainValues && !remote_id) return KQMSG_LOGON_REFUSED;
  std::string user = bytes_of(a[remote_id ? kUserAt : kLocalNameAt]);
  if (user.empty()) return KQMSG_LOGON_REFUSED;
  // A server run by an ordinary user can be nobody else.
  if (::geteuid() != 0 && uid_of(user) != static_cast<int>(::geteuid())) return KQMSG_REMOTE_OTHER_USER;
  if (!remote_id) {
    const int peer = loopback_peer_uid(socket);
    if (peer == kNoUser) return KQMSG_LOGON_REFUSED;
    return kq_server_logon(user.c_str(), nullptr, peer);
  }
  std::string password = bytes_of(a[kPasswordAt]);
  for (char &c : password)
    c = static_cast<char>(~static_cast<unsigned char>(c));
  const int rc = kq_server_logon(user.c_str(), password.c_str(), kNoUser);
  explicit_bzero(password.data(), password.size());
  return rc;
}

} // namespace kqnetd
