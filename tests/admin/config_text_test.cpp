// Regenerating the configuration store from "kqconfig": each tunable's rule
// as a table of lines, the order-dependent rules, the checks of the save
// step, a record the store reader would refuse, the shipped text and store,
// every tunable through a regeneration, and kqregen outside a home.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "test_home.h"
#include "velmora/config_store.h"
#include "velmora/config_text.h"
#include "velmora/config_tunables.h"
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
      {"SELBUF 4", 0, KQC_SELBUF, 4 * 1024, nullptr},
      {"OPTMEM 64", 0, KQC_OPTMEM, 64 * 1024, nullptr},
      {"SELBUF 1025", -1, KQC_SELBUF, 0, "SELBUF must be at most 1024"},
      {"FSEMNUM 257", -1, KQC_FSEMNUM, 0, "FSEMNUM must be at most 256"},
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
  // QDRBLKS before QDRMODE is stored as 0, which replication switched on
  // raises to the least buffer at the end.
  ASSERT_EQ(parse("QDRBLKS 40\nQDRMODE 1\n"), 0);
  EXPECT_EQ(rec_.w[KQC_QDRBLKS], 10u);
  ASSERT_EQ(parse("QDRMODE 1\nQDRBLKS 40\n"), 0);
  EXPECT_EQ(rec_.w[KQC_QDRBLKS], 40u);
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

  // A record no text gives (a caller's MFILES 0) is refused by the store
  // reader's read-back: not saved.
  const std::string before = [] {
    std::ifstream in(".kqconfig");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  ASSERT_EQ(read_config(&rec_, ".kqconfig"), 0);
  std::ofstream("kqconfig") << "MFILES 1\n";
  CaptureStderr();
  ASSERT_EQ(config_load_text(&rec_), 0);
  rec_.w[KQC_MFILES] = 0;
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
  EXPECT_EQ(back.w[KQC_64BIT_FILES], 0xFFFFFFFFu); // no line: -1, which the store keeps
}

// The shipped files: the store ".kqconfig" and the text "kqconfig" a new
// home starts from, as the tunables' table writes the defaults.
std::string shipped(const char *name) {
  return velmora::test::TempDir::read(std::string(VELMORA_SOURCE_DIR) + "/platform/" + name);
}

std::string file_text(const char *name) {
  std::ifstream in(name);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Regenerates the store in the current folder from the text given, as
// kqregen does: the record the text gives, or the failure.
::testing::AssertionResult regenerate(const std::string &text, kqconfig_rec &given) {
  std::ofstream("kqconfig") << text;
  if (read_config(&given, ".kqconfig") != 0) return ::testing::AssertionFailure() << "the store is not read";
  CaptureStderr();
  CaptureStdout();
  const bool loaded = config_load_text(&given) == 0;
  const bool saved = loaded && config_save(&given, nullptr, 1) == 0;
  GetCapturedStdout();
  const std::string err = GetCapturedStderr();
  if (!saved) return ::testing::AssertionFailure() << "not regenerated: " << err;
  return ::testing::AssertionSuccess();
}

TEST_F(ConfigText, TheShippedTextRegeneratesTheShippedStore) {
  const kqconfig_rec defaults = velmora::config_defaults();
  EXPECT_EQ(shipped("kqconfig.default"), velmora::config_store_text(defaults));
  EXPECT_EQ(shipped("kqconfig"), velmora::config_text_file(defaults));
  std::ofstream(".kqconfig") << shipped("kqconfig.default");
  kqconfig_rec given{};
  ASSERT_TRUE(regenerate(shipped("kqconfig"), given));
  EXPECT_EQ(file_text(".kqconfig"), shipped("kqconfig.default"));
  EXPECT_EQ(std::memcmp(&given, &defaults, sizeof given), 0);
}

// Each tunable of the text set to another legal value: the regenerated
// store reads back into the very words the text gave, and the value took.
TEST_F(ConfigText, EachTunableRegeneratesWithAnotherLegalValue) {
  // The values of the tunables with rules of their own (and of texts).
  const std::map<std::string, std::string> own = {
      {"WIDE0", "0x3dc00001"}, {"KQTEMP", home_.temp()},   {"SCRMAX", "6"},         {"BLKMAX", "1024"},
      {"MAXRLOCK", "73"},      {"ISOMODE", "2"},           {"LOGSYCNT", "3"},        {"LOGSYINT", "7"},
      {"QDRBLKS", "12"},       {"64BIT_FILES", "1"},       {"TSTIMEOUT", "61"},      {"MAXKEYSIZE", "320"},
      {"SMISDATA", "1"},       {"EXACTNUMERIC", "20"},     {"MALLOCTRACING", "1"},   {"CENTURYPIVOT", "50"},
      {"SPINTRIES", "10"},     {"SPINSLEEP", "100"},       {"ALLOWMARKS", "1"},      {"KQTSORT", "1"},
      {"TIMEACCURACY", "1"},   {"TXWMFSYNCMODE", "3"},     {"FMT_TEXTMARK", "2"},    {"RX_MATCHFIELD", "1"},
      {"KQLOGSWITCH", "2"},    {"SUSP_IO_WAIT", "2"},      {"CSHDISPATCH", "/bin/bash -c"}};
  const kqconfig_rec defaults = velmora::config_defaults();
  const std::string text = shipped("kqconfig");
  int tried = 0;
  for (const velmora::ConfigTunable &t : velmora::config_tunables()) {
    if (t.id == 0 || t.unit == velmora::TunableUnit::None) continue;
    SCOPED_TRACE(t.name);
    std::string value;
    if (own.count(t.name) != 0)
      value = own.at(t.name);
    else if (t.unit == velmora::TunableUnit::Text)
      value = "MAP" + std::to_string(t.id);
    else if (t.rule == velmora::TextRule::Flag)
      value = t.def != 0 ? "0" : "1";
    else
      value = std::to_string(t.def + 1 <= t.greatest ? t.def + 1 : t.def - 1);
    // The tunable's line (or its comment, for an empty text) takes the value.
    const std::string name = t.name;
    std::string edited = text;
    size_t at = edited.find("\n" + name + " ");
    if (at == std::string::npos) at = edited.find("\n" + name + "\n");
    if (at == std::string::npos) at = edited.find("\n#" + name + "\n");
    ASSERT_NE(at, std::string::npos);
    const size_t end = edited.find('\n', at + 1);
    edited.replace(at + 1, end - at - 1, name + " " + value);
    // Two that take effect only beside another: QDRBLKS under QDRMODE, the
    // euro conversion with SQLNULL unlike the euro characters.
    const std::map<std::string, std::pair<std::string, std::string>> beside = {
        {"QDRBLKS", {"\nQDRMODE 0\n", "\nQDRMODE 1\n"}}, {"CONVERT_EURO", {"\nSQLNULL 128\n", "\nSQLNULL 127\n"}}};
    if (const auto b = beside.find(name); b != beside.end())
      edited.replace(edited.find(b->second.first), b->second.first.size(), b->second.second);
    std::ofstream(".kqconfig") << shipped("kqconfig.default");
    kqconfig_rec given{};
    ASSERT_TRUE(regenerate(edited, given)) << value;
    kqconfig_rec back{};
    ASSERT_EQ(read_config(&back, ".kqconfig"), 0);
    EXPECT_EQ(std::memcmp(&back, &given, sizeof back), 0) << value;
    EXPECT_NE(std::memcmp(&back, &defaults, sizeof back), 0) << value;
    ++tried;
  }
  EXPECT_EQ(tried, 102); // the 105 less the three refused names
}

// A line means the same in the text and in the store: memory sizes in
// kilobytes, kept in bytes; WIDE0 in hexadecimal; an empty KQTEMP by its
// name alone.
TEST_F(ConfigText, ALineMeansOneRecordWordInBothFiles) {
  for (const char *line : {"SELBUF 4", "OPTMEM 64", "TXMEM 100", "BLKMAX 131072", "WIDE0 0x3dc00001", "KQTEMP",
                           "64BIT_FILES -1", "SQLNULL -3"}) {
    SCOPED_TRACE(line);
    rec_ = velmora::config_defaults();
    ASSERT_EQ(parse(std::string(line) + "\n"), 0);
    std::ofstream(".kqconfig") << line << "\n";
    kqconfig_rec stored{};
    ASSERT_EQ(read_config(&stored, ".kqconfig"), 0);
    const velmora::ConfigTunable &t = *velmora::config_tunable(std::string(line).substr(0, std::string(line).find(' ')), false);
    EXPECT_EQ(std::memcmp(&stored.w[t.word], &rec_.w[t.word], t.unit == velmora::TunableUnit::Text ? t.arg : 4), 0);
  }
}

// kqregen given a folder outside a configured home (no registry names one)
// prints its messages' texts from the folder's catalogue.
TEST(Kqregen, OutsideAConfiguredHomeItPrintsTheMessagesTexts) {
  velmora::test::TempDir dir("kqregen");
  dir.write("msg.text", shipped("msg.text"));
  dir.write(".kqconfig", shipped("kqconfig.default"));
  auto run = [&](const std::string &text) {
    dir.write("kqconfig", text);
    const std::string command = "VELMORA_REGISTRY=" + dir.str() + "/no-registry " VELMORA_BUILD_DIR "/hosts/kqregen " +
                                dir.str() + " 2>&1";
    std::string out;
    if (FILE *p = popen(command.c_str(), "r")) {
      char buf[256];
      while (std::fgets(buf, sizeof buf, p) != nullptr)
        out += buf;
      pclose(p);
    }
    return out;
  };
  EXPECT_EQ(run("SELBUF 0\n"), "SELBUF must be at least 1\nLine 1 of kqconfig is not accepted: SELBUF 0\n"
                                "The configuration was not regenerated\n");
  const std::string good = run(shipped("kqconfig"));
  EXPECT_NE(good.find("The main shared segment will take"), std::string::npos) << good;
  EXPECT_EQ(velmora::test::TempDir::read(dir.str() + "/.kqconfig"), shipped("kqconfig.default"));
}

} // namespace
