// The query language's counters @NV and @NS: interpreter values into which
// the value and subvalue numbers of a multivalued field are stored before a
// correlative is applied to it. The statement driver that reads them comes
// with the query layer.
#include "velmora/vdesc.h"

namespace {
vdesc g_nv{};
vdesc g_ns{};
} // namespace

namespace velmora {
vdesc *query_counter_nv() {
  return &g_nv;
}
vdesc *query_counter_ns() {
  return &g_ns;
}
} // namespace velmora
