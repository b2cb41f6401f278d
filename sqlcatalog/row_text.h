// Row images as the row checks read them: views of fields, key parts and
// the values of a field, the column lists of constraint entries, and the
// table's key-part separator. Nothing here allocates except the owned
// strings a caller asks for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/kqstr.h"
#include "velmora/sqlinfo.h"

namespace velmora::sqlcatalog::row {

using Bytes = std::basic_string_view<unsigned char>;

inline Bytes view(STR s) {
  return s.data != nullptr && s.length > 0 ? Bytes(s.data, static_cast<std::size_t>(s.length)) : Bytes();
}
inline Bytes view(std::string_view s) {
  return Bytes(reinterpret_cast<const unsigned char *>(s.data()), s.size());
}
inline std::string text(Bytes b) {
  return std::string(reinterpret_cast<const char *>(b.data()), b.size());
}
inline STR str_of(Bytes b) {
  return STR{static_cast<int32_t>(b.size()), const_cast<unsigned char *>(b.data())};
}
inline STR str_of(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

inline bool is_mark(unsigned char c) {
  return c == VM || c == SVM;
}

// Piece n (1-based) of b cut at sep; empty past the end; found says
// whether it exists.
inline Bytes piece(Bytes b, unsigned char sep, int n, bool *found = nullptr) {
  if (found != nullptr) *found = false;
  if (n < 1) return {};
  std::size_t at = 0;
  for (int i = 1; i < n; ++i) {
    const std::size_t next = b.find(sep, at);
    if (next == Bytes::npos) return {};
    at = next + 1;
  }
  if (found != nullptr) *found = true;
  const std::size_t end = b.find(sep, at);
  return b.substr(at, end == Bytes::npos ? Bytes::npos : end - at);
}

inline Bytes field(Bytes rec, int n, bool *found = nullptr) {
  if (rec.empty()) {
    if (found != nullptr) *found = false;
    return {};
  }
  return piece(rec, AM, n, found);
}

// The values of a field cut at value marks and subvalue marks; an empty
// value after a final mark is one too.
inline std::vector<Bytes> values(Bytes f) {
  std::vector<Bytes> out;
  std::size_t at = 0;
  for (std::size_t i = 0; i <= f.size(); ++i) {
    if (i == f.size() || is_mark(f[i])) {
      out.push_back(f.substr(at, i - at));
      at = i + 1;
    }
  }
  return out;
}

// Calls f on each value of a field as values() cuts it, without a list;
// false as soon as f answers false.
template <class F> bool every_value(Bytes f, F each) {
  std::size_t at = 0;
  for (std::size_t i = 0; i <= f.size(); ++i) {
    if (i == f.size() || is_mark(f[i])) {
      if (!each(f.substr(at, i - at))) return false;
      at = i + 1;
    }
  }
  return true;
}

// Whether a field holds more than one value (a value or subvalue mark).
inline bool several_values(Bytes f) {
  for (unsigned char c : f)
    if (is_mark(c)) return true;
  return false;
}

inline bool is_sql_null(Bytes b) {
  return b.size() == 1 && b[0] == SQLNULL_BYTE;
}

// One entry of a constraint's column list: a data column, or a key part
// (written "0 p").
struct ListColumn {
  bool key;
  int number;
};

// The number a word of a column list gives, read as atoi reads it.
int list_number(std::string_view word);

// Calls visit with each column of a list in order, without building the
// list, until visit answers false: false then, else true.
template <class Visit> bool each_list_column(std::string_view list, Visit visit) {
  std::size_t i = 0;
  auto next_word = [&]() -> std::string_view {
    while (i < list.size() && list[i] == ' ')
      ++i;
    const std::size_t start = i;
    while (i < list.size() && list[i] != ' ')
      ++i;
    return list.substr(start, i - start);
  };
  for (std::string_view w = next_word(); !w.empty(); w = next_word()) {
    const int n = list_number(w);
    if (n == 0) {
      const std::string_view part = next_word();
      if (!part.empty()) {
        if (!visit(ListColumn{true, list_number(part)})) return false;
        continue;
      }
    }
    if (!visit(ListColumn{n == 0, n})) return false;
  }
  return true;
}

std::vector<ListColumn> column_list(std::string_view list);
// Whether a constraint entry with this list is in scope for the selector.
bool in_scope(int selector, std::string_view list, bool referential);
// The column a violation of a CHECK or table UNIQUE constraint reports.
int column_by_list(std::string_view list);
// The column a REFERENCES violation reports.
int column_by_refer_list(std::string_view list);

// Referential entry n of the table's SICA, owned for the life of the
// object (null when there is none).
class ReferEntry {
public:
  ReferEntry(const sqlfinfo *info, int n) : r_(DBget_sica_refer(info->si_sica, nullptr, n)) {
    if (SICA_RC(r_) != 1) r_ = nullptr;
  }
  ~ReferEntry() {
    if (r_ != nullptr) DBfree_sica_refer(r_);
  }
  ReferEntry(const ReferEntry &) = delete;
  ReferEntry &operator=(const ReferEntry &) = delete;
  sicarefer *get() const { return r_; }
  // This table's column list.
  std::string_view own() const { return r_->own_cols != nullptr ? r_->own_cols : ""; }

private:
  sicarefer *r_;
};

// A referential entry read in place from the table's SICA: the texts are
// copied into the object (short ones without an allocation) and get()
// answers the same record DBget_sica_refer would. For the walk of the row
// checks, which meets every entry of every checked row.
class ReferView {
public:
  // From an entry of the referential section (its start).
  explicit ReferView(const unsigned char *entry);
  ReferView(const ReferView &) = delete;
  ReferView &operator=(const ReferView &) = delete;
  const sicarefer *get() const { return &r_; }
  std::string_view own() const { return r_.own_cols; }

private:
  std::string texts_[6];
  sicarefer r_{};
};

// The table's key-part separator (text mark unless its options name one).
unsigned char key_separator(const sqlfinfo *info);

} // namespace velmora::sqlcatalog::row
