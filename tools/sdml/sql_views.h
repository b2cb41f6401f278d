// Views as the SQL catalog keeps them: CREATE VIEW has the engine compile
// the view's query (the compile-view sentence, run by the home's kqsh in
// the account) and turns the compiled-view text into the view's file, its
// table descriptor with the view part, its dictionary, the VOC pointer and
// the catalog entry; DROP VIEW takes them away.
#pragma once

#include <optional>
#include <string>

namespace velmora::sdml {

struct ViewStatement {
  enum class Kind { Create, Drop } kind = Kind::Create;
  std::string name;
  std::string query;    // CREATE VIEW: the query as written (without ";")
  bool check = false;   // WITH CHECK OPTION
  bool local = false;   // WITH LOCAL CHECK OPTION (CASCADED otherwise)
};

// The statement when it is CREATE VIEW or DROP VIEW; nothing for any other
// statement. Throws Refused for a malformed view statement.
std::optional<ViewStatement> parse_view_statement(const std::string &text);

void create_view(const ViewStatement &st);
void drop_view(const ViewStatement &st);

} // namespace velmora::sdml
