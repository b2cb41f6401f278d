// The report writer's heading values, until the report writer is built:
// empty values and no page-numbering restart.
#include "velmora/print_context.h"

namespace velmora {
std::string report_break_value;
std::string report_file_name;
std::string report_record_key;
bool report_page_restart = false;
} // namespace velmora
