// Paths and file status: the shared-components folder, the home path
// buffers, access and stat with the engine's stat record, path-form
// conversions, absolute paths, account directories and network paths.
//
// Identity: device and inode come from the file itself (Linux's 64-bit
// numbers folded to 32 bits), so two paths to one file agree; only a path
// that cannot be looked up falls back to hashing its full text.
#include "velmora/layer_hooks.h"
#include "velmora/kqpaths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "velmora/dbhash.h"
#include "velmora/errors.h"
#include "velmora/kqutil.h"
#include "velmora/mainseg.h"
#include "velmora/service.h"

namespace {

// Empty means not found yet, so getvelshared repeats the registry lookup on every call until one
// succeeds; after that the value stays for the life of the process.
std::string g_shared;
char g_empty[1] = "";
char g_root[1024];
// Storage behind the pointer nt_kqrptr returns when the main segment has no home; the next such
// call assigns it again, so callers must not keep the pointer.
std::string g_home_copy;

// The block is zeroed and at least min_size bytes long, so a caller may lengthen the text in place
// up to that size. It comes from KQmalloc and is released with KQfree.
char *kq_strdup(const std::string &s, size_t min_size = 0) {
  size_t n = s.size() + 1 > min_size ? s.size() + 1 : min_size;
  auto *p = static_cast<char *>(KQmalloc(n));
  std::memset(p, 0, n);
  std::memcpy(p, s.data(), s.size());
  return p;
}

bool is_sep(char c) {
  return c == '/' || c == '\\';
}

uint16_t mode_of(mode_t m) {
  unsigned type = m & S_IFMT;
  // Unix-domain sockets stand in for the platform's named pipes.
  if (type == S_IFSOCK) type = S_IFIFO;
  return static_cast<uint16_t>(type | (m & 07777));
}

int32_t time_of(time_t t) {
  return t == static_cast<time_t>(-1) ? 0 : static_cast<int32_t>(t);
}

// Clears the record first, so padding and fields not set below read as zero. The ids go through
// fold_id just as in nt_inode, which keeps the two comparable.
void fill(const struct stat &s, kq_stat_rec *st) {
  std::memset(st, 0, sizeof *st);
  st->st_dev = velmora::fold_id(s.st_dev);
  st->st_ino = velmora::fold_id(s.st_ino);
  st->st_mode = mode_of(s.st_mode);
  // Clamped, not cut: 70000 links give 65535, where a plain cast would give 4464.
  st->st_nlink = static_cast<uint16_t>(s.st_nlink > 0xFFFF ? 0xFFFF : s.st_nlink);
  st->st_uid = static_cast<int32_t>(s.st_uid);
  st->st_gid = static_cast<int32_t>(s.st_gid);
  // fold_id has no zero result, so a device number of 0 is stored as 1.
  st->st_rdev = static_cast<int32_t>(velmora::fold_id(s.st_rdev));
  st->st_size = static_cast<int64_t>(s.st_size);
  st->st_atime_s = time_of(s.st_atime);
  st->st_mtime_s = time_of(s.st_mtime);
  st->st_ctime_s = time_of(s.st_ctime);
}

std::string current_dir() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

// A path that names a file on another host: "!" followed by nothing, a
// slash, a drive letter with a colon, or two separators.
bool host_path(const std::string &p, size_t from) {
  // Every "!" is tried, since an earlier one may be an ordinary character of a name: "a!b!/c"
  // fails at the first and matches at the second.
  for (size_t i = p.find('!', from); i != std::string::npos; i = p.find('!', i + 1)) {
    size_t j = i + 1;
    if (j == p.size() || p[j] == '/') return true;
    if (j + 1 < p.size() && std::isalpha(static_cast<unsigned char>(p[j])) && p[j + 1] == ':') return true;
    if (j + 1 < p.size() && p[j] == '\\' && is_sep(p[j + 1])) return true;
  }
  return false;
}

// The mount table writes a blank inside a field as \040; the three digits are read as octal, 32,
// and the loop moves past all four characters.
std::string unescape_mount(const std::string &s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string upper_ascii(std::string s) {
  for (char &c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

// The old text is released with KQfree, so *path must point to a block from the engine's
// allocator, not to a literal or a local buffer.
void replace_path(char **path, const std::string &text) {
  char *fresh = kq_strdup(text);
  KQfree(*path);
  *path = fresh;
}

} // namespace

namespace velmora {

// Xors the two halves, so an id below 2^32 keeps its value. Equal halves cancel out, as in
// 0x0000000500000005, and the 0 becomes 1.
uint32_t fold_id(uint64_t id) {
  uint32_t v = static_cast<uint32_t>(id) ^ static_cast<uint32_t>(id >> 32);
  return v == 0 ? 1 : v;
}

// Translates the engine's flag bits into the C library's; bits not listed here are dropped, and an
// access value other than write-only or read-write opens for reading.
int open(const char *path, int flags, int permission) {
  int f = 0;
  switch (flags & 3) {
  case KQ_O_WRONLY:
    f = O_WRONLY;
    break;
  case KQ_O_RDWR:
    f = O_RDWR;
    break;
  default:
    f = O_RDONLY;
    break;
  }
  if (flags & KQ_O_APPEND) f |= O_APPEND;
  if (flags & KQ_O_CREAT) f |= O_CREAT;
  if (flags & KQ_O_TRUNC) f |= O_TRUNC;
  if (flags & KQ_O_EXCL) f |= O_EXCL;
  if (flags & KQ_O_NOINHERIT) f |= O_CLOEXEC;
  // The leading :: is needed: a bare open would call this function again without end. The
  // permission counts only when O_CREAT is set.
  return ::open(path, f, static_cast<mode_t>(permission));
}

char *kq_getcwd(char *buffer, int size) {
  // Without the size test a negative size would turn into a huge size_t, and getcwd would take the
  // buffer to be that long.
  return size > 0 ? ::getcwd(buffer, static_cast<size_t>(size)) : nullptr;
}

} // namespace velmora

extern "C" {

KQ_EXPORT char *getvelshared(int flag) {
  if (g_shared.empty()) {
    kqu_regkey key = nullptr;
    if (kqu_reg_open("Software\\Orvik\\velshared", 1, 0, &key) == 0) {
      char *value = nullptr;
      if (kqu_reg_get_string(key, 1, "path", &value) == 0 && value) {
        g_shared = value;
        kqu_free_string(value);
      }
      kqu_reg_close(key);
    }
  }
  if (!g_shared.empty()) return g_shared.data();
  // With flag 0 failure is the pointer value -1, not null, so such callers must compare against
  // that before reading the text.
  return flag ? g_empty : reinterpret_cast<char *>(-1);
}

char *nt_kqrptr(void) {
  // The segment's text is returned as it stands, pointing into the segment itself; only the
  // fallback below makes a copy and adds a closing slash.
  if (DBshmseg && velmora::ms_home(DBshmseg)[0] != 0) return velmora::ms_home(DBshmseg);
  g_home_copy = getkqhome(1);
  if (!g_home_copy.empty() && g_home_copy.back() != '/') g_home_copy += '/';
  return g_home_copy.data();
}

char *nt_kq_root(void) {
  // A copy, so a later nt_kqrptr call does not disturb it, but each call here refills the same
  // buffer. Text beyond 1023 bytes is cut.
  std::snprintf(g_root, sizeof g_root, "%s", nt_kqrptr());
  return g_root;
}

// Mode 0 asks only whether the path exists, bit 2 needs both read and write, and bit 4 needs read.
// Other bits are ignored, so mode 1 succeeds for any path that stat finds.
int nt_access(const char *path, int mode) {
  struct stat s;
  if (!path || ::stat(path, &s) != 0) {
    errno = ENOENT;
    return -1;
  }
  if (mode == 0) return 0;
  int want = 0;
  if (mode & 2) want |= R_OK | W_OK;
  if (mode & 4) want |= R_OK;
  // AT_EACCESS tests the effective user and group, the ids an open would use; without it the real
  // ids would be tested.
  if (want && faccessat(AT_FDCWD, path, want, AT_EACCESS) != 0) {
    errno = EACCES;
    return -1;
  }
  return 0;
}

int kq_stat(const char *path, kq_stat_rec *st) {
  struct stat s;
  // On failure the caller's record is left untouched, whereas kq_lstat clears it.
  if (!path || ::stat(path, &s) != 0) return -1;
  fill(s, st);
  return 0;
}

int kq_lstat(const char *path, kq_stat_rec *st) {
  struct stat s;
  if (!path || ::lstat(path, &s) != 0) {
    std::memset(st, 0, sizeof *st);
    return -1;
  }
  fill(s, st);
  return 0;
}

int kq_fstat(int fd, kq_stat_rec *st) {
  struct stat s;
  // Failure returns the errno value, a positive number, so callers must test for nonzero and not
  // for -1.
  if (::fstat(fd, &s) != 0) return errno;
  fill(s, st);
  return 0;
}

int nt_inode(const char *path, uint32_t *inode, uint32_t *device) {
  if (!path) return -1;
  struct stat s;
  if (::stat(path, &s) == 0) {
    if (inode) *inode = velmora::fold_id(s.st_ino);
    if (device) *device = velmora::fold_id(s.st_dev);
    return 0;
  }
  // Made absolute before hashing, so that "x" and its full path give the same numbers while the
  // file does not exist. The call still returns 0 in that case.
  char *full = abspath(path, nullptr);
  if (!full) return -1;
  int len = static_cast<int>(std::strlen(full));
  auto *bytes = reinterpret_cast<const unsigned char *>(full);
  uint32_t general = static_cast<uint32_t>(DBos_hash_general(len, bytes));
  uint32_t folded = DBos_hash_fold(len, bytes);
  KQfree(full);
  // Each number falls back to the other hash and then to 1, so neither is ever 0, matching what
  // fold_id gives for real files.
  if (inode) *inode = general ? general : folded ? folded : 1;
  if (device) *device = folded ? folded : general ? general : 1;
  return 0;
}

// Linux names are case-sensitive: the conversions only turn separators.
void convert_nt_slashes(char *path) {
  if (!path) return;
  for (; *path; ++path)
    if (*path == '\\') *path = '/';
}

void convert_nt_path(char *path) {
  convert_nt_slashes(path);
}

void STRconvert_nt_path(int length, unsigned char *bytes) {
  for (int i = 0; i < length; ++i)
    if (bytes[i] == '\\') bytes[i] = '/';
}

// Paths that name a host or start with a separator are copied unchanged, with any ".." left in
// them. For the rest, only leading "./" and "../" parts are resolved against base or the current
// directory. The caller frees the result.
char *abspath(const char *path_in, const char *base) {
  std::string path = path_in ? path_in : "";
  if (host_path(path, 0)) return kq_strdup(path, 1024);
  if (!path.empty() && is_sep(path[0])) return kq_strdup(path, 1024);

  std::string start = base ? std::string(base) : current_dir();
  // Noted before the loop, because climbing can empty start: "../../../c" from "/a/b" goes through
  // "/a" to "", is set back to "/", and ends as "/c".
  bool absolute = !start.empty() && is_sep(start[0]);
  if (path.empty() || path == ".") return kq_strdup(start, 1024);

  std::string rest = path;
  for (;;) {
    if (rest.rfind("./", 0) == 0 || rest.rfind(".\\", 0) == 0) {
      rest.erase(0, 2);
    } else if (rest.rfind("../", 0) == 0 || rest.rfind("..\\", 0) == 0 || rest == "..") {
      rest.erase(0, rest.size() == 2 ? 2 : 3);
      size_t cut = start.find_last_of("/\\");
      start = cut == std::string::npos ? std::string() : start.substr(0, cut);
    } else {
      break;
    }
  }
  // Climbing out of an absolute start ends at the root, never at "".
  if (absolute && start.empty()) start = "/";
  if (!rest.empty()) {
    if (start.empty() || !is_sep(start.back())) start += '/';
    start += rest;
  }
  return kq_strdup(start, 1024);
}

char *getacct(STR name) {
  if (name.length <= 0 || !name.data) return nullptr;
  // The account register first, then the directory forms.
  if (char *registered = velmora::hooks::account_register_lookup(name)) return registered;
  std::string n(reinterpret_cast<const char *>(name.data), static_cast<size_t>(name.length));
  // stat stops at a zero byte, so it would look up a shorter name than the one given.
  if (n.find('\0') != std::string::npos) return nullptr;
  // An account name may be a path, but never one that climbs out with "..".
  size_t pos = 0;
  for (;;) {
    size_t end = n.find_first_of("/\\", pos);
    std::string part = n.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    // Compares whole parts, so "a..b" passes while "x/../y" is refused.
    if (part == "..") return nullptr;
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  struct stat s;
  if (::stat(n.c_str(), &s) == 0 && S_ISDIR(s.st_mode)) return kq_strdup(n);
  // Only a plain name is also tried beside the current directory; a name with separators has to
  // exist as given.
  if (n.find_first_of("/\\") == std::string::npos) {
    std::string sibling = "../" + n;
    if (::stat(sibling.c_str(), &s) == 0 && S_ISDIR(s.st_mode)) return kq_strdup(sibling);
  }
  return nullptr;
}

// Returns 1 when *path was replaced by a host form, 0 when it stays as it was, and -1 on failure.
int nt_netpath(char **path) {
  if (!path || !*path) return -1;
  std::string p = *path;
  if (!p.empty() && host_path(p, 1)) return 0;

  if (p.size() >= 2 && is_sep(p[0]) && is_sep(p[1])) {
    size_t end = p.find_first_of("/\\", 2);
    if (end == std::string::npos) {
      warning(KQMSG_UNC_NO_HOST, p.c_str());
      return -1;
    }
    std::string host = p.substr(2, end - 2);
    // The last byte is kept out of the call and stays zero, since a truncated host name may come
    // back unterminated.
    char me[256] = {};
    if (gethostname(me, sizeof me - 1) != 0) {
      warning(KQMSG_COMPUTER_NAME, errno);
      return -1;
    }
    if (upper_ascii(host) == upper_ascii(me)) return 0;
    // For example "//pc/share/x" becomes "pc:LAN!share/x".
    replace_path(path, host + ":LAN!" + p.substr(end + 1));
    return 1;
  }

  char *full_c = abspath(p.c_str(), nullptr);
  if (!full_c) {
    warning(KQMSG_FULL_PATH, p.c_str());
    return -1;
  }
  std::string full = full_c;
  KQfree(full_c);

  // The mount that holds the path decides: a network file system becomes
  // host:TCP!path, a shared folder host:LAN!rest.
  std::ifstream mounts("/proc/self/mounts");
  std::string line, best_dir, best_src, best_type;
  while (std::getline(mounts, line)) {
    char src[1024], dir[1024], type[64];
    if (std::sscanf(line.c_str(), "%1023s %1023s %63s", src, dir, type) != 3) continue;
    std::string d = unescape_mount(dir);
    // The slash test keeps the match on whole names: "/mnt/data2" is not under "/mnt/data".
    bool under = full == d || d == "/" || (full.rfind(d, 0) == 0 && full[d.size()] == '/');
    // The longest directory wins. With equal lengths the later line wins, because a later mount on
    // the same directory covers the earlier one.
    if (under && d.size() >= best_dir.size()) {
      best_dir = d;
      best_src = unescape_mount(src);
      best_type = type;
    }
  }
  // When the path is the mount directory itself, the size plus one lies past the end and substr
  // would throw; min brings it back to an empty rest.
  std::string rest =
      best_dir == "/" ? full.substr(1) : full.substr(std::min(full.size(), best_dir.size() + 1));
  // The prefix test also takes "nfs4". With "srv:/export" mounted on "/mnt/d", "/mnt/d/x" becomes
  // "srv:TCP!/export/x".
  if (best_type.rfind("nfs", 0) == 0) {
    size_t colon = best_src.find(':');
    if (colon == std::string::npos) return 0;
    std::string exported = best_src.substr(colon + 1);
    if (!rest.empty()) exported += (exported.empty() || exported.back() != '/' ? "/" : "") + rest;
    replace_path(path, best_src.substr(0, colon) + ":TCP!" + exported);
    return 1;
  }
  if (best_type == "cifs" || best_type == "smb3") {
    std::string u = best_src;
    convert_nt_slashes(u.data());
    // A source without two leading slashes and at least one more character has no host to take, so
    // the path is left alone.
    if (u.size() < 3 || u[0] != '/' || u[1] != '/') return 0;
    size_t end = u.find('/', 2);
    std::string host = u.substr(2, end == std::string::npos ? std::string::npos : end - 2);
    std::string share = end == std::string::npos ? "" : u.substr(end + 1);
    if (!rest.empty()) share += (share.empty() ? "" : "/") + rest;
    replace_path(path, host + ":LAN!" + share);
    return 1;
  }
  return 0;
}

} // extern "C"
