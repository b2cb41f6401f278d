// A report through kqsh whose CALC column is an I-descriptor of totals:
// PRICE, compiled as TOTAL(AMT) / TOTAL(QTY) (assembled here, two
// decimals), shows each row's price on the detail lines and, on each
// BREAK.ON line and the grand total, the group's total amount over its
// total quantity. A compiled item whose code is damaged is reported as
// such. The screen must match calc_report_session.expected.
#include "hashed_file_builder.h"
#include "object_assembler.h"
#include "transcript.h"

#include <string>
#include <vector>

#include "velmora/atvar.h"

using namespace velmora::test;
using A = ObjectAssembler;

namespace {

const std::string FM = "\xFE";

std::string join(const std::vector<std::string> &fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i)
    out += (i ? FM : "") + fields[i];
  return out;
}

// PRICE: TOTAL(@RECORD<2>) / TOTAL(@RECORD<3>) into @ANS, each field taken
// only when the row's value is asked for (TOTALJUMP passes over it while
// break totals are produced).
std::string price_item() {
  A a;
  auto amt = a.temp(), qty = a.temp(), amt_total = a.temp(), qty_total = a.temp();
  auto zero = a.const_int(0);
  auto field = [&](int n, A::Slot into, uint32_t accumulator, A::Slot total) {
    const uint32_t over = a.label();
    a.op(OP_TOTALJUMP, {A::target(over)});
    a.op(OP_DYN_EXTRACT, {A::in(a.atvar(AT_RECORD)), A::in(a.const_int(n)), A::in(zero), A::in(zero), A::in(into)});
    a.place(over);
    a.op(OP_TOTAL, {A::wide(accumulator), A::in(into), A::in(total)});
  };
  field(2, amt, 0, amt_total);
  field(3, qty, 1, qty_total);
  a.op(OP_DIV, {A::in(amt_total), A::in(qty_total), A::in(a.atvar(AT_ANS))});
  a.op(OP_RETURN);
  // The item's heading and format before its compiled fields; two decimals
  // as the code's flag word.
  std::string item = a.build_itype(false, 2);
  std::vector<std::string> fields;
  for (size_t start = 0;;) {
    const size_t end = item.find(FM, start);
    fields.push_back(item.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos || fields.size() == 19) {
      if (end != std::string::npos) fields.back() += item.substr(end);
      break;
    }
    start = end + 1;
  }
  fields[1] = "TOTAL(AMT) / TOTAL(QTY)";
  fields[3] = "PRICE";
  fields[4] = "8R";
  fields[5] = "S";
  return join(fields);
}

// BROKEN: a compiled item whose code is damaged (an opcode word past the
// opcode table).
std::string broken_item() {
  A a;
  a.raw_word(OPWORD(OPCODE_LAST + 1));
  a.op(OP_RETURN);
  return a.build_itype();
}

} // namespace

TEST(CalcReportSession, TranscriptMatches) {
  expect_transcript("calc_report_session", [](TestHome &, const std::string &account) {
    RecordFileWriter dict(account + "/D_SALES", HashedFileSpec{});
    dict.add("REGION", join({"D", "1", "", "REGION", "6L", "S"}));
    dict.add("AMT", join({"D", "2", "", "AMT", "6R", "S"}));
    dict.add("QTY", join({"D", "3", "", "QTY", "4R", "S"}));
    dict.add("PRICE", price_item());
    dict.add("BROKEN", broken_item());
    dict.write();
    RecordFileWriter data(account + "/SALES", HashedFileSpec{});
    data.add("1", join({"N", "10", "4"}));
    data.add("2", join({"N", "20", "2"}));
    data.add("3", join({"S", "9", "3"}));
    data.write();
  });
}
