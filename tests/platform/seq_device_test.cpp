// Sequential files on devices: raw blocks on a disk device (a file), the
// end-of-file block, seeking, a serial port (a pseudo-terminal) keeping its
// settings, and the archive tape's block size.
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "velmora/kqconfig.h"
#include "velmora/mainseg.h"
#include "velmora/seqdev.h"
#include "velmora/service.h"

using namespace velmora::test;

namespace {

// Copies the returned block and frees its buffer. A zero or negative length gives an empty string,
// so callers tell an empty result from the end of the file by status.
std::string read_block(SEQdevrec &r, int count, int *status) {
  STR s = SEQdevread(&r, count, status);
  std::string out(reinterpret_cast<const char *>(s.data), s.length > 0 ? s.length : 0);
  KQfree(s.data);
  return out;
}

int write_block(SEQdevrec &r, const std::string &s) {
  return SEQdevwrite(&r, static_cast<int>(s.size()), reinterpret_cast<const unsigned char *>(s.data()));
}

// Builds an open record by hand. Direction starts as read, so a test can see a write switch it,
// and kinds is only borrowed, which suits string literals.
SEQdevrec opened(int fd, const char *kinds, uint32_t block) {
  SEQdevrec r{};
  r.handle = fd;
  r.kinds = reinterpret_cast<const unsigned char *>(kinds);
  r.block_size = block;
  r.direction = SEQ_DIR_READ;
  r.open = r.open2 = 1;
  return r;
}

} // namespace

TEST(SeqDevice, DiskDeviceBlocksAndTheEndOfFileBlock) {
  TempDir dir("velmora-seqdev");
  const std::string path = dir.str() + "/disk";
  // The temporary stream creates an empty file and closes it at once, since the device open needs
  // an existing path.
  std::ofstream(path, std::ios::binary);
  SEQdevrec r = opened(-1, "F", 8);
  r.handle = SEQdevopen(&r, path.c_str());
  ASSERT_GE(r.handle, 0);
  EXPECT_EQ(SEQdevopen(&r, path.c_str()), -1); // held exclusively
  EXPECT_NE(SEQdevsetup(&r, 1), 0);
  EXPECT_EQ(write_block(r, "ABCDEFGHIJ"), 0); // cut to the block size
  // This second block lands at offset 8, right after the eight bytes kept from the first, giving
  // 16 bytes in all.
  EXPECT_EQ(write_block(r, std::string("EOF\xFF....", 8)), 0);
  EXPECT_EQ(r.direction, SEQ_DIR_WRITE);
  EXPECT_EQ(TempDir::read(path), std::string("ABCDEFGHEOF\xFF....", 16));
  // On a disk device only whence 0, a rewind, is accepted.
  EXPECT_EQ(SEQdevseek(&r, 2), -1);
  EXPECT_EQ(SEQdevseek(&r, 1), -1);
  ASSERT_EQ(SEQdevseek(&r, 0), 0);
  int status = 1;
  EXPECT_EQ(read_block(r, 8, &status), "ABCDEFGH");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(r.direction, SEQ_DIR_READ);
  EXPECT_EQ(read_block(r, 8, &status), "");
  EXPECT_EQ(status, -1); // the end-of-file block
  EXPECT_EQ(read_block(r, 8, &status), "");
  EXPECT_EQ(status, -1); // the end of the file
  SEQdevclose(&r.handle);
  EXPECT_EQ(r.handle, -1);
  // The close was given just the handle's address, so the record's open flag is cleared here.
  r.open = 0;
  EXPECT_EQ(SEQdevmode(&r, SEQ_DIR_WRITE), -1); // not open
  EXPECT_EQ(SEQdevopen(&r, (dir.str() + "/missing").c_str()), -1);
}

TEST(SeqDevice, SerialPortKeepsItsSettings) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios t{};
  ASSERT_EQ(tcgetattr(slave, &t), 0);
  // Raw mode stops the terminal from echoing or translating bytes, and the explicit speed gives
  // the check after set-up a known value to compare.
  cfmakeraw(&t);
  cfsetispeed(&t, B19200);
  cfsetospeed(&t, B19200);
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
  // Block size 0 leaves writes uncut, so the 10000 bytes below go out whole.
  SEQdevrec r = opened(slave, "S", 0);
  EXPECT_NE(SEQdevsetup(&r, 1), 0);
  ASSERT_EQ(tcgetattr(slave, &t), 0);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B19200));
  for (int whence : {0, 1, 2})
    EXPECT_EQ(SEQdevseek(&r, whence), 0) << whence;
  EXPECT_EQ(SEQdevseek(&r, 3), -1);
  // A serial line writes every byte and reads what one read delivers.
  const std::string line(10000, 'z');
  // The line can exceed what the pseudo-terminal buffers, so without a concurrent reader the write
  // below could block forever.
  std::thread drain([&] {
    std::vector<char> buf(20000);
    size_t got = 0;
    while (got < line.size()) {
      const ssize_t n = read(master, buf.data(), buf.size());
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    EXPECT_EQ(got, line.size());
  });
  EXPECT_EQ(write_block(r, line), 0);
  // Join before the master is used again, so that one thread at a time works on it and the byte
  // count has been checked.
  drain.join();
  ASSERT_EQ(write(master, "hi", 2), 2);
  int status = 1;
  EXPECT_EQ(read_block(r, 100, &status), "hi");
  EXPECT_EQ(status, 0);
  close(master);
  close(slave);
}

TEST(SeqDevice, ArchiveTapeBlockSize) {
  // A zeroed stand-alone segment, just long enough to hold the configuration words, takes the
  // place of the global one until it is restored below.
  std::vector<unsigned char> seg(MS_CONFIG + KQCONFIG_WORDS * 4, 0);
  unsigned char *saved = DBshmseg;
  DBshmseg = seg.data();
  // Words 0 and 1000 fall back to 8192, while 1536 and 4096 are used as they are.
  const std::pair<uint32_t, int> configured[] = {{1000, 8192}, {0, 8192}, {4096, 4096}, {1536, 1536}};
  for (auto [word, want] : configured) {
    velmora::ms_set_config_word(seg.data(), KQC_BLKMAX, word);
    EXPECT_EQ(velmora::lg_tape_block_size(0), want) << word;
  }
  // A nonzero argument wins over the configured word, still 1536 from the last pass.
  EXPECT_EQ(velmora::lg_tape_block_size(2048), 2048);
  DBshmseg = saved;
  EXPECT_EQ(LG_devopen_tape("/nonexistent/tape", 0, 1), -1);
}
