// The product's services (KQGetServices, KQGetServiceInfo and the start,
// stop, pause and continue controls). Each service is a systemd unit: the
// product key's subkey "Services" names the unit of a service by the
// service's name (default "<name>.service"), and the product key's value
// "ServiceControl" names the control program (default "systemctl"), which
// is started with an argument vector:
//   <control> start|stop <unit>
//   <control> kill --signal=SIGSTOP|SIGCONT <unit>      (pause, continue)
//   <control> show --property=LoadState,ActiveState,Description <unit>
// Controlling a service is the administrator's right.
#include <fcntl.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "gci_set_frame.h"
#include "nt_functions.h"
#include "velmora/administrator.h"
#include "velmora/kqos.h"
#include "velmora/kqutil.h"

namespace velmora::admin {
namespace {

constexpr const char *kControlValue = "ServiceControl";
constexpr const char *kDefaultControl = "systemctl";
constexpr const char *kUnitsKey = KQU_PRODUCT_KEY "\\Services";
// The services the list covers, in its order.
constexpr const char *kListed[] = {"velmora", "kqtelnet", "velrpc"};
// Windows error codes of the control steps.
constexpr int32_t kRequestFailed = 1053;   // the service did not take the request
constexpr int32_t kNoSuchService = 1060;   // the service does not exist
constexpr int32_t kNotInstalledExit = 5;   // the control program's "no such unit"
constexpr size_t kDisplayNameMax = 128;

std::string setting(const char *key, const std::string &name, const std::string &fallback) {
  std::string v;
  if (!os::registry_get(key, name, &v) || v.empty()) return fallback;
  return v;
}

std::string unit_of(const std::string &service) {
  return setting(kUnitsKey, service, service + ".service");
}

// Runs the control program with the words; its exit code, or -1 when it
// could not start. Its standard output goes to *out when given.
int control(const std::vector<std::string> &words, std::string *out = nullptr) {
  std::vector<std::string> argv{setting(KQU_PRODUCT_KEY, kControlValue, kDefaultControl)};
  argv.insert(argv.end(), words.begin(), words.end());
  int fds[2] = {-1, -1};
  if (out && ::pipe2(fds, O_CLOEXEC) != 0) return -1;
  os::SpawnOptions opts;
  opts.search_path = argv[0].find('/') == std::string::npos;
  opts.close_other_fds = true;
  opts.stdout_fd = out ? fds[1] : -1;
  const pid_t pid = os::spawn(argv, opts);
  if (out) {
    ::close(fds[1]);
    char buf[512];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
      if (n > 0) out->append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
  }
  if (pid < 0) return -1;
  const int status = os::wait_child(pid);
  return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct ServiceInfo {
  std::string status, display;
};

std::string property(const std::string &shown, const std::string &name) {
  const std::string key = name + "=";
  size_t at = 0;
  while (at < shown.size()) {
    size_t end = shown.find('\n', at);
    if (end == std::string::npos) end = shown.size();
    if (shown.compare(at, key.size(), key) == 0) return shown.substr(at + key.size(), end - at - key.size());
    at = end + 1;
  }
  return "";
}

// The status text of a unit's state: a unit on its way up counts as
// stopped, one on its way down as running.
std::string status_text(const std::string &active) {
  if (active == "inactive" || active == "failed" || active == "activating") return "Stopped";
  if (active == "active" || active == "deactivating" || active == "reloading") return "Running";
  return "Unknown";
}

bool query(const std::string &service, ServiceInfo *info) {
  std::string shown;
  if (control({"show", "--property=LoadState,ActiveState,Description", unit_of(service)}, &shown) != 0) return false;
  const std::string load = property(shown, "LoadState");
  if (load != "loaded") return false;
  info->status = status_text(property(shown, "ActiveState"));
  info->display = property(shown, "Description").substr(0, kDisplayNameMax);
  return !info->display.empty();
}

int32_t code_of(int exit_code) {
  if (exit_code == 0) return 0;
  return exit_code == kNotInstalledExit ? kNoSuchService : kRequestFailed;
}

int32_t start(const std::string &service) {
  return code_of(control({"start", unit_of(service)}));
}

int32_t stop(const std::string &service) {
  const int32_t rc = code_of(control({"stop", unit_of(service)}));
  ServiceInfo info;
  if (rc == kRequestFailed && query(service, &info) && info.status == "Stopped") return 0;
  return rc;
}

bool same(const std::string &a, const char *b) {
  return strcasecmp(a.c_str(), b) == 0;
}

} // namespace

// KQGetServices(↑list): name, display name and status of each listed
// service that answers.
void get_services(vdesc **a) {
  std::string list;
  bool any = false;
  for (const char *s : kListed) {
    ServiceInfo info;
    if (!query(s, &info)) continue;
    list = join_fields(list, std::string(s) + kValueMark + info.display + kValueMark + info.status);
    any = true;
  }
  if (!any) return put_int(a[1], -1);
  put_text(a[0], list);
  put_int(a[1], 0);
}

// KQGetServiceInfo(service name, ↑status, ↑display name).
void get_service_info(vdesc **a) {
  ServiceInfo info;
  if (!query(text_arg(a[0]), &info)) return put_int(a[3], -1);
  put_text(a[1], info.status);
  put_text(a[2], info.display);
  put_int(a[3], 0);
}

// KQStartService(service name): a service that needs another starts that
// one first, whatever comes of it.
void start_service(vdesc **a) {
  const std::string name = text_arg(a[0]);
  if (load_failed()) return;
  if (!is_administrator()) return put_int(a[1], kAccessDenied);
  if (same(name, "kqtelnet")) start("velmora");
  if (same(name, "vexrun")) start("velrpc");
  put_int(a[1], start(name));
}

// KQStopService(service name): the services that need it stop first; a
// refused stop of a service that is stopped is success.
void stop_service(vdesc **a) {
  const std::string name = text_arg(a[0]);
  if (load_failed()) return;
  if (!is_administrator()) return put_int(a[1], kAccessDenied);
  if (same(name, "velmora")) stop("kqtelnet");
  if (same(name, "velrpc")) stop("vexrun");
  put_int(a[1], stop(name));
}

void pause_service(vdesc **a) {
  const std::string name = text_arg(a[0]);
  if (load_failed()) return;
  if (!is_administrator()) return put_int(a[1], kAccessDenied);
  const int32_t rc = code_of(control({"kill", "--signal=SIGSTOP", unit_of(name)}));
  ServiceInfo info;
  put_int(a[1], rc == kRequestFailed && query(name, &info) && info.status == "Paused" ? 0 : rc);
}

void continue_service(vdesc **a) {
  const std::string name = text_arg(a[0]);
  if (load_failed()) return;
  if (!is_administrator()) return put_int(a[1], kAccessDenied);
  put_int(a[1], code_of(control({"kill", "--signal=SIGCONT", unit_of(name)})));
}

} // namespace velmora::admin
