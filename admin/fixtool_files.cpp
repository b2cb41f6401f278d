// The check-and-repair library's files: the file's operating-system parts
// opened beside the file layer (fixtool_OpenFile), the 1024-byte header
// read into one header copy whatever its layout and written back
// (fixtool_ReadHeader, fixtool_WriteHeader), the engine descriptor
// (fixtool_OpenDescriptor) with its latches, positioning and whole
// transfers, the offset arithmetic of groups and blocks, the dump files,
// group dumps and the log beside the file, and "&ENCINFO&".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "fixtool_internal.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/fileheader.h"
#include "velmora/kqlock.h"
#include "velmora/kqpaths.h"
#include "velmora/kqsem.h"
#include "velmora/kqsignal.h"
#include "velmora/le_coding.h"
#include "velmora/netfile.h"
#include "velmora/service.h"

namespace velmora::fixtool {

namespace {

constexpr int kStatusSize = -16;          // the file layer: header or size disagree with themselves
constexpr std::uint32_t kExclusive = 0x8000000u; // exclusive file-lock mode
constexpr int kMaxDumpFiles = 255;
constexpr std::int64_t kInfoWords = 14;   // words of the shared dynamic-file entry's area

// Fields of the header copy by their width in it.
constexpr int kWordFields[] = {0,  2,  3,  4,  7,  8,  9,  14, 18, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40,
                               41, 42, 43, 44, 45, 46, 47, 48, 60, 61, 62, 63, 65, 80, 81, 82, 87, 88, 90, 91,
                               92, 93};
// These fields are moved with the size the layout gives them, so one 64-bit slot serves narrow and
// wide layouts alike; the word fields above are moved as exactly four bytes.
constexpr int kWideFields[] = {1, 5, 10, 11, 12, 13, 15, 16, 17, 83};

// Pairs a text field's number with a function that finds its buffer in a given header copy. Each
// buffer needs room for the field's size plus one byte, because fill_copy adds a terminator.
struct TextField {
  int field;
  char *(*place)(fixtool_header &);
};
const TextField kTextFields[] = {
    {49, [](fixtool_header &h) { return h.sortmap; }},   {66, [](fixtool_header &h) { return h.mapname; }},
    {85, [](fixtool_header &h) { return h.path_area; }}, {89, [](fixtool_header &h) { return h.schema; }},
    {94, [](fixtool_header &h) { return h.resize_path; }}};

// The mask keeps the file-type bits of the mode: a folder with mode 0x41ED gives 0x4000. A path
// that cannot be examined counts as no folder.
bool is_dir(const std::string &path) {
  kq_stat_rec st{};
  return kq_stat(path.c_str(), &st) == 0 && (st.st_mode & 0xF000u) == 0x4000u;
}

// A handle that cannot be examined counts as size 0, so fixtool_ReadHeader then answers
// FIXTOOL_SHORT and position_bound refuses every offset above 0.
std::int64_t size_of(int handle) {
  struct stat st {};
  return ::fstat(handle, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
}

// A file that is not dynamic has one handle in both places, so it is closed only once. Resetting
// both to -1 makes a second call harmless.
void close_parts(State &s) {
  if (s.parts.over >= 0 && s.parts.over != s.parts.data) ::close(s.parts.over);
  if (s.parts.data >= 0) ::close(s.parts.data);
  s.parts.data = s.parts.over = -1;
}

// A field's place in the file's layout.
storage::HeaderField place(int n) {
  // The answer depends on the current layout, so parts.layout must be set before any field is
  // looked up. A field the layout lacks comes back default-built, which the field loops detect
  // with present().
  const auto f = storage::header_field(state().parts.layout, n);
  return f ? *f : storage::HeaderField{};
}

// Positions and transfers size bytes of the overflow part's header field 5
// (a dynamic file's free chain): reads into or writes from bytes.
int over_free_chain(unsigned char *bytes, bool write) {
  State &s = state();
  const auto f = place(FH_FREECHAIN);
  if (!f.present() || fixtool_Seek(s.parts.over, f.offset) != 0) return FIXTOOL_POSITION;
  const std::int64_t n = write ? fixtool_Write(s.parts.over, bytes, f.size) : fixtool_Read(s.parts.over, bytes, f.size);
  // After a short read the whole field is zeroed, so the caller sees a chain of 0 instead of a
  // number put together from some of its bytes.
  if (n != f.size && !write) std::memset(bytes, 0, static_cast<std::size_t>(f.size));
  return FIXTOOL_OK;
}

// The header copy filled from a 1024-byte image.
int fill_copy(const unsigned char *image) {
  // The copy must exist already and parts.layout must be set. A field the layout lacks is skipped
  // and keeps whatever the copy held before.
  State &s = state();
  fixtool_header &h = *s.hdr;
  for (int n : kWordFields) {
    const auto f = place(n);
    if (f.present()) h.word[n] = static_cast<std::int32_t>(load_le32(image + f.offset));
  }
  for (int n : kWideFields) {
    const auto f = place(n);
    if (f.present()) h.wide[n] = load_le_word(image + f.offset, f.size);
  }
  for (const TextField &t : kTextFields) {
    const auto f = place(t.field);
    char *out = t.place(h);
    if (!f.present()) continue;
    std::memcpy(out, image + f.offset, static_cast<std::size_t>(f.size));
    // The file stores the text at a fixed width with no promise of a terminator, so one is added
    // just past the field. put_copy writes back only the field's own width.
    out[f.size] = '\0';
  }
  std::memcpy(h.lsn, image + place(FH_LSN).offset, sizeof h.lsn);
  // For a dynamic file the value just loaded from the data part is replaced by the one in the
  // overflow part, which is where the free chain is kept.
  if (s.parts.dynamic) {
    unsigned char chain[8] = {};
    if (over_free_chain(chain, false) != FIXTOOL_OK) return FIXTOOL_POSITION;
    h.wide[FH_FREECHAIN] = load_le_word(chain, place(FH_FREECHAIN).size);
  }
  return FIXTOOL_OK;
}

// Every field of the copy put back into an image; field 5 of a dynamic
// file is left to the overflow part.
void put_copy(unsigned char *image) {
  // The image must already hold the header as it stands in the file: only the listed fields are
  // overwritten, so bytes belonging to none of them survive the rewrite.
  State &s = state();
  const fixtool_header &h = *s.hdr;
  for (int n : kWordFields) {
    const auto f = place(n);
    if (f.present()) store_le32(image + f.offset, static_cast<std::uint32_t>(h.word[n]));
  }
  for (int n : kWideFields) {
    if (n == FH_FREECHAIN && s.parts.dynamic) continue;
    const auto f = place(n);
    if (f.present()) store_le_word(image + f.offset, f.size, h.wide[n]);
  }
  for (const TextField &t : kTextFields) {
    const auto f = place(t.field);
    if (f.present()) std::memcpy(image + f.offset, t.place(const_cast<fixtool_header &>(h)), static_cast<std::size_t>(f.size));
  }
  std::memcpy(image + place(FH_LSN).offset, h.lsn, sizeof h.lsn);
}

// After the header is written, a dynamic file the file layer opened gets
// its shared entry's area from the header, under the table's semaphore.
void refresh_shared_entry(const unsigned char *image) {
  State &s = state();
  fdesc *fd = s.fd;
  if (fd == nullptr || fd->fd_t30info == nullptr) return;
  // The 14 words are 56 bytes, taken from bytes 92 to 147 of the image in layout 1 and from bytes
  // 32 to 87 in the others.
  const std::int64_t from = s.parts.layout == 1 ? 92 : 32;
  CriticalSection cs;
  const int sem = _PSEMNUM + _USEMNUM + _FSEMNUM + 2;
  if (semset(sem) != 0) return;
  // fd_t30info points inside the shared entry, so stepping back by T30_ENTRY_INFO reaches its
  // start. The area is overwritten only while the entry's device and inode match the descriptor's;
  // an entry that now belongs to another file is left alone.
  unsigned char *entry = fd->fd_t30info - T30_ENTRY_INFO;
  if (load_le32(entry + T30_ENTRY_DEV) == fd->fd_dev && load_le32(entry + T30_ENTRY_INO) == fd->fd_ino)
    std::memcpy(fd->fd_t30info, image + from, static_cast<std::size_t>(kInfoWords * 4));
  semclr(sem);
}

// A descriptor from the header copy, for a file the file layer refuses.
void build_descriptor(fdesc *fd, int max_key) {
  // Needs a header copy and the geometry that fixtool_ReadHeader works out. Members not set here
  // keep the zeros of the caller's KQcalloc.
  State &s = state();
  const fixtool_header &h = *s.hdr;
  fd->fd_magic = static_cast<std::uint32_t>(h.word[FH_MAGIC]);
  fd->fd_modulus = h.wide[FH_MODULUS];
  fd->fd_sep = h.word[FH_SEPARATION];
  fd->fd_type = h.word[FH_TYPE];
  fd->fd_itemhdr = storage::item_header_size(s.parts.layout);
  fd->fd_grpsize = static_cast<std::int32_t>(s.parts.group_size);
  fd->fd_freechain = h.wide[FH_FREECHAIN];
  fd->fd_datastart = s.parts.start;
  fd->fd_layout = s.parts.layout;
  fd->fd_maxkey = static_cast<std::int16_t>(max_key);
  if (!s.parts.dynamic) return;
  // The nine items where each lies in the layout's information block.
  s.t30block.fill(0);
  const auto block = place(FH_T30INFO);
  for (int n = 7; n <= 15; ++n) {
    const auto f = place(n);
    if (!f.present() || !block.present()) continue;
    // Items 7, 8, 9 and 14 are held in h.word and the other five in h.wide. This split must agree
    // with kWordFields and kWideFields, or an item would be taken from a slot that fill_copy never
    // loads.
    const bool wide = n == 10 || n == 11 || n == 12 || n == 13 || n == 15;
    store_le_word(s.t30block.data() + (f.offset - block.offset), f.size, wide ? h.wide[n] : h.word[n]);
  }
  // The block belongs to the State, not to the descriptor: it must not be freed with it, and
  // building another dynamic descriptor overwrites it.
  fd->fd_t30info = s.t30block.data();
}

bool write_text(int handle, std::string_view text) {
  return handle >= 0 && fixtool_Write(handle, text.data(), static_cast<std::int64_t>(text.size())) ==
                            static_cast<std::int64_t>(text.size());
}

// Removes the dump files 1, 2, ... of a dump folder, up to the first missing.
void remove_dump_files(const std::string &dir) {
  // The numbers are expected to run without a gap: with files 1, 2 and 4 present, 1 and 2 go and 4
  // stays.
  for (int i = 1; i <= kMaxDumpFiles; ++i) {
    const std::string f = dir + "/DUMPFILE" + std::to_string(i);
    if (!fixtool_Exists(f.c_str())) break;
    ::unlink(f.c_str());
  }
}

} // namespace

// An offset equal to the size is allowed, so a caller can stand at the end of a part. With a data
// size of 4096, 4096 passes, 4097 gives FIXTOOL_PAST_DATA and -1 gives FIXTOOL_SEEK. The sizes
// compared are those held in parts, not fresh ones from the system.
int position_bound(int handle, std::int64_t offset) {
  const State &s = state();
  if (s.parts.dynamic) {
    if (handle == s.parts.data && offset > s.parts.data_size) return FIXTOOL_PAST_DATA;
    if (handle == s.parts.over && offset > s.parts.over_size) return FIXTOOL_PAST_OVER;
  } else if (offset > s.parts.data_size) {
    return FIXTOOL_PAST_DATA;
  }
  return offset < 0 ? FIXTOOL_SEEK : FIXTOOL_OK;
}

// Reads without moving the handle's position and without the position_bound check. Only an
// interrupted call is repeated; a count below the one asked for, or -1, goes back to the caller.
std::int64_t read_at(int handle, unsigned char *buffer, std::int64_t count, std::int64_t offset) {
  for (;;) {
    const ssize_t n = ::pread(handle, buffer, static_cast<std::size_t>(count), offset);
    if (n >= 0 || errno != EINTR) return n;
  }
}

std::string file_path() {
  const State &s = state();
  return s.dir.empty() ? s.name : s.dir + "/" + s.name;
}

// With base "/data", prefix "dump." and a file named ORDERS the result is "/data/dump.ORDERS". An
// empty base gives a path relative to the current folder.
std::string output_dir(const std::string &base, const char *prefix) {
  const std::string leaf = std::string(prefix) + state().name;
  return base.empty() ? leaf : base + "/" + leaf;
}

int create_private(const std::string &path) {
  // An earlier file (or a link planted in its place) goes first; the new
  // one is made by this process alone and never through a link.
  ::unlink(path.c_str());
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// An existing folder is accepted with the permissions it has. Only the last level is created, so
// the parent must already exist.
bool make_folder(const std::string &path) {
  if (is_dir(path)) return true;
  return ::mkdir(path.c_str(), 0700) == 0;
}

const Parts &parts() {
  return state().parts;
}
// Creates the copy on first use. The reference is valid only until fixtool_FreeBuffers drops the
// copy.
fixtool_header &header() {
  State &s = state();
  if (!s.hdr) s.hdr = std::make_unique<fixtool_header>();
  return *s.hdr;
}
fdesc *descriptor() {
  return state().fd;
}
const std::string &dump_dir() {
  return state().dump_dir;
}
int dump_number() {
  return state().dump_number;
}
void set_dump_limit(std::int64_t bytes) {
  state().dump_limit = bytes;
}
std::int64_t loop_offset() {
  return state().loop;
}
void clear_loop() {
  state().loop = 0;
}
// A dynamic file's modulus changes as it grows or shrinks, so it comes from header item 10 instead
// of the fixed modulus field. Without a header copy the answer is 0.
std::int64_t modulus() {
  const State &s = state();
  if (!s.hdr) return 0;
  return s.parts.dynamic ? s.hdr->wide[10] : s.hdr->wide[FH_MODULUS];
}

// An earlier descriptor is closed first, which also clears through_file_layer. The new one
// therefore takes no latches, and closing it only frees its memory.
int describe_from_header(int max_key) {
  State &s = state();
  if (!s.hdr || s.parts.group_size <= 0) return FIXTOOL_SHORT;
  if (s.fd != nullptr) fixtool_CloseDescriptor();
  s.fd = static_cast<fdesc *>(KQcalloc(1, sizeof(fdesc)));
  build_descriptor(s.fd, max_key);
  return FIXTOOL_OK;
}

bool log_text(std::string_view text) {
  const State &s = state();
  return s.logging && write_text(s.log_handle, text);
}

} // namespace velmora::fixtool

using namespace velmora::fixtool;
using velmora::load_le32;

extern "C" {

int fixtool_OpenFile(const char *name, const char *directory, int fix) {
  State &s = state();
  // This must come before parts is reset: fixtool_CloseDescriptor reads through_file_layer there
  // to decide whether the file layer has a lock and an open file to give up.
  if (s.fd != nullptr) fixtool_CloseDescriptor();
  close_parts(s);
  s.name = name != nullptr ? name : "";
  s.dir = directory != nullptr ? directory : "";
  s.parts = Parts{};
  const std::string path = file_path();
  const int mode = (fix != 0 ? O_RDWR : O_RDONLY) | O_CLOEXEC;
  if (is_dir(path)) {
    if (fixtool_Exists((path + "/.Type1").c_str())) return FIXTOOL_DIRECTORY;
    if (!fixtool_Exists((path + "/DATA.30").c_str())) return FIXTOOL_DATA_MISSING;
    if (!fixtool_Exists((path + "/OVER.30").c_str())) return FIXTOOL_OVER_MISSING;
    s.data_path = path + "/DATA.30";
    s.over_path = path + "/OVER.30";
    s.parts.data = ::open(s.data_path.c_str(), mode);
    if (s.parts.data < 0) return FIXTOOL_NO_DATA;
    s.parts.data_size = s.data_size_open = size_of(s.parts.data);
    s.parts.over = ::open(s.over_path.c_str(), mode);
    // The data handle stays in parts after this failure; fixtool_CloseFile or the next open closes
    // it.
    if (s.parts.over < 0) return FIXTOOL_NO_OVER;
    s.parts.over_size = s.over_size_open = size_of(s.parts.over);
    s.parts.dynamic = true;
    return FIXTOOL_OK;
  }
  s.data_path = s.over_path = path;
  s.parts.data = ::open(path.c_str(), mode);
  if (s.parts.data < 0) return FIXTOOL_NO_DATA;
  s.parts.over = s.parts.data;
  s.parts.data_size = s.parts.over_size = s.data_size_open = s.over_size_open = size_of(s.parts.data);
  return FIXTOOL_OK;
}

// Closes only the operating-system handles. The descriptor and the header copy live on until
// fixtool_CloseDescriptor and fixtool_FreeBuffers.
int fixtool_CloseFile(void) {
  State &s = state();
  close_parts(s);
  s.data_path.clear();
  s.over_path.clear();
  s.name.clear();
  s.dir.clear();
  s.parts.dynamic = false;
  return FIXTOOL_OK;
}

int fixtool_ReadHeader(void) {
  State &s = state();
  if (s.parts.data_size < FH_SIZE) return FIXTOOL_SHORT;
  unsigned char image[FH_SIZE];
  if (fixtool_Seek(s.parts.data, 0) != 0) return FIXTOOL_POSITION;
  // A short read becomes an all-zero image, whose revision 0 is then refused as
  // FIXTOOL_OLD_REVISION.
  if (fixtool_Read(s.parts.data, image, FH_SIZE) != FH_SIZE) std::memset(image, 0, sizeof image);
  const std::uint32_t revision = load_le32(image) & 0xFFFFu;
  if (revision < 259) return FIXTOOL_OLD_REVISION;
  s.parts.rev268 = revision >= 268;
  s.parts.layout5 = s.parts.rev268 && (revision & 0x200u) != 0;
  // Revision 267 gives layout 1, 268 (0x10C) gives layout 3, and 0x20C, with bit 0x200 set, gives
  // layout 5. This has to be settled before fill_copy, which finds every field through the layout.
  s.parts.layout = !s.parts.rev268 ? 1 : s.parts.layout5 ? 5 : 3;
  header();
  if (const int rc = fill_copy(image); rc != FIXTOOL_OK) return rc;
  const fixtool_header &h = *s.hdr;
  s.parts.type25 = h.word[FH_TYPE] == 25;
  s.parts.type27 = h.word[FH_TYPE] == 27;
  const std::int64_t sep = h.word[FH_SEPARATION];
  s.parts.group_size = sep * 512;
  // Where group 1 begins depends on the separation. Up to revision 260, separations 1, 2 and 4
  // start at 512, 1024 and 2048. Later revisions start at 1024 for an odd separation and after one
  // whole group for an even one, so separation 8 starts at 4096.
  if (revision <= 260)
    s.parts.start = (sep & 1) ? 512 : (sep & 2) ? 1024 : 2048;
  else
    s.parts.start = (sep & 1) ? 1024 : s.parts.group_size;
  clear_walk();
  return FIXTOOL_OK;
}

int fixtool_WriteHeader(void) {
  State &s = state();
  if (!s.hdr || s.parts.layout == 0) return FIXTOOL_SHORT;
  unsigned char image[FH_SIZE];
  if (fixtool_Seek(s.parts.data, 0) != 0) return FIXTOOL_POSITION;
  // The present header is read first so that put_copy changes only known fields. A short read
  // stops the write, since the missing bytes would otherwise go out as garbage.
  if (fixtool_Read(s.parts.data, image, FH_SIZE) != FH_SIZE) return FIXTOOL_NO_BYTES;
  put_copy(image);
  if (s.parts.dynamic) {
    unsigned char chain[8] = {};
    velmora::store_le_word(chain, place(FH_FREECHAIN).size, s.hdr->wide[FH_FREECHAIN]);
    if (over_free_chain(chain, true) != FIXTOOL_OK) return FIXTOOL_POSITION;
  }
  // The read above left the position behind the header, so it has to go back to 0 before the
  // write.
  if (fixtool_Seek(s.parts.data, 0) != 0) return FIXTOOL_POSITION;
  fixtool_Write(s.parts.data, image, FH_SIZE);
  if (s.parts.dynamic && s.parts.through_file_layer) refresh_shared_entry(image);
  return FIXTOOL_OK;
}

int fixtool_FreeBuffers(void) {
  State &s = state();
  s.current = {};
  s.spare = {};
  s.chain = {};
  s.map = {};
  s.item_seen = {};
  s.scratch_seen = {};
  s.buffers_made = false;
  s.hdr.reset();
  return FIXTOOL_OK;
}

int fixtool_OpenDescriptor(void) {
  State &s = state();
  if (s.fd != nullptr) fixtool_CloseDescriptor();
  const std::string path = file_path();
  auto *fd = static_cast<fdesc *>(KQcalloc(1, sizeof(fdesc)));
  auto *owned = static_cast<char *>(KQmalloc(path.size() + 1));
  std::memcpy(owned, path.c_str(), path.size() + 1);
  int status = 0;
  // The setting is global to the process, so it is raised only around this one open and put back
  // to 0 whatever the result.
  U_load_old_encinfo = 2;
  const int rc = DBopen(fd, owned, &status, DBO_KEEP_MANAGED);
  U_load_old_encinfo = 0;
  if (rc == 1) {
    // The file lock is given up and asked for again in exclusive mode. If it is not granted, the
    // file is closed and s.fd stays null.
    DBfsemv(fd);
    int held = 0;
    if (DBfsemp(fd, kExclusive, &held, 0) != 0) {
      DBclose(fd);
      KQfree(fd);
      return FIXTOOL_LOCKED;
    }
    s.fd = fd;
    s.parts.through_file_layer = true;
    return FIXTOOL_OK;
  }
  KQfree(owned);
  KQfree(fd);
  // Only a disagreement over header or size leads to a descriptor built from the header copy, so
  // fixtool_ReadHeader must have run before for such a file to be opened. Any other refusal is
  // final.
  if (status != kStatusSize || !s.hdr) return FIXTOOL_REFUSED;
  return describe_from_header(0);
}

int fixtool_CloseDescriptor(void) {
  State &s = state();
  if (s.fd == nullptr) return FIXTOOL_OK;
  if (s.parts.through_file_layer) {
    DBfsemv(s.fd);
    DBclose(s.fd);
  }
  KQfree(s.fd);
  s.fd = nullptr;
  s.parts.through_file_layer = false;
  return FIXTOOL_OK;
}

// Latches are taken only on a descriptor the file layer opened: a built
// one names no file the lock manager knows.
int fixtool_LatchHeader(void) {
  State &s = state();
  return s.parts.through_file_layer ? DBrsemp(s.fd, 0, nulstr, LK_READ, LK_WAIT) : -1;
}
int fixtool_UnlatchHeader(void) {
  State &s = state();
  return s.parts.through_file_layer ? DBrsemv(s.fd, 0, nulstr, LK_READ) : -1;
}
// The latch is named by the group's byte offset, so the unlatch must be given the same group while
// start and group size are unchanged.
int fixtool_LatchGroup(int64_t group) {
  State &s = state();
  return s.parts.through_file_layer ? DBrsemp(s.fd, fixtool_GroupOffset(group), nulstr, LK_READ, LK_WAIT) : -1;
}
int fixtool_UnlatchGroup(int64_t group) {
  State &s = state();
  return s.parts.through_file_layer ? DBrsemv(s.fd, fixtool_GroupOffset(group), nulstr, LK_READ) : -1;
}

int fixtool_Seek(int handle, int64_t offset) {
  if (const int rc = position_bound(handle, offset); rc != FIXTOOL_OK) return rc;
  // The file layer takes the offset as two 32-bit halves: 0x100000010 goes over as low 0x10 and
  // high 1.
  const auto u = static_cast<std::uint64_t>(offset);
  if (netlseekdisp(handle, static_cast<std::int32_t>(u & 0xFFFFFFFFu), static_cast<std::int32_t>(u >> 32), SEEK_SET,
                   1) < 0)
    return FIXTOOL_SEEK;
  return FIXTOOL_OK;
}

int fixtool_Exists(const char *path) {
  kq_stat_rec st{};
  return path != nullptr && kq_stat(path, &st) == 0 ? 1 : 0;
}

// Whole transfers: a transfer an interrupt cut short is moved back and
// made again; the count of the last attempt is returned.
int64_t fixtool_Read(int handle, void *buffer, int64_t count) {
  for (;;) {
    // A successful call leaves errno as it was, so without this reset an old EINTR would make a
    // short read at the end of the file repeat forever.
    errno = 0;
    const ssize_t n = ::read(handle, buffer, static_cast<std::size_t>(count));
    if (n >= count || errno != EINTR) return n;
    if (n > 0)
      while (::lseek(handle, -n, SEEK_CUR) < 0 && errno == EINTR) {
      }
  }
}

int64_t fixtool_Write(int handle, const void *buffer, int64_t count) {
  for (;;) {
    errno = 0;
    const ssize_t n = ::write(handle, buffer, static_cast<std::size_t>(count));
    if (n >= count || errno != EINTR) return n;
    // The part already written is stepped back over, so the repeat puts the same bytes at the same
    // place instead of after them.
    if (n > 0)
      while (::lseek(handle, -n, SEEK_CUR) < 0 && errno == EINTR) {
      }
  }
}

// Groups count from 1. With start and group size both 2048, group 1 lies at 2048 and group 3 at
// 6144.
int64_t fixtool_GroupOffset(int64_t group) {
  const Parts &p = state().parts;
  return (group - 1) * p.group_size + p.start;
}
// An offset before the first group (a link read from a damaged block can be
// anything) lies in no group: group 0, block index -1, offset in block -1.
int64_t fixtool_GroupNumber(int64_t offset) {
  const Parts &p = state().parts;
  return p.group_size > 0 && offset >= p.start ? (offset - p.start) / p.group_size + 1 : 0;
}
int64_t fixtool_BlockIndex(int64_t offset) {
  const Parts &p = state().parts;
  if (p.group_size <= 0) return 0;
  return offset >= p.start ? (offset - p.start) / p.group_size : -1;
}
int64_t fixtool_IndexOffset(int64_t index) {
  const Parts &p = state().parts;
  return index * p.group_size + p.start;
}
int64_t fixtool_OffsetInBlock(int64_t offset) {
  const Parts &p = state().parts;
  if (p.group_size <= 0) return 0;
  return offset >= p.start ? (offset - p.start) % p.group_size : -1;
}
int64_t fixtool_MaxOffset(void) {
  return state().parts.layout5 ? INT64_MAX : INT32_MAX;
}
// The largest power of two not above the current modulus: 10 gives 8, 8 gives 8 and 7 gives 4.
// Comparing with half the modulus keeps the doubling from overflowing.
int64_t fixtool_BaseModulus(void) {
  const State &s = state();
  if (!s.parts.dynamic || !s.hdr) return 0;
  const std::int64_t current = s.hdr->wide[10];
  if (current < 2) return 1;
  std::int64_t base = 1;
  while (base <= current / 2)
    base *= 2;
  return base;
}
int64_t fixtool_SplitPoint(void) {
  const State &s = state();
  if (!s.parts.dynamic || !s.hdr) return 0;
  // Uses the stored item 11, not fixtool_BaseModulus: items 10 and 8 give 3.
  return s.hdr->wide[10] - s.hdr->wide[11] + 1;
}

// Prepares the folder only; the first fixtool_DumpText creates DUMPFILE1.
int fixtool_OpenDump(int use_alternate, const char *directory) {
  State &s = state();
  const std::string base = use_alternate != 0 && directory != nullptr ? directory : s.dir;
  s.dump_dir = output_dir(base, "dump.");
  s.dumping = true;
  if (is_dir(s.dump_dir)) {
    remove_dump_files(s.dump_dir);
  } else if (!make_folder(s.dump_dir)) {
    s.dumping = false;
    s.dump_dir.clear();
    return FIXTOOL_DUMP;
  }
  if (s.dump_handle >= 0) ::close(s.dump_handle);
  s.dump_number = 1;
  s.dump_handle = -1;
  return FIXTOOL_OK;
}

int fixtool_DumpText(const char *text) {
  State &s = state();
  if (!s.dumping) return FIXTOOL_OK;
  // The limit is tested before the text is written, so a file can exceed it by one text: with a
  // limit of 1000, a file of 990 bytes still takes 50 more, and the next text opens the following
  // number.
  if (s.dump_handle >= 0 && ::lseek(s.dump_handle, 0, SEEK_END) >= s.dump_limit) {
    ::close(s.dump_handle);
    s.dump_handle = -1;
    ++s.dump_number;
  }
  if (s.dump_handle < 0) {
    s.dump_handle = create_private(s.dump_dir + "/DUMPFILE" + std::to_string(s.dump_number));
    if (s.dump_handle < 0) return FIXTOOL_DUMP;
  }
  if (text != nullptr) write_text(s.dump_handle, text);
  return FIXTOOL_OK;
}

// This folder serves fixtool_DumpGroup alone; fixtool_OpenDump takes its own argument.
// fixtool_CloseLog clears it too.
int fixtool_SetDumpDir(int flag, const char *directory) {
  State &s = state();
  s.alt_dump = flag != 0 && directory != nullptr;
  s.alt_dump_dir = s.alt_dump ? directory : "";
  return FIXTOOL_OK;
}

int fixtool_ClearDumpDir(void) {
  State &s = state();
  s.alt_dump = false;
  s.alt_dump_dir.clear();
  return FIXTOOL_OK;
}

// Writes the current group buffer to a file named after the walk's group, replacing an earlier
// dump of the same group. A failed or partial write, or an empty buffer, ends as
// FIXTOOL_GROUP_SHORT.
int fixtool_DumpGroup(void) {
  State &s = state();
  const std::string dir = output_dir(s.alt_dump ? s.alt_dump_dir : s.dir, "dump.");
  if (!make_folder(dir)) return FIXTOOL_GROUP_DIR;
  const int h = create_private(dir + "/grp." + std::to_string(s.w.group));
  if (h < 0) return FIXTOOL_GROUP_FILE;
  const std::int64_t n = s.current.empty() ? 0 : fixtool_Write(h, s.current.data(), s.parts.group_size);
  ::close(h);
  return n < s.parts.group_size || s.parts.group_size <= 0 ? FIXTOOL_GROUP_SHORT : FIXTOOL_OK;
}

int fixtool_OpenLog(int use_alternate, const char *directory) {
  State &s = state();
  s.logging = true;
  const std::string base = use_alternate != 0 && directory != nullptr ? directory : s.dir;
  s.log_path = output_dir(base, "log.");
  if (!make_folder(s.log_path)) {
    s.log_path.clear();
    s.logging = false;
    return FIXTOOL_DUMP;
  }
  // A log still open from before is closed here without its "Complete" line.
  if (s.log_handle >= 0) ::close(s.log_handle);
  s.log_handle = create_private(s.log_path + "/LOGFILE");
  if (s.log_handle < 0) {
    s.log_path.clear();
    s.logging = false;
    return FIXTOOL_LOGFILE;
  }
  write_text(s.log_handle, "Start\n");
  return FIXTOOL_OK;
}

int fixtool_CloseLog(void) {
  State &s = state();
  if (s.log_handle >= 0) {
    write_text(s.log_handle, "Complete\n");
    ::close(s.log_handle);
  }
  s.log_handle = -1;
  s.log_path.clear();
  s.logging = false;
  fixtool_ClearDumpDir();
  return FIXTOOL_OK;
}

KQ_EXPORT void fixtool_OpenEncInfo(void) {
  static fdesc *encinfo = nullptr;
  // Once opened, the descriptor is kept for the process and later calls do nothing. After a
  // failure it stays null, so the next call tries again and repeats the messages.
  if (encinfo != nullptr) return;
  const char *home = getkqhome(1);
  const std::string path = std::string(home != nullptr ? home : "") + "/&ENCINFO&";
  auto *fd = static_cast<fdesc *>(KQcalloc(1, sizeof(fdesc)));
  auto *owned = static_cast<char *>(KQmalloc(path.size() + 1));
  std::memcpy(owned, path.c_str(), path.size() + 1);
  int status = 0;
  U_load_old_encinfo = 2;
  const int rc = DBopen(fd, owned, &status, DBO_KEEP_MANAGED);
  U_load_old_encinfo = 0;
  static const char kAdvice[] = "Check the data encryption set-up and try again.\n";
  if (rc != 1) {
    std::fputs("Cannot open &ENCINFO& file, skip checking encryption info in file header.\n", stdout);
    std::fputs(kAdvice, stdout);
    KQfree(owned);
    KQfree(fd);
    return;
  }
  if (fd->fd_encver < 1) {
    std::fputs("&ENCINFO& version does not match your Velmora installation.\n", stdout);
    std::fputs(kAdvice, stdout);
    DBclose(fd);
    KQfree(fd);
    return;
  }
  encinfo = fd;
}

} // extern "C"
