/*
 * Field-level data encryption: the switch of the feature, the descriptors a
 * file carries, encryption and decryption of records and of single values,
 * the master key and the key store.
 *
 * A file's encryption descriptors form a chain at fd_encdesc; each names
 * the field it covers (-1: the whole record, then it is the only node).
 * The chain's nodes come from KQmalloc and are freed with KQfree.
 *
 * Every routine that answers with an error code gives 0 for success or
 * one of the codes whose texts ENC_get_err_text returns (ENC_E_...).
 * Results of ENC_enc and ENC_dec point into the process's work buffers and
 * stay valid until the next call: callers copy them.
 */
#ifndef VELMORA_ENCRYPTION_H
#define VELMORA_ENCRYPTION_H

#include <stdint.h>

#include "velmora/export.h"
#include "velmora/kqstr.h"

struct fdesc;

KQ_EXTERN_C_BEGIN

#define ENC_NAME_MAX 254 /* characters of a descriptor's names */

typedef struct EncDesc {
  int32_t ed_field;                  /* field covered; -1 the whole record */
  int32_t ed_mark;                   /* work flag of the key-reference update */
  char ed_alg[ENC_NAME_MAX + 1];     /* cipher name, "aes256" by default */
  char ed_keyid[ENC_NAME_MAX + 1];   /* key id in the key store */
  char ed_passwd[ENC_NAME_MAX + 1];  /* password given while adding; never saved */
  char ed_fldname[ENC_NAME_MAX + 1]; /* dictionary name; empty for the whole record */
  struct EncDesc *ed_next;
} EncDesc;

/* Error codes. */
enum {
  ENC_E_OK = 0,
  ENC_E_NOKEY = 1,
  ENC_E_BADPASS = 2,
  ENC_E_NOSTORE = 3,
  ENC_E_NOACCESS = 4,
  ENC_E_NOMEM = 5,
  ENC_E_DIGEST = 6,
  ENC_E_CIPHER = 7,
  ENC_E_NEEDPASS = 8,
  ENC_E_NOUSER = 9,
  ENC_E_NOTACTIVE = 10,
  ENC_E_EXISTS = 11,
  ENC_E_STOREWRITE = 12,
  ENC_E_INUSE = 13,
  ENC_E_NOTREF = 14,
  ENC_E_REFCORRUPT = 15,
  ENC_E_NOCIPHER = 17,
  ENC_E_NODELETE = 18,
  ENC_E_NOTENC = 19,
  ENC_E_IDLONG = 20,
  ENC_E_STORECORRUPT = 21,
  ENC_E_ACTIVATED = 22,
  ENC_E_DEACTIVATED = 23,
  ENC_E_NOTGRANTEE = 24,
  ENC_E_BADGRANTEE = 25,
  ENC_E_MACHINE = 26,
  ENC_E_CREATOR = 27,
  ENC_E_CREATORADMIN = 28,
  ENC_E_NOTKEY = 29,
  ENC_E_NOTWALLET = 30,
  ENC_E_LOCK = 31,
  ENC_E_NOMEK = 32,
  ENC_E_INIT = 33,
  ENC_E_UNKNOWN = 34
};

/* The switch of the encryption feature: while 0 nothing is encrypted or
 * decrypted. */
KQ_EXPORT extern int U_encryption_on;
/* Switches of the record routines (see the README of security/encryption). */
KQ_EXPORT extern int ENC_fatal_write;
KQ_EXPORT extern int ENC_fatal_read;
KQ_EXPORT extern int ENC_read_field;
KQ_EXPORT extern int ENC_allow_full_rec;
KQ_EXPORT extern int ignore_tag;

/* The text of an error code (34's for any code above 34). */
KQ_EXPORT const char *ENC_get_err_text(uint32_t code);

/* Master key. */
KQ_EXPORT int assign_kqmek(const unsigned char *block, int length);
KQ_EXPORT int get_kqmek(unsigned char *out, int *length);
KQ_EXPORT int is_mek_installed(void);
KQ_EXPORT const char *get_machine_tag_str(void);
/* 0 when the given key (or "@file", or "SYSTEM") is the installed one; -1
 * after a message. */
KQ_EXPORT int verify_master_key(const char *given);

/* Descriptors. */
/* Loads the file's encryption descriptors into fd_encdesc; -1 when they
 * cannot be loaded. */
KQ_EXPORT int U_load_encdesc(struct fdesc *fd);
KQ_EXPORT int U_save_encdesc(struct fdesc *fd);
KQ_EXPORT int U_delete_encinfo(uint32_t id);
KQ_EXPORT int update_file_header(struct fdesc *fd);
KQ_EXPORT STR get_encstr(struct fdesc *fd);
KQ_EXPORT int parse_encstr(struct fdesc *fd, const char *text);
KQ_EXPORT int massage_encinfo(struct fdesc *encinfo, STR *body, int encode);
/* Frees the file's chain. */
KQ_EXPORT void ENC_free_encdesc(struct fdesc *fd);

/* Records and values. */
/* Decrypts the record in place (replacing the string); 0, or negative. */
KQ_EXPORT int U_dec_rec(struct fdesc *fd, STR *record, int flag);
/* 1 when the field (0, -1 the whole record) is encrypted in the file. */
KQ_EXPORT int is_field_encrypted(struct fdesc *fd, int field);
/* How the file is encrypted: 0 not, 1 whole records, 2 by field. */
KQ_EXPORT int get_enctype(struct fdesc *fd);
KQ_EXPORT int ENC_enc(const unsigned char *data, int length, STR *out, const char *alg, const char *keyid,
                      const char *password, int whole);
KQ_EXPORT int ENC_dec(int length, const unsigned char *data, STR *out, const char *alg, const char *keyid,
                      const char *password, int whole);

/* Key store. */
KQ_EXPORT int ENC_close_keystore(void);

/* Key and wallet operations (codes as above). A key id or a password has at
 * most 128 characters and no quote. */
KQ_EXPORT int ENC_create_key(const char *kid, const char *password);
KQ_EXPORT int ENC_delete_key(const char *kid, const char *password, int force);
KQ_EXPORT int ENC_activate_key(const char *kid, const char *password);
KQ_EXPORT int ENC_deactivate_key(const char *kid, const char *password);
/* Activates the key; *wrapped receives (KQmalloc) the password wrapped for
 * a child process of this one, or null. */
KQ_EXPORT int ENC_activate_key_hash(const char *kid, const char *password, char **wrapped);
KQ_EXPORT int ENC_activate_sys_key(int flag);
/* The password of a key, for its creator or the administrator only; *out
 * (KQmalloc) empty for a key without one. */
KQ_EXPORT int ENC_recover_key_pass(const char *kid, STR *out);
KQ_EXPORT int ENC_create_wallet(const char *wid, const char *password);
KQ_EXPORT int ENC_delete_wallet(const char *wid, const char *password, int force);
KQ_EXPORT int ENC_wallet_add_key(const char *wid, const char *wpass, const char *kid, const char *kpass);
KQ_EXPORT int ENC_wallet_remove_key(const char *wid, const char *wpass, const char *kid, const char *kpass,
                                    int force);
/* grantees: names separated by commas ("PUBLIC", a user, "*group"). */
KQ_EXPORT int ENC_grant_key_access(const char *kid, const char *password, const char *grantees);
KQ_EXPORT int ENC_revoke_key_access(const char *kid, const char *password, const char *grantees);
/* Records that the file uses the key for the fields (subvalue marks
 * between, or "ALL"); empty fields drop the file. */
KQ_EXPORT int ENC_set_key_reference(const char *kid, const char *password, const char *path, const char *fields);
/* For each key of chain b, the fields of chain a that use it. */
KQ_EXPORT void U_update_key_ref(EncDesc *a, EncDesc *b, const char *path);

/* The audit trail. */
KQ_EXPORT void ENC_allow_audit(int on);
KQ_EXPORT void ENC_write_audit(int op, int status, const char *key, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
/* The next line (KQmalloc, *out), its length; 0 and *out null at the end
 * (the next call starts again); -1 with *status set for a damaged line. */
KQ_EXPORT int ENC_read_audit(char **out, int *status);
KQ_EXPORT int ENC_set_audit(const char *path);

/* Descriptor editing. request: "field,algorithm,key[,password]" (field
 * "WHOLERECORD" the whole record; "GENKEYSTORE" for the key store);
 * removal: "field,key[,password]". names collects the field names; *out
 * the nodes added or removed; *msgno the message printed. */
KQ_EXPORT int add_encinfo(struct fdesc *fd, struct fdesc *dict, const char *request, char *names, EncDesc **out,
                          int *msgno);
KQ_EXPORT int del_encinfo(struct fdesc *fd, struct fdesc *dict, const char *request, char *names, EncDesc **out,
                          int *msgno);
#define ENC_NAMES_MAX 1024 /* bytes of the names buffer */
KQ_EXPORT void ENC_free_chain(EncDesc *chain);
KQ_EXPORT int openhash(struct fdesc *fd, const char *name, int dict);
KQ_EXPORT int list_enc_fields(struct fdesc *fd);

/* Decryption switches of this session. fields: names separated by commas,
 * "ALL" or null for every encrypted field. quiet: no message, STATUS()
 * takes a code. */
KQ_EXPORT int disable_dec_field(const char *file, const char *fields, int quiet);
KQ_EXPORT int enable_dec_field(const char *file, const char *fields, int quiet);
/* The list as text ("id,field,...;id,..."; KQmalloc), or null. */
KQ_EXPORT char *get_disable_list(void);
KQ_EXPORT int set_disable_list(const char *text, int32_t file_id);

/* Moving keys and descriptors between machines. */
KQ_EXPORT int q7enc_key_export(STR master_key, STR pass_phrase, STR file);
KQ_EXPORT int q7enc_key_import(STR master_key, STR pass_phrase, STR file);
KQ_EXPORT int q7enc_add_chpath(char *change);
KQ_EXPORT int q7enc_add_chown(char *change);
/* Asks the prompt (up to its last colon) on standard error; reply holds
 * 256 bytes. */
KQ_EXPORT int q7enc_get_input(const char *prompt, char *reply);
KQ_EXPORT int retag_keystore(void);
KQ_EXPORT int retag_encinfo(void);

KQ_EXTERN_C_END

#endif
