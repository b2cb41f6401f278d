// The locale names in force per category, until the locale system that
// loads and applies them exists (docs/placeholders.md): the names are kept
// and handed back, nothing is applied.

#include <array>
#include <cstring>
#include <string>

#include "velmora/export.h"
#include "velmora/kqstr.h"
#include "velmora/nlstext.h"

namespace {
std::array<std::string, 6> &names_in_force() {
  static std::array<std::string, 6> names;
  return names;
}
} // namespace

extern "C" {

KQ_EXPORT int NLSLCGetLocale(int category, STR *out) {
  if (!NLSlcmode) return -1;
  if (category < 0 || category > 5) return -3;
  const std::string &n = names_in_force()[static_cast<std::size_t>(category)];
  auto *p = static_cast<unsigned char *>(KQmalloc(n.size() + 1));
  if (p == nullptr) return -6;
  std::memcpy(p, n.data(), n.size());
  out->length = static_cast<int32_t>(n.size());
  out->data = p;
  return 0;
}

KQ_EXPORT int NLSLCSetLocale(int category, int32_t length, const unsigned char *names) {
  if (category < 0 || category > 5 || length < 0) return -3;
  names_in_force()[static_cast<std::size_t>(category)].assign(reinterpret_cast<const char *>(names),
                                                              static_cast<std::size_t>(length));
  return 0;
}

} // extern "C"
