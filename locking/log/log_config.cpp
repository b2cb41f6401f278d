// The log configuration: the dictionary "D_KQ_LOGS" of the home directory
// (log directory, raw-device directory, next log number, archive and
// checkpoint switches) and the data file "KQ_LOGS" (one status record per
// log file). Every routine opens the file for itself and closes it again;
// closing releases the record locks the routine took.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/conv.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/errors.h"
#include "velmora/fdesc.h"
#include "velmora/fileheader.h"
#include "velmora/lglog.h"
#include "velmora/mainseg.h"
#include "velmora/service.h"
#include "velmora/output_buffer.h"

#include "log_config_internal.h"

namespace {

using namespace velmora::lgcfg;

// Reads or writes field 2 of a directory record ("LOGS.DIR", "LOGS.RAWDIR").
STR dir_record(const char *id, STR value, int read, int *status, bool missing_is_two) {
  // The file is opened here and closed by the destructor on each return. If it cannot be opened,
  // the caller's own value comes back, even for a read, so a caller that passed a null STR gets
  // null data.
  ConfigFile dict(kDictName);
  if (!dict.ok()) {
    LG_error(KQMSG_LOG_CONFIG_OPEN, 0);
    *status = 1;
    return value;
  }
  Record r;
  if (read) {
    // A read takes no lock. The write path below passes true, which keeps the id locked from its
    // read to its write.
    if (!dict.read(id, &r, false)) {
      // For the raw directory an unreadable record is an ordinary outcome, status 2 with no
      // message. For the log directory it is an error, status 1 with a message.
      if (missing_is_two) {
        *status = 2;
      } else {
        LG_error(KQMSG_LOG_CONFIG_READ, msg_arg(id));
        *status = 1;
      }
      return new_str("");
    }
    // An empty field gives status 1 for the log directory but 0 for the raw directory, so callers
    // of the latter must test the length as well.
    const std::string v = r.field(2);
    *status = missing_is_two ? 0 : (v.empty() ? 1 : 0);
    return new_str(v);
  }
  // A missing record is started with "X" in field 1. An existing one keeps its other fields, since
  // only field 2 is replaced.
  if (!dict.read(id, &r, true)) r.set(1, "X");
  r.set(2, text_of(value));
  if (!dict.write(id, r)) {
    LG_error(KQMSG_LOG_CONFIG_WRITE, msg_arg(id));
    *status = 1;
    return value;
  }
  dict.commit();
  *status = 0;
  return value;
}

// Only the first four characters count: "TRUE" and "TRUE1" are on, while "true", "TRU" and an
// empty field are off.
bool switch_on(const std::string &v) {
  return v.compare(0, 4, "TRUE") == 0;
}

// A file named by a counted path, open for the life of the object.
class PathFile {
public:
  PathFile(STR path, int mode) {
    // DBopen gets its path in KQmalloc memory. It is freed here only when the open fails; after a
    // successful open it must stay allocated.
    const std::string p = text_of(path);
    char *owned = static_cast<char *>(KQmalloc(p.size() + 1));
    std::memcpy(owned, p.c_str(), p.size() + 1);
    int status = 0;
    open_ = DBopen(&fd_, owned, &status, mode) != 0;
    if (!open_) KQfree(owned);
  }
  ~PathFile() {
    if (open_) DBclose(&fd_);
  }
  // A copy would close the same file a second time in its destructor.
  PathFile(const PathFile &) = delete;
  PathFile &operator=(const PathFile &) = delete;
  bool ok() const { return open_; }
  fdesc *fd() { return &fd_; }

private:
  fdesc fd_{};
  bool open_ = false;
};

constexpr int kTlflagsOpenMode = 17;

} // namespace

extern "C" {

KQ_EXPORT STR LG_log_dir_path(STR value, int read, int *status) {
  return dir_record(kLogsDir, value, read, status, false);
}

// Status 2 means that no record could be read; LG_stat accepts it as "no raw device" and goes on
// with log files.
KQ_EXPORT STR LG_log_dir_rawpath(STR value, int read, int *status) {
  return dir_record(kLogsRawDir, value, read, status, true);
}

// Directory "/db/logs" and number 12 give "/db/logs/lg12". The caller frees the result with
// KQfree; it is null whenever *status is not 0.
char *LG_log_path(int32_t number, int *status) {
  const STR dir = LG_log_dir_path(STR{0, nullptr}, 1, status);
  const std::string d = text_of(dir);
  // Freed before the status test, so that the failing return releases it too; d already holds a
  // copy.
  KQfree(dir.data);
  if (*status != 0) return nullptr;
  const std::string path = d + "/lg" + std::to_string(number);
  char *out = static_cast<char *>(KQmalloc(path.size() + 1));
  std::memcpy(out, path.c_str(), path.size() + 1);
  return out;
}

// Null comes back both for a missing record (status 2) and for an empty field (status 0). LG_open
// goes by the null alone and then looks for log files.
char *LG_rawlog_path(int *status) {
  const STR raw = LG_log_dir_rawpath(STR{0, nullptr}, 1, status);
  const std::string r = text_of(raw);
  KQfree(raw.data);
  if (*status != 0 || r.empty()) return nullptr;
  char *out = static_cast<char *>(KQmalloc(r.size() + 1));
  std::memcpy(out, r.c_str(), r.size() + 1);
  return out;
}

// Hands out a number and stores its successor: with "7" in field 2 it returns 7 and leaves "8".
// The locking read keeps two processes from drawing the same number.
KQ_EXPORT int LG_get_log_next(void) {
  ConfigFile dict(kDictName);
  if (!dict.ok()) {
    LG_error(KQMSG_LOG_CONFIG_OPEN, 0);
    return -1;
  }
  Record r;
  if (!dict.read(kLogNext, &r, true)) {
    LG_error(KQMSG_LOG_CONFIG_READ, msg_arg(kLogNext));
    return -1;
  }
  // An empty field counts as 0, so the call returns 0 and stores "1".
  const int n = std::atoi(r.field(2).c_str());
  r.set(2, std::to_string(n + 1));
  if (!dict.write(kLogNext, r)) {
    LG_error(KQMSG_LOG_CONFIG_WRITE, msg_arg(kLogNext));
    return -1;
  }
  dict.commit();
  return n;
}

// Gives the number last handed out, one less than the stored one: "8" gives 7. With an empty field
// *number stays untouched although 0 is returned, so the caller must preset it.
int LG_read_lognext(int32_t *number) {
  ConfigFile dict(kDictName);
  Record r;
  if (!dict.ok() || !dict.read(kLogNext, &r, false)) return -1;
  const std::string v = r.field(2);
  if (!v.empty()) *number = std::atoi(v.c_str()) - 1;
  return 0;
}

KQ_EXPORT int LG_next_log(int kind, int32_t *number) {
  lg_filelist_entry *list = nullptr;
  if (LG_stat(&list) != 0) return -1;
  int rc = -1;
  // The list ends at an entry whose number and flags are both 0; either one alone does not end it.
  for (const lg_filelist_entry *e = list; e->number != 0 || e->flags != 0; ++e) {
    const uint32_t f = e->flags;
    // Kinds 0, 1 and 8 need the flags to be exactly that value, while kind 6 needs just one of
    // bits 2 and 4. Flags 3 therefore match kind 6 but not kind 1. Another kind matches nothing
    // and gives -1.
    const bool match = (kind == 0 && f == 0) || (kind == 1 && f == 1) || (kind == 6 && (f & 0x6) != 0) ||
                       (kind == 8 && f == 8);
    if (match) {
      *number = e->number;
      rc = 0;
      break;
    }
  }
  LG_free_filelist(list);
  return rc;
}

KQ_EXPORT int LG_update_kqlogs(int32_t number, const char *letter) {
  ConfigFile data(kDataName);
  if (!data.ok()) {
    LG_error(KQMSG_LOG_STATUS_OPEN, 0);
    LG_error(KQMSG_LOG_STATUS_CHANGE, msg_arg(letter));
    return -1;
  }
  const std::string id = std::to_string(number);
  Record r;
  if (!data.read(id, &r, true)) {
    // A missing status record is accepted only while the logs go to tape; it is then built from an
    // empty record.
    lg_control *cb = velmora::lg::control();
    if (cb == nullptr || (velmora::lg::ld(cb->flags) & LG_FLAG_TAPE) == 0) {
      LG_error(KQMSG_LOG_STATUS_MISSING, msg_arg(id.c_str()));
      LG_error(KQMSG_LOG_STATUS_CHANGE, msg_arg(letter));
      return -1;
    }
    r = Record();
  }
  std::string l = letter;
  // "S" turns into "F" when the stored status begins with "C". Otherwise field 6 and the times
  // stay as they are, and the record is written back unchanged.
  if (l == "S") {
    if (r.field(6).compare(0, 1, "C") == 0) l = "F";
  }
  if (l != "S") r.set(6, l);
  int32_t day = 0, seconds = 0;
  todaytime(&day, &seconds);
  // "C" stamps day and seconds into fields 1 and 2, and "A" clears them again. "N" and "F" stamp
  // fields 3 and 4, which "C" and "A" leave alone.
  if (l == "C") {
    r.set(1, std::to_string(day));
    r.set(2, std::to_string(seconds));
  } else if (l == "A") {
    r.set(1, "");
    r.set(2, "");
  } else if (l == "N" || l == "F") {
    r.set(3, std::to_string(day));
    r.set(4, std::to_string(seconds));
  }
  if (!data.write(id, r)) {
    LG_error(KQMSG_LOG_STATUS_WRITE, msg_arg(id.c_str()));
    LG_error(KQMSG_LOG_STATUS_CHANGE, msg_arg(letter));
    return -1;
  }
  data.commit();
  return 0;
}

KQ_EXPORT int LG_get_logging_attr(int *bits) {
  *bits = 0;
  ConfigFile dict(kDictName);
  Record archive, checkpoint;
  // Both records must be readable; otherwise *bits stays 0 and the result is -1.
  if (!dict.ok() || !dict.read(kArchive, &archive, false) || !dict.read(kCheckpoint, &checkpoint, false))
    return -1;
  const std::string on = archive.field(2);
  if (switch_on(on)) *bits |= 1;
  // Bit 4 reports a device list and needs only some text in the switch field, even "FALSE".
  // Archiving "TRUE" with devices and checkpoint "FALSE" gives 1 + 4 = 5.
  if (!on.empty() && !archive.field(3).empty()) *bits |= 4;
  if (switch_on(checkpoint.field(2))) *bits |= 2;
  return 0;
}

int LG_set_switches(int which, int on) {
  if (which != 0 && which != 1) return -1;
  ConfigFile dict(kDictName);
  if (!dict.ok()) {
    std::fputs("Unabled to open file KQ_LOG\n", velmora::error_output());
    return -1;
  }
  const char *id = which == 1 ? kArchive : kCheckpoint;
  Record r;
  // Reading first preserves the other fields, such as the device list in field 3 of the archive
  // record.
  if (!dict.read(id, &r, true)) r.set(1, "X");
  r.set(2, on ? "TRUE" : "FALSE");
  if (!dict.write(id, r)) {
    std::fputs(which == 1 ? "Error on writing LG_ARCHIVE record\n"
                          : "Error on writing LG_CHECKPOINT record\n",
               velmora::error_output());
    return -1;
  }
  dict.commit();
  return 0;
}

// A read returns new memory, but a write returns the caller's own list, also when the write
// failed. The caller must not take that result for a second copy.
KQ_EXPORT STR LG_archive_devices(STR list, int write) {
  ConfigFile dict(kDictName);
  if (!dict.ok()) return write ? list : new_str("");
  Record r;
  if (dict.read(kArchive, &r, true)) {
    if (!write) return new_str(r.field(3));
    r.set(3, text_of(list));
    if (!dict.write(kArchive, r)) warning(KQMSG_RECORD_NOT_WRITTEN, kArchive, kDataName);
    return list;
  }
  // Without a record there are no devices to report. A write creates the record with the switch
  // on, whereas an existing record keeps the switch it has.
  if (!write) return new_str("");
  r.set(1, "X");
  r.set(2, "TRUE");
  r.set(3, text_of(list));
  if (!dict.write(kArchive, r)) warning(KQMSG_RECORD_NOT_WRITTEN, kArchive, kDataName);
  return list;
}

int32_t LG_file_chkp(STR path) {
  PathFile f(path, 0);
  if (!f.ok()) return -1;
  int status = 0;
  return DBget_fil_chkp(f.fd(), &status);
}

int LG_file_tlflags(STR path) {
  PathFile f(path, kTlflagsOpenMode);
  if (!f.ok()) return -1;
  return DB_TLflags_change(f.fd(), 1, 0) == 0 ? 0 : -1;
}
}
