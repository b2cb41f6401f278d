// B-tree work structures: a small balanced tree of four-entry nodes in
// memory under the caller's compare routine, spilled whole into a
// temporary type-25 file once its keys pass the select-list buffer size;
// lookups, inserts, changes and in-order scans work on either form.
//
// The spill file is made exclusively under an unpredictable name (mkstemp
// in the configured temporary directory), owner read and write only.

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "btree_internal.h"
#include "storage_internal.h"
#include "velmora/btwork.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/dirfile.h"
#include "velmora/errors.h"
#include "velmora/filecreate.h"
#include "velmora/kqconfig.h"
#include "velmora/kqlock.h"
#include "velmora/kqsignal.h"
#include "velmora/mainseg.h"
#include "velmora/sortcmp.h"

extern "C" unsigned char *DBshmseg;

// The scan state of both forms.
struct BTscanstate {
  BTscanstate *up;     // enclosing node's state (in memory)
  BTnode *node;        // node scanned (in memory)
  int pos;             // 0 before the first child, k: entry k (from 1) next
  fdesc *spill;        // spilled: the spill file
  int spos;            // spilled: -1 before the start, -2 running
  unsigned char *last; // spilled: the last key handed out (owned)
  int lastlen;
};

namespace velmora::storage {
namespace {

constexpr int kSpillPermission = 0600;
constexpr int kNameAttempts = 10;
constexpr std::uint32_t kFlagNumericOrder = 0x20;
constexpr int kProbeMissing = 1;
constexpr int kProbeAnswer = 4;

template <class T> T *alloc_zeroed() {
  void *p = KQmalloc(sizeof(T));
  std::memset(p, 0, sizeof(T));
  return static_cast<T *>(p);
}

int cmp_of(BTcompare cmp, const BTentry *e, STR key, int extra) {
  const STR stored{e->be_keylen, e->be_key};
  return cmp == &compare ? cmp(stored, key, 0) : cmp(stored, key, extra);
}

std::int64_t selbuf_max() {
  return static_cast<std::int64_t>(config_word(KQC_SELBUF));
}

// The configured temporary directory (KQTEMP), "/tmp" when it is empty.
std::string temp_dir() {
  return config_temp_dir();
}

// The in-memory insert below a node: the entry that comes up from a split
// (its child the new right node), or null.
struct Insert {
  BTcompare cmp;
  int extra;
  STR key;
  STR val;
  bool dup = false;
};

BTentry *insert_below(BTnode *node, Insert &in) {
  if (node == nullptr) {
    auto *e = alloc_zeroed<BTentry>();
    e->be_keylen = in.key.length;
    e->be_key = in.key.data;
    e->be_count = 1;
    e->be_vallen = in.val.length;
    e->be_val = in.val.data;
    in.dup = false;
    return e;
  }
  int low = 0, high = node->bn_count;
  while (low < high) {
    const int mid = (low + high) / 2;
    if (cmp_of(in.cmp, node->bn_entry[mid], in.key, in.extra) > 0)
      high = mid;
    else
      low = mid + 1;
  }
  if (high > 0 && cmp_of(in.cmp, node->bn_entry[high - 1], in.key, in.extra) == 0) {
    ++node->bn_entry[high - 1]->be_count;
    KQfree(in.key.data);
    KQfree(in.val.data);
    in.dup = true;
    return nullptr;
  }
  BTnode *child = high == 0 ? node->bn_first : node->bn_entry[high - 1]->be_child;
  BTentry *up = insert_below(child, in);
  if (up == nullptr) return nullptr;
  if (node->bn_count < BT_NODE_ENTRIES) {
    for (int i = node->bn_count; i > high; --i)
      node->bn_entry[i] = node->bn_entry[i - 1];
    node->bn_entry[high] = up;
    ++node->bn_count;
    return nullptr;
  }
  // A full node: of the five entries in order the third goes up, the first
  // two stay, the last two go to a new node.
  BTentry *five[BT_NODE_ENTRIES + 1];
  for (int i = 0, j = 0; i <= BT_NODE_ENTRIES; ++i)
    five[i] = i == high ? up : node->bn_entry[j++];
  auto *right = alloc_zeroed<BTnode>();
  BTentry *mid = five[2];
  right->bn_first = mid->be_child;
  right->bn_entry[0] = five[3];
  right->bn_entry[1] = five[4];
  right->bn_count = 2;
  node->bn_entry[0] = five[0];
  node->bn_entry[1] = five[1];
  node->bn_entry[2] = node->bn_entry[3] = nullptr;
  node->bn_count = 2;
  mid->be_child = right;
  return mid;
}

// Writes every entry below node in key order into the spill file.
bool write_in_order(fdesc *fd, const BTnode *node) {
  if (node == nullptr) return true;
  bool ok = write_in_order(fd, node->bn_first);
  for (int i = 0; i < node->bn_count; ++i) {
    const BTentry *e = node->bn_entry[i];
    int status = 0;
    if (DBwrite(fd, STR{e->be_keylen, e->be_key}, STR{e->be_vallen, e->be_val}, 0, &status) != 0) ok = false;
    ok = write_in_order(fd, e->be_child) && ok;
  }
  return ok;
}

// Makes the spill file: a unique name from mkstemp, the name's file
// removed and made again exclusively as a B-tree file (a name taken in
// between fails the exclusive creation and another name is tried).
bool make_spill_file(std::string *path) {
  const std::string dir = temp_dir();
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string tmpl = dir + "/btreeXXXXXX";
    const int h = mkstemp(tmpl.data());
    if (h < 0) return false;
    close(h);
    unlink(tmpl.c_str());
    if (do_mkdb(tmpl.c_str(), FT_BTREE, 1, 0, 16, 20, 50, 80, 0, 0, "1", 0, kSpillPermission, 0) == 0) {
      *path = tmpl;
      return true;
    }
  }
  return false;
}

bool spill(BTroot *root, BTcompare cmp) {
  std::string path;
  if (!make_spill_file(&path)) {
    warning(KQMSG_SPILL_FAILED, temp_dir().c_str());
    return false;
  }
  auto *fd = alloc_zeroed<fdesc>();
  auto *p = static_cast<char *>(KQmalloc(path.size() + 1));
  std::memcpy(p, path.c_str(), path.size() + 1);
  int status = 0;
  if (DBopen(fd, p, &status, 0) == 0) {
    KQfree(p);
    KQfree(fd);
    unlink(path.c_str());
    warning(KQMSG_SPILL_FAILED, path.c_str());
    return false;
  }
  if (TX_active != nullptr) fd->fd_notx = 1;
  if (cmp == &compare) fd->fd_idxflags |= kFlagNumericOrder;
  const bool ok = write_in_order(fd, root->br_tree);
  CriticalSection cs;
  BTfree(root->br_tree);
  root->br_tree = nullptr;
  root->br_keybytes = 0;
  root->br_spill = fd;
  return ok;
}

// The next record of the spill file after the key (from the first when
// none), in the file's key order: 1 found, 0 at the end, -1 when the file
// cannot be read.
int spill_next(fdesc *fd, const STR *after, STR *key, STR *val) {
  const NodeFormat f = NodeFormat::of(fd);
  Buffer b(kNodeSize);
  int idx = 0;
  std::int64_t guard = t25_file_end(fd) / kNodeSize + 1;
  if (after == nullptr) {
    std::int64_t at = fd->fd_datastart;
    for (;;) {
      if (--guard < 0 || !t25_read_node(fd, at, b.data())) return -1;
      Node n(f, b.data());
      if (!n.internal()) break;
      at = n.child(0);
    }
  } else {
    if (DBt25latch(fd, fd->fd_datastart, LK_READ, 0, 0, 0, nullptr) != 0) return -1;
    unsigned char *slot = nullptr;
    int slotlen = 0, status = 0;
    idx = DBt25search(fd, after->length, after->data, &slot, &slotlen, &status, LK_READ, T25_LOOKUP, 0, 0,
                      nullptr);
    if (status == T25_FOUND) ++idx;
    std::memcpy(b.data(), DBbuf, kNodeSize);
    DBt25unlatch(fd);
    if (status == T25_FAILED) return -1;
  }
  for (;;) {
    Node n(f, b.data());
    if (idx < n.count()) {
      const STR k = n.key(idx);
      if (DBt25getrec(fd, n.slot(idx), n.len(idx), val) != 0) return -1;
      auto *kb = static_cast<unsigned char *>(KQmalloc(static_cast<std::size_t>(k.length) + 1));
      std::memcpy(kb, k.data, static_cast<std::size_t>(k.length));
      kb[k.length] = 0;
      *key = STR{k.length, kb};
      return 1;
    }
    if (n.right() == 0) return 0;
    if (--guard < 0 || !t25_read_node(fd, n.right(), b.data())) return -1;
    idx = 0;
  }
}

void free_state(BTscanstate *s) {
  if (s->last != nullptr) KQfree(s->last);
  KQfree(s);
}

} // namespace
} // namespace velmora::storage

using namespace velmora::storage;

extern "C" {

KQ_EXPORT BTroot *InsInitRoot(BTroot *root, int keep) {
  if (root == nullptr) root = alloc_zeroed<BTroot>();
  root->br_flags =
      (root->br_flags & ~BT_KEEP_IN_MEMORY) | (static_cast<std::uint32_t>(keep) & BT_KEEP_IN_MEMORY);
  return root;
}

KQ_EXPORT void BTfree(BTnode *node) {
  if (node == nullptr) return;
  BTfree(node->bn_first);
  for (int i = 0; i < node->bn_count; ++i) {
    BTentry *e = node->bn_entry[i];
    KQfree(e->be_key);
    KQfree(e->be_val);
    BTfree(e->be_child);
    KQfree(e);
  }
  KQfree(node);
}

KQ_EXPORT int InsRoot(BTcompare cmp, int keylen, unsigned char *key, BTroot *root, int extra, int *dup,
                      int vallen, unsigned char *val) {
  if (root->br_spill != nullptr) {
    int status = 0;
    DBprobe(root->br_spill, STR{keylen, key}, &status);
    int r = 0;
    if (status & kProbeMissing) {
      *dup = 0;
      int wstatus = 0;
      r = DBwrite(root->br_spill, STR{keylen, key}, STR{vallen, val}, DBU_NOWAIT, &wstatus);
    } else {
      *dup = 1;
      r = status & kProbeAnswer;
    }
    if (vallen != 0) KQfree(val);
    KQfree(key);
    return r;
  }
  Insert in{cmp, extra, STR{keylen, key}, STR{vallen, val}};
  BTentry *up = insert_below(root->br_tree, in);
  if (up != nullptr) {
    auto *top = alloc_zeroed<BTnode>();
    top->bn_first = root->br_tree;
    top->bn_entry[0] = up;
    top->bn_count = 1;
    root->br_tree = top;
  }
  *dup = in.dup ? 1 : 0;
  if (!in.dup) {
    root->br_keybytes += keylen;
    if (!(root->br_flags & BT_KEEP_IN_MEMORY) && root->br_keybytes > selbuf_max() && !spill(root, cmp))
      fatal(KQMSG_LIST_FAILED);
  }
  return 0;
}

KQ_EXPORT int SrchRoot(BTcompare cmp, int keylen, unsigned char *key, BTroot *root, int extra, STR *val,
                       BTentry **entry) {
  const STR k{keylen, key};
  if (entry != nullptr) *entry = nullptr;
  if (root->br_spill != nullptr) {
    int status = 0;
    if (val != nullptr) {
      *val = DBread(root->br_spill, k, &status);
    } else {
      DBprobe(root->br_spill, k, &status);
    }
    return (status & 1) == 0 ? 1 : 0;
  }
  if (val != nullptr) *val = STR{0, nullptr};
  const BTnode *node = root->br_tree;
  while (node != nullptr) {
    int low = 0, high = node->bn_count;
    while (low < high) {
      const int mid = (low + high) / 2;
      if (cmp_of(cmp, node->bn_entry[mid], k, extra) > 0)
        high = mid;
      else
        low = mid + 1;
    }
    if (high > 0 && cmp_of(cmp, node->bn_entry[high - 1], k, extra) == 0) {
      BTentry *e = node->bn_entry[high - 1];
      if (val != nullptr) *val = STR{e->be_vallen, e->be_val};
      if (entry != nullptr) *entry = e;
      return 1;
    }
    node = high == 0 ? node->bn_first : node->bn_entry[high - 1]->be_child;
  }
  return 0;
}

KQ_EXPORT int ModRoot(int keylen, unsigned char *key, BTroot *root, int vallen, unsigned char *val) {
  if (root->br_spill == nullptr) return 0;
  int status = 0;
  const int r = DBwrite(root->br_spill, STR{keylen, key}, STR{vallen, val}, 0, &status);
  if (vallen != 0) KQfree(val);
  return r;
}

KQ_EXPORT void FreeRoot(BTroot *root) {
  if (root == nullptr) return;
  if (root->br_spill != nullptr) {
    fdesc *fd = root->br_spill;
    if (fd->fd_mf.mf_path != nullptr) unlink(fd->fd_mf.mf_path);
    DBclose(fd);
    KQfree(fd);
    root->br_spill = nullptr;
    return;
  }
  BTfree(root->br_tree);
  root->br_tree = nullptr;
  root->br_keybytes = 0;
}

KQ_EXPORT BTscanstate *BTinitscan(BTroot *root) {
  if (root == nullptr) return nullptr;
  if (root->br_spill != nullptr) {
    auto *s = alloc_zeroed<BTscanstate>();
    s->spill = root->br_spill;
    s->spos = -1;
    return s;
  }
  if (root->br_tree == nullptr) return nullptr;
  auto *s = alloc_zeroed<BTscanstate>();
  s->node = root->br_tree;
  return s;
}

KQ_EXPORT BTscanstate *BTscan(BTscanstate *state, STR *key, STR *val, BTentry **entry) {
  if (entry != nullptr) *entry = nullptr;
  if (state == nullptr) return nullptr;
  if (state->spill != nullptr) {
    STR last{state->lastlen, state->last};
    STR k{0, nullptr}, v{0, nullptr};
    const bool starting = state->spos == -1;
    const int r = spill_next(state->spill, starting ? nullptr : &last, &k, &v);
    if (r <= 0) {
      free_state(state);
      return r < 0 && starting ? BT_SCAN_FAILED : nullptr;
    }
    state->spos = -2;
    if (state->last != nullptr) KQfree(state->last);
    auto *copy = static_cast<unsigned char *>(KQmalloc(static_cast<std::size_t>(k.length) + 1));
    std::memcpy(copy, k.data, static_cast<std::size_t>(k.length));
    state->last = copy;
    state->lastlen = k.length;
    *key = k;
    *val = v;
    return state;
  }
  for (;;) {
    BTnode *node = state->node;
    if (node == nullptr) return nullptr;
    if (state->pos == 0 && node->bn_first != nullptr) {
      state->pos = 1;
      auto *down = alloc_zeroed<BTscanstate>();
      down->up = state;
      down->node = node->bn_first;
      state = down;
      continue;
    }
    const int k = state->pos == 0 ? 1 : state->pos;
    if (k > node->bn_count) {
      BTscanstate *up = state->up;
      KQfree(state);
      if (up == nullptr) return nullptr;
      state = up;
      continue;
    }
    BTentry *e = node->bn_entry[k - 1];
    *key = STR{e->be_keylen, e->be_key};
    *val = STR{e->be_vallen, e->be_val};
    if (entry != nullptr) *entry = e;
    state->pos = k + 1;
    if (e->be_child == nullptr) return state;
    auto *down = alloc_zeroed<BTscanstate>();
    down->up = state;
    down->node = e->be_child;
    return down;
  }
}

KQ_EXPORT int BTtermscan(BTscanstate *state) {
  while (state != nullptr) {
    BTscanstate *up = state->up;
    free_state(state);
    state = up;
  }
  return 0;
}

} // extern "C"
