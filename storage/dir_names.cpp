// Record IDs and the file names of directory-file records.
//
// A type-19 name is the ID escaped by eftoif. A type-1 name is the ID cut
// to 41 bytes, escaped, and split into components of 260 bytes when it is
// longer than that (a raised limit): each component that would begin with
// "." gets a "%" first (and then takes one byte less), and the name never
// ends with a full component ("%" or "/%" follows), so that a record file
// and a sub-directory of a longer name never share a name. unix_to_kq
// undoes both steps.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "velmora/dirfile.h"
#include "velmora/kqmsg.h"
#include "velmora/kqpaths.h"
#include "velmora/nlstext.h"

extern "C" {
KQ_EXPORT int kqtouflg = 0;
}

namespace velmora::storage {
namespace {

constexpr std::size_t kComponent = 260;
constexpr char kType1Marker[] = "/.Type1";

char *dup_out(const std::string &s) {
  auto *p = static_cast<char *>(KQmalloc(s.size() + 1));
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

std::string escaped(std::string_view id) {
  char *e = eftoif(static_cast<int>(id.size()), reinterpret_cast<const unsigned char *>(id.data()));
  std::string out(e);
  KQfree(e);
  return out;
}

// Bytes of the character that starts with lead, counted by whole characters
// of the internal form when NLS is on.
std::size_t char_bytes(unsigned char lead) {
  if (!NLSon) return 1;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xC0 && lead <= 0xDF) return 2;
  return 1;
}

// Takes up to budget bytes of name from at, by whole characters.
std::size_t take(const std::string &name, std::size_t at, std::size_t budget) {
  std::size_t n = 0;
  while (at + n < name.size() && n < budget)
    n += char_bytes(static_cast<unsigned char>(name[at + n]));
  return std::min(n, name.size() - at);
}

std::string wrap(std::string_view id) {
  if (id.size() > static_cast<std::size_t>(kType1MaxId)) {
    const std::string shown(id);
    printmsg(KQMSG_ID_CUT, shown.c_str(), kType1MaxId);
    id = id.substr(0, static_cast<std::size_t>(kType1MaxId));
  }
  const std::string name = escaped(id);
  std::string out;
  std::size_t at = 0;
  while (name.size() - at >= kComponent) {
    const bool dot = name[at] == '.';
    if (dot) out += '%';
    const std::size_t n = take(name, at, dot ? kComponent - 1 : kComponent);
    out.append(name, at, n);
    out += '/';
    at += n;
  }
  if (at < name.size()) {
    const bool dot = name[at] == '.';
    if (dot) out += '%';
    const std::size_t budget = dot ? kComponent - 1 : kComponent;
    const std::size_t n = name.size() - at;
    out.append(name, at, n);
    if (n >= budget) out += "/%";
  } else {
    out += '%';
  }
  return out;
}

// The escapes of eftoif back to their bytes (any byte, NUL included).
std::string unescape(std::string_view name) {
  static constexpr std::string_view kFrom = "D%ASCLGQBV.";
  static constexpr std::string_view kTo = "\"%*/:<>?\\|.";
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '%') {
      if (++i >= name.size()) break;
      const std::size_t k = kFrom.find(name[i]);
      if (k != std::string_view::npos)
        out += kTo[k];
      else if (name[i] == '^' && NLSon)
        out += '^';
    } else if (c == '^' && i + 1 < name.size()) {
      const char d = name[++i];
      if (d >= '@' && d <= 'Z')
        out += static_cast<char>(d - '@');
      else if (d >= '1' && d <= '5')
        out += static_cast<char>(27 + (d - '1'));
      else if (d == '^')
        out += '^';
      else {
        out += '^';
        out += d;
      }
    } else {
      out += c;
    }
  }
  return out;
}

// Drops t1_wrap's separators; "/%." is a protected component's dot.
std::string join_components(std::string_view name) {
  std::string copy;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '/') {
      copy += name[i];
    } else if (i + 2 < name.size() && name[i + 1] == '%' && name[i + 2] == '.') {
      copy += '.';
      i += 2;
    }
  }
  return copy;
}

} // namespace

std::string dir_record_id(std::string_view name) {
  return unescape(join_components(name));
}

std::string dir_record_name(int type, std::string_view id) {
  return type == 1 ? wrap(id) : escaped(id);
}

} // namespace velmora::storage

using namespace velmora::storage;

extern "C" {

KQ_EXPORT char *t1_wrap(char *id) {
  const std::size_t n = id ? std::strlen(id) : 0;
  if (n > static_cast<std::size_t>(kType1MaxId)) {
    const std::string name = wrap(std::string_view(id, n));
    id[kType1MaxId] = '\0';
    return dup_out(name);
  }
  return dup_out(wrap(std::string_view(id ? id : "", n)));
}

KQ_EXPORT char *kq_to_unix(const char *directory, const char *id) {
  int type = kqtouflg == 1 ? 1 : 19;
  if (directory != nullptr) {
    const std::string marker = std::string(directory) + kType1Marker;
    type = ::access(marker.c_str(), F_OK) == 0 ? 1 : 19;
  }
  const std::string_view v(id ? id : "", id ? std::strlen(id) : 0);
  return dup_out(dir_record_name(type, v));
}

KQ_EXPORT char *unix_to_kq(const char *name, int convert) {
  const std::string_view v(name ? name : "", name ? std::strlen(name) : 0);
  return dup_out(convert ? dir_record_id(v) : join_components(v));
}
}
