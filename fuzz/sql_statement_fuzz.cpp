// Fuzz target of the SQL statement layer: random statements prepared and
// freed as a client's statement record, in an attached engine over an
// account whose VOC is the shipped template (SELECT is its statement verb)
// plus the verbs CALL and DROP (a DDL verb of the processor "sdml", which
// this account does not have) and a file CUST with a dictionary of fields,
// a multivalued field and phrases. Nothing may crash or read outside a
// buffer, and after each statement:
//   - the prepare gave 0, -1 or -2 (or a fatal error that reached the
//     caller's layer);
//   - the caller's context is back: no compiled statement or query block
//     current, no statement-layer statement, no error layer left;
//   - once freed, the record holds no compiled statement, text or marker,
//     and no expression or predicate tree is pending;
//   - nothing leaks (libFuzzer's leak check).
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>

#include "attached_engine.h"
#include "fuzz_account.h"
#include "hashed_file_builder.h"
#include "temp_dir.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/errlayer.h"
#include "velmora/filecreate.h"
#include "velmora/kqstr.h"
#include "velmora/query_block.h"
#include "velmora/query_parser.h"
#include "velmora/sql_statement.h"

namespace {

using namespace velmora::fuzz;
using namespace velmora::test;

constexpr size_t kMaxStatement = 2048;

struct Fixture {
  AttachedEngine engine;
  TempDir account;

  Fixture() {
    if (!engine.ok()) std::abort();
    InFolder in(account.str());
    Warnmode = 1; // warnings record their number only
    make_cust_account(engine.home().home(), account.str(),
                      {{"CALL", "V\xFE" "CALL\xFEQ"}, {"DROP", "V\xFEsdml\xFE" "E\xFE\xFE" "d"}});
    fdesc dict{};
    if (DBopenfile(&dict, 4, "DICT", 4, "CUST") != 0) std::abort();
    write_cust_dict(dict);
    DBclose(&dict);
  }
};

Fixture &fixture() {
  static Fixture f;
  return f;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size) {
  Fixture &fx = fixture();
  if (size > kMaxStatement) return 0;
  InFolder in(fx.account.str());
  std::string text(reinterpret_cast<const char *>(data), size);
  const int depth = layer_depth();
  sqlstmt stmt{};
  stmt.state = SQLSTMT_STATE_INITIAL;
  int result = 0;
  const int fatal = velmora::catch_fatal(LAYER_VERB, [&] {
    int32_t kind = 0;
    result = StmtPrepare(&stmt, str(text), STR{0, nullptr}, 0, &kind);
  });
  if (fatal == 0 && result != 0 && result != -1 && result != -2) std::abort();
  if (Curstmt != nullptr || Curqblock != nullptr || CurSqlStmt != nullptr) std::abort();
  if (layer_depth() != depth) std::abort();
  if (StmtFree(&stmt) != 0) std::abort();
  if (stmt.compiled != nullptr || stmt.text.data != nullptr || stmt.params != nullptr) std::abort();
  const auto &p = velmora::query::parser();
  if (!p.PendingExprTrees.empty() || !p.PendingPredTrees.empty()) std::abort();
  return 0;
}
