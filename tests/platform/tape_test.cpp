// Tape units on disk-emulated tapes: the unit table, record reads and
// writes with their conversions, tape marks, spacing and labels, checked
// against the bytes on disk. Each case runs in a child (the table and the
// position counters are per process) with messages going to a file.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engine_child.h"
#include "disk_tape_unit.h"
#include "temp_dir.h"
#include "test_home.h"
#include "velmora/tape.h"

using namespace velmora::test;

namespace {

// A zero or negative length gives an empty string, since a negative one would turn into a huge
// size. The bytes are copied, so the caller may free s.data afterwards.
std::string as_string(STR s) { return std::string(reinterpret_cast<const char *>(s.data), s.length > 0 ? s.length : 0); }
// The result borrows the string's buffer and must not outlive it. A temporary argument lasts only
// to the end of the full expression, which is enough for a single call but not for a pointer kept
// in the unit table.
STR str(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}
// Both heads are 12 bytes, so a record takes 12 bytes plus the block size on disk: 524 for a block
// of 512. The offsets in the cases below are built from this.
const std::string kDataHead = "    " + std::string(8, '\xF6');
const std::string kEofHead = "EOF\xFF" + std::string(8, '\xF6');

// The length is passed explicitly, so records may contain NUL bytes, as the 256-byte conversion
// case needs.
int write(int unit, const std::string &s) {
  return MTwrite(unit, static_cast<int>(s.size()), reinterpret_cast<const unsigned char *>(s.data()));
}

// The next record, or "<errno>" when the read fails.
std::string next(int unit) {
  int status = 0;
  STR r = MTread(unit, &status);
  // errno is read straight after MTread, before another call can change it. The text form lets a
  // case compare records and failures in the same way, such as "<801>" for a tape mark.
  if (status != 0) return "<" + std::to_string(errno) + ">";
  std::string s = as_string(r);
  // The buffer MTread returns belongs to the caller. It can go now because as_string made a copy.
  KQfree(r.data);
  return s;
}

// Takes off the NUL padding that fills a short record up to the block size. NULs that end the data
// itself go too, so cases where these matter compare the whole record.
std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

// Runs body in a child with the engine's messages going to a file; that
// file (holding the child's failures too) is shown when the child fails.
void run(const TestHome &home, const std::function<void()> &body) {
  const std::string file = home.root() + "/messages.txt";
  const int rc = in_child([&] {
    CaptureStdout out(file);
    body();
  });
  // The file is read in the parent once the child has ended, and only on a failure, because the
  // streamed operand is not evaluated when the check passes.
  EXPECT_EQ(rc, 0) << TempDir::read(file);
}

} // namespace

TEST(Tape, UnitNumbersSelectEntryAndConversion) {
  TestHome home;
  install_messages(home);
  run(home,
                [&] {
                  // Only unit 3 gets a tape. That is why unit 5 has a valid number but is not
                  // attached, and why unit 4 is not ready.
                  DiskUnit d(home.root() + "/tape", 3, 512);
                  // The hundreds of a unit number choose the conversion and the rest the table
                  // entry: 103 is entry 3 with mode 1, 203 is entry 3 with mode 2. An index or
                  // mode of -1 in a row means that the value is not checked.
                  struct Case {
                    int unit, rc, err, index, mode;
                  } cases[] = {
                      {9, -1, MTE_BAD_UNIT, -1, -1},     {-1, -1, MTE_BAD_UNIT, -1, -1},
                      {19, -1, MTE_BAD_UNIT, -1, -1},    {103, 0, 0, 3, 1},
                      {203, 0, 0, 3, 2},                 {5, -1, MTE_NOT_ATTACHED, 5, 0},
                  };
                  for (const Case &c : cases) {
                    SCOPED_TRACE(c.unit);
                    // MTattach replaces the unit number by the table index and fills in the mode,
                    // so each row works on copies. The row for unit 5 shows that both are set even
                    // when the call fails with MTE_NOT_ATTACHED.
                    int unit = c.unit, mode = -1;
                    // Cleared so that an error left by the previous row cannot satisfy the check.
                    errno = 0;
                    EXPECT_EQ(MTattach(&unit, &mode, MT_DIR_READ), c.rc);
                    if (c.rc != 0) {
                      EXPECT_EQ(errno, c.err);
                    }
                    if (c.index >= 0) {
                      EXPECT_EQ(unit, c.index);
                    }
                    if (c.mode >= 0) {
                      EXPECT_EQ(mode, c.mode);
                    }
                  }
                  EXPECT_EQ(MTready(3), 0);
                  EXPECT_EQ(MTready(4), -1);
                });
}

TEST(Tape, DiskRecordsAndMarksRoundTrip) {
  TestHome home;
  install_messages(home);
  run(home,
                [&] {
                  DiskUnit d(home.root() + "/tape", 0, 512);
                  ASSERT_EQ(write(0, "FIRST"), 0);
                  ASSERT_EQ(write(0, std::string(600, 'x')), 0); // cut to the block size
                  ASSERT_EQ(MTweof(0), 0);
                  // Two end-of-file records, the position after the first.
                  const std::string disk = d.bytes();
                  ASSERT_EQ(disk.size(), 4u * 524);
                  EXPECT_EQ(disk.substr(0, 12), kDataHead);
                  EXPECT_EQ(disk.substr(12, 512), "FIRST" + std::string(507, '\0'));
                  EXPECT_EQ(disk.substr(524 + 12, 512), std::string(512, 'x'));
                  EXPECT_EQ(disk.substr(2 * 524, 524), kEofHead + std::string(512, '\0'));
                  EXPECT_EQ(disk.substr(3 * 524, 12), kEofHead);
                  // Standing at 1572, between the two marks, lets a following write replace the
                  // second one, so that a single mark separates files and a double mark ends the
                  // tape.
                  EXPECT_EQ(lseek(MTfile[0].handle, 0, SEEK_CUR), 3 * 524);
                  // Data written after the mark overwrites the second one.
                  ASSERT_EQ(write(0, "SECOND FILE"), 0);
                  ASSERT_EQ(MTweof(0), 0);
                  // The six records are FIRST, the x record, a mark, SECOND FILE and the new
                  // double mark. Without the overwriting there would be seven.
                  EXPECT_EQ(d.bytes().size(), 6u * 524);

                  ASSERT_EQ(MTrewind(0), 0);
                  const std::string first = next(0);
                  EXPECT_EQ(first.size(), 512u);
                  EXPECT_EQ(trimmed(first), "FIRST");
                  EXPECT_EQ(next(0), std::string(512, 'x'));
                  // A value other than 1, so that the reset done by reading the mark can be seen.
                  MTfile[0].volume = 4;
                  EXPECT_EQ(next(0), "<801>");
                  EXPECT_EQ(MTfile[0].volume, 1);
                  EXPECT_EQ(trimmed(next(0)), "SECOND FILE");
                  EXPECT_EQ(next(0), "<801>");
                  EXPECT_EQ(next(0), "<801>"); // the double mark at the end
                  EXPECT_EQ(next(0), "<809>"); // the end of the file's data
                });
}

TEST(Tape, ConversionModesOfTheUnitNumber) {
  TestHome home;
  install_messages(home);
  run(home,
                [&] {
                  DiskUnit d(home.root() + "/tape", 1, 4);
                  // Units 101, 201 and 1 are the same entry with different conversions, so the
                  // three records follow each other in one file. With a block of 4 each takes 16
                  // bytes.
                  ASSERT_EQ(write(101, "AB1"), 0);           // EBCDIC on the medium
                  ASSERT_EQ(write(201, "ab"), 0);            // high bit inverted
                  ASSERT_EQ(write(1, std::string("ab")), 0); // as it is
                  const std::string disk = d.bytes();
                  EXPECT_EQ(disk.substr(12, 4), std::string("\xC1\xC2\xF1\0", 4));
                  // 'a' is 0x61 and becomes 0xE1, 'b' becomes 0xE2. The padding is still zero on
                  // the medium, so it is not inverted when written, though it is when read back.
                  EXPECT_EQ(disk.substr(16 + 12, 4), std::string("\xE1\xE2\0\0", 4));
                  ASSERT_EQ(MTrewind(1), 0);
                  EXPECT_EQ(next(101), std::string("AB1\0", 4));
                  // Inverting the padding gives 0x80 bytes; an even block
                  // ending in 0x80 loses that byte.
                  EXPECT_EQ(next(201), "ab\x80");
                  // This record was written unconverted, so inverting it on reading changes the
                  // letters as well: 61 62 00 00 becomes E1 E2 80 80, and the last byte is
                  // dropped.
                  EXPECT_EQ(next(201), "\xE1\xE2\x80");
                  // Every byte survives the round trip through EBCDIC.
                  ASSERT_EQ(MTrewind(1), 0);
                  // A block of 256 holds every byte value in one record with no padding, so the
                  // comparison covers the full table in both directions.
                  DiskUnit all(home.root() + "/all", 2, 256);
                  std::string bytes(256, '\0');
                  for (int i = 0; i < 256; ++i) bytes[i] = static_cast<char>(i);
                  ASSERT_EQ(write(102, bytes), 0);
                  EXPECT_EQ(all.bytes().substr(12, 4), std::string("\x00\x01\x02\x03", 4));
                  EXPECT_EQ(all.bytes().substr(12 + 'A', 1), "\xC1");
                  ASSERT_EQ(MTrewind(2), 0);
                  EXPECT_EQ(next(102), bytes);
                });
}

TEST(Tape, SpacingOverRecordsAndMarks) {
  TestHome home;
  install_messages(home);
  run(home,
                [&] {
                  // The tape becomes r1 r2 r3 mark r4 r5 mark mark. The expected results below
                  // follow from this layout.
                  DiskUnit d(home.root() + "/tape", 0, 16);
                  for (const char *r : {"r1", "r2", "r3"})
                    ASSERT_EQ(write(0, r), 0);
                  ASSERT_EQ(MTweof(0), 0);
                  for (const char *r : {"r4", "r5"})
                    ASSERT_EQ(write(0, r), 0);
                  ASSERT_EQ(MTweof(0), 0);
                  ASSERT_EQ(MTrewind(0), 0);
                  EXPECT_EQ(MTfsf(0), 0);
                  EXPECT_EQ(trimmed(next(0)), "r4");
                  EXPECT_EQ(MTbsr(0, 1), 0);
                  EXPECT_EQ(trimmed(next(0)), "r4");
                  // Back over r4 stops in front of the mark ending file one.
                  EXPECT_EQ(MTbsf(0), 0);
                  EXPECT_EQ(next(0), "<801>");
                  // The failing call still moves. It starts behind the mark, backs over it and
                  // stops there, so the next read meets the mark again instead of r4.
                  EXPECT_EQ(MTbsr(0, 2), -1); // the mark stops record spacing
                  EXPECT_EQ(errno, MTE_BEYOND);
                  EXPECT_EQ(next(0), "<801>");
                  ASSERT_EQ(MTrewind(0), 0);
                  EXPECT_EQ(MTfsr(0, 2), 0);
                  EXPECT_EQ(trimmed(next(0)), "r3");
                  // The position is behind r3, so the first record to skip is already the mark.
                  EXPECT_EQ(MTfsr(0, 2), -1); // across the mark
                  EXPECT_EQ(errno, MTE_BEYOND);
                  ASSERT_EQ(MTrewind(0), 0);
                  EXPECT_EQ(MTbsr(0, 1), -1); // at the beginning
                  EXPECT_EQ(errno, MTE_BEYOND);
                  EXPECT_EQ(MTunload(0), 0); // nothing to unload on a disk

                  // With a block size of 0 there is no fixed record length, and spacing by files
                  // is refused in both directions.
                  DiskUnit v(home.root() + "/variable", 1, 0);
                  for (int (*op)(int) : {MTfsf, MTbsf}) {
                    EXPECT_EQ(op(1), -1);
                    EXPECT_EQ(errno, MTE_NO_BLOCK_SIZE);
                  }
                });
}

TEST(Tape, ShortAndLongLabels) {
  TestHome home;
  install_messages(home);
  run(home,
                [&] {
                  DiskUnit d(home.root() + "/tape", 0, 8192);
                  MTfile[0].volume = 3;
                  ASSERT_EQ(MTwlabel(0, str(""), str("PAYROLL"), MT_LABEL_SHORT), 0);
                  // Set again so that the second label carries volume 3 whatever the first call
                  // leaves in the entry.
                  MTfile[0].volume = 3;
                  ASSERT_EQ(MTwlabel(0, str("VOL1"), str("PAYROLL"), 2), 0);
                  ASSERT_EQ(write(0, "data"), 0);
                  const std::string disk = d.bytes();
                  const std::string s = disk.substr(12, 78);
                  // The short label puts the text between 0xFF, L and 0xFD in bytes 0 to 9, the
                  // time in 10 to 17 and the date in 19 to 29. Volume and block size follow, then
                  // blanks up to byte 77.
                  EXPECT_EQ(s.substr(0, 10), "\xFFLPAYROLL\xFD");
                  EXPECT_EQ(s[12], ':'); // the time, HH:MM:SS
                  EXPECT_EQ(s[18], ' ');
                  // The literal is split because a hexadecimal escape takes in all hex digits that
                  // follow; "\xFE03" would be read as one character.
                  EXPECT_EQ(s.substr(30, 11), "\xFE" "03\xFE" "08192\xFE\xFF");
                  EXPECT_EQ(s.substr(41), std::string(37, ' '));
                  EXPECT_EQ(disk[12 + 78], '\0'); // padded to the block size

                  // The second record starts at 8192 + 12 = 8204. Read as hexadecimal, the 2000 in
                  // its head is 8192, this unit's block size.
                  const std::string l = disk.substr(8204 + 12, 80);
                  EXPECT_EQ(l.substr(0, 8), "\xFFL 2000 ");
                  // These 12 bytes end one short of the text's last letter, which stands in byte
                  // 40. Reading the label back below covers the whole text.
                  EXPECT_EQ(l.substr(28, 12), " VOL1 PAYROL");
                  EXPECT_EQ(l.substr(41, 36), std::string(36, ' '));
                  EXPECT_EQ(l.substr(77), "\xFE" "03");

                  ASSERT_EQ(MTrewind(0), 0);
                  for (int i = 0; i < 2; ++i) {
                    STR text{}, time{}, date{};
                    int block = 0, volume = 0;
                    // The same call reads both formats. For the long one it returns the volume
                    // name and the text joined by a blank. The three strings belong to the caller
                    // on success.
                    ASSERT_EQ(MTrlabel(0, &text, &time, &date, &block, &volume), 0);
                    EXPECT_EQ(as_string(text), i == 0 ? "PAYROLL" : "VOL1 PAYROLL");
                    // Each label holds the time and date it was written at.
                    EXPECT_EQ(as_string(time), i == 0 ? s.substr(10, 8) : l.substr(8, 8));
                    EXPECT_EQ(as_string(date), i == 0 ? s.substr(19, 11) : l.substr(17, 11));
                    EXPECT_EQ(block, 8192);
                    EXPECT_EQ(volume, 3);
                    KQfree(text.data);
                    KQfree(time.data);
                    KQfree(date.data);
                  }
                  // A data record is no label: the position stays on it.
                  STR text{}, time{}, date{};
                  int block = 0, volume = 0;
                  EXPECT_EQ(MTrlabel(0, &text, &time, &date, &block, &volume), 1);
                  EXPECT_EQ(trimmed(next(0)), "data");
                });
  EXPECT_NE(TempDir::read(home.root() + "/messages.txt").find("Label written: "), std::string::npos);
}

TEST(Tape, LabelledUnitLabelsEachNewVolumeBeforeItsData) {
  TestHome home;
  install_messages(home);
  run(home,
                [&] {
                  DiskUnit d(home.root() + "/tape", 4, 100);
                  MTfile[4].label_type = MT_LABEL_SHORT;
                  const std::string label = "BACKUP";
                  // The table entry keeps a pointer into label, so the string is a named variable
                  // that lives through the writes; a temporary would leave the pointer dangling.
                  MTfile[4].label_text = str(label);
                  // The first write puts the label in front of its own record, the second adds
                  // only data. With the double mark that makes five records of 112 bytes, the size
                  // checked at the end.
                  ASSERT_EQ(write(4, "one"), 0);
                  ASSERT_EQ(write(4, "two"), 0);
                  ASSERT_EQ(MTweof(4), 0);
                  ASSERT_EQ(MTrewind(4), 0);
                  STR text{}, time{}, date{};
                  int block = 0, volume = 0;
                  ASSERT_EQ(MTrlabel(4, &text, &time, &date, &block, &volume), 0);
                  EXPECT_EQ(as_string(text), "BACKUP");
                  EXPECT_EQ(volume, 1);
                  EXPECT_EQ(block, 100);
                  KQfree(text.data);
                  KQfree(time.data);
                  KQfree(date.data);
                  EXPECT_EQ(trimmed(next(4)), "one");
                  EXPECT_EQ(trimmed(next(4)), "two");
                  EXPECT_EQ(next(4), "<801>");
                  EXPECT_EQ(d.bytes().size(), 5u * 112);
                });
}
