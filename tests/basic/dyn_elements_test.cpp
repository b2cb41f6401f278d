// Dynamic-array element access as one-instruction programs: EXTRACT,
// REPLACE, INSERT and DELETE at every kind of position, the i forms, the
// SQL null rules, the field hint carried between instructions, and the
// private copy that memory cannot hold.
#include "dyn_program.h"
#include "string_program.h"

#include "test_home.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

using namespace velmora::test;
using namespace velmora::test::strfn;
using velmora::test::dynarr::marks;
using A = ObjectAssembler;

namespace {

constexpr uint16_t kMove = 124, kDelete = 47, kExtract = 48, kInsert = 49, kReplace = 50, kIinsert = 328, kIreplace = 329;

struct ElementRow {
  const char *array;
  int f, v, s;
  const char *extract, *replace, *insert, *del;
  const char *ireplace = nullptr, *iinsert = nullptr; // when the i forms differ
};

const ElementRow kRows[] = {
    {"a^b^c", 2, 0, 0, "b", "a^X^c", "a^X^b^c", "a^c"},
    {"a^b^c", 0, 0, 0, "", "X^a^b^c", "X^a^b^c", "a^b^c"},
    {"a^b^c", 0, 1, 0, "a", "X^b^c", "X]a^b^c", "^b^c"},
    {"a^b^c", 6, 0, 0, "", "a^b^c^^^X", "a^b^c^^^X", "a^b^c"},
    {"a^b^", 3, 0, 0, "", "a^b^X", "a^b^X", "a^b"},
    {"", 2, 2, 2, "", "^]}X", "^]}X", ""},
    {"a]b^c", 1, 2, 0, "b", "a]X^c", "a]X]b^c", "a^c"},
    {"a]b^c", 1, 5, 0, "", "a]b]]]X^c", "a]b]]]X^c", "a]b^c"},
    {"a]^c", 1, 2, 0, "", "a]X^c", "a]X^c", "a^c"},
    {"a]]b^c", 1, 2, 0, "", "a]X]b^c", "a]X]]b^c", "a]b^c"},
    {"a]^c", 1, -1, 0, "", "a]X^c", "a]X^c", "a]^c", "a]]X^c", "a]]X^c"},
    {"^c", 1, -1, 3, "", "X^c", "X^c", "^c"},
    {"a^c", 1, -1, 3, "", "a]}}X^c", "a]}}X^c", "a^c"},
    {"@^c", 1, 1, 0, "<null>", "@^c", "@^c", "@^c"},
    {"a^b^c", -1, 0, 0, "", "a^b^c^X", "a^b^c^X", "a^b^c"},
    {"a^", -1, 0, 0, "", "a^X", "a^X", "a^", "a^^X", "a^^X"},
};

class DynElements : public StringProgramTest {};

class ElementTable : public DynElements, public ::testing::WithParamInterface<ElementRow> {};

} // namespace

TEST_P(ElementTable, EveryOpcodeAtThePosition) {
  const ElementRow &r = GetParam();
  const std::string a = marks(r.array);
  auto in = [&](bool element) {
    std::vector<Val> v{Val(a), Val(r.f), Val(r.v), Val(r.s)};
    if (element) v.emplace_back("X");
    return v;
  };
  EXPECT_EQ(op(kExtract, false, in(false)), marks(r.extract));
  EXPECT_EQ(op(kReplace, false, in(true)), marks(r.replace));
  EXPECT_EQ(op(kInsert, false, in(true)), marks(r.insert));
  EXPECT_EQ(op(kDelete, false, in(false)), marks(r.del));
  EXPECT_EQ(op(kIreplace, false, in(true)), marks(r.ireplace ? r.ireplace : r.replace));
  EXPECT_EQ(op(kIinsert, false, in(true)), marks(r.iinsert ? r.iinsert : r.insert));
  EXPECT_EQ(fatal_, 0);
}

INSTANTIATE_TEST_SUITE_P(Positions, ElementTable, ::testing::ValuesIn(kRows));

TEST_F(DynElements, SqlNullOperandsAndNumbers) {
  const Val kNull = Val::null();
  EXPECT_EQ(op(kExtract, false, {kNull, 1, 0, 0}), "<null>");
  EXPECT_EQ(op(kReplace, false, {kNull, Val::unset(), 0, 0, "X"}), "<null>");
  EXPECT_EQ(op(kInsert, false, {kNull, 1, 0, 0, "X"}), "<null>");
  EXPECT_EQ(op(kDelete, false, {kNull, 1, 0, 0}), "<null>");
  EXPECT_TRUE(warned.empty());
  // The SQL null value as the new element is the SQL null byte.
  EXPECT_EQ(op(kReplace, false, {marks("a^b"), 2, 0, 0, kNull}), marks("a^@"));
  EXPECT_EQ(op(kExtract, false, {marks("a]@^b"), 1, 2, 0}), "<null>");
  // A number is an array of one field; positions may be numbers or text.
  EXPECT_EQ(op(kExtract, false, {12.5, 1, 0, 0}), "12.5");
  EXPECT_EQ(op(kExtract, false, {marks("a^b^c"), "3", 1.9, 0}), "c");
  // The segment mark ends a field's content but separates no fields.
  EXPECT_EQ(op(kExtract, false, {std::string("a\xFF" "b") + marks("^c"), 2, 0, 0}), "c");
  EXPECT_EQ(fatal_, 0);
}

TEST_F(DynElements, NonNumericPositionWarnsAndCountsAsZero) {
  EXPECT_EQ(op(kExtract, false, {marks("a^b"), "x", 0, 0}), "");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned.front().msgno, 40025);
}

// The array's text is scanned in a private copy when the variable does not
// own it. When memory cannot hold the copy, the instruction gives warning
// 50010 with the system's text and ends without storing a result. The
// child runs with little address space beyond what it holds, and the
// array is a text far larger than that room.
TEST_F(DynElements, APrivateCopyMemoryCannotHoldEndsTheInstructionWithWarning50010) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator ignores the address-space cap";
#else
  A a;
  const A::Slot arr = a.arg(), out = a.arg(), two = a.const_int(2), zero = a.const_int(0);
  a.op(kExtract, {A::in(arr), A::in(two), A::in(zero), A::in(zero), A::in(out)});
  a.op(174);
  put("BIG", a.build());
  const int rc = velmora::test::run_in_child([&] {
    constexpr size_t kBig = size_t{768} << 20;
    void *text = mmap(nullptr, kBig, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (text == MAP_FAILED) return 90;
    vdesc array{}, result{};
    array.type = VD_STRING;
    array.w0.len = static_cast<int32_t>(kBig);
    array.w1.data = static_cast<unsigned char *>(text); // not the variable's own
    const std::string kept = "kept";
    str_store(STR{4, reinterpret_cast<unsigned char *>(const_cast<char *>(kept.data()))}, &result, 0);
    vdesc *args[] = {&array, &result};
    progdesc *p = nullptr;
    int kind = 0;
    if (loadsub(3, "BIG", dir.str().c_str(), &p, &kind) != 0) return 91;
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t room = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (256u << 20);
    const rlimit limit{room, room};
    if (setrlimit(RLIMIT_AS, &limit) != 0) return 92;
    if (run([&] { velmora::execute(p, 0, nullptr, args, 0); }) != 0) return 93;
    if (warned.size() != 1 || warned[0].msgno != KQMSG_OUT_OF_MEMORY) return 94;
    if (warned[0].args != std::strerror(ENOMEM)) return 95;
    if (show(result) != "kept") return 96; // no result stored
    return 0;
  });
  EXPECT_EQ(rc, 0) << "90 no mapping, 91 no program, 92 no cap, 93 fatal, 94 not 50010, 95 not the system's "
                      "text, 96 a result stored";
#endif
}

// One program extracts, replaces and deletes fields of one variable many
// times (the field hint carried from each instruction to the next, the
// variable reassigned half-way); every result must equal the same
// instruction run alone on a fresh copy of the text, without a hint.
TEST_F(DynElements, FieldHintGivesTheResultsOfFreshLookups) {
  std::string start;
  for (int i = 1; i <= 40; ++i)
    start += (i > 1 ? "\xFE" : "") + std::string("f") + std::to_string(i);
  const std::string reassigned = marks("x^y]z^w");
  struct Step {
    uint16_t opcode;
    int f;
  };
  std::vector<Step> steps;
  for (int i = 1; i <= 45; ++i)
    steps.push_back({kExtract, i});
  for (int i = 30; i >= 1; i -= 3)
    steps.push_back({kExtract, i});
  for (int i = 2; i <= 20; i += 2)
    steps.push_back({kReplace, i}), steps.push_back({kExtract, i + 1}), steps.push_back({kDelete, i + 3}),
        steps.push_back({kExtract, i + 2});
  steps.push_back({kMove, 0});
  for (int i = 1; i <= 5; ++i)
    steps.push_back({kExtract, i}), steps.push_back({kReplace, i + 1}), steps.push_back({kExtract, i + 1});

  A a;
  const A::Slot arr = a.arg(), zero = a.const_int(0), x = a.const_string("new"), other = a.const_string(reassigned);
  std::vector<A::Slot> outs;
  for (const Step &s : steps) {
    const A::Slot f = a.const_int(s.f);
    if (s.opcode == kMove) {
      a.op(kMove, {A::in(other), A::in(arr)});
    } else if (s.opcode == kExtract) {
      outs.push_back(a.arg());
      a.op(kExtract, {A::in(arr), A::in(f), A::in(zero), A::in(zero), A::in(outs.back())});
    } else if (s.opcode == kReplace) {
      a.op(kReplace, {A::in(arr), A::in(f), A::in(zero), A::in(zero), A::in(x), A::in(arr)});
    } else {
      a.op(kDelete, {A::in(arr), A::in(f), A::in(zero), A::in(zero), A::in(arr)});
    }
  }
  a.op(174);
  std::vector<vdesc> values(1 + outs.size());
  put_value(values[0], Val(start));
  std::vector<vdesc *> args;
  for (vdesc &v : values)
    args.push_back(&v);
  ASSERT_EQ(run_program("HINTS", a, args), 0);

  std::string model = start;
  size_t k = 0;
  for (const Step &s : steps) {
    if (s.opcode == kMove) {
      model = reassigned;
    } else if (s.opcode == kExtract) {
      EXPECT_EQ(show(values[1 + k++]), op(kExtract, false, {model, s.f, 0, 0})) << "field " << s.f;
    } else if (s.opcode == kReplace) {
      model = op(kReplace, false, {model, s.f, 0, 0, "new"});
    } else {
      model = op(kDelete, false, {model, s.f, 0, 0});
    }
  }
  EXPECT_EQ(show(values[0]), model);
  for (vdesc &v : values)
    rel_var(&v);
}
