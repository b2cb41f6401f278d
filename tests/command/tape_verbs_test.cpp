// T.READ's own error layer, on a disk-emulated tape assigned in an account
// of its own: the quit answer at the page prompt ends the dump and the verb
// (return code -1), and a dump without the page pause puts the pause back
// when it ends.
#include "../../command/command_internal.h"
#include "parsed_statements.h"
#include "velmora/atvar.h"
#include "velmora/dbclose.h"
#include "velmora/ppseg.h"
#include "velmora/print.h"
#include "velmora/terminal_input.h"
#include "velmora/vdesc.h"

#include "../storage/open_read_support.h"
#include "verb_test_support.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

using namespace velmora::test;

namespace {

const std::string kAM = "\xFE";

void run(const std::string &text) {
  STR s{static_cast<int32_t>(text.size()), static_cast<unsigned char *>(KQmalloc(text.size() + 1))};
  std::memcpy(s.data, text.data(), text.size());
  clexec(&s, 0);
  if (s.data && s.length > 0) KQfree(s.data);
}

double return_code() {
  const vdesc &v = ATvar[AT_SYSTEM_RETURN_CODE];
  return v.type == VD_DOUBLE ? v.w0.dval : v.type == VD_INTEGER ? v.w0.ival : -999;
}

// An account with a disk-emulated tape of five 64-byte records.
struct TapeAccount {
  TempDir dir;
  TapeAccount() {
    RecordFileWriter voc(dir.str() + "/VOC", HashedFileSpec{});
    voc.add("VOC", "F" + kAM + "VOC");
    voc.add("&DEVICE&", "F" + kAM + "&DEVICE&");
    for (const char *verb : {"ASSIGN", "UNASSIGN", "T.READ", "T.REW"})
      voc.add(verb, std::string("V") + kAM + verb + kAM + "I");
    voc.add("TO", "K" + kAM + "61");
    voc.add("MTU", "K" + kAM + "40");
    voc.add("NOPAGE", "K" + kAM + "30");
    voc.write();
    std::filesystem::create_directory(dir.str() + "/&DEVICE&");
    std::ofstream(dir.str() + "/&DEVICE&/TAPE1") << "Disk tape\nTAPE1.DAT\n64\nF\n";
    std::ofstream tape(dir.str() + "/TAPE1.DAT", std::ios::binary);
    for (int r = 1; r <= 5; ++r) {
      std::string text = "RECORD " + std::to_string(r);
      text.resize(64, ' ');
      tape << "    " << std::string(8, '\xF6') << text;
    }
  }
};

} // namespace

TEST(TapeVerbs, TheDumpEndsInItsOwnErrorLayer) {
  TapeAccount acc;
  in_engine([&] {
    velmora::test::home_messages();
    ASSERT_NE(std::freopen("/dev/null", "r", stdin), nullptr);
    ASSERT_EQ(chdir(acc.dir.str().c_str()), 0);
    ASSERT_EQ(DBopenvoc(&VOC), 1);
    run("ASSIGN TAPE1 TO MTU 0");
    ASSERT_EQ(return_code(), 0);
    // The terminal pauses after a short page.
    velmora::pp_set(PPS_PAUSE_DEFAULT, 1);
    velmora::pp_set(PPS_PROMPT_ENABLED, 1);
    Pchan *term = Pctrl[0].pchan;
    ASSERT_NE(term, nullptr);
    term->flags |= PF_PAUSE;
    term->length = 6;
    term->top = term->bottom = 0;
    term->body = 5;

    // Without the pause the whole tape is dumped; the pause is back after.
    run("T.READ NOPAGE");
    EXPECT_EQ(return_code(), 0);
    EXPECT_NE(term->flags & PF_PAUSE, 0u);

    // Q at the page prompt ends the dump: the quiet end of the sentence ends
    // the verb with -1.
    run("T.REW");
    std::ofstream(acc.dir.str() + "/answers") << "Q\n";
    ASSERT_NE(std::freopen((acc.dir.str() + "/answers").c_str(), "r", stdin), nullptr);
    run("T.READ");
    EXPECT_EQ(return_code(), -1);
    run("UNASSIGN TAPE1");
  });
}
