/*
 * Users, logons and impersonation.
 *
 * Login names, user ids and password records of the process's current
 * user; password checks through PAM; and logons that take on the named
 * user's credentials (ids and supplementary groups) for the whole process,
 * undone exactly by kq_revert_to_self or by a logon that fails half-way.
 * The user-id cache is dropped whenever the identity changes.
 */
#ifndef VELMORA_KQUSERS_H
#define VELMORA_KQUSERS_H

#include <stdint.h>

#include "velmora/export.h"

KQ_EXTERN_C_BEGIN

/* A password record in the layout of a UNIX one. */
typedef struct kq_passwd {
  char *pw_name;
  char *pw_passwd; /* always null */
  int32_t pw_uid;
  int32_t pw_gid; /* always -2 */
  char *pw_age;
  char *pw_comment;
  char *pw_gecos;
  char *pw_dir;
  char *pw_shell;
} kq_passwd;

/* Complements every byte of a NUL-terminated text in place (the scrambled
 * wire form of a network password); applying it twice restores the text. */
KQ_EXPORT void Kqnetcrypt(char *text);
/* Logs a server session on (name and password); 0 or a message number. */
KQ_EXPORT int Reinit(const char *name, const char *password);
/* A server process that is no engine session takes on its client's
 * identity for the whole process: with a password, the user named is
 * checked through PAM; with a null password, the user named must be the
 * one whose id the caller proved (proven_uid, from the kernel's record of
 * the client's socket). A process that already runs as that ordinary user
 * keeps its ids. 0, or the message number (the process keeps its own
 * identity then). */
KQ_EXPORT int kq_server_logon(const char *name, const char *password, int proven_uid);

int Verify_Password(const char *name, const char *password, int *uid, int *gid, int check);
int impersonate_user(const char *name, const char *password);
int log_on_user(const char *name, const char *password, int a, int b, int c, int *uid);
int impersonate_LAN_client(int socket_fd);
int log_on_LAN_client(int socket_fd, int *uid);
/* Ends the current logon: the process's original ids and groups come back
 * exactly and the logon token is cleared. 0, or -1 when the kernel refused. */
int kq_revert_to_self(void);
int kq_get_file_owner(const char *path);
char *prompt_input(const char *prompt);

void listu(void);
void statme(void);
void change_password(const char *sentence_user);

KQ_EXTERN_C_END

#ifdef __cplusplus
namespace velmora {
char *getlogin();
char *getfulllogin();
int getuid();
int geteuid();
int getgid();
int getegid();
int getgroups();
void *getgrgid(int gid);
void *getgrnam(const char *name);
kq_passwd *getpwuid(int uid);
kq_passwd *getpwnam(const char *name);
// Drops the cached user id (after any change of identity).
void forget_user_id();
} // namespace velmora
#endif

#endif
