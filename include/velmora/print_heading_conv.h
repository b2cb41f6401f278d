// The conversion of the page headings' date and time codes.
#pragma once

#include <string>

namespace velmora {

// Today's date (date true) or the time of day converted by a conversion
// code ("D2-", "DL", "MTS", "MTHSL") for the date and time codes of
// headings; the run-time layer installs its conversions at start-up (the
// C locale's forms stand in until then).
using HeadingConversion = std::string (*)(const char *code, bool date);
void set_heading_conversion(HeadingConversion conversion);

} // namespace velmora
