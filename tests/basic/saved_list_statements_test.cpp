// WRITELIST, GETLIST, READLIST and DELETELIST from assembled programs: the
// bytes of a saved list's file, reading it back (also a file with carriage
// returns that another program wrote), another account's list, a name that
// is a directory, a file that cannot be written, and with NLS on a name the
// operating system's map cannot carry, refused by the statements and by the
// command-level verbs alike.
#include "select_program_support.h"

#include <sys/stat.h>

#include <filesystem>

#include "velmora/command.h"
#include "velmora/file_services.h"
#include "velmora/nlsmap.h"
#include "velmora/nlstext.h"

using namespace selecttest;

namespace {

const std::string kSaved = "&SAVEDLISTS&";

// The account's VOC points "&SAVEDLISTS&" at its folder SAVED (or at what
// pointer names), and knows GET.LIST and SAVE.LIST.
struct ListAccount {
  Account acct;
  explicit ListAccount(const std::string &pointer = "SAVED")
      : acct({{kSaved, "F" + kAM + pointer},
              {"GET.LIST", "V" + kAM + "GET.LIST" + kAM + "I" + kAM + "K"},
              {"SAVE.LIST", "V" + kAM + "SAVE.LIST" + kAM + "I"}}) {
    std::filesystem::create_directories(acct.path("SAVED"));
  }
  std::string list_file(const std::string &name) const { return acct.path("SAVED/" + name); }
};

void write_text(const std::string &path, const std::string &text) {
  FILE *f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// WRITELIST array ON name.
void writelist(Program &p, const std::string &array, const std::string &name) {
  p.a.op(kWritelist, {A::in(p.a.const_string(array)), A::in(p.a.const_string(name))});
}

void run_sentence(const std::string &text) {
  STR s{static_cast<int32_t>(text.size()), static_cast<unsigned char *>(KQmalloc(text.size() + 1))};
  std::memcpy(s.data, text.data(), text.size());
  clexec(&s, 0);
  if (s.data && s.length > 0) KQfree(s.data);
}

} // namespace

TEST(SavedListStatements, WrittenListsReadBackAsTheyWereWritten) {
  in_engine([] {
    ListAccount la;
    // WRITELIST "A" FM "B" ON "L1", an array ending in a field mark, an
    // empty array.
    Program w;
    writelist(w, "A" + kAM + "B", "L1");
    writelist(w, "A" + kAM, "ENDFM");
    writelist(w, "", "EMPTY");
    vdesc outcome{};
    ASSERT_EQ(run(la.acct.folder(), "WRITE", w, {&outcome}), 0);
    EXPECT_EQ(TempDir::read(la.list_file("L1")), "A\nB\n");
    EXPECT_EQ(TempDir::read(la.list_file("ENDFM")), "A\xFE\n");
    EXPECT_EQ(TempDir::read(la.list_file("EMPTY")), "\n");
    // A list written by another program, with carriage returns.
    write_text(la.list_file("CRLF"), "X\r\nY\r\n");

    // GETLIST "L1" to list 0 and to a variable; a name without a file
    // takes ELSE and leaves the list as it was.
    ASSERT_EQ(SELstring(&Select[4], str("UNTOUCHED")), 0);
    {
      Program g;
      const auto var = g.a.arg(), missing = g.a.arg(), to_var = g.a.arg();
      // The branch the statement just placed takes, into a slot.
      auto branch_into = [&](A::Slot slot) {
        g.a.op(OP_MOVE, {A::in(g.a.const_string("ELSE")), A::in(slot)});
        const uint32_t skip = g.a.label();
        g.a.op(OP_JUMPF, {A::target(skip)});
        g.a.op(OP_MOVE, {A::in(g.a.const_string("THEN")), A::in(slot)});
        g.a.place(skip);
      };
      g.a.op(kGetlist, {A::in(g.a.const_string("L1")), A::in(g.a.const_int(0))});
      branch_into(g.outcome);
      g.a.op(kGetlist, {A::in(g.a.const_string("L1")), A::in(var)}, true);
      branch_into(to_var);
      g.a.op(kGetlist, {A::in(g.a.const_string("NOSUCH")), A::in(g.a.const_int(4))});
      branch_into(missing);
      vdesc vv{}, mv{}, tv{};
      ASSERT_EQ(run(la.acct.folder(), "GET", g, {&outcome, &vv, &mv, &tv}), 0);
      EXPECT_EQ(text_of(outcome), "THEN");
      EXPECT_EQ(text_of(tv), "THEN");
      EXPECT_EQ(selected(), 2);
      EXPECT_EQ(Select[0].sl_count, 2);
      EXPECT_EQ(joined(ids_of(&Select[0])), "A,B");
      ASSERT_EQ(vv.type, VD_SELECT);
      EXPECT_EQ(joined(ids_of(static_cast<sellist *>(vv.w0.obj))), "A,B");
      EXPECT_EQ(text_of(mv), "ELSE");
      EXPECT_EQ(joined(ids_of(&Select[4])), "UNTOUCHED");
      for (vdesc *v : {&outcome, &vv, &mv, &tv})
        rel_var(v);
    }

    // READLIST: the primary readlist drops the carriage returns, the older
    // opcode keeps them; an empty list reads as an empty array with one
    // line end; from list 1 it reads the active list to its end.
    ASSERT_EQ(SELstring(&Select[1], str("X" + kAM + "Y")), 0);
    struct Case {
      const char *what;
      uint16_t op;
      bool variant;
      std::string source; // a list name, or "1" for list 1
      std::string outcome, array;
      int32_t count;
    };
    const Case cases[] = {
        {"readlists of CR LF lines", kReadlists, false, "CRLF", "THEN", "X" + kAM + "Y", 2},
        {"54readlist keeps the carriage returns", kReadlist54, false, "CRLF", "THEN", "X\r" + kAM + "Y\r", -1},
        {"readlist of L1", kReadlist, false, "L1", "THEN", "A" + kAM + "B", -1},
        {"readlists of an empty list", kReadlists, false, "EMPTY", "THEN", "", 1},
        {"readlists of no such list", kReadlists, false, "NOSUCH", "ELSE", "", 0},
        {"readlists of active list 1", kReadlists, true, "1", "THEN", "X" + kAM + "Y", 2},
        {"readlists of list 1, now used up", kReadlists, true, "1", "ELSE", "", 0},
    };
    int n = 0;
    for (const Case &c : cases) {
      Program r;
      const auto array = r.a.arg(), count = r.a.arg();
      const auto source = c.variant ? r.a.const_int(std::stoi(c.source)) : r.a.const_string(c.source);
      if (c.op == kReadlists)
        r.a.op(c.op, {A::in(source), A::in(array), A::in(count)}, c.variant);
      else
        r.a.op(c.op, {A::in(source), A::in(array)}, c.variant);
      r.then_else();
      vdesc av = text_value("before"), cv{};
      ASSERT_EQ(run(la.acct.folder(), "READ" + std::to_string(++n), r, {&outcome, &av, &cv}), 0) << c.what;
      EXPECT_EQ(text_of(outcome), c.outcome) << c.what;
      EXPECT_EQ(text_of(av), c.array) << c.what;
      if (c.count >= 0) {
        EXPECT_EQ(number_of(cv), c.count) << c.what;
      }
      for (vdesc *v : {&outcome, &av, &cv})
        rel_var(v);
    }
    EXPECT_EQ(Select[1].sl_state, SEL_EMPTY) << "reading the list used it up";

    // DELETELIST removes a list's file; a name that is a directory stays.
    std::filesystem::create_directories(la.list_file("KEEPDIR/inner"));
    Program d;
    d.a.op(kDelList, {A::in(d.a.const_string("L1"))});
    d.a.op(kDelList, {A::in(d.a.const_string("KEEPDIR"))});
    d.a.op(kDelList, {A::in(d.a.const_string("NOSUCH"))});
    ASSERT_EQ(run(la.acct.folder(), "DEL", d, {&outcome}), 0);
    EXPECT_FALSE(std::filesystem::exists(la.list_file("L1")));
    EXPECT_TRUE(std::filesystem::is_directory(la.list_file("KEEPDIR/inner")));
    rel_var(&outcome);
  });
}

TEST(SavedListStatements, AnotherAccountsListsAndAFolderThatCannotBeWritten) {
  TempDir other;
  {
    RecordFileWriter voc(other.str() + "/VOC", HashedFileSpec{});
    voc.add(kSaved, "F" + kAM + "THEIRS");
    voc.write();
    std::filesystem::create_directories(other.str() + "/THEIRS");
  }
  in_engine([&] {
    {
      ListAccount la;
      // "L1" and the account's path: the list of that account.
      Program w;
      writelist(w, "P" + kAM + "Q", "L1 " + other.str());
      vdesc outcome{};
      ASSERT_EQ(run(la.acct.folder(), "OTHER", w, {&outcome}), 0);
      EXPECT_EQ(TempDir::read(other.str() + "/THEIRS/L1"), "P\nQ\n");
      EXPECT_FALSE(std::filesystem::exists(la.list_file("L1")));
      rel_var(&outcome);
    }
    {
      // The pointer names a plain file: nothing can be created under it.
      ListAccount la("NOTDIR");
      write_text(la.acct.path("NOTDIR"), "x");
      Program w;
      writelist(w, "A", "L1");
      vdesc outcome{};
      printed([&] { EXPECT_EQ(run(la.acct.folder(), "NOWRITE", w, {&outcome}), 20131); });
      rel_var(&outcome);
      if (geteuid() != 0) {
        // A folder without write permission.
        ListAccount ro;
        ASSERT_EQ(chmod(ro.acct.path("SAVED").c_str(), 0555), 0);
        Program w2;
        writelist(w2, "A", "L1");
        printed([&] { EXPECT_EQ(run(ro.acct.folder(), "READONLY", w2, {&outcome}), 20131); });
        chmod(ro.acct.path("SAVED").c_str(), 0755);
        rel_var(&outcome);
      }
    }
  });
}

TEST(SavedListStatements, WithNlsOnANameTheMapCannotCarryIsRefused) {
  in_engine([] {
    ListAccount la;
    void *in = nullptr, *out = nullptr;
    uint32_t sum = 0;
    ASSERT_EQ(NLSfindmap(4, "UTF8", &in, &out, &sum), 0);
    NLSon = 1;
    NLSos_opmap = out;
    // "L" and a lone lead byte: no character of the map.
    const std::string bad = "L\xC3";
    Program p;
    writelist(p, "A", bad);
    writelist(p, "A", "GOOD");
    p.a.op(kGetlist, {A::in(p.a.const_string(bad)), A::in(p.a.const_int(0))});
    p.then_else();
    vdesc outcome{};
    ASSERT_EQ(run(la.acct.folder(), "NLS", p, {&outcome}), 0);
    EXPECT_EQ(text_of(outcome), "ELSE");
    std::vector<std::string> files;
    for (const auto &e : std::filesystem::directory_iterator(la.acct.path("SAVED")))
      files.push_back(e.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{"GOOD"}) << "only the name the map carries was written";
    // The command-level verbs refuse the name as well, with warning 47040.
    std::string shown = printed([&] { run_sentence("GET.LIST " + bad); });
    EXPECT_TRUE(shows(shown, 47040)) << shown;
    EXPECT_EQ(selected(), -1) << "GET.LIST failed";
    ASSERT_EQ(SELstring(&Select[0], str("Z")), 0);
    shown = printed([&] { run_sentence("SAVE.LIST " + bad); });
    EXPECT_TRUE(shows(shown, 47040)) << shown;
    files.clear();
    for (const auto &e : std::filesystem::directory_iterator(la.acct.path("SAVED")))
      files.push_back(e.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{"GOOD"});
    // A name the map carries reads back at the command level.
    printed([&] { run_sentence("GET.LIST GOOD"); });
    EXPECT_EQ(selected(), 1);
    NLSon = 0;
    NLSos_opmap = nullptr;
    rel_var(&outcome);
  });
}
