// The report writer's output flag, which translations read, until the
// report writer exists: no report output is ever in progress.
#include "velmora/query_state.h"

extern "C" {
KQ_EXPORT int report_output_flag = 0;
}
