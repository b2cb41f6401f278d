// TRANS and the T conversion over a file written through the file layer:
// translations of multivalued id lists, the code letters, value numbers,
// the caches and their flush, the file slots; the translation tree itself;
// T text extraction.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "engine_account.h"
#include "rt_helpers.h"
#include "velmora/conv.h"
#include "velmora/dbread.h"
#include "velmora/errlayer.h"
#include "velmora/trans.h"

using namespace velmora::test;
using namespace rt_test;
using namespace rt_engine;

namespace {

std::string conv_out(const std::string &value, const std::string &code, int32_t *status) {
  const std::string v = marks(value);
  return readable(text(oconv(str(v), str(code), status)));
}

} // namespace

TEST(Trans, TranslatesEachValueOfTheIdList) {
  in_engine([] {
    TempDir acct;
    make_account(acct, {"STATES"});
    write_records("STATES", {{"CA", "California^West]Pacific^1850"}, {"NY", "New York^East^1788"}});
    int32_t st = -1;
    // Without a value number every mark of the result becomes a blank: the
    // value mark between the ids and the translated field's own values
    // (lowered to subvalue marks).
    EXPECT_EQ(conv_out("CA]NY", "TSTATES;X;;1", &st), "California New York");
    EXPECT_EQ(st, 0);
    EXPECT_EQ(conv_out("CA]NY", "TSTATES;X;;2", &st), "West Pacific East");
    EXPECT_EQ(conv_out("CA]NY", "TSTATES;X2;;2", &st), "Pacific]");
    EXPECT_EQ(conv_out("CA", "TSTATES;C;;2[2]", &st), "Pacific");
    EXPECT_EQ(conv_out("CA", "T\"STATES\";X;;2,1", &st), "West");
    // Input uses the i field, output the o field.
    st = -1;
    EXPECT_EQ(readable(text(kq_iconv(str("CA"), str("TSTATES;X;3;1"), &st))), "1850");
    EXPECT_EQ(st, 0);

    // Code letters for a missing record.
    EXPECT_EQ(conv_out("ZZ", "TSTATES;C;;2", &st), "ZZ");
    EXPECT_EQ(conv_out("ZZ", "TSTATES;X;;2", &st), "");
    EXPECT_EQ(st, 0);
    EXPECT_EQ(conv_out("ZZ", "TSTATES;V;;2", &st), "ZZ");
    EXPECT_EQ(last_msgno(), 20035);
    EXPECT_EQ(readable(text(kq_iconv(str("ZZ"), str("TSTATES;V;;2"), &st))), "");
    conv_out("ZZ", "TSTATES;N;;2", &st);
    EXPECT_EQ(st, 2);

    // trans itself: field 0 tests existence, a negative field gives the
    // whole record lowered, the id list's marks are kept.
    int ts = -1;
    const std::string ids = marks("CA]ZZ");
    const char x = 'X';
    EXPECT_EQ(take(trans(&VOC, str("STATES"), str(ids), 0, 1, &x, &ts)), "CA]");
    EXPECT_EQ(take(trans(&VOC, str("STATES"), str("NY"), -1, 0, nullptr, &ts)), "New York]East]1788");
    EXPECT_EQ(take(trans(&VOC, str("STATES"), str(""), 1, 0, nullptr, &ts)), "");
    EXPECT_EQ(ts, 0);

    // A file that cannot be opened.
    EXPECT_EQ(take(trans(&VOC, str("NOFILE"), str("CA"), 1, 0, nullptr, &ts)), "");
    EXPECT_EQ(ts, 2);
    EXPECT_EQ(last_msgno(), 20142);

    // Invalid codes.
    for (const char *bad :
         {"TSTATES;Q;;2", "TSTATES;X;2", "TSTATES;X;;2;3;4", "TSTATES", "TSTATES;X;;2]", "T\"STATES;X;;2"}) {
      conv_out("CA", bad, &st);
      EXPECT_EQ(st, 2) << bad;
    }
  });
}

TEST(Trans, SecondTranslationComesFromTheCacheUntilAFlush) {
  in_engine([] {
    TempDir acct;
    make_account(acct, {"STATES"});
    write_records("STATES", {{"CA", "California"}, {"NY", "New York"}});
    trans_caching = 1;
    transflush();
    int32_t st = -1;
    EXPECT_EQ(conv_out("CA]NY", "TSTATES;X;;1", &st), "California New York");
    // Change the records behind the cache's back: the translations still
    // come from the cache.
    write_records("STATES", {{"CA", "Changed"}, {"NY", "Changed too"}});
    trans_flush_pending = 0;
    EXPECT_EQ(conv_out("CA]NY", "TSTATES;X;;1", &st), "California New York");
    // After a write has been flagged, the file is read again.
    trans_flush_pending = 1;
    EXPECT_EQ(conv_out("CA]NY", "TSTATES;X;;1", &st), "Changed Changed too");
    EXPECT_EQ(trans_flush_pending, 0);
    // Without caching every translation reads the file.
    trans_caching = 0;
    write_records("STATES", {{"CA", "Third"}});
    EXPECT_EQ(conv_out("CA", "TSTATES;X;;1", &st), "Third");
  });
}

TEST(Trans, CacheMovesToTheRingPastTheTreeLimit) {
  in_engine([] {
    TempDir acct;
    make_account(acct, {"BIG"});
    const std::string big(4000, 'v');
    write_records("BIG", {{"A", big}, {"B", big}, {"C", big}, {"D", big}, {"E", big}, {"F", "small"}});
    trans_caching = 1;
    transflush();
    const std::string ids = marks("A]B]C]D]E]F");
    int ts = 0;
    take(trans(&VOC, str("BIG"), str(ids), 1, 0, nullptr, &ts));
    write_records("BIG", {{"A", "a2"}, {"E", "e2"}, {"F", "f2"}});
    trans_flush_pending = 0; // as though another process had written them
    // A..D went into the tree (which then overflowed), E and F into the
    // ring: all still answer from the caches.
    const std::string again = take(trans(&VOC, str("BIG"), str(ids), 1, 0, nullptr, &ts));
    EXPECT_EQ(again, big + "]" + big + "]" + big + "]" + big + "]" + big + "]small");
    trans_caching = 0;
  });
}

TEST(Trans, ThirteenthFileClosesTheFirst) {
  in_engine([] {
    TempDir acct;
    std::vector<std::string> files;
    for (int k = 0; k < 13; ++k)
      files.push_back("F" + std::to_string(k));
    make_account(acct, files);
    for (const auto &f : files)
      write_records(f, {{"K", "from " + f}});
    trans_caching = 1;
    transflush();
    int ts = 0;
    for (const auto &f : files)
      EXPECT_EQ(take(trans(&VOC, str(f), str("K"), 1, 0, nullptr, &ts)), "from " + f);
    // F1 is still open with its cache; F0's slot was closed, so it is read
    // again.
    write_records("F0", {{"K", "new 0"}});
    write_records("F1", {{"K", "new 1"}});
    trans_flush_pending = 0; // as though another process had written them
    EXPECT_EQ(take(trans(&VOC, str("F1"), str("K"), 1, 0, nullptr, &ts)), "from F1");
    EXPECT_EQ(take(trans(&VOC, str("F0"), str("K"), 1, 0, nullptr, &ts)), "new 0");
    trans_caching = 0;
  });
}

TEST(Trans, TreeFindsEveryKeyAndFieldAndCountsBytes) {
  TRANSTREE tree{0, nullptr};
  int dup = -1;
  // Keys inserted out of order and with two fields each make the tree split
  // several times.
  for (int k = 0; k < 60; ++k) {
    const std::string key = "K" + std::to_string((k * 37) % 60);
    for (int f : {1, 2}) {
      const std::string value = key + "/" + std::to_string(f);
      EXPECT_EQ(trans_cache_add(str(key), str(value), f, &tree, &dup), 0);
      EXPECT_EQ(dup, 0);
    }
  }
  for (int k = 0; k < 60; ++k)
    for (int f : {1, 2}) {
      const std::string key = "K" + std::to_string(k);
      EXPECT_EQ(text(trans_cache_find(str(key), f, &tree)), key + "/" + std::to_string(f));
    }
  EXPECT_EQ(text(trans_cache_find(str("K7"), 3, &tree)), "");
  const int32_t bytes = tree.bytes;
  EXPECT_EQ(trans_cache_add(str("K7"), str("other"), 1, &tree, &dup), 0);
  EXPECT_EQ(dup, 1);
  EXPECT_EQ(tree.bytes, bytes);
  EXPECT_EQ(text(trans_cache_find(str("K7"), 1, &tree)), "K7/1");
  const std::string big(TRANS_TREE_LIMIT, 'x');
  EXPECT_EQ(trans_cache_add(str("BIG"), str(big), 1, &tree, &dup), -1);
  trans_cache_free(&tree);
  EXPECT_EQ(tree.root, nullptr);
  EXPECT_EQ(tree.bytes, 0);
}

TEST(Trans, TextExtraction) {
  int32_t st = -1;
  EXPECT_EQ(conv_out("abcdef", "T3", &st), "def");
  trans_extract_left = 1;
  EXPECT_EQ(conv_out("abcdef", "T3", &st), "abc");
  trans_extract_left = 0;
  EXPECT_EQ(conv_out("abcdef", "T2,3", &st), "bcd");
  EXPECT_EQ(conv_out("abcdef", "T0,2", &st), "ab");
  EXPECT_EQ(conv_out("abcdef", "T9,2", &st), "");
  EXPECT_EQ(conv_out("ab", "T5", &st), "ab");
  EXPECT_EQ(conv_out("", "T5", &st), "");
  EXPECT_EQ(st, 0);
  for (const char *bad : {"T", "Tx", "T2,", "T2,3x"}) {
    conv_out("abc", bad, &st);
    EXPECT_EQ(st, 2) << bad;
  }
}

TEST(Trans, SameNameThroughAnotherVocTakesASlotOfItsOwn) {
  in_engine([] {
    TempDir other;
    ASSERT_EQ(chdir(other.str().c_str()), 0);
    {
      RecordFileWriter voc(other.str() + "/VOC", HashedFileSpec{});
      voc.add("STATES", "F\xFESTATES\xFE"
                        "D_STATES");
      voc.write();
    }
    ASSERT_EQ(do_mkdb((other.str() + "/STATES").c_str(), 2, 3, 0, 2, 20, 50, 80, 1628, 0, "1", 0, 0644, 0),
              0);
    fdesc other_voc{};
    ASSERT_EQ(DBopenvoc(&other_voc), 1);
    {
      fdesc fd{};
      int st = 0;
      char *path = static_cast<char *>(KQmalloc(7));
      std::memcpy(path, "STATES", 7);
      ASSERT_EQ(DBopen(&fd, path, &st, 0), 1);
      const std::string r = "Other account";
      EXPECT_EQ(DBwrite(&fd, str("CA"), str(r), 0, &st), 0);
      DBclose(&fd);
    }

    TempDir acct;
    make_account(acct, {"STATES"});
    write_records("STATES", {{"CA", "California"}});
    int ts = 0;
    EXPECT_EQ(take(trans(&VOC, str("STATES"), str("CA"), 1, 0, nullptr, &ts)), "California");
    ASSERT_EQ(chdir(other.str().c_str()), 0);
    EXPECT_EQ(take(trans(&other_voc, str("STATES"), str("CA"), 1, 0, nullptr, &ts)), "Other account");
    EXPECT_EQ(take(trans(&VOC, str("STATES"), str("CA"), 1, 0, nullptr, &ts)), "California");
    DBclose(&other_voc);
  });
}
