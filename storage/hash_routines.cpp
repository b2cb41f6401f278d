// Hash routines of hashed files (types 1 to 19 of the hash table) and the
// exported table phash.
//
// Each routine maps a key's bytes to an unsigned 64-bit value, arithmetic
// modulo 2^64. These values fix the group of every stored record, so each
// routine computes exactly its documented value, including for keys holding
// marks (0xF8-0xFF) or any other byte. An empty key gives 0 everywhere.
//
// Terms used below: the digit value of a byte is its low four bits (for every
// byte, letters and marks included); "decimal" accumulates v = v * 10 + digit;
// "6-bit" accumulates v = (v << 6) | (b & 0x3F); "8-bit" v = (v << 8) | b.
#include "velmora/dbhash.h"
#include "velmora/fdesc.h"
#include "velmora/hot_path.h"
#include "velmora/le_coding.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace velmora::storage {
namespace {

using Key = std::span<const unsigned char>;

constexpr unsigned digit(unsigned char b) {
  return b & 15u;
}

// Decimal of eight digit values at once, the first byte the most
// significant: adjacent digits are joined into pairs, the pairs into fours
// and the fours into the whole. A digit value is at most 15, so a pair is
// at most 165, a four at most 16,665 and the whole below 2^32 * 10^4: no
// step carries into the lane beside it.
constexpr std::uint64_t kDigitBytes = 0x0F0F0F0F0F0F0F0Full;
constexpr std::uint64_t kPairLanes = 0x00FF00FF00FF00FFull;
constexpr std::uint64_t kFourLanes = 0x0000FFFF0000FFFFull;
constexpr std::uint64_t kEightDigits = 100000000u;

std::uint64_t decimal8(std::uint64_t bytes) {
  std::uint64_t v = ((bytes & kDigitBytes) * (1u + (10u << 8))) >> 8;
  v = ((v & kPairLanes) * (1u + (100u << 16))) >> 16;
  return ((v & kFourLanes) * (1u + (std::uint64_t{10000} << 32))) >> 32;
}

// Decimal of up to eight bytes: the bytes stand at the end of the word, the
// zero bytes before them adding nothing.
std::uint64_t decimal_short(Key w) {
  unsigned char word[8] = {};
  if (!w.empty()) std::memcpy(word + (8 - w.size()), w.data(), w.size());
  return decimal8(load_le64(word));
}

// v = v * 10 + digit over the bytes, eight bytes a step (mod 2^64 the
// steps compose exactly as the byte loop does).
std::uint64_t decimal(Key w) {
  const std::size_t head = w.size() % 8;
  std::uint64_t v = head != 0 ? decimal_short(w.first(head)) : 0;
  for (std::size_t at = head; at < w.size(); at += 8)
    v = v * kEightDigits + decimal8(load_le64(w.data() + at));
  return v;
}

std::uint64_t six_bit(Key w) {
  std::uint64_t v = 0;
  for (unsigned char b : w)
    v = (v << 6) | (b & 0x3Fu);
  return v;
}

std::uint64_t eight_bit(Key w) {
  std::uint64_t v = 0;
  for (unsigned char b : w)
    v = (v << 8) | b;
  return v;
}

unsigned xor_of(Key w) {
  unsigned x = 0;
  for (unsigned char b : w)
    x ^= b;
  return x;
}

Key last(Key k, std::size_t n) {
  return k.last(std::min(k.size(), n));
}
Key first(Key k, std::size_t n) {
  return k.first(std::min(k.size(), n));
}

// XOR of the values of the key's consecutive chunks of `size` bytes (the
// last chunk may be shorter).
template <std::uint64_t (*Value)(Key)> std::uint64_t chunked(Key k, std::size_t size) {
  std::uint64_t v = 0;
  for (std::size_t at = 0; at < k.size(); at += size)
    v ^= Value(k.subspan(at, std::min(size, k.size() - at)));
  return v;
}

// Decimal, in key order, of the first eight bytes whose digit value is at
// most 9, skipping the others.
std::uint64_t decimal_of_first_digits(Key k) {
  std::uint64_t v = 0;
  int n = 0;
  for (std::size_t i = 0; i < k.size() && n < 8; ++i)
    if (digit(k[i]) <= 9) {
      v = v * 10 + digit(k[i]);
      ++n;
    }
  return v;
}

// The same for the last eight such bytes, found scanning from the end; each
// digit found is worth ten times the one found before it.
std::uint64_t decimal_of_last_digits(Key k) {
  std::uint64_t v = 0, place = 1;
  int n = 0;
  for (std::size_t i = k.size(); i > 0 && n < 8; --i)
    if (digit(k[i - 1]) <= 9) {
      v += digit(k[i - 1]) * place;
      place *= 10;
      ++n;
    }
  return v;
}

// v = v * 10 + b with the full byte value.
std::uint64_t byte_decimal(Key w) {
  std::uint64_t v = 0;
  for (unsigned char b : w)
    v = v * 10 + b;
  return v;
}

std::uint64_t value1(Key k) {
  if (k.size() <= 15) return decimal(last(k, 8));
  return decimal(k.subspan(8, 7)) * 10 + (xor_of(k.subspan(15)) & 15u);
}
std::uint64_t value2(Key k) {
  // A key of eight bytes or more: its last eight bytes in one step.
  if (k.size() >= 8) return decimal8(load_le64(k.data() + k.size() - 8));
  return decimal(k);
}
std::uint64_t value3(Key k) {
  return decimal_of_last_digits(k);
}
std::uint64_t value4(Key k) {
  return six_bit(last(k, 5));
}
std::uint64_t value5(Key k) {
  return eight_bit(last(k, 4));
}
std::uint64_t value6(Key k) {
  return decimal(first(k, 8));
}
std::uint64_t value7(Key k) {
  return decimal_of_first_digits(k);
}
std::uint64_t value8(Key k) {
  return six_bit(first(k, 5));
}
std::uint64_t value9(Key k) {
  return eight_bit(first(k, 4));
}

// Routine 10 takes nine bytes of the (up to 20-byte) window into A and leaves
// out the window's last byte; routine 11 takes ten into A and uses them all.
std::uint64_t value10(Key k) {
  Key w = last(k, 20);
  std::uint64_t a = decimal(first(w, 9));
  std::uint64_t b = w.size() >= 10 ? decimal(w.subspan(9, w.size() - 10)) : 0;
  return a ^ b;
}
std::uint64_t value11(Key k) {
  Key w = last(k, 20);
  Key a = first(w, 10);
  return decimal(a) ^ decimal(w.subspan(a.size()));
}

std::uint64_t value12(Key k) {
  std::uint64_t v = 0;
  for (unsigned char b : last(k, 16))
    v = (v << 2) ^ (b & 0x3Fu);
  return v;
}
std::uint64_t value13(Key k) {
  std::uint64_t v = 0;
  for (unsigned char b : last(k, 16))
    v = (v << 2) ^ b;
  return v;
}
// Routines 14 and 15 compute the same value.
std::uint64_t value14(Key k) {
  return chunked<decimal>(k, 10);
}
std::uint64_t value15(Key k) {
  return chunked<decimal>(k, 10);
}
std::uint64_t value16(Key k) {
  return chunked<six_bit>(k, 6);
}
std::uint64_t value17(Key k) {
  return chunked<eight_bit>(k, 4);
}
std::uint64_t value18(Key k) {
  return byte_decimal(k);
}
std::uint64_t value19(Key k) {
  if (k.size() <= 15) return byte_decimal(k);
  return byte_decimal(k.first(15)) * 10 + xor_of(k.subspan(15));
}

Key as_key(int len, const unsigned char *key) {
  if (len <= 0 || key == nullptr) return {};
  return Key(key, static_cast<std::size_t>(len));
}

} // namespace
} // namespace velmora::storage

using velmora::storage::as_key;

namespace velmora::storage {
DBhashfn resize_redirect();
}

// The routines of the table. Routines 2 to 18 follow a resize: while resize
// mode asks for the new file's hashing, they hash with the new file's
// routine (with the redirect switched off meanwhile, so that it is taken
// once). Routines 1 and 19 never do. Outside resize mode no redirect is
// looked for.
namespace velmora::storage {
namespace {
// A routine's hash in resize mode: under the new file's routine when a
// redirect applies (the redirect switched off while it runs), else the
// routine's own.
template <std::uint64_t (*Value)(Key)>
[[gnu::noinline]] std::uint64_t hash_in_resize_mode(int len, const unsigned char *key) {
  if (DBhashfn to = resize_redirect()) {
    newhash = 0;
    const std::uint64_t h = to(len, key);
    newhash = 1;
    return h;
  }
  return Value(as_key(len, key));
}
} // namespace
} // namespace velmora::storage

// Each routine has its value's steps compiled into it (flatten): a record
// operation hashes its key once, and the call to the value would cost as
// much as its steps.
#define VELMORA_HASH_ROUTINE(n)                                                                              \
  extern "C" [[gnu::flatten]] VELMORA_HOT uint64_t DBhash_type##n(int len, const unsigned char *key) {       \
    return velmora::storage::value##n(as_key(len, key));                                                     \
  }
#define VELMORA_RESIZABLE_HASH_ROUTINE(n)                                                                    \
  extern "C" [[gnu::flatten]] VELMORA_HOT uint64_t DBhash_type##n(int len, const unsigned char *key) {       \
    if (doing_resize != 0)                                                                                   \
      return velmora::storage::hash_in_resize_mode<velmora::storage::value##n>(len, key);                    \
    return velmora::storage::value##n(as_key(len, key));                                                     \
  }
VELMORA_HASH_ROUTINE(1)
VELMORA_RESIZABLE_HASH_ROUTINE(2)
VELMORA_RESIZABLE_HASH_ROUTINE(3)
VELMORA_RESIZABLE_HASH_ROUTINE(4)
VELMORA_RESIZABLE_HASH_ROUTINE(5)
VELMORA_RESIZABLE_HASH_ROUTINE(6)
VELMORA_RESIZABLE_HASH_ROUTINE(7)
VELMORA_RESIZABLE_HASH_ROUTINE(8)
VELMORA_RESIZABLE_HASH_ROUTINE(9)
VELMORA_RESIZABLE_HASH_ROUTINE(10)
VELMORA_RESIZABLE_HASH_ROUTINE(11)
VELMORA_RESIZABLE_HASH_ROUTINE(12)
VELMORA_RESIZABLE_HASH_ROUTINE(13)
VELMORA_RESIZABLE_HASH_ROUTINE(14)
VELMORA_RESIZABLE_HASH_ROUTINE(15)
VELMORA_RESIZABLE_HASH_ROUTINE(16)
VELMORA_RESIZABLE_HASH_ROUTINE(17)
VELMORA_RESIZABLE_HASH_ROUTINE(18)
VELMORA_HASH_ROUTINE(19)
#undef VELMORA_RESIZABLE_HASH_ROUTINE
#undef VELMORA_HASH_ROUTINE

extern "C" DBhashfn const phash[DB_NHASH] = {
    nullptr,       DBhash_type1,  DBhash_type2,      DBhash_type3,     DBhash_type4,  DBhash_type5,
    DBhash_type6,  DBhash_type7,  DBhash_type8,      DBhash_type9,     DBhash_type10, DBhash_type11,
    DBhash_type12, DBhash_type13, DBhash_type14,     DBhash_type15,    DBhash_type16, DBhash_type17,
    DBhash_type18, DBhash_type19, DBos_hash_general, DBos_hash_seqnum,
};
