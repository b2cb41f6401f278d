// T.DUMP and T.LOAD through disk-emulated tapes, driven as the statement
// driver drives them (set-up, one DumpRecord per selected record, the
// ending; the load's run and ending): records come back byte-equal in both
// stream formats, with and without labels and across a reel change; the
// blocks on disk are checked byte for byte; the load's refusals, questions
// and counts.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "velmora/kqstr_text.h"
#include "../platform/engine_child.h"
#include "../runtime/engine_account.h"
#include "disk_tape_unit.h"
#include "fatal_of.h"
#include "velmora/dbread.h"
#include "velmora/errlayer.h"
#include "velmora/layer_hooks.h"
#include "velmora/le_coding.h"
#include "velmora/query_parser.h"
#include "velmora/query_tape.h"
#include "velmora/select.h"
#include "velmora/tape.h"
#include "velmora/terminal_input.h"

using namespace velmora::test;
using rt_engine::str;

namespace {

constexpr size_t kHead = MT_HEADER_SIZE;
const std::string kDataHead = "    " + std::string(8, '\xF6');

// The records of CUST: short and long bodies, marks inside, one id of
// 200 bytes (the longest a load keeps).
std::map<std::string, std::string> customers() {
  std::map<std::string, std::string> recs;
  recs["1"] = "Ann\xFE"
              "12 High St\xFD"
              "Flat 2\xFE"
              "100";
  recs["2"] = "Bob\xFE\xFE"
              "7";
  recs["LONG"] = std::string(1500, 'x') + "\xFE" + std::string(700, 'y');
  recs["EMPTY"] = "";
  recs["ENDS.IN.MARK"] = "last\xFE";
  recs[std::string(200, 'K')] = "wide id";
  return recs;
}

// Writes a disk-emulated tape of the given block bodies.
std::string tape_of(const std::vector<std::string> &blocks, uint32_t size) {
  std::string out;
  for (std::string b : blocks) {
    b.resize(size, '\0');
    out += kDataHead + b;
  }
  return out;
}

// The statement as the driver hands it to the tape routines.
struct Statement {
  queryblock *q;
  fdesc fd{};
  tableref table{};
  std::string name;
  Statement(int kind, int label_type, const std::string &file, int unit = 0) : name(file) {
    q = NewQueryBlock(nullptr);
    Curstmt = Curqblock = q;
    q->header->kind = static_cast<int16_t>(kind);
    q->header->label_type = static_cast<int16_t>(label_type);
    EXPECT_EQ(DBopenfile(&fd, 0, "", static_cast<int>(file.size()), file.c_str()), 0) << file;
    table.name = str(name);
    table.fd = &fd;
    q->tables = &table;
    auto &p = velmora::query::parser();
    p.TapeUnit = static_cast<int16_t>(unit);
    p.BlockSizeGiven = 0;
    p.TapeBlockSize = TAPE_DEFAULT_BLOCK;
    p.TapeOverwrite = 0;
    velmora::query::lexer().LexPickSyntax = 0;
  }
  ~Statement() {
    TapeRestore();
    q->tables = nullptr;
    FreeStmtContext(q);
    Curstmt = Curqblock = nullptr;
    DBclose(&fd);
  }
};

std::string text_of(STR s) {
  return std::string(reinterpret_cast<const char *>(s.data), s.length > 0 ? s.length : 0);
}

std::string read_record(const std::string &file, const std::string &id, int *status) {
  fdesc fd{};
  EXPECT_EQ(DBopenfile(&fd, 0, "", static_cast<int>(file.size()), file.c_str()), 0);
  STR r = DBread(&fd, str(id), status);
  std::string out = text_of(r);
  KQfree(r.data);
  DBclose(&fd);
  return out;
}

// T.DUMP of the given records of CUST to unit 0.
void dump(const std::map<std::string, std::string> &recs, int label_type, bool pick = false) {
  Statement s(STMT_TDUMP, label_type, "CUST");
  velmora::query::lexer().LexPickSyntax = pick ? 1 : 0;
  s.q->header->heading = velmora::strtext::owned(std::string_view("NIGHTLY"));
  ASSERT_EQ(TapeSetup(s.q), 0);
  for (const auto &[id, body] : recs) {
    int st = 0;
    STR r = DBread(&s.fd, str(id), &st);
    ASSERT_EQ(st, 0) << id;
    DumpRecord(s.q, str(id), r);
    KQfree(r.data);
  }
  TapeDumpEnd(s.q);
}

// T.LOAD from unit 0 into file; the number of records loaded. limit is
// the row limit FIRST or SAMPLE give the block, period its sample period.
int load(const std::string &file, int label_type, bool pick = false, int32_t limit = 0, int32_t period = 0) {
  Statement s(STMT_TLOAD, label_type, file);
  velmora::query::lexer().LexPickSyntax = pick ? 1 : 0;
  s.q->row_limit = limit;
  s.q->sample_interval = period;
  TapeSetup(s.q);
  TapeLoadRun(s.q);
  TapeLoadEnd(s.q);
  return StmtRecordCount;
}

void expect_loaded(const std::map<std::string, std::string> &recs, const std::string &file) {
  for (const auto &[id, body] : recs) {
    int st = 0;
    EXPECT_EQ(read_record(file, id, &st), body) << id.substr(0, 20);
    EXPECT_EQ(st, 0) << id.substr(0, 20);
  }
}

void empty_file(const std::string &file) {
  fdesc fd{};
  ASSERT_EQ(DBopenfile(&fd, 0, "", static_cast<int>(file.size()), file.c_str()), 0);
  for (const auto &[id, body] : customers()) {
    DBdelete(&fd, str(id), 0);
  }
  DBclose(&fd);
}

// A session with an account holding CUST (filled) and COPY (empty), the
// messages printed into a file.
template <class F> void in_account(F body) {
  const int rc = run_in_child([&]() -> int {
    AttachedEngine eng;
    if (!eng.ok()) return 2;
    std::filesystem::copy(std::string(VELMORA_SOURCE_DIR) + "/platform/SYS.MESSAGE",
                          eng.home().home() + "/SYS.MESSAGE", std::filesystem::copy_options::recursive);
    Warnmode = 1; // warnings only record their number
    TempDir acct;
    rt_engine::make_account(acct, {"CUST", "COPY"});
    fdesc fd{};
    EXPECT_EQ(DBopenfile(&fd, 0, "", 4, "CUST"), 0);
    for (const auto &[id, body] : customers()) {
      int st = 0;
      EXPECT_EQ(DBwrite(&fd, str(id), str(body), 0, &st), 0);
    }
    DBclose(&fd);
    body(acct);
    transclear();
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(rc, 0) << "the test body failed in its process (see above)";
}

void stack(const std::string &line) {
  const std::string l = line + "\n";
  DATAadd(static_cast<int>(l.size()), reinterpret_cast<const unsigned char *>(l.data()));
}

} // namespace

TEST(TapeDump, RoundTripsEveryRecordInBothFormatsWithAndWithoutLabels) {
  in_account([](const TempDir &acct) {
    struct Case {
      const char *what;
      int label_type;
      bool pick;
      uint32_t block;
    } cases[] = {
        {"counted blocks", 0, false, 512},
        {"counted blocks, LBL.PRM", 4, false, 1024},
        {"marked stream, Pick syntax", 0, true, 512},
        {"marked stream, short label", 1, false, 512},
        {"marked stream, no trailing mark", 2, false, 128},
        {"marked stream, long label", 3, false, 256},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      DiskUnit unit(acct.str() + "/tape", 0, c.block);
      dump(customers(), c.label_type, c.pick);
      EXPECT_EQ(StmtRecordCount, static_cast<int>(customers().size()));
      const std::vector<std::string> recs = unit.records();
      ASSERT_FALSE(recs.empty());
      const bool labelled = c.label_type >= 1 && c.label_type <= 3;
      EXPECT_EQ(recs[0].substr(kHead, 2) == "\xFF"
                                               "L",
                labelled);
      // The tape ends in a tape mark.
      EXPECT_EQ(recs.back().substr(0, 4), "EOF\xFF");
      // The unit has its own block size again and reel 1.
      EXPECT_EQ(MTfile[0].block_size, c.block);
      EXPECT_EQ(MTfile[0].volume, 1);
      MTrewind(0);
      EXPECT_EQ(load("COPY", c.label_type, c.pick), static_cast<int>(customers().size()));
      expect_loaded(customers(), "COPY");
      empty_file("COPY");
    }
  });
}

TEST(TapeDump, GoldenBytesOfBothFormats) {
  in_account([](const TempDir &acct) {
    const std::string body(1000, 'd');
    {
      // Counted blocks of 512: a 3-byte id and 1,000 bytes of data make a
      // continued piece of 506 bytes filling one block and a last piece of
      // 498 bytes in the next.
      DiskUnit unit(acct.str() + "/tape", 0, 512);
      Statement s(STMT_TDUMP, 0, "CUST");
      TapeSetup(s.q);
      DumpRecord(s.q, str("ABC"), str(body));
      TapeDumpEnd(s.q);
      const std::vector<std::string> recs = unit.records();
      ASSERT_EQ(recs.size(), 4u); // two blocks and the double tape mark
      const std::string b1 = recs[0].substr(kHead), b2 = recs[1].substr(kHead);
      EXPECT_EQ(b1.substr(0, 6), std::string("\x00\x00\x00\x01\x01\xFA", 6));
      EXPECT_EQ(b1.substr(6, 4), "ABC\xFE");
      EXPECT_EQ(b1.substr(10), std::string(502, 'd'));
      EXPECT_EQ(b2.substr(0, 6), std::string("\x00\x01\x00\x00\x01\xF2", 6));
      EXPECT_EQ(b2.substr(6, 498), std::string(498, 'd'));
      EXPECT_EQ(b2.substr(504), std::string(8, '\0'));
    }
    {
      // Label type 2 ends a record with the text mark alone; the end mark
      // follows and the block is filled with text marks. The label comes
      // first, with reel 01 and the block size.
      DiskUnit unit(acct.str() + "/tape", 0, 128);
      Statement s(STMT_TDUMP, 1, "CUST");
      s.q->header->heading = velmora::strtext::owned(std::string_view("MONDAY"));
      s.q->header->label_type = 2;
      TapeSetup(s.q);
      DumpRecord(s.q, str("K1"), str("a\xFE"
                                     "b"));
      TapeDumpEnd(s.q);
      const std::vector<std::string> recs = unit.records();
      ASSERT_EQ(recs.size(), 4u);
      const std::string label = recs[0].substr(kHead);
      EXPECT_EQ(label.substr(0, 3), "\xFF"
                                    "L ");
      EXPECT_EQ(label.substr(3, 4), "0080"); // the block size in hexadecimal
      EXPECT_NE(label.find("CUST MONDAY"), std::string::npos);
      EXPECT_EQ(label.substr(77, 3), "\xFE"
                                     "01");
      const std::string data = recs[1].substr(kHead);
      const std::string expected = "K1\xFE"
                                   "a\xFE"
                                   "b\xFB\xFF"
                                   "X";
      EXPECT_EQ(data.substr(0, expected.size()), expected);
      EXPECT_EQ(data.substr(expected.size()), std::string(128 - expected.size(), '\xFB'));
    }
  });
}

TEST(TapeLoad, MarkedStreamAcrossBlockBoundaries) {
  in_account([](const TempDir &acct) {
    // A record whose closing field mark is the last byte of a block and
    // whose text mark starts the next loads whole, without that mark.
    const std::string rec = "A\xFE" + std::string(13, 'b') + "\xFE";
    ASSERT_EQ(rec.size(), 16u);
    DiskUnit unit(acct.str() + "/tape", 0, 16,
                  tape_of({rec, "\xFB"
                                "B\xFE"
                                "c\xFE\xFB\xFF"
                                "X"},
                          16));
    EXPECT_EQ(load("COPY", 1), 2);
    int st = 0;
    EXPECT_EQ(read_record("COPY", "A", &st), std::string(13, 'b'));
    EXPECT_EQ(read_record("COPY", "B", &st), "c");

    // With label type 2 a field mark before the text mark is data.
    empty_file("COPY");
    DiskUnit two(acct.str() + "/tape2", 0, 16,
                 tape_of({"L2\xFE"
                          "v\xFE\xFB\xFF"
                          "X"},
                         16));
    EXPECT_EQ(load("COPY", 2), 1);
    EXPECT_EQ(read_record("COPY", "L2", &st), "v\xFE");
  });
}

// The sentence's record limit (FIRST n, SAMPLE n) ends the load after n
// records; a sample period loads every n-th record; both apply to records
// in tape order, in either stream format.
TEST(TapeLoad, RecordLimitAndSamplePeriodChooseTheRecordsLoaded) {
  in_account([](const TempDir &acct) {
    // Tape order is the order of customers(): 1, 2, EMPTY, ENDS.IN.MARK,
    // the wide id, LONG.
    const std::string wide(200, 'K');
    struct Case {
      const char *what;
      int32_t limit, period;
      std::vector<std::string> loaded;
    } cases[] = {
        {"FIRST 2", 2, 0, {"1", "2"}},
        {"every second record", 0, 2, {"2", "ENDS.IN.MARK", "LONG"}},
        {"every second record, FIRST 2", 2, 2, {"2", "ENDS.IN.MARK"}},
        {"a limit beyond the tape", 50, 0, {"1", "2", "EMPTY", "ENDS.IN.MARK", wide, "LONG"}},
    };
    for (const bool pick : {false, true}) {
      DiskUnit unit(acct.str() + (pick ? "/marked" : "/counted"), 0, 512);
      dump(customers(), 0, pick);
      for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.what) + (pick ? ", marked stream" : ", counted blocks"));
        MTrewind(0);
        EXPECT_EQ(load("COPY", 0, pick, c.limit, c.period), static_cast<int>(c.loaded.size()));
        for (const auto &[id, body] : customers()) {
          const bool wanted = std::find(c.loaded.begin(), c.loaded.end(), id) != c.loaded.end();
          int st = 0;
          const std::string got = read_record("COPY", id, &st);
          EXPECT_EQ(st == 0, wanted) << id.substr(0, 20);
          if (wanted) {
            EXPECT_EQ(got, body) << id.substr(0, 20);
          }
        }
        empty_file("COPY");
      }
    }
  });
}

TEST(TapeLoad, RefusalsQuestionsAndCounts) {
  in_account([](const TempDir &acct) {
    const std::string out = acct.str() + "/messages";
    struct Case {
      const char *what;
      int label_type;
      std::vector<std::string> blocks;
      std::vector<std::string> answers; // stacked before the load
      int fatal;                        // 0: the load ends normally
      int loaded;
      std::string printed; // a text the messages hold
    } cases[] = {
        {"a counted block with continuation flag 2",
         0,
         {std::string("\x00\x01\x00\x02\x00\x03"
                      "A\xFE"
                      "b",
                      9)},
         {},
         KQMSG_TAPE_BAD_COUNTED_BLOCK,
         0,
         ""},
        {"a counted piece longer than the block",
         0,
         {std::string("\x00\x01\x00\x00\x40\x00", 6)},
         {},
         KQMSG_TAPE_BAD_COUNTED_BLOCK,
         0,
         ""},
        {"a marked stream of only the end mark", 1, {"\xFF"
                                                     "X"},
         {}, 0, 0, "No record separator"},
        {"an empty stream of counted blocks", 0, {}, {}, 0, 0, "0 record(s) loaded"},
        {"a failed write answered q",
         1,
         {"\xFE"
          "x\xFE\xFB"
          "G\xFE"
          "y\xFE\xFB\xFF"
          "X"},
         {"q"},
         KQMSG_ABANDON,
         0,
         "cannot be written"},
        {"a failed write answered i",
         1,
         {"\xFE"
          "x\xFE\xFB"
          "G\xFE"
          "y\xFE\xFB\xFF"
          "X"},
         {"i"},
         0,
         1,
         "1 record(s) loaded"},
        {"reel 02 when reel 1 is expected, answered y",
         1,
         {"\xFFL2ND\xFD"
          "00:00:00 01 JAN 2027\xFE"
          "02\xFE"
          "00256\xFE\xFF",
          "tail of a cut record\xFE\xFB"
          "W\xFE"
          "whole\xFE\xFB\xFF"
          "X"},
         {"y"},
         0,
         1,
         "Reel 1 was expected, but reel 2 is mounted."},
        {"reel 02 when reel 1 is expected, answered n",
         1,
         {"\xFFL2ND\xFD"
          "00:00:00 01 JAN 2027\xFE"
          "02\xFE"
          "00256\xFE\xFF",
          "W\xFE"
          "v\xFE\xFB\xFF"
          "X"},
         {"n"},
         KQMSG_ABANDON,
         0,
         ""},
        {"an id longer than 200 bytes",
         0,
         {std::string("\x00\x02\x00\x00", 4) + std::string("\x00\xCB", 2) + std::string(201, 'I') + "\xFE" + "b" +
          std::string("\x00\x03", 2) + "J\xFE" + "c"},
         {},
         0,
         1,
         "1 record(s) loaded"},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      DATAclear();
      DiskUnit unit(acct.str() + "/tape", 0, 256, tape_of(c.blocks, 256));
      for (const std::string &a : c.answers)
        stack(a);
      int loaded = -1;
      std::string printed;
      {
        CaptureStdout capture(out);
        const int f = fatal_of([&] {
          Statement s(STMT_TLOAD, c.label_type, "COPY");
          TapeSetup(s.q);
          TapeLoadRun(s.q);
          TapeLoadEnd(s.q);
          loaded = StmtRecordCount;
        });
        capture.restore();
        printed = capture.text();
        EXPECT_EQ(f, c.fatal) << printed;
      }
      if (c.fatal == 0) {
        EXPECT_EQ(loaded, c.loaded) << printed;
      }
      EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
      empty_file("COPY");
      fdesc fd{};
      ASSERT_EQ(DBopenfile(&fd, 0, "", 4, "COPY"), 0);
      for (const char *id : {"G", "W", "J"}) {
        DBdelete(&fd, str(id), 0);
      }
      DBclose(&fd);
    }
    // The record with the long id was skipped and counted, not cut.
    EXPECT_EQ(TapeLoadSkipped(), 1);

    // Counted blocks that stop inside a record: the record before it is
    // loaded, the cut one reported.
    std::string whole = std::string("\x00\x01\x00\x00\x00\x03", 6) + "A\xFE"
                                                                         "a";
    std::string cut = std::string("\x00\x00\x00\x01\x00\x04", 6) + "CUT\xFE";
    DiskUnit unit(acct.str() + "/tape", 0, 256, tape_of({whole, cut}, 256));
    EXPECT_EQ(load("COPY", 0), 1);
    EXPECT_EQ(TapeLoadCut(), 1);
    EXPECT_EQ(last_msgno(), KQMSG_TAPE_RECORD_CUT);
  });
}

TEST(TapeDump, BlockSizeOptionAndTheUnitAfterwards) {
  in_account([](const TempDir &acct) {
    // BLK 10 is refused with 20116: the device's size is used; after the
    // dump the device has its own size and reel 1 again.
    DiskUnit unit(acct.str() + "/tape", 0, 256);
    {
      Statement s(STMT_TDUMP, 0, "CUST");
      auto &p = velmora::query::parser();
      p.BlockSizeGiven = 1;
      p.TapeBlockSize = 10;
      TapeSetup(s.q);
      EXPECT_EQ(last_msgno(), KQMSG_TAPE_BLOCK_SIZE_INVALID);
      EXPECT_EQ(MTfile[0].block_size, 256u);
    }
    {
      Statement s(STMT_TDUMP, 0, "CUST");
      auto &p = velmora::query::parser();
      p.BlockSizeGiven = 1;
      p.TapeBlockSize = 1024;
      TapeSetup(s.q);
      EXPECT_EQ(MTfile[0].block_size, 1024u);
      DumpRecord(s.q, str("A"), str("b"));
      MTfile[0].volume = 3;
      TapeDumpEnd(s.q);
    }
    EXPECT_EQ(MTfile[0].block_size, 256u);
    EXPECT_EQ(MTfile[0].volume, 1);
    EXPECT_EQ(MTfile[0].label_type, 0);
  });
}

namespace {
// The operator at a full reel: takes it out (keeping it as the first reel),
// mounts an empty one and answers from the DATA stack.
// The second reel is larger: the file-size limit that made the first one
// full goes back to what it was.
std::string g_reel_path;
rlimit g_full_size{};
STR operator_answer(int prompt, int maximum, int flags) {
  if (!g_reel_path.empty() && std::filesystem::exists(g_reel_path)) {
    std::filesystem::rename(g_reel_path, g_reel_path + ".1");
    std::ofstream(g_reel_path, std::ios::binary);
    setrlimit(RLIMIT_FSIZE, &g_full_size);
    g_reel_path.clear();
  }
  // The caller frees the line it is given; input's own is a scratch buffer.
  const STR line = velmora::input(prompt, maximum, flags);
  auto *copy = static_cast<unsigned char *>(KQmalloc(line.length > 0 ? line.length : 0));
  if (line.length > 0) std::memcpy(copy, line.data, line.length);
  return STR{line.length, copy};
}
} // namespace

TEST(TapeDump, ReelChangeAnsweredFromTheDataStack) {
  in_account([](const TempDir &acct) {
    // The first reel holds three blocks; the dump goes on on a second reel
    // (the unit's own next-volume dialogue, answered "C"), and the load
    // goes from the first reel's unit to the second's (answered "1"). The
    // record cut by the reel end comes back whole.
    const std::string path = acct.str() + "/tape";
    g_reel_path = path;
    velmora::hooks::Terminal t{};
    t.read_line = operator_answer;
    velmora::hooks::install(t);
    std::signal(SIGXFSZ, SIG_IGN);
    const uint32_t block = 512;
    {
      DiskUnit unit(path, 0, block);
      stack("C");
      rlimit &saved = g_full_size;
      getrlimit(RLIMIT_FSIZE, &saved);
      rlimit small = saved;
      small.rlim_cur = 3 * (kHead + block);
      std::string dumped;
      {
        CaptureStdout capture(acct.str() + "/dump.messages");
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        EXPECT_EQ(fatal_of([] { dump(customers(), 1); }), 0);
        setrlimit(RLIMIT_FSIZE, &saved);
        capture.restore();
        dumped = capture.text();
      }
      EXPECT_NE(dumped.find("6 record(s) dumped"), std::string::npos) << dumped;
      ASSERT_TRUE(std::filesystem::exists(path + ".1"));
      EXPECT_EQ(std::filesystem::file_size(path + ".1"), 3 * (kHead + block));
    }
    DiskUnit first(path + ".1", 0, block, "", true);
    DiskUnit second(path, 1, block, "", true);
    DATAclear();
    stack("1");
    int loaded = 0;
    std::string printed;
    {
      CaptureStdout capture(acct.str() + "/load.messages");
      loaded = load("COPY", 1);
      capture.restore();
      printed = capture.text();
      EXPECT_NE(printed.find("End of reel 1"), std::string::npos) << printed;
      EXPECT_NE(printed.find("Mount reel 2"), std::string::npos) << printed;
    }
    EXPECT_EQ(loaded, static_cast<int>(customers().size())) << printed;
    expect_loaded(customers(), "COPY");
  });
}

TEST(TapeDump, FailedWriteGoesOnOnTheUnitChosenAndSortedIdsAreDumpedAtTheEnd) {
  in_account([](const TempDir &acct) {
    // Unit 0's device cannot be opened for writing: the dump asks for a
    // unit ("1", from the DATA stack) and goes on there with reel 2. Unit 0
    // gets its own settings back.
    const std::string dir = acct.str() + "/not-a-tape";
    std::filesystem::create_directory(dir);
    DiskUnit broken(dir, 0, 128, "", true);
    DiskUnit other(acct.str() + "/tape", 1, 256);
    DATAclear();
    stack("1");
    const std::map<std::string, std::string> two{{"1", customers()["1"]}, {"2", customers()["2"]}};
    std::string printed;
    {
      CaptureStdout capture(acct.str() + "/messages");
      Statement s(STMT_TDUMP, 0, "CUST");
      // A sorted dump writes nothing during the run: its ids come from the
      // output list at the end.
      s.q->header->flags |= HDR_SORTED;
      sellist list{};
      SELinit(&list);
      SELmake(&list, 0);
      for (const auto &[id, body] : two)
        SELadd(&list, static_cast<int32_t>(id.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(id.data())));
      s.q->header->output_list = &list;
      EXPECT_EQ(fatal_of([&] {
                  TapeSetup(s.q);
                  TapeDumpEnd(s.q);
                }),
                0);
      s.q->header->output_list = nullptr;
      SELclose(&list);
      capture.restore();
      printed = capture.text();
    }
    EXPECT_NE(printed.find("Mount reel 2"), std::string::npos) << printed;
    EXPECT_NE(printed.find("2 record(s) dumped"), std::string::npos) << printed;
    EXPECT_EQ(MTfile[0].block_size, 128u);
    EXPECT_EQ(MTfile[1].block_size, 128u); // the stream's size went with it
    const std::vector<std::string> recs = other.records();
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs[0].substr(kHead, 4), std::string("\x00\x02\x00\x00", 4));

    // "Q" at the choice ends the dump with 50000.
    DATAclear();
    stack("Q");
    {
      CaptureStdout capture(acct.str() + "/messages");
      Statement s(STMT_TDUMP, 0, "CUST");
      EXPECT_EQ(fatal_of([&] {
                  TapeSetup(s.q);
                  DumpRecord(s.q, str("A"), str("b"));
                  TapeDumpEnd(s.q);
                }),
                KQMSG_ABANDON);
    }
  });
}
