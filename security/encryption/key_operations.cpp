// Operations on keys and wallets: create, delete, activate and deactivate
// for the session, grant and revoke, the files a key is used by, password
// recovery, and the wallets (a wallet keeps several keys with their
// passwords, so that one activation activates them all).
//
// Each operation checks its arguments, takes the update lock on the key
// store record it changes (KeyRecordLock, given back on every way out),
// loads the record with the access rule that fits, changes and saves it,
// writes one audit line and one log line, and returns a code.
#include "enc_internal.h"

#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "velmora/atvar.h"
#include "velmora/dbwrite.h"
#include "velmora/errors.h"
#include "velmora/fdesc.h"
#include "velmora/kqmsg.h"
#include "velmora/kqprocess.h"
#include "velmora/kqusers.h"
#include "velmora/kqutil.h"
#include "velmora/message_numbers.h"
#include "velmora/sctx.h"
#include "velmora/service.h"
#include "velmora/vdesc.h"

extern "C" {
// Carries out what users and tools ask of keys and wallets, changing both the key store's records
// and the session's list of active keys. Entry points first call ensure_key_list, because the
// system key must be in the list before a password can be sealed or recovered. Changes to a stored
// record then run under that record's lock as load, check, modify and save, and the session list
// follows only after the store has accepted the change. activate_key is the centre of session
// activation: wallets call it for each member, and the password hand-off to a child process builds
// on its result. Passwords in clear are wiped when a step is done with them.
extern int32_t STATUS;      // the BASIC STATUS() value
extern int ENCbasic_caller; // 1 while a BASIC key statement calls: no messages
}

namespace velmora::enc {
namespace {

constexpr int kLog = 6;
constexpr std::size_t kIdMax = 128;
constexpr std::size_t kPassMax = 128;
// Limits the process number and the password together, since both are wrapped as one text.
constexpr std::size_t kWrapMax = 511;

const char *text(int rc) {
  return ENC_get_err_text(static_cast<uint32_t>(rc));
}

std::string str(const char *s) {
  return s != nullptr ? s : "";
}

// The outcome of an activation as BASIC sees it: STATUS() and
// @SYSTEM.RETURN.CODE.
void set_outcome(int status, const std::string &message) {
  STATUS = status;
  rel_var(&ATvar[AT_SYSTEM_RETURN_CODE]);
  str_store(view_of(message), &ATvar[AT_SYSTEM_RETURN_CODE], 0);
}

bool has_quote(const std::string &s) {
  return s.find('"') != std::string::npos || s.find('\'') != std::string::npos;
}

// Empty values keep their place between marks, which matters where two lists are matched by
// position. A list with one empty value gives an empty string, just like a list with none.
std::string join_marks(const std::vector<std::string> &v, unsigned char mark) {
  std::string s;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) s.push_back(static_cast<char>(mark));
    s += v[i];
  }
  return s;
}

// The values of a list (none for an empty list).
std::vector<std::string> values_of(const std::string &list) {
  if (list.empty()) return {};
  return split_marks(list, VM);
}

// Every session entry of the key takes the record's new lists.
void update_entries(const KeyRec &rec) {
  // Entries hold their own copy of the record, and a key may have one for each cipher. Without
  // this step the session would go on working with the old lists after a save.
  for (ActvKey *e = actv_keys; e != nullptr; e = e->next) {
    if (e->rec.kid != rec.kid) continue;
    e->rec.files = rec.files;
    e->rec.fields = rec.fields;
    e->rec.grantees = rec.grantees;
  }
}

// Field 5 of a wallet: the members' passwords in clear, and back.
int wallet_passwords(const KeyRec &w, std::vector<std::string> *out) {
  // The passwords come back in the order of the key ids in w.files. The caller has to wipe them.
  out->clear();
  if (w.fields.empty()) return 0;
  const SystemValues &sv = system_values();
  STR clear{0, nullptr};
  int rc = 0;
  {
    SystemKeyActive active;
    rc = ENC_dec(static_cast<int>(w.fields.size()), reinterpret_cast<const unsigned char *>(w.fields.data()),
                 &clear, sv.alg.c_str(), sv.key_name.c_str(), nullptr, 0);
  }
  if (rc != 0) return rc;
  std::string text(reinterpret_cast<const char *>(clear.data), static_cast<std::size_t>(clear.length));
  wipe(clear.data, static_cast<std::size_t>(clear.length));
  *out = values_of(text);
  wipe(text);
  return 0;
}

int seal_wallet_passwords(KeyRec *w, std::vector<std::string> &passwords) {
  std::string clear = join_marks(passwords, VM);
  // The caller's passwords are wiped here whether or not the sealing then succeeds, so they cannot
  // be used after the call.
  for (auto &p : passwords)
    wipe(p);
  // With nothing to encrypt, the field is stored empty, and wallet_passwords reads that back as no
  // passwords.
  if (clear.empty()) {
    w->fields.clear();
    return 0;
  }
  const SystemValues &sv = system_values();
  STR enc{0, nullptr};
  int rc = 0;
  {
    SystemKeyActive active;
    rc = ENC_enc(reinterpret_cast<const unsigned char *>(clear.data()), static_cast<int>(clear.size()), &enc,
                 sv.alg.c_str(), sv.key_name.c_str(), nullptr, 0);
  }
  wipe(clear);
  if (rc != 0) return rc;
  w->fields.assign(reinterpret_cast<const char *>(enc.data), static_cast<std::size_t>(enc.length));
  return 0;
}

int delete_record(const std::string &id) {
  SwitchOn allow(ENC_allow_delete);
  return DBdelete(keystore_file(), view_of(id), 0) != 0 ? ENC_E_NODELETE : 0;
}

// In a wallet record, files holds the member keys' ids and fields their sealed passwords, matched
// by position. Members are switched one after the other, and the first failure stops the run;
// those switched before it stay switched.
int activate_wallet(const KeyRec &w, int flag) {
  const bool quiet = ENCbasic_caller != 0;
  set_outcome(0, text(0));
  // An empty wallet is not an error to the caller: the result is 0, but STATUS() is set to 9 so
  // that a BASIC program can tell.
  if (w.fields.empty()) {
    if (!quiet) printmsg(KQMSG_WALLET_EMPTY, w.kid.c_str());
    set_outcome(9, "Wallet is empty, nothing has been activated.");
    return 0;
  }
  std::vector<std::string> passwords;
  int rc = wallet_passwords(w, &passwords);
  if (rc != 0) {
    set_outcome(0, text(rc));
    return rc;
  }
  const char *done = flag ? "activated" : "deactivated";
  const std::vector<std::string> keys = values_of(w.files);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // A key without a password at its position ends the run with ENC_E_BADPASS, because it could
    // not be activated anyway.
    if (i >= passwords.size() || passwords[i].empty()) {
      if (!quiet) printmsg(KQMSG_WALLET_NO_PASSWORD, keys[i].c_str(), w.kid.c_str());
      set_outcome(9, "Password for key \"" + keys[i] + "\" was not found in wallet \"" + w.kid + "\".");
      rc = ENC_E_BADPASS;
      break;
    }
    rc = activate_key(keys[i], passwords[i].c_str(), flag, 0, nullptr);
    if (rc == 0) {
      if (!quiet) printmsg(KQMSG_WALLET_KEY_SWITCHED, keys[i].c_str(), done);
    } else if (rc == ENC_E_ACTIVATED || rc == ENC_E_DEACTIVATED) {
      if (!quiet) printmsg(KQMSG_WALLET_KEY_ALREADY, keys[i].c_str(), done);
      // A member already in the wanted state counts as success. Without the reset, a wallet whose
      // last key was active before would report a failure.
      rc = 0;
    } else {
      // STATUS() tells a wallet member's failure apart from a single key's: codes 1 and 2 become 5
      // and code 4 becomes 6, where activate_key sets 3 and 4. This replaces the value
      // activate_key has just stored for the member.
      set_outcome(rc == 1 || rc == 2 ? 5 : rc == 4 ? 6 : 9, keys[i] + ": " + text(rc));
      break;
    }
  }
  // Reached after a break as well, so the passwords do not outlive a failed run.
  for (auto &p : passwords)
    wipe(p);
  return rc;
}

// The wrapped password of an activation for a child process.
int wrapped_password(const std::string &kid, const std::string &pass, int rc, std::string *out) {
  // Builds the password for a child process from the result of the activation. A fresh activation
  // wraps the password just proven. For a key that was active before, the given password is
  // checked first or, if none was given, the stored one is recovered. ENC_E_ACTIVATED is returned
  // unchanged in that case, and the caller treats it as success.
  out->clear();
  if (rc == 0 && !pass.empty()) {
    *out = proc_encrypted_pass(pass, kWrap);
    return 0;
  }
  // A key activated without a password also ends here: rc is 0 and out stays empty, as there is
  // nothing to hand on.
  if (rc != ENC_E_ACTIVATED) return rc;
  const ActvKey *e = find_key_entry(kid, nullptr);
  if (e == nullptr) return rc;
  if (!pass.empty()) {
    // An already active key hands on a given password only when it is the
    // key's own.
    const int check = check_key_password(e->rec, pass.c_str());
    if (check != 0) return check;
    *out = proc_encrypted_pass(pass, kWrap);
    return rc;
  }
  std::string kept;
  // A key that has no password of its own leaves kept empty, and then nothing is wrapped.
  if (recover_password(e->rec, &kept) == 0 && !kept.empty()) *out = proc_encrypted_pass(kept, kWrap);
  wipe(kept);
  return rc;
}

int check_grantee(const std::string &g) {
  if (g == "PUBLIC") return 0;
  // A leading star marks a group. It is accepted when kqu_in_group finds the session user in it; a
  // plain name must be a user known to the system.
  if (g.size() > 1 && g[0] == '*')
    return kqu_in_group(g.c_str() + 1, session_user().c_str(), 0) != 0 ? 0 : ENC_E_BADGRANTEE;
  return velmora::getpwnam(g.c_str()) != nullptr ? 0 : ENC_E_BADGRANTEE;
}

constexpr int kGrant = 3, kRevoke = 4;

int change_access(const std::string &kid, const char *password, const std::string &grantee, int op) {
  int rc = check_grantee(grantee);
  if (rc != 0) return rc;
  // The lock is taken before the record is loaded and held until the function returns. Otherwise
  // two sessions could load the same list, and the later save would lose the other's change.
  KeyRecordLock lock(kid);
  if (lock.code() != 0) {
    printmsg(KQMSG_TRACE_TEXT, (kid + ": " + text(ENC_E_LOCK) + "\n").c_str());
    return lock.code();
  }
  KeyRec rec;
  rc = load_key(0, kid, password, &rec, 1);
  if (rc == 0) {
    enclog(kLog, "change_access: key %s: current grantees=%s\n", kid.c_str(), rec.grantees.c_str());
    std::vector<std::string> list = values_of(rec.grantees);
    const int at = locate_value_of(rec.grantees, grantee);
    bool changed = false;
    // Granting to someone who is already on the list succeeds without a save. Revoking from
    // someone who is not on it is an error.
    if (op == kGrant && at < 0) {
      list.push_back(grantee);
      changed = true;
    } else if (op == kRevoke) {
      if (at < 0)
        rc = ENC_E_NOTGRANTEE;
      else {
        // at was found in the joined list, which values_of splits the same way, so the position
        // fits both.
        list.erase(list.begin() + at);
        changed = true;
      }
    }
    if (changed) {
      rec.grantees = join_marks(list, VM);
      rc = save_key(rec);
      // Session entries are updated only after a successful save, so they do not run ahead of the
      // key store.
      if (rc == 0) update_entries(rec);
    }
  }
  if (rc == 0)
    enclog(kLog, "change_access: new grantees=%s\n", rec.grantees.c_str());
  else
    enclog(kLog, "change_access: %s, %d\n", text(rc), errno);
  return rc;
}

int access_list(const char *kid, const char *password, const char *grantees, int op) {
  const std::string k = str(kid);
  enclog(kLog, op == kGrant ? ">>>>> GrantKeyAccess: %s, %s\n" : ">>>>> RevokeKeyAccess: %s, %s\n", k.c_str(),
         str(grantees).c_str());
  int rc = ensure_key_list();
  if (rc != 0) return rc;
  // Each name is locked, saved and audited by itself. With "ann,bob,cy" and a failure at bob,
  // ann's change stays in force and cy is not tried. Empty pieces between commas are skipped.
  for (const std::string &g : split_marks(str(grantees), ',')) {
    if (g.empty()) continue;
    rc = change_access(k, password, g, op);
    write_audit(op == kGrant ? AUDIT_GRANT : AUDIT_REVOKE, rc, k.c_str(), "%s: %s", g.c_str(), text(rc));
    if (rc != 0) break;
  }
  return rc;
}

// The absolute form of a path.
std::string full_path_of(const std::string &path) {
  // Key references are stored under absolute paths, so the same file is found from another
  // directory. With /data as the current directory, "ORDERS" becomes "/data/ORDERS". If the
  // directory cannot be read, the path is kept as given.
  if (!path.empty() && path[0] == '/') return path;
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

// Keeps the record of which files, and which fields in them, use a key. files and fields are
// parallel lists, so an entry is added, replaced or removed in both at the same position. An empty
// fields argument means that the file no longer uses the key.
int set_key_reference(const std::string &kid, const std::string &path, const std::string &fields) {
  KeyRecordLock lock(kid);
  if (lock.code() != 0) {
    printmsg(KQMSG_TRACE_TEXT, (kid + ": " + text(ENC_E_LOCK) + "\n").c_str());
    return lock.code();
  }
  KeyRec rec;
  // The system's access value takes the place of the key's password, so a reference can be kept up
  // without asking the user.
  int rc = load_key(0, kid, system_values().access.c_str(), &rec, 0);
  if (rc != 0) return rc;
  enclog(kLog, "set_key_reference: key %s: current files=%s, fields=%s\n", kid.c_str(), rec.files.c_str(),
         rec.fields.c_str());
  const std::string full = full_path_of(path);
  std::vector<std::string> files = values_of(rec.files), lists = values_of(rec.fields);
  const int at = locate_value_of(rec.files, full);
  if (at < 0) {
    if (fields.empty()) return ENC_E_NOTREF;
    // Trailing empty values can be lost when a list is stored, so the field lists are first
    // brought to the length of the file list. The two values added next then land at the same
    // position.
    lists.resize(files.size());
    files.push_back(full);
    lists.push_back(fields);
  } else {
    const auto i = static_cast<std::size_t>(at);
    // The file is listed but has no field list at its position. The record is left alone instead
    // of matching the file with another file's fields.
    if (i >= lists.size()) return ENC_E_REFCORRUPT;
    if (fields.empty()) {
      files.erase(files.begin() + at);
      lists.erase(lists.begin() + at);
    } else {
      files[i] = full;
      lists[i] = fields;
    }
  }
  rec.files = join_marks(files, VM);
  rec.fields = join_marks(lists, VM);
  rc = save_key(rec);
  if (rc == 0) {
    update_entries(rec);
    enclog(kLog, "set_key_reference: new file=%s, fields=%s\n", full.c_str(), fields.c_str());
  } else {
    enclog(kLog, "set_key_reference: %s\n", text(rc));
  }
  return rc;
}

bool password_too_long(const std::string &p) {
  return p.size() > kPassMax;
}

// Runs body with the key store record of id locked; a lock that cannot be
// taken is reported and its code returned.
template <class Body> int with_record_locked(const std::string &id, Body &&body) {
  // The lock lives in this function and is released after body has returned. A load and the save
  // that depends on it therefore belong inside the same body.
  KeyRecordLock lock(id);
  if (lock.code() != 0) {
    printmsg(KQMSG_ENCKEY_LOCK_FAILED, id.c_str());
    return lock.code();
  }
  return body();
}

// Makes the record of a new key (kind 1) or wallet (kind 2) unless one of
// that name is already stored, whatever its password.
int create_record(const std::string &id, const std::string &pass, int kind, KeyRec *rec) {
  int rc = load_key(0, id, pass.c_str(), rec, 0);
  // A refusal over the password or the access proves that the record exists just as a successful
  // load does. Only ENC_E_NOKEY lets the creation go on, so a key store that cannot be read is not
  // taken for a free name.
  if (rc == 0 || rc == ENC_E_NEEDPASS || rc == ENC_E_BADPASS || rc == ENC_E_NOACCESS) return ENC_E_EXISTS;
  if (rc != ENC_E_NOKEY) return rc;
  rc = new_key(id, pass, rec, kind);
  return rc == 0 ? save_key(*rec) : rc;
}

// Stores a wallet's new key list with its passwords sealed beside it.
int store_wallet(const std::string &wid, const std::vector<std::string> &keys,
                 std::vector<std::string> &passwords, KeyRec *w) {
  w->files = join_marks(keys, VM);
  // Sealing comes before the save, so if it fails the stored wallet keeps its old keys and
  // passwords. The caller's passwords are wiped in either case.
  if (seal_wallet_passwords(w, passwords) != 0) {
    printmsg(KQMSG_WALLET_ENCRYPT_FAILED, wid.c_str());
    return ENC_E_CIPHER;
  }
  return save_key(*w);
}

} // namespace

int ensure_key_list() {
  // A successful initialization leaves at least the system key in the list, so a non-null list
  // means the work is done. The log settings are read first so that messages from the
  // initialization follow them.
  if (actv_keys != nullptr) return 0;
  read_enclog_conf();
  return init_actv_key_list();
}

// Returns a position counted from 0, or -1. Upper and lower case are treated alike. The lengths
// are compared as well because strcasecmp stops at a zero byte.
int locate_value_of(const std::string &list, const std::string &value) {
  const std::vector<std::string> v = values_of(list);
  for (std::size_t i = 0; i < v.size(); ++i)
    if (v[i].size() == value.size() && strcasecmp(v[i].c_str(), value.c_str()) == 0)
      return static_cast<int>(i);
  return -1;
}

// Undoes what new_key stored: the decrypted text is the salt, the key id and the password. For key
// "K1" with password "abc", removing the salt leaves "K1abc", and cutting two more characters
// gives "abc".
int recover_password(const KeyRec &rec, std::string *out) {
  out->clear();
  const SystemValues &sv = system_values();
  STR clear{0, nullptr};
  int rc = 0;
  {
    SystemKeyActive active;
    rc = ENC_dec(static_cast<int>(rec.recpass.size()),
                 reinterpret_cast<const unsigned char *>(rec.recpass.data()), &clear, sv.alg.c_str(),
                 sv.key_name.c_str(), nullptr, 0);
  }
  if (rc != 0) return rc;
  std::string text(reinterpret_cast<const char *>(clear.data), static_cast<std::size_t>(clear.length));
  wipe(clear.data, static_cast<std::size_t>(clear.length));
  // The salt in front shows whether the text was decrypted properly. If it does not match, the
  // result is ENC_E_BADPASS.
  if (text.size() < kSaltLen || std::memcmp(text.data(), sv.salt, kSaltLen) != 0) {
    enclog(2, "key is corrupted, password could not be recovered\n");
    rc = ENC_E_BADPASS;
  }
  const std::string rest = text.size() > kSaltLen ? text.substr(kSaltLen) : std::string();
  wipe(text);
  // A key made without a password carries the no_pass text instead. That case is recognized here,
  // so the filler is not returned as a password.
  if (rest != (rec.kid + sv.no_pass).substr(0, 256))
    *out = rest.size() > rec.kid.size() ? rest.substr(rec.kid.size()) : "";
  return rc;
}

// Wraps a password for a child process, or unwraps it there, with the system key. The parent puts
// its process number in front: for process 4321 and password "abc" it encrypts "4321abc". The
// child accepts the text only if it starts with the number of its own parent. An empty result
// means failure, or that there was nothing to wrap.
std::string proc_encrypted_pass(const std::string &password, int mode) {
  if (password.empty()) return {};
  // The system key is only looked up here, not created, so ensure_key_list must have succeeded
  // before.
  const ActvKey *sys = actv_keys != nullptr ? find_key_entry(system_values().key_name, nullptr) : nullptr;
  if (sys == nullptr || sys->pkey == nullptr) {
    enclog(2, "proc_encrypted_pass: system key not found\n");
    return {};
  }
  const PKey &k = *sys->pkey;
  std::string input;
  if (mode == kWrap) {
    input = (std::to_string(::getpid()) + password).substr(0, kWrapMax);
  } else {
    // When unwrapping, a text without the marker was not made by this function and is turned down
    // before any decryption.
    if (password.compare(0, kHandOffMarkerLen, kHandOffMarker) != 0) return {};
    input = password.substr(kHandOffMarkerLen);
  }
  STR result{0, nullptr};
  const int rc =
      encryptData(6, "aes256", mode, static_cast<int>(input.size()), input.data(), SCTX_LOCATION_DATA,
                  static_cast<int>(k.key.size()), k.key.data(), SCTX_LOCATION_DATA, 99, 0, nullptr,
                  static_cast<int>(k.iv.size()), k.iv.data(), &result, SCTX_LOCATION_DATA);
  wipe(input);
  if (rc != 0) {
    enclog(2, "proc_encrypted_pass: enc/dec error: %d\n", rc);
    KQfree(result.data);
    return {};
  }
  std::string out(reinterpret_cast<const char *>(result.data), static_cast<std::size_t>(result.length));
  // The result is copied into out, and its buffer is wiped before it is released because it may
  // hold the password in clear.
  wipe(result.data, static_cast<std::size_t>(result.length));
  KQfree(result.data);
  if (mode == kWrap) return kHandOffMarker + out;
  // The wrapping process must be the direct parent. A text passed on by some other process fails
  // this comparison and yields an empty password.
  const std::string parent = std::to_string(velmora::getppid());
  if (out.compare(0, parent.size(), parent) != 0) {
    wipe(out);
    enclog(2, "proc_encrypted_pass: corrupted password or hacking attempt\n");
    return {};
  }
  std::string pass = out.substr(parent.size());
  wipe(out);
  return pass;
}

// Unlike get_key, this neither reads the key store nor takes a password: a key that is not active
// in the session is refused. The caller gets a pointer into the session list, which still owns the
// derived key.
int get_activated_key(const std::string &kid, const std::string &alg, PKey **out) {
  *out = nullptr;
  const bool system = kid == system_values().key_name;
  enclog(kLog, ">>>>> GetActivatedKey: %s(%s)\n", system ? "<system key>" : kid.c_str(),
         system ? "<system alg>" : alg.c_str());
  ActvKey *e = find_key_entry(kid, alg.c_str());
  if (e == nullptr) e = find_key_entry(kid, nullptr);
  int rc = e == nullptr || e->state != 1 ? ENC_E_NOTACTIVE : 0;
  // Activation does not derive a key, because the cipher is unknown at that time. The first use
  // does it here, in the entry itself if it has none, or in a new entry with the same state if the
  // existing one is for another cipher.
  if (rc == 0 && (e->pkey == nullptr || strcasecmp(e->pkey->alg.c_str(), alg.c_str()) != 0)) {
    PKey *p = nullptr;
    rc = new_pkey(e->rec, alg, &p);
    if (rc == 0) {
      if (e->pkey == nullptr)
        e->pkey = p;
      else
        e = add_key_entry(e->rec, p, e->state);
    }
  }
  if (rc != 0) {
    enclog(kLog, "get_activated_key: key %s (alg %s): \n", system ? "<system key>" : kid.c_str(),
           system ? "<system alg>" : alg.c_str());
    return rc;
  }
  *out = e->pkey;
  return 0;
}

// Switches a key on (flag 1) or off (flag 0) for the session, or passes a wallet on to
// activate_wallet. A key already in the list is switched there; another one is loaded from the key
// store first. A key already in the wanted state gives ENC_E_ACTIVATED or ENC_E_DEACTIVATED, which
// many callers treat as success. For the system key no password is checked, and STATUS() is left
// alone.
int activate_key(const std::string &kid_in, const char *password, int flag, int system, std::string *out) {
  int rc = ensure_key_list();
  if (rc != 0) return rc;
  const SystemValues &sv = system_values();
  std::string kid = kid_in;
  const std::string pass = str(password);
  if (!system) {
    if (kid == sv.alias) {
      kid = sv.key_name;
      system = 1;
    } else {
      set_outcome(0, text(0));
    }
  }
  bool found = false, checked = false;
  for (ActvKey *e = actv_keys; e != nullptr; e = e->next) {
    if (e->rec.kid != kid) continue;
    found = true;
    if (e->state == flag) {
      rc = flag ? ENC_E_ACTIVATED : ENC_E_DEACTIVATED;
      if (!system) set_outcome(1, text(rc));
      break;
    }
    // The password is checked once, before the first entry changes, so a wrong one leaves every
    // entry as it was. Deactivation asks for it as well.
    if (!system && !checked) {
      rc = check_key_password(e->rec, pass.c_str());
      checked = true;
      if (rc != 0) {
        set_outcome(3, text(rc));
        break;
      }
    }
    e->state = flag;
  }
  if (!found) {
    KeyRec rec;
    rc = load_key(0, kid, pass.c_str(), &rec, 0);
    if (rc != 0) {
      // For BASIC, codes 1 and 2 (no such key, wrong password) both become 3, code 4 (no access)
      // stays 4, and the rest become 9.
      if (!system) set_outcome(rc == 1 || rc == 2 ? 3 : rc == 4 ? 4 : 9, kid + ": " + text(rc));
    } else if (rec.type == 1) {
      if (flag)
        add_key_entry(rec, nullptr, 1);
      else
        rc = ENC_E_DEACTIVATED;
    } else if (rec.type == 2) {
      rc = activate_wallet(rec, flag);
    } else {
      rc = ENC_E_NOTKEY;
    }
  }
  // The remembered last key has to go too, or it could still be used after the deactivation.
  if (rc == 0 && !flag) clear_last_key();
  if (system) {
    if (rc != 0) enclog(2, flag ? "syetem activate_key: %s\n" : "syetem deactivate_key: %s\n", text(rc));
  } else if (out == nullptr) {
    write_audit(flag ? AUDIT_ACTIVATE : AUDIT_DEACTIVATE, rc, kid.c_str(), "%s", text(rc));
    if (rc != 0)
      enclog(2, flag ? "activate_key: %s,%s\n" : "deactivate_key: %s,%s\n", kid.c_str(), text(rc));
    else
      enclog(kLog, flag ? "activate_key: %s activated\n" : "deactivate_key: %s deactivated\n", kid.c_str());
  }
  // This can change the result: a key that was already active, called with a wrong password, now
  // reports the password error and not ENC_E_ACTIVATED.
  if (out != nullptr) rc = wrapped_password(kid, pass, rc, out);
  return rc;
}

} // namespace velmora::enc

using namespace velmora;
using namespace velmora::enc;

extern "C" {

KQ_EXPORT int ENC_recover_key_pass(const char *kid, STR *out) {
  *out = STR{0, nullptr};
  int rc = ensure_key_list();
  KeyRec rec;
  // The record is read without a password, as the caller has presumably lost it. The access check
  // that follows takes its place and must come before the recovery.
  if (rc == 0) rc = read_key_record(str(kid), &rec);
  // The password goes only to the key's creator or the administrator.
  if (rc == 0) rc = check_key_access(2, rec);
  std::string pass;
  if (rc == 0) rc = recover_password(rec, &pass);
  write_audit(AUDIT_RECOVER, rc, str(kid).c_str(), "%s", text(rc));
  if (!pass.empty()) {
    // The buffer holds exactly the password's bytes with no terminator, so the caller must go by
    // length. With no password to return, data stays null and length 0.
    out->data = static_cast<unsigned char *>(KQmalloc(pass.size()));
    std::memcpy(out->data, pass.data(), pass.size());
    out->length = static_cast<int32_t>(pass.size());
  }
  wipe(pass);
  return rc;
}

// Each check runs only while rc is still 0, so the first failure is the one reported, and the
// audit line is written whatever the outcome. The record is created under its lock, and the
// session list is extended inside the same locked step.
KQ_EXPORT int ENC_create_key(const char *kid_in, const char *password) {
  const std::string kid = str(kid_in), pass = str(password);
  enclog(kLog, ">>>>> CreateKey: %s\n", kid.c_str());
  int rc = ensure_key_list();
  if (rc == 0 && (kid.empty() || kid.size() > kIdMax)) rc = kid.empty() ? ENC_E_NOKEY : ENC_E_IDLONG;
  if (rc == 0 && password_too_long(pass)) rc = ENC_E_BADPASS;
  if (rc == 0 && has_quote(pass)) {
    enclog(2, "password contains quotes\n");
    rc = ENC_E_BADPASS;
  }
  // The system key is in the list from initialization on, so this also keeps a user's key from
  // taking its name.
  if (rc == 0 && find_key_entry(kid, nullptr) != nullptr) rc = ENC_E_EXISTS;
  if (rc == 0) {
    rc = with_record_locked(kid, [&] {
      KeyRec rec;
      const int made = create_record(kid, pass, 1, &rec);
      if (made == 0) add_key_entry(rec, nullptr, pass.empty() ? 0 : 1);
      return made;
    });
  }
  write_audit(AUDIT_CREATE, rc, kid.c_str(), "%s", text(rc));
  if (rc == 0)
    enclog(kLog, "ENC_create_key: key %s created\n", kid.c_str());
  else
    enclog(2, "ENC_create_key: %s not created: %s\n", kid.c_str(), text(rc));
  return rc;
}

KQ_EXPORT int ENC_delete_key(const char *kid_in, const char *password, int force) {
  const std::string kid = str(kid_in);
  enclog(kLog, ">>>>> DeleteKey: %s\n", kid.c_str());
  int rc = ensure_key_list();
  if (rc == 0 && open_keystore() != 0) rc = ENC_E_LOCK;
  if (rc == 0) {
    rc = with_record_locked(kid, [&] {
      KeyRec rec;
      int r = load_key(1, kid, password, &rec, 2);
      // A key that files still refer to is kept unless force is set, because the data encrypted
      // with it would become unreadable.
      if (r == 0 && !force && (!rec.files.empty() || !rec.fields.empty())) r = ENC_E_INUSE;
      if (r == 0) r = delete_record(kid);
      // The session entries go only after the stored record is gone. If the deletion fails, the
      // key remains usable in this session.
      if (r == 0) drop_key_entries(kid);
      return r;
    });
  }
  write_audit(AUDIT_DELETE, rc, kid.c_str(), "%s", text(rc));
  if (rc == 0)
    enclog(kLog, "ENC_delete_key: %s deleted\n", kid.c_str());
  else
    enclog(2, "ENC_delete_key: %s not deleted: %s\n", kid.c_str(), text(rc));
  return rc;
}

// A wallet must have a password, unlike a key, for which an empty one is allowed. No session entry
// is made, because activating a wallet works on its member keys.
KQ_EXPORT int ENC_create_wallet(const char *wid_in, const char *password) {
  const std::string wid = str(wid_in), pass = str(password);
  enclog(kLog, ">>>>> CreateWallet: %s\n", wid.c_str());
  int rc = ensure_key_list();
  if (rc == 0 && pass.empty()) rc = ENC_E_BADPASS;
  if (rc == 0 && (wid.empty() || wid.size() > kIdMax)) rc = wid.empty() ? ENC_E_NOKEY : ENC_E_IDLONG;
  if (rc == 0 && (password_too_long(pass) || has_quote(pass))) rc = ENC_E_BADPASS;
  if (rc == 0) {
    rc = with_record_locked(wid, [&] {
      KeyRec rec;
      return create_record(wid, pass, 2, &rec);
    });
  }
  write_audit(AUDIT_CREATE_WALLET, rc, wid.c_str(), "%s", text(rc));
  if (rc == 0)
    enclog(kLog, "ENC_create_wallet: wallet %s created\n", wid.c_str());
  else
    enclog(2, "ENC_create_wallet: %s not created: %s\n", wid.c_str(), text(rc));
  return rc;
}

// Deletes just the wallet's own record. The keys it listed keep their records and whatever state
// they have in the session.
KQ_EXPORT int ENC_delete_wallet(const char *wid_in, const char *password, int) {
  const std::string wid = str(wid_in), pass = str(password);
  enclog(kLog, ">>>>> DeleteWallet: %s\n", wid.c_str());
  int rc = ensure_key_list();
  if (rc == 0 && pass.empty()) rc = ENC_E_BADPASS;
  if (rc == 0) {
    rc = with_record_locked(wid, [&] {
      KeyRec rec;
      const int r = load_key(2, wid, pass.c_str(), &rec, 2);
      return r == 0 ? delete_record(wid) : r;
    });
  }
  write_audit(AUDIT_DELETE_WALLET, rc, wid.c_str(), "%s", text(rc));
  if (rc == 0)
    enclog(kLog, "ENC_delete_wallet: %s deleted\n", wid.c_str());
  else
    enclog(2, "ENC_delete_wallet: %s not deleted: %s\n", wid.c_str(), text(rc));
  return rc;
}

// The wallet stays locked from the load to the save. The new key's password is proven before it is
// stored, so that a later activation of the wallet does not fail on it.
KQ_EXPORT int ENC_wallet_add_key(const char *wid_in, const char *wpass_in, const char *kid_in,
                                 const char *kpass_in) {
  const std::string wid = str(wid_in), wpass = str(wpass_in), kid = str(kid_in), kpass = str(kpass_in);
  int rc = ensure_key_list();
  if (rc == 0 && (wpass.empty() || kpass.empty())) rc = ENC_E_BADPASS;
  if (rc == 0) {
    rc = with_record_locked(wid, [&] {
      KeyRec w;
      int r = load_key(2, wid, wpass.c_str(), &w, 1);
      if (r != 0) {
        printmsg(KQMSG_TRACE_TEXT, (wid + ": " + text(r) + "\n").c_str());
      } else if (locate_value_of(w.files, kid) >= 0) {
        printmsg(KQMSG_WALLET_HAS_KEY, kid.c_str(), wid.c_str());
        r = ENC_E_EXISTS;
      } else {
        // The key's password is proven by an activation undone at once; a key
        // already active proves it against its record.
        {
          // Auditing is off only inside this block, so the trial activation leaves no trace in the
          // audit trail.
          AuditSwitch quiet(0);
          r = activate_key(kid, kpass.c_str(), 1, 0, nullptr);
          if (r == 0) activate_key(kid, kpass.c_str(), 0, 0, nullptr);
        }
        if (r == ENC_E_ACTIVATED) {
          const ActvKey *e = find_key_entry(kid, nullptr);
          r = e != nullptr ? check_key_password(e->rec, kpass.c_str()) : 0;
        }
        if (r != 0) {
          printmsg(KQMSG_TRACE_TEXT, (wid + ": " + text(r) + "\n").c_str());
        } else {
          std::vector<std::string> passwords;
          if (wallet_passwords(w, &passwords) != 0) {
            printmsg(KQMSG_WALLET_DECRYPT_FAILED, wid.c_str());
            r = ENC_E_CIPHER;
          } else {
            std::vector<std::string> keys = values_of(w.files);
            // Both lists must have the same length before the new pair is added. With two keys and
            // one readable password, the list is filled up to two, and the new password lands at
            // position 2 beside its key.
            passwords.resize(keys.size());
            keys.push_back(kid);
            passwords.push_back(kpass);
            r = store_wallet(wid, keys, passwords, &w);
          }
        }
      }
      return r;
    });
  }
  if (rc == 0)
    write_audit(AUDIT_WALLET_ADD, rc, kid.c_str(), "Added to %s", wid.c_str());
  else
    write_audit(AUDIT_WALLET_ADD, rc, kid.c_str(), "Faild to be added to %s: %s", wid.c_str(), text(rc));
  return rc;
}

KQ_EXPORT int ENC_wallet_remove_key(const char *wid_in, const char *wpass_in, const char *kid_in,
                                    const char *kpass_in, int force) {
  const std::string wid = str(wid_in), wpass = str(wpass_in), kid = str(kid_in), kpass = str(kpass_in);
  int rc = ensure_key_list();
  // The wallet's password is needed in any case; force only makes the key's password optional.
  if (rc == 0 && (wpass.empty() || (kpass.empty() && !force))) rc = ENC_E_BADPASS;
  if (rc == 0) {
    rc = with_record_locked(wid, [&] {
      KeyRec w;
      int r = load_key(2, wid, wpass.c_str(), &w, force ? 2 : 1);
      if (r != 0) {
        // The refusal is reported with the code whose text names the administrator as well as the
        // creator.
        if (r == ENC_E_CREATOR) r = ENC_E_CREATORADMIN;
        printmsg(KQMSG_TRACE_TEXT, (wid + ": " + text(r) + "\n").c_str());
      } else {
        std::vector<std::string> keys = values_of(w.files), passwords;
        const int at = locate_value_of(w.files, kid);
        if (at < 0) {
          printmsg(KQMSG_WALLET_NO_KEY, kid.c_str(), wid.c_str());
          r = ENC_E_NOKEY;
        } else if (wallet_passwords(w, &passwords) != 0) {
          printmsg(KQMSG_WALLET_DECRYPT_FAILED, wid.c_str());
          r = ENC_E_CIPHER;
        } else if (static_cast<std::size_t>(at) >= passwords.size()) {
          printmsg(KQMSG_WALLET_KEY_NO_PASSWORD, kid.c_str(), wid.c_str());
          r = ENC_E_STORECORRUPT;
        } else if (!((force && kpass.empty()) || kpass == passwords[static_cast<std::size_t>(at)])) {
          printmsg(KQMSG_TRACE_TEXT, (kid + ": " + text(ENC_E_BADPASS) + "\n").c_str());
          r = ENC_E_BADPASS;
        } else {
          keys.erase(keys.begin() + at);
          // Erasing moves the later elements down and need not clear the old bytes, so the
          // password is wiped first.
          wipe(passwords[static_cast<std::size_t>(at)]);
          passwords.erase(passwords.begin() + at);
          r = store_wallet(wid, keys, passwords, &w);
        }
        // store_wallet has already wiped the passwords when it was reached; this covers the
        // branches that refuse after unsealing them.
        for (auto &p : passwords)
          wipe(p);
      }
      return r;
    });
  }
  if (rc == 0)
    write_audit(AUDIT_WALLET_REMOVE, rc, kid.c_str(), "removed from %s", wid.c_str());
  else
    write_audit(AUDIT_WALLET_REMOVE, rc, kid.c_str(), "faild to be removed from  %s: %s", wid.c_str(),
                text(rc));
  return rc;
}

KQ_EXPORT int ENC_grant_key_access(const char *kid, const char *password, const char *grantees) {
  return access_list(kid, password, grantees, kGrant);
}

KQ_EXPORT int ENC_revoke_key_access(const char *kid, const char *password, const char *grantees) {
  return access_list(kid, password, grantees, kRevoke);
}

KQ_EXPORT int ENC_set_key_reference(const char *kid_in, const char *, const char *path, const char *fields) {
  const std::string kid = str(kid_in);
  const SystemValues &sv = system_values();
  // Use of the system key is not tracked, so the call succeeds without touching the key store.
  if (kid == sv.alias || kid == sv.key_name) return 0;
  enclog(kLog, ">>>>> SetKeyReference: %s (%s, %s)\n", kid.c_str(), str(path).c_str(), str(fields).c_str());
  const int rc = ensure_key_list();
  if (rc != 0) return rc;
  return set_key_reference(kid, str(path), str(fields));
}

// Brings the key references of one file up to date after a change. b lists the descriptors whose
// keys are concerned, and a is searched for the fields that use each key. If b holds K1, K1 and
// K2, and a has only NAME under K1, then K1's reference becomes NAME and K2's is removed.
KQ_EXPORT void U_update_key_ref(EncDesc *a, EncDesc *b, const char *path) {
  for (EncDesc *d = b; d != nullptr; d = d->ed_next)
    d->ed_mark = 0;
  for (EncDesc *d = b; d != nullptr; d = d->ed_next) {
    if (d->ed_mark) continue;
    // Marks all nodes of b that share this key, so each key is handled once however many fields it
    // has.
    for (EncDesc *o = d; o != nullptr; o = o->ed_next)
      if (std::strcmp(o->ed_keyid, d->ed_keyid) == 0) o->ed_mark = 1;
    std::string fields;
    for (const EncDesc *n = a; n != nullptr; n = n->ed_next) {
      if (std::strcmp(n->ed_keyid, d->ed_keyid) != 0) continue;
      // A whole-record descriptor covers every field, so the word ALL replaces any names and the
      // search can stop.
      if (n->ed_field == -1) {
        fields = "ALL";
        break;
      }
      // Names are joined with SVM because the result becomes a single value in the key's list of
      // files, whose values are separated by VM.
      if (!fields.empty()) fields.push_back(static_cast<char>(SVM));
      fields += n->ed_fldname;
    }
    const int rc = ENC_set_key_reference(d->ed_keyid, d->ed_passwd, path, fields.c_str());
    // A failed update is only a warning, and the remaining keys are still processed. An empty
    // field list for a file the key does not refer to ends up here too.
    if (rc != 0) warning(KQMSG_ENC_KEYREF_WARNING, text(rc));
  }
  for (EncDesc *d = b; d != nullptr; d = d->ed_next)
    d->ed_mark = 0;
}

} // extern "C"
