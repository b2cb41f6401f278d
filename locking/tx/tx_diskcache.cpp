// The transaction's disk cache file: made on the first spill (a dynamic
// file with a unique name in the KQTEMP directory, created exclusively with
// mode 0600 and kept out of transactions), the packed cache entries written
// to it and read back by id, and its removal in process when the level's
// cache ends or passes to the parent.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>

#include "tx_internal.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/errors.h"
#include "velmora/filecreate.h"
#include "velmora/kqconfig.h"
#include "velmora/kqsignal.h"
#include "velmora/mainseg.h"
#include "velmora/service.h"
#include "velmora/tx.h"

namespace velmora::tx {

int max_id_length(const DiskCache &d) {
  return d.fd.fd_maxkey > 0 ? d.fd.fd_maxkey : 255;
}

// A unique name of the form "cacheXXXXXXXXXXXX" in the directory.
std::string cache_name(const std::string &dir) {
  static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::mt19937_64 gen((static_cast<uint64_t>(rd()) << 32) ^ static_cast<uint64_t>(getpid()));
  std::string name = "cache";
  for (int i = 0; i < 12; ++i)
    name.push_back(letters[gen() % (sizeof letters - 1)]);
  return dir + "/" + name;
}

// The directory of the disk cache files: the configured one, else the
// system's temporary directory.
std::string cache_directory() {
  return config_temp_dir();
}

// Creates and opens the transaction's disk cache file.
int make_diskcache(transaction_record *owner) {
  if (fail_point(KQMSG_TX_CACHE_NAME, true)) return KQMSG_TX_CACHE_NAME;
  auto d = std::make_unique<DiskCache>();
  const std::string dir = cache_directory();
  if (fail_point(KQMSG_TX_CACHE_CREATE, true)) return KQMSG_TX_CACHE_CREATE;
  bool made = false;
  for (int attempt = 0; attempt < 8 && !made; ++attempt) {
    d->path = cache_name(dir);
    made = do_mkdb(d->path.c_str(), FT_DYNAMIC, 32, 0, 8, 20, 10, 80, 1600, 0, nullptr, 0, 0600, 0) == 0;
  }
  if (!made) {
    d->path.clear();
    return KQMSG_TX_CACHE_CREATE;
  }
  auto remove_made = [&] {
    std::error_code ec;
    std::filesystem::remove_all(d->path, ec);
    d->path.clear();
  };
  if (fail_point(KQMSG_TX_CACHE_OPEN, true)) {
    remove_made();
    return KQMSG_TX_CACHE_OPEN;
  }
  auto *p = static_cast<char *>(KQmalloc(d->path.size() + 1));
  std::memcpy(p, d->path.c_str(), d->path.size() + 1);
  int status = 0;
  if (!DBopen(&d->fd, p, &status, 0)) {
    KQfree(p);
    remove_made();
    return KQMSG_TX_CACHE_OPEN;
  }
  // Its updates never come back into the cache.
  d->fd.fd_notx = 1;
  owner->disk = std::move(d);
  return 0;
}

namespace {

// Writes the last entry into the file when its write is still held back.
int flush_last(DiskCache &d) {
  if (!d.last_unwritten) return 0;
  int status = 0;
  if (DBwrite_type(&d.fd, view(d.last_id), view(d.last_packed), STR{0, nullptr}, 0, &status) != 0)
    return KQMSG_TX_CACHE_WRITE;
  d.last_unwritten = false;
  return 0;
}

} // namespace

// Writes one record into a disk cache file: held back as the last entry
// until another id is read or written (the file is private to the
// transaction and removed at its end, so only its readers here see it).
int write_disk_record(DiskCache &d, const std::string &id, const CacheEntry &entry, bool check_code_first) {
  if (check_code_first && fail_point(KQMSG_TX_CACHE_OPEN, true)) return KQMSG_TX_CACHE_OPEN;
  if (!file_ready(&d.fd)) return KQMSG_TX_CACHE_OPEN;
  if (fail_point(KQMSG_TX_CACHE_WRITE, true)) return KQMSG_TX_CACHE_WRITE;
  if (d.last_id != id) {
    if (const int rc = flush_last(d); rc != 0) return rc;
    d.last_id = id;
  }
  d.last_packed = pack(entry);
  d.last_unwritten = true;
  d.ids.insert(id);
  if (needs_before_image(entry))
    d.without_before_image.insert(id);
  else
    d.without_before_image.erase(id);
  return 0;
}

// Closes the transaction's disk cache file and removes it, in process.
void remove_diskcache(transaction_record *t) {
  if (!t->disk) return;
  CriticalSection cs;
  std::unique_ptr<DiskCache> d = std::move(t->disk);
  const std::string path = d->path;
  d.reset();
  if (fail_point(KQMSG_TX_CACHE_DELETE, false)) {
    warning(KQMSG_TX_CACHE_DELETE, path.c_str());
    return;
  }
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec || std::filesystem::exists(path)) warning(KQMSG_TX_CACHE_DELETE, path.c_str());
}

// Writes a record of a child's spilled file entry, which passes to the
// parent whole, into the parent's disk cache file under the same id.
int copy_to_parent_disk(transaction_record *p, const std::string &id, const CacheEntry &x) {
  if (!p->disk) {
    if (const int rc = make_diskcache(p); rc != 0) return rc;
  }
  return write_disk_record(*p->disk, id, x, false);
}

DiskCache::~DiskCache() {
  if (fd.fd_isopen) DBclose(&fd);
}

std::string pack(const CacheEntry &e) {
  std::string out(32, '\0');
  auto *w = reinterpret_cast<unsigned char *>(out.data());
  const uint32_t words[8] = {e.file != nullptr ? e.file->serial : 0u,
                             e.flags,
                             static_cast<uint32_t>(e.op),
                             e.reserved,
                             e.group[0],
                             e.group[1],
                             e.lock_before,
                             e.lock_now};
  std::memcpy(w, words, sizeof words);
  auto put_part = [&out](const std::string &s) {
    out.push_back(static_cast<char>(0xFE));
    const uint32_t n = static_cast<uint32_t>(s.size());
    out.append(reinterpret_cast<const char *>(&n), 4);
    out += s;
  };
  put_part(e.data);
  put_part(e.preimage);
  out.push_back(static_cast<char>(0xFE));
  return out;
}

bool unpack(const unsigned char *b, std::size_t n, CacheEntry *e) {
  if (n < 43) return false;
  uint32_t words[8];
  std::memcpy(words, b, sizeof words);
  std::size_t at = 32;
  std::string parts[2];
  for (std::string &part : parts) {
    if (at + 5 > n || b[at] != 0xFE) return false;
    uint32_t len = 0;
    std::memcpy(&len, b + at + 1, 4);
    at += 5;
    if (len > n - at) return false;
    part.assign(reinterpret_cast<const char *>(b + at), len);
    at += len;
  }
  if (at + 1 != n || b[at] != 0xFE) return false;
  e->flags = words[1];
  e->op = static_cast<int32_t>(words[2]);
  e->reserved = words[3];
  e->group[0] = words[4];
  e->group[1] = words[5];
  e->lock_before = words[6];
  e->lock_now = words[7];
  e->data = std::move(parts[0]);
  e->preimage = std::move(parts[1]);
  return true;
}

FileEntry *entry_for_id(transaction_record *owner, const std::string &id, std::string *key) {
  const auto s1 = id.find('/');
  const auto s2 = s1 == std::string::npos ? s1 : id.find('/', s1 + 1);
  if (s2 == std::string::npos) return nullptr;
  const uint32_t ino = static_cast<uint32_t>(std::strtoul(id.substr(0, s1).c_str(), nullptr, 10));
  const uint32_t dev =
      static_cast<uint32_t>(std::strtoul(id.substr(s1 + 1, s2 - s1 - 1).c_str(), nullptr, 10));
  if (key != nullptr) *key = id.substr(s2 + 1);
  return entry_of_identity(owner, ino, dev);
}

int read_diskcache(transaction_record *owner, const std::string &id, std::unique_ptr<CacheEntry> *out,
                   int unpack_failure) {
  // An id never written is not in the file: answered without reading it.
  if (!owner->disk || !owner->disk->ids.contains(id)) return -1;
  DiskCache &d = *owner->disk;
  std::string read_back;
  const std::string *packed = &d.last_packed;
  if (d.last_id != id) {
    int status = 0;
    STR rec = DBread_type(&d.fd, view(id), &status);
    if (status & 6) {
      KQfree(rec.data);
      return unpack_failure;
    }
    if (status & 1) {
      KQfree(rec.data);
      return -1;
    }
    read_back = text(rec.length, rec.data);
    KQfree(rec.data);
    packed = &read_back;
    // The entry read becomes the last one once the held-back write is in
    // the file; while that write fails, the held entry stays in memory.
    if (flush_last(d) == 0) {
      d.last_id = id;
      d.last_packed = std::move(read_back);
      packed = &d.last_packed;
    }
  }
  auto e = std::make_unique<CacheEntry>();
  const bool rejected = fail_point(unpack_failure, true, unpack_failure == KQMSG_TX_UNDO_UNPACK);
  const auto *bytes = reinterpret_cast<const unsigned char *>(packed->data());
  if (rejected || !unpack(bytes, packed->size(), e.get())) return unpack_failure;
  std::string key;
  e->file = entry_for_id(owner, id, &key);
  *out = std::move(e);
  return 0;
}

int put_diskcache(transaction_record *owner, FileEntry *fe, const std::string &key, const CacheEntry &entry) {
  DiskCache &d = *owner->disk;
  const std::string id = fe->prefix + key;
  if (static_cast<int>(id.size()) > max_id_length(d)) {
    warning(KQMSG_TX_KEY_TOO_LONG, max_id_length(d) - static_cast<int>(fe->prefix.size()));
    return KQMSG_FATAL_AFTER_WARNING;
  }
  return write_disk_record(d, id, entry, true);
}

} // namespace velmora::tx
