// The session exports a host calls between init and fin
// (include/velmora/session.h): the hook pointers through which the lower
// layers reach the upper ones (platform/session_hooks.cpp) set to their
// routines, the session's @-variables and state at its start, and the
// release of the session's variables at the end. The session layer lies
// above every other engine layer, so it names their routines directly.
// Attaching the account (clattach) is the command processor's
// (command/account_attach.cpp), the SQL environment and the in-process
// connection the SQL client's (sqlclient/session_sql.cpp).
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "velmora/atvar.h"
#include "velmora/command.h"
#include "velmora/conv.h"
#include "velmora/dbwrite.h"
#include "velmora/export.h"
#include "velmora/file_services.h"
#include "velmora/kqlock.h"
#include "velmora/kqstr.h"
#include "velmora/kqterm.h"
#include "velmora/kqusers.h"
#include "velmora/layer_hooks.h"
#include "velmora/nlstext.h"
#include "velmora/ppseg.h"
#include "velmora/select.h"
#include "velmora/session.h"
#include "velmora/terminal_input.h"
#include "velmora/vdesc.h"

using kq_hook = void (*)(void);

extern "C" {
// The hook pointers (platform/session_hooks.cpp).
extern kq_hook hook_evalitype, hook_btree_key, hook_str_load, hook_loaditype, hook_unloadprog, DFunload,
    DFgetcode;
extern kq_hook hook_inspect_files, hook_inspect_sql;
extern kq_hook hook_cursor_alloc, hook_stmt_execute, hook_cursor_free, hook_stmt_prepare, hook_stmt_free,
    hook_stmt_fetch, hook_stmt_reset, hook_ctx_release, hook_execute, hook_loadsub, hook_alloc_stmt,
    hook_free_stmt, hook_client_release, hook_client_diags, hook_report_diags, hook_collect_diags,
    hook_move_diags, findgcip, callgcip;
extern void (*hook_sqlvalue_free)(void *handle, vdesc *v, void (*clear)(vdesc *));
extern void (*hook_sqlvalue_clear)(vdesc *v);

// The routines the hooks take, of the layers below, declared as the hooks
// hold them (each hook's reader calls it by its own type).
#define KQ_HOOK_ROUTINE(name) void name(void)
KQ_HOOK_ROUTINE(EvalItype);
KQ_HOOK_ROUTINE(str_load);
KQ_HOOK_ROUTINE(loaditype);
KQ_HOOK_ROUTINE(unloadprog);
KQ_HOOK_ROUTINE(GetIcode);
KQ_HOOK_ROUTINE(report_open_files);
KQ_HOOK_ROUTINE(KQSQLReportConnections);
KQ_HOOK_ROUTINE(KQSQLReleaseHook);
KQ_HOOK_ROUTINE(KQSQLMarkUnassigned);
KQ_HOOK_ROUTINE(CursorAlloc);
KQ_HOOK_ROUTINE(StmtExecute);
KQ_HOOK_ROUTINE(CursorFree);
KQ_HOOK_ROUTINE(StmtPrepare);
KQ_HOOK_ROUTINE(StmtFree);
KQ_HOOK_ROUTINE(StmtFetch);
KQ_HOOK_ROUTINE(loadsub);
KQ_HOOK_ROUTINE(KQSQLAllocStmt);
KQ_HOOK_ROUTINE(KQSQLFreeStmt);
// The query layer's forms of the I-descriptor routines for the file layer.
void *LoadItypeForFiles(int length, const char *code, int *status);
void UnloadItypeForFiles(void *code);
STR EvalItypeForFiles(void *code, int idlen, const unsigned char *id, int reclen, const unsigned char *rec,
                      int flags, int *mustfree);
STR EvalPartitionAlgorithm(void *code, int idlen, const unsigned char *id, int reclen,
                           const unsigned char *rec, int *out1, int *out2);
STR ApplyIndexCorrelative(int idlen, const unsigned char *id, int reclen, const unsigned char *rec,
                          int vallen, const unsigned char *value, int convlen,
                          const unsigned char *conversions);
KQ_HOOK_ROUTINE(KQSQLClientDiags);
KQ_HOOK_ROUTINE(KQSQLReportDiags);
KQ_HOOK_ROUTINE(KQSQLCollectDiags);
KQ_HOOK_ROUTINE(KQSQLMoveDiags);
KQ_HOOK_ROUTINE(findgci);
KQ_HOOK_ROUTINE(callgci);
#undef KQ_HOOK_ROUTINE

// Services of the layers below.
int DBclrlock(const char *path, int idlen, const unsigned char *id);
char *DBget_auth_name(void);
void DBset_sqlnull(vdesc *v);
void sinit(void);
void DEVrelease_all(void);
}

namespace velmora {
void named_common_release_all();
// The name of the session's temporary select-list file and the session's
// start (platform/session_hooks.cpp).
extern std::string temp_list_name;
extern time_t session_start_time;
} // namespace velmora

namespace {

vdesc &at(int i) {
  return ATvar[i];
}

void set_text(int i, const std::string &text) {
  rel_var(&at(i));
  str_store(STR{static_cast<int32_t>(text.size()),
                reinterpret_cast<unsigned char *>(const_cast<char *>(text.data()))},
            &at(i), 0);
}

void set_number(int i, double d) {
  rel_var(&at(i));
  num_store(d, &at(i));
}

} // namespace

extern "C" {

KQ_EXPORT void kq_init_global_function_pointers(void) {
  // The file layer evaluates partitioning algorithms, I-descriptor and
  // correlative index keys and triggers through the query layer's forms of
  // the I-descriptor routines; the code they load belongs to the file
  // layer's descriptor.
  DFeval = EvalPartitionAlgorithm;
  DFload = LoadItypeForFiles;
  AKeval = EvalItypeForFiles;
  AKconv = ApplyIndexCorrelative;
  AKload = LoadItypeForFiles;
  AKunload = UnloadItypeForFiles;
  hook_evalitype = EvalItype;
  hook_str_load = str_load;
  hook_loaditype = loaditype;
  hook_unloadprog = unloadprog;
  DFunload = reinterpret_cast<kq_hook>(UnloadItypeForFiles);
  DFgetcode = GetIcode;
  hook_inspect_files = report_open_files;
  hook_inspect_sql = KQSQLReportConnections;
  hook_sqlvalue_free = reinterpret_cast<void (*)(void *, vdesc *, void (*)(vdesc *))>(KQSQLReleaseHook);
  hook_sqlvalue_clear = reinterpret_cast<void (*)(vdesc *)>(KQSQLMarkUnassigned);
  hook_cursor_alloc = CursorAlloc;
  hook_stmt_execute = StmtExecute;
  hook_cursor_free = CursorFree;
  hook_stmt_prepare = StmtPrepare;
  hook_stmt_free = StmtFree;
  hook_stmt_fetch = StmtFetch;
  hook_loadsub = loadsub;
  hook_alloc_stmt = KQSQLAllocStmt;
  hook_free_stmt = KQSQLFreeStmt;
  hook_client_diags = KQSQLClientDiags;
  hook_report_diags = KQSQLReportDiags;
  hook_collect_diags = KQSQLCollectDiags;
  hook_move_diags = KQSQLMoveDiags;
  findgcip = findgci;
  callgcip = callgci;
}

KQ_EXPORT void kq_init_runtime_environment(void) {
  if (job_leader) DBclrlock(nullptr, 0, nullptr);
  if (velmora::session_start_time == 0) velmora::session_start_time = std::time(nullptr);
  std::srand(1);
  sinit();
  velmora::hooks::run(velmora::hooks::Step::HoldFileStore);
  velmora::temp_list_name = "&TEMP" + std::to_string(signature) + "&";
  for (int n = 0; n < 11; ++n)
    SELinit(&Select[n]);
  velmora::hooks::run(velmora::hooks::Step::PrinterOff);
  std::strcpy(Prompt, "?");

  for (int i = 0; i < AT_COUNT; ++i)
    set_number(i, 0);
  const char *login = velmora::getlogin();
  set_text(AT_LOGNAME, login ? login : "");
  const char *term = std::getenv("TERM");
  set_text(AT_TERM_TYPE, term ? term : "console");
  const char *bell = std::getenv("BELL");
  set_text(AT_SYS_BELL, bell ? bell : "\a");
  char *auth = DBget_auth_name();
  set_text(AT_AUTHORIZATION, auth ? auth : "");
  KQfree(auth);
  rel_var(&at(AT_NULL));
  DBset_sqlnull(&at(AT_NULL));
  set_text(AT_NULL_STR, std::string(1, static_cast<char>(SQLNUL[0])));
  set_number(AT_USERNO, signature);
  set_number(AT_LEVEL, 0);
  for (int i : {AT_WHO, AT_COMMAND, AT_SENTENCE, AT_PARASENTENCE, AT_FILENAME, AT_RECORD, AT_ID, AT_SQL_STATE,
                AT_TRANSACTION_ID, AT_PATH})
    set_text(i, "");
  for (int i : {AT_USER_RETURN_CODE, AT_SYSTEM_RETURN_CODE, AT_TRANSACTION, AT_TRANSACTION_LEVEL,
                AT_ISOLATION, AT_ABORT_CODE})
    set_number(i, 0);
  const char *tty = tty_display_name(get_ttytype());
  set_text(AT_TTY, tty ? tty : "");
}

KQ_EXPORT void kq_cleanup_runtime_environment(void) {
  DEVrelease_all();
  rel_var(&at(AT_AUTHORIZATION));
  velmora::named_common_release_all();
}
}
