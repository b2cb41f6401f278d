// The grammar's actions of a view compilation (CVIEW option INTO path
// SELECT ...): the verb keeps the option word that follows it, INTO keeps
// the path, and once the query is compiled the driver has the compiled-view
// text written there for the data-definition program.
#include <string>

#include "parser_actions.h"
#include "query_internal.h"
#include "velmora/compile_context.h"
#include "velmora/query_parser.h"
#include "velmora/sql_views.h"

namespace velmora::query {
namespace {

// The words a view compilation keeps until its statement ends.
struct ViewWords {
  std::string option, path;
};
ViewWords &view_words() {
  static ViewWords words;
  return words;
}

// The next word of the statement as typed.
std::string next_word(CompileContext &cx) {
  if (yylex() == 0) return std::string();
  return cx.lex.LexWord;
}

} // namespace

int view_verb(CompileContext &cx) {
  verb_sql(cx, STMT_CREATE_VIEW, 0);
  view_words() = ViewWords{};
  view_words().option = next_word(cx);
  return 0;
}

void view_target(CompileContext &cx) {
  view_words().path = next_word(cx);
}

} // namespace velmora::query

extern "C" KQ_EXPORT void WriteCreateView(queryblock *top) {
  using velmora::query::view_words;
  std::string option = view_words().option, path = view_words().path;
  WriteCompiledView(top, STR{static_cast<int32_t>(option.size()), reinterpret_cast<unsigned char *>(option.data())},
                    STR{static_cast<int32_t>(path.size()), reinterpret_cast<unsigned char *>(path.data())});
  view_words() = {};
}
