// The Windows administration set of GCI functions (the last entry of the
// GCI table): the product's registry values, system error texts, the GCI
// table, printers, drives, the product's services, the TCP keep-alive
// parameters, pipes and processes. The dispatcher checks the function
// number (fatal 46019) and the argument count (fatal 46018); each function
// reads its inputs, runs, and stores its outputs, then its result.
// Writing the registry, controlling services and starting processes are
// reserved to the administrator.
#include <cstring>
#include <memory>

#include "gci_set_frame.h"
#include "nt_functions.h"
#include "velmora/administrator.h"
#include "velmora/crash_report.h"
#include "velmora/errors.h"
#include "velmora/kqutil.h"

namespace velmora::admin {
namespace {

constexpr int kRegRead = 1;
constexpr int kRegWrite = 2;
// The code a value name that would break the store's line format gets.
constexpr int32_t kInvalidParameter = 87;

struct RegKey {
  kqu_regkey key = nullptr;
  ~RegKey() {
    if (key) kqu_reg_close(key);
  }
};

// A value name the store can hold: no line end, no section bracket, no "=".
bool storable_name(const std::string &name) {
  for (char c : name)
    if (c == '\n' || c == '\r' || c == '=' || c == '[' || c == ']') return false;
  return !name.empty();
}

// KQREGgetstring(value name, ↑value, ↑size).
void reg_get_string(vdesc **a) {
  const std::string name = text_arg(a[0]);
  std::string value;
  int32_t size = 0;
  int32_t rc = 0;
  RegKey k;
  rc = kqu_reg_open_product(0, kRegRead, 0, &k.key);
  if (rc == 0) {
    char *v = nullptr;
    rc = kqu_reg_get_string(k.key, 1, name.c_str(), &v);
    if (rc == 0 && v) {
      value = v;
      size = static_cast<int32_t>(value.size() + 1);
      kqu_free_string(v);
    }
  }
  put_text(a[1], value);
  put_int(a[2], size);
  put_int(a[3], rc);
}

// KQREGputstring(value name, value).
void reg_put_string(vdesc **a) {
  const std::string name = text_arg(a[0]), value = text_arg(a[1]);
  if (load_failed()) return;
  int32_t rc = kAccessDenied;
  if (is_administrator()) {
    RegKey k;
    rc = kqu_reg_open_product(0, kRegWrite, 0, &k.key);
    if (rc == 0)
      rc = !storable_name(name) || value.find_first_of("\r\n") != std::string::npos
               ? kInvalidParameter
               : kqu_reg_set_string(k.key, 1, name.c_str(), value.c_str());
  }
  put_int(a[2], rc);
}

// KQREGgetint(value name, ↑value).
void reg_get_int(vdesc **a) {
  const std::string name = text_arg(a[0]);
  uint32_t value = 0;
  RegKey k;
  int32_t rc = kqu_reg_open_product(0, kRegRead, 0, &k.key);
  if (rc == 0) rc = kqu_reg_get_dword(k.key, 1, name.c_str(), &value);
  put_int(a[1], rc == 0 ? static_cast<int32_t>(value) : 0);
  put_int(a[2], rc);
}

// KQREGputint(value name, value).
void reg_put_int(vdesc **a) {
  const std::string name = text_arg(a[0]);
  const int32_t value = int_arg(a[1]);
  if (load_failed()) return;
  int32_t rc = kAccessDenied;
  if (is_administrator()) {
    RegKey k;
    rc = kqu_reg_open_product(0, kRegWrite, 0, &k.key);
    if (rc == 0)
      rc = storable_name(name) ? kqu_reg_set_dword(k.key, 1, name.c_str(), static_cast<uint32_t>(value))
                               : kInvalidParameter;
  }
  put_int(a[2], rc);
}

// NTerrtext(error code, ↑text): without its trailing line end.
void error_text(vdesc **a) {
  STR t{0, nullptr};
  nt_errtext(int_arg(a[0]), &t);
  std::string s(reinterpret_cast<const char *>(t.data), t.data ? static_cast<size_t>(t.length) : 0);
  KQfree(t.data);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
    s.pop_back();
  put_text(a[1], s);
  put_int(a[2], 0);
}

void lib_count(vdesc **a) {
  put_int(a[0], GCIlibcount());
}

std::string_view view(STR s) {
  return s.data && s.length > 0 ? std::string_view(reinterpret_cast<const char *>(s.data), static_cast<size_t>(s.length))
                                : std::string_view();
}

// Asks the GCI table about one entry (a number in, a number and a name
// out) and stores the two answers, then the table's result.
void table_info(vdesc **a, int32_t (*query)(int32_t, int32_t *, STR *)) {
  int32_t n = 0;
  STR name{0, nullptr};
  const int32_t r = query(int_arg(a[0]), &n, &name);
  put_int(a[1], n);
  put_text(a[2], view(name));
  put_int(a[3], r);
}

// GCIlibinfo(library number, ↑function count, ↑library name).
void lib_info(vdesc **a) {
  table_info(a, GCIlibinfo);
}

// GCIsubinfo(global function index, ↑library number, ↑function name).
void sub_info(vdesc **a) {
  table_info(a, GCIsubinfo);
}

// The set, in the order of its function numbers (from 1).
const GciFunction kFunctions[] = {
    {"KQREGgetstring", 3, reg_get_string},
    {"KQREGputstring", 2, reg_put_string},
    {"KQREGgetint", 2, reg_get_int},
    {"KQREGputint", 2, reg_put_int},
    {"NTerrtext", 2, error_text},
    {"GCIlibcount", 0, lib_count},
    {"GCIlibinfo", 3, lib_info},
    {"GCIsubinfo", 3, sub_info},
    {"AdmListPrinters", 1, adm_list_printers},
    {"AdmListDrives", 1, adm_list_drives},
    {"KQGetServices", 1, get_services},
    {"KQGetServiceInfo", 3, get_service_info},
    {"KQStartService", 1, start_service},
    {"KQStopService", 1, stop_service},
    {"KQPauseService", 1, pause_service},
    {"KQContinueService", 1, continue_service},
    {"KQGetKeepAliveParameters", 4, get_keep_alive},
    {"KQSetKeepAliveParameters", 4, set_keep_alive},
    {"KQClosePipe", 1, close_pipe},
    {"KQCreatePipe", 2, create_pipe},
    {"KQCreateProcess", 6, create_process},
    {"KQReadPipe", 3, read_pipe},
    {"KQWritePipe", 2, write_pipe},
    {"KQPeekNamedPipe", 6, peek_named_pipe},
    {"KQGetExitCodeProcess", 2, get_exit_code_process},
    {"KQGetLastError", 0, get_last_error},
    {"KQRunCommand", 1, run_command},
};
constexpr int32_t kCount = static_cast<int32_t>(std::size(kFunctions));

// The counted names the GCI table holds.
STR *nt_names() {
  static STR names[kCount];
  gci_set_names(kFunctions, names);
  return names;
}

} // namespace

gci_builtin nt_builtin_set() {
  static STR *names = nt_names();
  return gci_builtin{kCount, names, callgci_nt};
}

} // namespace velmora::admin

extern "C" void callgci_nt(int32_t function, int32_t, vdesc **args, int32_t count) {
  velmora::admin::gci_set_call(velmora::admin::kFunctions, function, args, count);
}
