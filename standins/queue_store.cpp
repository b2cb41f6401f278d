// The stand-in libraries' queue files (queue_store.h).
#include "queue_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <algorithm>

namespace velmora::standin {

namespace {

// Each walk over a queue file checks this value before it relies on the record's length; with any
// other value there is no telling where the next record starts.
constexpr uint32_t kMagic = 0x3152515Au; // "ZQR1"
constexpr size_t kMaxName = 48;

// Written and read as raw memory, so the numbers are in the host's byte order. live is 1 from the
// put and 0 once taken. length counts the data alone, so the next record starts kHead + length
// bytes further on.
struct RecordHead {
  uint32_t magic;
  uint32_t live;
  uint32_t length;
};
// The struct is copied to the file as it is, so a change of size would shift the descriptor and
// data of records already stored.
static_assert(sizeof(RecordHead) == 12);
constexpr size_t kHead = sizeof(RecordHead) + sizeof(MsgDesc);

// An open queue file held under an exclusive lock.
class LockedFile {
public:
  // Waits until any other holder lets go. The file is created when missing, even for a depth
  // query. A second LockedFile on the same path in one process waits too, so one must not be
  // nested inside another.
  explicit LockedFile(const std::string &path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~LockedFile() {
    if (fd_ >= 0) ::close(fd_); // closing gives the lock back
  }
  LockedFile(const LockedFile &) = delete;
  LockedFile &operator=(const LockedFile &) = delete;
  int fd() const { return fd_; }

private:
  int fd_;
};

// pread may return fewer bytes than asked, hence the loop. End of file counts as failure, so true
// means all n bytes arrived.
bool read_at(int fd, void *buffer, size_t n, off_t at) {
  auto *p = static_cast<unsigned char *>(buffer);
  while (n > 0) {
    ssize_t got = ::pread(fd, p, n, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    at += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// On failure a first part may already be in the file; undoing that is left to the caller.
bool write_at(int fd, const void *buffer, size_t n, off_t at) {
  const auto *p = static_cast<const unsigned char *>(buffer);
  while (n > 0) {
    ssize_t put = ::pwrite(fd, p, n, at);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    at += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

} // namespace

// With no slash allowed and no leading dot, a name stays one plain entry in its folder and can't
// be "." or "..".
bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxName || name[0] == '.') return false;
  // unsigned char matters: isalnum is undefined for negative char values.
  for (unsigned char c : name)
    if (!(std::isalnum(c) || c == '.' || c == '_' || c == '%' || c == '-')) return false;
  return true;
}

// A name that fills its field has no NUL, so the search stops at width. "AB  " in a field of 4
// gives "AB", and a blank field gives an empty string.
std::string field_name(const char *field, size_t width) {
  size_t n = strnlen(field, width);
  while (n > 0 && field[n - 1] == ' ')
    --n;
  return std::string(field, n);
}

std::string manager_folder(const std::string &manager) {
  const char *root = std::getenv(ZQ_QUEUE_DIR_ENV);
  if (root == nullptr || *root == '\0' || !valid_name(manager)) return {};
  ::mkdir(root, 0700);
  std::string folder = std::string(root) + "/" + manager;
  // The result of making the root is ignored because a root that can't be used makes this call
  // fail as well. A folder that already exists is the normal case.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {};
  return folder;
}

std::string queue_path(const std::string &folder, const std::string &queue) {
  return folder + "/" + queue + ".q";
}

bool put_message(const std::string &path, const MsgDesc &md, std::span<const unsigned char> data) {
  LockedFile f(path);
  if (f.fd() < 0) return false;
  struct stat st{};
  if (::fstat(f.fd(), &st) != 0) return false;
  std::vector<unsigned char> record(kHead + data.size());
  const RecordHead head{kMagic, 1, static_cast<uint32_t>(data.size())};
  std::memcpy(record.data(), &head, sizeof head);
  std::memcpy(record.data() + sizeof head, &md, sizeof md);
  // An empty span may hold a null pointer, which memcpy must not get even for zero bytes.
  if (!data.empty()) std::memcpy(record.data() + kHead, data.data(), data.size());
  // The size was read under the lock, so no other put can append at the same offset.
  if (write_at(f.fd(), record.data(), record.size(), st.st_size)) return true;
  // A record cut short is not left behind.
  if (::ftruncate(f.fd(), st.st_size) != 0) return false;
  return false;
}

// Walks from the start of the file, so among matching messages the oldest put wins. match runs
// while the lock is held and must not use the same queue.
Take take_message(const std::string &path, const std::function<bool(const MsgDesc &)> &match, size_t room,
                  bool truncate, bool peek, Message &out, size_t &full_length) {
  full_length = 0;
  LockedFile f(path);
  if (f.fd() < 0) return Take::Failed;
  struct stat st{};
  if (::fstat(f.fd(), &st) != 0) return Take::Failed;
  off_t at = 0;
  bool other_live = false;
  while (at + static_cast<off_t>(kHead) <= st.st_size) {
    RecordHead head{};
    MsgDesc md{};
    if (!read_at(f.fd(), &head, sizeof head, at) || head.magic != kMagic ||
        !read_at(f.fd(), &md, sizeof md, at + static_cast<off_t>(sizeof head)))
      return Take::Failed;
    const off_t next = at + static_cast<off_t>(kHead + head.length);
    if (head.live == 1 && match(md)) {
      // Set before the outcome is decided, so that Peeked and TooLong can report the length too.
      full_length = head.length;
      out.md = md;
      if (peek) return Take::Peeked;
      if (head.length > room && !truncate) return Take::TooLong;
      // With 100 bytes stored, room 40 and truncate set, 40 bytes are returned, full_length is 100
      // and the other 60 are lost with the record.
      const size_t n = std::min<size_t>(head.length, room);
      out.data.assign(n, 0);
      if (n > 0 && !read_at(f.fd(), out.data.data(), n, at + static_cast<off_t>(kHead))) return Take::Failed;
      const uint32_t taken = 0;
      // Only the live flag is overwritten in place. It comes after the data has been read, so a
      // failed read leaves the message in the queue.
      if (!write_at(f.fd(), &taken, sizeof taken, at + static_cast<off_t>(offsetof(RecordHead, live))))
        return Take::Failed;
      // Emptied when nothing live is left before or after it.
      bool more = other_live;
      for (off_t scan = next; !more && scan + static_cast<off_t>(kHead) <= st.st_size;) {
        RecordHead h{};
        if (!read_at(f.fd(), &h, sizeof h, scan) || h.magic != kMagic) break;
        more = h.live == 1;
        scan += static_cast<off_t>(kHead + h.length);
      }
      // The message is already marked taken, so a failed truncation doesn't change the result; the
      // dead records stay and later walks step over them.
      if (!more && ::ftruncate(f.fd(), 0) != 0) return Take::Got;
      return Take::Got;
    }
    other_live = other_live || head.live == 1;
    at = next;
  }
  return Take::None;
}

// A file that can't be opened counts as 0, and a bad record ends the count with what was found
// before it.
int queue_depth(const std::string &path) {
  LockedFile f(path);
  if (f.fd() < 0) return 0;
  struct stat st{};
  if (::fstat(f.fd(), &st) != 0) return 0;
  int live = 0;
  for (off_t at = 0; at + static_cast<off_t>(kHead) <= st.st_size;) {
    RecordHead head{};
    if (!read_at(f.fd(), &head, sizeof head, at) || head.magic != kMagic) break;
    live += head.live == 1 ? 1 : 0;
    at += static_cast<off_t>(kHead + head.length);
  }
  return live;
}

void new_message_id(unsigned char (&id)[24]) {
  static std::atomic<uint32_t> counter{0};
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const uint32_t pid = static_cast<uint32_t>(::getpid());
  // Tells apart identifiers made by one process within the same clock reading; the process id does
  // so between processes.
  const uint32_t n = ++counter;
  const uint64_t ns = static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
  std::memcpy(id, "ZQM ", 4);
  std::memcpy(id + 4, &pid, 4);
  std::memcpy(id + 8, &ns, 8);
  std::memcpy(id + 16, &n, 4);
  std::memset(id + 20, 0, 4);
}

void stamp(MsgDesc &md) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm t{};
  gmtime_r(&now.tv_sec, &t);
  char text[80];
  std::snprintf(text, sizeof text, "%04d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  std::memcpy(md.PutDate, text, 8);
  // The last two digits are hundredths: 14:07:09 UTC with 250000000 ns gives "14070925". The
  // fields hold 8 characters without a NUL, so the text is built aside and copied.
  std::snprintf(text, sizeof text, "%02d%02d%02d%02d", t.tm_hour, t.tm_min, t.tm_sec,
                static_cast<int>(now.tv_nsec / 10000000));
  std::memcpy(md.PutTime, text, 8);
}

} // namespace velmora::standin
