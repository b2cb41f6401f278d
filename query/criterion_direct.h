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

// The SQL leaf's direct test: a column against one constant of its own
// text (a literal or a marker's bound value), the whole row, as the general
// comparison gives it (as numbers when `numbers`, else in text order or,
// with `justification` 1, the right-justified order; SQL's null rules, the
// any/every rules). The kind is decided once and kept in the leaf while
// the constant stays where it is and no marker was bound or retyped.
//
// Whether the leaf is prepared for this constant.
bool sql_direct_prepared(const prednode *leaf, STR constant);
// Prepares the leaf (`eligible` false: the general comparison decides);
// true when it has a direct test.
bool prepare_sql_criterion(prednode *leaf, STR constant, bool eligible, bool numbers, int justification);
// Whether a prepared leaf has a direct test.
bool sql_direct_usable(const prednode *leaf);
// The prepared leaf's answer for the column's value `record`.
int sql_direct_criterion(const prednode *leaf, STR constant, STR record, int *unknown);
// A marker's value or type changed: every SQL leaf prepares again.
void sql_constants_changed();

} // namespace velmora::query
