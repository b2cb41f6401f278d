// What the statements of sdml share: the account's files and records
// (opened and closed by guards), a table's descriptor read, edited and
// stored again, the catalog tables of the home, and the column numbering
// of the descriptor's lists. Each routine throws Refused when it cannot do
// its work.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ddl_statement.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/kqstr.h"
#include "velmora/sica.h"
#include "velmora/sqlinfo.h"

namespace velmora::sdml {

constexpr char kFM = '\xFE', kTM = '\xFB';
constexpr uint32_t kLiteralDefault = 3u << SICA_COL_DEFAULT_SHIFT;
constexpr int kFilePermission = 0644;

// An open file, closed on every way out.
class OpenFile {
public:
  explicit OpenFile(const std::string &path, int flags = 0) {
    char *p = static_cast<char *>(KQmalloc(path.size() + 1));
    std::memcpy(p, path.c_str(), path.size() + 1);
    int status = 0;
    open_ = DBopen(&fd_, p, &status, flags) == 1;
    if (!open_) KQfree(p);
  }
  ~OpenFile() {
    if (open_) DBclose(&fd_);
  }
  OpenFile(const OpenFile &) = delete;
  OpenFile &operator=(const OpenFile &) = delete;
  bool open() const { return open_; }
  fdesc *fd() { return &fd_; }

private:
  fdesc fd_{};
  bool open_ = false;
};

STR view(const std::string &s);
// The text of a counted string, which is freed.
std::string take(STR s);
std::string field(const std::string &rec, int n);
std::string join(const std::vector<std::string> &parts, char sep);
// Reads a record: true when it is there.
bool read(fdesc *fd, const std::string &id, std::string *rec);
void write(fdesc *fd, const std::string &id, const std::string &rec);
std::string account_schema();
std::string cwd();
std::string home_file(const std::string &relative);
// The home's catalog table, made (empty) when it is not there yet.
std::string catalog_table(const char *name);

// A table's descriptor, decoded (empty for a file without one).
struct Descriptor {
  std::vector<unsigned char> bytes;
  const SICA *rec() const { return bytes.empty() ? nullptr : bytes.data(); }
};
Descriptor read_descriptor(fdesc *fd);
// Seals, encodes and stores a descriptor in the open file.
void store_descriptor(fdesc *fd, SICA *rec, bool replace);
// Replaces rec by the result of an edit, or refuses.
void edited(SICA *&rec, SICA *next, const std::string &what);

// Frees a descriptor being built on every way out.
struct SicaHolder {
  SICA *rec = nullptr;
  SicaHolder() = default;
  explicit SicaHolder(const Descriptor &d) {
    rec = static_cast<SICA *>(KQmalloc(d.bytes.size()));
    std::memcpy(rec, d.bytes.data(), d.bytes.size());
  }
  SicaHolder(const SicaHolder &) = delete;
  SicaHolder &operator=(const SicaHolder &) = delete;
  ~SicaHolder() {
    if (SICA_RC(rec) == 1) KQfree(rec);
  }
};

// An SQL table of the account named by its VOC pointer: its paths and the
// file opened with its descriptor.
struct SqlTable {
  std::string name, data_path, dict_path;
  std::unique_ptr<OpenFile> file;
  Descriptor descriptor;
};
// Opens the named SQL table; refused for a name that is no file or no SQL
// table.
SqlTable open_sql_table(const std::string &name);

// The column numbers of the catalog's column lists: a data column's field
// position, "0 k" for key part k.
struct Layout {
  std::map<std::string, int> field;   // data column -> field position
  std::map<std::string, int> keypart; // key column -> key part
  std::string list(const std::vector<std::string> &names) const;
};

// What a foreign key's referenced table is.
struct Referenced {
  std::string name, data_path;
  bool sql = false;
  std::string columns; // its column list for the key
};
Referenced referenced_table(const ForeignKey &fk);
// The field positions a CHECK expression reads: each word that names a
// data column.
std::string check_fields(const std::string &text, const Layout &layout);
// A data column's dictionary item.
std::string d_item(int pos, const Column &c, const std::string &assoc);
// The incoming side of a foreign key, in the referenced SQL table's
// descriptor: added (add) or taken out.
void incoming_entry(const std::string &data_path, const sicarefer &entry, bool add);
// The session's authorization id is an SQL administrator's.
bool is_sql_administrator();
std::string constraint_name(const std::string &given, const std::string &table, const char *kind, size_t n);

} // namespace velmora::sdml
