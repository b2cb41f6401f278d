/*
 * The statement driver of the query language and SQL, as the command
 * processor calls it: RunStatement(verb name, sentence, sentence as typed or
 * empty, A flag, &handed-back sentence, 0, 14) returns the statement's
 * return code.
 */
#ifndef VELMORA_QUERY_DRIVER_H
#define VELMORA_QUERY_DRIVER_H

#include "velmora/export.h"
#include "velmora/kqstr.h"

KQ_EXTERN_C_BEGIN
KQ_EXPORT int RunStatement(STR verb, STR sentence, STR typed, int flag, STR *handback, int reserved,
                           int kind);
KQ_EXTERN_C_END

#ifdef __cplusplus
#include <string>
#include <vector>
namespace velmora::query {
// A statement the driver received (kept until the query language exists).
struct ReceivedStatement {
  std::string verb, sentence, typed;
  int flag;
};
std::vector<ReceivedStatement> &received_statements();
} // namespace velmora::query
#endif

#endif
