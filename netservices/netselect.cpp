// Remote selections: the host of a file selects its record ids and sends
// them back; the ids become a local select list.
//
// The first reply announces the total size of the ids, the number of
// follow-up packets and (from revision 0x7311) the number of records. A
// total that fits SELBUF_MAX comes in the first reply and fills the list's
// buffer (ids ended by field marks); a larger one comes in packets, each
// written straight to the list's spill file (one id per line), so the ids
// are never held in memory. An ids field shorter than its announced total
// is a reply of the wrong shape: nothing is copied past its end.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "remote_dbfile.h"
#include "velmora/atvar.h"
#include "velmora/errors.h"
#include "velmora/file_select.h"
#include "velmora/mf.h"
#include "velmora/netdblocks.h"
#include "velmora/select.h"
#include "velmora/vdesc.h"

namespace velmora::query {
std::int32_t selbuf_max();
} // namespace velmora::query

namespace velmora::net {
namespace {

constexpr int32_t kSelect = 38;
constexpr int32_t kSortedSelect = 39;
constexpr int32_t kPacketEnd = 32;
constexpr int kPacketFields = 4;
constexpr int kPacketWait = 30;

constexpr int32_t kRevSelectedCount = 0x7311;
constexpr int32_t kRevSendBufferSize = 0x9611;

void set_selected(int32_t n) {
  rel_var(&ATvar[AT_SELECTED]);
  num_store(n, &ATvar[AT_SELECTED]);
}

// Reads the follow-up packets into the list's spill file: 0, or -1 after
// the failure's message (errno 0).
int read_packets(int connection, sellist *list, int32_t packets) {
  netconn &c = netconns[connection];
  for (int32_t k = 0; k < packets; ++k) {
    if (!c.in_use || c.handle <= 0) {
      drop_connection(connection);
      warning(KQMSG_RPC_NOT_OPEN);
      errno = 0;
      return -1;
    }
    kqrpc_wait wait{kPacketWait, 0};
    net_reply_count = 0;
    const int status = kqrpc_read_packet(c.handle, &net_reply_count, netreply, &wait);
    if (status != 0) {
      if (status == KQRPC_NOT_OPEN) {
        if (c.handle > 0) kqrpc_close(c.handle);
        c.handle = -1;
      }
      warning(status == KQRPC_NOT_OPEN ? KQMSG_RPC_NOT_OPEN : status == KQRPC_TIMEOUT ? KQMSG_RPC_TIMEOUT : status);
      errno = 0;
      return -1;
    }
    if (net_reply_count != kPacketFields || !reply_int(0) || !reply_int(1) || !reply_bytes(2) || !reply_int(3) ||
        reply_i(3) != kPacketEnd) {
      warning(KQMSG_REMOTE_BAD_REPLY);
      errno = 0;
      return -1;
    }
    if (const int32_t word = reply_i(1); word != 0) {
      warning(word);
      SELclose(list);
      errno = 0;
      return -1;
    }
    const kqrpc_arg &a = netreply[2];
    const auto n = static_cast<size_t>(a.value.block.count > 0 ? a.value.block.count : 0);
    if (n > 0 && (list->sl_mf == nullptr || list->sl_mf->mf_stream == nullptr ||
                  std::fwrite(a.value.block.data, 1, n, list->sl_mf->mf_stream) != n)) {
      mwarning(KQMSG_REMOTE_SPILL_WRITE, list->sl_path != nullptr ? list->sl_path : "");
      SELclose(list);
      errno = 0;
      return -1;
    }
  }
  if (list->sl_mf != nullptr && list->sl_mf->mf_stream != nullptr) std::fflush(list->sl_mf->mf_stream);
  return 0;
}

int select_remote(fdesc *fd, sellist *list, int sorted, bool readable) {
  const char *name = readable ? "sselect" : "DBselect";
  if (frame_begin(fd, name) == nullptr) {
    clear_all();
    return -1;
  }
  const int32_t buffer = velmora::query::selbuf_max();
  int32_t limit = DBselgrplim;
  DBselgrplim = -1;
  const int nargs = frame_call(fd, [&] {
    int n = 0;
    arg_int(n++, fd->fd_mf.mf_rfno);
    arg_int(n++, limit);
    limit = -1; // a retry selects without the limit
    if (readable) arg_int(n++, sorted);
    if (db_revision(fd) >= kRevSendBufferSize) arg_int(n++, buffer);
    arg_int(n++, readable ? kSortedSelect : kSelect);
    return n;
  });
  if (nargs == 0) return -1;
  const int32_t revision = db_revision(fd);
  const int ints = revision >= kRevSelectedCount ? 5 : 4;
  bool good = (net_reply_count == ints || (net_reply_count == ints + 1 && reply_bytes(ints)));
  for (int i = 0; good && i < ints; ++i)
    good = reply_int(i);
  if (!good) {
    bad_reply();
    return -1;
  }
  const int32_t total = reply_i(0);
  const int32_t word = reply_i(1);
  const int32_t result = reply_i(2);
  const int32_t packets = reply_i(3);
  const bool counted = revision >= kRevSelectedCount;
  const int32_t selected = counted ? reply_i(4) : 0;
  if (word > kLastErrno) warning(word);
  const int end_errno = word > kLastErrno ? 0 : word;
  auto fail = [&](bool close) {
    if (close) SELclose(list);
    errno = 0;
    clear_all();
    return -1;
  };
  if (readable && result != 0) {
    SELclose(list);
    if (counted) set_selected(selected);
    errno = end_errno;
    clear_all();
    return -1;
  }
  if (total < 0) {
    warning(KQMSG_REMOTE_BAD_REPLY);
    return fail(false);
  }
  if (total <= buffer) {
    // The ids must all be there: a shorter field is refused, never read past.
    const bool has_ids = net_reply_count == ints + 1;
    const int32_t given = has_ids && netreply[ints].value.block.data != nullptr ? netreply[ints].value.block.count : 0;
    if (total > 0 && given < total) {
      warning(KQMSG_REMOTE_BAD_REPLY);
      return fail(false);
    }
    if (SELmake(list, 0) != 0) {
      clear_all();
      return -1;
    }
    if (total > 0) std::memcpy(list->sl_buf, netreply[ints].value.block.data, static_cast<size_t>(total));
    list->sl_used = total;
    int32_t count = 0;
    for (int32_t i = 0; i < total; ++i)
      count += list->sl_buf[i] == AM ? 1 : 0;
    list->sl_count = counted ? selected : count;
  } else {
    if (SELmake(list, 1) != 0) {
      clear_all();
      return -1;
    }
    const int connection = fd->fd_mf.mf_conn;
    clear_used(nargs);
    if (read_packets(connection, list, packets) != 0) {
      clear_all();
      return -1;
    }
    list->sl_count = selected;
  }
  if (readable && SELactivate(list, nullptr) != 0) {
    clear_all();
    return -1;
  }
  if (counted) set_selected(selected);
  errno = end_errno;
  clear_all();
  return readable ? 0 : result;
}

} // namespace
} // namespace velmora::net

using namespace velmora::net;

extern "C" {

KQ_EXPORT int netDBselect(fdesc *fd, sellist *list) {
  return select_remote(fd, list, 0, false);
}

KQ_EXPORT int netsselect(fdesc *fd, sellist *list, int sorted) {
  return select_remote(fd, list, sorted, true);
}

} // extern "C"
