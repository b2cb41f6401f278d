// OPEN, READ, READV, WRITE, WRITEV, MATREAD, MATWRITE and DELETE from
// assembled programs in an account of their own, one table of cases: what
// each statement leaves in its target, STATUS(), INMAT(), the THEN/ELSE
// outcome and the file.
#include "file_program_support.h"

#include <functional>

#include "velmora/le_coding.h"
#include "velmora/sica.h"
#include "velmora/sqlinfo.h"

using namespace filetest;

namespace {

// Written to STATUS and INMAT before each case runs, so a case that expects 0 proves that its
// statements stored the 0.
constexpr int32_t kUnchanged = 12345;
// STATUS() the file layer's write leaves, which is its own business.
constexpr int32_t kAny = INT32_MIN;
// STATUS() after a write of a record the program did not lock.
constexpr int32_t kNotLocked = -2;

// One row of the table. A row's body adds its statements to an empty program, the loop runs that
// program, and the remaining members say what to compare afterwards.
struct Case {
  const char *what;
  // Places the statements after the program opened F.
  std::function<void(Program &)> body;
  // Text the program leaves in its first argument: THEN, ELSE or ONERROR, after the clause that
  // ran.
  std::string outcome;
  int32_t status;
  int32_t inmat; // -1: not looked at
  // Checks the program's second argument and the file.
  std::function<void(const vdesc &, File &)> check;
};

} // namespace

// All rows run in one account on one file, so records written by earlier rows (NEW, 42, COPY) are
// still there for later ones. A new row needs a record id that no other row depends on being
// absent.
TEST(FileStatements, OneTableOfStatements) {
  in_engine([] {
    Account acct;
    File f(acct);
    const Case cases[] = {
        {"OPEN of a name the VOC does not know",
         [](Program &p) {
           // A failed OPEN still stores into its target: the check sees the integer 0 where the
           // string "before" had been.
           p.a.op(OP_OPEN, {A::in(p.a.const_string("")), A::in(p.a.const_string("NOSUCH")), A::in(p.a.arg())});
           p.then_else();
         },
         "ELSE", -1, 0,
         [](const vdesc &v, File &) {
           EXPECT_EQ(v.type, VD_INTEGER);
           EXPECT_EQ(v.w0.ival, 0);
         }},
        {"OPEN of a hashed file",
         [](Program &p) {
           // After a successful OPEN, STATUS() holds kOpenedF and INMAT() the file's modulus, and
           // the target has become a file variable.
           p.a.op(OP_OPEN, {A::in(p.a.const_string("")), A::in(p.a.const_string("F")), A::in(p.a.arg())});
           p.then_else();
         },
         "THEN", kOpenedF, kModulus, [](const vdesc &v, File &) { EXPECT_EQ(v.type, VD_FILE); }},
        {"OPEN of a directory file",
         [](Program &p) {
           // This row has no check function, so the target and the file are not looked at, just
           // the outcome, STATUS() of 19 and INMAT() of 1.
           p.a.op(OP_OPEN, {A::in(p.a.const_string("")), A::in(p.a.const_string("DIR")), A::in(p.a.arg())});
           p.then_else();
         },
         "THEN", 19, 1, nullptr},
        {"READ of a record",
         [](Program &p) {
           p.open();
           p.a.op(OP_READ, {A::in(p.file), A::in(p.a.const_string("R1")), A::in(p.a.arg())});
           p.then_else();
         },
         "THEN", 0, -1, [](const vdesc &v, File &) { EXPECT_EQ(text_of(v), "A" + kAM + "B"); }},
        {"READ of a missing record empties the target",
         [](Program &p) {
           p.open();
           // The target goes in as "before", so an empty string afterwards shows that the failed
           // READ stored into it. The OP_REAP row below differs in exactly this point.
           p.a.op(OP_READ, {A::in(p.file), A::in(p.a.const_string("NONE")), A::in(p.a.arg())});
           p.then_else();
         },
         "ELSE", 0, -1, [](const vdesc &v, File &) { EXPECT_EQ(text_of(v), ""); }},
        {"the plain reap of a missing record keeps the target",
         [](Program &p) {
           p.open();
           // Same missing record as in the READ row, but the target still holds "before" after the
           // ELSE branch.
           p.a.op(OP_REAP, {A::in(p.file), A::in(p.a.const_string("NONE")), A::in(p.a.arg())});
           p.then_else();
         },
         "ELSE", 0, -1, [](const vdesc &v, File &) { EXPECT_EQ(text_of(v), "before"); }},
        {"READV 0 gives the record id",
         [](Program &p) {
           p.open();
           p.a.op(OP_READV,
                  {A::in(p.file), A::in(p.a.const_string("R1")), A::in(p.a.const_int(0)), A::in(p.a.arg())});
           p.then_else();
         },
         "THEN", 0, -1, [](const vdesc &v, File &) { EXPECT_EQ(text_of(v), "R1"); }},
        {"READV 2 gives the field",
         [](Program &p) {
           p.open();
           // R1 is A and B with an attribute mark between them, so field 2 is B.
           p.a.op(OP_READV,
                  {A::in(p.file), A::in(p.a.const_string("R1")), A::in(p.a.const_int(2)), A::in(p.a.arg())});
           p.then_else();
         },
         "THEN", 0, -1, [](const vdesc &v, File &) { EXPECT_EQ(text_of(v), "B"); }},
        {"WRITEV 3 of a missing record",
         [](Program &p) {
           p.open();
           // The record does not exist, so fields 1 and 2 are created empty: the file receives two
           // attribute marks and then x.
           p.a.op(OP_WRITEV, {A::in(p.a.const_string("x")), A::in(p.file), A::in(p.a.const_string("NEW")),
                            A::in(p.a.const_int(3))});
           p.then_else();
           // WRITEV has no target, yet the slot is still declared, because the loop passes a
           // second value to every program.
           p.a.arg();
         },
         "THEN", kAny, -1,
         [](const vdesc &, File &file) {
           EXPECT_EQ(file.get("NEW"), kAM + kAM + "x");
           EXPECT_EQ(file.lock_state("NEW"), 0) << "the lock it took is given up";
         }},
        {"WRITE then a numeric id",
         [](Program &p) {
           p.open();
           // The id is the integer 42 and not a string; the record is found afterwards under the
           // text "42".
           p.a.op(OP_WRITE, {A::in(p.a.const_string("rec")), A::in(p.file), A::in(p.a.const_int(42))});
           p.then_else();
           p.a.arg();
         },
         "THEN", kNotLocked, -1, [](const vdesc &, File &file) { EXPECT_EQ(file.get("42"), "rec"); }},
        {"DELETE of a record",
         [](Program &p) {
           p.open();
           // DELETE leaves STATUS() as the preceding OPEN set it, hence kOpenedF in the
           // expectation. The loop writes GONE before each row, so the record exists here.
           p.a.op(OP_DELETE, {A::in(p.file), A::in(p.a.const_string("GONE"))});
           p.then_else();
           p.a.arg();
         },
         "THEN", kOpenedF, -1, [](const vdesc &, File &file) { EXPECT_EQ(file.get("GONE"), "<missing>"); }},
        {"MATREAD of four fields into three elements",
         [](Program &p) {
           p.open();
           const auto m = p.a.arg();
           p.a.op(OP_DIM, {A::in(m), A::in(p.a.const_int(3)), A::in(p.a.const_int(1))});
           // ABCD has four fields for three elements. A, B and C go to elements 1 to 3, the
           // surplus D goes to element 0, and INMAT() becomes 0.
           p.a.op(OP_MREAD, {A::in(p.file), A::in(p.a.const_string("ABCD")), A::in(m)});
           p.then_else();
         },
         "THEN", 0, 0,
         [](const vdesc &m, File &) {
           ASSERT_EQ(m.type, VD_MATRIX);
           EXPECT_EQ(text_of(m.w2.elems[0]), "D");
           EXPECT_EQ(text_of(m.w2.elems[1]) + text_of(m.w2.elems[2]) + text_of(m.w2.elems[3]), "ABC");
         }},
        {"MATREAD of two fields into three elements",
         [](Program &p) {
           p.open();
           const auto m = p.a.arg();
           p.a.op(OP_DIM, {A::in(m), A::in(p.a.const_int(3)), A::in(p.a.const_int(1))});
           // R1 fills elements 1 and 2 and INMAT() gives that count, 2. Element 3 and the overflow
           // element 0 are left empty.
           p.a.op(OP_MREAD, {A::in(p.file), A::in(p.a.const_string("R1")), A::in(m)});
           p.then_else();
         },
         "THEN", 0, 2,
         [](const vdesc &m, File &) {
           ASSERT_EQ(m.type, VD_MATRIX);
           EXPECT_EQ(text_of(m.w2.elems[1]), "A");
           EXPECT_EQ(text_of(m.w2.elems[2]), "B");
           EXPECT_EQ(text_of(m.w2.elems[3]), "");
           EXPECT_EQ(text_of(m.w2.elems[0]), "");
         }},
        {"MATWRITE drops trailing empty elements",
         [](Program &p) {
           p.open();
           const auto m = p.a.arg();
           // Four elements for the two fields of R1 leave elements 3 and 4 empty. Writing them out
           // would end COPY with two more marks, and the check wants exactly A, mark, B.
           p.a.op(OP_DIM, {A::in(m), A::in(p.a.const_int(4)), A::in(p.a.const_int(1))});
           // The 2 expected in INMAT() comes from this read, and the MATWRITE after it leaves the
           // number alone.
           p.a.op(OP_MREAD, {A::in(p.file), A::in(p.a.const_string("R1")), A::in(m)});
           p.a.op(OP_MATWRITE, {A::in(m), A::in(p.file), A::in(p.a.const_string("COPY"))});
           p.then_else();
         },
         "THEN", kNotLocked, 2, [](const vdesc &, File &file) { EXPECT_EQ(file.get("COPY"), "A" + kAM + "B"); }},
        {"OPEN of the SQL null under ON ERROR",
         [](Program &p) {
           // The order of these two declarations matters: the loop passes "before" second and the
           // SQL null third.
           const auto target = p.a.arg();
           const auto null = p.a.arg();
           // The ON ERROR marker comes before the OPEN and its clause directly after, ahead of
           // THEN and ELSE. The ONERROR outcome shows that neither of those two branches was
           // taken.
           p.on_error();
           p.a.op(OP_OPEN, {A::in(p.a.const_string("")), A::in(null), A::in(target)});
           p.on_error_clause();
           p.then_else();
         },
         "ONERROR", 40022, -1, [](const vdesc &v, File &) { EXPECT_EQ(text_of(v), "before"); }},
    };
    // Records the rows read. NONE and NEW are deliberately not stored here, since rows depend on
    // their being missing.
    f.put("R1", "A" + kAM + "B");
    f.put("ABCD", "A" + kAM + "B" + kAM + "C" + kAM + "D");
    int n = 0;
    for (const Case &c : cases) {
      // Put back on every pass, so the DELETE row works wherever it stands in the table.
      f.put("GONE", "x");
      Program p;
      c.body(p);
      vdesc outcome{}, second = text_value("before"), null{};
      null.type = VD_SQLNULL;
      // Reset for every row, otherwise a value left by the previous program could satisfy this
      // row's expectation.
      STATUS = kUnchanged;
      INMAT = kUnchanged;
      EXPECT_EQ(run(acct.folder(), "P" + std::to_string(++n), p, {&outcome, &second, &null}), 0) << c.what;
      EXPECT_EQ(text_of(outcome), c.outcome) << c.what;
      if (c.status != kAny) {
        EXPECT_EQ(STATUS, c.status) << c.what;
      }
      if (c.inmat >= 0) {
        EXPECT_EQ(INMAT, c.inmat) << c.what;
      }
      if (c.check) c.check(second, f);
      for (vdesc *v : {&outcome, &second, &null})
        rel_var(v);
    }
  });
}

TEST(FileStatements, APlainOpenSwitchesTheRowChecksOffUnlessTheConfigurationKeepsThem) {
  // Each setting gets a child process with an engine of its own. Exit codes 2 to 7 tell which
  // setup step failed, and 1 means that an expectation did.
  for (const int openchk : {0, 1}) {
    const int rc = run_in_child([&] {
      AttachedEngine eng("OPENCHK " + std::to_string(openchk) + "\n");
      if (!eng.ok()) return 2;
      Warnmode = 1;
      Account acct({{"T", "F" + kAM + "T" + kAM + "D_F"}});
      // An SQL table owned by the session's user.
      const std::string path = acct.path("T");
      if (do_mkdb(path.c_str(), 18, 3, 0, 1, 20, 50, 80, 800, 0, "1", 0, 0644, 3) != 0) return 3;
      fdesc fd{};
      int status = 0;
      if (open_path(fd, path, &status, DBO_SQL_ANYWAY) != 1) return 4;
      SICA *rec = DBcreate_sica(DBget_auth_id(), "S", "T");
      // The block's length is read from its little-endian word at byte 120. The checksum over that
      // length has to be in place at byte 116 before the block is encoded, because the stored form
      // is made from rec.
      const int32_t size = static_cast<int32_t>(velmora::load_le32(rec + 120));
      velmora::store_le32(rec + 116, static_cast<uint32_t>(DBcsumSICA(rec, size)));
      unsigned char *stored = DBencodeSICA(rec, size);
      if (SICA_RC(stored) != 1 || DBupdateSICA(&fd, stored, size, 0) != 0) return 5;
      KQfree(stored);
      DBclose(&fd);
      // OPEN "T" TO PLAIN, and the variant word OPEN "T" TO CHECKED.
      Program p;
      const auto plain = p.a.arg(), checked = p.a.arg();
      p.a.op(OP_OPEN, {A::in(p.a.const_string("")), A::in(p.a.const_string("T")), A::in(plain)});
      // The last argument, true, selects the variant opcode. It is the sole difference between the
      // two OPENs.
      p.a.op(OP_OPEN, {A::in(p.a.const_string("")), A::in(p.a.const_string("T")), A::in(checked)}, true);
      p.then_else();
      vdesc outcome{}, pv{}, cv{};
      // The text in outcome is not compared. Whether both OPENs worked is read from the two
      // variables' types.
      if (run(acct.folder(), "OPENS", p, {&outcome, &pv, &cv}) != 0 || pv.type != VD_FILE || cv.type != VD_FILE)
        return 6;
      const sqlfinfo *pi = static_cast<fdesc *>(pv.w0.obj)->fd_sqlinfo;
      const sqlfinfo *ci = static_cast<fdesc *>(cv.w0.obj)->fd_sqlinfo;
      if (pi == nullptr || ci == nullptr) return 7;
      // With OPENCHK 0 the plain OPEN gives 1 here, with OPENCHK 1 it gives 0. The variant word
      // gives 0 under both settings.
      EXPECT_EQ(pi->si_nocheck, openchk == 0 ? 1 : 0) << "OPENCHK " << openchk;
      EXPECT_EQ(ci->si_nocheck, 0) << "OPENCHK " << openchk;
      for (vdesc *v : {&outcome, &pv, &cv})
        rel_var(v);
      // A descriptor without SQL information is left as it is.
      File f(acct);
      DBset_nocheck(f.fd());
      EXPECT_EQ(f.fd()->fd_sqlinfo, nullptr);
      return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(rc, 0) << "OPENCHK " << openchk;
  }
}
