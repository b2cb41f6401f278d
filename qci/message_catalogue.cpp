// The message catalogue "qcimsg.text": the texts of the library's own
// message ids, loaded on the first look-up and freed with the environment.
//
// A catalogue line begins "ODB"; its message number is written in the four
// characters from the seventh on, its text starts at the tenth character
// after blanks and tabs, with backslash escapes.
#include <dlfcn.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <unistd.h>

#include "qci_internal.h"

namespace velmora::qci {
namespace {

constexpr const char *kCatalogueName = "qcimsg.text";
// Offsets count from 0. In "ODB-00012 Text" the number field is "012 ", giving 12, and the text
// part starts at the blank behind it.
constexpr size_t kNumberAt = 6, kNumberWidth = 4, kTextAt = 9;
constexpr size_t kFirstTableSize = 100;
// Digits are no longer taken once the number has reached this limit, so it stays below a million
// and cannot overflow an int.
constexpr int kMaxMessageNumber = 100000;

// The texts are indexed by message number; a number without a line has an empty slot. loaded means
// that loading was tried, not that a file was found.
struct Catalogue {
  bool loaded = false;
  std::vector<std::optional<std::string>> texts;
};

Catalogue &catalogue() {
  static Catalogue c;
  return c;
}

// Gives -1 for a character that is no hex digit, which ends the digit loop in unescape. The cast
// is needed because tolower is undefined for negative char values.
int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    switch (c) {
    case 'a': out += '\a'; break;
    case 'b': out += '\b'; break;
    case 'f': out += '\f'; break;
    case 'n': out += '\n'; break;
    case 'r': out += '\r'; break;
    case 't': out += '\t'; break;
    case 'v': out += '\v'; break;
    case 'x': {
      int value = 0, n = 0;
      // Takes up to three hex digits and keeps the low byte: \x41 and \x141 both give A. With no
      // digit behind it, the x itself is written.
      while (n < 3 && i + 1 < s.size() && hex_value(s[i + 1]) >= 0) {
        value = value * 16 + hex_value(s[++i]);
        ++n;
      }
      out += n == 0 ? 'x' : static_cast<char>(value % 256);
      break;
    }
    default:
      // Up to three octal digits, the first already read: \101 gives A, and \777 is 511, cut to
      // 255.
      if (c >= '0' && c <= '7') {
        int value = c - '0', n = 1;
        while (n < 3 && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7') {
          value = value * 8 + (s[++i] - '0');
          ++n;
        }
        out += static_cast<char>(value % 256);
      } else {
        // Any other character stands for itself, so a doubled backslash gives one.
        out += c;
      }
    }
  }
  return out;
}

void load_line(std::string_view line, Catalogue &c) {
  // A line of six characters or fewer has no number field, and substr beyond its end would throw.
  if (line.substr(0, 3) != "ODB" || line.size() <= kNumberAt)
    return;
  std::string_view field = line.substr(kNumberAt, kNumberWidth);
  int number = 0;
  size_t i = 0;
  while (i < field.size() && (field[i] == ' ' || field[i] == '\t'))
    ++i;
  for (; i < field.size() && std::isdigit(static_cast<unsigned char>(field[i])) && number < kMaxMessageNumber; ++i)
    number = number * 10 + (field[i] - '0');
  // A blank field or one without leading digits leaves 0, so such lines are skipped and slot 0
  // stays empty.
  if (number < 1)
    return;
  std::string_view text = line.size() > kTextAt ? line.substr(kTextAt) : std::string_view();
  while (!text.empty() && (text[0] == ' ' || text[0] == '\t'))
    text.remove_prefix(1);
  // The table grows to the number read; when a number occurs twice, the later line replaces the
  // earlier text.
  if (c.texts.size() <= static_cast<size_t>(number))
    c.texts.resize(static_cast<size_t>(number) + 1);
  c.texts[static_cast<size_t>(number)] = unescape(text);
}

void load(Catalogue &c) {
  // Set before the search, so that a catalogue that cannot be found is not looked for again on
  // each message.
  c.loaded = true;
  c.texts.assign(kFirstTableSize, std::nullopt);
  // The current folder wins over the library's folder and PATH.
  std::string path = std::string("./") + kCatalogueName;
  if (access(path.c_str(), R_OK) != 0)
    path = search_path_find(kCatalogueName);
  if (path.empty())
    return;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    // The file is read in binary, so a line ending in CR LF still has its CR here.
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    load_line(line, c);
  }
}

}  // namespace

// Also resets loaded, so the next look-up reads the file again.
void free_message_catalogue() { catalogue() = Catalogue{}; }

std::vector<std::string> search_folders() {
  std::vector<std::string> folders;
  Dl_info info{};
  // The address of this very function tells dladdr which library file holds it; that file's folder
  // is searched before those in PATH.
  if (dladdr(reinterpret_cast<void *>(&search_folders), &info) != 0 && info.dli_fname) {
    std::string lib = info.dli_fname;
    size_t slash = lib.rfind('/');
    if (slash != std::string::npos)
      folders.push_back(lib.substr(0, slash));
  }
  if (const char *path = std::getenv("PATH")) {
    std::string_view rest = path;
    while (!rest.empty()) {
      size_t colon = rest.find(':');
      std::string_view dir = rest.substr(0, colon);
      // Empty PATH entries are skipped, not taken as the current folder.
      if (!dir.empty())
        folders.emplace_back(dir);
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  return folders;
}

std::string search_path_find(const std::string &name) {
  for (const auto &dir : search_folders()) {
    std::string path = dir + "/" + name;
    if (access(path.c_str(), R_OK) == 0)
      return path;
  }
  return {};
}

}  // namespace velmora::qci

// Looks up the text for an id and returns it as a copy that outlives the catalogue. Without a
// usable catalogue text the id itself is returned, and a null id gives an empty text of length 1.
QciText qci_message_text(const char *message_id) {
  using namespace velmora::qci;
  Catalogue &c = catalogue();
  if (!c.loaded)
    load(c);
  std::string_view id = message_id ? message_id : "";
  int number = 0;
  // The number starts at the sixth character: five characters followed by 00012 give 12.
  for (size_t i = 5; i < id.size() && std::isdigit(static_cast<unsigned char>(id[i])) && number < kMaxMessageNumber;
       ++i)
    number = number * 10 + (id[i] - '0');
  std::string_view text = id;
  if (number > 0 && static_cast<size_t>(number) < c.texts.size() && c.texts[static_cast<size_t>(number)] &&
      !c.texts[static_cast<size_t>(number)]->empty())
    text = *c.texts[static_cast<size_t>(number)];
  QciText out;
  // The length counts the terminator too.
  out.length = static_cast<int32_t>(text.size()) + 1;
  out.bytes = std::make_unique<char[]>(text.size() + 1);
  std::memcpy(out.bytes.get(), text.data(), text.size());
  out.bytes[text.size()] = 0;
  return out;
}
