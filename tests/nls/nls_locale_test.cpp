// NLS start-up, the NLS segment, the installed locales and the current
// locale, collation and the locale's character classes. Every test that
// starts NLS does so in forked processes on a temporary home holding the
// locales the build generates (DEFAULT, DE-DE, SV-SE).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "../../runtime/nls_locale_internal.h"
#include "../runtime/nls_map_support.h"
#include "forked_process.h"
#include "hashed_file_builder.h"
#include "nls_home.h"
#include "test_home.h"
#include "velmora/conv.h"
#include "velmora/dynarray.h"
#include "velmora/kqutil.h"
#include "velmora/le_coding.h"
#include "velmora/mainseg.h"
#include "velmora/nlslocale.h"
#include "velmora/nlsmap.h"
#include "velmora/nlstext.h"
#include "velmora/service.h"
#include "velmora/strtext.h"

using velmora::test::Pipe;
using velmora::test::NlsHome;
using velmora::test::run_in_child;
using velmora::test::start_child;
using velmora::test::TestHome;
using velmora::test::wait_exit;

namespace {

namespace fs = std::filesystem;

// Holds the compiled C library locales that sort reads through LOCPATH, and also takes the scratch
// word file that sorted_by_sort writes.
const std::string kBuild = VELMORA_BUILD_DIR;

// Copies by the stored length, not up to a NUL, so embedded marks and zero bytes survive. A null
// data pointer gives an empty string, which lets callers compare an unset STR without checking it
// first.
std::string text(STR s) {
  return s.data ? std::string(reinterpret_cast<const char *>(s.data), static_cast<std::size_t>(s.length))
                : "";
}

// The names current for categories 1 to 5, joined by "|".
std::string current_names() {
  STR s{0, nullptr};
  if (NLSLCGetLocale(-1, &s) != 0) return "<none>";
  std::string t = text(s);
  // The bytes are already copied into t, so the engine's string can go back before the field marks
  // (0xFE) are replaced.
  KQfree(s.data);
  std::replace(t.begin(), t.end(), '\xFE', '|');
  return t;
}

// Starts NLS in this (child) process: attach the engine, then NLS start-up.
bool start_nls() {
  // NLSinit gives no status here, so true means no more than that start-up returned. Callers judge
  // the outcome by the globals NLSon, NLSlcmode and NLSshmseg.
  if (velmora_attach() != 1) return false;
  NLSinit();
  return true;
}

// Asks for the key with size 0 and mode 1, which looks the segment up without making it. The tests
// that build one by hand pass a size and mode 2 instead. The process must be attached first.
int nls_segment_exists() {
  int created = 0;
  return kqu_shm_get(NLSSEG_KEY, 0, 1, &created) >= 0;
}

// Passes explicit lengths, so strings holding NUL bytes reach the comparison whole. Read the sign
// of the result: the size can vary, as with "" against "ABC", which gives -3.
int cmp(const std::string &a, const std::string &b) {
  return NLSSTRcmp(static_cast<int>(a.size()), reinterpret_cast<const unsigned char *>(a.data()),
                   static_cast<int>(b.size()), reinterpret_cast<const unsigned char *>(b.data()), 0);
}

// NLSSTRnumcmp takes both pointers first and then both lengths, unlike NLSSTRcmp, which pairs each
// length with its pointer. The final 1 is the order flag; with 0 the sign turns round.
int numcmp(const std::string &a, const std::string &b) {
  return NLSSTRnumcmp(reinterpret_cast<const unsigned char *>(a.data()),
                      reinterpret_cast<const unsigned char *>(b.data()), static_cast<int>(a.size()),
                      static_cast<int>(b.size()), 0, 1, 1);
}

// ---- The NLS segment ------------------------------------------------------

TEST(NlsSegment, TheFirstProcessBuildsItAndASecondAttachesToTheSameLocales) {
  NlsHome h;
  // "built" carries the first process's verdict to the parent. "done" holds that process attached
  // until the second one has finished with the segment.
  Pipe built, done;
  const pid_t first = start_child([&] {
    int code = 1;
    STR list{0, nullptr};
    if (start_nls() && NLSshmseg != nullptr && NLSon == 1 && NLSlcmode == 1 && NLSLCListLocales(&list) == 0) {
      const std::string l = text(list);
      KQfree(list.data);
      code = l.find("DE-DE") != std::string::npos && l.find("SV-SE") != std::string::npos ? 0 : 2;
    }
    // Failures travel as 11 (start-up failed) or 12 (a locale is missing from the list), so
    // neither can be taken for the success value 1.
    built.send(code == 0 ? 1 : 10 + code);
    done.recv(); // stays attached while the second process starts
    return code;
  });
  // The first process is blocked in done.recv() even when it failed, so it must be released before
  // the wait; otherwise wait_exit would not return.
  if (const int b = built.recv(); b != 1) {
    done.send(1);
    wait_exit(first);
    FAIL() << "the first process did not build the segment: " << b;
  }
  const int second = run_in_child([&] {
    if (!start_nls() || NLSshmseg == nullptr) return 1;
    // Word 1 of the segment's information is the creator's process id. Comparing it with "first"
    // proves that this process attached to the existing segment and did not make its own.
    kqu_shm_info_rec info{};
    int created = 0;
    const int id = kqu_shm_get(NLSSEG_KEY, 0, 1, &created);
    if (id < 0 || kqu_shm_info(id, &info) != 0 || static_cast<pid_t>(info.w[1]) != first) return 2;
    // The segment is read-only for every process but its creator's build.
    if (*reinterpret_cast<const uint32_t *>(NLSshmseg) != 4) return 3;
    STR list{0, nullptr};
    if (NLSLCListLocales(&list) != 0 || text(list).find("SV-SE") == std::string::npos) return 4;
    KQfree(list.data);
    NLSinit(); // a second start-up in the same process does nothing
    const std::string names = current_names();
    // KQLANG is not set by this test, so all five categories stand at OFF. The comma expression
    // prints the names that were found and then returns 5.
    if (names != "OFF|OFF|OFF|OFF|OFF") return std::fprintf(stderr, "%s\n", names.c_str()), 5;
    return 0;
  });
  done.send(1);
  EXPECT_EQ(second, 0);
  EXPECT_EQ(wait_exit(first), 0);
  // Without test maps in the install folder two maps are counted. The segment map test below adds
  // two files and finds four.
  EXPECT_NE(h.home.events().find("NLS loaded 2 maps"), std::string::npos) << h.home.events();
}

TEST(NlsSegment, AProcessWaitsForTheBuilderUntilTheSegmentIsReady) {
  NlsHome h;
  Pipe made, finish;
  const pid_t builder = start_child([&] {
    int created = 0;
    // The builder makes the segment by hand and does not call NLSinit, which gives the test
    // control over the state word. A failed attach gives id -1, and the null seg then reports 2 to
    // the parent.
    const int id = velmora_attach() == 1 ? kqu_shm_get(NLSSEG_KEY, 8192, 2, &created) : -1;
    auto *seg = id >= 0 && created ? static_cast<uint32_t *>(kqu_shm_attach(id, 0, 2)) : nullptr;
    made.send(seg != nullptr ? 1 : 2);
    if (seg == nullptr) return 2;
    seg[0] = 2; // being filled
    finish.recv();
    // This second is what the waiter's measured time is checked against.
    sleep(1);
    __atomic_store_n(&seg[0], 4u, __ATOMIC_RELEASE); // ready: no maps, no locales
    // Keeps the builder attached while the waiter picks up the finished segment. The parent ends
    // this sleep early with SIGTERM.
    sleep(5);
    return 0;
  });
  if (made.recv() != 1) {
    wait_exit(builder);
    FAIL() << "the builder could not make the segment";
  }
  const int waiter = run_in_child([&] {
    // The clock starts before the builder is let go: its second of filling
    // then lies wholly inside the measured wait.
    const auto t0 = std::chrono::steady_clock::now();
    // The builder can't mark the segment ready before this message, so the waiter's start-up has
    // to meet a segment still being filled.
    finish.send(1);
    if (!start_nls()) return 1;
    const auto waited = std::chrono::steady_clock::now() - t0;
    if (NLSshmseg == nullptr || NLSon != 1) return 2;
    // The builder sleeps 1000 ms after the release. The limit of 900 leaves 100 ms of slack and
    // still tells a real wait from an immediate return.
    if (waited < std::chrono::milliseconds(900)) return 3;
    // Without a locale area no locale is found: locales go off.
    return NLSlcmode == 0 ? 0 : 4;
  });
  EXPECT_EQ(waiter, 0);
  // The waiter has finished, so the rest of the builder's five-second sleep serves no purpose. Its
  // exit status is not checked because the signal ends it.
  kill(builder, SIGTERM);
  wait_exit(builder);
}

// Four short-lived children run strictly one after another while a keeper process holds the
// namespace: one leaves a half-built segment, one gives up on it, one checks that it is gone and
// one builds a new one.
TEST(NlsSegment, AWaiterGivesUpWhenTheBuilderDiesAndTheNextStartBuildsAnew) {
  NlsHome h;
  Pipe attached, checked;
  // Stays in the namespace so that the segment outlives the builder; the
  // builder starts only once the keeper is in, or the namespace and the
  // half-built segment could go with the builder.
  const pid_t keeper = start_child([&] {
    // The result is sent in both cases, because the parent waits for a message before it goes on
    // and would hang if a failed attach stayed silent.
    const bool in = velmora_attach() == 1;
    attached.send(in ? 1 : 2);
    if (!in) return 1;
    checked.recv();
    return 0;
  });
  if (attached.recv() != 1) {
    wait_exit(keeper);
    FAIL() << "the keeper could not attach";
  }
  // run_in_child returns after the child has ended, so the segment's state word is 2 and its
  // builder is already dead when the waiter starts.
  const int builder = run_in_child([&] {
    if (velmora_attach() != 1) return 1;
    int created = 0;
    const int id = kqu_shm_get(NLSSEG_KEY, 8192, 2, &created);
    if (id < 0 || !created) return 2;
    static_cast<uint32_t *>(kqu_shm_attach(id, 0, 2))[0] = 2;
    return 0; // dies before the segment is ready
  });
  ASSERT_EQ(builder, 0);
  const int waiter = run_in_child([&] {
    if (!start_nls()) return 1;
    return 0; // not reached: start-up ends the process
  });
  EXPECT_EQ(waiter, 1) << "start-up ends the process with an error";
  // This child attaches to the engine but does not start NLS. A call to start_nls here would build
  // a new segment and hide whether the old one had been removed.
  EXPECT_EQ(run_in_child([&] { return velmora_attach() == 1 && !nls_segment_exists() ? 0 : 1; }), 0)
      << "the half-built segment is removed";
  EXPECT_EQ(run_in_child([&] { return start_nls() && NLSshmseg != nullptr && NLSlcmode == 1 ? 0 : 1; }), 0);
  // The keeper is let go last: the checks above depend on the namespace outliving each child that
  // used it.
  checked.send(1);
  EXPECT_EQ(wait_exit(keeper), 0);
}

TEST(NlsSegment, TwoProcessesStartingTogetherShareOneSegment) {
  NlsHome h;
  Pipe go, results, done;
  // Each reports 1 when it created the segment, 0 when it attached, 100
  // and more when its start-up failed.
  auto starter = [&] {
    // Both children stop here until the parent has forked the two of them, so that their start-ups
    // overlap as closely as possible.
    go.recv();
    int report = 100;
    if (start_nls() && NLSshmseg != nullptr && NLSlcmode == 1) {
      // The creator's process id tells the roles apart. Comparing it with getpid() gives 1 in the
      // process that made the segment and 0 in the one that attached.
      kqu_shm_info_rec info{};
      int created = 0;
      const int id = kqu_shm_get(NLSSEG_KEY, 0, 1, &created);
      if (id >= 0 && kqu_shm_info(id, &info) == 0) report = static_cast<pid_t>(info.w[1]) == getpid() ? 1 : 0;
    }
    results.send(report);
    // Each child stays attached until both reports are in. If the creator left earlier, the
    // segment could go with it and the other child would build a second one.
    done.recv();
    return report < 100 ? 0 : 1;
  };
  const pid_t a = start_child(starter), b = start_child(starter);
  // Two messages, one for each waiting child; a single message would leave the other blocked. The
  // two sends on "done" follow the same rule.
  go.send(1);
  go.send(1);
  // One creator and one attacher add up to 1. Two creators give 2, none gives 0, and a failed
  // start-up adds at least 100, so the sum alone shows whether the roles were right.
  const int creators = results.recv() + results.recv();
  done.send(1);
  done.send(1);
  EXPECT_EQ(wait_exit(a), 0);
  EXPECT_EQ(wait_exit(b), 0);
  EXPECT_EQ(creators, 1);
}

// ---- KQNLSOFF, KQNLSLCOFF and KQLANG --------------------------------------

TEST(NlsStartup, TheEnvironmentAndTheConfigurationChooseModesAndTheFirstLocale) {
  // A null environment field means that the variable is unset, while "" sets it to an empty value.
  // The fourth row depends on this: an empty KQLANG lets NLSDEFUSERLC choose the locale, and the
  // fifth shows that a filled KQLANG wins over it.
  struct Case {
    const char *kqconfig, *nlsoff, *lcoff, *lang;
    // The rows separate three stages: KQNLSOFF=1 leaves no segment at all, KQNLSLCOFF=1 keeps the
    // segment but no locales, and an unknown locale leaves lcload at 1 while lcmode drops to 0.
    int nlson, lcmode, lcload, segment;
    const char *names;
  } cases[] = {
      {"", "1", nullptr, "SV-SE", 0, 0, 0, 0, "<none>"},
      {"", nullptr, "1", "SV-SE", 1, 0, 0, 1, "<none>"},
      {"", "0", "0", "SV-SE", 1, 1, 1, 1, "SV-SE|SV-SE|SV-SE|SV-SE|SV-SE"},
      {"NLSDEFUSERLC DE-DE\n", nullptr, nullptr, "", 1, 1, 1, 1, "DE-DE|DE-DE|DE-DE|DE-DE|DE-DE"},
      {"NLSDEFUSERLC DE-DE\n", nullptr, nullptr, "SV-SE", 1, 1, 1, 1, "SV-SE|SV-SE|SV-SE|SV-SE|SV-SE"},
      {"", nullptr, nullptr, nullptr, 1, 1, 1, 1, "OFF|OFF|OFF|OFF|OFF"},
      // An unknown locale switches locales off; start-up had them on.
      {"", nullptr, nullptr, "XX-YY", 1, 0, 1, 1, "<none>"},
  };
  for (const Case &c : cases) {
    // The configuration text is given to the constructor, so each row needs its own home.
    NlsHome h(c.kqconfig);
    auto set = [](const char *name, const char *v) { v ? setenv(name, v, 1) : unsetenv(name); };
    set("KQNLSOFF", c.nlsoff);
    set("KQNLSLCOFF", c.lcoff);
    set("KQLANG", c.lang);
    // The variables are set in the parent before the fork, and the child inherits them. The return
    // codes 1 to 4 name the check that failed.
    const int rc = run_in_child([&] {
      if (!start_nls()) return 90;
      if (NLSon != c.nlson) return 1;
      if (NLSlcmode != c.lcmode || NLSlcload != c.lcload) return 2;
      // Checks the system's view (the key exists) as well as this process's view (a pointer is
      // held), because either one could be right without the other.
      if (nls_segment_exists() != c.segment || (NLSshmseg != nullptr) != (c.segment != 0)) return 3;
      return current_names() == c.names ? 0 : 4;
    });
    EXPECT_EQ(rc, 0) << c.kqconfig << " KQNLSOFF=" << (c.nlsoff ? c.nlsoff : "-")
                     << " KQNLSLCOFF=" << (c.lcoff ? c.lcoff : "-") << " KQLANG=" << (c.lang ? c.lang : "-");
    // The tests share one process environment, so a value left behind would change the start-up of
    // whatever runs next.
    unsetenv("KQNLSOFF");
    unsetenv("KQNLSLCOFF");
    unsetenv("KQLANG");
  }
}

// ---- Collation ------------------------------------------------------------

// The words sorted by `sort` under a C library locale.
std::vector<std::string> sorted_by_sort(const std::vector<std::string> &words, const std::string &locale) {
  // The process id in the name keeps test programs that run at the same time from overwriting each
  // other's word list.
  const std::string in = kBuild + "/nls-sort-" + std::to_string(getpid()) + ".txt";
  FILE *f = std::fopen(in.c_str(), "w");
  for (const std::string &w : words)
    std::fprintf(f, "%s\n", w.c_str());
  std::fclose(f);
  // LC_ALL overrides other locale variables of the caller. Without -s, sort settles ties by
  // comparing bytes, while the test's stable_sort keeps the input order, so words that the
  // collation holds equal could come out differently on the two sides.
  const std::string cmd = "LOCPATH='" + kBuild + "/nls/locpath' LC_ALL=" + locale + " sort '" + in + "'";
  std::vector<std::string> out;
  // If the command can't be started, the result stays empty, and the caller's comparison of sizes
  // reports it.
  if (FILE *p = popen(cmd.c_str(), "r")) {
    // A line longer than 255 bytes would be split into two entries; the words in the list are far
    // shorter.
    char line[256];
    while (std::fgets(line, sizeof line, p)) {
      std::string s = line;
      if (!s.empty() && s.back() == '\n') s.pop_back();
      out.push_back(s);
    }
    pclose(p);
  }
  std::remove(in.c_str());
  return out;
}

std::string joined(const std::vector<std::string> &v) {
  std::string s;
  for (const std::string &w : v)
    s += w + " ";
  return s;
}

TEST(NlsCollation, ALocaleSortsAWordListAsTheCLibrarySortsItUnderTheSameLocale) {
  // Non-ASCII letters are written as UTF-8 bytes. Some words are split into adjacent literals
  // because a hex escape takes all hex digits that follow: in "\xBC" "ber" the "be" would
  // otherwise become part of the escape.
  const std::vector<std::string> words = {"zebra",
                                          "Zebra",
                                          "apple",
                                          "Apple",
                                          "\xC3\xA4pple",
                                          "\xC3\x84pfel",
                                          "\xC3\xB6l",
                                          "\xC3\x96l",
                                          "ost",
                                          "\xC3\xB6ver",
                                          "\xC3\xA5ngstr\xC3\xB6m",
                                          "andra",
                                          "\xC3\xA4ra",
                                          "\xC3\xA9lan",
                                          "elbow",
                                          "eclair",
                                          "r\xC3\xA9sum\xC3\xA9",
                                          "resume",
                                          "vals",
                                          "Wien",
                                          "waltz",
                                          "xylofon",
                                          "yxa",
                                          "10",
                                          "9",
                                          "abc",
                                          "ABD",
                                          "\xC3\xBC"
                                          "ber",
                                          "Uber",
                                          "\xC3\xB8re",
                                          "oz",
                                          "\xC3\xA6"
                                          "ble",
                                          "ab",
                                          "aa"};
  // Pairs each NLS locale with the C library locale whose order it has to match. DEFAULT is held
  // against C.UTF-8.
  struct Case {
    const char *locale, *clib;
  } cases[] = {{"DE-DE", "de_DE.UTF-8"}, {"SV-SE", "sv_SE.UTF-8"}, {"DEFAULT", "C.UTF-8"}};
  for (const Case &c : cases) {
    const std::vector<std::string> expected = sorted_by_sort(words, c.clib);
    // Stops before the comparison when sort failed or its locale could not be read as expected;
    // otherwise a tool problem would look like a collation error.
    ASSERT_EQ(expected.size(), words.size()) << "sort under " << c.clib;
    NlsHome h;
    setenv("KQLANG", c.locale, 1);
    Pipe result;
    const int rc = run_in_child([&] {
      if (!start_nls() || NLSlcmode != 1) return 1;
      std::vector<std::string> mine = words;
      // The "less than zero" test turns the three-way result into the strict ordering that
      // std::stable_sort needs; accepting zero as well would break the algorithm's contract.
      std::stable_sort(mine.begin(), mine.end(),
                       [](const std::string &a, const std::string &b) { return cmp(a, b) < 0; });
      return mine == expected ? 0 : (std::fprintf(stderr, "%s\n", joined(mine).c_str()), 2);
    });
    unsetenv("KQLANG");
    EXPECT_EQ(rc, 0) << c.locale << " expected " << joined(expected);
  }
}

TEST(NlsCollation, TheSwedishLettersSortAfterZAndTheGermanOnesBesideTheirBase) {
  NlsHome h;
  // Start-up runs with no locale chosen, so the two calls below decide the collation by
  // themselves.
  const int rc = run_in_child([&] {
    if (!start_nls()) return 1;
    const std::string ae = "\xC3\xA4";
    // Category -1 with a single name sets all categories; the 5 is the length of "SV-SE".
    if (NLSLCSetLocale(-1, 5, reinterpret_cast<const unsigned char *>("SV-SE")) != 0) return 2;
    if (!(cmp(ae, "z") > 0)) return 3;
    // Here the first 5 is the category and the second the name's length. The others stay Swedish,
    // so the changed order of the letter shows that the comparison reads category 5.
    if (NLSLCSetLocale(5, 5, reinterpret_cast<const unsigned char *>("DE-DE")) != 0) return 4;
    if (!(cmp(ae, "b") < 0 && cmp(ae, "a") > 0)) return 5;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

// Runs in the test process itself, where NLS has not been started, and so covers the path taken
// when no locale collation applies.
TEST(NlsCollation, OutsideLocaleCollationStringsCompareByBytes) {
  struct Case {
    const char *a, *b;
    int sign;
  } cases[] = {{"AB", "ABC", -1}, {"B", "AB", 1}, {"", "", 0}, {"", "ABC", -1}, {"a", "B", 1}};
  for (const Case &c : cases) {
    const int r = cmp(c.a, c.b);
    // Reduces the result to -1, 0 or 1, because the byte comparison promises a sign here and not a
    // fixed size. The call after the loop checks the one case where the size matters.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
  }
  EXPECT_EQ(cmp("", "ABC"), -3) << "an empty first string gives minus the second length";
  EXPECT_EQ(NLSSTRcmp(3, reinterpret_cast<const unsigned char *>("a\0x"), 3,
                      reinterpret_cast<const unsigned char *>("a\0y"), 0),
            0)
      << "the comparison stops where both hold a NUL";
}

// The numeric comparison, order flag 1: negative when the first sorts first.
void expect_numeric_table() {
  // The table must hold with and without a locale, so it avoids pairs whose order depends on the
  // collation. "007" equals "7" and "-10" sorts before "-9" because digit runs count as numbers,
  // and the "X" rows are equal because the comparison stops at the first 0xFE.
  struct Case {
    std::string a, b;
    int sign;
  } cases[] = {
      {"9", "10", -1},    {"-5", "3", -1},  {"-10", "-9", -1},  {"007", "7", 0},
      {"A1", "A2", -1},   {"A10", "A9", 1}, {"+4", "4", 0},     {"X\xFEY", "X\xFEZ", 0},
      {"X", "X\xFEZ", 0}, {"1A", "A", -1},  {"abc", "abd", -1}, {"", "a", -1},
  };
  for (const Case &c : cases)
    EXPECT_EQ(numcmp(c.a, c.b), c.sign) << c.a << " vs " << c.b;
  EXPECT_NE(cmp("X\xFEY", "X\xFEZ"), 0) << "NLSSTRcmp compares on past a field mark";
  EXPECT_EQ(NLSSTRnumcmp(reinterpret_cast<const unsigned char *>("9"),
                         reinterpret_cast<const unsigned char *>("10"), 1, 2, 0, 1, 0),
            1)
      << "order flag 0 gives the opposite sign";
}

TEST(NlsCollation, TheNumericComparisonReadsDigitRunsAsNumbers) {
  // The first pass checks the path without NLS in the parent, the second the path with DE-DE in a
  // child.
  expect_numeric_table();
  NlsHome h;
  setenv("KQLANG", "DE-DE", 1);
  const int rc = run_in_child([&] {
    if (!start_nls() || NLSlcmode != 1) return 1;
    expect_numeric_table();
    // A failed expectation in a child does not reach the parent's test result, so it has to be
    // turned into an exit code. The child also inherits failures recorded before the fork, so a
    // failed first pass gives 2 here too.
    return ::testing::Test::HasFailure() ? 2 : 0;
  });
  unsetenv("KQLANG");
  EXPECT_EQ(rc, 0);
}

// ---- Current locale, items and classes ------------------------------------

TEST(NlsLocale, SetlocaleAndGetlocaleChangeNothingOnAFailure) {
  NlsHome h;
  setenv("KQLANG", "DEFAULT", 1);
  const int rc = run_in_child([&] {
    if (!start_nls()) return 90;
    // The name is passed by its length, so a list of names joined by 0xFE travels as one argument.
    auto set = [](int c, const std::string &n) {
      return NLSLCSetLocale(c, static_cast<int32_t>(n.size()),
                            reinterpret_cast<const unsigned char *>(n.data()));
    };
    if (set(1, "SV-SE") != 0) return 1;
    if (current_names() != "SV-SE|DEFAULT|DEFAULT|DEFAULT|DEFAULT") return 2;
    // Three names fit neither accepted form, one name for all categories or one for each of the
    // five; the count alone is refused with -7.
    if (set(-1, "DE-DE\xFE"
                "DE-DE\xFE"
                "DE-DE") != -7)
      return 3;
    // The number of names is right, but the fourth is unknown. The first three are valid, so a
    // version that set them one by one would leave half a change behind.
    if (set(-1, "DE-DE\xFE"
                "DE-DE\xFE"
                "DE-DE\xFE"
                "XX\xFE"
                "DE-DE") != -2)
      return 4;
    // More than five names have a code of their own, -5, unlike too few, which give -7.
    if (set(-1, "A\xFE"
                "B\xFE"
                "C\xFE"
                "D\xFE"
                "E\xFE"
                "F") != -5)
      return 5;
    // One check after three refusals is enough, since a change made by one of them would still
    // show here.
    if (current_names() != "SV-SE|DEFAULT|DEFAULT|DEFAULT|DEFAULT") return 6;
    if (set(0, "DEFAULT") != -4) return 7;
    // Save, change, restore.
    if (NLSLCSetLocale(-3, 0, nullptr) != 0) return 8;
    // The five names go to categories 1 to 5 in order. Alternating two locales makes a shifted or
    // repeated assignment visible.
    if (set(-1, "DE-DE\xFE"
                "SV-SE\xFE"
                "DE-DE\xFE"
                "SV-SE\xFE"
                "DE-DE") != 0)
      return 9;
    if (current_names() != "DE-DE|SV-SE|DE-DE|SV-SE|DE-DE") return 10;
    // Category -2 brings back the names that the call with -3 saved; length and text are not used,
    // so both are empty.
    if (NLSLCSetLocale(-2, 0, nullptr) != 0) return 11;
    return current_names() == "SV-SE|DEFAULT|DEFAULT|DEFAULT|DEFAULT" ? 0 : 12;
  });
  unsetenv("KQLANG");
  EXPECT_EQ(rc, 0);
}

TEST(NlsLocale, ItemsClassesAndCaseComeFromTheCurrentLocale) {
  NlsHome h;
  setenv("KQLANG", "DE-DE", 1);
  const int rc = run_in_child([&] {
    if (!start_nls()) return 90;
    STR s{0, nullptr};
    if (NLSLCGetItem(NLSLC_NUMERIC, 2, &s) != 0 || text(s) != ",") return 1;
    // The result may be null when just the status is wanted. Items 1 and 99 both lie outside what
    // NUMERIC offers, although item 2 is readable.
    if (NLSLCGetItem(NLSLC_NUMERIC, 1, nullptr) != -4 || NLSLCGetItem(NLSLC_NUMERIC, 99, nullptr) != -4)
      return 2;
    // -3 covers a category without text items (CTYPE) as well as a number that is no category (8).
    if (NLSLCGetItem(NLSLC_CTYPE, 2, nullptr) != -3 || NLSLCGetItem(8, 2, nullptr) != -3) return 3;
    // An item can hold several values: the third value of TIME item 10 is the third month's name.
    if (NLSLCGetItemValue(NLSLC_TIME, 10, 3, &s) != 0 || text(s) != "M\xC3\xA4rz") return 4;
    const auto *e_acute = reinterpret_cast<const unsigned char *>("\xC3\xA9");
    unsigned char up[4] = {};
    // The upper case of U+00E9 is U+00C9, so the second byte goes from 0xA9 to 0x89.
    if (NLSLCCharToUpper(e_acute, up) != 0 || up[0] != 0xC3 || up[1] != 0x89) return 5;
    const auto *four = reinterpret_cast<const unsigned char *>("\xF0\x9F\x98\x80");
    uint32_t flags = 0;
    // A four-byte UTF-8 character is refused with -8 by the class call, while the yes-or-no call
    // answers 0 and reports no error.
    if (NLSLCClass(four, &flags) != -8 || NLSLCIsAlphabetic(four) != 0) return 6;
    int digit = -1;
    if (NLSLCDigitValue(reinterpret_cast<const unsigned char *>("7"), &digit) != 0 || digit != 7) return 7;
    if (NLSLCDigitValue(reinterpret_cast<const unsigned char *>("!"), &digit) != -9) return 8;
    if (NLSLCIsAlphabetic(e_acute) != 1 || NLSLCIsTrimable(reinterpret_cast<const unsigned char *>(" ")) != 1)
      return 9;
    // The string case mappings, which may change a character's length.
    unsigned char buf[32];
    // The mapping writes into this caller-owned buffer and sets the length. The word takes 13
    // bytes, well inside the 32.
    STR out{0, buf};
    // The sharp s is expected to come back unchanged, because the mapping works on single
    // characters and does not turn it into "SS".
    const std::string word = "stra\xC3\x9F"
                             "e \xC3\xA9t\xC3\xA9";
    if (NLSLCStrToUpper(STR{static_cast<int32_t>(word.size()),
                            reinterpret_cast<unsigned char *>(const_cast<char *>(word.data()))},
                        &out) != 0 ||
        text(out) != "STRA\xC3\x9F"
                     "E \xC3\x89T\xC3\x89")
      return 10;
    // The decimal separator and the money conventions follow the locale.
    if (velmora::number_decimal_separator() != ",") return 11;
    return 0;
  });
  unsetenv("KQLANG");
  EXPECT_EQ(rc, 0);
}

TEST(NlsLocale, AMissingCategoryIsSharedFromDefaultAndOneSourceIsLoadedOnce) {
  NlsHome h;
  // XY has its own TIME only; ZW names XY's TIME as its source.
  const std::string src = h.home.home() + "/nls/locales/install/";
  // The 1 in the file name is the category number of TIME, so this copy gives XY a TIME of its own
  // and nothing else.
  fs::copy_file(src + "1.SV-SE", src + "1.XY");
  // Builds a locale record as bytes: the word 257, the number of items, one offset for each item
  // counted from the start of the text area, then the NUL-terminated texts. For the XY record the
  // offsets are 0, 3, 6, 9, 12, 15, 18 and 19; an empty item still takes its NUL.
  auto record = [](const std::vector<std::string> &items) {
    std::string out, body;
    auto put = [&](uint32_t v) {
      // Writes the lowest byte first, whatever the host's byte order: 257 becomes 01 01 00 00.
      for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>(v >> (8 * i)));
    };
    put(257);
    put(static_cast<uint32_t>(items.size()));
    for (const std::string &s : items) {
      put(static_cast<uint32_t>(body.size()));
      body += s + std::string(1, '\0');
    }
    return out + body;
  };
  h.home.write_home_file("nls/locales/install/XY", record({"XY", "XY", "XY", "XY", "XY", "XY", "", ""}));
  // Item n names the source of category n, so the first item makes ZW take its TIME from XY. ZW
  // has no category files of its own.
  h.home.write_home_file("nls/locales/install/ZW", record({"XY", "ZW", "ZW", "ZW", "ZW", "ZW", "", ""}));
  const int rc = run_in_child([&] {
    if (!start_nls()) return 90;
    // Returns a copy of the first 20 bytes of the category's current record. A copy is needed
    // because the next call changes the current locale.
    auto rec = [](const char *name, int c) {
      int32_t entry = 0;
      NLSLCFindLocale(static_cast<int32_t>(std::strlen(name)), name, &entry);
      NLSLCSetCurrentLocale(entry, c);
      return std::string(reinterpret_cast<const char *>(NLSLCGlobal.current[c]), 20);
    };
    const std::string ctype_xy = rec("XY", NLSLC_CTYPE), ctype_def = rec("DEFAULT", NLSLC_CTYPE);
    // Byte 1 is 1 when the category is shared and 0 when it is the locale's own. If the bytes from
    // 2 on are equal, both locales refer to the same stored data.
    if (ctype_xy[1] != 1 || ctype_xy.substr(2) != ctype_def.substr(2)) return 1;
    const std::string time_xy = rec("XY", NLSLC_TIME), time_zw = rec("ZW", NLSLC_TIME);
    // XY owns its TIME and ZW shares it. Equal remainders show that the file was stored once, not
    // loaded again for ZW.
    if (time_xy[1] != 0 || time_zw[1] != 1 || time_xy.substr(2) != time_zw.substr(2)) return 2;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

// ---- Hooks, euro and SQL null ---------------------------------------------

extern "C" {
// Declared without parameters, so the test casts its functions to this type when it stores them.
// The signatures of fake_find and fake_call therefore have no compiler check against the real
// callers.
extern void (*findgcip)(void);
extern void (*callgcip)(void);
}

std::string g_looked_up;
// Records the name that was asked for and knows just one: 7 is the index that fake_call later
// recognises, and 0 means not found.
int fake_find(int length, const char *name) {
  g_looked_up.assign(name, static_cast<std::size_t>(length));
  return g_looked_up == "ih_init_XY" ? 7 : 0;
}
// Returns a new string together with code 2. The caller must ignore the string and keep its own,
// so an "x" in the result would give a wrong choice away.
int fake_trim(STR, int, int, STR *out) {
  *out = STR{1, static_cast<unsigned char *>(KQmalloc(1))};
  out->data[0] = 'x';
  return 2;
}
// Upper-cases ASCII letters; reports whether it ran inside the hook flag.
int fake_case(STR text, int unmapped, int mode, STR *out) {
  out->length = text.length;
  out->data = static_cast<unsigned char *>(KQmalloc(static_cast<std::size_t>(text.length)));
  // Reading the bytes as unsigned keeps std::toupper inside its valid range. In the C locale bytes
  // above 127 stay as they are, so the accented letter passes through.
  for (int32_t i = 0; i < text.length; ++i)
    out->data[i] = static_cast<unsigned char>(mode == 1 ? std::toupper(text.data[i]) : text.data[i]);
  // Code 5 marks a call without the hook flag or with unmapped characters, so the test sees both
  // conditions through the returned code.
  return (KQstatusflags & KQ_IN_NLS_HOOK) && unmapped == 0 ? 0 : 5;
}
int fake_call(int index, uint32_t, uint32_t, uint32_t) {
  // Stands in for running the initialiser: filling table slots is how a hook set announces what it
  // provides.
  if (index == 7) {
    NLSHKHookTable[NLSHK_TRIM] = reinterpret_cast<void *>(fake_trim);
    NLSHKHookTable[NLSHK_CASE] = reinterpret_cast<void *>(fake_case);
  }
  return 0;
}

TEST(NlsHooks, InstallLooksUpTheHookSetsInitialiserAndATrimHookCodeTwoLeavesTheString) {
  // The hook pointers, the table and the flags are globals; changing them in a child keeps other
  // tests free of the fake hooks.
  const int rc = run_in_child([] {
    findgcip = nullptr;
    // Without a lookup function nothing can be found, which has a code of its own, -16. A lookup
    // that answers 0 gives -13.
    if (NLSHKinstall("XY", "UTF8") != -16) return 1;
    findgcip = reinterpret_cast<void (*)(void)>(fake_find);
    callgcip = reinterpret_cast<void (*)(void)>(fake_call);
    if (NLSHKinstall("AB", "UTF8") != -13 || g_looked_up != "ih_init_AB") return 2;
    // The hook set exists but its map does not. The flags must still be 0, so a refused
    // installation leaves no hook active.
    if (NLSHKinstall("XY", "NO-SUCH-MAP") != -15 || NLSHKflags != 0) return 3;
    // "ih_init_XY" has 10 characters, so the length check shows that the name was passed without
    // extra bytes. NLSHKflags holds one bit for each table slot that the initialiser filled.
    if (NLSHKinstall("XY", "UTF8") != 0 || g_looked_up.size() != 10 ||
        NLSHKflags != ((1u << NLSHK_TRIM) | (1u << NLSHK_CASE)))
      return 4;
    // The case hook gets the text in its map's encoding and the in-hook
    // flag; its answer (code 0) is mapped back in as a new string.
    unsigned char word[] = {'a', 'b', 0xC3, 0xA9};
    int case_code = -1;
    STR up = NLSHKcase(STR{4, word}, 1, &case_code);
    if (case_code != 0 || text(up) != "AB\xC3\xA9" || up.data == word) return 7;
    KQfree(up.data);
    unsigned char buf[] = {'a', 'b'};
    int code = 0;
    STR r = NLSHKtrim(STR{2, buf}, 1, &code);
    // Code 2 keeps the caller's string, so the same pointer must come back; nothing new has to be
    // freed.
    if (code != 2 || r.data != buf || r.length != 2) return 5;
    return (KQstatusflags & KQ_IN_NLS_HOOK) == 0 ? 0 : 6;
  });
  EXPECT_EQ(rc, 0);
}

TEST(NlsEuro, TheNullByteChangesOnlyWhereItStandsAlone) {
  // The null byte 0x80 becomes 0x00 when a mark or an end of the string stands on both sides of
  // it: FD 80 FD changes, 41 80 42 and 80 41 do not. The euro byte 0xA4 becomes 0x24 without this
  // condition.
  struct Case {
    std::vector<unsigned char> in, out;
  } cases[] = {
      {{0xFD, 0x80, 0xFD}, {0xFD, 0x00, 0xFD}},
      {{0x41, 0x80, 0x42}, {0x41, 0x80, 0x42}},
      {{0x80}, {0x00}},
      {{0x80, 0x41}, {0x80, 0x41}},
      {{0xA4, 0xFE, 0x80}, {0x24, 0xFE, 0x00}},
  };
  for (Case &c : cases) {
    // The STR points straight at the vector's bytes, so the conversion happens in place and c.in
    // itself holds the result.
    STR s{static_cast<int32_t>(c.in.size()), c.in.data()};
    U_conveuro_sqlnull(&s, 0x80, 0x00, 0xA4, 0x24);
    EXPECT_EQ(c.in, c.out);
  }
  char t[] = "a\xA4"
             "b";
  EXPECT_STREQ(mapEuro(t, 0xA4, 0x80), "a\x80"
                                       "b");
  EXPECT_EQ(getSQLNUL(), 0x80);
}

} // namespace

// ---- Building category files ----------------------------------------------

namespace {

// The slot carries the handle between calls: it goes in as 0, and command 1 leaves a number of 1
// or more that later commands need.
int build(int *slot, int command, const std::string &t, STR *result = nullptr) {
  return NLSLCBuildLocDesc(slot, command, static_cast<int32_t>(t.size()), t.data(), result);
}

TEST(NlsBuild, CommandsWriteCategoryFilesThatStartUpLoads) {
  NlsHome h;
  const std::string dir = h.home.home() + "/nls/locales/install/";
  setenv("KQLANG", "XB", 1);
  const int rc = run_in_child([&] {
    // The commands used here follow an order: 1 opens a category ("0" opens a locale record), 2
    // adds an item, 3 sets the group size for characters, 4 picks a group, 5 fills it and 7 writes
    // the result under a name.
    int slot = 0;
    // A CTYPE category of code points 0 to 127 in two groups of 64; "a"
    // is alphabetic with the upper case "B", "b" alphabetic, the others
    // without a class and their own case.
    if (build(&slot, 1, "4") != 0 || slot < 1) return 1;
    if (build(&slot, 3, "64") != 0) return 2;
    // Entries are separated by 0xFE and the values inside an entry by 0xFD: flags, upper case,
    // lower case. Code point 97 ("a") is entry 33 of the second group and becomes 32, 66, 97. An
    // empty entry means no class and the character's own case.
    std::string groups[2];
    for (int cp = 0; cp < 128; ++cp) {
      std::string &g = groups[cp / 64];
      // The mark goes before each entry except the first of a group, so 64 entries have 63 marks
      // between them and none trailing.
      if (cp % 64) g += "\xFE";
      if (cp == 'a')
        g += "32\xFD"
             "66\xFD"
             "97";
      if (cp == 'b') g += "32";
    }
    // Groups are numbered from 1 in command 4, while the array counts from 0.
    for (int g = 0; g < 2; ++g)
      if (build(&slot, 4, std::to_string(g + 1)) != 0 || build(&slot, 5, groups[g]) != 0) return 3;
    if (build(&slot, 7, "XB") != 0) return 4;
    // Bad commands and arguments.
    if (build(&slot, 1, "7") != -3 || build(&slot, 8, "") != -1) return 5;
    // Command 5 describes characters, so a NUMERIC category refuses it with -3.
    if (build(&slot, 1, "2") != 0 || build(&slot, 5, "1") != -3) return 6;
    // This single item is the one that the session below reads back as NUMERIC item 2.
    if (build(&slot, 2, ",") != 0 || build(&slot, 7, "XB") != 0) return 7;
    if (build(&slot, 1, "3") != 0 || build(&slot, 7, "XB") != 0) return 8; // no items: no file
    if (access((dir + "3.XB").c_str(), F_OK) == 0) return 9;
    // The names that become file names stay inside the install folder.
    for (const char *bad : {"../XB", "..", "a/b", ".hidden", ""})
      if (build(&slot, 7, bad) != -12) return 10;
    // Slot 31 was not opened by a command 1, so adding to it gives -8. The same code comes back
    // further down once the locale record has been written.
    int unused = 31;
    if (build(&unused, 2, "x") != -8) return 11;
    // The locale record; writing it frees the slot.
    if (build(&slot, 1, "0") != 0) return 12;
    // The order is that of the categories: TIME and NUMERIC from XB, the third from DEFAULT
    // because its file was not written, CTYPE from XB and the rest from DEFAULT. Two empty items
    // complete the record.
    for (const char *src : {"XB", "XB", "DEFAULT", "XB", "DEFAULT", "DEFAULT", "", ""})
      if (build(&slot, 2, src) != 0) return 13;
    if (build(&slot, 6, "", nullptr) != 0) return 14;
    if (build(&slot, 7, "XB") != 0 || build(&slot, 2, "x") != -8) return 15;
    STR sources{0, nullptr};
    if (NLSloadfile(static_cast<int>(dir.size()), dir.c_str(), 2, "XB", &sources) != 0) return 16;
    std::string s = text(sources);
    KQfree(sources.data);
    // Reading the record back gives six names joined by field marks; the two empty items at the
    // end do not appear.
    if (s != "XB\xFEXB\xFE"
             "DEFAULT\xFEXB\xFE"
             "DEFAULT\xFE"
             "DEFAULT")
      return 17;
    // The number before each name is its length. A category file is not a locale record and gives
    // -10; a name that leads out of the folder gives -12, as it does when writing.
    if (NLSloadfile(static_cast<int>(dir.size()), dir.c_str(), 4, "4.XB", &sources) != -10) return 18;
    if (NLSloadfile(static_cast<int>(dir.size()), dir.c_str(), 5, "../XB", &sources) != -12) return 19;
    return 0;
  });
  // The session below needs the files written above, so going on after a failure would just add
  // misleading errors.
  ASSERT_EQ(rc, 0);
  // A session with XB: its CTYPE and NUMERIC are the built ones.
  const int used = run_in_child([&] {
    if (!start_nls() || NLSlcmode != 1) return 1;
    unsigned char up[4] = {};
    // "B" as the upper case of "a" can't come from an ordinary locale, which proves that the built
    // file is in use.
    if (NLSLCCharToUpper(reinterpret_cast<const unsigned char *>("a"), up) != 0 || up[0] != 'B') return 2;
    if (NLSLCIsAlphabetic(reinterpret_cast<const unsigned char *>("b")) != 1) return 3;
    if (NLSLCCharToUpper(reinterpret_cast<const unsigned char *>("z"), up) != 0 || up[0] != 'z' ||
        NLSLCIsAlphabetic(reinterpret_cast<const unsigned char *>("z")) != 0)
      return 4;
    // Beyond the category's entries a character has no class.
    if (NLSLCIsAlphabetic(reinterpret_cast<const unsigned char *>("\xC3\xA9")) != 0) return 6;
    STR dec{0, nullptr};
    return NLSLCGetItem(NLSLC_NUMERIC, 2, &dec) == 0 && text(dec) == "," ? 0 : 5;
  });
  unsetenv("KQLANG");
  EXPECT_EQ(used, 0);
}

} // namespace

// ---- The conventions of the current locale --------------------------------

namespace {

// Joins status and text so that one comparison covers both: "0:18.05.95" is a success with that
// text. The status starts at -1, so a call that leaves it unset can't look like a success.
std::string conv_out(const std::string &value, const std::string &code) {
  int32_t status = -1;
  STR r = oconv(STR{static_cast<int32_t>(value.size()),
                    reinterpret_cast<unsigned char *>(const_cast<char *>(value.data()))},
                STR{static_cast<int32_t>(code.size()),
                    reinterpret_cast<unsigned char *>(const_cast<char *>(code.data()))},
                &status);
  return std::to_string(status) + ":" + text(r);
}

TEST(NlsConventions, DatesAndNumbersFollowTheCurrentLocale) {
  NlsHome h;
  setenv("KQLANG", "DE-DE", 1);
  const int rc = run_in_child([&] {
    if (!start_nls() || NLSlcmode != 1) return 90;
    struct Case {
      const char *time_locale, *value, *code, *expected;
    } cases[] = {
        // Day 10000 is 18 May 1995.
        {"DE-DE", "10000", "D", "0:18.05.95"},
        {"DE-DE", "10000", "DMA", "0:Mai"},
        {"DE-DE", "123456", "MD2,", "0:1.234,56"},
        {"SV-SE", "10000", "D", "0:95-05-18"},
        {"SV-SE", "10000", "DMA", "0:maj"},
        {"SV-SE", "123456", "MD2,", "0:1.234,56"}, // NUMERIC and MONETARY stay German
        {"DEFAULT", "10000", "DMA", "0:May"},
    };
    int failures = 0;
    for (const Case &c : cases) {
      // Each row changes TIME alone. That is why "MD2," gives 1.234,56 even in the Swedish row:
      // 123456 with two decimals is 1234.56, written with the German separators chosen at
      // start-up.
      const std::string name = c.time_locale;
      if (NLSLCSetLocale(NLSLC_TIME, static_cast<int32_t>(name.size()),
                         reinterpret_cast<const unsigned char *>(name.data())) != 0)
        return 91;
      const std::string got = conv_out(c.value, c.code);
      if (got != c.expected) {
        std::fprintf(stderr, "%s %s %s: %s, not %s\n", c.time_locale, c.value, c.code, got.c_str(),
                     c.expected);
        // The count becomes the exit code. Seven rows can't reach 90 or 91, so the codes for a
        // failed set-up stay distinct.
        ++failures;
      }
    }
    return failures;
  });
  unsetenv("KQLANG");
  EXPECT_EQ(rc, 0);
}

} // namespace

// ---- Client connections ---------------------------------------------------

namespace {

// Makes a client record whose second field holds the map or locale name; the first field is
// filler.
std::string rec2(const std::string &map) {
  return "x\xFE" + map;
}

TEST(NlsClient, ClientNamesChooseTheMapAndTheLocaleWithTheHostDefault) {
  NlsHome h;
  setenv("KQLANG", "DEFAULT", 1);
  {
    // Both client files are complete before the child starts, and the inner block ends the writers
    // first. "latin" deliberately names a map that does not exist.
    velmora::test::RecordFileWriter maps(h.home.home() + "/nls/maps/CLIENT.MAPS",
                                         velmora::test::HashedFileSpec{});
    maps.add("host:DEFAULT", rec2("UTF8"));
    maps.add("latin", rec2("NO-SUCH-MAP"));
    maps.write();
    velmora::test::RecordFileWriter lcs(h.home.home() + "/nls/locales/CLIENT.LCS",
                                        velmora::test::HashedFileSpec{});
    lcs.add("bob", rec2("SV-SE"));
    lcs.add("host:DEFAULT", rec2("DE-DE"));
    lcs.write();
  }
  const int rc = run_in_child([&] {
    if (!start_nls() || shminit(1) != 0 || NLSlcmode != 1) return 90;
    const std::string client = "host:ann";
    STR name{static_cast<int32_t>(client.size()),
             reinterpret_cast<unsigned char *>(const_cast<char *>(client.data()))};
    STR marks[6] = {};
    int used = -1;
    // "host:ann" has no record, so "host:DEFAULT" answers and "used" becomes 1. The name is
    // replaced by the map's name in a new string, which is why name.data is freed below although
    // it first pointed into "client".
    if (NLSsetsrvmap(&name, marks, &used) != 0 || used != 1 || text(name) != "UTF8") return 1;
    // The marks come back as UTF-8 of U+F8F7 and U+F8FE.
    if (text(marks[0]) != "\xEF\xA3\xB7" || text(marks[4]) != "\xEF\xA3\xBE") return 2;
    for (STR &m : marks)
      KQfree(m.data);
    KQfree(name.data);
    // One name has a record with an unknown map, the other has no record and no host part to fall
    // back on; both give -2.
    for (const char *bad : {"latin", "nosuch"}) {
      STR n{static_cast<int32_t>(std::strlen(bad)),
            reinterpret_cast<unsigned char *>(const_cast<char *>(bad))};
      if (NLSsetsrvmap(&n, nullptr, &used) != -2) return 3;
    }
    STR got{0, nullptr};
    // The refused names above must leave the map chosen earlier in force.
    if (NLSgetsrvmap(&got, nullptr) != 0 || text(got) != "UTF8") return 4;
    KQfree(got.data);
    auto setlc = [&](int c, const std::string &n) {
      return NLSsetsrvlc(c, static_cast<int32_t>(n.size()), reinterpret_cast<const unsigned char *>(n.data()),
                         &used);
    };
    // "bob" has a record of its own, so "used" is 0, and -1 applies its locale to all five
    // categories.
    if (setlc(-1, "bob") != 0 || used != 0 || current_names() != "SV-SE|SV-SE|SV-SE|SV-SE|SV-SE") return 5;
    // The host's default record is used for category 1 alone; the other four keep the locale from
    // the call before.
    if (setlc(1, "host:zed") != 0 || used != 1 || current_names() != "DE-DE|SV-SE|SV-SE|SV-SE|SV-SE")
      return 6;
    // DEFAULT has no client record, so the name is taken as a locale name itself.
    if (setlc(-1, "DEFAULT") != 0 || current_names() != "DEFAULT|DEFAULT|DEFAULT|DEFAULT|DEFAULT") return 7;
    const std::string three = "a\xFE"
                              "b\xFE"
                              "c";
    // Three names fail by their number with -7, as in NLSLCSetLocale. "other:zed" fails with -2
    // because its host has no default record.
    if (setlc(-1, three) != -7 || setlc(-1, "other:zed") != -2) return 8;
    if (NLSgetsrvlc(2, &got) != 0 || text(got) != "DEFAULT") return 9;
    KQfree(got.data);
    return 0;
  });
  unsetenv("KQLANG");
  EXPECT_EQ(rc, 0);
}

TEST(NlsClient, LocaleInfoListsItemsAndTheCharacterEntriesThatDifferFromDefault) {
  NlsHome h;
  setenv("KQLANG", "DE-DE", 1);
  const int rc = run_in_child([&] {
    if (!start_nls()) return 90;
    STR info{0, nullptr};
    if (NLSLCLocaleInfo(NLSLC_NUMERIC, &info) != 0) return 1;
    std::string t = text(info);
    KQfree(info.data);
    // The first field is the locale's name and its items follow. The literal is split so that the
    // "1" is not read as part of the hex escape.
    if (t != "DE-DE\xFE,\xFE.\xFE"
             "1")
      return 2;
    if (NLSLCLocaleInfo(7, &info) != -3) return 3;
    // The C library's CTYPE of de_DE and of C.UTF-8 differ little: each
    // line is "code point, flags[, upper, lower]".
    if (NLSLCLocaleInfo(NLSLC_CTYPE, &info) != 0) return 4;
    t = text(info);
    KQfree(info.data);
    // The check covers just the start and the missing trailing mark, because the lines between
    // them depend on the C library's tables.
    return t.rfind("DE-DE", 0) == 0 && t.back() != '\xFE' ? 0 : 5;
  });
  unsetenv("KQLANG");
  EXPECT_EQ(rc, 0);
}

} // namespace

// ---- Maps in the NLS segment ----------------------------------------------

namespace {

using nls_test::hex;
using nls_test::map;
using nls_test::Table;
using nls_test::utf8;
using velmora::load_le32;

TEST(NlsSegmentMaps, InstalledMapsLoadWithTheirShiftSlotsLinked) {
  NlsHome h;
  // "LATN" is ASCII and shifts to "GRK" with 0E; "GRK" maps 0x21-0x39 to
  // Greek capitals and shifts back with 0F. A file of another byte order
  // is skipped.
  const std::string dir = h.home.home() + "/nls/maps/install/";
  {
    Table lin, lout, gin, gout;
    for (Table *t : {&lin, &gin})
      ASSERT_EQ(t->add("", "EFBFBD", 0), 0);
    for (Table *t : {&lout, &gout})
      ASSERT_EQ(t->add("", "3F", 1), 0);
    for (unsigned c = 0x20; c < 0x7F; ++c) {
      const std::string b(1, static_cast<char>(c));
      ASSERT_EQ(lin.add(hex(b), hex(b), 0), 0);
      ASSERT_EQ(lout.add(hex(b), hex(b), 1), 0);
    }
    // 0x21 maps to U+0391 and 0x39, 24 places on, to U+03A9. The same pairs go into both
    // directions, so text can be mapped out and back.
    for (unsigned c = 0x21; c <= 0x39; ++c) {
      const std::string b(1, static_cast<char>(c));
      ASSERT_EQ(gin.add(hex(b), hex(utf8(0x0391 + c - 0x21)), 0), 0);
      ASSERT_EQ(gout.add(hex(utf8(0x0391 + c - 0x21)), hex(b), 1), 0);
    }
    // A shift entry holds the name of the other map, not hex bytes like the entries above. Each
    // map names the other, so loading has to link them whatever their order.
    ASSERT_EQ(lin.add("0E", "GRK", 0, NLS_ENTRY_SHIFT), 0);
    ASSERT_EQ(gin.add("0F", "LATN", 0, NLS_ENTRY_SHIFT), 0);
    for (auto [in, out, name] : {std::tuple{&lin, &lout, "LATN"}, std::tuple{&gin, &gout, "GRK"}}) {
      const std::string path = dir + name;
      ASSERT_EQ(NLSwritemap(in->m.table, out->m.table, static_cast<int>(path.size()), path.data(), 0, ""), 0);
    }
    // The two files differ from valid ones at the start: BAD has the opening four bytes reversed,
    // and OLD has them in order but a 1 as the byte after them, which is reported as its version.
    h.home.write_home_file("nls/maps/install/BAD",
                           std::string("\x04\x03\x02\x01", 4) + std::string(60, '\0'));
    h.home.write_home_file("nls/maps/install/OLD",
                           std::string("\x01\x02\x03\x04\x01", 5) + std::string(60, '\0'));
  }
  const std::string out = h.home.root() + "/out";
  const int rc = run_in_child([&] {
    // The messages about skipped files go to standard output during start-up, so it must be
    // redirected before start_nls.
    if (!std::freopen(out.c_str(), "w", stdout)) return 91;
    if (!start_nls() || NLSshmseg == nullptr) return 90;
    if (load_le32(NLSshmseg + 4) != 4) return 1; // UNICODE, UTF8, GRK, LATN
    void *lin = nullptr, *lout = nullptr, *gin = nullptr, *gout = nullptr;
    if (NLSfindmap(4, "LATN", &lin, &lout, nullptr) != 0 || NLSfindmap(3, "GRK", &gin, &gout, nullptr) != 0)
      return 2;
    auto *l = static_cast<unsigned char *>(lin);
    // The link to the other map is stored as an offset from the start of the segment, not as a
    // pointer, since processes may attach the segment at different addresses.
    if (l < NLSshmseg ||
        load_le32(l + 24 + 40) != static_cast<uint32_t>(static_cast<unsigned char *>(gin) - NLSshmseg))
      return 3;
    const std::string internal = "a" + utf8(0x0391) + "b";
    int st = 0;
    // The Greek letter is "!" (0x21) in GRK, so the output is 0E to shift in, the byte, then 0F to
    // return to LATN before the "b".
    if (hex(map(internal, lout, NLS_MAP_KEEP_MARKS, &st)) != hex("a\x0E!\x0F"
                                                                 "b") ||
        st != 0)
      return 4;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(velmora::test::TempDir::read(out),
            "NLS Character Set Map " + dir + "BAD, byte-order invalid, ignored\n" + "NLS Character Set Map " +
                dir + "OLD, version 1, out of date, ignored\n");
}

} // namespace

// ---- Case conversion in place ---------------------------------------------

namespace {

TEST(NlsCase, InPlaceCaseConversionNeverGrowsTheText) {
  NlsHome h;
  setenv("KQLANG", "DE-DE", 1);
  const int rc = run_in_child([&] {
    if (!start_nls()) return 90;
    // U+0250 upper-cases to U+2C6F (three bytes): it keeps its form; U+0131
    // upper-cases to "I" (one byte); a mark stays.
    const std::string in = "\xC9\x90\xC4\xB1 a\xC3\xA9\xFE";
    STR s{static_cast<int32_t>(in.size()), static_cast<unsigned char *>(KQmalloc(in.size()))};
    std::memcpy(s.data, in.data(), in.size());
    // Kept to show that ltu works in the caller's block. The text shrinks from 9 bytes to 8,
    // because U+0131 takes two bytes and "I" one.
    const unsigned char *before = s.data;
    s = ltu(s);
    const std::string out = text(s);
    KQfree(s.data);
    if (s.data != before) return 1;
    return out == "\xC9\x90I A\xC3\x89\xFE" ? 0 : (std::fprintf(stderr, "%s\n", hex(out).c_str()), 2);
  });
  unsetenv("KQLANG");
  EXPECT_EQ(rc, 0);
}

} // namespace

// ---- The descriptor's blocks ----------------------------------------------

namespace {

// Works on a private descriptor and a plain memory area, so it needs neither a home nor a start of
// NLS.
TEST(NlsDescriptor, BlocksGrowAndStoreExactlyIntoTheirArea) {
  LocDesc *d = nullptr;
  ASSERT_EQ(NLSLCCreateLocDesc(&d), 0);
  const uint32_t initial[5] = {180, 16, 16, 20, 16};
  for (int b = 0; b < 5; ++b)
    EXPECT_EQ(load_le32(d->block[b]), initial[b]) << "block " << b;
  int32_t entry = -1;
  // Entries are numbered from 0 in the order they are added, so XY ends up as 2, which the calls
  // below use.
  for (const char *name : {"OFF", "DEFAULT", "XY"})
    ASSERT_EQ(NLSLCAddIndex(name, d, &entry), 0);
  EXPECT_EQ(entry, 2);
  // A length of -1 takes the text up to its NUL. Numbering starts at 2, so "item0" is item 2 and
  // "item39" is item 41, the one read back below.
  for (int i = 0; i < 40; ++i)
    ASSERT_EQ(NLSLCAddCategoryStr(d, 2, NLSLC_TIME, ("item" + std::to_string(i)).c_str(), -1), 0);
  EXPECT_EQ(NLSLCAddCategoryStr(d, 2, NLSLC_CTYPE, "x", 1), -10) << "CTYPE holds no strings";
  EXPECT_EQ(NLSLCCategoryType(NLSLC_WEIGHTS), NLSLC_TYPE_WORDS);
  EXPECT_EQ(NLSLCCategoryType(7), 0);
  const uint32_t need = velmora::nlslc::area_size(d);
  std::vector<unsigned char> area(need + 8);
  // One byte less than the size needed must be refused with -5; the exact size must be enough.
  EXPECT_EQ(velmora::nlslc::store_area(d, area.data(), need - 1), -5);
  ASSERT_EQ(velmora::nlslc::store_area(d, area.data(), need), 0);
  // Stored, the blocks read back: the third locale's TIME item 41.
  ASSERT_EQ(velmora::nlslc::attach_area(area.data(), need), 0);
  const velmora::nlslc::Blocks &v = velmora::nlslc::stored_blocks();
  ASSERT_EQ(v.locales(), 3u);
  EXPECT_EQ(v.locale_name(2), "XY");
  std::string_view item;
  ASSERT_TRUE(v.item(velmora::nlslc::CatRecord::read(v.record(2, NLSLC_TIME)), 41, item));
  EXPECT_EQ(item, "item39");
  // Detaches the reader from "area" before the vector is freed; the stored blocks and the item
  // view point into its memory.
  velmora::nlslc::attach_area(nullptr, 0);
  EXPECT_EQ(NLSLCDestroyLocDesc(&d), 0);
  EXPECT_EQ(d, nullptr);
}

} // namespace

// ---- The engine's comparisons under a locale ------------------------------

namespace {

// Reduces the engine's result to a sign. The mode j picks the comparison: 0 plain, 1 numeric-aware
// and 2 shorter first, as the rows below use it.
int comp_of(const std::string &a, const std::string &b, int j) {
  const int r = comp(
      STR{static_cast<int32_t>(a.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(a.data()))},
      STR{static_cast<int32_t>(b.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(b.data()))},
      j);
  return (r > 0) - (r < 0);
}

TEST(NlsCompare, SortComparisonsTakeTheLocalesCollationWhenItIsInForce) {
  NlsHome h;
  // With OFF, locale support is on but no collation is in force, so one process can check the same
  // rows before and after DE-DE is set.
  setenv("KQLANG", "OFF", 1);
  const int rc = run_in_child([&] {
    if (!start_nls() || NLSlcmode != 1) return 90;
    struct Case {
      // "off" is the sign expected by byte order, where 0xC3 sorts after "z" (0x7A); "german" is
      // the sign once the collation puts the letter beside "a". The last two rows agree in both
      // columns.
      const char *a, *b;
      int j, off, german;
    } cases[] = {
        {"\xC3\xA4pple", "zebra", 0, 1, -1},          // bytes, then the German order
        {"\xC3\x84pfel2", "Zebra", 1, 1, -1},         // the numeric-aware order
        {"\xC3\xA4pple10", "\xC3\xA4pple9", 1, 1, 1}, // digit runs as numbers
        {"ab", "abc", 2, -1, -1},                     // shorter first
    };
    int failures = 0;
    // Each wrong row adds 1. Four rows in two passes give at most 8, well clear of the codes 90
    // and 91.
    for (const Case &c : cases)
      failures += comp_of(c.a, c.b, c.j) != c.off;
    if (NLSLCSetLocale(5, 5, reinterpret_cast<const unsigned char *>("DE-DE")) != 0) return 91;
    for (const Case &c : cases)
      failures += comp_of(c.a, c.b, c.j) != c.german;
    return failures;
  });
  unsetenv("KQLANG");
  EXPECT_EQ(rc, 0);
}

} // namespace
