// The report writer's values that other layers read: the flag that says a
// report line is being formatted (translations read it), and the REFORMAT
// target file. The page heading's break value, file name, first record key
// and request to restart page numbering are the print layer's context
// (platform/print_context.cpp), which the report writer sets.
#include "velmora/print_context.h"
#include "velmora/query_block.h"
#include "velmora/query_state.h"

extern "C" {
KQ_EXPORT int report_output_flag = 0;
KQ_EXPORT struct fdesc *ReformatTarget = nullptr;
}
