// The key store "&KEYSTORE&" in the home directory: one record per key or
// wallet (creator, creation day and time, files, fields, grantees, type,
// password digest, recoverable password, machine tag), stored whole under
// the system key. Reading and writing key records, loading a key with the
// access and password rules.
#include "enc_internal.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "velmora/administrator.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/fdesc.h"
#include "velmora/kqlock.h"
#include "velmora/kqos.h"
#include "velmora/kqusers.h"
#include "velmora/kqutil.h"
#include "velmora/service.h"

namespace velmora::enc {
namespace {

constexpr const char *kKeystoreName = "&KEYSTORE&";
constexpr int kKeyLogLevel = 6;
// save_key writes exactly this many fields and read_key_record indexes them 0 to 9, so a new field
// means changing all three together.
enum : int { kFields = 10 };

// Empty means not open. Only open_keystore fills it and only ENC_close_keystore empties it.
HomeFile g_keystore;

// Every account reaches the key store through a file pointer of its VOC:
// written when the account's VOC has none.
void point_voc_at_keystore() {
  if (!VOC.fd_isopen) return;
  int status = 0;
  STR r = DBread(&VOC, view_of(kKeystoreName), &status);
  KQfree(r.data);
  // Status 0 means the VOC already has a record of this name, which is left as it is.
  if (status == 0) return;
  const char *home = getkqhome(1);
  const std::string h = home != nullptr ? home : "";
  const char am = static_cast<char>(AM);
  // With a home of /kq the record has three fields: F, /kq/&KEYSTORE& and /kq/D_&KEYSTORE&, the
  // last being the dictionary path.
  const std::string rec = std::string("F") + am + h + "/" + kKeystoreName + am + h + "/D_" + kKeystoreName;
  if (DBwrite(&VOC, view_of(kKeystoreName), view_of(rec), 0, &status) != 0)
    enclog(kKeyLogLevel, "open_keystore: error write %s to VOC\n", kKeystoreName);
}

} // namespace

// Can be called before every use: once the store is open it returns 0 at once. A failed VOC write
// is only logged, since the store itself is usable by then.
int open_keystore() {
  if (g_keystore) return 0;
  int status = 0;
  HomeFile file = open_home_file(kKeystoreName, &status);
  if (!file) {
    enclog(kKeyLogLevel, "open_keystore: error open keystore, %d\n", status);
    return ENC_E_NOSTORE;
  }
  const fdesc *fd = file.get();
  // The file goes into g_keystore only after this test, so a file without the system encryption
  // flag is never used as the store.
  if (!fd->fd_encsys) {
    enclog(kKeyLogLevel, "open_keystore: file is not system keystore\n");
    return ENC_E_STORECORRUPT;
  }
  g_keystore = std::move(file);
  point_voc_at_keystore();
  return 0;
}

// Null until open_keystore has succeeded. The pointer stays owned by g_keystore, so callers must
// not close it or keep it past ENC_close_keystore.
fdesc *keystore_file() {
  return g_keystore.get();
}

// Takes the update lock by reading the record and throws the contents away, wiped first. A caller
// that gets 0 must release the lock with unlock_key_record, even when no such record exists.
int lock_key_record(const std::string &id) {
  if (open_keystore() != 0) return ENC_E_LOCK;
  int status = 0;
  STR r{0, nullptr};
  {
    SystemKeyActive active;
    SwitchOn full(ENC_allow_full_rec);
    SwitchOn tagless(ignore_tag);
    r = DBReadLock(g_keystore.get(), view_of(id), &status, LK_READU | LK_READ, 0);
  }
  wipe(r.data, static_cast<std::size_t>(r.length > 0 ? r.length : 0));
  KQfree(r.data);
  // Found or not, the lock is held; anything else is a refusal.
  return status == 0 || status == 1 ? 0 : ENC_E_LOCK;
}

void unlock_key_record(const std::string &id) {
  if (g_keystore) DBrelease(g_keystore.get(), view_of(id));
}


// Fills *out only on success; on any error the caller's record is untouched.
int read_key_record(const std::string &kid, KeyRec *out) {
  int rc = open_keystore();
  if (rc != 0) return rc;
  int status = 0;
  STR r{0, nullptr};
  {
    SystemKeyActive active;
    SwitchOn full(ENC_allow_full_rec);
    r = DBread(g_keystore.get(), view_of(kid), &status);
  }
  // Copied out so that the raw buffer can be wiped and freed before the status is looked at,
  // whichever way the read went.
  std::string rec(reinterpret_cast<const char *>(r.data), static_cast<std::size_t>(r.length));
  wipe(r.data, static_cast<std::size_t>(r.length));
  KQfree(r.data);
  if (status != 0) return ENC_E_NOKEY;
  std::vector<std::string> f = split_marks(rec, AM);
  wipe(rec);
  // Pads a short record with empty fields, so the fixed indexes below are valid.
  f.resize(kFields);
  // A record with no stored tag is refused just like one from another machine, unless ignore_tag
  // is on.
  if (!ignore_tag) {
    const char *tag = get_machine_tag_str();
    if (f[9].empty() || tag == nullptr || std::strncmp(f[9].c_str(), tag, f[9].size()) != 0) return ENC_E_MACHINE;
  }
  KeyRec k;
  k.kid = kid;
  k.creator = f[0];
  // Empty or non-numeric text gives 0 here, as it does for time and type.
  k.day = static_cast<int32_t>(std::strtol(f[1].c_str(), nullptr, 10));
  k.time = static_cast<int32_t>(std::strtol(f[2].c_str(), nullptr, 10));
  k.files = f[3];
  k.fields = f[4];
  k.grantees = f[5];
  k.type = static_cast<int32_t>(std::strtol(f[6].c_str(), nullptr, 10));
  k.digest = f[7];
  k.recpass = f[8];
  for (auto &s : f)
    wipe(s);
  *out = k;
  return 0;
}

// The field order must match the indexes in read_key_record. The tag written is that of the
// running machine, not one carried in KeyRec, so saving a record ties it to this machine.
int save_key(const KeyRec &k) {
  const char *tag = get_machine_tag_str();
  std::string rec = k.creator;
  const char am = static_cast<char>(AM);
  rec += am + std::to_string(k.day) + am + std::to_string(k.time);
  for (const std::string *s : {&k.files, &k.fields, &k.grantees})
    rec += am + *s;
  rec += am + std::to_string(k.type);
  rec += am + k.digest + am + k.recpass + am + (tag != nullptr ? tag : "");
  int rc = open_keystore();
  if (rc == 0) {
    int status = 0;
    SystemKeyActive active;
    SwitchOn allow(ENC_allow_write);
    if (DBwrite(g_keystore.get(), view_of(k.kid), view_of(rec), 0, &status) != 0) rc = ENC_E_STOREWRITE;
  }
  // The text holds the digest and recoverable password, so it is wiped whether or not the write
  // worked.
  wipe(rec);
  if (rc == 0)
    enclog(kKeyLogLevel, "key saved: kid=%s,creator=%s,files=%s,fields=%s,grantees=%s\n", k.kid.c_str(),
           k.creator.c_str(), k.files.c_str(), k.fields.c_str(), k.grantees.c_str());
  else
    enclog(kKeyLogLevel, "save_key: key %s not saved: %s\n", k.kid.c_str(), ENC_get_err_text(static_cast<uint32_t>(rc)));
  return rc;
}

// The creator passes in every mode. Mode 1 admits nobody else, mode 2 adds administrators, and any
// other value goes through the grantee list instead.
int check_key_access(int mode, const KeyRec &k) {
  const std::string &user = session_user();
  if (!user.empty() && strcasecmp(user.c_str(), k.creator.c_str()) == 0) return 0;
  if (mode == 1) return ENC_E_CREATOR;
  if (mode == 2) {
    if (velmora::is_administrator()) return 0;
    return ENC_E_CREATORADMIN;
  }
  // The first matching entry grants access. For a list of bob, *dev and PUBLIC, user BOB matches
  // at the first entry, a member of dev at the second, and everyone else at the third. PUBLIC must
  // be in capitals, while user names ignore case.
  for (std::string g : split_marks(k.grantees, VM)) {
    if (g.empty()) continue;
    if (g == "PUBLIC") return 0;
    if (g.size() == user.size() && strcasecmp(g.c_str(), user.c_str()) == 0) return 0;
    if (g[0] == '*') {
      if (kqu_in_group(g.c_str() + 1, user.c_str(), 0)) return 0;
      enclog(kKeyLogLevel, "is_member_of: %s is not member of group %s, %d\n", user.c_str(), g.c_str() + 1, 0);
      continue;
    }
    // Names with a backslash, such as DOM\ann, are left to kqu_is_caller to match against the
    // caller.
    if (g.find('\\') != std::string::npos && g.size() <= 255 && kqu_is_caller(g.c_str())) return 0;
  }
  return ENC_E_NOACCESS;
}

int check_key_password(const KeyRec &k, const char *password) {
  std::string pass = password != nullptr ? password : "";
  // A password handed down by the parent process comes wrapped.
  if (pass.compare(0, kHandOffMarkerLen, kHandOffMarker) == 0) pass = proc_encrypted_pass(pass, kUnwrap);
  // Wipes the password on every return path. It is declared after pass, so it runs while that
  // string still exists.
  struct WipePass {
    std::string &p;
    ~WipePass() { wipe(p); }
  } wipe_pass{pass};
  // The digest covers key id and password together: K1 with abc digests K1abc, so the same
  // password gives different text under another id. With no password the system's no_pass value
  // stands in. The cut at kMaxText must stay the same as where digests are made, or stored ones
  // stop matching.
  std::string text = (k.kid + (pass.empty() ? system_values().no_pass : pass)).substr(0, kMaxText);
  std::string d;
  const bool ok = digest_text(reinterpret_cast<const unsigned char *>(text.data()), text.size(), &d);
  wipe(text);
  if (!ok) return ENC_E_DIGEST;
  if (d == k.digest) return 0;
  // load_key depends on this distinction: only ENC_E_NEEDPASS can be waived there, a wrong
  // password cannot.
  return pass.empty() ? ENC_E_NEEDPASS : ENC_E_BADPASS;
}

int load_key(int type, const std::string &kid, const char *password, KeyRec *out, int mode) {
  KeyRec k;
  int rc = read_key_record(kid, &k);
  const char *pass = password != nullptr ? password : "";
  // Type 0 accepts any record. Asking for 1 and finding another type reports "not a key"; any
  // other mismatch reports "not a wallet".
  if (rc == 0 && type != 0 && k.type != type) rc = type == 1 ? ENC_E_NOTKEY : ENC_E_NOTWALLET;
  if (rc == 0 && system_values().access != pass) {
    rc = check_key_access(mode, k);
    if (rc == 0) rc = check_key_password(k, pass);
    // A key that is already active with state 1 needs no password again, but the access check has
    // still been passed first.
    if (rc == ENC_E_NEEDPASS) {
      const ActvKey *e = find_key_entry(kid, nullptr);
      if (e != nullptr && e->state == 1) rc = 0;
    }
  }
  // The failure message for the system's own key leaves out its id.
  const bool system = kid == system_values().key_name;
  if (rc != 0) {
    if (system)
      enclog(kKeyLogLevel, "load_key internal key: %s\n", ENC_get_err_text(static_cast<uint32_t>(rc)));
    else
      enclog(kKeyLogLevel, "load_key %s: %s\n", kid.c_str(), ENC_get_err_text(static_cast<uint32_t>(rc)));
    return rc;
  }
  enclog(kKeyLogLevel, "key loaded: kid=%s,creator=%s,files=%s,fields=%s,grantees=%s,type=%d\n", k.kid.c_str(),
         k.creator.c_str(), k.files.c_str(), k.fields.c_str(), k.grantees.c_str(), k.type);
  *out = k;
  return 0;
}

} // namespace velmora::enc

// The next open_keystore opens the file afresh; pointers obtained earlier from keystore_file are
// no longer valid.
extern "C" KQ_EXPORT int ENC_close_keystore(void) {
  velmora::enc::g_keystore.reset();
  return 0;
}
