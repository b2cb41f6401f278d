// The sorter: sort levels (sortinit, sortfin), items in runs (qinsert),
// runs kept in order in memory, merged into run files when QSBRNCH runs are
// held, run files merged level by level, and the final merge into the
// output list *Outselptr. Items may be cut from blocks their sort level
// keeps (sort_item_room) instead of being allocated one by one.
//
// A run file is a sequence of items, each a 32-bit little-endian length
// and that many bytes. Run files are created exclusively in the temporary
// folder, mode 0600, and deleted when merged or when the sort ends.
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "select_internal.h"
#include "sort_internal.h"
#include "sorted_items.h"
#include "velmora/errors.h"
#include "velmora/kqconfig.h"
#include "velmora/kqsignal.h"
#include "velmora/le_coding.h"
#include "velmora/sql_statement.h"

extern "C" {
KQ_EXPORT int32_t *Qdir = nullptr;
KQ_EXPORT int32_t *Qjust = nullptr;
KQ_EXPORT int32_t *Qcomptype = nullptr;
KQ_EXPORT int32_t srtkey = 0;
KQ_EXPORT int32_t sortunique = 0;
extern char dbsortname[300];
extern int toosmall;
}

namespace velmora::query {
namespace {

constexpr std::size_t kOutBuffer = 65536;
// Runs of up to this many items (QSRUNSZ allows 64,000) number their items
// in 16 bits to sort them stably.
constexpr std::size_t kSeqLimit = 65536;
constexpr std::size_t kRunReadBuffer = 65536;
constexpr std::size_t kRunAhead = 8;
constexpr int kOpenRetrySeconds = 3;
constexpr int kOpenRetries = 10;

std::vector<std::unique_ptr<SortLevel>> &levels() {
  static std::vector<std::unique_ptr<SortLevel>> v;
  return v;
}

// The outermost level's key arrays stay allocated, so Qdir and its
// companions stay valid between sorts.
std::vector<std::int32_t> &base_keys(int which) {
  static std::vector<std::int32_t> arrays[3];
  return arrays[which];
}

// From this many items a run whose heads decide is arranged by a radix
// sort; fewer are compared.
constexpr std::size_t kRadixFrom = 256;
// The radix sort's digits: the compared length, then the head's 8 bytes
// from its lowest.
constexpr int kRadixDigits = 9;

// The radix digit `d` of an item whose head decides: its place in the
// order of that digit (reversed for a descending key).
inline unsigned radix_digit(const Item &it, int d, bool descending) {
  const unsigned v = d == 0 ? static_cast<unsigned>(it.klen) & 0xFFu
                            : static_cast<unsigned>(it.head >> (8 * (d - 1))) & 0xFFu;
  return descending ? 0xFFu - v : v;
}

// Arranges a run whose heads and lengths decide, in the order head_order
// gives, items of equal keys in the order they stand: a stable radix sort
// that moves the items once for each digit that is not the same in all of
// them (found in one pass over the run), counting that digit first.
void arrange_by_heads(std::vector<Item> &run, bool descending) {
  const std::size_t n = run.size();
  std::uint64_t head_and = ~std::uint64_t{0}, head_or = 0;
  unsigned len_and = 0xFFu, len_or = 0;
  for (const Item &it : run) {
    head_and &= it.head;
    head_or |= it.head;
    len_and &= static_cast<unsigned>(it.klen) & 0xFFu;
    len_or |= static_cast<unsigned>(it.klen) & 0xFFu;
  }
  std::vector<Item> other(n);
  Item *from = run.data(), *to = other.data();
  std::array<std::uint32_t, 256> counts;
  for (int d = 0; d < kRadixDigits; ++d) {
    const bool varies = d == 0 ? len_and != len_or : ((head_and ^ head_or) >> (8 * (d - 1)) & 0xFFu) != 0;
    if (!varies) continue;
    counts.fill(0);
    for (std::size_t i = 0; i < n; ++i)
      ++counts[radix_digit(from[i], d, descending)];
    std::uint32_t at = 0;
    for (std::uint32_t &k : counts) {
      const std::uint32_t here = k;
      k = at;
      at += here;
    }
    for (std::size_t i = 0; i < n; ++i)
      to[counts[radix_digit(from[i], d, descending)]++] = from[i];
    std::swap(from, to);
  }
  if (from != run.data()) std::copy(from, from + n, run.data());
}

// A run is arranged in ascending order, items of equal keys in the order
// they arrived: every item is then no lower than those before it (the
// order of a heap whose lowest item comes first), and a merge takes a
// run's items from its front without rearranging the rest.
void arrange_run(std::vector<Item> &run) {
  const ItemOrder order;
  for (Item &it : run)
    order.prepare(it);
  if (run.size() > kSeqLimit) {
    std::stable_sort(run.begin(), run.end(),
                     [&order](const Item &a, const Item &b) { return order.compare(a, b) < 0; });
    return;
  }
  // Of equal items the one that came first stays first.
  std::uint16_t seq = 0;
  bool by_heads = true;
  for (Item &it : run) {
    it.seq = seq++;
    by_heads = by_heads && order.head_decides(it);
  }
  if (by_heads) {
    // Single short keys: the heads and lengths decide, read in place.
    const bool descending = order.descending();
    if (run.size() >= kRadixFrom) {
      arrange_by_heads(run, descending);
      return;
    }
    std::sort(run.begin(), run.end(), [descending](const Item &a, const Item &b) {
      const int c = ItemOrder::head_order(a, b, descending);
      return c != 0 ? c < 0 : a.seq < b.seq;
    });
    return;
  }
  std::sort(run.begin(), run.end(), [&order](const Item &a, const Item &b) {
    const int c = order.compare(a, b);
    return c != 0 ? c < 0 : a.seq < b.seq;
  });
}

void free_items(SortLevel &lv, std::vector<Item> &items) {
  for (auto &it : items)
    release_item(lv, it);
  items.clear();
}

// --- run files ---

std::string run_template() {
  std::string t(dbsortname, strnlen(dbsortname, sizeof dbsortname));
  return t.empty() ? temp_folder() + "/sortXXXXXXXXXXXX" : t;
}

// Creates a new run file exclusively; returns its descriptor.
int create_run_file(std::string &name) {
  const std::string templ = run_template();
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = unique_name(templ);
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST && errno != EINTR) break;
  }
  fatal(KQMSG_CANNOT_OPEN, name.c_str());
  return -1;
}

// Opens a run file for merging. While the external sort program is alive
// and the file is not there yet, the open is retried every 3 seconds (a
// bounded number of times); a file that is missing otherwise is an error.
int open_run_file(const std::string &name) {
  for (int attempt = 0;; ++attempt) {
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) return fd;
    if (attempt >= kOpenRetries || !sort_program_alive()) fatal(KQMSG_CANNOT_OPEN, name.c_str());
    std::this_thread::sleep_for(std::chrono::seconds(kOpenRetrySeconds));
  }
}

// The output of a merge: a run file or the select list.
struct Output {
  int fd = -1;
  std::string name;
  std::vector<unsigned char> buf;

  void flush() {
    std::size_t off = 0;
    while (off < buf.size()) {
      ssize_t n = ::write(fd, buf.data() + off, buf.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fatal(KQMSG_SORT_WRITE_FAILED);
      off += static_cast<std::size_t>(n);
    }
    buf.clear();
  }
  void put(const Item &it) {
    const auto n = static_cast<std::size_t>(it.len);
    if (buf.size() + 4 + n > kOutBuffer && !buf.empty()) flush();
    const std::size_t at = buf.size();
    buf.resize(at + 4 + n);
    store_le32(buf.data() + at, static_cast<std::uint32_t>(it.len));
    if (n > 0) std::memcpy(buf.data() + at + 4, it.data, n);
    if (buf.size() >= kOutBuffer) flush();
  }
};

// A run file being merged, read through a buffer of its own (items are
// read a few bytes at a time).
struct RunReader {
  int fd = -1;
  std::vector<unsigned char> buf;
  std::size_t pos = 0, end = 0;

  explicit RunReader(int descriptor = -1) : fd(descriptor) {}

  // Copies n bytes to dst; fewer only where the file ends.
  std::size_t read(unsigned char *dst, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      if (pos == end) {
        if (buf.empty()) buf.resize(kRunReadBuffer);
        ssize_t r;
        do {
          r = ::read(fd, buf.data(), buf.size());
        } while (r < 0 && errno == EINTR);
        if (r < 0) fatal(KQMSG_SORT_WRITE_FAILED);
        if (r == 0) break;
        pos = 0;
        end = static_cast<std::size_t>(r);
      }
      const std::size_t take = std::min(n - got, end - pos);
      std::memcpy(dst + got, buf.data() + pos, take);
      pos += take;
      got += take;
    }
    return got;
  }
};

// Adds an item's id to the output list.
void output_to_list(const Item &it) {
  sellist *out = Outselptr;
  if (out->sl_hdr != nullptr) {
    // The item ends with a 32-bit count n; the row is the n - 2 bytes that
    // begin n bytes before that count (the two newlines after it are not
    // the row's: the list gives each row its one separator).
    if (it.len < 4) return;
    const std::int32_t n = static_cast<std::int32_t>(load_le32(it.data + it.len - 4));
    const std::int32_t start = it.len - 4 - n;
    if (n < 2 || start < 0) return;
    SELadd(out, n - 2, it.data + start);
    return;
  }
  // The id part follows the last key's field mark: two segment marks, the
  // id, one closing byte. Segment marks in it become newlines.
  std::int32_t pos = -1;
  const int keys = srtkey > 0 ? srtkey : 1;
  for (int k = 0; k < keys; ++k) {
    const void *fm = std::memchr(it.data + pos + 1, AM, static_cast<std::size_t>(it.len - pos - 1));
    if (fm == nullptr) return;
    pos = static_cast<std::int32_t>(static_cast<const unsigned char *>(fm) - it.data);
  }
  for (std::int32_t i = pos + 1; i < it.len; ++i)
    if (it.data[i] == SM) it.data[i] = '\n';
  const std::int32_t start = pos + 3;
  const std::int32_t len = it.len - 1 - start;
  SELadd(out, len > 0 ? len : 0, it.data + (start < it.len ? start : it.len));
}

// One merge: its sources, the heads (each source's next item) and the
// files it consumes. On any way out the streams are closed, the consumed
// files deleted and the items still held released.
//
// The heads form a heap whose top is the lowest item; of equal items the
// one that became a head last comes first (the order of a list of heads
// kept sorted, each new head put before the equal ones already there).
struct Merge {
  struct Head {
    Item item;
    int src;
    std::uint64_t seq; // when it became a head
  };
  struct Source {
    RunReader file; // its descriptor is -1 when the source is a run in memory
    std::string name;
    std::vector<Item> *run = nullptr;
    std::size_t next = 0; // the run's next item
    bool active = true;
  };
  SortLevel &lv;
  const ItemOrder order;
  std::vector<Source> sources;
  std::vector<Head> heads;
  std::uint64_t next_seq = 0;

  explicit Merge(SortLevel &l) : lv(l) {}
  ~Merge() {
    for (auto &h : heads)
      release_item(lv, h.item);
    for (auto &s : sources) {
      // The items taken from a run are owned elsewhere now: the run keeps
      // only those not taken yet.
      if (s.run != nullptr && s.next > 0)
        s.run->erase(s.run->begin(),
                     s.run->begin() + static_cast<std::ptrdiff_t>(std::min(s.next, s.run->size())));
      if (s.file.fd >= 0) {
        ::close(s.file.fd);
        ::unlink(s.name.c_str());
      }
    }
  }
  Merge(const Merge &) = delete;
  Merge &operator=(const Merge &) = delete;

  // Reads the next item of a source; false when it is exhausted (a file is
  // then closed and deleted, an exhausted run freed).
  bool next(int i, Item &out) {
    Source &s = sources[static_cast<std::size_t>(i)];
    if (s.run != nullptr) {
      if (s.next >= s.run->size()) {
        std::vector<Item>().swap(*s.run);
        return false;
      }
      // The item leaves the run, which owns only the items from next on.
      // The runs are read side by side: each a few items ahead.
      if (s.next + kRunAhead < s.run->size()) __builtin_prefetch(&(*s.run)[s.next + kRunAhead]);
      out = (*s.run)[s.next++];
      if (out.klen == Item::kUnprepared) order.prepare(out);
      // Its bytes are next read when it is output, some heads later: they
      // are fetched meanwhile.
      __builtin_prefetch(out.data);
      return true;
    }
    unsigned char len[4];
    const std::size_t got = s.file.read(len, 4);
    if (got == 0) {
      ::close(s.file.fd);
      s.file = RunReader{};
      ::unlink(s.name.c_str());
      return false;
    }
    if (got != 4) fatal(KQMSG_SORT_WRITE_FAILED);
    const std::int32_t n = static_cast<std::int32_t>(load_le32(len));
    if (n < 0) fatal(KQMSG_SORT_WRITE_FAILED);
    Item it;
    it.len = n;
    if (n <= kPoolItem && !lv.pool_free.empty()) {
      it.data = lv.pool[static_cast<std::size_t>(lv.pool_free.back())].data();
      lv.pool_free.pop_back();
    } else {
      it.data = static_cast<unsigned char *>(KQmalloc(static_cast<std::size_t>(n)));
    }
    if (n > 0 && s.file.read(it.data, static_cast<std::size_t>(n)) != static_cast<std::size_t>(n)) {
      release_item(lv, it);
      fatal(KQMSG_SORT_WRITE_FAILED);
    }
    order.prepare(it);
    out = it;
    return true;
  }

  // Whether head a comes out before head b.
  bool before(const Head &a, const Head &b) const {
    const int c = order.compare(a.item, b.item);
    return c != 0 ? c < 0 : a.seq > b.seq;
  }
  // Moves the head at i down to its place.
  void sift_down(std::size_t i) {
    const std::size_t n = heads.size();
    Head h = heads[i];
    for (;;) {
      std::size_t c = 2 * i + 1;
      if (c >= n) break;
      if (c + 1 < n && before(heads[c + 1], heads[c])) ++c;
      if (!before(heads[c], h)) break;
      heads[i] = heads[c];
      i = c;
    }
    heads[i] = h;
  }
  void push(const Item &it, int src) {
    heads.push_back(Head{it, src, next_seq++});
    // Up to its place.
    std::size_t i = heads.size() - 1;
    Head h = heads[i];
    while (i > 0) {
      const std::size_t parent = (i - 1) / 2;
      if (!before(h, heads[parent])) break;
      heads[i] = heads[parent];
      i = parent;
    }
    heads[i] = h;
  }
  // Puts the next item of src in place of the lowest head, which has been
  // taken out (or drops that place when src is exhausted).
  void refill(int src) {
    Item it;
    if (next(src, it)) {
      heads.front() = Head{it, src, next_seq++};
    } else {
      heads.front() = heads.back();
      heads.pop_back();
    }
    if (!heads.empty()) sift_down(0);
  }

  // Takes each source's first item as its head.
  void start() {
    heads.reserve(sources.size());
    for (int i = 0; i < static_cast<int>(sources.size()); ++i) {
      Item it;
      if (next(i, it)) push(it, i);
    }
  }

  // Makes the next item to output lv.previous (its bytes stay until the
  // step after); false when the sources are exhausted.
  bool step() {
    while (!heads.empty()) {
      // The lowest head leaves the heap before it is used: its place holds
      // no item until its source's next one comes.
      Head h = heads.front();
      heads.front().item = Item{};
      if (sortunique && lv.previous.data != nullptr && order.compare(h.item, lv.previous) == 0) {
        release_item(lv, h.item);
        selected_records -= srtkey;
        refill(h.src);
        continue;
      }
      Item prev = lv.previous;
      lv.previous = h.item;
      release_item(lv, prev);
      refill(h.src);
      return true;
    }
    return false;
  }

  void run(Output *to_file) {
    start();
    while (step()) {
      if (to_file != nullptr)
        to_file->put(lv.previous);
      else
        output_to_list(lv.previous);
    }
  }
};

std::unique_ptr<SortLevel> pop_level();

void reset_previous(SortLevel &lv) {
  release_item(lv, lv.previous);
  lv.previous = Item{};
}

// Merges the given run files (in that order), then the current run and the
// in-memory runs when asked, into a new run file of the given level.
void merge_to_file(SortLevel &lv, std::vector<RunFile> srcs, bool with_current, bool with_inmem, int level) {
  Output out;
  out.fd = create_run_file(out.name);
  struct Closer {
    Output &o;
    bool done = false;
    ~Closer() {
      if (o.fd >= 0) ::close(o.fd);
      if (!done) ::unlink(o.name.c_str());
    }
  } closer{out};
  {
    Merge m(lv);
    for (auto &f : srcs)
      m.sources.push_back(Merge::Source{RunReader{open_run_file(f.name)}, f.name, nullptr, 0, true});
    if (with_current && !lv.current.empty()) {
      arrange_run(lv.current);
      m.sources.push_back(Merge::Source{RunReader{}, {}, &lv.current, 0, true});
    }
    if (with_inmem)
      for (auto &r : lv.inmem)
        m.sources.push_back(Merge::Source{RunReader{}, {}, &r, 0, true});
    m.run(&out);
    out.flush();
  }
  reset_previous(lv);
  if (with_inmem) lv.inmem.clear();
  if (with_current) lv.current.clear();
  closer.done = true;
  lv.files.push_back(RunFile{out.name, level});
}

// While the newest QSBRNCH run files share a level, merge them into one
// file of the next level.
void cascade(SortLevel &lv) {
  const auto b = static_cast<std::size_t>(lv.brnch);
  while (lv.files.size() >= b && lv.files.back().level == lv.files[lv.files.size() - b].level) {
    std::vector<RunFile> srcs(lv.files.end() - static_cast<std::ptrdiff_t>(b), lv.files.end());
    lv.files.resize(lv.files.size() - b);
    merge_to_file(lv, srcs, false, false, srcs.front().level + 1);
  }
}

void internal_flush(SortLevel &lv) {
  if (static_cast<int>(lv.inmem.size()) >= lv.brnch) {
    merge_to_file(lv, {}, false, true, 1);
    cascade(lv);
  }
  arrange_run(lv.current);
  lv.inmem.push_back(std::move(lv.current));
  lv.current = std::vector<Item>();
  lv.current.reserve(static_cast<std::size_t>(lv.runsz));
}

SortHeader header_of(const SortLevel &lv) {
  return SortHeader{lv.runsz, lv.brnch, lv.maxkey, srtkey, toosmall, Qdir, Qjust, Qcomptype};
}

// Sends the full current run to the external program; the run that
// completes a batch names the run file the program writes the batch into.
void external_flush(SortLevel &lv) {
  if (!sort_program_running()) SortStart(header_of(lv));
  lv.program_used = true;
  const bool closes = lv.batch_runs + 1 >= lv.brnch;
  std::string dest = "tsort";
  if (closes) {
    int fd = create_run_file(dest);
    ::close(fd);
    lv.files.push_back(RunFile{dest, 1});
  }
  SortSendRun(dest, lv, lv.current);
  if (closes) {
    lv.batch_runs = 0;
    lv.ack_pending = true;
  } else if (++lv.batch_runs == 1 && lv.ack_pending) {
    // The program sorts the new batch while the engine merges.
    SortWaitAck();
    lv.ack_pending = false;
    cascade(lv);
  }
}

// The end of the input: the runs brought down to QSBRNCH sources for the
// final merge.
void end_input(SortLevel &lv) {
  if (lv.program_used && sort_program_running()) {
    if (lv.ack_pending) {
      SortWaitAck();
      lv.ack_pending = false;
    }
    std::string dest;
    int fd = create_run_file(dest);
    ::close(fd);
    lv.files.push_back(RunFile{dest, 1});
    SortSendRun(dest, lv, lv.current);
    if (!sort_program_marker_sent()) {
      static const unsigned char marker[2] = {0, 0};
      SortPutItem(marker, 2);
      SortFlushBlock();
    }
    sort_program_clear_marker();
    SortWaitAck();
    SortStop();
  } else {
    arrange_run(lv.current);
  }
  // Bring the sources down to QSBRNCH.
  for (;;) {
    const int cur = lv.current.empty() ? 0 : 1;
    const int mem = static_cast<int>(lv.inmem.size());
    if (static_cast<int>(lv.files.size()) + mem + cur <= lv.brnch) break;
    int take = lv.brnch - mem - cur;
    if (take < 0) take = 0;
    if (take > static_cast<int>(lv.files.size())) take = static_cast<int>(lv.files.size());
    std::vector<RunFile> srcs(lv.files.end() - take, lv.files.end());
    lv.files.resize(lv.files.size() - static_cast<std::size_t>(take));
    int level = 1;
    for (auto &f : srcs)
      level = std::max(level, f.level + 1);
    merge_to_file(lv, srcs, true, true, level);
  }
}

// The final merge's sources: the run files (the merge deletes them), the
// current run and the in-memory runs.
void add_final_sources(Merge &m, SortLevel &lv) {
  std::vector<RunFile> srcs;
  srcs.swap(lv.files);
  for (auto &f : srcs)
    m.sources.push_back(Merge::Source{RunReader{open_run_file(f.name)}, f.name, nullptr, 0, true});
  if (!lv.current.empty()) m.sources.push_back(Merge::Source{RunReader{}, {}, &lv.current, 0, true});
  for (auto &r : lv.inmem)
    m.sources.push_back(Merge::Source{RunReader{}, {}, &r, 0, true});
}

// The end of the input: the remaining runs merged into the output list.
void finish_input(SortLevel &lv) {
  end_input(lv);
  if (Outselptr == nullptr || SELmake(Outselptr, 0) != 0) fatal(KQMSG_LIST_FAILED, "");
  {
    Merge m(lv);
    add_final_sources(m, lv);
    m.run(nullptr);
  }
  reset_previous(lv);
  lv.inmem.clear();
  lv.current.clear();
  if (SELactivate(Outselptr, nullptr) != 0) fatal(KQMSG_LIST_FAILED, "");
}

void free_level(SortLevel &lv) {
  free_items(lv, lv.current);
  for (auto &r : lv.inmem)
    free_items(lv, r);
  lv.inmem.clear();
  reset_previous(lv);
  for (auto &f : lv.files)
    ::unlink(f.name.c_str());
  lv.files.clear();
}

} // namespace

void release_item(SortLevel &lv, Item &it) {
  if (it.data == nullptr) return;
  // A pool buffer lies in the level's one block of them.
  const auto at = reinterpret_cast<std::uintptr_t>(it.data);
  const auto first = lv.pool.empty() ? 0 : reinterpret_cast<std::uintptr_t>(lv.pool.front().data());
  if (!lv.pool.empty() && at >= first && at - first < lv.pool.size() * sizeof(lv.pool.front()))
    lv.pool_free.push_back(static_cast<int>((at - first) / sizeof(lv.pool.front())));
  else if (!lv.arena.release(it.data))
    KQfree(it.data);
  it = Item{};
}

ItemArena::~ItemArena() {
  for (const Block &b : blocks_)
    std::free(reinterpret_cast<void *>(b.base));
}

unsigned char *ItemArena::room(std::size_t n) {
  // Items start on 8-byte boundaries.
  const std::size_t need = (std::max<std::size_t>(n, 1) + 7) & ~std::size_t{7};
  if (need > kBlock / 4) return nullptr;
  if (need > left_) {
    void *p = std::aligned_alloc(kBlock, kBlock);
    if (p == nullptr) return nullptr;
    const Block fresh{reinterpret_cast<std::uintptr_t>(p), 0};
    // The block new items were cut from until now goes when none is left.
    if (have_current_ && blocks_[current_].live == 0) {
      std::free(reinterpret_cast<void *>(blocks_[current_].base));
      blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(current_));
    }
    const auto at = std::lower_bound(blocks_.begin(), blocks_.end(), fresh.base,
                                     [](const Block &b, std::uintptr_t base) { return b.base < base; });
    const auto placed = blocks_.insert(at, fresh);
    current_ = static_cast<std::size_t>(placed - blocks_.begin());
    have_current_ = true;
    next_ = static_cast<unsigned char *>(p);
    left_ = kBlock;
  }
  unsigned char *out = next_;
  next_ += need;
  left_ -= need;
  ++blocks_[current_].live;
  return out;
}

bool ItemArena::release(const unsigned char *p) {
  if (blocks_.empty()) return false;
  const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(p) & ~(std::uintptr_t{kBlock} - 1);
  const auto at = std::lower_bound(blocks_.begin(), blocks_.end(), base,
                                   [](const Block &b, std::uintptr_t v) { return b.base < v; });
  if (at == blocks_.end() || at->base != base) return false;
  const auto index = static_cast<std::size_t>(at - blocks_.begin());
  if (--at->live == 0 && index != current_) {
    std::free(reinterpret_cast<void *>(base));
    blocks_.erase(at);
    if (current_ > index) --current_;
  }
  return true;
}

std::size_t sort_depth() {
  return levels().size();
}

unsigned char *sort_item_room(std::size_t length) {
  auto &lv_stack = levels();
  unsigned char *p = lv_stack.empty() ? nullptr : lv_stack.back()->arena.room(length + 1);
  return p != nullptr ? p : static_cast<unsigned char *>(KQmalloc(length + 1));
}

} // namespace velmora::query

using namespace velmora;
using namespace velmora::query;

extern "C" {

KQ_EXPORT void sortinit(void) {
  auto &lv_stack = levels();
  auto lv = std::make_unique<SortLevel>();
  lv->runsz = std::max<int>(2, static_cast<int>(config_word(KQC_QSRUNSZ)));
  lv->brnch = std::max<int>(2, static_cast<int>(config_word(KQC_QSBRNCH)));
  lv->maxkey = std::max<int>(1, static_cast<int>(config_word(KQC_QSMXKEY)));
  // One program serves the session: a level nested in one that uses it
  // sorts in memory and run files.
  bool outer_uses_program = false;
  for (auto &o : lv_stack)
    outer_uses_program = outer_uses_program || o->external;
  lv->external = config_word(KQC_KQTSORT) == 1 && !outer_uses_program;
  lv->current.reserve(static_cast<std::size_t>(lv->runsz));
  lv->pool.resize(static_cast<std::size_t>(lv->brnch) + 1);
  for (int i = lv->brnch; i >= 0; --i)
    lv->pool_free.push_back(i);

  if (lv_stack.empty()) {
    for (int k = 0; k < 3; ++k)
      if (base_keys(k).size() < static_cast<std::size_t>(lv->maxkey))
        base_keys(k).resize(static_cast<std::size_t>(lv->maxkey), 0);
    Qdir = base_keys(0).data();
    Qjust = base_keys(1).data();
    Qcomptype = base_keys(2).data();
  } else {
    // The outer level's values wait in this level until it ends.
    lv->saved_srtkey = srtkey;
    lv->saved_sortunique = sortunique;
    lv->saved_outsel = Outselptr;
    lv->saved_selected = selected_records;
    lv->qdir.assign(static_cast<std::size_t>(lv->maxkey), 0);
    lv->qjust.assign(static_cast<std::size_t>(lv->maxkey), 0);
    lv->qcomptype.assign(static_cast<std::size_t>(lv->maxkey), 0);
    Qdir = lv->qdir.data();
    Qjust = lv->qjust.data();
    Qcomptype = lv->qcomptype.data();
    auto *out = static_cast<sellist *>(KQmalloc(sizeof(sellist)));
    SELinit(out);
    Outselptr = out;
    lv->owns_outsel = true;
    sortunique = 0;
  }
  srtkey = 0;
  lv_stack.push_back(std::move(lv));
}

KQ_EXPORT void qinsert(int32_t length, unsigned char *item) {
  auto &lv_stack = levels();
  if (lv_stack.empty()) {
    if (item != nullptr) KQfree(item);
    return;
  }
  SortLevel &lv = *lv_stack.back();
  if (item == nullptr) {
    finish_input(lv);
    return;
  }
  Item it;
  it.len = length < 0 ? 0 : length;
  it.data = item;
  if (static_cast<int>(lv.current.size()) >= lv.runsz) {
    // The new item waits in a guard, so a failing flush releases it.
    struct Pending {
      SortLevel &lv;
      Item &it;
      ~Pending() { release_item(lv, it); }
    } pending{lv, it};
    if (lv.external)
      external_flush(lv);
    else
      internal_flush(lv);
    lv.current.push_back(it);
    it = Item{};
    return;
  }
  lv.current.push_back(it);
}

KQ_EXPORT int SortIsOpen(void) {
  return levels().empty() ? 0 : 1;
}

KQ_EXPORT void sortfin(void) {
  std::unique_ptr<SortLevel> lv = pop_level();
  if (lv != nullptr) free_level(*lv);
}

} // extern "C"

namespace velmora::query {
namespace {

// Takes the innermost level off the stack and puts the outer level's
// values back in force (its items, runs and files stay with it).
std::unique_ptr<SortLevel> pop_level() {
  auto &lv_stack = levels();
  if (lv_stack.empty()) return nullptr;
  std::unique_ptr<SortLevel> lv = std::move(lv_stack.back());
  lv_stack.pop_back();
  if (lv_stack.empty()) {
    if (lv->external && sort_program_running()) SortStop();
    srtkey = 0;
    return lv;
  }
  if (lv->owns_outsel && Outselptr != nullptr) {
    SELclose(Outselptr);
    KQfree(Outselptr);
  }
  srtkey = lv->saved_srtkey;
  sortunique = lv->saved_sortunique;
  Outselptr = lv->saved_outsel;
  selected_records = lv->saved_selected;
  SortLevel &outer = *lv_stack.back();
  if (lv_stack.size() == 1) {
    Qdir = base_keys(0).data();
    Qjust = base_keys(1).data();
    Qcomptype = base_keys(2).data();
  } else {
    Qdir = outer.qdir.data();
    Qjust = outer.qjust.data();
    Qcomptype = outer.qcomptype.data();
  }
  return lv;
}

} // namespace

// A level taken off the stack, its final merge and its own copy of the key
// description.
struct SortedItems::State {
  std::unique_ptr<SortLevel> lv;
  std::unique_ptr<Merge> merge;
  std::vector<std::int32_t> qdir, qjust, qcomptype;
  std::int32_t keys = 0;
  std::int32_t unique = 0;
  bool started = false;

  ~State() {
    // The merge deletes the files it consumes and lets go of its runs'
    // items taken; the level frees the rest.
    merge.reset();
    if (lv != nullptr) free_level(*lv);
  }
};

namespace {

// Puts a taken level's key description in force while it merges, and the
// one in force before back afterwards.
class LevelKeys {
public:
  explicit LevelKeys(SortedItems::State &s)
      : dir_(Qdir), just_(Qjust), comptype_(Qcomptype), keys_(srtkey), unique_(sortunique) {
    Qdir = s.qdir.data();
    Qjust = s.qjust.data();
    Qcomptype = s.qcomptype.data();
    srtkey = s.keys;
    sortunique = s.unique;
  }
  ~LevelKeys() {
    Qdir = dir_;
    Qjust = just_;
    Qcomptype = comptype_;
    srtkey = keys_;
    sortunique = unique_;
  }
  LevelKeys(const LevelKeys &) = delete;
  LevelKeys &operator=(const LevelKeys &) = delete;

private:
  std::int32_t *dir_, *just_, *comptype_;
  std::int32_t keys_, unique_;
};

} // namespace

SortedItems::SortedItems() : s_(std::make_unique<State>()) {}
SortedItems::~SortedItems() = default;

std::unique_ptr<SortedItems> SortedItems::take() {
  auto &lv_stack = levels();
  if (lv_stack.empty()) return nullptr;
  SortLevel &lv = *lv_stack.back();
  end_input(lv);
  std::unique_ptr<SortedItems> out(new SortedItems);
  State &s = *out->s_;
  const auto n = static_cast<std::size_t>(lv.maxkey);
  s.qdir.assign(Qdir, Qdir + n);
  s.qjust.assign(Qjust, Qjust + n);
  s.qcomptype.assign(Qcomptype, Qcomptype + n);
  s.keys = srtkey;
  s.unique = sortunique;
  s.merge = std::make_unique<Merge>(lv);
  add_final_sources(*s.merge, lv);
  s.lv = pop_level();
  return out;
}

bool SortedItems::next(STR &item) {
  State &s = *s_;
  const LevelKeys keys(s);
  if (!s.started) {
    s.started = true;
    s.merge->start();
  }
  if (!s.merge->step()) return false;
  item = STR{s.lv->previous.len, s.lv->previous.data};
  return true;
}

} // namespace velmora::query
