// tsort: the external sort program the engine starts when KQTSORT is 1.
//
// Standard input carries 512-byte blocks: a 32-bit little-endian "used"
// offset, data up to that offset, the offset again. The data of all blocks
// is one item stream: each item a 32-bit length and its bytes (only the
// first piece of an item carries the length). The stream begins with the
// header (notify pipe name, run size, branching, key capacity, number of
// keys, numeric tolerance, then direction, justification and comparison
// type per key); the program answers one byte on standard output. Then runs
// follow: a full run is known by its count, a shorter one ends with the
// two-byte end-of-run marker; after each run comes its destination. The
// destination "tsort" keeps the run; a path makes the program write every
// run it holds, sorted by the engine's own key comparison, into that file
// (each item a 32-bit little-endian length and its bytes) and answer "C".
// The engine stops the program; it also ends at the end of its input.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "velmora/le_coding.h"
#include "velmora/select.h"

extern "C" int toosmall;

namespace {

constexpr int kBlock = 512;

// The item stream over the blocks of standard input.
class Stream {
public:
  // Reads the next item; false at the end of the input or on a bad block.
  bool item(std::string &out) {
    unsigned char len[4];
    if (!bytes(len, 4)) return false;
    const std::uint32_t n = velmora::load_le32(len);
    out.resize(n);
    return n == 0 || bytes(reinterpret_cast<unsigned char *>(out.data()), n);
  }

private:
  bool bytes(unsigned char *to, std::size_t n) {
    while (n > 0) {
      if (pos_ >= end_ && !next_block()) return false;
      std::size_t take = std::min<std::size_t>(n, static_cast<std::size_t>(end_ - pos_));
      std::memcpy(to, block_ + pos_, take);
      to += take;
      n -= take;
      pos_ += static_cast<int>(take);
    }
    return true;
  }
  bool next_block() {
    std::size_t got = 0;
    while (got < kBlock) {
      ssize_t r = ::read(0, block_ + got, kBlock - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    const std::uint32_t used = velmora::load_le32(block_);
    if (used < 4 || used > kBlock - 4 || velmora::load_le32(block_ + used) != used) return false;
    pos_ = 4;
    end_ = static_cast<int>(used);
    return true;
  }
  unsigned char block_[kBlock] = {};
  int pos_ = 0;
  int end_ = 0;
};

bool answer(char c) {
  for (;;) {
    ssize_t r = ::write(1, &c, 1);
    if (r == 1) return true;
    if (r < 0 && errno == EINTR) continue;
    return false;
  }
}

bool write_all(int fd, const std::string &s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t r = ::write(fd, s.data() + off, s.size() - off);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    off += static_cast<std::size_t>(r);
  }
  return true;
}

// Sorts the held items and writes them into the named run file.
bool write_run_file(const std::string &path, std::vector<std::string> &held) {
  std::stable_sort(held.begin(), held.end(), [](const std::string &a, const std::string &b) {
    STR sa{static_cast<std::int32_t>(a.size()),
           reinterpret_cast<unsigned char *>(const_cast<char *>(a.data()))};
    STR sb{static_cast<std::int32_t>(b.size()),
           reinterpret_cast<unsigned char *>(const_cast<char *>(b.data()))};
    return qcomp(sa, sb, 0, 0) < 0;
  });
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  std::string out;
  for (const auto &it : held) {
    unsigned char len[4];
    velmora::store_le32(len, static_cast<std::uint32_t>(it.size()));
    out.append(reinterpret_cast<char *>(len), 4);
    out += it;
    if (out.size() >= 65536) {
      if (!write_all(fd, out)) return ::close(fd), false;
      out.clear();
    }
  }
  const bool ok = write_all(fd, out);
  held.clear();
  return ::close(fd) == 0 && ok;
}

long number(const std::string &s) {
  return std::strtol(s.c_str(), nullptr, 10);
}

} // namespace

int main() {
  Stream in;
  std::string notify, text;
  std::vector<long> head;
  if (!in.item(notify)) return 2;
  for (int i = 0; i < 5; ++i) {
    if (!in.item(text)) return 2;
    head.push_back(number(text));
  }
  const long runsz = head[0];
  const long nkeys = head[3];
  if (runsz < 1 || nkeys < 0 || nkeys > 4096) return 2;
  toosmall = static_cast<int>(head[4]);
  std::vector<std::int32_t> dir(static_cast<std::size_t>(nkeys) + 1), just(dir.size()), type(dir.size());
  for (long k = 0; k < nkeys; ++k) {
    std::string d, j, t;
    if (!in.item(d) || !in.item(j) || !in.item(t)) return 2;
    dir[static_cast<std::size_t>(k)] = static_cast<std::int32_t>(number(d));
    just[static_cast<std::size_t>(k)] = static_cast<std::int32_t>(number(j));
    type[static_cast<std::size_t>(k)] = static_cast<std::int32_t>(number(t));
  }
  Qdir = dir.data();
  Qjust = just.data();
  Qcomptype = type.data();
  srtkey = static_cast<std::int32_t>(nkeys);
  if (!answer('S')) return 3;

  std::vector<std::string> held;
  long in_run = 0;
  bool want_destination = false;
  std::string it;
  while (in.item(it)) {
    if (want_destination) {
      want_destination = false;
      in_run = 0;
      if (it == "tsort") continue;
      if (!write_run_file(it, held) || !answer('C')) return 4;
      continue;
    }
    if (it.size() == 2 && it[0] == '\0' && it[1] == '\0') {
      want_destination = true;
      continue;
    }
    held.push_back(it);
    if (++in_run == runsz) want_destination = true;
  }
  return 0;
}
