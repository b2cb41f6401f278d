// The comparison of two I-descriptor dictionary items that grouping, the
// optimizer and the B-tree index code use to decide whether two computed
// columns are the same value, over a table of item pairs; and the numeric
// key of DISTINCT, which must make equal numbers equal texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../query/exec/sql_grouping.h"

namespace {

STR str(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

// An item of fields 1 to 19 and the compiled text after the 19th field
// mark: field 2 the expression, field 3 a conversion, field 16 the code's
// sizes, field 19 the format mark, version and machine type.
std::string item(const std::string &expr, const std::string &version, const std::string &sizes,
                 const std::string &code, const std::string &conv = "MD2") {
  std::vector<std::string> f(20);
  f[1] = "I";
  f[2] = expr;
  f[3] = conv;
  f[16] = sizes;
  f[19] = std::string("44258\xFD") + version + "\xFD" "17";
  std::string out = f[1];
  for (int i = 2; i <= 19; ++i) out += "\xFE" + f[i];
  return out + "\xFE" + code;
}

TEST(CompareDictItems, DecidesByStampSizesAndCode) {
  struct Case {
    const char *what;
    std::string a, b;
    bool same;
  };
  const Case cases[] = {
      {"the same item", item("A+B", "1306", "40", "obj1"), item("A+B", "1306", "40", "obj1"), true},
      {"compiled by other versions, same expression", item("A+B", "1306", "40", "obj1"),
       item("A+B", "1307", "44", "obj2"), true},
      {"compiled by other versions, other expression", item("A+B", "1306", "40", "obj1"),
       item("A-B", "1307", "40", "obj1"), false},
      {"same version, other code sizes", item("A+B", "1306", "40", "obj1"), item("A+B", "1306", "48", "obj1"), false},
      {"same version and sizes, other code", item("A+B", "1306", "40", "obj1"), item("A+B", "1306", "40", "obj2"),
       false},
      {"same code, other conversion and written expression", item("A+B", "1306", "40", "obj1", "MD2"),
       item("A + B", "1306", "40", "obj1", "MD0"), true},
      {"never compiled, same expression", "I\xFE" "A+B\xFEMD2", "I\xFE" "A+B\xFEMD0", true},
      {"never compiled, other expression", "I\xFE" "A+B", "I\xFE" "A*B", false},
      {"one compiled, one not, same expression", item("A+B", "1306", "40", "obj1"), "I\xFE" "A+B", true},
      {"one compiled, one not, other expression", item("A+B", "1306", "40", "obj1"), "I\xFE" "A*B", false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(CompareDictItems(str(c.a), str(c.b)) == 0, c.same) << c.what;
    EXPECT_EQ(CompareDictItems(str(c.b), str(c.a)) == 0, c.same) << c.what << " (reversed)";
  }
}

TEST(NumericSortKey, EqualNumbersGiveEqualKeys) {
  auto key = [](const std::string &v) {
    const STR k = NumericSortKey(str(v));
    return std::string(reinterpret_cast<const char *>(k.data), static_cast<size_t>(k.length > 0 ? k.length : 0));
  };
  EXPECT_EQ(key("1"), key("1.0"));
  EXPECT_EQ(key("1"), key("01"));
  EXPECT_EQ(key("-0"), key("0"));
  EXPECT_NE(key("-1"), key("1"));
  EXPECT_NE(key("1.5"), key("15"));
  EXPECT_EQ(key("1\xFD" "2.50"), key("1.0\xFD" "2.5"));
  EXPECT_EQ(key("7\xFC" "8"), key("7")); // a subvalue mark ends the value
  EXPECT_EQ(key(""), "");
  EXPECT_EQ(key("abc"), "abc");
}

} // namespace
