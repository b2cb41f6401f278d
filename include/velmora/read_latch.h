// A group's READ latch through its own short path (locking/lock/read_latches.cpp),
// for the keyed reads of the file layer.
//
// take_read_latch asks for the latch DBrsemp(file, group, key, LK_READ, 0)
// asks for and answers as it does. When nothing stands in the way (the file
// local, lock tracing off, no file lock of another process that keeps
// readers out, the group neither write-latched nor at its reader maximum)
// it grants the latch itself with the same table changes, held-latch entry,
// holder record and transaction latch list; anything else, waits included,
// goes through DBrsemp. What the take found (the section, the group entry,
// the held-latch slot) is handed to give_read_latch in a ReadLatchTaken, so
// that the give only checks it is still so instead of looking it up again;
// the give answers as DBrsemv(file, group, key, LK_READ) does.
//
// begin_unlatched_read lets a keyed read of a group go without the latch:
// true when nothing would have kept the latch from it but a WRITE latch, no
// WRITE latch on the group is held now, and the read need not be noted
// (the file local, lock tracing and transactions off).
// The read then reads the group's primary block and asks
// unlatched_read_holds: true when no WRITE latch on the group was granted
// since, so that the block it read was no writer's work in progress.
#pragma once

#include <cstdint>

#include "velmora/fdesc.h"
#include "velmora/kqstr.h"

namespace velmora::lock {

struct ReadLatchTaken {
  fdesc *file = nullptr;
  std::int64_t group = 0;
  // Null when DBrsemp granted the latch: the give is DBrsemv's.
  unsigned char *entry = nullptr;
  // The group table's address when the entry was found.
  unsigned char *table = nullptr;
  int section = 0;
  // The held-latch slot the latch was appended at (-1: the table was full).
  int slot = -1;
};

// 0 with *taken filled when the latch is granted; else DBrsemp's answer
// and *taken names nothing.
int take_read_latch(fdesc *file, std::int64_t group, STR key, ReadLatchTaken *taken);

// What an unlatched read saw of its group's write-latch word.
struct UnlatchedRead {
  const std::uint64_t *word = nullptr;
  std::uint64_t seen = 0;
};

bool begin_unlatched_read(const fdesc *file, std::int64_t group, UnlatchedRead *read);

inline bool unlatched_read_holds(const UnlatchedRead &read) {
  // The block's bytes were read before the word is read again.
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
  return __atomic_load_n(read.word, __ATOMIC_RELAXED) == read.seen;
}

// Gives back the latch *taken names (key as DBrsemv's); *taken then names
// nothing.
int give_read_latch(ReadLatchTaken *taken, STR key);

} // namespace velmora::lock
