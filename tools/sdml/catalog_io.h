// The catalog's files as sdml reads and writes them: open files closed on
// every way out, records read and written by id, the account's schema, the
// home's catalog tables, and table descriptors read, sealed and stored.
// Each refusal throws Refused naming what could not be done.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>
#include <string>
#include <vector>

#include "ddl_statement.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/kqstr.h"
#include "velmora/sica.h"

namespace velmora::sdml {

constexpr char kFM = '\xFE', kTM = '\xFB', kVM = '\xFD';
constexpr uint32_t kSicaChecksumAt = 116; // the descriptor's checksum word
constexpr uint32_t kSicaSizeAt = 120;     // the descriptor's length word
constexpr int kCatalogType = 3, kCatalogModulus = 1;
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

// A table's descriptor, decoded (empty for a file without one).
struct Descriptor {
  std::vector<unsigned char> bytes;
  const SICA *rec() const { return bytes.empty() ? nullptr : bytes.data(); }
};

// Frees a descriptor being built on every way out.
struct SicaHolder {
  SICA *rec = nullptr;
  SicaHolder() = default;
  // A copy of a stored descriptor, to be edited.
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

// A new data file and its dictionary (and the folders beside them), taken
// away again unless the statement that made them marks them done.
struct NewFiles {
  std::vector<std::string> paths;
  bool done = false;
  explicit NewFiles(std::vector<std::string> p) : paths(std::move(p)) {}
  NewFiles(const NewFiles &) = delete;
  NewFiles &operator=(const NewFiles &) = delete;
  ~NewFiles() {
    if (done) return;
    std::error_code ec;
    for (const std::string &p : paths)
      std::filesystem::remove_all(p, ec);
  }
};

STR view(const std::string &s);
// The text of s, which is freed.
std::string take(STR s);
// Field n (from 1) of a record.
std::string field(const std::string &rec, int n);
std::string join(const std::vector<std::string> &parts, char sep);
// Reads a record: true when it is there.
bool read(fdesc *fd, const std::string &id, std::string *rec);
void write(fdesc *fd, const std::string &id, const std::string &rec);
// The account's schema name; empty when the account is none.
std::string account_schema();
std::string cwd();
// A path inside the home folder.
std::string home_file(const std::string &relative);
// The home's catalog table, made (empty) when it is not there yet.
std::string catalog_table(const char *name);
Descriptor read_descriptor(fdesc *fd);
// Seals, encodes and stores a descriptor in the open file.
void store_descriptor(fdesc *fd, SICA *rec, bool replace);
// Replaces rec by the result of an edit, or refuses.
void edited(SICA *&rec, SICA *next, const std::string &what);

} // namespace velmora::sdml
