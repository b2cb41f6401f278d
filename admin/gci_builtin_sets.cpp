// Installs the engine's two built-in GCI function sets into the GCI table,
// after the user libraries: the NLS, replication, debugger, performance
// and security set (gci_adm_set.cpp), then the Windows set
// (gci_nt_set.cpp), whose functions so take the highest numbers.
#include "velmora/gci.h"

namespace velmora::admin {
gci_builtin adm_builtin_set();
gci_builtin nt_builtin_set();

void install_gci_builtins() {
  gci_install_builtins(adm_builtin_set(), nt_builtin_set());
}
} // namespace velmora::admin
