// Internal verbs whose own work belongs to parts of the system not built
// yet: each answers that it is not supported in this build, with its name,
// and returns -1. Each is replaced by the verb's real handler.
#include "verb_handlers.h"

namespace velmora::command {

int verb_prepare_xml(int, char **) {
  return not_supported_verb("PREPARE.XML");
}
int verb_release_xml(int, char **) {
  return not_supported_verb("RELEASE.XML");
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
// One handler serves both verbs; the first letter of the verb's word
// chooses ("A" activates).
int verb_activate_encryption_key(int argc, char **argv) {
  const bool activate = argc > 0 && argv[0] && (argv[0][0] == 'A' || argv[0][0] == 'a');
  return not_supported_verb(activate ? "ACTIVATE.ENCRYPTION.KEY" : "DEACTIVATE.ENCRYPTION.KEY");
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
