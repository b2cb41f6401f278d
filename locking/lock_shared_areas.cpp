// Placeholders of the lock layer: the shared list areas and waiter tables
// of the main segment, formatted empty. The lock manager replaces these
// with its own node and entry formats.
//
// A list area here is count nodes of three words: the next free node's
// index + 1 (0 ends the list), a spare word, and the list magic 0x6C73.
#include "velmora/kqlock.h"
#include "velmora/mainseg.h"

#include <cstring>

extern "C" void DBlist_init(unsigned char *area, int count) {
  for (int i = 0; i < count; ++i) {
    unsigned char *node = area + static_cast<size_t>(i) * MS_LIST_NODE;
    velmora::ms_set_word(node, 0, i + 1 < count ? static_cast<uint32_t>(i + 2) : 0);
    velmora::ms_set_word(node, 4, 0);
    velmora::ms_set_word(node, 8, 0x6C73);
  }
}

extern "C" void DBwait_init(unsigned char *area, int count) {
  std::memset(area, 0, static_cast<size_t>(count) * MS_WAITER_ENTRY);
}
