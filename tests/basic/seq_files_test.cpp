// Sequential files from assembled programs in an account of their own:
// OPENSEQ of directory-file records and paths, line and block reads and
// writes, SEEK, WEOFSEQ, the single-user lock and named pipes between
// processes, FILEINFO and the STATUS array; make_fullpath from C++.
#include "seq_program_support.h"
#include "../runtime/nls_map_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>

#include "velmora/fileinfo.h"
#include "velmora/nlslocale.h"
#include "velmora/nlstext.h"
#include "velmora/seqfile.h"

using namespace filetest;
using seqtest::put_file;
using seqtest::Results;
using seqtest::run_program;

namespace {

// Builds a program that works on one file variable, file: each helper appends an opcode, and
// nothing runs before run_program. The number a helper returns is an index into the Results of
// that run, so it can be read there only afterwards. Statements run in the order the helpers were
// called.
struct SeqProgram : seqtest::StatementProgram {
  // With locked the opcode's variant word is set and outcome is asked for the LOCKED branch too,
  // so a file held elsewhere gives "LOCKED" instead of waiting.
  std::size_t openseq(const std::string &f, const std::string &id, bool locked = false) {
    a.op(OP_OPENSEQ, {A::in(s(f)), A::in(s(id)), A::in(file)}, locked);
    return outcome(locked);
  }
  std::size_t openpath(const std::string &p) {
    a.op(OP_OPENPSEQ, {A::in(s(p)), A::in(file)});
    return outcome();
  }
  // Returns the index of the line that was read. The slot for the line is taken first and the
  // outcome's straight after it, so THEN or ELSE and the status of this read are at the returned
  // index + 1.
  std::size_t readseq() {
    const std::size_t t = arg();
    a.op(OP_READSEQ, {A::in(file), A::in(slots[t])});
    outcome();
    return t;
  }
  std::size_t writeseq(const std::string &t) {
    a.op(OP_WRITESEQ, {A::in(s(t)), A::in(file)});
    return outcome();
  }
  // FILEINFO has no THEN or ELSE, so no outcome follows the answer. The answer is that of the
  // moment: a call placed before a write or a close does not see it.
  std::size_t fileinfo(int key) {
    const std::size_t t = arg();
    a.op(OP_FILEINFO, {A::in(file), A::in(n(key)), A::in(slots[t])});
    return t;
  }
  void closeseq() { a.op(OP_CLOSESEQ, {A::in(file)}); }
};

} // namespace

// Opening a record that does not exist takes ELSE with status 0, which sets it apart from the
// failures with status 1 or 2: the variable can be written through all the same.
TEST(SeqFiles, AMissingRecordIsCreatedByItsFirstWrite) {
  in_engine([] {
    Account acct;
    SeqProgram p;
    const auto open = p.openseq("DIR", "NEW");
    const auto w1 = p.writeseq("line");
    const auto w2 = p.writeseq("");
    // Asked after two writes and before the close: key 14 counts the lines written, here 2, and
    // key 2 gives the full path although the open took ELSE.
    const auto lines = p.fileinfo(14), name = p.fileinfo(1), kind = p.fileinfo(3), path = p.fileinfo(2);
    p.closeseq();
    const auto after = p.writeseq("late");
    Results r;
    run_program(acct.folder(), "P", p, r);
    ASSERT_EQ(r.fatal, 0);
    EXPECT_EQ(r.text(open), "ELSE");
    EXPECT_EQ(r.status(open), 0);
    EXPECT_EQ(r.text(w1), "THEN");
    EXPECT_EQ(r.text(w2), "THEN");
    EXPECT_EQ(r.text(lines), "2");
    EXPECT_EQ(r.text(name), "") << "an absent file keeps no opened name";
    EXPECT_EQ(r.text(kind), "5");
    EXPECT_EQ(r.text(path), acct.path("DIR") + "/NEW");
    EXPECT_EQ(r.text(after), "ELSE") << "a closed file takes no lines";
    EXPECT_EQ(TempDir::read(acct.path("DIR/NEW")), "line\r\n\r\n");
  });
}

TEST(SeqFiles, LinesComeBackWithoutTheirEndsAndTheLastOneUnterminated) {
  in_engine([] {
    Account acct;
    // Three kinds of line: one ended by CR LF, one with a CR in its middle and a bare LF, and one
    // that the end of the file cuts off.
    put_file(acct.path("DIR/R"), "a\r\nb\rx\nc");
    SeqProgram p;
    const auto open = p.openseq("DIR", "R");
    const auto name = p.fileinfo(1);
    const auto l1 = p.readseq(), l2 = p.readseq(), l3 = p.readseq(), l4 = p.readseq();
    Results r;
    run_program(acct.folder(), "P", p, r);
    ASSERT_EQ(r.fatal, 0);
    EXPECT_EQ(r.text(open), "THEN");
    EXPECT_EQ(r.status(open), 0);
    // Key 1 answers with the file name given to OPENSEQ, not with the record id "R".
    EXPECT_EQ(r.text(name), "DIR");
    EXPECT_EQ(r.text(l1), "a");
    EXPECT_EQ(r.text(l2), "b\rx") << "a carriage return inside the line stays";
    EXPECT_EQ(r.text(l3), "c");
    // The outcome of the third READSEQ: a last line without a line end still counts as read. Only
    // the read after it takes ELSE, with status 1.
    EXPECT_EQ(r.text(l3 + 1), "THEN");
    EXPECT_EQ(r.text(l4), "");
    EXPECT_EQ(r.text(l4 + 1), "ELSE");
    EXPECT_EQ(r.status(l4 + 1), 1);
  });
}

TEST(SeqFiles, WeofseqAfterReadingHalfCutsTheFileThere) {
  in_engine([] {
    Account acct;
    put_file(acct.path("DIR/R"), "one\ntwo\nthree\n");
    SeqProgram p;
    p.openseq("DIR", "R");
    const auto l1 = p.readseq();
    // Reading "one" moved the position past its line feed, to byte 4, so the file is cut to
    // "one\n" and the next write goes on from there. The old line keeps its bare LF while the new
    // one gets CR LF.
    p.a.op(OP_WEOFSEQ, {A::in(p.file)});
    const auto w = p.writeseq("new");
    p.closeseq();
    Results r;
    run_program(acct.folder(), "P", p, r);
    ASSERT_EQ(r.fatal, 0);
    EXPECT_EQ(r.text(l1), "one");
    EXPECT_EQ(r.text(w), "THEN");
    EXPECT_EQ(TempDir::read(acct.path("DIR/R")), "one\nnew\r\n");
  });
}

TEST(SeqFiles, OpenFailuresTellTheirCause) {
  in_engine([] {
    Account acct;
    struct Case {
      const char *what;
      // Each case appends its own open; the same read and write then follow for all of them.
      std::function<std::size_t(SeqProgram &)> open;
      // STATUS after the open: 2 where the name or path leads to nothing, 1 where the VOC name
      // exists but is that of a hashed file.
      int32_t status;
    } cases[] = {
        {"a file name the VOC does not know", [](SeqProgram &p) { return p.openseq("NOSUCH", "X"); }, 2},
        {"a VOC name of a hashed file", [](SeqProgram &p) { return p.openseq("F", "X"); }, 1},
        {"a path in a missing folder", [](SeqProgram &p) { return p.openpath("nosuch/x"); }, 2},
        {"an empty path", [](SeqProgram &p) { return p.openpath(""); }, 2},
    };
    int n = 0;
    for (const Case &c : cases) {
      SeqProgram p;
      const auto open = c.open(p);
      const auto rd = p.readseq();
      const auto wr = p.writeseq("x");
      Results r;
      run_program(acct.folder(), "P" + std::to_string(++n), p, r);
      ASSERT_EQ(r.fatal, 0) << c.what;
      EXPECT_EQ(r.text(open), "ELSE") << c.what;
      EXPECT_EQ(r.status(open), c.status) << c.what;
      // Status -1 tells a read of a variable that was never opened from one at the end of the
      // data, which gives 1.
      EXPECT_EQ(r.status(rd + 1), -1) << c.what << ": a closed file reads nothing";
      EXPECT_EQ(r.text(wr), "ELSE") << c.what;
    }
  });
}

// The position through the program: 6 after the write, 2 after the seek, 5 after the block of
// three. The negative read and the refused seek leave it at 5, so the next block is the single
// byte "f" and the one after finds the end.
TEST(SeqFiles, BlocksSeekAndTheStatusArray) {
  in_engine([] {
    Account acct;
    SeqProgram p;
    const auto open = p.openpath("blk.bin");
    p.a.op(OP_WRITEBLK, {A::in(p.s("abcdef")), A::in(p.file)});
    const auto wb = p.outcome();
    // The last operand 0 counts the offset from the start of the file, so the next block begins at
    // "c".
    p.a.op(OP_SEEK, {A::in(p.file), A::in(p.n(2)), A::in(p.n(0))});
    const auto sk = p.outcome();
    const auto b1 = p.arg();
    p.a.op(OP_READBLK, {A::in(p.file), A::in(p.n(3)), A::in(p.slots[b1])});
    p.outcome();
    const auto st = p.arg();
    p.a.op(OP_FILESTATUS, {A::in(p.file), A::in(p.slots[st])});
    p.outcome();
    const auto b2 = p.arg();
    p.a.op(OP_READBLK, {A::in(p.file), A::in(p.n(-1)), A::in(p.slots[b2])});
    p.outcome();
    // An origin of 3 is refused and takes ELSE. The read after it shows that the refusal did not
    // move the position.
    p.a.op(OP_SEEK, {A::in(p.file), A::in(p.n(0)), A::in(p.n(3))});
    const auto bad = p.outcome();
    const auto b3 = p.arg();
    // Asks for ten bytes where one is left: the block comes back short. Only a read that starts at
    // the end gets status 1.
    p.a.op(OP_READBLK, {A::in(p.file), A::in(p.n(10)), A::in(p.slots[b3])});
    p.outcome();
    const auto b4 = p.arg();
    p.a.op(OP_READBLK, {A::in(p.file), A::in(p.n(10)), A::in(p.slots[b4])});
    p.outcome();
    p.closeseq();
    const auto closed = p.arg();
    p.a.op(OP_FILESTATUS, {A::in(p.file), A::in(p.slots[closed])});
    const auto closed_outcome = p.outcome();
    Results r;
    run_program(acct.folder(), "P", p, r);
    ASSERT_EQ(r.fatal, 0);
    EXPECT_EQ(r.text(open), "ELSE");
    EXPECT_EQ(r.status(open), 0);
    EXPECT_EQ(r.text(wb), "THEN");
    EXPECT_EQ(r.text(sk), "THEN");
    EXPECT_EQ(r.text(b1), "cde");
    EXPECT_EQ(r.status(b1 + 1), 0);
    std::vector<std::string> fields;
    // The added field mark closes the last field as well, so the loop can take every field as the
    // text before a mark: "5" FM "0" becomes "5" FM "0" FM and gives two fields.
    std::string rest = r.text(st) + "\xFE";
    for (std::size_t at; (at = rest.find('\xFE')) != std::string::npos; rest.erase(0, at + 1))
      fields.push_back(rest.substr(0, at));
    // Stops here when the array is too short, since fields[19], its twentieth field, is read
    // below.
    ASSERT_GE(fields.size(), 20u);
    EXPECT_EQ(fields[0], "5") << "the position";
    EXPECT_EQ(fields[3], "1") << "bytes not yet read";
    EXPECT_EQ(fields[5], "6") << "the size";
    EXPECT_EQ(fields[19], acct.path("blk.bin"));
    EXPECT_EQ(r.text(b2), "");
    EXPECT_EQ(r.status(b2 + 1), 1) << "a negative size";
    EXPECT_EQ(r.text(bad), "ELSE");
    EXPECT_EQ(r.text(b3), "f") << "the position stays where it was";
    EXPECT_EQ(r.status(b4 + 1), 1) << "the end of data";
    EXPECT_EQ(r.text(closed_outcome + 0), "ELSE");
  });
}

// The file is dated 1 January 1968, 13:00 local time. STATUS tells the time as seconds since
// midnight, 13 * 3600 = 46800, and the date as a day number in which that day is 1.
TEST(SeqFiles, StatusTellsTheModificationTimeAndDate) {
  in_engine([] {
    Account acct;
    put_file(acct.path("DIR/T"), "x");
    std::tm tm{};
    tm.tm_year = 68;
    tm.tm_mon = 0;
    tm.tm_mday = 1;
    tm.tm_hour = 13;
    // Lets mktime find out whether daylight saving applies, so that the time is 13:00 local in
    // whatever zone the test runs.
    tm.tm_isdst = -1;
    const timespec times[2] = {{std::mktime(&tm), 0}, {std::mktime(&tm), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, acct.path("DIR/T").c_str(), times, 0), 0);
    SeqProgram p;
    p.openseq("DIR", "T");
    const auto st = p.arg();
    p.a.op(OP_FILESTATUS, {A::in(p.file), A::in(p.slots[st])});
    Results r;
    run_program(acct.folder(), "P", p, r);
    ASSERT_EQ(r.fatal, 0);
    std::vector<std::string> fields;
    std::string rest = r.text(st) + "\xFE";
    for (std::size_t at; (at = rest.find('\xFE')) != std::string::npos; rest.erase(0, at + 1))
      fields.push_back(rest.substr(0, at));
    ASSERT_GE(fields.size(), 16u);
    EXPECT_EQ(fields[14], "46800");
    EXPECT_EQ(fields[15], "1");
  });
}

TEST(SeqFiles, AnOpenFileReadsOnAfterTheFolderChanges) {
  in_engine([] {
    Account acct;
    put_file(acct.path("here.txt"), "first\nsecond\n");
    SeqProgram p;
    // The file is opened into an argument slot, not into p.file, so that the variable comes back
    // in r.v and its record can be used from C++ after the program has ended.
    const auto f = p.arg();
    p.a.op(OP_OPENPSEQ, {A::in(p.s("here.txt")), A::in(p.slots[f])});
    Results r;
    run_program(acct.folder(), "O", p, r);
    ASSERT_EQ(r.fatal, 0);
    vdesc &file = r.v[f];
    ASSERT_EQ(file.type, VD_SEQFILE);
    auto *rec = static_cast<seqdesc *>(file.w0.obj);
    // From here the relative name "here.txt" would lead elsewhere; the read and the write below
    // must work through the file already open.
    ASSERT_EQ(chdir("/"), 0);
    // Starts at a value other than 0, so that the check below proves SEQread set it.
    int32_t status = 9;
    STR line = SEQread(rec, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(line.data), line.length), "first");
    KQfree(line.data);
    // Written at byte 6, behind "first\n". "third" with its CR LF is 7 bytes, as long as the
    // "second\n" it replaces.
    EXPECT_EQ(SEQwrite(rec, str("third")), 0);
    SEQclose(rec);
    EXPECT_EQ(TempDir::read(acct.path("here.txt")), "first\nthird\r\n");
    ASSERT_EQ(chdir(acct.folder().c_str()), 0);
  });
}

TEST(SeqFiles, TheSingleUserLockBetweenProcesses) {
  in_engine([] {
    Account acct;
    put_file(acct.path("DIR/L"), "x\n");
    velmora::test::Pipe told, ask;
    const std::string dir = acct.path("DIR");
    // The child opens the file and keeps it until told to go on. Its exit code names the step that
    // failed: 3 the open, 4 the message, 5 the wait for the parent to sleep.
    const pid_t child = start_child([&] {
      return velmora::test::as_process([&] {
        seqdesc rec{};
        int32_t status = 0;
        if (SEQpath(&rec, (dir + "/L").c_str(), SEQ_MODE_BASIC, 1, &status, STR{0, nullptr}) != 0) return 3;
        told.send(1);
        if (ask.recv() != 1) return 4;
        // The close comes only after the parent is asleep, in its second open. Closing sooner
        // could free the file before that open began, and the test would pass without any waiting.
        if (!asleep(getppid())) return 5;
        SEQclose(&rec);
        return 0;
      });
    });
    // Without this wait the parent could open the file before the child holds it.
    ASSERT_EQ(told.recv(), 1);
    {
      SeqProgram p;
      const auto open = p.openseq("DIR", "L", true);
      Results r;
      run_program(acct.folder(), "P", p, r);
      EXPECT_EQ(r.text(open), "LOCKED");
      EXPECT_EQ(r.status(open), -1);
    }
    // Has to be sent before the second open: that one blocks until the child closes, and the child
    // closes only after this message.
    ask.send(1);
    {
      SeqProgram p;
      const auto open = p.openseq("DIR", "L");
      const auto l = p.readseq();
      Results r;
      run_program(acct.folder(), "P2", p, r);
      EXPECT_EQ(r.text(open), "THEN") << "waited for the other process's close";
      EXPECT_EQ(r.text(l), "x");
    }
    EXPECT_EQ(wait_exit(child), 0);
  });
}

TEST(SeqFiles, NamedPipesAreSharedAndReadsKeepTheirTimeOut) {
  in_engine([] {
    Account acct;
    // Set before the child is started, so that both processes inherit it and work out the same
    // path for the pipe.
    ASSERT_EQ(setenv("TMPDIR", acct.folder().c_str(), 1), 0);
    const std::string pipe_name = "\\\\.\\pipe\\seqtest";
    velmora::test::Pipe told, ask;
    // The child holds the pipe open but never writes to it, so the program's open succeeds and its
    // reads find no data until they time out.
    const pid_t child = start_child([&] {
      return velmora::test::as_process([&] {
        seqdesc rec{};
        int32_t status = 0;
        if (SEQpath(&rec, pipe_name.c_str(), SEQ_MODE_BASIC, 0, &status, STR{0, nullptr}) != 0) return 3;
        told.send(1);
        if (ask.recv() != 1) return 4;
        SEQclose(&rec);
        return 0;
      });
    });
    ASSERT_EQ(told.recv(), 1);
    SeqProgram p;
    const auto open = p.openpath(pipe_name);
    // One second for each read. READSEQ and READBLK both run into it with status 2, apart from 1
    // for the end of data, so the run takes at least two seconds. Only this lower bound is
    // checked, since the time covers the whole program.
    p.a.op(OP_TIMEOUT, {A::in(p.file), A::in(p.n(1))});
    const auto line = p.readseq();
    const auto b = p.arg();
    p.a.op(OP_READBLK, {A::in(p.file), A::in(p.n(4)), A::in(p.slots[b])});
    p.outcome();
    Results r;
    const auto start = std::chrono::steady_clock::now();
    run_program(acct.folder(), "P", p, r);
    const auto waited = std::chrono::steady_clock::now() - start;
    // Released only after the run, so that the pipe had its second holder throughout.
    ask.send(1);
    EXPECT_EQ(wait_exit(child), 0);
    EXPECT_EQ(r.text(open), "THEN") << "a pipe is never locked";
    EXPECT_EQ(r.text(line + 1), "ELSE");
    EXPECT_EQ(r.status(line + 1), 2);
    EXPECT_EQ(r.status(b + 1), 2);
    EXPECT_GE(waited, std::chrono::seconds(2));
    EXPECT_EQ(access(velmora::seq_pipe_path(pipe_name).c_str(), F_OK), 0);
    EXPECT_EQ(velmora::seq_pipe_path(pipe_name), acct.folder() + "/velmora.pipe.seqtest");
    unsetenv("TMPDIR");
  });
}

TEST(SeqFiles, FileinfoOfFilesAndOfOtherValues) {
  in_engine([] {
    Account acct;
    SeqProgram p;
    p.a.op(OP_OPEN, {A::in(p.s("")), A::in(p.s("F")), A::in(p.file)});
    const auto k5 = p.fileinfo(5), k6 = p.fileinfo(6), k21 = p.fileinfo(21), k99 = p.fileinfo(99), k3 = p.fileinfo(3);
    const auto k2 = p.fileinfo(2);
    const A::Slot number = p.a.temp();
    p.a.op(OP_MOVE, {A::in(p.n(7)), A::in(number)});
    const auto z = p.arg();
    p.a.op(OP_FILEINFO, {A::in(number), A::in(p.n(0)), A::in(p.slots[z])});
    const auto e = p.arg();
    p.a.op(OP_FILEINFO, {A::in(number), A::in(p.n(3)), A::in(p.slots[e])});
    const auto st = p.arg();
    // Reads the status that the FILEINFO just before it left, so no other statement may come
    // between them. Key 3 of a plain number gives an empty answer and status 3, while key 0
    // answers such a value with the integer 0.
    p.a.op(OP_KQSTAT, {A::in(p.slots[st])});
    Results r;
    run_program(acct.folder(), "P", p, r);
    ASSERT_EQ(r.fatal, 0);
    EXPECT_EQ(r.text(k5), std::to_string(kModulus));
    EXPECT_EQ(r.text(k6), "");
    EXPECT_GT(std::stoi(r.text(k21)), 0);
    EXPECT_NE(r.text(k99).find('\xFD'), std::string::npos) << "offset and size of the header rows";
    EXPECT_EQ(r.text(k3), "1");
    EXPECT_EQ(r.text(k2), acct.path("F"));
    EXPECT_EQ(r.v[z].type, VD_INTEGER);
    EXPECT_EQ(r.v[z].w0.ival, 0);
    EXPECT_EQ(r.text(e), "");
    EXPECT_EQ(r.v[st].w0.ival, 3);
  });
}

TEST(SeqFiles, MakeFullpathJoinsAndResolves) {
  // A relative name is joined to the folder and each ".." takes one part away: "../../z" in
  // "/a/b/c" loses c and b and gives "/a/z". Names that begin with a slash or a drive letter
  // ignore the folder. A leading backslash already counts as the separator, so no slash is put in.
  const struct {
    const char *name, *dir, *full;
  } cases[] = {
      {"../x", "/a/b", "/a/x"},   {"./x", "/a", "/a/x"},        {"/x", "/a", "/x"},
      {"D:\\y", "/any", "D:\\y"}, {"..", "/a/b", "/a"},          {"x/y", "/h", "/h/x/y"},
      {"", "/h", "/h"},           {".", "/h", "/h"},            {"../../z", "/a/b/c", "/a/z"},
      {"//srv/s", "/h", "//srv/s"}, {"\\x", "/a", "/a\\x"},
  };
  for (const auto &c : cases) {
    STR r = make_fullpath(c.name, str(c.dir));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(r.data), r.length), c.full) << c.name << " in " << c.dir;
    KQfree(r.data);
  }
}

TEST(SeqFiles, WithNlsALittleEndianUnicodeFileReadsAndWritesInItsOrder) {
  in_engine([] {
    Account acct;
    // The lengths are given because the text holds zero bytes: 2 for the byte order mark and 12
    // for six characters, low byte first.
    const std::string le = std::string("\xFF\xFE", 2) + std::string("h\0i\0\r\0\n\0o\0k\0", 12);
    put_file(acct.path("u.txt"), le);
    const int saved = NLSon;
    NLSon = 1;
    ASSERT_EQ(NLSsetseqmap(7, "UNICODE"), 1);
    SeqProgram p;
    p.openpath("u.txt");
    const auto l1 = p.readseq(), l2 = p.readseq();
    const auto w = p.writeseq("x");
    const auto copy = p.arg();
    p.a.op(OP_MOVE, {A::in(p.file), A::in(p.slots[copy])});
    p.closeseq();
    Results r;
    run_program(acct.folder(), "P", p, r);
    // Put back before the ASSERT below, which leaves the function when it fails.
    NLSon = saved;
    ASSERT_EQ(r.fatal, 0);
    EXPECT_EQ(r.text(l1), "hi");
    EXPECT_EQ(r.text(l2), "ok");
    EXPECT_EQ(r.text(w), "THEN");
    EXPECT_EQ(r.v[copy].type, VD_SEQFILE) << "a copy shares the file";
    // Six bytes are added, low byte first and without a second mark. As "ok" had no line end, the
    // new text follows it directly.
    EXPECT_EQ(TempDir::read(acct.path("u.txt")), le + std::string("x\0\r\0\n\0", 6));
  });
}

// Under NLS READSEQ reads the file a character at a time through its input
// map and ends a line at the character that maps to a line feed: here a map
// in which the byte 25 is the line feed and 0A an ordinary character.
// Bytes read past a character stay for the next one: a C4 that does not
// begin C4 C5 leaves the 25 after it to end its line.
TEST(SeqFiles, WithNlsLinesEndAtTheMappedLineFeed) {
  in_engine([] {
    Account acct;
    // Read through the map: C1 C2 25 is "AB"; C3 0A 0D 25 is "CZ", its carriage return dropped
    // before the line feed; C4 without C5 has no entry and comes out as 3F, a question mark; C4 C5
    // is "X", a last line without an end.
    put_file(acct.path("e.txt"), "\xC1\xC2\x25\xC3\x0A\x0D\x25\xC4\x25\xC4\xC5");
    nls_test::Table in;
    for (const auto &[ext, internal] : std::vector<std::pair<std::string, std::string>>{
             {"", "3F"}, {"C1", "41"}, {"C2", "42"}, {"C3", "43"}, {"25", "0A"}, {"0A", "5A"}, {"0D", "0D"}, {"C4C5", "58"}})
      ASSERT_EQ(in.add(ext, internal, 0), 0) << ext;
    SeqProgram p;
    const auto f = p.arg();
    p.a.op(OP_OPENPSEQ, {A::in(p.s("e.txt")), A::in(p.slots[f])});
    Results r;
    run_program(acct.folder(), "O", p, r);
    ASSERT_EQ(r.fatal, 0);
    ASSERT_EQ(r.v[f].type, VD_SEQFILE);
    auto *rec = static_cast<seqdesc *>(r.v[f].w0.obj);
    // The record only borrows the table, which belongs to in. It is taken out again before
    // SEQclose, so the close never meets it.
    rec->map_in = in.m.table;
    const int saved = NLSon;
    NLSon = 1;
    std::vector<std::string> lines;
    // The read that fails ends the loop and adds no line, but its string is freed like the others.
    for (int32_t status = 0; status == 0;) {
      STR line = SEQread(rec, &status);
      if (status == 0) lines.emplace_back(reinterpret_cast<const char *>(line.data), static_cast<size_t>(line.length));
      KQfree(line.data);
    }
    NLSon = saved;
    rec->map_in = nullptr;
    EXPECT_EQ(lines, (std::vector<std::string>{"AB", "CZ", "?", "X"}));
    SEQclose(rec);
  });
}

// OPENPSEQ never waits for ever on its own single-user lock: with the lock
// tables a second open of a file the program holds already opens at once
// (the lock is this process's own); in a process without them (the
// loader's fuzz target runs programs so) nothing can record the lock and
// the open takes ELSE at once.
TEST(SeqFiles, OpeningAFileAgainNeverWaitsForTheProcessItself) {
  TempDir folder{"velmora-seq"};
  put_file(folder.str() + "/twice.txt", "x\n");
  SeqProgram p;
  const auto first = p.openpath("twice.txt");
  const auto again = p.arg();
  // Needs a variable of its own: opening into p.file again would replace the first open instead of
  // standing beside it.
  p.a.op(OP_OPENPSEQ, {A::in(p.s("twice.txt")), A::in(p.slots[again])});
  const auto second = p.outcome();
  for (const bool attached : {true, false}) {
    SCOPED_TRACE(attached ? "with the lock tables" : "without them");
    // Each case runs in its own process: the engine is attached or not for a whole process, and an
    // open that never returns can be killed from outside. The exit code is the only report: 0 as
    // wanted, 1 another outcome, 2 no change of folder.
    const pid_t child = start_child([&] {
      std::unique_ptr<velmora::test::AttachedEngine> engine;
      if (attached) engine = std::make_unique<velmora::test::AttachedEngine>();
      if (chdir(folder.str().c_str()) != 0) return 2;
      Results r;
      run_program(folder.str(), attached ? "TWICE" : "TWICE2", p, r);
      // Without the tables the first open takes ELSE too, since it cannot record its lock either.
      const std::string want = attached ? "THEN" : "ELSE";
      return r.fatal == 0 && r.text(first) == want && r.text(second) == want ? 0 : 1;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    pid_t done = 0;
    // With WNOHANG waitpid gives 0 while the child still runs, so this looks every 20 ms until the
    // child ends or 20 seconds have passed.
    while ((done = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
      usleep(20000);
    if (done == 0) {
      kill(child, SIGKILL);
      // Collects the killed child, so that it does not remain as a zombie while the next case
      // runs.
      waitpid(child, &status, 0);
      ADD_FAILURE() << "the open waited for the process's own lock";
      continue;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}
