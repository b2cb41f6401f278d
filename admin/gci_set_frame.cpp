// Argument loads and result stores of the built-in GCI sets
// (gci_set_frame.h).
#include "gci_set_frame.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "velmora/errlayer.h"
#include "velmora/errors.h"
#include "velmora/kqmsg.h"
#include "velmora/strtext.h"

namespace velmora::admin {

int32_t int_arg(vdesc *v) {
  const double d = std::trunc(num_load(v));
  // NaN fails both range tests below and would reach the cast, where converting it is undefined.
  if (std::isnan(d)) return 0;
  // Clamping comes before the cast because an out-of-range conversion is undefined: 3e9 gives
  // 2147483647, while -2.9 has already become -2.
  if (d >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (d <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(d);
}

std::string text_arg(vdesc *v) {
  char *t = char_load(v);
  std::string s = t ? t : "";
  // The loaded text is freed here once copied; a null load yields an empty string.
  KQfree(t);
  return s;
}

void put_int(vdesc *v, int32_t n) {
  rel_var(v);
  int_store(n, v);
}

void put_text(vdesc *v, std::string_view s) {
  // The old value goes first, so s must not view text that v itself holds.
  rel_var(v);
  pSTR_store(static_cast<int32_t>(s.size()), reinterpret_cast<const unsigned char *>(s.data()), v);
}

void put_raw(vdesc *v, std::string_view s) {
  rel_var(v);
  // The extra byte holds a NUL outside the stored length: "AB" takes three bytes but is stored
  // with length 2.
  auto *b = static_cast<unsigned char *>(KQmalloc(s.size() + 1));
  if (!s.empty()) std::memcpy(b, s.data(), s.size());
  b[s.size()] = 0;
  tSTR_store(static_cast<int32_t>(s.size()), b, v);
}

bool load_failed() {
  return fatal_deferred != 0;
}

std::string join_fields(const std::string &list, const std::string &entry) {
  // An empty list counts as having no entries, so an empty first entry leaves no mark.
  return list.empty() ? entry : list + kFieldMark + entry;
}

void gci_set_names(std::span<const GciFunction> set, std::span<STR> names) {
  for (size_t i = 0; i < set.size() && i < names.size(); ++i)
    names[i] = STR{static_cast<int32_t>(std::strlen(set[i].name)),
                   reinterpret_cast<unsigned char *>(const_cast<char *>(set[i].name))};
}

void gci_set_call(std::span<const GciFunction> set, int32_t function, vdesc **args, int32_t count) {
  // The range tests run first, keeping the index within the set.
  if (function < 1 || function > static_cast<int32_t>(set.size()) || !set[function - 1].run) {
    fatal(KQMSG_GCI_NO_FUNCTION);
    return;
  }
  const GciFunction &f = set[function - 1];
  if (count != f.args) {
    fatal(KQMSG_GCI_ARG_COUNT);
    return;
  }
  f.run(args);
}

} // namespace velmora::admin
