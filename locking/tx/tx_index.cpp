// Index changes inside transactions. The secondary indexes of a file are
// brought up to date only when the cache is applied at commit; until then
// every cached write and delete of an indexed file records, per index and
// transaction level, which index values the change removes ("D" and the
// record key) and which it adds ("I" and the record key). TXcached_state
// answers from these index caches, innermost level first; a committed
// child's caches move into its parent's and a level's caches go when it
// ends.
#include <cstring>
#include <map>
#include <vector>

#include "tx_internal.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/dynarray.h"
#include "velmora/idxdesc.h"
#include "velmora/index_update.h"
#include "velmora/sortcmp.h"

namespace velmora::tx {

namespace {

constexpr unsigned char kValueMark = 0xFD;
constexpr unsigned char kSubvalueMark = 0xFC;
constexpr char kAdded = 'I';
constexpr char kRemoved = 'D';
// The kind bytes of an I-descriptor index and of a correlative index.
constexpr unsigned char kItypeIndex = 'I', kCorrelativeIndex = 'C';
// The dictionary field that holds a field index's field number.
constexpr int kDictLocation = 2;

// The order of index values: the value comparison (numeric when both are
// numbers) or the sort comparison in text order.
struct ValueOrder {
  bool use_compare = true;
  bool operator()(const std::string &a, const std::string &b) const {
    const STR x = view(a), y = view(b);
    return (use_compare ? compare(x, y, 0) : comp(x, y, 0)) < 0;
  }
};

} // namespace

// One index's changes at one transaction level: value -> marker.
struct IndexCache {
  uint32_t device = 0;
  uint32_t inode = 0;
  bool use_compare = true;
  std::map<std::string, std::string, ValueOrder> tree;
  explicit IndexCache(bool cmp) : use_compare(cmp), tree(ValueOrder{cmp}) {}
};

// A level's index caches, the newest first.
struct IndexCacheList {
  std::vector<std::unique_ptr<IndexCache>> caches;
};

namespace {

IndexCache *cache_of(transaction_record *t, uint32_t device, uint32_t inode) {
  if (!t->index_caches) return nullptr;
  for (auto &c : t->index_caches->caches)
    if (c->device == device && c->inode == inode) return c.get();
  return nullptr;
}

IndexCache *make_cache(transaction_record *t, const idxdesc *ix) {
  if (IndexCache *c = cache_of(t, ix->ix_fd.fd_dev, ix->ix_fd.fd_ino)) return c;
  if (!t->index_caches) t->index_caches = std::make_shared<IndexCacheList>();
  auto c = std::make_unique<IndexCache>(true);
  c->device = ix->ix_fd.fd_dev;
  c->inode = ix->ix_fd.fd_ino;
  auto &list = t->index_caches->caches;
  list.insert(list.begin(), std::move(c));
  return list.front().get();
}

// The text of dictionary field n.
std::string dict_field(const idxdesc *ix, int n) {
  std::string s = text(ix->ix_dictlen, ix->ix_dict);
  std::size_t at = 0;
  for (int i = 1; i < n; ++i) {
    at = s.find('\xFE', at);
    if (at == std::string::npos) return std::string();
    ++at;
  }
  const std::size_t end = s.find('\xFE', at);
  return s.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The index values of a record: an I-descriptor's result, a correlative's
// conversion of its value, or the indexed field; an I-descriptor without
// compiled code, or a correlative without the conversion hook, gives the
// empty value.
std::string values_of(const fdesc *fd, const idxdesc *ix, const std::string &key, const std::string &record) {
  if (ix->ix_kind == kCorrelativeIndex) {
    if (AKconv == nullptr) return std::string();
    STR id = view(key), image = view(record);
    STR r = velmora::storage::correlative_index_key(fd, ix, &id, &image);
    std::string out = text(r.length, r.data);
    KQfree(r.data);
    return out;
  }
  if (ix->ix_kind == kItypeIndex) {
    if (ix->ix_code == nullptr || AKeval == nullptr) return std::string();
    int must_free = 0;
    STR r = AKeval(ix->ix_code, static_cast<int>(key.size()),
                   reinterpret_cast<const unsigned char *>(key.data()), static_cast<int>(record.size()),
                   reinterpret_cast<const unsigned char *>(record.data()), 0, &must_free);
    std::string out = text(r.length, r.data);
    if (must_free) KQfree(r.data);
    return out;
  }
  // A field index uses its own field number (from its dictionary record).
  const int field = std::atoi(dict_field(ix, kDictLocation).c_str());
  if (field <= 0) return std::string();
  STR v = dyn_extract(view(record), field, 0, 0);
  std::string out = text(v.length, v.data);
  KQfree(v.data);
  return out;
}

// Splits values at value and subvalue marks; the empty text is one empty value.
std::vector<std::string> split_values(const std::string &s) {
  std::vector<std::string> out(1);
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == kValueMark || c == kSubvalueMark)
      out.emplace_back();
    else
      out.back() += ch;
  }
  return out;
}

// The marker of a value becomes "I"+key (added) or has its first byte set
// to "D" (removed); a new value is inserted with kind+key.
void mark(IndexCache &c, const std::string &value, char kind, const std::string &key) {
  auto it = c.tree.find(value);
  if (it == c.tree.end()) {
    c.tree.emplace(value, std::string(1, kind) + key);
  } else if (kind == kAdded) {
    it->second = std::string(1, kAdded) + key;
  } else {
    it->second[0] = kRemoved;
  }
}

// The record's version before this change. 0 with *exists telling whether
// there is one, or the code of a failed cache lookup.
int old_version(transaction_record *t, fdesc *fd, const std::string &key, std::string *old, bool *exists) {
  CacheEntry *e = nullptr;
  std::unique_ptr<CacheEntry> disk_copy;
  const int rc = find(t, fd, key, &e, &disk_copy);
  if (rc > 0) return rc;
  if (rc == 0) {
    if (e->op == TXOP_WRITE) {
      *old = e->data;
      *exists = true;
      return 0;
    }
    if (e->op == TXOP_DELETE) {
      *exists = false;
      return 0;
    }
    if (e->flags & TXE_EXISTED) {
      *old = e->preimage;
      *exists = true;
      return 0;
    }
    if (e->flags & TXE_MISSING) {
      *exists = false;
      return 0;
    }
  }
  // Nothing cached says: the record as it is in the file.
  int status = 0;
  STR r = DBread_type(fd, view(key), &status);
  *exists = !(status & 1);
  if (*exists) *old = text(r.length, r.data);
  KQfree(r.data);
  return 0;
}

} // namespace

void merge_index_caches(transaction_record *child, transaction_record *parent) {
  if (!child->index_caches) return;
  if (!parent->index_caches) {
    parent->index_caches = std::move(child->index_caches);
    return;
  }
  auto &moved = child->index_caches->caches;
  std::vector<std::unique_ptr<IndexCache>> taken;
  for (auto &c : moved) {
    if (IndexCache *p = cache_of(parent, c->device, c->inode)) {
      // The child's markers replace the parent's for the same values.
      for (auto &[value, marker] : c->tree)
        p->tree.insert_or_assign(value, marker);
    } else {
      taken.push_back(std::move(c));
    }
  }
  auto &list = parent->index_caches->caches;
  list.insert(list.begin(), std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
  child->index_caches.reset();
}

void free_index_caches(transaction_record *t) {
  t->index_caches.reset();
}

} // namespace velmora::tx

using namespace velmora;
using namespace velmora::tx;

extern "C" {

KQ_EXPORT int32_t TXIndexChanges(transaction_record *t, fdesc *fd, int32_t keylen, const unsigned char *keyp,
                                 int32_t datalen, const unsigned char *data, int op) {
  if (t == nullptr || !indexes_in_use(fd) || AKeval == nullptr) return 0;
  const std::string key = text(keylen, keyp);
  std::string old;
  bool exists = false;
  if (const int rc = old_version(t, fd, key, &old, &exists); rc != 0) return rc;
  // A delete removes the values of the old version; a write adds those of
  // the new record and removes the old ones that it no longer has.
  std::string record = op == TXOP_DELETE ? old : text(datalen, data);
  if (op == TXOP_DELETE) {
    if (!exists) return 0;
    exists = false;
  }
  for (idxdesc *ix = fd->fd_indexes; ix != nullptr; ix = ix->ix_next) {
    const std::string now = values_of(fd, ix, key, record);
    IndexCache *c = make_cache(t, ix);
    if (op == TXOP_WRITE && exists) {
      const std::string before = values_of(fd, ix, key, old);
      if (before != now)
        for (const auto &v : split_values(before))
          mark(*c, v, kRemoved, key);
    }
    for (const auto &v : split_values(now))
      mark(*c, v, op == TXOP_WRITE ? kAdded : kRemoved, key);
  }
  return 0;
}

KQ_EXPORT int32_t TXcached_state(idxdesc *ix, int32_t keylen, const unsigned char *key, int32_t vallen,
                                 const unsigned char *value) {
  const std::string v = text(vallen, value);
  for (transaction_record *t = TX_active; t != nullptr; t = t->parent) {
    IndexCache *c = cache_of(t, ix->ix_fd.fd_dev, ix->ix_fd.fd_ino);
    if (c == nullptr) continue;
    const auto it = c->tree.find(v);
    if (it == c->tree.end()) continue;
    const std::string &m = it->second;
    if (m[0] == kRemoved) return 0;
    return m.compare(1, std::string::npos, text(keylen, key)) == 0 ? 0 : 1;
  }
  return 2;
}
}
