// The rights of the shared objects and semaphores the engine makes: its
// security attributes (mode and group) in the form the os layer takes.
#pragma once

#include <sys/types.h>

#include <optional>

#include "velmora/kqos.h"
#include "velmora/kqutil.h"

namespace velmora {

// Nothing when the engine's security attributes cannot be had.
inline std::optional<os::SecurityAttributes> engine_object_rights() {
  kqu_security_attributes *sa = kqu_sa();
  if (sa == nullptr) return std::nullopt;
  const os::SecurityAttributes rights{static_cast<mode_t>(sa->mode), static_cast<gid_t>(sa->group)};
  kqu_free_sa(sa);
  return rights;
}

} // namespace velmora
