// The road from a record key to its item: hashing a 10-byte key to its
// group's offset, and searching a full 2 KB group block (every byte in use
// by records with 10-byte keys) for a key that is present (its first and
// its last record) and for one that is absent, which walks every item.
// The group is one block in memory, as a read finds it after its block
// transfer; no file is touched.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "velmora/dbblock.h"
#include "velmora/dbhash.h"
#include "velmora/dbitem.h"
#include "velmora/dbsearch.h"
#include "velmora/fdesc.h"
#include "velmora/fileheader.h"

namespace {

using velmora::storage::ItemLayout;

constexpr std::int32_t kGroup = 2048;
constexpr std::int64_t kBlock = 4096; // the group's offset in its file
constexpr int kKeyLen = 10;
constexpr int kDataLen = 40;

struct FullGroup {
  fdesc fd;
  std::vector<unsigned char> block;
  std::vector<std::vector<unsigned char>> keys;

  explicit FullGroup(int layout) : block(kGroup, 0) {
    std::memset(&fd, 0, sizeof fd);
    fd.fd_layout = layout;
    fd.fd_type = 18;
    fd.fd_grpsize = kGroup;
    fd.fd_itemhdr = velmora::storage::item_header_size(layout);
    fd.fd_modulus = 101;
    fd.fd_datastart = kGroup;
    const ItemLayout l = ItemLayout::of(layout);
    const int len = l.header + kKeyLen + 1 + kDataLen;
    std::int64_t back = 0;
    for (int rel = 0; rel < kGroup;) {
      const bool last = rel + 2 * len > kGroup;
      const int this_len = last ? kGroup - rel : len;
      unsigned char *it = block.data() + rel;
      velmora::storage::set_item_link(it, l, last ? 0 : kBlock + rel + this_len);
      velmora::storage::set_item_word2(it, l, back ^ this_len);
      char key[kKeyLen + 1];
      std::snprintf(key, sizeof key, "CUST%06d", static_cast<int>(keys.size()));
      std::memcpy(it + l.header, key, kKeyLen);
      it[l.header + kKeyLen] = 0xFF;
      std::memset(it + l.header + kKeyLen + 1, 'd',
                  static_cast<std::size_t>(this_len - l.header - kKeyLen - 1));
      keys.emplace_back(key, key + kKeyLen);
      back = kBlock + rel;
      rel += this_len;
    }
  }

  // What the block transfer leaves: the block in DBbuf, its offset noted.
  void load() {
    DBbuf = block.data();
    fd.fd_lastblk = kBlock;
  }
};

void BM_HashKeyToGroup(benchmark::State &state) {
  FullGroup g(3);
  const DBhashfn fn = phash[g.fd.fd_type];
  unsigned char key[kKeyLen];
  std::memcpy(key, "CUST000123", kKeyLen);
  for (auto _ : state) {
    benchmark::DoNotOptimize(key);
    benchmark::DoNotOptimize(DBhash(&g.fd, fn(kKeyLen, key)));
  }
}
BENCHMARK(BM_HashKeyToGroup);

void search_bench(benchmark::State &state, int which) {
  FullGroup g(static_cast<int>(state.range(0)));
  g.load();
  std::vector<unsigned char> key = which == 0   ? g.keys.front()
                                   : which == 1 ? g.keys.back()
                                                : std::vector<unsigned char>(kKeyLen, 'Z');
  int notfound = 0;
  for (auto _ : state) {
    unsigned char *item = DBsrchgrp(&g.fd, kKeyLen, key.data(), 60, &notfound);
    benchmark::DoNotOptimize(item);
  }
  if (notfound != (which == 2 ? 1 : 0)) state.SkipWithError("unexpected search result");
  state.counters["items"] = static_cast<double>(g.keys.size());
}

void BM_SearchFirstRecord(benchmark::State &state) {
  search_bench(state, 0);
}
void BM_SearchLastRecord(benchmark::State &state) {
  search_bench(state, 1);
}
void BM_SearchAbsentKey(benchmark::State &state) {
  search_bench(state, 2);
}
BENCHMARK(BM_SearchFirstRecord)->Arg(3)->Arg(5)->ArgName("layout");
BENCHMARK(BM_SearchLastRecord)->Arg(3)->Arg(5)->ArgName("layout");
BENCHMARK(BM_SearchAbsentKey)->Arg(3)->Arg(5)->ArgName("layout");

} // namespace

BENCHMARK_MAIN();
