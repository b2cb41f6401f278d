// Storing numbers and strings into BASIC values, and releasing whatever a
// value holds by its type.
#include <array>
#include <cstring>

#include "rt_internal.h"
#include "velmora/runtime_hooks.h"
#include "velmora/vdesc.h"

namespace velmora::hooks {
namespace {
constexpr size_t kValueKinds = 256;
// Function-local, so that an installer that runs before this file's own
// static objects finds the table.
std::array<ValueRelease, kValueKinds> &value_releases() {
  static std::array<ValueRelease, kValueKinds> table{};
  return table;
}
} // namespace

void install_value_release(unsigned char kind, ValueRelease release) { value_releases()[kind] = release; }
ValueRelease value_release(unsigned char kind) { return value_releases()[kind]; }

} // namespace velmora::hooks

extern "C" {

KQ_EXPORT vdesc *num_store(double d, vdesc *v) {
  v->w0.dval = d;
  v->type = VD_DOUBLE;
  return v;
}

KQ_EXPORT void str_store(STR s, vdesc *v, int adopt) {
  int32_t len = s.length > 0 ? s.length : 0;
  unsigned char *data;
  if (adopt) {
    data = s.data;
  } else {
    // An exhausted heap is a fatal error rather than a value that points
    // nowhere.
    data = velmora::rt::must_alloc(static_cast<size_t>(len));
    if (len) std::memcpy(data, s.data, len);
  }
  v->w0.obj = nullptr;
  v->w0.len = len;
  v->w1.data = data;
  v->w2.elems = nullptr;
  v->cache_field = 0;
  v->cache_start = nullptr;
  v->flag = 0;
  v->type = VD_STRING;
  v->owns = 1;
}

KQ_EXPORT void rel_var(vdesc *v) {
  unsigned char type = v->type;
  v->type = VD_UNASSIGNED;
  switch (type) {
  case VD_STRING:
    if (v->owns) KQfree(v->w1.data);
    v->w1.data = nullptr;
    break;
  case VD_MATRIX: {
    int64_t cells = static_cast<int64_t>(v->w0.rows) * v->w1.cols;
    if (cells >= 0 && v->w2.elems != nullptr) {
      for (int64_t i = 0; i <= cells; ++i)
        rel_var(&v->w2.elems[i]);
    }
    KQfree(v->w2.elems);
    v->w2.elems = nullptr;
    break;
  }
  case VD_SQLHANDLE:
    if (hook_sqlvalue_free != nullptr) hook_sqlvalue_free(v->w0.obj, v, hook_sqlvalue_clear);
    break;
  default:
    if (const auto release = velmora::hooks::value_release(type)) release(v);
    break;
  }
}
}
