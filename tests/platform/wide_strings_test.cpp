// Wide (UTF-16) texts to and from the engine's texts in both character
// modes: Latin-1 bytes with NLS off, the internal form with NLS on, empty
// texts, and the inputs that are no text.
#include "engine_child.h"

#include "velmora/errlayer.h"
#include "velmora/kqstr.h"
#include "velmora/nlstext.h"
#include "velmora/widestr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace velmora::test;

namespace {

std::vector<KQWCHAR> units(const KQWCHAR *w) {
  std::vector<KQWCHAR> v;
  for (; w && *w; ++w)
    v.push_back(*w);
  return v;
}

// Sets the character mode for one scope.
struct NlsMode {
  int saved = NLSon;
  explicit NlsMode(int on) { NLSon = on; }
  ~NlsMode() { NLSon = saved; }
};

struct Case {
  int nls;
  std::string text;          // engine bytes
  std::vector<KQWCHAR> wide; // its code units
};

const Case kRoundTrips[] = {
    {0, "", {}},
    {0, "abc", {'a', 'b', 'c'}},
    {0, "caf\xE9", {'c', 'a', 'f', 0xE9}},
    {0,
     "a\xFE"
     "b\xFD",
     {'a', 0xFE, 'b', 0xFD}},
    {1, "", {}},
    {1, "caf\xC3\xA9", {'c', 'a', 'f', 0xE9}},
    {1, "\xE2\x82\xAC", {0x20AC}},
    // The marks and the SQL null keep their private-use code points.
    {1,
     "a\xFE"
     "b\xFC\x80",
     {'a', 0xF8FE, 'b', 0xF8FC, 0xF8F7}},
    // Beyond the 16-bit range: a surrogate pair.
    {1, "\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},
};

TEST(WideStrings, RoundTripInBothModes) {
  for (const Case &c : kRoundTrips) {
    NlsMode mode(c.nls);
    SCOPED_TRACE(c.text + " nls=" + std::to_string(c.nls));
    KQWCHAR *w = strtWSTR(c.text.c_str());
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(units(w), c.wide);
    KQWCHAR *counted =
        STRtWSTR(static_cast<int>(c.text.size()), reinterpret_cast<const unsigned char *>(c.text.data()));
    EXPECT_EQ(units(counted), c.wide);
    char *back = WSTRtstr(w);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::string(back), c.text);
    KQfree(w);
    KQfree(counted);
    KQfree(back);
  }
}

TEST(WideStrings, CountedTextsNullsAndUnmappableUnits) {
  NlsMode mode(0);
  // A counted text takes its length, not its first NUL.
  const unsigned char abc[] = {'a', 'b', 'c', 'd'};
  KQWCHAR *w = STRtWSTR(3, abc);
  EXPECT_EQ(units(w), (std::vector<KQWCHAR>{'a', 'b', 'c'}));
  KQfree(w);
  w = STRtWSTR(0, nullptr);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w[0], 0);
  KQfree(w);
  EXPECT_EQ(strtWSTR(nullptr), nullptr);
  EXPECT_EQ(WSTRtstr(nullptr), nullptr);
  // With NLS off a unit without a Latin-1 byte becomes "?".
  const KQWCHAR euro[] = {'1', 0x20AC, 0};
  char *s = WSTRtstr(euro);
  EXPECT_STREQ(s, "1?");
  KQfree(s);
}

TEST(WideStrings, TextThatIsNoCharacterIsFatal) {
  EXPECT_EQ(in_child([] {
              NlsMode mode(1);
              // Internal-form bytes that are no character: a lone
              // continuation byte, a sequence cut by the end of the text or
              // by a plain byte.
              const std::vector<std::string> bad = {"a\x81", "ab\xC3", "\xE2\x82", "\xC3(x"};
              for (const std::string &b : bad)
                EXPECT_EQ(velmora::catch_fatal(LAYER_VERB, [&] { KQfree(strtWSTR(b.c_str())); }),
                          KQMSG_CONVERT_CHARSET)
                    << b;
              // A counted text cut inside a character.
              const unsigned char e_acute[] = {0xC3, 0xA9};
              EXPECT_EQ(velmora::catch_fatal(LAYER_VERB, [&] { KQfree(STRtWSTR(1, e_acute)); }),
                        KQMSG_CONVERT_CHARSET);
              // Lone or reversed surrogates.
              const std::vector<std::vector<KQWCHAR>> lone = {
                  {'a', 0xD83D, 0}, {0xDE00, 0}, {0xDE00, 0xD83D, 0}, {0xD83D, 'x', 0}};
              for (const auto &l : lone)
                EXPECT_EQ(velmora::catch_fatal(LAYER_VERB, [&] { KQfree(WSTRtstr(l.data())); }),
                          KQMSG_CONVERT_CHARSET);
            }),
            0);
}

} // namespace
