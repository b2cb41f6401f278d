// SELstring: a select list made of the fields of a text, one id per field
// (the SELECT statements' form for a dynamic array), and the sorted union
// of two lists that the index selections of a partitioned file merge their
// parts with.
#include <cstring>
#include <vector>

#include "list_reader.h"
#include "select_internal.h"
#include "velmora/atvar.h"
#include "velmora/errors.h"

namespace velmora::query {

int32_t index_select(sellist *out, sellist *a, sellist *b, const fdesc *context,
                     int (*order)(const fdesc *context, STR x, STR y)) {
  if (SELmake(out, 0) != 0) return -1;
  ListReader ra(a), rb(b);
  ra.next();
  rb.next();
  int32_t count = 0;
  std::vector<unsigned char> last;
  bool have_last = false;
  auto put = [&](STR id) {
    if (have_last && order(context, STR{static_cast<int32_t>(last.size()), last.data()}, id) == 0) return;
    last.assign(id.data, id.data + id.length);
    have_last = true;
    std::vector<unsigned char> copy(last);
    SELadd(out, static_cast<int32_t>(copy.size()), copy.data());
    ++count;
  };
  while (ra.more || rb.more) {
    ListReader &r = !rb.more || (ra.more && order(context, ra.id, rb.id) <= 0) ? ra : rb;
    put(r.id);
    r.next();
  }
  if (SELactivate(out, nullptr) != 0) return -1;
  out->sl_count = count;
  return count;
}

} // namespace velmora::query

using namespace velmora;
using namespace velmora::query;

extern "C" KQ_EXPORT int SELstring(sellist *list, STR text) {
  if (SELmake(list, 0) != 0) return -1;
  int32_t count = 0;
  if (text.length > 0) {
    // SELadd may rewrite the bytes it is given: the fields are taken from a
    // copy, never from the caller's text.
    std::vector<unsigned char> copy(text.data, text.data + text.length);
    unsigned char *p = copy.data();
    unsigned char *const end = p + copy.size();
    for (;;) {
      auto *fm = static_cast<unsigned char *>(std::memchr(p, AM, static_cast<size_t>(end - p)));
      unsigned char *stop = fm != nullptr ? fm : end;
      SELadd(list, static_cast<int32_t>(stop - p), p);
      ++count;
      if (fm == nullptr) break;
      p = fm + 1;
    }
  }
  if (SELactivate(list, nullptr) != 0) return -1;
  list->sl_count = count;
  rel_var(&ATvar[AT_SELECTED]);
  num_store(count, &ATvar[AT_SELECTED]);
  return 0;
}
