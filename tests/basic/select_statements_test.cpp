// SELECT, READNEXT, CLEARSELECT, SELECTINFO and the variable forms from
// assembled programs: a file selected one group at a time and read to its
// end, sorted and whole selections, lists of a dynamic array, the take-over
// of an active list 0, and select-list variables copied and read apart.
#include "select_program_support.h"

#include <algorithm>
#include <map>
#include <set>

using namespace selecttest;

namespace {

const std::string kTen = "TEN";
constexpr int kTenIds = 40;

// The account with a hashed file TEN of ten groups holding the ids 1 to 40.
struct TenGroups {
  Account acct{{{kTen, "F" + kAM + kTen + kAM + "D_F"}}};
  TenGroups() {
    const std::string path = acct.path(kTen);
    EXPECT_EQ(do_mkdb(path.c_str(), 18, 10, 0, 1, 20, 50, 80, 800, 0, "1", 0, 0644, 3), 0);
    fdesc fd{};
    int status = 0;
    EXPECT_EQ(open_path(fd, path, &status, 1), 1);
    for (int i = 1; i <= kTenIds; ++i)
      EXPECT_EQ(DBwrite(&fd, str(std::to_string(i)), str("r"), 0, &status), 0);
    DBclose(&fd);
  }
};

std::set<std::string> all_ten_ids() {
  std::set<std::string> ids;
  for (int i = 1; i <= kTenIds; ++i)
    ids.insert(std::to_string(i));
  return ids;
}

} // namespace

TEST(SelectStatements, AFileSelectedGroupByGroupGivesEveryIdOnceAndStaysOpen) {
  in_engine([] {
    TenGroups t;
    File out(t.acct);
    // FIRST: OPEN TEN TO T; SELECT T TO 1; READNEXT ID FROM 1.
    Program first;
    const auto id = first.a.arg();
    first.open(kTen);
    first.a.op(kSelect, {A::in(first.file), A::in(first.a.const_int(1))});
    first.a.op(kRnext, {A::in(first.a.const_int(1)), A::in(id)});
    first.then_else();
    vdesc outcome{}, idv{};
    ASSERT_EQ(run(t.acct.folder(), "FIRST", first, {&outcome, &idv}), 0);
    EXPECT_EQ(text_of(outcome), "THEN");
    const std::string first_id = text_of(idv);
    // The list holds only the first group, and the file: the program's own
    // variable has gone, the list still has it open.
    sellist &l1 = Select[1];
    ASSERT_NE(l1.sl_scanfile, nullptr);
    EXPECT_EQ(l1.sl_scanfile->fd_isopen, 1);
    EXPECT_EQ(l1.sl_scanfile->fd_opencount, 1);
    EXPECT_GT(l1.sl_count, 0);
    EXPECT_LT(l1.sl_count, kTenIds) << "one group, not the file";

    // REST: READNEXT the rest of list 1, each id written on F.
    Program rest;
    const auto count = rest.a.arg(), outf = rest.a.temp();
    rest.a.op(OP_OPEN, {A::in(rest.a.const_string("")), A::in(rest.a.const_string("F")), A::in(outf)});
    read_all_into(rest, rest.a.const_int(1), outf, count);
    vdesc countv{};
    ASSERT_EQ(run(t.acct.folder(), "REST", rest, {&outcome, &countv}), 0);
    EXPECT_EQ(number_of(countv), kTenIds) << "39 more ids, then ELSE";
    std::set<std::string> seen{first_id};
    std::set<std::string> order;
    for (int i = 1; i <= kTenIds; ++i) {
      const std::string k = std::to_string(i);
      if (k == first_id) continue;
      const std::string got = out.get(k);
      EXPECT_NE(got, "<missing>") << "id " << k;
      seen.insert(k);
      order.insert(got);
    }
    EXPECT_EQ(seen, all_ten_ids());
    EXPECT_EQ(order.size(), static_cast<size_t>(kTenIds - 1)) << "each id read once";
    EXPECT_EQ(Select[1].sl_state, SEL_EMPTY);
    EXPECT_EQ(Select[1].sl_scanfile, nullptr);

    // WHOLE: a file variable that outlives its list stays open: the list
    // read to its end gives its hold back, a READ through the variable
    // still works.
    Program whole;
    const auto file = whole.a.arg(), n = whole.a.arg(), out2 = whole.a.temp();
    whole.a.op(OP_OPEN, {A::in(whole.a.const_string("")), A::in(whole.a.const_string(kTen)), A::in(file)});
    whole.a.op(OP_OPEN, {A::in(whole.a.const_string("")), A::in(whole.a.const_string("F")), A::in(out2)});
    whole.a.op(kSelect, {A::in(file), A::in(whole.a.const_int(2))});
    read_all_into(whole, whole.a.const_int(2), out2, n);
    whole.a.op(OP_READ, {A::in(file), A::in(whole.a.const_string("7")), A::in(whole.a.temp())});
    whole.then_else();
    vdesc fv{}, nv{};
    ASSERT_EQ(run(t.acct.folder(), "WHOLE", whole, {&outcome, &fv, &nv}), 0);
    EXPECT_EQ(text_of(outcome), "THEN");
    EXPECT_EQ(number_of(nv), kTenIds + 1);
    ASSERT_EQ(fv.type, VD_FILE);
    EXPECT_EQ(static_cast<fdesc *>(fv.w0.obj)->fd_isopen, 1);
    EXPECT_EQ(static_cast<fdesc *>(fv.w0.obj)->fd_opencount, 1);
    for (vdesc *v : {&outcome, &idv, &countv, &fv, &nv})
      rel_var(v);
  });
}

TEST(SelectStatements, SortedWholeAndEmptySelections) {
  in_engine([] {
    Account acct;
    File f(acct);
    for (const char *id : {"pear", "apple", "fig", "banana", "cherry", "date", "kiwi"})
      f.put(id, "x");
    struct Case {
      const char *what;
      uint16_t op;
      bool variant;
      std::string expect; // the ids in list order, or "*" any order
    };
    const Case cases[] = {
        {"SSELECT sorts", kSselect, false, "apple,banana,cherry,date,fig,kiwi,pear"},
        {"SELECT (variant) takes the whole file", kSelect, true, "*"},
        {"SSELECT (variant) takes one group", kSselect, true, "*"},
    };
    int n = 0;
    for (const Case &c : cases) {
      Program p;
      p.open();
      p.a.op(c.op, {A::in(p.file), A::in(p.a.const_int(4))}, c.variant);
      vdesc outcome{};
      ASSERT_EQ(run(acct.folder(), "S" + std::to_string(++n), p, {&outcome}), 0) << c.what;
      const std::vector<std::string> ids = ids_of(&Select[4]);
      if (std::string(c.expect) == "*") {
        std::vector<std::string> sorted = ids;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(joined(sorted), "apple,banana,cherry,date,fig,kiwi,pear") << c.what;
      } else {
        EXPECT_EQ(joined(ids), c.expect) << c.what;
        EXPECT_EQ(selected(), 7) << c.what;
      }
      rel_var(&outcome);
    }
    // An empty file: a readable empty list and @SELECTED 0; READNEXT takes
    // ELSE at once.
    Program e;
    e.open("DIR");
    e.a.op(kSelect, {A::in(e.file), A::in(e.a.const_int(0))}, true);
    e.a.op(kSelectinfo, {A::in(e.a.const_int(0)), A::in(e.a.const_int(3)), A::in(e.a.arg())});
    e.a.op(kRnext, {A::in(e.a.const_int(0)), A::in(e.a.temp())});
    e.then_else();
    vdesc outcome{}, info{};
    ASSERT_EQ(run(acct.folder(), "EMPTY", e, {&outcome, &info}), 0);
    EXPECT_EQ(text_of(outcome), "ELSE");
    EXPECT_EQ(selected(), 0);
    EXPECT_EQ(number_of(info), 0);
    rel_var(&outcome);
    rel_var(&info);
  });
}

TEST(SelectStatements, ListsOfADynamicArrayAndTheirStatements) {
  in_engine([] {
    Account acct;
    const std::string abc = "A" + kAM + "B" + kAM + "C";
    // SELECT "A" FM "B" FM "C" TO 2, then four READNEXTs.
    {
      Program p;
      p.a.op(kSelect, {A::in(p.a.const_string(abc)), A::in(p.a.const_int(2))});
      std::vector<A::Slot> got;
      for (int i = 0; i < 4; ++i) {
        got.push_back(p.a.arg());
        p.a.op(kRnext, {A::in(p.a.const_int(2)), A::in(got.back())});
      }
      p.then_else();
      vdesc outcome{}, v[4]{};
      for (auto &x : v)
        x = text_value("before");
      ASSERT_EQ(run(acct.folder(), "ABC", p, {&outcome, &v[0], &v[1], &v[2], &v[3]}), 0);
      EXPECT_EQ(text_of(v[0]) + text_of(v[1]) + text_of(v[2]), "ABC");
      EXPECT_EQ(text_of(outcome), "ELSE");
      EXPECT_EQ(text_of(v[3]), "") << "the fourth takes ELSE with an empty id";
      EXPECT_EQ(selected(), 3);
      rel_var(&outcome);
      for (auto &x : v)
        rel_var(&x);
    }
    // READNEXT with positions: the value and subvalue numbers; the variant
    // word gives them with the id; an unassigned variable names no list.
    {
      ASSERT_EQ(SELstring(&Select[5], str("X\xFD" "3\xFC-1\xFD" "2" + kAM + "Y")), 0);
      Program p;
      const auto id1 = p.a.arg(), val = p.a.arg(), sub = p.a.arg(), id2 = p.a.arg(), none = p.a.arg();
      p.a.op(kRnexts, {A::in(p.a.const_int(5)), A::in(id1), A::in(val), A::in(sub)});
      p.a.op(kRnext, {A::in(p.a.const_int(5)), A::in(id2)}, true);
      p.a.op(kRnext, {A::in(p.a.temp()), A::in(none)});
      p.then_else();
      vdesc outcome{}, a{}, b{}, c{}, d{}, e = text_value("before");
      const std::string out = printed([&] { ASSERT_EQ(run(acct.folder(), "POS", p, {&outcome, &a, &b, &c, &d, &e}), 0); });
      EXPECT_EQ(out, "") << "no warning for the unassigned list";
      EXPECT_EQ(text_of(a), "X");
      EXPECT_EQ(number_of(b), 3);
      EXPECT_EQ(number_of(c), 2);
      EXPECT_EQ(text_of(d), "Y") << "a plain id keeps no positions";
      EXPECT_EQ(text_of(outcome), "ELSE");
      EXPECT_EQ(text_of(e), "");
      for (vdesc *v : {&outcome, &a, &b, &c, &d, &e})
        rel_var(v);
      SELclose(&Select[5]);
    }
    // CLEARSELECT 11 is fatal 40002; CLEARSELECT -1 closes every list.
    {
      Program p;
      p.a.op(kClearselect, {A::in(p.a.const_int(11))});
      vdesc outcome{};
      printed([&] { EXPECT_EQ(run(acct.folder(), "CLR11", p, {&outcome}), 40002); });
      for (int n : {0, 7, 10})
        ASSERT_EQ(SELstring(&Select[n], str("Z")), 0);
      Program all;
      all.a.op(kClearselect, {A::in(all.a.const_int(-1))});
      EXPECT_EQ(run(acct.folder(), "CLRALL", all, {&outcome}), 0);
      for (const sellist &l : Select)
        EXPECT_EQ(l.sl_state, SEL_EMPTY);
    }
  });
}

TEST(SelectStatements, SelectInfoAnswersTheTableOfKeys) {
  in_engine([] {
    Account acct;
    ASSERT_EQ(SELstring(&Select[3], str("P" + kAM + "Q")), 0);
    ASSERT_EQ(SELstring(&Select[4], str("")), 0);
    struct Case {
      int32_t list, key, answer;
      std::vector<int> warnings;
    };
    const Case cases[] = {
        {2, 1, 0, {}},   {3, 1, 1, {}},      {3, 3, 2, {}},
        {4, 1, 0, {}},   {4, 3, 0, {}},      {3, 2, 0, {40059}},
        {11, 1, 0, {40002, 40059}},
    };
    int n = 0;
    for (const Case &c : cases) {
      Program p;
      p.a.op(kSelectinfo, {A::in(p.a.const_int(c.list)), A::in(p.a.const_int(c.key)), A::in(p.a.arg())});
      vdesc outcome{}, answer{};
      const std::string out =
          printed([&] { ASSERT_EQ(run(acct.folder(), "INFO" + std::to_string(++n), p, {&outcome, &answer}), 0); });
      EXPECT_EQ(number_of(answer), c.answer) << c.list << "," << c.key;
      EXPECT_EQ(out.find("Message[") == std::string::npos, c.warnings.empty()) << out;
      for (int w : c.warnings)
        EXPECT_TRUE(shows(out, w)) << w << " in " << out;
      rel_var(&outcome);
      rel_var(&answer);
    }
    SELclose(&Select[3]);
    SELclose(&Select[4]);
  });
}

TEST(SelectStatements, TakeOverOfListZeroAndSelectListVariables) {
  in_engine([] {
    Account acct;
    File f(acct);
    for (const char *id : {"K1", "K2", "K3"})
      f.put(id, "x");
    // iselect to list 3 while list 0 is readable moves list 0 there.
    ASSERT_EQ(SELstring(&Select[0], str("L0A" + kAM + "L0B")), 0);
    Program take;
    take.a.op(kIselect, {A::in(take.a.const_string("IGNORED")), A::in(take.a.const_int(3))});
    vdesc outcome{};
    ASSERT_EQ(run(acct.folder(), "TAKE", take, {&outcome}), 0);
    EXPECT_EQ(Select[0].sl_state, SEL_EMPTY);
    EXPECT_EQ(joined(ids_of(&Select[3])), "L0A,L0B");
    // ... and to list 0 leaves list 0 as it is.
    ASSERT_EQ(SELstring(&Select[0], str("ONLY")), 0);
    Program keep;
    keep.a.op(kIselect, {A::in(keep.a.const_string("IGNORED")), A::in(keep.a.const_int(0))});
    ASSERT_EQ(run(acct.folder(), "KEEP", keep, {&outcome}), 0);
    EXPECT_EQ(joined(ids_of(&Select[0])), "ONLY");
    // Without an active list 0 it selects.
    ASSERT_EQ(run(acct.folder(), "TAKE", take, {&outcome}), 0);
    EXPECT_EQ(joined(ids_of(&Select[3])), "IGNORED");

    // SELECT F TO V (one group at a time); W = V copies the list; both are
    // read to their ends apart; SELECTE gives list 0 to a variable.
    ASSERT_EQ(SELstring(&Select[0], str("E1" + kAM + "E2")), 0);
    Program vars;
    const auto v = vars.a.arg(), w = vars.a.arg(), e = vars.a.arg(), first = vars.a.arg();
    vars.open();
    vars.a.op(kVselect, {A::in(vars.file), A::in(v)});
    vars.a.op(kRnext, {A::in(v), A::in(first)});
    vars.a.op(OP_MOVE, {A::in(v), A::in(w)});
    vars.a.op(kSelecte, {A::in(e)});
    vdesc vv{}, wv{}, ev{}, fv{};
    ASSERT_EQ(run(acct.folder(), "VARS", vars, {&outcome, &vv, &wv, &ev, &fv}), 0);
    ASSERT_EQ(vv.type, VD_SELECT);
    ASSERT_EQ(wv.type, VD_SELECT);
    ASSERT_NE(vv.w0.obj, wv.w0.obj);
    std::vector<std::string> rest_v = ids_of(static_cast<sellist *>(vv.w0.obj));
    std::vector<std::string> rest_w = ids_of(static_cast<sellist *>(wv.w0.obj));
    EXPECT_EQ(rest_v, rest_w) << "the copy reads on from where the original stood";
    rest_v.push_back(text_of(fv));
    std::sort(rest_v.begin(), rest_v.end());
    EXPECT_EQ(joined(rest_v), "K1,K2,K3");
    EXPECT_EQ(joined(ids_of(static_cast<sellist *>(ev.w0.obj))), "E1,E2");
    EXPECT_EQ(Select[0].sl_state, SEL_EMPTY);
    for (vdesc *x : {&outcome, &vv, &wv, &ev, &fv})
      rel_var(x);
  });
}

TEST(SelectStatements, ACopiedListThatSpilledIsReadApart) {
  in_engine([] {
    Account acct;
    // A buffer of 64 bytes: the list spills to its file.
    const int32_t saved = SELBUF_MAX;
    SELBUF_MAX = 64;
    std::string text;
    for (int i = 0; i < 40; ++i)
      text += (i ? kAM : "") + "ID" + std::to_string(i);
    Program p;
    const auto v = p.a.arg(), w = p.a.arg(), first = p.a.arg();
    p.a.op(kVselect, {A::in(p.a.const_string(text)), A::in(v)});
    p.a.op(kRnext, {A::in(v), A::in(first)});
    p.a.op(OP_MOVE, {A::in(v), A::in(w)});
    vdesc outcome{}, vv{}, wv{}, fv{};
    ASSERT_EQ(run(acct.folder(), "SPILL", p, {&outcome, &vv, &wv, &fv}), 0);
    ASSERT_EQ(vv.type, VD_SELECT);
    ASSERT_NE(static_cast<sellist *>(vv.w0.obj)->sl_mf, nullptr) << "the list spilled";
    EXPECT_EQ(text_of(fv), "ID0");
    const std::vector<std::string> a = ids_of(static_cast<sellist *>(vv.w0.obj));
    const std::vector<std::string> b = ids_of(static_cast<sellist *>(wv.w0.obj));
    EXPECT_EQ(a.size(), 39u);
    EXPECT_EQ(a, b);
    for (vdesc *x : {&outcome, &vv, &wv, &fv})
      rel_var(x);
    SELBUF_MAX = saved;
  });
}
