// The statement state the conversion and translation code read, until the
// query language's statement driver exists: no correlative phase, no open
// dictionary, no current file, no report output, and counters that no
// statement sets.
#include "velmora/query_state.h"
#include "velmora/vdesc.h"

extern "C" {
KQ_EXPORT int correlative_phase = 0;
KQ_EXPORT fdesc *current_dictionary = nullptr;
KQ_EXPORT fdesc *current_query_record = nullptr;
KQ_EXPORT int report_output_flag = 0;
}

namespace {
vdesc g_nb{};
vdesc g_nd{};
vdesc g_ni{};
} // namespace

namespace velmora {
vdesc *query_counter_nb() {
  return &g_nb;
}
vdesc *query_counter_nd() {
  return &g_nd;
}
vdesc *query_counter_ni() {
  return &g_ni;
}
} // namespace velmora
