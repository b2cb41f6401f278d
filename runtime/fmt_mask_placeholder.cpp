// Placeholder of the FMT format-mask engine: justification and width only.
// A mask of a justification letter (L or R, either case), a fill code ("#"
// blank, "%" zero, "*" asterisk) and a width pads or truncates the value to
// that width; any other mask gives status 2 and the value unchanged. The
// numeric editing, pictures and the rest of the mask grammar come with the
// format-mask engine. The result lives in a static area that the next call
// overwrites. Weak, so that the real engine's definition takes its place.
#include "velmora/kqstr.h"

#include <string>

namespace velmora {

__attribute__((weak)) STR format(STR value, STR mask, int *status) {
  static std::string out;
  const unsigned char *m = mask.data;
  int32_t n = mask.length;
  out.assign(reinterpret_cast<const char *>(value.data), value.length > 0 ? value.length : 0);
  auto result = [&](int st) {
    if (status) *status = st;
    return STR{static_cast<int32_t>(out.size()), reinterpret_cast<unsigned char *>(out.data())};
  };
  if (n < 3) return result(2);
  char just = static_cast<char>(m[0] | 0x20);
  char fill = m[1] == '#' ? ' ' : m[1] == '%' ? '0' : m[1] == '*' ? '*' : 0;
  if ((just != 'l' && just != 'r') || fill == 0) return result(2);
  size_t width = 0;
  for (int32_t i = 2; i < n; ++i) {
    if (m[i] < '0' || m[i] > '9' || width > 100000) return result(2);
    width = width * 10 + (m[i] - '0');
  }
  if (out.size() > width)
    out.resize(width);
  else if (just == 'l')
    out.append(width - out.size(), fill);
  else
    out.insert(0, width - out.size(), fill);
  return result(0);
}

} // namespace velmora
