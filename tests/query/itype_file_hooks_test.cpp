// The file layer's hooks onto I-descriptor code, installed as a session
// installs them (kq_init_global_function_pointers) and run on code that
// our dictionary compiler (tools/cdict) made: a file whose "INDEX.MAP"
// names an I-descriptor index and a correlative index keeps both equal to a
// brute-force rebuild through random writes and deletes (the open loads the
// I-descriptor's code through AKload); a transaction's writes show in the
// index values it records for both kinds; a partitioned file of three parts on
// "MOD(@ID,3)+1" puts each record in its part. GetIcode in SQL mode leaves
// the loaded code to its column alone, off the session's program list.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../storage/index_fixture.h"
#include "query_account.h"
#include "velmora/atvar.h"
#include "velmora/basic.h"
#include "velmora/query_block.h"
#include "velmora/query_columns.h"
#include "velmora/dbwrite.h"
#include "velmora/file_services.h"
#include "velmora/fileheader.h"
#include "velmora/partfile.h"
#include "velmora/session.h"
#include "velmora/tx.h"

using velmora::test::TempDir;
using namespace velmora::test::indexes;

namespace {

const std::string kCdict = std::string(VELMORA_BUILD_DIR) + "/tools/cdict";

// Compiles item id of the directory-file dictionary dict with cdict; the
// compiled item as the file layer reads it (line ends as field marks).
std::string compiled(const std::string &dict, const std::string &id) {
  // The child silences its standard output and becomes cdict. Its two exit codes tell a failed
  // redirection (91) from a failed exec (92), and _exit instead of exit keeps the child from
  // running the test program's exit handlers or flushing its copied buffers a second time.
  const pid_t pid = fork();
  if (pid == 0) {
    if (!freopen("/dev/null", "w", stdout)) _exit(91);
    execl(kCdict.c_str(), "cdict", dict.c_str(), id.c_str(), static_cast<char *>(nullptr));
    _exit(92);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // EXPECT and not ASSERT, which cannot be used in a function that returns a value: after a failed
  // compile the item is still read and returned as it stands.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << id;
  std::string t = TempDir::read(dict + "/" + id);
  for (char &c : t)
    if (c == '\n') c = '\xFE';
  return t;
}

// Joins the fields with newlines and puts none after the last, so the item has just the fields
// given. The stream is a temporary that closes at the end of the statement, so the text is on disk
// before cdict is started on it.
void item(const std::string &dict, const std::string &id, const std::vector<std::string> &fields) {
  std::string text;
  for (size_t i = 0; i < fields.size(); ++i) text += (i > 0 ? "\n" : "") + fields[i];
  std::ofstream(dict + "/" + id, std::ios::binary) << text;
}

struct IndexSpec {
  std::string file, name;
  char kind, mv;
  std::string dict;
};

// A hashed file at dir/F whose index folder dir/I_F holds the indexes
// given, listed in "INDEX.MAP" as the open reads it.
std::string indexed_file(const std::string &dir, const std::vector<IndexSpec> &indexes) {
  const std::string path = dir + "/F";
  EXPECT_EQ(do_mkdb(path.c_str(), 18, 7, 0, 4, 0, 50, 80, 0, 0, "1", 0, 0644, 3), 0);
  std::filesystem::create_directories(dir + "/I_F");
  std::string map;
  for (const IndexSpec &ix : indexes) {
    EXPECT_EQ(do_mkdb((dir + "/I_F/" + ix.file).c_str(), 25, 1, 0, 16, 20, 50, 80, 0, 0, "1", 0, 0644, 3), 0);
    // The index file's name fills a fixed ten bytes: "IDX1" takes the first four and zeros stay in
    // the other six. A name longer than ten would push every later part of the entry out of place.
    std::string e(10, '\0');
    e.replace(0, ix.file.size(), ix.file);
    // The length byte counts the closing zero too, so "UPNAME" is stored as 7 followed by seven
    // bytes.
    e += static_cast<char>(ix.name.size() + 1);
    e += ix.name + '\0';
    e += ix.kind;
    e += ix.mv;
    e += "YNN"; // built, no empty values
    // The item's length takes two bytes, low byte first, and again counts the closing zero. The
    // twelve-byte correlative used below gives 13, stored as 13 and 0; compiled code can need the
    // high byte.
    const size_t m = ix.dict.size() + 1;
    e += static_cast<char>(m & 0xFF);
    e += static_cast<char>(m >> 8);
    e += ix.dict + '\0';
    map += e;
  }
  std::ofstream(dir + "/I_F/INDEX.MAP", std::ios::binary) << map;
  const auto f = velmora::storage::header_field(3, 85);
  // The index folder's path is padded with zeros to the full width of the header field, so no
  // earlier bytes are left behind it. The file is opened for both reading and writing because
  // opening it for output alone would truncate it.
  std::string rel = "./I_F";
  rel.resize(static_cast<size_t>(f->size), '\0');
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(f->offset);
  out.write(rel.data(), static_cast<std::streamsize>(rel.size()));
  return path;
}

// Changes ASCII letters only. The marks 0xFD and 0xFE pass through, so the record keeps its fields
// and values.
std::string upper(std::string s) {
  for (char &c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

STR key(const std::string &s) { return qtest::str(s); }

} // namespace

TEST(ItypeFileHooks, IdescriptorAndCorrelativeIndexesEqualARebuild) {
  qtest::in_account([](const qtest::QueryFixture &) {
    kq_init_global_function_pointers();
    TempDir dir;
    const std::string dict = dir.str() + "/D_F";
    std::filesystem::create_directory(dict);
    item(dict, "NAME", {"D", "1", "", "Name", "10L", "M"});
    item(dict, "UPNAME", {"I", "OCONV(NAME, \"MCU\")", "", "Upper", "10L", "M"});
    const std::string code = compiled(dict, "UPNAME");
    // The correlative takes field 1 and applies "MCU" from its eighth field, the same value UPNAME
    // computes, so one expected image serves both indexes. The literals are split because a hex
    // escape swallows every hex digit after it: "\xFE1" would be read as a single escape.
    const std::string path = indexed_file(
        dir.str(), {{"IDX1", "UPNAME", 'I', 'M', code}, {"IDX2", "CORR", 'C', 'M', "A\xFE" "1\xFE\xFE\xFE\xFE\xFE\xFE" "MCU"}});
    DataFile data(path, 0);
    ASSERT_TRUE(data.ok);
    ASSERT_NE(data.fd.fd_indexes, nullptr);
    for (idxdesc *ix = data.fd.fd_indexes; ix != nullptr; ix = ix->ix_next) {
      if (ix->ix_kind == 'I') {
        EXPECT_NE(ix->ix_code, nullptr) << "the open loads the code";
      }
    }

    const unsigned char evalst_type = ATvar[AT_IDX_EVALST].type;
    const std::vector<std::string> names = {"ann", "Ben", "cora\xFD" "dan", "", "eve\xFD" "Ann", "finn"};
    // The fixed seed repeats the same steps on each run. With only 40 ids for 300 steps, many
    // writes replace a record and must take its old index entries out, and a delete may meet an id
    // that is not there.
    std::mt19937 rng(79);
    std::map<std::string, std::string> records;
    int status = 0;
    for (int step = 0; step < 300; ++step) {
      const std::string id = std::to_string(rng() % 40);
      if (rng() % 4 == 0) {
        DBdelete(&data.fd, key(id), 0);
        records.erase(id);
      } else {
        // The step number in field 2 makes each record differ from the one it replaces even when
        // the name is the same, so updates that leave the index value unchanged are covered as
        // well.
        const std::string rec = names[rng() % names.size()] + "\xFE" + std::to_string(step);
        ASSERT_EQ(DBwrite(&data.fd, key(id), key(rec), 0, &status), 0);
        records[id] = rec;
      }
    }
    // The image is built from records already in upper case, since the indexes hold the converted
    // name and not the stored one. Field 2 is all digits, so upper leaves it alone.
    std::map<std::string, std::string> upper_records;
    for (const auto &[id, rec] : records) upper_records[id] = upper(rec);
    const IndexImage expected = rebuild(upper_records, 1, true);
    EXPECT_EQ(scan_index(&data.fd, "UPNAME"), expected);
    EXPECT_EQ(scan_index(&data.fd, "CORR"), expected);
    // Without this, two empty scans would equal an empty rebuild and prove nothing.
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(ATvar[AT_IDX_EVALST].type, evalst_type) << "put back after each update";
  });
}

TEST(ItypeFileHooks, ATransactionRecordsTheComputedIndexValuesOfItsWrites) {
  qtest::in_account([](const qtest::QueryFixture &) {
    kq_init_global_function_pointers();
    TempDir dir;
    const std::string dict = dir.str() + "/D_F";
    std::filesystem::create_directory(dict);
    item(dict, "NAME", {"D", "1", "", "Name", "10L", "S"});
    item(dict, "UPNAME", {"I", "OCONV(NAME, \"MCU\")", "", "Upper", "10L", "S"});
    const std::string path =
        indexed_file(dir.str(), {{"IDX1", "UPNAME", 'I', 'S', compiled(dict, "UPNAME")},
                                 {"IDX2", "CORR", 'C', 'S', "A\xFE" "1\xFE\xFE\xFE\xFE\xFE\xFE" "MCU"}});
    DataFile data(path, 0);
    ASSERT_TRUE(data.ok);
    int status = 0;
    // Written before the transaction begins, so that the later write of "bob" has an old value,
    // ANN, to take out of each index.
    ASSERT_EQ(DBwrite(&data.fd, key("K1"), key("ann"), 0, &status), 0);
    // Asks what the open transaction has recorded for value v and key k in the named index. As the
    // checks below show, 0 means recorded for this key, whether added or removed, 1 recorded for
    // another key only, and 2 not recorded.
    auto state = [&](const char *index, const std::string &k, const std::string &v) {
      idxdesc *ix = data.fd.fd_indexes;
      while (ix != nullptr && std::string(ix->ix_name) != index) ix = ix->ix_next;
      EXPECT_NE(ix, nullptr) << index;
      if (ix == nullptr) return -1;
      return TXcached_state(ix, static_cast<int32_t>(k.size()), reinterpret_cast<const unsigned char *>(k.data()),
                            static_cast<int32_t>(v.size()), reinterpret_cast<const unsigned char *>(v.data()));
    };
    ASSERT_EQ(TXbegin(TXM_USER, 1), 0);
    ASSERT_EQ(DBwrite(&data.fd, key("K1"), key("bob"), 0, &status), 0);
    for (const char *index : {"UPNAME", "CORR"}) {
      SCOPED_TRACE(index);
      EXPECT_EQ(state(index, "K1", "BOB"), 0) << "the new value, with this key";
      EXPECT_EQ(state(index, "K2", "BOB"), 1) << "the new value belongs to another key";
      EXPECT_EQ(state(index, "K1", "ANN"), 0) << "the old value is marked removed";
      EXPECT_EQ(state(index, "K1", "bob"), 2) << "the raw field is not the index value";
    }
    // A read inside the transaction sees its write.
    STR r = DBread(&data.fd, key("K1"), &status);
    EXPECT_EQ(qtest::take(r), "bob");
    ASSERT_EQ(TXcommit(TX_active), 0);
    EXPECT_EQ(scan_index(&data.fd, "UPNAME"), (IndexImage{{"BOB", {"K1"}}}));
    EXPECT_EQ(scan_index(&data.fd, "CORR"), (IndexImage{{"BOB", {"K1"}}}));
  });
}

TEST(ItypeFileHooks, APartitionedFileOnModIdPutsEachRecordInItsPart) {
  qtest::in_account([](const qtest::QueryFixture &) {
    kq_init_global_function_pointers();
    TempDir dir;
    const std::string acct = dir.str(), dict = acct + "/D_PF", pf = acct + "/PF";
    ASSERT_EQ(do_mkdb((acct + "/VOC").c_str(), 18, 3, 0, 2, 20, 50, 80, 800, 0, "1", 0, 0644, 3), 0);
    std::filesystem::create_directory(dict);
    item(dict, "@PART.ALGORITHM", {"I", "MOD(@ID,3)+1", "", "Part", "3R", "S"});
    // The returned text is not needed: the call is made for the compiled item it leaves in the
    // dictionary, which is opened below to number the parts.
    compiled(dict, "@PART.ALGORITHM");
    const std::vector<std::string> parts = {acct + "/P1", acct + "/P2", acct + "/P3"};
    for (const std::string &p : parts)
      ASSERT_EQ(do_mkdb(p.c_str(), 2, 3, 0, 2, 20, 50, 80, 800, 0, "1", 0, 0644, 3), 0);
    ASSERT_EQ(do_mkdb(pf.c_str(), 27, 1, 0, 2, 20, 50, 80, 800, 0, "1", 0, 0644, 0), 0);
    {
      DataFile d(dict, 0);
      ASSERT_TRUE(d.ok);
      for (int i = 0; i < 3; ++i) {
        PFswitch = 1;
        DataFile part(parts[static_cast<size_t>(i)], 0);
        ASSERT_TRUE(part.ok);
        ASSERT_EQ(DBadd_part(&d.fd, &part.fd, i + 1), 0);
      }
    }
    {
      DFswitch = 1; // the list is empty yet: open without parts
      DataFile list(pf, 0);
      ASSERT_TRUE(list.ok);
      // The nodes form a chain ending in null, and only the head carries the number of parts. They
      // live on the stack and borrow their names and paths from the literals and from parts, so
      // none of this may be freed.
      partnode nodes[3] = {};
      const char *names[3] = {"P1", "P2", "P3"};
      for (int i = 0; i < 3; ++i) {
        nodes[i].used = 1;
        nodes[i].partno = i + 1;
        nodes[i].name = const_cast<char *>(names[i]);
        nodes[i].path = const_cast<char *>(parts[static_cast<size_t>(i)].c_str());
        nodes[i].next = i < 2 ? &nodes[i + 1] : nullptr;
      }
      nodes[0].nparts = 3;
      ASSERT_EQ(DBput_part_list(&list.fd, nodes), 0);
    }
    DataFile file(pf, 0);
    ASSERT_TRUE(file.ok);
    ASSERT_EQ(file.fd.fd_partsopen, 1);
    ASSERT_NE(file.fd.fd_dfalg, nullptr);
    int status = 0;
    for (int id = 1; id <= 12; ++id)
      ASSERT_EQ(DBwrite(&file.fd, key(std::to_string(id)), key("r" + std::to_string(id)), 0, &status), 0) << id;
    for (int id = 1; id <= 12; ++id) {
      const std::string k = std::to_string(id);
      STR r = DBread(&file.fd, key(k), &status);
      EXPECT_EQ(qtest::take(r), "r" + k);
      for (int p = 0; p < 3; ++p) {
        fdesc *part = file.fd.fd_parts[p].fp_fd;
        STR in_part = DBread_type(part, key(k), &status);
        KQfree(in_part.data);
        // Compares two truths, so the record must be found in its own part and missing from the
        // other two. Id 7 gives 7 % 3 + 1 = 2. The number is taken from the part itself and not
        // from its position p.
        EXPECT_EQ(status == 0, part->fd_partno == id % 3 + 1) << "record " << k << ", part " << part->fd_partno;
      }
    }
  });
}

TEST(ItypeFileHooks, GetIcodeInSqlModeTakesTheCodeOffTheProgramList) {
  qtest::in_account([](const qtest::QueryFixture &) {
    TempDir dir;
    const std::string dict = dir.str() + "/D_F";
    std::filesystem::create_directory(dict);
    item(dict, "NAME", {"D", "1", "", "Name", "10L", "S"});
    item(dict, "UPNAME", {"I", "OCONV(NAME, \"MCU\")", "", "Upper", "10L", "S"});
    const std::string code = compiled(dict, "UPNAME");
    const std::string name = "UPNAME";
    colref r{};
    r.name = qtest::str(name);
    r.item = qtest::str(code);
    r.caller = 1; // compiled already: nothing to compile
    int32_t flags = 0;
    const int saved = SQLmode;
    SQLmode = 0;
    progdesc *kept = GetIcode(&r, &flags);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(Proghead, kept) << "a query-language column's code stays on the list";
    unloadprog(kept);

    SQLmode = 1;
    progdesc *owned = GetIcode(&r, &flags);
    // Put back before the assertions, since a failed ASSERT leaves the test at once and would
    // otherwise hand SQL mode on to later tests.
    SQLmode = saved;
    ASSERT_NE(owned, nullptr);
    EXPECT_EQ(owned->next, nullptr);
    EXPECT_EQ(owned->prev, nullptr);
    for (progdesc *p = Proghead; p != nullptr; p = p->next) EXPECT_NE(p, owned);
    // The clean-up of idle programs leaves it alone; it still runs.
    unloadidle();
    int owned_result = 0;
    STR v = EvalItype(owned, qtest::str("K"), qtest::str("ann"), 0, &owned_result);
    EXPECT_EQ(qtest::text(v), "ANN");
    if (owned_result) KQfree(v.data);
    // The code is on no list that could release it, so whoever called GetIcode in SQL mode has to
    // unload it.
    unloadprog(owned);
  });
}
