// Fuzz target of the group walker: random file images (a hashed file, or
// a dynamic file's "DATA.30" and "OVER.30") are searched with DBsrchgrp,
// and the blocks and items a search leaves are compacted (DBcompact) and
// freed (DBfreeitem). Nothing may crash, read outside the buffer or walk
// without end, and two properties must hold:
//   - a block that a sound walk noted for compaction compacts;
//   - freeing an item of a sound group leaves the group sound.
//
// Input: byte 0 chooses the layout (1, 3, 5) and the file type (hashed or
// dynamic), byte 1 the group size (512 or 1024 bytes), byte 2 the key
// length (0 to 15) followed by the key, bytes 3 and 4 the item size to
// note room for; the rest is the file image (for a dynamic file, the first
// half "DATA.30" and the second half "OVER.30").
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "velmora/dbblock.h"
#include "velmora/dbitem.h"
#include "velmora/dbsearch.h"
#include "velmora/fdesc.h"
#include "velmora/mf.h"
#include "temp_dir.h"

namespace {

struct Files {
  velmora::test::TempDir folder{"velmora-fuzz"};
  std::string dir = folder.str();
  std::vector<char> data_path, over_path;
  fdesc fd;
  MF over;
  std::vector<unsigned char> buffer;

  Files() {
    auto make = [&](const char *name, std::vector<char> &path) {
      std::string p = dir + "/" + name;
      path.assign(p.begin(), p.end());
      path.push_back('\0');
      int h = ::open(path.data(), O_CREAT | O_RDWR | O_TRUNC, 0600);
      if (h < 0) abort();
      ::close(h);
    };
    make("DATA.30", data_path);
    make("OVER.30", over_path);
    std::memset(&fd, 0, sizeof fd);
    std::memset(&over, 0, sizeof over);
    if (MFopen(&fd.fd_mf, data_path.data(), MF_RDWR, 1) != 0) abort();
    if (MFopen(&over, over_path.data(), MF_RDWR, 1) != 0) abort();
    buffer.resize(1024);
  }

  void load(const std::vector<char> &path, const uint8_t *bytes, size_t n) {
    int h = ::open(path.data(), O_RDWR | O_TRUNC);
    if (h < 0) abort();
    if (n > 0 && ::write(h, bytes, n) != static_cast<ssize_t>(n)) abort();
    ::close(h);
  }
};

Files &files() {
  static Files f;
  return f;
}

// A full walk that matches nothing: true when the chain is sound.
bool sound(fdesc *fd, std::int64_t primary) {
  ovf30 = 0;
  if (DBrblok(fd, primary) != 0) return false;
  int nf = 0;
  return DBsrchgrp(fd, -1, nullptr, 0, &nf) == nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 5) return 0;
  Files &f = files();
  const int layouts[] = {1, 3, 5};
  const int layout = layouts[(data[0] & 0x7F) % 3];
  const bool dynamic = (data[0] & 0x80) != 0;
  const int group = (data[1] & 1) ? 1024 : 512;
  const int keylen = data[2] & 0x0F;
  size_t pos = 3;
  if (size < pos + keylen + 2) return 0;
  const unsigned char *key = data + pos;
  pos += keylen;
  const std::int64_t want = data[pos] | (data[pos + 1] << 8);
  pos += 2;
  const uint8_t *image = data + pos;
  const size_t image_len = size - pos;

  fdesc *fd = &f.fd;
  fd->fd_layout = layout;
  fd->fd_itemhdr = layout == 5 ? 24 : 12;
  fd->fd_type = dynamic ? 30 : 2;
  fd->fd_grpsize = group;
  fd->fd_sep = group / 512;
  fd->fd_datastart = group;
  fd->fd_modulus = 1;
  fd->fd_over = dynamic ? &f.over : nullptr;
  fd->fd_grpbuf = f.buffer.data();
  velmora::storage::point_block_buffer(fd);
  if (dynamic) {
    f.load(f.data_path, image, image_len / 2);
    f.load(f.over_path, image + image_len / 2, image_len - image_len / 2);
  } else {
    f.load(f.data_path, image, image_len);
  }
  const std::int64_t primary = group;

  // The search for the key, and compaction of the block it noted.
  ovf30 = 0;
  if (DBrblok(fd, primary) != 0) return 0;
  int notfound = 0;
  unsigned char *r = DBsrchgrp(fd, keylen, key, want, &notfound);
  if (r == nullptr) {
    if (svbptr != 0) {
      if (DBcompact(fd) != 0) __builtin_trap();
    }
  } else if (r != DB_GROUP_BROKEN) {
    if (sound(fd, primary)) {
      ovf30 = 0;
      if (DBrblok(fd, primary) != 0) __builtin_trap();
      unsigned char *again = DBsrchgrp(fd, keylen, key, want, &notfound);
      if (again == nullptr || again == DB_GROUP_BROKEN) __builtin_trap();
      DBfreeitem(fd, again, want);
      if (!sound(fd, primary)) __builtin_trap();
    }
  }
  ovf30 = 0;
  return 0;
}
