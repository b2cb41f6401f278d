// The machine's TCP keep-alive parameters (KQGetKeepAliveParameters,
// KQSetKeepAliveParameters). The interval, the idle time and the data
// retransmissions are the kernel's settings in the folder the product
// key's value "KeepAliveFolder" names (default /proc/sys/net/ipv4):
// tcp_keepalive_intvl and tcp_keepalive_time in seconds (the functions
// speak milliseconds) and tcp_retries2. The kernel has no machine-wide
// keep-alive switch: "KeepAlive" stays a registry value of the TCP
// parameters key. A setting whose file is missing counts as absent.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>

#include "gci_set_frame.h"
#include "nt_functions.h"
#include "velmora/administrator.h"
#include "velmora/kqos.h"
#include "velmora/kqutil.h"

namespace velmora::admin {
namespace {

constexpr const char *kFolderValue = "KeepAliveFolder";
constexpr const char *kDefaultFolder = "/proc/sys/net/ipv4";
constexpr const char *kTcpKey = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
constexpr const char *kKeepAliveValue = "KeepAlive";
constexpr int32_t kMsPerSecond = 1000;
constexpr int32_t kLeaveAlone = -1;

struct Setting {
  const char *file;
  int32_t fallback; // the value when absent
  int32_t scale;    // milliseconds per unit of the file
};
const Setting kSettings[] = {
    {"tcp_keepalive_intvl", 1000, kMsPerSecond},
    {"tcp_keepalive_time", 7200000, kMsPerSecond},
    {"tcp_retries2", 5, 1},
};
constexpr int32_t kKeepAliveDefault = 1;

std::string folder() {
  std::string f;
  if (!os::registry_get(KQU_PRODUCT_KEY, kFolderValue, &f) || f.empty()) f = kDefaultFolder;
  return f;
}

bool folder_opens(const std::string &f) {
  struct stat st{};
  return ::stat(f.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::access(f.c_str(), R_OK | X_OK) == 0;
}

// The setting's value, false when its file is absent or unreadable.
bool read_setting(const std::string &f, const Setting &s, int32_t *value) {
  std::ifstream in(f + "/" + s.file);
  long long n = 0;
  if (!(in >> n)) return false;
  *value = static_cast<int32_t>(n * s.scale);
  return true;
}

bool write_setting(const std::string &f, const Setting &s, int32_t value) {
  if (value < 0) return false;
  long long units = value / s.scale;
  if (s.scale > 1 && units == 0 && value > 0) units = 1;
  const std::string path = f + "/" + s.file;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const std::string text = std::to_string(units) + "\n";
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && ok;
}

bool exists(const std::string &f, const Setting &s) {
  return ::access((f + "/" + s.file).c_str(), F_OK) == 0;
}

} // namespace

// KQGetKeepAliveParameters(↑interval, ↑time, ↑retransmissions, ↑keep-alive).
void get_keep_alive(vdesc **a) {
  const std::string f = folder();
  if (!folder_opens(f)) return put_int(a[4], -1);
  for (size_t i = 0; i < std::size(kSettings); ++i) {
    int32_t v = kSettings[i].fallback;
    read_setting(f, kSettings[i], &v);
    put_int(a[i], v);
  }
  std::string flag;
  int32_t keep = kKeepAliveDefault;
  if (os::registry_get(kTcpKey, kKeepAliveValue, &flag)) {
    uint32_t n = 0;
    if (std::sscanf(flag.c_str(), "dword:%x", &n) == 1 || std::sscanf(flag.c_str(), "%u", &n) == 1)
      keep = static_cast<int32_t>(n);
  }
  put_int(a[3], keep);
  put_int(a[4], 0);
}

// KQSetKeepAliveParameters(interval, time, retransmissions, keep-alive): a
// value equal to its default is written only over one already there.
void set_keep_alive(vdesc **a) {
  int32_t in[4];
  for (int i = 0; i < 4; ++i)
    in[i] = int_arg(a[i]);
  if (load_failed()) return;
  const std::string f = folder();
  if (!is_administrator() || !folder_opens(f)) return put_int(a[4], -1);
  for (size_t i = 0; i < std::size(kSettings); ++i) {
    const Setting &s = kSettings[i];
    if (in[i] == s.fallback && !exists(f, s)) continue;
    if (!write_setting(f, s, in[i])) return put_int(a[4], -1);
  }
  const int32_t keep = in[3];
  std::string present;
  const bool has = os::registry_get(kTcpKey, kKeepAliveValue, &present);
  if (keep != kLeaveAlone && (keep != kKeepAliveDefault || has)) {
    char text[32];
    std::snprintf(text, sizeof text, "dword:%08x", static_cast<uint32_t>(keep));
    if (!os::registry_set(kTcpKey, kKeepAliveValue, text)) return put_int(a[4], -1);
  }
  put_int(a[4], 0);
}

} // namespace velmora::admin
