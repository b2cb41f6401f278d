/*
 * Account change and login: moving the session to another account (LOGTO)
 * or directory (CHDIR) with change_cwd, which first makes every path the
 * session still holds absolute against the old directory; the account's
 * login sentence (RunLOGIN); the SQL schema name of the open VOC.
 *
 * A path is absolute when it begins with "/" (or two slashes or
 * backslashes in any mix), or has the remote form host!path whose part
 * after "!" is absolute or begins with a drive ("X:").
 */
#ifndef VELMORA_ACCOUNT_H
#define VELMORA_ACCOUNT_H

#include "velmora/export.h"
#include "velmora/vdesc.h"

KQ_EXTERN_C_BEGIN

/* 1 for LOGTO (the next word names an account), 0 for CHDIR (the next
 * word is a directory). 0 on success, -1 after a warning. */
KQ_EXPORT int change_cwd(int by_account);
/* Runs the login sentence of the current account; after_logto 1 when
 * called after LOGTO. */
KQ_EXPORT void RunLOGIN(int after_logto);
/* The schema name recorded in the open VOC's header (a KQmalloc'd text the
 * caller frees), or null when there is none. */
KQ_EXPORT char *voc_schema_name(void);
/* path itself when absolute, else a new KQmalloc'd prefix + "/" + path
 * (the input path is then freed). */
KQ_EXPORT char *make_absolute_path(const char *prefix, char *path);
/* Makes the paths inside one value absolute (files, select lists,
 * matrices element by element). */
KQ_EXPORT void absolutise_value_paths(vdesc *value, const char *prefix);
/* The DIVERT.OUT path state: a relative path (allocated with Pmalloc) is
 * replaced by a Pmalloc'd copy with prefix and "/" in front. */
KQ_EXPORT void absolutise_divert_path(char **path, const char *prefix);

/* Set by the program setting that suppresses the login sentence: while
 * non-zero RunLOGIN runs nothing. */
KQ_EXPORT extern int KQnologin;

KQ_EXTERN_C_END

#endif
