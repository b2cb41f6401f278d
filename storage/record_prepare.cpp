// The steps every record operation takes before its typed work: whether a
// file is served by another host, the part of a partitioned file that takes
// a record ID, the checks of the descriptor and the ID (DBpreupd and the
// refusal of IDs no record can have), and the ID and record in a file's
// stored form (NLS).
#include <cstring>

#include "read_steps.h"
#include "storage_internal.h"
#include "update_check.h"
#include "velmora/conv.h"
#include "velmora/dbhash.h"
#include "velmora/dbread.h"
#include "velmora/dynarray.h"
#include "velmora/errors.h"
#include "velmora/file_observers.h"
#include "velmora/file_services.h"
#include "velmora/fileheader.h"
#include "velmora/hot_path.h"
#include "velmora/kqlock.h"
#include "velmora/kqmsg.h"
#include "velmora/message_numbers.h"
#include "velmora/nlstext.h"
#include "velmora/numbers.h"
#include "velmora/remote_files.h"
#include "velmora/sqlinfo.h"

namespace velmora::storage {
namespace {

// The stamp in the high half of field 19 of a compiled I-descriptor.
constexpr std::uint32_t kCompiledStamp = 0xACE2u;
constexpr unsigned char kFieldMark = 0xFE;

} // namespace

bool remote_connected(fdesc *fd) {
  if (!velmora::remote::on() || fd->fd_mf.mf_remote == 0) return false;
  const int conn = velmora::remote::ops().netfile(fd->fd_mf.mf_path);
  fd->fd_mf.mf_conn = static_cast<std::uint16_t>(conn);
  return conn > 0;
}

bool part_number(void *algorithm, STR id, std::int32_t *part, STR rec) {
  if (DFeval == nullptr) return false;
  int w1 = 0, w2 = 0;
  STR v = DFeval(algorithm, id.length, id.data, rec.length, rec.data, &w1, &w2);
  double d = 0;
  unsigned char *rest = nullptr;
  const int is_whole = v.length > 0 ? stfori(v, part, &d, &rest) : 0;
  KQfree(v.data);
  return is_whole == 1 && rest == nullptr;
}

fdesc *part_descriptor(fdesc *fd, std::int32_t part) {
  for (int i = 0; i < fd->fd_nparts; ++i)
    if (fd->fd_parts[i].fp_partno == part) return fd->fd_parts[i].fp_fd;
  return nullptr;
}

DBhashfn t30_hash_routine(fdesc *fd) {
  return fd->fd_t30info != nullptr
             ? hash_routine(static_cast<int>(get_t30info(fd, fd->fd_t30info, 1, nullptr)))
             : nullptr;
}

int refuse_operation(const fdesc *fd, STR id, int mode, Refusal why) {
  switch (why) {
  case Refusal::NotOpen:
    warning(KQMSG_FILE_NOT_OPEN);
    return 7;
  case Refusal::HandleNotReady:
    mwarning(KQMSG_HANDLE_NOT_READY);
    return 7;
  case Refusal::Type41:
    warning(KQMSG_TYPE41);
    return 1;
  case Refusal::NoRight:
    warning(mode == DBP_WRITE  ? KQMSG_NO_WRITE_RIGHT
            : mode == DBP_READ ? KQMSG_NO_READ_RIGHT
                               : KQMSG_NO_DELETE_RIGHT,
            &id);
    return 1;
  case Refusal::LogNotReady:
    printmsg(mode == DBP_WRITE ? KQMSG_LOG_WRITE : KQMSG_LOG_DELETE, &id);
    printmsg(KQMSG_LOG_NOT_READY);
    return 5;
  case Refusal::NotWritable:
    if (mode == DBP_WRITE) {
      warning(KQMSG_NOT_WRITABLE);
      kqsleep(1);
    } else {
      warning(KQMSG_NOT_DELETABLE);
    }
    return -1;
  case Refusal::KeyTooLong:
    warning(mode == DBP_READ ? KQMSG_ID_TOO_LONG_READ : KQMSG_VALUE_TOO_LONG, fd->fd_maxkey);
    return -1;
  case Refusal::SqlNullId:
    warning(KQMSG_SQL_NULL_ID);
    return -1;
  }
  return -1;
}

bool refuse_record_id() {
  warning(KQMSG_BAD_RECORD_ID);
  return true;
}

int nls_mapped_length(STR rec) {
  if (rec.length <= 0 || (rec.data[0] != 'I' && rec.data[0] != 'i')) return rec.length;
  STR v = dyn_xtract(rec, 19, 1, 0);
  if ((static_cast<std::uint32_t>(STRtoi(v)) >> 16) != kCompiledStamp) return rec.length;
  int marks = 0;
  for (int i = 0; i < rec.length; ++i)
    if (rec.data[i] == kFieldMark && ++marks == 19) return i + 1;
  return rec.length;
}

bool stored_id(fdesc *fd, STR id, STR *stored, int *status) {
  int err = 0;
  *stored = NLSSTRmap(id.length, id.data, fd->fd_mapout, &err, 1);
  if (err == 0) return true;
  KQfree(stored->data);
  *stored = STR{0, nullptr};
  *status = 65;
  return false;
}

} // namespace velmora::storage

using namespace velmora::storage;

extern "C" {

KQ_EXPORT VELMORA_HOT int DBpreupd(fdesc *fd, STR id, int mode) {
  // Each mode's checks laid out on their own.
  switch (mode) {
  case DBP_READ:
    return check_operation(fd, id, DBP_READ);
  case DBP_WRITE:
    return check_operation(fd, id, DBP_WRITE);
  case DBP_DELETE:
    return check_operation(fd, id, DBP_DELETE);
  default:
    return check_operation(fd, id, mode);
  }
}
}
