// The group scan's next record for callers inside the storage layer (not
// an interface of the engine).
#pragma once

#include "velmora/dbscan.h"

namespace velmora::storage {

// DBgrpscan(DBGS_OP(DBGS_NEXT), id, record, flags, 0, counter, h) without
// the operation's dispatch: the next record of the scan under way on h.
int group_scan_next(DBscanhandle *h, int flags, int *counter, STR *id, STR *record);

} // namespace velmora::storage
