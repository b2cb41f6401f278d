// The configuration record: reading ".kqconfig", its refusals, the size of
// the main segment and its lay-out.
#include "temp_dir.h"

#include "velmora/config_store.h"
#include "velmora/kqconfig.h"
#include "velmora/mainseg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using velmora::test::TempDir;

namespace {

// Uses EXPECT rather than ASSERT because a function returning a value cannot use ASSERT. A refusal
// therefore fails the test but still hands back the record, which starts zeroed. A second call
// with the same directory must replace the earlier text.
kqconfig_rec read_ok(TempDir &dir, const std::string &text) {
  auto path = dir.write(".kqconfig", text);
  kqconfig_rec rec{};
  EXPECT_EQ(read_config(&rec, path.c_str()), 0) << text;
  return rec;
}

// Strings sit inside the word array, so the index counts 4-byte words, not bytes, and reading runs
// on to the terminating zero.
std::string str_at(const kqconfig_rec &rec, int word) {
  return reinterpret_cast<const char *>(&rec.w[word]);
}

} // namespace

TEST(Config, ShippedDefaultFileIsTheGeneratedTextAndReadsAsDefaults) {
  std::string shipped = TempDir::read(std::string(VELMORA_SOURCE_DIR) + "/platform/kqconfig.default");
  // The comparison is byte for byte, so a changed default or a reworded comment in the generator
  // needs the shipped file changed with it.
  EXPECT_EQ(shipped, velmora::config_store_text(velmora::config_defaults()));
  TempDir dir;
  kqconfig_rec rec = read_ok(dir, shipped);
  kqconfig_rec defaults = velmora::config_defaults();
  // Compares the whole record, so words with no check of their own below, and the bytes behind
  // each string's end, must match too.
  EXPECT_EQ(std::memcmp(&rec, &defaults, sizeof rec), 0);
  EXPECT_EQ(rec.w[KQC_MAXKEYSIZE], 255u);
  EXPECT_EQ(rec.w[KQC_TXMEM], 4096u * 1024);
  EXPECT_EQ(rec.w[KQC_FLAGS] & KQC_FLAG_MAXKEYSIZE, 0u);
  EXPECT_EQ(rec.w[KQC_SQLNULL], 0x80u);
  EXPECT_EQ(str_at(rec, 715), "/bin/sh");
}

TEST(Config, ValuesLandInTheirWords) {
  TempDir dir;
  // One store mixes the accepted forms: indented and lower-case names, a hexadecimal number, a
  // quoted string and an empty line.
  kqconfig_rec rec = read_ok(dir, "# comment\n"
                                  "  FSEMNUM 7   # trailing comment\n"
                                  "maxkeysize 256\n"
                                  "WIDE0 0x3dc00001\n"
                                  "KQTEMP /var/tmp/kq\n"
                                  "NLSDEFUSERLC \"EN-GB # x\"\n"
                                  "ALLOWMARKS 1\n"
                                  "QDRMODE 1\n"
                                  "TXMEM 100\n"
                                  "\n");
  EXPECT_EQ(rec.w[KQC_FSEMNUM], 7u);
  EXPECT_EQ(rec.w[KQC_MAXKEYSIZE], 256u);
  EXPECT_EQ(rec.w[KQC_WIDE0], 0x3dc00001u);
  EXPECT_EQ(rec.w[KQC_QDRMODE], 1u);
  EXPECT_EQ(rec.w[KQC_TXMEM], 100u * 1024); // given in KB, kept in bytes
  EXPECT_EQ(str_at(rec, KQC_KQTEMP), "/var/tmp/kq");
  // Inside quotes the # belongs to the value; outside them, as after FSEMNUM 7, it starts a
  // comment.
  EXPECT_EQ(str_at(rec, 663), "EN-GB # x");
  // Equality on the whole word also proves that no other flag was raised, QDRMODE included. A key
  // size of 256 raises its flag, while the default 255 leaves it clear.
  EXPECT_EQ(rec.w[KQC_FLAGS], KQC_FLAG_MAXKEYSIZE | KQC_FLAG_ALLOWMARKS);
  EXPECT_EQ(rec.w[KQC_GSEMNUM], 97u); // left out: default
  EXPECT_EQ(rec.w[KQC_QDRBLKS], 10u); // left out under QDRMODE: the least buffer
}

// MAXRLOCK left out takes one less than a smaller RLTABSZ; given, it must
// be less.
TEST(Config, MaxrlockLeftOutStaysBelowRltabsz) {
  TempDir dir;
  // The usual 74 would not be below 11, so 11 - 1 = 10 is taken. With 100 below, 74 fits and
  // stays.
  kqconfig_rec rec = read_ok(dir, "RLTABSZ 11\n");
  EXPECT_EQ(rec.w[KQC_MAXRLOCK], 10u);
  rec = read_ok(dir, "RLTABSZ 100\n");
  EXPECT_EQ(rec.w[KQC_MAXRLOCK], 74u);
}

TEST(Config, BadInputIsRefusedNamingTheLine) {
  struct Case {
    const char *text;
    // The cases show 2 for malformed lines, 3 for an unknown name, 4 for a bad number, 5 for a
    // value out of range or at odds with another, and 6 for a repeated name.
    int rc;
    // Searched for as a part of the output, so a case may give just the start of the message.
    // Blank lines count towards the line number, as the GSEMNUM case shows.
    const char *says;
  } cases[] = {
      {"MFILES 50\nNOSUCHTHING 3\n", 3, "line 2: unknown tunable NOSUCHTHING"},
      {"FSEMNUM 0\n", 5, "line 1: FSEMNUM 0 must be from 1 to 256"},
      {"\n\nGSEMNUM 99999\n", 5, "line 3: GSEMNUM"},
      {"MFILES\n", 2, "line 1: no value given for MFILES"},
      {"MFILES = 5\n", 2, "line 1: unexpected text after the value of MFILES"},
      {"= 5\n", 2, "line 1: expected \"NAME value\""},
      {"MFILES 50 60\n", 2, "line 1: unexpected text"},
      {"MFILES -5\n", 4, "line 1: MFILES needs a number"},
      {"MFILES 99999999999999999999\n", 4, "line 1"},
      {"MAXKEYSIZE 100\n", 5, "line 1: MAXKEYSIZE 100 must be 255 or a multiple of 64"},
      {"MAXKEYSIZE 2112\n", 5, "line 1: MAXKEYSIZE"},
      {"MFILES 50\nMFILES 60\n", 6, "line 2: MFILES is given more than once"},
      {"KQTEMP \"unterminated\n", 2, "line 1: unterminated"},
      {"SCRMIN 9\nSCRMAX 8\n", 5, "line 2: SCRMAX must not be less than SCRMIN"},
      {"RLTABSZ 20\nMAXRLOCK 20\n", 5, "line 2: MAXRLOCK must be less than RLTABSZ"},
      {"MAXKEYSIZE 128\n", 5, "line 1: MAXKEYSIZE 128 must be 255 or a multiple of 64 from 256"},
      {"BLKMAX 1000\n", 5, "line 1: BLKMAX 1000 must be a multiple of 512"},
  };
  for (const auto &c : cases) {
    TempDir dir;
    auto path = dir.write(".kqconfig", c.text);
    kqconfig_rec rec{};
    // A marker in one word shows whether a refused store wrote to the caller's record, even when
    // an earlier line of it was valid.
    rec.w[3] = 12345;
    // Only one capture of standard error can be active at a time, so each must be collected before
    // the next begins.
    testing::internal::CaptureStderr();
    int rc = read_config(&rec, path.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, c.rc) << c.text;
    EXPECT_NE(err.find(c.says), std::string::npos) << c.text << " printed: " << err;
    EXPECT_EQ(rec.w[3], 12345u) << "a refused store leaves the record alone";
  }
  std::string too_long = "KQTEMP " + std::string(128, 'x') + "\n";
  TempDir dir;
  auto path = dir.write(".kqconfig", too_long);
  kqconfig_rec rec{};
  testing::internal::CaptureStderr();
  // An overlong string shares result 6 with a repeated name; only the message tells them apart.
  EXPECT_EQ(read_config(&rec, path.c_str()), 6);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("longer than 112"), std::string::npos);
}

TEST(Config, MissingStoreIsResultOne) {
  TempDir dir;
  kqconfig_rec rec{};
  testing::internal::CaptureStderr();
  EXPECT_EQ(read_config(&rec, (dir.str() + "/none/.kqconfig").c_str()), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("none/.kqconfig"), std::string::npos);
}

// ---- Size and lay-out -----------------------------------------------------

namespace {

// A private buffer standing in for the shared segment. The base pointer refers to the vector's
// storage, so the vector must not be resized nor the object copied while it is in use.
struct Segment {
  std::vector<uint64_t> buf;
  unsigned char *base;
  uint32_t size;
  explicit Segment(const kqconfig_rec &rec) {
    size = DBshm_calcsize(rec);
    // The non-zero fill makes later checks for zero meaningful: a zero must have been written by
    // the layout. Eight-byte elements give alignment, and the extra one covers a size that is not
    // a multiple of 8.
    buf.assign(size / 8 + 1, 0xA5A5A5A5A5A5A5A5ull);
    base = reinterpret_cast<unsigned char *>(buf.data());
  }
  // Words by their byte offset, as the layout's description gives them.
  uint32_t word(uint32_t off) const { return velmora::ms_table_word(base + off); }
  void set(uint32_t off, uint32_t v) { velmora::ms_set_table_word(base + off, v); }
  uint32_t hdr(int w) const { return word(w * 4); }
};

// Restates the size formula independently of DBshm_calcsize, in 64 bits so that large products
// cannot wrap. The constant 268728 is the semaphore table's offset 268584 plus nine fixed entries
// of 16 bytes.
uint64_t expected_size(const kqconfig_rec &r) {
  uint64_t F = r.w[20], G = r.w[21], P = r.w[22], FL = r.w[23], GL = r.w[24], RL = r.w[25];
  // A key size of 255 has its own entry size, 112; others add 56, so 256 gives 312.
  uint64_t E = r.w[793] == 255 ? 112 : r.w[793] + 56;
  uint64_t S = 268728 + 16 * (F + G + P) + 24 * F * FL + 52 * F * RL + 40 * G * GL + E * G * RL +
               52 * G * RL + 12 * G + 2 * P + uint64_t{r.w[40]} * r.w[41] + 4096ull * r.w[786];
  // The sum leaves out the padding of the individual list areas, which has to fit in the 1024
  // spare bytes.
  return ((S + 7) / 8) * 8 + 72ull * r.w[4] + 1024;
}

} // namespace

TEST(Layout, EntrySizeSizeAndTableOffsets) {
  struct Case {
    uint32_t keysize, entry;
    bool flag;
    uint32_t rl;
  } cases[] = {{255, 112, false, 75}, {256, 312, true, 75}, {2048, 2104, true, 3}, {320, 376, true, 1}};
  for (const auto &c : cases) {
    TempDir dir;
    // The three semaphore counts differ, so a table sized with the wrong one shows up in the
    // offsets.
    kqconfig_rec rec = read_ok(dir, "MAXKEYSIZE " + std::to_string(c.keysize) + "\nRLTABSZ " +
                                        std::to_string(c.rl) + "\nFSEMNUM 5\nGSEMNUM 7\nPSEMNUM 3\n");
    EXPECT_EQ((rec.w[KQC_FLAGS] & KQC_FLAG_MAXKEYSIZE) != 0, c.flag);
    EXPECT_EQ(DBshm_calcsize(rec), expected_size(rec));
    Segment seg(rec);
    DBshm_layout(seg.base, seg.size, &rec, "/srv/home", 0);
    EXPECT_EQ(seg.word(MS_RLOCK_ENTRY_SIZE), c.entry);
    EXPECT_EQ(seg.hdr(MSW_SEMSTATES), 268584u);
    const uint32_t F = 5, G = 7, P = 3, RL = c.rl, FL = rec.w[23], GL = rec.w[24];
    // Each table starts where the one before ends; list areas end on a multiple of 8.
    EXPECT_EQ(seg.hdr(MSW_FLOCKS), 268584u + 16 * (F + G + P + 9));
    EXPECT_EQ(seg.hdr(MSW_FLISTS), seg.hdr(MSW_FLOCKS) + 24 * F * FL);
    // With F = 5 and RL = 75 the nodes take 4500 bytes, padded to 4504.
    EXPECT_EQ(seg.hdr(MSW_FWAITERS) - seg.hdr(MSW_FLISTS), (12 * F * RL + 7) / 8 * 8);
    EXPECT_EQ(seg.hdr(MSW_GLOCKS), seg.hdr(MSW_FWAITERS) + 40 * F * RL);
    EXPECT_EQ(seg.hdr(MSW_RLOCKS), seg.hdr(MSW_GLOCKS) + 40 * G * GL);
    EXPECT_EQ(seg.hdr(MSW_PSECTIONS), seg.hdr(MSW_RLOCKS) + c.entry * G * RL);
    EXPECT_EQ(seg.hdr(MSW_GLISTS), seg.hdr(MSW_PSECTIONS) + 2 * P);
    // Each G list has one node more than RL, unlike the F lists, which have exactly RL.
    EXPECT_EQ(seg.hdr(MSW_GWAITERS) - seg.hdr(MSW_GLISTS), (12 * G * (RL + 1) + 7) / 8 * 8);
    EXPECT_EQ(seg.hdr(MSW_LOGBUF), seg.hdr(MSW_GWAITERS) + 40 * G * RL);
    EXPECT_EQ(seg.hdr(MSW_REPLBUF), seg.hdr(MSW_LOGBUF) + rec.w[40] * rec.w[41]);
    EXPECT_EQ(seg.hdr(MSW_DYNFILES) % 8, 0u);
    // Three two-byte sections take 6 bytes and can leave later tables off an 8-byte boundary.
    // DYNFILES is aligned again, so only a lower bound is checked here.
    EXPECT_GE(seg.hdr(MSW_DYNFILES), seg.hdr(MSW_REPLBUF) + 4096 * rec.w[786]);
    EXPECT_LE(seg.hdr(MSW_DYNFILES) + 72 * rec.w[4], seg.size);
    for (int w = MSW_RESERVED_FIRST; w < MSW_DYNFILES; ++w)
      EXPECT_EQ(seg.hdr(w), 0u);
    // Creation words.
    EXPECT_EQ(std::string(velmora::ms_home(seg.base)), "/srv/home/");
    EXPECT_EQ(std::memcmp(velmora::ms_config(seg.base), &rec, sizeof rec), 0);
    EXPECT_EQ(seg.word(MS_TXCOUNT), 1u);
    EXPECT_EQ(seg.word(MS_TXCOUNT_M1_A), 0u);
    EXPECT_EQ(seg.word(MS_LOG_STATE), 1u);
    EXPECT_EQ(seg.word(MS_LOG_4160), 0xFFFFFFFFu);
    EXPECT_EQ(seg.word(MS_LOG_BUFSIZE), rec.w[40] * rec.w[41]);
    EXPECT_EQ(seg.word(MS_REPL_BUFSIZE), 4096 * rec.w[786]);
    // The word holds the low 32 bits of the buffer's address, not its offset in the segment.
    EXPECT_EQ(seg.word(MS_LOG_BUFFER),
              static_cast<uint32_t>(reinterpret_cast<uintptr_t>(seg.base) + seg.hdr(MSW_LOGBUF)));
    for (uint32_t off : {0u, 128u, 4200u, 4224u, 4264u, 4272u, 4276u, 4280u, 4288u, 4376u, 6264u, 137328u})
      EXPECT_EQ(seg.word(off), 0u) << off;
    // Each list area starts with its header node: magic 0x6C73, free chain from node 1.
    EXPECT_EQ(seg.word(seg.hdr(MSW_FLISTS)), 0x6C73u);
    // The header counts among the RL nodes, so RL = 1 leaves nothing to chain and the low 16 bits
    // are 0.
    EXPECT_EQ(seg.word(seg.hdr(MSW_FLISTS) + 4) & 0xFFFF, RL > 1 ? 1u : 0u);
  }
}

TEST(Layout, ServiceRelayoutKeepsSignaturesCountsAndDynamicFiles) {
  TempDir dir;
  kqconfig_rec rec = read_ok(dir, "FSEMNUM 3\nGSEMNUM 5\nRLTABSZ 9\n");
  Segment seg(rec);
  DBshm_layout(seg.base, seg.size, &rec, "/h", 0);
  // Taken before the second layout, so the later check reads the very place that was marked.
  const uint32_t dyn = seg.hdr(MSW_DYNFILES);
  // Distinct marks go into areas that must survive and areas that must be cleared, so a value
  // found later can be traced to its source.
  seg.set(MS_GROUP_SIGNATURES + 400, 0x1234);
  seg.set(200000, 0x5678);
  seg.set(MSW_PROCESS_COUNT * 4, 6);
  seg.set(MSW_LEADER_COUNT * 4, 2);
  seg.set(dyn, 0x9999);
  seg.set(MS_TXCOUNT, 41);
  seg.set(MS_SEMSTATES, 1);             // a held semaphore
  seg.set(seg.hdr(MSW_RLOCKS), 0x7777); // a record lock
  seg.set(seg.hdr(MSW_LOGBUF), 0x4242); // log data
  seg.set(MS_LOG_PID, 321);

  // The last argument 1 lays out a segment already in use; 0 above created it. Record and home are
  // unchanged, so the tables keep their offsets.
  DBshm_layout(seg.base, seg.size, &rec, "/h", 1);
  EXPECT_EQ(seg.word(MS_GROUP_SIGNATURES + 400), 0x1234u);
  EXPECT_EQ(seg.word(200000), 0x5678u);
  EXPECT_EQ(seg.hdr(MSW_PROCESS_COUNT), 6u);
  EXPECT_EQ(seg.hdr(MSW_LEADER_COUNT), 2u);
  EXPECT_EQ(seg.word(dyn), 0x9999u);
  EXPECT_EQ(seg.word(MS_LOG_PID), 321u);
  // Derived from the surviving transaction count: 41 - 1 = 40. A count restarted at 1 would give
  // 0.
  EXPECT_EQ(seg.word(MS_TXCOUNT_M1_B), 40u);
  // From here on the marks must be gone: held semaphores, record locks and log data do not outlive
  // the new layout, although the log's process id does.
  EXPECT_EQ(seg.word(MS_SEMSTATES), 0u);
  EXPECT_EQ(seg.word(seg.hdr(MSW_RLOCKS)), 0u);
  EXPECT_EQ(seg.word(seg.hdr(MSW_LOGBUF)), 0u);
}
