// Session start-up and shutdown. A host program that has attached the
// engine starts its session with init(mode) and ends it with fin(code), in
// the same process:
//
//   mode 0  an ordinary process: fin exits the process;
//   mode 1  a host thread: fin ends only the thread, leaving its exit code
//           in tl_kq_ret_code;
//   mode 2  embedded: fin throws velmora::EmbeddedExit (code 0x0ACE0ACE)
//           to the host instead of ending anything.
//
// init joins the shared segments (shminit), gives the process its
// signature and its group's per-process segment, joins the process table
// and starts every layer; fin undoes it in two halves, fin_prepare and
// fin_cleanup, which the fault and crash paths also run on their own.
#include "attach_state.h"
#include "msgtext.h"

#include "velmora/atvar.h"
#include "velmora/conv.h"
#include "velmora/dbscan.h"
#include "velmora/errlayer.h"
#include "velmora/export.h"
#include "velmora/fdesc.h"
#include "velmora/kqconfig.h"
#include "velmora/kqlock.h"
#include "velmora/kqprocess.h"
#include "velmora/kqsignal.h"
#include "velmora/kqstr.h"
#include "velmora/kqterm.h"
#include "velmora/kqusers.h"
#include "velmora/kqutil.h"
#include "velmora/layer_hooks.h"
#include "velmora/mainseg.h"
#include "velmora/nlslocale.h"
#include "velmora/nlstext.h"
#include "velmora/numbers.h"
#include "velmora/ppseg.h"
#include "velmora/print.h"
#include "velmora/service.h"
#include "velmora/session.h"
#include "velmora/vdesc.h"
#include "velmora/output_buffer.h"

#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
KQ_EXPORT int _currentPid = -1;   // the process that ran init
KQ_EXPORT int tl_kq_ret_code = 0; // exit code left for a host thread (start mode 1)
KQ_EXPORT int Cshmkey = 0;        // non-zero: wait for the catalogued-program segment
KQ_EXPORT unsigned char *Cshmseg = nullptr;
KQ_EXPORT int _NETkludge = 0; // set by a host before init: no signature of its own
KQ_EXPORT int ISKQdaemon = 0; // set by the daemons before init

void initcatch(void);
void kq_catch(int sig);
void kqnt_input_init(void);
void assign_kq_signature(void);
void assign_group_signature(void);
int attach_process_table(void);
void detach_process_table(void);
void reset_signals(void);
void init_failure(int code);
void fatal_exit_text(const char *text);
}

namespace velmora {
extern int user_number;
int ppseg_startup();
void fault_bridge_install();
void fault_bridge_remove();
int process_table_reclaim();
int uno_increment();
pid_t command_child_pid();
void command_child_forget();

namespace {

int g_mode = 0;
bool g_shm_started = false; // the shared-memory start-up has run
bool g_parent_recorded = false;
int g_sentence_fatal = 0;    // the fatal error that ended the last sentence
bool g_runner_waits = false; // a command runner of the group started this session
bool g_locks_released = false;
ProcessSettings g_settings;
MsgTable &sin_messages() {
  static MsgTable t{"SIN"};
  return t;
}
MsgTable &ini_messages() {
  static MsgTable t{"INI"};
  return t;
}

bool read_write_dir(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && access(path.c_str(), R_OK | W_OK | X_OK) == 0;
}

// Waits for the catalogued-program segment while the main segment says one
// is expected; false after 400 one-second waits in all.
void wait_for_catalogue() {
  AttachState &g = attach_state();
  int waits = 0;
  bool star = true;
  auto wait_once = [&] {
    if (waits == 0) std::fputs(msg_format(sin_messages(), 5).c_str(), velmora::error_output());
    std::fputs(star ? "*" : "\b \b", velmora::error_output());
    star = !star;
    std::fflush(stderr);
    sleep(1);
    if (++waits >= 400) {
      std::fflush(nullptr);
      std::exit(1);
    }
  };
  Cshmkey = -1;
  int id = -1;
  for (;;) {
    int created = 0;
    id = kqu_shm_get(CATSEG_KEY, 0, 1, &created);
    if (id >= 0 || ms_word(DBshmseg, MS_CATALOGUE_EXPECTED) == 0) break;
    wait_once();
  }
  if (id < 0) return;
  if (g.reserved[1]) {
    os::release_region(g.region[1], os::kRegionSize);
    g.reserved[1] = false;
  }
  Cshmseg = static_cast<unsigned char *>(kqu_shm_attach(id, g.region[1], 1));
  if (!Cshmseg) return;
  for (;;) {
    // The catalogued-program segment's state word, at its start.
    const uint32_t state = __atomic_load_n(reinterpret_cast<const uint32_t *>(Cshmseg), __ATOMIC_ACQUIRE);
    if (state == 4) return;
    if (state == 1) {
      kqu_shm_detach(Cshmseg);
      Cshmseg = nullptr;
      return;
    }
    wait_once();
  }
}

void choose_signature(int mode) {
  const bool background = (get_ttytype() & TTY_BACKGROUND) != 0;
  user_number = background ? 0 : velmora::getpgrp() + uno_increment();
  signature = _NETkludge ? 0 : user_number;
  if (mode == 1 && signature != 0) assign_kq_signature();
  if ((signature & 0x8000) || signature == 0) {
    const int g = velmora::getpgrp();
    signature = -(g != 0 ? g : static_cast<int>(getpid()));
    assign_group_signature();
  }
  if (signature == 0) init_failure(1);
  NET_signature = signature & 0xFFFF;
}

// A session started by the command runner of its group hands the runner,
// on its way out, its return code and the fatal error that ended its last
// sentence (the runner raises it). The runner put its own pid in the
// return-code word before starting the session; init saw it there.
void report_to_command_runner() {
  if (!g_runner_waits || ppseg_base() == nullptr) return;
  g_runner_waits = false;
  pp_set(PPS_CHILD_FATAL, static_cast<uint32_t>(g_sentence_fatal));
  pp_set(PPS_CHILD_RETURN, static_cast<uint32_t>(hooks::run(hooks::Step::ReturnCode)));
  pp_set(PPS_CHILD_REPORTED, 1);
}

// The group's interactive-terminal bit, set by the leader before the print
// set-up copies it into channel 0's terminal and pause flags: a console or
// telnet session (not a background process) whose standard input and
// output are both terminals. Members of the group keep the leader's bit.
void note_interactive_terminal() {
  if (!job_leader || ppseg_base() == nullptr) return;
  const uint32_t type = get_ttytype();
  const bool session = (type & TTY_BACKGROUND) == 0 && (type & (TTY_CONSOLE | TTY_TELNET)) != 0;
  const bool interactive = session && kqnt_isatty(0) != 0 && kqnt_isatty(1) != 0;
  const uint32_t word = pp_word(PPS_INTERACTIVE) & ~1u;
  pp_set(PPS_INTERACTIVE, interactive ? word | 1u : word);
}

} // namespace

const ProcessSettings &process_settings() {
  return g_settings;
}
int start_mode() {
  return g_mode;
}
bool locks_released_once() {
  if (g_locks_released) return false;
  g_locks_released = true;
  return true;
}

} // namespace velmora

using namespace velmora;

extern "C" {

KQ_EXPORT int check_tempdirs(void) {
  char *field = velmora::ms_config_text(DBshmseg, KQC_KQTEMP);
  std::string dir(field, strnlen(field, 128));
  if (dir.empty()) {
    const char *home = getkqhome(1);
    const std::string shared = home && *home ? std::string(home) + "/KQtemp" : std::string();
    if (!shared.empty() && read_write_dir(shared)) {
      // Only the installation's own folder is published for every user.
      if (shared.size() < 128) std::strncpy(field, shared.c_str(), 128);
      dir = shared;
    } else if (const char *t = std::getenv("TEMP"); t && *t && std::strlen(t) <= 128) {
      dir = t; // this process's own: never made every user's
    } else {
      char cwd[4096];
      if (getcwd(cwd, sizeof cwd)) dir = cwd;
    }
    if (dir.empty()) {
      std::fputs(msg_format(ini_messages(), 6).c_str(), velmora::error_output());
      return -1;
    }
  }
  int n = 0;
  struct stat st {};
  if (dir.size() > 112)
    n = 1;
  else if (dir[0] != '/')
    n = 2;
  else if (stat(dir.c_str(), &st) != 0)
    n = 3;
  else if (!S_ISDIR(st.st_mode))
    n = 4;
  else if (access(dir.c_str(), R_OK | W_OK) != 0)
    n = 5;
  if (n != 0) {
    std::fputs(msg_format(ini_messages(), n, dir.c_str()).c_str(), velmora::error_output());
    return -1;
  }
  g_settings.temp_dir = dir;
  return 0;
}

KQ_EXPORT int shminit(int mode) {
  Mypid = static_cast<int>(getpid());
  hooks::run(hooks::Step::CommandStart);
  const char *home = getkqhome(1);
  if (!home || !*home) {
    std::fputs(msg_format(sin_messages(), 1).c_str(), velmora::error_output());
    std::fflush(nullptr);
    std::exit(-1);
  }
  kqconfig_rec rec;
  if (read_config(&rec, (std::string(home) + "/.kqconfig").c_str()) != 0) {
    std::fflush(nullptr);
    std::exit(-1);
  }
  hooks::run(hooks::Step::MasterKey, &rec);
  g_settings.convert_euro = static_cast<int>(rec.w[KQC_CONVERT_EURO]);
  g_settings.system_euro = static_cast<int>(rec.w[KQC_SYSTEM_EURO]);
  g_settings.term_euro = static_cast<int>(rec.w[KQC_TERM_EURO]);
  g_settings.sqlnull = static_cast<int>(rec.w[KQC_SQLNULL]);
  g_settings.net_connect = static_cast<int>(rec.w[KQC_KQNET_CONNECT]);
  g_settings.kqsync = rec.w[KQC_KQSYNC] != 0;
  if (g_settings.convert_euro && (g_settings.system_euro & 0xFF) == (g_settings.sqlnull & 0xFF)) {
    std::fputs(" System euro code cannot be equal to the value of sqlnull. \n Modify kqconfig correctly\n",
               velmora::error_output());
    std::fflush(nullptr);
    std::exit(-1);
  }
  // The SQL null, the euro settings the terminal, the print channels and
  // the euro verbs use, the run-time core's tunables and the conversions'
  // settings.
  hooks::run(hooks::Step::RuntimeConfig, &rec);

  // The main segment: the library's attach maps it at slot 0's address.
  if (!DBshmseg && !velmora_attach()) init_failure(2);
  if (!DBshmseg) init_failure(4);
  g_shm_started = true;
  hooks::run(hooks::Step::LockTables);
  if (check_tempdirs() != 0) init_failure(9);
  choose_signature(mode);
  if (mode == 1) {
    if (int e = ppseg_startup(); e != 0) {
      errno = e;
      fatal_exit_text(msg_format(sin_messages(), 9, e).c_str());
    }
  }
  if (ms_word(DBshmseg, MS_CATALOGUE_EXPECTED) != 0 && Cshmkey != 0) wait_for_catalogue();
  return 0;
}

KQ_EXPORT void init(int mode) {
  if (_currentPid == -1) _currentPid = static_cast<int>(getpid());
  g_mode = mode;
  fault_bridge_install();
  ++Icritical;
  reset_signals();
  hooks::run(hooks::Step::TranslationCache);
  shminit(1);
  velmora::setppid();
  if (!nt_signal_init() || hooks::run(hooks::Step::LogEvents) != 0 || !attach_process_table()) {
    if (mode == 1) {
      tl_kq_ret_code = 1;
      pthread_exit(nullptr);
    }
    if (mode == 2) throw EmbeddedExit(1);
    std::fflush(nullptr);
    std::exit(1);
  }
  hooks::run(hooks::Step::Replication);
  hooks::run(hooks::Step::Nls);
  hooks::run(hooks::Step::Terminal);
  hooks::run(hooks::Step::Files);
  note_interactive_terminal();
  Pinit();
  // Under NLS the euro conversion is off.
  const bool nls = hooks::run(hooks::Step::Locale) != 0;
  g_parent_recorded = pp_int(PPS_PARENT_WORD) == velmora::getppid();
  g_runner_waits = pp_int(PPS_CHILD_REPORTED) == 0 && pp_int(PPS_CHILD_RETURN) == velmora::getppid();
  kqnt_input_init();
  errinit(kq_catch);
  initcatch();
  kq_critical_leave();
  if (nls) g_settings.convert_euro = 0;
}

KQ_EXPORT void kq_note_sentence_end(int fatal_msgno) {
  g_sentence_fatal = fatal_msgno;
}

KQ_EXPORT void fin_prepare(int code) {
  reset_signals();
  if (ppseg_base()) {
    if (g_parent_recorded) {
      pp_set(PPS_PARENT_FLAG, 1);
      pp_set(PPS_PARENT_WORD, static_cast<uint32_t>(code));
    } else {
      pp_set(PPS_PARENT_FLAG, 0);
    }
  }
  report_to_command_runner();
  if (command_child_pid() > 0) {
    velmora::kill(command_child_pid(), KQSIG_TERMINATE);
    command_child_forget();
  }
  if (locks_released_once() && job_leader) hooks::run(hooks::Step::GroupLocks);
}

KQ_EXPORT void fin_cleanup(void) {
  hooks::run(hooks::Step::Transaction);
  hooks::run(hooks::Step::GroupScan);
  hooks::run(hooks::Step::SelectLists);
  hooks::run(hooks::Step::OpenFiles);
  hooks::run(hooks::Step::Connections);
  const bool leader = job_leader != 0;
  Pfin();
  Cfin();
  hooks::run(hooks::Step::NlsEnd);
  hooks::run(hooks::Step::ReplicationEnd);
  hooks::run(hooks::Step::RuntimeEnd);
  if (get_ttytype() & TTY_BACKGROUND) velmora::kill(velmora::getppid(), KQSIG_CHILD);
  // An alarm still pending would be raised by its thread through the
  // process table and the signal event that are let go next.
  kq_alarm(0);
  detach_process_table();
  nt_signal_fin();
  hooks::run(hooks::Step::LogEventsEnd);
  if (leader && g_settings.kqsync) std::fflush(nullptr);
}

KQ_EXPORT __attribute__((noreturn)) void fin(int code) {
  if (_currentPid != -1 && _currentPid != static_cast<int>(getpid())) {
    std::fflush(nullptr);
    _exit(255); // status -1: a copy of the session made by fork frees nothing shared
  }
  fin_prepare(code);
  fin_cleanup();
  fault_bridge_remove();
  const int status = code < 0 ? -code : 0;
  if (g_mode == 1) {
    tl_kq_ret_code = status;
    pthread_exit(nullptr);
  }
  if (g_mode == 2) throw EmbeddedExit(status);
  std::fflush(nullptr);
  std::exit(status);
}

KQ_EXPORT void Cfin(void) {
  if (Cshmseg) kqu_shm_detach(Cshmseg);
  Cshmseg = nullptr;
}

KQ_EXPORT int admin_marker_exists(void) {
  const char *home = getkqhome(1);
  if (!home || !*home) return 0;
  return access((std::string(home) + "/.kqadminkqadm").c_str(), F_OK) == 0 ? 1 : 0;
}

KQ_EXPORT char *get_user_ids(const char *name, int *uid, int *gid) {
  if (name) {
    if (struct passwd *pw = ::getpwnam(name)) {
      if (uid) *uid = static_cast<int>(pw->pw_uid);
      if (gid) *gid = static_cast<int>(pw->pw_gid);
    } else {
      if (uid) *uid = -1;
      if (gid) *gid = -1;
    }
    return nullptr;
  }
  return velmora::getlogin();
}

KQ_EXPORT int admin_attach(void) {
  const bool ran_here = !g_shm_started;
  if (ran_here) shminit(0);
  if (!nt_signal_init()) {
    if (ran_here) velmora_detach();
    return 1;
  }
  if (!attach_process_table()) {
    nt_signal_fin();
    if (ran_here) velmora_detach();
    return 1;
  }
  hooks::run(hooks::Step::Files);
  // The main segment stays mapped: the mapping is the library attach's,
  // which the process-table entry and the signal layer go on using.
  return 0;
}
}
