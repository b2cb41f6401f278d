// The sentences that reached the query parser through the statement
// driver: this test program's parser keeps what the driver handed to the
// lexer (verb name, sentence, sentence as typed, Pick-syntax flag) and
// refuses the sentence as the build's own parser does.
#pragma once

#include <string>
#include <vector>

namespace velmora::test {

struct ParsedStatement {
  std::string verb, sentence, typed;
  int flag;
};
std::vector<ParsedStatement> &parsed_statements();
// Gives the engine's home the shipped message texts, which the parser's
// set-up reads before the first sentence.
void home_messages();

} // namespace velmora::test
