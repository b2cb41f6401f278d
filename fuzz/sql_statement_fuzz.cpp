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

using namespace velmora::test;

constexpr size_t kMaxStatement = 2048;

STR str(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

// The account is the current folder while a statement is prepared.
struct InFolder {
  std::string back;
  explicit InFolder(const std::string &folder) : back(std::filesystem::current_path()) {
    if (chdir(folder.c_str()) != 0) std::abort();
  }
  ~InFolder() {
    if (chdir(back.c_str()) != 0) std::abort();
  }
};

struct Fixture {
  AttachedEngine engine;
  TempDir account;

  Fixture() {
    if (!engine.ok()) std::abort();
    InFolder in(account.str());
    Warnmode = 1; // warnings record their number only
    const std::string root = VELMORA_SOURCE_DIR;
    std::filesystem::copy(root + "/platform/SYS.MESSAGE", engine.home().home() + "/SYS.MESSAGE",
                          std::filesystem::copy_options::recursive);
    RecordFileWriter voc(account.str() + "/VOC", HashedFileSpec{});
    std::istringstream tsv(TempDir::read(root + "/command/voc_template.tsv"));
    for (std::string line; std::getline(tsv, line);) {
      if (line.empty()) continue;
      const std::string id = line.substr(0, line.find('\t'));
      std::string r = line.substr(id.size() + 1);
      for (char &c : r)
        if (c == '\t') c = '\xFE';
      voc.add(id, r);
    }
    voc.add("CUST", "F\xFE" "CUST\xFE" "D_CUST");
    voc.add("CALL", "V\xFE" "CALL\xFEQ");
    voc.add("DROP", "V\xFEsdml\xFE" "E\xFE\xFE" "d");
    voc.write();
    for (const char *f : {"/CUST", "/D_CUST"})
      if (do_mkdb((account.str() + f).c_str(), 2, 3, 0, 2, 20, 50, 80, 1628, 0, "1", 0, 0644, 0) != 0) std::abort();
    if (DBopenvoc(&VOC) != 1) std::abort();
    fdesc dict{};
    if (DBopenfile(&dict, 4, "DICT", 4, "CUST") != 0) std::abort();
    const std::pair<const char *, std::string> items[] = {
        {"AGE", "D\xFE" "2\xFE\xFE" "Age\xFE" "3R\xFES"},
        {"NAME", "D\xFE" "1\xFE\xFE" "Name\xFE" "20L\xFES"},
        {"ORDERS", "D\xFE" "3\xFE\xFE" "Orders\xFE" "10L\xFEM"},
        {"@", "PH\xFE" "NAME AGE"},
        {"LOOP", "PH\xFELOOP"},
    };
    for (const auto &[id, r] : items) {
      int st = 0;
      DBwrite(&dict, str(id), str(r), 0, &st);
    }
    DBclose(&dict);
  }
};

Fixture &fixture() {
  static Fixture f;
  return f;
}

int layer_depth() {
  int n = 0;
  for (layer *l = layer_head(); l != nullptr; l = l->next)
    ++n;
  return n;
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
