// The overflow space of one split or merge of a dynamic file (split_space.cpp)
// and the shared pieces of the group rebuild (group_chain.cpp): not an
// interface of the engine.
#ifndef VELMORA_STORAGE_SPLIT_SPACE_H
#define VELMORA_STORAGE_SPLIT_SPACE_H

#include <cstdint>
#include <vector>

#include "storage_internal.h"
#include "velmora/dbitem.h"
#include "velmora/fdesc.h"
#include "velmora/overflow.h"

namespace velmora::storage {

// The process's bookkeeping of the split or merge in progress.
struct SplitSpace {
  std::vector<std::uint64_t> taken;           // handed out from the free chain or past the end, in order
  std::vector<std::uint64_t> released;        // given up, a stack
  std::uint64_t freehead = ~std::uint64_t{0}; // cached head of the free chain; all ones: not read
  std::uint64_t newend = 0;                   // last buffer numbered past the end of "OVER.30"; 0: none
  std::uint64_t oldend = 0;                   // the end of "OVER.30" when the first one was numbered
  std::int64_t spacedelta = 0; // change of the file's data bytes, applied before the chains are written

  void start();
  // The free-chain head (read once per operation; fatal 990056 when it is
  // off a sector or the layout has no field for it).
  std::uint64_t head(fdesc *fd);
  std::uint64_t get_over(fdesc *fd);
  bool extend(fdesc *fd);
  void put_free(fdesc *fd);
  bool touched() const { return !taken.empty() || !released.empty(); }
};
SplitSpace &split_space();

// Writes one line to the error log.
void errlog_line(const char *format, ...) __attribute__((format(printf, 1, 2)));

} // namespace velmora::storage

#endif
