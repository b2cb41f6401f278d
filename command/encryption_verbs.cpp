// The encryption verbs: keys and wallets made, deleted, activated,
// granted and revoked, a file's encrypted fields listed, and decryption of
// fields switched off and on for the session. The dispatch has checked each
// verb's word count (verbs.tsv: the verb is word 0, a leading FORCE is not
// counted), so a handler reads its words by position (keywords are matched
// case-sensitively), calls the key operation and prints the outcome; the
// error texts are the encryption layer's. Passwords are words of the sentence: the command
// stack keeps such a sentence with its password words masked.
#include "verb_handlers.h"

#include <cstring>
#include <string>

#include "velmora/dbclose.h"
#include "velmora/encryption.h"
#include "velmora/fdesc.h"
#include "velmora/kqmsg.h"
#include "velmora/message_numbers.h"
#include "velmora/terminal_input.h"

extern "C" int netDBactivatekey(const char *key, const char *password, const char *host, int activate);

namespace velmora::command {
namespace {

constexpr int kActivated = ENC_E_ACTIVATED, kDeactivated = ENC_E_DEACTIVATED;

const char *word(int argc, char **argv, int i) {
  return i < argc && argv[i] != nullptr ? argv[i] : "";
}

const char *err_text(int rc) {
  return ENC_get_err_text(static_cast<uint32_t>(rc));
}

bool is_force(int argc, char **argv) {
  return argc > 1 && std::strcmp(word(argc, argv, 1), "FORCE") == 0;
}

// The question before a deletion: true when the answer is "Y" or "y".
bool confirmed(const char *name) {
  printmsg(KQMSG_ENCKEY_DELETE_ASK, name);
  const STR answer = velmora::input('?', 1, 0);
  return answer.length >= 1 && (answer.data[0] == 'Y' || answer.data[0] == 'y');
}

} // namespace

int verb_create_encryption_key(int argc, char **argv) {
  const char *key = word(argc, argv, 1);
  const int rc = ENC_create_key(key, word(argc, argv, 2));
  if (rc != 0) {
    printmsg(KQMSG_ENCKEY_CREATE_FAILED, key, err_text(rc));
    return -1;
  }
  printmsg(KQMSG_ENCKEY_CREATED, key);
  return 0;
}

int verb_delete_encryption_key(int argc, char **argv) {
  const bool force = is_force(argc, argv);
  const int first = force ? 2 : 1;
  const char *key = word(argc, argv, first);
  if (!force && !confirmed(key)) return 0;
  const int rc = ENC_delete_key(key, word(argc, argv, first + 1), force ? 1 : 0);
  if (rc != 0) {
    printmsg(KQMSG_ENCKEY_DELETE_FAILED, key, err_text(rc));
    return -1;
  }
  printmsg(KQMSG_ENCKEY_DELETED, key);
  return 0;
}

int verb_list_encryption_file(int argc, char **argv) {
  fdesc fd{};
  if (openhash(&fd, word(argc, argv, 1), 0) != 0) return -1;
  list_enc_fields(&fd);
  DBclose(&fd);
  return 0;
}

// One handler serves both verbs; the first letter of the verb's word
// chooses ("A" activates). Words past the password are the remote form: a
// word beginning "ON", then the host.
int verb_activate_encryption_key(int argc, char **argv) {
  const char *verb = word(argc, argv, 0);
  const bool activate = verb[0] == 'A';
  if (argc > 3 && (argc != 5 || std::strncmp(word(argc, argv, 3), "ON", 2) != 0)) {
    printmsg(KQMSG_ENCKEY_ACTIVATE_USAGE, verb);
    return -1;
  }
  const char *key = word(argc, argv, 1), *password = word(argc, argv, 2);
  if (argc == 5) {
    if (netDBactivatekey(key, password, word(argc, argv, 4), activate ? 1 : 0) != 0)
      printmsg(KQMSG_ENCKEY_ACTIVATE_FAILED, verb, " failed", "kqnetd error");
    else
      printmsg(KQMSG_ENCKEY_ACTIVATE_DONE, verb);
    return 0;
  }
  const int rc = activate ? ENC_activate_key(key, password) : ENC_deactivate_key(key, password);
  if (rc == 0)
    printmsg(KQMSG_ENCKEY_ACTIVATE_DONE, verb);
  else if (rc == (activate ? kActivated : kDeactivated))
    printmsg(KQMSG_ENCKEY_ACTIVATE_FAILED, verb, "", err_text(rc));
  else
    printmsg(KQMSG_ENCKEY_ACTIVATE_FAILED, verb, " failed", err_text(rc));
  return 0;
}

int verb_disable_decryption(int argc, char **argv) {
  disable_dec_field(word(argc, argv, 1), word(argc, argv, 2), 0);
  return 0;
}

int verb_enable_decryption(int argc, char **argv) {
  enable_dec_field(word(argc, argv, 1), word(argc, argv, 2), 0);
  return 0;
}

namespace {

int access_verb(int argc, char **argv, bool grant) {
  const char *key = word(argc, argv, 1);
  const char *password = argc == 4 ? word(argc, argv, 2) : "";
  const char *grantees = word(argc, argv, argc - 1);
  const int rc = grant ? ENC_grant_key_access(key, password, grantees)
                       : ENC_revoke_key_access(key, password, grantees);
  if (rc != 0) {
    printmsg(grant ? KQMSG_ENCKEY_GRANT_FAILED : KQMSG_ENCKEY_REVOKE_FAILED, grantees, err_text(rc));
    return -1;
  }
  printmsg(grant ? KQMSG_ENCKEY_GRANTED : KQMSG_ENCKEY_REVOKED, grantees);
  return 0;
}

} // namespace

int verb_grant_encryption_key(int argc, char **argv) {
  return access_verb(argc, argv, true);
}

int verb_revoke_encryption_key(int argc, char **argv) {
  return access_verb(argc, argv, false);
}

int verb_create_encryption_wallet(int argc, char **argv) {
  const char *wallet = word(argc, argv, 1);
  const int rc = ENC_create_wallet(wallet, word(argc, argv, 2));
  if (rc != 0) {
    printmsg(KQMSG_WALLET_FAILED, "create", wallet, err_text(rc));
    return -1;
  }
  printmsg(KQMSG_WALLET_DONE, "Create", wallet);
  return 0;
}

int verb_delete_encryption_wallet(int argc, char **argv) {
  const bool force = is_force(argc, argv);
  const int first = force ? 2 : 1;
  const char *wallet = word(argc, argv, first);
  if (!force && !confirmed(wallet)) return 0;
  const int rc = ENC_delete_wallet(wallet, word(argc, argv, first + 1), force ? 1 : 0);
  if (rc != 0) {
    printmsg(KQMSG_WALLET_FAILED, "delete", wallet, err_text(rc));
    return -1;
  }
  printmsg(KQMSG_WALLET_DONE, "Delete", wallet);
  return 0;
}

int verb_wallet_add_key(int argc, char **argv) {
  const char *wallet = word(argc, argv, 1), *key = word(argc, argv, 3);
  const int rc = ENC_wallet_add_key(wallet, word(argc, argv, 2), key, word(argc, argv, 4));
  if (rc != 0) {
    printmsg(KQMSG_WALLET_KEY_FAILED, "add", key, "to", wallet, err_text(rc));
    return rc;
  }
  printmsg(KQMSG_WALLET_KEY_DONE, key, "added to", wallet);
  return 0;
}

int verb_wallet_remove_key(int argc, char **argv) {
  const bool force = is_force(argc, argv);
  const int shift = force ? 1 : 0;
  const char *wallet = word(argc, argv, 1 + shift), *key = word(argc, argv, 3 + shift);
  const int rc = ENC_wallet_remove_key(wallet, word(argc, argv, 2 + shift), key, word(argc, argv, 4 + shift),
                                       force ? 1 : 0);
  if (rc != 0)
    printmsg(KQMSG_WALLET_KEY_FAILED, "remove", key, "from", wallet, err_text(rc));
  else
    printmsg(KQMSG_WALLET_KEY_DONE, key, "removed from", wallet);
  return 0;
}

} // namespace velmora::command
