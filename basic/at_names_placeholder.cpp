// The name of an @-variable by its index in the @-variable table. The table
// comes with the BASIC run machine; until then no index has a name.
#include <string_view>

namespace velmora {
__attribute__((weak)) std::string_view atdef_name(unsigned) {
  return {};
}
} // namespace velmora
