// The NLS maps of print output: a printer's map from its record in
// "&DEVICE&", the map recorded for a file's directory, and the defaults of
// the hold file and the phantom output file. SETPTR and the print layer's
// channel set-up ask here when NLS is on.
#include <cstring>
#include <optional>
#include <string>

#include "command_internal.h"
#include "list_verbs_internal.h"
#include "velmora/dbread.h"
#include "velmora/errors.h"
#include "velmora/kqmsg.h"
#include "velmora/nlsmap.h"
#include "velmora/nlstext.h"
#include "velmora/print.h"
#include "../platform/print_hold_store.h"

namespace velmora::command {
namespace {

constexpr int kDeviceMapField = 19; // a device record's map name

STR copy_out(const std::string &s) {
  STR out{static_cast<int32_t>(s.size()), static_cast<unsigned char *>(KQmalloc(s.size()))};
  if (!s.empty() && out.data != nullptr) std::memcpy(out.data, s.data(), s.size());
  return out;
}

std::string cased(std::string s, bool up) {
  for (char &c : s) c = static_cast<char>(up ? std::toupper(static_cast<unsigned char>(c))
                                              : std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The folder of a file found through the VOC; nullopt when the VOC has no
// entry for it or it does not open.
std::optional<std::string> file_folder(const char *name) {
  OpenFile f;
  if (!f.open("", name)) return std::nullopt;
  return std::string(f.fd()->fd_mf.mf_path);
}


} // namespace
} // namespace velmora::command

using namespace velmora;
using namespace velmora::command;

extern "C" {

KQ_EXPORT STR Pget_printer_map(const char *printer, int *status) {
  *status = -1;
  OpenFile devices;
  if (!devices.open("", "&DEVICE&")) {
    warning(KQMSG_CANNOT_OPEN_FILE, "&DEVICE&");
    return STR{0, nullptr};
  }
  const std::string name = printer != nullptr ? printer : "";
  for (const std::string &id : {name, cased(name, true), cased(name, false)}) {
    int st = 0;
    STR rec = DBread(devices.fd(),
                     STR{static_cast<int32_t>(id.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(id.data()))},
                     &st);
    if (st != 0) continue;
    const std::string map = field_text(text_of(rec), kDeviceMapField);
    if (rec.data != nullptr && rec.length > 0) KQfree(rec.data);
    *status = 0;
    return copy_out(map);
  }
  return STR{0, nullptr};
}

KQ_EXPORT STR Pget_file_map(const char *file, int *status) {
  *status = -1;
  const auto folder = file_folder(file != nullptr ? file : "");
  if (!folder) return STR{0, nullptr};
  char *recorded = nullptr;
  if (NLSgetdirmap(folder->c_str(), &recorded, nullptr, nullptr, nullptr) != 0) return STR{0, nullptr};
  const std::string map = recorded != nullptr ? recorded : (NLSdefdirmap != nullptr ? NLSdefdirmap : "");
  KQfree(recorded);
  *status = 0;
  return copy_out(map);
}

KQ_EXPORT STR Pdefault_filemap(int *status) {
  if (!NLSon) {
    *status = -1;
    return STR{0, nullptr};
  }
  if (!hold_directory(nullptr, false) || !file_folder("&HOLD&")) {
    *status = 0;
    return copy_out("NONE");
  }
  return Pget_file_map("&HOLD&", status);
}

KQ_EXPORT STR Pdefault_phmap(int *status) {
  if (!file_folder("&PH&")) {
    *status = 0;
    return copy_out(configured_map_name(KQC_NLSOSMAP));
  }
  return Pget_file_map("&PH&", status);
}

} // extern "C"
