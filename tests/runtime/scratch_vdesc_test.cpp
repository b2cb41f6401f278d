// The scratch pool's ageing and the BASIC value stores and release.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "rt_helpers.h"
#include "velmora/vdesc.h"

using namespace rt_test;

namespace {
struct Pool : ::testing::Test {
  void SetUp() override { setup(3, 6, 16); }
  void TearDown() override { velmora::runtime_setup(velmora::RuntimeTunables{}); }
  void setup(int scrmin, int scrmax, int scrsize) {
    velmora::RuntimeTunables t;
    t.scrmin = scrmin;
    t.scrmax = scrmax;
    t.scrsize = scrsize;
    velmora::runtime_setup(t);
  }
};
} // namespace

TEST_F(Pool, FreshPoolFirstRequests) {
  unsigned char *a = scratch(1);
  ASSERT_NE(a, nullptr);
  std::memset(a, 'x', 16); // SCRSIZE bytes are usable
  setup(3, 6, 16);
  EXPECT_EQ(scratch(0), nullptr); // entry 0 fits any size and holds no buffer yet
}

TEST_F(Pool, BufferSurvivesScrminMinusOneFurtherRequests) {
  unsigned char *a = scratch(8);
  unsigned char *b = scratch(8);
  unsigned char *c = scratch(8);
  EXPECT_NE(a, b);
  EXPECT_NE(a, c);
  EXPECT_NE(b, c);
  // The third further request may hand a out again.
  EXPECT_EQ(scratch(8), a);
}

TEST_F(Pool, LargeRequestGetsExactSize) {
  scratch(8);
  unsigned char *big = scratch(1000);
  ASSERT_NE(big, nullptr);
  std::memset(big, 'y', 1000);
  // A smaller request later can reuse the big buffer once it is free.
  scratch(8);
  scratch(8);
  EXPECT_EQ(scratch(900), big);
}

TEST_F(Pool, NoLiveBufferIsReissuedEvenWhenScrmaxIsAtMostScrmin) {
  for (int scrmax : {1, 2, 3}) {
    setup(3, scrmax, 16);
    EXPECT_GE(velmora::scratch_entries(), 4);
    std::vector<unsigned char *> handed;
    for (int i = 0; i < 40; ++i) {
      unsigned char *p = scratch(i % 2 ? 8 : 64); // sizes that force replacements
      ASSERT_NE(p, nullptr);
      // Not one of the last SCRMIN - 1 buffers handed out.
      for (size_t k = handed.size() >= 2 ? handed.size() - 2 : 0; k < handed.size(); ++k)
        EXPECT_NE(p, handed[k]) << "request " << i << " scrmax " << scrmax;
      handed.push_back(p);
      std::memset(p, 'z', i % 2 ? 8 : 64);
    }
  }
}

TEST_F(Pool, KeepHandsAnAllocatedBlockToThePool) {
  auto *mine = static_cast<unsigned char *>(KQmalloc(40));
  scratch_keep(mine, 40);
  scratch(8);
  scratch(8);
  EXPECT_EQ(scratch(40), mine);
  scratch_release(1);
}

TEST(Values, StringStoresAndRelease) {
  vdesc v{};
  v.flag = 7;
  v.cache_field = 3;
  STR s = strtSTR("hello");
  str_store(s, &v, 0);
  EXPECT_EQ(v.type, VD_STRING);
  EXPECT_EQ(v.owns, 1);
  EXPECT_EQ(v.flag, 0);
  EXPECT_EQ(v.cache_field, 0);
  EXPECT_EQ(v.w0.len, 5);
  EXPECT_NE(v.w1.data, s.data);
  rel_var(&v);
  EXPECT_EQ(v.type, VD_UNASSIGNED);
  EXPECT_EQ(v.w1.data, nullptr);
  str_store(s, &v, 1); // adopted: released with the value
  EXPECT_EQ(v.w1.data, s.data);
  rel_var(&v);
  // A string that does not own its buffer frees nothing.
  unsigned char local[3] = {'a', 'b', 'c'};
  vdesc w{};
  w.type = VD_STRING;
  w.owns = 0;
  w.w0.len = 3;
  w.w1.data = local;
  rel_var(&w);
  EXPECT_EQ(w.type, 0);
}

TEST(Values, NumbersAndSimpleTypes) {
  vdesc v{};
  unsigned char marker = 0;
  v.w1.data = &marker;
  EXPECT_EQ(num_store(2.5, &v), &v);
  EXPECT_EQ(v.type, VD_DOUBLE);
  EXPECT_EQ(v.w0.dval, 2.5);
  EXPECT_EQ(v.w1.data, &marker); // nothing else changes
  for (int t : {int(VD_INTEGER), int(VD_SQLNULL), 3, 9, 11, 21, 200}) {
    vdesc x{};
    x.type = static_cast<unsigned char>(t);
    x.w0.ival = 42;
    rel_var(&x);
    EXPECT_EQ(x.type, 0);
    EXPECT_EQ(x.w0.ival, 42);
  }
}

TEST(Values, MatrixReleasesEveryElement) {
  vdesc m{};
  m.type = VD_MATRIX;
  m.w0.rows = 2;
  m.w1.cols = 3;
  m.w2.elems = static_cast<vdesc *>(KQcalloc(7, sizeof(vdesc)));
  for (int i = 0; i < 7; ++i)
    str_store(strtSTR("element"), &m.w2.elems[i], 1);
  rel_var(&m); // the leak checker of the sanitizer build catches a missed element
  EXPECT_EQ(m.type, 0);
  EXPECT_EQ(m.w2.elems, nullptr);
}

TEST(Values, SocketIsClosedOnce) {
  vdesc s{};
  s.type = VD_SOCKET;
  rel_var(&s);
  EXPECT_EQ(s.w7 & 0xFF, 1u);
  s.type = VD_SOCKET;
  rel_var(&s); // the closed flag keeps it from being closed again
  EXPECT_EQ(s.w7 & 0xFF, 1u);
}

TEST(Values, SubroutineReferenceIsUnlinked) {
  vdesc a{}, b{}, c{};
  a.type = b.type = c.type = VD_SUBREF;
  a.w1.next = &b;
  b.w2.prev = &a;
  b.w1.next = &c;
  c.w2.prev = &b;
  rel_var(&b);
  EXPECT_EQ(a.w1.next, &c);
  EXPECT_EQ(c.w2.prev, &a);
}

extern "C" void (*hook_sqlvalue_free)(void *, vdesc *, void (*)(vdesc *));
extern "C" void (*hook_sqlvalue_clear)(vdesc *);

TEST(Values, SqlHandleGoesThroughTheInstalledHook) {
  static int calls = 0;
  static void *seen = nullptr;
  vdesc h{};
  h.type = VD_SQLHANDLE;
  int handle = 0;
  h.w0.obj = &handle;
  rel_var(&h); // no hook: nothing but the type
  EXPECT_EQ(h.type, 0);
  hook_sqlvalue_clear = [](vdesc *v) {
    v->type = 0;
    v->w0.obj = nullptr;
  };
  hook_sqlvalue_free = [](void *hd, vdesc *v, void (*clear)(vdesc *)) {
    ++calls;
    seen = hd;
    clear(v);
  };
  h.type = VD_SQLHANDLE;
  rel_var(&h);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, &handle);
  EXPECT_EQ(h.w0.obj, nullptr);
  hook_sqlvalue_free = nullptr;
  hook_sqlvalue_clear = nullptr;
}
