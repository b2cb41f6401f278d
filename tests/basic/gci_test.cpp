// GCI: the library table built from KQGCIDLLS (two test libraries of 3 and
// 2 functions with an empty element between them), calls from programs
// through the gci opcode, faults inside a library, the built-in
// information functions, and the argument conversion routines.
#include "machine_fixture.h"
#include "test_home.h"

#include "velmora/gci.h"
#include "velmora/nlstext.h"
#include "velmora/strtext.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <string>

using namespace velmora::test;
using A = ObjectAssembler;

namespace {

// The build supplies this directory. The child joins it with the library file names, and the table
// test expects GCIlibinfo to give back the same joined paths.
const std::string kLibDir = GCI_TEST_LIB_DIR;

// The STR borrows the string's bytes without copying, so it is good only while s lives. The
// const_cast just fits the field's type, so hand the result to routines that read.
STR counted(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

// A descriptor that is no string comes back as its type number in brackets. A failed comparison
// then shows the real type instead of reading w1 as a pointer it does not hold.
std::string text_of(const vdesc &v) {
  if (v.type != VD_STRING) return "<type " + std::to_string(v.type) + ">";
  return std::string(reinterpret_cast<const char *>(v.w1.data), static_cast<size_t>(v.w0.len));
}

// A length of 0 or less gives an empty text without looking at data, so a name still at its
// starting {-1, nullptr} is harmless to read.
std::string text_of(STR s) {
  return s.length > 0 ? std::string(reinterpret_cast<const char *>(s.data), static_cast<size_t>(s.length)) : "";
}

vdesc integer(int32_t n) {
  vdesc v{};
  v.type = VD_INTEGER;
  v.w0.ival = n;
  return v;
}

// The caller has to rel_var the descriptor once it is done with it.
vdesc string_value(const std::string &s) {
  vdesc v{};
  str_store(counted(s), &v, 0);
  return v;
}

// R = GCI name(the n arguments, n from 0 to 3): the program's arguments
// are R, then them.
A gci_program(const std::string &name, int n) {
  A a;
  // Four arguments are declared whatever n is, so run_program takes four values for a program of
  // any shape made here.
  auto r = a.arg(), x = a.arg(), y = a.arg(), z = a.arg();
  auto f = a.const_string(name);
  // The count goes into the instruction as a plain word, not as a descriptor operand like the name
  // and the values.
  const auto count = A::word(static_cast<uint16_t>(n));
  switch (n) {
  case 0:
    // R is the program's first argument but the instruction's last operand, after the values
    // passed.
    a.op(OP_GCI, {A::in(f), count, A::in(r)});
    break;
  case 1:
    a.op(OP_GCI, {A::in(f), count, A::in(x), A::in(r)});
    break;
  case 2:
    a.op(OP_GCI, {A::in(f), count, A::in(x), A::in(y), A::in(r)});
    break;
  default:
    // Any n that is not 0, 1 or 2 lands here, so a fourth value would be dropped while the count
    // word still said 4.
    a.op(OP_GCI, {A::in(f), count, A::in(x), A::in(y), A::in(z), A::in(r)});
    break;
  }
  a.op(OP_RETURN);
  return a;
}

// The test libraries with an empty element between them, under a home and
// registry of the child's own; the table is built by the first look-up.
class GciTest : public MachineTest {
protected:
  // Runs body in a child process that has the libraries listed; the
  // child's failures are reported there and make the test fail here.
  void in_child(const std::function<void(TestHome &)> &body) {
    // The environment change and the library table made from it stay in the child process, so
    // tests in the parent are not touched. The child's exit code is the one thing that comes back.
    const int rc = run_in_child([&] {
      TestHome home;
      const std::string list = kLibDir + "/gci_three.so;;" + kLibDir + "/gci_two.so";
      // This has to come before the body runs: a list set after the first findgci would come too
      // late for the table.
      setenv("KQGCIDLLS", list.c_str(), 1);
      body(home);
      // A failed EXPECT in the child is recorded in the child's memory alone, so it is turned into
      // exit code 1 for the parent to see.
      return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(rc, 0);
  }
  // Runs R = GCI fn(the other values) as program prog: 0 or the fatal error.
  int gci(const std::string &prog, const std::string &fn, std::vector<vdesc *> values) {
    // The first value is R, which is no argument of the function: {&r, &a, &b} gives n = 2. There
    // must be one to four values.
    const int n = static_cast<int>(values.size()) - 1;
    vdesc spare[3]{};
    // Fills the list up to the program's four arguments. With R alone, i runs from 1 to 3 and
    // takes spare[0] to spare[2]; the instruction does not name these extra ones.
    for (size_t i = values.size(); i < 4; ++i)
      values.push_back(&spare[i - 1]);
    return run_program(prog, gci_program(fn, n), values);
  }
  int32_t find(const std::string &name) {
    // Zero is findgci's answer for an unknown name, so -1 marks a look-up that ended in a fatal
    // error before it gave a number.
    int32_t n = -1;
    EXPECT_EQ(run([&] { n = findgci(counted(name)); }), 0);
    return n;
  }
};

} // namespace

// Numbers run on through the table: 1 to 3 for the first library, 4 and 5 for the second, then 42
// built-ins from 6 to 47 and 27 more from 48 to 74. GCIlibinfo at 54 is thus the seventh of the
// last set, and 75 is past the end.
TEST_F(GciTest, TheTableNumbersLibraryFunctionsThenTheBuiltInSets) {
  in_child([&](TestHome &) {
    const struct {
      const char *name;
      int32_t number;
    } names[] = {{"add", 1},         {"divide", 2},     {"GCIlibcount", 3}, {"$GREET", 4},
                 {"poke", 5},        {"GCIlibinfo", 54}, {"GCIsubinfo", 55},  {"missing", 0}};
    // Capture has to start before the first find, because that look-up builds the table and prints
    // the message about the empty element.
    testing::internal::CaptureStdout();
    for (const auto &n : names)
      EXPECT_EQ(find(n.name), n.number) << n.name;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("15179"), std::string::npos) << "the empty element: " << out;
    // Two libraries and two built-in sets make 4; the empty element takes no place. This direct
    // C++ call reaches the engine's own function, whereas a call by name from a program finds the
    // library's and gets 99.
    EXPECT_EQ(GCIlibcount(), 4);

    const std::string three = kLibDir + "/gci_three.so", two = kLibDir + "/gci_two.so";
    const struct {
      int32_t n, rc, count;
      // The built-in sets, 3 and 4, have counts but no file name. Numbers 0 and 5 lie just outside
      // the table and give -1.
      std::string name;
    } libs[] = {{0, -1, 0, ""}, {1, 0, 3, three}, {2, 0, 2, two}, {3, 0, 42, ""}, {4, 0, 27, ""}, {5, -1, 0, ""}};
    for (const auto &l : libs) {
      // Starting at -1 shows that a failing call still writes a count of 0 and does not leave the
      // caller's variable as it was.
      int32_t count = -1;
      STR name{-1, nullptr};
      EXPECT_EQ(GCIlibinfo(l.n, &count, &name), l.rc) << l.n;
      EXPECT_EQ(count, l.count) << l.n;
      EXPECT_EQ(text_of(name), l.name) << l.n;
    }
    const struct {
      int32_t number, rc, library;
      const char *name;
    } subs[] = {{0, -1, 0, ""}, {4, 0, 2, "$GREET"}, {6, 0, 3, "NLSaddmap"}, {55, 0, 4, "GCIsubinfo"}, {75, -1, 0, ""}};
    for (const auto &s : subs) {
      int32_t library = -1;
      STR name{-1, nullptr};
      EXPECT_EQ(GCIsubinfo(s.number, &library, &name), s.rc) << s.number;
      EXPECT_EQ(library, s.library) << s.number;
      EXPECT_EQ(text_of(name), s.name) << s.number;
    }
  });
}

TEST_F(GciTest, ProgramsCallLibraryAndBuiltInFunctions) {
  in_child([&](TestHome &) {
    // r takes the result of one call after another, so each check has to follow its own call
    // before the next one overwrites it.
    vdesc r{}, a = integer(2), b = integer(3);
    EXPECT_EQ(gci("ADD", "add", {&r, &a, &b}), 0);
    EXPECT_EQ(r.type, VD_INTEGER);
    EXPECT_EQ(r.w0.ival, 5);
    // The library's function of a built-in's name is the one called.
    EXPECT_EQ(gci("COUNT", "GCIlibcount", {&r}), 0);
    EXPECT_EQ(r.w0.ival, 99);
    vdesc who = string_value("bob");
    EXPECT_EQ(gci("GREET", "$GREET", {&r, &who}), 0);
    EXPECT_EQ(text_of(r), "hello bob");
    // GCIsubinfo called from a program hands its answers back through its arguments: library and
    // name start unassigned and are filled in, while R gets the return code.
    vdesc number = integer(4), library{}, name{};
    EXPECT_EQ(gci("SUBINFO", "GCIsubinfo", {&r, &number, &library, &name}), 0);
    EXPECT_EQ(r.w0.ival, 0);
    EXPECT_EQ(library.w0.ival, 2);
    EXPECT_EQ(text_of(name), "$GREET");
    // A built-in with the wrong argument count; a number past the last.
    EXPECT_EQ(gci("BADINFO", "GCIsubinfo", {&r, &number}), KQMSG_GCI_ARG_COUNT);
    // This calls the engine directly, because a program names its function and a name cannot lead
    // to number 75. The argument array may be null as the number is refused first.
    EXPECT_EQ(run([] { callgci(75, GCI_MODE_FUNCTION, nullptr, 0); }), KQMSG_GCI_NO_FUNCTION);
    EXPECT_EQ(gci("MISSING", "missing", {&r}), KQMSG_NOT_FOUND);
    for (vdesc *v : {&r, &who, &library, &name})
      rel_var(v);
  });
}

TEST_F(GciTest, AFaultInALibraryEndsTheStatementAndTheSessionGoesOn) {
  in_child([&](TestHome &) {
    // The handlers are noted before any library call, so the comparison further down is with what
    // the process had, not with what the engine sets around a call.
    struct sigaction before[2]{};
    sigaction(SIGFPE, nullptr, &before[0]);
    sigaction(SIGSEGV, nullptr, &before[1]);
    vdesc r{}, a = integer(1), zero = integer(0), two = integer(2);
    // 1 / 0 in the library raises SIGFPE. The engine's guard turns the signal into a fatal error
    // of the program, and the child process lives on to make the next call.
    EXPECT_EQ(gci("DIVIDE", "divide", {&r, &a, &zero}), KQMSG_GCI_FAULT);
    EXPECT_TRUE(warned_with(KQMSG_GCI_FAULT, "Integer division by zero"));
    EXPECT_EQ(gci("POKE", "poke", {&r}), KQMSG_GCI_FAULT);
    EXPECT_TRUE(warned_with(KQMSG_GCI_FAULT, "Access violation"));
    // The process's own handlers are back, and calls go on working.
    struct sigaction after[2]{};
    sigaction(SIGFPE, nullptr, &after[0]);
    sigaction(SIGSEGV, nullptr, &after[1]);
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(after[i].sa_handler, before[i].sa_handler) << i;
    // The library that has just faulted is called again: 1 / 2 in integers is 0. The division by
    // zero after it shows that the guard works again after an earlier fault and a good call.
    EXPECT_EQ(gci("DIVIDE2", "divide", {&r, &a, &two}), 0);
    EXPECT_EQ(r.w0.ival, 0);
    EXPECT_EQ(gci("DIVIDE3", "divide", {&r, &a, &zero}), KQMSG_GCI_FAULT);
  });
}

// The function is catalogued first and then reached through user_conv, not through the gci opcode.
// $GREET gets the four arguments of a conversion that way, so it reads the value from args[2] and
// sets the status in args[1].
TEST_F(GciTest, AGciFunctionCataloguedInGciModeRunsFromAUserConversion) {
  in_child([&](TestHome &) {
    const std::string tool = std::string(VELMORA_BUILD_DIR) + "/tools/kqcatalog";
    // The single quotes keep the shell from taking $GREET as a variable and passing an empty name.
    const std::string cmd = tool + " -GCI -N user '$GREET' >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // std::system returns a wait status, whose exit code is in the second byte; the shift by 8
    // takes it out, and 1 means that the tool refused the name.
    EXPECT_EQ(std::system((tool + " -GCI -N user GREET 2>/dev/null").c_str()) >> 8, 1)
        << "a global name begins with *, -, ! or $";
    // The -1 must become 0 through the library's own store into the status argument.
    int status = -1;
    STR out{0, nullptr};
    // The code is U followed by the catalogued name without its $.
    const std::string code = "UGREET";
    EXPECT_EQ(run([&] {
                out = user_conv(3, reinterpret_cast<const unsigned char *>("ann"), static_cast<int>(code.size()),
                                reinterpret_cast<const unsigned char *>(code.data()), &status, 1);
              }),
              0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(text_of(out), "hello ann");
  });
}

// ---- The conversion routines ------------------------------------------------

TEST_F(MachineTest, GciStoresMakeIntegersNumbersAndStrings) {
  // 2147483647 is the largest value an int32_t holds, so it stays an integer; one more, and
  // everything up to 4294967295, has to become a double to keep its value.
  const struct {
    uint32_t in;
    unsigned char type;
    double value;
  } dwords[] = {{4294967295u, VD_DOUBLE, 4294967295.0}, {2147483647u, VD_INTEGER, 2147483647.0},
                {2147483648u, VD_DOUBLE, 2147483648.0}};
  for (const auto &d : dwords) {
    vdesc v{};
    EXPECT_EQ(dword_store(d.in, &v), d.value) << d.in;
    EXPECT_EQ(v.type, d.type) << d.in;
    EXPECT_EQ(num_load(&v), d.value) << d.in;
  }
  vdesc v{};
  pchar_store("abc", &v);
  EXPECT_EQ(text_of(v), "abc");
  // The descriptor holds its own copy of the text, so it has to be released before v is used for
  // the next store.
  EXPECT_EQ(v.owns, 1);
  rel_var(&v);
  // A varying string starts with a two-byte length, low byte first: 3, 0 means three characters.
  // The q lies behind that length and must not be taken.
  const unsigned char varying[] = {3, 0, 'x', 'y', 'z', 'q'};
  charvar_store(varying, &v);
  EXPECT_EQ(text_of(v), "xyz");
  rel_var(&v);
}

TEST_F(MachineTest, GciTextLoadsKeepToTheirWidthAndCapacity) {
  vdesc twenty = string_value("abcdefghijklmnopqrst"), four = string_value("abcd"), two = string_value("ab");
  vdesc minus3 = integer(-3);
  // The capacity of 10 counts the text alone. The two length bytes come in front of it, so the
  // twenty letters are cut to ten and the length says 10, not 20.
  auto *buf = static_cast<unsigned char *>(charvar_load(&twenty, 10));
  EXPECT_EQ(buf[0] | buf[1] << 8, 10);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf) + 2, 10), "abcdefghij");
  KQfree(buf);
  buf = static_cast<unsigned char *>(charvar_load(&four, 10));
  EXPECT_EQ(buf[0] | buf[1] << 8, 4);
  KQfree(buf);
  // A fixed-width load fills up with blanks: ab at width 5 gets three of them, and a terminating
  // zero follows.
  char *fixed = lchar_load(&two, 5);
  EXPECT_STREQ(fixed, "ab   ");
  KQfree(fixed);
  char *num = char_load(&minus3);
  EXPECT_STREQ(num, "-3");
  KQfree(num);
  int32_t is_new = -1;
  // A string needs no conversion, so the STR points at the descriptor's own bytes and is_new is 0.
  // It must not be freed, and it ends with the descriptor.
  const STR own = STR_load(&four, &is_new);
  EXPECT_EQ(is_new, 0);
  EXPECT_EQ(own.data, four.w1.data);
  vdesc unassigned{};
  EXPECT_EQ(run([&] { char_load(&unassigned); }), KQMSG_BAD_TYPE);
  for (vdesc *v : {&twenty, &four, &two})
    rel_var(v);
}

TEST_F(MachineTest, GciArraysMoveRowByRowAndCheckTheMatrixShape) {
  // DIM M(2, 3): element 0, then six elements.
  vdesc elems[7]{};
  // The matrix descriptor is put together by hand over an array on the stack, so it must not go to
  // rel_var.
  vdesc m{};
  m.type = VD_MATRIX;
  m.w0.rows = 2;
  m.w1.cols = 3;
  m.w2.elems = elems;
  const int32_t in[6] = {1, 2, 3, 4, 5, -6};
  // The element for row r and column c is (r - 1) * 3 + c: the fourth input goes to row 2, column
  // 1, which is elems[4], and -6 to elems[6]. Element 0 stays unassigned.
  array_store(in, &m, 2, 3, GCI_INT32);
  EXPECT_EQ(elems[0].type, VD_UNASSIGNED);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(elems[i + 1].type, VD_INTEGER) << i;
    EXPECT_EQ(elems[i + 1].w0.ival, in[i]) << i;
  }
  num_store(2.75, &elems[1]);
  // The loaded array is a new block without element 0, so out[0] is elems[1] and out[5] is
  // elems[6]. The caller frees it with KQfree.
  auto *out = static_cast<double *>(array_load(&m, 2, 3, GCI_DOUBLE));
  EXPECT_EQ(out[0], 2.75);
  EXPECT_EQ(out[5], -6.0);
  KQfree(out);
  auto *ints = static_cast<int16_t *>(array_load(&m, 2, 3, GCI_INT16));
  EXPECT_EQ(ints[0], 2) << "truncated toward zero";
  KQfree(ints);
  // A 3 by 2 shape has the same six elements as the matrix but is refused all the same: rows and
  // columns are compared, not the total.
  for (auto shape : {std::pair{3, 2}, std::pair{2, 2}})
    EXPECT_EQ(run([&] { array_load(&m, shape.first, shape.second, GCI_DOUBLE); }), KQMSG_BAD_DIMENSION);
  EXPECT_EQ(run([&] { array_init(&m, 1, 3, GCI_INT32); }), KQMSG_BAD_DIMENSION);
}

TEST_F(MachineTest, GciWideRoutinesNeedNlsAndKeepToSixteenBits) {
  // NLSon is a global of the engine, so it has to be put back for the tests that run later in this
  // process.
  const int saved = NLSon;
  NLSon = 0;
  vdesc s = string_value("ab");
  EXPECT_EQ(run([&] { wchar_load(&s); }), KQMSG_WIDE_NEEDS_NLS);
  EXPECT_EQ(run([&] { lwchar_init(&s, 3); }), KQMSG_WIDE_NEEDS_NLS);
  // This routine works with NLS off, unlike the two above, and gives a buffer whose length word is
  // 0.
  auto *empty = static_cast<uint16_t *>(wcharvar_init(&s, 4));
  EXPECT_EQ(empty[0], 0);
  KQfree(empty);
  NLSon = 1;
  // A character beyond 16 bits (U+1F600) becomes U+FFFD; a mark its unit.
  const unsigned char text[] = {'a', 0xF0, 0x9F, 0x98, 0x80, 0xFE, 0xC3, 0xA9};
  // The 4 counts characters, not bytes: the eight bytes are one letter, a four-byte character, a
  // mark and a two-byte character.
  uint16_t *w = gci_map_to_unicode(text, 4);
  const uint16_t want[] = {'a', 0xFFFD, 0xF8FE, 0x00E9, 0};
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(w[i], want[i]) << i;
  EXPECT_EQ(wchar_strlen(w), 4);
  // Starts at the third unit and turns two of them back: 0xF8FE becomes the single mark byte FE,
  // and 0x00E9 the two bytes C3 A9.
  unsigned char *back = gci_map_from_unicode(w + 2, 2);
  EXPECT_STREQ(reinterpret_cast<char *>(back), "\xFE\xC3\xA9");
  KQfree(back);
  KQfree(w);
  NLSon = saved;
  rel_var(&s);
}

TEST(GciMarks, LowerMovesEachMarkOneLevelDown) {
  const struct {
    bool marks_only;
    // The literals are split after a mark because a hex escape goes on as long as hex digits
    // follow, and the letter b would be read as part of it.
    std::string in, out;
  } rows[] = {{false, "a\xFE" "b\xFD" "c\xF9", "a\xFD" "b\xFC" "c\xF8"},
              {true, "\xFF\xFE\xFD\xFC\xFB\xF9", "\xFE\xFD\xFC\xFB\xFB\xF9"}};
  for (const auto &r : rows) {
    std::string s = r.in;
    auto *p = reinterpret_cast<unsigned char *>(s.data());
    if (r.marks_only) {
      // With marks only, FF to FC each go down by one while FB and F9 stay. The other routine
      // lowers F9 to F8 as well.
      lower_marks(static_cast<int32_t>(s.size()), p);
    } else {
      // The bytes are changed in place and the STR returned points at the same buffer, so there is
      // nothing to free.
      const STR same = lower(static_cast<int32_t>(s.size()), p);
      EXPECT_EQ(same.data, p);
    }
    EXPECT_EQ(s, r.out) << r.marks_only;
  }
}
