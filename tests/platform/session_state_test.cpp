// Per-process state across sessions: a process that ends one session and
// starts another (or a child forked from it that attaches an engine of its
// own) uses the new session's home, message catalogue and per-process
// segment, never what the ended one left behind.
#include "attached_engine.h"
#include "engine_child.h"

#include "velmora/errors.h"
#include "velmora/kqmsg.h"
#include "velmora/ppseg.h"
#include "velmora/print.h"
#include "velmora/service.h"

#include <gtest/gtest.h>

#include <string>

using namespace velmora::test;

namespace {

// Message 500 of the engine's home says which session it belongs to.
void install_marked_messages(const AttachedEngine &engine, const std::string &mark) {
  install_messages(engine.home());
  engine.home().write_home_file("SYS.MESSAGE/000500", mark + " %N");
}

// What a warning prints on the terminal channel.
std::string warning_text(const std::string &file, const char *argument) {
  CaptureStdout cap(file);
  warning(500, argument);
  cap.restore();
  return cap.text();
}

// Whether every channel's descriptor lies in the per-process area mapped
// now (or the channel has none).
bool channels_in_segment() {
  const unsigned char *base = velmora::ppseg_base();
  for (const Pctrl_entry &e : Pctrl) {
    const auto *d = reinterpret_cast<const unsigned char *>(e.pchan);
    if (d != nullptr && (d < base || d >= base + PPS_SIZE)) return false;
  }
  return true;
}

} // namespace

TEST(SessionState, ASecondSessionTakesTheHomeItsRegistryNames) {
  EXPECT_EQ(in_child([] {
              std::string first;
              {
                AttachedEngine engine;
                ASSERT_TRUE(engine.ok());
                first = engine.home().home();
                EXPECT_EQ(std::string(getkqhome(1)), first);
              }
              AttachedEngine engine;
              ASSERT_TRUE(engine.ok()); // its start-up reads its own .kqconfig
              EXPECT_NE(engine.home().home(), first);
              EXPECT_EQ(std::string(getkqhome(1)), engine.home().home());
            }),
            0);
}

TEST(SessionState, AWarningAfterTheDetachPrintsAndTheNextSessionPrintsItsOwn) {
  TempDir dir;
  const std::string out = dir.str() + "/out.txt";
  EXPECT_EQ(in_child([&] {
              {
                AttachedEngine engine;
                ASSERT_TRUE(engine.ok());
                install_marked_messages(engine, "first");
                EXPECT_NE(warning_text(out, "a").find("first a"), std::string::npos);
              }
              // The per-process segment is unmapped with the main segment:
              // no channel points into it, and the print layer sets up
              // again in its process copy.
              EXPECT_TRUE(channels_in_segment());
              EXPECT_NE(warning_text(out, "b").find("Message[000500]"), std::string::npos);
              EXPECT_TRUE(channels_in_segment());
              AttachedEngine engine; // maps its own per-process segment
              ASSERT_TRUE(engine.ok());
              EXPECT_TRUE(channels_in_segment());
              install_marked_messages(engine, "second");
              const std::string text = warning_text(out, "c");
              EXPECT_NE(text.find("second c"), std::string::npos) << text;
              EXPECT_TRUE(channels_in_segment());
            }),
            0);
}

TEST(SessionState, AForkedChildThatAttachesAnEngineReadsItsOwnCatalogue) {
  TempDir dir;
  const std::string out = dir.str() + "/out.txt";
  EXPECT_EQ(in_child([&] {
              {
                AttachedEngine engine;
                ASSERT_TRUE(engine.ok());
                install_marked_messages(engine, "parent");
                EXPECT_NE(warning_text(out, "a").find("parent a"), std::string::npos);
              }
              const int child = run_in_child([&] {
                AttachedEngine engine;
                if (!engine.ok()) return 2;
                install_marked_messages(engine, "child");
                return warning_text(out, "b").find("child b") != std::string::npos ? 0 : 1;
              });
              EXPECT_EQ(child, 0);
            }),
            0);
}
