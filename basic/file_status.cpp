// The STATUS statement (the status array of a file, DBstatus, or of a
// sequential file, SEQstatus) and the STATUS() function.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "file_statements.h"
#include "seq_internal.h"
#include "seq_statements.h"
#include "velmora/conv.h"
#include "velmora/errors.h"
#include "velmora/file_services.h"
#include "velmora/fileinfo.h"
#include "velmora/kqusers.h"
#include "velmora/nlsmap.h"
#include "velmora/nlstext.h"
#include "velmora/sqlinfo.h"

namespace velmora::basic {

namespace seq {

namespace {

constexpr int kSecondsPerHour = 3600, kSecondsPerMinute = 60;
// Offset that makes the day count come out as 1 on 1 January 1968 before leap days are added: 68 *
// 365 + 0 - 24819 = 1.
constexpr int kDaysPerYear = 365, kDayZero = 24819, kYearBase = 1900;

void time_and_date(int64_t t, std::string &time_text, std::string &date_text) {
  // A time of -1 is treated as 0, so both texts are still made, for the epoch in local time.
  if (t == -1) t = 0;
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  // Seconds since local midnight: 01:02:03 gives 3600 + 120 + 3 = 3723.
  time_text = std::to_string(tm.tm_hour * kSecondsPerHour + tm.tm_min * kSecondsPerMinute + tm.tm_sec);
  const int64_t day = static_cast<int64_t>(tm.tm_year) * kDaysPerYear + leapdays(tm.tm_year + kYearBase) + tm.tm_yday - kDayZero;
  date_text = std::to_string(day);
}

} // namespace

// Writes fixed positions up to f[29], so the caller must size f to at least 30 elements first;
// DBstatus passes 33. Positions it doesn't set stay as the caller left them.
void stat_fields(const kq_stat_rec &st, const char *path, std::vector<std::string> &f) {
  f[4] = std::to_string(st.st_mode);
  f[5] = std::to_string(st.st_size);
  f[6] = std::to_string(st.st_nlink);
  const int owner = kq_get_file_owner(path);
  f[7] = std::to_string(owner);
  f[8] = "0";
  f[9] = std::to_string(st.st_ino);
  f[10] = std::to_string(st.st_dev);
  f[11] = std::to_string(st.st_rdev);
  time_and_date(st.st_atime_s, f[12], f[13]);
  time_and_date(st.st_mtime_s, f[14], f[15]);
  time_and_date(st.st_ctime_s, f[16], f[17]);
  // A negative owner still appears as a number in f[7], but no name is looked up and f[29] stays
  // empty.
  if (owner >= 0) {
    const kq_passwd *pw = velmora::getpwuid(owner);
    if (pw != nullptr && pw->pw_name != nullptr) f[29] = pw->pw_name;
  }
}

// Trailing empty fields are dropped, while empty ones in the middle keep their mark so later
// fields hold their positions: {"a", "", "b", ""} becomes a, FE, FE, b. The caller owns the
// returned memory.
STR join_fields(const std::vector<std::string> &f) {
  std::string out;
  std::size_t last = f.size();
  while (last > 0 && f[last - 1].empty())
    --last;
  for (std::size_t i = 0; i < last; ++i) {
    if (i) out += '\xFE';
    out += f[i];
  }
  // The extra byte keeps the request above zero for an empty result. No terminator is written, so
  // readers must use the length.
  STR s{static_cast<int32_t>(out.size()), static_cast<unsigned char *>(KQmalloc(out.size() + 1))};
  if (!out.empty()) std::memcpy(s.data, out.data(), out.size());
  return s;
}

} // namespace seq

namespace {

// One more than the highest index DBstatus fills, f[32].
constexpr int kFields = 33;
constexpr std::size_t kDynamicSuffix = 8;
constexpr uint32_t kMagicMask = 0xFFFFFFFFu;

// Empty elements keep their place between marks, so lists built side by side can be matched by
// position.
std::string value_list(const std::vector<std::string> &v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += '\xFD';
    out += v[i];
  }
  return out;
}

} // namespace

// filestatus (69): the file or sequential file; the status array.
void op_filestatus() {
  // The operands must be fetched in this order: the file first, then the variable that receives
  // the array.
  vdesc *file_v = fetch_slot();
  vdesc *target = fetch_slot();
  int error = 1;
  STR r{0, nullptr};
  if (file_v->type == VD_FILE && file_v->w0.obj != nullptr) {
    r = DBstatus(static_cast<fdesc *>(file_v->w0.obj), &error);
  } else if (file_v->type == VD_SEQFILE && file_v->w0.obj != nullptr) {
    r = SEQstatus(static_cast<seqdesc *>(file_v->w0.obj), &error);
  } else {
    // A wrong type or a null handle leaves through here, before R.cond or the target is touched.
    fatal(KQMSG_BAD_TYPE);
    return;
  }
  R.cond = error == 0 ? 1 : 0;
  if (error == 0) {
    store_text(target, r, true);
  } else {
    KQfree(r.data);
    store_empty(target);
  }
}

// kqstat (199): STATUS().
void op_kqstat() {
  vdesc *target = fetch_slot();
  // The old value has to be released while its type and contents are still intact, so this
  // precedes the assignments.
  rel_var(target);
  target->type = VD_INTEGER;
  target->w0.ival = STATUS;
  target->imark = 1;
}

} // namespace velmora::basic

using namespace velmora::basic;

// The error flag starts at 1 and is cleared only just before the full result is returned, so every
// early return reports failure with a null STR. On success the caller owns the text.
extern "C" KQ_EXPORT STR DBstatus(fdesc *fd, int *error) {
  *error = 1;
  if (fd == nullptr || !fd->fd_isopen) return STR{0, nullptr};
  if (MFcheck(&fd->fd_mf) != 0) {
    mwarning(KQMSG_HANDLE_NOT_READY);
    return STR{0, nullptr};
  }
  const char *path = fd->fd_mf.mf_path != nullptr ? fd->fd_mf.mf_path : "";
  kq_stat_rec st{};
  if (kq_stat(path, &st) != 0) return STR{0, nullptr};
  const bool dynamic = fd->fd_type == FT_DYNAMIC;
  const bool directory = fd->fd_type == FT_DIRECTORY || fd->fd_type == FT_DIRECTORY_OS;
  std::string folder(path);
  if (dynamic) {
    // A dynamic file's path loses its last 8 characters to give the folder: 20 characters become
    // 12, and 8 or fewer become an empty string.
    folder.resize(folder.size() > kDynamicSuffix ? folder.size() - kDynamicSuffix : 0);
    uint32_t inode = 0, device = 0;
    if (nt_inode(folder.c_str(), &inode, &device) != 0 || inode == 0) return STR{0, nullptr};
    // Only inode and device are taken from the folder; size, mode and times remain those of the
    // path.
    st.st_ino = inode;
    st.st_dev = device;
  }
  std::vector<std::string> f(kFields);
  seq::stat_fields(st, path, f);
  f[19] = seq::os_to_internal(path);
  f[20] = std::to_string(fd->fd_type);
  if (!directory) {
    f[21] = std::to_string(fd->fd_modulus);
    f[22] = std::to_string(fd->fd_sep);
  }
  if (fd->fd_type == FT_PARTITIONED && fd->fd_nparts > 0 && fd->fd_parts != nullptr) {
    std::vector<std::string> numbers, paths, texts;
    // Each part adds one element to all three lists, with an empty one where a handle or name is
    // null, so the nth values belong together.
    for (int i = 0; i < fd->fd_nparts; ++i) {
      const fdpart &p = fd->fd_parts[i];
      numbers.push_back(std::to_string(p.fp_partno));
      paths.push_back(p.fp_fd != nullptr ? seq::os_to_internal(p.fp_fd->fd_mf.mf_path) : "");
      texts.push_back(p.fp_name != nullptr ? p.fp_name : "");
    }
    f[23] = value_list(numbers);
    f[24] = value_list(paths);
    f[25] = value_list(texts);
  } else if (fd->fd_partno > 0) {
    f[23] = std::to_string(fd->fd_partno);
  }
  char *absolute = abspath(dynamic ? folder.c_str() : path, nullptr);
  // If no absolute path can be made, the path as opened is reported instead.
  f[26] = seq::os_to_internal(absolute != nullptr ? absolute : path);
  KQfree(absolute);
  if (const sqlfinfo *sql = fd->fd_sqlinfo) {
    // The session's rights on the table: 1 write, 2 read, 4 delete.
    f[27] = std::to_string(sql->si_access & (SQLA_WRITE | SQLA_READ | SQLA_DELETE));
  }
  f[28] = fd->fd_sqlinfo != nullptr ? "1" : "0";
  char magic[16];
  std::snprintf(magic, sizeof magic, "%x", fd->fd_magic & kMagicMask);
  f[30] = magic;
  f[31] = std::to_string(fd->fd_layout);
  f[32] = std::to_string(fd->fd_maxkey);
  *error = 0;
  // The last field is always set, so nothing is trimmed here and the array has all 33 fields.
  return seq::join_fields(f);
}
