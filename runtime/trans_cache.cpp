// TRANS: the file slots, the per-file translation trees, the ring of
// recent translations and the look-up itself.
//
// The file slots form a ring of 13 (head: oldest in use, tail: next free),
// so at most 12 files stay open; a new name past that closes the oldest.
// While caching is on each fresh translation goes into its slot's tree until
// the tree holds more than 16384 bytes, then into the shared 50-entry ring.
// A record write or delete anywhere sets the flush-pending flag, and the
// next translation empties the trees and the ring first.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "conv_internal.h"
#include "velmora/atvar.h"
#include "velmora/dbread.h"
#include "velmora/dynarray.h"
#include "velmora/errors.h"
#include "velmora/gci.h"
#include "velmora/runtime_hooks.h"
#include "velmora/query_state.h"
#include "velmora/strtext.h"
#include "velmora/trans.h"

extern "C" {
KQ_EXPORT int trans_caching = 0;
KQ_EXPORT int trans_flush_pending = 0;
KQ_EXPORT int trans_extract_left = 0;
}

// A tree node: one to four entries in key order and the leftmost child;
// each entry holds the subtree of the keys after it.
struct TRANSNODE {
  struct Entry {
    std::string key, value;
    int field;
    std::unique_ptr<TRANSNODE> right;
  };
  std::vector<std::unique_ptr<Entry>> entries;
  std::unique_ptr<TRANSNODE> left;
};

namespace velmora::trans_cache {
namespace {

constexpr size_t kNodeMax = 4;
constexpr unsigned char kFirstDelimiter = 0xF7;

using Entry = TRANSNODE::Entry;

STR view(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}
std::string text(STR s) {
  return s.length > 0 ? std::string(reinterpret_cast<const char *>(s.data), static_cast<size_t>(s.length))
                      : std::string();
}

// Entries are ordered by key (the engine's string comparison) and, for
// equal keys, by field number, so every (key, field) pair has one place.
int order(const std::string &key, int field, const Entry &e) {
  const int c = STRcmp(view(key), view(e.key));
  if (c != 0) return c;
  return field < e.field ? -1 : field > e.field ? 1 : 0;
}

// Position of the first entry after (key, field); equal sets found.
size_t position(const TRANSNODE &n, const std::string &key, int field, bool *found) {
  size_t lo = 0, hi = n.entries.size();
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (order(key, field, *n.entries[mid]) < 0)
      hi = mid;
    else
      lo = mid + 1;
  }
  *found = lo > 0 && order(key, field, *n.entries[lo - 1]) == 0;
  return lo;
}

std::unique_ptr<TRANSNODE> &child_before(TRANSNODE &n, size_t pos) {
  return pos == 0 ? n.left : n.entries[pos - 1]->right;
}

// Inserts below n. A node that overflows splits in two nodes of two
// entries; the middle entry is handed up (with the new right node as its
// right child) through promoted.
bool insert(TRANSNODE &n, std::unique_ptr<Entry> &fresh, std::unique_ptr<Entry> &promoted) {
  bool found = false;
  const size_t pos = position(n, fresh->key, fresh->field, &found);
  if (found) return false;
  std::unique_ptr<TRANSNODE> &child = child_before(n, pos);
  std::unique_ptr<Entry> up;
  if (child) {
    if (!insert(*child, fresh, up)) return false;
    if (!up) return true;
  } else {
    up = std::move(fresh);
  }
  n.entries.insert(n.entries.begin() + static_cast<std::ptrdiff_t>(pos), std::move(up));
  if (n.entries.size() > kNodeMax) {
    auto right = std::make_unique<TRANSNODE>();
    std::unique_ptr<Entry> middle = std::move(n.entries[2]);
    right->left = std::move(middle->right);
    for (size_t k = 3; k < n.entries.size(); ++k)
      right->entries.push_back(std::move(n.entries[k]));
    n.entries.resize(2);
    middle->right = std::move(right);
    promoted = std::move(middle);
  }
  return true;
}

// One file slot.
struct Slot {
  uint32_t voc_ino = 0, voc_dev = 0;
  std::string name;
  fdesc fd{};
  bool used = false;
  bool tree_in_use = false;
  TRANSTREE tree{0, nullptr};

  bool open() const { return used && fd.fd_isopen; }
  void close() {
    if (fd.fd_isopen) velmora::hooks::file_access().close(&fd);
    fd = fdesc{};
    name.clear();
    trans_cache_free(&tree);
    tree_in_use = false;
    used = false;
  }
};

struct RingEntry {
  int slot = -1;
  int field = 0;
  std::string id, value;
};

// The process's translation state.
struct State {
  Slot slots[TRANS_SLOTS];
  int head = 0, tail = 0;
  RingEntry ring[TRANS_RING];
  int ring_head = 0, ring_tail = 0;

  void drop_ring_of(int slot) {
    for (auto &e : ring)
      if (e.slot == slot) e.slot = -1;
  }
  void clear_ring() {
    for (auto &e : ring)
      e = RingEntry{};
    ring_head = ring_tail = 0;
  }
  void ring_add(int slot, int field, const std::string &id, const std::string &value) {
    ring[ring_tail] = RingEntry{slot, field, id, value};
    ring_tail = (ring_tail + 1) % TRANS_RING;
    if (ring_tail == ring_head) {
      ring[ring_head] = RingEntry{};
      ring_head = (ring_head + 1) % TRANS_RING;
    }
  }
  const RingEntry *ring_find(int slot, int field, const std::string &id) const {
    for (int k = ring_head; k != ring_tail; k = (k + 1) % TRANS_RING)
      if (ring[k].slot == slot && ring[k].field == field && ring[k].id == id) return &ring[k];
    return nullptr;
  }
};

State &state() {
  static State s;
  return s;
}

std::string vd_text(vdesc *v) {
  if (v->type == VD_UNASSIGNED) return {};
  STR s = str_load(v);
  std::string t = text(s);
  if (sl_tem) KQfree(s.data);
  return t;
}

// The slot of the file name given through voc, opened when new.
// Opens a slot's file through the VOC: false after warning 20142 and
// status 2 when it cannot be opened.
bool open_slot(Slot &s, fdesc *voc, const std::string &name, int *status) {
  char *path = velmora::hooks::file_access().key_file(voc, 0, "", static_cast<int>(name.size()), name.c_str(), nullptr);
  int open_status = 0;
  bool opened = false;
  if (path != nullptr && path != reinterpret_cast<char *>(-1)) {
    opened = velmora::hooks::file_access().open(&s.fd, path, &open_status, DBO_KEEP_MANAGED) != 0;
    if (!opened) KQfree(path);
  }
  if (!opened) {
    s.fd = fdesc{};
    warning(KQMSG_CANNOT_OPEN_FILE, name.c_str());
    *status = 2;
  }
  return opened;
}

int find_slot(State &st, fdesc *voc, const std::string &name, int *status) {
  for (int k = st.head; k != st.tail; k = (k + 1) % TRANS_SLOTS) {
    Slot &s = st.slots[k];
    if (!(s.used && s.voc_ino == voc->fd_ino && s.voc_dev == voc->fd_dev && s.name == name)) continue;
    // A file that could not be opened is tried again (and reported again).
    if (!s.open()) open_slot(s, voc, name, status);
    return k;
  }
  const int k = st.tail;
  st.tail = (st.tail + 1) % TRANS_SLOTS;
  if (st.tail == st.head) {
    st.slots[st.head].close();
    st.drop_ring_of(st.head);
    st.head = (st.head + 1) % TRANS_SLOTS;
  }
  Slot &s = st.slots[k];
  s.close();
  st.drop_ring_of(k);
  s.used = true;
  s.voc_ino = voc->fd_ino;
  s.voc_dev = voc->fd_dev;
  s.name = name;
  s.tree_in_use = true;
  open_slot(s, voc, name, status);
  return k;
}

// The translation of one id from the file (or the current query record).
std::string fetch(Slot &s, const std::string &id, int field) {
  std::string record;
  bool have = false;
  const fdesc *cur = current_query_record;
  if (cur != nullptr && cur->fd_isopen && cur->fd_ino == s.fd.fd_ino && cur->fd_dev == s.fd.fd_dev &&
      vd_text(&ATvar[AT_ID]) == id) {
    if (field == 0) return id;
    record = vd_text(&ATvar[AT_RECORD]);
    have = true;
  }
  if (!have) {
    int st = 0;
    STR r = velmora::hooks::file_access().read(&s.fd, view(id), &st);
    record = text(r);
    KQfree(r.data);
    if (st != 0) return {};
    if (field == 0) return id;
  }
  std::string out = field > 0 ? text(dyn_xtract(view(record), field, 0, 0)) : record;
  ::lower_marks(static_cast<int32_t>(out.size()), reinterpret_cast<unsigned char *>(out.data()));
  return out;
}

} // namespace
} // namespace velmora::trans_cache

using namespace velmora::trans_cache;

extern "C" {

KQ_EXPORT int trans_cache_add(STR key, STR value, int field, TRANSTREE *tree, int *status) {
  auto fresh = std::make_unique<Entry>();
  fresh->key = text(key);
  fresh->value = text(value);
  fresh->field = field;
  const int32_t size = key.length + value.length + TRANS_ENTRY_OVERHEAD;
  *status = 0;
  if (tree->root == nullptr) {
    auto root = std::make_unique<TRANSNODE>();
    root->entries.push_back(std::move(fresh));
    tree->root = root.release();
  } else {
    std::unique_ptr<Entry> promoted;
    if (!insert(*tree->root, fresh, promoted)) {
      *status = 1;
      return tree->bytes > TRANS_TREE_LIMIT ? -1 : 0;
    }
    if (promoted) {
      // The root split: a new root with the one middle entry.
      auto root = std::make_unique<TRANSNODE>();
      root->left.reset(tree->root);
      root->entries.push_back(std::move(promoted));
      tree->root = root.release();
    }
  }
  tree->bytes += size;
  return tree->bytes > TRANS_TREE_LIMIT ? -1 : 0;
}

KQ_EXPORT STR trans_cache_find(STR key, int field, TRANSTREE *tree) {
  const std::string k = text(key);
  const TRANSNODE *n = tree->root;
  while (n != nullptr) {
    bool found = false;
    const size_t pos = position(*n, k, field, &found);
    if (found) return view(n->entries[pos - 1]->value);
    n = pos == 0 ? n->left.get() : n->entries[pos - 1]->right.get();
  }
  return STR{0, nullptr};
}

KQ_EXPORT void trans_cache_free(TRANSTREE *tree) {
  std::unique_ptr<TRANSNODE> root(tree->root);
  tree->root = nullptr;
  tree->bytes = 0;
}

KQ_EXPORT void transflush(void) {
  State &st = state();
  for (auto &s : st.slots) {
    trans_cache_free(&s.tree);
    s.tree_in_use = s.used;
  }
  st.clear_ring();
  trans_flush_pending = 0;
}

KQ_EXPORT void transclear(void) {
  State &st = state();
  for (auto &s : st.slots)
    s.close();
  st.head = st.tail = 0;
  st.clear_ring();
}

KQ_EXPORT void transinit(void) {
  for (auto &s : state().slots)
    s.tree = TRANSTREE{0, nullptr};
}

KQ_EXPORT void transfin(void) {
  for (auto &s : state().slots)
    trans_cache_free(&s.tree);
}

KQ_EXPORT STR trans(fdesc *voc, STR filename, STR ids, int field, int code_given, const char *code,
                    int *status) {
  State &st = state();
  *status = 0;
  if (trans_flush_pending) transflush();
  const char letter = code_given && code != nullptr ? static_cast<char>(velmora::conv::upper(*code)) : 'X';
  const std::string name = text(filename);
  const int k = find_slot(st, voc, name, status);
  Slot &slot = st.slots[k];

  std::string out;
  const std::string all = text(ids);
  for (size_t s = 0; !all.empty();) {
    size_t e = s;
    while (e < all.size() && static_cast<unsigned char>(all[e]) < kFirstDelimiter)
      ++e;
    const std::string id = all.substr(s, e - s);
    std::string value;
    bool cached = false;
    if (slot.open()) {
      if (trans_caching) {
        STR hit = trans_cache_find(view(id), field, &slot.tree);
        if (hit.length > 0) {
          value = text(hit);
          cached = true;
        } else if (const RingEntry *r = st.ring_find(k, field, id)) {
          value = r->value;
          cached = true;
        }
      }
      if (!cached) {
        value = fetch(slot, id, field);
        if (trans_caching) {
          int dup = 0;
          if (slot.tree_in_use) {
            if (trans_cache_add(view(id), view(value), field, &slot.tree, &dup) < 0) slot.tree_in_use = false;
          } else {
            st.ring_add(k, field, id, value);
          }
        }
      }
    }
    // The code letter decides what an empty or null translation gives.
    if (value.empty()) {
      if (letter == 'C') {
        value = id;
      } else if (letter == 'V' && slot.open()) {
        warning(KQMSG_NO_VALUE, name.c_str(), id.c_str(), field);
      }
    } else if (value.size() == 1 && static_cast<unsigned char>(value[0]) == SQLNULL_BYTE && letter == 'N' &&
               field >= 1) {
      value = id;
    }
    out += value;
    if (e >= all.size()) break;
    out += all[e];
    s = e + 1;
  }
  STR r{static_cast<int32_t>(out.size()), static_cast<unsigned char *>(KQmalloc(out.size()))};
  if (!out.empty()) std::memcpy(r.data, out.data(), out.size());
  return r;
}
}
