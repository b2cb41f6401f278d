// The engine's two built-in GCI function sets, called by name from
// assembled programs: the Windows set (registry values, pipes and
// processes, services on a stand-in control, keep-alive settings in a
// stand-in folder, printers of a test scheduler) and the NLS,
// replication, debugger, performance and security set.
#include "attached_engine.h"
#include "cups_scheduler.h"
#include "machine_fixture.h"
#include "other_user.h"
#include "test_home.h"

#include "../../admin/nt_functions.h"
#include "../../admin/volumes.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/divert_out.h"
#include "velmora/dbwrite.h"
#include "velmora/filecreate.h"
#include "velmora/gci.h"
#include "velmora/kqlock.h"
#include "velmora/select.h"
#include "velmora/kqmsg.h"
#include "velmora/kqusers.h"
#include "velmora/le_coding.h"
#include "velmora/nlsmap.h"
#include "velmora/kqutil.h"
#include "velmora/strtext.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

// Declared here so that a test can call the Windows set by function number, without looking a name
// up first.
extern "C" void callgci_nt(int32_t, int32_t, vdesc **, int32_t);

using namespace velmora::test;
using A = ObjectAssembler;

namespace {

constexpr uid_t kNobody = 65534;
// Field mark and value mark: lists come back with kFM between entries and kVM between the parts of
// one entry.
const char kFM = static_cast<char>(0xFE), kVM = static_cast<char>(0xFD);

// A value that is not a string yields its type number in angle brackets, so a failed comparison
// shows what came back and the string pointer is not read.
std::string text_of(const vdesc &v) {
  if (v.type != VD_STRING) return "<type " + std::to_string(v.type) + ">";
  return std::string(reinterpret_cast<const char *>(v.w1.data), static_cast<size_t>(v.w0.len));
}

// A value: an integer, a string, or an empty output.
struct Val {
  // Owned by this object and released in its destructor. Copying is deleted because two objects
  // would otherwise release the same value.
  vdesc v{};
  Val() = default;
  Val(int32_t n) {
    v.type = VD_INTEGER;
    v.w0.ival = n;
  }
  // The constructor below passes a temporary string, so v must stay usable after s is gone.
  Val(const std::string &s) {
    str_store(STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))},
              &v, 0);
  }
  Val(const char *s) : Val(std::string(s)) {}
  ~Val() { rel_var(&v); }
  Val(const Val &) = delete;
  // A value of another type gives -99999, a number no test expects, so an exact comparison fails
  // instead of reading the wrong member.
  int32_t i() const { return v.type == VD_INTEGER ? v.w0.ival : -99999; }
  std::string s() const { return text_of(v); }
};

// R = GCI name(the arguments): the program's arguments are R, then them.
A gci_program(const std::string &name, size_t n) {
  A a;
  // The result's slot is taken first, which makes it the program's first argument. Callers
  // therefore put the result at the front of their value list.
  auto r = a.arg();
  std::vector<A::Slot> xs;
  for (size_t i = 0; i < n; ++i)
    xs.push_back(a.arg());
  auto f = a.const_string(name);
  // Operand order of the instruction: function name, argument count as a plain word, the
  // arguments, and last the result, although the result is the first program argument.
  std::vector<A::Operand> ops{A::in(f), A::word(static_cast<uint16_t>(n))};
  for (auto x : xs)
    ops.push_back(A::in(x));
  ops.push_back(A::in(r));
  a.op_with(OP_GCI, ops);
  a.op(OP_RETURN);
  return a;
}

// Fixture for both function sets. A test normally opens in_child, builds its values there and
// passes them to call, which assembles, runs and names one small program for each GCI call.
class AdminSetsTest : public MachineTest {
protected:
  // Runs body in a child process with a home and registry of its own.
  void in_child(const std::function<void(TestHome &)> &body) {
    // Expectations that fail in the child are not seen by the parent process, so they are turned
    // into exit code 1 and checked below.
    const int rc = run_in_child([&] {
      TestHome home;
      // Unset so that a value from the tester's environment does not reach the engine; one test
      // counts exactly two function libraries.
      unsetenv("KQGCIDLLS");
      body(home);
      return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(rc, 0);
  }
  // R = GCI fn(args): 0 or the fatal error that ended the program.
  int call(Val &r, const std::string &fn, std::vector<Val *> args) {
    // The order must match gci_program: the result first, then the arguments from left to right.
    std::vector<vdesc *> values{&r.v};
    for (Val *a : args)
      values.push_back(&a->v);
    const std::string prog = "P" + std::to_string(++programs_);
    return run_program(prog, gci_program(fn, args.size()), values);
  }
  // Gives each program in a test a name of its own: P1, P2 and so on, or RAW1 onwards in the index
  // test.
  int programs_ = 0;
};

} // namespace

// ---- The Windows set ----------------------------------------------------------

TEST_F(AdminSetsTest, TheWindowsSetChecksCountsAndNumbers) {
  in_child([&](TestHome &) {
    Val r, name("X"), out, extra;
    // KQREGgetint takes two arguments and gets three; BYTEreplace takes four and gets one. A wrong
    // count ends the program, so the error is the return of call and not a value in r.
    EXPECT_EQ(call(r, "KQREGgetint", {&name, &out, &extra}), KQMSG_GCI_ARG_COUNT);
    EXPECT_EQ(call(r, "BYTEreplace", {&name}), KQMSG_GCI_ARG_COUNT);
    vdesc result{};
    vdesc *args[] = {&result};
    // The Windows set has 27 functions, so 28 is the first number past its end.
    EXPECT_EQ(run([&] { callgci_nt(28, 1, args, 0); }), KQMSG_GCI_NO_FUNCTION);
    // The administration set comes first, then the Windows set: the
    // Windows set's last function has the highest number.
    STR last{12, reinterpret_cast<unsigned char *>(const_cast<char *>("KQRunCommand"))};
    // The length is written by hand and has to be changed together with the name, here 9 for
    // NLSaddmap and 12 for KQRunCommand above.
    STR first{9, reinterpret_cast<unsigned char *>(const_cast<char *>("NLSaddmap"))};
    int32_t n_last = 0, n_first = 0;
    EXPECT_EQ(run([&] {
                n_last = findgci(last);
                n_first = findgci(first);
              }),
              0);
    EXPECT_EQ(n_first, 1);
    // The administration set has numbers 1 to 42 and the Windows set 43 to 69. Adding a function
    // to either set changes this sum.
    EXPECT_EQ(n_last, 42 + 27);
    EXPECT_EQ(GCIlibcount(), 2);
  });
}

TEST_F(AdminSetsTest, RegistryValuesRoundTripThroughTheStore) {
  in_child([&](TestHome &) {
    Val r, colour("Colour"), blue("blue"), value, size;
    EXPECT_EQ(call(r, "KQREGputstring", {&colour, &blue}), 0);
    EXPECT_EQ(r.i(), 0);
    EXPECT_EQ(call(r, "KQREGgetstring", {&colour, &value, &size}), 0);
    EXPECT_EQ(r.i(), 0);
    EXPECT_EQ(value.s(), "blue");
    // One more than the four characters of "blue".
    EXPECT_EQ(size.i(), 5);
    Val absent("NoSuchValue");
    EXPECT_EQ(call(r, "KQREGgetstring", {&absent, &value, &size}), 0);
    // A missing value is reported in the result as 2, while the program itself ends normally. The
    // target, which still held "blue", is emptied.
    EXPECT_EQ(r.i(), 2);
    EXPECT_EQ(value.s(), "");
    Val count("Count"), n(42), got;
    EXPECT_EQ(call(r, "KQREGputint", {&count, &n}), 0);
    EXPECT_EQ(call(r, "KQREGgetint", {&count, &got}), 0);
    EXPECT_EQ(r.i(), 0);
    EXPECT_EQ(got.i(), 42);
    // A value that would break the store's line format is refused.
    Val broken("A\n[SOFTWARE]"), any("x");
    // The line break sits in the value's name here: written as it is, the rest of the name would
    // start a line of its own that looks like a section heading.
    EXPECT_EQ(call(r, "KQREGputstring", {&broken, &any}), 0);
    EXPECT_NE(r.i(), 0);
  });
}

TEST_F(AdminSetsTest, AProcessWritesIntoAPipeTheProgramReads) {
  in_child([&](TestHome &) {
    Val r, rd, wr;
    ASSERT_EQ(call(r, "KQCreatePipe", {&rd, &wr}), 0);
    ASSERT_EQ(r.i(), 0);
    // Handles are plain integers to the program. The pipe's write end is copied into a new Val
    // because Val itself cannot be copied, and 0 is passed for the two handles not supplied.
    Val line("/bin/echo hi"), zero(0), out(wr.i()), pid, handle;
    ASSERT_EQ(call(r, "KQCreateProcess", {&line, &zero, &out, &zero, &pid, &handle}), 0);
    ASSERT_EQ(r.i(), 0);
    EXPECT_GT(pid.i(), 0);
    Val rh(rd.i()), data, hundred(100);
    EXPECT_EQ(call(r, "KQReadPipe", {&rh, &data, &hundred}), 0);
    // Two letters and the line end that echo adds. The request for 100 bytes returns with the 3
    // that are there.
    EXPECT_EQ(r.i(), 3);
    EXPECT_EQ(data.s(), "hi\n");
    // The exit code, once the process has ended.
    Val h(handle.i()), code;
    // 259 is the Windows code for a process still running. The loop waits at most 200 times 20 ms,
    // about 4 seconds; after that the 259 left in code fails the check below.
    for (int i = 0; i < 200; ++i) {
      ASSERT_EQ(call(r, "KQGetExitCodeProcess", {&h, &code}), 0);
      if (code.i() != 259) break;
      usleep(20000);
    }
    EXPECT_EQ(code.i(), 0);
    // Peeking leaves the bytes in the pipe; size 0 gives only the counts.
    Val wh(wr.i()), abc("abcd");
    // The program still holds the write end, so it can fill the same pipe itself. Four bytes go in
    // and are then peeked at and read in parts.
    EXPECT_EQ(call(r, "KQWritePipe", {&wh, &abc}), 0);
    EXPECT_EQ(r.i(), 4);
    Val untouched("keep"), size0(0), nread, avail, left;
    EXPECT_EQ(call(r, "KQPeekNamedPipe", {&rh, &untouched, &size0, &nread, &avail, &left}), 0);
    EXPECT_EQ(r.i(), 0);
    EXPECT_EQ(untouched.s(), "keep");
    EXPECT_EQ(nread.i(), 0);
    EXPECT_EQ(avail.i(), 4);
    Val two(2), peeked;
    // Peeking two of the four bytes gives "ab". The reads that follow get "ab" again and then
    // "cd", which proves that the peek removed nothing.
    EXPECT_EQ(call(r, "KQPeekNamedPipe", {&rh, &peeked, &two, &nread, &avail, &left}), 0);
    EXPECT_EQ(peeked.s(), "ab");
    EXPECT_EQ(nread.i(), 2);
    // The read takes no more than its size, and the rest stays.
    EXPECT_EQ(call(r, "KQReadPipe", {&rh, &data, &two}), 0);
    EXPECT_EQ(data.s(), "ab");
    EXPECT_EQ(call(r, "KQReadPipe", {&rh, &data, &hundred}), 0);
    EXPECT_EQ(data.s(), "cd");
    // Both pipe ends and the process handle are closed through the same function.
    for (Val *v : {&rh, &wh, &h}) {
      EXPECT_EQ(call(r, "KQClosePipe", {v}), 0);
      EXPECT_EQ(r.i(), 0);
    }
    // The read end was closed in the loop above, so this close fails. KQGetLastError has to be the
    // very next call, before another one can change the error it reports.
    EXPECT_EQ(call(r, "KQClosePipe", {&rh}), 0);
    EXPECT_EQ(r.i(), -1);
    EXPECT_EQ(call(r, "KQGetLastError", {}), 0);
    EXPECT_EQ(r.i(), EBADF);
  });
}

TEST_F(AdminSetsTest, CommandLinesSplitByTheWindowsRules) {
  using velmora::admin::split_command_line;
  // Backslashes are special just before a quote. Three and a quote give one backslash and a
  // literal quote; two and a quote give one backslash and end the quoted part; elsewhere they stay
  // as written. Inside quotes, a doubled quote stands for one quote. An empty line gives no words
  // at all.
  const struct {
    const char *line;
    std::vector<std::string> words;
  } cases[] = {
      {"/bin/echo hi", {"/bin/echo", "hi"}},
      {"  prog  a\tb  ", {"prog", "a", "b"}},
      {R"("/opt/my prog" "a b" c)", {"/opt/my prog", "a b", "c"}},
      {R"(p a\\\"b)", {"p", R"(a\"b)"}},
      {R"(p "a\\" b)", {"p", R"(a\)", "b"}},
      {R"(p a\b\\c)", {"p", R"(a\b\\c)"}},
      {R"(p "say ""hi""")", {"p", R"(say "hi")"}},
      {"", {}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(split_command_line(c.line), c.words) << c.line;
}

TEST_F(AdminSetsTest, OnlyTheAdministratorWritesStartsAndControls) {
  in_child([&](TestHome &) {
    // The programs are written here and loaded as the other user.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    // The GCI table is built from the registry, which only its owner reads.
    Val count;
    ASSERT_EQ(call(count, "GCIlibcount", {}), 0);
    OtherUser nobody(kNobody);
    ASSERT_TRUE(nobody.ok());
    // Comes after the switch of user and before the first call that should be refused, or an id
    // remembered from the administrator could still be used.
    velmora::forget_user_id();
    Val r, name("Count"), n(1);
    EXPECT_EQ(call(r, "KQREGputint", {&name, &n}), 0);
    // A refusal does not end the program; it comes back in the result. The registry write and the
    // service start give 5, UpdSecuConfig gives 3 with a message, and the other calls here give
    // -1.
    EXPECT_EQ(r.i(), 5);
    Val service("velmora");
    EXPECT_EQ(call(r, "KQStartService", {&service}), 0);
    EXPECT_EQ(r.i(), 5);
    Val line("/bin/true"), zero(0), pid, handle;
    EXPECT_EQ(call(r, "KQCreateProcess", {&line, &zero, &zero, &zero, &pid, &handle}), 0);
    EXPECT_EQ(r.i(), -1);
    EXPECT_EQ(call(r, "KQRunCommand", {&line}), 0);
    EXPECT_EQ(r.i(), -1);
    Val i(1000), t(7200000), k(5), on(1);
    EXPECT_EQ(call(r, "KQSetKeepAliveParameters", {&i, &t, &k, &on}), 0);
    EXPECT_EQ(r.i(), -1);
    // The administration set's writers of security and NLS settings.
    Val entry(std::string("svc") + kFM + "/tmp" + kFM + "ctx" + kFM + "pw"), message;
    EXPECT_EQ(call(r, "UpdSecuConfig", {&entry, &message}), 0);
    EXPECT_EQ(r.i(), 3);
    EXPECT_EQ(message.s(), "Only the administrator may change the security configuration");
    Val file("/tmp/NOFILE"), map("NONE");
    EXPECT_EQ(call(r, "NLSfilemap", {&file, &map}), 0);
    EXPECT_EQ(r.i(), -1);
  });
}

// A stand-in service control: keeps each unit's state in a file and logs
// every call.
void write_control(const TestHome &home) {
  const std::string dir = home.root() + "/units";
  std::filesystem::create_directories(dir);
  const std::string path = home.root() + "/control";
  // The script finds the unit's name in its second argument for start and stop but in its third
  // for show. A unit without a state file counts as inactive, and stop exits with 1 unless the
  // unit is active.
  std::ofstream(path) << "#!/bin/sh\nd=" << dir << "\necho \"$*\" >> $d/calls\ncase \"$1\" in\n"
                      << "start) echo active > $d/$2; exit 0;;\n"
                      << "stop) [ \"$(cat $d/$2 2>/dev/null)\" = active ] || exit 1; echo inactive > $d/$2; exit 0;;\n"
                      << "kill) exit 0;;\n"
                      << "show) u=$3; s=$(cat $d/$u 2>/dev/null || echo inactive)\n"
                      << "  echo LoadState=loaded; echo ActiveState=$s; echo \"Description=Test $u\"; exit 0;;\n"
                      << "esac\nexit 1\n";
  chmod(path.c_str(), 0755);
  // The registry entry points the engine at the script, so write_control has to run before the
  // first service call.
  home.set_registry({"ServiceControl=" + path});
}

TEST_F(AdminSetsTest, ServicesStartWhatTheyNeedFirstOnTheStandInControl) {
  in_child([&](TestHome &home) {
    write_control(home);
    Val r, telnet("kqtelnet");
    // Just kqtelnet is asked for. The script's log must show velmora started before it, in that
    // order.
    EXPECT_EQ(call(r, "KQStartService", {&telnet}), 0);
    EXPECT_EQ(r.i(), 0);
    std::ifstream in(home.root() + "/units/calls");
    std::string first, second;
    std::getline(in, first);
    std::getline(in, second);
    EXPECT_EQ(first, "start velmora.service");
    EXPECT_EQ(second, "start kqtelnet.service");
    Val status, display;
    EXPECT_EQ(call(r, "KQGetServiceInfo", {&telnet, &status, &display}), 0);
    EXPECT_EQ(r.i(), 0);
    EXPECT_EQ(status.s(), "Running");
    EXPECT_EQ(display.s(), "Test kqtelnet.service");
    Val list;
    EXPECT_EQ(call(r, "KQGetServices", {&list}), 0);
    // velrpc was not started by anything above, so the script reports it inactive and the list
    // shows it as Stopped.
    EXPECT_EQ(list.s(), std::string("velmora") + kVM + "Test velmora.service" + kVM + "Running" + kFM + "kqtelnet" +
                            kVM + "Test kqtelnet.service" + kVM + "Running" + kFM + "velrpc" + kVM +
                            "Test velrpc.service" + kVM + "Stopped");
    // A refused stop of a stopped service is success.
    Val rpc("velrpc");
    // The script exits with 1 here because velrpc is not active, and the call still has to return
    // 0.
    EXPECT_EQ(call(r, "KQStopService", {&rpc}), 0);
    EXPECT_EQ(r.i(), 0);
  });
}

TEST_F(AdminSetsTest, KeepAliveSettingsComeFromTheirFolder) {
  in_child([&](TestHome &home) {
    const std::string dir = home.root() + "/ipv4";
    std::filesystem::create_directories(dir);
    home.set_registry({"KeepAliveFolder=" + dir});
    Val r, i(1000), t(7200000), k(5), leave(-1);
    // Defaults over absent settings create nothing.
    EXPECT_EQ(call(r, "KQSetKeepAliveParameters", {&i, &t, &k, &leave}), 0);
    EXPECT_EQ(r.i(), 0);
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    Val gi, gt, gk, gon;
    // With no files in the folder, the read gives the defaults: 1000, 7200000, 5 and on.
    EXPECT_EQ(call(r, "KQGetKeepAliveParameters", {&gi, &gt, &gk, &gon}), 0);
    EXPECT_EQ(r.i(), 0);
    EXPECT_EQ(gi.i(), 1000);
    EXPECT_EQ(gt.i(), 7200000);
    EXPECT_EQ(gk.i(), 5);
    EXPECT_EQ(gon.i(), 1);
    Val t2(60000), off(0);
    // Times are passed in milliseconds but kept in the file in seconds: 60000 becomes 60 and is
    // read back as 60000.
    EXPECT_EQ(call(r, "KQSetKeepAliveParameters", {&i, &t2, &k, &off}), 0);
    EXPECT_EQ(r.i(), 0);
    std::ifstream in(dir + "/tcp_keepalive_time");
    int seconds = 0;
    in >> seconds;
    EXPECT_EQ(seconds, 60);
    EXPECT_EQ(call(r, "KQGetKeepAliveParameters", {&gi, &gt, &gk, &gon}), 0);
    EXPECT_EQ(gt.i(), 60000);
    EXPECT_EQ(gon.i(), 0);
  });
}

TEST_F(AdminSetsTest, PrintersAreTheSchedulersQueuesThenTheUsersConnections) {
  in_child([&](TestHome &home) {
    CupsScheduler scheduler;
    ASSERT_TRUE(scheduler.running());
    Val r, list;
    EXPECT_EQ(call(r, "AdmListPrinters", {&list}), 0);
    // The result is the number of printers in the list, 1 with the scheduler's queue alone and 2
    // once a connection is added.
    EXPECT_EQ(r.i(), 1);
    EXPECT_EQ(list.s(), "velraw");
    // Connections are subkeys, commas standing for backslashes.
    std::ofstream(home.registry(), std::ios::app) << "[Printers\\Connections\\,,server,lab]\nx=1\n";
    EXPECT_EQ(call(r, "AdmListPrinters", {&list}), 0);
    EXPECT_EQ(r.i(), 2);
    EXPECT_EQ(list.s(), "velraw" + std::string(1, kFM) + "\\\\server\\lab");
    // The exported enumeration sizes its buffer: 24 bytes an entry and the
    // names in UTF-16.
    int32_t needed = 0, returned = 0;
    // Called with no buffer, the function returns 0 but still fills in the size it needs. The
    // count covers the connection and not the scheduler's queue.
    EXPECT_EQ(kq_EnumPrintersW(4, nullptr, 4, nullptr, 0, &needed, &returned), 0);
    // The name has 12 characters and a terminator, 26 bytes in UTF-16, so one entry needs 24 + 26
    // = 50 bytes.
    EXPECT_EQ(needed, static_cast<int32_t>(24 + 2 * (std::string("\\\\server\\lab").size() + 1)));
  });
}

TEST_F(AdminSetsTest, TheOutputRelayCopiesToTheDiversionUntilThePipeCloses) {
  in_child([&](TestHome &home) {
    const std::string diverted = home.root() + "/diverted";
    ASSERT_EQ(velmora::divert_out_open(diverted, true, true, false), 0);
    for (int flags : {0, 2}) {
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      int rc = -5;
      // The relay reads until the pipe ends, so it runs in a thread of its own while the test
      // writes.
      std::thread relay([&] { rc = velmora::admin::nt_output_relay(flags, fds[0]); });
      const std::string text = "relayed " + std::to_string(flags) + "\n";
      ASSERT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
      // Closing the write end is what lets the relay return. It must come before the join, which
      // would otherwise wait forever, and rc may be read only after the join.
      close(fds[1]);
      relay.join();
      close(fds[0]);
      EXPECT_EQ(rc, 0) << flags;
    }
    // The diversion is closed before its file is read back, so that everything written to it is
    // there.
    velmora::divert_out_close();
    std::ifstream in(diverted);
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, "relayed 0\n") << "flags 2 only drains the pipe";
  });
}

// ---- The NLS, replication, debugger, performance and security set ------------

TEST_F(AdminSetsTest, ByteReplaceOverwritesInPlace) {
  in_child([&](TestHome &) {
    // Positions count from 1, and the string keeps its length. Start 3 with count 2 turns CD into
    // xy. A count of 10 is limited by the three bytes of xyz, and start 6 has room for one byte.
    // Start 0, a start past the end and a negative count change nothing.
    const struct {
      int32_t start, count;
      const char *want;
    } cases[] = {{3, 2, "ABxyEF"}, {7, 2, "ABCDEF"}, {3, 10, "ABxyzF"}, {0, 2, "ABCDEF"}, {5, -1, "ABCDEF"},
                 {6, 3, "ABCDEx"}};
    for (const auto &c : cases) {
      Val r, s("ABCDEF"), start(c.start), count(c.count), with("xyz");
      ASSERT_EQ(call(r, "BYTEreplace", {&s, &start, &count, &with}), 0);
      EXPECT_EQ(r.s(), c.want) << c.start << " " << c.count;
    }
  });
}

TEST_F(AdminSetsTest, NlsFindMapGivesCopiesOfTheTables) {
  in_child([&](TestHome &) {
    Val r, name("UTF8"), in, out;
    EXPECT_EQ(call(r, "NLSfindmap", {&name, &in, &out}), 0);
    EXPECT_EQ(r.i(), 0);
    void *tin = nullptr, *tout = nullptr;
    uint32_t id = 0;
    // Fetches the engine's own tables directly, as the reference for the two copies the program
    // received.
    ASSERT_EQ(NLSfindmap(4, "UTF8", &tin, &tout, &id), 0);
    for (auto [copy, table] : {std::pair{&in, tin}, std::pair{&out, tout}}) {
      const auto *t = static_cast<const unsigned char *>(table);
      // A table is 112 bytes and then two bytes for each unit of the count in its first four
      // bytes. The copy must have exactly this length.
      const size_t bytes = 112 + 2 * size_t{velmora::load_le32(t)};
      ASSERT_EQ(copy->v.type, VD_STRING);
      EXPECT_EQ(static_cast<size_t>(copy->v.w0.len), bytes);
      EXPECT_NE(copy->v.w1.data, t) << "a copy, never the table's own buffer";
      EXPECT_EQ(std::memcmp(copy->v.w1.data, t, bytes), 0);
    }
    Val unknown("NO.SUCH.MAP"), untouched("keep");
    // A lookup that fails must not touch its outputs, so "keep" stays in place.
    EXPECT_EQ(call(r, "NLSfindmap", {&unknown, &untouched, &out}), 0);
    EXPECT_NE(r.i(), 0);
    EXPECT_EQ(untouched.s(), "keep");
    // The system's text of an error code, without a line end.
    Val code(2), text;
    EXPECT_EQ(call(r, "NTerrtext", {&code, &text}), 0);
    EXPECT_EQ(r.i(), 0);
    EXPECT_FALSE(text.s().empty());
    EXPECT_EQ(text.s().find_first_of("\r\n"), std::string::npos);
  });
}

// A stand-in size query: every root is 3 TiB with 1 TiB free.
int big_volume(const char *, struct statvfs *out) {
  *out = {};
  out->f_frsize = 4096;
  out->f_blocks = 3ull << 28; // 3 TiB in 4 KiB blocks
  out->f_bfree = 1ull << 28;
  return 0;
}

TEST_F(AdminSetsTest, DiskSpaceReportsLargeVolumesWhole) {
  in_child([&](TestHome &home) {
    const std::string table = home.root() + "/mounts";
    std::ofstream(table) << "/dev/sdz1 /big ext4 rw 0 0\nproc /proc proc rw 0 0\n"
                         << "server:/export /net nfs4 rw 0 0\n";
    // Replaces both the mount table and the size query for this process, so the machine's real
    // disks have no effect. The call with empty braces at the end undoes it.
    velmora::admin::set_volume_source({table, big_volume});
    Val r, list;
    EXPECT_EQ(call(r, "KQGetDiskSpaceInfo", {&list}), 0);
    EXPECT_EQ(r.i(), 0);
    // Sizes are given in units of 512 bytes: 1 TiB is 2 to the power 31 of them and 3 TiB three
    // times that. Neither fits a signed 32-bit integer, so the list has to carry them as text.
    const std::string free_blocks = std::to_string(1ull << 31), total = std::to_string(3ull << 31);
    EXPECT_EQ(list.s(), "/big" + std::string(1, kVM) + free_blocks + kVM + total + kFM + "/net" + kVM + free_blocks +
                            kVM + total);
    // The drive list counts every mount; network mounts need ALLOWNFS.
    Val drives;
    EXPECT_EQ(call(r, "AdmListDrives", {&drives}), 0);
    EXPECT_EQ(r.i(), 3);
    EXPECT_EQ(drives.s(), "/big");
    // With proc as the sole mount there is no volume to report. The call gives -1 and empties the
    // list left from before.
    std::ofstream(table, std::ios::trunc) << "proc /proc proc rw 0 0\n";
    EXPECT_EQ(call(r, "KQGetDiskSpaceInfo", {&list}), 0);
    EXPECT_EQ(r.i(), -1);
    EXPECT_EQ(list.s(), "");
    velmora::admin::set_volume_source({});
  });
}

TEST_F(AdminSetsTest, DebuggerSettingsVersionAndCounters) {
  in_child([&](TestHome &home) {
    Val r, junk("abc"), mode;
    // Text that is not a number brings a warning and not a fatal error, and the mode read back is
    // 0.
    EXPECT_EQ(call(r, "RaidGuiSetMode", {&junk}), 0);
    EXPECT_TRUE(warned_with(KQMSG_NOT_NUMERIC));
    EXPECT_EQ(call(mode, "RaidGuiGetMode", {}), 0);
    EXPECT_EQ(mode.i(), 0);
    Val start("<s>"), got;
    EXPECT_EQ(call(r, "RaidGuiSetStart", {&start}), 0);
    EXPECT_EQ(r.i(), 0);
    Val null;
    null.v.type = VD_SQLNULL;
    Val untouched(77);
    // The SQL null is the argument, and the result variable starts as 77 so that a stored result
    // would show. The setting made before it has to survive as well.
    EXPECT_EQ(call(untouched, "RaidGuiSetStart", {&null}), 0);
    EXPECT_EQ(untouched.i(), 77) << "an SQL null stores no result";
    EXPECT_EQ(call(got, "RaidGuiGetStart", {}), 0);
    EXPECT_EQ(got.s(), "<s>");
    // Reads the engine's own variable in the same process, to show that the setting reaches what
    // the debugger uses and not just the matching getter.
    EXPECT_STREQ(raid_highlight_on, "<s>");
    EXPECT_EQ(call(got, "RaidGuiGetInput", {}), 0);
    EXPECT_EQ(got.s(), "\x1b[=4D");
    Val input("<i>");
    EXPECT_EQ(call(r, "RaidGuiSetInput", {&input}), 0);
    EXPECT_STREQ(raid_frontend_input, "<i>") << "the debugger writes it before a command line";
    // The patch level: none without the file, else its first line.
    EXPECT_EQ(call(got, "GetVersion", {}), 0);
    EXPECT_EQ(got.s(), "");
    // Written after the first GetVersion, so the second call has to look at the file again. It
    // returns the first line with its line end and leaves out "more".
    home.write_home_file("INCLUDE/KQPATCH.INC", "PATCH 12.3\nmore\n");
    EXPECT_EQ(call(got, "GetVersion", {}), 0);
    EXPECT_EQ(got.s(), "PATCH 12.3\n");
    // 36 counters in 7 fields.
    EXPECT_EQ(call(got, "KQPerfmonData", {}), 0);
    const std::string rec = got.s();
    EXPECT_EQ(std::count(rec.begin(), rec.end(), kFM), 6);
    // Seven fields need 6 field marks. 36 values would need 35 separators in all, and the 29 that
    // are not field marks are value marks.
    EXPECT_EQ(std::count(rec.begin(), rec.end(), kVM), 36 - 7);
  });
}

// A B-tree file whose key K has a record long enough for a data chain, the
// key S a short one without, and select list 0 with the given ids.
struct RawIndexFile {
  fdesc fd{};
  bool ok = false;
  explicit RawIndexFile(const std::string &path) {
    EXPECT_EQ(do_mkdb(path.c_str(), 25, 1, 0, 16, 20, 50, 80, 0, 0, "1", 0, 0644, 3), 0);
    // DBopen is given a copy of the path from KQmalloc. The copy is freed here only when the open
    // fails; after a successful open it is left with the descriptor.
    auto *p = static_cast<char *>(KQmalloc(path.size() + 1));
    std::memcpy(p, path.c_str(), path.size() + 1);
    int status = 0;
    ok = DBopen(&fd, p, &status, 0) != 0;
    if (!ok) KQfree(p);
    EXPECT_TRUE(ok) << status;
  }
  ~RawIndexFile() {
    // A descriptor whose open failed must not be closed.
    if (ok) DBclose(&fd);
  }
  bool write(const std::string &id, const std::string &rec) {
    int status = 0;
    return DBwrite(&fd, counted(id), counted(rec), 0, &status) == 0;
  }
  std::string read(const std::string &id) {
    int status = 0;
    // The record's buffer belongs to the caller: it is copied into a string and then freed. No
    // data gives an empty string, so a missing record and an empty one look the same here.
    STR r = DBread(&fd, counted(id), &status);
    std::string out(reinterpret_cast<const char *>(r.data), r.data ? static_cast<size_t>(r.length) : 0);
    KQfree(r.data);
    return out;
  }
  static STR counted(const std::string &s) {
    // Points into s without copying, so s has to outlive every use of the STR.
    return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
  }
};

void list_zero(const std::vector<std::string> &ids) {
  // The list is made, filled and then activated, in that order. A failed ASSERT leaves only this
  // function, and the calling test goes on.
  ASSERT_EQ(SELmake(&Select[0], 0), 0);
  for (const std::string &id : ids)
    SELadd(&Select[0], static_cast<int32_t>(id.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(id.data())));
  ASSERT_EQ(SELactivate(&Select[0], nullptr), 0);
}

TEST_F(AdminSetsTest, BuildIndexRawAppendsTheListToTheKeysChain) {
  // Does not use in_child, because the index file has to be placed in the home of an engine object
  // that this test holds itself.
  const int rc = run_in_child([&] {
    AttachedEngine engine;
    if (!engine.ok()) return 2;
    unsetenv("KQGCIDLLS");
    RawIndexFile idx(engine.home().root() + "/IDX");
    if (!idx.ok) return 3;
    // The record of K is 10000 bytes so that it gets a data chain. The text mark tm separates the
    // key from the value inside a list id.
    const std::string head(10000, 'r'), tm(1, '\xFB'), fm(1, kFM);
    EXPECT_TRUE(idx.write("K", head));
    EXPECT_TRUE(idx.write("S", "short"));
    vdesc file{};
    // The value refers to idx.fd, which RawIndexFile still closes. That is why file is never
    // released and is just marked unassigned at the end.
    DB_store(&idx.fd, &file);
    // The item passed in, then the list: both of key K.
    list_zero({"K" + tm + "b"});
    Val r, k("K"), item("K" + tm + "a"), count(0), quiet(0);
    // Runs the load with whatever item and count hold at that moment. Both are also outputs, so
    // each run continues from the previous one unless the test resets them.
    auto build = [&] {
      std::vector<vdesc *> values{&r.v, &file, &k.v, &item.v, &count.v, &quiet.v};
      return run_program("RAW" + std::to_string(++programs_), gci_program("BuildIndexRaw", 5), values);
    };
    EXPECT_EQ(build(), 0);
    EXPECT_EQ(r.i(), 0);
    EXPECT_EQ(count.i(), 2);
    EXPECT_EQ(item.s(), "");
    // The item "K, a" and the list entry "K, b" lose their key. The values follow the old data
    // directly, with a field mark only between the two.
    EXPECT_EQ(idx.read("K"), head + "a" + fm + "b");
    // An id of another key ends the load and comes back as the next item;
    // values past the hundredth are left out.
    std::string many = "K";
    // The key is value 1 and the numbers run from 2 to 102, so each number is also its position.
    // The load keeps up to position 100, which is why the expected text ends at 100.
    for (int v = 2; v <= 102; ++v)
      many += tm + std::to_string(v);
    list_zero({many, "L" + tm + "d", "K" + tm + "e"});
    // Emptied so that the next load begins with the list and not with an item handed over from
    // before.
    rel_var(&item.v);
    item.v = vdesc{};
    EXPECT_EQ(build(), 0);
    EXPECT_EQ(r.i(), 0);
    // The count is added to, not set: 2 from the first load and one entry from this one. The entry
    // for e stands behind the L entry and is not loaded.
    EXPECT_EQ(count.i(), 3);
    EXPECT_EQ(item.s(), "L" + tm + "d");
    std::string loaded = "2";
    for (int v = 3; v <= 100; ++v)
      loaded += tm + std::to_string(v);
    EXPECT_EQ(idx.read("K"), head + "a" + fm + "b" + loaded);
    // Data past the last block's room goes on in new blocks of the chain.
    const std::string big(9000, 'x');
    list_zero({"K" + tm + big, "K" + tm + big});
    rel_var(&item.v);
    item.v = vdesc{};
    EXPECT_EQ(build(), 0);
    EXPECT_EQ(r.i(), 0);
    EXPECT_EQ(count.i(), 5);
    // Two values of 9000 bytes with one field mark between them, and everything loaded earlier
    // still in front of them.
    EXPECT_EQ(idx.read("K"), head + "a" + fm + "b" + loaded + big + fm + big);
    // A key that is not there, a key without a chain, no active list.
    for (const char *key : {"Z", "S"}) {
      // The list is made afresh for each key, so the -1 can only come from the key and not from a
      // missing list.
      list_zero({"x"});
      Val other(key);
      std::vector<vdesc *> values{&r.v, &file, &other.v, &item.v, &count.v, &quiet.v};
      EXPECT_EQ(run_program(std::string("RAWK") + key, gci_program("BuildIndexRaw", 5), values), 0);
      EXPECT_EQ(r.i(), -1) << key;
    }
    // K is a good key again, so closing the list leaves that as the one cause of the failure.
    SELclose(&Select[0]);
    EXPECT_EQ(build(), 0);
    EXPECT_EQ(r.i(), -1);
    // The failed loads above must not leave a latch held either.
    EXPECT_EQ(DBlatchcnt, 0);
    file.type = VD_UNASSIGNED;
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(rc, 0);
}
