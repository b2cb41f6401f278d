// Fuzz target of the query front end: random sentences through the lexer
// and the parser in an attached engine over an account whose VOC is the
// shipped template (the query language's keywords) plus a file CUST with a
// dictionary of fields, a multivalued field, phrases (one naming itself, one
// continued on its next field) and an empty record, and two record
// pointers naming each other. Nothing may crash or read outside a buffer,
// and after each sentence:
//   - the parse gave 0, 1 or -1;
//   - once the statement is released, no expression or predicate tree is
//     pending, no phrase is open and no error layer is left;
//   - nothing leaks (libFuzzer's leak check).
//
// Input: byte 0's bit 0 reads the sentence in Pick syntax, bit 1 gives the
// statement CUST's dictionary as its first table's (as the file name's
// action will); the rest is the sentence.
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
#include "parsed_statement.h"
#include "temp_dir.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/errlayer.h"
#include "velmora/filecreate.h"
#include "velmora/kqstr.h"
#include "velmora/query_block.h"
#include "velmora/query_parser.h"

namespace velmora::query {
int parse_statement();
}

namespace {

using namespace velmora::fuzz;
using namespace velmora::test;

constexpr size_t kMaxSentence = 2048;

struct Fixture {
  AttachedEngine engine;
  TempDir account;
  fdesc dict{};

  Fixture() {
    if (!engine.ok()) std::abort();
    InFolder in(account.str());
    Warnmode = 1; // warnings record their number only
    make_cust_account(engine.home().home(), account.str(),
                      {{"LOOPR", "R\xFEVOC\xFELOOPR2"}, {"LOOPR2", "R\xFEVOC\xFELOOPR"}});
    if (DBopenfile(&dict, 4, "DICT", 4, "CUST") != 0) std::abort();
    write_cust_dict(dict, {{"TWOLINE", "PH\xFENAME_\xFE" "AGE"}, {"EMPTY", ""}});
  }
};

Fixture &fixture() {
  static Fixture f;
  return f;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size) {
  Fixture &fx = fixture();
  if (size < 1 || size > kMaxSentence) return 0;
  InFolder in(fx.account.str());
  const bool pick = (data[0] & 1) != 0;
  const bool with_dict = (data[0] & 2) != 0;
  std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  const std::string verb = text.substr(0, text.find(' '));
  STR t = str(text);
  const int depth = layer_depth();

  queryblock *top = NewQueryBlock(nullptr);
  Curstmt = Curqblock = top;
  auto &lx = velmora::query::lexer();
  lx.LexPickSyntax = pick ? 1 : 0;
  lx.LexPickQuote = pick ? 1 : 0;
  lx.LexInput = t;
  lx.LexOriginal = t;
  lx.LexVerbName = str(verb);
  top->header->text = top->header->kept_text = t;
  if (with_dict) {
    auto *table = static_cast<tableref *>(KQmalloc(sizeof(tableref)));
    std::memset(table, 0, sizeof(tableref));
    table->dict = &fx.dict;
    top->tables = table;
  }
  int result = 0;
  velmora::catch_fatal(LAYER_QUERY, [&] {
    ParseInit();
    result = velmora::query::parse_statement();
  });
  if (result != 0 && result != 1 && result != -1) std::abort();
  velmora::test::release_parsed_statement(top, t);
  const auto &p = velmora::query::parser();
  if (!p.PendingExprTrees.empty() || !p.PendingPredTrees.empty()) std::abort();
  if (!lx.LexPhraseStack.empty()) std::abort();
  if (layer_depth() != depth) std::abort();
  return 0;
}
