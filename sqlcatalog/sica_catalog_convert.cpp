// The catalog-driven conversion of a version 1 table descriptor (wide
// layout) to version 2 (mkv1to2): the associations, the CHECK constraints'
// field lists and the column-level unique constraints are filled from the
// SQL catalog tables "sql/catalog/KQ_COLUMNS" and "sql/catalog/KQ_ASSOC" of
// the home directory.
//
// Catalog records read (keys joined by the text mark 0xFB):
//   KQ_COLUMNS, key schema FB table FB column: field 2 the column's field
//     position; field 3 value 1 its place among its association's data
//     members, value 2 its place in the association key counted after the
//     table's key parts.
//   KQ_ASSOC, key schema FB table "_" association: field 1 "UNORDERED",
//     "IMPLICIT" or "EXPLICIT"; field 2 the ordering column's name; field 3
//     the order ("DESC"; "AL", "AR", "DL", "DR"); field 4 "YES" when the
//     association is listed as such.
// Every message of the conversion goes to standard output.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "catalog_file.h"
#include "sica_layout.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/dynarray.h"
#include "velmora/kqstr.h"
#include "velmora/service.h"

namespace velmora::sqlcatalog {
namespace {

constexpr char kTextMark = '\xFB';
const char kColumnsTable[] = "sql/catalog/KQ_COLUMNS";
const char kAssocTable[] = "sql/catalog/KQ_ASSOC";
const char kUserTablePrefix[] = "KQ_USERX";
constexpr std::size_t kUserTableLetter = 7; // made "S" on the retry

// Results of the conversion besides a record.
constexpr int kNoCatalog = -2;
constexpr int kStepFailed = -3;

// A catalog table opened for reading, closed when the object ends.
class CatalogTable {
public:
  explicit CatalogTable(const std::string &path) : file_(path, DBO_SQL_ANYWAY) {}
  bool open() const { return file_.open(); }
  const std::string &path() const { return file_.path(); }

  // The record under schema FB table sep name, retried with the table's
  // eighth character made "S" when the table is one of the user tables.
  bool read(const std::string &schema, const std::string &table, char sep, const std::string &name,
            std::string *out) {
    if (file_.read(schema + kTextMark + table + sep + name, out)) return true;
    if (table.rfind(kUserTablePrefix, 0) != 0) return false;
    std::string other = table;
    other[kUserTableLetter] = 'S';
    return file_.read(schema + kTextMark + other + sep + name, out);
  }

private:
  CatalogFile file_;
};

int number_of(const std::string &text) {
  return std::atoi(text.c_str());
}

// One association being gathered: its key members and data members by
// slot (an unfilled slot stays empty).
struct WorkAssoc {
  std::string name;
  bool rowunique = false;
  std::vector<std::string> keys;
  std::vector<std::string> data;
};

void fill_slot(std::vector<std::string> &slots, int slot, int fieldpos) {
  if (slots.size() < static_cast<std::size_t>(slot)) slots.resize(static_cast<std::size_t>(slot));
  slots[static_cast<std::size_t>(slot - 1)] = std::to_string(fieldpos);
}

std::string joined(const std::vector<std::string> &a, const std::vector<std::string> &b) {
  std::string out;
  bool first = true;
  for (const auto *v : {&a, &b})
    for (const std::string &s : *v) {
      if (!first) out += ' ';
      out += s;
      first = false;
    }
  return out;
}

void append(std::vector<unsigned char> &out, const unsigned char *from, const unsigned char *to) {
  out.insert(out.end(), from, to);
}

class Conversion {
public:
  explicit Conversion(const SICA *rec) : rec_(rec) {}
  // The version 2 record, or kNoCatalog / kStepFailed.
  SICA *run();

private:
  bool gather_columns(CatalogTable &columns);
  bool build_associations(CatalogTable &columns, CatalogTable &assocs);
  SICA *build_record() const;

  const SICA *rec_;
  std::string schema_ = schema_name(rec_);
  std::string table_ = table_name(rec_);
  std::string all_ = "0";
  std::vector<std::string> unique_;
  std::vector<WorkAssoc> work_; // front of the list first
  std::vector<unsigned char> constraints_, unique_section_, assoc_section_;
  std::int32_t unique_count_ = 0, assoc_count_ = 0;
};

bool Conversion::gather_columns(CatalogTable &columns) {
  const std::int32_t keys = get32(rec_, kV4Map.keycount);
  bool ok = true;
  walk(rec_, kColumns, [&](const EntryRef &e) {
    const EntryShape &s = entry_shape(kColumns);
    const int fieldpos = get16(e.p, 4);
    const std::uint32_t flags = load_le32(e.p);
    if (fieldpos > 0) {
      all_ += " " + std::to_string(fieldpos);
      if (flags & SICA_COL_UNIQUE) unique_.push_back(std::to_string(fieldpos));
    }
    const std::string assoc(entry_text(s, e.p, 4));
    if (assoc.empty()) return true;
    const std::string column(entry_text(s, e.p, 0));
    std::string crec;
    if (!columns.read(schema_, table_, kTextMark, column, &crec)) {
      const std::string key = schema_ + kTextMark + table_ + kTextMark + column;
      std::printf("Column entry %s was not found in %s.\n", key.c_str(), columns.path().c_str());
      return ok = false;
    }
    if (number_of(field_of(crec, 2, 0)) != fieldpos) {
      std::printf("Catalog and sica column positions %i inconsistent.\n", fieldpos);
      return ok = false;
    }
    const int member = number_of(field_of(crec, 3, 1));
    const int keypos = number_of(field_of(crec, 3, 2));
    const int keyslot = keypos - keys;
    if (keypos != 0 && keyslot < 1) {
      std::printf("Key position %d and key count %d values are inconsistent.\n", keyslot, keys);
      return ok = false;
    }
    if (member >= 1 && keypos >= 1) {
      std::printf("Invalid sica column and key positions specified.\n");
      return ok = false;
    }
    auto it = work_.begin();
    while (it != work_.end() && it->name != assoc)
      ++it;
    if (it == work_.end()) it = work_.insert(work_.begin(), WorkAssoc{assoc, false, {}, {}});
    if (flags & SICA_COL_ROWUNIQUE) it->rowunique = true;
    if (keypos != 0)
      fill_slot(it->keys, keyslot, fieldpos);
    else if (member >= 1)
      fill_slot(it->data, member, fieldpos);
    return true;
  });
  return ok;
}

bool Conversion::build_associations(CatalogTable &columns, CatalogTable &assocs) {
  for (const WorkAssoc &w : work_) {
    std::string arec;
    if (!assocs.read(schema_, table_, '_', w.name, &arec)) {
      std::printf("Entry for %s not found in %s", w.name.c_str(), assocs.path().c_str());
      return false;
    }
    std::uint32_t flags = field_of(arec, 4, 0) == "YES" ? 0x10u : 0u;
    std::uint16_t ordercol = 0;
    const std::string kind = field_of(arec, 1, 0), order = field_of(arec, 3, 0);
    if (kind == "IMPLICIT") {
      flags |= 1u | (order == "DESC" ? 1u << 2 : 0u);
    } else if (kind == "EXPLICIT") {
      const std::uint32_t code = order == "AR" ? 1 : order == "DL" ? 2 : order == "DR" ? 3 : 0;
      flags |= 2u | code << 2;
      std::string crec;
      if (!columns.read(schema_, table_, kTextMark, field_of(arec, 2, 0), &crec)) {
        std::printf("Ordering column was not found in %s.\n", columns.path().c_str());
        return false;
      }
      ordercol = static_cast<std::uint16_t>(number_of(field_of(crec, 2, 0)));
    }
    if (!w.rowunique) flags |= 0x40u;
    const std::string members = joined(w.keys, w.data);
    const std::string codes = std::string(w.keys.size(), '1') + std::string(w.data.size(), '0');
    NewEntry e = make_entry(entry_shape(kAssociations), {w.name, members, codes});
    if (!e.ok) return false;
    store_le32(e.bytes.data(), flags);
    put16(e.bytes.data(), 4, ordercol);
    assoc_section_.insert(assoc_section_.end(), e.bytes.begin(), e.bytes.end());
    ++assoc_count_;
  }
  return true;
}

SICA *Conversion::build_record() const {
  const HeaderMap &w = kV4Map, &m = kShortMap;
  const std::int32_t size = record_size(rec_);
  std::vector<unsigned char> body;
  std::array<std::int32_t, kSections + 1> at{};
  auto mark = [&](int k) {
    at[static_cast<std::size_t>(k)] = m.header + static_cast<std::int32_t>(body.size());
  };
  auto copy_section = [&](int k) {
    const Span s = section_span(rec_, w, k);
    append(body, rec_ + s.start, rec_ + s.end);
  };
  mark(kColumns);
  copy_section(kColumns);
  mark(kConstraints);
  body.insert(body.end(), constraints_.begin(), constraints_.end());
  mark(kReferential);
  copy_section(kReferential);
  mark(kUnique);
  body.insert(body.end(), unique_section_.begin(), unique_section_.end());
  mark(kAssociations);
  body.insert(body.end(), assoc_section_.begin(), assoc_section_.end());
  mark(kPermissions);
  copy_section(kPermissions);
  mark(kGrants);
  copy_section(kGrants);
  // What followed the grants (table options, triggers) stays as the table
  // options, then the trailer.
  mark(kTableOptions);
  append(body, rec_ + section_span(rec_, w, kGrants).end, rec_ + size);
  const std::int64_t new_size = m.header + static_cast<std::int64_t>(body.size());
  auto *out = static_cast<unsigned char *>(KQmalloc(static_cast<std::size_t>(new_size)));
  std::memset(out, 0, static_cast<std::size_t>(m.header));
  std::memcpy(out + m.header, body.data(), body.size());
  put32(out, 0, static_cast<std::int32_t>(kMagicV2));
  std::memcpy(out + m.schema, schema_.data(), std::min<std::size_t>(schema_.size(), kShortNameMax));
  std::memcpy(out + m.table, table_.data(), std::min<std::size_t>(table_.size(), kShortNameMax));
  put32(out, m.size, static_cast<std::int32_t>(new_size));
  for (int f : {0, 1}) {
    const int from = f == 0 ? w.owner : w.lastfield, to = f == 0 ? m.owner : m.lastfield;
    put32(out, to, get32(rec_, from));
  }
  put32(out, m.keycount, get32(rec_, w.keycount));
  for (int k = kColumns; k <= kGrants; ++k)
    put32(out, m.count[static_cast<std::size_t>(k)], get32(rec_, w.count[static_cast<std::size_t>(k)]));
  put32(out, m.count[kUnique], unique_count_);
  put32(out, m.count[kAssociations], assoc_count_);
  for (int k = kColumns; k <= kTableOptions; ++k)
    put32(out, m.off[static_cast<std::size_t>(k)], at[static_cast<std::size_t>(k)]);
  put32(out, m.checksum, checksum_of(out, static_cast<std::int32_t>(new_size), m.checksum));
  return out;
}

SICA *Conversion::run() {
  for (int k = kColumns; k <= kGrants; ++k)
    if (!walk(rec_, k, [](const EntryRef &) { return true; })) return SICA_FAIL(SICA, kStepFailed);
  CatalogTable columns(home_path(kColumnsTable));
  if (!columns.open()) return SICA_FAIL(SICA, kNoCatalog);
  if (!gather_columns(columns)) return SICA_FAIL(SICA, kStepFailed);
  // Constraints without a field list read every column.
  const EntryShape &cs = entry_shape(kConstraints);
  walk(rec_, kConstraints, [&](const EntryRef &e) {
    if (entry_length(cs, e.p, 1) > 0) {
      append(constraints_, e.p, e.p + e.size);
      return true;
    }
    NewEntry n =
        make_entry(cs, {entry_text(cs, e.p, 0), all_, entry_text(cs, e.p, 2), entry_text(cs, e.p, 3)});
    constraints_.insert(constraints_.end(), n.bytes.begin(), n.bytes.end());
    return true;
  });
  // Column-level unique constraints first, then the table constraints of
  // more than one column.
  for (const std::string &pos : unique_) {
    NewEntry n = make_entry(entry_shape(kUnique), {{}, pos, {}});
    unique_section_.insert(unique_section_.end(), n.bytes.begin(), n.bytes.end());
    ++unique_count_;
  }
  const EntryShape &us = entry_shape(kUnique);
  walk(rec_, kUnique, [&](const EntryRef &e) {
    if (words(entry_text(us, e.p, 1)).size() > 1) {
      append(unique_section_, e.p, e.p + e.size);
      ++unique_count_;
    }
    return true;
  });
  CatalogTable assocs(home_path(kAssocTable));
  if (!assocs.open()) return SICA_FAIL(SICA, kNoCatalog);
  if (!build_associations(columns, assocs)) return SICA_FAIL(SICA, kStepFailed);
  return build_record();
}

} // namespace
} // namespace velmora::sqlcatalog

using namespace velmora::sqlcatalog;

extern "C" KQ_EXPORT SICA *mkv1to2(SICA *rec) {
  if (rec == nullptr) return nullptr;
  const std::uint32_t magic = load_le32(rec);
  if (magic >= kMagicV2 && magic <= kMagicV4) return rec;
  if (magic == kMagicV1 && header_map(rec) == &kV4Map) {
    SICA *out = Conversion(rec).run();
    if (SICA_RC(out) == 1) KQfree(rec);
    return out;
  }
  // An older record is first widened to version 1, from a copy: when the
  // conversion ends early the caller still holds the record it gave.
  const std::int32_t size = get32(rec, checksum_at(rec) + 4);
  if (size < v0::kHeader) return SICA_FAIL(SICA, -1);
  SICA *wide = mkv1(copy_block(rec, static_cast<std::size_t>(size)));
  if (SICA_RC(wide) != 1) return wide;
  SICA *out = Conversion(wide).run();
  KQfree(wide);
  if (SICA_RC(out) == 1) KQfree(rec);
  return out;
}
