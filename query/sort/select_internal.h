// Helpers shared by the select-list and sort files of this folder.
#pragma once

#include <cstdint>
#include <string>

#include "velmora/select.h"

namespace velmora::query {

// The temporary folder: the configuration's KQTEMP when an engine is
// attached and it is set, else $TMPDIR, else /tmp.
std::string temp_folder();
// Fills the trailing X's of a name template with random letters and digits.
std::string unique_name(const std::string &templ);
// SELBUF_MAX, taken from the configuration at the first use.
std::int32_t selbuf_max();

} // namespace velmora::query
