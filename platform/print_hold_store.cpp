// The hold file's store: the routines the command layer installs, through
// which the print layer finds "&HOLD&", takes hold numbers and names its
// records.
#include "print_hold_store.h"

namespace velmora {

namespace {
const HoldStore *g_store = nullptr;
} // namespace

void set_hold_store(const HoldStore *store) {
  g_store = store;
}

bool hold_directory(std::string *path, bool create) {
  return g_store != nullptr && g_store->directory(path, create);
}

int hold_counter_next() {
  return g_store != nullptr ? g_store->counter_next() : -1;
}

std::string hold_os_name(const std::string &directory, std::string_view id) {
  return g_store != nullptr ? g_store->os_name(directory, id) : std::string(id);
}

} // namespace velmora
