// yyparse, the statement driver's call into the parser, alone in its file
// so that a program with a parser of its own links without this one.
#include "parser_actions.h"

extern "C" KQ_EXPORT int yyparse(void) {
  return velmora::query::parse_statement();
}
