/*
 * The integrity context: six words that the outermost transaction record
 * keeps for the SQL integrity checks (transaction_record::integrity).
 *
 *   word 0  the trigger states used in the transaction
 *   word 1  the running trigger call frames, innermost first; each frame
 *           begins with a CheckFrameHead
 *   word 2  free call frames, kept for reuse until the transaction ends
 *   word 3  the nesting depth: trigger calls in progress
 *   word 4  the cascade depth: calls started by or inside an action
 *   word 5  the replication flag bits of the commit
 *
 * The transactions read word 1 to refuse a COMMIT or ROLLBACK of the level
 * a running trigger was called at, and at the end of the outermost
 * transaction hand the words to the routine the SQL catalog installs,
 * which frees what words 0 to 2 hold.
 */
#ifndef VELMORA_INTEGRITY_CONTEXT_H
#define VELMORA_INTEGRITY_CONTEXT_H

#ifdef __cplusplus
#include <array>
#include <cstdint>

namespace velmora::tx {

enum IntegrityWord : int {
  kTriggerStates = 0,
  kRunningFrames = 1,
  kFreeFrames = 2,
  kNestingDepth = 3,
  kCascadeDepth = 4,
  kReplicationFlags = 5
};

// The start of every call frame on word 1: the next (outer) frame and the
// transaction level at which the call began.
struct CheckFrameHead {
  CheckFrameHead *next = nullptr;
  std::int32_t level = 0;
};

using IntegrityWords = std::array<std::uintptr_t, 6>;
// Frees what the words of an ending outermost transaction hold.
using IntegrityEnd = void (*)(IntegrityWords &words);
// Installed once by the SQL catalog at load; until then nothing is freed
// (and nothing is ever put in the words).
void install_integrity_end(IntegrityEnd routine);

} // namespace velmora::tx
#endif

#endif
