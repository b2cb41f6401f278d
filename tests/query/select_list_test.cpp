// Select lists as their callers use them: built in memory, spilled to a
// file, read back with positions, closed, copied, and the clean-up of
// their spill files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fatal_of.h"
#include "temp_dir.h"
#include "velmora/errors.h"
#include "velmora/select.h"

namespace fs = std::filesystem;

namespace {

// Each test gets its own temporary folder (where spill files go) and a
// 1 KB list buffer.
class SelectList : public ::testing::Test {
protected:
  // TMPDIR and SELBUF_MAX are process-wide, so both are saved here for TearDown to restore. The
  // old TMPDIR is copied into a string before setenv, which may invalidate the pointer getenv
  // returned.
  void SetUp() override {
    old_tmp_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    setenv("TMPDIR", tmp_.str().c_str(), 1);
    saved_max_ = SELBUF_MAX;
    SELBUF_MAX = 1024;
    SELinit(&list_);
  }
  void TearDown() override {
    // Runs for tests that stop early as well as for those that already read the list to its end,
    // so it is also called on a list in state SEL_EMPTY.
    SELclose(&list_);
    SELBUF_MAX = saved_max_;
    // SetUp stores an unset TMPDIR as an empty string, so empty means unset here; a TMPDIR that
    // was set but empty ends up unset too.
    if (old_tmp_.empty())
      unsetenv("TMPDIR");
    else
      setenv("TMPDIR", old_tmp_.c_str(), 1);
  }
  std::vector<std::string> files() const {
    std::vector<std::string> v;
    for (auto &e : fs::directory_iterator(tmp_.path()))
      v.push_back(e.path().filename().string());
    return v;
  }
  // The id is taken by value because SELadd wants a non-const pointer; the caller's string stays
  // as it was.
  void add(sellist *l, std::string id) {
    SELadd(l, static_cast<int32_t>(id.size()), reinterpret_cast<unsigned char *>(id.data()));
  }
  struct Read {
    std::string id;
    int32_t field, value, subvalue, status;
  };
  // One read through readnext. The fixture's buf_ and cap_ go in by address and carry over from
  // call to call, so the id is copied into the result at once and does not depend on what a later
  // read does to the buffer.
  Read next(sellist *l) {
    Read r{};
    STR s = readnext(l, &r.field, &r.value, &r.subvalue, &r.status, &buf_, &cap_);
    r.id.assign(reinterpret_cast<char *>(s.data), static_cast<size_t>(s.length));
    return r;
  }
  // Collects ids until a read returns a nonzero status. Testing the status and not the id keeps
  // empty ids in the result. Unless sl_keep is set, the read that finds the end also closes the
  // list, so callers can check the state and the files straight afterwards.
  std::vector<std::string> read_all(sellist *l) {
    std::vector<std::string> out;
    for (;;) {
      Read r = next(l);
      if (r.status != 0) break;
      out.push_back(r.id);
    }
    return out;
  }
  ~SelectList() override { KQfree(buf_); }

  velmora::test::TempDir tmp_;
  std::string old_tmp_;
  int32_t saved_max_ = 0;
  sellist list_;
  // Null with capacity 0 lets the first read start without a buffer; the destructor frees whatever
  // readnext has left here.
  unsigned char *buf_ = nullptr;
  int32_t cap_ = 0;
};

TEST_F(SelectList, FiveHundredIdsSpillReadBackInOrderAndLeaveNoFile) {
  ASSERT_EQ(SELmake(&list_, 0), 0);
  std::vector<std::string> ids;
  for (int i = 0; i < 500; ++i) {
    // The ids are distinct but not sorted: i = 12 gives ID95028 and i = 13 gives ID2947. A list
    // that came back sorted, and not in insertion order, would fail the comparison.
    ids.push_back("ID" + std::to_string(i * 7919 % 100000));
    add(&list_, ids.back());
  }
  ASSERT_NE(list_.sl_mf, nullptr) << "500 ids do not fit in 1 KB";
  ASSERT_EQ(files().size(), 1u);
  EXPECT_EQ(files()[0].rfind("select", 0), 0u);
  struct stat st;
  ASSERT_EQ(stat(list_.sl_path, &st), 0);
  // Only the owner may read or write a spill file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(list_.sl_count, 500);

  // A null path activates the ids the list itself holds, here partly or wholly in its spill file;
  // a path would name a list file to read.
  ASSERT_EQ(SELactivate(&list_, nullptr), 0);
  EXPECT_EQ(read_all(&list_), ids);
  EXPECT_EQ(list_.sl_state, SEL_EMPTY) << "the end of the list releases it";
  EXPECT_TRUE(files().empty());
}

TEST_F(SelectList, AListBuiltInMemoryIsReadFromMemoryAndAReadPastTheEndReportsIt) {
  ASSERT_EQ(SELmake(&list_, 0), 0);
  for (const char *id : {"A", "", "B\nC", "D"})
    add(&list_, id);
  EXPECT_EQ(list_.sl_mf, nullptr);
  // A newline inside an id separates ids in memory; an empty id stays.
  EXPECT_EQ(read_all(&list_), (std::vector<std::string>{"A", "", "B", "C", "D"}));
  // read_all has already met the end and closed the list, so this read is made on an empty list
  // and must still answer with status 1.
  Read r = next(&list_);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.id, "");
  EXPECT_EQ(list_.sl_state, SEL_EMPTY);
  EXPECT_TRUE(files().empty());
}

TEST_F(SelectList, AListThatKeepsItsEndStaysAfterTheLastId) {
  ASSERT_EQ(SELmake(&list_, 0), 0);
  add(&list_, "X");
  // Must be set before the end is read, since that read would otherwise release the list and leave
  // nothing to activate again.
  list_.sl_keep = 1;
  EXPECT_EQ(next(&list_).id, "X");
  EXPECT_EQ(next(&list_).status, 1);
  EXPECT_NE(list_.sl_state, SEL_EMPTY);
  // Activated again it reads from the start.
  ASSERT_EQ(SELactivate(&list_, nullptr), 0);
  EXPECT_EQ(next(&list_).id, "X");
}

TEST_F(SelectList, AnIdOfTheBufferSizeGoesStraightToTheFile) {
  ASSERT_EQ(SELmake(&list_, 0), 0);
  add(&list_, "first");
  // Exactly the SELBUF_MAX set in SetUp. The buffered "first" has to reach the file before this id
  // does, or the order checked at the end would be wrong.
  std::string big(1024, 'x');
  add(&list_, big);
  EXPECT_NE(list_.sl_mf, nullptr);
  EXPECT_EQ(list_.sl_used, 0) << "the buffer holds nothing afterwards";
  add(&list_, "last");
  ASSERT_EQ(SELactivate(&list_, nullptr), 0);
  EXPECT_EQ(read_all(&list_), (std::vector<std::string>{"first", big, "last"}));
}

// Positions after an id, and the line ends of a list file, in memory and
// in a named list file.
TEST_F(SelectList, PositionsAndLineEndsAreReadFromMemoryAndFromAFile) {
  const std::string vm = "\xFD", svm = "\xFC";
  // The numbers follow an id in the order value, field, subvalue, and missing ones read as 0. The
  // first case is ABC, 0xFD, 3, 0xFC, -1, 0xFD, 2, which gives value 3, field -1 and subvalue 2.
  struct Case {
    std::string line;
    std::string id;
    int32_t value, field, subvalue;
  } cases[] = {
      {"ABC" + vm + "3" + svm + "-1" + vm + "2", "ABC", 3, -1, 2},
      {"K" + vm + "12" + svm + "4" + vm + "7", "K", 12, 4, 7},
      {"K" + vm + "5", "K", 5, 0, 0},
      {"PLAIN", "PLAIN", 0, 0, 0},
  };
  for (const auto &c : cases) {
    for (bool from_file : {false, true}) {
      SCOPED_TRACE(c.id + (from_file ? " file" : " memory"));
      sellist l;
      SELinit(&l);
      if (from_file) {
        // The CR LF comes right after the last number, so it must be taken off without disturbing
        // that number. NEXT has no line end and must still be read as an id.
        auto path = tmp_.write("named", c.line + "\r\nNEXT");
        ASSERT_EQ(SELactivate(&l, path.c_str()), 0);
      } else {
        ASSERT_EQ(SELmake(&l, 0), 0);
        add(&l, c.line);
        add(&l, "NEXT");
      }
      Read r = next(&l);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.id, c.id);
      EXPECT_EQ(r.value, c.value);
      EXPECT_EQ(r.field, c.field);
      EXPECT_EQ(r.subvalue, c.subvalue);
      // The shared last_field follows the most recent read, so it is checked before NEXT is read.
      EXPECT_EQ(velmora::query::last_field, c.field);
      EXPECT_EQ(next(&l).id, "NEXT");
      EXPECT_EQ(next(&l).status, 1);
      SELclose(&l);
    }
  }
}

TEST_F(SelectList, ACarriageReturnNotBeforeANewlineStaysInTheId) {
  // The first carriage return stands before B and stays; the second belongs to a CR LF and goes.
  // The two newlines after C give one empty id, and D counts without a line end.
  auto path = tmp_.write("named", "A\rB\r\nC\n\nD");
  ASSERT_EQ(SELactivate(&list_, path.c_str()), 0);
  EXPECT_EQ(read_all(&list_), (std::vector<std::string>{"A\rB", "C", "", "D"}));
}

TEST_F(SelectList, TheUsersListFileIsKeptAndASpillFileIsNot) {
  auto path = tmp_.write("saved", "A\nB\n");
  ASSERT_EQ(SELactivate(&list_, path.c_str()), 0);
  list_.sl_flags |= SEL_FLAG_USERFILE;
  SELclose(&list_);
  EXPECT_TRUE(fs::exists(path));
  // A list file that cannot be opened leaves the list empty.
  EXPECT_EQ(SELactivate(&list_, (tmp_.str() + "/none").c_str()), -1);
  EXPECT_EQ(list_.sl_state, SEL_EMPTY);

  // Mode 1 creates the spill file at once, so sl_path is set before any id is added.
  ASSERT_EQ(SELmake(&list_, 1), 0);
  // Copied while the list is open, because the check for the file comes after SELclose.
  std::string spill = list_.sl_path;
  add(&list_, "A");
  SELclose(&list_);
  EXPECT_FALSE(fs::exists(spill));
}

TEST_F(SelectList, CopyLeavesTheSourceEmptyAndTheRegistryOnTheDestination) {
  sellist src, dst;
  SELinit(&src);
  SELinit(&dst);
  ASSERT_EQ(SELmake(&src, 1), 0);
  add(&src, "ONE");
  EXPECT_EQ(SELopenlist, &src);
  // Works as a move: the destination takes over the spill file and the source's place in the
  // registry. The source is left without a path, so only one list owns the file.
  SELcpy(&dst, &src);
  EXPECT_EQ(src.sl_state, SEL_EMPTY);
  EXPECT_EQ(src.sl_path, nullptr);
  EXPECT_EQ(SELopenlist, &dst);
  ASSERT_EQ(SELactivate(&dst, nullptr), 0);
  EXPECT_EQ(read_all(&dst), (std::vector<std::string>{"ONE"}));
  EXPECT_EQ(SELopenlist, nullptr) << "the closed list left the registry";
}

TEST_F(SelectList, TheSessionCleanUpClosesEveryRegisteredList) {
  sellist a, b;
  SELinit(&a);
  SELinit(&b);
  ASSERT_EQ(SELmake(&a, 1), 0);
  ASSERT_EQ(SELmake(&b, 0), 0);
  // List b starts in memory and gets a file only by overflowing: these 300 ids take 1390 bytes
  // even without separators, against a 1024-byte buffer.
  for (int i = 0; i < 300; ++i)
    add(&b, "ID" + std::to_string(i));
  EXPECT_EQ(files().size(), 2u);
  // The loop ends because SELclose takes the list off the registry, which moves SELopenlist on to
  // the next one or to null.
  while (SELopenlist)
    SELclose(SELopenlist);
  EXPECT_TRUE(files().empty());
  EXPECT_EQ(a.sl_state, SEL_EMPTY);
  EXPECT_EQ(b.sl_state, SEL_EMPTY);
}

// A list with a header that spills writes its buffered ids one per line,
// after the header, so each is read back on its own.
TEST_F(SelectList, AHeaderListThatSpillsKeepsItsIdsApart) {
  // The header brings its own newline, which is why HDR reads back as a separate first id and does
  // not run into ROW0.
  std::string header = "HDR\n";
  list_.sl_hdr = static_cast<unsigned char *>(KQmalloc(header.size()));
  std::memcpy(list_.sl_hdr, header.data(), header.size());
  list_.sl_hdrlen = static_cast<int32_t>(header.size());
  ASSERT_EQ(SELmake(&list_, 0), 0);
  ASSERT_NE(list_.sl_hdr, nullptr) << "the header survives SELmake";
  std::vector<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    ids.push_back("ROW" + std::to_string(i));
    add(&list_, ids.back());
  }
  ASSERT_NE(list_.sl_mf, nullptr);
  ASSERT_EQ(SELactivate(&list_, nullptr), 0);
  std::vector<std::string> expected{"HDR"};
  expected.insert(expected.end(), ids.begin(), ids.end());
  EXPECT_EQ(read_all(&list_), expected);
}

TEST_F(SelectList, ASpillFileThatCannotBeMadeIsReported) {
  // The folder does not exist, so no spill file can be created in it. TearDown puts the real
  // TMPDIR back.
  setenv("TMPDIR", (tmp_.str() + "/missing").c_str(), 1);
  EXPECT_EQ(SELmake(&list_, 1), -1);
  EXPECT_EQ(list_.sl_state, SEL_EMPTY);

  // Mode 0 needs no file yet, so SELmake succeeds; the failure appears only when the adds overflow
  // the buffer, and then as a fatal error, not a return value.
  ASSERT_EQ(SELmake(&list_, 0), 0);
  EXPECT_EQ(fatal_of([&] {
              for (int i = 0; i < 500; ++i)
                add(&list_, "ID" + std::to_string(i));
            }),
            20548);
  EXPECT_EQ(list_.sl_state, SEL_EMPTY);
}

} // namespace

namespace {

class SelectJoin : public SelectList {
protected:
  // A list of n ids "<prefix><i>", in memory or spilled from the start.
  void build(sellist *l, const std::string &prefix, int n, int mode, std::vector<std::string> &ids) {
    // Callers pass an uninitialised sellist. The ids are appended to the vector without clearing
    // it, so it must be empty if it is to match this list alone.
    SELinit(l);
    ASSERT_EQ(SELmake(l, mode), 0);
    for (int i = 0; i < n; ++i) {
      ids.push_back(prefix + std::to_string(i));
      add(l, ids.back());
    }
  }
};

// Joining lists: every combination of a small or large destination and
// source, in memory or spilled; the joined list reads the destination's
// ids, then the source's.
TEST_F(SelectJoin, ConcatenatedListsReadTheDestinationThenTheSource) {
  // Counts and SELmake modes of the destination, then of the source. In mode 0 a list of 300 ids
  // spills by its size, as they take 1090 bytes without separators, while 3 ids stay in memory.
  // The last case joins onto an empty destination.
  struct Case {
    int dn, dmode, sn, smode;
  } cases[] = {{3, 0, 4, 0}, {3, 0, 300, 0},   {300, 0, 3, 0}, {3, 1, 4, 0},
               {3, 0, 4, 1}, {200, 0, 200, 1}, {0, 0, 5, 0}};
  for (bool keep : {false, true}) {
    for (const auto &c : cases) {
      SCOPED_TRACE(std::to_string(c.dn) + "/" + std::to_string(c.dmode) + " + " + std::to_string(c.sn) + "/" +
                   std::to_string(c.smode) + (keep ? " keep" : ""));
      sellist d, s;
      std::vector<std::string> want, src_ids;
      build(&d, "D", c.dn, c.dmode, want);
      build(&s, "S", c.sn, c.smode, src_ids);
      // Only small in-memory sources are activated before the join, so the cases cover sources
      // that are ready for reading and sources that are still being built.
      if (c.smode == 0 && c.sn < 100) {
        ASSERT_EQ(SELactivate(&s, nullptr), 0);
      }
      if (keep)
        ASSERT_EQ(SELconcat_keep(&d, &s), 0);
      else
        ASSERT_EQ(SELconcat(&d, &s), 0);
      want.insert(want.end(), src_ids.begin(), src_ids.end());
      EXPECT_EQ(d.sl_count, c.dn + c.sn);
      ASSERT_EQ(SELactivate(&d, nullptr), 0);
      EXPECT_EQ(read_all(&d), want);
      if (keep && s.sl_mf == nullptr) {
        ASSERT_EQ(SELactivate(&s, nullptr), 0);
        EXPECT_EQ(read_all(&s), src_ids) << "the source stays readable";
      }
      // The source is closed after both kinds of join, so that the check after the loops finds no
      // spill file left by either list.
      SELclose(&s);
      SELclose(&d);
    }
  }
  EXPECT_TRUE(files().empty());
}

TEST_F(SelectJoin, IdsGoToAFileOneLineEachAndComeBack) {
  // Five ids stay in memory and 400 spill, so SELwrite_lines is tried on both forms of list.
  for (int n : {5, 400}) {
    SCOPED_TRACE(n);
    sellist l;
    std::vector<std::string> ids;
    build(&l, "ID", n, 0, ids);
    auto path = tmp_.path() / "saved";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int32_t count = 0;
    ASSERT_EQ(SELwrite_lines(&l, fd, &count), 0);
    ::close(fd);
    EXPECT_EQ(count, n);
    // The same variable is initialised again below, so what it holds has to be released first.
    SELclose(&l);

    std::string text = velmora::test::TempDir::read(path);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), n);
    // Carriage returns before newlines are dropped; a last line without a
    // line end is kept and not counted.
    tmp_.write("saved", "A\r\nB\rC\n" + text + "LAST");
    fd = ::open(path.c_str(), O_RDONLY);
    SELinit(&l);
    ASSERT_EQ(SELmake(&l, n > 100 ? 1 : 0), 0);
    count = 0;
    ASSERT_EQ(SELread_lines(&l, fd, &count), 0);
    ::close(fd);
    // Only line ends are counted: for n = 5 the two extra lines make 7, while 8 ids are read back
    // because LAST has no line end.
    EXPECT_EQ(count, n + 2);
    std::vector<std::string> want{"A", "B\rC"};
    want.insert(want.end(), ids.begin(), ids.end());
    want.push_back("LAST");
    // No SELactivate is needed after SELread_lines; the list can be read at once, whether it is in
    // memory or in a spill file.
    EXPECT_EQ(read_all(&l), want);
  }
}

TEST_F(SelectJoin, LinesThatOverflowTheBufferContinueInTheSpillFile) {
  std::string text;
  std::vector<std::string> want;
  for (int i = 0; i < 500; ++i) {
    want.push_back("LINE" + std::to_string(i));
    text += want.back() + "\n";
  }
  auto path = tmp_.write("many", text);
  int fd = ::open(path.c_str(), O_RDONLY);
  // Mode 0 starts in memory, and the 500 lines take 3390 bytes without their newlines, so the list
  // moves to a file partway through. Comparing all ids shows that no line is lost, split or
  // reordered at the change.
  ASSERT_EQ(SELmake(&list_, 0), 0);
  int32_t count = 0;
  ASSERT_EQ(SELread_lines(&list_, fd, &count), 0);
  ::close(fd);
  EXPECT_EQ(count, 500);
  EXPECT_NE(list_.sl_mf, nullptr);
  EXPECT_EQ(read_all(&list_), want);
}

} // namespace
