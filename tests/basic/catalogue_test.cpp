// The global catalogue and the catalogued-program segment: entries written
// by the kqcatalog tool load by name with their use count written back,
// the minus-sign retry, long names, programs used in place from a
// read-only segment image, and objects read section by section.
#include "catalog_tool.h"
#include "machine_fixture.h"
#include "test_home.h"

#include "../../basic/machine_internal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "velmora/conv.h"
#include "velmora/kqutil.h"
#include "velmora/mainseg.h"
#include <fstream>

using namespace velmora::test;
using A = ObjectAssembler;

namespace {

// Builds a program that stores the given value in its only argument. Tests give their programs
// different values, so the answer tells which one really ran.
std::vector<unsigned char> answer_program(int32_t value) {
  A a;
  auto x = a.arg();
  a.op(OP_MOVE, {A::in(a.const_int(value)), A::in(x)});
  a.op(OP_RETURN);
  return a.build();
}

// The count is the first little-endian word of the entry's 40-byte header. If the file cannot be
// read the buffer stays zero, so a result of 0 does not prove that the entry exists.
uint32_t use_count(const std::string &entry) {
  std::ifstream f(entry, std::ios::binary);
  unsigned char b[4] = {};
  f.read(reinterpret_cast<char *>(b), 4);
  return velmora::load_le32(b);
}

// The argument starts zeroed, so a program that never stores its answer yields 0. The tests call
// this inside a run callback, as execute may raise a fatal error.
int run_answer(MachineTest &, progdesc *p) {
  vdesc arg{};
  vdesc *args[] = {&arg};
  velmora::execute(p, 0, nullptr, args, 0);
  return arg.w0.ival;
}

// Fixture for tests that need a catalogue. TestHome supplies the home directory the entries are
// filed under, and Cshmseg is the global pointer through which the loader finds the session's
// segment. Tests point it at their own images, so each must unload programs that live in an image
// before the memory goes away.
class CatalogueTest : public MachineTest {
protected:
  TestHome home;
  void TearDown() override {
    MachineTest::TearDown();
    // The pointer is global and would outlive the test; the next one would search memory that is
    // already unmapped or freed.
    Cshmseg = nullptr;
  }
  std::string entry(const std::string &name) {
    return velmora::basic::catalogue_entry_path(home.home(), name);
  }
  // The segment loader's image of one catalogued entry, mapped read-only as
  // sessions map it and installed as the session's segment; null on failure.
  void *map_segment(const std::string &name, std::vector<unsigned char> *image) {
    std::ifstream f(entry(name), std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // An entry is a 40-byte header followed by the object. This also catches a missing file, which
    // reads as no bytes, before the erase below would run past the end.
    if (bytes.size() < 40) return nullptr;
    // The segment builder takes the bare object, so the entry's header with its use count is
    // dropped.
    bytes.erase(bytes.begin(), bytes.begin() + 40);
    std::string why;
    *image = velmora::basic::build_catalogue_segment({{entry(name), bytes}}, &why);
    EXPECT_FALSE(image->empty()) << why;
    if (image->empty()) return nullptr;
    // The pages must be writable while the image is copied in. Only afterwards are they made
    // read-only, so that any later write by the run machine stops the test program at once.
    void *map = mmap(nullptr, image->size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return nullptr;
    std::memcpy(map, image->data(), image->size());
    if (mprotect(map, image->size(), PROT_READ) != 0) {
      munmap(map, image->size());
      return nullptr;
    }
    // The caller now owns the mapping. It has to clear Cshmseg and unmap image->size() bytes, and
    // it keeps the image as the reference for a byte comparison.
    Cshmseg = static_cast<unsigned char *>(map);
    return map;
  }
  progdesc *load(const char *name, int *kind = nullptr) {
    progdesc *p = nullptr;
    int k = -1;
    // With no directory given the name is looked up as a catalogue name; tests that load from a
    // folder call loadsub themselves. The kind is handed back even when the load fails, and is -1
    // if loadsub did not set it.
    const int rc = loadsub(static_cast<int>(std::strlen(name)), name, nullptr, &p, &k);
    if (kind) *kind = k;
    return rc == 0 ? p : nullptr;
  }
};

} // namespace

TEST_F(CatalogueTest, CataloguedProgramLoadsAtOffset40AndWritesItsUseCountBack) {
  const std::string obj = put("P.O", answer_program(42));
  ASSERT_EQ(run_kqcatalog({"*P", obj}), 0);
  EXPECT_EQ(use_count(entry("*P")), 0u);
  progdesc *p = nullptr;
  int kind = -1, value = 0;
  ASSERT_EQ(run([&] {
              p = load("*P", &kind);
              ASSERT_NE(p, nullptr);
              value = run_answer(*this, p);
            }),
            0);
  EXPECT_EQ(kind, PROGKIND_FILE);
  // The object starts right behind the entry's header, so code positions in the file are counted
  // from byte 40.
  EXPECT_EQ(p->offset, 40u);
  EXPECT_EQ(std::string(p->directory), home.home() + "/catdir");
  EXPECT_EQ(value, 42);
  EXPECT_EQ(use_count(entry("*P")), 1u);
  // Found in the program list: no second read.
  ASSERT_EQ(run([&] { EXPECT_EQ(load("*P"), p); }), 0);
  EXPECT_EQ(use_count(entry("*P")), 1u);
  // Once out of the program list, the next load has to go back to the entry, which raises the
  // stored count from 1 to 2.
  unloadprog(p);
  ASSERT_EQ(run([&] { EXPECT_NE(load("*P"), nullptr); }), 0);
  EXPECT_EQ(use_count(entry("*P")), 2u);
}

TEST_F(CatalogueTest, ToolRefusesDamagedObjectsAndNamesOutsideTheCatalogue) {
  auto bad = answer_program(1);
  bad[86] = 0x40; // an input slot past the variable table
  const std::string bad_obj = put("BAD.O", bad);
  const std::string good_obj = put("GOOD.O", answer_program(1));
  // The tool returns 1 for a damaged object or a name without a catalogue prefix, and 2 when an
  // argument is missing. A refused object must not leave an entry behind.
  EXPECT_EQ(run_kqcatalog({"*BAD", bad_obj}), 1);
  EXPECT_EQ(run_kqcatalog({"PLAIN", good_obj}), 1);
  EXPECT_EQ(run_kqcatalog({"*GOOD"}), 2);
  EXPECT_FALSE(std::filesystem::exists(entry("*BAD")));
}

TEST_F(CatalogueTest, MinusNameIsRetriedWithAnExclamationMark) {
  const std::string obj = put("X.O", answer_program(7));
  // Only the form with the exclamation mark is filed, so loading -X can succeed only through the
  // retry.
  ASSERT_EQ(run_kqcatalog({"!X", obj}), 0);
  int value = 0;
  ASSERT_EQ(run([&] {
              progdesc *p = load("-X");
              ASSERT_NE(p, nullptr);
              // The program keeps the name it was asked for, while the use count goes to the entry
              // that was really read.
              EXPECT_EQ(std::string(p->name), "-X");
              value = run_answer(*this, p);
            }),
            0);
  EXPECT_EQ(value, 7);
  EXPECT_EQ(use_count(entry("!X")), 1u);
  // Neither form exists: the warning names the minus form.
  ASSERT_EQ(run([&] { EXPECT_EQ(load("-Y"), nullptr); }), 0);
  EXPECT_TRUE(warned_with(KQMSG_CATDIR_OPEN, "-Y"));
  EXPECT_TRUE(warned_with(KQMSG_PROGRAM_NOT_FOUND, "-Y"));
}

TEST_F(CatalogueTest, LongCatalogueNamesAreCutTo41Characters) {
  // The name has 45 characters, the asterisk and 44 letters. Cut to 41 it keeps the asterisk and
  // 40 letters, and only that form is catalogued.
  const std::string full = "*" + std::string(44, 'L');
  const std::string cut = full.substr(0, 41);
  ASSERT_EQ(run_kqcatalog({cut, put("L.O", answer_program(3))}), 0);
  testing::internal::CaptureStdout();
  progdesc *p = nullptr;
  ASSERT_EQ(run([&] { p = load(full.c_str()); }), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(p->path), entry(cut));
  // The cut is not silent: a message with this number is printed although the load succeeds.
  EXPECT_NE(out.find("001442"), std::string::npos) << out;
}

TEST_F(CatalogueTest, SegmentProgramsRunInPlaceAndTheSegmentStaysUnchanged) {
  const std::string obj = put("S.O", answer_program(42));
  ASSERT_EQ(run_kqcatalog({"*S", obj}), 0);
  std::vector<unsigned char> image;
  void *map = map_segment("*S", &image);
  ASSERT_NE(map, nullptr);
  progdesc *p = nullptr;
  int kind = -1, value = 0;
  ASSERT_EQ(run([&] {
              p = load("*S", &kind);
              ASSERT_NE(p, nullptr);
              value = run_answer(*this, p);
              // The second run shows that the first left the shared code usable; two answers of 42
              // add up to 84.
              value += run_answer(*this, p);
            }),
            0);
  EXPECT_EQ(kind, PROGKIND_SEGMENT);
  EXPECT_EQ(value, 84);
  // A code pointer inside the mapping proves that the program runs from the segment itself and not
  // from a copy.
  EXPECT_GE(p->code, Cshmseg);
  EXPECT_LT(p->code, Cshmseg + image.size());
  EXPECT_EQ(p->accounted, 0);
  EXPECT_EQ(use_count(entry("*S")), 0u) << "a segment program is not read from its entry";
  EXPECT_EQ(std::memcmp(map, image.data(), image.size()), 0);
  // The order matters: the program's code pointer leads into the mapping, so the program is
  // unloaded before the pages go.
  unloadprog(p);
  Cshmseg = nullptr;
  munmap(map, image.size());
}

TEST_F(CatalogueTest, DamagedSegmentImagesAreRefused) {
  const std::string path = entry("*T");
  auto good = velmora::basic::build_catalogue_segment({{path, answer_program(1)}}, nullptr);
  ASSERT_FALSE(good.empty());
  // These steps follow the image's own offsets: the word at 8 leads to the directory, the word at
  // 8 of its first entry to the object's image, and the word at 84 of that to the code. All three
  // count from the start of the segment.
  const uint32_t dir = velmora::load_le32(good.data() + 8);
  const uint32_t img = velmora::load_le32(good.data() + dir + 8);
  const uint32_t code = velmora::load_le32(good.data() + img + 84);
  // Each case overwrites a single byte at an absolute position. For example img + 87 is the high
  // byte of the little-endian code offset at img + 84, so 0x7f there moves the code some two
  // thousand million bytes away, far past the image.
  struct Case {
    const char *what;
    uint32_t at;
    unsigned char value;
  } cases[] = {
      {"another machine's object", img + 6, 16},
      {"the I-type flag", img + 80, 2},
      {"slot past the table", code + 4, 9},
      {"code offset past the segment", img + 87, 0x7f},
      {"end-of-code word missing", code + velmora::load_le32(good.data() + img + 32), 0},
  };
  for (const Case &c : cases) {
    // A fresh copy for each case, so that one kind of damage cannot hide behind another.
    auto bad = good;
    bad[c.at] = c.value;
    Cshmseg = bad.data();
    vdesc arg{};
    vdesc *args[] = {&arg};
    warned.clear();
    testing::internal::CaptureStdout();
    ASSERT_EQ(run([&] {
                progdesc *p = nullptr;
                int kind = 0;
                // The damage may be found while loading or only while executing, so the program is
                // run if loadsub accepts it. The argument must stay unassigned either way; the
                // sound program would store 1.
                if (loadsub(2, "*T", nullptr, &p, &kind) == 0) velmora::execute(p, 0, nullptr, args, 0);
              }),
              0)
        << c.what;
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(warned_with(KQMSG_PROGRAM_LOAD_FAILED, "*T")) << c.what;
    EXPECT_EQ(arg.type, VD_UNASSIGNED) << c.what;
    // A program left in the list would point into this pass's copy, which is freed when the pass
    // ends.
    EXPECT_EQ(Proghead, nullptr) << c.what;
  }
  Cshmseg = nullptr;
}

TEST_F(CatalogueTest, RelativePathsAreLookedUpUnderTheCurrentDirectoryNormalised) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The segment is keyed by full path, so the relative names below match only after the current
  // directory has been put in front and the path normalised.
  auto image = velmora::basic::build_catalogue_segment({{std::string(cwd) + "/BP.O/PROG", answer_program(5)}},
                                                       nullptr);
  ASSERT_FALSE(image.empty());
  Cshmseg = image.data();
  // The dot is dropped and X is cancelled by the two dots after it, which leaves BP.O/PROG. The
  // next line does the same for a doubled and a trailing slash, while a real extra folder or
  // another letter case must not match.
  EXPECT_NE(findshmprog("BP.O/./X/../PROG"), -1);
  EXPECT_NE(findshmprog("BP.O//PROG/"), -1);
  EXPECT_EQ(findshmprog("BP.O/X/PROG"), -1);
  EXPECT_EQ(findshmprog("bp.o/PROG"), -1);
  image[0] = 1; // not ready
  // The same name was found a moment ago, so only the changed state word can make the lookup fail.
  EXPECT_EQ(findshmprog("BP.O/PROG"), -1);
  Cshmseg = nullptr;
}

TEST_F(CatalogueTest, UserConversionCodesRunTheirCataloguedSubroutine) {
  // $UP: result = the value; status = the direction.
  A b;
  // The parameter order is the calling convention for these subroutines: result, status, value,
  // direction. Copying the direction into the status lets the test see both what was passed in and
  // what came back.
  auto r2 = b.arg(), s2 = b.arg(), v2 = b.arg(), d2 = b.arg();
  b.op(OP_MOVE, {A::in(v2), A::in(r2)});
  b.op(OP_MOVE, {A::in(d2), A::in(s2)});
  b.op(OP_RETURN);
  ASSERT_EQ(run_kqcatalog({"$UP", put("UP.O", b.build())}), 0);
  struct Case {
    const char *code;
    int direction;
    std::string out;
    int status;
  } cases[] = {{"UUP", 0, "abc", 0}, {"UUP", 1, "abc", 1}, {"U", 0, "", 2}, {"UNOPE", 0, "", 2}};
  // The first U selects the conversion and the rest is the name, filed with a dollar sign in
  // front, so UUP runs $UP. A bare U has no name and UNOPE has no entry; both give an empty text
  // and status 2.
  for (const Case &c : cases) {
    int status = -1;
    STR out{0, nullptr};
    testing::internal::CaptureStdout();
    ASSERT_EQ(run([&] {
                out = user_conv(3, reinterpret_cast<const unsigned char *>("abc"),
                                static_cast<int>(std::strlen(c.code)),
                                reinterpret_cast<const unsigned char *>(c.code), &status, c.direction);
              }),
              0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, c.status) << c.code;
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out.data), out.length), c.out) << c.code;
  }
  EXPECT_TRUE(warned_with(40009));
  // Through the conversion dispatch.
  int32_t status = -1;
  STR out{0, nullptr};
  ASSERT_EQ(run([&] {
              out = oconv(STR{3, reinterpret_cast<unsigned char *>(const_cast<char *>("xyz"))},
                          STR{3, reinterpret_cast<unsigned char *>(const_cast<char *>("UUP"))}, &status);
            }),
            0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out.data), out.length), "xyz");
}

// An underscore at the end of a line is replaced, together with the field mark after it, by one
// space. The first case therefore gives a b c and leaves the mark and d, two bytes. The literals
// are split after \xFE because a following a, b, c or d would be read as more hex digits.
TEST(JoinContLines, JoinsLinesEndingInAnUnderscore) {
  struct Case {
    std::string text;
    std::string line;
    size_t left;
  } cases[] = {
      {"\xFE"
       "a_\xFE"
       "b_\xFE"
       "c\xFE"
       "d",
       "a b c", 2},
      {"\xFE"
       "only_",
       "only ", 0},
      {"\xFE"
       "plain\xFE"
       "next",
       "plain", 5},
      {"\xFE", "", 0},
  };
  for (const Case &c : cases) {
    // join_cont_lines moves the input's start and length forward, so it works on a copy that can
    // be changed and that outlives the STR pointing into it.
    std::string text = c.text;
    STR in{static_cast<int32_t>(text.size()), reinterpret_cast<unsigned char *>(text.data())};
    STR line = join_cont_lines(&in);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(line.data), line.length), c.line);
    // What is left begins with the next field mark, so the same STR can be passed again for the
    // following line.
    EXPECT_EQ(static_cast<size_t>(in.length), c.left);
  }
}

TEST_F(CatalogueTest, TheSegmentLoaderFillsTheSegmentFromTheCatalogue) {
  ASSERT_EQ(run_kqcatalog({"*SEG", put("SEG.O", answer_program(11))}), 0);
  ASSERT_EQ(run_kqcatalog({"*ALSO", put("ALSO.O", answer_program(12))}), 0);
  // A damaged entry is left out, not loaded.
  std::filesystem::create_directories(home.home() + "/catdir");
  {
    std::ofstream bad(home.home() + "/catdir/BROKEN", std::ios::binary);
    bad << std::string(60, '\x01');
  }
  char message[256] = {};
  // The return value counts the programs placed in the segment. The broken entry does not fail the
  // load; it is only named in the message.
  ASSERT_EQ(catseg_load(message, sizeof message), 2) << message;
  EXPECT_NE(std::string(message).find("BROKEN"), std::string::npos) << message;
  const int id = kqu_shm_get(CATSEG_KEY, 0, 1, nullptr);
  ASSERT_GE(id, 0);
  auto *seg = static_cast<unsigned char *>(kqu_shm_attach(id, 0, 1));
  ASSERT_NE(seg, nullptr);
  // 4 is the state of a filled segment, and lookups find nothing while the word holds another
  // state such as 1.
  EXPECT_EQ(velmora::load_le32(seg), 4u);
  Cshmseg = seg;
  int value = 0, kind = -1;
  ASSERT_EQ(run([&] {
              progdesc *p = load("*SEG", &kind);
              ASSERT_NE(p, nullptr);
              value = run_answer(*this, p);
            }),
            0);
  EXPECT_EQ(kind, PROGKIND_SEGMENT);
  EXPECT_EQ(value, 11);
  // Loaded programs point into the segment, so the machine is reset before detaching. The segment
  // is then removed because it was created under a fixed key, where a later load would meet it
  // again.
  reset_machine();
  Cshmseg = nullptr;
  kqu_shm_detach(seg);
  kqu_shm_remove(id);
}

TEST_F(CatalogueTest, CallsFromASegmentProgramResolveWithoutWritingTheSegment) {
  // *ADD1(X): X = X + 1 (a catalogue entry); *CALLER(X): CALL "*ADD1"(X),
  // run from a read-only segment image twice.
  A add;
  auto ax = add.arg();
  const uint32_t end = add.label();
  // The target is the next instruction, so FORINCR acts as a plain addition of 1.
  add.op(OP_FORINCR, {A::in(ax), A::in(add.const_int(1000)), A::in(add.const_int(1)), A::target(end)});
  add.place(end);
  add.op(OP_RETURN);
  ASSERT_EQ(run_kqcatalog({"*ADD1", put("ADD1.O", add.build())}), 0);
  A caller;
  auto cx = caller.arg();
  caller.op(OP_CALL, {A::in(caller.const_string("*ADD1")), A::word(1), A::in(cx)});
  caller.op(OP_RETURN);
  ASSERT_EQ(run_kqcatalog({"*CALLER", put("CALLER.O", caller.build())}), 0);
  std::ifstream f(entry("*CALLER"), std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  bytes.erase(bytes.begin(), bytes.begin() + 40);
  std::string why;
  // Only *CALLER goes into the image. The call then leads from a segment program to one that is
  // read from its catalogue entry.
  const auto image = velmora::basic::build_catalogue_segment({{entry("*CALLER"), bytes}}, &why);
  ASSERT_FALSE(image.empty()) << why;
  void *map = mmap(nullptr, image.size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  std::memcpy(map, image.data(), image.size());
  ASSERT_EQ(mprotect(map, image.size(), PROT_READ), 0);
  Cshmseg = static_cast<unsigned char *>(map);
  vdesc x{};
  x.type = VD_INTEGER;
  int kind = -1;
  ASSERT_EQ(run([&] {
              progdesc *p = load("*CALLER", &kind);
              ASSERT_NE(p, nullptr);
              vdesc *args[] = {&x};
              velmora::execute(p, 0, nullptr, args, 0);
              // The second run meets a call that has already been resolved once. X goes from 0 to
              // 1 to 2, and had the resolved target been stored in the program's own constants,
              // the write to read-only pages would have ended the test.
              velmora::execute(p, 0, nullptr, args, 0);
            }),
            0);
  EXPECT_EQ(kind, PROGKIND_SEGMENT);
  EXPECT_EQ(x.w0.ival, 2);
  EXPECT_EQ(std::memcmp(map, image.data(), image.size()), 0);
  reset_machine();
  Cshmseg = nullptr;
  munmap(map, image.size());
}

// Element access on a constant of a program that runs from the read-only
// segment: the lookups work on private copies and the segment's bytes stay
// as they were (a write into the mapping would end the test program).
TEST_F(CatalogueTest, ElementAccessOnSegmentConstantsLeavesTheSegmentUnchanged) {
  A a;
  const auto got = a.arg(), shorter = a.arg(), longer = a.arg();
  // The literal is split because b and c are hex digits and would be taken into the escape before
  // them. It holds three fields: a, b and c.
  const auto text = a.const_string("a\xFE" "b\xFE" "c"), two = a.const_int(2), zero = a.const_int(0),
             x = a.const_string("X");
  for (int i = 0; i < 3; ++i) // the second and later runs find no hint left behind
    a.op(OP_DYN_EXTRACT, {A::in(text), A::in(two), A::in(zero), A::in(zero), A::in(got)});
  // The zeros for the two lower levels select the whole of field 2. Deleting it leaves a and c,
  // and the insertion below puts X in front of b, giving four fields.
  a.op(OP_DYN_DELETE, {A::in(text), A::in(two), A::in(zero), A::in(zero), A::in(shorter)});
  a.op(OP_DYN_INSERT, {A::in(text), A::in(two), A::in(zero), A::in(zero), A::in(x), A::in(longer)});
  a.op(OP_RETURN);
  const std::string obj = put("E.O", a.build());
  ASSERT_EQ(run_kqcatalog({"*E", obj}), 0);
  std::vector<unsigned char> image;
  void *map = map_segment("*E", &image);
  ASSERT_NE(map, nullptr);
  vdesc out[3] = {};
  vdesc *args[] = {&out[0], &out[1], &out[2]};
  progdesc *p = nullptr;
  ASSERT_EQ(run([&] {
              p = load("*E");
              ASSERT_NE(p, nullptr);
              velmora::execute(p, 0, nullptr, args, 0);
            }),
            0);
  auto text_of = [](const vdesc &v) {
    return std::string(reinterpret_cast<const char *>(v.w1.data), static_cast<size_t>(v.w0.len));
  };
  EXPECT_EQ(text_of(out[0]), "b");
  EXPECT_EQ(text_of(out[1]), "a\xFE" "c");
  EXPECT_EQ(text_of(out[2]), "a\xFE" "X\xFE" "b\xFE" "c");
  EXPECT_EQ(std::memcmp(map, image.data(), image.size()), 0);
  // The program left strings in these variables, and the test, as the caller that supplied them,
  // has to release them.
  for (vdesc &v : out)
    rel_var(&v);
  if (p != nullptr) unloadprog(p);
  Cshmseg = nullptr;
  munmap(map, image.size());
}

namespace {

// Bytes this process has read so far ("rchar" of /proc/self/io); -1 when
// the system does not count them.
long long bytes_read() {
  // The file is a list of key and value pairs, with the colon as part of the key. The count covers
  // what read calls return, even from the page cache, so reading a sparse tail would show up in
  // full.
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return -1;
}

// A file of the object followed by a sparse tail of the given size.
std::string with_tail(const std::string &path, const std::vector<unsigned char> &object, off_t tail) {
  write_file(path, object);
  // truncate to a greater length extends the file with a hole, so the tail reads as zeros but
  // takes up next to no disk space.
  EXPECT_EQ(truncate(path.c_str(), static_cast<off_t>(object.size()) + tail), 0);
  return path;
}

} // namespace

// An object is read as its header and its sections: bytes after the last
// section (here a 256 MB sparse tail) are never read by the loader, and
// CATALOG files the sections alone, the debugger's symbol and line tables
// and source path with them, converted to this machine's order when the
// object was written in the other.
TEST_F(CatalogueTest, BytesAfterTheLastSectionAreNeitherReadNorCatalogued) {
  constexpr off_t kTail = 256 << 20;
  A a;
  auto x = a.arg();
  // The symbol, the line marks and the source path give the object its debugging sections, so the
  // size checks below also prove that these are kept.
  a.symbol("X", x);
  a.line();
  a.op(OP_MOVE, {A::in(a.const_int(42)), A::in(x)});
  a.line();
  a.op(OP_RETURN);
  a.source_path = "/src/TAILED";
  const std::vector<unsigned char> native = a.build();
  const std::string obj = with_tail(dir.str() + "/TAILED", native, kTail);
  // Taken after the file is written and before the load, so the difference is the loader's own
  // reading.
  const long long before = bytes_read();
  int value = 0;
  ASSERT_EQ(run([&] {
              progdesc *p = nullptr;
              int kind = 0;
              ASSERT_EQ(loadsub(6, "TAILED", dir.str().c_str(), &p, &kind), 0);
              value = run_answer(*this, p);
            }),
            0);
  EXPECT_EQ(value, 42);
  if (before >= 0) {
    // The limit is 1 MB against a tail of 268435456 bytes, which leaves ample room for the small
    // object and any other reads of the process.
    EXPECT_LT(bytes_read() - before, 1 << 20) << "the tail was read";
  }
  ASSERT_EQ(run_kqcatalog({"*TAILED", obj}), 0);
  std::ifstream f(entry("*TAILED"), std::ios::binary);
  std::vector<unsigned char> filed((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The filed entry is exactly the header and the object, so not a byte of the tail has come
  // along.
  ASSERT_EQ(filed.size(), 40 + native.size());
  EXPECT_TRUE(std::equal(native.begin(), native.end(), filed.begin() + 40)) << "the sections as they were";
  // Written in the other byte order: converted, still without the tail.
  with_tail(dir.str() + "/SWAPPED", a.build(true), kTail);
  ASSERT_EQ(run_kqcatalog({"*SWAPPED", dir.str() + "/SWAPPED"}), 0);
  std::ifstream g(entry("*SWAPPED"), std::ios::binary);
  std::vector<unsigned char> swapped((std::istreambuf_iterator<char>(g)), std::istreambuf_iterator<char>());
  // Changing the byte order rearranges bytes within their words, so the size must match the native
  // object. That the conversion is right is shown by loading and running the program.
  EXPECT_EQ(swapped.size(), 40 + native.size());
  ASSERT_EQ(run([&] {
              progdesc *p = load("*SWAPPED");
              ASSERT_NE(p, nullptr);
              value = run_answer(*this, p);
            }),
            0);
  EXPECT_EQ(value, 42);
}
