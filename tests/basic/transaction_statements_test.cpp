// BEGIN TRANSACTION, COMMIT, ROLLBACK and SET TRANSACTION ISOLATION LEVEL
// run as programs: the levels a name, a digit or a nested BEGIN give, the
// refusals, COMMIT and ROLLBACK without a transaction, what another process
// sees after each ending, and a program run by RUN that ends inside its
// transaction.
#include "file_program_support.h"

#include <sys/stat.h>

#include <cstring>

#include "velmora/atvar.h"
#include "velmora/command.h"
#include "velmora/errors.h"
#include "velmora/tx.h"

using namespace filetest;

namespace {

// Gives a double truncated to int, and -99 for any type that is not a number, so a string or
// unassigned result fails the comparisons below.
int integer_of(const vdesc &v) {
  return v.type == VD_INTEGER ? v.w0.ival : v.type == VD_DOUBLE ? static_cast<int>(v.w0.dval) : -99;
}

// The record as another process reads it from the file ("<missing>" when
// it has none).
std::string read_elsewhere(const std::string &path, const std::string &id) {
  Pipe told;
  const pid_t pid = start_child([&] {
    return as_process([&] {
      fdesc fd{};
      int st = 0;
      // A failed open sends no length; exit code 3 makes the exit check in the parent fail, so it
      // cannot pass for a missing record.
      if (open_path(fd, path, &st, 0) != 1) return 3;
      STR r = DBread(&fd, str(id), &st);
      told.send(st == 0 ? static_cast<int>(r.length) : -1);
      KQfree(r.data);
      DBclose(&fd);
      return 0;
    });
  });
  const int length = told.recv();
  EXPECT_EQ(wait_exit(pid), 0);
  return length < 0 ? "<missing>" : std::string(static_cast<std::size_t>(length), '?');
}

} // namespace

TEST(TransactionStatements, IsolationLevelsAndNesting) {
  in_engine([] {
    Account acct;
    {
      Program lower;
      lower.a.op(OP_SET, {A::in(lower.a.const_string("read.committed"))});
      EXPECT_EQ(run(acct.folder(), "S1", lower, {}), KQMSG_ISOLATION_RANGE) << "names are compared exactly";
      Program digit;
      // The digit is given as a string, and the level is then read both through the transaction
      // layer and through the @variable slot. This default of 3 stays in force in the engine, and
      // the two blocks that follow depend on it.
      digit.a.op(OP_SET, {A::in(digit.a.const_string("3"))});
      ASSERT_EQ(run(acct.folder(), "S2", digit, {}), 0);
      EXPECT_EQ(TXget_isolation_default(), 3);
      EXPECT_EQ(integer_of(ATvar[AT_ISOLATION]), 3);
    }
    {
      Program inside;
      inside.a.op(OP_STARTTRAN);
      inside.a.op(OP_SET, {A::in(inside.a.const_int(2))});
      EXPECT_EQ(run(acct.folder(), "S3", inside, {}), KQMSG_DEFAULT_IN_TX);
      // The refused program had already begun a transaction. Anything still active is ended here,
      // or the BEGIN in the next block would nest inside it and the expected levels 1 and 2 would
      // be wrong.
      while (TX_active != nullptr)
        TXrollback(TX_active);
      EXPECT_EQ(TXget_isolation_default(), 3) << "the refused level changed nothing";
    }
    {
      // BEGIN with no level after SET ... 3, then a nested BEGIN at level 1.
      Program p;
      const auto outer_iso = p.a.arg(), outer_level = p.a.arg(), inner_iso = p.a.arg(), inner_level = p.a.arg();
      p.a.op(OP_STARTTRAN);
      p.a.op(OP_MOVE, {A::in(p.a.atvar(AT_ISOLATION)), A::in(outer_iso)});
      p.a.op(OP_MOVE, {A::in(p.a.atvar(AT_TRANSACTION_LEVEL)), A::in(outer_level)});
      // This form carries its level, 1, in the instruction word; the BEGIN above has none and
      // takes the default 3. Since 1 is below the enclosing 3, the inner transaction also runs at
      // 3.
      p.a.op(OP_STARTTRAN, {A::word(1)}, true);
      p.a.op(OP_MOVE, {A::in(p.a.atvar(AT_ISOLATION)), A::in(inner_iso)});
      p.a.op(OP_MOVE, {A::in(p.a.atvar(AT_TRANSACTION_LEVEL)), A::in(inner_level)});
      // One COMMIT for each BEGIN: the first ends the nested transaction, the second the outer
      // one. The THEN or ELSE branch that follows reports on the second.
      p.a.op(OP_COMMIT);
      p.a.op(OP_COMMIT);
      p.then_else();
      vdesc outcome{}, v[4]{};
      // The outcome comes first in the argument list, then the four variables in the order they
      // were declared: outer isolation, outer level, inner isolation, inner level.
      ASSERT_EQ(run(acct.folder(), "N", p, {&outcome, &v[0], &v[1], &v[2], &v[3]}), 0);
      EXPECT_EQ(integer_of(v[0]), 3);
      EXPECT_EQ(integer_of(v[1]), 1);
      EXPECT_EQ(integer_of(v[2]), 3) << "a nested level below the enclosing one takes the enclosing level";
      EXPECT_EQ(integer_of(v[3]), 2);
      EXPECT_EQ(text_of(outcome), "THEN");
      EXPECT_EQ(TX_active, nullptr);
      rel_var(&outcome);
      for (vdesc &x : v)
        rel_var(&x);
    }
    // COMMIT and ROLLBACK without a transaction: the warning, then ELSE.
    for (const auto &[op, msg] : {std::pair{OP_COMMIT, KQMSG_NO_TX_COMMIT}, std::pair{OP_ROLLBACK, KQMSG_NO_TX_ROLLBACK}}) {
      Program p;
      p.a.op(op);
      p.then_else();
      vdesc outcome{};
      std::vector<int> messages;
      // A return of 0 matters here: the missing transaction is only a warning, so the program runs
      // on to its ELSE branch.
      ASSERT_EQ(run_recording(acct.folder(), "C" + std::to_string(op), p, {&outcome}, messages), 0);
      EXPECT_EQ(text_of(outcome), "ELSE") << op;
      EXPECT_TRUE(has_message(messages, msg)) << op;
      rel_var(&outcome);
    }
  });
}

TEST(TransactionStatements, AnotherProcessSeesOnlyCommittedWrites) {
  in_engine([] {
    Account acct;
    for (const auto &[op, id, seen] : {std::tuple{OP_ROLLBACK, "A", "<missing>"}, std::tuple{OP_COMMIT, "B", "???"}}) {
      Program p;
      p.open();
      p.a.op(OP_STARTTRAN);
      p.a.op(OP_WRITE, {A::in(p.a.const_string("new")), A::in(p.file), A::in(p.a.const_string(id))});
      p.a.op(op);
      p.then_else();
      vdesc outcome{};
      ASSERT_EQ(run(acct.folder(), std::string("W") + id, p, {&outcome}), 0);
      EXPECT_EQ(text_of(outcome), "THEN") << id;
      EXPECT_EQ(read_elsewhere(acct.path("F"), id), seen) << id;
      rel_var(&outcome);
    }
  });
}

TEST(TransactionStatements, ARunProgramEndingInsideItsTransactionIsRolledBack) {
  const std::string am = kAM;
  in_engine([&] {
    // The VOC needs the RUN verb for the sentence and a file entry for BP.O: the sentence says BP,
    // but the object is stored in the directory BP.O.
    Account acct({{"RUN", "V" + am + "RUN" + am + "I"}, {"BP.O", "F" + am + "BP.O"}});
    ASSERT_EQ(mkdir(acct.path("BP.O").c_str(), 0700), 0);
    File f(acct);
    {
      A prog;
      const auto file = prog.temp();
      prog.op(OP_OPEN, {A::in(prog.const_string("")), A::in(prog.const_string("F")), A::in(file)});
      prog.op(OP_STARTTRAN);
      prog.op(OP_WRITE, {A::in(prog.const_string("new")), A::in(file), A::in(prog.const_string("A"))});
      // The program returns with neither COMMIT nor ROLLBACK, so its BEGIN is still open when
      // control goes back to RUN.
      prog.op(OP_RETURN);
      write_file(acct.path("BP.O/PROG"), prog.build());
    }
    // The sentence as the command processor is given it.
    std::vector<Warned> warned;
    g_warned = &warned;
    Warnmode = 0;
    EXPECT_EQ(velmora::catch_fatal(LAYER_COMMAND, [] {
                velmora::ErrorLayer recorder(LAYER_COMMAND, nullptr, record_message, record_message);
                const std::string sentence = "RUN BP PROG";
                // The text is copied into a KQmalloc block because s.data is released with KQfree
                // after the call. The pointer and length are tested again then, since clexec
                // receives s by address and may change it.
                STR s{static_cast<int32_t>(sentence.size()), static_cast<unsigned char *>(KQmalloc(sentence.size()))};
                std::memcpy(s.data, sentence.data(), sentence.size());
                clexec(&s, 0);
                if (s.data != nullptr && s.length > 0) KQfree(s.data);
              }),
              0);
    Warnmode = 1;
    // The recorder's target is a local vector, so the global pointer is cleared before that vector
    // goes out of scope.
    g_warned = nullptr;
    bool left_open = false;
    for (const Warned &w : warned)
      left_open = left_open || w.msgno == KQMSG_TX_LEFT_OPEN;
    EXPECT_TRUE(left_open);
    EXPECT_EQ(TX_active, nullptr);
    EXPECT_EQ(f.get("A"), "<missing>");
  });
}

TEST(TransactionStatements, AFileClosedInsideTheTransactionIsAppliedAtCommitAndUntouchedAtRollback) {
  in_engine([] {
    Account acct;
    {
      File f(acct);
      f.put("E", "old");
    }
    // OPEN, BEGIN TRANSACTION, WRITE, CLOSE (the file variable released),
    // then COMMIT or ROLLBACK.
    for (const auto &[op, id] : {std::pair{OP_ROLLBACK, "R"}, std::pair{OP_COMMIT, "C"}}) {
      Program p;
      p.open();
      p.a.op(OP_STARTTRAN);
      p.a.op(OP_WRITE, {A::in(p.a.const_string("new")), A::in(p.file), A::in(p.a.const_string(id))});
      // The first write adds a new record and this one replaces an existing record, so both kinds
      // of change are tested against each ending.
      p.a.op(OP_WRITE, {A::in(p.a.const_string(id)), A::in(p.file), A::in(p.a.const_string("E"))});
      // Storing a number in the file variable drops its hold on the file while the writes are
      // still pending in the transaction.
      p.a.op(OP_MOVE, {A::in(p.a.const_int(0)), A::in(p.file)});
      p.a.op(op);
      p.then_else();
      vdesc outcome{};
      ASSERT_EQ(run(acct.folder(), std::string("X") + id, p, {&outcome}), 0) << id;
      EXPECT_EQ(text_of(outcome), "THEN") << id;
      EXPECT_EQ(TX_active, nullptr) << id;
      File f(acct);
      EXPECT_EQ(f.get(id), op == OP_COMMIT ? "new" : "<missing>") << id;
      EXPECT_EQ(f.get("E"), op == OP_COMMIT ? id : "old") << id;
      rel_var(&outcome);
    }
    // A subroutine that opens the file, writes and returns inside its
    // caller's transaction: its file variable goes with it.
    for (const bool commit : {false, true}) {
      const std::string id = commit ? "SC" : "SR";
      Program p;
      p.open();
      p.a.op(OP_WRITE, {A::in(p.a.const_string("new")), A::in(p.file), A::in(p.a.const_string(id))});
      p.a.op(OP_WRITE, {A::in(p.a.const_string(id)), A::in(p.file), A::in(p.a.const_string("E"))});
      p.then_else();
      // The transaction is begun by the test, not by the program, so the program's return must
      // leave it open for the ending below.
      ASSERT_EQ(TXbegin(TXM_USER, 1), 0);
      vdesc outcome{};
      ASSERT_EQ(run(acct.folder(), "Y" + id, p, {&outcome}), 0) << id;
      EXPECT_EQ(text_of(outcome), "THEN") << id;
      ASSERT_EQ(commit ? TXcommit(TX_active) : TXrollback(TX_active), 0) << id;
      File f(acct);
      EXPECT_EQ(f.get(id), commit ? "new" : "<missing>") << id;
      // The rollback pass comes first and must find the "C" committed by the loop above; the
      // commit pass then replaces it with "SC".
      EXPECT_EQ(f.get("E"), commit ? id : "C") << id;
      rel_var(&outcome);
    }
  });
}
