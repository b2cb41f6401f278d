// The catalog's files as sdml reads and writes them (catalog_io.h).
#include "catalog_io.h"

#include <algorithm>
#include <filesystem>

#include "velmora/dbwrite.h"
#include "velmora/filecreate.h"
#include "velmora/le_coding.h"
#include "velmora/service.h"

// Carries records and table descriptors between sdml's strings and byte vectors and the database
// calls, whose returned buffers are released with KQfree. Record text goes in through view and
// comes out through take. A descriptor is decoded by read_descriptor, may be changed one edit at a
// time through edited, and is checksummed, encoded and written by store_descriptor. Failed writes
// and edits throw Refused, while a record or descriptor that cannot be read comes back as false or
// empty.
extern "C" char *voc_schema_name(void);

namespace velmora::sdml {

// The result borrows the bytes of s and owns nothing, so s must outlive its use and the result
// must not go to take.
STR view(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

std::string take(STR s) {
  std::string out = s.data != nullptr && s.length > 0 ? std::string(reinterpret_cast<char *>(s.data), s.length) : "";
  if (s.data != nullptr) KQfree(s.data);
  return out;
}

// Skips n - 1 field marks: for n = 3 the search starts after the second mark. Too few marks give
// an empty string, just as an empty field does.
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

std::string catalog_table(const char *name) {
  const std::string folder = home_file("sql/catalog");
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const std::string path = folder + "/" + name;
  // Existence is tested again after a failed make, so a table that another process made in the
  // meantime counts as success.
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
    // Decoding may return the stored buffer itself; the test keeps it from being freed twice.
    if (rec != stored) KQfree(rec);
  }
  KQfree(stored);
  return d;
}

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

// On refusal rec is left as it was, still owned by the caller. On success the old buffer is freed,
// so next must be a different one.
void edited(SICA *&rec, SICA *next, const std::string &what) {
  if (SICA_RC(next) != 1) throw Refused(what + " could not be added to the table descriptor");
  KQfree(rec);
  rec = next;
}

} // namespace velmora::sdml
