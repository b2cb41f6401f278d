// Remote database files: record reads, writes, deletes and probes,
// clearing the file, its STATUS array, FILEINFO values, dynamic-file
// header items and statistics, each one call in the descriptor frame.
//
// Reads and writes send the directory-file switch CPtype1 to servers of
// revision 0x8331 and later; the file information needs 0x8121. The
// server's status words go unchanged into the callers' out-parameters.
#include <cerrno>
#include <cstring>
#include <string>

#include "remote_dbfile.h"
#include "velmora/dbwrite.h"
#include "velmora/dirfile.h"
#include "velmora/errors.h"
#include "velmora/file_services.h"
#include "velmora/fileheader.h"
#include "velmora/kqstr.h"

namespace velmora::net {
namespace {

constexpr int kInfo30Items = 9;
constexpr int kStatWords = 18;
constexpr STR kNoRecord{0, nullptr};

// A null CPtype1 counts as 0, so the switch can be sent even where the pointer has not been set.
int32_t record_switch() {
  return CPtype1 != nullptr ? *CPtype1 : 0;
}

// Both the number of values and their types must match, so callers can then use reply_i on each
// index below count.
bool ints(int count) {
  if (net_reply_count != count) return false;
  for (int i = 0; i < count; ++i)
    if (!reply_int(i)) return false;
  return true;
}

// Reply value index copied into a new counted string.
STR reply_copy(int index) {
  const kqrpc_arg &a = netreply[index];
  const int32_t n = a.value.block.data != nullptr && a.value.block.count > 0 ? a.value.block.count : 0;
  auto *p = static_cast<unsigned char *>(KQmalloc(static_cast<size_t>(n)));
  if (n > 0) std::memcpy(p, a.value.block.data, static_cast<size_t>(n));
  return STR{n, p};
}

void arg_id(int index, STR id) {
  arg_bytes(index, id.data, id.length > 0 ? id.length : 0);
}

// A call of two ints back (result, message word, in that order).
int result_and_word(fdesc *fd, const char *name, const std::function<int()> &build) {
  if (frame_begin(fd, name) == nullptr) {
    clear_all();
    return -1;
  }
  const int nargs = frame_call(fd, build);
  // Zero means frame_call has already reported the failure and cleared the values, so nothing is
  // left to release.
  if (nargs == 0) return -1;
  if (!ints(2)) {
    bad_reply();
    return -1;
  }
  const int32_t result = reply_i(0);
  db_message_word(reply_i(1));
  clear_used(nargs);
  return result;
}

} // namespace
} // namespace velmora::net

using namespace velmora::net;

extern "C" {

// The status starts at 1, so each early return reports failure along with the empty record. A
// server message does not suppress the record: the status and data are returned as received.
KQ_EXPORT STR netDBread(fdesc *fd, STR id, int *status) {
  *status = 1;
  if (frame_begin(fd, "DBread") == nullptr) {
    clear_all();
    return kNoRecord;
  }
  const int nargs = frame_call(fd, [&] {
    int n = 0;
    arg_int(n++, fd->fd_mf.mf_rfno);
    arg_id(n++, id);
    // The revision is tested inside the builder because a retry may reach a server of another
    // revision. The call then has 4 arguments instead of 3, and the returned count tells
    // clear_used which it was.
    if (db_revision(fd) >= kRevRecordType) arg_int(n++, record_switch());
    arg_int(n++, kDbRead);
    return n;
  });
  if (nargs == 0) return kNoRecord;
  if (net_reply_count != 3 || !reply_int(0) || !reply_int(1) || !reply_bytes(2)) {
    bad_reply();
    return kNoRecord;
  }
  *status = reply_i(0);
  db_message_word(reply_i(1));
  const STR record = reply_copy(2);
  clear_used(nargs);
  return record;
}

KQ_EXPORT int netDBwrite(fdesc *fd, STR id, STR record, int flags, int *status) {
  if (frame_begin(fd, "DBwrite") == nullptr) {
    clear_all();
    return -1;
  }
  const int nargs = frame_call(fd, [&] {
    int n = 0;
    arg_int(n++, fd->fd_mf.mf_rfno);
    arg_int(n++, flags);
    arg_id(n++, id);
    arg_bytes(n++, record.data, record.length > 0 ? record.length : 0);
    if (db_revision(fd) >= kRevRecordType) arg_int(n++, record_switch());
    arg_int(n++, kDbWrite);
    return n;
  });
  if (nargs == 0) return -1;
  if (!ints(3)) {
    bad_reply();
    return -1;
  }
  // This reply puts the status first, then the result and the message word, so result_and_word,
  // which expects the result first, cannot serve here.
  if (status != nullptr) *status = reply_i(0);
  const int32_t result = reply_i(1);
  db_message_word(reply_i(2));
  clear_used(nargs);
  return result;
}

// The file layer's write flags are not sent: the host deletes as asked.
KQ_EXPORT int netDBdelete(fdesc *fd, STR id, int) {
  return result_and_word(fd, "DBdelete", [&] {
    arg_int(0, fd->fd_mf.mf_rfno);
    arg_id(1, id);
    arg_int(2, kDbDelete);
    return 3;
  });
}

// The answer lies wholly in the status; the returned string is empty on success too. The reply's
// first integer is checked for type but not used.
KQ_EXPORT STR netDBprobe(fdesc *fd, STR id, int *status) {
  *status = 1;
  if (frame_begin(fd, "DBprobe") == nullptr) {
    clear_all();
    return kNoRecord;
  }
  const int nargs = frame_call(fd, [&] {
    arg_int(0, fd->fd_mf.mf_rfno);
    arg_id(1, id);
    arg_int(2, kDbProbe);
    return 3;
  });
  if (nargs == 0) return kNoRecord;
  if (!ints(2)) {
    bad_reply();
    return kNoRecord;
  }
  // The probe status is also the message word.
  *status = reply_i(1);
  db_message_word(reply_i(1));
  clear_used(nargs);
  return kNoRecord;
}

KQ_EXPORT int netDBclrfl(fdesc *fd, int wait) {
  return result_and_word(fd, "DBclrfl", [&] {
    // Unlike the other calls here, the wait flag comes before the file number.
    arg_int(0, wait);
    arg_int(1, fd->fd_mf.mf_rfno);
    arg_int(2, kDbClear);
    return 3;
  });
}

KQ_EXPORT STR netDBstatus(fdesc *fd, int *status) {
  *status = 1;
  if (frame_begin(fd, "DBstatus") == nullptr) {
    clear_all();
    return kNoRecord;
  }
  const int nargs = frame_call(fd, [&] {
    arg_int(0, fd->fd_mf.mf_rfno);
    arg_int(1, kDbStatus);
    return 2;
  });
  if (nargs == 0) return kNoRecord;
  if (net_reply_count != 3 || !reply_int(0) || !reply_int(1) || !reply_bytes(2)) {
    bad_reply();
    return kNoRecord;
  }
  *status = reply_i(0);
  db_message_word(reply_i(1));
  const STR data = reply_copy(2);
  clear_used(nargs);
  return data;
}

KQ_EXPORT STR netDBfinfo(fdesc *fd, int key) {
  if (frame_begin(fd, "DBfinfo") == nullptr) {
    clear_all();
    return nulstr;
  }
  const int32_t revision = db_revision(fd);
  // The revision is tested after frame_begin, which may have re-opened the file on a different
  // connection. A server that is too old gets no call at all.
  if (revision < kRevFileInfo) {
    warning(KQMSG_REMOTE_TOO_OLD, revision);
    clear_all();
    return nulstr;
  }
  const int nargs = frame_call(fd, [&] {
    arg_int(0, fd->fd_mf.mf_rfno);
    arg_int(1, key);
    arg_int(2, kDbFileInfo);
    return 3;
  });
  if (nargs == 0) return nulstr;
  if (net_reply_count != 2 || !reply_int(0) || !reply_bytes(1)) {
    bad_reply();
    return nulstr;
  }
  // Only an engine message is raised; errno is left as it was.
  const int32_t word = reply_i(0);
  // Words up to kLastErrno are passed over silently. The value is returned in either case.
  if (word > kLastErrno) {
    const int saved = errno;
    warning(word);
    errno = saved;
  }
  const STR value = reply_copy(1);
  clear_used(nargs);
  return value;
}

KQ_EXPORT void netgetinfo30(fdesc *fd, int change) {
  if (frame_begin(fd, "netgetinfo30") == nullptr) {
    clear_all();
    return;
  }
  const int nargs = frame_call(fd, [&] {
    arg_int(0, fd->fd_mf.mf_rfno);
    arg_int(1, change);
    arg_int(2, kDbInfo30);
    return 3;
  });
  if (nargs == 0) return;
  // The first item decides the form for the whole reply: if it is text, all nine must be text,
  // otherwise all nine must be integers.
  const bool text = db_revision(fd) >= kRevWideOffsets && reply_bytes(1);
  bool good = net_reply_count == kInfo30Items + 1 && reply_int(0);
  for (int i = 1; good && i <= kInfo30Items; ++i)
    good = text ? reply_bytes(i) : reply_int(i);
  // All items are checked before any is stored, so a malformed reply leaves the information block
  // as it was.
  if (!good) {
    bad_reply();
    return;
  }
  for (int item = 1; item <= kInfo30Items; ++item) {
    int64_t v = 0;
    // Each value is widened to 64 bits and passed on as low and high halves. For example
    // 0x100000002 becomes low 2 and high 1.
    reply_wide(item, text, &v);
    if (fd->fd_t30info != nullptr)
      set_t30info(fd, fd->fd_t30info, item, static_cast<uint32_t>(v),
                  static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32));
  }
  db_message_word(reply_i(0));
  clear_used(nargs);
}

// The caller's array must hold 18 integers. It is filled only after the whole reply has been
// checked, so it stays untouched when -1 is returned.
KQ_EXPORT int netgetstats(fdesc *fd, int32_t *stats) {
  if (frame_begin(fd, "netgetstats") == nullptr) {
    clear_all();
    return -1;
  }
  const int nargs = frame_call(fd, [&] {
    arg_int(0, fd->fd_mf.mf_rfno);
    arg_int(1, kDbStats);
    return 2;
  });
  if (nargs == 0) return -1;
  if (!ints(kStatWords + 1)) {
    bad_reply();
    return -1;
  }
  // The message word is value 0, so the statistics begin at value 1 and stats[0] takes reply value
  // 1. A nonzero word is raised, but the function still returns 0.
  db_message_word(reply_i(0));
  for (int i = 0; i < kStatWords; ++i)
    stats[i] = reply_i(i + 1);
  clear_used(nargs);
  return 0;
}

} // extern "C"
