// Attaching a process to the engine: under the start-up mutex
// "KQ_SEMAPHORE", attach the installation's main segment at its published
// address, or create it from the home directory's ".kqconfig" when this is
// the first process; and detaching again.
#include "attach_state.h"
#include "msgtext.h"
#include "process_table.h"

#include "velmora/change_counts.h"
#include "velmora/kqconfig.h"
#include "velmora/kqsem.h"
#include "velmora/kqutil.h"
#include "velmora/mainseg.h"
#include "velmora/ppseg.h"
#include "velmora/service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>

KQ_EXTERN_C_BEGIN
KQ_EXPORT unsigned char *DBshmseg = nullptr;
KQ_EXPORT uint32_t *DBchangecounts = nullptr;
KQ_EXTERN_C_END

namespace velmora {
namespace {

constexpr const char *kSource = "kqsetup";
constexpr int kStartupWaits = 5;
constexpr int kStartupWaitMs = 3000;

// ---- The semaphore trace ------------------------------------------------

// Tracing is on when the trace file already exists as a regular file in
// TEMP (or the home directory).
void semtrace_init() {
  AttachState &g = attach_state();
  g.trace = false;
  const char *temp = std::getenv("TEMP");
  std::string dir = temp && *temp ? temp : getkqhome(1);
  if (dir.empty()) return;
  g.trace_path = dir + "/kq_sema.log";
  struct stat st {};
  g.trace = lstat(g.trace_path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Rewrites the trace file; never follows a symbolic link, and a file it
// has to make again is made 0600.
void semtrace_write(const char *text) {
  AttachState &g = attach_state();
  if (!g.trace) return;
  int fd = open(g.trace_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    ssize_t ignored = write(fd, text, std::strlen(text));
    (void)ignored;
  }
  close(fd);
}

void semtrace_acquired(int line) {
  char text[256];
  time_t now = time(nullptr);
  char when[32];
  ctime_r(&now, when);
  std::snprintf(text, sizeof text, "%d at line %d of file %s at %s\n", static_cast<int>(getpid()), line,
                kSource, when);
  semtrace_write(text);
}

void semtrace_waiting(int line) {
  AttachState &g = attach_state();
  if (!g.trace) return;
  std::printf("Trying to acquire KQ Semaphore at %d of file %s\n", line, kSource);
  int fd = open(g.trace_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    char buf[129] = {};
    ssize_t n = read(fd, buf, 128);
    close(fd);
    if (n > 0) {
      buf[n] = '\0';
      if (char *nl = std::strchr(buf, '\n')) nl[1] = '\0';
      std::printf("KQ Semaphore is held by %s", buf);
    }
  }
  std::fflush(stdout);
}

// Waits for the start-up mutex: at most five waits of three seconds. A wait
// that fails (rather than times out) is a failure, not an acquisition.
bool startup_mutex_wait(int line) {
  AttachState &g = attach_state();
  for (int i = 0; i < kStartupWaits; ++i) {
    os::WaitResult r = g.startup->wait(kStartupWaitMs);
    if (r == os::WaitResult::Signalled || r == os::WaitResult::Abandoned) {
      semtrace_acquired(line);
      return true;
    }
    if (r != os::WaitResult::Timeout) return false;
    semtrace_waiting(line);
  }
  return false;
}

void startup_mutex_release(int line) {
  AttachState &g = attach_state();
  g.startup->release();
  if (!g.trace) return;
  char text[256];
  time_t now = time(nullptr);
  char when[32];
  ctime_r(&now, when);
  std::snprintf(text, sizeof text, "released by %d at line %d of file %s at %s\n", static_cast<int>(getpid()),
                line, kSource, when);
  semtrace_write(text);
}

// ---- Regions ------------------------------------------------------------

void release_regions() {
  AttachState &g = attach_state();
  for (int slot : {0, 3, 1, 2})
    if (g.reserved[slot]) {
      os::release_region(g.region[slot], os::kRegionSize);
      g.reserved[slot] = false;
    }
}

// The sizes of the namespace's shared-object table for the configured
// number of sessions: a user record for every process of a session and
// the daemons, tools and helpers beside them; a segment for each session's
// own (per-process) segment, the process table's chain, and the main,
// catalogue, NLS and other shared segments.
constexpr uint32_t kSpareUsers = 64;
constexpr uint32_t kSpareSegments = 64;
os::IpcCapacity capacity_for_sessions(uint32_t sessions) {
  return os::IpcCapacity{sessions + kSpareUsers,
                         sessions + (sessions + PT_ENTRIES - 1) / PT_ENTRIES + kSpareSegments};
}

// Called when this process creates the namespace's table: MAXSESSIONS from
// the home's ".kqconfig" (the defaults when it cannot be read; the main
// segment's creation reports why).
os::IpcCapacity configured_capacity() {
  kqconfig_rec rec = config_defaults();
  const char *home = getkqhome(1);
  if (home && *home) {
    kqconfig_rec read{};
    if (read_config(&read, (std::string(home) + "/.kqconfig").c_str()) == 0) rec = read;
  }
  return capacity_for_sessions(rec.w[KQC_MAXSESSIONS]);
}

int semaphore_count(const kqconfig_rec &rec) {
  return static_cast<int>(rec.w[KQC_FSEMNUM] + rec.w[KQC_GSEMNUM] + rec.w[KQC_PSEMNUM] + MS_EXTRA_SEMAPHORES);
}

// Reserves the regions of slots 3, 2 and 1 at their published addresses.
bool reserve_published_regions() {
  AttachState &g = attach_state();
  const int dbs[] = {0, 41, 40, 39}; // by slot
  for (int slot : {3, 2, 1}) {
    uint32_t a = kqu_region(slot);
    if (!a || !os::reserve_region(a, os::kRegionSize)) {
      dbs_report(__LINE__, dbs[slot], slot, a);
      return false;
    }
    g.region[slot] = a;
    g.reserved[slot] = true;
  }
  return true;
}

// The block change counts of a segment laid out for rec.
uint32_t *change_counts(unsigned char *base, const kqconfig_rec &rec) {
  return reinterpret_cast<uint32_t *>(base + change_counts_offset(rec));
}

int attach_main_segment(int id) {
  AttachState &g = attach_state();
  if (!reserve_published_regions()) return 0;
  g.region[0] = kqu_region(0);
  void *base = g.region[0] ? kqu_shm_attach(id, g.region[0], 2) : nullptr;
  if (!base) {
    dbs_event(__LINE__, KQU_EVENT_ERROR, 5, g.region[0], std::strerror(errno));
    return 0;
  }
  g.main_id = id;
  DBshmseg = static_cast<unsigned char *>(base);
  kqconfig_rec rec;
  rec = *velmora::ms_config(DBshmseg);
  DBchangecounts = change_counts(DBshmseg, rec);
  return seminit(semaphore_count(rec)) == 0 ? 1 : 0;
}

int create_main_segment() {
  AttachState &g = attach_state();
  // The first free region for slot 0, then for slots 3, 2 and 1 above it.
  const int dbs[] = {42, 41, 40, 39}; // by slot
  uint32_t a = os::kRegionFirst;
  for (int slot : {0, 3, 2, 1}) {
    for (; a < os::kRegionLimit; a += os::kRegionStep)
      if (os::reserve_region(a, os::kRegionSize)) break;
    if (a >= os::kRegionLimit) {
      dbs_report(__LINE__, dbs[slot], slot, a);
      return 0;
    }
    g.region[slot] = a;
    g.reserved[slot] = true;
    kqu_set_region(slot, a);
    a += os::kRegionStep;
  }
  // Where they are.
  dbs_event(__LINE__, KQU_EVENT_INFORMATION, 43, g.region[0], g.region[3], g.region[2], g.region[1]);

  // The home directory.
  std::string home = getkqhome(1);
  struct stat st {};
  if (home.empty() || stat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      home.size() > MS_HOME_END - MS_HOME - 2) {
    dbs_event(__LINE__, KQU_EVENT_ERROR, 36, home.empty() ? "(KqHome is not set)" : home.c_str(),
              os::registry_path().c_str());
    // Without a home there is no message catalogue either: say it plainly.
    const std::string why =
        home.empty()
            ? "the home directory is unknown: KqHome is not set in the registry store " + os::registry_path()
            : "the home directory " + home + " (KqHome in the registry store " + os::registry_path() +
                  ") is not a directory or is too long";
    kqu_report_error(kSource, __LINE__, why.c_str());
    return 0;
  }
  // The configuration.
  const std::string config = home + "/.kqconfig";
  kqconfig_rec rec;
  if (int rc = read_config(&rec, config.c_str()); rc != 0) {
    dbs_event(__LINE__, KQU_EVENT_ERROR, 27, config.c_str(), rc);
    return 0;
  }
  // The engine semaphores.
  if (seminit(semaphore_count(rec)) != 0) return 0;
  // The segment, which must fit its region.
  uint64_t size64 = config_segment_size64(rec);
  if (size64 > os::kRegionSize) {
    dbs_event(__LINE__, KQU_EVENT_ERROR, 4, MAINSEG_KEY,
              static_cast<unsigned>(size64 > 0xFFFFFFFFu ? 0xFFFFFFFFu : size64),
              "larger than its address region; lower the table sizes in kqconfig and run kqregen");
    return 0;
  }
  uint32_t size = DBshm_calcsize(rec);
  os::release_region(g.region[0], os::kRegionSize);
  g.reserved[0] = false;
  int created = 0;
  int id = kqu_shm_get(MAINSEG_KEY, size, 2, &created);
  if (id < 0) {
    dbs_event(__LINE__, KQU_EVENT_ERROR, 4, MAINSEG_KEY, size, std::strerror(errno));
    return 0;
  }
  // Map it at slot 0's address and lay it out.
  void *base = kqu_shm_attach(id, g.region[0], 2);
  if (!base) {
    dbs_event(__LINE__, KQU_EVENT_ERROR, 5, g.region[0], std::strerror(errno));
    kqu_shm_remove(id);
    return 0;
  }
  DBshmseg = static_cast<unsigned char *>(base);
  g.main_id = id;
  DBshm_layout(DBshmseg, size, &rec, home.c_str(), 0);
  DBchangecounts = change_counts(DBshmseg, rec);
  // The counts start from values of this segment's own, so a block a
  // process kept under an earlier segment's counts never matches these.
  std::random_device seed;
  for (int i = 0; i < MS_CHANGE_COUNTS; ++i)
    DBchangecounts[i] = static_cast<uint32_t>(seed());
  ms_set_word(DBshmseg, MS_PERPROC_REGION, g.region[3]);
  return 1;
}

void detach_all() {
  AttachState &g = attach_state();
  // The per-process segment lies in the installation's region: it goes
  // with the main segment, and the print layer's pointers into it with it
  // (a session that ended with fin has detached it already).
  if (Pshmseg) ppseg_detach(false);
  if (g.main_id >= 0 && DBshmseg) kqu_shm_detach(DBshmseg);
  DBshmseg = nullptr;
  DBchangecounts = nullptr;
  g.main_id = -1;
  release_regions();
  semfin();
  g.cat_id = g.nls_id = -1;
  g.startup.reset();
  os::ipc_leave(); // the last process of the installation removes its objects
  g.attached = false;
  // What was kept for this session's home goes with it.
  msg_catalogue_forget();
  kqhome_forget();
}

} // namespace

AttachState &attach_state() {
  // Never destroyed: the detach at exit runs after the static objects.
  static AttachState &s = *new AttachState;
  return s;
}

void dbs_event(int line, uint32_t event_id, int n, ...) {
  va_list ap;
  va_start(ap, n);
  std::string text = msg_vformat(dbs_messages(), n, ap);
  va_end(ap);
  kqu_event_log(kSource, line, event_id, 0, nullptr, "%s", text.c_str());
}

void dbs_report(int line, int n, ...) {
  va_list ap;
  va_start(ap, n);
  std::string text = msg_vformat(dbs_messages(), n, ap);
  va_end(ap);
  kqu_report_error(kSource, line, text.c_str());
}

// The published address of a region slot, its reservation released.
uint32_t region_slot_take(int slot) {
  AttachState &g = attach_state();
  if (slot < 0 || slot >= os::kRegionSlots) return 0;
  const uint32_t a = g.region[slot] ? g.region[slot] : kqu_region(slot);
  if (g.reserved[slot]) {
    os::release_region(g.region[slot], os::kRegionSize);
    g.reserved[slot] = false;
  }
  return a;
}

} // namespace velmora

using namespace velmora;

extern "C" KQ_EXPORT int velmora_attach(void) {
  AttachState &g = attach_state();
  if (g.attached) return 1;
  // The home the registry names now, and its message catalogue.
  kqhome_forget();
  msg_catalogue_forget();
  msg_text(dbs_messages(), 1); // the start-up messages, loaded once

  kqu_security_attributes *sa = kqu_sa();
  if (!sa) {
    dbs_event(__LINE__, KQU_EVENT_ERROR, 33);
    return 0;
  }
  const os::SecurityAttributes osa{static_cast<mode_t>(sa->mode), static_cast<gid_t>(sa->group)};
  semtrace_init();
  os::ipc_set_capacity_source(configured_capacity);
  bool existed = false;
  g.startup = os::NamedMutex::create("KQ_SEMAPHORE", true, &existed, osa);
  if (!g.startup) {
    dbs_report(__LINE__, 34, std::strerror(errno));
    kqu_free_sa(sa);
    detach_all();
    return 0;
  }
  if (existed) {
    if (!startup_mutex_wait(__LINE__)) {
      kqu_free_sa(sa);
      dbs_report(__LINE__, 35);
      detach_all();
      return 0;
    }
  } else {
    semtrace_acquired(__LINE__);
  }
  kqu_free_sa(sa);

  int created = 0;
  int id = kqu_shm_get(MAINSEG_KEY, 0, 1, &created);
  int ok = id < 0 ? create_main_segment() : attach_main_segment(id);
  startup_mutex_release(__LINE__);
  if (!ok) {
    detach_all();
    return 0;
  }
  g.attached = true;
  return 1;
}

extern "C" KQ_EXPORT int velmora_detach(void) {
  detach_all();
  return 1;
}

// A process that ends without detaching detaches as it exits, as a library
// is detached from a process that ends.
__attribute__((destructor)) static void detach_at_exit() {
  if (attach_state().attached) detach_all();
}
