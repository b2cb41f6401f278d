// CATALOG as a user runs it: the argument list the cataloguing program gets
// in each account flavour, with options, prompts, select list 0 and the
// all-records form. A recording stand-in in the home's "bin" folder writes
// down its words (and the ids of a list file it is given).
#include "../../command/command_internal.h"
#include "velmora/atvar.h"
#include "velmora/conv.h"
#include "velmora/dbclose.h"
#include "velmora/errors.h"
#include "velmora/kqmsg.h"
#include "velmora/select.h"
#include "velmora/service.h"
#include "velmora/terminal_input.h"
#include "velmora/vdesc.h"

#include "../storage/open_read_support.h"
#include "verb_test_support.h"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>

using namespace velmora::test;
using velmora::test::verbs::kAM;
using velmora::test::verbs::rec;

namespace {

void run(const std::string &text) {
  STR s{static_cast<int32_t>(text.size()), static_cast<unsigned char *>(KQmalloc(text.size() + 1))};
  std::memcpy(s.data, text.data(), text.size());
  clexec(&s, 0);
  if (s.data && s.length > 0) KQfree(s.data);
}

struct Account {
  TempDir dir;
  Account() {
    RecordFileWriter voc(dir.str() + "/VOC", HashedFileSpec{});
    voc.add("VOC", rec({"F", "VOC"}));
    voc.add("BP", rec({"F", "BP"}));
    voc.add("BP.O", rec({"F", "BP.O"}));
    voc.add("CATALOG", rec({"V", "CATALOG", "I", "", "RECORD"}));
    voc.add("CATALOG.GCI", rec({"V", "CATALOG", "I", "", "GCI"}));
    for (const auto &[name, number] :
         {std::pair<const char *, int>{"FORCE", 65}, {"LOCAL", 67}, {"COMPLETE", 70}, {"NOXREF", 203}})
      voc.add(name, rec({"K", std::to_string(number)}));
    voc.write();
    std::filesystem::create_directory(dir.str() + "/BP");
    std::filesystem::create_directory(dir.str() + "/BP.O");
    dir.write("BP/A", "* a\n");
    dir.write("BP/B", "* b\n");
  }
  void enter() const {
    ASSERT_EQ(chdir(dir.str().c_str()), 0);
    ASSERT_EQ(DBopenvoc(&VOC), 1);
  }
};

// The stand-in (the shell shows its path in place of the verb word given
// as its name): its words one a line, then "ids:" and the ids of the list
// file that follows "-S".
std::string recorder(const std::string &out) {
  const std::string path = std::string(getkqhome(1)) + "/bin/RECORD";
  std::filesystem::create_directories(std::string(getkqhome(1)) + "/bin");
  FILE *f = std::fopen(path.c_str(), "w");
  std::fprintf(f,
               "#!/bin/sh\n"
               "{ printf '%%s\\n' \"$0\"; list=; prev=;\n"
               "  for a in \"$@\"; do printf '%%s\\n' \"$a\"; [ \"$prev\" = -S ] && list=$a; prev=$a; done;\n"
               "  [ -n \"$list\" ] && { echo ids:; cat \"$list\"; }; } > '%s'\n",
               out.c_str());
  std::fclose(f);
  chmod(path.c_str(), 0755);
  return path;
}

std::string words(std::initializer_list<std::string> w) {
  std::string out;
  for (const auto &s : w)
    out += s + "\n";
  return out;
}

} // namespace

TEST(CatalogVerb, ArgumentsPerFlavour) {
  Account acc;
  in_engine([&] {
    acc.enter();
    const std::string out = acc.dir.str() + "/calls";
    const std::string prog = recorder(out);
    velmora::command::set_at_text(AT_WHO, "acct");
    const std::string obj = "BP.O"; // as the VOC gives it
    struct Case {
      int flavour;
      const char *sentence;
      std::string args; // the words after the program's own name
    };
    const Case cases[] = {
        {FLAVOR_PICK, "CATALOG BP A B", words({"-L", "-PICK.FORMAT", "-N", "acct", obj, "A", "B"})},
        {FLAVOR_IN2, "CATALOG BP A", words({"-L", "-PICK.FORMAT", "-N", "acct", obj, "A"})},
        {FLAVOR_INFORMATION, "CATALOG BP *NAME PROG",
         words({"-INFORMATION.FORMAT", "-N", "acct", "*NAME", obj, "PROG"})},
        {FLAVOR_INFORMATION, "CATALOG BP *NAME",
         words({"-INFORMATION.FORMAT", "-N", "acct", "*NAME", obj, "NAME"})},
        {FLAVOR_IDEAL, "CATALOG BP !OTHER",
         words({"-INFORMATION.FORMAT", "-N", "acct", "!OTHER", obj, "OTHER"})},
        {FLAVOR_RXOPEN, "CATALOG BP LOCALNAME",
         words({"-INFORMATION.FORMAT", "-N", "acct", "LOCALNAME", obj, "LOCALNAME"})},
        {FLAVOR_REALITY, "CATALOG BP A LOCAL", words({"-REALITY.FORMAT", "-N", "acct", obj, "A"})},
        {FLAVOR_INFORMATION, "CATALOG BP *N P FORCE COMPLETE",
         words({"-F", "-X", "-INFORMATION.FORMAT", "-N", "acct", "*N", obj, "P"})},
        {FLAVOR_PICK, "CATALOG BP A NOXREF", words({"-L", "-C", "-PICK.FORMAT", "-N", "acct", obj, "A"})},
        {FLAVOR_INFORMATION, "CATALOG BP *N P NOXREF",
         words({"-INFORMATION.FORMAT", "-N", "acct", "*N", obj, "P"})},
        {FLAVOR_PICK, "CATALOG BP *",
         words({"-L", "-PICK.FORMAT", "-S", "(list)", "acct", obj, "ids:", "A", "B"})},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.sentence);
      std::filesystem::remove(out);
      VFlavor = c.flavour;
      run(c.sentence);
      std::string got = TempDir::read(out);
      // The list file's path differs from run to run.
      if (size_t s = got.find("-S\n"); s != std::string::npos) {
        const size_t e = got.find('\n', s + 3);
        got.replace(s + 3, e - s - 3, "(list)");
      }
      EXPECT_EQ(got, prog + "\n" + c.args);
      EXPECT_EQ(Select[0].sl_state, SEL_EMPTY); // the all-records list is closed afterwards
    }
    VFlavor = FLAVOR_IDEAL;
  });
}

TEST(CatalogVerb, SelectListPromptsAndGciNames) {
  Account acc;
  in_engine([&] {
    acc.enter();
    const std::string out = acc.dir.str() + "/calls";
    const std::string prog = recorder(out);
    velmora::command::set_at_text(AT_WHO, "acct");
    const std::string obj = "BP.O"; // as the VOC gives it
    // An active select list 0 in the PICK flavour: its spill file is passed
    // and no program name is asked for.
    VFlavor = FLAVOR_PICK;
    ASSERT_EQ(SELmake(&Select[0], 0), 0);
    for (const char *id : {"B", "A"})
      SELadd(&Select[0], 1, reinterpret_cast<unsigned char *>(const_cast<char *>(id)));
    ASSERT_EQ(SELactivate(&Select[0], nullptr), 0);
    run("CATALOG BP");
    std::string got = TempDir::read(out);
    ASSERT_NE(got.find("-S\n"), std::string::npos) << got;
    EXPECT_NE(got.find("ids:\nB\nA\n"), std::string::npos) << got;
    SELclose(&Select[0]);
    // Asked for: the program name (an empty answer ends the verb).
    std::filesystem::remove(out);
    DATAadd(1, reinterpret_cast<const unsigned char *>("A"));
    run("CATALOG BP");
    EXPECT_EQ(TempDir::read(out), prog + "\n" + words({"-L", "-PICK.FORMAT", "-N", "acct", obj, "A"}));
    std::filesystem::remove(out);
    DATAadd(0, reinterpret_cast<const unsigned char *>(""));
    run("CATALOG BP");
    EXPECT_FALSE(std::filesystem::exists(out));
    // In the INFORMATION flavour the catalogue name is asked for first.
    VFlavor = FLAVOR_INFORMATION;
    DATAadd(5, reinterpret_cast<const unsigned char *>("*ASKD"));
    DATAadd(1, reinterpret_cast<const unsigned char *>("A"));
    run("CATALOG BP");
    EXPECT_EQ(TempDir::read(out),
              prog + "\n" + words({"-INFORMATION.FORMAT", "-N", "acct", "*ASKD", obj, "A"}));
    // A GCI name must begin with *, -, ! or $; nothing runs otherwise.
    std::filesystem::remove(out);
    run("CATALOG.GCI NAME");
    EXPECT_EQ(velmora::last_message_number(), 20340);
    EXPECT_FALSE(std::filesystem::exists(out));
    VFlavor = FLAVOR_IDEAL;
  });
}
