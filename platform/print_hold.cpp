// Hold files: the path of a hold-file unit's record in "&HOLD&" and its
// map under NLS, and the unique-name suffix taken from the counter record
// "NEXT.HOLD".
#include <cstdio>
#include <cstring>
#include <string>

#include "print_hold_store.h"
#include "print_internal.h"
#include "velmora/errors.h"
#include "velmora/kqmsg.h"
#include "velmora/nlsmap.h"
#include "velmora/nlstext.h"

using namespace velmora;
using namespace velmora::print;

extern "C" {

KQ_EXPORT void Pnext_hold(char *name) {
  int number = hold_counter_next();
  if (number < 0) fatal(KQMSG_CANNOT_CREATE, "&HOLD&");
  char suffix[8];
  std::snprintf(suffix, sizeof suffix, "_%d", number % 10000);
  std::strcat(name, suffix);
  printmsg(KQMSG_HOLD_FILE_NAME, name);
}

KQ_EXPORT void Phold_path(Pchan *d, Pfile *f) {
  (void)f;
  std::string dir;
  if (!hold_directory(&dir, false) && !hold_directory(&dir, true)) fatal(KQMSG_CANNOT_CREATE, "&HOLD&");
  // The record name: the banner, with room for the counter suffix.
  const char *banner = d->banner ? reinterpret_cast<const char *>(pp_ptr(d->banner)) : "";
  std::string name(banner);
  name.resize(name.size() + 7, '\0');
  if (d->flags & PF_UNIQUE) Pnext_hold(name.data());
  name.resize(std::strlen(name.c_str()));
  std::string os = hold_os_name(dir, name);
  if (!hold_directory(&dir, true)) fatal(KQMSG_NO_DICT, "&HOLD&");
  std::string path = dir + "/" + os;
  arena_free(d->path);
  d->path = arena_copy_str(path.c_str());
  // Under NLS the record is written through the map its folder records;
  // with none (or "NONE") the unit keeps its own, else takes the default
  // map of directory files.
  if (NLSon) {
    char *recorded = nullptr;
    std::string map;
    if (NLSgetdirmap(dir.c_str(), &recorded, nullptr, nullptr, nullptr) == 0 && recorded != nullptr &&
        std::strcmp(recorded, "NONE") != 0)
      map = recorded;
    KQfree(recorded);
    if (!map.empty())
      set_channel_map(d, map, nullptr);
    else if (channel_map_name(d).empty())
      set_channel_map(d, NLSdefdirmap != nullptr ? NLSdefdirmap : "", nullptr);
  }
}
}
