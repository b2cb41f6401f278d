// The report writer's values that other layers read: the page heading's
// break value, file name and page's first record key and its request to
// restart page numbering (the print layer's heading expansion), and the
// flag that says a report line is being formatted (translations read it),
// and the REFORMAT target file.
#include "velmora/print_context.h"
#include "velmora/query_block.h"
#include "velmora/query_state.h"

namespace velmora {
std::string report_break_value;
std::string report_file_name;
std::string report_record_key;
bool report_page_restart = false;
} // namespace velmora

extern "C" {
KQ_EXPORT int report_output_flag = 0;
KQ_EXPORT struct fdesc *ReformatTarget = nullptr;
}
