// The SQL functions of BASIC from assembled programs: ISNULL and ISNULLS,
// MVCOMP through the query layer's criterion comparisons, DIAGNOSTICS over the never-written diagnostics area, SQLCMP in a file's
// key order, and the diagnostics queue of the procedure's statement handle.
#include "number_programs.h"

#include <gtest/gtest.h>

#include <string>

#include "velmora/atvar.h"
#include "velmora/conv.h"
#include "velmora/fdesc.h"
#include "../../sqlclient/client_records.h"

using namespace velmora::test;
using Asm = ObjectAssembler;

namespace {

constexpr int kBadType = KQMSG_BAD_TYPE, kNoCondition = KQMSG_DIAG_NO_CONDITION, kBadItem = KQMSG_DIAG_BAD_ITEM;

// Adds one helper to the number tests' fixture: it builds and runs a whole diagnostics queue
// program against @HSTMT, where the table tests below use check with one instruction a row.
class SqlFunctions : public NumberTest {
protected:
  // Runs the queue statements in order on @HSTMT; each result lands in
  // an argument: SET(text) for each text, then TST, CLR, TST, GET.
  std::vector<Val> queue_run(const std::vector<std::string> &texts, bool handle) {
    reset_machine();
    // A reference to the machine's own @HSTMT, not a copy: the assignments to h below change what
    // the program sees. The old descriptor is kept aside as a plain struct copy and put back after
    // the run.
    vdesc &h = ATvar[AT_HSTMT];
    const vdesc saved = h;
    h = vdesc{};
    // A statement of a connection marked connected by hand (connecting is
    // not this test's matter).
    SqlEnvHandle *env = nullptr;
    SqlConnHandle *conn = nullptr;
    SqlStmtHandle *stmt = nullptr;
    if (handle) {
      EXPECT_EQ(KQSQLAllocEnv(&env, nullptr, nullptr), 0);
      EXPECT_EQ(KQSQLAllocConnect(env, &conn, nullptr, nullptr), 0);
      conn->state = 3;
      EXPECT_EQ(KQSQLAllocStmt(conn, &stmt, nullptr, nullptr), 0);
      h.type = VD_SQLHANDLE;
      h.w0.obj = stmt;
    }
    Asm a;
    // Two descriptors for each text, its input and its SET result, then one for each of the four
    // closing instructions. Five texts give 14 descriptors, from which 5 + 4 = 9 results are
    // returned.
    std::vector<vdesc> vals(texts.size() * 2 + 4);
    std::size_t k = 0;
    for (const std::string &t : texts) {
      // The order of the arg calls numbers the arguments, so it must match the order of vals: text
      // i is read from 2i and its SET result lands in 2i + 1.
      auto in = a.arg(), out = a.arg();
      a.op(OP_SETDIAGNOSTICS, {Asm::in(in), Asm::word(0), Asm::word(0), Asm::in(out)});
      // The index moves past the input here and past the result slot on the next line, so the
      // result descriptor stays unset until the program writes it.
      fill(vals[k++], S(t));
      ++k;
    }
    (void)k;
    // The instructions run in the order TST, GET, TST, CLR, and the last four results come back in
    // that order. The first TST sees the queue as SET left it, the second sees it after GET has
    // taken a text.
    for (uint16_t op : {OP_TSTDIAGNOSTICS, OP_GETDIAGNOSTICS, OP_TSTDIAGNOSTICS, OP_CLRDIAGNOSTICS}) {
      a.op(op, {Asm::in(a.arg())});
    }
    a.op(OP_RETURN);
    std::vector<vdesc *> args;
    for (vdesc &v : vals)
      args.push_back(&v);
    EXPECT_EQ(run_program("QUEUE", a, args), 0);
    std::vector<Val> out;
    // The values are copied out before the descriptors are released below. Only the odd slots are
    // taken here, since the even ones hold the input texts.
    for (std::size_t i = 0; i < texts.size(); ++i)
      out.push_back(read(vals[2 * i + 1]));
    for (std::size_t i = texts.size() * 2; i < vals.size(); ++i)
      out.push_back(read(vals[i]));
    for (vdesc &v : vals)
      rel_var(&v);
    // @HSTMT gets its old value back before the statement is freed, so it does not go on pointing
    // at a dropped handle.
    h = saved;
    if (handle) {
      // Handles are given back in the reverse order of allocation: statement, connection,
      // environment. The connection's hand-set state 3 is moved to 2 before it is freed.
      EXPECT_EQ(KQSQLFreeStmt(stmt, SQLCLIENT_DROP, nullptr), 0);
      conn->state = 2;
      EXPECT_EQ(KQSQLFreeConnect(conn, nullptr), 0);
      EXPECT_EQ(KQSQLFreeEnv(env, nullptr), 0);
    }
    return out;
  }
};

} // namespace

// ISNULL tells the SQL null from a string holding the null byte, while ISNULLS counts both as
// null. ISNULLS answers once for each element and keeps the marks: A]]@ has three values, the
// middle one empty and not null, hence 0]0]1.
TEST_F(SqlFunctions, NullTests) {
  check({
      {"ISNULL(the SQL null)", OP_ISNULL, false, {Null()}, I(1)},
      {"ISNULL of the null byte held as a string", OP_ISNULL, false, {A("@")}, I(0)},
      {"ISNULLS of the null byte held as a string", OP_VEC_ISNULL, false, {A("@")}, I(1)},
      {"ISNULLS(the SQL null)", OP_VEC_ISNULL, false, {Null()}, I(1)},
      {"ISNULLS(A]]@)", OP_VEC_ISNULL, false, {A("A]]@")}, A("0]0]1")},
      {"ISNULLS(A^@}b)", OP_VEC_ISNULL, false, {A("A^@}b")}, A("0^1}0")},
  });
}

// MVCOMP(operator, flags, value, operand, second operand): flags 1 every
// value of the compared value must match, 2 right-justified (numbers by
// value), 4 the operand is a list whose elements meet the value's in turn.
TEST_F(SqlFunctions, MvcompEvaluatesOneCriterionInSqlMode) {
  // The mark between the items of an IN list. Flags add up: 3 asks for every value and compares as
  // numbers, so 3]7]12 > 5 fails on the 3 while > 2 holds. With 5, each element of 1]5 must equal
  // its partner in 1]6, and the second pair does not; with 4 alone the first pair is enough.
  const std::string tm = "\xFB";
  // Set to a known 0 so that the check after the table can tell whether MVCOMP left the flag
  // changed.
  SQLmode = 0;
  check({
      {"one value of several equal", OP_MVCOMP, false, {I(2), I(0), A("A]B"), S("B"), S("")}, I(1)},
      {"no value equal", OP_MVCOMP, false, {I(2), I(0), A("A]B"), S("C"), S("")}, I(0)},
      {"10 > 9 right-justified", OP_MVCOMP, false, {I(1), I(2), S("10"), S("9"), S("")}, I(1)},
      {"10 > 9 as text is false", OP_MVCOMP, false, {I(1), I(0), S("10"), S("9"), S("")}, I(0)},
      {"3]7]12 > 5 in any value", OP_MVCOMP, false, {I(1), I(2), A("3]7]12"), S("5"), S("")}, I(1)},
      {"3]7]12 > 5 in every value", OP_MVCOMP, false, {I(1), I(3), A("3]7]12"), S("5"), S("")}, I(0)},
      {"3]7]12 > 2 in every value", OP_MVCOMP, false, {I(1), I(3), A("3]7]12"), S("2"), S("")}, I(1)},
      {"BETWEEN the operand and the second", OP_MVCOMP, false, {I(20), I(2), S("7"), S("5"), S("10")}, I(1)},
      {"NOT BETWEEN", OP_MVCOMP, false, {I(21), I(2), S("7"), S("5"), S("10")}, I(0)},
      {"IN a list after leading blanks", OP_MVCOMP, false, {I(13), I(0), S("B"), S("  A" + tm + "B" + tm + "C"), S("")},
       I(1)},
      {"IN: a blank inside stays", OP_MVCOMP, false, {I(13), I(0), S("B"), S("A" + tm + " B"), S("")}, I(0)},
      {"NOT IN", OP_MVCOMP, false, {I(14), I(0), S("D"), S("A" + tm + "B"), S("")}, I(1)},
      {"SAID: the operand's sound", OP_MVCOMP, false, {I(9), I(0), S("ROBERT"), S("RUPERT"), S("")}, I(1)},
      {"SAID a value of several", OP_MVCOMP, false, {I(9), I(0), S("ROBERT"), A("SMITH]RUPERT"), S("")}, I(1)},
      {"not SAID", OP_MVCOMP, false, {I(10), I(0), S("SMITH"), S("RUPERT"), S("")}, I(1)},
      {"MATCHES", OP_MVCOMP, false, {I(7), I(0), S("ABC"), S("A..."), S("")}, I(1)},
      {"a list operand, element by element", OP_MVCOMP, false, {I(2), I(4), A("1]5"), A("1]6"), S("")}, I(1)},
      {"a list operand, every element", OP_MVCOMP, false, {I(2), I(5), A("1]5"), A("1]6"), S("")}, I(0)},
      {"SQL mode: an empty value is 0 as a number", OP_MVCOMP, false, {I(2), I(2), S(""), S("0"), S("")}, I(1)},
      {"IS NULL of the SQL null", OP_MVCOMP, false, {I(11), I(0), Null(), S(""), S("")}, I(1)},
      {"IS NOT NULL of the SQL null", OP_MVCOMP, false, {I(12), I(0), Null(), S(""), S("")}, I(0)},
      {"an unknown comparison answers 1", OP_MVCOMP, false, {I(2), I(0), Null(), S("A"), S("")}, I(1)},
      {"the SQL null as the operator", OP_MVCOMP, false, {Null(), I(0), S("A"), S("A"), S("")}, I(0), {}, kBadType},
  });
  EXPECT_EQ(SQLmode, 0) << "the SQL mode flag is put back";
}

// The condition number and the item name may come in either order, with 0 for the one left out. A
// fractional condition loses its fraction, so 0.7 means the header. Conditions 1 and 9 are valid
// but absent, while 10 and -1 are out of range, so the same message number sits in a different
// field of those rows.
TEST_F(SqlFunctions, DiagnosticsArea) {
  check({
      {"NUMBER", OP_DIAGNOSTICS, false, {I(0), S("NUMBER")}, S("0")},
      {"MORE", OP_DIAGNOSTICS, false, {I(0), S("MORE")}, S("N")},
      {"ROW_COUNT by the item alone", OP_DIAGNOSTICS, false, {S("ROW_COUNT"), I(0)}, S("0")},
      {"FUNCTION", OP_DIAGNOSTICS, false, {D(0.7), S("FUNCTION")}, S("")},
      {"an absent condition", OP_DIAGNOSTICS, false, {I(1), S("MESSAGE_TEXT")}, S(""), {kNoCondition}},
      {"an absent condition's record", OP_DIAGNOSTICS, false, {I(9), I(0)}, S(""), {kNoCondition}},
      {"condition 10", OP_DIAGNOSTICS, false, {I(10), S("NUMBER")}, S(""), {}, kNoCondition},
      {"condition -1", OP_DIAGNOSTICS, false, {D(-1.5), S("NUMBER")}, S(""), {}, kNoCondition},
      {"an unknown header item", OP_DIAGNOSTICS, false, {I(0), S("TABLE")}, S(""), {}, kBadItem},
      {"the header without an item", OP_DIAGNOSTICS, false, {I(0), I(0)}, S(""), {}, kBadItem},
      {"two item names", OP_DIAGNOSTICS, false, {S("NUMBER"), S("MORE")}, S(""), {}, kBadType},
      {"a second number other than 0", OP_DIAGNOSTICS, false, {I(0), I(2)}, S(""), {}, kBadType},
      {"the SQL null as condition", OP_DIAGNOSTICS, false, {Null(), S("NUMBER")}, S(""), {}, kBadType},
  });
}

TEST_F(SqlFunctions, SqlcmpOrdersKeysByTheFilesParts) {
  fdesc fd{};
  fd.fd_isopen = 1;
  auto run = [&](std::uint32_t modes, const std::string &a, const std::string &b) {
    // The upper half holds the sort modes, two bits for each key part starting at the lowest: 1
    // makes a part numeric, 2 makes it descending. The lower half stays 2, beside keys of two
    // parts.
    fd.fd_t25extra = static_cast<int64_t>(static_cast<uint64_t>(modes) << 32 | 2u);
    reset_machine();
    Asm p;
    auto x = p.arg(), y = p.arg(), f = p.arg(), r = p.arg();
    p.op(OP_SQLCMP, {Asm::in(x), Asm::in(y), Asm::in(f), Asm::in(r)});
    p.op(OP_RETURN);
    vdesc vx{}, vy{}, vf{}, vr{};
    fill(vx, A(a));
    fill(vy, A(b));
    vf.type = VD_FILE;
    // The descriptor only points at the local block, so it is left out of the releases below.
    vf.w0.obj = &fd;
    EXPECT_EQ(run_program("SQLCMP", p, {&vx, &vy, &vf, &vr}), 0);
    const int32_t out = vr.type == VD_INTEGER ? vr.w0.ival : 99;
    rel_var(&vx);
    rel_var(&vy);
    return out;
  };
  // The literals are split because a and b are hex digits: written together they would be read as
  // part of the \xFB escape.
  const std::string k1 = "2\xFB" "b", k2 = "10\xFB" "a", k3 = "2\xFB" "a";
  EXPECT_LT(run(1, k1, k2), 0) << "a numeric first part: 2 before 10";
  EXPECT_GT(run(0, k1, k2), 0) << "a text first part: \"2\" after \"10\"";
  EXPECT_GT(run(1, k1, k3), 0) << "equal first parts: the second decides";
  // The modes are 1 | 8 = 9: first part numeric, second descending. The first parts are equal, so
  // b against a decides, and the descending order turns the positive answer of the line above
  // negative.
  EXPECT_LT(run(1 | 2u << 2, k1, k3), 0) << "a descending second part";
  EXPECT_EQ(run(1, k1, k1), 0);
  fd.fd_isopen = 0;
  reset_machine();
  check({{"SQLCMP of a number in place of a file", OP_SQLCMP, false, {S("a"), S("b"), I(1)}, I(0), {}, kBadType}});
}

TEST_F(SqlFunctions, TheStatementHandlesDiagnosticsQueue) {
  // No SQL handle in @HSTMT: 3 for SET, -1 for TST and CLR, GET empty.
  std::vector<Val> none = queue_run({"x"}, false);
  // One SET result and the four closing ones: TST at 1, GET at 2, the second TST at 3, CLR at 4.
  ASSERT_EQ(none.size(), 5u);
  EXPECT_TRUE(same(I(3), none[0]));
  EXPECT_TRUE(same(I(-1), none[1]));
  EXPECT_TRUE(same(S(""), none[2]));
  EXPECT_TRUE(same(I(-1), none[4]));
  // Two texts queued, a bad one refused; GET takes the first, CLR drops
  // the rest, and TST after CLR is 0.
  std::vector<Val> q = queue_run({"first", "", "second", marks("a]b"), std::string(2100, 'x')}, true);
  // SET answers 0 when the text is queued. TST answers 1 for a pending text, not the number of
  // them: it is 1 with two queued and still 1 after GET has taken the first.
  ASSERT_EQ(q.size(), 9u);
  EXPECT_TRUE(same(I(0), q[0]));
  EXPECT_TRUE(same(I(1), q[1])) << "empty";
  EXPECT_TRUE(same(I(0), q[2]));
  EXPECT_TRUE(same(I(1), q[3])) << "a value mark";
  EXPECT_TRUE(same(I(2), q[4])) << "past 2048 bytes";
  EXPECT_TRUE(same(I(1), q[5])) << show(q[5]);
  EXPECT_TRUE(same(S("first"), q[6])) << show(q[6]);
  EXPECT_TRUE(same(I(1), q[7]));
  EXPECT_TRUE(same(I(0), q[8])) << "CLR after one was pending";
  // With no texts only the four closing instructions run, on a newly allocated statement: after[0]
  // is the first TST on an empty queue and after[3] is CLR.
  std::vector<Val> after = queue_run(std::vector<std::string>{}, true);
  EXPECT_TRUE(same(I(0), after[0])) << "TST after CLR";
  EXPECT_TRUE(same(I(1), after[3])) << "CLR with none pending";
}
