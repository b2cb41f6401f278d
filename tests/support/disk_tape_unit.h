// A disk device (a regular file holding a disk-emulated tape) attached as a
// tape unit for a test; the unit is closed and emptied when it goes.
#pragma once

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "velmora/tape.h"

namespace velmora::test {

struct DiskUnit {
  MTdevice dev{};
  std::string path;
  int n;
  // The file is made empty, or holds contents; keep leaves it as it is.
  DiskUnit(const std::string &p, int unit, uint32_t block, const std::string &contents = "", bool keep = false)
      : path(p), n(unit) {
    if (!keep) std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
    std::snprintf(dev.path, MT_PATH_MAX, "%s", path.c_str());
    MTunit &u = MTfile[n];
    u = MTunit{};
    u.definition = &dev;
    u.handle = -1;
    u.kind = 'F';
    u.block_size = block;
    u.volume = 1;
  }
  ~DiskUnit() {
    MTclose(&MTfile[n].handle);
    MTfile[n] = MTunit{};
    MTfile[n].handle = -1;
  }
  DiskUnit(const DiskUnit &) = delete;
  DiskUnit &operator=(const DiskUnit &) = delete;
  std::string bytes() const { return TempDir::read(path); }
  // The records on the device, each a 12-byte header and block-size bytes.
  std::vector<std::string> records() const {
    const std::string b = bytes();
    const size_t size = MT_HEADER_SIZE + MTfile[n].block_size;
    std::vector<std::string> out;
    for (size_t at = 0; at + size <= b.size(); at += size)
      out.push_back(b.substr(at, size));
    return out;
  }
};

} // namespace velmora::test
