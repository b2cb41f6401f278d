// The value arrays of multivalue and sub-value bindings: built from a
// column's value text for the caller, and joined from a caller's array into
// the text of a parameter.
//
// Shared contract: a value text holds values separated by the connection's
// value mark, sub-values by its sub-value mark, the SQL null value as the
// one-byte null character. Arrays the library builds belong to the caller
// (SQLFreeMem); arrays the caller passes stay the caller's.
#include <algorithm>
#include <cstring>

#include "qci_internal.h"

using namespace velmora::qci;

namespace {

Marks marks_of(const SqlStmtHandle *stmt) {
  return stmt && stmt->conn ? stmt->conn->marks : Marks{};
}

// Splits a text at a mark: an empty text has no parts.
std::vector<std::string_view> split(std::string_view text, unsigned char mark) {
  std::vector<std::string_view> out;
  if (text.empty()) return out;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(static_cast<char>(mark), start);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

bool owns_text(int ctype) {
  return ctype == QCI_C_CHAR || ctype == QCI_C_CHAR_NOTERM || ctype == QCI_C_BINARY;
}

void free_cell_text(int ctype, qci_cell &cell) {
  if (owns_text(ctype) && cell.value.text.bytes) {
    tracked_free(cell.value.text.bytes);
    cell.value.text.bytes = nullptr;
  }
}

void fill_header(qci_array_header *h, size_t count, size_t cells, int ctype, int sqltype) {
  h->count = static_cast<uint16_t>(count);
  h->cells = static_cast<uint16_t>(cells);
  h->ctype = static_cast<int16_t>(ctype);
  h->sqltype = static_cast<int16_t>(sqltype);
}

// One cell of a caller's array as the text to send: the null character
// for the SQL null value, else the cell converted by its types.
int cell_text(SqlStmtHandle *stmt, const qci_array_header *h, const qci_cell &cell, std::string &out) {
  if (cell.indicator == -1) {
    out.assign(1, static_cast<char>(marks_of(stmt).null));
    return 0;
  }
  return qci_from_ctype(stmt, h->ctype, h->sqltype, &cell, out) < 0 ? -1 : 0;
}

} // namespace

namespace velmora::qci {

void *qci_mv_array(SqlStmtHandle *stmt, int ctype, int sqltype, std::string_view text, int *rc) {
  *rc = 0;
  const std::vector<std::string_view> values = split(text, marks_of(stmt).value);
  const size_t cells = std::max<size_t>(values.size(), 1);
  if (values.size() > UINT16_MAX) {
    if (stmt) set_error(stmt->diags, Odb::NumericRange);
    *rc = -1;
    return nullptr;
  }
  void *array = std::calloc(1, QCI_MV_ARRAY_BYTES(cells));
  if (!array) {
    if (stmt) set_error(stmt->diags, Odb::NoMemory);
    *rc = -1;
    return nullptr;
  }
  fill_header(static_cast<qci_array_header *>(array), values.size(), cells, ctype, sqltype);
  qci_cell *cell = QCI_MV_CELLS(array);
  for (size_t i = 0; i < values.size(); ++i) {
    if (qci_to_ctype(stmt, ctype, sqltype, values[i], &cell[i], true) < 0) {
      cell[i].indicator = -2;
      *rc = -1;
    }
  }
  return array;
}

void *qci_ms_array(SqlStmtHandle *stmt, int ctype, int sqltype, std::string_view text, int *rc) {
  *rc = 0;
  const Marks m = marks_of(stmt);
  const std::vector<std::string_view> values = split(text, m.value);
  const size_t slots = std::max<size_t>(values.size(), 1);
  if (values.size() > UINT16_MAX) {
    if (stmt) set_error(stmt->diags, Odb::NumericRange);
    *rc = -1;
    return nullptr;
  }
  void *array = std::calloc(1, QCI_MS_ARRAY_BYTES(slots));
  if (!array) {
    if (stmt) set_error(stmt->diags, Odb::NoMemory);
    *rc = -1;
    return nullptr;
  }
  fill_header(static_cast<qci_array_header *>(array), values.size(), slots, ctype, sqltype);
  qci_sub_cell **heads = QCI_MS_VALUES(array);
  for (size_t i = 0; i < values.size(); ++i) {
    qci_sub_cell **link = &heads[i];
    for (std::string_view sub : split(values[i], m.subvalue)) {
      auto *cell = static_cast<qci_sub_cell *>(std::calloc(1, sizeof(qci_sub_cell)));
      if (!cell) {
        if (stmt) set_error(stmt->diags, Odb::NoMemory);
        *rc = -1;
        return array;
      }
      *link = cell;
      link = &cell->next;
      if (qci_to_ctype_sub(stmt, ctype, sqltype, sub, cell, true) < 0) {
        cell->cell.indicator = -2;
        *rc = -1;
      }
    }
  }
  return array;
}

void free_ms_array(void *array) {
  if (!array) return;
  auto *h = static_cast<qci_array_header *>(array);
  qci_sub_cell **heads = QCI_MS_VALUES(array);
  for (size_t i = 0; i < h->count; ++i) {
    for (qci_sub_cell *c = heads[i]; c;) {
      qci_sub_cell *next = c->next;
      free_cell_text(h->ctype, c->cell);
      std::free(c);
      c = next;
    }
  }
  std::free(array);
}

int qci_join_mv(SqlStmtHandle *stmt, const void *array, std::string &out) {
  out.clear();
  const auto *h = static_cast<const qci_array_header *>(array);
  const qci_cell *cells = QCI_MV_CELLS(array);
  const char vm = static_cast<char>(marks_of(stmt).value);
  std::string one;
  for (size_t i = 0; i < h->count; ++i) {
    if (cell_text(stmt, h, cells[i], one) != 0) return -1;
    if (i > 0) out += vm;
    out += one;
  }
  return 0;
}

int qci_join_ms(SqlStmtHandle *stmt, const void *array, std::string &out) {
  out.clear();
  const auto *h = static_cast<const qci_array_header *>(array);
  qci_sub_cell *const *heads = QCI_MS_VALUES(const_cast<void *>(array));
  const Marks m = marks_of(stmt);
  std::string one;
  for (size_t i = 0; i < h->count; ++i) {
    if (i > 0) out += static_cast<char>(m.value);
    bool first = true;
    for (const qci_sub_cell *c = heads[i]; c; c = c->next) {
      if (cell_text(stmt, h, c->cell, one) != 0) return -1;
      if (!first) out += static_cast<char>(m.subvalue);
      out += one;
      first = false;
    }
  }
  return 0;
}

} // namespace velmora::qci

extern "C" KQ_EXPORT QCI_RETURN SQLFreeMem(void *array) {
  if (tracing()) trace_line("SQLFreeMem %s\n", trace_ptr(array).c_str());
  if (!array) return 0;
  auto *h = static_cast<qci_array_header *>(array);
  qci_cell *cells = QCI_MV_CELLS(array);
  for (size_t i = 0; i < h->count; ++i)
    free_cell_text(h->ctype, cells[i]);
  std::free(array);
  return 0;
}
