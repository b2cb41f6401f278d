// Internal verbs whose own work belongs to parts of the system not built
// yet: each answers that it is not supported in this build, with its name,
// and returns -1. Each is replaced by the verb's real handler.
#include "verb_handlers.h"

namespace velmora::command {

int verb_abort(void) {
  return not_supported_verb("ABORT");
}
int verb_abort_login(void) {
  return not_supported_verb("ABORT.LOGIN");
}
int verb_autologout(void) {
  return not_supported_verb("AUTOLOGOUT");
}
int verb_assign(void) {
  return not_supported_verb("ASSIGN");
}
int verb_bell(void) {
  return not_supported_verb("BELL");
}
int verb_break(void) {
  return not_supported_verb("BREAK");
}
int verb_catalog(int, char **) {
  return not_supported_verb("CATALOG");
}
int verb_century_pivot(void) {
  return not_supported_verb("CENTURY.PIVOT");
}
int verb_chap(void) {
  return not_supported_verb("CHAP");
}
int verb_chdir(void) {
  return not_supported_verb("CHDIR");
}
int verb_clearcommon(void) {
  return not_supported_verb("CLEARCOMMON");
}
int verb_cleardata(void) {
  return not_supported_verb("CLEARDATA");
}
int verb_cs(void) {
  return not_supported_verb("CS");
}
int verb_date(void) {
  return not_supported_verb("DATE");
}
int verb_date_format(void) {
  return not_supported_verb("DATE.FORMAT");
}
int verb_display(void) {
  return not_supported_verb("DISPLAY");
}
int verb_divert_out(void) {
  return not_supported_verb("DIVERT.OUT");
}
int verb_environment(void) {
  return not_supported_verb("ENVIRONMENT");
}
int verb_hush(void) {
  return not_supported_verb("HUSH");
}
int verb_iam(void) {
  return not_supported_verb("IAM");
}
int verb_limit(void) {
  return not_supported_verb("LIMIT");
}
int verb_logon(void) {
  return not_supported_verb("LOGON");
}
int verb_logout(void) {
  return not_supported_verb("LOGOUT");
}
int verb_logto(void) {
  return not_supported_verb("LOGTO");
}
int verb_logto_abort(void) {
  return not_supported_verb("LOGTO.ABORT");
}
int verb_notify(void) {
  return not_supported_verb("NOTIFY");
}
int verb_page_message(void) {
  return not_supported_verb("PAGE.MESSAGE");
}
int verb_prepare_xml(int, char **) {
  return not_supported_verb("PREPARE.XML");
}
int verb_ptime(void) {
  return not_supported_verb("PTIME");
}
int verb_raid(STR *) {
  return not_supported_verb("RAID");
}
int verb_release_xml(int, char **) {
  return not_supported_verb("RELEASE.XML");
}
int verb_set_telnet(void) {
  return not_supported_verb("SET.TELNET");
}
int verb_setptr(void) {
  return not_supported_verb("SETPTR");
}
int verb_setptr_default(void) {
  return not_supported_verb("SETPTR.DEFAULT");
}
int verb_set_remote_id(void) {
  return not_supported_verb("SET.REMOTE.ID");
}
int verb_sleep(void) {
  return not_supported_verb("SLEEP");
}
int verb_sp_tape(void) {
  return not_supported_verb("SP.TAPE");
}
int verb_t_bck(void) {
  return not_supported_verb("T.BCK");
}
int verb_t_eod(void) {
  return not_supported_verb("T.EOD");
}
int verb_t_fwd(void) {
  return not_supported_verb("T.FWD");
}
int verb_t_rdlbl(void) {
  return not_supported_verb("T.RDLBL");
}
int verb_t_read(void) {
  return not_supported_verb("T.READ");
}
int verb_t_rew(void) {
  return not_supported_verb("T.REW");
}
int verb_t_unload(void) {
  return not_supported_verb("T.UNLOAD");
}
int verb_t_weof(void) {
  return not_supported_verb("T.WEOF");
}
int verb_t_wtlbl(void) {
  return not_supported_verb("T.WTLBL");
}
int verb_term(void) {
  return not_supported_verb("TERM");
}
int verb_time(void) {
  return not_supported_verb("TIME");
}
int verb_umask(void) {
  return not_supported_verb("UMASK");
}
int verb_unassign(void) {
  return not_supported_verb("UNASSIGN");
}
int verb_kqprompt(void) {
  return not_supported_verb("KQPROMPT");
}
int verb_who(void) {
  return not_supported_verb("WHO");
}
int verb_create_encryption_key(int, char **) {
  return not_supported_verb("CREATE.ENCRYPTION.KEY");
}
int verb_delete_encryption_key(int, char **) {
  return not_supported_verb("DELETE.ENCRYPTION.KEY");
}
int verb_list_encryption_file(int, char **) {
  return not_supported_verb("LIST.ENCRYPTION.FILE");
}
int verb_activate_encryption_key(int, char **) {
  return not_supported_verb("ACTIVATE.ENCRYPTION.KEY");
}
int verb_disable_decryption(int, char **) {
  return not_supported_verb("DISABLE.DECRYPTION");
}
int verb_enable_decryption(int, char **) {
  return not_supported_verb("ENABLE.DECRYPTION");
}
int verb_grant_encryption_key(int, char **) {
  return not_supported_verb("GRANT.ENCRYPTION.KEY");
}
int verb_revoke_encryption_key(int, char **) {
  return not_supported_verb("REVOKE.ENCRYPTION.KEY");
}
int verb_create_encryption_wallet(int, char **) {
  return not_supported_verb("CREATE.ENCRYPTION.WALLET");
}
int verb_delete_encryption_wallet(int, char **) {
  return not_supported_verb("DELETE.ENCRYPTION.WALLET");
}
int verb_wallet_add_key(int, char **) {
  return not_supported_verb("WALLET.ADD.KEY");
}
int verb_wallet_remove_key(int, char **) {
  return not_supported_verb("WALLET.REMOVE.KEY");
}

} // namespace velmora::command
