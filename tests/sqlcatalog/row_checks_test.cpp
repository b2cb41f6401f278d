// The row checks of an SQL table on a fixture schema: the child table T
// (two key parts; NOT NULL, ROWUNIQUE, an association key, a UNIQUE column
// with its index, a CHECK constraint and a foreign key to PARENTS) and
// PARENTS, which T references. Driven through DBcheck_refer and through
// the file layer's write and delete, with the statement layer's routines
// stood in by a recorder of the generated query.
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../../sqlcatalog/row_text.h"
#include "unique_index.h"
#include "velmora/filecreate.h"
#include "forked_process.h"
#include "object_assembler.h"
#include "sica_support.h"
#include "velmora/atvar.h"
#include "velmora/basic.h"
#include "velmora/dbwrite.h"
#include "velmora/kqconfig.h"
#include "velmora/mainseg.h"
#include "velmora/service.h"
#include "velmora/ppseg.h"
#include "velmora/query_block.h"
#include "velmora/row_integrity.h"
#include "velmora/sqlinfo.h"

extern "C" {
extern void (*hook_loaditype)(void);
extern void (*hook_unloadprog)(void);
extern void (*hook_cursor_alloc)(void), (*hook_stmt_execute)(void), (*hook_cursor_free)(void);
extern void (*hook_stmt_prepare)(void), (*hook_stmt_free)(void), (*hook_stmt_fetch)(void);
}

using namespace velmora::test;

namespace {

constexpr int kOwner = 5;
const std::string kFM = "\xFE", kVM = "\xFD", kNul = "\x80", kTM = "\xFB";

STR s(const std::string &t) {
  return STR{static_cast<int32_t>(t.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(t.data()))};
}
std::string text(STR v) {
  return v.data != nullptr ? std::string(reinterpret_cast<const char *>(v.data), static_cast<std::size_t>(v.length))
                           : std::string();
}

struct Opened {
  fdesc fd{};
  int status = 0;
  bool ok = false;
  explicit Opened(const std::string &path) {
    velmora::pp_set(PPS_EUID, kOwner);
    char *p = static_cast<char *>(KQmalloc(path.size() + 1));
    std::memcpy(p, path.c_str(), path.size() + 1);
    ok = DBopen(&fd, p, &status, 1) == 1;
    if (!ok) KQfree(p);
  }
  ~Opened() {
    if (ok) DBclose(&fd);
  }
};

// The CHECK programs: @ANS from a constant, as the dictionary compiler
// writes a compiled expression.
std::string check_program(const std::string &answer, bool null) {
  ObjectAssembler a;
  const auto value = null ? a.const_string(kNul, 12) : a.const_string(answer);
  a.op(OP_MOVE, {ObjectAssembler::in(value), ObjectAssembler::in(a.atvar(AT_ANS))});
  a.op(OP_RETURN);
  return a.build_itype();
}

// The evaluator hook: runs the loaded program with @ID and @RECORD set and
// hands back @ANS.
STR run_check(void *code, int idlen, const unsigned char *id, int reclen, const unsigned char *rec, int, int *mustfree) {
  for (auto [slot, v] : {std::pair{AT_ID, STR{idlen, const_cast<unsigned char *>(id)}},
                         std::pair{AT_RECORD, STR{reclen, const_cast<unsigned char *>(rec)}}}) {
    rel_var(&ATvar[slot]);
    str_store(v, &ATvar[slot], 0);
  }
  STR sentence{0, nullptr};
  velmora::execute(static_cast<progdesc *>(code), 0, &sentence, nullptr, 0);
  const vdesc &ans = ATvar[AT_ANS];
  std::string out;
  if (ans.type == VD_SQLNULL)
    out = kNul;
  else if (ans.type == VD_STRING)
    out.assign(reinterpret_cast<const char *>(ans.w1.data), static_cast<std::size_t>(ans.w0.len));
  auto *p = static_cast<unsigned char *>(KQmalloc(out.size() + 1));
  std::memcpy(p, out.data(), out.size());
  *mustfree = 1;
  return STR{static_cast<int32_t>(out.size()), p};
}

// ICHECK(@RECORD, @ID, -1, 0) on the default file into @ANS, as an
// expression program.
std::string icheck_program() {
  ObjectAssembler a;
  a.op(OP_ICHECK, {ObjectAssembler::in(a.atvar(AT_RECORD)), ObjectAssembler::in(a.atvar(AT_ID)),
                   ObjectAssembler::in(a.const_int(-1)), ObjectAssembler::in(a.const_int(0)),
                   ObjectAssembler::in(a.atvar(AT_ANS))});
  a.op(OP_RETURN);
  return a.build_itype();
}

// Runs ICHECK through the run machine with @STDFIL naming the table.
std::string basic_icheck(fdesc *fd, const std::string &key, const std::string &rec) {
  std::string code = icheck_program();
  int handed = 0;
  progdesc *p = loaditype(static_cast<int>(code.size()), reinterpret_cast<unsigned char *>(code.data()), &handed);
  if (p == nullptr) return "<no program>";
  vdesc &stdfil = ATvar[AT_STDFIL];
  const vdesc saved = stdfil;
  stdfil = vdesc{};
  stdfil.type = VD_FILE;
  stdfil.w0.obj = fd;
  int mustfree = 0;
  STR r = run_check(p, static_cast<int>(key.size()), reinterpret_cast<const unsigned char *>(key.data()),
                    static_cast<int>(rec.size()), reinterpret_cast<const unsigned char *>(rec.data()), 0, &mustfree);
  stdfil = saved;
  unloadprog(p);
  const std::string out = text(r);
  KQfree(r.data);
  return out;
}

// T: key parts K1 (NOT NULL, NOT EMPTY) and K2; fields 1 NAME (NOT NULL,
// multivalued), 2 NUMS (numeric ROWUNIQUE), 3 TEXTS (character ROWUNIQUE),
// 4 A1 and 5 A2 (the key of association PAIRS), 6 CODE (UNIQUE), 7 PARENT
// (REFERENCES PARENTS), 8 AMT (CHECK).
Sica child_table(const std::string &check) {
  Sica rec(DBcreate_sica(kOwner, "S1", "T"));
  const std::uint32_t M = SICA_COL_MULTI;
  std::vector<sicacol> cols = {
      column("K1", SICA_COL_KEY | SICA_COL_NOTNULL | SICA_COL_NOTEMPTY, 6, 10, "", "10L"),
      column("K2", SICA_COL_KEY, 6, 10, "", "10L"),
      column("NAME", M | SICA_COL_NOTNULL, 6, 10, "", "10L"),
      column("NUMS", M | SICA_COL_ROWUNIQUE, 4, 5, "", "5R"),
      column("TEXTS", M | SICA_COL_ROWUNIQUE, 6, 5, "", "5L"),
      column("A1", M, 4, 5, "", "5R", "PAIRS"),
      column("A2", M, 6, 5, "", "5L", "PAIRS"),
      column("CODE", SICA_COL_UNIQUE, 6, 5, "", "5L"),
      column("PARENT", 0, 4, 5, "", "5R"),
      column("AMT", 0, 4, 5, "", "5R"),
  };
  for (sicacol &c : cols)
    rec.apply(DBadd_sica_column(rec.get(), &c), c.name);
  sicacons ck{const_cast<char *>("CK_AMT"), const_cast<char *>("8"), const_cast<char *>("AMT > 0"),
              reinterpret_cast<unsigned char *>(const_cast<char *>(check.data())), static_cast<int32_t>(check.size())};
  rec.apply(DBadd_sica_constraint(rec.get(), &ck), "check");
  sicaassoc pairs{const_cast<char *>("PAIRS"), const_cast<char *>("4 5"), const_cast<char *>("22"), 0, 0};
  rec.apply(DBadd_sica_assoc(rec.get(), &pairs), "assoc");
  sicarefer fk{const_cast<char *>("FK_PARENT"), const_cast<char *>("PARENTS"), nullptr, const_cast<char *>("0 1"),
               const_cast<char *>("7"), nullptr, 0};
  rec.apply(DBadd_sica_refer(rec.get(), &fk), "foreign key");
  return rec;
}

Sica parent_table() {
  Sica rec(DBcreate_sica(kOwner, "S1", "PARENTS"));
  sicacol pid = column("PID", SICA_COL_KEY, 4, 10, "", "10R");
  rec.apply(DBadd_sica_column(rec.get(), &pid), "PID");
  sicacol pname = column("PNAME", 0, 6, 10, "", "10L");
  rec.apply(DBadd_sica_column(rec.get(), &pname), "PNAME");
  sicarefer in{const_cast<char *>("FK_PARENT"), const_cast<char *>("T"), nullptr, const_cast<char *>("7"),
               const_cast<char *>("0 1"), nullptr, SICA_REF_INCOMING};
  rec.apply(DBadd_sica_refer(rec.get(), &in), "incoming");
  return rec;
}

// A fixture schema in the engine's root: PARENTS holding rows 7 and
// "1 OR 1=1", T with its UNIQUE index on CODE holding "C9" for row X*Y.
struct Schema {
  std::string dir, check_code;
  Schema(const AttachedEngine &eng, const std::string &check, const std::string &sub = "")
      : dir(eng.home().root() + sub), check_code(check) {
    if (!sub.empty()) std::filesystem::create_directories(dir);
    make_table(dir + "/PARENTS", parent_table());
    make_table(dir + "/T", child_table(check));
  }
  std::string path(const char *name) const { return dir + "/" + name; }
};

bool open_file(fdesc *fd, const std::string &path) {
  return open_owned_path(fd, path);
}

// The unique index CODE over field 6.
idxdesc *attach_code_index(fdesc *t, const std::string &dir, bool create = true) {
  return attach_unique_index(t, dir + "/I_CODE", "CODE", 6, create);
}

std::string checked(fdesc *fd, const std::string &key, const std::string &rec, int selector = -1) {
  STR out{0, nullptr};
  DBcheck_refer(fd, s(key), s(rec), selector, &out);
  const std::string r = text(out);
  KQfree(out.data);
  DBrelease_ri_locks();
  return r;
}

std::string row(std::vector<std::string> fields) {
  std::string r;
  for (std::size_t i = 0; i < fields.size(); ++i)
    r += (i ? kFM : "") + fields[i];
  return r;
}

// A good row of T: fields 1 to 8.
std::vector<std::string> good() {
  const std::string v = kVM;
  return {"a", "1" + v + "2", "x" + v + "y", "1" + v + "2", "x" + v + "x", "C1", "7", "5"};
}

// The recorder of the statement layer: each prepared text, and whether a
// fetch finds a row.
struct Recorder {
  std::vector<std::string> texts;
  bool row_found = false;
  sqlstmt cursor{};
};
Recorder *g_recorder = nullptr;

sqlstmt *rec_alloc(int32_t, const unsigned char *, STR *, int32_t *) {
  g_recorder->cursor = sqlstmt{};
  return &g_recorder->cursor;
}
int rec_prepare(sqlstmt *c, STR t, STR verb, int32_t, int32_t *) {
  EXPECT_EQ(text(verb), "SELECT");
  EXPECT_TRUE(c->flags & SQLSTMT_INTERNAL);
  g_recorder->texts.push_back(text(t));
  return 0;
}
int rec_zero(sqlstmt *) {
  return 0;
}
int rec_fetch(sqlstmt *) {
  return g_recorder->row_found ? 0 : -1;
}

struct StatementLayer {
  Recorder r;
  explicit StatementLayer() {
    g_recorder = &r;
    hook_cursor_alloc = reinterpret_cast<void (*)()>(rec_alloc);
    hook_stmt_prepare = reinterpret_cast<void (*)()>(rec_prepare);
    hook_stmt_execute = reinterpret_cast<void (*)()>(rec_zero);
    hook_stmt_fetch = reinterpret_cast<void (*)()>(rec_fetch);
    hook_stmt_free = reinterpret_cast<void (*)()>(rec_zero);
    hook_cursor_free = reinterpret_cast<void (*)()>(rec_zero);
  }
  ~StatementLayer() {
    hook_cursor_alloc = hook_stmt_prepare = hook_stmt_execute = hook_stmt_fetch = hook_stmt_free =
        hook_cursor_free = nullptr;
    g_recorder = nullptr;
  }
};

void write_plain(fdesc *fd, const std::string &key, const std::string &rec) {
  int status = 0;
  ASSERT_EQ(DBwrite(fd, s(key), s(rec), 0, &status), 0) << key;
}

} // namespace

TEST(RowChecks, EachConstraintOfTheFixtureTable) {
  in_engine([](AttachedEngine &eng) {
    hook_loaditype = reinterpret_cast<void (*)()>(loaditype);
    hook_unloadprog = reinterpret_cast<void (*)()>(unloadprog);
    AKeval = run_check;
    for (bool null_check : {true, false}) {
      Schema schema(eng, check_program("0", null_check), null_check ? "/null" : "/zero");
      {
        Opened parents(schema.path("PARENTS"));
        ASSERT_TRUE(parents.ok);
        write_plain(&parents.fd, "7", "seven");
      }
      Opened t(schema.path("T"));
      ASSERT_TRUE(t.ok) << t.status;
      idxdesc *ix = attach_code_index(&t.fd, schema.dir);
      ASSERT_NE(ix, nullptr);
      int status = 0;
      ASSERT_EQ(DBwrite(&ix->ix_fd, s("C9"), s("X" + kTM + "Y"), 0, &status), 0);
      const std::string K = "X" + kTM + "Y";
      auto with = [](int f, const std::string &v) {
        std::vector<std::string> r = good();
        r[static_cast<std::size_t>(f - 1)] = v;
        return row(r);
      };
      if (null_check) {
        struct Case {
          const char *what;
          std::string key, rec, want;
        } cases[] = {
            {"a good row", K, row(good()), "0" + kFM + "0"},
            {"a key part with a value mark", "X" + kVM + "Z" + kTM + "Y", row(good()), "1" + kFM + "0"},
            {"K1 the SQL null", kNul + kTM + "Y", row(good()), "2" + kFM + "0"},
            {"K1 empty", kTM + "Y", row(good()), "3" + kFM + "0"},
            {"three key parts", K + kTM + "Z", row(good()), "9" + kFM + "0"},
            {"NOT NULL of a]null", K, with(1, "a" + kVM + kNul), "2" + kFM + "1"},
            {"NOT NULL passes x null y", K, with(1, "x" + kNul + "y"), "0" + kFM + "0"},
            {"numeric ROWUNIQUE of 1]01", K, with(2, "1" + kVM + "01"), "4" + kFM + "2"},
            {"character ROWUNIQUE of 1]01", K, with(3, "1" + kVM + "01"), "0" + kFM + "0"},
            {"ROWUNIQUE of two empty values", K, with(3, kVM), "4" + kFM + "3"},
            {"a single-valued column with a value mark", K, with(8, "5" + kVM + "6"), "1" + kFM + "8"},
            {"a single-valued column with a text mark", K, with(6, "C" + kTM + "8"), "0" + kFM + "0"},
            {"UNIQUE value of this row", K, with(6, "C9"), "0" + kFM + "0"},
            {"UNIQUE value of another row", "A" + kTM + "B", with(6, "C9"), "5" + kFM + "6"},
            {"UNIQUE value twice in the row", K, with(6, "D1" + kVM + "D1"), "5" + kFM + "6"},
            {"a parent that is missing", K, with(7, "8"), "10" + kFM + "7" + kFM + "FK_PARENT"},
            {"a null foreign key", K, with(7, kNul), "0" + kFM + "0"},
        };
        for (const Case &c : cases)
          EXPECT_EQ(checked(&t.fd, c.key, c.rec), c.want) << c.what;
        const std::string pairs = with(4, "1" + kVM + "2" + kVM + "1");
        std::vector<std::string> r = good();
        r[3] = "1" + kVM + "2" + kVM + "01";
        r[4] = "x" + kVM + "x" + kVM + "x";
        EXPECT_EQ(checked(&t.fd, K, row(r)), "7" + kFM + "-1" + kFM + "PAIRS") << "(1,x) twice, 01 as 1";
        EXPECT_EQ(checked(&t.fd, K, pairs), "0" + kFM + "0") << "(1,x) (2,x) (1,x) with A2 of the good row";
        EXPECT_EQ(checked(&t.fd, K, with(6, "C9"), 6), "0" + kFM + "0");
        // A selector narrows the check to one column.
        EXPECT_EQ(checked(&t.fd, K, with(1, kNul), 2), "0" + kFM + "0");
        EXPECT_EQ(checked(&t.fd, K, with(1, kNul), 1), "2" + kFM + "1");
        // The same through ICHECK in a program.
        EXPECT_EQ(basic_icheck(&t.fd, K, row(good())), "0" + kFM + "0");
        EXPECT_EQ(basic_icheck(&t.fd, K, with(1, "a" + kVM + kNul)), "2" + kFM + "1");
      } else {
        EXPECT_EQ(checked(&t.fd, K, row(good())), "8" + kFM + "8" + kFM + "CK_AMT") << "a CHECK giving 0";
      }
    }
    AKeval = nullptr;
    hook_loaditype = hook_unloadprog = nullptr;
  });
}

TEST(RowChecks, KeysOfTablesWhoseChecksAreOff) {
  in_engine([](AttachedEngine &eng) {
    const std::string plain = eng.home().root() + "/PLAIN";
    ASSERT_EQ(do_mkdb(plain.c_str(), 18, 7, 0, 4, 0, 50, 80, 0, 0, "1", 0, 0644, 3), 0);
    fdesc fd{};
    ASSERT_TRUE(open_file(&fd, plain));
    // A file without SQL information: a subvalue, value or field mark in
    // the record id is refused unless ALLOWMARKS; a text mark separates
    // key parts and passes.
    for (const std::string &mark : {std::string("\xFC"), kVM, kFM})
      EXPECT_EQ(checked(&fd, "A" + mark + "B", "r"), "12" + kFM + "0") << static_cast<int>(static_cast<unsigned char>(mark[0]));
    EXPECT_EQ(checked(&fd, "A" + kTM + "B", "r"), "0" + kFM + "0");
    // A mark is found wherever it stands in a longer id.
    for (size_t at : {0u, 7u, 8u, 15u, 16u})
      EXPECT_EQ(checked(&fd, std::string(at, 'A') + kVM + std::string(9, 'B'), "r"), "12" + kFM + "0") << at;
    EXPECT_EQ(checked(&fd, std::string(16, 'A') + kTM + std::string(9, '\x7F'), "r"), "0" + kFM + "0");
    // And in every place of the ids of up to three words, which are looked
    // at a word or a half at a time with the last one overlapping, or byte
    // by byte.
    for (size_t len = 1; len < 25; ++len)
      for (size_t at = 0; at < len; ++at) {
        std::string id(len, '\x7F');
        id[at] = kVM[0];
        EXPECT_EQ(checked(&fd, id, "r"), "12" + kFM + "0") << len << " " << at;
      }
    EXPECT_EQ(checked(&fd, "A" + kVM, "r", 1), "0" + kFM + "0") << "a data column's selector looks at no key";
    // Through the file layer: the write is refused as a failed row check
    // and nothing is stored.
    int status = 0;
    EXPECT_EQ(DBwrite(&fd, s("A" + kVM + "B"), s("r"), 0, &status), 1);
    EXPECT_EQ(status, DBS_REFERRED);
    STR back = DBread(&fd, s("A" + kVM + "B"), &status);
    EXPECT_EQ(status, 1) << "nothing was written";
    KQfree(back.data);
    const uint32_t flags = velmora::ms_config_word(DBshmseg, KQC_FLAGS);
    velmora::ms_set_config_word(DBshmseg, KQC_FLAGS, flags | KQC_FLAG_ALLOWMARKS);
    EXPECT_EQ(checked(&fd, "A" + kVM + "B", "r"), "0" + kFM + "0") << "ALLOWMARKS";
    EXPECT_EQ(DBwrite(&fd, s("A" + kVM + "B"), s("r"), 0, &status), 0);
    velmora::ms_set_config_word(DBshmseg, KQC_FLAGS, flags);
    DBclose(&fd);
    Schema schema(eng, check_program("1", false));
    Opened t(schema.path("T"));
    ASSERT_TRUE(t.ok);
    DBset_nocheck(&t.fd);
    EXPECT_EQ(checked(&t.fd, "A" + kVM + "B", ""), "0" + kFM + "0") << "a table's own information allows marks";
    EXPECT_EQ(checked(&t.fd, "A\xFF", ""), "12" + kFM + "0");
  });
}

TEST(RowChecks, TheFileLayerRefusesViolatingWritesAndReferencedDeletes) {
  in_engine([](AttachedEngine &eng) {
    Schema schema(eng, check_program("1", false));
    StatementLayer layer;
    Opened parents(schema.path("PARENTS"));
    ASSERT_TRUE(parents.ok);
    write_plain(&parents.fd, "7", "seven");
    write_plain(&parents.fd, "1 OR 1=1", "wide");
    Opened t(schema.path("T"));
    ASSERT_TRUE(t.ok);
    ASSERT_NE(attach_code_index(&t.fd, schema.dir), nullptr);
    const std::string K = "X" + kTM + "Y";
    int status = 0;
    // A child row naming a parent that does not exist is not written.
    std::vector<std::string> orphan = good();
    orphan[6] = "8";
    EXPECT_EQ(checked(&t.fd, K, row(orphan)), "10" + kFM + "7" + kFM + "FK_PARENT");
    EXPECT_NE(DBwrite(&t.fd, s(K), s(row(orphan)), 0, &status), 0);
    EXPECT_EQ(status, DBS_REFERRED);
    STR back = DBread(&t.fd, s(K), &status);
    EXPECT_EQ(status, 1) << "nothing was written";
    KQfree(back.data);
    write_plain(&t.fd, K, row(good()));

    // Deleting the referenced parent runs the query, which finds the child.
    layer.r.row_found = true;
    EXPECT_NE(DBdelete(&parents.fd, s("7"), 0), 0);
    ASSERT_EQ(layer.r.texts.size(), 1u);
    EXPECT_EQ(layer.r.texts[0], "SELECT * FROM \"S1\".\"T\" WHERE \"PARENT\" = 7;");
    STR kept = DBread(&parents.fd, s("7"), &status);
    EXPECT_EQ(status, 0) << "the parent is still there";
    KQfree(kept.data);

    // A parent value that is no number never enters the query.
    layer.r.texts.clear();
    layer.r.row_found = false;
    EXPECT_NE(DBdelete(&parents.fd, s("1 OR 1=1"), 0), 0);
    EXPECT_TRUE(layer.r.texts.empty());
    // With no referencing row the delete goes on.
    EXPECT_EQ(DBdelete(&parents.fd, s("7"), 0), 0);
    ASSERT_EQ(layer.r.texts.size(), 1u);
  });
}

// The checks read the table's constraints once per opening: a definition
// stored meanwhile (a foreign key dropped, then added again) is what the
// next opening's writes are checked by, its UNIQUE column as before.
TEST(RowChecks, AChangedTableDescriptionChecksTheNextOpeningsWrites) {
  in_engine([](AttachedEngine &eng) {
    const std::string check = check_program("1", false);
    Schema schema(eng, check);
    Opened parents(schema.path("PARENTS"));
    ASSERT_TRUE(parents.ok);
    write_plain(&parents.fd, "7", "seven");
    const struct {
      const char *what;
      bool with_fk;
    } rounds[] = {{"as made", true}, {"foreign key dropped", false}, {"foreign key added again", true}};
    int n = 0;
    for (const auto &r : rounds) {
      SCOPED_TRACE(r.what);
      Sica rec = child_table(check);
      if (!r.with_fk) rec.apply(DBdelete_sica_refer(rec.get(), "FK_PARENT"), "drop");
      store_sica_descriptor(schema.path("T"), rec.get(), true);
      Opened t(schema.path("T"));
      ASSERT_TRUE(t.ok);
      ASSERT_NE(attach_code_index(&t.fd, schema.dir, n == 0), nullptr);
      ++n;
      const std::string code = "C" + std::to_string(n);
      std::vector<std::string> orphan = good(), again = good();
      orphan[5] = again[5] = code;
      orphan[6] = "8";
      int status = 0;
      // The row naming a missing parent is written only without the key;
      // with it, the row is written naming parent 7.
      EXPECT_EQ(DBwrite(&t.fd, s("A" + kTM + code), s(row(orphan)), 0, &status) == 0, !r.with_fk);
      if (r.with_fk) write_plain(&t.fd, "A" + kTM + code, row(again));
      // Another row with the same code is refused by the UNIQUE column.
      EXPECT_NE(DBwrite(&t.fd, s("B" + kTM + code), s(row(again)), 0, &status), 0);
    }
  });
}

TEST(RowChecks, GeneratedQueriesQuoteNamesAndValuesByTheirColumns) {
  in_engine([](AttachedEngine &eng) {
    const std::string dir = eng.home().root();
    // R"Q references CODES(K) over its character column C (multivalued)
    // and its date column D.
    Sica codes(DBcreate_sica(kOwner, "S1", "CODES"));
    sicacol k = column("K", SICA_COL_KEY, 6, 10, "", "10L");
    codes.apply(DBadd_sica_column(codes.get(), &k));
    sicacol d = column("DAY", 0, 4, 10, "D4-", "10R");
    codes.apply(DBadd_sica_column(codes.get(), &d));
    sicarefer in{const_cast<char *>("FK"), const_cast<char *>("R\"Q"), nullptr, const_cast<char *>("1"),
                 const_cast<char *>("0 1"), nullptr, SICA_REF_INCOMING | 0x080u};
    codes.apply(DBadd_sica_refer(codes.get(), &in));
    sicarefer in2{const_cast<char *>("FK2"), const_cast<char *>("R\"Q"), nullptr, const_cast<char *>("2"),
                  const_cast<char *>("1"), nullptr, SICA_REF_INCOMING};
    codes.apply(DBadd_sica_refer(codes.get(), &in2));
    make_table(dir + "/CODES", codes);
    Sica r(DBcreate_sica(kOwner, "S1", "R\"Q"));
    sicacol rk = column("RK", SICA_COL_KEY, 6, 10, "", "10L");
    r.apply(DBadd_sica_column(r.get(), &rk));
    sicacol c = column("C", SICA_COL_MULTI, 6, 10, "", "10L");
    r.apply(DBadd_sica_column(r.get(), &c));
    sicacol dd = column("D", 0, 4, 10, "D4-", "10R");
    r.apply(DBadd_sica_column(r.get(), &dd));
    make_table(dir + "/R\"Q", r);
    Opened f(dir + "/CODES");
    ASSERT_TRUE(f.ok);
    sicarefer *mv = DBget_sica_refer(f.fd.fd_sqlinfo->si_sica, "FK", 0);
    sicarefer *day = DBget_sica_refer(f.fd.fd_sqlinfo->si_sica, "FK2", 0);
    std::string q;
    ASSERT_TRUE(velmora::sqlcatalog::referencing_query(&f.fd, s("A" + kVM + "it's" + kVM + "B"), s(""),
                                                       s("B"), s("x"), mv, &q));
    EXPECT_EQ(q, "SELECT * FROM \"S1\".\"R\"\"Q\" WHERE \"C\" IN ('A', 'it''s');") << "B is kept by the new key";
    ASSERT_TRUE(velmora::sqlcatalog::referencing_query(&f.fd, s("K"), s("0"), s(""), s(""), day, &q));
    EXPECT_EQ(q, "SELECT * FROM \"S1\".\"R\"\"Q\" WHERE \"D\" = '12-31-1967';");
    DBfree_sica_refer(mv);
    DBfree_sica_refer(day);
    // Values other tables reference as numbers: a list of one column is
    // always tested; the answer names the column (0 for a key part).
    sicarefer key_ref{nullptr, nullptr, nullptr, nullptr, const_cast<char *>("0 1"), nullptr,
                      SICA_REF_INCOMING | SICA_REF_NUMERIC};
    sicarefer day_ref{nullptr, nullptr, nullptr, nullptr, const_cast<char *>("1"), nullptr,
                      SICA_REF_INCOMING | SICA_REF_NUMERIC};
    const unsigned char sep = 0xFB;
    EXPECT_EQ(DBcheck_referenced_numbers(&f.fd, s("12A"), s(""), &key_ref, sep), 0);
    EXPECT_EQ(DBcheck_referenced_numbers(&f.fd, s("12" + kVM + "-3.5"), s(""), &key_ref, sep), -1);
    EXPECT_EQ(DBcheck_referenced_numbers(&f.fd, s("K"), s("7" + kVM + "x"), &day_ref, sep), 1);
    EXPECT_EQ(DBcheck_referenced_numbers(&f.fd, s("K"), s("7" + kVM), &day_ref, sep), -1);
  });
}

TEST(RowChecks, AUniqueValueStaysLockedUntilTheWriteEnds) {
  in_engine([](AttachedEngine &eng) {
    Schema schema(eng, check_program("1", false));
    {
      Opened parents(schema.path("PARENTS"));
      ASSERT_TRUE(parents.ok);
      write_plain(&parents.fd, "7", "seven");
    }
    Opened t(schema.path("T"));
    ASSERT_TRUE(t.ok);
    ASSERT_NE(attach_code_index(&t.fd, schema.dir), nullptr);
    std::vector<std::string> a = good(), b = good();
    a[5] = b[5] = "C5";
    const std::string KA = "A" + kTM + "1", KB = "B" + kTM + "1";
    // The check of this process's write takes the index entry of C5.
    ASSERT_EQ(DBcheck_refer(&t.fd, s(KA), s(row(a)), -1, nullptr), 0);
    Pipe ready;
    const pid_t other = start_child([&] {
      return as_process([&] {
        Opened mine(schema.path("T"));
        if (!mine.ok || attach_code_index(&mine.fd, schema.dir, false) == nullptr) return 2;
        ready.send(1);
        int status = 0;
        const int rc = DBwrite(&mine.fd, s(KB), s(row(b)), 0, &status);
        return rc != 0 && status == DBS_REFERRED ? 0 : 1;
      });
    });
    ASSERT_EQ(ready.recv(), 1);
    EXPECT_TRUE(asleep(other)) << "the competing insert waits for the entry";
    int status = 0;
    EXPECT_EQ(DBwrite(&t.fd, s(KA), s(row(a)), 0, &status), 0);
    EXPECT_EQ(wait_exit(other), 0) << "then fails: C5 belongs to the first row";
    STR back = DBread(&t.fd, s(KB), &status);
    EXPECT_EQ(status, 1);
    KQfree(back.data);
  });
}

// A constraint's column list read word by word: data columns, key parts
// written "0 p", a lone 0 as the whole key, and words read as atoi reads
// them; the walk stops where its visitor says.
TEST(RowChecks, ColumnListsReadAsTheirWords) {
  using velmora::sqlcatalog::row::column_list;
  using velmora::sqlcatalog::row::ListColumn;
  struct Case {
    const char *list;
    std::vector<std::pair<bool, int>> columns;
  } cases[] = {{"", {}},
               {"3", {{false, 3}}},
               {"0 1", {{true, 1}}},
               {"  2   0 3 ", {{false, 2}, {true, 3}}},
               {"0 1 4 0 2", {{true, 1}, {false, 4}, {true, 2}}},
               {"0", {{true, 0}}},
               {"x", {{true, 0}}},
               {"12ab -1 \t7", {{false, 12}, {false, -1}, {false, 7}}}};
  for (const Case &c : cases) {
    std::vector<std::pair<bool, int>> got;
    for (const ListColumn &col : column_list(c.list))
      got.emplace_back(col.key, col.number);
    EXPECT_EQ(got, c.columns) << c.list;
  }
  int seen = 0;
  EXPECT_FALSE(velmora::sqlcatalog::row::each_list_column("1 2 3", [&](ListColumn col) {
    ++seen;
    return col.number < 2;
  }));
  EXPECT_EQ(seen, 2);
  EXPECT_TRUE(velmora::sqlcatalog::row::in_scope(0, "0 1", true));
  EXPECT_FALSE(velmora::sqlcatalog::row::in_scope(1, "0 1", true));
  EXPECT_TRUE(velmora::sqlcatalog::row::in_scope(4, "0 1 4", true));
}

