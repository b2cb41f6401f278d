/*
 * Stands in for the query parser by defining yyparse, which copies the lexer's strings into one
 * list shared by the whole program, warns and reports failure, so that tests can read and clear
 * that list after running sentences.
 */
#include "parsed_statements.h"

#include <filesystem>

#include "velmora/errors.h"
#include "velmora/service.h"
#include "velmora/query_parser.h"

namespace velmora::test {

std::vector<ParsedStatement> &parsed_statements() {
  static std::vector<ParsedStatement> list;
  return list;
}

void home_messages() {
  // Skipping existing files lets a test call this again when the home already has the messages.
  std::filesystem::copy(std::string(VELMORA_SOURCE_DIR) + "/platform/SYS.MESSAGE",
                        std::string(getkqhome(1)) + "/SYS.MESSAGE",
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::skip_existing);
}

} // namespace velmora::test

namespace {
std::string text(STR s) {
  return s.length > 0 && s.data != nullptr
             ? std::string(reinterpret_cast<const char *>(s.data), static_cast<size_t>(s.length))
             : std::string();
}
} // namespace

extern "C" int yyparse(void) {
  const auto &lx = velmora::query::lexer();
  velmora::test::parsed_statements().push_back(
      {text(lx.LexVerbName), text(lx.LexInput), text(lx.LexOriginal), lx.LexPickSyntax});
  warning(KQMSG_NOT_SUPPORTED, text(lx.LexVerbName).c_str());
  return 1;
}
