// The query layer's routines the catalog's query helpers call, as that
// layer installed them (include/velmora/query_catalog.h); a routine not
// installed is null.
#pragma once

#include "velmora/query_catalog.h"

namespace velmora::qcat {
const EngineRoutines &engine();
} // namespace velmora::qcat
