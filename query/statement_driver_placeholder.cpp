// Stand-in for the statement driver until the query language is built: it
// keeps each statement it receives (verb name, sentence, sentence as typed,
// flag) and answers that the statement is not supported in this build.
#include "velmora/errors.h"
#include "velmora/query_driver.h"

namespace {
std::string text(STR s) {
  return s.length > 0 && s.data
             ? std::string(reinterpret_cast<const char *>(s.data), static_cast<size_t>(s.length))
             : std::string();
}
} // namespace

namespace velmora::query {
std::vector<ReceivedStatement> &received_statements() {
  static std::vector<ReceivedStatement> list;
  return list;
}
} // namespace velmora::query

extern "C" KQ_EXPORT __attribute__((weak)) int RunStatement(STR verb, STR sentence, STR typed, int flag,
                                                            STR *, int, int) {
  velmora::query::received_statements().push_back({text(verb), text(sentence), text(typed), flag});
  const std::string v = text(verb);
  warning(KQMSG_NOT_SUPPORTED, v.c_str());
  return -1;
}
