// The name of the subroutine a subroutine-reference value refers to. Program
// loading comes with the BASIC layers; until then no loaded program has a
// name to give.
#include <string_view>

struct progdesc;

namespace velmora {
__attribute__((weak)) std::string_view progdesc_name(progdesc *) {
  return {};
}
} // namespace velmora
