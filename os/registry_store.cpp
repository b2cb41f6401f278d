// The registry store: a text file standing in for the keys and values the
// engine reads and writes. Format:
//   # comment
//   [SOFTWARE\Orvik\Velmora\CurrentVersion]
//   KqHome=/srv/velmora
//   SomeNumber=dword:0000002a
// Keys and value names compare without regard to ASCII case; a later line
// for the same value wins. Writes replace the file atomically, serialised
// by an flock on "<store>.lock".
#include "velmora/kqos.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

namespace velmora::os {
namespace {

// Looks up and changes values by scanning the whole text file on each call; nothing is cached
// between calls. Readers take no lock: since a write swaps in a finished file by rename, they see
// the old text or the new one. A write edits the list of lines in memory, so comments and other
// keys pass through unchanged.
bool iequal(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Strips '\r' too, so files with CRLF line ends read the same.
std::string trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// A missing file gives no lines: lookups then find nothing, and a write starts a new store.
std::vector<std::string> read_lines(const std::string &path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Section name of a "[key]" line, or empty.
std::string section_of(const std::string &line) {
  std::string t = trim(line);
  if (t.size() >= 2 && t.front() == '[' && t.back() == ']') return t.substr(1, t.size() - 2);
  return "";
}

} // namespace

bool registry_key_exists(const std::string &key) {
  for (const auto &line : read_lines(registry_path()))
    if (iequal(section_of(line), key)) return true;
  return false;
}

// Scans to the end without stopping at a match, which lets a later line win, even in a repeated
// section of the same key. *value is left untouched when nothing matches.
bool registry_get(const std::string &key, const std::string &name, std::string *value) {
  bool in_key = false, found = false;
  for (const auto &line : read_lines(registry_path())) {
    std::string t = trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (std::string s = section_of(t); !s.empty()) {
      in_key = iequal(s, key);
      continue;
    }
    if (!in_key) continue;
    // The first '=' splits the line, so "A=b=c" is the value "b=c" under the name "A".
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    if (iequal(trim(t.substr(0, eq)), name)) {
      *value = trim(t.substr(eq + 1));
      found = true;
    }
  }
  return found;
}

bool registry_set(const std::string &key, const std::string &name, const std::string &value) {
  // A line break would split the value over two lines, and a '=' in the name would move the split
  // when it is read back.
  if (value.find('\n') != std::string::npos || name.find('=') != std::string::npos) {
    errno = EINVAL;
    return false;
  }
  const std::string path = registry_path();
  // The lock has a file of its own because rename replaces the store: a lock on the store itself
  // would stay with the old file.
  int lk = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lk < 0) return false;
  while (flock(lk, LOCK_EX) != 0 && errno == EINTR) {
  }
  // Read under the lock, so that a change by another writer just before is kept.
  std::vector<std::string> lines = read_lines(path);
  std::vector<std::string> out;
  bool in_key = false, done = false, key_seen = false;
  for (const auto &line : lines) {
    std::string s = section_of(line);
    if (!s.empty()) {
      if (in_key && !done) { // value not present: add at the end of its key
        out.push_back(name + "=" + value);
        done = true;
      }
      in_key = iequal(s, key);
      key_seen = key_seen || in_key;
      out.push_back(line);
      continue;
    }
    if (in_key) {
      std::string t = trim(line);
      size_t eq = t.find('=');
      if (eq != std::string::npos && t[0] != '#' && iequal(trim(t.substr(0, eq)), name)) {
        // The first match is replaced in place and later ones are dropped; a duplicate left behind
        // would win over the new value on reading.
        if (!done) out.push_back(name + "=" + value);
        done = true;
        continue;
      }
    }
    out.push_back(line);
  }
  // Still not written: the key is the last section, or is missing and gets its header first.
  if (!done) {
    if (!key_seen) out.push_back("[" + key + "]");
    out.push_back(name + "=" + value);
  }
  const std::string tmp = path + ".new";
  bool ok = false;
  {
    std::ofstream o(tmp, std::ios::trunc);
    for (const auto &l : out) o << l << '\n';
    o.flush();
    // Checked after the flush, so that a failed write, such as on a full disk, leaves the old
    // store in place.
    ok = static_cast<bool>(o);
  }
  ok = ok && rename(tmp.c_str(), path.c_str()) == 0;
  // Unlocking and closing may change errno, which the caller reads for the failure.
  int e = errno;
  flock(lk, LOCK_UN);
  close(lk);
  errno = e;
  return ok;
}

} // namespace velmora::os
