// A file of the SQL catalog or the home directory opened by path for plain
// record reads (not an interface of the engine): the catalog tables under
// "sql/catalog", the user catalog "KQ_USERS" and the access-control file
// "KQ.ACCESS". Closed when the object ends.
#ifndef VELMORA_SQLCATALOG_CATALOG_FILE_H
#define VELMORA_SQLCATALOG_CATALOG_FILE_H

#include <string>

#include "velmora/fdesc.h"

namespace velmora::sqlcatalog {

// The path of a file under the home directory (which the registry names).
std::string home_path(const char *relative);

// Field `field`, value `value` of a record (0: the whole field).
std::string field_of(const std::string &rec, int field, int value);

class CatalogFile {
public:
  // Opens the file at path with the file layer's open flags.
  CatalogFile(const std::string &path, int flags);
  ~CatalogFile();
  CatalogFile(const CatalogFile &) = delete;
  CatalogFile &operator=(const CatalogFile &) = delete;

  bool open() const { return open_; }
  const std::string &path() const { return path_; }
  fdesc *fd() { return &fd_; }
  // The record with the id: true when it was read, with its bytes in *out.
  bool read(const std::string &id, std::string *out);

private:
  std::string path_;
  fdesc fd_{};
  bool open_ = false;
};

} // namespace velmora::sqlcatalog

#endif
