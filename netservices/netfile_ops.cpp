// The handle-level file primitives: open, read, write, seek, close, access,
// stat, fstat, truncate and mkpath, each local (below descriptor 10000, or
// a path that names no host) or remote (a call to the file's server).
//
// A remote descriptor keeps its file position. When its connection was
// re-established the file is opened again on the new server with the saved
// flags less create, truncate and exclusive create (the file exists and
// holds data by now) and sought back to that position, so an operation cut by a lost
// connection goes on from where it stood: a read or write continues with
// the bytes not yet done.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "netremote.h"
#include "velmora/errors.h"
#include "velmora/kqpaths.h"
#include "velmora/kqstr.h"
#include "velmora/mf.h"
#include "velmora/netfile.h"

namespace velmora::net {

namespace {

// These are the protocol's own flag values, apart from the MFO_ numbering that callers pass;
// wire_open_flags does the translation.
constexpr int32_t kWireRead = 1, kWireWrite = 2, kWireReadWrite = 3;
constexpr int32_t kWireCreate = 0x8, kWireExclusive = 0x20, kWireAppend = 0x100, kWireTruncate = 0x400;
// Message word, server result and the eleven fields that fill_stat reads from positions 2 to 12.
constexpr int kStatValues = 13;

// Reports a failed call and leaves the connection by the operation's style.
void call_failed(int status, int connection, OnFailure style) {
  // Returns before the drop below, so a malformed reply keeps the connection even under
  // OnFailure::Drop.
  if (status == KQMSG_REMOTE_BAD_REPLY) {
    warning(KQMSG_REMOTE_BAD_REPLY);
    errno = 0;
    clear_all();
    return;
  }
  if (status == KQRPC_NOT_OPEN)
    warning(KQMSG_RPC_NOT_OPEN);
  else if (status == KQRPC_TIMEOUT) {
    // A connection with its own nonzero timeout gets no warning here: the caller sees just the
    // failed result.
    if (netconns[connection].timeout == 0) warning(KQMSG_RPC_TIMEOUT);
  } else {
    warning(status);
  }
  if (style == OnFailure::Drop) drop_connection(connection);
  clear_all();
}

// One call with the protocol's retries: build() fills the arguments and
// gives their number. A lost connection is looked up again by the path
// and, for an open file, the file is opened again first. True when a reply
// is in netreply.
template <typename Build>
bool call_with_retries(int *connection, const char *path, OnFailure style, bool retry, netdesc *entry,
                       Build build) {
  // Counts the extra tries, not the sends: a limit of 2 allows three sends, and retry == false
  // leaves exactly one.
  int attempts = retry ? retry_limit(*connection) : 0;
  for (;;) {
    // build() runs anew on each round, because clear_all has emptied the arguments and a re-open
    // may have changed the remote number or the server's revision. Builders must therefore read
    // d->remote when called, not a copy taken earlier.
    const int status = send_call(*connection, build());
    if (status == 0) return true;
    // Just a lost connection or a timeout is worth another round; any other status goes straight
    // to call_failed.
    if ((status == KQRPC_NOT_OPEN || status == KQRPC_TIMEOUT) && attempts-- > 0) {
      if (status == KQRPC_TIMEOUT) warning(KQMSG_RPC_TIMEOUT);
      clear_all();
      const int c = netfile(path);
      if (c <= 0) return false;
      *connection = c;
      // The server's number for the file belongs to the old connection. reopen replaces it and
      // restores the position before the request is sent again; a call by path passes no entry and
      // is simply repeated.
      if (entry != nullptr) {
        entry->connection = c;
        if (reopen(entry) != 0) return false;
      }
      continue;
    }
    call_failed(status, *connection, style);
    return false;
  }
}

// The commonest reply shape: message word first, result second. It just tests, so the caller still
// has to clear the reply, through bad_shape or clear_used.
bool two_ints() {
  return net_reply_count == 2 && reply_int(0) && reply_int(1);
}

// A reply of the wrong shape: warned, the arrays cleared; -1.
int bad_shape() {
  warning(KQMSG_REMOTE_BAD_REPLY);
  errno = 0;
  clear_all();
  return -1;
}

// For such an entry the saved position plays no part in writing: write_turns and flush_stream
// leave it alone, and reopen does not seek.
bool appending(const netdesc *d) {
  return (d->flags & MFO_APPEND) != 0;
}

// The buffer alone makes an entry a stream. netopen leaves it null, so flush_stream has nothing to
// do for a plain descriptor.
bool is_stream(const netdesc *d) {
  return d->buffer != nullptr;
}

bool holds_written(const netdesc *d) {
  return is_stream(d) && (d->kind == kWritten || d->kind == kOverwritten);
}

// Sends the seek with no retry: the new offset or -1 (the reply cleared).
int64_t seek_once(netdesc *d, int64_t offset, int whence, bool wide, int *status) {
  // Decimal text carries a 64-bit offset, but needs both a wide request and a server of revision
  // kRevWideOffsets or later; otherwise the offset goes as a 32-bit integer.
  const bool text = wide && netconns[d->connection].revision >= kRevWideOffsets;
  const std::string digits = std::to_string(offset);
  arg_int(0, d->remote);
  if (text)
    arg_bytes(1, digits.data(), static_cast<int32_t>(digits.size()));
  else
    arg_int(1, static_cast<int32_t>(offset));
  arg_int(2, whence);
  arg_int(3, kSeek);
  *status = send_call(d->connection, 4);
  if (*status != 0) return -1;
  // The new offset must come back in the form the request used: text for text, integer for
  // integer.
  if (net_reply_count != 2 || !reply_int(0) || (!text && !reply_int(1)) || (text && !reply_bytes(1))) {
    *status = KQMSG_REMOTE_BAD_REPLY;
    // The reply is still uncleared here; reopen and flush_stream both run clear_all when the
    // offset is not the one they asked for.
    return -1;
  }
  // The offset is taken out before clear_used, which gives up the reply it is read from.
  const int64_t at = text ? std::strtoll(reply_text(1).c_str(), nullptr, 10) : reply_i(1);
  apply_message_word(reply_i(0));
  clear_used(4);
  return at;
}

// Sends the bytes in turns of at most 1024: 0, or -1 after the warning.
int write_turns(netdesc *d, const unsigned char *data, size_t count) {
  size_t done = 0;
  while (done < count) {
    // The last turn takes the remainder: 2500 bytes go as 1024, 1024 and 452.
    const int32_t turn = static_cast<int32_t>(count - done < static_cast<size_t>(kTurn) ? count - done : kTurn);
    int connection = d->connection;
    // done and position move on after a confirmed turn, so a retry sends the same bytes again, and
    // reopen has sought back to where this turn began unless the entry appends.
    const bool sent = call_with_retries(&connection, d->path, OnFailure::Keep, true, d, [&] {
      arg_int(0, d->remote);
      arg_bytes(1, data + done, turn);
      arg_int(2, kWrite);
      return 3;
    });
    if (!sent) return -1;
    if (!two_ints()) return bad_shape();
    const int32_t word = reply_i(0), written = reply_i(1);
    clear_used(3);
    // A partly written turn counts as a failure of the whole call, and neither done nor position
    // takes in its bytes.
    if (written != turn) {
      // The word has two meanings: above kLastErrno it is a message number to report, otherwise an
      // errno value to hand to the caller.
      if (word > kLastErrno) {
        warning(word);
        errno = 0;
      } else {
        errno = word;
        mwarning(KQMSG_REMOTE_SHORT_WRITE, d->path);
      }
      return -1;
    }
    done += static_cast<size_t>(turn);
    // Kept in step with the server after each turn, since this is the offset a re-open returns to.
    if (!appending(d)) d->position += turn;
  }
  return 0;
}

} // namespace

// The access mode is one choice, with read-write tested first and read as the default; the rest
// are added bits. MFO_WRONLY, MFO_CREAT and MFO_TRUNC together give 0x2 + 0x8 + 0x400 = 0x40A.
// Other bits in flags are not sent.
int32_t wire_open_flags(int32_t flags) {
  int32_t w = (flags & MFO_RDWR) ? kWireReadWrite : (flags & MFO_WRONLY) ? kWireWrite : kWireRead;
  if (flags & MFO_CREAT) w |= kWireCreate;
  if (flags & MFO_EXCL) w |= kWireExclusive;
  if (flags & MFO_APPEND) w |= kWireAppend;
  if (flags & MFO_TRUNC) w |= kWireTruncate;
  return w;
}

// Takes the number callers hold: 10129 is id 129, which the pool finds in block 1, slot 0. A local
// number gives an id below 1 and ends in the same warning as a freed entry. Note that errno then
// holds a message number, not a system error.
netdesc *remote_entry(int descriptor) {
  netdesc *d = netdesc_find(descriptor - kRemoteBase);
  if (d == nullptr) {
    warning(KQMSG_REMOTE_NO_DESCRIPTOR, descriptor - kRemoteBase);
    errno = KQMSG_REMOTE_NO_DESCRIPTOR;
  }
  return d;
}

// On success the entry has a new connection, remote number and generation, and the server stands
// at the saved position. Each failure ends in a warning and -1, with the entry still allocated.
int reopen(netdesc *d) {
  const int c = netfile(d->path);
  if (c <= 0) {
    warning(KQMSG_REMOTE_REOPEN_HOST, d->path);
    return -1;
  }
  d->connection = c;
  // The file was made by the first open: it is found, never made or
  // emptied again.
  const int32_t flags = wire_open_flags(d->flags) & ~(kWireTruncate | kWireExclusive | kWireCreate);
  const std::string remote_path = server_path(d->path);
  int connection = c;
  // The loop retries by itself instead of passing the entry to call_with_retries, which would call
  // reopen again from within reopen.
  int attempts = retry_limit(c);
  for (;;) {
    arg_int(0, flags);
    arg_bytes(1, remote_path.data(), static_cast<int32_t>(remote_path.size()));
    arg_int(2, kOpen);
    const int status = send_call(connection, 3);
    if ((status == KQRPC_NOT_OPEN || status == KQRPC_TIMEOUT) && attempts-- > 0) {
      if (status == KQRPC_TIMEOUT) warning(KQMSG_RPC_TIMEOUT);
      clear_all();
      connection = netfile(d->path);
      // Leaves the loop for the common warning at the end, as every failure after the first lookup
      // does.
      if (connection <= 0) break;
      d->connection = connection;
      continue;
    }
    // Three failures meet here: the call itself, a reply of the wrong shape, and a server that
    // answered with a negative descriptor.
    if (status != 0 || !two_ints() || reply_i(1) < 0) {
      // The same rule as in call_failed: a timeout on a connection with its own timeout value is
      // not warned about.
      if (status != 0 && !(status == KQRPC_TIMEOUT && netconns[connection].timeout != 0))
        warning(status == KQRPC_NOT_OPEN ? KQMSG_RPC_NOT_OPEN : status == KQRPC_TIMEOUT ? KQMSG_RPC_TIMEOUT : status);
      if (status == 0 && two_ints()) apply_message_word(reply_i(0));
      clear_all();
      break;
    }
    d->remote = reply_i(1);
    // Recording the generation is what makes ensure_current accept the entry from now on.
    d->generation = netconns[connection].generation;
    clear_used(3);
    // Back to where the descriptor stood.
    if (!appending(d) && d->position != 0) {
      // seek_once is used because seek_remote would, on a lost connection, come back into reopen.
      // A fresh open already stands at 0, so position 0 needs no call.
      int st = 0;
      if (seek_once(d, d->position, SEEK_SET, true, &st) != d->position) {
        clear_all();
        break;
      }
    }
    return 0;
  }
  warning(KQMSG_REMOTE_REOPEN, d->path);
  return -1;
}

// Compares the host as well as the generation, because a connection slot may by now serve another
// host. If the slot is in use, for the same host and with the generation seen at open, no call is
// made.
int ensure_current(netdesc *d) {
  const netconn &c = netconns[d->connection];
  std::string host;
  remote_path(d->path, &host);
  if (c.in_use && c.host != nullptr && host == c.host && c.generation == d->generation) return 0;
  return reopen(d);
}

// Unlike seek_once it retries, drops the connection on failure and records the new position. A
// relative seek survives a retry, because reopen first restores the position it is relative to.
int64_t seek_remote(netdesc *d, int64_t offset, int whence, bool wide) {
  int64_t at = -1;
  int connection = d->connection;
  const std::string digits = std::to_string(offset);
  const bool sent = call_with_retries(&connection, d->path, OnFailure::Drop, true, d, [&] {
    // Decided inside the builder, since a retry may reach a server of another revision; the same
    // test is repeated after the call to read the reply in the form last sent.
    const bool text = wide && netconns[d->connection].revision >= kRevWideOffsets;
    arg_int(0, d->remote);
    if (text)
      arg_bytes(1, digits.data(), static_cast<int32_t>(digits.size()));
    else
      arg_int(1, static_cast<int32_t>(offset));
    arg_int(2, whence);
    arg_int(3, kSeek);
    return 4;
  });
  if (!sent) return -1;
  const bool text = wide && netconns[d->connection].revision >= kRevWideOffsets;
  if (net_reply_count != 2 || !reply_int(0) || (!text && !reply_int(1)) || (text && !reply_bytes(1)))
    return bad_shape();
  at = text ? std::strtoll(reply_text(1).c_str(), nullptr, 10) : reply_i(1);
  apply_message_word(reply_i(0));
  clear_used(4);
  // A refused seek leaves the saved position as it was.
  if (at >= 0) d->position = at;
  return at;
}

int flush_stream(netdesc *d) {
  if (!holds_written(d)) return 0;
  // Overwritten data belongs at d->position, so the server is moved there first; kWritten data
  // goes out where the server already stands.
  if (d->kind == kOverwritten) {
    int st = 0;
    if (seek_once(d, d->position, SEEK_SET, true, &st) != d->position) {
      clear_all();
      warning(KQMSG_REMOTE_STREAM_POSITION, d->path);
      return -1;
    }
  }
  const int64_t start = d->position;
  if (write_turns(d, d->buffer, static_cast<size_t>(d->index)) != 0) return -1;
  // write_turns moved the position over the bytes (not when appending).
  if (!appending(d)) d->position = start + d->index;
  // The buffer is marked empty after the whole write succeeded; a failure returns earlier and
  // leaves kind and index untouched.
  d->kind = kEmpty;
  d->index = 0;
  d->fill = 0;
  return 0;
}

} // namespace velmora::net

using namespace velmora::net;

namespace {

// Brings a stream entry holding written data up to date after a re-open.
int bring_up_to_date(netdesc *d) {
  if (d->buffer == nullptr || !(d->kind == kWritten || d->kind == kOverwritten)) return 0;
  if (flush_stream(d) != 0) {
    warning(KQMSG_REMOTE_STREAM_WRITE, d->path);
    return -1;
  }
  return 0;
}

// The common steps of a descriptor operation: the entry, re-opened when
// its connection is new, with written stream data brought up to date.
netdesc *current_entry(int descriptor, bool update) {
  netdesc *d = remote_entry(descriptor);
  if (d == nullptr) return nullptr;
  // Must come before the flush, which sends d->remote and needs it to be valid on the present
  // connection.
  if (ensure_current(d) != 0) return nullptr;
  // netwrite and netclose pass false because they call flush_stream themselves.
  if (update && bring_up_to_date(d) != 0) return nullptr;
  return d;
}

// Values 0 and 1 are the message word and the result, so the fields start at 2. Must run before
// the reply is cleared.
void fill_stat(kq_stat_rec *st, int32_t revision) {
  *st = kq_stat_rec{};
  st->st_dev = static_cast<uint32_t>(reply_i(2));
  st->st_ino = static_cast<uint32_t>(reply_i(3));
  st->st_mode = static_cast<uint16_t>(reply_i(4));
  st->st_nlink = static_cast<uint16_t>(reply_i(5));
  st->st_uid = reply_i(6);
  st->st_gid = reply_i(7);
  st->st_rdev = reply_i(8);
  // The size is the one field that may come as decimal text, from servers of revision
  // kRevWideOffsets on.
  st->st_size = reply_int(9) ? reply_i(9)
                             : (revision >= kRevWideOffsets ? std::strtoll(reply_text(9).c_str(), nullptr, 10) : 0);
  st->st_atime_s = reply_i(10);
  st->st_mtime_s = reply_i(11);
  st->st_ctime_s = reply_i(12);
}

// Every value must be an integer except number 9, the size, which a newer server may send as
// bytes. fill_stat relies on this check having passed.
bool stat_shape(int32_t revision) {
  if (net_reply_count != kStatValues) return false;
  for (int i = 0; i < kStatValues; ++i)
    if (!reply_int(i) && !(i == 9 && revision >= kRevWideOffsets && reply_bytes(i))) return false;
  return true;
}

// The stat reply of a call of two arguments into the record: the server's
// result, or -1 for a reply of the wrong shape.
int stat_result(int connection, kq_stat_rec *st) {
  const int32_t revision = netconns[connection].revision;
  if (!stat_shape(revision)) return bad_shape();
  // The record is filled whatever the server's result says, so callers must look at the return
  // value before using it.
  fill_stat(st, revision);
  const int32_t result = reply_i(1);
  apply_message_word(reply_i(0));
  clear_used(2);
  return result;
}

int local_open(const char *path, int flags, int permission) {
  const int fd = ::open(path, velmora::storage::crt_open_flags_to_linux(flags),
                        velmora::storage::new_file_permission(permission));
  if (fd >= kRemoteBase) {
    // A local descriptor must stay below the remote numbers.
    ::close(fd);
    // Set after the close, so that close cannot replace it.
    errno = EMFILE;
    return -1;
  }
  return fd;
}

// The number alone decides, which is why local_open refuses descriptors from kRemoteBase up.
bool is_remote(int descriptor) {
  return descriptor >= kRemoteBase;
}

} // namespace

extern "C" {

// Zero makes netopen, netaccess and netkq_stat treat every path as local. Descriptor operations do
// not consult it, so a remote file already open stays usable.
KQ_EXPORT int _NETflag = 1;

KQ_EXPORT int netopen(const char *path, int flags, int permission) {
  if (path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  if (!_NETflag || !remote_path(path, nullptr)) return local_open(path, flags, permission);
  int connection = netfile(path);
  if (connection <= 0) return -1;
  // netdesc_alloc copies the shared template into the new entry. The entry is taken before the
  // server is asked, so each failure from here on must release it.
  netdesc_template.connection = connection;
  netdesc *d = netdesc_alloc(&netdesc_template);
  if (d == nullptr) return -1;
  const size_t n = std::strlen(path);
  // Allocated with KQmalloc because release_entry gives it back with KQfree. The full path, host
  // included, is kept: reopen and the retries look the connection up by it.
  d->path = static_cast<char *>(KQmalloc(n + 1));
  std::memcpy(d->path, path, n + 1);
  // Stored in the caller's numbering; reopen translates the flags again and removes the create,
  // exclusive and truncate bits.
  d->flags = flags;
  d->mode = permission;
  const std::string remote_path_text = server_path(path);
  // No entry is passed, as there is no remote file to re-open yet: a retry repeats the open with
  // its original flags.
  const bool sent = call_with_retries(&connection, path, OnFailure::Keep, true, nullptr, [&] {
    arg_int(0, wire_open_flags(flags));
    arg_bytes(1, remote_path_text.data(), static_cast<int32_t>(remote_path_text.size()));
    arg_int(2, kOpen);
    return 3;
  });
  if (!sent || !two_ints()) {
    if (sent) (void)bad_shape();
    release_entry(d);
    return -1;
  }
  apply_message_word(reply_i(0));
  const int32_t remote = reply_i(1);
  clear_used(3);
  if (remote < 0) {
    // Saved across the release, so the caller gets the error taken from the server's message word.
    const int e = errno;
    release_entry(d);
    errno = e;
    return -1;
  }
  // Stored again, since a retry may have moved the call to a connection other than the one in the
  // template.
  d->connection = connection;
  d->remote = remote;
  d->generation = netconns[connection].generation;
  d->buffer = nullptr;
  d->kind = kEmpty;
  d->index = d->fill = 0;
  d->position = 0;
  d->error = 0;
  return kRemoteBase + d->id;
}

// Has no local case: a number below kRemoteBase finds no entry, is warned about and gives -1.
KQ_EXPORT int netreopen(int descriptor) {
  netdesc *d = remote_entry(descriptor);
  return d != nullptr ? reopen(d) : -1;
}

KQ_EXPORT int netread(int descriptor, void *buffer, unsigned int count) {
  if (!is_remote(descriptor)) return static_cast<int>(::read(descriptor, buffer, count));
  // Returns before the descriptor is looked up, so a zero count succeeds even for an unknown
  // remote number.
  if (count == 0) return 0;
  // Written stream data is sent first, so that the read sees it and starts from the right
  // position.
  netdesc *d = current_entry(descriptor, true);
  if (d == nullptr) return -1;
  auto *out = static_cast<unsigned char *>(buffer);
  unsigned int done = 0;
  while (done < count) {
    const int32_t turn = static_cast<int32_t>(count - done < static_cast<unsigned>(kTurn) ? count - done : kTurn);
    int connection = d->connection;
    const bool sent = call_with_retries(&connection, d->path, OnFailure::Keep, true, d, [&] {
      arg_int(0, d->remote);
      arg_int(1, turn);
      arg_int(2, kRead);
      return 3;
    });
    if (!sent) return -1;
    if (net_reply_count != 3 || !reply_int(0) || !reply_int(1) || !reply_bytes(2)) return bad_shape();
    const int32_t n = reply_i(1);
    // A server error gives -1 even when earlier turns delivered bytes; the position already
    // includes those.
    if (n == -1) {
      apply_message_word(reply_i(0));
      clear_used(3);
      return -1;
    }
    // Zero ends the loop as end of file, and the bytes gathered so far are returned.
    if (n <= 0) {
      clear_used(3);
      break;
    }
    // The copy is held to the smallest of the server's count, the turn asked for and the data
    // present, so it cannot overrun the caller's buffer. With a turn of 1024, a count of 1024 and
    // 1000 bytes of data, 1000 are taken and the next turn asks for the rest.
    int32_t got = n < turn ? n : turn;
    if (got > netreply[2].value.block.count) got = netreply[2].value.block.count;
    if (got <= 0) return bad_shape(); // a count the data does not carry
    std::memcpy(out + done, netreply[2].value.block.data, static_cast<size_t>(got));
    clear_used(3);
    done += static_cast<unsigned>(got);
    d->position += got;
  }
  return static_cast<int>(done);
}

KQ_EXPORT int netwrite(int descriptor, const void *buffer, unsigned int count) {
  if (!is_remote(descriptor)) return static_cast<int>(::write(descriptor, buffer, count));
  netdesc *d = current_entry(descriptor, false);
  if (d == nullptr) return -1;
  // Buffered data goes out ahead of the new bytes to keep the file in order; this happens for a
  // zero count too.
  if (flush_stream(d) != 0) return -1;
  if (count == 0) return 0;
  if (write_turns(d, static_cast<const unsigned char *>(buffer), count) != 0) return -1;
  // The result is the full count or -1; bytes written before a failure are not reported.
  return static_cast<int>(count);
}

KQ_EXPORT int64_t netlseekchk(int descriptor, int64_t offset, int whence) {
  errno = 0;
  if (!is_remote(descriptor)) return ::lseek(descriptor, static_cast<off_t>(offset), whence);
  netdesc *d = current_entry(descriptor, true);
  // Pending stream data has been sent by now, since it belongs at the position being left.
  return d != nullptr ? seek_remote(d, offset, whence, true) : -1;
}

KQ_EXPORT int32_t netlseek(int descriptor, int32_t offset, int whence) {
  errno = 0;
  if (!is_remote(descriptor)) return static_cast<int32_t>(::lseek(descriptor, offset, whence));
  netdesc *d = current_entry(descriptor, true);
  if (d == nullptr) return -1;
  // The 32-bit form sends the offset as an int whatever the revision.
  return static_cast<int32_t>(seek_remote(d, offset, whence, false));
}

KQ_EXPORT int64_t netlseekdisp(int descriptor, int32_t offset_low, int32_t offset_high, int whence, int wide) {
  // Both halves are cast to unsigned before joining, so a negative low half does not spread into
  // the high one: high 0 and low -1 give 4294967295, high 1 and low 0 give 4294967296. For any
  // wide other than 1 the high half is ignored.
  if (wide == 1)
    return netlseekchk(descriptor,
                       static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(offset_high)) << 32) |
                                            static_cast<uint32_t>(offset_low)),
                       whence);
  return netlseek(descriptor, offset_low, whence);
}

KQ_EXPORT int netclose(int descriptor) {
  if (!is_remote(descriptor)) return ::close(descriptor);
  netdesc *d = current_entry(descriptor, false);
  if (d == nullptr) return -1;
  // A failed flush stops the close: the file stays open on the server and the entry stays
  // allocated.
  if (flush_stream(d) != 0) {
    warning(KQMSG_REMOTE_STREAM_WRITE, d->path);
    return -1;
  }
  int connection = d->connection;
  // Sent once without retry, so a lost connection does not lead to opening the file again just to
  // close it.
  const bool sent = call_with_retries(&connection, d->path, OnFailure::Keep, false, d, [&] {
    arg_int(0, d->remote);
    arg_int(1, kClose);
    return 2;
  });
  if (!sent) return -1;
  if (!two_ints()) return bad_shape();
  apply_message_word(reply_i(0));
  const int32_t result = reply_i(1);
  clear_used(2);
  // The entry goes back to the pool once the server has closed the file; after -1 the descriptor
  // number remains valid.
  if (result != -1) release_entry(d);
  return result;
}

KQ_EXPORT int netaccess(const char *path, int mode) {
  if (path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  if (!_NETflag || !remote_path(path, nullptr)) return nt_access(path, mode);
  int connection = netfile(path);
  if (connection <= 0) return -1;
  // Cleared after the connection lookup, so an errno left by that step is not taken for the result
  // of the check.
  errno = 0;
  const std::string remote = server_path(path);
  const bool sent = call_with_retries(&connection, path, OnFailure::Drop, true, nullptr, [&] {
    arg_int(0, mode);
    arg_bytes(1, remote.data(), static_cast<int32_t>(remote.size()));
    arg_int(2, kAccess);
    return 3;
  });
  if (!sent) return -1;
  if (!two_ints()) return bad_shape();
  apply_message_word(reply_i(0));
  const int32_t result = reply_i(1);
  clear_used(3);
  return result;
}

KQ_EXPORT int netkq_stat(const char *path, kq_stat_rec *st) {
  if (path == nullptr || st == nullptr) {
    errno = EFAULT;
    return -1;
  }
  if (!_NETflag || !remote_path(path, nullptr)) return kq_stat(path, st);
  int connection = netfile(path);
  if (connection <= 0) return -1;
  errno = 0;
  const std::string remote = server_path(path);
  const bool sent = call_with_retries(&connection, path, OnFailure::Drop, true, nullptr, [&] {
    arg_bytes(0, remote.data(), static_cast<int32_t>(remote.size()));
    arg_int(1, kStat);
    return 2;
  });
  // connection may have been changed by a retry; stat_result takes the revision from it to judge
  // the shape of the reply.
  return sent ? stat_result(connection, st) : -1;
}

KQ_EXPORT int netkq_fstat(int descriptor, kq_stat_rec *st) {
  if (st == nullptr) {
    errno = EFAULT;
    return -1;
  }
  if (!is_remote(descriptor)) return kq_fstat(descriptor, st);
  // Flushing first lets the reported size include data still held in the stream buffer.
  netdesc *d = current_entry(descriptor, true);
  if (d == nullptr) return -1;
  errno = 0;
  int connection = d->connection;
  const bool sent = call_with_retries(&connection, d->path, OnFailure::Drop, true, d, [&] {
    arg_int(0, d->remote);
    arg_int(1, kFstat);
    return 2;
  });
  return sent ? stat_result(connection, st) : -1;
}

KQ_EXPORT int netchsize(int descriptor, int64_t size) {
  if (!is_remote(descriptor)) return ::ftruncate(descriptor, static_cast<off_t>(size));
  // Pending data is written before the size changes; sent afterwards, it could lengthen the file
  // again. The saved position is not altered by the call.
  netdesc *d = current_entry(descriptor, true);
  if (d == nullptr) return -1;
  // A server too old for the operation gives -1 with no warning and no errno set here.
  if (netconns[d->connection].revision < kRevTruncate) return -1;
  // The size travels as text in every case, with no integer form as for seeks.
  const std::string digits = std::to_string(size);
  int connection = d->connection;
  const bool sent = call_with_retries(&connection, d->path, OnFailure::Drop, true, d, [&] {
    arg_int(0, d->remote);
    arg_bytes(1, digits.data(), static_cast<int32_t>(digits.size()));
    arg_int(2, kTruncate);
    return 3;
  });
  if (!sent) return -1;
  if (net_reply_count != 2 || !reply_int(0)) return bad_shape();
  apply_message_word(reply_i(0));
  const int32_t result = reply_i(1);
  clear_used(3);
  return result;
}

// The caller supplies the connection, so there is no lookup, no local case and no retry. Valid
// slots run from 1 to NETCONN_COUNT - 1.
KQ_EXPORT int netmkpath(const char *directory, const char *name, int connection) {
  if (directory == nullptr || name == nullptr || connection <= 0 || connection >= NETCONN_COUNT) {
    errno = EINVAL;
    return -1;
  }
  const std::string remote = server_path(directory);
  arg_bytes(0, remote.data(), static_cast<int32_t>(remote.size()));
  arg_bytes(1, name, static_cast<int32_t>(std::strlen(name)));
  arg_int(2, kMakePath);
  const int status = send_call(connection, 3);
  if (status != 0) {
    // Keep leaves the connection in place for its other users after a failed call.
    call_failed(status, connection, OnFailure::Keep);
    return -1;
  }
  if (!two_ints()) return bad_shape();
  apply_message_word(reply_i(0));
  const int32_t result = reply_i(1);
  clear_used(3);
  return result;
}

} // extern "C"
