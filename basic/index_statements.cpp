// SELECTINDEX, INDICES and BSCAN: a file's secondary indexes through the
// file layer's index services (DBindex_info, bscan).
//
// SELECTINDEX fills a numbered list (plain word) or a select-list variable
// (variant word) with an index's values in key order, or with the ids
// filed under one value; an index the file does not have gives an empty
// readable list and STATUS() 1. INDICES describes one index, or lists the
// names of all. BSCAN moves a key-order scan of a B-tree file or of an
// index; its result is STATUS() and THEN/ELSE (THEN for a key found).
#include "select_statements.h"
#include "velmora/atvar.h"
#include "velmora/btree.h"
#include "velmora/btscan.h"

namespace velmora::basic {

namespace {

enum Op : unsigned {
  kSelkey = 309,
  kSelkeyp = 427,
  kBscan1 = 362,
  kBscan2 = 363,
  kBscan3 = 364,
  kBscan4 = 365,
};

// DBindex_info's modes.
constexpr int kNames = 0, kDescribe = 1, kExists = 2, kValues = 3, kIds = 4, kIdsOnce = 5;

// A text operand that may not be the SQL null (fatal 40022).
bool index_text(vdesc *v, Text &out) {
  if (v->type == VD_SQLNULL) {
    fatal(KQMSG_BAD_TYPE);
    return false;
  }
  return text_operand(v, out);
}

// The list a SELECTINDEX fills: the numbered list of its last slot (plain
// word, closed first) or the scratch list (variant word).
sellist *target_list(vdesc *slot) {
  if (variant()) {
    SELclose(&scratch_list());
    return &scratch_list();
  }
  sellist *list = list_number_operand(slot);
  if (list != nullptr) SELclose(list);
  return list;
}

void finish_target(vdesc *slot, sellist *list) {
  if (variant()) store_list(slot, list);
}

bool index_exists(fdesc *fd, const Text &name) {
  return DBindex_info(fd, nullptr, name.str(), nullptr, kExists) == 1;
}

} // namespace

// selind (308): the index name, the file; the list number or variable.
void op_selectindex() {
  vdesc *name_v = fetch_slot();
  vdesc *file_v = fetch_slot();
  vdesc *list_v = fetch_slot();
  Text name;
  if (!index_text(name_v, name)) return;
  fdesc *fd = open_file_operand(file_v);
  if (fd == nullptr) return;
  const bool exists = index_exists(fd, name);
  sellist *list = target_list(list_v);
  if (list == nullptr) return;
  if (exists)
    DBindex_info(fd, nullptr, name.str(), list, kValues);
  else
    SELstring(list, STR{0, nullptr});
  finish_target(list_v, list);
  STATUS = exists ? 0 : 1;
}

// selkey (309), selkeyp (427): the index name, the value, the file; the
// list number or variable. selkeyp leaves out an id equal to the one
// before it.
void op_selectindex_value() {
  vdesc *name_v = fetch_slot();
  vdesc *value_v = fetch_slot();
  vdesc *file_v = fetch_slot();
  vdesc *list_v = fetch_slot();
  Text name, value;
  if (!index_text(name_v, name) || !index_text(value_v, value)) return;
  fdesc *fd = open_file_operand(file_v);
  if (fd == nullptr) return;
  const bool exists = index_exists(fd, name);
  sellist *list = target_list(list_v);
  if (list == nullptr) return;
  int32_t result = 0;
  if (exists) {
    STR v = value.str();
    result = DBindex_info(fd, &v, name.str(), list, opcode() == kSelkeyp ? kIdsOnce : kIds);
    // A value the index cannot be asked for leaves the list readable too.
    if (result != 1) SELstring(list, STR{0, nullptr});
  } else {
    SELstring(list, STR{0, nullptr});
  }
  finish_target(list_v, list);
  STATUS = exists && result == 1 ? 0 : 1;
}

// indices (310): the file, the index name; the description of that index,
// or with an empty name the names of all the file's indexes.
void op_indices() {
  vdesc *file_v = fetch_slot();
  vdesc *name_v = fetch_slot();
  vdesc *target = fetch_slot();
  fdesc *fd = open_file_operand(file_v);
  if (fd == nullptr) return;
  Text name;
  if (!index_text(name_v, name)) return;
  STR out{0, nullptr};
  int32_t found = 0;
  if (name.str().length > 0) {
    found = DBindex_info(fd, &out, name.str(), nullptr, kDescribe);
  } else if (fd->fd_indexes != nullptr || (fd->fd_type == FT_PARTITIONED && fd->fd_nparts > 0)) {
    found = DBindex_info(fd, &out, STR{0, nullptr}, nullptr, kNames);
  }
  if (found > 0)
    store_text(target, out, true);
  else
    store_empty(target);
  if (found <= 0) KQfree(out.data);
}

// bscan1 (362), bscan3 (364): the file or a start key (the default file
// @STDFIL then scanned), the index name, the sequence, the flags; the key
// (bscan3: and the record). bscan2 (363), bscan4 (365): the file, the index
// name, the start key, the sequence, the flags; the same outputs.
void op_bscan() {
  const unsigned op = opcode();
  const bool from_file = op == kBscan2 || op == kBscan4;
  const bool with_record = op == kBscan3 || op == kBscan4;
  vdesc *first_v = fetch_slot();
  vdesc *name_v = fetch_slot();
  vdesc *start_v = from_file ? fetch_slot() : nullptr;
  vdesc *sequence_v = fetch_slot();
  vdesc *flags_v = fetch_slot();
  vdesc *key_v = fetch_slot();
  vdesc *record_v = with_record ? fetch_slot() : nullptr;
  fdesc *fd = nullptr;
  Text start, name, sequence;
  if (from_file || first_v->type == VD_FILE) {
    fd = open_file_operand(first_v);
    if (fd == nullptr) return;
  } else {
    // The operand is the start key; the default file is scanned.
    if (!index_text(first_v, start)) return;
    fd = open_file_operand(&ATvar[AT_STDFIL]);
    if (fd == nullptr) return;
  }
  if (!index_text(name_v, name)) return;
  if (start_v != nullptr && !index_text(start_v, start)) return;
  if (!index_text(sequence_v, sequence)) return;
  const int32_t flags = integer_operand(flags_v);
  if (deferred()) return;
  STR key{0, nullptr}, record{0, nullptr};
  const int32_t result = bscan(fd, name.str(), start.str(), &key, &record, sequence.str(), flags);
  STATUS = result;
  R.cond = result == BSCAN_KEY || result == BSCAN_NOT_FOUND ? 1 : 0;
  auto deliver = [&](vdesc *target, STR &s) {
    if (result == BSCAN_END || s.data == nullptr) {
      KQfree(s.data);
      store_empty(target);
    } else {
      store_text(target, s, true);
    }
    s = STR{0, nullptr};
  };
  deliver(key_v, key);
  if (record_v != nullptr)
    deliver(record_v, record);
  else
    KQfree(record.data);
}

} // namespace velmora::basic
