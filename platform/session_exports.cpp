// The session exports a host calls between init and fin: the hook pointers
// through which the lower layers reach the upper ones (null until the host
// installs them, and null while the layer that provides the routine is not
// part of the library), the session's @-variables, attaching the account
// in the current folder, the SQL environment and the in-process SQL
// connection, and the release of the session's variables at the end.
#include "velmora/atvar.h"
#include "velmora/command.h"
#include "velmora/conv.h"
#include "velmora/export.h"
#include "velmora/fdesc.h"
#include "velmora/kqsignal.h"
#include "velmora/kqstr.h"
#include "velmora/kqterm.h"
#include "velmora/kqusers.h"
#include "velmora/layer_hooks.h"
#include "velmora/nlstext.h"
#include "velmora/ppseg.h"
#include "velmora/select.h"
#include "velmora/session.h"
#include "velmora/vdesc.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "velmora/dbwrite.h"
#include "velmora/file_services.h"

#include <ctime>
#include <string>

using kq_hook = void (*)(void);

extern "C" {
// Hook pointers (installed by kq_init_global_function_pointers).
KQ_EXPORT kq_hook hook_evalitype = nullptr;
KQ_EXPORT kq_hook hook_btree_key = nullptr;
KQ_EXPORT kq_hook hook_str_load = nullptr;
KQ_EXPORT kq_hook hook_loaditype = nullptr;
// The file layer's typed hooks for partitioning algorithms (file_services.h)
// and for I-descriptor and correlative indexes and triggers (dbwrite.h).
KQ_EXPORT DFeval_fn DFeval = nullptr;
KQ_EXPORT DFload_fn DFload = nullptr;
KQ_EXPORT AKeval_fn AKeval = nullptr;
KQ_EXPORT AKconv_fn AKconv = nullptr;
KQ_EXPORT AKload_fn AKload = nullptr;
KQ_EXPORT AKunload_fn AKunload = nullptr;
KQ_EXPORT kq_hook hook_unloadprog = nullptr, DFunload = nullptr;
KQ_EXPORT kq_hook DFgetcode = nullptr;
KQ_EXPORT kq_hook hook_inspect_files = nullptr;
KQ_EXPORT kq_hook hook_inspect_sql = nullptr;
KQ_EXPORT kq_hook hook_cursor_alloc = nullptr, hook_stmt_execute = nullptr, hook_cursor_free = nullptr;
KQ_EXPORT kq_hook hook_stmt_prepare = nullptr, hook_stmt_free = nullptr, hook_stmt_fetch = nullptr;
KQ_EXPORT kq_hook hook_stmt_reset = nullptr, hook_ctx_release = nullptr;
KQ_EXPORT kq_hook hook_execute = nullptr, hook_loadsub = nullptr;
KQ_EXPORT kq_hook hook_alloc_stmt = nullptr, hook_free_stmt = nullptr;
KQ_EXPORT kq_hook hook_client_release = nullptr, hook_client_diags = nullptr, hook_report_diags = nullptr;
KQ_EXPORT kq_hook hook_collect_diags = nullptr, hook_move_diags = nullptr;
KQ_EXPORT kq_hook findgcip = nullptr, callgcip = nullptr;

// The routines the hooks take, from the layers above; a layer that is not
// part of the library leaves its routines (and so its hooks) null.
#define KQ_HOOK_ROUTINE(name) void name(void) __attribute__((weak))
// Each name is declared as taking and returning nothing, whatever its real form, because only its
// address is used here. A caller of the hook must cast it back to the real signature first.
KQ_HOOK_ROUTINE(EvalItype);
KQ_HOOK_ROUTINE(btree_key_build);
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
KQ_HOOK_ROUTINE(StmtReset);
KQ_HOOK_ROUTINE(CtxRelease);
KQ_HOOK_ROUTINE(execute);
KQ_HOOK_ROUTINE(loadsub);
KQ_HOOK_ROUTINE(KQSQLAllocStmt);
KQ_HOOK_ROUTINE(KQSQLFreeStmt);
// The query layer's forms of the I-descriptor routines for the file layer.
void *LoadItypeForFiles(int length, const char *code, int *status) __attribute__((weak));
void UnloadItypeForFiles(void *code) __attribute__((weak));
STR EvalItypeForFiles(void *code, int idlen, const unsigned char *id, int reclen, const unsigned char *rec, int flags,
                      int *mustfree) __attribute__((weak));
STR EvalPartitionAlgorithm(void *code, int idlen, const unsigned char *id, int reclen, const unsigned char *rec,
                           int *out1, int *out2) __attribute__((weak));
STR ApplyIndexCorrelative(int idlen, const unsigned char *id, int reclen, const unsigned char *rec, int vallen,
                          const unsigned char *value, int convlen, const unsigned char *conversions)
    __attribute__((weak));
KQ_HOOK_ROUTINE(KQSQLClientRelease);
KQ_HOOK_ROUTINE(KQSQLClientDiags);
KQ_HOOK_ROUTINE(KQSQLReportDiags);
KQ_HOOK_ROUTINE(KQSQLCollectDiags);
KQ_HOOK_ROUTINE(KQSQLMoveDiags);
KQ_HOOK_ROUTINE(findgci);
KQ_HOOK_ROUTINE(callgci);
#undef KQ_HOOK_ROUTINE

// Services of other layers.
extern fdesc VOC;
// Unlike the routines above, these are ordinary references and not weak ones, so the library does
// not link without them.
extern int VFlavor;
extern char Prompt[64];
int DBopenvoc(fdesc *voc);
void DBclose(fdesc *fd);
STR DBread(fdesc *fd, STR id, int *status);
int DBclrlock(const char *path, int idlen, const unsigned char *id);
char *DBget_auth_name(void);
void DBset_sqlnull(vdesc *v);
void sinit(void);
void jobcheck(void);
void histload(const char *name);
void export_session_env(void);
char *voc_schema_name(void);
void KQSQLInitEnvironment(void);
int KQSQLLocalConnect(vdesc *henv, vdesc *hdbc, vdesc *hstmt);
void DEVrelease_all(void);
int getkey(const char *word);
}

namespace velmora {
void named_common_release_all();
// The name of the session's temporary select-list file: "&TEMP<n>&".
std::string temp_list_name;
// Zero means not yet set; kq_init_runtime_environment fills it once.
time_t session_start_time = 0;
} // namespace velmora

namespace {

// The index must be one of the AT_ numbers, below AT_COUNT.
vdesc &at(int i) {
  return ATvar[i];
}

// Gives up the old value before the new one is stored, since the variable may own storage. The
// length goes along explicitly, so a text with a zero byte in it is not cut short.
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

// Counts fields from 1, separated by AM, and stops at the mark that ends field n. With a record of
// X, AM, abc, AM, d and n = 2, the first mark raises f to 2, abc is collected, and the second mark
// raises f to 3 and ends the loop. A missing field and an empty one both give an empty string.
std::string field_of(const STR &rec, int n) {
  int f = 1;
  std::string out;
  for (int32_t i = 0; i < rec.length; ++i) {
    if (rec.data[i] == AM) {
      if (++f > n) break;
      continue;
    }
    if (f == n) out += static_cast<char>(rec.data[i]);
  }
  return out;
}

// Reads a VOC record; false when it does not exist.
bool read_voc(const char *id, std::string *record) {
  int status = 0;
  STR key{static_cast<int32_t>(std::strlen(id)), reinterpret_cast<unsigned char *>(const_cast<char *>(id))};
  // VOC must be open by now; clattach opens it before it asks for any record.
  STR rec = DBread(&VOC, key, &status);
  const bool ok = status == 0;
  // The record is copied out before the buffer is freed, and a length of zero or less gives an
  // empty string.
  if (ok) record->assign(reinterpret_cast<const char *>(rec.data), rec.length > 0 ? rec.length : 0);
  KQfree(rec.data);
  return ok;
}

// Takes the code that getkey gives for a word; a code not listed counts as FLAVOR_IDEAL.
int flavour_of_code(int code) {
  switch (code) {
  case 242:
    return FLAVOR_IN2;
  case 211:
    return FLAVOR_PICK;
  case 206:
    return FLAVOR_INFORMATION;
  case 205:
    return FLAVOR_REALITY;
  case 600:
    return FLAVOR_RXOPEN;
  default:
    return FLAVOR_IDEAL;
  }
}

// Field 1 of the RELLEVEL record must begin with X in either case, and field 4 holds the word that
// getkey turns into a code. If it turns into 211, for example, the result is FLAVOR_PICK. A
// missing record, another type or an empty word falls back to FLAVOR_IDEAL, so the caller has no
// failure to handle.
int account_flavour() {
  std::string rec;
  if (!read_voc("RELLEVEL", &rec)) return FLAVOR_IDEAL;
  STR r{static_cast<int32_t>(rec.size()), reinterpret_cast<unsigned char *>(rec.data())};
  const std::string type = field_of(r, 1);
  if (type.empty() || (type[0] != 'X' && type[0] != 'x')) return FLAVOR_IDEAL;
  const std::string word = field_of(r, 4);
  if (word.empty()) return FLAVOR_IDEAL;
  return flavour_of_code(getkey(word.c_str()));
}

} // namespace

extern "C" {

// The addresses are stored without a test: a weak routine that is absent has a null address, which
// is just what a hook without a service must hold. Users of a hook therefore have to check it for
// null before the call.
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
  hook_btree_key = btree_key_build;
  hook_str_load = str_load;
  hook_loaditype = loaditype;
  hook_unloadprog = unloadprog;
  // The same routine as AKunload, kept here in an untyped pointer; it takes the code pointer as
  // its argument, so it must be cast back before it is called.
  DFunload = reinterpret_cast<kq_hook>(UnloadItypeForFiles);
  DFgetcode = GetIcode;
  hook_inspect_files = report_open_files;
  hook_inspect_sql = KQSQLReportConnections;
  // These two hooks have typed pointers while the routines are declared above without parameters,
  // hence the casts. A null address stays null through them.
  hook_sqlvalue_free = reinterpret_cast<void (*)(void *, vdesc *, void (*)(vdesc *))>(KQSQLReleaseHook);
  hook_sqlvalue_clear = reinterpret_cast<void (*)(vdesc *)>(KQSQLMarkUnassigned);
  hook_cursor_alloc = CursorAlloc;
  hook_stmt_execute = StmtExecute;
  hook_cursor_free = CursorFree;
  hook_stmt_prepare = StmtPrepare;
  hook_stmt_free = StmtFree;
  hook_stmt_fetch = StmtFetch;
  hook_stmt_reset = StmtReset;
  hook_ctx_release = CtxRelease;
  hook_execute = execute;
  hook_loadsub = loadsub;
  hook_alloc_stmt = KQSQLAllocStmt;
  hook_free_stmt = KQSQLFreeStmt;
  hook_client_release = KQSQLClientRelease;
  hook_client_diags = KQSQLClientDiags;
  hook_report_diags = KQSQLReportDiags;
  hook_collect_diags = KQSQLCollectDiags;
  hook_move_diags = KQSQLMoveDiags;
  findgcip = findgci;
  callgcip = callgci;
}

// Sets up the session's state and gives the @-variables their first values. It has to run before
// kq_init_local_connect, which reads the user number stored here.
KQ_EXPORT void kq_init_runtime_environment(void) {
  if (job_leader) DBclrlock(nullptr, 0, nullptr);
  // A second call in the same process keeps the first start time.
  if (velmora::session_start_time == 0) velmora::session_start_time = std::time(nullptr);
  // A fixed seed makes rand give the same sequence in every session until something seeds it
  // again.
  std::srand(1);
  sinit();
  velmora::hooks::run(velmora::hooks::Step::HoldFileStore);
  // The signature keeps the names of sessions apart: 12 gives &TEMP12&.
  velmora::temp_list_name = "&TEMP" + std::to_string(signature) + "&";
  for (int n = 0; n < 11; ++n)
    SELinit(&Select[n]);
  velmora::hooks::run(velmora::hooks::Step::PrinterOff);
  std::strcpy(Prompt, "?");

  // Every variable gets a number first, so that those not named below still hold a defined value;
  // the later steps replace it where a text or another value is wanted.
  for (int i = 0; i < AT_COUNT; ++i)
    set_number(i, 0);
  const char *login = velmora::getlogin();
  // The fallback is needed here and below because a std::string must not be built from a null
  // pointer.
  set_text(AT_LOGNAME, login ? login : "");
  const char *term = std::getenv("TERM");
  set_text(AT_TERM_TYPE, term ? term : "console");
  const char *bell = std::getenv("BELL");
  set_text(AT_SYS_BELL, bell ? bell : "\a");
  char *auth = DBget_auth_name();
  set_text(AT_AUTHORIZATION, auth ? auth : "");
  // The name is freed only after set_text has stored it.
  KQfree(auth);
  // The null value is written straight into the variable and not through set_text, so the old
  // value is released by hand.
  rel_var(&at(AT_NULL));
  DBset_sqlnull(&at(AT_NULL));
  // Exactly one byte, the first of SQLNUL, as a string of length 1.
  set_text(AT_NULL_STR, std::string(1, static_cast<char>(SQLNUL[0])));
  set_number(AT_USERNO, signature);
  set_number(AT_LEVEL, 0);
  // These must read as empty strings, not as the 0 they were given above.
  for (int i : {AT_WHO, AT_COMMAND, AT_SENTENCE, AT_PARASENTENCE, AT_FILENAME, AT_RECORD, AT_ID, AT_SQL_STATE,
                AT_TRANSACTION_ID, AT_PATH})
    set_text(i, "");
  for (int i : {AT_USER_RETURN_CODE, AT_SYSTEM_RETURN_CODE, AT_TRANSACTION, AT_TRANSACTION_LEVEL,
                AT_ISOLATION, AT_ABORT_CODE})
    set_number(i, 0);
  const char *tty = tty_display_name(get_ttytype());
  set_text(AT_TTY, tty ? tty : "");
}

// Returns 1 when the VOC of the current folder cannot be opened, and then leaves the flavour and
// the @-variables as they were; returns 0 otherwise. Mode 0 takes the flavour from the account,
// any other mode leaves it alone and may load the history instead.
KQ_EXPORT int clattach(int mode) {
  // The open VOC may belong to the folder attached before, so it is closed and its flag cleared
  // before the new one is opened.
  if (VOC.fd_isopen) {
    DBclose(&VOC);
    VOC.fd_isopen = 0;
  }
  if (!DBopenvoc(&VOC)) return 1;
  if (mode == 0) {
    Flavor = VFlavor = account_flavour();
  } else {
    std::string rec;
    if (read_voc("STACKWRITE", &rec)) {
      STR r{static_cast<int32_t>(rec.size()), reinterpret_cast<unsigned char *>(rec.data())};
      // An account without the STACKWRITE record loads no history; with the record it is loaded
      // unless the word in field 2 has code 194.
      if (getkey(field_of(r, 2).c_str()) != 194) histload(nullptr);
    }
  }
  char cwd[261];
  // A path that does not fit in 261 bytes, its final zero included, makes getcwd fail, and the
  // path then counts as empty.
  if (!getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
  {
    // The child-status handler stays out of the job-table check.
    kq_sighandler child = velmora::signal(KQSIG_CHILD, KQ_SIG_DFL);
    // The check runs only when a real handler was set, and that handler is put back after it.
    if (child != KQ_SIG_DFL && child != KQ_SIG_IGN) {
      jobcheck();
      velmora::signal(KQSIG_CHILD, child);
    }
  }
  const std::string path = cwd;
  set_text(AT_PATH, path);
  // AT_WHO is the last part of the path: /u/acct/sales gives sales. A path without a separator is
  // used whole, and the root folder gives an empty name.
  const size_t cut = path.find_last_of("/\\");
  set_text(AT_WHO, cut == std::string::npos ? path : path.substr(cut + 1));
  export_session_env();
  return 0;
}

KQ_EXPORT void kq_init_SQL_environment(void) {
  KQSQLInitEnvironment();
  char *schema = voc_schema_name();
  set_text(AT_SCHEMA, schema ? schema : "");
  // Freed only after set_text has stored the name.
  KQfree(schema);
  set_text(AT_CASCADE, " ");
}

// Returns -1 when the connection fails, before the environment or any type tag is changed.
KQ_EXPORT int kq_init_local_connect(void) {
  if (KQSQLLocalConnect(&at(AT_HENV), &at(AT_HDBC), &at(AT_HSTMT)) != 0) return -1;
  if (!ISKQdaemon) {
    char text[48];
    // User number 12 makes KQ_USERNO=12 in the buffer, and the part after the equals sign becomes
    // the value. The number is read directly as a double, as set_number left it.
    std::snprintf(text, sizeof text, "%s=%i", "KQ_USERNO", static_cast<int>(at(AT_USERNO).w0.dval));
    const char *eq = std::strchr(text, '=');
    setenv("KQ_USERNO", eq + 1, 1);
  }
  // Only the type tag is set; the contents that the connect call left in the three variables stay.
  for (int i : {AT_HENV, AT_HDBC, AT_HSTMT})
    at(i).type = VD_SQLHANDLE;
  for (int i : {AT_SQLPROC_TX_LEVEL, AT_SQL_DATE, AT_SQL_TIME})
    at(i).type = VD_INTEGER;
  set_text(AT_SQLPROC_NAME, "");
  return 0;
}

// Of the @-variables, only AT_AUTHORIZATION is released here by name.
KQ_EXPORT void kq_cleanup_runtime_environment(void) {
  DEVrelease_all();
  rel_var(&at(AT_AUTHORIZATION));
  velmora::named_common_release_all();
}
}
