// Memory wrappers, counted strings, comparison, counting, case and the
// delivery of deferred signals, through the exported routines.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "rt_helpers.h"
#include "velmora/dynarray.h"
#include "velmora/nlstext.h"
#include "test_home.h"

// Exercises the runtime's memory wrappers, counted STR values, case folding and deferred signals,
// comparing exact bytes, lengths and pointers. Strings that the runtime allocates are released
// with KQfree, while an STR laid over a literal or a std::string only borrows its bytes. The case
// test switches the global NLSon, and the signal test installs handlers that log into g_raised;
// both undo their process-wide changes at the end.
extern "C" int nt_signal_init(void);
extern "C" void nt_signal_fin(void);

using namespace rt_test;

extern "C" uint32_t *ntiflags;
namespace velmora {
using SignalHandler = void (*)(int);
SignalHandler signal(int sig, SignalHandler handler);
} // namespace velmora

// A request for zero bytes, through either calloc factor, yields one shared non-null pointer. The
// later checks still compare against it after it has been passed to KQfree.
TEST(Memory, ZeroSizeAllocationsShareTheSentinel) {
  void *a = KQmalloc(0), *b = KQmalloc(0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(KQcalloc(0, 8), a);
  EXPECT_EQ(KQcalloc(8, 0), a);
  KQfree(a); // ignored
  EXPECT_EQ(KQrealloc(a, 0), a);
  EXPECT_EQ(KQrealloc(nullptr, 0), a);
  // Growing from the sentinel has to give a separate block, because the memset below would
  // otherwise write into memory that the zero-size results share.
  void *fresh = KQrealloc(a, 10);
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh, a);
  std::memset(fresh, 1, 10);
  EXPECT_EQ(KQrealloc(fresh, 0), a); // freed, sentinel returned
  EXPECT_EQ(static_cast<unsigned char *>(a)[0], 0);
}

TEST(Strings, ConversionsToAndFromNulTerminated) {
  STR e = strtSTR("");
  EXPECT_EQ(e.length, 0);
  // An empty C string takes the sentinel as its data rather than null, so e needs no release;
  // nulstr in the next test is the constant with a null pointer.
  EXPECT_EQ(e.data, KQmalloc(0));
  char *z = STRtstr(e);
  EXPECT_EQ(z[0], '\0');
  KQfree(z);
  STR s = strtSTR("abc");
  char *c = STRtstr(s);
  EXPECT_STREQ(c, "abc");
  char buf[8];
  EXPECT_STREQ(STRscpy(buf, s), "abc");
  KQfree(c);
  KQfree(s.data);
}

TEST(Strings, ConstantStringsHoldTheirBytes) {
  EXPECT_EQ(text(space), " ");
  EXPECT_EQ(text(quotes), "\\\"'");
  EXPECT_EQ(text(kwotes), "\\\"'\xFE");
  EXPECT_EQ(text(AMSTR), "\xFE");
  EXPECT_EQ(text(VMSTR), "\xFD");
  EXPECT_EQ(text(SVMSTR), "\xFC");
  EXPECT_EQ(text(SMSTR), "\xFF");
  EXPECT_EQ(text(COMMA), ",");
  EXPECT_EQ(text(BELL), "\x07");
  EXPECT_EQ(text(DICT), "DICT");
  EXPECT_EQ(text(SAVLST), "&SAVEDLISTS&");
  EXPECT_EQ(text(STKWRT), "STACKWRITE");
  EXPECT_EQ(text(RELLVL), "RELLEVEL");
  EXPECT_EQ(text(LOGIN), "LOGIN");
  EXPECT_EQ(text(DEVFIL), "&DEVICE&");
  EXPECT_EQ(text(PDICT), "PDICT");
  EXPECT_EQ(nulstr.length, 0);
  EXPECT_EQ(nulstr.data, nullptr);
  EXPECT_EQ(SQLNUL[0], 0x80);
  // Both constants start at the same storage and differ only in length: quotes takes 3 bytes, and
  // kwotes takes those plus the 0xFE after them.
  EXPECT_EQ(kwotes.data, quotes.data);
}

TEST(Strings, CopyAndJoinIntoCallerBuffers) {
  unsigned char buf[32] = {};
  STR d{0, buf};
  d = STRcpy(d, STR{3, (unsigned char *)"abc"});
  d = STRcat(d, STR{2, (unsigned char *)"de"});
  // The last argument caps the bytes taken from the source, so 5 + 2 gives length 7; the negative
  // count below appends nothing.
  d = STRncat(d, STR{3, (unsigned char *)"xyz"}, 2);
  EXPECT_EQ(text(d), "abcdexy");
  EXPECT_EQ(STRncat(d, STR{3, (unsigned char *)"xyz"}, -1).length, 7);
  d = strScat(d, "!");
  EXPECT_EQ(text(d), "abcdexy!");
  EXPECT_EQ(text(STRncpy(d, STR{3, (unsigned char *)"pqr"}, 2)), "pq");
  EXPECT_EQ(text(strScpy(d, "hi")), "hi");
  unsigned char m[6] = {'1', '2', '3', '4', '5', 0};
  // The ranges overlap with the destination one byte higher, so the copy must run from the last
  // byte down. Going upward would spread the first '1' over the rest.
  memrcpy(m + 1, m, 4);
  EXPECT_EQ(std::string((char *)m), "11234");
}

// The new size is strictly above length plus n: 8 + 1 = 9 gives 16, but 8 + 8 = 16 gives 32.
TEST(Strings, BiggerGrowsToThePowerOfTwoAboveSizePlusN) {
  struct Case {
    int32_t n, expect;
  } cases[] = {{1, 16}, {8, 32}};
  for (auto c : cases) {
    STR s{8, static_cast<unsigned char *>(KQmalloc(8))};
    std::memcpy(s.data, "abcdefgh", 8);
    int32_t alloc = 8;
    unsigned char *p = s.data + 5;
    // The block may move, so bigger also receives the address of the cursor p and must keep it at
    // offset 5 of the new data.
    bigger(&s, &p, &alloc, c.n);
    ASSERT_NE(s.data, nullptr);
    EXPECT_EQ(alloc, c.expect);
    EXPECT_EQ(p, s.data + 5);
    EXPECT_EQ(text(s), "abcdefgh");
    KQfree(s.data);
  }
  STR e{0, nullptr};
  int32_t alloc = 0;
  bigger(&e, nullptr, &alloc, 0); // nothing needed
  EXPECT_EQ(alloc, 0);
}

TEST(Strings, Comparison) {
  auto S = [](const char *t) { return STR{(int32_t)std::strlen(t), (unsigned char *)t}; };
  EXPECT_LT(STRcmp(S("ab"), S("abc")), 0);
  EXPECT_LT(STRcmp(S("abc"), S("abd")), 0);
  EXPECT_EQ(STRcmp(S("abc"), S("abc")), 0);
  EXPECT_LT(STRcmp(S(""), S("a")), 0);
  EXPECT_GT(STRcmp(S("\xFE"), S("a")), 0); // unsigned bytes
  // Seventeen bytes that differ only in the last one, so a comparison working in larger blocks
  // must still look at the tail.
  EXPECT_LT(STRcmp(S("abcdefghijklmnop1"), S("abcdefghijklmnop2")), 0);
  EXPECT_EQ(STRncmp(S("abcX"), S("abcY"), 3), 0);
  EXPECT_EQ(STRdiff(S("abc"), S("abc")), 0);
  EXPECT_EQ(STRdiff(S("abc"), S("abd")), 1);
  EXPECT_EQ(STRdiff(S("ab"), S("abc")), 1);
  // The match begun at the first 'a' fails on its second byte, and the search has to resume one
  // byte further on.
  STR f = STRsearch(S("aab"), S("ab"));
  EXPECT_EQ(text(f), "ab");
  EXPECT_EQ(STRsearch(S("xab"), S("abc")).data, nullptr);
  EXPECT_EQ(STRsearch(S(""), S("a")).data, nullptr);
}

TEST(Strings, Counting) {
  auto S = [](const std::string &t) { return STR{(int32_t)t.size(), (unsigned char *)t.data()}; };
  std::string aaaa = "aaaa", aa = "aa", abc = "abc", e = "", ab = "a,b", comma = ",",
              sep = "::", ab2 = "a::b";
  // Matches at 0 and 2 count here; the overlapping count also takes the one at 1.
  EXPECT_EQ(count(S(aaaa), S(aa)), 2);
  EXPECT_EQ(count_overlap(S(aaaa), S(aa)), 3);
  // An empty search string counts once for each byte, and dcount answers one more, 4.
  EXPECT_EQ(count(S(abc), S(e)), 3);
  EXPECT_EQ(count(STR{3, nullptr}, S(aa)), 0);
  EXPECT_EQ(dcount(S(e), S(comma)), 0);
  EXPECT_EQ(dcount(S(ab), S(comma)), 2);
  EXPECT_EQ(dcount(S(abc), S(e)), 4);
  EXPECT_EQ(dcount(S(ab2), S(sep)), 2);
  std::string nn = marks("a^@^");
  EXPECT_EQ(dcount_nonnull(S(nn)), 2);
  // An empty string counts as 1 here, where dcount gives 0.
  EXPECT_EQ(dcount_nonnull(S(e)), 1);
}

TEST(Strings, CaseFoldingAsciiAndUtf8) {
  Owned s("ab^Zz1", false);
  ltu(s.s);
  EXPECT_EQ(text(s.s), "AB^ZZ1");
  utl(s.s);
  EXPECT_EQ(text(s.s), "ab^zz1");
  // NLS on: the bytes of two- and three-byte characters stay as they are.
  NLSon = 1;
  Owned u(std::string("a\xC3\xA9\xE2\x82\xAC") + "\xFE" + "b\xC3\x89", false);
  ltu(u.s);
  // The 0xFE mark is not taken for the lead byte of a character, so the b behind it is still
  // folded.
  EXPECT_EQ(text(u.s), std::string("A\xC3\xA9\xE2\x82\xAC") + "\xFE" + "B\xC3\x89");
  // With NLS off the same bytes are plain bytes but not letters: unchanged too,
  // while a byte such as 0xE9 0x61 no longer hides the 'a'.
  NLSon = 0;
  Owned v(std::string("\xE9") + "ab", false);
  ltu(v.s);
  EXPECT_EQ(text(v.s), std::string("\xE9") + "AB");
  NLSon = 1;
  Owned w(std::string("\xE9") + "ab", false);
  ltu(w.s); // 0xE9 starts a three-byte character that swallows "ab"
  EXPECT_EQ(text(w.s), std::string("\xE9") + "ab");
  NLSon = 0;
}

namespace {
std::vector<int> g_raised;
void record(int sig) {
  g_raised.push_back(sig);
}
} // namespace

TEST(Signals, IkillRaisesPendingSignalsLowestFirst) {
  velmora::test::TestHome home;
  ASSERT_EQ(nt_signal_init(), 1);
  velmora::signal(2, record);
  velmora::signal(4, record);
  g_raised.clear();
  *ntiflags = (1u << 1) | (1u << 3);
  // Bits 1 and 3 are set, so signal n sits in bit n - 1 and the handlers receive 2 and then 4.
  // Ikill must also leave the word at 0.
  Ikill();
  EXPECT_EQ(g_raised, (std::vector<int>{2, 4}));
  EXPECT_EQ(*ntiflags, 0u);
  velmora::signal(2, nullptr);
  velmora::signal(4, nullptr);
  nt_signal_fin();
}
