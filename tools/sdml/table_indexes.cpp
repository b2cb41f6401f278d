// The secondary indexes of an SQL table (table_indexes.h).
//
// "INDEX.MAP" is rewritten whole (a new file renamed over the old one), so
// that an open reads either map. A new index is listed not built ("N":
// every writer passes it by) while its rows are filed under the table's
// exclusive file lock, then listed built ("Y"). The B-tree file's flag word
// (its header field 4) says what the index is: 0x04 right-justified keys
// (a numeric column, or first column), 0x08 key-range scans, 0x10 unique,
// 0x40 an SQL index of several columns, whose B-tree compares its keys part
// by part (header fields 90 and 91).
#include "table_indexes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "velmora/btree.h"
#include "velmora/dbscan.h"
#include "velmora/dynarray.h"
#include "velmora/fileheader.h"
#include "velmora/filecreate.h"
#include "velmora/idxdesc.h"
#include "velmora/kqlock.h"
#include "velmora/le_coding.h"
#include "velmora/mf.h"
#include "velmora/sqlinfo.h"

namespace velmora::sdml {
namespace {

constexpr int kIndexDirField = 85;
constexpr uint32_t kRightJustified = 0x4, kKeyRange = 0x8, kUniqueIndex = 0x10, kSqlIndex = 0x40;
constexpr int32_t kKeyPartBase = 30000;
// A B-tree of several-part values: its header fields of the part count and
// the part modes, and the mode of a part compared as a number.
constexpr int kPartCountField = 90, kPartModesField = 91;
constexpr uint32_t kNumericPart = 1;
constexpr size_t kMapFileBytes = 10;  // the B-tree file's name with its NUL
constexpr size_t kMaxIndexName = 255; // the map keeps the name's length in a byte
constexpr size_t kMaxDictBytes = 0xFFFE;
constexpr int kIndexFiles = 1000; // INDEX.000 to INDEX.999
constexpr int kBtreeType = 25, kBtreeSeparation = 16;
// The flag bytes of a map entry.
constexpr int kFlagMultivalued = 0, kFlagBuilt = 1;
constexpr unsigned char kSqlNull = 0x80;
constexpr char kTextMark = '\xFB', kValueMark = '\xFD', kSubvalueMark = '\xFC';

// One entry of "INDEX.MAP".
struct MapEntry {
  std::string file, name;
  unsigned char kind = 'D';
  std::string flags = "SNYN"; // multivalued, built, empty values kept, spare
  std::string dict;           // without its terminating byte
};

std::vector<MapEntry> parse_map(const std::string &b) {
  std::vector<MapEntry> out;
  size_t at = 0;
  while (b.size() - at >= kMapFileBytes) {
    MapEntry e;
    e.file = std::string(b.c_str() + at, strnlen(b.c_str() + at, kMapFileBytes));
    at += kMapFileBytes;
    if (at >= b.size()) break;
    const size_t n = static_cast<unsigned char>(b[at++]);
    if (n < 1 || at + n + 7 > b.size()) throw Refused("the index map of the table is damaged");
    e.name = b.substr(at, n - 1);
    at += n;
    e.kind = static_cast<unsigned char>(b[at++]);
    e.flags = b.substr(at, 4);
    at += 4;
    const size_t m = static_cast<unsigned char>(b[at]) | static_cast<size_t>(static_cast<unsigned char>(b[at + 1])) << 8;
    at += 2;
    if (m < 1 || at + m > b.size()) throw Refused("the index map of the table is damaged");
    e.dict = b.substr(at, m - 1);
    at += m;
    out.push_back(std::move(e));
  }
  return out;
}

std::string encode_map(const std::vector<MapEntry> &entries) {
  std::string out;
  for (const MapEntry &e : entries) {
    std::string file(kMapFileBytes, '\0');
    file.replace(0, e.file.size(), e.file);
    out += file;
    out += static_cast<char>(e.name.size() + 1);
    out += e.name + '\0';
    out += static_cast<char>(e.kind);
    out += e.flags;
    const size_t m = e.dict.size() + 1;
    out += static_cast<char>(m & 0xFF);
    out += static_cast<char>(m >> 8);
    out += e.dict + '\0';
  }
  return out;
}

// A header field's bytes in the open file: its offset and size.
std::pair<int, int> header_place(fdesc *fd, int n) {
  int offset = -1, size = -1, kind = 0;
  if (filehdr_get_offsize(fd, n, &offset, &size, &kind) != 0 || offset < 0 || size <= 0 || MFcheck(&fd->fd_mf) != 0)
    throw Refused("the header of " + std::string(fd->fd_mf.mf_path) + " cannot be read");
  return {offset, size};
}

std::string header_text(fdesc *fd, int n) {
  const auto [offset, size] = header_place(fd, n);
  std::string b(static_cast<size_t>(size), '\0');
  if (::pread(fd->fd_mf.mf_fd, b.data(), b.size(), offset) != static_cast<ssize_t>(b.size()))
    throw Refused("the header of " + std::string(fd->fd_mf.mf_path) + " cannot be read");
  return b.substr(0, strnlen(b.c_str(), b.size()));
}

void write_header(fdesc *fd, int n, const std::string &bytes) {
  const auto [offset, size] = header_place(fd, n);
  if (bytes.size() > static_cast<size_t>(size)) throw Refused("the text " + bytes + " does not fit the file's header");
  std::string b(static_cast<size_t>(size), '\0');
  b.replace(0, bytes.size(), bytes);
  if (::pwrite(fd->fd_mf.mf_fd, b.data(), b.size(), offset) != static_cast<ssize_t>(b.size()))
    throw Refused("the header of " + std::string(fd->fd_mf.mf_path) + " cannot be written");
}

// The table's index folder: the one its header names (a name beginning
// with a dot lies beside the data file), else "I_" and the file's name
// beside it, which is then recorded in the header (record set).
std::string index_folder(const SqlTable &t, bool record) {
  const std::filesystem::path data(t.data_path);
  const std::string beside = data.has_parent_path() ? data.parent_path().string() : ".";
  std::string named = header_text(t.file->fd(), kIndexDirField);
  if (named.empty()) {
    if (!record) return {};
    named = "./I_" + data.filename().string();
    write_header(t.file->fd(), kIndexDirField, named);
  }
  return named[0] == '.' ? beside + named.substr(1) : named;
}

std::string read_whole(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<MapEntry> read_map(const std::string &folder) {
  if (folder.empty() || !std::filesystem::exists(folder + "/INDEX.MAP")) return {};
  return parse_map(read_whole(folder + "/INDEX.MAP"));
}

// The map written to a new file that then replaces the old one.
void write_map(const std::string &folder, const std::vector<MapEntry> &entries) {
  const std::string path = folder + "/INDEX.MAP", next = path + ".new";
  {
    std::ofstream out(next, std::ios::binary | std::ios::trunc);
    const std::string b = encode_map(entries);
    out.write(b.data(), static_cast<std::streamsize>(b.size()));
    if (!out) throw Refused("the index map " + path + " cannot be written");
  }
  std::error_code ec;
  std::filesystem::rename(next, path, ec);
  if (ec) throw Refused("the index map " + path + " cannot be written");
}

// What an index over the columns is: its kind, its map flags, its file's
// flag word and its dictionary text; for several columns the B-tree's part
// count and part modes (two bits a part, 1: compared as numbers).
struct Shape {
  MapEntry entry;
  uint32_t file_flags = 0;
  uint32_t parts = 0, part_modes = 0;
  std::vector<int> fields; // the columns' field positions, 0 for the key
};

// A column of the table as the index sees it.
struct IndexedColumn {
  int field = 0; // 0: the table's one-part key
  bool multivalued = false, right = false;
};

IndexedColumn indexed_column(const SICA *rec, const std::string &table, const std::string &name, size_t key_parts) {
  sicacol *c = DBget_sica_column(rec, 0, 0, name.c_str());
  if (SICA_RC(c) != 1) throw Refused(name + " is not a column of " + table);
  IndexedColumn out;
  out.field = c->keypart > 0 ? 0 : c->fieldpos;
  out.multivalued = (c->flags & SICA_COL_MULTI) != 0;
  const std::string format = c->format != nullptr ? c->format : "";
  const size_t letter = format.find_first_not_of("0123456789");
  out.right = letter != std::string::npos && (format[letter] == 'R' || format[letter] == 'r');
  const bool key = c->keypart > 0;
  DBfree_sica_column(c);
  if (key && key_parts > 1) throw Refused("the key part " + name + " of " + table + " cannot be indexed");
  return out;
}

// The compiled I-descriptor that joins the columns' values with text
// marks, its field 9 the key columns.
std::string joined_key_code(const SqlTable &t, const IndexDef &def, const std::vector<int> &fields) {
  std::string expr, columns;
  for (size_t i = 0; i < def.columns.size(); ++i) {
    if (i > 0) {
      expr += std::string(":\"") + kTextMark + "\":";
      columns += kValueMark;
    }
    expr += def.columns[i];
    columns += std::to_string(fields[i] == 0 ? kKeyPartBase + 1 : fields[i]);
  }
  const std::string table = t.dict_path == "D_" + t.name ? t.name
                            : t.dict_path.find('/') != std::string::npos ? t.dict_path
                                                                           : "./" + t.dict_path;
  sicacons cons{};
  cons.text = expr.data();
  sicacons *r = DBcompile_sica_constraint(table.c_str(), &cons, 0);
  std::string code = SICA_RC(r) == 1 && cons.code != nullptr
                         ? std::string(reinterpret_cast<const char *>(cons.code), static_cast<size_t>(cons.codelen))
                         : std::string();
  KQfree(cons.code);
  if (code.empty()) throw Refused("the key of the index " + def.name + " could not be compiled");
  // Field 9 (after the eighth field mark) is empty in the compiled item.
  constexpr int kMarksBeforeColumns = 8;
  size_t at = std::string::npos;
  for (size_t i = 0, marks = 0; i < code.size() && at == std::string::npos; ++i)
    if (code[i] == kFM && ++marks == kMarksBeforeColumns) at = i;
  if (at == std::string::npos) throw Refused("the key of the index " + def.name + " could not be compiled");
  code.insert(at + 1, columns);
  if (code.size() > kMaxDictBytes) throw Refused("the key of the index " + def.name + " is too long");
  return code;
}

Shape shape_of(const SqlTable &t, const SICA *rec, const IndexDef &def) {
  if (def.name.empty() || def.name.size() > kMaxIndexName) throw Refused("the index name " + def.name + " is too long");
  if (def.columns.empty()) throw Refused("the index " + def.name + " names no column");
  const Layout layout = layout_of(rec);
  std::set<std::string> seen;
  std::vector<IndexedColumn> cols;
  for (const std::string &c : def.columns) {
    if (!seen.insert(c).second) throw Refused("the column " + c + " is named twice in the index " + def.name);
    cols.push_back(indexed_column(rec, t.name, c, layout.keypart.size()));
  }
  Shape s;
  s.entry.name = def.name;
  for (const IndexedColumn &c : cols)
    s.fields.push_back(c.field);
  s.file_flags = kKeyRange | (def.unique ? kUniqueIndex : 0);
  if (cols.size() == 1) {
    if (cols[0].field == 0) throw Refused("the key of " + t.name + " is its own index: " + def.columns[0] + " needs none");
    s.entry.kind = 'D';
    s.entry.flags[kFlagMultivalued] = cols[0].multivalued ? 'M' : 'S';
    s.entry.dict = std::to_string(cols[0].field);
    if (cols[0].right) s.file_flags |= kRightJustified;
    return s;
  }
  for (size_t i = 0; i < cols.size(); ++i)
    if (cols[i].multivalued)
      throw Refused("the multivalued column " + def.columns[i] + " can be indexed only alone");
  s.entry.kind = 'I';
  // The keys are compared part by part (the parts between text marks), a
  // numeric column's part as a number; the first column's order is the
  // index's.
  s.file_flags |= kSqlIndex | (cols[0].right ? kRightJustified : 0);
  s.parts = static_cast<uint32_t>(cols.size());
  for (size_t i = 0; i < cols.size(); ++i)
    if (cols[i].right) s.part_modes |= kNumericPart << (2 * i);
  s.entry.dict = joined_key_code(t, def, s.fields);
  return s;
}

// The key of one row for an index of that shape: the field (or the id), or
// the fields joined by text marks.
std::string row_key(const Shape &s, STR id, STR rec) {
  std::string key;
  for (size_t i = 0; i < s.fields.size(); ++i) {
    if (i > 0) key += kTextMark;
    if (s.fields[i] == 0) {
      key.append(reinterpret_cast<const char *>(id.data), static_cast<size_t>(std::max(id.length, 0)));
      continue;
    }
    const STR f = dyn_xtract(rec, s.fields[i], 0, 0);
    if (f.data != nullptr && f.length > 0) key.append(reinterpret_cast<const char *>(f.data), static_cast<size_t>(f.length));
  }
  return key;
}

// The values a key is filed under: itself, or for a multivalued index each
// value once.
std::vector<std::string> key_values(const std::string &key, bool multivalued) {
  if (!multivalued) return {key};
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t i = 0; i <= key.size(); ++i)
    if (i == key.size() || key[i] == kValueMark || key[i] == kSubvalueMark) {
      out.push_back(key.substr(at, i - at));
      at = i + 1;
    }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// A value of which a part (between text marks) is the SQL null: no unique
// index compares it.
bool has_null_part(const std::string &v) {
  size_t at = 0;
  for (size_t i = 0; i <= v.size(); ++i)
    if (i == v.size() || v[i] == kTextMark) {
      if (i - at == 1 && static_cast<unsigned char>(v[at]) == kSqlNull) return true;
      at = i + 1;
    }
  return false;
}

// The index's exclusive hold on the table while its rows are filed.
class TableLock {
public:
  explicit TableLock(fdesc *fd) : fd_(fd) {
    int held = 0;
    if (DBfsemp(fd_, LK_XU, &held, LK_WAIT) != 0) throw Refused("the table is in use: its file lock was refused");
  }
  ~TableLock() { DBfsemv(fd_); }
  TableLock(const TableLock &) = delete;
  TableLock &operator=(const TableLock &) = delete;

private:
  fdesc *fd_;
};

// Files every row of the open table in the index; for a unique index,
// refused at the first value two rows hold.
void file_rows(fdesc *fd, idxdesc *ix, const Shape &s, bool unique, const std::string &table) {
  DBscanhandle h{};
  STR id{0, nullptr}, rec{0, nullptr};
  struct End {
    fdesc *fd;
    DBscanhandle *h;
    ~End() {
      STR a{0, nullptr}, b{0, nullptr};
      DBscan(fd, -1, &a, &b, 0, 0, nullptr, h);
    }
  } end{fd, &h};
  const bool mv = s.entry.flags[kFlagMultivalued] == 'M';
  for (int r = DBscan(fd, 1, &id, &rec, 0, 0, nullptr, &h); r == DBGS_RECORD;
       r = DBscan(fd, 0, &id, &rec, 0, 0, nullptr, &h)) {
    const std::string row_id(reinterpret_cast<const char *>(id.data), static_cast<size_t>(id.length));
    for (std::string &v : key_values(row_key(s, id, rec), mv)) {
      if (unique && !has_null_part(v)) {
        int status = 0;
        const std::string holders = take(DBread(&ix->ix_fd, view(v), &status));
        if (status == 0 && holders != row_id) {
          std::string shown = v; // the columns' values between commas
          std::replace(shown.begin(), shown.end(), kTextMark, ',');
          throw Refused("two rows of " + table + " hold the value " + shown + " of the unique index " + s.entry.name);
        }
      }
      STR value = view(v);
      if (idxadd(ix, &value, id.length, id.data) != 0)
        throw Refused("the index " + s.entry.name + " could not be filled");
    }
  }
}

idxdesc *attached_index(fdesc *fd, const std::string &name) {
  for (idxdesc *ix = fd->fd_indexes; ix != nullptr; ix = ix->ix_next)
    if (name == ix->ix_name) return ix;
  return nullptr;
}

std::string unused_file(const std::string &folder, const std::vector<MapEntry> &entries) {
  for (int n = 0; n < kIndexFiles; ++n) {
    const std::string digits = std::to_string(n);
    const std::string name = "INDEX." + std::string(digits.size() < 3 ? 3 - digits.size() : 0, '0') + digits;
    if (std::none_of(entries.begin(), entries.end(), [&](const MapEntry &e) { return e.file == name; }) &&
        !std::filesystem::exists(folder + "/" + name))
      return name;
  }
  throw Refused("the table has no room for another index");
}

// The unique constraint an index serves: a table constraint of that name,
// or the UNIQUE of the data column of that name.
enum class Serves { Nothing, TableUnique, ColumnUnique };
Serves served_constraint(const SICA *rec, const std::string &name) {
  sicacol *c = DBget_sica_column(rec, 0, 0, name.c_str());
  if (SICA_RC(c) == 1) {
    const bool unique = (c->flags & SICA_COL_UNIQUE) != 0 && c->keypart == 0;
    DBfree_sica_column(c);
    if (unique) return Serves::ColumnUnique;
  }
  SICA *out = DBdelete_sica_uniquec(const_cast<SICA *>(rec), name.c_str());
  if (SICA_RC(out) != 1) return Serves::Nothing;
  KQfree(out);
  return Serves::TableUnique;
}

} // namespace

std::vector<std::string> index_names(const SqlTable &t) {
  std::vector<std::string> out;
  for (const MapEntry &e : read_map(index_folder(t, false)))
    out.push_back(e.name);
  return out;
}

void add_index(SqlTable &t, const SICA *rec, const IndexDef &def) {
  const Shape shape = shape_of(t, rec, def);
  const std::string folder = index_folder(t, true);
  std::filesystem::create_directories(folder);
  std::vector<MapEntry> entries = read_map(folder);
  for (const MapEntry &e : entries)
    if (e.name == def.name) throw Refused("the table " + t.name + " has an index named " + def.name);
  MapEntry entry = shape.entry;
  entry.file = unused_file(folder, entries);
  const std::string path = folder + "/" + entry.file;
  if (do_mkdb(path.c_str(), kBtreeType, 1, 0, kBtreeSeparation, 0, 0, 0, 0, 0, nullptr, 0, kFilePermission, 0) != 0)
    throw Refused("the index file " + path + " could not be made");
  // Whatever fails from here takes the file and its map entry away again.
  struct Undo {
    const SqlTable &t;
    std::string path, name;
    bool done = false;
    ~Undo() {
      if (done) return;
      try {
        remove_index(t, name);
      } catch (const Refused &) {
      }
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  } undo{t, path, def.name};
  {
    OpenFile index(path);
    if (!index.open()) throw Refused("the index file " + path + " cannot be opened");
    auto word = [](uint32_t v) {
      unsigned char b[4];
      store_le32(b, v);
      return std::string(reinterpret_cast<const char *>(b), sizeof b);
    };
    write_header(index.fd(), FH_FLAGS, word(shape.file_flags));
    if (shape.parts > 0) {
      write_header(index.fd(), kPartCountField, word(shape.parts));
      write_header(index.fd(), kPartModesField, word(shape.part_modes));
    }
  }
  entries.push_back(entry);
  write_map(folder, entries);
  {
    // Opened again, the table attaches the new index, which writers pass
    // by until it is built.
    OpenFile data(t.data_path, DBO_SQL_ANYWAY);
    if (!data.open()) throw Refused("the table " + t.name + " cannot be opened");
    idxdesc *ix = attached_index(data.fd(), def.name);
    if (ix == nullptr) throw Refused("the index " + def.name + " was not attached to " + t.name);
    TableLock lock(data.fd());
    file_rows(data.fd(), ix, shape, def.unique, t.name);
    entries.back().flags[kFlagBuilt] = 'Y';
    write_map(folder, entries);
  }
  undo.done = true;
}

bool remove_index(const SqlTable &t, const std::string &name) {
  const std::string folder = index_folder(t, false);
  std::vector<MapEntry> entries = read_map(folder);
  const auto it = std::find_if(entries.begin(), entries.end(), [&](const MapEntry &e) { return e.name == name; });
  if (it == entries.end()) return false;
  const std::string file = folder + "/" + it->file;
  entries.erase(it);
  write_map(folder, entries);
  std::error_code ec;
  std::filesystem::remove(file, ec);
  return true;
}

void create_index(const Statement &st) {
  SqlTable t = open_sql_table(st.name);
  may_alter(t);
  SicaHolder h(t.descriptor);
  if (st.index.unique) {
    if (named_entry(h.rec, st.index.name))
      throw Refused("the table " + t.name + " has a constraint named " + st.index.name);
    const std::string cols = layout_of(h.rec).list(st.index.columns);
    sicauniq u{const_cast<char *>(st.index.name.c_str()), const_cast<char *>(cols.c_str()), const_cast<char *>("")};
    edited(h.rec, DBadd_sica_uniquec(h.rec, &u, 0), "UNIQUE (" + join(st.index.columns, ',') + ")");
  }
  add_index(t, h.rec, st.index);
  if (st.index.unique) {
    try {
      store_descriptor(t.file->fd(), h.rec, true);
    } catch (const Refused &) {
      remove_index(t, st.index.name);
      throw;
    }
  }
}

void drop_index(const Statement &st) {
  SqlTable t = open_sql_table(st.name);
  may_alter(t);
  const std::string &name = st.index.name;
  const std::vector<std::string> names = index_names(t);
  if (std::find(names.begin(), names.end(), name) == names.end())
    throw Refused("the table " + t.name + " has no index named " + name);
  switch (served_constraint(t.descriptor.rec(), name)) {
  case Serves::ColumnUnique:
    throw Refused("the index " + name + " keeps the column " + name + " UNIQUE and stays with it");
  case Serves::TableUnique: {
    refuse_referenced_unique(t.descriptor.rec(), t.name, name);
    SicaHolder h(t.descriptor);
    edited(h.rec, DBdelete_sica_uniquec(h.rec, name.c_str()), "");
    store_descriptor(t.file->fd(), h.rec, true);
    break;
  }
  case Serves::Nothing:
    break;
  }
  remove_index(t, name);
}

} // namespace velmora::sdml
