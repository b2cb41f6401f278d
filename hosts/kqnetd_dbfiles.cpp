// kqnetd's database-file codes through this host's own file layer. A
// connection's process joins the engine at its first database-file request
// (as a session's start-up does for the file layer and the lock manager)
// and leaves it when the connection ends, closing the files left open.
//
// Remote file numbers index the connection's table of open descriptors
// from 1; a dynamic file's OVER.30 part gets a number of its own that
// names the same descriptor. A re-open is an open: the client takes the
// new number. Secondary indexes are not described to clients (field 12 is
// 0), and the program word and text are 0 and empty.
#include "kqnetd_dbfiles.h"
#include "kqnetd_access.h"
#include "kqnetd_remote.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/dbscan.h"
#include "velmora/dbwrite.h"
#include "velmora/dirfile.h"
#include "velmora/encryption.h"
#include "velmora/errlayer.h"
#include "velmora/errors.h"
#include "velmora/fdesc.h"
#include "velmora/file_services.h"
#include "velmora/fileheader.h"
#include "velmora/fileinfo.h"
#include "velmora/kqstr.h"
#include "velmora/partfile.h"
#include "velmora/service.h"
#include "velmora/session.h"

namespace kqnetd {
namespace {

// Below this revision 64-bit values travel as plain ints; from it on they travel as decimal text.
// The next two thresholds are later, so a client of 0x9531 gets fd_partinfo as text too but not
// yet the extra last field of the open reply.
constexpr int32_t kWideOffsets = 0x9521;
constexpr int32_t kThirdValueText = 0x9531;
constexpr int32_t kSizeLimitField = 0x9532;
constexpr int kInfo30Items = 9;
// The one item of fd_t30info that a request of code 53 may change; the other items are only read.
constexpr int kScansItem = 8;

// One entry of the table of remote file numbers. A null fd marks a free number that the next open
// may take.
struct OpenFile {
  fdesc *fd = nullptr;
  bool alias = false; // a dynamic file's OVER.30 number: the same descriptor
};

// The state of this process's one connection to the engine. tried is kept apart from ready so that
// a failed join is remembered and not attempted again with each request.
struct Engine {
  bool tried = false;
  bool ready = false;
  std::vector<OpenFile> files{OpenFile{}}; // number 0 is never given
};

// Shared by every function here. The descriptors in its table belong to it and are freed by
// close_number.
Engine g_engine;

// Joins the engine once; false when it cannot be joined.
bool engine_ready() {
  // Later calls return the first outcome. This also holds after end_dbfiles has cleared ready: the
  // engine is not joined a second time.
  if (g_engine.tried) return g_engine.ready;
  g_engine.tried = true;
  Warnmode = 1; // warnings record their number; the server writes no screen
  // The order matters: shminit runs only once velmora_attach has answered 1.
  g_engine.ready = velmora_attach() == 1 && shminit(1) == 0;
  return g_engine.ready;
}

// Appends an int to the reply. The client reads values by position, so the order of these calls is
// the layout.
void add_int(Values *out, int32_t v) {
  Value x;
  x.i = v;
  out->push_back(x);
}

// Appends counted bytes; an empty string still takes its place in the layout.
void add_bytes(Values *out, std::string b) {
  Value x;
  x.bytes = true;
  x.b = std::move(b);
  out->push_back(x);
}

// The text form keeps all 64 bits, the int form only the low 32: 4294967301 goes out as the text
// "4294967301" or as the int 5.
void add_wide(Values *out, int64_t v, bool text) {
  if (text)
    add_bytes(out, std::to_string(v));
  else
    add_int(out, static_cast<int32_t>(v));
}

// Copies an engine string and frees it, so the caller must own s and not use it afterwards. The
// shared data of nulstr is not freed; a string of length 0 with memory of its own is.
std::string take(STR s) {
  std::string r;
  if (s.data != nullptr && s.length > 0) r.assign(reinterpret_cast<const char *>(s.data), static_cast<size_t>(s.length));
  if (s.data != nullptr && s.data != nulstr.data) KQfree(s.data);
  return r;
}

// A value of another type counts as 0, which as a file number names no file.
int32_t int_arg(const kqrpc_arg &a) {
  return a.type == KQRPC_INTEGER ? a.value.i : 0;
}

// A value that is not a block, or is a null or empty one, gives an empty string. The bytes are
// copied, so the result does not depend on the request's memory.
std::string bytes_arg(const kqrpc_arg &a) {
  if (a.type != KQRPC_BLOCK || a.value.block.data == nullptr || a.value.block.count <= 0) return {};
  return std::string(reinterpret_cast<const char *>(a.value.block.data), static_cast<size_t>(a.value.block.count));
}

// A counted string over a text (valid while the text lives).
STR as_str(std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(s.data())};
}

// Null for 0, for negative numbers, for numbers past the table's end and for numbers already
// closed, so callers need only the one test.
fdesc *file_of(int32_t number) {
  if (number <= 0 || static_cast<size_t>(number) >= g_engine.files.size()) return nullptr;
  return g_engine.files[static_cast<size_t>(number)].fd;
}

// Gives the lowest free number, starting at 1, and extends the table only when none is free. With
// 1 and 3 in use the next open gets 2.
int32_t give_number(fdesc *fd, bool alias) {
  for (size_t i = 1; i < g_engine.files.size(); ++i)
    if (g_engine.files[i].fd == nullptr) {
      g_engine.files[i] = OpenFile{fd, alias};
      return static_cast<int32_t>(i);
    }
  g_engine.files.push_back(OpenFile{fd, alias});
  return static_cast<int32_t>(g_engine.files.size() - 1);
}

// Closes the file under a number and frees its descriptor; a number that names no file is passed
// over. The descriptor is freed even when DBclose ends in a fatal error.
void close_number(int32_t number) {
  fdesc *fd = file_of(number);
  if (fd == nullptr) return;
  // Each entry naming the descriptor is cleared before it is freed, so a dynamic file's second
  // number does not go on pointing at freed memory.
  for (OpenFile &f : g_engine.files)
    if (f.fd == fd) f = OpenFile{};
  try {
    velmora::ErrorLayer level(LAYER_COMMAND);
    DBclose(fd);
  } catch (...) {
  }
  KQfree(fd);
}

// The engine's answer to a failed operation: errno, else the last message.
int32_t failure_word() {
  // Means something only if errno was set to 0 before the operation, as open_file does. The result
  // is never 0, so a failure cannot look like success.
  if (errno != 0) return errno;
  const int m = last_msgno();
  return m > 0 ? m : EIO;
}

// The open reply (22 fields, 23 from revision 0x9532).
void open_reply(Values *out, int32_t revision, int result, int status, int32_t number, int32_t word, const fdesc *fd,
                int32_t over_number) {
  const bool wide = revision >= kWideOffsets;
  // A failed open is answered from this zeroed descriptor, so its reply has as many fields as a
  // successful one.
  fdesc none{};
  if (fd == nullptr) fd = &none;
  add_int(out, result);
  add_int(out, status);
  add_int(out, number);
  add_int(out, word);
  add_wide(out, fd->fd_modulus, wide);
  add_int(out, fd->fd_sep);
  add_int(out, fd->fd_type);
  add_int(out, fd->fd_grpsize);
  add_wide(out, fd->fd_freechain, wide);
  add_wide(out, fd->fd_datastart, wide);
  add_int(out, static_cast<int32_t>(fd->fd_idxflags));
  add_int(out, 0); // no index entries
  add_int(out, over_number);
  add_int(out, fd->fd_mf.mf_mode);
  // Only a descriptor with an OVER.30 part has fd_over; for the others the mode is sent as 0.
  add_int(out, fd->fd_over != nullptr ? fd->fd_over->mf_mode : 0);
  add_int(out, 0); // no SQL privileges sent
  add_bytes(out, {});
  // This field turns to text at a later revision than the other wide ones: a client of 0x9521 gets
  // fd_modulus as text but this as an int.
  add_wide(out, fd->fd_partinfo, revision >= kThirdValueText);
  add_int(out, 0);
  add_int(out, 0);
  add_bytes(out, {});
  add_int(out, static_cast<int32_t>(fd->fd_magic));
  if (revision >= kSizeLimitField) add_int(out, fd->fd_maxkey);
}

// Opens a file for code 20. The sent path first goes through local_path, and an empty answer is
// reported as EACCES without calling the engine. The descriptor and the path copy are allocated
// here and freed here when the open fails; after a success the descriptor belongs to the number
// table.
void open_file(const kqrpc_arg *a, int32_t revision, std::string (*local_path)(const std::string &), Values *out) {
  const std::string path = local_path(bytes_arg(a[1]));
  if (path.empty()) {
    open_reply(out, revision, 0, 0, 0, EACCES, nullptr, 0);
    return;
  }
  auto *fd = static_cast<fdesc *>(KQcalloc(1, sizeof(fdesc)));
  auto *p = static_cast<char *>(KQmalloc(path.size() + 1));
  std::memcpy(p, path.c_str(), path.size() + 1);
  int status = 0, result = 0;
  // Cleared only after local_path has run, since that leaves errno set when part of the path does
  // not exist, and failure_word would report the old value.
  errno = 0;
  try {
    velmora::ErrorLayer level(LAYER_COMMAND);
    // A client never opens an SQL table without its table information.
    result = DBopen(fd, p, &status, int_arg(a[0]) & ~DBO_SQL_ANYWAY);
  } catch (...) {
    result = 0;
  }
  if (result == 0) {
    KQfree(p);
    KQfree(fd);
    open_reply(out, revision, 0, status, 0, failure_word(), nullptr, 0);
    return;
  }
  const int32_t number = give_number(fd, false);
  // A dynamic file takes two numbers for one descriptor, 1 and 2 in an empty table. For other
  // types the client gets 0 as the second number.
  const int32_t over = fd->fd_type == FT_DYNAMIC ? give_number(fd, true) : 0;
  open_reply(out, revision, result, status, number, 0, fd, over);
}

// Runs body inside an error level of its own: false when the engine gave
// a fatal error.
template <class Body> bool guarded(Body body) {
  try {
    // The level lasts as long as this block and ends on both ways out. What body assigned before
    // an error stays assigned, so callers preset their results to the failure values.
    velmora::ErrorLayer level(LAYER_COMMAND);
    body();
    return true;
  } catch (...) {
    return false;
  }
}

} // namespace

bool answer_dbfile(const kqrpc_arg *a, int count, int32_t revision, std::string (*local_path)(const std::string &),
                   Values *out) {
  // The code is the last value of a request, so count must be at least 1. The values before it are
  // found by their fixed places for each code.
  const int32_t code = int_arg(a[count - 1]);
  // Codes not served here are turned away before the engine is touched, so such a request does not
  // make the process join it.
  switch (code) {
  case 20: case 22: case 24: case 26: case 28: case 30: case 33:
  case 49: case 53: case 59: case 64: case 84: case 86: case 88: case 90:
    break;
  default:
    return false;
  }
  if (!engine_ready()) {
    // Every layout starts with an int the client reads as a failure.
    if (code == 20) {
      open_reply(out, revision, 0, 0, 0, ENOSYS, nullptr, 0);
    } else {
      // The codes other than 20 share this short failure: the error word, then -1.
      add_int(out, ENOSYS);
      add_int(out, -1);
    }
    return true;
  }
  errno = 0;
  switch (code) {
  case 20:
    open_file(a, revision, local_path, out);
    return true;
  case 22:
    // A number that is not open is closed without complaint and gets the same 0.
    close_number(int_arg(a[0]));
    add_int(out, 0); // the message word, most significant byte first
    return true;
  // Here the file number is the second value and the first is passed on to DBclrfl. The result
  // stays -1 when the number is unknown or the engine gave a fatal error; only the unknown number
  // also gets EBADF.
  case 24: {
    fdesc *fd = file_of(int_arg(a[1]));
    int result = -1;
    if (fd != nullptr) guarded([&] { result = DBclrfl(fd, int_arg(a[0])); });
    add_int(out, result);
    add_int(out, fd == nullptr ? EBADF : 0);
    return true;
  }
  case 26: {
    fdesc *fd = file_of(int_arg(a[0]));
    // Kept in a local because as_str only points into it; the text must live until the engine call
    // returns.
    std::string id = bytes_arg(a[1]);
    int result = -1;
    if (fd != nullptr) guarded([&] { result = DBdelete(fd, as_str(id), 0); });
    add_int(out, result);
    add_int(out, fd == nullptr ? EBADF : 0);
    return true;
  }
  case 28: {
    fdesc *fd = file_of(int_arg(a[0]));
    std::string id = bytes_arg(a[1]);
    int status = 1;
    // Only the status is wanted; take is there to free the string DBprobe returns.
    if (fd != nullptr) guarded([&] { take(DBprobe(fd, as_str(id), &status)); });
    add_int(out, 0);
    add_int(out, fd == nullptr ? EBADF : status);
    return true;
  }
  case 30: {
    fdesc *fd = file_of(int_arg(a[0]));
    std::string id = bytes_arg(a[1]);
    int status = 1;
    std::string record;
    int keep = 0;
    // A request of four values carries a value for CPtype1 just before the code; one of three
    // leaves the engine's own in force.
    if (count == 4 && CPtype1 != nullptr) {
      keep = *CPtype1;
      *CPtype1 = int_arg(a[2]);
    }
    if (fd != nullptr) guarded([&] { record = take(DBread(fd, as_str(id), &status)); });
    // guarded returns even after a fatal error, so the earlier value is put back either way and
    // the next request does not inherit this client's.
    if (count == 4 && CPtype1 != nullptr) *CPtype1 = keep;
    add_int(out, status);
    add_int(out, fd == nullptr ? EBADF : 0);
    add_bytes(out, record);
    return true;
  }
  case 33: {
    fdesc *fd = file_of(int_arg(a[0]));
    std::string id = bytes_arg(a[2]), record = bytes_arg(a[3]);
    int status = 0, result = -1;
    int keep = 0;
    // As for code 30, with the optional value in fifth place: six values with it, five without.
    if (count == 6 && CPtype1 != nullptr) {
      keep = *CPtype1;
      *CPtype1 = int_arg(a[4]);
    }
    if (fd != nullptr) guarded([&] { result = DBwrite(fd, as_str(id), as_str(record), int_arg(a[1]), &status); });
    if (count == 6 && CPtype1 != nullptr) *CPtype1 = keep;
    add_int(out, status);
    add_int(out, result);
    add_int(out, fd == nullptr ? EBADF : 0);
    return true;
  }
  case 49: {
    fdesc *fd = file_of(int_arg(a[0]));
    int error = 0;
    std::string data;
    if (fd != nullptr) guarded([&] { data = take(DBstatus(fd, &error)); });
    add_int(out, error);
    add_int(out, fd == nullptr ? EBADF : 0);
    add_bytes(out, data);
    return true;
  }
  case 53: {
    fdesc *fd = file_of(int_arg(a[0]));
    const bool text = revision >= kWideOffsets;
    add_int(out, fd == nullptr || fd->fd_t30info == nullptr ? EBADF : 0);
    // A nonzero second value is added to the scans item before the items are sent; with 0 the
    // request only reads them.
    if (fd != nullptr && fd->fd_t30info != nullptr && int_arg(a[1]) != 0) {
      int64_t scans = get_t30info(fd, fd->fd_t30info, kScansItem, nullptr) + int_arg(a[1]);
      // The sum is held at 0 or above: a count of 3 changed by -5 is stored as 0, not as a huge
      // unsigned number.
      if (scans < 0) scans = 0;
      // set_t30info takes the 64-bit count as two halves, the low 32 bits first.
      set_t30info(fd, fd->fd_t30info, kScansItem, static_cast<uint32_t>(scans),
                  static_cast<uint32_t>(static_cast<uint64_t>(scans) >> 32));
    }
    // All nine items are sent even when there is nothing to read, then as zeros after the EBADF
    // word, so the layout keeps its length.
    for (int item = 1; item <= kInfo30Items; ++item) {
      const int64_t v = fd != nullptr && fd->fd_t30info != nullptr ? get_t30info(fd, fd->fd_t30info, item, nullptr) : 0;
      add_wide(out, v, text);
    }
    return true;
  }
  case 59: {
    fdesc *fd = file_of(int_arg(a[0]));
    add_int(out, fd == nullptr ? EBADF : 0);
    // Sends FD_NSTATS counters in each case, as zeros for an unknown number or a file without
    // fd_stats.
    for (int i = 0; i < FD_NSTATS; ++i)
      add_int(out, fd != nullptr && fd->fd_stats != nullptr ? static_cast<int32_t>(fd->fd_stats->fs_count[i]) : 0);
    return true;
  }
  case 64: {
    fdesc *fd = file_of(int_arg(a[0]));
    std::string value;
    // An unknown number or a fatal error shows only as an empty value; this layout has no word for
    // either.
    if (fd != nullptr) guarded([&] { value = take(DBfinfo(fd, int_arg(a[1]))); });
    add_int(out, 0);
    add_bytes(out, value);
    return true;
  }
  case 90: {
    fdesc *fd = file_of(int_arg(a[0]));
    add_int(out, 0);
    add_bytes(out, fd != nullptr ? take(get_encstr(fd)) : std::string());
    return true;
  }
  case 84: {
    const std::string key = bytes_arg(a[1]), password = bytes_arg(a[2]);
    int result = -1;
    guarded([&] {
      // A nonzero first value activates the key, 0 deactivates it. Both texts are passed as C
      // strings and so end at their first zero byte.
      result = int_arg(a[0]) != 0 ? ENC_activate_key(key.c_str(), password.c_str())
                                  : ENC_deactivate_key(key.c_str(), password.c_str());
    });
    add_int(out, 0);
    add_int(out, result);
    return true;
  }
  default: // 86 and 88: this server decrypts nothing for its clients
    add_int(out, 0);
    add_int(out, 0);
    return true;
  }
}

bool engine_joined() {
  return engine_ready();
}

// Collects field 11 of each record of KQ.ACCOUNT; local_path uses the result, through
// load_folders, as folders that may be served. Calling it joins the engine. Without a home folder,
// the engine or the file, the list is empty.
std::vector<std::string> registered_account_folders() {
  constexpr int kAccountFolderField = 11;
  std::vector<std::string> out;
  const char *home = getkqhome(1);
  if (home == nullptr || *home == '\0' || !engine_ready()) return out;
  const std::string path = std::string(home) + "/KQ.ACCOUNT";
  if (::access(path.c_str(), F_OK) != 0) return out;
  auto *p = static_cast<char *>(KQmalloc(path.size() + 1));
  std::memcpy(p, path.c_str(), path.size() + 1);
  // This descriptor stays outside the number table, so no client can name it, and it must be
  // closed before the function returns.
  fdesc fd{};
  int status = 0;
  bool opened = false;
  guarded([&] { opened = DBopen(&fd, p, &status, 0) == 1; });
  if (!opened) {
    KQfree(p);
    return out;
  }
  guarded([&] {
    DBscanhandle h{};
    STR id{0, nullptr}, record{0, nullptr};
    // The second argument of DBscan drives the scan: 1 starts it, 0 goes on to the next record,
    // and -1 after the loop ends it. Any answer but DBGS_RECORD stops the loop.
    for (int r = DBscan(&fd, 1, &id, &record, 0, 0, nullptr, &h); r == DBGS_RECORD;
         r = DBscan(&fd, 0, &id, &record, 0, 0, nullptr, &h)) {
      std::string folder;
      int field = 1;
      // Fields are parted by AM and counted from 1, so the folder is what follows the tenth mark.
      // The eleventh mark raises field to 12 and ends the loop; a record with fewer than ten marks
      // gives no folder.
      for (int32_t i = 0; i < record.length && field <= kAccountFolderField; ++i) {
        if (record.data[i] == AM)
          ++field;
        else if (field == kAccountFolderField)
          folder += static_cast<char>(record.data[i]);
      }
      if (!folder.empty()) out.push_back(folder);
    }
    DBscan(&fd, -1, &id, &record, 0, 0, nullptr, &h);
  });
  // Runs in a level of its own, so the file is closed and the folders found so far are returned
  // even if the scan broke off.
  guarded([&] { DBclose(&fd); });
  return out;
}

// The descriptor still belongs to the number table: a caller may use it only until that number is
// closed.
fdesc *file_of_number(int32_t number) {
  return file_of(number);
}

// The order matters. end_remote goes first because its scans and latches refer to open
// descriptors; then the files are closed, and the engine is left last because closing needs it. A
// second call, or one without a joined engine, does nothing.
void end_dbfiles() {
  if (!g_engine.ready) return;
  end_remote();
  // Second numbers are skipped because closing the first number clears them as well.
  for (size_t i = 1; i < g_engine.files.size(); ++i)
    if (g_engine.files[i].fd != nullptr && !g_engine.files[i].alias) close_number(static_cast<int32_t>(i));
  velmora_detach();
  g_engine.ready = false;
}

} // namespace kqnetd
