// I-descriptor code: code of an older version, made for another machine,
// or missing is compiled again (seen as refusal 40053 where the caller
// forbids compiling); a remote dictionary is refused with 80039 while the
// network-file switch is on; evaluation without code is fatal 40056. (The
// code loaded and run for rows: tests/e2e/criteria_session.)
#include "fatal_of.h"
#include "query_account.h"
#include "velmora/netfile.h"
#include "velmora/query_block.h"
#include "velmora/query_columns.h"

using namespace qtest;

namespace {

// An item with compiled fields of the given version and machine.
std::string item(int version, int machine) {
  std::string out = "I" + kFM + "@ID : 1";
  for (int f = 3; f <= 15; ++f) out += kFM;
  out += kFM + "1" + kVM + "0" + kVM + "1" + kVM + "3" + kVM + "0" + kVM + "12" + kVM + "36" + kVM + "0";
  out += kFM + kFM + kFM + std::to_string((0xACE2u << 16) | static_cast<unsigned>(version)) + kVM +
         std::to_string(machine) + kFM;
  return out;
}

colref ref_of(std::string &text, int caller) {
  colref r{};
  r.name = str("X");
  r.item = str(text);
  r.caller = caller;
  return r;
}

} // namespace

TEST(ItypeEval, StaleCodeIsCompiledAgainAndRemoteDictionariesAreRefused) {
  in_account([](const QueryFixture &) {
    struct Case {
      const char *what;
      int version, machine;
    } stale[] = {{"version 0x0519", 0x0519, 17}, {"another machine", 0x051A, 16}, {"version 0x0400", 0x0400, 17}};
    for (const Case &c : stale) {
      std::string text = item(c.version, c.machine);
      colref r = ref_of(text, 1);
      int32_t flags = 0;
      EXPECT_EQ(fatal_of([&] { GetIcode(&r, &flags); }), 40053) << c.what;
    }
    // An item without its compiled fields is compiled too.
    std::string plain = "I" + kFM + "@ID : 1" + kFM + kFM + "X" + kFM + "5L" + kFM + "S";
    colref r = ref_of(plain, 1);
    int32_t flags = 0;
    EXPECT_EQ(fatal_of([&] { GetIcode(&r, &flags); }), 40053);

    // A remote dictionary with the network-file switch on.
    queryblock *top = NewQueryBlock(nullptr);
    Curstmt = Curqblock = top;
    tableref t{};
    fileref file{};
    fdesc dict{};
    const std::string remote = "otherhost!/accounts/D_CUST";
    file.dict_path = str(remote);
    t.file = &file;
    t.dict = &dict;
    top->tables = &t;
    const int saved = _NETflag;
    _NETflag = 1;
    colref remote_ref = ref_of(plain, 0);
    EXPECT_EQ(fatal_of([&] { GetIcode(&remote_ref, &flags); }), 80039);
    _NETflag = saved;
    top->tables = nullptr;
    FreeStmtContext(top);
    Curstmt = Curqblock = nullptr;
  });
}

TEST(ItypeEval, EvaluationWithoutCodeIsFatal) {
  in_account([](const QueryFixture &) {
    int owned_result = 0;
    EXPECT_EQ(fatal_of([&] { EvalItype(nullptr, str("1"), str("r"), 0, &owned_result); }), 40056);
  });
}
