// The path rules of the XML wrappers, the file check, the namespace schema
// list and the wrappers' work files (xml_paths.h), and the exported forms
// of the rules.
#include "xml_paths.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "velmora/kqpaths.h"
#include "velmora/netfile.h"
#include "velmora/xmlengine.h"
#include "velmora/xdomwrappers.h"
#include "xml_library.h"

namespace velmora::xml {

namespace {

// The mask keeps the top four bits of a 16-bit mode, where the file type sits; a mode of 0x81A4
// gives 0x8000 and passes as a regular file.
constexpr uint16_t kTypeBits = 0xF000;
constexpr uint16_t kRegularFile = 0x8000;
constexpr int kReadAccess = 4;
constexpr int kCwdMax = 4096;
constexpr std::string_view kFileScheme = "file:";
constexpr std::string_view kFileUrl = "file:///";
constexpr int kErrMissingSchema = 45;     // a namespace without its location
constexpr int kErrSchemaNotReadable = 46; // a location that cannot be read

bool separator(char c) {
  return c == '/' || c == '\\';
}

bool has_separator(const std::string &name) {
  return name.find_first_of("/\\") != std::string::npos;
}

// "&XML&"'s path joined to name, or empty when there is none.
std::string in_xmldir(const std::string &name, int must_exist) {
  // The returned directory is a buffer this function owns, so it is copied into path before KQfree
  // releases it.
  char *dir = U_xml_xmldir_path(name.c_str(), must_exist);
  if (dir == nullptr) return {};
  std::string path = std::string(dir) + "/" + name;
  KQfree(dir);
  return path;
}

bool space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The next white-space-separated word of list from at, or empty at its end.
std::string_view next_word(std::string_view list, size_t &at) {
  // The scan leaves at just behind the word, so repeated calls walk the list. With only white
  // space left, start equals the list's size and the empty result tells the caller to stop.
  while (at < list.size() && space(list[at]))
    ++at;
  const size_t start = at;
  while (at < list.size() && !space(list[at]))
    ++at;
  return list.substr(start, at - start);
}

} // namespace

std::string text_of(const void *bytes, int length) {
  if (bytes == nullptr || length <= 0) return {};
  std::string s(static_cast<const char *>(bytes), static_cast<size_t>(length));
  // A text handed to the library ends at its first NUL.
  const size_t nul = s.find('\0');
  if (nul != std::string::npos) s.resize(nul);
  return s;
}

std::string look_up_name(const std::string &name) {
  std::string path = in_xmldir(name, 1);
  return path.empty() ? name : path;
}

std::string place_name(const std::string &name) {
  if (has_separator(name)) return name;
  std::string path = in_xmldir(name, 0);
  return path.empty() ? name : path;
}

std::string absolute_path(const std::string &name) {
  if (!name.empty() && separator(name[0])) return name;
  std::string placed = place_name(name);
  if (!placed.empty() && separator(placed[0])) return placed;
  std::vector<char> cwd(kCwdMax);
  // Without a current directory the placed name goes back still relative, so a caller cannot count
  // on a leading separator.
  if (kq_getcwd(cwd.data(), kCwdMax) == nullptr) return placed;
  return std::string(cwd.data()) + "/" + placed;
}

int check_file(const std::string &path) {
  kq_stat_rec st{};
  // The first failing test decides the error and ends the check, so one call records at most one
  // error.
  if (netkq_stat(path.c_str(), &st) != 0) {
    put_error(XDOM_E_NO_DOCUMENT_FILE, path.c_str());
    return -1;
  }
  if ((st.st_mode & kTypeBits) != kRegularFile) {
    put_error(XDOM_E_NOT_REGULAR_FILE, path.c_str());
    return -1;
  }
  if (netaccess(path.c_str(), kReadAccess) != 0) {
    put_error(XDOM_E_READ_DENIED, path.c_str());
    return -1;
  }
  return 0;
}

int schema_locations(std::string_view list, std::string &out) {
  out.clear();
  int result = 0;
  size_t at = 0;
  for (;;) {
    const std::string_view space_name = next_word(list, at);
    if (space_name.empty()) return result;
    const std::string_view written = next_word(list, at);
    // An odd number of words ends here; the pairs converted before it stay in out.
    if (written.empty()) {
      put_error(kErrMissingSchema, std::string(space_name).c_str());
      return -1;
    }
    std::string_view location = written;
    // "file:///path" keeps the slash that makes the path absolute.
    if (location.substr(0, kFileUrl.size()) == kFileUrl)
      location.remove_prefix(kFileUrl.size() - 1);
    else if (location.substr(0, kFileScheme.size()) == kFileScheme)
      location.remove_prefix(kFileScheme.size());
    std::string path = absolute_path(std::string(location));
    if (check_file(path) != 0) {
      // This follows the error check_file has already recorded, and names the location as the list
      // wrote it, not the resolved path.
      put_error(kErrSchemaNotReadable, std::string(written).c_str());
      result = -1;
    }
    size_t skip = 0;
    while (skip < path.size() && separator(path[skip]))
      ++skip;
    out.append(space_name).append(" ").append(kFileUrl).append(path, skip).append(" ");
  }
}

bool WorkFile::write(const std::string &pattern, std::string_view suffix, std::string_view text) {
  // An object holds one file at a time; a second write drops the first file.
  remove();
  std::string path = place_name(pattern + std::string(suffix));
  // mkostemps replaces the six X characters inside path itself, so the real name is known only
  // afterwards. It finds them by the suffix length, 4 for ".xml".
  const int fd = mkostemps(path.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) {
    put_error(XDOM_E_OPEN_FOR_WRITE, path.c_str());
    return false;
  }
  // Set only once the file exists and before any byte is written, so that remove can unlink a
  // half-written file.
  path_ = path;
  size_t done = 0;
  bool ok = true;
  while (ok && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // An interrupted write moved nothing, so the same bytes are tried again; a short write
    // advances done and the loop sends the rest.
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // close stands first so that it runs even after a failed write, and its own failure counts as a
  // write error.
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    // The error is recorded before remove, which clears path_.
    put_error(XDOM_E_WRITE_FILE, path_.c_str());
    remove();
  }
  return ok;
}

void WorkFile::remove() {
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

} // namespace velmora::xml

namespace {

STR copy_out(const std::string &s) {
  // The extra byte holds a closing NUL that the returned length leaves out. An empty text still
  // gets a buffer, so a null pointer means the allocation failed.
  auto *p = static_cast<unsigned char *>(KQmalloc(s.size() + 1));
  if (p == nullptr) return STR{0, nullptr};
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = 0;
  return STR{static_cast<int32_t>(s.size()), p};
}

} // namespace

extern "C" {

KQ_EXPORT int U_xml_place_name(const char *name, STR *out) {
  *out = copy_out(velmora::xml::place_name(name != nullptr ? name : ""));
  return 0;
}

KQ_EXPORT int U_xml_absolute_path(const char *name, STR *out) {
  *out = copy_out(velmora::xml::absolute_path(name != nullptr ? name : ""));
  return 0;
}

KQ_EXPORT int U_xml_check_file(const char *path) {
  return velmora::xml::check_file(path != nullptr ? path : "");
}

// out is filled even when the result is -1, with whatever pairs were converted.
KQ_EXPORT int U_xml_schema_locations(const STR *list, STR *out) {
  std::string text;
  const int rc = velmora::xml::schema_locations(
      list != nullptr ? velmora::xml::text_of(list->data, list->length) : std::string(), text);
  *out = copy_out(text);
  return rc;
}

} // extern "C"
