// The GCI library table: built by the first findgci of the process from the
// lists KQGCIDLLS and KqGCILibraries, then the two built-in sets; never
// freed, no library unloaded. findgci finds a function's global number by
// name, callgci calls it by number inside a fault guard: a library that
// faults (SIGSEGV, SIGFPE, SIGBUS, SIGILL) ends the statement with fatal
// 15185 and the fault's text, and the process's own handlers are back in
// place before the error unwinds.
#include "velmora/gci.h"

#include <dlfcn.h>
#include <setjmp.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "velmora/crash_report.h"
#include "velmora/errors.h"
#include "velmora/kqmsg.h"
#include "velmora/kqutil.h"
#include "velmora/service.h"

extern "C" {
KQ_EXPORT int32_t gcierrno = 0;
}

namespace {

// The longest list element or composed path.
constexpr size_t kMaxGciPath = 263;
// The registry value that lists libraries, and the error of an absent value.
constexpr const char *kRegistryList = "KqGCILibraries";
constexpr int kValueAbsent = 2;
constexpr int kBuiltinSets = 2;
constexpr int kFaultSignals[] = {SIGSEGV, SIGFPE, SIGBUS, SIGILL};

void reject_all(int32_t, int32_t, vdesc **, int32_t) {
  fatal(KQMSG_GCI_NO_FUNCTION);
}

// The built-in sets that follow the libraries (empty until installed).
gci_builtin g_builtins[kBuiltinSets] = {{0, nullptr, reject_all}, {0, nullptr, reject_all}};

// The table: allocated once, never freed (libraries keep their names).
gcient *g_table = nullptr;
int32_t g_entries = 0;

// A name taken as it stands: one that begins with "/", with two slashes or
// backslashes in any mix, or whose second character is ":".
bool absolute_name(const char *name) {
  auto sep = [](char c) { return c == '/' || c == '\\'; };
  if (name[0] == '/') return true;
  if (name[0] == '\0') return false;
  return (sep(name[0]) && sep(name[1])) || name[1] == ':';
}

// Elements of a non-empty list: its semicolons plus one.
int32_t element_count(const char *list) {
  if (!list || !*list) return 0;
  int32_t n = 1;
  for (const char *p = list; *p; ++p)
    n += *p == ';';
  return n;
}

// The fault guard around one library call: the fault handlers are this
// unit's while the call runs; the ones they replaced come back when the
// guard ends, on every way out. Guards nest (a library that calls back
// into a program that calls GCI again): each restores the jump buffer of
// the guard around it.
sigjmp_buf *g_fault_jump = nullptr;
volatile sig_atomic_t g_fault_signal = 0;
volatile sig_atomic_t g_fault_code = 0;

void on_fault(int sig, siginfo_t *info, void *) {
  g_fault_signal = sig;
  g_fault_code = info ? info->si_code : 0;
  siglongjmp(*g_fault_jump, 1);
}

class FaultGuard {
public:
  explicit FaultGuard(sigjmp_buf *jump) : outer_(g_fault_jump) {
    g_fault_jump = jump;
    struct sigaction sa{};
    sa.sa_sigaction = on_fault;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(kFaultSignals); ++i)
      sigaction(kFaultSignals[i], &sa, &saved_[i]);
  }
  ~FaultGuard() {
    for (size_t i = 0; i < std::size(kFaultSignals); ++i)
      sigaction(kFaultSignals[i], &saved_[i], nullptr);
    g_fault_jump = outer_;
  }
  FaultGuard(const FaultGuard &) = delete;
  FaultGuard &operator=(const FaultGuard &) = delete;

private:
  sigjmp_buf *outer_;
  struct sigaction saved_[std::size(kFaultSignals)];
};

// Runs the call; false when it faulted (g_fault_signal and g_fault_code say
// how). The jump lands here with the guard's handlers still installed; the
// guard's end puts the process's own back.
bool guarded_call(gci_call_fn call, int32_t number, int32_t mode, vdesc **args, int32_t count) {
  sigjmp_buf jump;
  FaultGuard guard(&jump);
  if (sigsetjmp(jump, 1) != 0) return false;
  call(number, mode, args, count);
  return true;
}

} // namespace

namespace velmora {
void gci_install_builtins(const gci_builtin &nls_admin, const gci_builtin &information) {
  g_builtins[0] = nls_admin;
  g_builtins[1] = information;
}
} // namespace velmora

extern "C" {

KQ_EXPORT int gci_loadlib(gcient *entry, const char *name) {
  std::string path = name;
  if (!absolute_name(name)) {
    const char *home = getkqhome(1);
    path = std::string(home) + "/" + name;
  }
  if (std::strlen(name) > kMaxGciPath || path.size() > kMaxGciPath) {
    Pprintmsg(0, KQMSG_GCI_LOAD_FAILED, path.c_str(), "the name is too long");
    return -1;
  }
  void *lib = *name ? dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL) : nullptr;
  if (!lib) {
    const char *why = *name ? dlerror() : nullptr;
    Pprintmsg(0, KQMSG_GCI_LOAD_FAILED, path.c_str(), why ? why : "empty library name");
    return -1;
  }
  auto init = reinterpret_cast<gci_init_fn>(dlsym(lib, "InitGCI"));
  if (!init) {
    Pprintmsg(0, KQMSG_GCI_NO_INIT, path.c_str());
    return -1;
  }
  init(&entry->count, &entry->names);
  auto call = reinterpret_cast<gci_call_fn>(dlsym(lib, "CallGCI"));
  if (!call) {
    // The library stays loaded: its initialiser has run.
    Pprintmsg(0, KQMSG_GCI_NO_CALL, path.c_str());
    return -1;
  }
  const size_t n = std::strlen(name);
  entry->name = static_cast<char *>(KQmalloc(n + 1));
  std::memcpy(entry->name, name, n + 1);
  entry->namelen = static_cast<int32_t>(n);
  entry->call = call;
  return 0;
}

KQ_EXPORT void gci_loadlist(const char *list, int32_t *next) {
  if (!list) return;
  const char *p = list;
  while (*p) {
    const char *end = std::strchr(p, ';');
    const std::string element(p, end ? static_cast<size_t>(end - p) : std::strlen(p));
    gcient &e = g_table[*next];
    e = gcient{};
    if (gci_loadlib(&e, element.c_str()) == 0) ++*next;
    if (!end) break;
    p = end + 1;
  }
}

KQ_EXPORT int gci_init(void) {
  const char *env = std::getenv("KQGCIDLLS");
  kqu_regkey key = nullptr;
  if (kqu_reg_open_product(0, 1, 0, &key) != 0) {
    Pprintmsg(0, KQMSG_GCI_REGISTRY_OPEN);
    return -1;
  }
  char *value = nullptr;
  const int read = kqu_reg_get_string(key, 1, kRegistryList, &value);
  kqu_reg_close(key);
  std::unique_ptr<char, void (*)(char *)> registry_list(read == 0 ? value : nullptr, kqu_free_string);
  if (read != 0 && read != kValueAbsent) {
    Pprintmsg(0, KQMSG_GCI_REGISTRY_VALUE);
    return -1;
  }
  const int32_t room = kBuiltinSets + element_count(env) + element_count(registry_list.get());
  auto *table = static_cast<gcient *>(KQcalloc(static_cast<size_t>(room), sizeof(gcient)));
  if (!table) {
    Pprintmsg(0, KQMSG_GCI_NO_TABLE);
    return -1;
  }
  g_table = table;
  int32_t next = 0;
  gci_loadlist(env, &next);
  gci_loadlist(registry_list.get(), &next);
  for (const gci_builtin &b : g_builtins)
    g_table[next++] = gcient{0, nullptr, b.count, b.names, b.call};
  g_entries = next;
  return 0;
}

KQ_EXPORT int32_t findgci(STR name) {
  if (!g_table && gci_init() != 0) {
    KQfree(g_table);
    g_table = nullptr;
    fatal(KQMSG_GCI_NOT_BUILT);
    return 0;
  }
  int32_t before = 0;
  for (int32_t e = 0; e < g_entries; ++e) {
    const gcient &ent = g_table[e];
    for (int32_t i = 0; i < ent.count; ++i)
      if (STRcmp(ent.names[i], name) == 0) return before + i + 1;
    before += ent.count;
  }
  return 0;
}

KQ_EXPORT void callgci(int32_t number, int32_t mode, vdesc **args, int32_t count) {
  int32_t n = number;
  for (int32_t e = 0; e < g_entries; ++e) {
    const gcient &ent = g_table[e];
    if (n > ent.count) {
      n -= ent.count;
      continue;
    }
    if (guarded_call(ent.call, n, mode, args, count)) return;
    fatal(KQMSG_GCI_FAULT, exception_name(velmora::exception_code(g_fault_signal, g_fault_code)));
    return;
  }
  fatal(KQMSG_GCI_NO_FUNCTION);
}

KQ_EXPORT int32_t GCIlibcount(void) {
  return g_entries;
}

KQ_EXPORT int32_t GCIlibinfo(int32_t n, int32_t *count, STR *name) {
  if (n < 1 || n > g_entries) {
    *count = 0;
    *name = STR{0, nullptr};
    return -1;
  }
  const gcient &ent = g_table[n - 1];
  *count = ent.count;
  *name = STR{ent.namelen, reinterpret_cast<unsigned char *>(ent.name)};
  return 0;
}

KQ_EXPORT int32_t GCIsubinfo(int32_t number, int32_t *library, STR *name) {
  int32_t n = number;
  for (int32_t e = 0; number >= 1 && e < g_entries; ++e) {
    if (n <= g_table[e].count) {
      *library = e + 1;
      *name = g_table[e].names[n - 1];
      return 0;
    }
    n -= g_table[e].count;
  }
  *library = 0;
  *name = STR{0, nullptr};
  return -1;
}

} // extern "C"
