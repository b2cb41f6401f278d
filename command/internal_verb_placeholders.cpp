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
int verb_clear_locks(void) {
  return not_supported_verb("CLEAR.LOCKS");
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
int verb_jobs(void) {
  return not_supported_verb("JOBS");
}
int verb_limit(void) {
  return not_supported_verb("LIMIT");
}
int verb_list_locks(void) {
  return not_supported_verb("LIST.LOCKS");
}
int verb_lock(void) {
  return not_supported_verb("LOCK");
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
int verb_phantom(void) {
  return not_supported_verb("PHANTOM");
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
int verb_release(void) {
  return not_supported_verb("RELEASE");
}
int verb_set_telnet(void) {
  return not_supported_verb("SET.TELNET");
}
int verb_set_remote_id(void) {
  return not_supported_verb("SET.REMOTE.ID");
}
int verb_sleep(void) {
  return not_supported_verb("SLEEP");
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
