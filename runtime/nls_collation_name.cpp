// The collation name new files are made with: the name of the locale whose
// COLLATE category is in force, so that a B-tree file or index made under a
// locale keeps its keys in that locale's order and switches to it whenever
// it is searched or updated.
#include <string>

#include "velmora/kqstr.h"
#include "velmora/nlslocale.h"
#include "velmora/nlstext.h"

namespace velmora {
namespace {

constexpr int kCollateCategory = static_cast<int>(LocaleCategory::Collate);

} // namespace

// The collation name of the locale in force, or null when NLS, the locale
// mode or the locale's collation is off. The text stays valid until the
// next call.
const char *nls_collation_name() {
  static std::string name;
  if (!nls_category_in_force(LocaleCategory::Collate)) return nullptr;
  STR cur{0, nullptr};
  if (NLSLCGetLocale(kCollateCategory, &cur) != 0) return nullptr;
  name.assign(reinterpret_cast<const char *>(cur.data), static_cast<std::size_t>(cur.length));
  KQfree(cur.data);
  return name.empty() ? nullptr : name.c_str();
}

} // namespace velmora
