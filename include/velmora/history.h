/*
 * The command stack: the ring of the most recent sentences typed at the
 * command prompt (HISTSTK entries) and the dot commands that list, recall,
 * change and run them, save them as stored sentences or paragraphs and load
 * them back. Mode 0 is the command level's stack with the VOC file; mode 1
 * is an editor's own stack whose saved items live in the file "&ED&".
 *
 * kq_history takes over the line's text (allocated with KQmalloc): it hands
 * it back as the sentence to run, or frees it and returns {0, null} when
 * there is nothing to run.
 */
#ifndef VELMORA_HISTORY_H
#define VELMORA_HISTORY_H

#include "velmora/export.h"
#include "velmora/fdesc.h"
#include "velmora/kqstr.h"

KQ_EXTERN_C_BEGIN

KQ_EXPORT STR kq_history(fdesc *file, int32_t length, unsigned char *text, int mode);
KQ_EXPORT void histinit(void);
/* Fill the stack from / write it to a record of "&SAVEDLISTS&" (null: the
 * user's default record, histname). */
KQ_EXPORT void histload(const char *name);
KQ_EXPORT void histsave(const char *name);
/* "&&S." + @LOGNAME + "." + @USERNO, allocated with KQmalloc. */
KQ_EXPORT char *histname(void);
KQ_EXPORT int history_pop(int32_t length, const unsigned char *text);
KQ_EXPORT int history_open(fdesc *file, int report);
/* The stack newest first, one field per non-empty entry (KQmalloc'd). */
KQ_EXPORT STR kq_history_list(void);

KQ_EXTERN_C_END

#ifdef __cplusplus
#include <string>
namespace velmora::command {
// The command level's stack as the sentence-stack editor walks it: the
// ring's depth, and sentence i (1 the newest, the depth the oldest slot),
// empty for an empty slot.
int history_depth();
std::string history_sentence(int i);
// histload with its outcome: false when "&SAVEDLISTS&" cannot be opened or
// has no record of that name (the stack is then left as it was).
bool history_load(const char *name);
} // namespace velmora::command
#endif

#endif
