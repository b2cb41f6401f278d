// Resource managers in the session's transactions: a switch of the test's
// own records every call it receives and answers what the test sets, so
// the tests see which branches are started, ended, committed and rolled
// back, with which identifier, and what the transaction does with the
// answers.
#include <cstring>
#include <string>
#include <vector>

#include "tx_support.h"

using namespace txtest;

namespace {

// One recording switch per slot the tests register (up to three).
struct Recorder {
  std::vector<std::string> calls; // "start 12", "end 12", ... with the branch text
  int32_t answer_start = 0;
  int32_t answer_end = 0;
  int32_t answer_commit = 0;
  int32_t answer_rollback = 0;
};
Recorder g_rm[3];

std::string branch(const TXxid *x) {
  return std::string(reinterpret_cast<const char *>(x->data), static_cast<std::size_t>(x->bqual_length));
}

template <int N> int32_t on_start(TXxid *x, int32_t rmid, int32_t flags) {
  g_rm[N].calls.push_back("start " + branch(x) + " rm" + std::to_string(rmid) + " f" + std::to_string(flags));
  return g_rm[N].answer_start;
}
template <int N> int32_t on_end(TXxid *x, int32_t, int32_t) {
  g_rm[N].calls.push_back("end " + branch(x));
  return g_rm[N].answer_end;
}
template <int N> int32_t on_commit(TXxid *x, int32_t, int32_t) {
  g_rm[N].calls.push_back("commit " + branch(x));
  return g_rm[N].answer_commit;
}
template <int N> int32_t on_rollback(TXxid *x, int32_t, int32_t) {
  g_rm[N].calls.push_back("rollback " + branch(x));
  return g_rm[N].answer_rollback;
}

template <int N> TXxa_switch make_switch(const char *name) {
  TXxa_switch sw{};
  std::strncpy(sw.name, name, sizeof sw.name - 1);
  sw.xa_start = on_start<N>;
  sw.xa_end = on_end<N>;
  sw.xa_commit = on_commit<N>;
  sw.xa_rollback = on_rollback<N>;
  return sw;
}

std::string calls(int n) {
  std::string out;
  for (const auto &c : g_rm[n].calls)
    out += (out.empty() ? "" : ", ") + c;
  return out;
}

} // namespace

TEST(ResourceManagers, RegistrationRefusesBadSwitchesAndKeepsOneIdPerName) {
  in_engine([] {
    TXxa_switch flagged = make_switch<0>("FLAGGED");
    flagged.flags = 1;
    TXxa_switch no_commit = make_switch<0>("NOCOMMIT");
    no_commit.xa_commit = nullptr;
    TXxa_switch no_end = make_switch<0>("NOEND");
    no_end.xa_end = nullptr;
    EXPECT_EQ(TXregister_xa(&flagged), 0);
    EXPECT_EQ(TXregister_xa(&no_commit), 0);
    EXPECT_EQ(TXregister_xa(&no_end), 0);
    const TXxa_switch a = make_switch<0>("RM_A"), b = make_switch<1>("RM_B"), c = make_switch<2>("RM_C"),
                      d = make_switch<0>("RM_D");
    EXPECT_EQ(TXregister_xa(&a), 1);
    EXPECT_EQ(TXregister_xa(&b), 2);
    EXPECT_EQ(TXregister_xa(&a), 1) << "the same name is the same resource manager";
    EXPECT_EQ(TXregister_xa(&c), 3);
    EXPECT_EQ(TXregister_xa(&d), 0) << "a fourth name finds no free slot";
    EXPECT_EQ(TXregister_xa(&b), 2);
  });
}

TEST(ResourceManagers, BranchesFollowTheTransactionAndAFailedStartLeavesOneOut) {
  in_engine([] {
    const TXxa_switch a = make_switch<0>("RM_A"), b = make_switch<1>("RM_B");
    ASSERT_EQ(TXregister_xa(&a), 1);
    ASSERT_EQ(TXregister_xa(&b), 2);
    g_rm[0].answer_start = -7; // cannot serve now: left out silently
    g_rm[1].answer_end = 3;    // read-only end counts as success
    ASSERT_EQ(TXbegin(TXM_USER, 1), 0);
    const std::string n = std::to_string(TX_active->number);
    EXPECT_EQ(TX_active->xid.format_id, 0);
    EXPECT_EQ(TX_active->xid.gtrid_length, 0);
    EXPECT_EQ(fatal_of([] { TXcommit(TX_active); }), 0);
    EXPECT_EQ(calls(0), "start " + n + " rm1 f0");
    EXPECT_EQ(calls(1), "start " + n + " rm2 f0, end " + n + ", commit " + n);

    // A rollback ends and rolls back the started branches; a failing
    // rollback entry is only a warning.
    g_rm[0] = g_rm[1] = Recorder{};
    g_rm[1].answer_rollback = -3;
    ASSERT_EQ(TXbegin(TXM_USER, 1), 0);
    const std::string m = std::to_string(TX_active->number);
    EXPECT_EQ(fatal_recording_warnings([] { EXPECT_EQ(TXrollback(TX_active), 0); }), 0);
    EXPECT_EQ(recorded_warnings(), std::vector<int>{KQMSG_TX_RM_ENTRY});
    EXPECT_EQ(calls(0), "start " + m + " rm1 f0, end " + m + ", rollback " + m);
    EXPECT_EQ(calls(1), "start " + m + " rm2 f0, end " + m + ", rollback " + m);
    EXPECT_EQ(TX_active, nullptr);
  });
}

TEST(ResourceManagers, EndAnswersDecideTheCommit) {
  struct Case {
    int32_t end_answer;
    int fatal;      // the commit's fatal error
    bool warned;    // warning 909048 reported
    bool committed; // the branch's commit entry was called
  };
  const Case cases[] = {
      {0, 0, false, true},
      {3, 0, false, true},
      {-4, 0, false, false},                   // the branch is unknown there
      {101, KQMSG_TX_RM_FAILED, false, false}, // rollback-only: no warning
      {107, KQMSG_TX_RM_FAILED, false, false},
      {-3, KQMSG_TX_RM_FAILED, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.end_answer);
    in_engine([&] {
      const TXxa_switch a = make_switch<0>("RM_A");
      ASSERT_EQ(TXregister_xa(&a), 1);
      g_rm[0].answer_end = c.end_answer;
      ASSERT_EQ(TXbegin(TXM_USER, 1), 0);
      const std::string n = std::to_string(TX_active->number);
      EXPECT_EQ(fatal_recording_warnings([] { TXcommit(TX_active); }), c.fatal);
      EXPECT_EQ(recorded_warnings(), c.warned ? std::vector<int>{KQMSG_TX_RM_ENTRY} : std::vector<int>{});
      EXPECT_EQ(calls(0).find("commit") != std::string::npos, c.committed) << calls(0);
      if (c.fatal != 0) {
        // The error layer's recovery rolls the branch back without
        // ending it a second time.
        EXPECT_EQ(fatal_of([] { TXErrorRecovery(TX_active); }), 0);
        EXPECT_EQ(TX_active, nullptr);
        EXPECT_EQ(calls(0), "start " + n + " rm1 f0, end " + n + ", rollback " + n);
      }
    });
  }
}

TEST(ResourceManagers, InternalTransactionsAndFailedStartsOfOthers) {
  in_engine([] {
    const TXxa_switch a = make_switch<0>("RM_A");
    ASSERT_EQ(TXregister_xa(&a), 1);
    ASSERT_EQ(TXbegin(TXM_INTERNAL | TXM_USER, 1), 0);
    EXPECT_EQ(fatal_of([] { TXcommit(TX_active); }), 0);
    ASSERT_EQ(TXbegin(TXM_INTERNAL | TXM_USER, 1), 0);
    EXPECT_EQ(fatal_of([] { TXrollback(TX_active); }), 0);
    EXPECT_EQ(calls(0), "") << "an internal transaction calls no resource manager";

    // A start that answers an error fails the begin after its warning.
    g_rm[0].answer_start = -3;
    EXPECT_EQ(fatal_recording_warnings([] { TXbegin(TXM_USER, 1); }), KQMSG_TX_RM_FAILED);
    EXPECT_EQ(recorded_warnings(), std::vector<int>{KQMSG_TX_RM_ENTRY});
    ASSERT_NE(TX_active, nullptr);
    EXPECT_EQ(TX_active->xa_mask, 0u);
    EXPECT_EQ(fatal_of([] { TXErrorRecovery(TX_active); }), 0);
    EXPECT_EQ(TX_active, nullptr);
  });
}
