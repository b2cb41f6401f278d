// Byte-order primitives, the opcode table and the object converter, driven
// through the exported routines with objects assembled by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>

#include "object_builder.h"
#include "velmora/object_code.h"

using objtest::Bytes;

namespace {

// Checks conversion of compiled objects between machines, from single words up to whole objects.
// Small cases spell out their bytes; larger ones assemble the same program in order 1 and in order
// 2, convert the first in place and compare it with the second, so the builder serves as the
// reference for the layout. Order 1 puts the most significant byte first and order 2 the least
// significant; order 3 puts the high 16-bit unit first with its low byte leading. Order 2 is
// treated as native, so the expectations assume a little-endian host.
Bytes bytes(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v)
    b.push_back(static_cast<unsigned char>(x));
  return b;
}

} // namespace

// The word 0x11223344 is 11 22 33 44 in order 1, 44 33 22 11 in order 2 and 22 11 44 33 in order
// 3. A 16-bit value is a single unit, so orders 2 and 3 agree on it and nothing moves.
TEST(ByteOrder, PermutationsOfEveryWidth) {
  struct Row {
    int from, to;
    Bytes in16, out16, in32, out32, in64, out64;
  };
  const Bytes w = bytes({0x11, 0x22, 0x33, 0x44});
  const Bytes l = bytes({0, 1, 2, 3, 4, 5, 6, 7});
  const Row rows[] = {
      {1, 2, bytes({1, 2}), bytes({2, 1}), w, bytes({0x44, 0x33, 0x22, 0x11}), l,
       bytes({7, 6, 5, 4, 3, 2, 1, 0})},
      {2, 1, bytes({1, 2}), bytes({2, 1}), w, bytes({0x44, 0x33, 0x22, 0x11}), l,
       bytes({7, 6, 5, 4, 3, 2, 1, 0})},
      {1, 3, bytes({1, 2}), bytes({2, 1}), w, bytes({0x22, 0x11, 0x44, 0x33}), l,
       bytes({1, 0, 3, 2, 5, 4, 7, 6})},
      {3, 1, bytes({1, 2}), bytes({2, 1}), w, bytes({0x22, 0x11, 0x44, 0x33}), l,
       bytes({1, 0, 3, 2, 5, 4, 7, 6})},
      {2, 3, bytes({1, 2}), bytes({1, 2}), bytes({0x44, 0x33, 0x22, 0x11}), bytes({0x22, 0x11, 0x44, 0x33}),
       l, bytes({2, 3, 0, 1, 6, 7, 4, 5})},
      {3, 2, bytes({1, 2}), bytes({1, 2}), w, bytes({0x33, 0x44, 0x11, 0x22}), l,
       bytes({2, 3, 0, 1, 6, 7, 4, 5})},
      // Equal or unknown orders leave the bytes alone.
      {1, 1, bytes({1, 2}), bytes({1, 2}), w, w, l, l},
      {0, 2, bytes({1, 2}), bytes({1, 2}), w, w, l, l},
      {1, 4, bytes({1, 2}), bytes({1, 2}), w, w, l, l},
  };
  for (const Row &r : rows) {
    // The converters work in place, so each row is copied first and its input stays as written.
    Bytes a = r.in16, b = r.in32, c = r.in64;
    Convshrt(a.data(), r.from, r.to);
    Convert(b.data(), r.from, r.to);
    Convert64(c.data(), r.from, r.to);
    EXPECT_EQ(a, r.out16) << r.from << "->" << r.to;
    EXPECT_EQ(b, r.out32) << r.from << "->" << r.to;
    EXPECT_EQ(c, r.out64) << r.from << "->" << r.to;
  }
}

TEST(ByteOrder, ReadersGiveNativeValues) {
  const Bytes be = bytes({0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});
  const Bytes le = bytes({0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11});
  const Bytes o3 = bytes({0x22, 0x11, 0x44, 0x33});
  EXPECT_EQ(Getword(be.data(), 1), 0x11223344u);
  // Offset 4 selects the last four bytes, 44 33 22 11, which hold the upper half of the 64-bit
  // value in order 2.
  EXPECT_EQ(Getword(le.data() + 4, 2), 0x11223344u);
  EXPECT_EQ(Getword(o3.data(), 3), 0x11223344u);
  EXPECT_EQ(Getlong(be.data(), 1), 0x1122334455667788ull);
  EXPECT_EQ(Getlong(le.data(), 2), 0x1122334455667788ull);
  EXPECT_EQ(Getshort(be.data(), 1), 0x1122);
  EXPECT_EQ(Getshort(be.data(), 3), 0x2211);
  EXPECT_EQ(Getshort(be.data(), 2), 0x2211);
  EXPECT_EQ(be, bytes({0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88})) << "readers leave the data alone";
}

TEST(ByteOrder, BitFlips) {
  uint32_t v = 1;
  // Changing between orders 1 and 2 mirrors the whole word, so bit 0 becomes bit 31; equal orders
  // leave it alone, and a flip each way restores it.
  Bitflip(&v, 1, 2);
  EXPECT_EQ(v, 0x80000000u);
  Bitflip(&v, 2, 2);
  EXPECT_EQ(v, 0x80000000u);
  v = 0x12345678;
  Bitflip(&v, 2, 1);
  Bitflip(&v, 1, 2);
  EXPECT_EQ(v, 0x12345678u);

  Bytes m = bytes({0x01, 0x80, 0x00, 0xFF});
  // Unlike Bitflip, this mirrors the bits inside each byte and leaves the bytes where they are:
  // 0x01 becomes 0x80, and further down 0x12 becomes 0x48.
  Bitmaskflip(m.data(), 1, 2);
  EXPECT_EQ(m, bytes({0x80, 0x01, 0x00, 0xFF}));
  Bitmaskflip(m.data(), 2, 2);
  EXPECT_EQ(m, bytes({0x80, 0x01, 0x00, 0xFF}));
  m = bytes({0x0F, 0x12, 0x00, 0x00});
  Bitmaskflip(m.data(), 2, 3);
  EXPECT_EQ(m, bytes({0xF0, 0x48, 0x00, 0x00}));
}

TEST(OpcodeTable, CountWordAndRecords) {
  // The count has to sit in the four bytes directly before the first record, because it is read
  // here by stepping back from the table itself.
  EXPECT_EQ(reinterpret_cast<const uint32_t *>(opcodes)[-1], 638u);
  EXPECT_EQ(opcode_image.count, 638u);
  struct Row {
    int n;
    const char *name;
    int leading, inputs, outputs, trailing;
    const char *reported;
  };
  const Row rows[] = {
      {0, "abort", 0, 0, 0, 0, nullptr},       {12, "braces", 0, 2, 1, 0, "illegal"},
      {15, "call", 0, 1, 0, 7, nullptr},       {34, "crt", 1, 0, 0, 0, "print"},
      {72, "fmake", 8, 3, 1, 0, nullptr},      {97, "jump", 5, 0, 0, 0, nullptr},
      {139, "ongoto", 0, 1, 0, 6, nullptr},    {203, "subr", 0, 1, 0, 9, nullptr},
      {212, "total", 3, 1, 1, 0, nullptr},     {289, "54readlist", 0, 1, 1, 0, nullptr},
      {356, "starttran", 0, 0, 0, 0, nullptr}, {411, "mreapl", 0, 2, 1, 0, "mread"},
      {526, "encrypt", 0, 10, 2, 0, nullptr},  {590, "ymReceiveMsg", 1, 0, 4, 0, nullptr},
      {613, "xmreapl", 0, 2, 1, 0, "mread"},   {637, "ZQINQ", 0, 3, 4, 0, nullptr},
  };
  for (const Row &r : rows) {
    const opdesc &op = opcodes[r.n];
    EXPECT_STREQ(op.name, r.name) << r.n;
    EXPECT_EQ(op.leading, r.leading) << r.name;
    EXPECT_EQ(op.inputs, r.inputs) << r.name;
    EXPECT_EQ(op.outputs, r.outputs) << r.name;
    EXPECT_EQ(op.trailing, r.trailing) << r.name;
    // A null reported field means the opcode has no separate reporting name; EXPECT_STREQ is kept
    // for rows that do have one.
    if (r.reported)
      EXPECT_STREQ(op.reported, r.reported) << r.name;
    else
      EXPECT_EQ(op.reported, nullptr) << r.name;
  }
  // These totals cover the records not listed above, so adding an opcode with a special operand
  // kind or a reporting name means updating 52 or 62.
  int kinds = 0, reported = 0;
  for (int n = 0; n < OPCODE_COUNT; ++n) {
    kinds += opcodes[n].leading != 0 || opcodes[n].trailing != 0;
    reported += opcodes[n].reported != nullptr;
    // The length must be strictly smaller than the field, so that the terminating zero still fits
    // inside it.
    EXPECT_LT(std::strlen(opcodes[n].name), sizeof opcodes[n].name) << n;
  }
  EXPECT_EQ(kinds, 52);
  EXPECT_EQ(reported, 62);
}

TEST(ObjectCode, OnGotoStreamConvertsCountAndAlignedAddresses) {
  // ongoto v5 with three targets, most significant byte first: opcode word
  // 278, input 5, count 3, two padding bytes, three addresses.
  Bytes code = bytes({0x01, 0x16, 0x00, 0x05, 0x00, 0x03, 0xEE, 0xEE, 0x00, 0x00,
                      0x00, 0x18, 0x00, 0x00, 0x01, 0x20, 0x00, 0x01, 0x02, 0x03});
  // The count ends at offset 6, so the addresses start at the next multiple of four, 8, and the
  // two 0xEE bytes between them must come through unchanged. The targets, such as 0x18 in a stream
  // of 20 bytes, are only reordered and not checked against its length.
  ASSERT_EQ(Convertcode(code.data(), code.data() + code.size(), 1, 2), 0);
  EXPECT_EQ(code, bytes({0x16, 0x01, 0x05, 0x00, 0x03, 0x00, 0xEE, 0xEE, 0x18, 0x00,
                         0x00, 0x00, 0x20, 0x01, 0x00, 0x00, 0x03, 0x02, 0x01, 0x00}));
}

TEST(ObjectCode, EveryOperandKindMatchesTheNativeAssembly) {
  Bytes be = objtest::ongoto_program(1).bytes();
  Bytes native = objtest::ongoto_program(2).bytes();
  // Without a difference at the start, the comparison after conversion would pass even if nothing
  // had been converted.
  ASSERT_NE(be, native);
  ASSERT_EQ(Convertcode(be.data(), be.data() + be.size(), 1, 2), 0);
  EXPECT_EQ(be, native);
  // And back.
  ASSERT_EQ(Convertcode(be.data(), be.data() + be.size(), 2, 1), 0);
  // On the way back the opcode words and counts are stored in order 2, so the walk must interpret
  // them in whichever order it is given as the source.
  EXPECT_EQ(be, objtest::ongoto_program(1).bytes());
}

TEST(ObjectCode, DamagedStreamsAreRefused) {
  struct Row {
    const char *what;
    Bytes code;
  };
  // Each stream ends before its operands do. 0x00C2 is 194 = 2 * 97, a jump, with two padding
  // bytes but only half an address. 0x001E is 2 * 15, a call, whose first argument is 0 and so
  // takes three more words, of which only one is there.
  const Row rows[] = {
      {"opcode beyond the table", bytes({0x04, 0xFC})}, // 1276 = 2 * 638
      {"half an opcode word", bytes({0x01})},
      {"inputs past the end", bytes({0x00, 0x04, 0x00, 0x01})}, // add needs two inputs and an output
      {"jump address past the end", bytes({0x00, 0xC2, 0xEE, 0xEE, 0x00, 0x00})},
      {"ON GOTO count past the end", bytes({0x01, 0x16, 0x00, 0x05, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0})},
      {"CALL list past the end", bytes({0x00, 0x1E, 0x00, 0x06, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01})},
      {"counted operands past the end", bytes({0x01, 0x2E, 0x00, 0x09, 0x00, 0x01})},
  };
  for (const Row &r : rows) {
    Bytes code = r.code;
    code.push_back(0xAB); // a guard byte outside the stream
    // Library calls do not clear errno on success, so a value left by the previous row could
    // otherwise satisfy the check.
    errno = 0;
    EXPECT_EQ(Convertcode(code.data(), code.data() + r.code.size(), 1, 2), -1) << r.what;
    EXPECT_EQ(errno, EINVAL) << r.what;
    // The guard byte lies just past the end pointer passed in, so a swap that runs over the end
    // would change it.
    EXPECT_EQ(code.back(), 0xAB) << r.what;
  }
}

TEST(ObjectCode, BigEndianObjectConvertsToTheNativeObject) {
  // Covers names in fixed 32-byte fields, names held as offsets into a string area, an unconverted
  // line table, and extra flag bits. The flag word needs its bits mirrored within each byte: 0x05
  // alone is stored as 0xA0 by an order 1 machine.
  for (uint32_t flags :
       {0u, unsigned{OBJF_COMPACT}, unsigned{OBJF_NO_DEBUG}, unsigned{OBJF_COMPACT | 0x05}}) {
    objtest::Layout lay;
    Bytes be = objtest::build(objtest::ongoto_object(1, flags), 1, &lay);
    Bytes native = objtest::build(objtest::ongoto_object(2, flags), 2);
    ASSERT_EQ(be.size(), native.size());
    ASSERT_EQ(Convertobject(be.size(), be.data(), 1, 2, 16, KQ_FLOAT_NATIVE), 0) << flags;
    // The machine word says where the object came from; everything else
    // is now this machine's object.
    EXPECT_EQ(Getshort(be.data() + OBJHDR_MACHINE, 2), 16);
    // The remaining comparison covers the whole object, so the one header word that is meant to
    // differ is first set to the native value.
    objtest::set(be, OBJHDR_MACHINE, KQ_FLOAT_NATIVE, 2, 2);
    if (flags & OBJF_NO_DEBUG) // the line table stays in the writer's order
      for (size_t i = lay.lineoff; i < lay.size; ++i)
        be[i] = native[i];
    EXPECT_EQ(be, native) << "flags " << flags;
    EXPECT_EQ(Getshort(be.data(), 2), OBJ_MAGIC_1);
    double d;
    // The first record is a string of 1 + 4 + 4 bytes, so the double's type byte is at offset 9
    // and its value at 10. That address need not be aligned for a double, hence memcpy.
    std::memcpy(&d, be.data() + lay.records + 10, 8);
    EXPECT_EQ(d, 2.5);
  }
}

TEST(ObjectCode, DamagedObjectsAreRefusedWithoutWritingOutside) {
  Bytes sound = objtest::build(objtest::ongoto_object(1, OBJF_COMPACT), 1);
  struct Row {
    const char *what;
    size_t at;
    int width;
    uint32_t value;
  };
  // Several values are large enough to wrap in 32-bit arithmetic: a line table at 0xFFFFFFFF with
  // five 2-byte entries would seem to end at 9. The last row leaves three bytes of code, which is
  // the opcode word and half of its first operand.
  const Row rows[] = {
      {"code size past the end", OBJHDR_CODESIZE, 4, 0x7FFFFFF0},
      {"named COMMON count past the end", OBJHDR_NNAMED, 2, 0xFFFF},
      {"pool offset past the end", OBJHDR_POOLOFF, 4, 0xFFFFFF00},
      {"pool size past the end", OBJHDR_POOLSIZE, 4, 0x10000},
      {"record count past the end", OBJHDR_NRECORDS, 2, 0x4000},
      {"symbol count past the end", OBJHDR_NSYMS, 2, 0xFFFF},
      {"symbol offset inside the header", OBJHDR_SYMOFF, 4, 8},
      {"line count past the end", OBJHDR_NLINES, 4, 0x40000000},
      {"line table offset past the end", OBJHDR_LINEOFF, 4, 0xFFFFFFFF},
      {"code size cutting an instruction", OBJHDR_CODESIZE, 4, 3},
  };
  for (const Row &r : rows) {
    Bytes obj = sound;
    // Patched in order 1 because the object has not been converted yet; order 2 would plant a
    // different number.
    objtest::set(obj, r.at, r.value, r.width, 1);
    // Taken before the guard bytes are added, since the converter must be told the object's own
    // size and stop there.
    size_t size = obj.size();
    obj.insert(obj.end(), 64, 0xAB); // guard bytes after the object
    errno = 0;
    EXPECT_EQ(Convertobject(size, obj.data(), 1, 2, 16, KQ_FLOAT_NATIVE), -1) << r.what;
    EXPECT_EQ(errno, EINVAL) << r.what;
    EXPECT_EQ(Bytes(obj.begin() + size, obj.end()), Bytes(64, 0xAB)) << r.what;
  }
  // An unknown record type cannot be stepped over.
  objtest::Parts p = objtest::ongoto_object(1, 0);
  // Type 9 has no known length, so the start of whatever follows it could not be found.
  p.records.push_back({9, 1});
  Bytes obj = objtest::build(p, 1);
  EXPECT_EQ(Convertobject(obj.size(), obj.data(), 1, 2, 16, KQ_FLOAT_NATIVE), -1);
  EXPECT_EQ(errno, EINVAL);
  // One byte short of a header, so no header field may be relied on.
  Bytes tiny(OBJHDR_SIZE - 1, 0);
  EXPECT_EQ(Convertobject(tiny.size(), tiny.data(), 1, 2, 16, KQ_FLOAT_NATIVE), -1);
}

TEST(ObjectCode, ShortExponentDoublesConvertWithADomainError) {
  // A native object whose constants are in the 8-bit-exponent format.
  objtest::Parts p = objtest::ongoto_object(2, 0);
  p.records = {{OBJREC_DOUBLE}, {OBJREC_INTEGER, 7}};
  // Three symbols plus the two records that replace the original six.
  p.nsymslots = 5;
  objtest::Layout lay;
  Bytes obj = objtest::build(p, 2, &lay);
  double v = -1.75;
  // The builder writes only native doubles, so the value is stored afterwards, just behind the
  // record's type byte, and then changed to the short-exponent format in place.
  std::memcpy(obj.data() + lay.records + 1, &v, 8);
  ASSERT_EQ(Convertfloat(obj.data() + lay.records + 1, KQ_FLOAT_NATIVE, KQ_FLOAT_SHORT_EXP), 0);
  errno = 0;
  // Both orders are 2, so the doubles are what has to change. The result is -1 although the work
  // was completed, so a caller must look at errno to tell EDOM from a refusal with EINVAL.
  EXPECT_EQ(Convertobject(obj.size(), obj.data(), 2, 2, KQ_FLOAT_SHORT_EXP | 1, KQ_FLOAT_NATIVE), -1);
  EXPECT_EQ(errno, EDOM) << "the loader accepts the object with a report";
  std::memcpy(&v, obj.data() + lay.records + 1, 8);
  EXPECT_EQ(v, -1.75);
  // The double record takes 1 + 8 bytes and the integer's type byte one more, which puts its value
  // at offset 10.
  EXPECT_EQ(Getword(obj.data() + lay.records + 10, 2), 7u) << "the walk went on past the double";
}

TEST(FloatFormats, ConversionTable) {
  struct Row {
    double value;
    int from, to;
    int result, error;
  };
  // An 8-bit exponent reaches only to about 1e38, so 1e300 and 1e-300 fail with ERANGE, while
  // format 2 is refused in either position with EINVAL.
  const Row rows[] = {
      {1.5, 1, 16, 0, 0},       {1.5, 16, 1, 0, 0},         {3.25, 17, 8, 0, 0},
      {0.0, 17, 8, 0, 0},       {1e300, 17, 8, -1, ERANGE}, {1e-300, 1, 8, -1, ERANGE},
      {1.5, 2, 16, -1, EINVAL}, {1.5, 8, 2, -1, EINVAL},
  };
  for (const Row &r : rows) {
    unsigned char b[8];
    std::memcpy(b, &r.value, 8);
    // Format 16 holds the most significant byte first, so the host's bytes are reversed to make a
    // genuine input.
    if (r.from == 16) std::reverse(b, b + 8);
    errno = 0;
    EXPECT_EQ(Convertfloat(b, r.from, r.to), r.result) << r.value << " " << r.from << "->" << r.to;
    if (r.result != 0) {
      EXPECT_EQ(errno, r.error);
      continue;
    }
    // Back to the native form.
    int back = Convertfloat(b, r.to, KQ_FLOAT_NATIVE);
    // Conversion to the native form leaves an IEEE double of the opposite order as it stands, so
    // the bytes are turned round here before they are read.
    if (r.to == 16) std::reverse(b, b + 8);
    double out;
    std::memcpy(&out, b, 8);
    // Exact equality is possible because 1.5, 3.25 and 0.0 need few fraction bits and lose none in
    // the shorter format.
    EXPECT_EQ(out, r.value) << r.from << "->" << r.to;
    // Reading the short-exponent format reports -1 even though the value came back intact, which
    // agrees with the EDOM result for whole objects.
    EXPECT_EQ(back, r.to == KQ_FLOAT_SHORT_EXP ? -1 : 0);
  }
  // The native form takes an IEEE double of either order as it stands, and
  // a double of exchanged 16-bit units with its units put back.
  unsigned char u[8] = {2, 1, 4, 3, 6, 5, 8, 7};
  EXPECT_EQ(Convertfloat(u, 0, KQ_FLOAT_NATIVE), 0);
  EXPECT_EQ(Convertfloat(u, 1, KQ_FLOAT_NATIVE), 0);
  EXPECT_EQ(Bytes(u, u + 8), bytes({2, 1, 4, 3, 6, 5, 8, 7}));
  // Only the two bytes inside each 16-bit unit trade places; the units keep their order.
  EXPECT_EQ(Convertfloat(u, KQ_FLOAT_IEEE_UNITS, KQ_FLOAT_NATIVE), 0);
  EXPECT_EQ(Bytes(u, u + 8), bytes({1, 2, 3, 4, 5, 6, 7, 8}));
}
