// The engine's two built-in GCI function sets, which follow the libraries
// in the GCI table: the NLS and administration functions (none yet), then
// the registry and GCI-information functions, of which the three GCI
// information routines are built. Each call routine refuses a number it
// does not have with fatal 46019; the second also a wrong argument count
// with fatal 46018.
#include "velmora/gci.h"

#include <cmath>

#include "velmora/errors.h"
#include "velmora/strtext.h"

namespace {

enum InfoFunction : int32_t { kLibCount = 1, kLibInfo, kSubInfo };

STR g_info_names[] = {{11, reinterpret_cast<unsigned char *>(const_cast<char *>("GCIlibcount"))},
                      {10, reinterpret_cast<unsigned char *>(const_cast<char *>("GCIlibinfo"))},
                      {10, reinterpret_cast<unsigned char *>(const_cast<char *>("GCIsubinfo"))}};
constexpr int32_t kArgCounts[] = {0, 3, 3};

void call_nls_admin(int32_t, int32_t, vdesc **, int32_t) {
  fatal(KQMSG_GCI_NO_FUNCTION);
}

int32_t integer_of(vdesc *v) {
  return static_cast<int32_t>(std::trunc(num_load(v)));
}

void store_int(vdesc *v, int32_t n) {
  rel_var(v);
  int_store(n, v);
}

void store_name(vdesc *v, STR name) {
  rel_var(v);
  pSTR_store(name.length, name.data, v);
}

// (n, out count, out name) and (number, out library, out name): the result
// follows the three arguments.
void call_information(int32_t number, int32_t, vdesc **args, int32_t count) {
  if (number < kLibCount || number > kSubInfo) {
    fatal(KQMSG_GCI_NO_FUNCTION);
    return;
  }
  if (count != kArgCounts[number - 1]) {
    fatal(KQMSG_GCI_ARG_COUNT);
    return;
  }
  if (number == kLibCount) return store_int(args[0], GCIlibcount());
  int32_t n = 0;
  STR name{0, nullptr};
  const int32_t r = number == kLibInfo ? GCIlibinfo(integer_of(args[0]), &n, &name)
                                       : GCIsubinfo(integer_of(args[0]), &n, &name);
  store_int(args[1], n);
  store_name(args[2], name);
  store_int(args[3], r);
}

} // namespace

namespace velmora::admin {
void install_gci_builtins() {
  gci_install_builtins(gci_builtin{0, nullptr, call_nls_admin},
                       gci_builtin{static_cast<int32_t>(std::size(g_info_names)), g_info_names, call_information});
}
} // namespace velmora::admin
