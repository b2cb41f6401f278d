/*
 * kqutil: the product family's utility library (libkqutil.so).
 *
 * Shared segments at fixed addresses below 4 GiB, the access rights of
 * named objects, user and group information, the product's registry
 * values, event-log reporting and a logging callback. The engine and the
 * host programs call nothing else of the library.
 *
 * Segments and named objects are created 0660 for the engine's group (the
 * registry value "KqGroup" of the product key, a group name or number;
 * without it the creator's group), never open to all users.
 */
#ifndef VELMORA_KQUTIL_H
#define VELMORA_KQUTIL_H

#include <stdint.h>

#include "velmora/export.h"

/* Event ids of kqu_event_log. */
#define KQU_EVENT_ERROR 0xE00003ECu
#define KQU_EVENT_WARNING 0xA00003EAu
#define KQU_EVENT_INFORMATION 0x600003E8u

/* The product's registry key. */
#define KQU_PRODUCT_KEY "SOFTWARE\\Orvik\\Velmora\\CurrentVersion"

KQ_EXTERN_C_BEGIN

/* A user record: the name, then the user id and group id in words 3 and 4. */
typedef struct kqu_user {
  char *name;       /* words 0-1 */
  uint32_t reserved; /* word 2 */
  uint32_t uid;     /* word 3 */
  uint32_t gid;     /* word 4 */
  uint32_t pad;     /* word 5 */
  char *home;       /* the user's home folder */
} kqu_user;

/* A security identifier: a user (kind 1) or group (kind 2) id. */
typedef struct kqu_sid {
  uint32_t kind;
  uint32_t id;
} kqu_sid;

/* Segment information: word 0 size, 1 creator's process id, 2 key, 3 the
 * owner to record (input of kqu_shm_set_owner), 4 creator's user id, 5
 * number of attaches, 6 creation time (seconds since the epoch), 7 owner's
 * user id. */
typedef struct kqu_shm_info_rec {
  uint32_t w[8];
} kqu_shm_info_rec;

/* Access rights for named objects: permission bits and group (-1: the
 * creator's group). */
typedef struct kqu_security_attributes {
  uint32_t mode;
  int32_t group;
} kqu_security_attributes;

typedef struct kqu_regkey_s *kqu_regkey;
typedef void (*kqu_logger)(const char *text);

/* 1, 2: users */
KQ_EXPORT void kqu_free_user(kqu_user *user);
KQ_EXPORT kqu_user *kqu_user_by_sid(const char *name, const kqu_sid *sid, int uid);
/* 3, 4, 5, 7, 8, 9: shared segments */
KQ_EXPORT void *kqu_shm_attach(int id, uint32_t address, int access);
KQ_EXPORT int kqu_shm_detach(void *base);
KQ_EXPORT int kqu_shm_remove(int id);
KQ_EXPORT int kqu_shm_get(uint32_t key, uint32_t size, int mode, int *created);
KQ_EXPORT int kqu_shm_info(int id, kqu_shm_info_rec *info);
KQ_EXPORT int kqu_shm_set_owner(int id, kqu_shm_info_rec *info);
/* 11, 12, 13: reports */
KQ_EXPORT void kqu_log_failure(const char *source, int line, const char *text);
KQ_EXPORT void kqu_event_log(const char *source, int line, uint32_t event_id, int data_length, const void *data,
                             const char *format, ...) __attribute__((format(printf, 6, 7)));
KQ_EXPORT void kqu_report_error(const char *source, int line, const char *text);
/* 17, 19: access rights of named objects */
KQ_EXPORT void kqu_free_sa(kqu_security_attributes *sa);
KQ_EXPORT kqu_security_attributes *kqu_sa(void);
/* 20, 21: security identifiers */
KQ_EXPORT int kqu_sid_of_name(const char *name, kqu_sid *sid);
KQ_EXPORT kqu_sid kqu_sid_of_uid(int uid);
/* 25, 28-32, 34, 35: registry values */
KQ_EXPORT int kqu_reg_close(kqu_regkey key);
KQ_EXPORT void kqu_free_string(char *text);
KQ_EXPORT int kqu_reg_get_dword(kqu_regkey key, int flag, const char *name, uint32_t *value);
KQ_EXPORT int kqu_reg_get_string(kqu_regkey key, int flag, const char *name, char **value);
KQ_EXPORT int kqu_reg_open_product(int reserved, int access, int reserved2, kqu_regkey *key);
KQ_EXPORT int kqu_reg_open(const char *path, int access, int reserved, kqu_regkey *key);
KQ_EXPORT int kqu_reg_set_dword(kqu_regkey key, int flag, const char *name, uint32_t value);
KQ_EXPORT int kqu_reg_set_string(kqu_regkey key, int flag, const char *name, const char *value);
/* 33 */
KQ_EXPORT void kqu_identity_changed(void);
/* 36, 37: fixed-address regions (slot 0 main, 1 catalogue, 2 NLS, 3 per-process) */
KQ_EXPORT uint32_t kqu_region(int slot);
KQ_EXPORT int kqu_set_region(int slot, uint32_t address);
/* 39 */
KQ_EXPORT int kqu_in_group(const char *group, const char *user, int flag);
/* 40, 41: administrator's reports (segments; named objects) */
KQ_EXPORT int kqu_report_a(char *buffer, int size, int flag);
KQ_EXPORT int kqu_report_b(char *buffer, int size, int flag);
/* 42, 43 */
KQ_EXPORT void kqu_set_logger(kqu_logger logger);
KQ_EXPORT int kqu_is_caller(const char *name);

KQ_EXTERN_C_END

#endif
