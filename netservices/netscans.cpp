// Remote scans: one step of a record scan, a B-tree scan, a BSCAN or a
// directory scan of a file on another host, each one call; and the
// decryption of a record a scan read from a remote encrypted file.
//
// The record scan's key and record stay in the caller's scan handle until
// its next call, as a local scan's do; the B-tree scan's stay with this
// file until the next B-tree step; BSCAN's and the directory scan's are new
// allocations the caller owns. One remote B-tree scan runs at a time: its
// file is remembered from its start until it ends (-1 sent or returned).
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "remote_dbfile.h"
#include "velmora/btscan.h"
#include "velmora/dbscan.h"
#include "velmora/errors.h"
#include "velmora/netdblocks.h"

namespace velmora::net {
namespace {

constexpr int32_t kScanRead = 72;
constexpr int32_t kScanDecrypt = 92;
constexpr int32_t kScanBtree = 55;
constexpr int32_t kBscan = 35;
constexpr int32_t kScanDir = 47;

constexpr int32_t kRevScanKey = 0x8331;
constexpr int32_t kRevScanDecrypt = 0xA201;

constexpr int kAtKey = 2; // flags bit 1: start at the given key
constexpr int kBscanFailed = 10;
constexpr int kScanStart = -3;
constexpr intptr_t kGoToKey = -2;

const STR kNone{0, nullptr};

STR copy_bytes(int index) {
  const kqrpc_arg &a = netreply[index];
  const int32_t n = a.value.block.data != nullptr && a.value.block.count > 0 ? a.value.block.count : 0;
  if (n == 0) return nulstr;
  auto *p = static_cast<unsigned char *>(KQmalloc(static_cast<size_t>(n)));
  std::memcpy(p, a.value.block.data, static_cast<size_t>(n));
  return STR{n, p};
}

void drop(STR &s) {
  if (s.data != nullptr && s.data != nulstr.data) KQfree(s.data);
  s = kNone;
}

void message_word(int32_t word) {
  if (word == 0)
    errno = 0;
  else
    apply_message_word(word);
}

void key_arg(int index, int flags, const STR *key) {
  if ((flags & kAtKey) && key != nullptr && key->length > 0)
    arg_bytes(index, key->data, key->length);
  else
    arg_bytes(index, nullptr, 0);
}

// Small numbers for the callers' scan handles: the host keeps one scan per
// number.
std::vector<const DBscanhandle *> g_handles;

int32_t handle_number(const DBscanhandle *h) {
  if (h == nullptr) return 0;
  for (size_t i = 0; i < g_handles.size(); ++i)
    if (g_handles[i] == h) return static_cast<int32_t>(i + 1);
  g_handles.push_back(h);
  return static_cast<int32_t>(g_handles.size());
}

// The remote B-tree scan: its file and the key and record of its last step.
struct BtreeScan {
  fdesc *file = nullptr;
  STR key{0, nullptr};
  STR record{0, nullptr};
};
BtreeScan g_btree;

// A record scan's key and record when the caller gave no handle to keep them.
STR g_loose_key{0, nullptr}, g_loose_record{0, nullptr};

} // namespace
} // namespace velmora::net

using namespace velmora::net;

extern "C" {

KQ_EXPORT int netDBscanread(fdesc *fd, int op, STR *id, STR *record, int flags, int keys_only, int *counter,
                            DBscanhandle *handle) {
  if (frame_begin(fd, "DBread") == nullptr) {
    clear_all();
    return -1;
  }
  const int nargs = frame_call(fd, [&] {
    arg_int(0, fd->fd_mf.mf_rfno);
    arg_int(1, op);
    arg_int(2, flags);
    arg_int(3, keys_only);
    key_arg(4, flags, id);
    arg_int(5, counter != nullptr ? *counter : 0);
    arg_int(6, handle_number(handle));
    arg_int(7, kScanRead);
    return 8;
  });
  if (nargs == 0) return -1;
  const bool text_position = db_revision(fd) >= kRevWideOffsets && reply_bytes(5);
  if (net_reply_count != 6 || !reply_int(0) || !reply_int(1) || !reply_bytes(2) || !reply_bytes(3) || !reply_int(4) ||
      !(reply_int(5) || text_position)) {
    bad_reply();
    return -1;
  }
  message_word(reply_i(0));
  const int32_t result = reply_i(1);
  if (op != -1) {
    // Kept in the handle until its next call, as a local scan keeps them.
    STR k = copy_bytes(2), r = copy_bytes(3);
    STR &key_slot = handle != nullptr ? handle->sh_mapid : g_loose_key;
    STR &record_slot = handle != nullptr ? handle->sh_maprec : g_loose_record;
    drop(key_slot);
    drop(record_slot);
    key_slot = k;
    record_slot = r;
    if (id != nullptr) *id = k;
    if (record != nullptr) *record = r;
  }
  if (counter != nullptr) *counter = 1;
  if (handle != nullptr) {
    int64_t position = 1;
    if (text_position) reply_wide(5, true, &position);
    handle->sh_counter = position;
  }
  clear_used(nargs);
  return result;
}

KQ_EXPORT int netDBscanread2(fdesc *fd, STR *record) {
  if (netconns[fd->fd_mf.mf_conn].revision < kRevScanDecrypt) return 0;
  if (frame_begin(fd, "DBread") == nullptr) {
    clear_all();
    return 0;
  }
  const int nargs = frame_call(fd, [&] {
    arg_int(0, fd->fd_mf.mf_rfno);
    arg_bytes(1, record->data, record->length > 0 ? record->length : 0);
    arg_int(2, kScanDecrypt);
    return 3;
  });
  if (nargs == 0) return 0;
  if (net_reply_count != 2 || !reply_int(0) || !reply_bytes(1)) {
    warning(KQMSG_REMOTE_BAD_REPLY);
    clear_all();
    return 0;
  }
  const int32_t word = reply_i(0);
  if (word > kLastErrno) {
    const int saved = errno;
    warning(word);
    errno = saved;
  }
  const kqrpc_arg &a = netreply[1];
  const int32_t n = a.value.block.data != nullptr && a.value.block.count > 0 ? a.value.block.count : 0;
  auto *p = static_cast<unsigned char *>(KQmalloc(static_cast<size_t>(n) + 1));
  if (n > 0) std::memcpy(p, a.value.block.data, static_cast<size_t>(n));
  p[n] = 0;
  drop(*record);
  *record = STR{n, p};
  clear_used(nargs);
  return 0;
}

KQ_EXPORT int netDBscnat25(fdesc *request, STR *key, STR *record, int mode, int keys_only) {
  // The caller's key may be the one the last step returned: the last
  // step's key and record are given back only once this call has been sent.
  struct GivenBackOnReturn {
    STR key, record;
    ~GivenBackOnReturn() {
      drop(key);
      drop(record);
    }
  } last{g_btree.key, g_btree.record};
  g_btree.key = kNone;
  g_btree.record = kNone;
  const auto code = reinterpret_cast<intptr_t>(request);
  const bool start = code != 0 && code != -1 && code != -2;
  fdesc *fd = start ? request : g_btree.file;
  if (code == -1) g_btree.file = nullptr;
  if (fd == nullptr) return -1;
  if (frame_begin(fd, "DBscnat25") == nullptr) {
    clear_all();
    return -1;
  }
  if (start) g_btree.file = fd;
  const int nargs = frame_call(fd, [&] {
    int n = 0;
    arg_int(n++, fd->fd_mf.mf_rfno);
    arg_int(n++, start ? kScanStart : static_cast<int32_t>(code));
    arg_int(n++, mode);
    arg_int(n++, keys_only);
    // A move to a key always carries it: the host cannot move the scan
    // to a key it was not sent.
    if (db_revision(fd) >= kRevScanKey) key_arg(n++, code == kGoToKey ? kAtKey : mode, key);
    arg_int(n++, kScanBtree);
    return n;
  });
  if (nargs == 0) return -1;
  if (net_reply_count != 4 || !reply_int(0) || !reply_int(1) || !reply_bytes(2) || !reply_bytes(3)) {
    bad_reply();
    return -1;
  }
  const int32_t result = reply_i(1);
  if (code != -1) {
    g_btree.key = copy_bytes(2);
    g_btree.record = copy_bytes(3);
    if (key != nullptr) *key = g_btree.key;
    if (record != nullptr) *record = g_btree.record;
  }
  if (result == -1) g_btree.file = nullptr;
  message_word(reply_i(0));
  clear_used(nargs);
  return result;
}

KQ_EXPORT int netDBreadbscan(fdesc *fd, STR index, STR start, STR *key, STR *record, STR direction, int flags) {
  if (frame_begin(fd, "DBread") == nullptr) {
    clear_all();
    return kBscanFailed;
  }
  const int nargs = frame_call(fd, [&] {
    arg_int(0, fd->fd_mf.mf_rfno);
    arg_bytes(1, index.data, index.length > 0 ? index.length : 0);
    arg_bytes(2, start.data, start.length > 0 ? start.length : 0);
    arg_bytes(3, direction.data, direction.length > 0 ? direction.length : 0);
    arg_int(4, flags);
    arg_int(5, kBscan);
    return 6;
  });
  if (nargs == 0) return kBscanFailed;
  if (net_reply_count != 3 || !reply_int(0) || !reply_bytes(1) || !reply_bytes(2)) {
    warning(KQMSG_REMOTE_BAD_REPLY);
    clear_all();
    return kBscanFailed;
  }
  const int32_t status = reply_i(0);
  if (status > kLastErrno) {
    warning(status);
    clear_all();
    return kBscanFailed;
  }
  if (key != nullptr) *key = copy_bytes(1);
  if (record != nullptr) *record = copy_bytes(2);
  clear_used(nargs);
  return status;
}

KQ_EXPORT char *netDBscandir(const char *path, int kind, int connection) {
  if (connection <= 0 || connection >= NETCONN_COUNT) return nullptr;
  const auto code = reinterpret_cast<intptr_t>(path);
  const bool start = code != 0 && code != -1;
  const char *after = start ? server_path(path) : "";
  arg_int(0, start ? -2 : static_cast<int32_t>(code));
  arg_int(1, kind);
  arg_bytes(2, after, static_cast<int32_t>(std::strlen(after)));
  arg_int(3, kScanDir);
  const int status = send_call(connection, 4);
  if (status != 0) {
    if (status == KQMSG_REMOTE_BAD_REPLY) errno = 0;
    warning(status == KQRPC_NOT_OPEN ? KQMSG_RPC_NOT_OPEN : status == KQRPC_TIMEOUT ? KQMSG_RPC_TIMEOUT : status);
    clear_all();
    return nullptr;
  }
  if (net_reply_count != 2 || !reply_int(0) || !reply_bytes(1)) {
    bad_reply();
    return nullptr;
  }
  message_word(reply_i(0));
  const std::string name = reply_text(1);
  clear_used(4);
  if (name.empty()) return nullptr;
  auto *p = static_cast<char *>(KQmalloc(name.size() + 1));
  std::memcpy(p, name.c_str(), name.size() + 1);
  return p;
}

} // extern "C"
