// The file selection under the SELECT statements, as its callers use it:
// the sort records an id becomes, a partitioned file part after part, a
// B-tree file selected whole on the first call, an SQL table without the
// SELECT privilege, and the view of a transaction that another process
// does not share.
#include "select_program_support.h"

#include "../storage/index_fixture.h"
#include "../storage/partition_loader.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>

#include "velmora/btree.h"
#include "velmora/dirfile.h"
#include "velmora/file_services.h"
#include "velmora/partfile.h"
#include "velmora/sqlinfo.h"
#include "velmora/tx.h"

using namespace selecttest;
using velmora::test::partition_loader::LoaderHooks;

namespace {

// The sort records DBselect feeds, collected.
std::vector<std::string> *g_fed = nullptr;
// Copies the item and then releases it with KQfree, so each item handed to the hook is the hook's
// to free. g_fed must point at a live vector for as long as the hook is installed.
void collect(int32_t length, unsigned char *item) {
  g_fed->emplace_back(reinterpret_cast<const char *>(item), static_cast<size_t>(length));
  KQfree(item);
}

void make(const std::string &path, int type, int modulus) {
  ASSERT_EQ(do_mkdb(path.c_str(), type, static_cast<uint32_t>(modulus), 0, 1, 20, 50, 80, 800, 0, "1", 0, 0644, 3),
            0)
      << path;
}

// The partitioned file PF of the account: its dictionary with the
// algorithm, parts P1 (even ids) and P2 (odd ids).
void make_partitioned(const Account &acct) {
  make(acct.path("D_PF"), 2, 3);
  make(acct.path("P1"), 18, 3);
  make(acct.path("P2"), 18, 3);
  make(acct.path("PF"), 27, 1);
  fdesc dict{};
  int status = 0;
  ASSERT_EQ(open_path(dict, acct.path("D_PF"), &status), 1);
  // Field 2 of this record is the expression that places an id: MOD(4,2)+1 sends id 4 to part 1,
  // and MOD(3,2)+1 sends id 3 to part 2. The part numbers given to DBadd_part below have to match
  // its results.
  ASSERT_EQ(DBwrite(&dict, str("@PART.ALGORITHM"), str("I\xFEMOD(@ID,2)+1\xFE\xFE\xFEPart"), 0, &status), 0);
  for (int i = 1; i <= 2; ++i) {
    PFswitch = 1;
    fdesc part{};
    ASSERT_EQ(open_path(part, acct.path("P" + std::to_string(i)), &status), 1);
    ASSERT_EQ(DBadd_part(&dict, &part, i), 0);
    DBclose(&part);
  }
  DBclose(&dict);
  DFswitch = 1;
  fdesc list{};
  ASSERT_EQ(open_path(list, acct.path("PF"), &status), 1);
  const std::string p1 = acct.path("P1"), p2 = acct.path("P2");
  // The nodes own nothing. Their names are literals and their paths point into p1 and p2, so both
  // strings must outlive the DBput_part_list call. The count of parts goes into the head node
  // alone.
  partnode nodes[2] = {};
  for (int i = 0; i < 2; ++i) {
    nodes[i].used = 1;
    nodes[i].partno = i + 1;
    nodes[i].name = const_cast<char *>(i == 0 ? "P1" : "P2");
    nodes[i].path = const_cast<char *>(i == 0 ? p1.c_str() : p2.c_str());
    nodes[i].next = i == 0 ? &nodes[1] : nullptr;
  }
  nodes[0].nparts = 2;
  ASSERT_EQ(DBput_part_list(&list, nodes), 0);
  DBclose(&list);
}

// Repeats the dictionary's algorithm in C++, so the two must change together: "12" gives 0 + 1 =
// 1, "7" gives 1 + 1 = 2.
int part_of(const std::string &id) {
  return std::atoi(id.c_str()) % 2 + 1;
}

} // namespace

TEST(FileSelect, EachPieceOfAnIdBecomesOneSortRecordAndTheSortDropsRepeats) {
  in_engine([] {
    allow_marks_in_ids(); // an id holds a field mark
    Account acct;
    // A directory file's record whose id holds a field mark.
    fdesc dir{};
    int status = 0;
    ASSERT_EQ(open_path(dir, acct.path("DIR"), &status), 1);
    // This id has two pieces, B and A. The second repeats the plain id A written below, which
    // gives the sort a duplicate to drop.
    ASSERT_EQ(DBwrite(&dir, str("B" + kAM + "A"), str("x"), 0, &status), 0);
    ASSERT_EQ(DBwrite(&dir, str("C"), str("x"), 0, &status), 0);
    ASSERT_EQ(DBwrite(&dir, str("A"), str("x"), 0, &status), 0);
    std::vector<std::string> fed;
    g_fed = &fed;
    // The hook is a global that receives the sort records in place of a list. It is cleared
    // together with g_fed right after the call, because fed is a local and the sselect below must
    // not feed it.
    DBsrtins = collect;
    DBselgrplim = -1;
    EXPECT_EQ(DBselect(&dir, nullptr), 0);
    DBsrtins = nullptr;
    g_fed = nullptr;
    // Sorting makes the comparison independent of the order in which the directory's records are
    // met.
    std::sort(fed.begin(), fed.end());
    // Three ids give four records: B and A from the two-piece id, then A and C. The literals are
    // split after \xFF because a following A would otherwise be read as another hex digit of the
    // escape.
    const std::vector<std::string> golden = {"A\xFE\xFF\xFF" "A\n", "A\xFE\xFF\xFF" "A\n", "B\xFE\xFF\xFF" "B\n",
                                             "C\xFE\xFF\xFF" "C\n"};
    EXPECT_EQ(fed, golden);
    EXPECT_EQ(selected(), 3) << "three ids were selected";
    // Sorted, the id A that comes twice is listed once.
    sellist list{};
    ASSERT_EQ(sselect(&dir, &list, 1), 0);
    EXPECT_EQ(joined(ids_of(&list)), "A,B,C");
    EXPECT_EQ(selected(), 3);
    // Both sort settings are globals, so a value left behind by the sorted selection would carry
    // over into the next one.
    EXPECT_EQ(srtkey, 0);
    EXPECT_EQ(sortunique, 0);
    DBclose(&dir);
  });
}

TEST(FileSelect, APartitionedFileListsItsPartsInOrder) {
  in_engine([] {
    LoaderHooks hooks;
    Account acct({{"PF", "F" + kAM + "PF" + kAM + "D_PF"}});
    make_partitioned(acct);
    fdesc pf{};
    int status = 0;
    ASSERT_EQ(open_path(pf, acct.path("PF"), &status), 1);
    ASSERT_EQ(pf.fd_nparts, 2);
    for (int i = 1; i <= 12; ++i)
      ASSERT_EQ(DBwrite(&pf, str(std::to_string(i)), str("r"), 0, &status), 0);
    // Closed here because the programs below open PF for themselves, through its VOC entry.
    DBclose(&pf);
    // Whole (the variant word) and one group at a time (the plain word).
    for (const bool whole : {true, false}) {
      Program p;
      p.open("PF");
      p.a.op(kSelect, {A::in(p.file), A::in(p.a.const_int(6))}, whole);
      vdesc outcome{};
      // Each pass runs under its own program name, since loaded programs stay known by name and
      // the second pass would otherwise risk running the first one's code.
      ASSERT_EQ(run(acct.folder(), whole ? "WHOLE" : "GROUPS", p, {&outcome}), 0);
      if (whole) {
        EXPECT_EQ(selected(), 12);
      }
      const std::vector<std::string> ids = ids_of(&Select[6]);
      ASSERT_EQ(ids.size(), 12u) << joined(ids);
      // Ids 1 to 12 split evenly, so the first six listed must be the even ones of part 1 and the
      // last six the odd ones of part 2. The order inside a part is left open.
      for (size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(part_of(ids[i]), i < 6 ? 1 : 2) << joined(ids);
      rel_var(&outcome);
    }
  });
}

TEST(FileSelect, TheValuesOfAPartitionedFilesIndexAreMergedOnceEach) {
  in_engine([] {
    LoaderHooks hooks;
    Account acct({{"PF", "F" + kAM + "PF" + kAM + "D_PF"}});
    make_partitioned(acct);
    fdesc pf{};
    int status = 0;
    ASSERT_EQ(open_path(pf, acct.path("PF"), &status), 1);
    // The indexes are attached to the parts before any row is written, so that the writes through
    // PF below fill them. Each row carries its indexed value in field 2, after the x.
    for (int i = 0; i < 2; ++i)
      ASSERT_NE(velmora::test::indexes::attach_index(pf.fd_parts[i].fp_fd, acct.path("I" + std::to_string(i)), "TAG",
                                                     "2", 'S', 'Y', 'N'),
                nullptr);
    // Part 1 (even ids) holds b, d, s; part 2 (odd ids) a, c, s.
    const std::pair<const char *, const char *> rows[] = {{"2", "b"}, {"4", "d"}, {"6", "s"},
                                                          {"1", "a"}, {"3", "c"}, {"5", "s"}};
    for (const auto &[id, value] : rows)
      ASSERT_EQ(DBwrite(&pf, str(id), str(std::string("x\xFE") + value), 0, &status), 0) << id;
    sellist list{};
    EXPECT_EQ(DBindex_info(&pf, nullptr, str("TAG"), &list, 3), 1);
    // Six rows hold five distinct values, because s occurs in both parts and is counted once.
    EXPECT_EQ(selected(), 5);
    EXPECT_EQ(joined(ids_of(&list)), "a,b,c,d,s");
    // The ids under one value, from every part.
    const std::string s = "s";
    // str() borrows the characters without copying them, so the value needs a named string that
    // lives through the call.
    STR v = str(s);
    EXPECT_EQ(DBindex_info(&pf, &v, str("TAG"), &list, 4), 1);
    // Part 1's id 6 comes before part 2's id 5: the ids follow the order of the parts, not their
    // own.
    EXPECT_EQ(joined(ids_of(&list)), "6,5");
    DBclose(&pf);
  });
}

TEST(FileSelect, ABTreeFileIsSelectedWholeOnTheFirstCall) {
  in_engine([] {
    Account acct;
    make(acct.path("BT"), 25, 1);
    fdesc bt{};
    int status = 0;
    ASSERT_EQ(open_path(bt, acct.path("BT"), &status), 1);
    for (const char *id : {"m", "c", "x", "a"})
      ASSERT_EQ(DBwrite(&bt, str(id), str("r"), 0, &status), 0);
    sellist list{};
    DBselgrplim = 1;
    // The last argument is 0 here, where the sorted selection of the first test passes 1, so the
    // key order checked below comes from the file and not from a sort. The ids were written out of
    // order to show this.
    ASSERT_EQ(sselect(&bt, &list, 0), 0);
    EXPECT_EQ(DBselgrplim, -1) << "the selection took the limit up";
    EXPECT_EQ(joined(ids_of(&list)), "a,c,m,x") << "in key order, all of it";
    // A limit set again stands for the next call of a selection done in steps. The first call
    // already delivered all four ids, so this one must return -1 and leave the list empty.
    DBselgrplim = 2;
    EXPECT_EQ(sselect(&bt, &list, 0), -1) << "its continuation has nothing left";
    EXPECT_EQ(list.sl_state, SEL_EMPTY);
    DBselgrplim = -1;
    DBclose(&bt);
  });
}

TEST(FileSelect, AnSqlTableWithoutTheSelectPrivilegeGivesAnEmptyList) {
  in_engine([] {
    Account acct;
    File f(acct);
    f.put("R", "x");
    sqlfinfo info{};
    info.si_access = SQLA_WRITE; // no read bit
    f.fd()->fd_sqlinfo = &info;
    sellist list{};
    // The list starts with an old entry, so finding it empty afterwards proves that the refused
    // selection cleared it.
    ASSERT_EQ(SELstring(&list, str("OLD")), 0);
    const std::string out = printed([&] {
      DBselgrplim = -1;
      EXPECT_EQ(sselect(f.fd(), &list, 0), -1);
    });
    EXPECT_TRUE(shows(out, 36010)) << out;
    EXPECT_EQ(list.sl_state, SEL_EMPTY);
    // Detached before the scope ends: info is destroyed before f, whose destructor still closes
    // this descriptor.
    f.fd()->fd_sqlinfo = nullptr;
  });
}

TEST(FileSelect, ATransactionSeesItsNewRecordFirstAndNotTheOneItDeleted) {
  in_engine([] {
    Account acct;
    File f(acct);
    for (const char *id : {"OLD", "KEEP1", "KEEP2"})
      f.put(id, "x");
    // Another session, waiting to be asked what it sees.
    Pipe ask, told;
    const std::string path = acct.path("F");
    // The child is started before TXbegin, so it does not begin with the parent's transaction
    // open. It blocks on the ask pipe until the changes are in place, and its exit codes 3, 4 and
    // 5 tell which step failed.
    const pid_t pid = start_child([&] {
      return as_process([&] {
        if (ask.recv() != 1) return 3;
        fdesc fd{};
        int st = 0;
        if (open_path(fd, path, &st, 1) != 1) return 4;
        sellist l{};
        DBselgrplim = -1;
        if (sselect(&fd, &l, 0) != 0) return 5;
        std::vector<std::string> ids = ids_of(&l);
        std::sort(ids.begin(), ids.end());
        told.send(joined(ids) == "KEEP1,KEEP2,OLD" ? 1 : 0);
        DBclose(&fd);
        return 0;
      });
    });
    ASSERT_EQ(TXbegin(TXM_USER, 0), 0);
    int status = 0;
    ASSERT_EQ(DBwrite(f.fd(), str("NEW"), str("n"), 0, &status), 0);
    ASSERT_EQ(DBdelete(f.fd(), str("OLD"), 0), 0);
    Program p;
    p.open();
    p.a.op(kSelect, {A::in(p.file), A::in(p.a.const_int(1))}, true);
    vdesc outcome{};
    ASSERT_EQ(run(acct.folder(), "TXSEL", p, {&outcome}), 0);
    const std::vector<std::string> ids = ids_of(&Select[1]);
    ASSERT_FALSE(ids.empty());
    // Just the place of NEW is fixed. The remaining ids may come in any order, so they are
    // compared sorted below.
    EXPECT_EQ(ids.front(), "NEW") << joined(ids);
    std::vector<std::string> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(joined(sorted), "KEEP1,KEEP2,NEW");
    // The question is sent while the transaction is still open, and the rollback waits for the
    // answer. After a rollback the other session would see the old records anyway, and the check
    // would prove nothing.
    ask.send(1);
    EXPECT_EQ(told.recv(), 1) << "the other session sees neither change";
    EXPECT_EQ(TXrollback(TX_active), 0);
    EXPECT_EQ(wait_exit(pid), 0);
    rel_var(&outcome);
  });
}
