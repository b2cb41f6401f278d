// The account register "KQ.ACCOUNT" in the home directory as getacct reads
// it: the record keyed by the account's name holds the account's directory
// in field 11. Installed as the platform's account look-up
// (velmora/layer_hooks.h) when the program is loaded.
#include <unistd.h>

#include <string>

#include "record_text.h"
#include "velmora/kqpaths.h"
#include "velmora/layer_hooks.h"
#include "velmora/mainseg.h"
#include "velmora/service.h"

namespace velmora::admin {
namespace {

constexpr char kAccountFile[] = "KQ.ACCOUNT";
constexpr int kAccountDirField = 11;

char *registered_directory(STR name) {
  if (DBshmseg == nullptr || name.length <= 0 || name.data == nullptr) return nullptr;
  std::string path = ms_home(DBshmseg);
  if (!path.empty() && path.back() != '/') path += '/';
  path += kAccountFile;
  if (::access(path.c_str(), F_OK) != 0) return nullptr;
  OpenedFile accounts;
  if (!accounts.open(path)) return nullptr;
  int status = 0;
  const std::string rec =
      accounts.read(std::string_view(reinterpret_cast<const char *>(name.data), static_cast<size_t>(name.length)),
                    &status);
  const std::string dir = status == 0 ? field(rec, kAccountDirField) : std::string();
  return dir.empty() ? nullptr : dup_cstr(dir);
}

} // namespace

void install_account_register() {
  velmora::hooks::install(&registered_directory);
}

} // namespace velmora::admin
