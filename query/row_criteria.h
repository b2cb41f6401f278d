// The row loop's test of a block's criteria for its current row.
#pragma once

#include "velmora/query_block.h"

namespace velmora::query {

// Whether the current row meets the criteria tree (1) or not (0), as
// EvalCriteria(block, tree, 1, 0, 0, &unknown, 0, 1) answers it: the
// verdicts shared leaves kept for the last row forgotten, then the whole
// row tested. Outside SQL the walk starts here, without the general entry's
// steps.
int row_criteria(queryblock *block, prednode *tree);

} // namespace velmora::query
