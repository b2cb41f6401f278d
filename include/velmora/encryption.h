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
  ENC_E_NOTENC = 19,
  ENC_E_STORECORRUPT = 21,
  ENC_E_ACTIVATED = 22,
  ENC_E_DEACTIVATED = 23,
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

KQ_EXTERN_C_END

#endif
