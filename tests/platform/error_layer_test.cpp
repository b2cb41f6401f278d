// Error layers: fatal errors unwind to the innermost layer (destroying the
// objects on the way) and print their message; warnings print and return;
// with no layer the process ends; the start-up loads names and texts.
#include "engine_child.h"

#include "velmora/errlayer.h"
#include "velmora/kqlock.h"
#include "velmora/kqmsg.h"
#include "velmora/ppseg.h"

#include <gtest/gtest.h>

#include <cerrno>

using namespace velmora::test;

namespace {

// Runs each scenario in a forked child and compares return codes, global state and printed text
// with the expected values. catch_fatal gives back the number of the fatal error that ended its
// body, or 0 when the body returned normally, so nested calls show which layer caught which error.
// Captured text goes to a file in the test home, which both the child and the parent can read.
// Failed expectations inside a child reach the parent only as exit code 1.
struct Tracker {
  // Points at a flag declared outside the protected body, so it can still be read after the
  // unwinding has destroyed the Tracker.
  bool *destroyed;
  ~Tracker() { *destroyed = true; }
};

struct Fixture {
  TestHome home;
  // Runs in the parent before any fork, so every child of the test finds the message records in
  // place.
  Fixture() { install_messages(home); }
  std::string out() const { return home.root() + "/out.txt"; }
};

} // namespace

TEST(ErrorLayer, FatalUnwindsToInnermostLayerRunsDestructorsAndPrints) {
  Fixture f;
  EXPECT_EQ(
      in_child([&] {
        CaptureStdout cap(f.out());
        bool destroyed = false;
        int inner = -1;
        layer *outer_layer = nullptr;
        int outer = velmora::catch_fatal(LAYER_COMMAND, [&] {
          // Kept so that the check after the inner catch can tell that exactly the inner layer was
          // taken off.
          outer_layer = layer_head();
          inner = velmora::catch_fatal(LAYER_VERB, [&] {
            Tracker t{&destroyed};
            fatal(85460);
            ADD_FAILURE() << "fatal returned";
          });
          EXPECT_EQ(layer_head(), outer_layer);
          // The inner layer is gone by now, so this one lands in the outer catch_fatal.
          fatal(123456);
        });
        // Output is put back before the expectations, so that their failure reports reach the test
        // output and not the captured file.
        cap.restore();
        EXPECT_EQ(inner, 85460);
        EXPECT_TRUE(destroyed);
        EXPECT_EQ(outer, 123456);
        EXPECT_EQ(layer_head(), nullptr);
        EXPECT_EQ(last_msgno(), 123456);
        // The mask picks both flag bits, and equality with the first alone demands that printed is
        // set and fatal is clear.
        EXPECT_EQ(velmora::pp_word(PPS_MODE_WORD) & (KQ_MSGF_PRINTED | KQ_MSGF_FATAL), unsigned(KQ_MSGF_PRINTED));
        // 85460 prints its catalogue text with a line end, while 123456 prints as the bare number
        // form without one.
        EXPECT_EQ(cap.text(), "Out of memory: a string grew larger than memory allows\nMessage[123456]");
      }),
      0);
}

TEST(ErrorLayer, WarningPrintsAndReturnsAndWarnmodeOnlyRecords) {
  Fixture f;
  EXPECT_EQ(in_child([&] {
              CaptureStdout cap(f.out());
              velmora::ErrorLayer l(LAYER_VERB);
              warning(15004, 7);
              // With this set, 15006 becomes the last message number but its text must be absent
              // from the captured output.
              Warnmode = 1;
              warning(15006, 8);
              EXPECT_EQ(last_msgno(), 15006);
              Warnmode = 0;
              // Set directly before mwarning, which adds the operating-system line for the current
              // errno; a call in between could overwrite it.
              errno = 2;
              mwarning(15030, 9);
              cap.restore();
              EXPECT_EQ(cap.text(), "Unable to start the alarm thread (error 7)\n"
                                    "Unable to lock the process table (error 9)\n"
                                    "Operating-system error 2: No such file or directory\n");
            }),
            0);
}

TEST(ErrorLayer, FatalWithoutLayerEndsTheProcess) {
  Fixture f;
  // Uses run_in_child because fatal itself ends the process: exit code 1 comes from there, and 0
  // would mean that it returned.
  int rc = run_in_child([&] {
    CaptureStdout cap(f.out());
    fatal(15034, 3);
    return 0; // not reached
  });
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(TempDir::read(f.out()), "Unable to cancel the running alarm (error 3)\n");
}

TEST(ErrorLayer, SetupClampsTypesAndResetRestoresTheUserWord) {
  EXPECT_EQ(in_child([] {
              // Pairs of given and expected type: 13, -1 and 99 all become 3, while 0, 7 and 12
              // are kept.
              const int cases[][2] = {{13, 3}, {-1, 3}, {99, 3}, {0, 0}, {7, 7}, {12, 12}};
              for (auto &c : cases) {
                layer l{};
                l.type = c[0];
                layer_setup(&l);
                EXPECT_EQ(l.type, c[1]) << c[0];
                EXPECT_EQ(l.fatal_printer, &Pmsgout);
                // Takes the layer off before it goes out of scope at the end of the pass.
                layer_reset(&l);
              }
              uint32_t user = velmora::pp_word(PPS_EUID);
              {
                velmora::ErrorLayer l(LAYER_VERB);
                // Changes the user word inside the layer's scope; leaving the block must bring
                // back the value saved in user.
                velmora::pp_set(PPS_EUID, user + 1);
              }
              EXPECT_EQ(velmora::pp_word(PPS_EUID), user);
            }),
            0);
}

TEST(ErrorLayer, DeferralRecordsOutsideATransactionOnly) {
  Fixture f;
  EXPECT_EQ(in_child([&] {
              CaptureStdout cap(f.out());
              fatal_defer = 1;
              // With deferral on and no transaction, fatal returns to its caller, so the body ends
              // normally and the result is 0.
              int r = velmora::catch_fatal(LAYER_VERB, [] { fatal(15004, 1); });
              EXPECT_EQ(r, 0);
              EXPECT_EQ(fatal_deferred, 15004);
              // The error layer only asks whether a transaction is active.
              alignas(16) unsigned char tx[64] = {};
              TX_active = reinterpret_cast<transaction_record *>(tx);
              // The same deferral setting has no effect while a transaction is active: 15006
              // unwinds and is printed.
              r = velmora::catch_fatal(LAYER_VERB, [] { fatal(15006, 2); });
              TX_active = nullptr;
              fatal_defer = 0;
              EXPECT_EQ(r, 15006);
              // fatal_error unwinds without printing.
              EXPECT_EQ(velmora::catch_fatal(LAYER_VERB, [] { fatal_error(50007); }), 50007);
              cap.restore();
              EXPECT_EQ(cap.text(), "Unable to create the alarm's cancel event (error 2)\n");
            }),
            0);
}

TEST(ErrorLayer, StartupLoadsLayerNamesAndFatalTexts) {
  Fixture f;
  // Replace the shipped names so that the load is visible.
  std::string names;
  // Builds eleven names, L0 to L10, each ended by the byte FE; types from 11 on are not covered.
  for (int i = 0; i < 11; ++i)
    names += "L" + std::to_string(i) + "\xFE";
  // Record files end with a line end, which the read drops.
  f.home.write_home_file("SYS.MESSAGE/010263", names + "\n");
  // The FD inside the first field turns into a line break when loaded. Seven fields replace texts
  // 0 to 6, so text 7 keeps its built-in wording. The literals are split because a hex escape
  // would otherwise swallow a following b to f as another digit.
  f.home.write_home_file("SYS.MESSAGE/010264", "one\xFDtwo\xFE"
                                               "b\xFE"
                                               "c\xFE"
                                               "d\xFE"
                                               "e\xFE"
                                               "f\xFE"
                                               "g\xFE\n");
  EXPECT_EQ(in_child([] {
              errinit(nullptr);
              EXPECT_STREQ(layer_type_name(7), "L7");
              EXPECT_STREQ(layer_type_name(11), "RAID debugger"); // names 11 to 13 stay
              EXPECT_STREQ(fatal_text(0), "one\ntwo");
              EXPECT_STREQ(fatal_text(6), "g");
              EXPECT_STREQ(fatal_text(7), "Fault occurred in a NLS hook function.\n");
            }),
            0);
  // Too few names: fatal 10252 ends the start-up, unless building the run-time.
  f.home.write_home_file("SYS.MESSAGE/010263", "a\xFE"
                                               "b\xFE");
  // The child returns 0 only if errinit comes back, so the expected 1 shows that the fatal error
  // ended it.
  EXPECT_EQ(run_in_child([&] {
              CaptureStdout cap(f.out());
              errinit(nullptr);
              return 0;
            }),
            1);
  EXPECT_EQ(TempDir::read(f.out()), "Start-up message 10263 is missing from SYS.MESSAGE or malformed\n");
  EXPECT_EQ(in_child([] {
              // The same short record is now tolerated, and the built-in name of type 0 stays in
              // use.
              KQbuildrtn = 1;
              errinit(nullptr);
              EXPECT_STREQ(layer_type_name(0), "Command Language");
            }),
            0);
}
