// Fuzz target of the check-and-repair library's group walk: random group
// areas behind a sound header (a hashed file, or a dynamic file's
// "DATA.30" and "OVER.30") are walked group by group with
// fixtool_StartGroup and fixtool_NextItem, measuring every item and key
// stood on, and each group's end and predecessors are looked up and its
// chain cut in memory. Nothing may crash or read outside a block buffer
// (the sanitizers watch), and no walk may go on for ever: a group takes at
// most as many steps as the file has item places and buffer blocks, and
// every lookup returns.
//
// Input: byte 0 chooses the layout (1, 3, 5) and the file type (hashed or
// dynamic), byte 1 the group size (512 or 1024 bytes), byte 2 the modulus
// (1 to 4); the rest is the group area (for a dynamic file, the first
// modulus groups "DATA.30" and the rest "OVER.30").
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "velmora/fileheader.h"
#include "velmora/fixtool.h"
#include "temp_dir.h"

namespace fx = velmora::fixtool;

namespace {

std::string folder() {
  static const velmora::test::TempDir made("velmora-fuzz-fix");
  return made.str();
}

void put(const std::string &path, const std::vector<unsigned char> &bytes) {
  const int h = ::open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
  if (h < 0) abort();
  if (!bytes.empty() && ::write(h, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) abort();
  ::close(h);
}

std::vector<unsigned char> header(int layout, int type, std::int64_t modulus, int separation) {
  velmora::storage::FileHeader h(layout);
  h.set_number(FH_MAGIC, static_cast<std::int32_t>(velmora::storage::header_magic(layout)));
  h.set_number(FH_MODULUS, modulus);
  h.set_number(FH_SEPARATION, separation);
  h.set_number(FH_TYPE, type);
  if (type == 30) {
    h.set_number(7, 20);
    h.set_number(10, modulus);
    h.set_number(11, modulus >= 4 ? 4 : modulus >= 2 ? 2 : 1);
    h.set_number(15, 1);
  }
  auto b = h.bytes();
  std::vector<unsigned char> out(b.begin(), b.end());
  // Groups start at one group size (1024 for 512-byte groups).
  out.resize(static_cast<std::size_t>(separation == 1 ? 1024 : separation * 512), 0);
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 3) return 0;
  const int layouts[] = {1, 3, 5};
  const int layout = layouts[data[0] % 3];
  const bool dynamic = (data[0] & 4) != 0;
  const int separation = (data[1] & 1) ? 2 : 1;
  const std::int64_t modulus = 1 + data[2] % 4;
  const std::int64_t G = separation * 512;
  const std::uint8_t *area = data + 3;
  const std::size_t n = size - 3;
  if (n > static_cast<std::size_t>(G) * 12) return 0;

  const std::string dir = folder();
  const int type = dynamic ? 30 : 2;
  std::vector<unsigned char> file = header(layout, type, modulus, separation);
  if (!dynamic) {
    file.insert(file.end(), area, area + n);
    put(dir + "/H", file);
  } else {
    const std::size_t primary = std::min(n, static_cast<std::size_t>(modulus * G));
    file.insert(file.end(), area, area + primary);
    const std::string d = dir + "/D";
    ::mkdir(d.c_str(), 0700);
    put(d + "/.Type30", {});
    put(d + "/DATA.30", file);
    std::vector<unsigned char> over = header(layout, type, 0, separation);
    over.insert(over.end(), area + primary, area + n);
    put(d + "/OVER.30", over);
  }

  if (fixtool_OpenFile(dynamic ? "D" : "H", dir.c_str(), 0) != FIXTOOL_OK || fixtool_ReadHeader() != FIXTOOL_OK) abort();
  fx::describe_from_header(255);
  // Every place an item can stand, and every buffer block of every record.
  const std::int64_t blocks = static_cast<std::int64_t>(n) / G + 2;
  const std::int64_t bound = blocks * G * (blocks + 1) + 16;
  const std::int64_t m = fx::modulus();
  for (std::int64_t g = 1; g <= m; ++g) {
    if (fx::walk().group != g && fixtool_StartGroup(g, 1) != FIXTOOL_OK) continue;
    std::int64_t steps = 0;
    for (;;) {
      STR key{}, value{};
      fixtool_MeasureItem(&key, &value);
      if (key.length > 0 && (key.data < fx::current_buffer().data() ||
                             key.data + key.length > fx::current_buffer().data() + G))
        abort();
      fixtool_CurrentKey(&key, 1);
      const int rc = fixtool_NextItem();
      if (rc != FIXTOOL_OK && rc != FIXTOOL_LOOP) break;
      if (fx::walk().group != g) break;
      if (++steps > bound) abort(); // a walk that does not end
    }
    fixtool_item it{};
    std::int64_t last = 0, overflow = 0;
    fixtool_FindGroupEnd(g, FIXTOOL_SLOT_CHAIN, &it, &last, &overflow);
    fixtool_FindPredecessor(fixtool_GroupOffset(g), fixtool_GroupOffset(g) + G / 2, INT64_MAX, fx::parts().data);
    if (fixtool_StartGroup(g, 0) == FIXTOOL_OK) fixtool_CutChain();
  }
  fixtool_FreeBuffers();
  fixtool_CloseFile();
  return 0;
}
