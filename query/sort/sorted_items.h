// The sorted items of a sort level taken one at a time, in place of the
// final merge into the output list: the level's input ends as qinsert's
// end of input ends it, its runs are merged as they are read, and items of
// equal keys come in the order the output list would hold them.
#pragma once

#include <cstddef>
#include <memory>

#include "velmora/kqstr.h"

namespace velmora::query {

// Room for a sort item of `length` bytes that the caller fills and hands
// to the innermost open sort with qinsert next, as it would a block of
// its own: cut from the sort level's blocks (a block of its own when no
// sort is open or the item is large). The sort owns it once handed in.
unsigned char *sort_item_room(std::size_t length);

// The number of sort levels open (nested sorts count one each).
std::size_t sort_depth();

// A sorted listing's row as its sort item carries it (BuildSortRecord),
// read back from the sort's merge instead of from the file: the record id
// and, when the row's record was read for it, the record. Both point into
// the item.
struct CarriedRow {
  STR id{0, nullptr};
  STR record{0, nullptr};
  bool has_record = false;
};
// The row that an item of a listing whose rows are carried holds; false
// when the item is not of that form.
bool carried_row(STR item, CarriedRow &row);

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
