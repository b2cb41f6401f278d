// The report of a real processor fault in a forked session: the event-log
// entries naming the fault, read or write and the address, the dump file
// written only when an administrator created it, KQ_CRASH_DUMP leaving the
// process to the system's crash handling; and the texts of error codes.
#include "engine_child.h"
#include "test_home.h"

#include "velmora/crash_report.h"
#include "velmora/errlayer.h"
#include "velmora/kqstr.h"
#include "velmora/mainseg.h"
#include "velmora/service.h"
#include "velmora/session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

using namespace velmora::test;

namespace {

// The first page is never mapped; not null, so that a sanitizer build lets
// the access reach the hardware.
volatile int *volatile g_nowhere = reinterpret_cast<volatile int *>(std::uintptr_t{64});

struct Home {
  TestHome home;
  Home() { install_messages(home); }
};

void child_setup(const std::string &err_path) {
  int null = open("/dev/null", O_RDONLY);
  dup2(null, 0);
  close(null);
  int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(e, 2);
  close(e);
}

// Runs a session that faults by writing (or reading) the first page; its
// exit status.
int faulting_session(const std::string &err, bool write) {
  const pid_t s = start_child([&]() -> int {
    child_setup(err);
    init(0);
    velmora::catch_fatal(LAYER_VERB, [&] {
      if (write)
        *g_nowhere = 1;
      else
        (void)*g_nowhere;
    });
    return 0;
  });
  return wait_exit(s);
}

TEST(CrashReport, AFaultIsReportedToTheEventLogAndTheDumpFileWhenAsked) {
  Home h;
  ASSERT_EQ(velmora_attach(), 1);
  TempDir dir;
  const std::string err = dir.str() + "/stderr";
  const std::string dump = velmora::crash_dump_path();
  std::filesystem::create_directories(std::filesystem::path(dump).parent_path());

  // Without the dump file: the event log only, and no file is made.
  ASSERT_EQ(faulting_session(err, true), 128 + SIGSEGV);
  std::string events = h.home.events();
  EXPECT_NE(events.find(": Access violation.  Attempted to write to address 0x00000040.  Binary data is "
                        "processor CONTEXT structure."),
            std::string::npos)
      << events;
  EXPECT_NE(events.find("Call Stack:\nCall stack is not available...\nPID = "), std::string::npos) << events;
  EXPECT_FALSE(std::filesystem::exists(dump));

  // With the file created by the administrator: the read is described and
  // the dump appended.
  std::ofstream(dump).close();
  ASSERT_EQ(faulting_session(err, false), 128 + SIGSEGV);
  const std::string text = TempDir::read(dump);
  EXPECT_EQ(text.rfind("Unhandled Exception raised at address 0x", 0), 0u) << text;
  EXPECT_NE(text.find(" : Access violation.  Attempted to read from address 0x00000040.\n\nCall Stack:\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" LOGNAME = "), std::string::npos) << text;
  EXPECT_EQ(text.find("Binary data"), std::string::npos) << text;
  // The terminal text goes to standard error only at a terminal.
  EXPECT_EQ(TempDir::read(err).find("Aborting Velmora"), std::string::npos);
  std::filesystem::remove(dump);
  velmora_detach();
}

TEST(CrashReport, WithKqCrashDumpTheEnginesCleanUpIsLeftOut) {
  Home h;
  ASSERT_EQ(velmora_attach(), 1);
  TempDir dir;
  const std::string err = dir.str() + "/stderr";
  const uint32_t before = velmora::ms_word(DBshmseg, MSW_PROCESS_COUNT);
  ::setenv("KQ_CRASH_DUMP", "1", 1);
  const int rc = faulting_session(err, true);
  ::unsetenv("KQ_CRASH_DUMP");
  EXPECT_EQ(rc, 128 + SIGSEGV);
  EXPECT_NE(h.home.events().find("Attempted to write to address 0x00000040"), std::string::npos);
  // The dead session's entry is left for whoever meets it next.
  EXPECT_EQ(velmora::ms_word(DBshmseg, MSW_PROCESS_COUNT), before + 1);
  const pid_t next = start_child([&]() -> int {
    child_setup(err);
    init(0);
    fin(0);
  });
  EXPECT_EQ(wait_exit(next), 0);
  EXPECT_EQ(velmora::ms_word(DBshmseg, MSW_PROCESS_COUNT), before);
  velmora_detach();
}

TEST(CrashReport, NamesDescriptionsAndTerminalText) {
  struct Case {
    int signal;
    int si_code;
    const char *name;
  };
  const Case cases[] = {
      {SIGSEGV, SEGV_MAPERR, "Access violation"},
      {SIGBUS, BUS_ADRALN, "Mis-aligned data"},
      {SIGTRAP, TRAP_BRKPT, "Breakpoint"},
      {SIGTRAP, TRAP_TRACE, "Single-step"},
      {SIGFPE, FPE_INTDIV, "Integer division by zero"},
      {SIGFPE, FPE_FLTDIV, "Floating-point divide by zero"},
      {SIGFPE, FPE_FLTUND, "Floating-point underflow"},
      {SIGILL, ILL_PRVOPC, "Privileged instruction"},
      {SIGILL, ILL_ILLOPC, "Unknown exception code"},
  };
  for (const Case &c : cases)
    EXPECT_STREQ(exception_name(velmora::exception_code(c.signal, c.si_code)), c.name) << c.signal;
  EXPECT_STREQ(exception_name(0xC000008Du), "Floating-point operand denormal, i.e. too small");
  EXPECT_STREQ(exception_name(0x12345678u), "Unknown exception code");

  velmora::FaultInfo f;
  f.code = KQ_EXC_INT_DIVIDE_BY_ZERO;
  f.address = 0x401000;
  EXPECT_EQ(velmora::crash_description(f, false),
            "Unhandled Exception raised at address 0x00401000: Integer division by zero.");
  EXPECT_EQ(velmora::crash_description(f, true),
            "Unhandled Exception raised at address 0x00401000 : Integer "
            "division by zero.  Binary data is processor CONTEXT structure.");
  TempDir dir;
  const std::string out = dir.str() + "/tty";
  f.code = KQ_EXC_ACCESS_VIOLATION;
  f.access = true;
  f.write = false;
  f.accessed = 0x10;
  const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  velmora::crash_terminal_report(f, fd, true);
  close(fd);
  EXPECT_EQ(TempDir::read(out), "Unhandled exception raised at address 0x00401000 : Access violation\n"
                                "Attempted to read from address 0x00000010\n\nAborting Velmora...\n");
}

TEST(ErrorTexts, TextsOfSystemErrorCodes) {
  char *text = nullptr;
  const int n = win_error_text(ENOENT, &text);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text, n), std::strerror(ENOENT));
  EXPECT_NE(text[n - 1], '\n');
  KQfree(text);
  EXPECT_EQ(win_error_text(99999, &text), 0);
  EXPECT_EQ(text, nullptr);

  STR s{};
  EXPECT_EQ(nt_errtext(EACCES, &s), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(s.data), s.length), std::strerror(EACCES));
  KQfree(s.data);
  EXPECT_EQ(nt_errtext(0, &s), 0);
  EXPECT_EQ(s.length, 0);
  EXPECT_EQ(s.data, nullptr);

  char *buf = nullptr;
  size_t size = 0;
  FILE *mem = open_memstream(&buf, &size);
  nt_fprinterr(mem, EPERM);
  nt_fprinterr(mem, 99999); // nothing
  std::fclose(mem);
  EXPECT_EQ(std::string(buf, size), std::strerror(EPERM));
  std::free(buf);
}

} // namespace
