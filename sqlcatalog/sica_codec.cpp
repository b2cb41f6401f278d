// The stored form of a SQL table descriptor: the checksum (DBcsumSICA), the
// scramble that the encoder applies and the decoder takes back, and the
// host program's switch Convertsica.
//
// The scramble depends on the length alone and uses no key: it only keeps
// the stored bytes from being read or edited by accident. Encoding
// permutes the byte positions (position j takes the byte from position
// j x s mod n, s the first prime of a fixed list that does not divide the
// length n), then chains every byte to the one before it (docs/sica_format.md
// gives the constants). Decoding undoes the chain, then the permutation.
#include <cstring>
#include <vector>

#include "sica_layout.h"
#include "velmora/kqstr.h"

extern "C" {
KQ_EXPORT int32_t Convertsica = 0;
}

namespace velmora::sqlcatalog {
namespace {

constexpr int kStrides[] = {7, 11, 13, 17, 19, 23, 29, 31, 37, 41, 43, 47};
constexpr unsigned kSeedMul = 0x9D;
constexpr unsigned kSeedAdd = 0x5B;
constexpr unsigned kChainAdd = 0xA7;
constexpr unsigned kChainStep = 0x3B;

// The stride of a length: prime, so coprime with n when it does not divide
// it; the product of the list exceeds every 32-bit length, so one always
// qualifies.
std::int64_t stride(std::int64_t n) {
  for (int s : kStrides)
    if (n % s != 0) return s;
  return 1;
}

unsigned seed(std::int64_t n) {
  return static_cast<unsigned>((n * kSeedMul + kSeedAdd) & 0xFF);
}

// The mask that chains byte i to the stored byte before it.
unsigned char chain_mask(unsigned before, std::int64_t i) {
  return static_cast<unsigned char>((before + kChainAdd + (static_cast<unsigned>(i) * kChainStep)) & 0xFF);
}

void scramble(unsigned char *p, std::int64_t n) {
  if (n <= 0) return;
  const std::int64_t s = stride(n);
  std::vector<unsigned char> in(p, p + n);
  for (std::int64_t j = 0; j < n; ++j)
    p[j] = in[static_cast<std::size_t>((j * s) % n)];
  unsigned before = seed(n);
  for (std::int64_t i = 0; i < n; ++i) {
    p[i] ^= chain_mask(before, i);
    before = p[i];
  }
}

void unscramble(unsigned char *p, std::int64_t n) {
  if (n <= 0) return;
  unsigned before = seed(n);
  for (std::int64_t i = 0; i < n; ++i) {
    const unsigned stored = p[i];
    p[i] ^= chain_mask(before, i);
    before = stored;
  }
  const std::int64_t s = stride(n);
  std::vector<unsigned char> out(p, p + n);
  for (std::int64_t j = 0; j < n; ++j)
    p[(j * s) % n] = out[static_cast<std::size_t>(j)];
}

} // namespace
} // namespace velmora::sqlcatalog

using namespace velmora::sqlcatalog;

extern "C" {

KQ_EXPORT int32_t DBcsumSICA(const SICA *rec, int32_t length) {
  if (rec == nullptr || rec == SICA_FAIL(const SICA, -1)) return -1;
  if (length <= 0) return 0;
  // The layout is told by the magic and byte 23; a shorter record counts as
  // the oldest layout.
  const int at = length > 23 ? checksum_at(rec) : v0::kChecksum;
  return checksum_of(rec, length, at);
}

KQ_EXPORT unsigned char *DBencodeSICA(SICA *rec, int32_t length) {
  if (rec == nullptr || length <= 0) return nullptr;
  const int version = length >= 4 ? record_version(rec) : 0;
  const bool refused = Convertsica != 0 && version >= 1 && version <= 3;
  if (length < 24 || refused || !checksum_ok(rec, length)) {
    KQfree(rec);
    return SICA_FAIL(unsigned char, -1);
  }
  scramble(rec, length);
  return rec;
}

KQ_EXPORT SICA *DBdecodeSICA(unsigned char *bytes, int32_t length) {
  if (bytes == nullptr || length <= 0) return nullptr;
  unscramble(bytes, length);
  if (length >= 4) decode_note().last_magic = load_le32(bytes);
  if (Convertsica == 0) return bytes;
  return upgrade(bytes, length);
}

} // extern "C"
