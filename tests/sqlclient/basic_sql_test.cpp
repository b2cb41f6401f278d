// The BASIC SQL client functions as a program uses them: assembled programs
// run by the interpreter in an engine of their own, connected to "localkq".
// A result column bound with program type 102 fetches a double, an integer
// and, for a word, 22005 with the variable unchanged; a copied statement
// handle outlives the first variable; a subroutine's local bound to its
// caller's statement is unbound on return while a common variable's
// binding survives; a bound array cannot be redimensioned; releasing the
// only environment variable disconnects its connections and rolls back
// once; the statement-level refusals of sqlsetparam, sqlbindcol, sqlerror
// and sqltransact.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "../basic/machine_fixture.h"
#include "client_support.h"
#include "query_account.h"
#include "velmora/atvar.h"
#include "velmora/dbclose.h"
#include "velmora/dbwrite.h"
#include "velmora/kqutil.h"
#include "velmora/opcode_numbers.h"
#include "velmora/service.h"
#include "velmora/tx.h"

using namespace qtest;
using Asm = velmora::test::ObjectAssembler;

namespace {

// The SQL type the parameter tests hand to sqlsetparam. The program type is a separate operand,
// and the two are checked against each other: 101 with this type is refused with 07006.
constexpr int kSqlInteger = 4;
constexpr int kNumber = 102;

// The account with three more customers whose CITY is 12.5, 12 and a
// word (AGE 99 picks them out), and the engine's messages.
template <class F> void in_engine(F body) {
  in_account([&](const QueryFixture &f) {
    install_shipped_verbs_and_messages();
    int status = 0;
    fdesc fd{};
    EXPECT_EQ(DBopenfile(&fd, 0, "", 4, "CUST"), 0);
    // The field marks place the values by position: "Z1", "12.5", two empty fields, then "99", so
    // the name is field 1, the city field 2 and the age field 5. The names Z1, Z2 and Z3 also fix
    // the order of the rows under ORDER BY NAME: 12.5, then 12, then the word.
    DBwrite(&fd, str("Z1"), str("Z1" + kFM + "12.5" + kFM + kFM + kFM + "99"), 0, &status);
    DBwrite(&fd, str("Z2"), str("Z2" + kFM + "12" + kFM + kFM + kFM + "99"), 0, &status);
    DBwrite(&fd, str("Z3"), str("Z3" + kFM + "TWELVE" + kFM + kFM + kFM + "99"), 0, &status);
    // Closed before the body runs, so the programs under test reach these rows through their own
    // SQL statements and not through this descriptor.
    DBclose(&fd);
    body(f);
  });
}

// The statements of a program that reach "localkq": env, conn, stmt and a
// status variable of the program.
struct Handles {
  Asm::Slot env, conn, stmt, st;
};

// Appends the calls to the program being assembled; nothing runs until run_program. The order is
// fixed, as each call takes the handle the one before it stored. All four share one status
// variable that no test reads back, so a failed connection shows only in the results of later
// calls.
Handles connect_local(Asm &a) {
  Handles h{a.local(), a.local(), a.local(), a.local()};
  a.op(OP_SQLALLOCENV, {Asm::in(h.env), Asm::in(h.st)});
  a.op(OP_SQLALLOCCONNECT, {Asm::in(h.env), Asm::in(h.conn), Asm::in(h.st)});
  a.op(OP_SQLCONNECT, {Asm::in(h.conn), Asm::in(a.const_string("localkq")), Asm::in(a.const_string("")),
                       Asm::in(a.const_string("")), Asm::in(h.st)});
  a.op(OP_SQLALLOCSTMT, {Asm::in(h.conn), Asm::in(h.stmt), Asm::in(h.st)});
  return h;
}

// Runs a program from a folder by name with its arguments: 0 or the fatal
// error that ended it.
int run_program(const std::string &dir, const std::string &name, const Asm &a, std::vector<vdesc *> args) {
  // The object is written under the name it is then loaded by. A program called from it must
  // already be in the folder, which is why tests with subroutines write those first.
  velmora::test::write_file(dir + "/" + name, a.build());
  try {
    // The layer lives inside the try block, so unwinding has removed it by the time the handler
    // below reads the error number.
    velmora::ErrorLayer layer(LAYER_COMMAND, nullptr, velmora::test::record_message, velmora::test::record_message);
    progdesc *p = nullptr;
    int kind = 0;
    // A failed load gives -1, which is neither the 0 of a normal end nor the number of a fatal
    // error.
    if (loadsub(static_cast<int>(name.size()), name.c_str(), dir.c_str(), &p, &kind) != 0) return -1;
    // Only the array's address is passed, without its length, so a test must supply at least as
    // many descriptors as its program declared with arg().
    velmora::execute(p, 0, nullptr, args.empty() ? nullptr : args.data(), 0);
    return 0;
  } catch (const velmora::FatalError &e) {
    return e.msgno();
  }
}

// Owns the argument variables of one run. The program writes its results straight into these
// descriptors, and the destructor releases whatever they hold at the end, so strings and handles
// left in them need no cleanup in the test.
struct Args {
  std::vector<vdesc> v;
  explicit Args(std::size_t n) : v(n) {}
  ~Args() {
    for (vdesc &x : v)
      rel_var(&x);
  }
  // The addresses point into the vector, so it must not grow or shrink while a program may still
  // use them.
  std::vector<vdesc *> pointers() {
    std::vector<vdesc *> p;
    for (vdesc &x : v)
      p.push_back(&x);
    return p;
  }
  // The type is checked before the union is read. A result of another type comes back as -99999,
  // and in the string form as "?", so the expectation fails and no unrelated member is read.
  int32_t i(std::size_t k) const { return v[k].type == VD_INTEGER ? v[k].w0.ival : -99999; }
  std::string s(std::size_t k) const {
    return v[k].type == VD_STRING ? std::string(reinterpret_cast<const char *>(v[k].w1.data), v[k].w0.len) : "?";
  }
};

// Frees what a program left: every environment of the process.
void release_all() {
  // Each pass releases the head of the chain and expects another head, or none, afterwards. If the
  // same environment is still first, the loop stops, since going on would release it again without
  // end.
  while (SqlEnvHandle *e = velmora::sqlclient::environment_chain()) {
    KqRelvar(e, nullptr, nullptr);
    if (velmora::sqlclient::environment_chain() == e) break;
  }
}

} // namespace

// The program stores every status and value in an argument of its own, and the host checks them
// after it has ended. The arguments are declared in one loop, so out[k] in the program is r.v[k]
// in the checks.
TEST(BasicSqlFunctions, AColumnBoundAsANumberFetchesADoubleAnIntegerAndRefusesAWord) {
  in_engine([](const QueryFixture &) {
    velmora::test::TempDir dir;
    Asm a;
    Handles h = connect_local(a);
    Asm::Slot value = a.local();
    std::vector<Asm::Slot> out;
    for (int i = 0; i < 15; ++i)
      out.push_back(a.arg());
    a.op(OP_SQLEXECDIRECT, {Asm::in(h.stmt), Asm::in(a.const_string("SELECT CITY FROM CUST WHERE AGE = 99 ORDER BY NAME;")),
                            Asm::in(out[0])});
    // Binding once is enough: every later fetch writes the column into the same variable. Program
    // type 102 leaves the type of the result to the data, so one binding yields a double for the
    // first row and an integer for the second.
    a.op(OP_SQLBINDCOL, {Asm::in(h.stmt), Asm::in(a.const_int(1)), Asm::in(a.const_int(kNumber)), Asm::in(value),
                         Asm::in(out[1])});
    // The column's description and two attributes: searchable, and money (refused).
    a.op(OP_SQLDESCRIBECOL, {Asm::in(h.stmt), Asm::in(a.const_int(1)), Asm::in(out[11]), Asm::in(a.temp()),
                             Asm::in(a.temp()), Asm::in(a.temp()), Asm::in(a.temp()), Asm::in(a.temp())});
    // The searchable attribute is read back through the fifth operand, as a number. For the money
    // attribute below, only the status in the sixth operand matters.
    a.op(OP_SQLCOLATTRIBUTES, {Asm::in(h.stmt), Asm::in(a.const_int(1)), Asm::in(a.const_int(14)), Asm::in(a.temp()),
                               Asm::in(out[12]), Asm::in(a.temp())});
    a.op(OP_SQLCOLATTRIBUTES, {Asm::in(h.stmt), Asm::in(a.const_int(1)), Asm::in(a.const_int(10)), Asm::in(a.temp()),
                               Asm::in(a.temp()), Asm::in(out[13])});
    a.op(OP_SQLNUMRESULTCOLS, {Asm::in(h.stmt), Asm::in(out[14]), Asm::in(a.temp())});
    a.op(OP_SQLFETCH, {Asm::in(h.stmt), Asm::in(out[2])});
    // The next fetch overwrites the bound variable, so its content is copied out after each one.
    // After the third fetch the copy shows that the refused word left the 12 of the second row in
    // place.
    a.op(OP_MOVE, {Asm::in(value), Asm::in(out[3])});
    a.op(OP_SQLFETCH, {Asm::in(h.stmt), Asm::in(out[4])});
    a.op(OP_MOVE, {Asm::in(value), Asm::in(out[5])});
    a.op(OP_SQLFETCH, {Asm::in(h.stmt), Asm::in(out[6])});
    a.op(OP_MOVE, {Asm::in(value), Asm::in(out[7])});
    // Asked right after the failing fetch, while 22005 is still the statement's latest error.
    a.op(OP_SQLERROR, {Asm::in(a.const_int(-1)), Asm::in(a.const_int(-1)), Asm::in(h.stmt), Asm::in(out[8]),
                       Asm::in(a.temp()), Asm::in(a.temp()), Asm::in(a.temp())});
    // The refused row has been used up: this fetch does not offer it again but returns 100, the
    // code for no more rows.
    a.op(OP_SQLFETCH, {Asm::in(h.stmt), Asm::in(out[9])});
    // Refused because the connection still exists, so the environment outlives the program and
    // release_all has to remove it.
    a.op(OP_SQLFREEENV, {Asm::in(h.env), Asm::in(out[10])});
    a.op(OP_RETURN);
    Args r(out.size());
    ASSERT_EQ(run_program(dir.str(), "FETCH102", a, r.pointers()), 0);
    EXPECT_EQ(r.i(0), 0) << "execute";
    EXPECT_EQ(r.i(1), 0) << "bind";
    EXPECT_EQ(r.i(2), 0);
    // Asserted, not merely expected, because the next line reads the double member of the union,
    // which means something only for this type.
    ASSERT_EQ(r.v[3].type, VD_DOUBLE);
    EXPECT_EQ(r.v[3].w0.dval, 12.5);
    EXPECT_EQ(r.i(4), 0);
    EXPECT_EQ(r.v[5].type, VD_INTEGER);
    EXPECT_EQ(r.i(5), 12);
    EXPECT_EQ(r.i(6), -1) << "a word is no number";
    EXPECT_EQ(r.i(7), 12) << "the variable keeps its value";
    EXPECT_EQ(r.s(8), "22005");
    EXPECT_EQ(r.i(9), 100);
    EXPECT_EQ(r.i(10), -1) << "an environment with a connection is not freed";
    EXPECT_EQ(r.s(11), "CITY");
    EXPECT_EQ(r.i(12), 3) << "searchable";
    EXPECT_EQ(r.i(13), -1) << "money is refused";
    EXPECT_EQ(r.i(14), 1);
    release_all();
  });
}

// The same statement is executed twice, after two subroutines that differ only in where the bound
// variable lives. The first execution must fail for want of a parameter and the second must
// succeed, which separates the end of a local from the end of the call itself.
TEST(BasicSqlFunctions, BindingsFollowProgramLevelsAndACopiedHandleOutlivesTheFirstVariable) {
  in_engine([](const QueryFixture &) {
    velmora::test::TempDir dir;
    // BINDLOC(S): a local of its own bound as parameter 1 of the caller's
    // statement. BINDCOM(S): the common variable bound instead.
    for (const std::string name : {"BINDLOC", "BINDCOM"}) {
      Asm sub;
      // The main program declares the same unnamed common of one variable. That variable belongs
      // to neither program level, so it still exists after BINDCOM returns, whereas the local of
      // BINDLOC does not.
      sub.unnamed_common(1);
      auto stmt = sub.arg();
      auto var = name == "BINDLOC" ? sub.local() : sub.unnamed(0);
      auto st = sub.local();
      sub.op(OP_MOVE, {Asm::in(sub.const_int(40)), Asm::in(var)});
      // The binding refers to the variable, not to the 40 it holds now. The value is needed only
      // when the caller executes the statement, after this program has returned.
      sub.op(OP_SQLSETPARAM, {Asm::in(stmt), Asm::in(sub.const_int(1)), Asm::in(sub.const_int(100)),
                              Asm::in(sub.const_int(kSqlInteger)), Asm::in(sub.const_int(0)), Asm::in(sub.const_int(0)),
                              Asm::in(var), Asm::in(st)});
      sub.op(OP_RETURN);
      velmora::test::write_file(dir.str() + "/" + name, sub.build());
    }
    Asm a;
    a.unnamed_common(1);
    Handles h = connect_local(a);
    std::vector<Asm::Slot> out;
    for (int i = 0; i < 6; ++i)
      out.push_back(a.arg());
    auto copy = a.local();
    a.op(OP_SQLPREPARE, {Asm::in(h.stmt), Asm::in(a.const_string("SELECT NAME FROM CUST WHERE AGE > ? ORDER BY NAME;")),
                         Asm::in(out[0])});
    a.op(OP_CALL, {Asm::in(a.const_string("BINDLOC")), Asm::word(1), Asm::in(h.stmt)});
    a.op(OP_SQLEXECUTE, {Asm::in(h.stmt), Asm::in(out[1])});
    a.op(OP_SQLERROR, {Asm::in(a.const_int(-1)), Asm::in(a.const_int(-1)), Asm::in(h.stmt), Asm::in(out[2]),
                       Asm::in(a.temp()), Asm::in(a.temp()), Asm::in(a.temp())});
    // Binds parameter 1 again on the statement whose execution has just failed. No new prepare is
    // needed, and the query then runs as AGE > 40.
    a.op(OP_CALL, {Asm::in(a.const_string("BINDCOM")), Asm::word(1), Asm::in(h.stmt)});
    a.op(OP_SQLEXECUTE, {Asm::in(h.stmt), Asm::in(out[3])});
    // The handle copied, the first variable cleared: the copy still runs it.
    a.op(OP_MOVE, {Asm::in(h.stmt), Asm::in(copy)});
    // Storing a number over a handle gives up that variable's hold on the statement. The copy is
    // now the only holder, and the fetch through it must still find the open result.
    a.op(OP_MOVE, {Asm::in(a.const_int(0)), Asm::in(h.stmt)});
    a.op(OP_SQLFETCH, {Asm::in(copy), Asm::in(out[4])});
    // With the last holder overwritten the statement itself goes. The fetch that follows finds a
    // number where a handle should be and returns -2, not -1.
    a.op(OP_MOVE, {Asm::in(a.const_int(0)), Asm::in(copy)});
    a.op(OP_SQLFETCH, {Asm::in(copy), Asm::in(out[5])});
    a.op(OP_RETURN);
    Args r(out.size());
    ASSERT_EQ(run_program(dir.str(), "LEVELS", a, r.pointers()), 0);
    EXPECT_EQ(r.i(0), 0) << "prepare";
    EXPECT_EQ(r.i(1), -1) << "the subroutine's local was unbound on return";
    EXPECT_EQ(r.s(2), "07001");
    EXPECT_EQ(r.i(3), 0) << "the common variable's binding survives";
    EXPECT_EQ(r.i(4), 0) << "the copy holds the statement: its first row";
    EXPECT_EQ(r.i(5), -2) << "the copy cleared: no handle";
    // The environment is still on the chain after the program has ended, so its connection can be
    // examined here: the connection remains, but it counts no statements.
    SqlEnvHandle *env = velmora::sqlclient::environment_chain();
    ASSERT_NE(env, nullptr);
    ASSERT_NE(env->connections, nullptr);
    EXPECT_EQ(env->connections->statement_count, 0) << "clearing the last holder freed the statement";
    release_all();
  });
}

TEST(BasicSqlFunctions, RedimensioningABoundArrayIsFatal) {
  in_engine([](const QueryFixture &) {
    velmora::test::TempDir dir;
    Asm a;
    Handles h = connect_local(a);
    auto m = a.local();
    a.op(OP_DIM, {Asm::in(m), Asm::in(a.const_int(3)), Asm::in(a.const_int(1))});
    a.op(OP_SQLEXECDIRECT, {Asm::in(h.stmt), Asm::in(a.const_string("SELECT NAME FROM CUST;")), Asm::in(h.st)});
    // Selects element 2,1 of the array, and the sqlbindcol that follows takes that element as raw
    // slot 0. Nothing may come between the two that would load another element.
    a.op(OP_MATRIX_LOAD, {Asm::in(m), Asm::in(a.const_int(2)), Asm::in(a.const_int(1))});
    a.op(OP_SQLBINDCOL, {Asm::in(h.stmt), Asm::in(a.const_int(1)), Asm::in(a.const_int(1)), Asm::in(Asm::raw_slot(0)),
                         Asm::in(h.st)});
    // The binding refers to storage inside the array, which new dimensions would replace. The run
    // ends here with the fatal error, so the return below is not reached and the handles are left
    // to release_all.
    a.op(OP_DIM, {Asm::in(m), Asm::in(a.const_int(5)), Asm::in(a.const_int(1))});
    a.op(OP_RETURN);
    EXPECT_EQ(run_program(dir.str(), "REDIM", a, {}), 930052);
    release_all();
  });
}

namespace {
// The hook is a plain function without a context argument, so its count has to be kept at
// namespace scope.
int g_rollbacks = 0;
void count_rollback() {
  ++g_rollbacks;
}
} // namespace

TEST(BasicSqlFunctions, ReleasingTheOnlyEnvironmentVariableReleasesEverythingBelowItAndRollsBackOnce) {
  in_engine([](const QueryFixture &) {
    velmora::test::TempDir dir;
    Asm a;
    // The environment is a local, so one assignment in the program can drop it. The connections
    // and statements are arguments, so the host can look at the variables after the run.
    auto env = a.local(), st = a.local();
    auto c1 = a.arg(), c2 = a.arg(), s1 = a.arg(), s2 = a.arg(), released = a.arg();
    a.op(OP_SQLALLOCENV, {Asm::in(env), Asm::in(st)});
    for (auto [c, s] : {std::pair{c1, s1}, std::pair{c2, s2}}) {
      a.op(OP_SQLALLOCCONNECT, {Asm::in(env), Asm::in(c), Asm::in(st)});
      a.op(OP_SQLCONNECT, {Asm::in(c), Asm::in(a.const_string("localkq")), Asm::in(a.const_string("")),
                           Asm::in(a.const_string("")), Asm::in(st)});
      a.op(OP_SQLALLOCSTMT, {Asm::in(c), Asm::in(s), Asm::in(st)});
    }
    // The only reference to the environment goes here, while four variables still hold handles
    // below it. They do not keep it alive: the whole tree is released and those variables are
    // reset.
    a.op(OP_MOVE, {Asm::in(a.const_int(0)), Asm::in(env)});
    a.op(OP_SQLFREESTMT, {Asm::in(s1), Asm::in(a.const_int(1)), Asm::in(released)});
    a.op(OP_RETURN);
    Args r(5);
    // Set to zero before the hook is registered, so the count covers this run alone. Two
    // connections are released, yet one rollback is expected.
    g_rollbacks = 0;
    KQSQLRegisterRM(count_rollback);
    ASSERT_EQ(run_program(dir.str(), "RELEASE", a, r.pointers()), 0);
    EXPECT_EQ(g_rollbacks, 1) << "the rollback hook runs once";
    EXPECT_EQ(velmora::sqlclient::environment_chain(), nullptr) << "environment, connections and statements are gone";
    // Indexes 0 to 3 are the two connections and the two statements in the order they were
    // declared. Index 4 is the status of freeing a statement through a variable that no longer
    // holds one.
    for (std::size_t k : {0u, 1u, 2u, 3u})
      EXPECT_EQ(r.v[k].type, VD_UNASSIGNED) << "holder " << k << " was told";
    EXPECT_EQ(r.i(4), -2);
  });
}

// Two refusals must be told apart: -1 means the handles were good but another operand was not, and
// -2 means an operand that should be a handle, or the -1 standing for none, was something else.
TEST(BasicSqlFunctions, OperandRefusals) {
  in_engine([](const QueryFixture &) {
    velmora::test::TempDir dir;
    Asm a;
    Handles h = connect_local(a);
    std::vector<Asm::Slot> out;
    for (int i = 0; i < 12; ++i)
      out.push_back(a.arg());
    auto var = a.local(), unused = a.local();
    auto setparam = [&](int program_type, int sql_type, Asm::Slot status) {
      a.op(OP_SQLSETPARAM, {Asm::in(h.stmt), Asm::in(a.const_int(1)), Asm::in(a.const_int(program_type)),
                            Asm::in(a.const_int(sql_type)), Asm::in(a.const_int(0)), Asm::in(a.const_int(0)),
                            Asm::in(var), Asm::in(status)});
    };
    // Has to be appended directly after the call it asks about, since both refusals go to the same
    // statement and the second would hide the first.
    auto state = [&](Asm::Slot into) {
      a.op(OP_SQLERROR, {Asm::in(a.const_int(-1)), Asm::in(a.const_int(-1)), Asm::in(h.stmt), Asm::in(into),
                         Asm::in(a.temp()), Asm::in(a.temp()), Asm::in(a.temp())});
    };
    a.op(OP_SQLPREPARE, {Asm::in(h.stmt), Asm::in(a.const_string("SELECT NAME FROM CUST WHERE AGE > ?;")), Asm::in(h.st)});
    setparam(1, kSqlInteger, out[0]);
    state(out[1]);
    // (SQL type 11 itself is refused on a Velmora server, with S1003.)
    setparam(101, kSqlInteger, out[2]);
    state(out[3]);
    // The long form with an unknown parameter type.
    a.op(OP_SQLSETPARAM,
         {Asm::in(h.stmt), Asm::in(a.const_int(1)), Asm::in(a.const_int(100)), Asm::in(a.const_int(kSqlInteger)),
          Asm::in(a.const_int(0)), Asm::in(a.const_int(0)), Asm::in(var), Asm::in(a.const_int(3)), Asm::in(out[4])},
         true);
    // sqlbindcol takes program type 1; sqlallocconnect refuses a string.
    a.op(OP_SQLBINDCOL, {Asm::in(h.stmt), Asm::in(a.const_int(1)), Asm::in(a.const_int(1)), Asm::in(var),
                         Asm::in(out[5])});
    // Gives the output variable a known value beforehand, so the check can tell an untouched
    // variable from one that was cleared or overwritten.
    a.op(OP_MOVE, {Asm::in(a.const_string("keep")), Asm::in(out[7])});
    a.op(OP_SQLALLOCCONNECT, {Asm::in(a.const_string("no handle")), Asm::in(out[7]), Asm::in(out[6])});
    // sqlerror with 0 in place of -1; sqltransact with a number for the connection.
    a.op(OP_SQLERROR, {Asm::in(a.const_int(0)), Asm::in(a.const_int(-1)), Asm::in(h.stmt), Asm::in(unused),
                       Asm::in(a.temp()), Asm::in(a.temp()), Asm::in(out[8])});
    a.op(OP_SQLTRANSACT, {Asm::in(h.env), Asm::in(a.const_int(-1)), Asm::in(a.const_int(1)), Asm::in(out[9])});
    a.op(OP_SQLTRANSACT, {Asm::in(h.env), Asm::in(h.conn), Asm::in(a.const_int(7)), Asm::in(out[10])});
    a.op(OP_SQLPARAMOPTIONS, {Asm::in(h.stmt), Asm::in(a.const_int(5)), Asm::in(unused), Asm::in(out[11])});
    a.op(OP_RETURN);
    Args r(out.size());
    ASSERT_EQ(run_program(dir.str(), "REFUSALS", a, r.pointers()), 0);
    EXPECT_EQ(r.i(0), -1);
    EXPECT_EQ(r.s(1), "S1003") << "program type 1 is no parameter type";
    EXPECT_EQ(r.i(2), -1);
    EXPECT_EQ(r.s(3), "07006") << "an internal date needs SQL type 9";
    EXPECT_EQ(r.i(4), -1) << "parameter type 3";
    EXPECT_EQ(r.i(5), 0) << "program type 1 binds a column";
    EXPECT_EQ(r.i(6), -2);
    EXPECT_EQ(r.s(7), "keep") << "the output is left alone";
    EXPECT_EQ(r.i(8), -2);
    EXPECT_EQ(r.i(9), -2);
    EXPECT_EQ(r.i(10), -1) << "an unknown transaction operation";
    EXPECT_EQ(r.i(11), -1) << "an unknown parameter option";
    release_all();
  });
}

// ENTER leaves a program without an ordinary return, so its locals end by another path than in the
// test of program levels. The result must be the same: the caller's statement has no parameter
// bound and refuses to execute with 07001.
TEST(BasicSqlFunctions, EnterEndsTheBindingsOfTheProgramItReplaces) {
  in_engine([](const QueryFixture &) {
    velmora::test::TempDir dir;
    // BINDENTER(S): binds a local of its own, then ENTERs NOOP.
    Asm sub;
    auto stmt = sub.arg();
    auto var = sub.local(), st = sub.local();
    sub.op(OP_MOVE, {Asm::in(sub.const_int(40)), Asm::in(var)});
    sub.op(OP_SQLSETPARAM, {Asm::in(stmt), Asm::in(sub.const_int(1)), Asm::in(sub.const_int(100)),
                            Asm::in(sub.const_int(kSqlInteger)), Asm::in(sub.const_int(0)), Asm::in(sub.const_int(0)),
                            Asm::in(var), Asm::in(st)});
    // No return follows, because control does not come back to this program. When NOOP returns,
    // the run continues in the main program after its call.
    sub.op(OP_ENTER, {Asm::in(sub.const_string("NOOP"))});
    velmora::test::write_file(dir.str() + "/BINDENTER", sub.build());
    Asm noop;
    noop.op(OP_RETURN);
    velmora::test::write_file(dir.str() + "/NOOP", noop.build());
    Asm a;
    Handles h = connect_local(a);
    auto executed = a.arg(), state = a.arg();
    a.op(OP_SQLPREPARE, {Asm::in(h.stmt), Asm::in(a.const_string("SELECT NAME FROM CUST WHERE AGE > ?;")),
                         Asm::in(h.st)});
    a.op(OP_CALL, {Asm::in(a.const_string("BINDENTER")), Asm::word(1), Asm::in(h.stmt)});
    a.op(OP_SQLEXECUTE, {Asm::in(h.stmt), Asm::in(executed)});
    a.op(OP_SQLERROR, {Asm::in(a.const_int(-1)), Asm::in(a.const_int(-1)), Asm::in(h.stmt), Asm::in(state),
                       Asm::in(a.temp()), Asm::in(a.temp()), Asm::in(a.temp())});
    a.op(OP_RETURN);
    Args r(2);
    ASSERT_EQ(run_program(dir.str(), "ENTERING", a, r.pointers()), 0);
    EXPECT_EQ(r.i(0), -1);
    EXPECT_EQ(r.s(1), "07001") << "the replaced program's local is no longer bound";
    release_all();
  });
}

// On a data source that is no Velmora server SQL type 11 is a type like any
// other, so an internal date bound to it is refused as a mismatch.
TEST(BasicSqlFunctions, AnInternalDateForATimestampIsAMismatchElsewhere) {
  velmora::test::TempDir dir;
  SqlEnvHandle *env = nullptr;
  SqlConnHandle *conn = nullptr;
  SqlStmtHandle *stmt = nullptr;
  ASSERT_EQ(KQSQLAllocEnv(&env, nullptr, nullptr), 0);
  ASSERT_EQ(KQSQLAllocConnect(env, &conn, nullptr, nullptr), 0);
  // The state is set by hand so that a statement can be allocated without a connect. No server has
  // been identified either, which is what makes this a data source other than Velmora.
  conn->state = 3; // connecting is not this test's matter
  ASSERT_EQ(KQSQLAllocStmt(conn, &stmt, nullptr, nullptr), 0);
  Asm a;
  auto handle = a.arg(), status = a.arg(), state = a.arg();
  auto var = a.local();
  a.op(OP_SQLSETPARAM, {Asm::in(handle), Asm::in(a.const_int(1)), Asm::in(a.const_int(101)), Asm::in(a.const_int(11)),
                        Asm::in(a.const_int(0)), Asm::in(a.const_int(0)), Asm::in(var), Asm::in(status)});
  a.op(OP_SQLERROR, {Asm::in(a.const_int(-1)), Asm::in(a.const_int(-1)), Asm::in(handle), Asm::in(state),
                     Asm::in(a.temp()), Asm::in(a.temp()), Asm::in(a.temp())});
  a.op(OP_RETURN);
  Args r(3);
  // The handle is placed in the argument directly, without the program having allocated it, so the
  // descriptor borrows the statement and must not release it.
  r.v[0].type = VD_SQLHANDLE;
  r.v[0].w0.obj = stmt;
  ASSERT_EQ(run_program(dir.str(), "MISMATCH", a, r.pointers()), 0);
  EXPECT_EQ(r.i(1), -1);
  EXPECT_EQ(r.s(2), "07006");
  // Without this the destructor of the arguments would call rel_var on a handle that the next
  // lines have already freed.
  r.v[0] = vdesc{}; // the test frees the handles itself
  EXPECT_EQ(KQSQLFreeStmt(stmt, SQLCLIENT_DROP, nullptr), 0);
  sqltest::release(env);
}

TEST(BasicSqlFunctions, TheDebuggerShowsEachKindOfHandle) {
  in_engine([](const QueryFixture &) {
    SqlEnvHandle *env = nullptr;
    SqlStmtHandle *stmt = nullptr;
    ASSERT_EQ(KQSQLAllocEnv(&env, nullptr, nullptr), 0);
    SqlConnHandle *conn = sqltest::local_connection(env);
    // A second connection that is never connected. It counts towards the two of the environment
    // and gives the "not connected" text its own case.
    SqlConnHandle *idle = nullptr;
    ASSERT_EQ(KQSQLAllocConnect(env, &idle, nullptr, nullptr), 0);
    ASSERT_EQ(KQSQLAllocStmt(conn, &stmt, nullptr, nullptr), 0);
    // Builds a passing descriptor around the handle and does not release it, so showing a handle
    // repeatedly leaves its holders as they were.
    auto shown = [](void *handle) {
      vdesc v{};
      v.type = VD_SQLHANDLE;
      v.w0.obj = handle;
      testing::internal::CaptureStdout();
      KQSQLShowHandle(&v);
      return testing::internal::GetCapturedStdout();
    };
    // Matches only the start of the word, so the check depends on the count and not on the plural
    // ending.
    EXPECT_NE(shown(env).find("2 connection"), std::string::npos) << shown(env);
    EXPECT_NE(shown(conn).find("'localkq', 1 statement"), std::string::npos) << shown(conn);
    EXPECT_NE(shown(idle).find("not connected"), std::string::npos) << shown(idle);
    EXPECT_NE(shown(stmt).find("no statement prepared"), std::string::npos) << shown(stmt);
    const std::string text = "SELECT NAME FROM CUST;";
    ASSERT_EQ(KQSQLPrepare(stmt, text.c_str(), static_cast<int>(text.size())), 0);
    EXPECT_NE(shown(stmt).find(text), std::string::npos) << shown(stmt);
    EXPECT_EQ(shown(nullptr), "") << "a value that is no handle shows nothing";
    // These handles were allocated without an owning variable, but they hang below an environment
    // on the chain, so the same cleanup reaches them.
    release_all();
  });
}
