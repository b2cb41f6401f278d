/*
 * SQL triggers, referential actions and the protected row units of an SQL
 * table.
 *
 * Contract shared by the routines here:
 *   - Keys and records are counted strings; an empty one may have no
 *     buffer. Nothing here frees what the caller hands in, except the new
 *     record of DBfire_trigger (a BEFORE INSERT or UPDATE trigger replaces
 *     it: the caller must own that buffer, a KQmalloc block or none).
 *   - The integrity routines answer 0 when they made the operation, -1 when
 *     there was nothing for them to do (the caller takes its plain path),
 *     and a failure code of at least 1 otherwise. A failed unit has rolled
 *     back everything it did, its triggers' and actions' work included.
 *   - The trigger context lives in the integrity words of the outermost
 *     transaction (velmora/integrity_context.h): word 0 the trigger states,
 *     word 1 the running call frames, word 2 the free frames, word 3 the
 *     nesting depth, word 4 the cascade depth.
 *   - The referential-action code is the first character of @CASCADE:
 *     ' ' for a row of the statement itself, 'U' or 'D' while an ON UPDATE
 *     or ON DELETE action writes the row.
 */
#ifndef VELMORA_SQL_TRIGGERS_H
#define VELMORA_SQL_TRIGGERS_H

#include <stdint.h>

#include "velmora/export.h"
#include "velmora/fdesc.h"
#include "velmora/kqstr.h"
#include "velmora/sica.h"

/* The two row images of a trigger call (TriggerRowImage). */
#define TRIG_IMAGE_NEW 'N'
#define TRIG_IMAGE_OLD 'O'

/* Trigger timings and events: slot = timing * 3 + event. */
#define TRIG_BEFORE 0
#define TRIG_AFTER 1
#define TRIG_INSERT 0
#define TRIG_UPDATE 1
#define TRIG_DELETE 2
#define TRIG_SLOTS 6
#define TRIG_ARGS 14

/* Integrity flags of a descriptor (fd_trigflags). */
#define TRIGF_BEFORE_INSERT 0x01u
#define TRIGF_BEFORE_UPDATE 0x02u
#define TRIGF_BEFORE_DELETE 0x04u
#define TRIGF_AFTER_INSERT 0x08u
#define TRIGF_AFTER_UPDATE 0x10u
#define TRIGF_AFTER_DELETE 0x20u
#define TRIGF_ON_UPDATE 0x7000u
#define TRIGF_ON_DELETE 0x38000u

/* Modes of DBref_action. */
#define REFACT_DELETE 0     /* ON DELETE CASCADE: the referencing rows go */
#define REFACT_UPDATE 1     /* an ON UPDATE action */
#define REFACT_SET_DELETE 2 /* ON DELETE SET NULL or SET DEFAULT */

/* Referential actions of an entry (two-bit fields of its flags). */
#define REFACT_NONE 0
#define REFACT_SET_DEFAULT 1
#define REFACT_SET_NULL 2
#define REFACT_CASCADE 3

KQ_EXTERN_C_BEGIN

struct progdesc;

/* One of the six slots of a trigger state. The first slot of a trigger
 * owns its strings and program; its other slots name it by alias (the
 * first slot's index plus 1). */
typedef struct trigslot {
  char *name;
  char *owner;
  void *handle; /* the trigger's statement handle, when the SQL client gives one */
  char *program;
  struct progdesc *prog; /* loaded at the first call */
  uint32_t stamp;
  uint16_t alias;
} trigslot;

/* A descriptor attached to a trigger state; on_context: the state is on
 * the transaction's trigger context for this descriptor. */
typedef struct trigdesc {
  struct trigdesc *next;
  fdesc *fd;
  int32_t on_context;
} trigdesc;

/* The trigger state of one table (fd_cstr of its descriptors). */
typedef struct trigstate {
  struct trigstate *next;
  trigslot slots[TRIG_SLOTS];
  trigdesc *descriptors;
  uint32_t ino, dev;
  STR schema; /* owned */
  STR table;  /* owned */
} trigstate;

KQ_EXPORT int DBfire_trigger(fdesc *fd, int timing, int event, STR cause, int cause_event, STR newkey, STR *newrec,
                             STR oldkey, STR oldrec);
KQ_EXPORT int DBtrigger_return(int unwinding);
KQ_EXPORT int DBload_trigger_slots(const SICA *rec, trigslot *slots);
KQ_EXPORT int DBdetach_triggers(fdesc *fd, trigstate *state);
KQ_EXPORT void DBtrigger_prog_release(struct progdesc *prog);
KQ_EXPORT int get_catprg_info(char *name, int *magic, int *nargs, int *stamp);
/* The row that the trigger call in progress changes: its new image (which
 * TRIG_IMAGE_NEW, @NEW) or its old one (TRIG_IMAGE_OLD, @OLD), key and
 * record borrowed from the call; an image the call has not (the old row of
 * an INSERT, the new row of a DELETE) has an empty key. -1 when no trigger
 * call is in progress. */
KQ_EXPORT int TriggerRowImage(int which, STR *key, STR *record);
/* The schema and table names of the table whose trigger call is in
 * progress (the innermost call), borrowed from its trigger state: 0, or -1
 * when no trigger call is in progress. */
KQ_EXPORT int TriggerTableNames(STR *schema, STR *table);

KQ_EXPORT char *DBref_action(fdesc *fd, const sicarefer *ref, STR oldkey, STR oldrec, STR newkey, STR newrec,
                             int mode);
KQ_EXPORT int DBrun_sql_text(STR cursor, STR verb, int zero, STR text);

KQ_EXPORT int DBcheck_update(fdesc *fd, STR key, STR oldrec, STR *newrec, int *status, int kind, STR cause,
                             int code);
KQ_EXPORT int DBcheck_insert(fdesc *fd, STR oldkey, STR oldrec, STR newkey, STR *newrec, int *status,
                             int is_update, int code);
KQ_EXPORT int DBcheck_delete(fdesc *fd, STR oldkey, STR oldrec, STR newkey, STR *newrec, int *status,
                             int is_update, int code);
KQ_EXPORT int DBconstraint_text(STR violation, fdesc *fd);

KQ_EXTERN_C_END

#ifdef __cplusplus
#include <string>
namespace velmora::sqlcatalog {
// The statement text a referential action runs, without running it: false
// when the action cannot be made (its warning given). The referencing
// table's look-up name goes to *name either way.
bool ref_action_text(fdesc *fd, const sicarefer *ref, STR oldkey, STR oldrec, STR newkey, STR newrec, int mode,
                     std::string *text, std::string *name);
} // namespace velmora::sqlcatalog
#endif

#endif
