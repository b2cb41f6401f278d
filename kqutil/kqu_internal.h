// Shared inside kqutil: the access rights every created object gets.
#pragma once

#include "velmora/kqos.h"

namespace velmora::kqu {

// 0660 and the engine's group from the registry value "KqGroup"; false when
// that value names a group that does not exist.
bool security_attributes(os::SecurityAttributes *sa);
// Writes a diagnostic of kqutil itself: to the logging callback when one is
// set, else to standard error.
void diagnostic(const std::string &text);

} // namespace velmora::kqu
