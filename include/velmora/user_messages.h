/*
 * Messages between the users of interactive sessions: each interactive
 * process-group leader has a spool folder under the engine's home; a
 * sender drops a message there and posts the message signal (27), and the
 * receiver's handler prints what waits.
 */
#ifndef VELMORA_USER_MESSAGES_H
#define VELMORA_USER_MESSAGES_H

#include <stdint.h>

#include "velmora/export.h"

KQ_EXTERN_C_BEGIN

/* One entry of a user list: the login name (pointing into the process
 * table), the process group and whether its leader accepts messages. */
typedef struct msg_user {
  char *name;
  uint32_t pgrp;
  uint32_t accepts;
} msg_user;

KQ_EXPORT int create_user_mailslot(int pid);
KQ_EXPORT void close_user_mailslot(void);
KQ_EXPORT void mailslot_reader(int sig);
KQ_EXPORT int msg_send_msg(int unused1, int pid, int unused2, int length, const char *text, int plain);
/* list and count: the list so far (malloc'd, grown by 128 entries; count
 * entries in it); found[i] is set for name i that matched. */
KQ_EXPORT void msg_build_userlist(msg_user **list, int *count, char **names, int nnames, int *found,
                                  int unused, int all, int self);
KQ_EXPORT int userlist_match(unsigned char *entry, char **names, int count);
KQ_EXPORT void msg_display_user(const char *name, int pgrp, int unused, int kind);
KQ_EXPORT void msg_change_state(int on);
KQ_EXPORT int msg_accept_state(void);
KQ_EXPORT int msg_operator_accept_state(void);
KQ_EXPORT int GetGlobalName(char *name);

KQ_EXTERN_C_END

#ifdef __cplusplus
#include <string>
#include <vector>

namespace velmora {
// The folder holding every session's spool folder.
std::string spool_root();
// Removes a spool folder and the files in it.
void rmtree_spool(const std::string &dir);
// Takes the messages waiting for this process, oldest first, each as it
// is shown (an ordinary message with its header and a final line feed).
std::vector<std::string> take_messages();
} // namespace velmora
#endif

#endif
