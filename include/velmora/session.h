/*
 * The engine session of a host program: start-up (init), the session
 * exports a host calls between, and shutdown (fin).
 *
 * Start modes of init: 0 an ordinary process (fin exits it), 1 a host
 * thread (fin ends only the thread and leaves the exit code in
 * tl_kq_ret_code), 2 embedded (fin throws velmora::EmbeddedExit to the
 * host). Order: velmora_attach, init, kq_init_global_function_pointers,
 * kq_init_runtime_environment, clattach, kq_init_SQL_environment,
 * kq_init_local_connect, sentences, kq_cleanup_runtime_environment, fin.
 */
#ifndef VELMORA_SESSION_H
#define VELMORA_SESSION_H

#include "velmora/export.h"

#define KQ_EMBEDDED_EXIT 0x0ACE0ACE

KQ_EXTERN_C_BEGIN

KQ_EXPORT void init(int mode);
KQ_EXPORT __attribute__((noreturn)) void fin(int code);
KQ_EXPORT int shminit(int mode);
KQ_EXPORT int check_tempdirs(void);
KQ_EXPORT void fin_prepare(int code);
KQ_EXPORT void fin_cleanup(void);
KQ_EXPORT int admin_attach(void);
KQ_EXPORT int admin_marker_exists(void);
KQ_EXPORT char *get_user_ids(const char *name, int *uid, int *gid);
KQ_EXPORT void Cfin(void);

KQ_EXPORT extern int _currentPid;
KQ_EXPORT extern int tl_kq_ret_code;
KQ_EXPORT extern int Cshmkey;
KQ_EXPORT extern int _NETkludge;
KQ_EXPORT extern int ISKQdaemon;
/* This process's signature (its user number): 1 to 32767, or -1 to -32766
 * from the group table; 0 before the shared-memory start-up. */
KQ_EXPORT extern int signature;
/* The process id, recorded by the shared-memory start-up. */
KQ_EXPORT extern int Mypid;

/* Session exports. */
KQ_EXPORT void kq_init_global_function_pointers(void);
KQ_EXPORT void kq_init_runtime_environment(void);
KQ_EXPORT int clattach(int mode);
KQ_EXPORT void kq_init_SQL_environment(void);
KQ_EXPORT int kq_init_local_connect(void);
KQ_EXPORT void kq_cleanup_runtime_environment(void);

/* Process signatures. */
KQ_EXPORT int pid_to_signature(int pid);
KQ_EXPORT int get_kq_signature(int n);
KQ_EXPORT int kq_sig_count(void);
KQ_EXPORT int sig_count(void);
KQ_EXPORT int clean_signature_table(void);
KQ_EXPORT void clear_kq_signature(int slot, int force);

/* Fault and termination signals. */
KQ_EXPORT void reset_signals(void);
KQ_EXPORT void abnormal_termination(int sig);
/* Notes how the session's last sentence ended: the number of the fatal
 * error that ended it, 0 when it ran to its end (the shell calls it after
 * each sentence). When the session ends, the command runner of its group
 * that started it receives this number to raise, with the session's
 * return code. */
KQ_EXPORT void kq_note_sentence_end(int fatal_msgno);

KQ_EXTERN_C_END

#ifdef __cplusplus
#include <string>

namespace velmora {

// What a host running in start mode 2 receives from fin (or from a failed
// init): the embedded-mode exit, with the session's exit status.
class __attribute__((visibility("default"))) EmbeddedExit {
public:
  explicit EmbeddedExit(int status) : status_(status) {}
  int code() const { return KQ_EMBEDDED_EXIT; }
  int status() const { return status_; }

private:
  int status_;
};

// The process-wide settings start-up takes from the configuration record.
struct ProcessSettings {
  int convert_euro = 0;
  int system_euro = 0;
  int term_euro = 0;
  int sqlnull = 0x80;
  int net_connect = 0;
  bool kqsync = false;
  std::string temp_dir; // the temporary directory in force
};
const ProcessSettings &process_settings();
// The start mode given to init (0 before it).
int start_mode();

} // namespace velmora
#endif

#endif
