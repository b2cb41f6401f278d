// GET and GETX, a disk device of "&DEVICE&" written and read in blocks,
// the tape statements on units without an entry, TTYCTL, TTYGET and TTYSET
// of the session's settings, and TPARM, from assembled programs.
#include "seq_program_support.h"

#include <pty.h>
#include <sys/stat.h>
#include <termios.h>

#include "velmora/kqterm.h"
#include "velmora/print.h"
#include "velmora/print_context.h"
#include "velmora/ppseg.h"
#include "velmora/terminal_input.h"

using namespace filetest;
using seqtest::put_file;
using seqtest::Results;
using seqtest::run_program;

namespace {

// Adds GET and GETX to the statement builder. The returned index is where the data lands, and the
// tests find the other results by counting on from it.
struct DevProgram : seqtest::StatementProgram {
  // GET or GETX: data, count, terminator, then the outcome.
  std::size_t get(uint16_t op, int32_t count, const std::string &terms) {
    // These slots must be taken one after another and before outcome(): data is at d, the count at
    // d + 1, the terminator at d + 2 and the THEN or ELSE text at d + 3.
    const std::size_t d = arg(), c = arg(), t = arg();
    a.op(op, {A::in(n(count)), A::in(file), A::in(s(terms)), A::in(n(-1)), A::in(slots[d]), A::in(slots[c]),
              A::in(slots[t])});
    outcome();
    return d;
  }
};

} // namespace

TEST(DeviceStatements, GetAndGetxByCountAndTerminator) {
  in_engine([] {
    Account acct;
    put_file(acct.path("g.txt"), "abcdefg");
    put_file(acct.path("t.txt"), "ab;cd");
    put_file(acct.path("x.txt"), "AB,C");
    DevProgram p;
    p.a.op(OP_OPENPSEQ, {A::in(p.s("g.txt")), A::in(p.file)});
    const auto g1 = p.get(OP_GET, 5, ""), g2 = p.get(OP_GET, 5, ""), g3 = p.get(OP_GET, 5, "");
    p.a.op(OP_OPENPSEQ, {A::in(p.s("t.txt")), A::in(p.file)});
    // A count of -1 reads up to a terminator. From ab;cd it returns ab and the semicolon, which is
    // consumed, so the following read starts at c.
    const auto t1 = p.get(OP_GET, -1, ",;"), t2 = p.get(OP_GET, 2, ",;");
    p.a.op(OP_OPENPSEQ, {A::in(p.s("x.txt")), A::in(p.file)});
    // GETX returns hexadecimal text but counts the bytes read: AB becomes 4142 with a count of 2.
    // The next byte is the comma, so the second read returns no data and still takes THEN.
    const auto x1 = p.get(OP_GETX, 2, ""), x2 = p.get(OP_GETX, -1, ",");
    Results r;
    run_program(acct.folder(), "P", p, r);
    ASSERT_EQ(r.fatal, 0);
    // A read that no terminator ended reports one zero byte. The length is given explicitly
    // because a plain literal would make an empty string.
    const std::string nul(1, '\0');
    // Seven bytes read five at a time show the end rule: the short read of fg still takes THEN,
    // and ELSE comes when nothing at all is left.
    struct Expect {
      std::size_t at;
      std::string data;
      int32_t count;
      std::string term, outcome;
    } expected[] = {
        {g1, "abcde", 5, nul, "THEN"}, {g2, "fg", 2, nul, "THEN"}, {g3, "", 0, nul, "ELSE"},
        {t1, "ab", 2, ";", "THEN"},    {t2, "cd", 2, nul, "THEN"}, {x1, "4142", 2, nul, "THEN"},
        {x2, "", 0, ",", "THEN"},
    };
    for (const Expect &e : expected) {
      EXPECT_EQ(r.text(e.at), e.data) << e.at;
      EXPECT_EQ(r.integer(e.at + 1), e.count) << e.at;
      EXPECT_EQ(r.text(e.at + 2), e.term) << e.at;
      EXPECT_EQ(r.text(e.at + 3), e.outcome) << e.at;
    }
  });
}

TEST(DeviceStatements, ADiskDeviceEndsItsDataWithTheEndOfFileBlock) {
  in_engine([] {
    Account acct({{"&DEVICE&", "F" + kAM + "DEVICES" + kAM + "D_DEVICES"}});
    ASSERT_EQ(mkdir(acct.path("DEVICES").c_str(), 0755), 0);
    const std::string disk = acct.path("disk.img");
    put_file(disk, "");
    // The entry's second field names the ordinary file created above, so what the device
    // statements write can be read back byte for byte.
    put_file(acct.path("DEVICES/DISK"), "DISK" + kAM + disk + kAM + "512" + kAM + "F");
    DevProgram p;
    const auto undefined_status = p.arg();
    // The status is captured before the open of the undefined device, to be compared with the
    // status after that open has failed.
    p.a.op(OP_KQSTAT, {A::in(p.slots[undefined_status])});
    p.a.op(OP_OPENDEV, {A::in(p.s("NOSUCH")), A::in(p.file)});
    const auto undefined = p.outcome();
    p.a.op(OP_OPENDEV, {A::in(p.s("DISK")), A::in(p.file)});
    const auto open = p.outcome();
    p.a.op(OP_WRITEBLK, {A::in(p.s("ABCD")), A::in(p.file)});
    const auto wb = p.outcome();
    p.a.op(OP_WEOFSEQ, {A::in(p.file)});
    p.a.op(OP_CLOSESEQ, {A::in(p.file)});
    // Closing and opening again puts the unit back at the start, so the first READBLK finds ABCD
    // and not the position after the mark.
    p.a.op(OP_OPENDEV, {A::in(p.s("DISK")), A::in(p.file)});
    const auto b1 = p.arg();
    p.a.op(OP_READBLK, {A::in(p.file), A::in(p.n(4)), A::in(p.slots[b1])});
    p.outcome();
    const auto b2 = p.arg();
    p.a.op(OP_READBLK, {A::in(p.file), A::in(p.n(4)), A::in(p.slots[b2])});
    const auto end = p.outcome();
    p.a.op(OP_CLOSESEQ, {A::in(p.file)});
    Results r;
    run_program(acct.folder(), "P", p, r);
    ASSERT_EQ(r.fatal, 0);
    EXPECT_EQ(r.text(undefined), "ELSE");
    EXPECT_EQ(r.integer(undefined + 1), r.integer(undefined_status)) << "STATUS() is left as it was";
    EXPECT_EQ(r.text(open), "THEN");
    EXPECT_EQ(r.text(wb), "THEN");
    // The image is 16 bytes: the four data bytes with no padding, then a 12-byte mark of EOF, the
    // byte FF and eight bytes of F6. The mark's length is passed explicitly to the string.
    EXPECT_EQ(TempDir::read(disk), "ABCD" + std::string("EOF\xFF", 4) + std::string(8, '\xF6'));
    EXPECT_EQ(r.text(b1), "ABCD");
    // The second read meets the mark and takes ELSE with status 1 instead of handing the mark's
    // bytes over as data.
    EXPECT_EQ(r.text(end), "ELSE");
    EXPECT_EQ(r.integer(end + 1), 1);
  });
}

TEST(DeviceStatements, TapeUnitsWithoutAnEntryAndTtyctl) {
  in_engine([] {
    Account acct;
    ASSERT_EQ(setenv("TMPDIR", acct.folder().c_str(), 1), 0);
    DevProgram p;
    const auto rd = p.arg();
    p.a.op(OP_READT, {A::in(p.n(3)), A::in(p.slots[rd])});
    const auto readt = p.outcome();
    // Unit 9 and unit -1 must fail in the same way as the read of unit 3: ELSE with status -1, and
    // no fatal error for the negative number.
    p.a.op(OP_WRITET, {A::in(p.n(9)), A::in(p.s("x"))});
    const auto w9 = p.outcome();
    p.a.op(OP_WRITET, {A::in(p.n(-1)), A::in(p.s("x"))});
    const auto wneg = p.outcome();
    // After C++ escaping the name is \\.\PIPE\ctl, the Windows form of a pipe name.
    p.a.op(OP_OPENPSEQ, {A::in(p.s("\\\\.\\PIPE\\ctl")), A::in(p.file)});
    p.a.op(OP_TTYCTL, {A::in(p.file), A::in(p.n(0))});
    const auto c0 = p.outcome();
    p.a.op(OP_TTYCTL, {A::in(p.file), A::in(p.n(1))});
    const auto c1 = p.outcome();
    p.a.op(OP_CLOSESEQ, {A::in(p.file)});
    Results r;
    run_program(acct.folder(), "P", p, r);
    // Done before the assertions, since a failed ASSERT returns at once and would leave the
    // variable set.
    unsetenv("TMPDIR");
    ASSERT_EQ(r.fatal, 0);
    EXPECT_EQ(r.text(rd), "");
    EXPECT_EQ(r.text(readt), "ELSE");
    EXPECT_EQ(r.integer(readt + 1), -1);
    EXPECT_EQ(r.text(w9), "ELSE");
    EXPECT_EQ(r.integer(w9 + 1), -1);
    EXPECT_EQ(r.text(wneg), "ELSE");
    EXPECT_EQ(r.integer(wneg + 1), -1);
    EXPECT_EQ(r.text(c0), "THEN") << "a pipe";
    EXPECT_EQ(r.text(c1), "ELSE") << "any code but 0";
  });
}

TEST(DeviceStatements, TtygetThenTtysetLeavesTheSettingsAndArraysRoundTrip) {
  in_engine([] {
    Account acct;
    const kq_ttyrec before = velmora::tty_modes();
    DevProgram p;
    const auto got = p.arg();
    // A first word of 0 means no print unit, and the second word fills the place of the unit
    // operand. With a unit the first word is 2. TTYGET takes the unit before the array, TTYSET
    // after it.
    p.a.op(OP_TTYGET, {A::word(0), A::word(0), A::in(p.slots[got])});
    const auto g = p.outcome();
    p.a.op(OP_TTYSET, {A::word(0), A::in(p.slots[got]), A::word(0)});
    const auto s = p.outcome();
    // An array with control character 1 of 200 and line-error handling 2
    // with replacement 63.
    const std::string crafted = "1\xFD" "3\xFD" "7" "\xFE" "-56" "\xFE\xFE\xFE\xFE\xFE\xFE\xFE\xFE"
                                "0\xFD" "9\xFD" "8\xFD" "1\xFD" "2\xFD" "2\xFC" "63\xFD" "0";
    // Field 2 of the array is -56, which is 200 read as a signed byte (200 - 256). Fields 3 to 9
    // are empty, and the line-error values sit in field 10.
    p.a.op(OP_TTYSET, {A::word(0), A::in(p.s(crafted)), A::word(0)});
    const auto back = p.arg();
    p.a.op(OP_TTYGET, {A::word(0), A::word(0), A::in(p.slots[back])});
    const auto mid = p.arg();
    p.a.op(OP_MOVE, {A::in(p.slots[back]), A::in(p.slots[mid])});
    // The array fetched at the start is applied again after the crafted one has been read back.
    // The word-by-word comparison with the modes saved in before depends on this.
    p.a.op(OP_TTYSET, {A::word(0), A::in(p.slots[got]), A::word(0)});
    Results r;
    run_program(acct.folder(), "P", p, r);
    ASSERT_EQ(r.fatal, 0);
    EXPECT_EQ(r.text(g), "THEN");
    EXPECT_EQ(r.text(s), "THEN");
    const kq_ttyrec after = velmora::tty_modes();
    for (int w = 0; w < 20; ++w)
      EXPECT_EQ(after.w[w], before.w[w]) << "word " << w;
    const std::string array = r.text(mid);
    // Returns field n, counted from 1, by dropping n - 1 marks from the front. When a mark is
    // missing, npos + 1 wraps to 0 and nothing is dropped, so an n past the end gives the last
    // field.
    auto field = [&](int n) {
      std::string_view a(array);
      for (int i = 1; i < n; ++i)
        a.remove_prefix(a.find('\xFE') + 1);
      return std::string(a.substr(0, a.find('\xFE')));
    };
    EXPECT_EQ(field(1), "1\xFD" "3\xFD" "7");
    // One control character was set, but the array read back lists further values after it, so
    // only the start of the field is compared.
    EXPECT_EQ(field(2).substr(0, 4), "-56\xFD") << "a control character 200";
    EXPECT_EQ(field(10), "0\xFD" "9\xFD" "8\xFD" "1\xFD" "2\xFD" "2\xFC" "63\xFD" "0");
  });
}

// TTYGET and TTYSET of a print unit read and set the terminal its channel
// writes to (here a unit assigned to a pseudo-terminal device); a unit that
// is no print unit warns 40003 and takes the default channel, which is not
// open: ELSE.
TEST(DeviceStatements, TtygetAndTtysetOfAPrintUnitUseItsChannelsTerminal) {
  in_engine([] {
    Account acct;
    constexpr int kUnit = 4, kSpeed4800 = 12, kSpeed9600 = 13;
    int master = -1, slave = -1;
    char name[128] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    termios t{};
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    // The speed is fixed at 4800 beforehand, so the array has a known code to look for and the
    // later change to 9600 is a real one.
    cfsetispeed(&t, B4800);
    cfsetospeed(&t, B4800);
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
    // The entry and the name it points to live on this stack frame, so DEVhead must be cleared
    // before the frame ends.
    DEVentry dev{"TTY9", kUnit, 0, name, {0, nullptr}, slave, nullptr, 0, {0, nullptr}};
    DEVhead = &dev;
    job_leader = 1;
    vdesc mode{};
    num_store(2, &mode);
    int status = -1;
    ASSERT_EQ(Psetpu(1, kUnit, &mode, &status), 0);
    ASSERT_EQ(status, 0);
    // The channel number is the unit number plus one: unit 4 prints on channel 5, and Pclose()
    // below must be given the same number.
    Popen(kUnit + 1);
    // TTYGET ON 4 GOT; TTYGET ON 300 OTHER
    DevProgram p;
    const auto got = p.arg(), other = p.arg();
    p.a.op(OP_TTYGET, {A::word(2), A::in(p.n(kUnit)), A::in(p.slots[got])});
    const auto g = p.outcome();
    p.a.op(OP_TTYGET, {A::word(2), A::in(p.n(300)), A::in(p.slots[other])});
    const auto o = p.outcome();
    Results r;
    // Warnings are switched to this mode for the one run so that their text reaches the captured
    // standard output. The mode is set to 1 again before any assertion can leave the function.
    Warnmode = 0;
    testing::internal::CaptureStdout();
    run_program(acct.folder(), "GET", p, r);
    const std::string shown = testing::internal::GetCapturedStdout();
    Warnmode = 1;
    ASSERT_EQ(r.fatal, 0);
    EXPECT_EQ(r.text(g), "THEN");
    EXPECT_EQ(r.text(o), "ELSE");
    EXPECT_EQ(r.text(other), "");
    // Either the message number or the message text will do.
    EXPECT_TRUE(shown.find("040003") != std::string::npos || shown.find("Print unit 300") != std::string::npos)
        << shown;
    // Field 10 value 2 is the line speed's code; set it to 9600.
    std::string array = r.text(got);
    // With a value mark on both sides only a whole value 12 matches, not the digits inside a
    // longer number.
    const std::string speed = "\xFD" + std::to_string(kSpeed4800) + "\xFD";
    const size_t at = array.find(speed, array.rfind("\xFE", array.find(speed)));
    ASSERT_NE(at, std::string::npos) << "4800 in field 10";
    array.replace(at, speed.size(), "\xFD" + std::to_string(kSpeed9600) + "\xFD");
    // A second program is needed because the array is edited in C++ between the fetch and the
    // store.
    DevProgram q;
    q.a.op(OP_TTYSET, {A::word(2), A::in(q.s(array)), A::in(q.n(kUnit))});
    const auto set = q.outcome();
    Results rs;
    run_program(acct.folder(), "SET", q, rs);
    ASSERT_EQ(rs.fatal, 0);
    EXPECT_EQ(rs.text(set), "THEN");
    // The speed is read from the terminal itself through the slave descriptor, so the check does
    // not rely on what the engine reports.
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), B9600);
    Pclose(kUnit + 1);
    DEVhead = nullptr;
    close(master);
  });
}

TEST(DeviceStatements, TparmExpandsAndRefuses) {
  in_engine([] {
    Account acct;
    // %i adds 1 to the first two parameters, so 4 and 9 print as 5;10H. For %- the value pushed
    // first is the left operand: 10 - 3 is 7. An operator without operands and a division by zero
    // both give the empty string, and a parameter that was not passed reads as 0.
    const struct {
      const char *cap;
      std::vector<int32_t> params;
      const char *out;
    } cases[] = {
        {"%i%p1%d;%p2%dH", {4, 9}, "5;10H"}, {"%p1%03d", {7}, "007"},     {"%p1%t1%e2%;", {0}, "2"},
        {"%p1%t1%e2%;", {5}, "12"},          {"%p1%c%%", {65}, "A%"},     {"%{10}%p1%-%d", {3}, "7"},
        {"%p1%p2%>%d", {3, 2}, "1"},          {"%+", {}, ""},              {"%p1%{0}%/%d", {5}, ""},
        {"%p3%d", {1}, "0"},                  {"%'a'%d", {}, "97"},
    };
    DevProgram p;
    std::vector<std::size_t> outs;
    for (const auto &c : cases) {
      const auto o = p.arg();
      // The word counts the capability string and the parameters but not the target: two
      // parameters give 3.
      const auto w = A::word(static_cast<uint16_t>(c.params.size() + 1));
      const auto cap = A::in(p.s(c.cap)), target = A::in(p.slots[o]);
      // The operand list is written out in braces, so each parameter count has its own branch. The
      // last one passes exactly two, and a case with three would need another.
      if (c.params.empty())
        p.a.op(OP_TPARM, {w, cap, target});
      else if (c.params.size() == 1)
        p.a.op(OP_TPARM, {w, cap, A::in(p.n(c.params[0])), target});
      else
        p.a.op(OP_TPARM, {w, cap, A::in(p.n(c.params[0])), A::in(p.n(c.params[1])), target});
      outs.push_back(o);
    }
    Results r;
    run_program(acct.folder(), "P", p, r);
    ASSERT_EQ(r.fatal, 0);
    for (std::size_t i = 0; i < outs.size(); ++i)
      EXPECT_EQ(r.text(outs[i]), cases[i].out) << cases[i].cap;
  });
}
