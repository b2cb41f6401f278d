// The sorted items of a sort level taken one at a time, in place of the
// final merge into the output list: the level's input ends as qinsert's
// end of input ends it, its runs are merged as they are read, and items of
// equal keys come in the order the output list would hold them.
#pragma once

#include <memory>

#include "velmora/kqstr.h"

namespace velmora::query {

class SortedItems {
public:
  // Ends the input of the innermost sort level and takes the level off
  // the sort stack, leaving the stack, the key description and the output
  // list as sortfin leaves them; null when no sort is open. The level's
  // own key description is put back in force while each item is merged.
  static std::unique_ptr<SortedItems> take();
  ~SortedItems();
  SortedItems(const SortedItems &) = delete;
  SortedItems &operator=(const SortedItems &) = delete;

  // The next item in order, its bytes valid until the next call; false
  // after the last one.
  bool next(STR &item);

  struct State;

private:
  SortedItems();
  std::unique_ptr<State> s_;
};

} // namespace velmora::query
