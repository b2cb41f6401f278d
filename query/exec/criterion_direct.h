// The direct test of a query-language leaf that compares a field with one
// constant of the sentence: the kind of comparison (text, a number, or the
// right-justified order) decided once from the constant and kept in the
// leaf, so that each record runs only the comparison itself.
#pragma once

#include "velmora/dynarray.h"
#include "velmora/kqstr.h"
#include "velmora/nlstext.h"
#include "velmora/query_block.h"
#include "velmora/query_exprs.h"

namespace velmora::query {

// The kinds of direct test a leaf is prepared for.
constexpr int16_t kDirectUnprepared = 0;
constexpr int16_t kDirectNone = 1;    // the general comparison decides
constexpr int16_t kDirectText = 2;    // text order
constexpr int16_t kDirectOrder = 3;   // the right-justified order
constexpr int16_t kDirectInteger = 4; // the right-justified order, the constant an integer

// Most digits a text may hold to be read as an int32_t here.
constexpr int32_t kDirectMostDigits = 9;

// The answers of a direct test.
constexpr int kDirectFalse = 0;
constexpr int kDirectTrue = 1;
constexpr int kDirectUnknown = 2;

// Decides the leaf's direct test from its operator and its constant.
void prepare_direct(prednode *leaf);

// Whether the leaf's direct test is decided for its present constant (the
// index path swaps the constant).
inline bool direct_prepared(const prednode *leaf) {
  return leaf->direct_kind != kDirectUnprepared && leaf->direct_from == leaf->value.data;
}

// Whether each value of the record is a group of its own for the leaf.
inline bool direct_splits(const prednode *leaf) {
  return !leaf->single_pair && (leaf->value_count == 'S' || leaf->value_count == 'M');
}

// A text of one to nine digits and nothing else, and its value: two such
// texts stand in the right-justified order as their values do.
[[gnu::always_inline]] inline bool direct_digits(STR s, int32_t *n) {
  if (s.length <= 0 || s.length > kDirectMostDigits) return false;
  int32_t v = 0;
  for (int32_t i = 0; i < s.length; ++i) {
    const unsigned d = static_cast<unsigned>(s.data[i]) - '0';
    if (d > 9) return false;
    v = v * 10 + static_cast<int32_t>(d);
  }
  *n = v;
  return true;
}

// Whether text comparisons follow a locale's collation now: with NLS off or
// outside the locale mode no collation applies and STRcmp orders by bytes.
inline bool direct_collates() {
  return NLSon != 0 && NLSlcmode != 0;
}

// The order of two texts by unsigned bytes, then by length: STRcmp's order
// when no collation applies, without the call for the short values a
// criterion meets.
[[gnu::always_inline]] inline int direct_bytes(STR a, STR b) {
  const int32_t la = a.length > 0 ? a.length : 0, lb = b.length > 0 ? b.length : 0;
  const int32_t n = la < lb ? la : lb;
  for (int32_t i = 0; i < n; ++i)
    if (a.data[i] != b.data[i]) return a.data[i] < b.data[i] ? -1 : 1;
  return la < lb ? -1 : la > lb ? 1 : 0;
}

// The orders each relational operator holds for, a bit each (bit 0
// below, bit 1 equal, bit 2 above), by operator code; an operator of no
// other code holds as CMP_LE does.
constexpr unsigned kOrderBelow = 1, kOrderEqual = 2, kOrderAbove = 4;
constexpr unsigned char kRelationOrders[] = {
    kOrderBelow | kOrderEqual,               // any other code
    kOrderAbove,                             // CMP_GT
    kOrderEqual,                             // CMP_EQ
    kOrderAbove | kOrderEqual,               // CMP_GE
    kOrderBelow,                             // CMP_LT
    kOrderBelow | kOrderAbove,               // CMP_NE
    kOrderBelow | kOrderEqual,               // CMP_LE
};
static_assert(CMP_GT == 1 && CMP_EQ == 2 && CMP_GE == 3 && CMP_LT == 4 && CMP_NE == 5 && CMP_LE == 6);

// The relational operator's answer for an order (below, equal, above: the
// sign of `order`), looked up without a branch on the operator.
inline int direct_relation(int op, int order) {
  const unsigned code = static_cast<unsigned>(op) < sizeof kRelationOrders ? static_cast<unsigned>(op) : 0;
  const int sign = (order > 0) - (order < 0);
  return static_cast<int>((kRelationOrders[code] >> (sign + 1)) & 1) != 0 ? kDirectTrue : kDirectFalse;
}

// One record value against a prepared leaf's constant (kind not
// kDirectNone).
[[gnu::always_inline]] inline int direct_test(const prednode *leaf, STR record) {
  if (record.length == 1 && record.data[0] == SQLNULL_BYTE) return kDirectUnknown;
  if (record.length < 0) record.length = 0;
  int order = 0;
  int32_t n = 0;
  if (leaf->direct_kind == kDirectText) {
    if (direct_collates()) {
      order = STRcmp(record, leaf->value);
    } else if ((leaf->compare == CMP_EQ || leaf->compare == CMP_NE) &&
               (record.length > 0 ? record.length : 0) != (leaf->value.length > 0 ? leaf->value.length : 0)) {
      // Texts of two lengths differ in byte order: equality is decided
      // without reading them.
      return leaf->compare == CMP_NE ? kDirectTrue : kDirectFalse;
    } else {
      order = direct_bytes(record, leaf->value);
    }
  } else if (leaf->direct_kind == kDirectInteger && direct_digits(record, &n)) {
    order = n < leaf->direct_number ? -1 : n > leaf->direct_number ? 1 : 0;
  } else {
    order = comp(record, leaf->value, 1);
  }
  return direct_relation(leaf->compare, order);
}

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

// The SQL leaf's kinds of direct test.
constexpr int16_t kSqlNone = 10;          // the general comparison decides
constexpr int16_t kSqlText = 11;          // text order
constexpr int16_t kSqlOrder = 12;         // the right-justified order
constexpr int16_t kSqlOrderInteger = 13;  // the right-justified order, the constant an integer
constexpr int16_t kSqlNumber = 14;        // as numbers
constexpr int16_t kSqlNumberInteger = 15; // as numbers, the constant an integer

// A prepared SQL leaf's answer when the integers alone decide it: the
// constant an integer, the record's value one of one to nine digits (no
// null, no mark), and a leaf that takes the value whole. False, *result
// untouched, otherwise (sql_direct_criterion answers).
inline bool sql_direct_integer(const prednode *leaf, STR record, int *result) {
  if (leaf->direct_kind != kSqlNumberInteger && leaf->direct_kind != kSqlOrderInteger) return false;
  int32_t n = 0;
  if (direct_splits(leaf) || !direct_digits(record, &n)) return false;
  *result = direct_relation(leaf->compare, n < leaf->direct_number ? -1 : n > leaf->direct_number ? 1 : 0);
  return true;
}

} // namespace velmora::query
