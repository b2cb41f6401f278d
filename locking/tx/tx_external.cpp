// Whether the active transaction is also carried by a resource manager
// that holds work outside this process (a remote SQL server or an ODBC data
// source): the resource manager answers through the probe it installs.
// Line input inside such a transaction is refused, as it would hold the
// outside work while waiting on a person.
#include "velmora/kqlock.h"
#include "velmora/tx.h"

namespace velmora {
namespace {
bool (*g_external_probe)() = nullptr;
} // namespace

void set_tx_external_probe(bool (*probe)()) {
  g_external_probe = probe;
}

bool tx_external_in_use() {
  return TX_active != nullptr && g_external_probe != nullptr && g_external_probe();
}
} // namespace velmora
