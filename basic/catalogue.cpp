// Writing the global catalogue: an entry of "catdir" under the home
// directory is the 40-byte prefix followed by a checked object in this
// machine's byte order; and the VOC record of a catalogued program.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "machine_internal.h"
#include "velmora/dirfile.h"

namespace velmora::basic {

std::string catalogue_entry_path(const std::string &home, const std::string &name) {
  char *file = kq_to_unix(nullptr, name.c_str());
  std::string path = home + "/catdir/" + (file ? file : "");
  KQfree(file);
  return path;
}

namespace {

// The entry's prefix word that says what it holds: 0 an object, 2 the name
// of a GCI function (no object follows).
constexpr size_t kEntryKindWord = 16;
constexpr uint32_t kEntryKindGci = 2;

std::string name_refused(const std::string &name) {
  if (name.empty() || !(name[0] == '*' || name[0] == '-' || name[0] == '!' || name[0] == '$'))
    return "a global catalogue name begins with *, -, ! or $";
  if (name.size() > 41) return "a global catalogue name has at most 41 characters";
  return {};
}

std::string write_entry(const std::string &home, const std::string &name, uint32_t kind,
                        const std::vector<unsigned char> &object);

} // namespace

std::string write_catalogue_entry(const std::string &home, const std::string &name,
                                  std::vector<unsigned char> object) {
  if (std::string why = name_refused(name); !why.empty()) return why;
  if (std::string why = check_object(object); !why.empty()) return "the object is refused: " + why;
  // An object converted from another byte order was read to the end of its
  // file: the entry holds its sections only.
  keep_sections_only(object);
  return write_entry(home, name, 0, object);
}

std::string write_gci_catalogue_entry(const std::string &home, const std::string &name) {
  if (std::string why = name_refused(name); !why.empty()) return why;
  return write_entry(home, name, kEntryKindGci, {});
}

namespace {

std::string write_entry(const std::string &home, const std::string &name, uint32_t kind,
                        const std::vector<unsigned char> &object) {
  const std::string dir = home + "/catdir";
  if (::mkdir(dir.c_str(), 0775) != 0 && errno != EEXIST) return dir + ": " + std::strerror(errno);
  // Written beside the entry under a name of its own, then renamed over it,
  // so that a session never reads half an entry.
  std::string temp = dir + "/.catalogXXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return dir + ": " + std::strerror(errno);
  unsigned char prefix[OBJ_CATDIR_PREFIX] = {};
  store_le32(prefix + kEntryKindWord, kind);
  bool ok = ::write(fd, prefix, sizeof prefix) == static_cast<ssize_t>(sizeof prefix) &&
            ::write(fd, object.data(), object.size()) == static_cast<ssize_t>(object.size()) &&
            ::fchmod(fd, 0644) == 0;
  ok = ::close(fd) == 0 && ok;
  const std::string path = catalogue_entry_path(home, name);
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    const std::string err = std::strerror(errno);
    ::unlink(temp.c_str());
    return path + ": " + err;
  }
  return {};
}

} // namespace

std::string catalogue_voc_record(const std::string &catalogue_name) {
  // Field 1 V, field 2 the catalogue name, field 3 B.
  return std::string("V\xFE") + catalogue_name +
         "\xFE"
         "B";
}

} // namespace velmora::basic
