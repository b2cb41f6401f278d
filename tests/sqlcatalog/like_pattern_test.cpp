// SQL LIKE patterns made the query language's match patterns: the literal
// quoting, the wild cards, the escape character and the quotes, and results
// that fill the output's growth steps exactly.
#include <gtest/gtest.h>

#include <string>

#include "velmora/query_catalog.h"

namespace {

STR view(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

std::string convert(const std::string &pattern, const std::string &escape = "") {
  STR r = sqlpmconv(view(pattern), view(escape));
  std::string out(reinterpret_cast<const char *>(r.data), r.length > 0 ? r.length : 0);
  if (r.data != nullptr) KQfree(r.data);
  return out;
}

} // namespace

TEST(LikePattern, ConvertsEachPiece) {
  struct Case {
    const char *pattern, *escape, *expected;
  };
  const Case cases[] = {
      {"ab%", "", "\"ab\"..."},
      {"%ab%", "", "...\"ab\"..."},
      {"a_b", "", "\"a\"\"\"1X\"b\""},
      {"%", "", "..."},
      {"_", "", "\"\"1X"},
      {"10\\%", "\\", "\"10%\""},          // the escape makes % itself
      {"a\\b", "\\", "\"a\\b\""},          // an escape before anything else is copied
      {"\\_x", "\\", "\"_x\""},            // a leading escaped underscore opens the literal
      {"x\\%%", "\\", "\"x%\"..."},        // only the escaped one is literal
      {"it''s", "", "\"it\"\"'\"\"s\""},   // a doubled single quote
      {"a\"b", "", "\"a\"'\"'\"b\""},      // a double quote
      {"'", "", "\"'\""},                  // a lone single quote is text
      {"10\\%", "\\xyz", "\"10%\""},       // only the escape's first character counts
      {"ab%", "%", "\"ab\"..."},           // an escape at the end escapes nothing
  };
  for (const Case &c : cases)
    EXPECT_EQ(convert(c.pattern, c.escape), c.expected) << c.pattern << " escape " << c.escape;
}

TEST(LikePattern, EmptyPatternAndWholeGrowthSteps) {
  STR r = sqlpmconv(STR{0, nullptr}, STR{0, nullptr});
  EXPECT_EQ(r.length, 0);
  EXPECT_EQ(r.data, nullptr);
  // Results of exactly 64 and 128 bytes, and one byte over, come back whole.
  for (std::size_t n : {62u, 126u, 63u}) {
    const std::string text(n, 'x');
    const std::string got = convert(text);
    EXPECT_EQ(got.size(), n + 2);
    EXPECT_EQ(got, "\"" + text + "\"");
  }
}
