// Transaction diagnostics: the hooks that print this process's locks
// around commit and rollback, the transaction report, and the settings'
// return to their load values.
#include <unistd.h>

#include <cstdio>

#include "stdout_capture.h"
#include "tx_support.h"


using namespace txtest;
using velmora::test::printed_on_stdout;


TEST(TransactionDiagnostics, HooksPrintTheOwnLocksAtTheStepsTheModeNames) {
  in_engine([] {
    velmora::test::TempDir dir;
    const std::string path = dir.str() + "/F";
    make_file(path, {{"K1", "a"}});
    File f(path);
    // The reference text is one lock report taken while this process holds the update lock on K1.
    // Later outputs are searched for exactly this string, so the same record must be locked in the
    // same way each time. The lock is taken outside a transaction, so DBrelease has to give it
    // back here; otherwise it would still be held when the cases begin.
    const std::string locks = [&] {
      int status = 0;
      KQfree(DBReadLock(f.fd(), str("K1"), &status, LK_READU | LK_READ, 0).data);
      std::string out = printed_on_stdout([] { list_readu(1, NET_signature, 0, 1, 1, 1, 0); });
      DBrelease(f.fd(), str("K1"));
      return out;
    }();
    ASSERT_NE(locks.find("K1"), std::string::npos) << locks;
    struct Case {
      // 0x10 and a step bit have to be set together: 0x10 alone and 0x01 alone print nothing,
      // while 0x11 prints two reports in a commit. 0x12 carries the rollback's bit, so a commit
      // under it prints none.
      int mode;
      bool commit; // false: roll back
      int reports; // lock reports printed
    };
    for (const Case c :
         {Case{0x10, true, 0}, Case{0x11, true, 2}, Case{0x01, true, 0}, Case{0x12, true, 0}}) {
      SCOPED_TRACE(c.mode);
      ASSERT_EQ(TXdiag_set_mode(c.mode), 0);
      ASSERT_EQ(TXbegin(TXM_USER, 1), 0);
      int status = 0;
      // Only the returned data is freed. The lock stays with the transaction, so the commit has
      // something to report and then gives it back before the next case.
      KQfree(DBReadLock(f.fd(), str("K1"), &status, LK_READU | LK_READ, 0).data);
      const std::string out = printed_on_stdout([] { TXcommit(TX_active); });
      std::size_t n = 0;
      // Each search resumes one character past the last hit, so n counts how often the whole
      // report occurs: 2 for mode 0x11, 0 when the first find already fails.
      for (std::size_t at = out.find(locks); at != std::string::npos; at = out.find(locks, at + 1))
        ++n;
      EXPECT_EQ(static_cast<int>(n), c.reports) << out;
    }
    // The end of a nested transaction, whose lock its parent still holds.
    ASSERT_EQ(TXdiag_set_mode(0x18), 0);
    ASSERT_EQ(TXbegin(TXM_USER, 1), 0);
    ASSERT_EQ(TXbegin(TXM_USER, 1), 0);
    int status = 0;
    // The lock is taken in the child, so it is the child's commit that reports it.
    KQfree(DBReadLock(f.fd(), str("K1"), &status, LK_READU | LK_READ, 0).data);
    const std::string at_end = printed_on_stdout([] { TXcommit(TX_active); });
    // Equality, not a search: the child's end prints one report and nothing besides.
    EXPECT_EQ(at_end, locks);
    ASSERT_EQ(TXdiag_set_mode(0), 0);
    // The outer transaction has to end here, or the begins of the rollback loop would open nested
    // ones.
    ASSERT_EQ(TXcommit(TX_active), 0);
    // Rollback: only bit 1 prints at its start.
    for (const Case c : {Case{0x12, false, 1}, Case{0x11, false, 0}}) {
      SCOPED_TRACE(c.mode);
      ASSERT_EQ(TXdiag_set_mode(c.mode), 0);
      ASSERT_EQ(TXbegin(TXM_USER, 1), 0);
      int status = 0;
      KQfree(DBReadLock(f.fd(), str("K1"), &status, LK_READU | LK_READ, 0).data);
      const std::string out = printed_on_stdout([] { TXrollback(TX_active); });
      // Here reports serves as a yes or no: the check asks whether the report occurs at all, not
      // how many times.
      EXPECT_EQ(out.find(locks) != std::string::npos, c.reports == 1) << out;
    }
  });
}

TEST(TransactionDiagnostics, TheTransactionReportShowsEachLevelAndItsFiles) {
  in_engine([] {
    velmora::test::TempDir dir;
    const std::string path = dir.str() + "/F";
    make_file(path, {{"K1", "a"}});
    File f(path);
    EXPECT_EQ(printed_on_stdout([] { TXdiag_show_tx(5); }), "") << "no transaction, no report";
    // The two levels get different isolation values, 2 and 3, so that a row with the wrong level's
    // value cannot match.
    ASSERT_EQ(TXbegin(TXM_USER, 2), 0);
    ASSERT_EQ(f.write("K1", "b"), 0);
    ASSERT_EQ(TXbegin(TXM_USER, 3), 0);
    ASSERT_EQ(f.write("K2", "c"), 0);
    const int inner = TX_active->number, outer = TX_active->parent->number;
    const std::string out = printed_on_stdout([] { TXdiag_show_tx(5); });
    char head[64];
    // The expected start of the inner row, in the order of the report's heading: level 2,
    // transaction number, isolation 3, device and inode of F, and level 2 again for the file
    // entry.
    std::snprintf(head, sizeof head, "%5d %9d %3d %10d %9d %5d ", 2, inner, 3,
                  static_cast<int>(f.fd()->fd_dev), static_cast<int>(f.fd()->fd_ino), 2);
    EXPECT_NE(out.find(std::string("\n") + head), std::string::npos) << out;
    // The buffer now holds the start of the outer row and keeps it for the check of the
    // one-transaction report further down.
    std::snprintf(head, sizeof head, "\n%5d %9d %3d ", 1, outer, 2);
    EXPECT_NE(out.find(head), std::string::npos) << out;
    // The report opens with a newline, so the heading is not found at position 0 but is found
    // after a line break.
    EXPECT_EQ(out.rfind("Level Number... Iso Device", 0), std::string::npos);
    EXPECT_NE(out.find("\nLevel Number... Iso Device.... Inode.... Level Address. Ancestor Name"),
              std::string::npos);
    // One transaction at most when asked for one.
    const std::string one = printed_on_stdout([] { TXdiag_show_tx(1); });
    // The report starts from the innermost transaction, so a limit of 1 leaves out the row of
    // level 1.
    EXPECT_EQ(one.find(head), std::string::npos) << one;
    ASSERT_EQ(TXcommit(TX_active), 0);
    ASSERT_EQ(TXcommit(TX_active), 0);
  });
}

TEST(TransactionDiagnostics, ResetRestoresTheLoadValues) {
  in_engine([] {
    velmora::test::TempDir dir;
    const std::string path = dir.str() + "/F";
    make_file(path, {{"K1", "a"}});
    File f(path);
    ASSERT_EQ(TXdiag_set_iso1(2), 0);
    ASSERT_EQ(TXdiag_set_failcode(KQMSG_TX_BAD_MODE), 0);
    EXPECT_EQ(fatal_of([] { TXbegin(TXM_USER, 1); }), KQMSG_TX_BAD_MODE);
    // No fail count was set, so the code does not wear off after its first hit.
    EXPECT_EQ(fatal_of([] { TXbegin(TXM_USER, 1); }), KQMSG_TX_BAD_MODE) << "every begin fails until reset";
    const auto key = reinterpret_cast<const unsigned char *>("K1");
    // Both begins failed, so the check runs with no transaction and no lock on K1. With the
    // setting at 2 it returns 40065; the same call after the reset returns 0.
    EXPECT_EQ(TXCheckIsolation(f.fd(), 2, key, 2, 0, 0), 40065);
    ASSERT_EQ(TXdiag_reset(), 0);
    EXPECT_EQ(fatal_of([] { TXbegin(TXM_USER, 1); }), 0);
    // Ending the transaction puts the last check under the same conditions as the first one, so
    // only the reset can explain the different result.
    ASSERT_EQ(TXcommit(TX_active), 0);
    // The configured write check (0 in a fresh home) is in force again.
    EXPECT_EQ(TXCheckIsolation(f.fd(), 2, key, 2, 0, 0), 0);
  });
}

// The record keys are numbers because the key filter takes an int and the report prints keys in a
// three-character column.
TEST(TransactionDiagnostics, TheCacheReportShowsTheKeysThatPassItsFilters) {
  in_engine([] {
    velmora::test::TempDir dir;
    const std::string path = dir.str() + "/F";
    make_file(path, {{"7", "a"}});
    File f(path);
    ASSERT_EQ(TXbegin(TXM_USER, 1), 0);
    ASSERT_EQ(f.write("7", "b"), 0);
    ASSERT_EQ(f.write("8", "c"), 0);
    int status = 0;
    // Key 17 is only locked, never written. It is the one update lock behind the 1 under RU in the
    // expected row, and it gives the unfiltered report a key without a write.
    KQfree(DBReadLock(f.fd(), str("17"), &status, LK_READU | LK_READ, 0).data);
    ASSERT_EQ(TXdiag_set_key(7), 0);
    const std::string all = printed_on_stdout([] { TXdiag_show_cache(7); });
    const std::string heading =
        std::string(16, ' ') + " RL RU --FILE LOCK--" + std::string(8, ' ') +
        " -RECORD LOCK- -RECORD DATA- --STATUS-- OPERATION\n"
        "LEVEL FILENAME.. COUNT BEFORE WITHIN MEM KEY BEFORE WITHIN BEFORE WITHIN TRUE "
        "IMAGE PERFORMED";
    // Level 1, file F, its counts and file locks, memory, then the row of
    // key 7: no record lock, before-image "a", data "b", a changed record
    // that existed before, written.
    char row[160];
    std::snprintf(row, sizeof row, "\n%-5d %-10s %2d %2d %6s %6s %3d %3d %-6s %-6s %-6s %-6s %-4s %-5s %-9s",
                  1, "F", 0, 1, " ", " ", static_cast<int>(TX_active->files.front()->memory), 7, " ", " ",
                  "a", "b", "UP", "P ", "WR");
    EXPECT_EQ(all.substr(0, heading.size()), heading);
    // The row starts with its own newline, so the comparison begins right where the heading ends
    // and covers exactly the row's length.
    EXPECT_EQ(all.substr(heading.size(), std::string(row).size()), row) << all;
    EXPECT_NE(all.find("\nTOTAL "), std::string::npos);
    EXPECT_EQ(all.find("  8"), std::string::npos) << "key 8 does not pass the key filter";
    ASSERT_EQ(TXdiag_set_key(0), 0);
    const std::string keys = printed_on_stdout([] { TXdiag_show_cache(0); });
    // The blanks belong to the three-character key column: 7 prints as two blanks and the digit,
    // 17 as one blank and two digits.
    for (const char *k : {"  7", "  8", " 17"})
      EXPECT_NE(keys.find(k), std::string::npos) << k << "\n" << keys;
    ASSERT_EQ(TXdiag_set_level(2), 0);
    EXPECT_EQ(printed_on_stdout([] { TXdiag_show_cache(0); }), "\n") << "no transaction at level 2";
    ASSERT_EQ(TXcommit(TX_active), 0);
  });
}

TEST(TransactionDiagnostics, TheLockTableListsFileGroupAndRecordLocksOfAnOwner) {
  in_engine([] {
    velmora::test::TempDir dir;
    make_file(dir.str() + "/F", {{"K1", "a"}});
    make_file(dir.str() + "/G", {});
    File f(dir.str() + "/F"), g(dir.str() + "/G");
    ASSERT_EQ(TXbegin(TXM_USER, 2), 0);
    // This call alone, with no read or write of the record, leaves both the IN line for F and the
    // RL line for K1 in the table expected below.
    ASSERT_EQ(TXCheckIsolation(f.fd(), 2, reinterpret_cast<const unsigned char *>("K1"), 1, 0, 1), 0);
    int held = 0;
    ASSERT_EQ(DBfsemp(g.fd(), LK_FX, &held, 0), 0);
    // The names are cut by hand because %-10s and %-8s pad short text but do not shorten long
    // text.
    const std::string fname = std::string(f.fd()->fd_mf.mf_path).substr(0, 10);
    const std::string gname = std::string(g.fd()->fd_mf.mf_path).substr(0, 10);
    char *login = nullptr;
    ASSERT_NE(sigtopid(NET_signature & 0xFFFF, &login), 0);
    const std::string user = std::string(login).substr(0, 8);
    char buf[512];
    // The table comes in three sections, each with its own heading: file locks (FX on G), group
    // locks counted per file (one on F), then record locks (K1).
    std::snprintf(
        buf, sizeof buf,
        "\nLOCK TABLE\nFILENAME.. LOCK USERNAME\n%-10s FX   %-8s\n\n"
        "LOCK TABLE\nFILENAME.. LOCK LOCKS ...RD ...SH ...EX\n%-10s IN       1     0     0     0\n\n"
        "LOCK TABLE\nFILENAME.. LOCK USERNAME RECORD.............\n%-10s RL   %-8s %-16s\n\n",
        gname.c_str(), user.c_str(), fname.c_str(), fname.c_str(), user.c_str(), "K1");
    EXPECT_EQ(printed_on_stdout([] { TXdiag_lock_table(NET_signature); }), buf);
    EXPECT_EQ(printed_on_stdout([] { TXdiag_lock_table(NET_signature + 1); }), "") << "another owner holds nothing";
    // Mode bit 12 prints the table at the start of the commit and after its
    // apply, while the transaction still holds its locks.
    ASSERT_EQ(TXdiag_set_mode(0x1001), 0);
    EXPECT_EQ(printed_on_stdout([] { TXcommit(TX_active); }), std::string(buf) + buf);
    // With no lock to list, even the section headings are left out.
    EXPECT_EQ(printed_on_stdout([] { TXdiag_lock_table(0); }), "") << "the commit gave every lock back";
  });
}

TEST(TransactionDiagnostics, AFailingStepPrintsItsTraceLineWhileAFailCodeIsSet) {
  in_engine([] {
    velmora::test::TempDir dir;
    const std::string path = dir.str() + "/F";
    make_file(path, {{"K1", "a"}});
    File f(path);
    ASSERT_EQ(TXdiag_set_failcode(KQMSG_TX_BAD_MODE), 0);
    std::string out = printed_on_stdout([] { EXPECT_EQ(fatal_of([] { TXbegin(TXM_USER, 1); }), KQMSG_TX_BAD_MODE); });
    EXPECT_NE(out.find("Function : TXbegin\n"), std::string::npos) << out;
    ASSERT_EQ(TXdiag_reset(), 0);
    // Isolation 9 makes the begin fail by itself, with no code injected, which shows that the
    // trace line depends on the fail code and not on the failure.
    out = printed_on_stdout([] { EXPECT_NE(fatal_of([] { TXbegin(TXM_USER, 9); }), 0); });
    EXPECT_EQ(out.find("Function : "), std::string::npos) << "no fail code, no trace line";

    ASSERT_EQ(TXbegin(TXM_USER, 1), 0);
    ASSERT_EQ(f.write("K1", "b"), 0);
    ASSERT_EQ(TXdiag_set_failcode(KQMSG_TX_APPLY_REFUSED), 0);
    // The very first apply is refused, so K1 still holds "a" in the file when the recovery runs.
    ASSERT_EQ(TXdiag_set_failcount(1), 0);
    out = printed_on_stdout([] { EXPECT_NE(fatal_of([] { TXcommit(TX_active); }), 0); });
    EXPECT_NE(out.find("Function : TXcommit\n"), std::string::npos) << out;
    // The recovery clears the commit side's fail code before it rolls back.
    out = printed_on_stdout([] { EXPECT_EQ(fatal_of([] { TXErrorRecovery(TX_active); }), 0); });
    EXPECT_EQ(out.find("Function : "), std::string::npos) << out;
    EXPECT_EQ(f.on_disk("K1"), "a");
  });
}
