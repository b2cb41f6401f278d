// The on-disk walk of a hashed or dynamic file that the record-writing
// tests share: every group chain and data-buffer chain checked against the
// link and length rules, and the helpers that write records and close files.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "open_read_support.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/kqlock.h"
#include "velmora/dbhash.h"
#include "velmora/dbitem.h"
#include "velmora/dbwrite.h"
#include "velmora/fileheader.h"

namespace velmora::test {

// Runs a dynamic file's split or merge as the record writer does: under
// the header latch. -100 when the latch is refused.
inline int under_header_latch(fdesc &fd, int (*change)(fdesc *)) {
  if (DBwsemp(&fd, 0, nulstr, 1) != 0) return -100;
  T30zero_is_locked = 1;
  const int r = change(&fd);
  T30zero_is_locked = 0;
  DBwsemv(&fd, 0);
  return r;
}

inline std::uint64_t word_at(const std::vector<unsigned char> &b, std::size_t at, int w) {
  std::uint64_t v = 0;
  for (int i = w - 1; i >= 0; --i)
    v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}

// The 32-bit link stored at byte off of the file at path.
inline std::int64_t link_at(const std::string &path, std::int64_t off) {
  return static_cast<std::int64_t>(word_at(read_file_range(path, off, 4), 0, 4));
}

inline std::string path_of_blocks(const std::string &path, const HashedFileSpec &spec, bool over) {
  if (spec.type != 30) return path;
  return path + (over ? "/OVER.30" : "/DATA.30");
}

// Walks every group and data-buffer chain of a file as written on disk and
// checks the link and length invariants; returns the records it found. Every
// overflow block must be used exactly once or be on the free chain.
inline std::map<std::string, std::string> walk_file(const std::string &path, const HashedFileSpec &spec) {
  std::map<std::string, std::string> found;
  const int layout = spec.effective_layout();
  const velmora::storage::ItemLayout l = velmora::storage::ItemLayout::of(layout);
  const std::int64_t G = spec.group_size();
  const bool dynamic = spec.type == 30;
  const std::string data_path = path_of_blocks(path, spec, false);
  const std::string over_path = path_of_blocks(path, spec, true);
  const std::int64_t over_start = overflow_offset(spec, 0);
  const std::int64_t over_end = static_cast<std::int64_t>(std::filesystem::file_size(over_path));
  std::set<std::int64_t> used;
  // A dynamic file's groups are those of its current shape.
  std::int64_t modulus = spec.modulus;
  if (dynamic) {
    const auto info = velmora::storage::header_field(layout, FH_T30INFO);
    const auto bytes = read_file_range(data_path, info->offset, static_cast<std::size_t>(info->size));
    const auto shape = velmora::storage::linear_hash_state(bytes, layout);
    if (shape) modulus = shape->base_modulus + shape->next_split - 1;
  }
  auto block = [&](bool over, std::int64_t off) {
    return read_file_range(over ? over_path : data_path, off, static_cast<std::size_t>(G));
  };
  auto flag = [&](const std::vector<unsigned char> &b, std::size_t at, int f) {
    return (word_at(b, at + static_cast<std::size_t>(l.flags), 4) & velmora::storage::flag_bit(f)) != 0;
  };
  auto use = [&](std::int64_t off) {
    EXPECT_GE(off, over_start);
    EXPECT_LT(off, over_end);
    EXPECT_EQ((off - over_start) % G, 0);
    EXPECT_TRUE(used.insert(off).second) << "block used twice: " << off;
  };
  for (std::int64_t g = 0; g < modulus; ++g) {
    std::int64_t base = spec.data_start() + g * G;
    bool over = false;
    std::vector<unsigned char> b = block(over, base);
    std::int64_t item_off = base, back = 0;
    for (int steps = 0;; ++steps) {
      if (steps > 100000) {
        ADD_FAILURE() << "group chain does not end";
        return found;
      }
      const std::size_t at = static_cast<std::size_t>(item_off - base);
      EXPECT_LE(static_cast<std::int64_t>(at) + l.header, G);
      const std::int64_t f = static_cast<std::int64_t>(word_at(b, at, l.word));
      const bool fwdout = flag(b, at, DBF_FWDOUT);
      const bool leaves = fwdout || !(f > base && f < base + G);
      const std::int64_t len = leaves ? base + G - item_off : f - item_off;
      const std::int64_t w2 =
          static_cast<std::int64_t>(word_at(b, at + static_cast<std::size_t>(l.word), l.word));
      EXPECT_EQ(w2 ^ len, back) << "group " << g << " item at " << item_off;
      if ((w2 ^ len) != back || len < l.header) return found;
      if (!flag(b, at, DBF_FREE)) {
        const bool large = flag(b, at, DBF_LARGE);
        const std::size_t karea = at + static_cast<std::size_t>(large ? l.large_key : l.small_key);
        std::size_t e = karea;
        while (e < at + static_cast<std::size_t>(len) && b[e] != 0xFF)
          ++e;
        const std::string key(b.begin() + static_cast<long>(karea), b.begin() + static_cast<long>(e));
        EXPECT_TRUE(found.emplace(key, "").second) << "key twice: " << key;
        if (large) {
          std::int64_t nb = static_cast<std::int64_t>(word_at(b, at + static_cast<std::size_t>(l.word4), 4));
          std::int64_t cur =
              static_cast<std::int64_t>(word_at(b, at + static_cast<std::size_t>(l.word3), l.word));
          std::int64_t prev = base; // the block holding the head item
          for (std::int64_t k = 0; k < nb; ++k) {
            use(cur);
            const std::vector<unsigned char> ob = block(true, cur);
            EXPECT_EQ(static_cast<std::int64_t>(word_at(ob, static_cast<std::size_t>(l.word), l.word)) ^ G,
                      prev)
                << "data buffer " << cur;
            EXPECT_TRUE(flag(ob, 0, DBF_WRITTEN));
            EXPECT_FALSE(flag(ob, 0, DBF_FREE));
            prev = cur;
            cur = static_cast<std::int64_t>(word_at(ob, 0, l.word));
          }
          EXPECT_EQ(cur, 0) << "the last data buffer ends its chain";
        }
      }
      if (f == 0) break;
      if (!leaves) {
        back = item_off;
        item_off = f;
        continue;
      }
      back = base;
      over = over || dynamic;
      if (!dynamic) {
        EXPECT_GE(f, over_start);
      }
      use(f);
      base = item_off = f;
      b = block(over || dynamic, base);
    }
  }
  // The free chain: aligned, free, disjoint from what is used, and with the
  // used blocks it covers the whole overflow area.
  const auto f5 = velmora::storage::header_field(layout, 5);
  const int w = layout == 5 ? 8 : 4;
  const auto head = read_file_range(over_path, f5->offset, static_cast<std::size_t>(w));
  std::int64_t cur = static_cast<std::int64_t>(word_at(head, 0, w));
  std::int64_t free_count = 0;
  while (cur != 0) {
    EXPECT_EQ(cur % 512, 0);
    use(cur);
    const auto fb = block(true, cur);
    EXPECT_TRUE(flag(fb, 0, DBF_FREE)) << "free buffer " << cur;
    cur = static_cast<std::int64_t>(word_at(fb, 0, w));
    if (++free_count > 1000000) break;
  }
  // A new dynamic file's overflow file may start with one unused block (a
  // file that never needed a buffer may have none).
  const std::int64_t spare = dynamic && over_end >= over_start + G && used.count(over_start) == 0 ? 1 : 0;
  if (static_cast<std::int64_t>(used.size()) + spare != (over_end - over_start) / G) {
    // Names the blocks neither used nor free, with the start of their text.
    std::string lost;
    for (std::int64_t off = over_start + spare * G; off + G <= over_end; off += G) {
      if (used.count(off) != 0) continue;
      const auto b = block(true, off);
      std::string text;
      for (std::size_t i = static_cast<std::size_t>(l.header); i < b.size() && text.size() < 24; ++i)
        if (b[i] >= 0x20 && b[i] < 0x7F) text += static_cast<char>(b[i]);
      lost += " " + std::to_string(off) + (flag(b, 0, DBF_FREE) ? " (free)" : "") + " [" + text + "]";
    }
    ADD_FAILURE() << "blocks lost:" << lost;
  }
  return found;
}

// Record IDs of the model tests: a third carry value and subvalue marks,
// a third a text mark, the rest none.
inline std::string key_with_marks(unsigned n) {
  std::string k = "K" + std::to_string(n);
  if (n % 3 == 0)
    k += "\xFD"
         "v\xFC";
  if (n % 3 == 1) k += "\xFB";
  return k;
}

inline std::string random_record(std::mt19937 &gen, std::size_t n) {
  std::string s(n, '\0');
  for (char &c : s)
    c = static_cast<char>(gen() & 0xFF);
  return s;
}

inline int write_record(fdesc &fd, const std::string &k, const std::string &v, int flags = 0) {
  int status = 0;
  STR rec{static_cast<int32_t>(v.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(v.data()))};
  return DBwrite(&fd, key(k), rec, flags, &status);
}

inline void close_fd(fdesc &fd) {
  if (fd.fd_type == 30) DBt30_unshare(&fd);
  velmora::storage::release_opened(&fd);
}

// Changes the file behind the file layer's back (no count moves): the
// last byte of the first occurrence of from becomes to; its offset in *at
// when asked.
inline void change_behind(const std::string &path, const std::string &from, char to, std::int64_t *at = nullptr) {
  const int h = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(h, 0);
  std::string bytes(static_cast<std::size_t>(::lseek(h, 0, SEEK_END)), '\0');
  ASSERT_EQ(::pread(h, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  const std::size_t found = bytes.find(from);
  ASSERT_NE(found, std::string::npos) << from;
  const auto last = static_cast<off_t>(found + from.size() - 1);
  ASSERT_EQ(::pwrite(h, &to, 1, last), 1);
  ::close(h);
  if (at != nullptr) *at = last;
}

// Starts body in a forked process of its own (outside this process's
// transaction) with the file at path open; its exit code is body's answer,
// 90 when the open failed, 91 when a check failed.
inline pid_t start_in_other_process(const std::string &path, const std::function<int(fdesc &)> &body) {
  return start_child([&] {
    TX_active = nullptr;
    return as_process([&] {
      fdesc f{};
      int st = 0;
      if (!open_path(f, path, &st)) return 90;
      const int rc = body(f);
      close_fd(f);
      return ::testing::Test::HasFailure() ? 91 : rc;
    });
  });
}

// Runs body so and waits for its answer.
inline int in_other_process(const std::string &path, const std::function<int(fdesc &)> &body) {
  return wait_exit(start_in_other_process(path, body));
}


} // namespace velmora::test
