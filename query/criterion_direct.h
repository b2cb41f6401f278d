// The direct test of a query-language leaf that compares a field with one
// constant of the sentence: the kind of comparison (text, a number, or the
// right-justified order) decided once from the constant and kept in the
// leaf, so that each record runs only the comparison itself.
#pragma once

#include "velmora/kqstr.h"
#include "velmora/query_block.h"

namespace velmora::query {

// The leaf's answer for the field's whole value `record`, as the general
// comparison of the field with the leaf's values gives it (comp under the
// leaf's justification, its operator, the any/every rules). False, *result
// and *unknown untouched, when the leaf has no direct test: a second field,
// an operator other than the six relational ones, several or null values.
bool direct_criterion(prednode *leaf, STR record, int *result, int *unknown);

} // namespace velmora::query
