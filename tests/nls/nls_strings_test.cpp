// The BASIC string functions under a locale: MATCH and TRIM take the
// locale's character classes, the MC codes and the matcher too, and an NLS
// map code converts a value out through a map and back. Each test starts
// NLS in a forked process on a temporary home with the build's locales.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "../basic/string_program.h"
#include "temp_dir.h"
#include "nls_home.h"
#include "test_home.h"
#include "velmora/conv.h"
#include "velmora/nlslocale.h"
#include "velmora/nlstext.h"
#include "velmora/service.h"
#include "velmora/strtext.h"

using velmora::test::NlsHome;
using velmora::test::run_in_child;
using velmora::test::TempDir;
using velmora::test::TestHome;
using velmora::test::strfn::Val;

namespace {

namespace fs = std::filesystem;

const std::string kBuild = VELMORA_BUILD_DIR;
const std::string kNbsp = "\xC2\xA0", kIdeographicSpace = "\xE3\x80\x80", kAUmlaut = "\xC3\xA4";

bool start_nls() {
  if (velmora_attach() != 1) return false;
  NLSinit();
  return NLSon == 1;
}

// Runs one instruction in this (child) process.
class Runner {
public:
  explicit Runner(const std::string &dir) : dir_(dir) {}
  std::string operator()(uint16_t opcode, const std::vector<Val> &in, bool variant = false) {
    int fatal = 0;
    const std::string out =
        velmora::test::strfn::run_string_op(dir_, "N" + std::to_string(++n_), opcode, variant, in, 1, false, &fatal);
    return fatal != 0 ? "<fatal " + std::to_string(fatal) + ">" : out;
  }

private:
  std::string dir_;
  int n_ = 0;
};

// A failed check prints what it saw and names the check by its code.
int expect(int code, const std::string &got, const std::string &want) {
  if (got == want) return 0;
  std::fprintf(stderr, "check %d: got [%s], want [%s]\n", code, got.c_str(), want.c_str());
  return code;
}

using namespace velmora::test;
using namespace velmora::test::strfn;

} // namespace

TEST(NlsStrings, MatchAndTrimFollowTheLocalesClasses) {
  NlsHome h;
  TempDir dir("velmora-nls-strings");
  setenv("KQLANG", "DE-DE", 1);
  const int rc = run_in_child([&] {
    if (!start_nls() || NLSlcmode != 1) return 90;
    Runner run(dir.str());
    int e = 0;
    // A letter of the locale is a letter of the pattern language.
    if ((e = expect(1, run(kMatch, {kAUmlaut, "1A"}), "#1"))) return e;
    if ((e = expect(2, run(kMatch, {kAUmlaut + "9", "1A1N"}), "#1"))) return e;
    if ((e = expect(3, run(kAlpha, {"gr" + kAUmlaut + "n"}), "#1"))) return e;
    // White space of the locale is trimmed; a no-break space is kept or
    // trimmed as the locale classes it.
    const bool nbsp_blank = NLSLCIsTrimable(reinterpret_cast<const unsigned char *>(kNbsp.data())) != 0;
    if ((e = expect(4, run(kTrim, {kNbsp + "a" + kNbsp + kNbsp + "b" + kNbsp}),
                    nbsp_blank ? "a b" : kNbsp + "a" + kNbsp + kNbsp + "b" + kNbsp)))
      return e;
    if ((e = expect(5, run(kTrim, {kIdeographicSpace + "a" + kIdeographicSpace + " b "}), "a b"))) return e;
    if ((e = expect(6, run(kTrimb, {"a" + kIdeographicSpace}), "a"))) return e;
    if ((e = expect(7, run(kTrimf, {kIdeographicSpace + "a" + kIdeographicSpace}), "a" + kIdeographicSpace)))
      return e;
    // The MC codes keep and drop the locale's letters.
    if ((e = expect(8, run(kOconv, {"a" + kAUmlaut + "1", "MCA"}), "a" + kAUmlaut))) return e;
    if ((e = expect(9, run(kOconv, {"a" + kAUmlaut + "1", "MC/A"}), "1"))) return e;
    if ((e = expect(10, run(kOconv, {kAUmlaut + "pfel gr" + kAUmlaut + "n", "MCT"}),
                    "\xC3\x84pfel Gr" + kAUmlaut + "n")))
      return e;
    // Without the locale mode the classes are ASCII again.
    NLSlcmode = 0;
    if ((e = expect(11, run(kMatch, {kAUmlaut, "1A"}), "#0"))) return e;
    if ((e = expect(12, run(kTrim, {kIdeographicSpace + "a"}), kIdeographicSpace + "a"))) return e;
    return 0;
  });
  unsetenv("KQLANG");
  EXPECT_EQ(rc, 0);
}

TEST(NlsStrings, AMapCodeConvertsOutAndBack) {
  NlsHome h;
  TempDir dir("velmora-nls-strings");
  setenv("KQLANG", "DE-DE", 1);
  const int rc = run_in_child([&] {
    if (!start_nls()) return 90;
    Runner run(dir.str());
    const std::string value = "Stra\xC3\x9F" "e\xFE" "x";
    const std::string out = run(kOconv, {value, "NLSUNICODE"});
    if (STATUS != 0 || out == value || out.size() < value.size()) {
      std::fprintf(stderr, "out [%s] status %d\n", out.c_str(), STATUS);
      return 1;
    }
    if (int e = expect(2, run(kIconv, {out, "NLSUNICODE"}), value)) return e;
    if (STATUS != 0) return 3;
    // A map that does not exist: status 2, the value as it is.
    if (int e = expect(4, run(kOconv, {value, "NLSNO.SUCH.MAP"}), value)) return e;
    if (STATUS != 2) return 5;
    return 0;
  });
  unsetenv("KQLANG");
  EXPECT_EQ(rc, 0);
}
