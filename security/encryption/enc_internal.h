// Pieces shared by the encryption routines: the system key's values, the
// key objects and the session key list, the encryption log, wiping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "velmora/encryption.h"

namespace velmora::enc {

constexpr int kMekBlock = 256;   // bytes of a scrambled master-key block
constexpr int kMekMax = 64;      // longest master key
constexpr int kSaltLen = 8;      // bytes of the digest salt
constexpr int kDigestChars = 28; // characters of a digest text
constexpr int kCounterChars = 6; // counter characters of a stored value
constexpr int kFieldHead = 33;   // digest characters and counter characters
constexpr int kMaxText = 255;    // longest key id plus password text
constexpr const char *kDefaultAlg = "aes256";

// The system key's values, the same in every process of an installation.
struct SystemValues {
  std::string key_name;  // key id of the system key
  std::string alias;     // public alias naming the system key
  std::string alg;       // the system algorithm
  unsigned char salt[kSaltLen];
  std::string no_pass;   // stands in for the password of a key without one
  std::string access;    // 32-byte internal access value
};
const SystemValues &system_values();

// Wipes memory the compiler may not drop.
void wipe(void *p, std::size_t n);
void wipe(std::string &s);

// One line of the encryption log.
void enclog(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Base64 of SHA-1 over the salt and the text: 28 characters; false on failure.
bool digest_text(const unsigned char *text, std::size_t length, std::string *out);
// The same into a buffer of kDigestChars + 1 characters (terminated), with
// nothing allocated: the form the record routines use per value.
bool digest_chars(const unsigned char *text, std::size_t length, char *out);

// A switch set to 1 while the guard lives.
struct SwitchOn {
  int &flag;
  int saved;
  explicit SwitchOn(int &f) : flag(f), saved(f) { flag = 1; }
  ~SwitchOn() { flag = saved; }
  SwitchOn(const SwitchOn &) = delete;
  SwitchOn &operator=(const SwitchOn &) = delete;
};

// A counted view of a string's bytes (not owned).
STR view_of(const std::string &s);
// The parts of a text between marks (one part for a text without any).
std::vector<std::string> split_marks(const std::string &s, unsigned char mark);

// A file of the home directory, opened for the session and closed by its
// owner's destruction.
struct FdescFree {
  void operator()(struct fdesc *fd) const;
};
using HomeFile = std::unique_ptr<struct fdesc, FdescFree>;
// Opens home directory + "/" + name: the open file, or null with the
// open's status.
HomeFile open_home_file(const char *name, int *status);

// ---- Master key ---------------------------------------------------------
void chain_scramble(unsigned char *block, int n);
void chain_unscramble(unsigned char *block, int n);
void shuffle_block(unsigned char *block, int n);
void unshuffle_block(unsigned char *block, int n);
void scatter_into_noise(unsigned char *block, const unsigned char *secret, int n);
void gather_from_noise(const unsigned char *block, unsigned char *secret, int n);
// Builds the scrambled block of a key (the writer side of get_kqmek).
void scramble_key(const unsigned char *key, int n, unsigned char *block);
// Key text of printable characters from the library's generator.
int gen_random_key(unsigned char *buf, int *length);
void gen_random_fill(unsigned char *buf);
// The first line of a key file (at most 511 bytes, its newline dropped);
// -1 after a message on standard error.
int read_key_file(const char *path, std::string *key);
// Forgets the cached answers (tests that change the installation).
void forget_master_key_state();
// Replaces the machine tag this process uses (empty: computed again), as a
// change of the machine's identity does.
void use_machine_tag(const std::string &tag);
// The descriptor file, opened once for the process; 0 or -1.
int open_encinfo();
struct fdesc *encinfo_file();

// ---- Key objects --------------------------------------------------------
struct KeyRec {
  std::string kid, creator;
  int32_t day = 0, time = 0;
  std::string files, fields, grantees;
  int32_t type = 1;
  std::string digest, recpass;
  KeyRec() = default;
  KeyRec(const KeyRec &) = default;
  KeyRec &operator=(const KeyRec &) = default;
  ~KeyRec() {
    wipe(digest);
    wipe(recpass);
  }
};

// A cipher context keyed once with a key's bytes; each value then only
// sets its IV. Freeing it wipes the key schedule.
struct CipherCtxFree {
  void operator()(void *ctx) const;
};
using KeyedCipher = std::unique_ptr<void, CipherCtxFree>;

struct PKey {
  std::string alg;
  std::string key; // key bytes (no zero byte)
  std::string iv;  // base IV bytes (no zero byte)
  uint32_t counter = 0;
  uint32_t zero = 0;
  const void *cipher = nullptr; // the library's cipher of alg
  int owner = 0;                // process whose random start the counter has
  KeyedCipher encrypt_ctx;      // keyed on first use by ENC_enc
  KeyedCipher decrypt_ctx;      // keyed on first use by ENC_dec
  PKey() = default;
  PKey(const PKey &) = delete;
  PKey &operator=(const PKey &) = delete;
  ~PKey() {
    wipe(key);
    wipe(iv);
  }
};

struct ActvKey {
  int32_t state = 0; // 1 usable without a password, 0 each use checks it
  KeyRec rec;
  PKey *pkey = nullptr; // owned
  ActvKey *next = nullptr;
};

// The session key list (null until init_actv_key_list succeeds).
extern ActvKey *actv_keys;
int init_actv_key_list();
int new_key(const std::string &kid, const std::string &password, KeyRec *out, int type);
int new_pkey(const KeyRec &rec, const std::string &alg, PKey **out);
ActvKey *add_key_entry(const KeyRec &rec, PKey *pkey, int state);
ActvKey *find_key_entry(const std::string &kid, const char *alg);
void drop_key_entries(const std::string &kid);
int get_key(const std::string &kid, const char *password, const std::string &alg, PKey **out);
void clear_last_key();
bool is_encrypted_value(const unsigned char *data, int length);
// The system key's entry in the usable state while it lives.
class SystemKeyActive {
public:
  SystemKeyActive();
  ~SystemKeyActive();
  SystemKeyActive(const SystemKeyActive &) = delete;
  SystemKeyActive &operator=(const SystemKeyActive &) = delete;

private:
  int was_ = -1;
};

// ---- Key store ----------------------------------------------------------
int load_key(int type, const std::string &kid, const char *password, KeyRec *out, int mode);
int save_key(const KeyRec &rec);
int read_key_record(const std::string &kid, KeyRec *out);
int check_key_access(int mode, const KeyRec &rec);
int check_key_password(const KeyRec &rec, const char *password);
const std::string &session_user();
int open_keystore();
struct fdesc *keystore_file();
// An update lock on a key store record (also one that does not exist);
// 0, or code 31 when it cannot be had.
int lock_key_record(const std::string &id);
void unlock_key_record(const std::string &id);
// The lock on a key store record, held while the guard lives when granted.
class KeyRecordLock {
public:
  explicit KeyRecordLock(const std::string &id) : id_(id), rc_(lock_key_record(id)) {}
  ~KeyRecordLock() {
    if (rc_ == 0) unlock_key_record(id_);
  }
  KeyRecordLock(const KeyRecordLock &) = delete;
  KeyRecordLock &operator=(const KeyRecordLock &) = delete;
  int code() const { return rc_; }

private:
  std::string id_;
  int rc_;
};

// ---- Key operations -----------------------------------------------------
// The session key list made on first use; 0 or its code.
int ensure_key_list();
// Activates (flag 1) or deactivates (0) a key or a wallet for the session.
// With out, the password wrapped for a child process is handed back.
int activate_key(const std::string &kid, const char *password, int flag, int system, std::string *out);
// A password wrapped for a child process (mode 5) or unwrapped in the child
// (mode 6); empty on any failure.
std::string proc_encrypted_pass(const std::string &password, int mode);
constexpr int kWrap = 5, kUnwrap = 6;
// The hand-off marker that opens a wrapped password.
constexpr const char *kHandOffMarker = "&HOFF&";
constexpr std::size_t kHandOffMarkerLen = 6;
int get_activated_key(const std::string &kid, const std::string &alg, PKey **out);
// The password kept in the key record's field 9 (empty for a key without
// one); 0 or a code.
int recover_password(const KeyRec &rec, std::string *out);
// The case-insensitive position of a value in a value-mark list; -1.
int locate_value_of(const std::string &list, const std::string &value);

// ---- Audit trail --------------------------------------------------------
enum AuditOperation {
  AUDIT_CREATE = 0, AUDIT_DELETE, AUDIT_GRANT, AUDIT_REVOKE, AUDIT_ACTIVATE, AUDIT_DEACTIVATE, AUDIT_ENABLE,
  AUDIT_DISABLE, AUDIT_ENCRYPT, AUDIT_DECRYPT, AUDIT_RECOVER, AUDIT_REMOVE_STORE, AUDIT_HEADER, AUDIT_RETAG,
  AUDIT_CREATE_WALLET, AUDIT_DELETE_WALLET, AUDIT_WALLET_ADD, AUDIT_WALLET_REMOVE, AUDIT_PROCESS_STORE
};
void write_audit(int op, int status, const char *key, const char *format, ...) __attribute__((format(printf, 4, 5)));
int audit_allowed();
// The audit switch set to a value while the guard lives.
struct AuditSwitch {
  int saved;
  explicit AuditSwitch(int on) : saved(audit_allowed()) { ENC_allow_audit(on); }
  ~AuditSwitch() { ENC_allow_audit(saved); }
  AuditSwitch(const AuditSwitch &) = delete;
  AuditSwitch &operator=(const AuditSwitch &) = delete;
};
void read_enclog_conf();

// ---- Decryption switches ------------------------------------------------
// One file whose decryption is switched off for some fields.
struct DisableEnt {
  int32_t file_id = 0;
  std::string path;            // a remote file's path (file id -1)
  std::vector<int32_t> fields; // newest first; -1 means every field
};
// The session's list (files in the order they were first switched).
std::vector<DisableEnt> &disable_entries();
DisableEnt *find_disable_entry(const struct fdesc *fd);
bool disable_entry_holds(const DisableEnt &e, int field);
// Drops the entries that no longer hold a field.
void prune_disable_entries();
// A dictionary item's field number; these for none and an I-descriptor.
constexpr int kNotInDict = -2, kIDescriptor = -1;
int get_dict_field_no(struct fdesc *dict, const std::string &name);
// 1 when decryption of the field (-1: the whole record) of the open file is
// switched off in this session.
bool decryption_disabled(const struct fdesc *fd, int field);

} // namespace velmora::enc
