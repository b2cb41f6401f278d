// Placeholder of the tape units' record read (MTread) until tape units
// are attached and driven: unit n (the code's last digit) is a disk file
// holding an emulated tape, "&TAPE<n>&" in the current account, read from
// its start once per process. Each record is a 12-byte header (four
// blanks, or "EOF" and 0xFF for a tape mark, then eight bytes 0xF6)
// followed by kBlockSize bytes, zero-padded. Option bit 2 of the code's
// hundreds digit inverts the high bit of every byte.
#include "velmora/export.h"
#include "velmora/kqstr.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int kUnits = 9;
constexpr long kHeaderSize = 12;
constexpr long kBlockSize = 512;
constexpr int kErrNotAssigned = 800, kErrTapeMark = 801, kErrNoMoreData = 809;
constexpr int kOptionInvertHigh = 2;

long g_position[kUnits] = {};

} // namespace

extern "C" KQ_EXPORT __attribute__((weak)) STR MTread(int unit_code, int *failed) {
  *failed = 1;
  const int unit = unit_code < 0 ? -1 : unit_code % 10;
  const int options = unit_code < 0 ? 0 : (unit_code / 100) % 10;
  if (unit < 0 || unit >= kUnits) {
    errno = kErrNotAssigned;
    return STR{0, nullptr};
  }
  const std::string path = "&TAPE" + std::to_string(unit) + "&";
  FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    errno = kErrNotAssigned;
    return STR{0, nullptr};
  }
  unsigned char header[kHeaderSize];
  std::string body(static_cast<size_t>(kBlockSize), '\0');
  const bool whole = std::fseek(f, g_position[unit], SEEK_SET) == 0 &&
                     std::fread(header, 1, kHeaderSize, f) == static_cast<size_t>(kHeaderSize) &&
                     std::fread(body.data(), 1, body.size(), f) == body.size();
  std::fclose(f);
  if (!whole) {
    errno = kErrNoMoreData;
    return STR{0, nullptr};
  }
  g_position[unit] += kHeaderSize + kBlockSize;
  if (std::memcmp(header, "EOF\xFF", 4) == 0) {
    errno = kErrTapeMark;
    return STR{0, nullptr};
  }
  while (!body.empty() && body.back() == '\0')
    body.pop_back();
  if (options & kOptionInvertHigh)
    for (char &c : body)
      c = static_cast<char>(static_cast<unsigned char>(c) ^ 0x80u);
  auto *data = static_cast<unsigned char *>(KQmalloc(body.size()));
  if (!body.empty()) std::memcpy(data, body.data(), body.size());
  *failed = 0;
  return STR{static_cast<int32_t>(body.size()), data};
}
