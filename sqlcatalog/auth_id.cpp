// Placeholder of the SQL catalog's session authorization id: it keeps the
// name given (without a domain) and accepts every non-empty name, until the
// catalog can check the name against its users.
#include <string>

namespace {
std::string g_auth_id;
}

extern "C" int DBset_auth_id(const char *name) {
  if (!name || !*name) return 0;
  g_auth_id = name;
  return 1;
}
