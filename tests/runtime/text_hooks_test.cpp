// The NLS hooks offered SOUNDEX, the trims and the matcher: when each is
// asked, and what each answer code does. This program supplies the three
// hook wrappers; they answer "not handled" unless a test sets an answer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "rt_helpers.h"
#include "velmora/errors.h"
#include "velmora/nlstext.h"
#include "velmora/strtext.h"

namespace {

// Supplies the three NLS hook wrappers that the runtime calls and steers them through one global
// HookAnswer, so a test picks the answer code and texts and then sees what trim, STRsoundex and
// the matchers do with them. The wrappers count their calls in g_hook, which shows whether a hook
// was asked at all. Code -1 hands back the caller's own text, while other codes return a new heap
// string. The fixture resets the answer and sets the NLS globals before each test, then restores
// them.
struct HookAnswer {
  int code = -1;
  std::string text;
  std::string pattern;
  int matched = 0;
  int calls = 0;
  int which = 0;
};
HookAnswer g_hook;

STR new_text(const std::string &t) {
  return rt_test::heap(t);
}

} // namespace

extern "C" {
STR NLSHKsoundex(STR text, int *code) {
  ++g_hook.calls;
  *code = g_hook.code;
  return g_hook.code == -1 ? text : new_text(g_hook.text);
}
STR NLSHKtrim(STR text, int which, int *code) {
  ++g_hook.calls;
  g_hook.which = which;
  *code = g_hook.code;
  return g_hook.code == -1 ? text : new_text(g_hook.text);
}
STR NLSHKmatch(STR text, STR pattern, int32_t, int *matched, STR *pattern_out, int *code) {
  ++g_hook.calls;
  *code = g_hook.code;
  *matched = g_hook.matched;
  // Only code 1 replaces the pattern; otherwise the caller gets its own pattern back, with the
  // same data pointer.
  if (g_hook.code != 1) {
    *pattern_out = pattern;
    return g_hook.code == -1 ? text : new_text(g_hook.text);
  }
  *pattern_out = new_text(g_hook.pattern);
  return new_text(g_hook.text);
}
}

namespace {

// Borrows the bytes of s, so a view of a temporary lasts only to the end of the full expression
// around it.
STR view(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

class TextHooks : public ::testing::Test {
protected:
  void SetUp() override {
    g_hook = HookAnswer{};
    NLSon = 1;
    NLSlcmode = 1;
    saved_flags_ = NLSHKflags;
    saved_status_ = KQstatusflags;
    NLSHKflags |= (1u << 7) | (1u << 8) | (1u << 9);
  }
  void TearDown() override {
    NLSon = 0;
    NLSlcmode = 0;
    NLSHKflags = saved_flags_;
    KQstatusflags = saved_status_;
  }
  uint32_t saved_flags_ = 0, saved_status_ = 0;
};

// Only the result is freed here, which relies on trim taking over the heap block it is given.
std::string trimmed(const std::string &value) {
  STR r = trim(rt_test::heap(value), 1);
  std::string out = rt_test::text(r);
  KQfree(r.data);
  return out;
}

TEST_F(TextHooks, TrimAnswersReplacementsAndRefusals) {
  g_hook.code = 0;
  g_hook.text = "xy";
  EXPECT_EQ(trimmed("  a  b  "), "xy");
  EXPECT_EQ(g_hook.which, 1);
  // Code 0 made the hook's text final; code 1 has it trimmed again, so the outer spaces go and the
  // inner pair shrinks to one.
  g_hook.code = 1;
  g_hook.text = " p  q ";
  EXPECT_EQ(trimmed("  a  b  "), "p q");
  // A hook text longer than the input, or an unknown code: the input stays.
  g_hook.code = 0;
  g_hook.text = "much longer than the input";
  warning(1);
  EXPECT_EQ(trimmed(" a "), " a ");
  EXPECT_EQ(velmora::last_message_number(), 47086);
  g_hook.code = 7;
  EXPECT_EQ(trimmed(" a "), " a ");
  EXPECT_EQ(velmora::last_message_number(), 47085);
  // Not asked while a hook runs.
  g_hook = HookAnswer{};
  KQstatusflags |= KQ_IN_NLS_HOOK;
  EXPECT_EQ(trimmed(" a "), "a");
  EXPECT_EQ(g_hook.calls, 0);
}

TEST_F(TextHooks, SoundexAskedOnlyWhenBasicMarkedTheCall) {
  g_hook.code = 0;
  g_hook.text = "Z\xC3\xA9\x31\x32\x33";
  EXPECT_EQ(rt_test::text(STRsoundex(view("Robert"))), "R163");
  EXPECT_EQ(g_hook.calls, 0);
  // Bits 22 and 23 hold a small state in which 1 is the mark. A call uses the mark up, so it is
  // set again before each further one.
  KQstatusflags = (KQstatusflags & ~(3u << 22)) | (1u << 22);
  // The code is cut to four characters, not four bytes: Z, the two-byte letter, 1 and 2.
  EXPECT_EQ(rt_test::text(STRsoundex(view("Robert"))), "Z\xC3\xA9\x31\x32");
  EXPECT_EQ((KQstatusflags >> 22) & 3u, 2u); // the mark became the in-hook state
  g_hook.code = 1;
  g_hook.text = "Tymczak";
  KQstatusflags = (KQstatusflags & ~(3u << 22)) | (1u << 22);
  // Code 1 sends the hook's text through the built-in coding, hence the code of Tymczak and not of
  // Robert.
  EXPECT_EQ(rt_test::text(STRsoundex(view("Robert"))), "T522");
  g_hook.code = 9;
  KQstatusflags = (KQstatusflags & ~(3u << 22)) | (1u << 22);
  warning(1);
  EXPECT_EQ(STRsoundex(view("Robert")).length, 0);
  EXPECT_EQ(velmora::last_message_number(), 47084);
}

TEST_F(TextHooks, MatchAnswersAndConversions) {
  g_hook.code = 0;
  g_hook.matched = 1;
  // Three letters do not match three digits, so this 1 can only be the hook's own verdict.
  EXPECT_EQ(STRmatches(view("abc"), view("3N")), 1);
  int matched = -1;
  g_hook.text = "el";
  STR r = patmatch(view("abc"), view("3N"), 1, &matched, 0);
  EXPECT_EQ(matched, 1);
  EXPECT_EQ(rt_test::text(r), "el");
  KQfree(r.data);
  // Code 1: the converted string and pattern are matched instead.
  g_hook.code = 1;
  g_hook.text = "123";
  g_hook.pattern = "3N";
  EXPECT_EQ(STRmatches(view("abc"), view("3A9")), 1);
  r = patmatchfield(view("abc"), view("3A9"), 1, &matched);
  EXPECT_EQ(matched, 1);
  EXPECT_EQ(rt_test::text(r), "123");
  KQfree(r.data);
  g_hook.code = 5;
  warning(1);
  // The text fits 3A by itself, yet an unknown answer code gives no match and an empty result.
  r = patmatch(view("abc"), view("3A"), 1, &matched, 0);
  EXPECT_EQ(matched, 0);
  EXPECT_EQ(r.length, 0);
  EXPECT_EQ(velmora::last_message_number(), 47083);
  KQfree(r.data);
}

} // namespace
