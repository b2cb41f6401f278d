// RUN through kqsh of a program that formats a short report with the
// string functions (FMT, UPCASE, TRIM, STR, SPACE, concatenation, OCONV,
// CONVERT, FOLD and MID) and shows each line with an EXECUTEd DISPLAY; the
// screen must match the expected transcript.
#include "object_assembler.h"
#include "transcript.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

using velmora::test::ObjectAssembler;
using velmora::test::TestHome;
using A = ObjectAssembler;

namespace {

// REPORT: a heading, a rule, three item lines, a rule, a total line and a
// dated footer, each shown by EXECUTE "DISPLAY " : line.
std::vector<unsigned char> report_program() {
  A a;
  auto line = a.temp(), cell = a.temp(), name = a.temp(), qty = a.temp(), price = a.temp(), rule = a.temp();
  auto display = a.const_string("DISPLAY ");
  auto show = [&](A::Slot text) {
    a.op(OP_CONCAT, {A::in(display), A::in(text), A::in(cell)});
    a.op(OP_EXECUTE, {A::in(cell)});
  };
  auto fmt = [&](A::Slot value, const char *mask, A::Slot out) {
    a.op(OP_FORMAT, {A::in(value), A::in(a.const_string(mask)), A::in(out)});
  };
  // Heading: three columns joined in one instruction.
  auto h1 = a.temp(), h2 = a.temp(), h3 = a.temp();
  fmt(a.const_string("Item"), "12L", h1);
  fmt(a.const_string("Qty"), "5R", h2);
  fmt(a.const_string("Price"), "10R", h3);
  a.op(OP_MULTI_CAT, {A::word(3), A::in(h1), A::in(h2), A::in(h3), A::in(line)});
  show(line);
  a.op(OP_STR, {A::in(a.const_string("-")), A::in(a.const_int(27)), A::in(rule)});
  show(rule);
  struct Item {
    const char *name;
    int qty;
    const char *price;
  } items[] = {{"  widget ", 3, "12.5"}, {"gadget", 12, "3"}, {" gear   wheel ", 1, "199.999"}};
  for (const Item &it : items) {
    a.op(OP_TRIM, {A::in(a.const_string(it.name)), A::in(name)});
    a.op(OP_UPCASE, {A::in(name), A::in(name)});
    fmt(name, "12L", line);
    fmt(a.const_int(it.qty), "5R", qty);
    fmt(a.const_string(it.price), "10R2", price);
    a.op(OP_CONCAT, {A::in(line), A::in(qty), A::in(line)});
    a.op(OP_CONCAT, {A::in(line), A::in(price), A::in(line)});
    show(line);
  }
  show(rule);
  // The total line: the rule's first five dashes overwritten in place.
  a.op(OP_MID_STORE, {A::in(rule), A::in(a.const_int(1)), A::in(a.const_int(5)), A::in(a.const_string("Total"))});
  auto total = a.temp();
  fmt(a.const_string("273.499"), "10R2", total);
  a.op(OP_CONCAT, {A::in(rule), A::in(total), A::in(rule)});
  show(rule);
  // The footer: a fixed day as a date, the separators converted.
  auto day = a.temp();
  a.op(OP_OCONV, {A::in(a.const_int(20000)), A::in(a.const_string("D4-")), A::in(day)});
  a.op(OP_CONVERT, {A::in(a.const_string("-")), A::in(a.const_string(".")), A::in(day), A::in(day)});
  a.op(OP_CONCAT, {A::in(a.const_string("Printed ")), A::in(day), A::in(line)});
  show(line);
  // A note folded at 20 columns; its pieces, separated by field marks, are
  // shown on lines of their own.
  a.op(OP_FOLD, {A::in(a.const_string("prices include the autumn discount")), A::in(a.const_int(20)), A::in(line)});
  a.op(OP_CONVERT, {A::in(a.const_string("\xFE")), A::in(a.const_string("\n")), A::in(line), A::in(line)});
  show(line);
  a.op(OP_RETURN);
  return a.build();
}

} // namespace

TEST(ReportSession, TranscriptMatches) {
  velmora::test::expect_transcript("report_session", [](TestHome &, const std::string &account) {
    std::filesystem::create_directories(account + "/BP.O");
    velmora::test::write_file(account + "/BP.O/REPORT", report_program());
  });
}
