// SELECTINDEX, INDICES and BSCAN from assembled programs, over a hashed
// file with a multivalued secondary index on its field 2 kept up to date by
// the file layer's writes.
#include "select_program_support.h"

#include "../storage/index_fixture.h"
#include "velmora/btree.h"

using namespace selecttest;
using velmora::test::indexes::attach_index;

namespace {

// The file IX with the index TAG, as a program's file argument.
struct IndexedFile {
  vdesc file{};
  // The index descriptor gives tests a way to write an index record directly, past the data file.
  idxdesc *tag = nullptr;
  explicit IndexedFile(const Account &acct) {
    const std::string path = acct.path("IX");
    EXPECT_EQ(do_mkdb(path.c_str(), 18, 3, 0, 1, 20, 50, 80, 800, 0, "1", 0, 0644, 3), 0);
    // The block comes from the engine's allocator because the descriptor takes it over and the
    // destructor leaves its release to rel_var.
    auto *fd = static_cast<fdesc *>(KQcalloc(1, sizeof(fdesc)));
    int status = 0;
    EXPECT_EQ(open_path(*fd, path, &status, 1), 1);
    // The index is attached before the first record is written, so the writes below fill it: a
    // gets R1 and R2, b gets R1 and R3, and c gets R2.
    tag = attach_index(fd, acct.path("I_TAG"), "TAG", "2", 'M', 'Y', 'N');
    EXPECT_NE(tag, nullptr);
    for (const auto &[id, rec] : std::vector<std::pair<std::string, std::string>>{
             {"R1", "one\xFE" "b\xFD" "a"}, {"R2", "two\xFE" "c\xFD" "a"}, {"R3", "three\xFE" "b"}})
      EXPECT_EQ(DBwrite(fd, str(id), str(rec), 0, &status), 0) << id;
    file.type = VD_FILE;
    file.w0.obj = fd;
    file.imark = 1;
  }
  // Releasing the descriptor gives up the file, so a pointer taken from fd() or tag is not to be
  // used after this.
  ~IndexedFile() { rel_var(&file); }
  fdesc *fd() { return static_cast<fdesc *>(file.w0.obj); }
};

} // namespace

TEST(IndexStatements, SelectIndexGivesValuesInKeyOrderOrTheIdsOfOneValue) {
  in_engine([] {
    Account acct;
    IndexedFile ix(acct);
    // An index record that holds one id twice in a row and once again.
    int status = 0;
    // This goes straight into the index file, so no data record holds the value dup, yet it counts
    // as a value of the index and comes last in the list of values.
    ASSERT_EQ(DBwrite(&ix.tag->ix_fd, str("dup"), str("1\xFE" "1\xFE" "2\xFE" "1"), 0, &status), 0);
    struct Case {
      const char *what;
      uint16_t op;
      std::vector<std::string> names; // index name (and value)
      std::string ids;
      int32_t status;
    };
    const Case cases[] = {
        {"all values of a multivalued index", kSelind, {"TAG"}, "a,b,c,dup", 0},
        {"an index the file does not have", kSelind, {"NOPE"}, "", 1},
        {"the ids under one value", kSelkey, {"TAG", "a"}, "R1,R2", 0},
        {"a value no record holds", kSelkey, {"TAG", "zz"}, "", 0},
        {"a value of an index the file does not have", kSelkey, {"NOPE", "a"}, "", 1},
        {"every id, repeats too", kSelkey, {"TAG", "dup"}, "1,1,2,1", 0},
        {"each id once in a run of equal ids", kSelkeyp, {"TAG", "dup"}, "1,2,1", 0},
    };
    int n = 0;
    for (const Case &c : cases) {
      // Each case runs twice, once into numbered list 7 and once into a select variable, and both
      // must give the same ids, STATUS and count.
      for (const bool to_variable : {false, true}) {
        Program p;
        const auto file = p.a.arg(), var = p.a.arg();
        // The operands are the index name, the value if there is one, the file, and last the
        // destination.
        std::vector<ObjectAssembler::Operand> ops;
        for (const std::string &s : c.names)
          ops.push_back(A::in(p.a.const_string(s)));
        ops.push_back(A::in(file));
        ops.push_back(A::in(to_variable ? var : p.a.const_int(7)));
        // Three operands mean a case with an index name alone; with a value there are four.
        if (ops.size() == 3)
          p.a.op(c.op, {ops[0], ops[1], ops[2]}, to_variable);
        else
          p.a.op(c.op, {ops[0], ops[1], ops[2], ops[3]}, to_variable);
        vdesc outcome{}, varv{};
        // An unlikely value, so that a 0 afterwards shows that the statement set STATUS itself.
        STATUS = 12345;
        ASSERT_EQ(run(acct.folder(), "IX" + std::to_string(++n), p, {&outcome, &ix.file, &varv}), 0) << c.what;
        sellist *list = &Select[7];
        if (to_variable) {
          ASSERT_EQ(varv.type, VD_SELECT) << c.what;
          list = static_cast<sellist *>(varv.w0.obj);
        }
        // This holds for the failing cases too: a missing index sets STATUS to 1 and still leaves
        // a list that can be read and gives no ids.
        EXPECT_NE(list->sl_state, SEL_EMPTY) << c.what << ": a readable list";
        EXPECT_EQ(STATUS, c.status) << c.what;
        const std::vector<std::string> ids = ids_of(list);
        EXPECT_EQ(joined(ids), c.ids) << c.what;
        // The count of selected items must match what the list gives out, so repeated ids count:
        // 1,1,2,1 is four and 1,2,1 is three.
        EXPECT_EQ(selected(), static_cast<double>(ids.size())) << c.what;
        rel_var(&outcome);
        rel_var(&varv);
      }
    }
  });
}

TEST(IndexStatements, IndicesAndBscan) {
  in_engine([] {
    Account acct;
    IndexedFile ix(acct);
    File plain(acct);
    vdesc plainv{};
    plainv.type = VD_FILE;
    plainv.w0.obj = plain.fd();
    // plainv is a second holder of the file next to plain, so the open count goes up by one to
    // match the rel_var at the end of the test.
    ++plain.fd()->fd_opencount;
    // INDICES: the names, one description, nothing for a file without
    // indexes.
    {
      Program p;
      const auto file = p.a.arg(), other = p.a.arg(), names = p.a.arg(), desc = p.a.arg(), none = p.a.arg();
      // An empty name asks for the list of index names; a name asks for the description of that
      // one index.
      p.a.op(kIndices, {A::in(file), A::in(p.a.const_string("")), A::in(names)});
      p.a.op(kIndices, {A::in(file), A::in(p.a.const_string("TAG")), A::in(desc)});
      p.a.op(kIndices, {A::in(other), A::in(p.a.const_string("")), A::in(none)});
      // The last value starts as "before" to show that a file without indexes empties the variable
      // and does not leave it alone.
      vdesc outcome{}, nv{}, dv{}, xv = text_value("before");
      ASSERT_EQ(run(acct.folder(), "INDICES", p, {&outcome, &ix.file, &plainv, &nv, &dv, &xv}), 0);
      EXPECT_EQ(text_of(nv), "TAG");
      EXPECT_EQ(text_of(dv).substr(0, 2), "D\xFD");
      EXPECT_EQ(text_of(xv), "");
      for (vdesc *v : {&outcome, &nv, &dv, &xv})
        rel_var(v);
    }
    // BSCAN: its results in STATUS() and THEN/ELSE, the key and record.
    struct Case {
      // Every row but the last uses the indexed file. With values a, b and c, the start bb falls
      // between b and c, so the scan gives c and reports that the key was not found; descending
      // from the end also begins at c.
      const char *what;
      uint16_t op;
      bool plain_file;
      std::string start, sequence;
      int32_t flags;
      std::string outcome, key, record;
      int32_t status;
    };
    const Case cases[] = {
        {"the first value from its start", kBscan4, false, "", "", BSCAN_INDEX | BSCAN_RECORD | BSCAN_RESTART,
         "THEN", "a", "R1\xFER2", BSCAN_KEY},
        {"a start key that is not there", kBscan2, false, "bb", "", BSCAN_INDEX | BSCAN_RESTART, "THEN", "c", "",
         BSCAN_NOT_FOUND},
        {"descending from the end", kBscan2, false, "", "D", BSCAN_INDEX | BSCAN_RESTART, "THEN", "c", "",
         BSCAN_KEY},
        {"the sequence X", kBscan2, false, "", "X", BSCAN_INDEX, "ELSE", "", "", BSCAN_BAD_DIRECTION},
        {"no index of that name", kBscan2, false, "", "", BSCAN_INDEX, "ELSE", "", "", BSCAN_NO_INDEX},
        {"a hashed file without flag 4", kBscan2, true, "", "", 0, "ELSE", "", "", BSCAN_NOT_BTREE},
    };
    int n = 0;
    for (const Case &c : cases) {
      Program p;
      const auto file = p.a.arg(), key = p.a.arg(), record = p.a.arg();
      // The index name hangs on the text of the description, so rewording that row would make it
      // scan TAG and fail.
      const std::string name = std::string(c.what) == "no index of that name" ? "NOPE" : "TAG";
      // This opcode has one operand more, the record, which for an index holds the ids under the
      // value: R1 and R2 for a.
      if (c.op == kBscan4)
        p.a.op(c.op, {A::in(file), A::in(p.a.const_string(name)), A::in(p.a.const_string(c.start)),
                      A::in(p.a.const_string(c.sequence)), A::in(p.a.const_int(c.flags)), A::in(key),
                      A::in(record)});
      else
        p.a.op(c.op, {A::in(file), A::in(p.a.const_string(name)), A::in(p.a.const_string(c.start)),
                      A::in(p.a.const_string(c.sequence)), A::in(p.a.const_int(c.flags)), A::in(key)});
      p.then_else();
      // The key starts with a text so that the ELSE rows prove that a failed scan empties it.
      vdesc outcome{}, kv = text_value("before"), rv{};
      ASSERT_EQ(run(acct.folder(), "BSCAN" + std::to_string(++n), p,
                    {&outcome, c.plain_file ? &plainv : &ix.file, &kv, &rv}),
                0)
          << c.what;
      EXPECT_EQ(text_of(outcome), c.outcome) << c.what;
      EXPECT_EQ(STATUS, c.status) << c.what;
      EXPECT_EQ(text_of(kv), c.key) << c.what;
      if (c.op == kBscan4) {
        EXPECT_EQ(text_of(rv), c.record) << c.what;
      }
      for (vdesc *v : {&outcome, &kv, &rv})
        rel_var(v);
    }
    // bscan1 with a start key scans the default file @STDFIL.
    {
      Program p;
      const auto file = p.a.arg(), key = p.a.arg();
      // @STDFIL is set inside the program itself, because the scan that follows has no file
      // operand and takes its file from there.
      p.a.op(OP_MOVE, {A::in(file), A::in(p.a.atvar(AT_STDFIL))});
      p.a.op(kBscan1, {A::in(p.a.const_string("b")), A::in(p.a.const_string("TAG")), A::in(p.a.const_string("")),
                       A::in(p.a.const_int(BSCAN_INDEX | BSCAN_RESTART)), A::in(key)});
      p.then_else();
      vdesc outcome{}, kv{};
      ASSERT_EQ(run(acct.folder(), "BSCANSTD", p, {&outcome, &ix.file, &kv}), 0);
      EXPECT_EQ(text_of(outcome), "THEN");
      EXPECT_EQ(text_of(kv), "b");
      // The variable is global and still refers to the file after the program has ended, so it is
      // released here before ix goes away.
      rel_var(&ATvar[AT_STDFIL]);
      rel_var(&outcome);
      rel_var(&kv);
    }
    rel_var(&plainv);
  });
}
