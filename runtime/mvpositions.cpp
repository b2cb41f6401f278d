// The position lists of a multivalued field for the query language's
// correlatives: @NV gets the value number and @NS the subvalue number of
// every element, in lists shaped like the field.
#include <string>
#include <vector>

#include "rt_internal.h"
#include "velmora/atvar.h"
#include "velmora/dynarray.h"
#include "velmora/vdesc.h"

namespace {

void store(vdesc *v, const std::string &text) {
  rel_var(v);
  str_store(STR{static_cast<int32_t>(text.size()),
                reinterpret_cast<unsigned char *>(const_cast<char *>(text.data()))},
            v, 0);
}

// Values of field 1 and the subvalue count of each.
std::vector<int32_t> shape(STR s) {
  std::vector<int32_t> sv{1};
  for (int32_t i = 0; i < s.length; ++i) {
    unsigned char c = s.data[i];
    if (c >= AM) break;
    if (c == VM)
      sv.push_back(1);
    else if (c == SVM)
      ++sv.back();
  }
  return sv;
}

} // namespace

namespace velmora {

void mvpositions(STR field) {
  std::string nv, ns;
  int32_t v = 1, s = 1;
  nv += '1';
  ns += '1';
  bool single = true;
  for (int32_t i = 0; i < field.length; ++i) {
    unsigned char c = field.data[i];
    if (c == VM) {
      ++v;
      s = 1;
    } else if (c == SVM) {
      ++s;
    } else {
      continue;
    }
    single = false;
    nv += static_cast<char>(c);
    ns += static_cast<char>(c);
    nv += std::to_string(v);
    ns += std::to_string(s);
  }
  if (single) nv = ns = "1";
  store(&ATvar[AT_NV], nv);
  store(&ATvar[AT_NS], ns);
}

void mvpositions_widest(std::span<const STR> stack) {
  if (stack.empty()) return;
  size_t best = 0;
  std::vector<int32_t> best_shape = shape(stack[0]);
  for (size_t i = 1; i < stack.size(); ++i) {
    std::vector<int32_t> sh = shape(stack[i]);
    bool wider = sh.size() >= best_shape.size();
    for (size_t k = 0; wider && k < best_shape.size(); ++k)
      wider = sh[k] >= best_shape[k];
    if (wider) {
      best = i;
      best_shape = std::move(sh);
    }
  }
  mvpositions(stack[best]);
}

} // namespace velmora
