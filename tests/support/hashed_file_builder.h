// Tests build hashed and dynamic files byte by byte with the file writer
// that the account set-up uses (hosts/filewriter), under velmora::test.
#pragma once

#include "hashed_file_writer.h"

namespace velmora::test {
using namespace velmora::filewriter;
} // namespace velmora::test
