/*
 * The run machine's road to the SQL client, which lies above it: the
 * client installs these routines at its start (sqlclient/layer_hooks.cpp).
 *
 * - The handlers of the SQL client opcodes (sqlallocenv ... sqltransact,
 *   sqlnumparams), by opcode number; an opcode whose handler is not
 *   installed is refused like any opcode the run machine does not carry out.
 * - The end of a program level (its end, or ENTER replacing its program):
 *   the level's bindings of variables that die with it are detached, the
 *   others pass to the calling level (or, at the outermost level, stay with
 *   their statements), and the level's list heads are freed.
 * - DIM's test that no element of an array it is about to move holds a
 *   handle or is bound to a statement.
 * - The copy of a handle value: the new variable becomes one more holder.
 * - A CALL's own statement handle: its mark, and whether the procedure left
 *   a result on it.
 *
 * Until they are installed all are null and the run machine behaves as if
 * no SQL client were present.
 */
#ifndef VELMORA_SQL_CLIENT_HOOKS_H
#define VELMORA_SQL_CLIENT_HOOKS_H

#include "velmora/basic.h"
#include "velmora/vdesc.h"

#ifdef __cplusplus
#include <cstddef>
#include <span>

namespace velmora::hooks {

// The address range of some variables of a level: [first, last].
struct VarRange {
  const vdesc *first = nullptr;
  const vdesc *last = nullptr;
};

struct SqlClientRoutines {
  // Runs the instruction of an SQL client opcode word (its operands follow
  // at pc).
  void (*opcode)(uint16_t opword) = nullptr;
  // The ending level's two list heads, its caller's (null at the outermost
  // level) and the level's own variables.
  void (*level_end)(void **columns, void **params, void **caller_columns, void **caller_params,
                    std::span<const VarRange> own) = nullptr;
  // 1 when a variable in [first, last] holds a handle or is bound, else 0.
  int (*bound_in_range)(vdesc *first, vdesc *last) = nullptr;
  // The variable holds the handle too.
  int (*add_handle_ref)(void *handle, vdesc *variable) = nullptr;
  // A CALL's own statement handle: its CALL mark set (on 1) or cleared
  // (0); 1 when a statement executed on it holds a result, else 0.
  void (*call_mark)(void *handle, int on) = nullptr;
  int (*call_result)(void *handle) = nullptr;
};

void install(const SqlClientRoutines &routines);
const SqlClientRoutines &sql_client();

} // namespace velmora::hooks
#endif

#endif
