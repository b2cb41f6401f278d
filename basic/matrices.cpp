// Dimensioned arrays and file matrices: dim, dimcom, matrix, matrix_load,
// move_matrix, transfer_matrix, matstore, mmatstore, getdim, fmake,
// fmatrix, fmat_load and move_fmat. A dimensioned matrix owns rows x
// columns + 1 descriptors (element 0 first); a file matrix points at
// consecutive variables of the program and owns nothing.
#include <cstring>
#include <string>

#include "machine_internal.h"
#include "velmora/sql_client_hooks.h"
#include "velmora/kqstr.h"
#include "velmora/xmlhandles.h"

extern "C" {
KQ_EXPORT int32_t INMAT = 0;
}

namespace velmora::basic {

namespace {

constexpr uint16_t kDimcomWord = OPWORD(OP_DIMCOM);
constexpr unsigned char kValueMark = 0xFD;
// The most elements one matrix may have: beyond it the allocation fails
// as a memory shortage would (INMAT() is 1).
constexpr int64_t kMaxElements = int64_t{1} << 26;

bool is_matrix(const vdesc *v) {
  return v->type == VD_MATRIX || v->type == VD_FILEMATRIX;
}

vdesc *new_elements(int64_t n) {
  if (n <= 0 || n > kMaxElements) return nullptr;
  auto *e = static_cast<vdesc *>(KQcalloc(static_cast<size_t>(n), sizeof(vdesc)));
  return e;
}

// Storage order of a matrix: the descriptors and how many there are;
// element 0 of a dimensioned matrix counts when with_zero is set.
struct Cells {
  vdesc *first;
  int64_t count;
};
Cells cells(vdesc *m, bool with_zero) {
  const int64_t n = static_cast<int64_t>(m->w0.rows) * m->w1.cols;
  if (m->type == VD_MATRIX) return with_zero ? Cells{m->w2.elems, n + 1} : Cells{m->w2.elems + 1, n};
  return Cells{m->w2.elems, n};
}

// An element receives a copy of the value (released first).
void assign(vdesc *element, vdesc *value) {
  if (element == value) return;
  rel_var(element);
  var_copy(value, element);
}

bool moves_handle(const vdesc *v) {
  return v->type == VD_FILE || v->type == VD_HTTPREQ || v->type == VD_SOCKET || v->type == VD_SCTX;
}

void dimension(bool common) {
  vdesc *m = fetch_slot();
  vdesc *rv = fetch_slot();
  vdesc *cv = fetch_slot();
  INMAT = 0;
  int32_t rows = int_value(rv), cols = int_value(cv);
  if (rows == 0) rows = 1;
  if (cols == 0) cols = 1;
  if (rows < 1 || cols < 1) return fatal(KQMSG_BAD_DIMENSION);
  const int64_t n = static_cast<int64_t>(rows) * cols + 1;
  if (m->type == VD_MATRIX) {
    if (common || (m->w0.rows == rows && m->w1.cols == cols)) return;
    // XML holders keep their descriptors' addresses, which a move would
    // leave dangling.
    const vdesc *first = m->w2.elems;
    const vdesc *last = first + static_cast<int64_t>(m->w0.rows) * m->w1.cols;
    if (U_xml_held_in_range(first, last) != 0) return fatal(KQMSG_XML_HELD_IN_MATRIX);
    // So do the SQL client's holders and bound variables.
    if (const auto &sql = hooks::sql_client();
        sql.bound_in_range != nullptr &&
        sql.bound_in_range(const_cast<vdesc *>(first), const_cast<vdesc *>(last)) != 0)
      return fatal(KQMSG_SQL_BOUND_IN_MATRIX);
    vdesc *fresh = new_elements(n);
    if (!fresh) {
      INMAT = 1;
      return;
    }
    // Element 0 and every position both shapes share move over whole.
    vdesc *old = m->w2.elems;
    const int32_t orows = m->w0.rows, ocols = m->w1.cols;
    fresh[0] = old[0];
    old[0] = vdesc{};
    for (int32_t r = 1; r <= rows; ++r)
      for (int32_t c = 1; c <= cols; ++c) {
        vdesc &to = fresh[static_cast<int64_t>(r - 1) * cols + c];
        if (r <= orows && c <= ocols) {
          vdesc &from = old[static_cast<int64_t>(r - 1) * ocols + c];
          to = from;
          from = vdesc{};
        } else {
          to.owns = kElementMark;
        }
      }
    rel_var(m);
    m->type = VD_MATRIX;
    m->w0.rows = rows;
    m->w1.cols = cols;
    m->w2.elems = fresh;
    m->imark = 1;
    return;
  }
  vdesc *fresh = new_elements(n);
  rel_var(m);
  if (!fresh) {
    INMAT = 1;
    return;
  }
  for (int64_t i = 0; i < n; ++i) {
    if (common) {
      fresh[i].type = VD_INTEGER;
      fresh[i].imark = 1;
    } else {
      fresh[i].owns = kElementMark;
    }
  }
  m->type = VD_MATRIX;
  m->w0.rows = rows;
  m->w1.cols = cols;
  m->w2.elems = fresh;
  m->imark = 1;
}

// The element of a matrix operand at the row and column operands.
vdesc *addressed() {
  vdesc *m = fetch_slot();
  vdesc *rv = fetch_slot();
  vdesc *cv = fetch_slot();
  const int32_t r = int_value(rv), c = int_value(cv);
  return element_address(m, r, c);
}

// A file-matrix element by its u16 dimensions and the row and column
// operands: its offset from the first element, or -1 after fatal 40005.
int64_t fmat_offset(uint16_t rows, uint16_t cols, vdesc *rv, vdesc *cv) {
  const int32_t r = int_value(rv), c = int_value(cv);
  if (r < 1 || r > rows || c < 1 || c > cols) {
    fatal(KQMSG_OUT_OF_RANGE);
    return -1;
  }
  return static_cast<int64_t>(r - 1) * cols + c - 1;
}

// The running program's variable-table slot first + at, an element of a
// file matrix: null after fatal 40005 when it lies outside the table (the
// object check refuses such an instruction; the handlers check again).
vdesc *fmat_slot(uint32_t first, int64_t at) {
  if (at < 0) return nullptr;
  const uint64_t slot = uint64_t{first} + static_cast<uint64_t>(at);
  if (R.current == nullptr || slot >= R.current->header.nvartab) {
    fatal(KQMSG_OUT_OF_RANGE);
    return nullptr;
  }
  return Vartab[slot];
}

} // namespace

// dim, dimcom: matrix, rows, columns.
void op_dim() {
  dimension(R.opword == kDimcomWord);
}

// matrix: matrix, row, column; result.
void op_matrix() {
  vdesc *e = addressed();
  vdesc *result = fetch_slot();
  if (!e) return;
  if (e == result) return;
  rel_var(result);
  var_copy(e, result);
}

// matrix_load: matrix, row, column (the element becomes slot 0).
void op_matrix_load() {
  vdesc *e = addressed();
  if (e) Vartab[0] = e;
}

// The operands of an element store: value, row, column, then the matrix.
vdesc *store_target(vdesc **value) {
  *value = fetch_slot();
  vdesc *rv = fetch_slot();
  vdesc *cv = fetch_slot();
  vdesc *m = fetch_slot();
  const int32_t r = int_value(rv), c = int_value(cv);
  return element_address(m, r, c);
}

// move_matrix: value, row, column, matrix; the variant word moves a handle.
void op_move_matrix() {
  vdesc *value = nullptr;
  vdesc *e = store_target(&value);
  if (!e) return;
  assign(e, value);
  // The variant word moves a handle to the element instead of sharing it.
  if ((R.opword & 1) && moves_handle(value) && e != value) *value = vdesc{};
}

// transfer_matrix: value, row, column, matrix.
void op_transfer_matrix() {
  vdesc *value = nullptr;
  vdesc *e = store_target(&value);
  if (!e) return;
  if (e == value) return;
  rel_var(e);
  *e = *value;
  *value = vdesc{};
}

// matstore: value; matrix.
void op_matstore() {
  vdesc *value = fetch_slot();
  vdesc *m = fetch_slot();
  if (!is_matrix(m)) return fatal(KQMSG_BAD_TYPE);
  switch (value->type) {
  case VD_INTEGER:
  case VD_DOUBLE:
  case VD_STRING:
  case VD_SQLNULL:
    break;
  default:
    return fatal(KQMSG_BAD_TYPE);
  }
  if (m->type == VD_MATRIX) {
    vdesc &zero = m->w2.elems[0];
    rel_var(&zero);
    str_store(STR{0, nullptr}, &zero, 0);
    zero.imark = 1;
  }
  const Cells all = cells(m, false);
  for (int64_t i = 0; i < all.count; ++i)
    assign(&all.first[i], value);
}

// mmatstore: source matrix; target matrix.
void op_mmatstore() {
  vdesc *src = fetch_slot();
  vdesc *dst = fetch_slot();
  if (!is_matrix(src) || !is_matrix(dst)) return fatal(KQMSG_BAD_TYPE);
  const bool both_dimensioned = src->type == VD_MATRIX && dst->type == VD_MATRIX;
  const Cells from = cells(src, both_dimensioned), to = cells(dst, both_dimensioned);
  // The same elements: nothing moves.
  if (from.first == to.first) return;
  const int64_t n = std::min(from.count, to.count);
  for (int64_t i = 0; i < n; ++i)
    assign(&to.first[i], &from.first[i]);
}

// getdim: matrix; result.
void op_getdim() {
  vdesc *m = fetch_slot();
  vdesc *result = fetch_slot();
  if (!is_matrix(m)) return fatal(KQMSG_BAD_STRUCTURE);
  std::string text = std::to_string(m->w0.rows);
  text.push_back(static_cast<char>(kValueMark));
  text += std::to_string(m->w1.cols);
  rel_var(result);
  str_store(STR{static_cast<int32_t>(text.size()), reinterpret_cast<unsigned char *>(text.data())}, result,
            0);
  result->imark = 1;
}

// fmake: rows, columns (u16 each), first element; file matrix. The elements
// are read through the first one's address: they must be rows x columns
// consecutive descriptors of the variable table.
void op_fmake() {
  const uint16_t rows = fetch16(), cols = fetch16();
  const uint16_t first_slot = fetch16();
  vdesc *target = fetch_slot();
  vdesc *first = Vartab[first_slot];
  const int64_t n = int64_t{rows} * cols;
  for (int64_t i = 0; i < n; ++i) {
    const vdesc *e = fmat_slot(first_slot, i);
    if (e == nullptr) return;
    if (reinterpret_cast<uintptr_t>(e) != reinterpret_cast<uintptr_t>(first) + static_cast<uintptr_t>(i) * sizeof(vdesc))
      return fatal(KQMSG_OUT_OF_RANGE);
  }
  rel_var(target);
  target->type = VD_FILEMATRIX;
  target->w0.rows = rows;
  target->w1.cols = cols;
  target->w2.elems = first;
  target->imark = 1;
}

// fmatrix: rows, columns, first slot (u16 each), row, column; result.
void op_fmatrix() {
  const uint16_t rows = fetch16(), cols = fetch16(), first = fetch16();
  vdesc *rv = fetch_slot();
  vdesc *cv = fetch_slot();
  vdesc *result = fetch_slot();
  vdesc *e = fmat_slot(first, fmat_offset(rows, cols, rv, cv));
  if (e == nullptr || e == result) return;
  rel_var(result);
  var_copy(e, result);
}

// fmat_load: rows, columns (u16 each), first element, row, column (the element becomes slot 0).
void op_fmat_load() {
  const uint16_t rows = fetch16(), cols = fetch16();
  const uint16_t first = fetch16();
  vdesc *rv = fetch_slot();
  vdesc *cv = fetch_slot();
  if (vdesc *e = fmat_slot(first, fmat_offset(rows, cols, rv, cv))) Vartab[0] = e;
}

// move_fmat: rows, columns (u16 each), value, row, column; first slot (u16); the variant word moves a handle.
void op_move_fmat() {
  const uint16_t rows = fetch16(), cols = fetch16();
  vdesc *value = fetch_slot();
  vdesc *rv = fetch_slot();
  vdesc *cv = fetch_slot();
  const uint16_t first = fetch16();
  vdesc *e = fmat_slot(first, fmat_offset(rows, cols, rv, cv));
  if (e == nullptr) return;
  if (e == value) {
    // The same variable: only a string's located-field cache is stale.
    e->cache_field = 0;
    e->cache_start = nullptr;
    return;
  }
  assign(e, value);
  if ((R.opword & 1) && moves_handle(value)) *value = vdesc{};
}

} // namespace velmora::basic
