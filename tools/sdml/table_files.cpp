// The helpers sdml's statements share (table_files.h).
#include "table_files.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "velmora/dbwrite.h"
#include "velmora/filecreate.h"
#include "velmora/le_coding.h"
#include "velmora/service.h"

extern "C" char *voc_schema_name(void);

namespace velmora::sdml {
namespace {

constexpr uint32_t kSicaChecksumAt = 116; // the descriptor's checksum word
constexpr uint32_t kSicaSizeAt = 120;     // the descriptor's length word
constexpr int kCatalogType = 3, kCatalogModulus = 1;
constexpr int kSqlAdministrator = 3; // check_user's answer for an SQL administrator

} // namespace

STR view(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

std::string take(STR s) {
  std::string out = s.data != nullptr && s.length > 0 ? std::string(reinterpret_cast<char *>(s.data), s.length) : "";
  if (s.data != nullptr) KQfree(s.data);
  return out;
}

std::string field(const std::string &rec, int n) {
  size_t start = 0;
  for (int i = 1; i < n; ++i) {
    start = rec.find(kFM, start);
    if (start == std::string::npos) return {};
    ++start;
  }
  const size_t end = rec.find(kFM, start);
  return rec.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string join(const std::vector<std::string> &parts, char sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Reads a record: true when it is there.
bool read(fdesc *fd, const std::string &id, std::string *rec) {
  int status = 0;
  const std::string r = take(DBread(fd, view(id), &status));
  if (status != 0) return false;
  if (rec != nullptr) *rec = r;
  return true;
}

void write(fdesc *fd, const std::string &id, const std::string &rec) {
  int status = 0;
  if (DBwrite(fd, view(id), view(rec), 0, &status) != 0) throw Refused("the record " + id + " could not be written");
}

std::string account_schema() {
  char *name = voc_schema_name();
  if (name == nullptr) return {};
  std::string s = name;
  KQfree(name);
  return s;
}

std::string cwd() {
  return std::filesystem::current_path().string();
}

std::string home_file(const std::string &relative) {
  std::string home = getkqhome(1) != nullptr ? getkqhome(1) : "";
  if (!home.empty() && home.back() != '/') home += '/';
  return home + relative;
}

// The home's catalog table, made (empty) when it is not there yet.
std::string catalog_table(const char *name) {
  const std::string folder = home_file("sql/catalog");
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const std::string path = folder + "/" + name;
  if (!std::filesystem::exists(path) &&
      do_mkdb(path.c_str(), kCatalogType, kCatalogModulus, 0, 2, 0, 0, 0, 0, 0, nullptr, 0, kFilePermission, 0) != 0 &&
      !std::filesystem::exists(path))
    throw Refused(std::string("the catalog table ") + name + " could not be made");
  return path;
}


Descriptor read_descriptor(fdesc *fd) {
  Descriptor d;
  int32_t len = 0;
  unsigned char *stored = DBreadSICA(fd, &len);
  if (SICA_RC(stored) != 1) return d;
  SICA *rec = DBdecodeSICA(stored, len);
  if (SICA_RC(rec) == 1) {
    const uint32_t size = load_le32(rec + kSicaSizeAt);
    d.bytes.assign(rec, rec + std::min<uint32_t>(size, static_cast<uint32_t>(len)));
    if (rec != stored) KQfree(rec);
  }
  KQfree(stored);
  return d;
}

// Seals, encodes and stores a descriptor in the open file.
void store_descriptor(fdesc *fd, SICA *rec, bool replace) {
  const auto size = static_cast<int32_t>(load_le32(rec + kSicaSizeAt));
  store_le32(rec + kSicaChecksumAt, static_cast<uint32_t>(DBcsumSICA(rec, size)));
  // Encoding scrambles the record in place: a copy is encoded and stored.
  std::vector<unsigned char> copy(rec, rec + size);
  unsigned char *stored = DBencodeSICA(copy.data(), size);
  if (SICA_RC(stored) != 1) throw Refused("the table descriptor could not be encoded");
  const int rc = DBupdateSICA(fd, stored, size, replace ? 1 : 0);
  if (stored != copy.data()) KQfree(stored);
  if (rc != 0) throw Refused("the table descriptor could not be stored");
}

// Replaces rec by the result of an edit, or refuses.
void edited(SICA *&rec, SICA *next, const std::string &what) {
  if (SICA_RC(next) != 1) throw Refused(what + " could not be added to the table descriptor");
  KQfree(rec);
  rec = next;
}


std::string Layout::list(const std::vector<std::string> &names) const {
  std::vector<std::string> out;
  for (const std::string &n : names) {
    if (auto k = keypart.find(n); k != keypart.end())
      out.push_back("0 " + std::to_string(k->second));
    else
      out.push_back(std::to_string(field.at(n)));
  }
  return join(out, ' ');
}


Referenced referenced_table(const ForeignKey &fk) {
  Referenced r;
  r.name = fk.table;
  std::string voc;
  if (!read(&VOC, fk.table, &voc) || field(voc, 1).empty() || std::toupper(static_cast<unsigned char>(field(voc, 1)[0])) != 'F')
    throw Refused("the referenced table " + fk.table + " is not a file of this account");
  r.data_path = field(voc, 2);
  OpenFile other(r.data_path, DBO_SQL_ANYWAY);
  if (!other.open()) throw Refused("the referenced table " + fk.table + " cannot be opened");
  const Descriptor d = read_descriptor(other.fd());
  r.sql = d.rec() != nullptr;
  std::vector<std::string> cols;
  if (fk.other.empty()) {
    // Its primary key: every key part of an SQL table, the record id of a file.
    int parts = 1;
    if (r.sql) {
      char **keys = nullptr, **data = nullptr;
      if (DBget_sica_colnames(d.rec(), -1, 0, 0, &keys, &data) == 0 && keys != nullptr) {
        parts = 0;
        while (keys[parts] != nullptr)
          ++parts;
        DBfree_sica_colnames(keys);
      }
      if (data != nullptr) DBfree_sica_colnames(data);
    }
    for (int k = 1; k <= parts; ++k)
      cols.push_back("0 " + std::to_string(k));
  } else {
    for (const std::string &c : fk.other) {
      if (!r.sql) throw Refused("the referenced file " + fk.table + " has no SQL columns: name no columns after it");
      sicacol *col = DBget_sica_column(d.rec(), 0, 0, c.c_str());
      if (SICA_RC(col) != 1) throw Refused(c + " is not a column of " + fk.table);
      cols.push_back(col->keypart > 0 ? "0 " + std::to_string(col->keypart) : std::to_string(col->fieldpos));
      DBfree_sica_column(col);
    }
  }
  if (cols.size() != fk.columns.size())
    throw Refused("the foreign key of " + join(fk.columns, ',') + " does not match the key of " + fk.table);
  r.columns = join(cols, ' ');
  return r;
}

// The field positions a CHECK expression reads: each word that names a
// data column.
std::string check_fields(const std::string &text, const Layout &layout) {
  std::vector<std::string> out;
  std::string word;
  auto flush = [&] {
    if (auto f = layout.field.find(word); f != layout.field.end()) {
      const std::string n = std::to_string(f->second);
      if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
    }
    word.clear();
  };
  bool quoted = false;
  for (char c : text) {
    if (c == '"') quoted = !quoted;
    if (!quoted && (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.'))
      word += c;
    else
      flush();
  }
  flush();
  return join(out, ' ');
}

std::string d_item(int pos, const Column &c, const std::string &assoc) {
  return std::string("D") + kFM + std::to_string(pos) + kFM + c.conv + kFM + c.name + kFM + c.format + kFM +
         (c.multivalued ? "M" : "S") + kFM + assoc;
}


// The incoming side of a foreign key, in the referenced SQL table's
// descriptor: added (add) or taken out.
void incoming_entry(const std::string &data_path, const sicarefer &entry, bool add) {
  OpenFile other(data_path, DBO_SQL_ANYWAY);
  if (!other.open()) throw Refused("the referenced table " + data_path + " cannot be opened");
  Descriptor d = read_descriptor(other.fd());
  if (d.rec() == nullptr) return;
  SicaHolder h;
  h.rec = static_cast<SICA *>(KQmalloc(d.bytes.size()));
  std::memcpy(h.rec, d.bytes.data(), d.bytes.size());
  SICA *next = add ? DBadd_sica_refer(h.rec, &entry) : DBdelete_sica_refer(h.rec, entry.name);
  if (SICA_RC(next) != 1) {
    if (add) throw Refused("the referenced table's descriptor could not take the foreign key");
    return; // nothing of this name to take out
  }
  KQfree(h.rec);
  h.rec = next;
  store_descriptor(other.fd(), h.rec, true);
}


std::string constraint_name(const std::string &given, const std::string &table, const char *kind, size_t n) {
  return given.empty() ? table + "_" + kind + std::to_string(n) : given;
}

bool is_sql_administrator() {
  char *me = DBget_auth_name();
  const bool dba = me != nullptr && check_user(me) == kSqlAdministrator;
  KQfree(me);
  return dba;
}

SqlTable open_sql_table(const std::string &name) {
  SqlTable t;
  t.name = name;
  std::string voc;
  if (!read(&VOC, name, &voc)) throw Refused("the table " + name + " is not in the VOC");
  if (field(voc, 1).empty() || std::toupper(static_cast<unsigned char>(field(voc, 1)[0])) != 'F')
    throw Refused(name + " is not a file");
  t.data_path = field(voc, 2);
  t.dict_path = field(voc, 3);
  t.file = std::make_unique<OpenFile>(t.data_path, DBO_SQL_ANYWAY);
  if (!t.file->open()) throw Refused("the table " + name + " cannot be opened");
  t.descriptor = read_descriptor(t.file->fd());
  if (t.descriptor.rec() == nullptr) throw Refused(name + " is not an SQL table");
  return t;
}

} // namespace velmora::sdml
