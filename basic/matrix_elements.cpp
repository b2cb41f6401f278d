// The integer value of an operand and the address of a matrix element, as
// the call, matrix and EXECUTE handlers read indexes and list numbers.
#include <cmath>

#include "machine_internal.h"
#include "velmora/numbers.h"

namespace velmora::basic {

namespace {

int32_t truncate_double(double d) {
  if (std::isnan(d)) return 0;
  const double t = std::trunc(d);
  // Beyond the 32-bit range the index is out of range whatever the matrix.
  if (t >= 2147483647.0) return INT32_MAX;
  if (t <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(t);
}

int32_t text_value(const unsigned char *p, int32_t n) {
  if (n <= 0) return 0;
  int32_t iv = 0;
  double dv = 0;
  unsigned char *stop = nullptr;
  const int kind = stfori(STR{n, const_cast<unsigned char *>(p)}, &iv, &dv, &stop);
  if (stop != nullptr) {
    warning(KQMSG_NOT_NUMERIC);
    return 0;
  }
  return kind == 1 ? iv : truncate_double(dv);
}

} // namespace

int32_t int_value(vdesc *v) {
  switch (v->type) {
  case VD_INTEGER:
    return v->w0.ival;
  case VD_DOUBLE:
    return truncate_double(v->w0.dval);
  case VD_STRING:
    return text_value(v->w1.data, v->w0.len);
  case VD_UNASSIGNED:
    warn_unassigned(v, 0);
    return 0;
  case VD_SUBREF: {
    const std::string_view name = progdesc_name(static_cast<progdesc *>(v->w0.obj));
    return text_value(reinterpret_cast<const unsigned char *>(name.data()),
                      static_cast<int32_t>(name.size()));
  }
  default:
    fatal(KQMSG_BAD_TYPE);
    return 0;
  }
}

vdesc *element_address(vdesc *m, int32_t row, int32_t col) {
  if (m->type == VD_MATRIX) {
    if (row == 0) return &m->w2.elems[0];
    const int32_t rows = m->w0.rows, cols = m->w1.cols;
    if (row < 0 || row > rows || col < 1 || col > cols) {
      fatal(KQMSG_OUT_OF_RANGE);
      return nullptr;
    }
    return &m->w2.elems[static_cast<int64_t>(row - 1) * cols + col];
  }
  if (m->type == VD_FILEMATRIX) {
    const int32_t rows = m->w0.rows, cols = m->w1.cols;
    if (row < 1 || row > rows || col < 1 || col > cols) {
      fatal(KQMSG_OUT_OF_RANGE);
      return nullptr;
    }
    return &m->w2.elems[static_cast<int64_t>(row - 1) * cols + col - 1];
  }
  fatal(KQMSG_BAD_TYPE);
  return nullptr;
}

} // namespace velmora::basic
