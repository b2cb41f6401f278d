// Filling the catalogued-program segment (the work of the load_shm_cat
// loader): every BASIC entry of "catdir" under the home directory that
// passes the object check goes into one offset-based image, which is made
// the shared segment of key CATSEG_KEY; its state word becomes 4 (ready)
// only after the whole image is in place. Sessions map it read-only.
#include <dirent.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "machine_internal.h"
#include "velmora/kqutil.h"
#include "velmora/mainseg.h"
#include "velmora/service.h"

namespace {

constexpr uint32_t kEntryKindGci = 2;
constexpr uint32_t kSegmentWindow = 2u << 20; // the 2 MB window sessions map
constexpr int kShmOpen = 1, kShmCreate = 3;

} // namespace

extern "C" {

KQ_EXPORT int catseg_load(char *message, int size) {
  auto say = [&](const std::string &text) {
    if (message && size > 0) std::snprintf(message, static_cast<size_t>(size), "%s", text.c_str());
  };
  const char *home = getkqhome(1);
  if (!home || !*home) {
    say("the home directory is not known");
    return -1;
  }
  const std::string dir = std::string(home) + "/catdir";
  std::vector<std::pair<std::string, std::vector<unsigned char>>> objects;
  std::string skipped;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const std::string path = dir + "/" + e->d_name;
      std::ifstream in(path, std::ios::binary);
      unsigned char prefix[OBJ_CATDIR_PREFIX];
      if (!in.read(reinterpret_cast<char *>(prefix), sizeof prefix) ||
          velmora::load_le32(prefix + 16) == kEntryKindGci)
        continue;
      // The object's sections after the prefix.
      std::vector<unsigned char> object;
      if (!velmora::basic::read_object_file(path, OBJ_CATDIR_PREFIX, object).empty()) continue;
      std::vector<unsigned char> copy = object;
      if (!velmora::basic::check_object(copy).empty()) {
        skipped += std::string(skipped.empty() ? "" : ", ") + e->d_name;
        continue;
      }
      objects.emplace_back(path, std::move(object));
    }
    closedir(d);
  }
  if (objects.empty()) {
    // Nothing to share: no segment is made, sessions run without one.
    say(skipped.empty() ? "" : "refused: " + skipped);
    return 0;
  }
  std::string why;
  std::vector<unsigned char> image = velmora::basic::build_catalogue_segment(objects, &why);
  if (image.empty()) {
    say(why);
    return -1;
  }
  if (image.size() > kSegmentWindow) {
    say("the catalogued programs do not fit the segment window");
    return -1;
  }
  // A segment left from an earlier start is replaced.
  if (int old = kqu_shm_get(CATSEG_KEY, 0, kShmOpen, nullptr); old >= 0) kqu_shm_remove(old);
  int created = 0;
  const int id = kqu_shm_get(CATSEG_KEY, static_cast<uint32_t>(image.size()), kShmCreate, &created);
  auto *base = id >= 0 ? static_cast<unsigned char *>(kqu_shm_attach(id, 0, 0)) : nullptr;
  if (!base) {
    say("the catalogued-program segment cannot be made");
    return -1;
  }
  // State 0 while it is written: a session that attaches meanwhile waits.
  velmora::store_le32(image.data(), 0);
  std::memcpy(base, image.data(), image.size());
  __atomic_store_n(reinterpret_cast<uint32_t *>(base), 4u, __ATOMIC_RELEASE);
  kqu_shm_detach(base);
  say(skipped.empty() ? "" : "refused: " + skipped);
  return static_cast<int>(objects.size());
}

} // extern "C"
