// Finding a program by name: loadsub (the program list, the global
// catalogue, the account's VOC, the caller's directory), catdir_lookup (an
// entry of "catdir" under the home directory, or of the catalogued-program
// segment) and findshmprog (the segment's directory).
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "machine_internal.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/dirfile.h"
#include "velmora/fdesc.h"
#include "velmora/kqmsg.h"
#include "velmora/nlstext.h"
#include "velmora/service.h"

using velmora::load_le32;
using velmora::store_le32;

namespace velmora::basic {

namespace {

// Name buffers in loadsub have one byte more, for the terminator.
constexpr size_t kNameMax = 63;
constexpr size_t kCatalogueNameMax = 41;
constexpr uint32_t kEntryKindGci = 2;
constexpr uint32_t kSegmentReady = 4;
// Of an entry, findshmprog reads the word at 0 (offset of the path) and the word at 8 (offset of
// the image).
constexpr size_t kDirEntrySize = 20;

bool is_catalogue_char(char c) {
  return c == '*' || c == '-' || c == '!' || c == '$';
}

// Copies the converted name into a string so that the allocated one can be freed at once; a null
// result becomes an empty string.
std::string os_name(const char *id) {
  char *n = kq_to_unix(nullptr, id);
  std::string s = n ? n : "";
  KQfree(n);
  return s;
}

// Cuts silently to size - 1 characters and always terminates, so a 128-byte buffer holds at most
// 127.
void copy_out(char *dst, size_t size, const std::string &s) {
  std::snprintf(dst, size, "%s", s.c_str());
}

// Normalises a path as the segment directory holds it: the part up to and
// including the first "/" stays, "." goes, ".." removes the previous
// component (never the kept part), runs of "/" become one, no trailing "/".
std::string normalise(std::string p) {
  // Done first, so that the splitting below has one separator to look for. "C:\x\..\..\y" becomes
  // "C:/y": x is removed by the first "..", and the second finds nothing left to remove.
  for (char &c : p)
    if (c == '\\') c = '/';
  const size_t first = p.find('/');
  if (first == std::string::npos) return p;
  std::string kept = p.substr(0, first + 1);
  std::vector<std::string> parts;
  size_t i = first + 1;
  // The bound includes p.size() so that a path ending in "/" yields one last empty component,
  // which is dropped.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string c = p.substr(i, j - i);
    if (c == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!c.empty() && c != ".") {
      parts.push_back(c);
    }
    i = j + 1;
  }
  std::string out = kept;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  // Applies when no component is left and only the kept part remains: "C:/" becomes "C:", while
  // the size test lets "/" stand.
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Reads field n (1-based) of a record.
std::string field(STR rec, int n) {
  // A byte 0xFE ends a field, and the end of the record acts as one more mark, so the last field
  // needs none. A field beyond the last comes back empty, just like one that is present but empty.
  int f = 1;
  int32_t start = 0;
  for (int32_t i = 0; i <= rec.length; ++i) {
    if (i == rec.length || rec.data[i] == 0xFE) {
      if (f == n) return std::string(reinterpret_cast<const char *>(rec.data) + start, i - start);
      ++f;
      start = i + 1;
    }
  }
  return {};
}

// Warning 20066 with the name as a counted string.
void warn_not_found(char *name) {
  STR s{static_cast<int32_t>(std::strlen(name)), reinterpret_cast<unsigned char *>(name)};
  warning(KQMSG_PROGRAM_NOT_FOUND, &s);
}

} // namespace

// Makes the path absolute before normalising, so that ".." can climb through the current
// directory: "x/../p" in "/home" gives "/home/p". A null path gives the current directory itself.
std::string segment_path_key(const char *path) {
  std::string p = path ? path : "";
  // Counts as absolute: a drive letter with a colon, two leading slashes of either kind, or one
  // leading "/". A single leading backslash does not, and gets the current directory in front.
  const bool absolute = (p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') ||
                        (p.size() >= 2 && (p[0] == '/' || p[0] == '\\') && (p[1] == '/' || p[1] == '\\')) ||
                        (!p.empty() && p[0] == '/');
  if (!absolute) {
    char cwd[4096];
    p = std::string(getcwd(cwd, sizeof cwd) ? cwd : "") + "/" + p;
  }
  return normalise(p);
}

} // namespace velmora::basic

using namespace velmora::basic;

extern "C" {

// Returns the image's address inside the segment, not a copy, so it is usable only while the
// segment stays attached. -1 means not found or segment not ready.
KQ_EXPORT intptr_t findshmprog(const char *path) {
  const unsigned char *seg = Cshmseg;
  if (!seg || load_le32(seg) != kSegmentReady) return -1;
  const std::string key = segment_path_key(path);
  const uint32_t n = load_le32(seg + 4);
  const uint32_t dir = load_le32(seg + 8);
  for (uint32_t i = 0; i < n; ++i) {
    const unsigned char *e = seg + dir + kDirEntrySize * i;
    // Offsets count from the start of the segment, so they hold at whatever address it is
    // attached.
    const char *entry_path = reinterpret_cast<const char *>(seg + load_le32(e));
    // A plain byte comparison: an entry is found only if its path is stored in the form
    // segment_path_key produces.
    if (key == entry_path) return reinterpret_cast<intptr_t>(seg + load_le32(e + 8));
  }
  return -1;
}

// Edits name in place, shortening it or changing its first character, so callers pass a copy. Both
// path and directory need 128 bytes. The caller must preset *kind, because it is left alone when
// the prefix cannot be read or holds a type other than the two tested below.
KQ_EXPORT int catdir_lookup(char *name, char *path, char *directory, uint32_t *offset, int *kind,
                            const unsigned char **image) {
  std::string full = name;
  if (full.size() > kCatalogueNameMax) {
    // full[cut] is the first byte to go. If a three-byte character fills bytes 40 to 42, byte 41
    // is a continuation byte, so cut moves to 40 and the character is dropped whole.
    size_t cut = kCatalogueNameMax;
    // With NLS on, never cut inside a UTF-8 character.
    if (NLSon)
      while (cut > 0 && (static_cast<unsigned char>(full[cut]) & 0xC0) == 0x80)
        --cut;
    const std::string shortened = full.substr(0, cut);
    printmsg(KQMSG_ID_CUT, full.c_str(), shortened.c_str());
    full = shortened;
    std::strcpy(name, full.c_str());
  }
  const char *home = getkqhome(1);
  // A null home and the -1 result are both treated as an empty one, which gives "/catdir".
  const std::string dir = std::string(home && home != reinterpret_cast<char *>(-1) ? home : "") + "/catdir";
  bool changed = false;
  // Runs twice at most: the second turn happens only for a name starting with "-".
  for (;;) {
    const std::string obj = dir + "/" + os_name(name);
    copy_out(path, 128, obj);
    copy_out(directory, 128, dir);
    // The segment is asked before the file system, so an image there wins over a file of the same
    // path, and no use count is written for it.
    if (Cshmseg) {
      const intptr_t img = findshmprog(obj.c_str());
      if (img != -1) {
        *kind = PROGKIND_SEGMENT;
        *offset = OBJ_CATDIR_PREFIX;
        *image = reinterpret_cast<const unsigned char *>(img);
        return 0;
      }
    }
    // The use count is bumped without a lock (concurrent loads may lose an
    // increment); a catalogue this process may not write still loads.
    int fd = ::open(obj.c_str(), O_RDWR | O_CLOEXEC);
    const bool writable = fd >= 0;
    if (fd < 0) fd = ::open(obj.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      unsigned char prefix[OBJ_CATDIR_PREFIX] = {};
      // A prefix that reads short is not counted and its fields are not judged; the object is
      // still taken to start after the prefix.
      const bool read_ok = ::pread(fd, prefix, sizeof prefix, 0) == static_cast<ssize_t>(sizeof prefix);
      if (read_ok && writable) {
        // The count is the first little-endian word of the prefix, and only those four bytes are
        // written back.
        store_le32(prefix, load_le32(prefix) + 1);
        if (::pwrite(fd, prefix, 4, 0) != 4) { /* the count is advisory */
        }
      }
      ::close(fd);
      // This type reports offset 0, and loadsub then loads no object for it.
      if (read_ok && load_le32(prefix + 16) == kEntryKindGci) {
        *offset = 0;
        *kind = PROGKIND_GCI;
      } else {
        *offset = OBJ_CATDIR_PREFIX;
        if (read_ok && load_le32(prefix + 16) == 0) *kind = PROGKIND_FILE;
      }
      *image = nullptr;
      return 0;
    }
    // "-ABC" that cannot be opened is tried once more as "!ABC".
    if (name[0] == '-' && !changed) {
      name[0] = '!';
      changed = true;
      continue;
    }
    const int e = errno;
    // Puts the caller's first character back, so that the warning names what was asked for.
    if (changed) name[0] = '-';
    errno = e;
    mwarning(KQMSG_CATDIR_OPEN, name);
    return -1;
  }
}

// Returns 0 with *kind set on success; *out is then the program, or null for a GCI entry, which
// has no descriptor. Once findprog has returned 0 its blank descriptor is in the program list, so
// every later exit without a loaded program must unload it.
KQ_EXPORT int loadsub(int length, const char *name_in, const char *directory, progdesc **out, int *kind) {
  char name[kNameMax + 1] = {};
  // A negative length counts as 0 and a length of 70 is cut to 63. The buffer starts zeroed, so
  // the name stays terminated.
  const size_t n = length < 0 ? 0 : std::min<size_t>(static_cast<size_t>(length), kNameMax);
  std::memcpy(name, name_in, n);
  *out = nullptr;
  progdesc *p = nullptr;
  const int found = findprog(name, &p);
  // No blank descriptor was made in this case, so there is nothing to unload.
  if (found < 0) return -1;
  if (found == 1) {
    *out = p;
    *kind = p->kind;
    return 0;
  }
  char path[128] = {}, dir[128] = {};
  uint32_t offset = 0;
  int k = PROGKIND_FILE;
  const unsigned char *image = nullptr;
  bool ok = false;
  if (is_catalogue_char(name[0])) {
    char buf[kNameMax + 1];
    // catdir_lookup may edit its name, while the messages and loadobj need the one asked for.
    std::memcpy(buf, name, sizeof buf);
    if (catdir_lookup(buf, path, dir, &offset, &k, &image) != 0) {
      unloadprog(p);
      warn_not_found(name);
      return -1;
    }
    ok = true;
  } else {
    std::string rec_text;
    if (VOC.fd_isopen) {
      int status = 0;
      STR rec =
          DBread(&VOC, STR{static_cast<int32_t>(std::strlen(name)), reinterpret_cast<unsigned char *>(name)},
                 &status);
      // The record is copied so that the buffer from DBread can be freed here; the fields below
      // are then read from rec_text.
      if (status == 0 && rec.data)
        rec_text.assign(reinterpret_cast<const char *>(rec.data), static_cast<size_t>(rec.length));
      KQfree(rec.data);
    }
    STR rec{static_cast<int32_t>(rec_text.size()), reinterpret_cast<unsigned char *>(rec_text.data())};
    const std::string f1 = field(rec, 1), f3 = field(rec, 3);
    // Accepts a record whose field 1 starts with V in either case and whose field 3 starts with a
    // capital B.
    if (!rec_text.empty() && !f1.empty() && (f1[0] == 'V' || f1[0] == 'v') && !f3.empty() && f3[0] == 'B') {
      std::string f2 = field(rec, 2);
      if (!f2.empty() && is_catalogue_char(f2[0])) {
        char buf[kNameMax + 1] = {};
        copy_out(buf, sizeof buf, f2);
        // A failure is not reported here; ok stays false and the common exit below unloads and
        // warns.
        ok = catdir_lookup(buf, path, dir, &offset, &k, &image) == 0;
      } else {
        copy_out(path, sizeof path, f2);
        const std::string f9 = field(rec, 9);
        // Field 9 overrides the caller's directory, and with neither the directory is empty. Field
        // 2 is used as the path unchanged.
        copy_out(dir, sizeof dir, !f9.empty() ? f9 : (directory ? directory : ""));
        ok = true;
      }
    } else if (directory && *directory) {
      // Reached only when the VOC gave no usable record, so a VOC entry takes precedence over the
      // caller's directory.
      copy_out(path, sizeof path, std::string(directory) + "/" + os_name(name));
      copy_out(dir, sizeof dir, directory);
      ok = true;
    }
  }
  if (!ok) {
    unloadprog(p);
    warn_not_found(name);
    return -1;
  }
  // The blank descriptor is not needed: *out stays null and the kind alone tells the caller what
  // was found.
  if (k == PROGKIND_GCI) {
    unloadprog(p);
    *kind = PROGKIND_GCI;
    return 0;
  }
  if (loadobj(p, path, dir, name, offset, k, image) != 0) {
    warning(KQMSG_PROGRAM_LOAD_FAILED, name);
    unloadprog(p);
    return -1;
  }
  *out = p;
  *kind = p->kind;
  return 0;
}

} // extern "C"
