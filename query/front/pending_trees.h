// The pending trees' stacks as the grammar's actions use them: a tree the
// parser has built waits on its stack (velmora/query_parser.h) until an
// action makes it part of another.
#pragma once

#include <algorithm>
#include <vector>

namespace velmora::query {

// A tree taken off its pending stack: it becomes part of another. The
// latest entry of the tree goes; a tree not on the stack is handed back
// as it is.
template <class T> T *unpend(std::vector<T *> &stack, T *tree) {
  const auto it = std::find(stack.rbegin(), stack.rend(), tree);
  if (it != stack.rend()) stack.erase(std::next(it).base());
  return tree;
}

} // namespace velmora::query
