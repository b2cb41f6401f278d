// Start-up of the library and the client machine's identity.
//
// The socket layer is always present on this platform, so start-up only
// makes the two packet buffers. The machine identity is this host's name
// and IPv4 address; the hardware-address text is the same fixed text on
// every machine.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "rpc_internal.h"
#include "velmora/kqos.h"
#include "velmora/kqutil.h"
#include "velmora/ssl_binding.h"

namespace velmora::rpc {

namespace {

constexpr std::size_t kClientNameMax = 24;
constexpr int kHostNameArea = 256;
constexpr const char *kLocalFolder = "velrpc";
constexpr const char *kLocalSocket = "kqrpc";
constexpr mode_t kLocalFolderMode = 0770;
static_assert(kLocalPathMax + 1 == sizeof(sockaddr_un{}.sun_path));
// The text of status 81034 (as the message catalogue has it), the path
// written where the catalogue names its parts.
constexpr std::string_view kPathTooLong[] = {
    "The local RPC socket path (", ") is longer than the 107 bytes a socket path may hold; give the installation a "
                                   "shorter home folder."};

// The SSL binding's messages go to the debug log.
void binding_log(int level, const char *line) {
  log(level, "%s", line);
}

} // namespace

std::string local_socket_path(bool make_folder) {
  std::string home;
  if (!os::registry_get(KQU_PRODUCT_KEY, "KqHome", &home) || home.empty()) return {};
  while (home.size() > 1 && home.back() == '/')
    home.pop_back();
  const std::string top = home + "/" + kLocalFolder;
  const std::string folder = top + "/" + os::ipc_namespace();
  if (make_folder) {
    // The folders admit the owner and the engine group only.
    gid_t group = static_cast<gid_t>(-1);
    if (kqu_security_attributes *sa = kqu_sa()) {
      group = static_cast<gid_t>(sa->group);
      kqu_free_sa(sa);
    }
    for (const std::string &dir : {top, folder}) {
      if (::mkdir(dir.c_str(), kLocalFolderMode) != 0 && errno != EEXIST) return {};
      if (errno != EEXIST || ::access(dir.c_str(), W_OK) == 0) {
        ::chmod(dir.c_str(), kLocalFolderMode);
        if (group != static_cast<gid_t>(-1)) (void)!::chown(dir.c_str(), static_cast<uid_t>(-1), group);
      }
    }
  }
  return folder + "/" + kLocalSocket;
}

std::string local_path_refusal(const std::string &path) {
  if (path.size() <= kLocalPathMax) return {};
  return std::string(kPathTooLong[0]) + path + std::string(kPathTooLong[1]);
}

} // namespace velmora::rpc

using namespace velmora::rpc;

extern "C" {

KQ_EXPORT int kqrpc_init(void) {
  Library &L = lib();
  if (L.initialised) return 0;
  log(kLogEntry, "In rpc_init()\n");
  Buffer receive, send;
  if (!receive.resize(kDefaultBuffer) || !send.resize(kDefaultBuffer)) return KQRPC_NO_MEMORY;
  L.receive = std::move(receive);
  L.send = std::move(send);
  for (int i = 1; i < KQRPC_CONNECTIONS; ++i)
    L.table[i].in_use = false;
  L.pending_shrink = 0;
  velmora::ssl::set_log_hook(binding_log);
  L.initialised = true;
  return 0;
}

KQ_EXPORT int kqrpc_get_machid(char *hardware, char *name, int32_t *address) {
  hardware[0] = 0;
  name[0] = 0;
  *address = 0;
  char host[kHostNameArea] = {};
  if (::gethostname(host, sizeof host - 1) != 0) {
    *address = socket_error(errno);
    log(kLogFailure, "Unable to get host name. Error = %d\n", *address);
    return -1;
  }
  log(kLogTimeout, "Client Name = %s.\n", host);
  addrinfo hints{}, *found = nullptr;
  hints.ai_family = AF_INET;
  const int gai = ::getaddrinfo(host, nullptr, &hints, &found);
  if (gai != 0 || found == nullptr) {
    *address = gai;
    log(kLogFailure, "Unable to get host information. Error = %d\n", gai);
    return -2;
  }
  *address = static_cast<int32_t>(ntohl(reinterpret_cast<sockaddr_in *>(found->ai_addr)->sin_addr.s_addr));
  ::freeaddrinfo(found);
  log(kLogTimeout, "Client Network IP Address = %d.\n", *address);
  const std::size_t n = std::strlen(host);
  std::memcpy(name, host + (n > kClientNameMax ? n - kClientNameMax : 0), (n > kClientNameMax ? kClientNameMax : n) + 1);
  std::snprintf(hardware, 13, "%02x%02x%02x%02x%02x%02x", 1, 3, 5, 5, 3, 1);
  log(kLogTimeout, "The Ethernet Number is: %s \n", hardware);
  return 0;
}

} // extern "C"
