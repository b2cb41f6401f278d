// Tests build hashed and dynamic files with the file writer that the
// account set-up uses (hosts/filewriter), under velmora::test: a file of
// the revision creation writes is made by the engine's do_mkdb, older
// revisions and damaged or unusual files byte by byte; records are placed
// into the groups by hand.
#pragma once

#include "hashed_file_writer.h"

namespace velmora::test {
using namespace velmora::filewriter;
} // namespace velmora::test
