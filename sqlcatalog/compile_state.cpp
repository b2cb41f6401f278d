// The compiler's per-process state that the catalog's query helpers read
// and the query layer drives: the current statement and block (the SQL
// mode is the run-time core's, runtime/conv_state.cpp), the statement's date and time, the lexer's words of
// the look-ups, the account's schema name and the 1NF setting; the query layer's installed routines; the
// helpers of query_text.h.
#include "catalog_hooks.h"
#include "query_text.h"

extern "C" {
KQ_EXPORT queryblock *Curstmt = nullptr;
KQ_EXPORT queryblock *Curqblock = nullptr;
KQ_EXPORT int32_t StmtDate = 0;
KQ_EXPORT int32_t StmtTime = 0;
KQ_EXPORT lexcatalog LexCatalog = {};
KQ_EXPORT STR SqlAccountSchema = {0, nullptr};
KQ_EXPORT int SqlOneNF = 0;
}

namespace velmora::qcat {

namespace {
EngineRoutines g_engine{};
}

void install_engine(const EngineRoutines &routines) {
  g_engine = routines;
}
const EngineRoutines &engine() {
  return g_engine;
}

std::string field(const std::string &rec, int n) {
  std::size_t start = 0;
  for (int i = 1; i < n; ++i) {
    const std::size_t mark = rec.find(static_cast<char>(AM), start);
    if (mark == std::string::npos) return {};
    start = mark + 1;
  }
  const std::size_t end = rec.find(static_cast<char>(AM), start);
  return rec.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string file_pointer(const std::string &data, const std::string &dict, const std::string *item,
                         bool with_item) {
  const char am = static_cast<char>(AM);
  std::string rec = SQL_POINTER_TEXT;
  rec += am + data + am + dict;
  if (!with_item) return rec;
  rec.append(6, am); // fields 4 to 8 empty, then field 9
  if (item != nullptr)
    rec += *item;
  else
    rec += static_cast<char>(SQLNULL_BYTE);
  return rec;
}

} // namespace velmora::qcat
