/*
 * The SQL information of an open table, privileges and the session's SQL
 * identity.
 *
 * When the file layer opens a file whose header holds a table descriptor
 * (SICA, sica.h), DBopen_sqlinfo builds a sqlfinfo record for the opening
 * descriptor: the decoded SICA, the current user's effective privileges,
 * the access mask derived from them, the flag tables of the columns and the
 * constraint sections the row checks use, and the loaded CHECK programs.
 * The descriptor owns the record (fd_sqlinfo, or fd_sqlview for a view's
 * SICA) until DBclose gives it to DBfree_sqlinfo. It is never rebuilt while
 * the descriptor is open: privileges are those of the authorization id
 * current at open.
 *
 * The authorization id is the session's SQL user: a user id kept in the
 * per-process segment, saved by every error layer when it is set up and
 * put back when it ends, so a change made inside a layer lasts as long as
 * the layer.
 *
 * Contract shared by the routines here:
 *   - Records handed out are new blocks the caller frees with the named
 *     free routine (DBfree_kqsica, DBfree_sqlinfo); texts with KQfree.
 *   - Users are operating-system user ids; names are looked up in the
 *     user database. The administrator is user id 0.
 *   - Catalog files are read without record locks; a file that cannot be
 *     opened or read counts as holding nothing.
 */
#ifndef VELMORA_SQLINFO_H
#define VELMORA_SQLINFO_H

#include <stdint.h>

#include "velmora/export.h"
#include "velmora/fdesc.h"
#include "velmora/sica.h"
#include "velmora/vdesc.h"

/* Privilege bits of an effective privilege record; bits 6 to 11 are the
 * grant options of the same six, in the same order. */
#define SQLP_SELECT 0x01u
#define SQLP_INSERT 0x02u
#define SQLP_DELETE 0x04u
#define SQLP_UPDATE 0x08u
#define SQLP_ALTER 0x10u
#define SQLP_REFERENCES 0x20u
#define SQLP_ALL 0xFFFu

/* Column lists of a privilege record, by index into sicaperm.lists. */
#define SQLP_LIST_UPDATE 0
#define SQLP_LIST_REFERENCES 1
#define SQLP_LIST_GRANT_UPDATE 2
#define SQLP_LIST_GRANT_REFERENCES 3

/* Access mask bits. */
#define SQLA_WRITE 0x01u   /* records may be written (INSERT and UPDATE) */
#define SQLA_READ 0x02u    /* records may be read */
#define SQLA_DELETE 0x04u  /* records may be deleted */
#define SQLA_INSERT 0x08u  /* rows may be inserted */
#define SQLA_UPDATE 0x10u  /* rows may be updated */
#define SQLA_COLUMNS 0x20u /* UPDATE is granted for listed columns only */
#define SQLA_FULL 0x1Fu    /* the owner's and an administrator's mask */

/* Column and key-part flag words. */
#define SQLC_SINGLE 0x01u    /* not multivalued */
#define SQLC_NOTNULL 0x02u
#define SQLC_NOTEMPTY 0x04u
#define SQLC_UNIQUE 0x08u
#define SQLC_ROWUNIQUE 0x10u
#define SQLC_NOTCHAR 0x100u /* neither a character nor a bit type */

/* The owner id of a view's SICA. */
#define SICA_OWNER_VIEW (-99)

/* The administrator's user id. */
#define SQL_ADMIN_ID 0

/* The flags of DBopen_sqlinfo (the file layer's open flags masked). */
#define SQLI_ANYWAY 2 /* a nonzero flag word silences warning 36010 */
#define SQLI_KEEP 8   /* keep the record of a user without privileges */

KQ_EXTERN_C_BEGIN

/* A secondary index the query optimizer may use (filled by the query
 * engine). */
typedef struct sqlfinfo_index {
  fdesc *ix_fd;
  struct sqlfinfo_index *ix_next;
} sqlfinfo_index;

/* The key columns of one association: cols[0] is the count n, cols[1..n]
 * the field positions; the name is an owned copy, not terminated. */
typedef struct sqlfinfo_assockey {
  uint16_t *ak_cols;
  int32_t ak_namelen;
  char *ak_name;
  struct sqlfinfo_assockey *ak_next;
} sqlfinfo_assockey;

typedef struct sqlfinfo {
  SICA *si_sica;         /* the decoded SICA (owned) */
  int32_t si_sicasize;   /* its length as read */
  int32_t si_dba;        /* 1: the user is a database administrator */
  uint32_t si_access;    /* SQLA_* */
  int32_t si_nocheck;    /* nonzero: the row checks let every row pass */
  sicaperm *si_privs;    /* the effective privileges (owned) */
  int32_t si_ncols;      /* data column flag words */
  uint32_t *si_colflags; /* by field position - 1 (owned) */
  int32_t si_nkeys;      /* key-part flag words */
  uint32_t *si_keyflags; /* by key-part number - 1 (owned) */
  int32_t si_ncheck;     /* CHECK constraint entries */
  const unsigned char *si_checks; /* the first, inside the SICA */
  void **si_checkprogs;  /* one loaded program per entry, or null (owned) */
  int32_t si_nunique;
  const unsigned char *si_uniques; /* inside the SICA */
  int32_t si_nrefer;
  const unsigned char *si_refers; /* inside the SICA */
  sqlfinfo_index *si_indexes;     /* owned */
  sqlfinfo_assockey *si_assockeys; /* owned, in reverse entry order */
  struct ri_table *si_related;     /* tables of the referential entries, opened on first need (owned) */
  struct row_check_cache *si_checkcache; /* the row checks' parsed entries, made on first need (owned) */
} sqlfinfo;

/* SQL information at open. For the descriptor being opened (its path set):
 * 0 with *info a new record, or -1 with *info null (no SICA, a SICA that
 * cannot be read, decoded or checked, or no privilege without SQLI_KEEP).
 * *special becomes 1 for a view's SICA (the record then goes into the
 * descriptor's second slot). */
KQ_EXPORT int DBopen_sqlinfo(fdesc *fd, int flags, int *special, sqlfinfo **info);
KQ_EXPORT void DBbuild_sqlinfo_tables(sqlfinfo *info);
/* Switches the row checks off for the descriptor (when it has a record in
 * its table slot). */
KQ_EXPORT void DBset_nocheck(fdesc *fd);
KQ_EXPORT void DBfree_sqlinfo(sqlfinfo *info);
/* Gives back the usable-index list kept in the information (left empty). */
KQ_EXPORT void DBfree_sqlinfo_indexes(sqlfinfo *info);

/* The current user's effective privileges on the table: PUBLIC's entry
 * merged with the user's own, the owner word set when the user owns the
 * table. Null without a SICA; the pointer value -1 when the SICA's checksum
 * is wrong. */
KQ_EXPORT sicaperm *DBeffective_privs(const SICA *rec);
/* 1 when the user's record in the open user catalog begins with "YES". */
KQ_EXPORT int DBis_dba(fdesc *users, int32_t user);
/* 3 administrator, 2 second-level user, 1 registered user, 0 not
 * registered (or the user catalog cannot be read). */
KQ_EXPORT int check_user(const char *name);

KQ_EXPORT int32_t DBget_auth_id(void);
/* A new copy of the current authorization id's user name, or null. */
KQ_EXPORT char *DBget_auth_name(void);
/* Makes the named user the authorization id: 1, or 0 with nothing changed
 * when the name is unknown or the change is not allowed (only the
 * administrator may take on another user's name). */
KQ_EXPORT int DBset_auth_id(const char *name);
/* Makes the value the SQL null; the caller releases it first. */
KQ_EXPORT void DBset_sqlnull(vdesc *v);

/* Opens the file at path (owned by the descriptor once open, freed on
 * failure) for the current user under the access-control list `access` of
 * "KQ.ACCESS": 1 open and admitted; 0 otherwise, the file closed. */
KQ_EXPORT int DBopen_acl(fdesc *fd, char *path, int *status, int flags, const char *access);

KQ_EXTERN_C_END

#endif
