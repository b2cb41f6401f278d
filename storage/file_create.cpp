// File creation: do_mkdb makes a new data file of any type on disk.
//
// Hashed and B-tree files and a partitioned file's part list are one file;
// a dynamic file is a directory with ".Type30", "DATA.30" (header and
// groups) and "OVER.30"; a directory file is a directory (type 1 with the
// hidden marker ".Type1"), with the hidden NLS map record ".kqnlsmap" when
// NLS is on. Every name is created exclusively (O_EXCL, mkdir, a rename
// that never replaces), so that of two processes creating one name only one
// succeeds and an existing file is never overwritten. What a failing call
// made is removed in process, never through a shell, and nothing else.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "storage_internal.h"
#include "velmora/dbread.h"
#include "velmora/errors.h"
#include "velmora/file_services.h"
#include "velmora/filecreate.h"
#include "velmora/fileheader.h"
#include "velmora/kqconfig.h"
#include "velmora/kqmsg.h"
#include "velmora/kqpaths.h"
#include "velmora/mainseg.h"
#include "velmora/nlstext.h"
#include "velmora/service.h"
#include "velmora/session.h"

extern "C" {
extern unsigned char *DBshmseg;
extern const char *NLSnewfilemap;
extern const char *NLSnewdirmap;
int NLSfindmap(int length, const char *name, void **input_map, void **output_map, uint32_t *id);
}

namespace velmora {
const char *nls_collation_name();
}

namespace velmora::storage {

namespace {

constexpr int kMaxPath = 255;
constexpr std::uint32_t kPartListMagic = 0xACEDF001u;
constexpr std::uint32_t kFlagFree = 1u << 17;    // item flag 1
constexpr std::uint32_t kFlagLinkOut = 1u << 29; // item flag 13
constexpr std::uint16_t kBtreeLeaf = 2;
constexpr int kBtreeNode = 8192;
constexpr const char *kAdminAccount = "zazer";

// The MDB texts of the message catalogue, loaded once per process.
struct MdbTexts {
  char **table = nullptr;
  int count = 0;
  bool tried = false;
} g_mdb;

void load_mdb() {
  if (!g_mdb.tried) {
    g_mdb.tried = true;
    initmsg("MDB", &g_mdb.table, &g_mdb.count);
  }
}

// Prints MDB message n on standard output, with a path or a number where
// the text asks for one.
void mdb_message(int n, const char *arg = nullptr) {
  const char *text = n >= 1 && n <= g_mdb.count && g_mdb.table != nullptr ? g_mdb.table[n - 1] : nullptr;
  if (text != nullptr) {
    std::string out;
    for (const char *p = text; *p != '\0'; ++p) {
      if (*p == '%' && (p[1] == 's' || p[1] == 'N') && arg != nullptr) {
        out += arg;
        ++p;
      } else {
        out += *p;
      }
    }
    std::fputs(out.c_str(), stdout);
    if (out.empty() || out.back() != '\n') std::fputc('\n', stdout);
  } else {
    std::printf("Message[MDB%04d]\n", n);
  }
  std::fflush(stdout);
}

bool is_directory_type(int type) {
  return type == 1 || type == 19;
}
bool is_hashed_type(int type) {
  return type >= 2 && type <= 18;
}
bool valid_type(int type) {
  return is_directory_type(type) || is_hashed_type(type) || type == 25 || type == 27 || type == 30;
}

// The parent directory of a path: the part before the last separator, the
// separator itself for a path directly under the root, "." for none.
std::string parent_of(const std::string &path) {
  const auto cut = path.find_last_of("/\\");
  if (cut == std::string::npos) return ".";
  if (cut == 0) return path.substr(0, 1);
  return path.substr(0, cut);
}

bool parent_writable(const std::string &path) {
  return ::access(parent_of(path).c_str(), W_OK) == 0;
}

// True when the home directory has an SQL catalog and the path lies in it.
bool catalog_path(const std::string &path) {
  const char *home = getkqhome(1);
  if (home == nullptr || home == reinterpret_cast<char *>(-1) || *home == '\0') return false;
  struct stat st;
  return ::stat((std::string(home) + "/.catkqsql").c_str(), &st) == 0 && path.rfind("sql/catalog", 0) == 0;
}

// The administrator account's ids are looked up for files made by root
// outside the SQL catalog; they are not applied to the files.
void choose_owner(const char *owner, const std::string &path) {
  if (owner != nullptr && std::strcmp(owner, "0") != 0) return;
  const struct passwd *pw = ::getpwuid(::geteuid());
  if (pw == nullptr || std::strcmp(pw->pw_name, "root") != 0) return;
  if (admin_marker_exists() == 0 || catalog_path(path)) return;
  int uid = 0, gid = 0;
  get_user_ids(kAdminAccount, &uid, &gid);
  mdb_message(MDB_OWNER, kAdminAccount);
}

// The mode of a new directory: the file permission with search rights
// where it gives read rights.
mode_t directory_mode(mode_t file_mode) {
  return file_mode | ((file_mode & 0444) >> 2);
}

// A handle to a file this call created; closed by its destructor.
class NewFile {
public:
  NewFile() = default;
  ~NewFile() { close(); }
  NewFile(const NewFile &) = delete;
  NewFile &operator=(const NewFile &) = delete;
  // Creates the file exclusively; false (errno kept) when it exists or
  // cannot be made.
  bool create(const std::string &path, mode_t mode) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    return fd_ >= 0;
  }
  int fd() const { return fd_; }
  bool close() {
    if (fd_ < 0) return true;
    const bool ok = ::close(fd_) == 0;
    fd_ = -1;
    return ok;
  }

private:
  int fd_ = -1;
};

bool write_at(int fd, std::int64_t offset, const unsigned char *bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, bytes, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    offset += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Removes a path this call made: a file, or a directory with what is in it.
void remove_made(const std::string &path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// What the new file is to look like.
struct CreateSpec {
  int type = 0;
  std::int64_t modulus = 0;
  int separation = 0;
  int layout = 0;
  int hash_type = 0;
  int merge_load = 0;
  int split_load = 0;
  std::int64_t large_record = 0;
  int group_size() const { return type == 25 ? kBtreeNode : separation * 512; }
  // Offset of group 0, as the open computes it for a file of this
  // revision: one group when the separation is even, 1024 bytes when it is
  // odd (a B-tree file's one node of 8192).
  std::int64_t header_area() const {
    if (type == 25) return kBtreeNode;
    return (separation & 1) ? FH_SIZE : group_size();
  }
};

// The NLS map of a new file: the name and the flag word of its map.
struct NewFileMap {
  std::string name;
  int flag = 0;
};

// Looks up the map that new files of this kind get; false (message 47000
// printed) when the map is unknown.
bool find_new_map(const char *name, NewFileMap *out) {
  out->name = name != nullptr ? name : "NONE";
  void *in = nullptr, *outmap = nullptr;
  std::uint32_t id = 0;
  if (NLSfindmap(static_cast<int>(out->name.size()), out->name.c_str(), &in, &outmap, &id) != 0) {
    warning(KQMSG_NO_MAP, out->name.c_str());
    return false;
  }
  out->flag = static_cast<int>(id);
  return true;
}

// Builds the header block of a new hashed, B-tree, partitioned or dynamic
// file; false when the NLS map is unknown.
bool build_header(const CreateSpec &s, std::vector<unsigned char> &area) {
  FileHeader h(s.layout);
  h.set_number(FH_MAGIC, static_cast<std::int32_t>(header_magic(s.layout)));
  h.set_number(FH_MODULUS, s.modulus);
  h.set_number(FH_SEPARATION, s.separation);
  h.set_number(FH_TYPE, s.type);
  h.set_number(FH_FREECHAIN, 0);
  h.set_number(FH_CTIME, static_cast<std::int32_t>(static_cast<std::uint32_t>(std::time(nullptr))));
  if (s.type == 30) {
    std::int64_t base = 1;
    while (base * 2 <= s.modulus)
      base *= 2;
    const std::int64_t room = s.group_size() - item_header_size(s.layout);
    h.set_number(7, s.hash_type);
    h.set_number(8, s.split_load);
    h.set_number(9, s.merge_load);
    h.set_number(10, s.modulus);
    h.set_number(11, base);
    h.set_number(12, std::min(s.large_record, room));
    h.set_number(15, s.modulus - base + 1);
  }
  if (NLSon && s.type != 27) {
    NewFileMap map;
    if (!find_new_map(NLSnewfilemap, &map)) return false;
    h.set_number(FH_MAPID, map.flag);
    h.set_text(FH_MAPNAME, map.name);
    const char *coll = NLSlcmode ? nls_collation_name() : nullptr;
    if (coll != nullptr && *coll != '\0') {
      h.set_number(FH_SORTMAP_FLAG, 1);
      h.set_text(FH_SORTMAP, coll);
    } else {
      h.set_number(FH_SORTMAP_FLAG, 0);
      h.set_text(FH_SORTMAP, "NONE");
    }
  }
  area.assign(static_cast<std::size_t>(s.header_area()), 0);
  std::memcpy(area.data(), h.bytes().data(), FH_SIZE);
  return true;
}

// One empty group: a free item spanning the group (in a dynamic file also
// marked as linking out of the block).
std::vector<unsigned char> empty_group(const CreateSpec &s) {
  std::vector<unsigned char> g(static_cast<std::size_t>(s.group_size()), 0);
  const std::uint32_t flags = kFlagFree | (s.type == 30 ? kFlagLinkOut : 0u);
  if (s.layout == 5) {
    store_le64(g.data() + 8, static_cast<std::uint64_t>(s.group_size()));
    store_le32(g.data() + 16, flags);
  } else {
    store_le32(g.data() + 4, static_cast<std::uint32_t>(s.group_size()));
    store_le32(g.data() + 8, flags);
  }
  return g;
}

// The block after the header of a B-tree file (an empty root leaf) or of a
// partitioned file (the empty part list).
std::vector<unsigned char> first_block(const CreateSpec &s) {
  std::vector<unsigned char> b(static_cast<std::size_t>(s.group_size()), 0);
  if (s.type == 25) {
    b[0] = static_cast<unsigned char>(kBtreeLeaf & 0xFF);
    b[1] = static_cast<unsigned char>(kBtreeLeaf >> 8);
  } else {
    store_le32(b.data(), kPartListMagic);
  }
  return b;
}

// True when another process still holds, in the shared dynamic-file table,
// the information of a removed file that had this identity.
bool identity_in_shared_table(const kq_stat_rec &st) {
  if (DBshmseg == nullptr) return false;
  const unsigned char *base = velmora::ms_located(DBshmseg, MSW_DYNFILES);
  const std::uint32_t entries = ms_config_word(DBshmseg, KQC_T30FILE);
  for (std::uint32_t i = 0; i < entries; ++i) {
    const unsigned char *e = base + std::size_t{i} * T30_ENTRY_SIZE;
    if (load_le32(e + T30_ENTRY_DEV) == st.st_dev && load_le32(e + T30_ENTRY_INO) == st.st_ino) return true;
  }
  return false;
}

// Makes a dynamic file's directory at path whose identity no entry of the
// shared table holds. While the new directory's identity collides, further
// directories are made beside it (the colliding ones kept meanwhile so that
// each new one gets a fresh identity); the first that does not collide is
// renamed to path, never replacing anything there, and the others are
// removed. False with the message printed.
bool make_dynamic_directory(const std::string &path, mode_t dir_mode) {
  if (!parent_writable(path) || ::mkdir(path.c_str(), dir_mode) != 0) {
    mdb_message(MDB_PARENT, path.c_str());
    return false;
  }
  kq_stat_rec st{};
  if (kq_stat(path.c_str(), &st) != 0) {
    mdb_message(MDB_STAT, path.c_str());
    ::rmdir(path.c_str());
    return false;
  }
  if (!identity_in_shared_table(st)) return true;
  std::vector<std::string> made;
  std::string chosen;
  const std::string stem = parent_of(path) + "/mkdb0XXXXXX";
  for (;;) {
    std::vector<char> name(stem.begin(), stem.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) break;
    std::string dir(name.data());
    ::chmod(dir.c_str(), dir_mode);
    if (kq_stat(dir.c_str(), &st) != 0) {
      made.push_back(dir);
      break;
    }
    if (!identity_in_shared_table(st)) {
      chosen = dir;
      break;
    }
    made.push_back(dir);
  }
  ::rmdir(path.c_str());
  bool ok = !chosen.empty();
  if (ok && ::renameat2(AT_FDCWD, chosen.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    mdb_message(MDB_RENAME, path.c_str());
    ::rmdir(chosen.c_str());
    ok = false;
  } else if (!ok) {
    mdb_message(MDB_STAT, path.c_str());
  }
  for (const auto &d : made)
    ::rmdir(d.c_str());
  return ok;
}

// Creates an empty hidden marker file in a directory (names beginning
// with "." are hidden already).
bool make_marker(const std::string &path, mode_t mode) {
  NewFile f;
  return f.create(path, mode) && f.close();
}

int make_directory_file(const std::string &path, int type, mode_t mode) {
  if (!parent_writable(path) || ::mkdir(path.c_str(), directory_mode(mode)) != 0) {
    mdb_message(MDB_PARENT, path.c_str());
    return -1;
  }
  auto fail = [&]() {
    mdb_message(MDB_WRITE, path.c_str());
    remove_made(path);
    return -1;
  };
  if (type == 1 && !make_marker(path + "/.Type1", mode)) return fail();
  if (!NLSon) return 0;
  NewFile map_file;
  if (!map_file.create(path + "/.kqnlsmap", mode)) return fail();
  const std::string base =
      path.substr(path.find_last_of("/\\") == std::string::npos ? 0 : path.find_last_of("/\\") + 1);
  NewFileMap map;
  if (!find_new_map(base == "&SAVEDLISTS&" ? "NONE" : NLSnewdirmap, &map)) return fail();
  const std::string record = map.name + "\n" + std::to_string(map.flag);
  if (!write_at(map_file.fd(), 0, reinterpret_cast<const unsigned char *>(record.data()), record.size()) ||
      !map_file.close())
    return fail();
  return 0;
}

// The header layout asked for: 0 takes the configuration's 64BIT_FILES
// (-1 layout 1, 0 layout 3, 1 layout 5).
int choose_layout(int type, int layout) {
  if (type == 27) return 1;
  if (layout == 1 || layout == 3 || layout == 5) return layout;
  if (layout != 0) return 0;
  switch (static_cast<std::int32_t>(config_word(KQC_64BIT_FILES))) {
  case -1:
    return 1;
  case 1:
    return 5;
  default:
    return 3;
  }
}

} // namespace

bool write_empty_groups(int fd, std::int64_t start, std::int64_t count, std::span<const unsigned char> group,
                        GroupFill how) {
  const std::int64_t size = static_cast<std::int64_t>(group.size());
  if (count <= 0) return true;
  if (how == GroupFill::Fallocate) {
    int rc;
    do
      rc = ::posix_fallocate(fd, static_cast<off_t>(start), static_cast<off_t>(count * size));
    while (rc == EINTR);
    if (rc != 0 && rc != EOPNOTSUPP) return false;
  }
  if (how == GroupFill::OneWrite) {
    // Large writes of many groups at a time, at most 8 MB each.
    const std::int64_t per = std::max<std::int64_t>(1, std::min<std::int64_t>(count, (8 << 20) / size));
    std::vector<unsigned char> chunk(static_cast<std::size_t>(per * size));
    for (std::int64_t i = 0; i < per; ++i)
      std::memcpy(chunk.data() + i * size, group.data(), group.size());
    for (std::int64_t g = 0; g < count; g += per) {
      const std::int64_t n = std::min(per, count - g);
      if (!write_at(fd, start + g * size, chunk.data(), static_cast<std::size_t>(n * size))) return false;
    }
    return true;
  }
  for (std::int64_t g = 0; g < count; ++g)
    if (!write_at(fd, start + g * size, group.data(), group.size())) return false;
  return true;
}

} // namespace velmora::storage

using namespace velmora::storage;

extern "C" {

KQ_EXPORT int do_mkdb(const char *path_in, int type, uint32_t modulus_low, uint32_t modulus_high,
                      int separation, int hash_type, int merge_load, int split_load, uint32_t large_low,
                      uint32_t large_high, const char *owner, int, int permission, int layout) {
  // Messages; wait while updates are suspended.
  load_mdb();
  if (AK_update == 0) DBsuspend();
  if (path_in == nullptr || *path_in == '\0' || !valid_type(type)) {
    mdb_message(MDB_WRITE, path_in != nullptr ? path_in : "");
    return -1;
  }
  // The owner.
  choose_owner(owner, path_in);
  // Layout.
  CreateSpec s;
  s.type = type;
  s.layout = choose_layout(type, layout);
  s.modulus = static_cast<std::int64_t>(std::uint64_t{modulus_high} << 32 | modulus_low);
  s.separation = separation;
  s.hash_type = hash_type;
  s.merge_load = merge_load;
  s.split_load = split_load;
  s.large_record = static_cast<std::int64_t>(std::uint64_t{large_high} << 32 | large_low);
  if (type == 25) {
    s.modulus = 1;
    s.separation = 16;
  }
  if (type == 27) s.modulus = 1;
  if ((type == 27 || type == 30) && s.separation < 2) s.separation = 2;
  // The path as the operating system names it.
  std::string path(path_in);
  if (NLSon && NLSos_opmap != nullptr) {
    int err = 0;
    STR mapped = NLSSTRmap(static_cast<int>(path.size()),
                           reinterpret_cast<const unsigned char *>(path.data()), NLSos_opmap, &err, 1);
    if (err == -2) {
      KQfree(mapped.data);
      mdb_message(MDB_NOMAP, path_in);
      return -1;
    }
    path.assign(reinterpret_cast<const char *>(mapped.data), static_cast<std::size_t>(mapped.length));
    KQfree(mapped.data);
  }
  if (path.size() > static_cast<std::size_t>(kMaxPath)) {
    mdb_message(MDB_LONG_PATH, std::to_string(kMaxPath).c_str());
    return -1;
  }
  const mode_t mode = static_cast<mode_t>(permission) & 0775;
  // Directory files.
  if (is_directory_type(type)) return make_directory_file(path, type, mode);
  // A file of groups needs a layout, a group and at least one group.
  if (s.layout == 0 || s.separation < 1 || s.separation > 0xFFFF || s.modulus < 1) {
    mdb_message(MDB_WRITE, path.c_str());
    return -1;
  }
  // 6, 7. Geometry; files with 32-bit offsets stay below 2 GB.
  const std::int64_t G = s.group_size();
  if (s.layout != 5 && (s.modulus > (std::int64_t{1} << 31) / G ||
                        s.header_area() + s.modulus * G >= (std::int64_t{1} << 31))) {
    mdb_message(MDB_TOO_LARGE);
    return -1;
  }
  // Make the file (a dynamic file's directory first).
  const bool dynamic = type == 30;
  const std::string data_path = dynamic ? path + "/DATA.30" : path;
  const std::string made = path; // what a failure removes
  NewFile f;
  if (dynamic) {
    if (!make_dynamic_directory(path, directory_mode(mode))) return -1;
    if (!make_marker(path + "/.Type30", mode)) {
      mdb_message(MDB_WRITE, path.c_str());
      remove_made(made);
      return -1;
    }
  }
  if (!f.create(data_path, mode)) {
    if (!dynamic && errno == EEXIST) {
      mdb_message(MDB_EXISTS, path.c_str());
      return -1;
    }
    mdb_message(dynamic || type == 27 ? MDB_WRITE : MDB_PARENT, path.c_str());
    if (dynamic) remove_made(made);
    return -1;
  }
  auto fail = [&](int message) {
    mdb_message(message, path.c_str());
    f.close();
    remove_made(made);
    return -1;
  };
  // 9, 10. The header area.
  std::vector<unsigned char> area;
  if (!build_header(s, area)) return fail(MDB_WRITE);
  if (!write_at(f.fd(), 0, area.data(), area.size())) return fail(MDB_WRITE);
  // The groups: the empty groups, a B-tree file's root or the empty
  // part list.
  if (type == 25 || type == 27) {
    const auto block = first_block(s);
    if (!write_at(f.fd(), s.header_area(), block.data(), block.size())) return fail(MDB_WRITE);
  } else {
    const auto group = empty_group(s);
    if (!write_empty_groups(f.fd(), s.header_area(), s.modulus, group, kCreateGroupFill))
      return fail(MDB_WRITE);
  }
  // Close; a dynamic file's overflow file is its empty header area.
  if (!f.close()) return fail(MDB_WRITE);
  if (dynamic) {
    NewFile over;
    const std::vector<unsigned char> zero(static_cast<std::size_t>(s.header_area()), 0);
    if (!over.create(path + "/OVER.30", mode) || !write_at(over.fd(), 0, zero.data(), zero.size()) ||
        !over.close())
      return fail(MDB_WRITE);
  }
  return 0;
}

} // extern "C"
