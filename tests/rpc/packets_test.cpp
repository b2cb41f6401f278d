// Packets as bytes: the header and body of a known call on both transports,
// argument-count limits, damaged bodies, scramble, buffers and settings.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rpc_args.h"
#include "velmora/kqrpc.h"

namespace {

using velmora::test::double_arg;
using velmora::test::int_arg;
using velmora::test::string_arg;

using Bytes = std::vector<unsigned char>;

// Turns argument records into packets, checks the bytes, and hands bodies back to the unpacker.
// The tests split a packet at byte 24: the header lies before it, and the body after it holds
// eight descriptor bytes per argument, then the padded name, then the padded values. The header
// carries the argument count and name length, so the unpacker has to be given both beside the
// body. The version and scramble settings outlive a single call, which is why the fixture sets
// them before each test.
Bytes build(int transport, std::vector<kqrpc_arg> args, const char *name) {
  unsigned char *p = nullptr;
  int n = 0;
  // EXPECT is used because a gtest ASSERT cannot stand in a function that returns a value. The
  // by-value list gives a mutable data() even when the caller's list is const.
  EXPECT_EQ(kqrpc_build_packet(transport, 0, static_cast<int>(args.size()), args.data(), name, &p, &n), 0);
  // Copied out, so one packet can still be compared after the next one is built.
  return Bytes(p, p + n);
}

class RpcPackets : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(kqrpc_init(), 0);
    // The expected header bytes hold for this version and scramble type only. The scramble test
    // raises both, so they are set again here.
    kqrpc_set_current_version(1);
    kqrpc_set_encryption_type(0);
  }
};

TEST_F(RpcPackets, AKnownCallHasItsBytesOnBothTransports) {
  const std::vector<kqrpc_arg> args = {int_arg(7), string_arg("ab"), double_arg(1.5)};
  const Bytes tcp = build(KQRPC_TCP, args, "p");
  // The body is 3 * 8 descriptor bytes, 4 for the name, 4 for the integer, 4 for "ab" with NUL and
  // pad, and 8 for the double: 44 in all.
  ASSERT_EQ(tcp.size(), 24u + 44u);
  ASSERT_LT(tcp[3], 8);
  // Byte 3 is a running number that depends on the packets built before, so it is taken from the
  // packet itself and only its range is checked. Each descriptor is the length followed by the
  // type, both big-endian.
  const Bytes tcp_expected = {
      0x6C, 0x01, 0x00, tcp[3], 0, 0, 0, 44, 0, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 1, // header
      0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1,                   // descriptors
      'p', 0, 0, 0,                                                                             // name, pad
      0, 0, 0, 7, 'a', 'b', 0, 0, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0};                                // values
  EXPECT_EQ(tcp, tcp_expected);

  const Bytes local = build(KQRPC_LOCAL, args, "p");
  ASSERT_LT(local[0], 8);
  // The local form reverses each four-byte header word, so 0, 3, 0, 1 becomes 1, 0, 3, 0.
  // Descriptors and integers turn little-endian, while the name and string bytes keep their order.
  const Bytes local_expected = {
      local[0], 0x00, 0x01, 0x6C, 44, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0, 1, 0, 3, 0,
      4, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0,
      'p', 0, 0, 0,
      7, 0, 0, 0, 'a', 'b', 0, 0, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0}; // the double stays big-endian
  EXPECT_EQ(local, local_expected);
  // Holds only while no other packet is built between the two build calls. The modulo covers the
  // step from 7 back to 0.
  EXPECT_EQ((tcp[3] + 1) % 8, local[0]) << "the sequence advances by one per packet";

  // And back: three values and the name as a fourth record.
  Bytes body(tcp.begin() + 24, tcp.end());
  // The name takes a slot after the arguments, so the list needs room for count + 1 records.
  std::vector<kqrpc_arg> out(KQRPC_MAXARGS);
  int n = 0;
  ASSERT_EQ(kqrpc_unpack_args(KQRPC_TCP, body.data(), 44, &n, 3, 1, out.data()), 0);
  ASSERT_EQ(n, 4);
  EXPECT_EQ(out[0].value.i, 7);
  EXPECT_STREQ(out[1].value.text, "ab");
  EXPECT_EQ(out[2].value.d, 1.5);
  EXPECT_EQ(out[3].type, KQRPC_NAME);
  EXPECT_EQ(out[3].length, 1);
  EXPECT_EQ(out[3].value.block.data[0], 'p');
}

TEST_F(RpcPackets, ArraysBytesAndEmptyStringsTravelAndComeBack) {
  // 0x01020304 reads differently in either byte order, so a missed or doubled swap shows up.
  int32_t ints[3] = {1, -2, 0x01020304};
  double doubles[2] = {-0.25, 1e300};
  // Five bytes are no multiple of four, and they include a zero: the block must travel by its
  // count and not stop at a NUL.
  unsigned char raw[5] = {0xFF, 0xF8, 0, 0x80, 'x'};
  std::vector<kqrpc_arg> args(5);
  args[0].type = KQRPC_INT_ARRAY;
  args[0].length = 3;
  args[0].value.ints = ints;
  args[1].type = KQRPC_DOUBLE_ARRAY;
  args[1].length = 2;
  args[1].value.doubles = doubles;
  args[2].type = KQRPC_BLOCK;
  args[2].value.block.count = 5;
  args[2].value.block.data = raw;
  args[3] = string_arg("");
  // An integer after the empty string shows that the reader still finds the next value at the
  // right place.
  args[4] = int_arg(9);
  for (int transport : {KQRPC_TCP, KQRPC_LOCAL}) {
    Bytes packet = build(transport, args, nullptr);
    std::vector<kqrpc_arg> out(KQRPC_MAXARGS);
    int n = 0;
    ASSERT_EQ(kqrpc_unpack_args(transport, packet.data() + 24, static_cast<int>(packet.size()) - 24, &n, 5, 0,
                                out.data()),
              0);
    // With no name there is no extra record, so the count equals the five arguments.
    ASSERT_EQ(n, 5);
    EXPECT_EQ(out[0].value.ints[1], -2);
    EXPECT_EQ(out[0].value.ints[2], 0x01020304);
    EXPECT_EQ(out[1].value.doubles[1], 1e300);
    EXPECT_EQ(out[2].value.block.count, 5);
    EXPECT_EQ(std::memcmp(out[2].value.block.data, raw, 5), 0);
    EXPECT_EQ(out[3].length, 0);
    EXPECT_EQ(out[3].value.text, nullptr) << "an empty string arrives as a null pointer";
    EXPECT_EQ(out[4].value.i, 9);
  }
}

TEST_F(RpcPackets, ArgumentCountsAndBadRecordsAreRefused) {
  // One record more than the limit, so that even the refused call has a real record behind its
  // count.
  std::vector<kqrpc_arg> args(KQRPC_MAXARGS + 1, int_arg(1));
  unsigned char *p = nullptr;
  int n = 0;
  EXPECT_EQ(kqrpc_build_packet(KQRPC_TCP, 0, KQRPC_MAXARGS, args.data(), nullptr, &p, &n), 0);
  // An integer costs 12 bytes: 8 for its descriptor and 4 for its value.
  EXPECT_EQ(n, 24 + KQRPC_MAXARGS * 12);
  EXPECT_EQ(kqrpc_build_packet(KQRPC_TCP, 0, KQRPC_MAXARGS + 1, args.data(), nullptr, &p, &n), KQRPC_BAD_ARGUMENT_LIST);
  EXPECT_EQ(kqrpc_build_packet(KQRPC_TCP, 0, 1, nullptr, nullptr, &p, &n), KQRPC_BAD_ARGUMENT_LIST);
  kqrpc_arg bad{};
  bad.type = 7;
  EXPECT_EQ(kqrpc_build_packet(KQRPC_TCP, 0, 1, &bad, nullptr, &p, &n), KQRPC_BAD_ARGUMENT);
  // Starting from "x" keeps the length at 1, so the null pointer contradicts a length that is not
  // zero.
  bad = string_arg("x");
  bad.value.text = nullptr;
  EXPECT_EQ(kqrpc_build_packet(KQRPC_TCP, 0, 1, &bad, nullptr, &p, &n), KQRPC_BAD_ARGUMENT);
  bad.type = KQRPC_BLOCK;
  bad.value.block.count = 4;
  bad.value.block.data = nullptr;
  EXPECT_EQ(kqrpc_build_packet(KQRPC_TCP, 0, 1, &bad, nullptr, &p, &n), KQRPC_BAD_ARGUMENT);
}

// A damaged body is refused before anything past its end is read: each case
// is placed at the very end of a heap block, so that a read past it is seen
// by the sanitizers.
TEST_F(RpcPackets, DamagedBodiesAreRefusedNeverReadPast) {
  const Bytes good = build(KQRPC_TCP, {int_arg(7), string_arg("ab"), double_arg(1.5)}, "p");
  const Bytes body(good.begin() + 24, good.end());
  // count and name_length stand for what a header would claim; they may disagree with the body on
  // purpose.
  struct Case {
    const char *what;
    int count, name_length;
    std::function<void(Bytes &)> damage;
    int status;
  };
  // Writes a big-endian word over a descriptor field: 1000 becomes 00 00 03 E8.
  auto set_be = [](Bytes &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
      b[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
  };
  // In the good body the descriptors fill bytes 0 to 23, the name 24 to 27, the integer 28 to 31,
  // the string 32 to 35 and the double 36 to 43. Offset 8 is therefore the string's length, 12 its
  // type, and 34 its NUL. Nine descriptors would need 72 of the 44 bytes. The count 0x40000000
  // times four or eight wraps to zero in 32 bits, so a plain 32-bit size check would let it
  // through.
  const std::vector<Case> cases = {
      {"body cut inside the double", 3, 1, [](Bytes &b) { b.resize(40); }, KQRPC_BAD_ARGUMENT_LIST},
      {"descriptors longer than the body", 9, 1, [](Bytes &) {}, KQRPC_BAD_ARGUMENT_LIST},
      {"name longer than the body", 3, 60, [](Bytes &) {}, KQRPC_BAD_ARGUMENT_LIST},
      {"string length past the end", 3, 1, [&](Bytes &b) { set_be(b, 8, 1000); }, KQRPC_BAD_ARGUMENT_LIST},
      {"negative string length", 3, 1, [&](Bytes &b) { set_be(b, 8, 0xFFFFFFF0u); }, KQRPC_BAD_ARGUMENT},
      {"string without its NUL", 3, 1, [](Bytes &b) { b[34] = 'c'; }, KQRPC_BAD_ARGUMENT_LIST},
      {"huge array count", 3, 1, [&](Bytes &b) { set_be(b, 12, 4); set_be(b, 8, 0x40000000u); }, KQRPC_BAD_ARGUMENT_LIST},
      {"unknown type", 3, 1, [&](Bytes &b) { set_be(b, 4, 9); }, KQRPC_BAD_ARGUMENT},
      {"more arguments than a list holds", KQRPC_MAXARGS, 1, [](Bytes &) {}, KQRPC_BAD_ARGUMENT_LIST},
      {"empty body", 0, 0, [](Bytes &b) { b.clear(); }, KQRPC_BAD_ARGUMENT_LIST},
  };
  for (const Case &c : cases) {
    Bytes b = body;
    c.damage(b);
    // Sized to the byte, because a vector cut from 44 to 40 keeps its old capacity and would hide
    // a short overread.
    auto exact = std::make_unique<unsigned char[]>(b.empty() ? 1 : b.size());
    if (!b.empty()) std::memcpy(exact.get(), b.data(), b.size());
    std::vector<kqrpc_arg> out(KQRPC_MAXARGS);
    int n = 0;
    EXPECT_EQ(kqrpc_unpack_args(KQRPC_TCP, b.empty() ? nullptr : exact.get(), static_cast<int>(b.size()), &n,
                                c.count, c.name_length, out.data()),
              c.status)
        << c.what;
  }
}

TEST_F(RpcPackets, ScrambleIsAWireFormThatComesBack) {
  const std::vector<kqrpc_arg> args = {string_arg("secret-ish")};
  // Built before scrambling is switched on, as the reference for the comparison below.
  const Bytes plain = build(KQRPC_TCP, args, nullptr);
  EXPECT_EQ(kqrpc_set_encryption_state(1), -1) << "scramble needs version 2";
  // The version comes first, then the type, then the state; the refusal just above shows that the
  // state depends on the version.
  ASSERT_EQ(kqrpc_set_current_version(2), 0);
  ASSERT_EQ(kqrpc_set_encryption_type(1), 0);
  ASSERT_EQ(kqrpc_set_encryption_state(1), 0);
  const Bytes scrambled = build(KQRPC_TCP, args, nullptr);
  EXPECT_EQ(scrambled[14], 1) << "scramble type in the header";
  ASSERT_EQ(scrambled.size(), plain.size());
  EXPECT_NE(Bytes(scrambled.begin() + 24, scrambled.end()), Bytes(plain.begin() + 24, plain.end()));
  // XOR of plain and scrambled gives the key byte. The inequality above shows that it is not zero,
  // since a zero key would leave the body unchanged.
  for (size_t i = 24; i < plain.size(); ++i)
    EXPECT_EQ(scrambled[i] ^ plain[i], scrambled[24] ^ plain[24]) << "one key byte over the whole body";
  EXPECT_EQ(kqrpc_set_encryption_type(2), -1);
  EXPECT_EQ(kqrpc_set_encryption_state(3), -1);
  // SetUp does not set the state, so it is switched off here for the tests that follow.
  kqrpc_set_encryption_state(0);
  kqrpc_set_encryption_type(0);
  EXPECT_EQ(kqrpc_set_compression_threshold(10), -1) << "no compression at versions 1 and 2";
  EXPECT_EQ(kqrpc_get_compression_threshold(), 0);
  EXPECT_EQ(kqrpc_set_current_version(3), -1);
}

} // namespace
