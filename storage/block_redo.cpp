// The file layer's redo of its block changes: the table from a structure
// change's kind (and the file's type) to the routine that puts the blocks
// back (include/velmora/block_redo.h), the redo of overflow blocks given back
// for hashed and dynamic files, the link and free-node writes of the B-tree
// redo, and the repair of a change a failure cut off in process
// (TXwarm_repair). The group split and merge redo is block_redo_dynamic.cpp,
// the B-tree redo block_redo_btree.cpp, their block transfers
// block_redo_io.cpp.
#include <algorithm>
#include <cstdio>
#include <unordered_set>
#include <vector>

#include "block_redo_internal.h"
#include "structure_records.h"
#include "velmora/block_redo.h"
#include "velmora/dbblock.h"
#include "velmora/dbhash.h"
#include "velmora/dbitem.h"
#include "velmora/dbsearch.h"
#include "velmora/file_observers.h"
#include "velmora/fileheader.h"
#include "velmora/le_coding.h"
#include "velmora/lglog.h"
#include "velmora/overflow.h"
#include "velmora/warmstart.h"

namespace velmora::storage {
DBhashfn update_hash_routine(fdesc *fd);

namespace {

namespace ovf = structure_record::overflow;

constexpr std::uint32_t kFreeNodeKind = 4;
constexpr std::uint32_t kFlagFwdOut = 1u << (16 + 13);

// Puts the blocks, in their order, on the free chain ahead of its head as
// the part holds it now, leaving out those already on it. A change cut off
// before its take or give-back wrote the head finds its blocks still on the
// chain; a change of two takes or give-backs cut off after both, whose
// records are replayed oldest first, finds the head the first replay wrote:
// either way no block is lost and none is put on twice.
bool put_on_free_chain(fdesc *fd, MF *over, const std::vector<std::int64_t> &blocks) {
  const int w = link_width(fd);
  const std::int64_t head_off = field5_offset(fd);
  unsigned char word[8] = {};
  if (!pread_all(over, head_off, word, w)) return false;
  const std::int64_t head = load_le_word(word, w);
  // The chain as far as it reads: a link past the part's end or back into
  // the chain ends the walk.
  std::unordered_set<std::int64_t> on_chain;
  for (std::int64_t cur = head; cur > 0 && on_chain.insert(cur).second;)
    cur = pread_all(over, cur, word, w) ? load_le_word(word, w) : 0;
  std::int64_t next = head;
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
    if (on_chain.count(*it) != 0) continue;
    if (!write_free_block(fd, over, *it, next)) return false;
    next = *it;
  }
  return next == head || write_word(over, head_off, w, next);
}

// Inner codes 10 and 11: overflow blocks were unlinked from a group's chain
// and freed. The record lists the block the chain starts at, then the
// blocks (the first of them is where the chain is cut). The chain from its
// start loses the link to the first listed block; every listed block goes
// to the free chain (put_on_free_chain).
int redo_block_unlinked(fdesc *fd, const unsigned char *rec, int len) {
  if (len < ovf::kFirst + 16) return -1;
  const bool starts_over = load_le32(rec + ovf::kStartsOver) != 0;
  const std::int64_t listed_count = load_le32(rec + ovf::kCount);
  // The start and at least one block, whatever the count says.
  const std::int64_t n = std::max<std::int64_t>(listed_count, 2);
  if (ovf::kFirst + 8 * n > len) return -1;
  const std::int64_t start = static_cast<std::int64_t>(load_le64(rec + ovf::kFirst));
  std::vector<std::int64_t> freed;
  for (std::int64_t i = 1; i < n; ++i) {
    const auto block = static_cast<std::int64_t>(load_le64(rec + ovf::kFirst + 8 * i));
    if (block <= 0) return -1;
    freed.push_back(block);
  }
  const int w = link_width(fd);
  MF *over = block_file(fd);
  MF *mf = starts_over ? over : &fd->fd_mf;
  std::int64_t cur = start;
  const int hsize = 2 * w + 4;
  for (int guard = 0; cur > 0 && guard < 1000000; ++guard) {
    unsigned char h[24] = {};
    if (!pread_all(mf, cur, h, hsize)) return -1;
    const std::int64_t fwd = load_le_word(h, w);
    const bool leaves = (load_le32(h + 2 * w) & kFlagFwdOut) != 0;
    if (fwd == freed.front()) {
      if (!write_word(mf, cur, w, 0)) return -1;
      break;
    }
    if (leaves) mf = over;
    cur = fwd;
  }
  return put_on_free_chain(fd, over, freed) ? 0 : -1;
}

bool listed(const unsigned char *rec, std::int64_t n, std::int64_t block) {
  for (std::int64_t i = 0; i < n; ++i)
    if (static_cast<std::int64_t>(load_le64(rec + ovf::kFirst + 8 * i)) == block) return true;
  return false;
}

// Inner codes 8 and 9 of a hashed or dynamic file: the record of the key
// (its data in the listed overflow blocks) is freed, and the listed blocks
// go back to the free chain (put_on_free_chain).
int redo_chain_freed(fdesc *fd, const unsigned char *rec, int len, int keylen, const unsigned char *key) {
  if (len < ovf::kHeaderBytes) return -1;
  const std::int64_t n = load_le32(rec + ovf::kCount);
  if (n < 0 || ovf::kFirst + 8 * n > len) return -1;
  if (keylen > 0 && key != nullptr) {
    DBhashfn fn = update_hash_routine(fd);
    if (fn == nullptr) return -1;
    const std::uint64_t h = fn(keylen, key);
    const std::int64_t group =
        fd->fd_type == 30 ? T30hash(fd, static_cast<std::uint32_t>(h), static_cast<std::uint32_t>(h >> 32))
                          : DBhash(fd, h);
    GroupCursor cur;
    cur.block = BlockCursor::for_record(fd);
    if (rblok(fd, group, cur.block) != 0) return -1;
    int notfound = 0;
    unsigned char *item = search_group(fd, keylen, key, 0, &notfound, cur);
    if (item == DB_GROUP_BROKEN) return -1;
    // Only the item whose data the listed blocks hold is freed: an item of
    // the key without them is the record as it stands (the old version
    // when the change was cut off before its item was placed) and stays.
    std::uint32_t first[2] = {0, 0};
    const bool owns = item != nullptr && get_flag(fd, item, DBF_LARGE, nullptr) == 1 &&
                      listed(rec, n, get_dbitemval(fd, item, 3, first));
    if (owns) {
      (void)set_flag(fd, item, DBF_LARGE, 0);
      if (free_item(fd, item, 0, cur) != 0) return -1;
    }
  }
  std::vector<std::int64_t> blocks;
  for (std::int64_t i = 0; i < n; ++i) {
    const auto block = static_cast<std::int64_t>(load_le64(rec + ovf::kFirst + 8 * i));
    if (block <= 0) return -1;
    blocks.push_back(block);
  }
  return put_on_free_chain(fd, block_file(fd), blocks) ? 0 : -1;
}

// The files a redo routine applies to.
enum class Files {
  NotBtree, // hashed and dynamic files
  Dynamic,  // dynamic files
  Btree     // B-tree files
};

bool applies(Files files, int file_type) {
  switch (files) {
  case Files::NotBtree:
    return file_type != 25;
  case Files::Dynamic:
    return file_type == 30;
  case Files::Btree:
    return file_type == 25;
  }
  return false;
}

// A routine that needs neither the record's key nor more than its data.
template <int (*redo)(fdesc *, const unsigned char *, int)>
int data_only(fdesc *fd, const unsigned char *rec, int len, int, const unsigned char *) {
  return redo(fd, rec, len);
}

struct RedoEntry {
  int kind;
  Files files;
  BlockRedo redo;
};

// One line per record kind and the files it is made on.
constexpr RedoEntry kRedo[] = {
    {TXW_CHAIN_FREED, Files::NotBtree, redo_chain_freed},
    {TXW_CHAIN_FREED, Files::Btree, redo_btree_chain_freed},
    {TXW_CHAIN_TAKEN, Files::NotBtree, redo_chain_freed},
    {TXW_CHAIN_TAKEN, Files::Btree, redo_btree_chain_freed},
    {TXW_BLOCK_TAKEN, Files::NotBtree, data_only<redo_block_unlinked>},
    {TXW_BLOCK_FREED, Files::NotBtree, data_only<redo_block_unlinked>},
    {TXW_GROUP_SPLIT, Files::Dynamic, data_only<redo_group_split>},
    {TXW_GROUP_MERGE, Files::Dynamic, data_only<redo_group_merge>},
    {TXW_PARENT_REPLACED, Files::Btree, data_only<redo_parent_replaced>},
    {TXW_ENTRIES_SHARED, Files::Btree, data_only<redo_entries_shared>},
    {TXW_LEAF_RELEASED, Files::Btree, data_only<redo_leaf_released>},
    {TXW_NODE_SPLIT, Files::Btree, data_only<redo_node_split>},
    {TXW_ROOT_SPLIT, Files::Btree, data_only<redo_root_split>},
};

} // namespace

BlockRedo block_redo(int kind, int file_type) {
  for (const RedoEntry &e : kRedo)
    if (e.kind == kind && applies(e.files, file_type)) return e.redo;
  return nullptr;
}

int redo_block_change(fdesc *fd, int kind, const unsigned char *rec, int len, int keylen, const unsigned char *key) {
  if (const BlockRedo redo = block_redo(kind, fd->fd_type)) return redo(fd, rec, len, keylen, key);
  // A block change whose replay this build does not hold: the file is left
  // unstamped, so the record stays due.
  std::fprintf(stdout, "WarmStart recovery of opcode %d is not available for %s.\n", kind,
               fd->fd_mf.mf_path != nullptr ? fd->fd_mf.mf_path : "");
  return -1;
}

bool lsn_newer(const std::uint32_t a[2], const std::uint32_t b[2]) {
  if (a[0] != b[0]) return a[0] > b[0];
  return static_cast<std::int32_t>(a[1]) > static_cast<std::int32_t>(b[1]);
}

void stamp_if_newer(fdesc *fd, const std::uint32_t lsn[2]) {
  std::uint32_t file[2] = {0, 0};
  (void)DBread_lsn(fd, file);
  if (!lsn_newer(lsn, file)) return;
  velmora::observers::last_lsn()[0] = lsn[0];
  velmora::observers::last_lsn()[1] = lsn[1];
  DBwrite_lsn(fd);
}

} // namespace velmora::storage

using namespace velmora::storage;

extern "C" {

int TXwarm_repair(fdesc *fd, int keylen, unsigned char *key, int datalen, unsigned char *data,
                  const uint32_t *lsn) {
  const int inner = datalen >= 4 && data != nullptr ? static_cast<int>(load_le32(data)) : -1;
  if (inner < 8 || inner > 18) return -1;
  if (velmora::storage::redo_block_change(fd, inner, data, datalen, keylen, key) != 0) return -1;
  if (lsn != nullptr) velmora::storage::stamp_if_newer(fd, lsn);
  return 0;
}

int TXwarm_set_link(int kind, fdesc *fd, int64_t node, int64_t value) {
  const int w = link_width(fd);
  const std::int64_t at = node + (kind == 1 ? w : 2 * w);
  MF *mf = block_file(fd);
  if (!cover_block(fd, mf, node)) return -1;
  return write_word(mf, at, w, value) ? 0 : -1;
}

int TXwarm_free_node(fdesc *fd, int64_t node, int64_t next) {
  const int w = link_width(fd);
  unsigned char h[16] = {};
  store_le16(h, static_cast<std::uint16_t>(kFreeNodeKind));
  store_le_word(h + w, w, next);
  MF *mf = block_file(fd);
  if (!cover_block(fd, mf, node)) return -1;
  return pwrite_all(mf, node, h, 2 * w) ? 0 : -1;
}
}
