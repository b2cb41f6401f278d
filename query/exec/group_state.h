// The run-time state of a grouped query block (queryblock::group), shared
// by the grouping checks and the group break: per GROUP BY key (in the
// order of the block's groupby list) its comparison kind and its previous,
// current and break values; the group sort's key description; the group
// row being emitted, the list of sorted rows read back (with or without
// the rows' records), and the ORDER BY
// positions of a second sort. Made on first use, freed with the block.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "velmora/query_block.h"

struct sellist;

namespace velmora::query {

struct groupkey {
  bool numeric = false; // compared as numbers
  std::string previous, current, brk;
};

} // namespace velmora::query

struct groupstate {
  std::vector<velmora::query::groupkey> keys;
  std::vector<int32_t> dir, just, comptype;
  std::string row;             // the group row being emitted
  sellist *list = nullptr;     // the sorted rows read back (owned)
  bool regroup = false;        // the group rows go through a second sort
  std::vector<int32_t> positions; // that sort's output-column positions, -1 last
  std::string distinct_key;    // the DISTINCT key buffer, reused
  std::string number_key;      // the numeric key buffer, reused
  sellist *caller_output = nullptr; // the output list a sub-query's group sort kept aside
  bool own_output = false;     // the group sort fills a list of its own
  bool kept_records = false;   // the group sort's rows carry their scanned records
  std::string item_keys, item_payload; // a group sort item's parts, reused
};

namespace velmora::query {

// The block's grouping state, made on first use.
groupstate &GroupStateOf(queryblock *block);
// Whether two column descriptors are the same GROUP BY column.
bool SameGroupColumn(const coldesc *a, const coldesc *b);
// Forgets the rows a DISTINCT block has given: a run of it again gives
// each of its rows anew.
void ResetDistinctRows(queryblock *block);

} // namespace velmora::query
