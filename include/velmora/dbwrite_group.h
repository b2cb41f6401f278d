// Several records of one group written under one latch (not an interface
// of the engine's users): the transaction commit hands the records it
// applies to a hashed file a group at a time, so that the group's block is
// read and written once for all of them.
#pragma once

#include <cstddef>
#include <span>

#include "velmora/fdesc.h"
#include "velmora/kqstr.h"

namespace velmora::storage {

// One record of a group write: its ID and record as stored.
struct GroupRecord {
  STR id;
  STR record;
};

// Whether writes of the file may go a group at a time: a local static
// hashed file kept as it is (no NLS mapping of IDs, no secondary indexes,
// not replicated, not being resized). Other files are written one record
// at a time.
bool group_writes_fit(const fdesc *fd);

// The group's number for the record ID, as the writer latches it.
std::int64_t write_group_of(fdesc *fd, STR id);

// Writes the records (keeping the records' update locks, as DBwrite_type
// with DBU_KEEPLOCK does) in order under one write latch of the first
// one's group, laying each into the group's first block and writing that
// block once at the end. It stops before a record it cannot lay there (of
// another group, large, or one that needs the group's overflow blocks or a
// larger item than the record had): those and the records after them are
// for DBwrite_type. 0 with *done the records written (none when the group
// could not be latched at once or was moved by a resize), or DBR_BLOCK
// when the group's block could not be read or written, with *done the
// records the file may hold changed (at least one).
int write_group_records(fdesc *fd, std::span<const GroupRecord> records, std::size_t *done);

} // namespace velmora::storage
