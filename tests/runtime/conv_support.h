// Helpers for the conversion tests: calls through the exported oconv and
// iconv with readable codes (']' stands for a value mark), checks of one
// table row against either direction, and a fixture
// that puts the process's conversion state back to its defaults.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "rt_helpers.h"
#include "velmora/conv.h"

namespace conv_test {

struct Result {
  std::string text;
  int32_t status;
};

inline Result call(bool out, const std::string &value, const std::string &code) {
  std::string v = value, c = code;
  for (char &ch : c)
    if (ch == '~') ch = '\xFD';
  STR sv{static_cast<int32_t>(v.size()), reinterpret_cast<unsigned char *>(v.data())};
  STR sc{static_cast<int32_t>(c.size()), reinterpret_cast<unsigned char *>(c.data())};
  int32_t status = -99;
  STR r = out ? oconv(sv, sc, &status) : kq_iconv(sv, sc, &status);
  return Result{rt_test::text(r), status};
}

inline Result O(const std::string &value, const std::string &code) {
  return call(true, value, code);
}
inline Result I(const std::string &value, const std::string &code) {
  return call(false, value, code);
}

// One row of a conversion table: the value, the code, the text and status
// expected back.
struct Case {
  const char *value;
  const char *code;
  const char *expect;
  int32_t status;
};

inline void check_out(const Case &c) {
  auto r = O(c.value, c.code);
  EXPECT_EQ(r.text, c.expect) << "OCONV " << c.value << " " << c.code;
  EXPECT_EQ(r.status, c.status) << "OCONV " << c.value << " " << c.code;
}

inline void check_in(const Case &c) {
  auto r = I(c.value, c.code);
  EXPECT_EQ(r.text, c.expect) << "ICONV " << c.value << " " << c.code;
  EXPECT_EQ(r.status, c.status) << "ICONV " << c.value << " " << c.code;
}

// Restores the defaults: IDEAL flavour, European off, the configuration
// defaults, no DATE.FORMAT text, the default calendar reform.
class ConvTest : public ::testing::Test {
protected:
  void SetUp() override { reset(); }
  void TearDown() override {
    unsetenv("_KQD3Date");
    reset();
  }
  static void reset() {
    Flavor = FLAVOR_IDEAL;
    VFlavor = FLAVOR_IDEAL;
    velmora::set_european_date(0);
    velmora::conv_set_settings(velmora::ConvSettings{});
    velmora::set_date_format_text("");
    calendar_init();
  }
};

} // namespace conv_test
