// The internal verb table: the verbs implemented inside the engine, found
// by the name in field 2 of a verb record of dispatch I. The table is kept
// in its fixed order and searched linearly by exact length and bytes.
#include "verb_handlers.h"

#include "velmora/basic.h"
#include "velmora/terminal_input.h"

namespace velmora::command {
namespace {

constexpr verbent entry(const char *name, int32_t length, verb_handler handler, int32_t type) {
  return verbent{length, name, handler, type};
}
#define VERB(name, type, member, fn) entry(name, sizeof(name) - 1, verb_handler{.member = fn}, type)

} // namespace

const verbent verb_table[] = {
    VERB("ABORT", KQ_VERB_NONE, none, verb_abort),
    VERB("ABORT.LOGIN", KQ_VERB_NONE, none, verb_abort_login),
    VERB("AUTOLOGOUT", KQ_VERB_NONE, none, verb_autologout),
    VERB("ASSIGN", KQ_VERB_NONE, none, verb_assign),
    VERB("BELL", KQ_VERB_NONE, none, verb_bell),
    VERB("BREAK", KQ_VERB_NONE, none, verb_break),
    VERB("CASE", KQ_VERB_ARGV, argv, verb_case),
    VERB("CATALOG", KQ_VERB_ARGV, argv, verb_catalog),
    VERB("CENTURY.PIVOT", KQ_VERB_NONE, none, verb_century_pivot),
    VERB("CHAP", KQ_VERB_NONE, none, verb_chap),
    VERB("CHDIR", KQ_VERB_NONE, none, verb_chdir),
    VERB("CLEAR.LOCKS", KQ_VERB_NONE, none, verb_clear_locks),
    VERB("CLEARCOMMON", KQ_VERB_NONE, none, clearcommon_verb),
    VERB("CLEARDATA", KQ_VERB_NONE, none, DATAclear),
    VERB("CLEARPROMPTS", KQ_VERB_NONE, none, verb_clearprompts),
    VERB("CLEARSELECT", KQ_VERB_NONE, none, verb_clearselect),
    VERB("CORE", KQ_VERB_NONE, none, verb_core),
    VERB("CS", KQ_VERB_NONE, none, verb_cs),
    VERB("DATE", KQ_VERB_NONE, none, verb_date),
    VERB("DATE.FORMAT", KQ_VERB_NONE, none, verb_date_format),
    VERB("DELETE.LIST", KQ_VERB_NONE, none, verb_delete_list),
    VERB("DISPLAY", KQ_VERB_NONE, none, verb_display),
    VERB("DIVERT.OUT", KQ_VERB_NONE, none, verb_divert_out),
    VERB("ENVIRONMENT", KQ_VERB_NONE, none, verb_environment),
    VERB("FORM.LIST", KQ_VERB_NONE, none, verb_form_list),
    VERB("GET.CONVERT.TERM.EURO", KQ_VERB_NONE, none, verb_get_convert_term_euro),
    VERB("GET.SQLNULL", KQ_VERB_NONE, none, verb_get_sqlnull),
    VERB("GET.TERM.EURO", KQ_VERB_ARGV, argv, verb_get_term_euro),
    VERB("GET.LIST", KQ_VERB_NONE, none, verb_get_list),
    VERB("GET.STACK", KQ_VERB_NONE, none, verb_get_stack),
    VERB("GET.SYSTEM.EURO", KQ_VERB_ARGV, argv, verb_get_system_euro),
    VERB("HUSH", KQ_VERB_NONE, none, verb_hush),
    VERB("IAM", KQ_VERB_NONE, none, verb_iam),
    VERB("JOBS", KQ_VERB_NONE, none, verb_jobs),
    VERB("LIMIT", KQ_VERB_NONE, none, verb_limit),
    VERB("LIST.DIFF", KQ_VERB_NONE, none, verb_list_diff),
    VERB("LIST.INTER", KQ_VERB_NONE, none, verb_list_inter),
    VERB("LIST.LOCKS", KQ_VERB_NONE, none, verb_list_locks),
    VERB("LIST.UNION", KQ_VERB_NONE, none, verb_list_union),
    VERB("LOCK", KQ_VERB_NONE, none, verb_lock),
    VERB("LOGON", KQ_VERB_NONE, none, verb_logon),
    VERB("LOGOUT", KQ_VERB_NONE, none, verb_logout),
    VERB("LOGTO", KQ_VERB_NONE, none, verb_logto),
    VERB("MERGE.LIST", KQ_VERB_NONE, none, verb_merge_list),
    VERB("LOGTO.ABORT", KQ_VERB_NONE, none, verb_logto_abort),
    VERB("NOTIFY", KQ_VERB_NONE, none, verb_notify),
    VERB("NSELECT", KQ_VERB_NONE, none, verb_nselect),
    VERB("PAGE.MESSAGE", KQ_VERB_NONE, none, verb_page_message),
    VERB("PHANTOM", KQ_VERB_NONE, none, verb_phantom),
    VERB("PREPARE.XML", KQ_VERB_ARGV, argv, verb_prepare_xml),
    VERB("PTIME", KQ_VERB_NONE, none, verb_ptime),
    VERB("QSELECT", KQ_VERB_NONE, none, verb_qselect),
    VERB("QUIT", KQ_VERB_NONE, none, verb_quit),
    VERB("RAID", KQ_VERB_HANDBACK, handback, verb_raid),
    VERB("RELEASE.XML", KQ_VERB_ARGV, argv, verb_release_xml),
    VERB("RELEASE", KQ_VERB_NONE, none, verb_release),
    VERB("RUN", KQ_VERB_HANDBACK, handback, verb_run),
    VERB("SAVE.LIST", KQ_VERB_NONE, none, verb_save_list),
    VERB("SAVE.STACK", KQ_VERB_NONE, none, verb_save_stack),
    VERB("SET.CONVERT.TERM.EURO", KQ_VERB_ARGV, argv, verb_set_convert_term_euro),
    VERB("SET.TERM.EURO", KQ_VERB_ARGV, argv, verb_set_term_euro),
    VERB("SET.TELNET", KQ_VERB_NONE, none, verb_set_telnet),
    VERB("SETPTR", KQ_VERB_NONE, none, verb_setptr),
    VERB("SETPTR.DEFAULT", KQ_VERB_NONE, none, verb_setptr_default),
    VERB("SET.REMOTE.ID", KQ_VERB_NONE, none, verb_set_remote_id),
    VERB("SET.SYSTEM.EURO", KQ_VERB_ARGV, argv, verb_set_system_euro),
    VERB("SLEEP", KQ_VERB_NONE, none, verb_sleep),
    VERB("SP.TAPE", KQ_VERB_NONE, none, verb_sp_tape),
    VERB("T.BCK", KQ_VERB_NONE, none, verb_t_bck),
    VERB("T.EOD", KQ_VERB_NONE, none, verb_t_eod),
    VERB("T.FWD", KQ_VERB_NONE, none, verb_t_fwd),
    VERB("T.RDLBL", KQ_VERB_NONE, none, verb_t_rdlbl),
    VERB("T.READ", KQ_VERB_NONE, none, verb_t_read),
    VERB("T.REW", KQ_VERB_NONE, none, verb_t_rew),
    VERB("T.UNLOAD", KQ_VERB_NONE, none, verb_t_unload),
    VERB("T.WEOF", KQ_VERB_NONE, none, verb_t_weof),
    VERB("T.WTLBL", KQ_VERB_NONE, none, verb_t_wtlbl),
    VERB("TERM", KQ_VERB_NONE, none, verb_term),
    VERB("TIME", KQ_VERB_NONE, none, verb_time),
    VERB("UMASK", KQ_VERB_NONE, none, verb_umask),
    VERB("UNASSIGN", KQ_VERB_NONE, none, verb_unassign),
    VERB("KQPROMPT", KQ_VERB_NONE, none, verb_kqprompt),
    VERB("WARNINGS", KQ_VERB_ARGV, argv, verb_warnings),
    VERB("WHO", KQ_VERB_NONE, none, verb_who),
    VERB("CREATE.ENCRYPTION.KEY", KQ_VERB_ARGV, argv, verb_create_encryption_key),
    VERB("DELETE.ENCRYPTION.KEY", KQ_VERB_ARGV, argv, verb_delete_encryption_key),
    VERB("LIST.ENCRYPTION.FILE", KQ_VERB_ARGV, argv, verb_list_encryption_file),
    VERB("ACTIVATE.ENCRYPTION.KEY", KQ_VERB_ARGV, argv, verb_activate_encryption_key),
    VERB("DEACTIVATE.ENCRYPTION.KEY", KQ_VERB_ARGV, argv, verb_activate_encryption_key),
    VERB("DISABLE.DECRYPTION", KQ_VERB_ARGV, argv, verb_disable_decryption),
    VERB("ENABLE.DECRYPTION", KQ_VERB_ARGV, argv, verb_enable_decryption),
    VERB("GRANT.ENCRYPTION.KEY", KQ_VERB_ARGV, argv, verb_grant_encryption_key),
    VERB("REVOKE.ENCRYPTION.KEY", KQ_VERB_ARGV, argv, verb_revoke_encryption_key),
    VERB("CREATE.ENCRYPTION.WALLET", KQ_VERB_ARGV, argv, verb_create_encryption_wallet),
    VERB("DELETE.ENCRYPTION.WALLET", KQ_VERB_ARGV, argv, verb_delete_encryption_wallet),
    VERB("WALLET.ADD.KEY", KQ_VERB_ARGV, argv, verb_wallet_add_key),
    VERB("WALLET.REMOVE.KEY", KQ_VERB_ARGV, argv, verb_wallet_remove_key),
    VERB("LISTU", KQ_VERB_NONE, none, verb_listu),
    VERB("PASSWD", KQ_VERB_NONE, none, verb_passwd),
};
const int32_t verb_count = sizeof(verb_table) / sizeof(verb_table[0]);
static_assert(sizeof(verb_table) / sizeof(verb_table[0]) == 99);

#undef VERB
} // namespace velmora::command
