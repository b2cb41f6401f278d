// The account's "&XML&" directory file, where XML documents, mapping
// documents, style sheets and schemas are looked for and output and
// temporary files go. An account that lacks it gets it on first need from
// the file-creation program of the engine's home.
#include <cstring>
#include <string>

#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/service.h"
#include "velmora/sortcmp.h"
#include "velmora/xmlengine.h"

namespace {

constexpr const char *kXmlDir = "&XML&";
constexpr const char *kDirectoryType = "19";

// The path the VOC gives "&XML&" (KQfree it), or null.
char *voc_path() {
  if (!VOC.fd_isopen) return nullptr;
  int keyword = 0;
  char *p = DBkeyfile(&VOC, 0, "", static_cast<int>(std::strlen(kXmlDir)), kXmlDir, &keyword);
  return p == reinterpret_cast<char *>(-1) ? nullptr : p;
}

// A descriptor closed when it goes.
struct OpenDir {
  fdesc fd{};
  bool open = false;
  ~OpenDir() {
    if (open) DBclose(&fd);
  }
};

} // namespace

extern "C" {

KQ_EXPORT void U_xml_create_xmldir(void) {
  const char *home = getkqhome(1);
  if (home == nullptr || home == reinterpret_cast<char *>(-1) || home[0] == 0) return;
  const std::string program = std::string(home) + "/bin/create.file";
  callunix(program.c_str(), program.c_str(), "NO_P", kXmlDir, kDirectoryType, static_cast<char *>(nullptr));
}

KQ_EXPORT int U_xml_open_xmldir(fdesc *fd) {
  char *path = voc_path();
  if (path == nullptr) {
    U_xml_create_xmldir();
    path = voc_path();
    if (path == nullptr) return -1;
  }
  int status = 0;
  if (DBopen(fd, path, &status, 1) != 1) {
    KQfree(path);
    return -1;
  }
  return 0;
}

KQ_EXPORT char *U_xml_xmldir_path(const char *name, int mustExist) {
  OpenDir dir;
  if (U_xml_open_xmldir(&dir.fd) != 0) return nullptr;
  dir.open = true;
  if (mustExist != 0) {
    std::string id = name != nullptr ? name : "";
    int status = 0;
    const STR rec =
        DBread(&dir.fd, STR{static_cast<int32_t>(id.size()), reinterpret_cast<unsigned char *>(id.data())}, &status);
    const bool empty = rec.data == nullptr || rec.length <= 0;
    if (rec.data != nullptr) KQfree(rec.data); // an empty record still owns its buffer
    if (empty || (status & 1) != 0) return nullptr;
  }
  return voc_path();
}

} // extern "C"
