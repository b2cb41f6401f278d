// What the transactions know of the SQL integrity checks: the level of the
// innermost running trigger call (word 1 of the integrity context), and the
// release of the context's trigger states and call frames when the
// outermost transaction ends, through the routine the SQL catalog installs
// (velmora/integrity_context.h).
#include "tx_internal.h"
#include "velmora/integrity_context.h"

namespace velmora::tx {
namespace {
IntegrityEnd g_integrity_end = nullptr;
}

void install_integrity_end(IntegrityEnd routine) {
  g_integrity_end = routine;
}

int running_check_level(const transaction_record *top) {
  if (top == nullptr || !top->integrity) return -1;
  const auto *frame = reinterpret_cast<const CheckFrameHead *>((*top->integrity)[kRunningFrames]);
  return frame != nullptr ? frame->level : -1;
}

void end_integrity_context(transaction_record *t) {
  if (t->parent != nullptr || !t->integrity || g_integrity_end == nullptr) return;
  g_integrity_end(*t->integrity);
}

} // namespace velmora::tx
