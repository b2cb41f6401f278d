// Regenerating the configuration store from "kqconfig": each tunable's rule
// as a table of lines, the order-dependent rules, the checks of the save
// step, and a record the store reader would refuse.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_home.h"
#include "velmora/config_text.h"
#include "velmora/kqconfig.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// A home whose folder is the current one while the test runs, so that
// "kqconfig" and ".kqconfig" are found by their bare names.
class ConfigText : public testing::Test {
protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(home_.home());
    rec_ = velmora::config_defaults();
  }
  void TearDown() override { std::filesystem::current_path(old_); }

  // Parses the text as "kqconfig" over rec_; the result and what went to
  // standard error.
  int parse(const std::string &text, std::string *err = nullptr) {
    std::ofstream("kqconfig") << text;
    CaptureStderr();
    const int rc = parse_kqconfig(&rec_);
    const std::string e = GetCapturedStderr();
    if (err) *err = e;
    return rc;
  }

  velmora::test::TestHome home_;
  std::filesystem::path old_;
  kqconfig_rec rec_{};
};

TEST_F(ConfigText, EachLineIsCheckedByItsRule) {
  struct Case {
    const char *line;
    int rc;
    kqconfig_word word;
    uint32_t stored;    // when rc is 0
    const char *first;  // the first message's text (before LCF0001), when rc is -1
  };
  const std::vector<Case> cases = {
      {"WIDE0 0X3DC", 0, KQC_WIDE0, 0x3DC00000u, nullptr},
      {"WIDE0 3dc", 0, KQC_WIDE0, 0x3DC00000u, nullptr},
      {"WIDE0 zz", -1, KQC_WIDE0, 0, "WIDE0 must be a hexadecimal"},
      {"WIDE0 123456789", -1, KQC_WIDE0, 0, "WIDE0 must be a hexadecimal"},
      {"BLKMAX 1000", -1, KQC_BLKMAX, 0, "BLKMAX must be at least 1"},
      {"BLKMAX 1024", 0, KQC_BLKMAX, 1024, nullptr},
      {"MAXKEYSIZE 255", 0, KQC_MAXKEYSIZE, 255, nullptr},
      {"MAXKEYSIZE 320", 0, KQC_MAXKEYSIZE, 320, nullptr},
      {"MAXKEYSIZE 300", -1, KQC_MAXKEYSIZE, 0, "MAXKEYSIZE must be 255"},
      {"CENTURYPIVOT 99", 0, KQC_CENTURYPIVOT, 99, nullptr},
      {"CENTURYPIVOT 1930", 0, KQC_CENTURYPIVOT, 1930, nullptr},
      {"CENTURYPIVOT 150", -1, KQC_CENTURYPIVOT, 0, "Line 1 of kqconfig"},
      {"SPINTRIES 600", 0, KQC_SPINTRIES, 0, nullptr},
      {"SCRSIZE 100", -1, KQC_SCRSIZE, 0, "SCRSIZE must be at least 512"},
      {"TXMEM 3", 0, KQC_TXMEM, 3 * 1024, nullptr},
      {"ISOMODE 3", 0, KQC_ISOMODE, 0, nullptr},
      {"EXACTNUMERIC 58", -1, KQC_EXACTNUMERIC, 0, "EXACTNUMERIC must be from 15 to 57"},
      {"KQSPOOL 1", -1, KQC_MFILES, 0, "Line 1 of kqconfig"},
      {"MFILES", -1, KQC_MFILES, 0, "Line 1 of kqconfig"},
      {"KQTEMP tmp", -1, KQC_KQTEMP, 0, "KQTEMP must be an absolute path"},
      {"KQTEMP /no/such/folder", -1, KQC_KQTEMP, 0, "kqconfig: No such file"},
      {"TSTIMEOUT 0", 0, KQC_TSTIMEOUT, 60, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    rec_ = velmora::config_defaults();
    std::string err;
    EXPECT_EQ(parse(std::string(c.line) + "\n", &err), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(rec_.w[c.word], c.stored);
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(err.rfind(c.first, 0), 0u) << err;
      EXPECT_NE(err.find(std::string("Line 1 of kqconfig is not accepted: ") + c.line), std::string::npos) << err;
    }
  }
  // The key-size bit of the flag word follows MAXKEYSIZE.
  ASSERT_EQ(parse("MAXKEYSIZE 320\n"), 0);
  EXPECT_NE(rec_.w[KQC_FLAGS] & KQC_FLAG_MAXKEYSIZE, 0u);
  ASSERT_EQ(parse("MAXKEYSIZE 255\n"), 0);
  EXPECT_EQ(rec_.w[KQC_FLAGS] & KQC_FLAG_MAXKEYSIZE, 0u);
  // Map names: 31 characters fit their 32 bytes, 32 do not.
  ASSERT_EQ(parse("NLSOSMAP " + std::string(31, 'm') + "\n"), 0);
  std::string err;
  EXPECT_EQ(parse("NLSOSMAP " + std::string(32, 'm') + "\n", &err), -1);
  EXPECT_EQ(err.rfind("The value of NLSOSMAP is too long", 0), 0u);
  // An empty KQTEMP stores an empty path; an existing folder is taken.
  ASSERT_EQ(parse("KQTEMP\n"), 0);
  EXPECT_EQ(reinterpret_cast<const char *>(&rec_.w[KQC_KQTEMP])[0], '\0');
  ASSERT_EQ(parse("KQTEMP " + home_.temp() + "\n"), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&rec_.w[KQC_KQTEMP])), home_.temp());
}

TEST_F(ConfigText, LinesReadTheFieldsOfEarlierLines) {
  ASSERT_EQ(parse("QDRBLKS 4\nQDRMODE 1\n"), 0);
  EXPECT_EQ(rec_.w[KQC_QDRBLKS], 0u);
  ASSERT_EQ(parse("QDRMODE 1\nQDRBLKS 4\n"), 0);
  EXPECT_EQ(rec_.w[KQC_QDRBLKS], 10u);
  ASSERT_EQ(parse("LOGSYCNT 3\nLOGSYINT 0\n"), 0);
  EXPECT_EQ(rec_.w[KQC_LOGSYINT], 120u);
  ASSERT_EQ(parse("LOGSYINT 2\n"), 0);
  EXPECT_EQ(rec_.w[KQC_LOGSYINT], 5u);
  rec_.w[KQC_SPINSLEEP] = 0;
  ASSERT_EQ(parse("SPINTRIES 10\n"), 0);
  EXPECT_EQ(rec_.w[KQC_SPINSLEEP], 5000u);
  // Comments and unknown names change nothing but the two preset fields.
  rec_ = velmora::config_defaults();
  rec_.w[KQC_NLSMODE] = 1;
  kqconfig_rec want = rec_;
  want.w[KQC_NLSMODE] = 0;
  want.w[KQC_64BIT_FILES] = 0xFFFFFFFFu;
  ASSERT_EQ(parse("# a comment\nNOSUCHNAME 5\nmfiles 3\n"), 0);
  EXPECT_EQ(std::memcmp(&rec_, &want, sizeof want), 0);
  // The end-of-file check names the MAXRLOCK line.
  std::string err;
  EXPECT_EQ(parse("# x\nRLTABSZ 10\nMAXRLOCK 10\n", &err), -1);
  EXPECT_EQ(err, "MAXRLOCK must be less than RLTABSZ\nLine 3 of kqconfig is not accepted: MAXRLOCK 10\n");
}

TEST_F(ConfigText, TheStoreIsRegeneratedOnlyFromARecordTheEngineReads) {
  ASSERT_EQ(read_config(&rec_, ".kqconfig"), 0);
  // The euro characters must differ from SQLNULL: both clashes reported.
  std::ofstream("kqconfig") << "CONVERT_EURO 1\nSQLNULL 128\nSYSTEM_EURO 128\nTERM_EURO 128\n";
  CaptureStderr();
  ASSERT_EQ(config_load_text(&rec_), 0);
  GetCapturedStderr();
  CaptureStdout();
  EXPECT_EQ(config_save(&rec_, nullptr, 1), -1);
  EXPECT_EQ(GetCapturedStdout(), "SQLNULL must differ from SYSTEM_EURO\nSQLNULL must differ from TERM_EURO\n");

  // MFILES 1 passes the text's rule but not the store's range: not saved.
  const std::string before = [] {
    std::ifstream in(".kqconfig");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  ASSERT_EQ(read_config(&rec_, ".kqconfig"), 0);
  std::ofstream("kqconfig") << "MFILES 1\n";
  CaptureStderr();
  ASSERT_EQ(config_load_text(&rec_), 0);
  CaptureStdout();
  EXPECT_EQ(config_save(&rec_, nullptr, 1), -1);
  GetCapturedStdout();
  const std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("Unable to write the configuration store"), std::string::npos) << err;
  EXPECT_NE(err.find("The configuration was not regenerated"), std::string::npos) << err;
  std::ifstream in(".kqconfig");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before);

  // A good edit is saved, read back as given, and a change of the
  // segment's shape is reported with the new size.
  ASSERT_EQ(read_config(&rec_, ".kqconfig"), 0);
  std::ofstream("kqconfig") << "MFILES 60\nQDRMODE 1\nQDRBLKS 12\nWIDE0 3dc\n";
  ASSERT_EQ(config_load_text(&rec_), 0);
  CaptureStdout();
  ASSERT_EQ(config_save(&rec_, nullptr, 1), 0);
  const std::string out = GetCapturedStdout();
  EXPECT_EQ(out.rfind("The shape of the main shared segment has changed\n", 0), 0u) << out;
  EXPECT_NE(out.find("The main shared segment will take " + std::to_string(DBshm_calcsize(rec_)) + " bytes"),
            std::string::npos);
  kqconfig_rec back{};
  ASSERT_EQ(read_config(&back, ".kqconfig"), 0);
  EXPECT_EQ(back.w[KQC_MFILES], 60u);
  EXPECT_EQ(back.w[KQC_QDRBLKS], 12u);
  EXPECT_EQ(back.w[KQC_WIDE0], 0x3DC00000u);
  EXPECT_EQ(back.w[KQC_64BIT_FILES], 0u); // no line: the store's default
}

} // namespace
