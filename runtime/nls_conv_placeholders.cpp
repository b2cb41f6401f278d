// Stand-in for the locale's time category in the date and time
// conversions until its items are read into the conventions: no locale
// time category is in force for them, so dates and times use the default
// conventions.
#include "velmora/conv.h"

namespace velmora {
const LocaleTime *locale_time() {
  return nullptr;
}
} // namespace velmora
