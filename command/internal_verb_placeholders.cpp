// Internal verbs whose own work belongs to parts of the system not built
// yet: each answers that it is not supported in this build, with its name,
// and returns -1. Each is replaced by the verb's real handler.
#include "verb_handlers.h"

namespace velmora::command {

int verb_prepare_xml(int, char **) {
  return not_supported_verb("PREPARE.XML");
}
int verb_release_xml(int, char **) {
  return not_supported_verb("RELEASE.XML");
}
} // namespace velmora::command
