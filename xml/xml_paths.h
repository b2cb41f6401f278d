// Where the XML wrappers find and put files: the look-up rule (a record of
// "&XML&" first), the placement rule (a bare name goes into "&XML&"), the
// absolute rule (schema locations), the readable-file check, the namespace
// schema list, and the work files a wrapper call writes a text into.
//
// Paths use "/" and a leading "/" is absolute; a backslash on input counts
// as a separator too. Failures are recorded in the library's error store.
#pragma once

#include <string>
#include <string_view>

namespace velmora::xml {

// A name given by a caller as a NUL-free text.
std::string text_of(const void *bytes, int length);

// "&XML&"'s record of that name when it has a non-empty one, else the name.
std::string look_up_name(const std::string &name);
// A name without a separator inside "&XML&" (made when missing); any other
// name, or every name when "&XML&" cannot be had, as given.
std::string place_name(const std::string &name);
// A name that begins with a separator as given; otherwise placed, and
// joined to the current directory when still relative.
std::string absolute_path(const std::string &name);
// 0, or -1 with error 5 (missing), 7 (not a regular file), 6 (not readable).
int check_file(const std::string &path);
// The namespace schema list "ns location ..." as the validator reads it:
// "ns file:///path " per pair. 0, or -1 after error 45 (stops at once) or
// error 46 (recorded, the conversion goes on).
int schema_locations(std::string_view list, std::string &out);

// A file that holds a text for the length of one wrapper call: made
// exclusively in "&XML&" from a pattern whose last six characters before
// the suffix are "XXXXXX", and removed when the object goes, on every path.
class WorkFile {
public:
  WorkFile() = default;
  WorkFile(const WorkFile &) = delete;
  WorkFile &operator=(const WorkFile &) = delete;
  ~WorkFile() { remove(); }
  // Makes the file and writes text into it; false after error 3 (cannot be
  // made) or 4 (cannot be written; the file is gone again).
  bool write(const std::string &pattern, std::string_view suffix, std::string_view text);
  const std::string &path() const { return path_; }
  void remove();

private:
  std::string path_;
};

} // namespace velmora::xml
