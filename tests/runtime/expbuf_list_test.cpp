// The expression arena (sizes, chunks, marks and their pages) and the
// generic and keyed-pair lists, through their routines.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "velmora/errors.h"
#include "velmora/expbuf.h"
#include "velmora/kqstr.h"
#include "velmora/protolog.h"

namespace {

// Checks the arena and the lists through return values, returned addresses and the counters of
// expbuf_stats, which show the chunks, mark level and bytes in use after each step. The arena is
// one shared state that the fixture sets up before a test and resets after it, so marks and chunks
// from one test do not reach the next. Arena tests allocate, mark, then release or rewind, and
// allocate again to see whether the old address comes back. The list tests create a list of their
// own, mostly with pointers to local variables as items, and free it at the end.
class Arena : public ::testing::Test {
protected:
  void SetUp() override { U_init_expbuf(); }
  void TearDown() override { U_reset_expbuf(); }
  static unsigned char *alloc(int32_t n) { return static_cast<unsigned char *>(U_alloc_expbuf(n)); }
};

constexpr int32_t kChunk = EXPBUF_CHUNK_SIZE;

} // namespace

// The size taken is n rounded down to a multiple of 8, plus 8, so it is more than n for each size
// tried: 13 gives 8 + 8 = 16, and 8 gives 16, not 8. Even a request for 0 bytes takes 8, which is
// why alloc(0) can serve as a probe for where the next block starts. A negative size returns null
// and records -1 as the last size.
TEST_F(Arena, RequestSizesAreRoundedDownToEightPlusEight) {
  struct Row {
    int32_t n, taken;
  };
  for (Row r : {Row{0, 8}, Row{1, 8}, Row{7, 8}, Row{8, 16}, Row{13, 16}, Row{100, 104}}) {
    unsigned char *a = alloc(r.n);
    EXPECT_EQ(velmora::expbuf_stats().last_size, r.taken) << r.n;
    unsigned char *b = alloc(0);
    EXPECT_EQ(b - a, r.taken) << r.n;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u);
  }
  EXPECT_EQ(U_alloc_expbuf(-1), nullptr);
  EXPECT_EQ(velmora::expbuf_stats().last_size, -1);
}

TEST_F(Arena, LargeRequestGetsAChunkOfItsTakenSize) {
  alloc(16);
  unsigned char *big = alloc(600 * 1024);
  ASSERT_NE(big, nullptr);
  std::memset(big, 0x5A, 600 * 1024); // the whole block is writable
  auto s = velmora::expbuf_stats();
  // 600 * 1024 is a multiple of 8, so the block takes exactly 8 bytes more, and its chunk is made
  // to that size instead of kChunk.
  EXPECT_EQ(s.chunk_sizes, (std::vector<int32_t>{kChunk, 600 * 1024 + 8}));
  EXPECT_EQ(s.current_chunk, 1);
  // The count covers the current chunk only: the 24 bytes taken by alloc(16) in chunk 0 are not in
  // it.
  EXPECT_EQ(s.used, size_t{600 * 1024 + 8});
}

TEST_F(Arena, ReleasingAMarkGivesBackEverythingAfterIt) {
  alloc(40);
  ASSERT_EQ(U_mark_expbuf(), 1);
  size_t used = velmora::expbuf_stats().used;
  // The address is kept because the same request made after the release has to land on it again;
  // equal counters alone would not show that the position came back.
  unsigned char *first = alloc(24);
  for (int i = 1; i < 100; ++i)
    ASSERT_NE(alloc(i * 3), nullptr);
  EXPECT_EQ(U_release_expbuf(1), 1);
  EXPECT_EQ(velmora::expbuf_stats().level, 0);
  EXPECT_EQ(velmora::expbuf_stats().used, used);
  EXPECT_EQ(alloc(24), first);
}

// What release keeps depends on how full the mark's chunk was at the mark. With 104 bytes taken,
// all later chunks are freed and one is left; with a little more than half of kChunk taken, one
// later chunk stays as a spare, so two are left. In both cases chunk 0 is current again.
TEST_F(Arena, ReleaseKeepsOneSpareChunkAfterAChunkMoreThanHalfFull) {
  struct Row {
    int32_t before_mark;
    size_t chunks_after_release;
  };
  for (Row r : {Row{100, 1}, Row{kChunk / 2 + 64, 2}}) {
    // The fixture runs once for the whole loop, so each row has to clear the chunks of the row
    // before it.
    U_reset_expbuf();
    alloc(r.before_mark);
    int level = U_mark_expbuf();
    // Each of these takes more than half a chunk because of the added bytes, so the two cannot
    // share one. The request for kChunk below takes more than kChunk and needs a chunk of its own.
    alloc(kChunk / 2);
    alloc(kChunk / 2);
    alloc(kChunk); // at least two more chunks
    EXPECT_GE(velmora::expbuf_stats().chunk_sizes.size(), 3u);
    ASSERT_EQ(U_release_expbuf(level), 1);
    auto s = velmora::expbuf_stats();
    EXPECT_EQ(s.chunk_sizes.size(), r.chunks_after_release) << r.before_mark;
    EXPECT_EQ(s.current_chunk, 0);
  }
}

TEST_F(Arena, MarkPagesGrowBy200AndAreFreedWithTheirMarks) {
  std::vector<unsigned char *> at;
  for (int i = 1; i <= 201; ++i) {
    ASSERT_EQ(U_mark_expbuf(), i);
    // The block allocated right after mark i is stored at index i - 1, so at[149] is where the
    // arena stood when mark 150 was set.
    at.push_back(alloc(8));
  }
  EXPECT_EQ(velmora::expbuf_stats().mark_pages, 2);
  // Releasing a level drops that mark and all later ones: 150 leaves level 149. Those marks fit in
  // the first page of 200, so the second page, opened by mark 201, goes away, and the next mark is
  // number 150 again.
  EXPECT_EQ(U_release_expbuf(150), 1);
  auto s = velmora::expbuf_stats();
  EXPECT_EQ(s.mark_pages, 1);
  EXPECT_EQ(s.level, 149);
  EXPECT_EQ(alloc(8), at[149]) << "the position of mark 150";
  EXPECT_EQ(U_mark_expbuf(), 150);
  EXPECT_EQ(U_release_expbuf(1), 1);
  EXPECT_EQ(alloc(8), at[0]);
}

TEST_F(Arena, BadLevelsWarnAndChangeNothing) {
  U_mark_expbuf();
  alloc(64);
  size_t used = velmora::expbuf_stats().used;
  // One mark is set, so 1 is the only valid level. The rows try values below it (0 and -3), the
  // next one up, and one far above.
  for (int n : {0, -3, 2, 50}) {
    // Another message number is raised first, so that a match below comes from this release and
    // not from the previous row.
    warning(1);
    EXPECT_EQ(U_release_expbuf(n), 0) << n;
    EXPECT_EQ(velmora::last_message_number(), KQMSG_EXPBUF_BAD_LEVEL) << n;
    EXPECT_EQ(velmora::expbuf_stats().level, 1);
    EXPECT_EQ(velmora::expbuf_stats().used, used);
  }
}

// A block can be resized in place while the new size fits in the bytes it took, or while it is the
// last block. alloc(10) takes 8 + 8 = 16, so 15 still fits; 100 needs 104 and works only because
// nothing follows the block.
TEST_F(Arena, ReallocGrowsTheLastBlockInPlaceAndMovesOthers) {
  auto *a = alloc(10);
  std::memcpy(a, "0123456789", 10);
  EXPECT_EQ(U_realloc_expbuf(a, 10, 5), a);   // smaller
  EXPECT_EQ(U_realloc_expbuf(a, 10, 15), a);  // still inside the taken 16
  EXPECT_EQ(U_realloc_expbuf(a, 10, 100), a); // the most recent block grows
  // This probe confirms the new end of the block, and it also becomes the last block, so the next
  // realloc has to move the data.
  EXPECT_EQ(alloc(0), a + 104);
  auto *moved = static_cast<unsigned char *>(U_realloc_expbuf(a, 100, 200));
  ASSERT_NE(moved, a);
  EXPECT_EQ(std::memcmp(moved, "0123456789", 10), 0);
}

TEST_F(Arena, RewindAndReset) {
  alloc(32);
  U_mark_expbuf();
  size_t used = velmora::expbuf_stats().used;
  alloc(kChunk); // a second chunk
  // Rewind returns to the position of the latest mark but keeps the mark, so the level stays 1,
  // where a release would lower it to 0. Only 40 bytes were taken in the first chunk, so no spare
  // chunk is kept.
  U_rewind_expbuf();
  auto s = velmora::expbuf_stats();
  EXPECT_EQ(s.used, used);
  EXPECT_EQ(s.level, 1);
  EXPECT_EQ(s.chunk_sizes.size(), 1u);

  // With the mark already set this makes 251, enough for a second page of marks, so that reset has
  // pages as well as chunks to give back.
  for (int i = 0; i < 250; ++i)
    U_mark_expbuf();
  alloc(kChunk);
  U_reset_expbuf();
  s = velmora::expbuf_stats();
  EXPECT_EQ(s.level, 0);
  EXPECT_EQ(s.mark_pages, 1);
  EXPECT_EQ(s.chunk_sizes, std::vector<int32_t>{kChunk});
  EXPECT_EQ(s.used, 0u);
}

namespace {

// Reads the list by index from 0 to the count, so the comparisons that use it depend on
// U_list_count and U_list_get agreeing with each other. Null items are copied like the others.
std::vector<void *> items_of(ListHead *l) {
  std::vector<void *> v;
  for (int i = 0; i < U_list_count(l); ++i)
    v.push_back(U_list_get(l, i));
  return v;
}

int g_destroyed_items = 0, g_destroyed_nulls = 0;
// Counts null calls apart from item calls, because U_list_destroy also calls the destructor once
// with null for the head. The counters are globals and have to be zeroed before use.
void count_destructor(void *item) {
  ++(item ? g_destroyed_items : g_destroyed_nulls);
}
// A result of 0 means a match. The stored item comes first and the key of the search second.
int compare_int(void *item, void *key) {
  return *static_cast<int *>(item) - *static_cast<int *>(key);
}

} // namespace

TEST(GenericList, OrderAndLookUps) {
  int a = 1, b = 2, c = 3, z = 26, absent = 99;
  ListHead *l = U_list_create();
  EXPECT_EQ(U_list_get(l, 0), nullptr);
  EXPECT_EQ(U_list_pop(l), nullptr);
  EXPECT_EQ(U_list_pop_last(l), nullptr);
  // The head can be passed where a node is expected and gives -1, while an address that is not in
  // the list gives -2. The head holds no item, so l->next is index 0 and l->next->next is index 1.
  EXPECT_EQ(U_list_node_index(l, l), -1);
  EXPECT_EQ(U_list_node_index(l, reinterpret_cast<ListNode *>(&a)), -2);
  EXPECT_EQ(U_list_append(l, &a), 1);
  U_list_append(l, &b);
  U_list_append(l, &c);
  EXPECT_EQ(U_list_prepend(l, &z), 1);
  EXPECT_EQ(items_of(l), (std::vector<void *>{&z, &a, &b, &c}));
  EXPECT_EQ(U_list_get(l, -1), nullptr);
  EXPECT_EQ(U_list_get(l, 4), nullptr);
  EXPECT_EQ(U_list_index(l, &b), 2);
  EXPECT_EQ(U_list_index(l, &absent), -1);
  EXPECT_EQ(U_list_node_index(l, l->next->next), 1);
  EXPECT_EQ(U_list_last(l), &c);
  EXPECT_EQ(U_list_find(l, compare_int, &b), &b);
  EXPECT_EQ(U_list_find(l, compare_int, &absent), nullptr);

  // The replacement takes over the position of &a, so a second replace of &a finds nothing and
  // returns 0.
  EXPECT_EQ(U_list_replace(l, &a, &absent), 1);
  EXPECT_EQ(U_list_replace(l, &a, &b), 0);
  EXPECT_EQ(U_list_remove(l, &absent), 1);
  EXPECT_EQ(U_list_remove(l, &absent), 0);
  EXPECT_EQ(items_of(l), (std::vector<void *>{&z, &b, &c}));
  EXPECT_EQ(U_list_remove_at(l, 1), &b);
  EXPECT_EQ(U_list_remove_at(l, 5), nullptr);
  U_list_append(l, &z);
  U_list_append(l, &a);
  // The list is z, c, z, a here. Both z nodes go, yet the result is 1: it tells that something was
  // removed, not how many.
  EXPECT_EQ(U_list_remove_all(l, &z), 1);
  EXPECT_EQ(U_list_remove_all(l, &z), 0);
  EXPECT_EQ(items_of(l), (std::vector<void *>{&c, &a}));
  EXPECT_EQ(U_list_pop_last(l), &a);
  EXPECT_EQ(U_list_pop(l), &c);
  EXPECT_EQ(U_list_count(l), 0);
  EXPECT_EQ(U_list_free(l), 1);
}

TEST(GenericList, NodeWalksAndUnlink) {
  int a = 1, b = 2, c = 3;
  ListHead *l = U_list_create();
  for (int *p : {&a, &b, &c})
    U_list_append(l, p);
  ListNode *prev = nullptr;
  // The search also hands back the node before the match, which U_list_unlink needs to join the
  // list around the removed node.
  ListNode *n = U_list_find_node(l, &c, &prev);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->item, &c);
  EXPECT_EQ(prev->item, &b);
  EXPECT_EQ(U_list_unlink(n, prev), 1);
  EXPECT_EQ(items_of(l), (std::vector<void *>{&a, &b}));
  // A node whose item is null ends the walk.
  U_list_append(l, nullptr);
  // The list is now a, b, null, c. The count would include c, but a node search stops at the null
  // item, returns null and leaves prev on b, the last node it passed.
  U_list_append(l, &c);
  EXPECT_EQ(U_list_find_node(l, &c, &prev), nullptr);
  EXPECT_EQ(prev->item, &b);
  U_list_free(l);
}

// The destructor runs once for each item and then has one call with null for the head, so a
// destructor passed here has to cope with null.
TEST(GenericList, DestroyCallsTheDestructorPerNodeAndOnceForTheHead) {
  int a = 1, b = 2, c = 3;
  ListHead *l = U_list_create();
  for (int *p : {&a, &b, &c})
    U_list_append(l, p);
  g_destroyed_items = g_destroyed_nulls = 0;
  EXPECT_EQ(U_list_destroy(l, count_destructor), 1);
  EXPECT_EQ(g_destroyed_items, 3);
  EXPECT_EQ(g_destroyed_nulls, 1);
}

TEST(GenericList, NullListIsRefusedEverywhere) {
  int a = 1;
  EXPECT_EQ(U_list_append(nullptr, &a), 0);
  EXPECT_EQ(U_list_prepend(nullptr, &a), 0);
  EXPECT_EQ(U_list_count(nullptr), 0);
  EXPECT_EQ(U_list_get(nullptr, 0), nullptr);
  EXPECT_EQ(U_list_index(nullptr, &a), -1);
  // Here a null list gives the same -2 as a node that is not in the list, while the search by item
  // gives -1.
  EXPECT_EQ(U_list_node_index(nullptr, nullptr), -2);
  EXPECT_EQ(U_list_remove(nullptr, &a), 0);
  EXPECT_EQ(U_list_destroy(nullptr, count_destructor), 0);
  EXPECT_EQ(U_pairs_get(nullptr, "k"), nullptr);
  EXPECT_EQ(U_pairs_add(nullptr, "k", &a), 0);
}

TEST(GenericList, KeyedPairs) {
  ListHead *l = U_pairs_create();
  char v1[] = "one", v2[] = "two", v3[] = "three";
  EXPECT_EQ(U_pairs_add(l, "a", v1), 1);
  U_pairs_add(l, "b", v2);
  U_pairs_add(l, "a", v3); // prepended: found first
  EXPECT_EQ(U_pairs_get(l, "a"), v3);
  EXPECT_EQ(U_pairs_get(l, "b"), v2);
  EXPECT_EQ(U_pairs_get(l, "c"), nullptr);
  // The literal is a different array from v2, so a match shows that values are compared as strings
  // and not by address.
  EXPECT_STREQ(U_pairs_key_of(l, "two"), "b");
  EXPECT_EQ(U_pairs_key_of(l, "four"), nullptr);
  // Set returns 0 both when it changes an existing key and when the key is new, so the result does
  // not tell the two apart.
  EXPECT_EQ(U_pairs_set(l, "b", v1), 0);
  EXPECT_EQ(U_pairs_get(l, "b"), v1);
  EXPECT_EQ(U_pairs_set(l, "zz", v1), 0);
  // Only the pair is freed, since the values are local arrays. The lambda is also called with null
  // for the head.
  U_list_destroy(l, [](void *pair) { KQfree(pair); });
}

TEST(GenericList, DumpWritesToTheProtocolLog) {
  velmora::test::TempDir dir;
  std::string path = dir.str() + "/list.log";
  ASSERT_EQ(U_setupLogging(path.c_str(), 1, 8), 0);
  int a = 1, b = 2;
  ListHead *l = U_list_create();
  U_list_append(l, &a);
  U_list_append(l, &b);
  U_list_dump(l, nullptr);
  // The vector is static so that the lambda can reach it without a capture; a lambda with captures
  // would not convert to a plain function pointer. It is cleared because a static keeps its
  // content if the test runs again in the same process.
  static std::vector<void *> printed;
  printed.clear();
  U_list_dump(l, [](void *item) { printed.push_back(item); });
  // Logging is switched off before the file is read back.
  U_setupLogging(path.c_str(), 0, 0);
  std::string text = velmora::test::TempDir::read(path);
  char head[64];
  std::snprintf(head, sizeof head, "List dump: list header addr = %lx\n", reinterpret_cast<unsigned long>(l));
  size_t first = text.find(head);
  ASSERT_NE(first, std::string::npos) << text;
  // Both dumps write the header line, the one with a print function too, so a second copy has to
  // follow the first.
  EXPECT_NE(text.find(head, first + 1), std::string::npos);
  std::snprintf(head, sizeof head, "\tobject addr=%lx\n", reinterpret_cast<unsigned long>(&b));
  EXPECT_NE(text.find(head), std::string::npos) << text;
  EXPECT_EQ(printed, (std::vector<void *>{&a, &b}));
  U_list_free(l);
}
