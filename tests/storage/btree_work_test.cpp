// B-tree work structures: the in-memory tree's shape and duplicates, and
// the same sorted output from a structure scanned before and after it
// spilled into its temporary B-tree file.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "open_read_support.h"
#include "velmora/btwork.h"
#include "velmora/dynarray.h"
#include "velmora/kqconfig.h"
#include "velmora/le_coding.h"
#include "velmora/mainseg.h"
#include "velmora/sortcmp.h"

using velmora::test::in_engine;
using velmora::test::TempDir;

namespace {

unsigned char *owned(const std::string &s) {
  auto *p = static_cast<unsigned char *>(KQmalloc(s.size() + 1));
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = 0;
  return p;
}

int text_order(STR a, STR b, int) {
  return comp(a, b, 0);
}

int insert(BTroot *root, BTcompare cmp, const std::string &k, const std::string &v) {
  int dup = -1;
  EXPECT_EQ(InsRoot(cmp, static_cast<int>(k.size()), owned(k), root, 7, &dup, static_cast<int>(v.size()),
                    v.empty() ? nullptr : owned(v)),
            0);
  return dup;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs scan(BTroot *root) {
  Pairs out;
  BTscanstate *s = BTinitscan(root);
  while (s != nullptr) {
    STR k{0, nullptr}, v{0, nullptr};
    s = BTscan(s, &k, &v, nullptr);
    EXPECT_NE(s, BT_SCAN_FAILED);
    if (s == nullptr || s == BT_SCAN_FAILED) break;
    out.emplace_back(std::string(reinterpret_cast<char *>(k.data), static_cast<std::size_t>(k.length)),
                     std::string(reinterpret_cast<char *>(v.data), static_cast<std::size_t>(v.length)));
    if (root->br_spill != nullptr) {
      KQfree(k.data);
      KQfree(v.data);
    }
  }
  return out;
}

TEST(WorkStructure, FiveAscendingKeysAndADuplicate) {
  BTroot root{};
  InsInitRoot(&root, 1);
  for (const char *k : {"a", "b", "c", "d", "e"})
    EXPECT_EQ(insert(&root, text_order, k, std::string("v") + k), 0);
  ASSERT_NE(root.br_tree, nullptr);
  const BTnode *top = root.br_tree;
  ASSERT_EQ(top->bn_count, 1);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(top->bn_entry[0]->be_key), 1), "c");
  ASSERT_NE(top->bn_first, nullptr);
  ASSERT_NE(top->bn_entry[0]->be_child, nullptr);
  EXPECT_EQ(top->bn_first->bn_count, 2);
  EXPECT_EQ(top->bn_entry[0]->be_child->bn_count, 2);
  EXPECT_EQ(root.br_keybytes, 5);
  // The same key again: one entry counted twice, the second key and value
  // freed, the key bytes unchanged.
  EXPECT_EQ(insert(&root, text_order, "d", "other"), 1);
  STR v{0, nullptr};
  BTentry *e = nullptr;
  const std::string d = "d";
  ASSERT_EQ(SrchRoot(text_order, 1, reinterpret_cast<unsigned char *>(const_cast<char *>(d.data())), &root, 7,
                     &v, &e),
            1);
  EXPECT_EQ(e->be_count, 2);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(v.data), 2), "vd");
  EXPECT_EQ(root.br_keybytes, 5);
  const std::string z = "z";
  EXPECT_EQ(SrchRoot(text_order, 1, reinterpret_cast<unsigned char *>(const_cast<char *>(z.data())), &root, 7,
                     &v, nullptr),
            0);
  EXPECT_EQ(scan(&root), (Pairs{{"a", "va"}, {"b", "vb"}, {"c", "vc"}, {"d", "vd"}, {"e", "ve"}}));
  FreeRoot(&root);
  EXPECT_EQ(root.br_tree, nullptr);
  EXPECT_EQ(BTinitscan(&root), nullptr) << "an empty root scans to nothing";
}

// Two structures get the same keys in the same order: one kept in memory,
// one that spills past the select-list buffer size. Scanned at the same
// points, before and after the spill, they give the same sorted output;
// lookups, duplicates and changes work on the spill file.
TEST(WorkStructure, ScansBeforeAndAfterTheSpillAgree) {
  in_engine([] {
    TempDir tmp;
    // A 1 KB select-list buffer and a temporary directory of the test's.
    velmora::ms_set_config_word(DBshmseg, KQC_SELBUF, 1024);
    std::memset(velmora::ms_config_text(DBshmseg, KQC_KQTEMP), 0, 128);
    std::memcpy(velmora::ms_config_text(DBshmseg, KQC_KQTEMP), tmp.str().c_str(), tmp.str().size());
    struct Order {
      BTcompare cmp;
      bool numeric;
    } orders[] = {{text_order, false}, {compare, true}};
    for (const Order &o : orders) {
      SCOPED_TRACE(o.numeric ? "numeric" : "text");
      BTroot kept{}, spills{};
      InsInitRoot(&kept, 1);
      InsInitRoot(&spills, 0);
      std::mt19937 rng(o.numeric ? 3 : 4);
      bool checked_before = false;
      for (int i = 0; i < 400; ++i) {
        const int n = static_cast<int>(rng() % 3000);
        const std::string k =
            o.numeric ? std::to_string(n * 37 % 3000 - 1000) : "key" + std::to_string(n * 7919 % 3000);
        const std::string v = "value of " + k;
        // Just before the insert that spills, both scan the same.
        const bool fresh = SrchRoot(o.cmp, static_cast<int>(k.size()),
                                    reinterpret_cast<unsigned char *>(const_cast<char *>(k.data())), &kept, 0,
                                    nullptr, nullptr) == 0;
        if (spills.br_spill == nullptr && spills.br_keybytes + static_cast<int>(k.size()) > 1024 && fresh) {
          EXPECT_EQ(scan(&spills), scan(&kept));
          checked_before = true;
        }
        const int d1 = insert(&kept, o.cmp, k, v);
        const int d2 = insert(&spills, o.cmp, k, v);
        EXPECT_EQ(d1, d2) << k;
      }
      ASSERT_TRUE(checked_before);
      ASSERT_NE(spills.br_spill, nullptr) << "the structure spilled";
      EXPECT_EQ(spills.br_tree, nullptr);
      EXPECT_EQ(spills.br_keybytes, 0);
      EXPECT_EQ(kept.br_spill, nullptr) << "kept in memory whatever its size";
      const Pairs before = scan(&kept), after = scan(&spills);
      EXPECT_EQ(after.size(), before.size());
      EXPECT_EQ(after, before);

      // The spill file: in the temporary directory, owner access only.
      const std::string path = spills.br_spill->fd_mf.mf_path;
      EXPECT_EQ(path.rfind(tmp.str() + "/btree", 0), 0u) << path;
      struct stat st {};
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);

      // Lookups and a change through the file.
      const std::string k = before[before.size() / 2].first;
      STR v{0, nullptr};
      EXPECT_EQ(SrchRoot(o.cmp, static_cast<int>(k.size()),
                         reinterpret_cast<unsigned char *>(const_cast<char *>(k.data())), &spills, 0, &v,
                         nullptr),
                1);
      EXPECT_EQ(std::string(reinterpret_cast<char *>(v.data), static_cast<std::size_t>(v.length)),
                "value of " + k);
      KQfree(v.data);
      EXPECT_EQ(insert(&spills, o.cmp, k, "again"), 1);
      const std::string nv = "changed";
      EXPECT_EQ(ModRoot(static_cast<int>(k.size()),
                        reinterpret_cast<unsigned char *>(const_cast<char *>(k.data())), &spills,
                        static_cast<int>(nv.size()), owned(nv)),
                0);
      EXPECT_EQ(SrchRoot(o.cmp, static_cast<int>(k.size()),
                         reinterpret_cast<unsigned char *>(const_cast<char *>(k.data())), &spills, 0, &v,
                         nullptr),
                1);
      EXPECT_EQ(std::string(reinterpret_cast<char *>(v.data), static_cast<std::size_t>(v.length)), "changed");
      KQfree(v.data);
      // A scan left before its end is ended with BTtermscan.
      BTscanstate *s = BTinitscan(&spills);
      STR sk{0, nullptr}, sv{0, nullptr};
      s = BTscan(s, &sk, &sv, nullptr);
      ASSERT_NE(s, nullptr);
      KQfree(sk.data);
      KQfree(sv.data);
      EXPECT_EQ(BTtermscan(s), 0);
      FreeRoot(&spills);
      FreeRoot(&kept);
      EXPECT_EQ(spills.br_spill, nullptr);
      EXPECT_FALSE(std::filesystem::exists(path)) << "the spill file is removed";
    }
  });
}

} // namespace
