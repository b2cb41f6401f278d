// The lock table of the transaction diagnostics: the file locks, group
// locks and record locks of the shared tables, of one owner or of all, with
// the files named as the active transactions know them and the owners by
// their login names. The tables are read without their semaphores, so the
// report is a snapshot that may be inconsistent while others lock.
#include <cstdio>
#include <cstring>
#include <string>

#include "../lock/lock_tables.h"
#include "tx_internal.h"
#include "velmora/kqmsg.h"
#include "velmora/service.h"

namespace velmora::tx {

namespace {

const char *file_mode_text(uint32_t m) {
  const char *l = velmora::lk::file_mode_label(m);
  return l != nullptr ? l : "* ";
}

using namespace velmora::lk;

constexpr int32_t kNodeBits = 0x00FF0000;

// The file column: the logical name or path of the transaction's
// descriptor of that identity (10 characters at most), else the inode.
std::string file_column(uint32_t ino, uint32_t dev) {
  for (transaction_record *t = TX_active; t != nullptr; t = t->parent)
    if (FileEntry *fe = entry_of_identity(t, ino, dev); fe != nullptr && !fe->descriptors.empty()) {
      const fdesc *fd = fe->descriptors.front();
      const char *n = fd->fd_vocname != nullptr && *fd->fd_vocname ? fd->fd_vocname : fd->fd_mf.mf_path;
      if (n != nullptr) return std::string(n, strnlen(n, 10));
    }
  return std::to_string(static_cast<int>(ino));
}

// The user column: the login name of the owner's process, "KQNET" for a
// lock held for a remote client.
std::string user_column(int32_t sig) {
  if (sig & kNodeBits) return "KQNET";
  char *name = nullptr;
  if (sigtopid(sig & 0xFFFF, &name) == 0 || name == nullptr) return "UNKNOWN";
  return name;
}

std::string record_key(const unsigned char *e) {
  if (!long_ids()) {
    const char *d = reinterpret_cast<const char *>(e + RL_DIGEST);
    return std::string(d, strnlen(d, 16));
  }
  int len = i32(e, RL_IDLEN);
  const int room = entry_size() - static_cast<int>(RL_ID);
  if (len < 0) len = 0;
  if (len > room) len = room;
  return std::string(reinterpret_cast<const char *>(e + RL_ID), static_cast<std::size_t>(len));
}

template <class F> void each_list_owner(unsigned char *list, int head, F f) {
  int32_t v = 0, pid = 0;
  for (int ok = DBlist_first(list, head, &v, &pid); ok == 1; ok = DBlist_next(list, head, v, &v, &pid))
    f(v);
}

} // namespace

} // namespace velmora::tx

using namespace velmora::lk;
using namespace velmora::tx;

extern "C" KQ_EXPORT int TXdiag_lock_table(int32_t owner) {
  if (DBshmseg == nullptr || _FSEMNUM <= 0) return 0;
  const auto passes = [owner](int32_t sig) { return owner == 0 || sig == owner; };
  // File locks.
  bool printed = false;
  for (int s = 0; s < _FSEMNUM; ++s) {
    for (int i = 0; i < _ULFKNUM; ++i) {
      const unsigned char *e = _ULFKPTR + size_t(s) * _LFKOFF + size_t(i) * FL_SIZE;
      if (u32(e, FL_INODE) == 0) continue;
      const uint32_t mode = u32(e, FL_MODE) & LK_FMODE_MASK;
      const auto row = [&](int32_t sig) {
        if (!passes(sig)) return;
        if (!printed) fmtprint("\nLOCK TABLE\nFILENAME.. LOCK USERNAME\n");
        printed = true;
        fmtprint("%(l#10)n %(l#4)n %(l#8)n\n", file_column(u32(e, FL_INODE), u32(e, FL_DEV)).c_str(),
                 file_mode_text(mode), user_column(sig).c_str());
      };
      if (mode == LK_FS)
        each_list_owner(file_list(s), static_cast<int>(u32(e, FL_OWNER)), row);
      else
        row(i32(e, FL_OWNER));
    }
  }
  if (printed) fmtprint("\n");
  // Group locks.
  printed = false;
  for (int r = 0; r < _USEMNUM; ++r) {
    for (int i = 0; i < _ULOKNUM; ++i) {
      const unsigned char *g = group_entry(r, i);
      if (group_free(g) || !passes(i32(g, GL_OWNER))) continue;
      if (!printed) fmtprint("LOCK TABLE\nFILENAME.. LOCK LOCKS ...RD ...SH ...EX\n");
      printed = true;
      const char *kind = u16(g, GL_WR)   ? "WR"
                         : u16(g, GL_EX) ? "EX"
                         : u16(g, GL_SH) ? "SH"
                         : u16(g, GL_RD) ? "RD"
                                         : "IN";
      fmtprint("%(l#10)n %(l#4)n %(r#5)i %(r#5)i %(r#5)i %(r#5)i\n",
               file_column(u32(g, GL_INODE), u32(g, GL_DEV)).c_str(), kind, static_cast<int>(u16(g, GL_IN)),
               static_cast<int>(u16(g, GL_RD)), static_cast<int>(u16(g, GL_SH)),
               static_cast<int>(u16(g, GL_EX)));
    }
  }
  if (printed) fmtprint("\n");
  // Record locks.
  printed = false;
  for (int r = 0; r < _USEMNUM; ++r) {
    for (int i = 0; i < RUCHUNK; ++i) {
      const unsigned char *e = record_entry(r, i);
      if (!entry_used(e)) continue;
      if (!long_ids() && i64(e, RL_GROUP) == kContinuationGroup) continue;
      const bool update = (u32(e, RL_STATE) & 0x7FFF) == 0;
      const auto row = [&](int32_t sig) {
        if (!passes(sig)) return;
        if (!printed) fmtprint("LOCK TABLE\nFILENAME.. LOCK USERNAME RECORD.............\n");
        printed = true;
        const std::string key = record_key(e);
        STR k{static_cast<int32_t>(key.size()),
              reinterpret_cast<unsigned char *>(const_cast<char *>(key.data()))};
        fmtprint("%(l#10)n %(l#4)n %(l#8)n %(l#16)s\n", file_column(u32(e, RL_INODE), u32(e, RL_DEV)).c_str(),
                 update ? "RU" : "RL", user_column(sig).c_str(), &k);
      };
      if (update)
        row(i32(e, RL_OWNER));
      else
        each_list_owner(record_list(r), static_cast<int>(u32(e, RL_OWNER)), row);
    }
  }
  if (printed) fmtprint("\n");
  return 0;
}
