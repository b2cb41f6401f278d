/*
 * Hooks by which the platform and the layers just above it reach the
 * layers above them without calling them.
 *
 * A lower layer never calls a higher one. Where a lower layer's work must
 * go on in a higher one (the session's start-up and shutdown steps of every
 * layer, the terminal set to the engine's modes before a deadlock is
 * reported, a line read from the terminal), the lower layer offers a hook
 * here and the higher layer installs its routine at its own start, which is
 * the loading of the program: each layer's layer_hooks.cpp holds a static
 * installer, and the build makes every program that links the engine keep
 * those objects (cmake/Velmora.cmake, the LAYER_HOOKS of a subsystem). A
 * hook nobody installed does nothing.
 *
 * Hooks are installed before main runs and never change afterwards; they
 * are read without a lock.
 */
#ifndef VELMORA_LAYER_HOOKS_H
#define VELMORA_LAYER_HOOKS_H

#include "velmora/kqconfig.h"
#include "velmora/kqstr.h"

#ifdef __cplusplus
namespace velmora::hooks {

// The steps of a session's life that belong to the layers above the
// platform, in the order init, shminit, fin_prepare and fin_cleanup run
// them (the layer that installs each in brackets).
enum class Step {
  // init, before the shared memory is joined.
  TranslationCache, // the translation cache starts empty [runtime]
  // shminit, once the configuration record is read (the record is given).
  CommandStart,  // no command line yet [command]
  MasterKey,     // the master key from the record [security]
  RuntimeConfig, // the SQL null, the euro settings, the run-time core's tunables and
                 // the conversions' settings from the record [runtime]
  // shminit, once the main segment is attached.
  LockTables, // this process's view of the lock tables [locking/lock]
  // init, with the signals and the process table; non-zero refuses the start.
  LogEvents, // the log daemon's events [locking/log]
  // init, the layers' own start-up, in this order.
  Replication, // [admin]
  Nls,         // [runtime]
  Terminal,    // the terminal's capabilities [command]
  Files,       // the file layer (also admin_attach's) [storage]
  // init, once the print layer is set up.
  Locale, // the locale, the euro off under NLS; non-zero when NLS is on [runtime]
  // fin_prepare and the clean-up after a fault: the group leader's release
  // of its group's locks.
  GroupLocks, // [locking/lock]
  // A fault: the latches and locks the process held when it failed.
  HeldLocks, // [locking/lock]
  // fin_cleanup, in this order.
  Transaction,    // no active transaction [locking/tx]
  GroupScan,      // the group scan still open ends [storage]
  SelectLists,    // every open select list closes [query]
  OpenFiles,      // every open file closes [storage]
  Connections,    // every network connection closes [netservices]
  NlsEnd,         // [runtime]
  ReplicationEnd, // [admin]
  RuntimeEnd,     // the translation cache [runtime]
  LogEventsEnd,   // after the process table and the signals [locking/log]
  // The service's start-up: non-zero when the lock daemon is to start.
  LockDaemonWanted, // [locking/lock]
  // The service's start-up under NLS.
  ServiceNls, // [runtime]
  // The host's session set-up (kq_init_runtime_environment), in this order.
  HoldFileStore, // the print layer's hold file store [command]
  PrinterOff,    // the PRINTER ON switch off [basic]
  // The session's return code (its @SYSTEM.RETURN.CODE as a number, 0
  // when it holds none), and the code -1 after a fault [basic].
  ReturnCode,
  ReturnCodeFailed,
  // A fault's report: the running BASIC program's object path and code
  // address on the error stream, when a program runs [basic].
  BasicFault,
  // The end of a sentence at the command level: every debugger environment
  // still pushed is popped [basic].
  DebuggerEnd,
  Count
};

// A step's routine: the configuration record for the steps of shminit (null
// for the others); 0 when it went well or has nothing to say, else the
// step's answer.
using StepRoutine = int (*)(const kqconfig_rec *config);

// Installs the routine of a step (at most one per step).
void install(Step step, StepRoutine routine);
// Runs a step: its routine's answer, 0 when none is installed.
int run(Step step, const kqconfig_rec *config = nullptr);

// The terminal's routines the lower layers need: the engine's terminal
// modes in force, the operating system's in force, and a line read as the
// command processor reads one (the prompt character, the most characters,
// the input flags; the line lies in a scratch buffer). The command
// processor's terminal installs them; until then the modes stay as they are
// and a read gives the empty line.
struct Terminal {
  void (*engine_modes)() = nullptr;
  void (*os_modes)() = nullptr;
  STR (*read_line)(int prompt, int maximum, int flags) = nullptr;
};
void install(const Terminal &terminal);
// The keyword code of a word (getkey): the command processor installs its
// look-up of the VOC's keyword records; until then every word gives 0.
using KeywordLookup = int (*)(const char *word);
void install(KeywordLookup lookup);
int keyword_lookup(const char *word);
// mkpath of a directory on another host ("host!path"): the network
// services make the file there and answer true (made, or failed after their
// warning); false for a local directory, which the platform makes itself.
// Until they install it every directory is local.
using RemoteMakePath = bool (*)(const char *directory, const char *relative);
void install(RemoteMakePath routine);
bool remote_make_path(const char *directory, const char *relative);
// The directory of an account by its name in the home's account register
// (getacct): the administration layer installs its look-up of "KQ.ACCOUNT"
// (a new string the caller frees, null when the register has no such
// account); until then getacct knows only the directory forms.
using AccountLookup = char *(*)(STR name);
void install(AccountLookup lookup);
char *account_register_lookup(STR name);
// The SQL authorization id of the user a logon took on (DBset_auth_id):
// the catalogue installs its routine (non-zero when the id is taken);
// until then every logon's id is taken.
using AuthorizationId = int (*)(const char *name);
void install_authorization_id(AuthorizationId routine);
int set_authorization_id(const char *name);
void terminal_engine_modes();
void terminal_os_modes();
STR terminal_read_line(int prompt, int maximum, int flags);

} // namespace velmora::hooks
#endif

#endif
