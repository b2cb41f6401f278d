// Message catalogues and the formatter: SYS.MESSAGE records, the msg.text
// loader, the %-codes, printing on a channel and on streams, and kqgetmsg.
#include "engine_child.h"

#include "velmora/kqmsg.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <string>

using namespace velmora::test;

namespace {

// Copies exactly s.length bytes, so 0xFE marks inside a text survive into the comparison. The
// block behind s.data stays with the caller to free.
std::string as_string(STR s) {
  return std::string(reinterpret_cast<const char *>(s.data), s.length);
}

// Formats with the engine's formatter, line ends shown as "|".
std::string fmt(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  fmt_set_format(reinterpret_cast<const unsigned char *>(format), static_cast<int32_t>(strlen(format)));
  std::string out;
  // The format is set once, then each call hands back the next piece and takes its arguments from
  // ap through the pointer, so they must match the codes in order. FMT_END stops the loop before
  // its piece is used.
  for (;;) {
    int kind = -1;
    STR p = fmt_next_piece(&kind, &ap);
    if (kind == FMT_END) break;
    // A line end is known by its kind alone, so a line feed and 0xFE both show as "|". A "|"
    // written in the format looks the same.
    out += kind == FMT_EOL ? std::string("|") : as_string(p);
  }
  va_end(ap);
  return out;
}

} // namespace

TEST(Messages, ReadmsgReadsRecordsAndFallsBackToThePlaceholder) {
  TestHome home;
  install_messages(home);
  EXPECT_EQ(in_child([] {
              STR m = readmsg(123);
              EXPECT_EQ(as_string(m), "Message[000123]");
              // "Message[" is 8 characters, the zero-padded number 6 and "]" 1, which makes 15.
              EXPECT_EQ(m.length, 15);
              KQfree(m.data);
              m = readmsg(15004);
              EXPECT_EQ(as_string(m), "Unable to start the alarm thread (error %I)\xFE");
              KQfree(m.data);
            }),
            0);
}

TEST(Messages, InitmsgLoadsOneBlockOfAPrefixWithEscapes) {
  TestHome home;
  home.write_home_file("msg.text", "LKM0001 before\n"
                                   "DBS0033 word\n"
                                   "DBSx012 not a number\n"
                                   "DBS0002\t\ttabbed text\n"
                                   "DBS0003 \\x41\\101\\q\\n\\xZ\n"
                                   "DBS1000 too big\n"
                                   "LKM0002 other prefix\n"
                                   "DBS0004 a second block\n");
  EXPECT_EQ(in_child([] {
              char **table = nullptr;
              int count = 0;
              EXPECT_EQ(initmsg("DBS", &table, &count), 0);
              // The count is the highest number accepted, not how many texts were read: DBS0033
              // sits in slot 32, number less one. The assertion guards the indexing below.
              ASSERT_EQ(count, 33);
              EXPECT_STREQ(table[32], "word");
              EXPECT_STREQ(table[1], "tabbed text");
              // Hex 41 and octal 101 both give "A"; \q, and \x with no hex digit after it, lose
              // only the backslash.
              EXPECT_STREQ(table[2], "AAq\nxZ");
              EXPECT_EQ(table[0], nullptr);
              EXPECT_EQ(table[3], nullptr); // the second block is not read
              for (int i = 0; i < count; ++i)
                std::free(table[i]);
              // Unused slots are null, which free accepts; the texts go first, then the table that
              // holds them.
              std::free(table);
            }),
            0);
}

TEST(Messages, FormatterCodes) {
  EXPECT_EQ(in_child([] {
              STR s{5, reinterpret_cast<unsigned char *>(const_cast<char *>("a%Ib\xFE"))};
              EXPECT_EQ(fmt("100%% sure"), "100% sure");
              EXPECT_EQ(fmt("drop the end %"), "drop the end ");
              EXPECT_EQ(fmt("x%5y"), "xy"); // unknown code: nothing, no argument
              EXPECT_EQ(fmt("%I/%L/%X/%C", -42, 7, 255, 'Q'), "-42/7/FF/Q");
              // Both values need more than 32 bits, so these codes must take 64-bit arguments.
              EXPECT_EQ(fmt("%A %B", 1LL << 40, 0xABCDEF012LL), "1099511627776 ABCDEF012");
              EXPECT_EQ(fmt("%N|%N", "text", static_cast<const char *>(nullptr)), "text|");
              EXPECT_EQ(fmt("<%S>", &s), "<a%Ib\xFE>"); // an argument is never a format
              EXPECT_EQ(fmt("%D", 2.5), "2.5");
              EXPECT_EQ(fmt("one\ntwo\xFEthree"), "one|two|three");
              EXPECT_EQ(fmt("[%(l#5)i]", 42), "[42   ]");
              // The letter sets the side the value keeps, the next character the filler and the
              // number the width: "#" pads with blanks, "%" with zeros, so FF becomes 000FF.
              EXPECT_EQ(fmt("[%(r%5)x]", 255), "[000FF]");
              EXPECT_EQ(fmt("a%(l#5"), "a"); // no ")" ends the text
              setenv("BELL", "<bell>", 1);
              EXPECT_EQ(fmt("ring\a"), "ring<bell>");
            }),
            0);
}

TEST(Messages, PrintingOnTheTerminalChannelAndOnStreams) {
  TestHome home;
  install_messages(home);
  home.write_home_file("SYS.MESSAGE/000500", "first %N\xFEsecond 100%%");
  std::string out = home.root() + "/out.txt";
  EXPECT_EQ(in_child([&] {
              {
                CaptureStdout cap(out);
                EXPECT_EQ(printmsg(500, "line"), 0);
                fmtprint("%I apples\n", 3);
                cap.restore();
                // printmsg adds no line end of its own, so "3 apples" follows "100%" directly.
                EXPECT_EQ(cap.text(), "first line\nsecond 100%3 apples\n");
              }
              // A file ends lines with a line feed, a pipe (a terminal handle) with CR LF.
              FILE *file = tmpfile();
              fprintmsg(file, 500, "x");
              fflush(file);
              rewind(file);
              char buf[128] = {};
              EXPECT_EQ(std::string(buf, fread(buf, 1, sizeof buf, file)), "first x\nsecond 100%");
              fclose(file);
              int p[2];
              ASSERT_EQ(pipe(p), 0);
              FILE *w = fdopen(p[1], "w");
              ffmtprint(w, "a\nb");
              // Closing flushes the text into the pipe and ends it, so the read below cannot
              // block.
              fclose(w);
              ssize_t n = read(p[0], buf, sizeof buf);
              EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "a\r\nb");
              close(p[0]);
              STR m = kqgetmsg(500, "y");
              // Unlike readmsg, kqgetmsg fills in the arguments and turns 0xFE into a line feed.
              EXPECT_EQ(as_string(m), "first y\nsecond 100%");
            }),
            0);
}
