// What the query tests compare a run's output against: the ids a select
// list holds, read to its end, and the ids of a table's file whose records
// the criteria walk keeps, found by reading every record.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "query_account.h"
#include "velmora/dbscan.h"
#include "velmora/query_eval.h"
#include "velmora/query_columns.h"
#include "velmora/select.h"

namespace qtest {

// The ids of a list, read to its end, in order.
inline std::vector<std::string> ids_of(sellist *l) {
  std::vector<std::string> out;
  for (;;) {
    int32_t status = 0;
    STR id = readnext(l, nullptr, nullptr, nullptr, &status, nullptr, nullptr);
    if (status != 0) {
      KQfree(id.data);
      return out;
    }
    out.push_back(take(id));
  }
}

// The ids of the table's file that meet the block's criteria.
inline std::set<std::string> full_scan(queryblock *block, tableref *t) {
  std::set<std::string> out;
  DBscanhandle h{};
  STR id{0, nullptr}, rec{0, nullptr};
  for (int r = DBscan(t->fd, 1, &id, &rec, 0, 0, nullptr, &h); r == 0; r = DBscan(t->fd, 0, &id, &rec, 0, 0, nullptr, &h)) {
    t->row_key = id;
    t->row_record = rec;
    ClearColumnValues(static_cast<coldesc *>(t->columns));
    int unknown = 0;
    if (EvalCriteria(block, block->where, 1, 0, 0, &unknown, 0, 1) != 0) out.insert(text(id));
  }
  DBscan(t->fd, -1, &id, &rec, 0, 0, nullptr, &h);
  t->row_key = t->row_record = STR{0, nullptr};
  ClearColumnValues(static_cast<coldesc *>(t->columns));
  return out;
}

} // namespace qtest
