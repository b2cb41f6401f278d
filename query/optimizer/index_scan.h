// What the index access paths and the index row sources share: new
// temporary lists, the sort that orders record ids (each id once), and a
// key-order scan of an index file that keeps its own position.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "index_paths.h"
#include "velmora/btscan.h"
#include "velmora/select.h"

namespace velmora::query::index_paths {

// A new list, made and registered as one of the statement's temporary
// lists; fatal 20548 when it cannot be made.
sellist *new_temp_list();

// A leaf's comparison value for the scan: the sentence's value of a
// query-language leaf, the value ResolveIndexKeyValues evaluated for an SQL
// leaf (kept in the leaf's work slot, which the leaf's release frees).
std::string_view key_value(const prednode *leaf);
void set_key_value(prednode *leaf, std::string_view value);

// The key columns of an SQL index, as field 9 of its dictionary record
// lists them: a data column's position, or 30000 plus a key part's number.
std::vector<int32_t> sql_key_columns(const idxdesc *ix);

// Queues one id into the sort that is open (item is a work buffer).
void queue_id(std::string_view id, std::string &item);

// A nested sort of record ids with one left-justified key and equal items
// dropped; finish() leaves the sorted ids in the list given, readable. The
// sort's switches, the output list and the selected count are the
// caller's again when it ends.
class IdSort {
public:
  explicit IdSort(sellist *into);
  ~IdSort();
  IdSort(const IdSort &) = delete;
  IdSort &operator=(const IdSort &) = delete;
  void finish();

private:
  sellist *into_;
  sellist *saved_out_;
  int32_t saved_unique_;
  int32_t saved_selected_;
  bool nested_ = false;
  bool finished_ = false;
};

// A key-order scan of an index file whose position lives here (no latch is
// held between keys); ended on every way out.
class IndexScan {
public:
  IndexScan(fdesc *fd, bool backward);
  ~IndexScan();
  IndexScan(const IndexScan &) = delete;
  IndexScan &operator=(const IndexScan &) = delete;
  // The next key and its id list: 1, 0 at the end, -1 on failure. The
  // first call starts at from (the first key at or after it) when given.
  int next(const keybound *from, std::string &key, std::string &ids);

private:
  fdesc *fd_;
  bscanent entry_{};
  int mode_ = 0;
  bool started_ = false;
};

} // namespace velmora::query::index_paths
