// Catalog files opened by path and read record by record.
#include "catalog_file.h"

#include "sica_layout.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/dynarray.h"
#include "velmora/kqstr.h"
#include "velmora/service.h"

namespace velmora::sqlcatalog {

std::string home_path(const char *relative) {
  const char *home = getkqhome(1);
  // Both null and -1 count as no home directory, and relative then comes back unchanged.
  std::string p = home != nullptr && home != reinterpret_cast<char *>(-1) ? home : "";
  if (!p.empty() && p.back() != '/') p += '/';
  return p + relative;
}

std::string field_of(const std::string &rec, int field, int value) {
  // The STR borrows the record's bytes without copying; the extracted value is separate storage,
  // copied into out and then freed.
  STR a{static_cast<std::int32_t>(rec.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(rec.data()))};
  STR v = dyn_extract(a, field, value, 0);
  std::string out(reinterpret_cast<const char *>(v.data), v.length > 0 ? static_cast<std::size_t>(v.length) : 0);
  KQfree(v.data);
  return out;
}

CatalogFile::CatalogFile(const std::string &path, int flags) : path_(path) {
  char *p = copy_text(path);
  int status = 0;
  open_ = DBopen(&fd_, p, &status, flags) == 1;
  // The path copy is released here only after a failed open.
  if (!open_) KQfree(p);
}

CatalogFile::~CatalogFile() {
  if (open_) DBclose(&fd_);
}

bool CatalogFile::read(const std::string &id, std::string *out) {
  if (!open_) return false;
  int status = 0;
  STR key{static_cast<std::int32_t>(id.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(id.data()))};
  STR rec = DBread(&fd_, key, &status);
  // On a failed read *out keeps its old contents, while the returned buffer is freed either way.
  if (status == 0)
    out->assign(reinterpret_cast<const char *>(rec.data), rec.length > 0 ? static_cast<std::size_t>(rec.length) : 0);
  KQfree(rec.data);
  return status == 0;
}

} // namespace velmora::sqlcatalog
