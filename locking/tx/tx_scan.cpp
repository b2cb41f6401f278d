// Scans over the records a transaction created in a file: the keys of the
// file entry's new-key list and of every enclosing entry of the same file,
// each read back through the cache so that a record deleted again later in
// the transaction is skipped. The file layer's own scan returns the records
// that existed before; together they show the file as the transaction sees
// it.
#include <algorithm>
#include <cstring>

#include "tx_internal.h"
#include "velmora/errors.h"
#include "velmora/file_services.h"
#include "velmora/tx.h"

namespace velmora::tx {

namespace {

void free_outputs(Scan &s) {
  KQfree(s.key.data);
  KQfree(s.record.data);
  s.key = s.record = STR{0, nullptr};
}

// Takes a scan off its transaction's scan chain and frees it.
void close_scan(Scan *scan) {
  for (transaction_record *t = TX_active; t != nullptr; t = t->parent)
    for (auto it = t->scans.begin(); it != t->scans.end(); ++it)
      if (it->get() == scan) {
        free_outputs(**it);
        t->scans.erase(it);
        return;
      }
}

// The open scan at this address, or null (the address is only compared).
Scan *open_scan(const void *context) {
  if (context == nullptr) return nullptr;
  for (transaction_record *t = TX_active; t != nullptr; t = t->parent)
    for (const auto &s : t->scans)
      if (s.get() == context) return s.get();
  return nullptr;
}

FileEntry *scan_entry(fdesc *fd) {
  transaction_record *t = TX_active;
  if (fd->fd_txrefs != nullptr && static_cast<FileEntry *>(fd->fd_txrefs->tr_tx)->owner == t)
    return static_cast<FileEntry *>(fd->fd_txrefs->tr_tx);
  for (transaction_record *cur = t; cur != nullptr; cur = cur->parent)
    for (const auto &fe : cur->files)
      if (fe->inode == fd->fd_ino && fe->device == fd->fd_dev) return fe.get();
  return nullptr;
}

// Serves the scan's i-th key of the file entry straight from its kept
// tree slot, as TXread would from the same entry: false when the slot is
// not known, the look-up would not start at that entry, or a failure of
// TXread's entry checks is being injected (TXread then answers).
bool read_in_place(fdesc *fd, const FileEntry *first, const FileEntry *fe, std::size_t i, const std::string &key,
                   STR *record, int *status, int *served) {
  if (fe != first || fd->fd_notx || !fe->in_memory || i >= fe->new_places.size() ||
      fe->places_generation != fe->tree.generation() || fail_point(KQMSG_TX_FILE_TYPE, false))
    return false;
  const CacheTree::iterator slot = fe->new_places[i];
  if (slot->first != key || slot->second == nullptr) return false;
  const CacheEntry &e = *slot->second;
  if (e.op == TXOP_DELETE) {
    *status |= 1;
    *served = 1;
  } else if (e.op == TXOP_WRITE) {
    *status &= ~1;
    *served = 1;
    auto *p = static_cast<unsigned char *>(KQmalloc(e.data.size()));
    if (!e.data.empty()) std::memcpy(p, e.data.data(), e.data.size());
    *record = STR{static_cast<int32_t>(e.data.size()), p};
  }
  return true;
}

} // namespace

void close_scans(transaction_record *t) {
  for (auto &s : t->scans)
    free_outputs(*s);
  t->scans.clear();
}

} // namespace velmora::tx

using namespace velmora::tx;

extern "C" KQ_EXPORT void *TXselect(struct fdesc *fd, STR *key, STR *record, int mode, void *context) {
  if (TX_active == nullptr) return nullptr;
  Scan *scan = open_scan(context);
  if (mode == -1) {
    if (scan != nullptr) {
      close_scan(scan);
    } else {
      // Every scan still open on the descriptor.
      for (transaction_record *t = TX_active; t != nullptr; t = t->parent)
        t->scans.erase(std::remove_if(t->scans.begin(), t->scans.end(),
                                      [&](std::unique_ptr<Scan> &s) {
                                        if (s->fd != fd) return false;
                                        KQfree(s->key.data);
                                        KQfree(s->record.data);
                                        return true;
                                      }),
                       t->scans.end());
    }
    return nullptr;
  }
  if (mode == 1) {
    if (scan != nullptr) close_scan(scan);
    scan = nullptr;
    FileEntry *fe = scan_entry(fd);
    if (fe == nullptr) return nullptr;
    auto made = std::make_unique<Scan>();
    made->tx = TX_active;
    made->fd = fd;
    for (const FileEntry *cur = fe; cur != nullptr; cur = cur->enclosing)
      if (!cur->new_keys.empty()) made->parts.push_back(Scan::Part{cur, cur->new_keys.size()});
    scan = made.get();
    TX_active->scans.push_back(std::move(made));
  }
  if (scan == nullptr) return nullptr;
  KQfree(scan->key.data);
  KQfree(scan->record.data);
  scan->key = scan->record = STR{0, nullptr};
  const FileEntry *first = first_entry(TX_active, fd);
  while (scan->part < scan->parts.size()) {
    const Scan::Part &part = scan->parts[scan->part];
    if (scan->next >= part.count) {
      ++scan->part;
      scan->next = 0;
      continue;
    }
    const std::size_t i = scan->next++;
    const std::string &k = part.entry->new_keys[i];
    int status = 0;
    int served = 0;
    STR rec{0, nullptr};
    if (!read_in_place(fd, first, part.entry, i, k, &rec, &status, &served))
      rec = TXread(fd, static_cast<int>(k.size()), reinterpret_cast<const unsigned char *>(k.data()), &status, 0,
                   &served, 0);
    if (served && !(status & 1)) {
      auto *kp = static_cast<unsigned char *>(KQmalloc(k.size()));
      if (!k.empty()) std::memcpy(kp, k.data(), k.size());
      scan->key = STR{static_cast<int32_t>(k.size()), kp};
      scan->record = rec;
      if (key != nullptr) *key = scan->key;
      if (record != nullptr) *record = scan->record;
      return scan;
    }
    KQfree(rec.data);
  }
  close_scan(scan);
  return nullptr;
}
