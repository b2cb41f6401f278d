// What the optimizer's files share inside the query layer.
#pragma once

#include "velmora/query_block.h"

namespace velmora::query::opt {

// Frees a list of output-column records (ORDER BY and GROUP BY items) with
// their column references and texts.
void release_columns(outcol *list);
// Clears the changed flag of the normalising and ordering passes.
void clear_changed();

} // namespace velmora::query::opt
