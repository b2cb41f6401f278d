// The test program's home with the shipped message catalogue: the listing
// prints catalogued messages.
#include "message_home.h"

namespace {
[[maybe_unused]] ::testing::Environment *const g_home =
    ::testing::AddGlobalTestEnvironment(new velmora::test::MessageHome);
} // namespace
