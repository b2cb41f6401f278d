/*
 * MVCOMP's road to the query layer's criterion comparisons, which lie
 * above the run machine: the query layer installs them at its start. Each
 * routine runs its comparison with the SQL mode flag set to 1 and puts the
 * flag back afterwards; its arguments and answer are those of
 * CompareCriterion and CompareCriterionList (include/velmora/query_eval.h).
 * Until they are installed both are null.
 */
#ifndef VELMORA_CRITERION_HOOKS_H
#define VELMORA_CRITERION_HOOKS_H

#include "velmora/kqstr.h"
#include "velmora/query_block.h"
#include "velmora/sortcmp.h"

#ifdef __cplusplus
namespace velmora::hooks {

struct CriterionCompare {
  int (*criterion)(mvcompare_fn cmp, STR value, STR values, STR high, prednode *node, int *unknown,
                   int justification, int every) = nullptr;
  int (*list)(mvcompare_fn cmp, STR value, STR list, prednode *node, int *unknown, int justification) = nullptr;
};

void install(const CriterionCompare &routines);
const CriterionCompare &criterion_compare();

} // namespace velmora::hooks
#endif

#endif
