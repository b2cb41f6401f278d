// NLS start-up and shutdown of a process: the NLS and locale modes from the
// configuration and the environment, the NLS segment (built by the first
// process from the installed maps and locales, attached by every other
// once it is ready), the first current locale, and the process's map
// settings (operating-system names, client connections, GCI calls,
// sequential files). docs/nls_locales.md gives the segment's layout.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "nls_locale_internal.h"
#include "nls_map_internal.h"
#include "velmora/conv.h"
#include "velmora/kqconfig.h"
#include "velmora/kqmsg.h"
#include "velmora/kqos.h"
#include "velmora/kqsem.h"
#include "velmora/kqutil.h"
#include "velmora/mainseg.h"
#include "velmora/nlstext.h"
#include "velmora/ppseg.h"
#include "velmora/service.h"
#include "velmora/session.h"
#include "velmora/output_buffer.h"

extern "C" {
KQ_EXPORT int NLSlcload = 0;
KQ_EXPORT int NLSshmkey = 0;
KQ_EXPORT unsigned char *NLSshmseg = nullptr;
KQ_EXPORT void *NLSos_opmap = nullptr;
KQ_EXPORT void *NLSos_ipmap = nullptr;
KQ_EXPORT void *NLSsrv_ipmap = nullptr;
KQ_EXPORT void *NLSsrv_opmap = nullptr;
extern const char *NLSnewfilemap;
extern const char *NLSnewdirmap;
}

namespace velmora {
namespace {

// Segment header fields.
constexpr uint32_t kStateAt = 0, kMapCountAt = 4, kMapPosAt = 8, kLocaleAreaAt = 1032, kFirstMapAt = 1036;
constexpr uint32_t kMaxMaps = 256;
constexpr uint32_t kStateFilling = 2, kStateReady = 4;
constexpr uint32_t kBuiltinRoom = 4656;
// How long a process waits for the segment's creator: it gives up at once
// when the creator has died, and after this many one-second steps anyway.
constexpr int kReadyWaitSteps = 600;

struct Settings {
  bool started = false; // start-up ran in this process
  bool telnet = false;
  int seg_id = -1;
  uint32_t seg_size = 0;
  bool creator = false;
  std::string seq_map; // the process's choice, empty: the configured one
  std::string gci_name;
  void *gci_in = nullptr, *gci_out = nullptr;
  char names[8][33] = {}; // configured map names kept for the exported pointers
};
Settings g;

uint32_t word(kqconfig_word w) {
  if (DBshmseg == nullptr) return 0;
  return ms_config_word(DBshmseg, w);
}

std::string name_field(kqconfig_word w) {
  if (DBshmseg == nullptr) return {};
  const char *p = ms_config_text(DBshmseg, w);
  return std::string(p, strnlen(p, 32));
}

int env_number(const char *name) {
  const char *v = std::getenv(name);
  return v && *v ? std::atoi(v) : 0;
}

// NLS message n from the "NLS" section of msg.text, or its missing form.
void nls_message(FILE *stream, int n, ...) {
  static char **table = nullptr;
  static int count = -1;
  if (count < 0 && initmsg("NLS", &table, &count) <= 0 && count < 0) count = 0;
  const char *text = table != nullptr && n >= 1 && n <= count ? table[n - 1] : nullptr;
  if (text == nullptr) {
    std::fprintf(stream, "Message[NLS%04d]\n", n);
  } else {
    va_list ap;
    va_start(ap, n);
    std::vfprintf(stream, text, ap);
    va_end(ap);
    const std::size_t len = std::strlen(text);
    if (len == 0 || text[len - 1] != '\n') std::fputc('\n', stream);
  }
  std::fflush(stream);
}

// NLS message n written to the event log (source "NLSshm").
void nls_event(uint32_t event_id, int n, ...) {
  static char **table = nullptr;
  static int count = -1;
  if (count < 0 && initmsg("NLS", &table, &count) <= 0 && count < 0) count = 0;
  const char *text = table != nullptr && n >= 1 && n <= count ? table[n - 1] : nullptr;
  char buf[512];
  if (text == nullptr) {
    std::snprintf(buf, sizeof buf, "Message[NLS%04d]", n);
  } else {
    va_list ap;
    va_start(ap, n);
    std::vsnprintf(buf, sizeof buf, text, ap);
    va_end(ap);
  }
  kqu_event_log("NLSshm", __LINE__, event_id, 0, nullptr, "%s", buf);
}

[[noreturn]] void end_process() {
  NLSshmkey = 0;
  NLSon = 0;
  fin(-1);
}

std::string root_dir() {
  const char *h = getkqhome(1);
  return h ? h : "";
}

// The installed map files, in directory order.
std::vector<std::string> installed_maps(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *dp = opendir(dir.c_str())) {
    while (dirent *e = readdir(dp))
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    closedir(dp);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The room the maps need: -1 after the message when the directory is
// missing or not a directory.
int64_t maps_size(const std::string &dir) {
  struct stat st {};
  const bool exists = stat(dir.c_str(), &st) == 0;
  if (!exists || !S_ISDIR(st.st_mode)) {
    nls_event(KQU_EVENT_ERROR, exists ? 6 : 5, dir.c_str());
    std::printf("Message %d %s\n", exists ? 47028 : 47027, dir.c_str());
    std::fflush(stdout);
    return -1;
  }
  int64_t size = kFirstMapAt + kBuiltinRoom;
  for (const std::string &n : installed_maps(dir)) {
    const std::string path = dir + "/" + n;
    if (stat(path.c_str(), &st) != 0) continue;
    size += st.st_size + 8;
    unsigned char head[8] = {};
    if (FILE *f = std::fopen(path.c_str(), "rbe")) {
      if (std::fread(head, 1, 8, f) == 8 && load_le32(head + 4) == 2) size += 184;
      std::fclose(f);
    }
  }
  return size;
}

// Writes a built-in map's entry at pos: the 56-byte header and its tables;
// pos unchanged when it does not fit in room.
uint32_t put_builtin(unsigned char *seg, uint32_t room, uint32_t pos, const char *name) {
  void *in = nullptr, *out = nullptr;
  NLSfindmap(static_cast<int>(std::strlen(name)), name, &in, &out, nullptr);
  const std::size_t ni = nlsmap::MapView(in).bytes(), no = nlsmap::MapView(out).bytes();
  const uint32_t ri = nlslc::round4(static_cast<uint32_t>(ni)), ro = nlslc::round4(static_cast<uint32_t>(no));
  if (static_cast<uint64_t>(pos) + nlsmap::kFileHeadBytes + ri + ro > room) return pos;
  unsigned char *h = seg + pos;
  std::memset(h, 0, nlsmap::kFileHeadBytes + ri + ro);
  h[0] = 1, h[1] = 2, h[2] = 3, h[3] = 4;
  store_le32(h + nlsmap::kFileVersionAt, nlsmap::kFileVersion);
  store_le32(h + nlsmap::kFileNameLenAt, static_cast<uint32_t>(std::strlen(name)));
  std::memcpy(h + nlsmap::kFileNameAt, name, std::strlen(name));
  store_le32(h + nlsmap::kFileInSizeAt, ri);
  store_le32(h + nlsmap::kFileOutSizeAt, ro);
  std::memcpy(h + nlsmap::kFileHeadBytes, in, ni);
  std::memcpy(h + nlsmap::kFileHeadBytes + ri, out, no);
  return pos + nlslc::round4(static_cast<uint32_t>(nlsmap::kFileHeadBytes) + ri + ro);
}

// Links the shift slots of every loaded table to the table of the same
// direction of the map each names (0 when that map is not loaded).
void link_shifts(unsigned char *seg, uint32_t count) {
  using namespace nlsmap;
  auto table_of = [&](uint32_t entry, int direction) {
    const unsigned char *h = seg + entry;
    return entry + static_cast<uint32_t>(kFileHeadBytes) +
           (direction == 0 ? 0 : load_le32(h + kFileInSizeAt));
  };
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t entry = load_le32(seg + kMapPosAt + 4 * i);
    for (int direction = 0; direction < 2; ++direction) {
      unsigned char *t = seg + table_of(entry, direction);
      for (std::size_t k = 0; k < 2; ++k) {
        unsigned char *slot = t + kShiftAt[k];
        if (slot[kShiftSeqAt] == 0) continue;
        const uint32_t n = std::min<uint32_t>(load_le32(slot + kShiftNameLenAt), kNameMax);
        const std::string_view name(reinterpret_cast<const char *>(slot + kShiftNameAt), n);
        uint32_t target = 0;
        for (uint32_t j = 0; j < count && target == 0; ++j) {
          const uint32_t other = load_le32(seg + kMapPosAt + 4 * j);
          const unsigned char *h = seg + other;
          const uint32_t len = load_le32(h + kFileNameLenAt);
          if (len == n && std::memcmp(h + kFileNameAt, name.data(), n) == 0)
            target = table_of(other, direction);
        }
        store_le32(slot + kShiftTargetAt, target);
      }
    }
  }
}

// Loads the built-in and installed maps into the segment; the end position.
uint32_t load_maps(unsigned char *seg, uint32_t room, const std::string &dir) {
  uint32_t pos = kFirstMapAt, count = 0;
  for (const char *b : {"UNICODE", "UTF8"}) {
    const uint32_t end = put_builtin(seg, room, pos, b);
    if (end == pos) continue;
    store_le32(seg + kMapPosAt + 4 * count++, pos);
    pos = end;
  }
  for (const std::string &n : installed_maps(dir)) {
    if (count >= kMaxMaps) break;
    const std::string path = dir + "/" + n;
    unsigned char head[8] = {};
    if (FILE *f = std::fopen(path.c_str(), "rbe")) {
      const std::size_t got = std::fread(head, 1, sizeof head, f);
      std::fclose(f);
      if (got == sizeof head && std::memcmp(head, "\x01\x02\x03\x04", 4) != 0) {
        std::printf("NLS Character Set Map %s, byte-order invalid, ignored\n", path.c_str());
        std::fflush(stdout);
        continue;
      }
      const uint32_t version = load_le32(head + 4);
      if (got == sizeof head && (version < 2 || version > nlsmap::kFileVersion)) {
        std::printf("NLS Character Set Map %s, version %d, out of date, ignored\n", path.c_str(),
                    static_cast<int>(version));
        std::fflush(stdout);
        continue;
      }
    }
    std::vector<unsigned char> entry;
    std::string error;
    if (!nls_read_map_file(path, entry, error)) {
      std::printf("NLS Character Set Map %s, %s, ignored\n", path.c_str(), error.c_str());
      std::fflush(stdout);
      continue;
    }
    if (entry.size() > room - pos) continue;
    std::memcpy(seg + pos, entry.data(), entry.size());
    store_le32(seg + kMapPosAt + 4 * count++, pos);
    pos = nlslc::round4(pos + static_cast<uint32_t>(entry.size()));
  }
  store_le32(seg + kMapCountAt, count);
  link_shifts(seg, count);
  nls_event(KQU_EVENT_INFORMATION, 11, static_cast<int>(count), static_cast<int>(pos));
  return pos;
}

// Publishes the segment's maps and locales to this process's readers.
void publish(const unsigned char *seg) {
  const uint32_t n = std::min(load_le32(seg + kMapCountAt), kMaxMaps);
  std::vector<uint32_t> entries(n);
  for (uint32_t i = 0; i < n; ++i)
    entries[i] = load_le32(seg + kMapPosAt + 4 * i);
  nls_attach_map_area(seg, entries);
  const uint32_t area = load_le32(seg + kLocaleAreaAt);
  if (area != 0 && area < g.seg_size) nlslc::attach_area(seg + area, g.seg_size - area);
  for (const unsigned char *&b : NLSLCGlobal.area)
    b = nullptr; // attached again on first use
}

unsigned char *attach(int id, bool writable) {
  const uint32_t at = region_slot_take(2);
  void *p = kqu_shm_attach(id, at, writable ? 2 : 1);
  return static_cast<unsigned char *>(p);
}

// Waits until the creator has marked the segment ready: false when the
// creator ended first or the wait ran out.
bool wait_ready(const unsigned char *seg, int id) {
  kqu_shm_info_rec info{};
  const pid_t creator = kqu_shm_info(id, &info) == 0 ? static_cast<pid_t>(info.w[1]) : 0;
  for (int step = 0; step < kReadyWaitSteps; ++step) {
    if (__atomic_load_n(reinterpret_cast<const uint32_t *>(seg + kStateAt), __ATOMIC_ACQUIRE) == kStateReady)
      return true;
    if (creator > 0 && creator != getpid() && !os::process_alive(creator)) {
      if (__atomic_load_n(reinterpret_cast<const uint32_t *>(seg + kStateAt), __ATOMIC_ACQUIRE) ==
          kStateReady)
        return true;
      return false;
    }
    kqsleep(1);
  }
  return false;
}

// Finds a map and hands back its tables; false when it is not found.
bool find_map(const std::string &name, void **in, void **out) {
  if (name.empty()) {
    *in = *out = nullptr;
    return true;
  }
  return NLSfindmap(static_cast<int>(name.size()), name.c_str(), in, out, nullptr) == 0;
}

// The first current locale: KQLANG, else NLSDEFUSERLC, else "OFF".
void first_locale() {
  std::string name;
  if (const char *l = std::getenv("KQLANG"); l && *l) name = l;
  if (name.empty()) name = name_field(KQC_NLSDEFUSERLC);
  if (name.empty()) name = "OFF";
  int32_t entry = 0;
  if (NLSLCFindLocale(static_cast<int32_t>(name.size()), name.c_str(), &entry) != 0) {
    nls_message(velmora::error_output(), 3, name.c_str());
    nls_message(velmora::error_output(), 4);
    NLSlcmode = 0;
    return;
  }
  if (NLSLCSetCurrentLocale(entry, -1) != 0 || NLSLCSavedLocale(-3) != 0) {
    nls_message(velmora::error_output(), 4);
    NLSlcmode = 0;
  }
}

// The configured map names behind the exported name pointers.
void keep_map_names() {
  const kqconfig_word fields[] = {KQC_NLSDEFFILEMAP, KQC_NLSDEFDIRMAP, KQC_NLSNEWFILEMAP, KQC_NLSNEWDIRMAP};
  const char **targets[] = {nullptr, &NLSdefdirmap, &NLSnewfilemap, &NLSnewdirmap};
  for (int i = 0; i < 4; ++i) {
    const std::string n = name_field(fields[i]);
    std::snprintf(g.names[i], sizeof g.names[i], "%s", n.c_str());
    if (targets[i] != nullptr && !n.empty()) *targets[i] = g.names[i];
  }
}

} // namespace

std::string nlslc::config_name(kqconfig_word w) {
  return name_field(w);
}

} // namespace velmora

using namespace velmora;

extern "C" {

KQ_EXPORT void NLSinit(void) {
  // The modes: the configuration (taken once per process), then the
  // environment.
  if (!g.started) {
    NLSon = word(KQC_NLSMODE) != 0;
    NLSlcmode = word(KQC_NLSLCMODE) != 0;
  }
  const int nls_off = env_number("KQNLSOFF"), lc_off = env_number("KQNLSLCOFF");
  if (nls_off != 0) {
    NLSon = 0;
    NLSlcmode = 0;
    return;
  }
  if (g.started && NLSshmkey >= 0) return;
  g.started = true;
  if (NLSshmkey < 0) NLSon = 0;

  // The segment: opened when it exists, else sized and created.
  const std::string root = root_dir();
  int created = 0;
  int id = kqu_shm_get(NLSSEG_KEY, 0, 1, &created);
  LocDesc *desc = nullptr;
  std::unique_ptr<LocDesc *, void (*)(LocDesc **)> desc_guard(&desc, [](LocDesc **d) {
    if (*d) NLSLCDestroyLocDesc(d);
  });
  if (id < 0 && NLSon) {
    const int64_t maps = maps_size(root + "/nls/maps/install");
    if (maps >= 0) {
      uint32_t locales = 0;
      if (NLSlcmode) {
        if (int e = nlslc::load_installed(root, &desc)) {
          nls_message(velmora::error_output(), 7, e);
          end_process();
        }
        locales = nlslc::area_size(desc);
      }
      const uint64_t total = static_cast<uint64_t>(maps) + locales;
      if (total <= os::kRegionSize) {
        created = 0;
        id = kqu_shm_get(NLSSEG_KEY, static_cast<uint32_t>(total), 2, &created);
        // Another process may have made it meanwhile with another size.
        if (id < 0 && errno != ENOMEM) id = kqu_shm_get(NLSSEG_KEY, 0, 1, &created);
        g.creator = id >= 0 && created != 0;
        if (id < 0 && errno == ENOMEM) std::fprintf(velmora::error_output(), "Warning 85519: %s\n", std::strerror(errno));
      }
    }
  }
  g.seg_id = id;
  if (id >= 0) {
    kqu_shm_info_rec info{};
    g.seg_size = kqu_shm_info(id, &info) == 0 ? info.w[0] : 0;
    NLSshmseg = attach(id, g.creator);
  }
  if (NLSon) {
    if (id < 0) {
      nls_message(velmora::error_output(), 2);
      end_process();
    }
    if (NLSshmseg == nullptr) {
      nls_message(velmora::error_output(), 1);
      end_process();
    }
  }
  if (NLSshmseg != nullptr) {
    NLSshmkey = id;
    if (g.creator) {
      // Fill the segment, then mark it ready.
      store_le32(NLSshmseg + kStateAt, kStateFilling);
      uint32_t end = load_maps(NLSshmseg, g.seg_size, root + "/nls/maps/install");
      if (desc != nullptr) {
        if (nlslc::store_area(desc, NLSshmseg + end, g.seg_size - end) != 0) {
          nls_message(velmora::error_output(), 1);
          end_process();
        }
        store_le32(NLSshmseg + kLocaleAreaAt, end);
      }
      __atomic_store_n(reinterpret_cast<uint32_t *>(NLSshmseg + kStateAt), kStateReady, __ATOMIC_RELEASE);
      kqu_shm_detach(NLSshmseg);
      NLSshmseg = attach(id, false);
      if (NLSshmseg == nullptr) {
        nls_message(velmora::error_output(), 1);
        end_process();
      }
    } else if (!wait_ready(NLSshmseg, id)) {
      // The creator ended before the segment was ready: the half-built
      // segment is removed so that the next start builds it anew.
      nls_message(velmora::error_output(), 14);
      kqu_shm_detach(NLSshmseg);
      NLSshmseg = nullptr;
      kqu_shm_remove(id);
      if (NLSon) end_process();
      NLSshmkey = -1;
    }
    if (NLSshmseg != nullptr) publish(NLSshmseg);
  } else {
    NLSshmkey = -1;
  }

  if (lc_off != 0) NLSlcmode = 0;
  NLSlcload = NLSlcmode;
  if (!NLSon) {
    NLSlcmode = 0;
    return;
  }
  if (NLSlcmode && NLSshmseg != nullptr) first_locale();

  // The maps of operating-system names, client connections and GCI calls.
  struct {
    kqconfig_word field;
    void **in, **out;
  } maps[] = {{KQC_NLSOSMAP, &NLSos_ipmap, &NLSos_opmap},
              {KQC_NLSDEFSRVMAP, &NLSsrv_ipmap, &NLSsrv_opmap},
              {KQC_NLSDEFGCIMAP, &g.gci_in, &g.gci_out}};
  for (auto &m : maps) {
    const std::string name = name_field(m.field);
    if (!find_map(name, m.in, m.out)) {
      NLSon = 0;
      NLSlcmode = 0;
      nls_message(velmora::error_output(), 8, name.c_str());
      nls_message(velmora::error_output(), 10);
      return;
    }
  }
  keep_map_names();
}

KQ_EXPORT void NLSfin(void) {
  if (NLSshmseg != nullptr) {
    nls_attach_map_area(nullptr, {});
    nlslc::attach_area(nullptr, 0);
    for (const unsigned char *&b : NLSLCGlobal.area)
      b = nullptr;
    kqu_shm_detach(NLSshmseg);
    NLSshmseg = nullptr;
  }
  NLSshmkey = 0;
  g.started = false;
}

KQ_EXPORT int NLSSetFromTelnet(int flag) {
  g.telnet = flag != 0;
  return flag;
}

KQ_EXPORT int NLSsetseqmap(int length, const char *name) {
  std::string n(name ? name : "", length > 0 ? static_cast<std::size_t>(length) : 0);
  n = n.substr(0, n.find('('));
  if (std::string("DEFAULT").compare(0, n.size(), n) == 0) {
    g.seq_map.clear();
    return 1;
  }
  void *in = nullptr, *out = nullptr;
  if (!find_map(n, &in, &out)) return 0;
  g.seq_map = n;
  return 1;
}

KQ_EXPORT STR NLSgetseqmap(void) {
  const std::string n = g.seq_map.empty() ? name_field(KQC_NLSDEFSEQMAP) + "(NLSDEFSEQMAP)" : g.seq_map;
  STR s{static_cast<int32_t>(n.size()), static_cast<unsigned char *>(KQmalloc(n.size()))};
  if (!n.empty() && s.data) std::memcpy(s.data, n.data(), n.size());
  return s;
}

KQ_EXPORT int NLSsetgcimap(int length, const char *name) {
  std::string n(name ? name : "", length > 0 ? static_cast<std::size_t>(length) : 0);
  n = n.substr(0, n.find('('));
  void *in = nullptr, *out = nullptr;
  if (std::string("DEFAULT").compare(0, n.size(), n) == 0) {
    if (!find_map(name_field(KQC_NLSDEFGCIMAP), &in, &out)) return 0;
    g.gci_name.clear();
  } else if (n == "OS") {
    in = NLSos_ipmap;
    out = NLSos_opmap;
    g.gci_name = "OS";
  } else {
    if (!find_map(n, &in, &out)) return 0;
    g.gci_name = n;
  }
  g.gci_in = in;
  g.gci_out = out;
  return 1;
}

KQ_EXPORT STR NLSgetgcimap(void) {
  std::string n;
  if (g.gci_name.empty())
    n = name_field(KQC_NLSDEFGCIMAP) + "(NLSDEFGCIMAP)";
  else if (g.gci_name == "OS")
    n = name_field(KQC_NLSOSMAP) + "(NLSDEFOSMAP)";
  else
    n = g.gci_name;
  STR s{static_cast<int32_t>(n.size()), static_cast<unsigned char *>(KQmalloc(n.size()))};
  if (!n.empty() && s.data) std::memcpy(s.data, n.data(), n.size());
  return s;
}

// The GCI map and the operating-system map in force, as two fields.
KQ_EXPORT STR NLSgetdefmaps(void) {
  STR gci = NLSgetgcimap();
  std::string n(reinterpret_cast<const char *>(gci.data), gci.length > 0 ? static_cast<std::size_t>(gci.length) : 0);
  KQfree(gci.data);
  n += static_cast<char>(0xFE);
  n += name_field(KQC_NLSOSMAP);
  STR s{static_cast<int32_t>(n.size()), static_cast<unsigned char *>(KQmalloc(n.size()))};
  if (s.data) std::memcpy(s.data, n.data(), n.size());
  return s;
}

} // extern "C"

namespace velmora {
void nls_gci_maps(void **in, void **out) {
  *in = g.gci_in;
  *out = g.gci_out;
}
} // namespace velmora
