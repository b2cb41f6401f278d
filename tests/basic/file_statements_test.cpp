// OPEN, READ, READV, WRITE, WRITEV, MATREAD, MATWRITE and DELETE from
// assembled programs in an account of their own, one table of cases: what
// each statement leaves in its target, STATUS(), INMAT(), the THEN/ELSE
// outcome and the file.
#include "file_program_support.h"

#include <functional>

using namespace filetest;

namespace {

constexpr int32_t kUnchanged = 12345;
// STATUS() the file layer's write leaves, which is its own business.
constexpr int32_t kAny = INT32_MIN;
// STATUS() after a write of a record the program did not lock.
constexpr int32_t kNotLocked = -2;

struct Case {
  const char *what;
  // Places the statements after the program opened F.
  std::function<void(Program &)> body;
  std::string outcome;
  int32_t status;
  int32_t inmat; // -1: not looked at
  // Checks the program's second argument and the file.
  std::function<void(const vdesc &, File &)> check;
};

} // namespace

TEST(FileStatements, OneTableOfStatements) {
  in_engine([] {
    Account acct;
    File f(acct);
    const Case cases[] = {
        {"OPEN of a name the VOC does not know",
         [](Program &p) {
           p.a.op(kOpen, {A::in(p.a.const_string("")), A::in(p.a.const_string("NOSUCH")), A::in(p.a.arg())});
           p.then_else();
         },
         "ELSE", -1, 0,
         [](const vdesc &v, File &) {
           EXPECT_EQ(v.type, VD_INTEGER);
           EXPECT_EQ(v.w0.ival, 0);
         }},
        {"OPEN of a hashed file",
         [](Program &p) {
           p.a.op(kOpen, {A::in(p.a.const_string("")), A::in(p.a.const_string("F")), A::in(p.a.arg())});
           p.then_else();
         },
         "THEN", kOpenedF, kModulus, [](const vdesc &v, File &) { EXPECT_EQ(v.type, VD_FILE); }},
        {"OPEN of a directory file",
         [](Program &p) {
           p.a.op(kOpen, {A::in(p.a.const_string("")), A::in(p.a.const_string("DIR")), A::in(p.a.arg())});
           p.then_else();
         },
         "THEN", 19, 1, nullptr},
        {"READ of a record",
         [](Program &p) {
           p.open();
           p.a.op(kRead, {A::in(p.file), A::in(p.a.const_string("R1")), A::in(p.a.arg())});
           p.then_else();
         },
         "THEN", 0, -1, [](const vdesc &v, File &) { EXPECT_EQ(text_of(v), "A" + kAM + "B"); }},
        {"READ of a missing record empties the target",
         [](Program &p) {
           p.open();
           p.a.op(kRead, {A::in(p.file), A::in(p.a.const_string("NONE")), A::in(p.a.arg())});
           p.then_else();
         },
         "ELSE", 0, -1, [](const vdesc &v, File &) { EXPECT_EQ(text_of(v), ""); }},
        {"the plain reap of a missing record keeps the target",
         [](Program &p) {
           p.open();
           p.a.op(kReap, {A::in(p.file), A::in(p.a.const_string("NONE")), A::in(p.a.arg())});
           p.then_else();
         },
         "ELSE", 0, -1, [](const vdesc &v, File &) { EXPECT_EQ(text_of(v), "before"); }},
        {"READV 0 gives the record id",
         [](Program &p) {
           p.open();
           p.a.op(kReadv,
                  {A::in(p.file), A::in(p.a.const_string("R1")), A::in(p.a.const_int(0)), A::in(p.a.arg())});
           p.then_else();
         },
         "THEN", 0, -1, [](const vdesc &v, File &) { EXPECT_EQ(text_of(v), "R1"); }},
        {"READV 2 gives the field",
         [](Program &p) {
           p.open();
           p.a.op(kReadv,
                  {A::in(p.file), A::in(p.a.const_string("R1")), A::in(p.a.const_int(2)), A::in(p.a.arg())});
           p.then_else();
         },
         "THEN", 0, -1, [](const vdesc &v, File &) { EXPECT_EQ(text_of(v), "B"); }},
        {"WRITEV 3 of a missing record",
         [](Program &p) {
           p.open();
           p.a.op(kWritev, {A::in(p.a.const_string("x")), A::in(p.file), A::in(p.a.const_string("NEW")),
                            A::in(p.a.const_int(3))});
           p.then_else();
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
           p.a.op(kWrite, {A::in(p.a.const_string("rec")), A::in(p.file), A::in(p.a.const_int(42))});
           p.then_else();
           p.a.arg();
         },
         "THEN", kNotLocked, -1, [](const vdesc &, File &file) { EXPECT_EQ(file.get("42"), "rec"); }},
        {"DELETE of a record",
         [](Program &p) {
           p.open();
           p.a.op(kDelete, {A::in(p.file), A::in(p.a.const_string("GONE"))});
           p.then_else();
           p.a.arg();
         },
         "THEN", kOpenedF, -1, [](const vdesc &, File &file) { EXPECT_EQ(file.get("GONE"), "<missing>"); }},
        {"MATREAD of four fields into three elements",
         [](Program &p) {
           p.open();
           const auto m = p.a.arg();
           p.a.op(kDim, {A::in(m), A::in(p.a.const_int(3)), A::in(p.a.const_int(1))});
           p.a.op(kMread, {A::in(p.file), A::in(p.a.const_string("ABCD")), A::in(m)});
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
           p.a.op(kDim, {A::in(m), A::in(p.a.const_int(3)), A::in(p.a.const_int(1))});
           p.a.op(kMread, {A::in(p.file), A::in(p.a.const_string("R1")), A::in(m)});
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
           p.a.op(kDim, {A::in(m), A::in(p.a.const_int(4)), A::in(p.a.const_int(1))});
           p.a.op(kMread, {A::in(p.file), A::in(p.a.const_string("R1")), A::in(m)});
           p.a.op(kMatwrite, {A::in(m), A::in(p.file), A::in(p.a.const_string("COPY"))});
           p.then_else();
         },
         "THEN", kNotLocked, 2, [](const vdesc &, File &file) { EXPECT_EQ(file.get("COPY"), "A" + kAM + "B"); }},
        {"OPEN of the SQL null under ON ERROR",
         [](Program &p) {
           const auto target = p.a.arg();
           const auto null = p.a.arg();
           p.on_error();
           p.a.op(kOpen, {A::in(p.a.const_string("")), A::in(null), A::in(target)});
           p.on_error_clause();
           p.then_else();
         },
         "ONERROR", 40022, -1, [](const vdesc &v, File &) { EXPECT_EQ(text_of(v), "before"); }},
    };
    f.put("R1", "A" + kAM + "B");
    f.put("ABCD", "A" + kAM + "B" + kAM + "C" + kAM + "D");
    int n = 0;
    for (const Case &c : cases) {
      f.put("GONE", "x");
      Program p;
      c.body(p);
      vdesc outcome{}, second = text_value("before"), null{};
      null.type = VD_SQLNULL;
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
