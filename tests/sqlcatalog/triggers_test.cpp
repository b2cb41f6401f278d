// SQL triggers and referential actions around the file layer's write and
// delete: trigger programs assembled here and catalogued with kqcatalog,
// fired from DBwrite and DBdelete of a table whose SICA names them, with
// their 14 arguments seen through a named COMMON block; a trigger that
// fails takes the whole write back; a COMMIT of the writer's transaction
// inside a trigger is refused; the query engine reads the call's @NEW and
// @OLD rows, and an SQL statement run inside the call names them; unloading a program that a table's trigger state holds takes
// it from the state. The referential actions' generated
// statements are compared with golden texts, with quotes in names and
// values and a value that would widen the statement.
#include <fcntl.h>
#include <sys/wait.h>

#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "catalog_fixture.h"
#include "catalog_tool.h"
#include "object_assembler.h"
#include "parsed_statement.h"
#include "query_tokens.h"
#include "sica_support.h"
#include "unique_index.h"
#include "velmora/atvar.h"
#include "velmora/basic.h"
#include "velmora/conv.h"
#include "velmora/dbwrite.h"
#include "velmora/errlayer.h"
#include "velmora/kqlock.h"
#include "velmora/kqusers.h"
#include "velmora/ppseg.h"
#include "velmora/query_block.h"
#include "velmora/query_rows.h"
#include "velmora/row_integrity.h"
#include "velmora/sql_triggers.h"
#include "velmora/session.h"
#include "velmora/local_statements.h"
#include "velmora/sqlclient.h"
#include "velmora/sqlinfo.h"
#include "velmora/strtext.h"
#include "velmora/tx.h"

extern "C" {
extern void (*hook_cursor_alloc)(void), (*hook_stmt_execute)(void), (*hook_cursor_free)(void);
extern void (*hook_stmt_prepare)(void), (*hook_stmt_free)(void), (*hook_stmt_fetch)(void);
extern void (*hook_alloc_stmt)(void), (*hook_free_stmt)(void), (*hook_report_diags)(void);
extern void (*hook_collect_diags)(void), (*hook_move_diags)(void);
}

using namespace velmora::test;
using A = ObjectAssembler;

namespace {

constexpr int kOwner = 5;
const std::string kVM = "\xFD";

STR s(const std::string &t) {
  return STR{static_cast<int32_t>(t.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(t.data()))};
}
std::string text(STR v) {
  return v.data != nullptr && v.length > 0
             ? std::string(reinterpret_cast<const char *>(v.data), static_cast<std::size_t>(v.length))
             : std::string();
}

// What a trigger program does besides recording its arguments.
enum class Body { Record, SetRecord, Warn, BeginOnly, Commit, Count, Diagnose };

// A trigger program: 14 arguments copied into the named COMMON block
// `block`, then the body's own step.
std::vector<unsigned char> trigger_program(const std::string &block, Body body) {
  A a;
  a.magic = 0xACE1;
  std::vector<A::Slot> args;
  for (int i = 0; i < TRIG_ARGS; ++i)
    args.push_back(a.arg());
  const uint32_t b = a.named_common(block, TRIG_ARGS);
  for (int i = 0; i < TRIG_ARGS; ++i)
    a.op(OP_MOVE, {A::in(args[static_cast<std::size_t>(i)]), A::in(a.named(b, static_cast<uint32_t>(i)))});
  switch (body) {
  case Body::Record:
    break;
  case Body::Count: { // one X more in block + "N" (which starts as 0) for each call
    const uint32_t n = a.named_common(block + "N", 1);
    a.op(OP_CONCAT, {A::in(a.named(n, 0)), A::in(a.const_string("X")), A::in(a.named(n, 0))});
    break;
  }
  case Body::SetRecord:
    a.op(OP_MOVE, {A::in(a.const_string("CHANGED BY " + block)), A::in(args[6])});
    break;
  case Body::Warn: { // FOR I = COUNT with COUNT unassigned: the run machine's warning
    auto i = a.local(), count = a.local();
    const uint32_t end = a.label();
    a.op(OP_FORINIT, {A::in(count)});
    a.op(OP_FORNEXT, {A::in(i), A::in(a.const_int(0)), A::in(a.const_int(1)), A::target(end)});
    a.place(end);
    break;
  }
  case Body::BeginOnly:
    a.op(OP_STARTTRAN);
    break;
  case Body::Diagnose: // a diagnostic on the current statement handle, no message
    a.op(OP_SETDIAGNOSTICS, {A::in(a.const_string("refused by " + block)), A::word(0), A::word(0), A::in(a.temp())});
    break;
  case Body::Commit: {
    a.op(OP_COMMIT);
    const uint32_t end = a.label();
    a.op(OP_JUMPF, {A::target(end)});
    a.place(end);
    break;
  }
  }
  a.op(OP_RETURN);
  return a.build();
}

// The values the last call of a trigger left in its COMMON block.
std::vector<std::string> recorded(const std::string &block) {
  std::vector<std::string> out;
  for (common_block *c = Commonhead; c != nullptr; c = c->next) {
    if (!c->named || c->name != block) continue;
    for (uint32_t i = 0; i < c->count; ++i) {
      STR v = str_load(&c->vars[i]);
      out.push_back(text(v));
      if (sl_tem) KQfree(v.data);
    }
  }
  return out;
}

void clear_records() {
  while (Proghead != nullptr) {
    Proghead->use_count = 0;
    unloadprog(Proghead);
  }
  clearcommon_verb();
}

std::vector<int> *g_messages = nullptr;
std::vector<std::string> *g_violations = nullptr;
// Called at each message before it is recorded, when set.
void (*g_on_message)() = nullptr;
// Records each message number, and the texts of a violation's message.
int record_message(int, int msgno, va_list *ap) {
  if (g_on_message != nullptr) g_on_message();
  if (g_messages != nullptr) g_messages->push_back(msgno);
  // The kind (with the constraint's name or text when it has one), then the
  // column, but for a violation of the whole row.
  const int texts = msgno == KQMSG_RI_VIOLATION_ROW ? 1
                    : msgno == KQMSG_RI_VIOLATION || msgno == KQMSG_RI_VIOLATION_VALUE ? 2
                                                                                        : 0;
  if (texts > 0 && g_violations != nullptr) {
    va_list a;
    va_copy(a, *ap);
    std::string line = std::to_string(msgno);
    for (int i = 0; i < texts; ++i)
      line += "|" + text(*va_arg(a, const STR *));
    va_end(a);
    g_violations->push_back(line);
  }
  return 0;
}

// A trigger program's messages are queued while it runs: the step set in
// g_on_message runs once, at the first of them.
void on_queued(int) {
  if (g_on_message == nullptr) return;
  void (*step)() = g_on_message;
  g_on_message = nullptr;
  step();
}

// A command layer that records the message numbers printed through it.
struct Messages {
  std::vector<int> seen;
  std::vector<std::string> violations;
  velmora::ErrorLayer layer{LAYER_COMMAND, nullptr, record_message, record_message};
  Messages() {
    g_messages = &seen;
    g_violations = &violations;
    Warnmode = 0;
  }
  ~Messages() {
    g_messages = nullptr;
    g_violations = nullptr;
  }
  bool has(int msgno) const {
    for (int m : seen)
      if (m == msgno) return true;
    return false;
  }
  std::string list() const {
    std::string out;
    for (int m : seen)
      out += std::to_string(m) + " ";
    return out;
  }
};

// An evaluator hook, so that the file layer hands rows over to the units
// (no CHECK constraint of these tables calls it).
STR no_eval(void *, int, const unsigned char *, int, const unsigned char *, int, int *mustfree) {
  *mustfree = 0;
  return STR{0, nullptr};
}

struct Opened {
  fdesc fd{};
  bool ok = false;
  explicit Opened(const std::string &path) {
    velmora::pp_set(PPS_EUID, kOwner);
    ok = open_owned_path(&fd, path);
  }
  ~Opened() {
    if (ok) DBclose(&fd);
  }
};

std::string read_record(fdesc *fd, const std::string &key) {
  int status = 0;
  STR r = DBread(fd, s(key), &status);
  const std::string out = status == 0 ? text(r) : "<missing>";
  KQfree(r.data);
  return out;
}

std::string login_name() {
  const kq_passwd *pw = velmora::getpwuid(velmora::getuid());
  return pw != nullptr && pw->pw_name != nullptr ? pw->pw_name : "";
}

// ORDERS of schema S1: key part ID, field 1 NAME; one trigger per entry.
struct Trigger {
  const char *name;
  const char *program;
  uint32_t events;
};
Sica orders_table(const std::vector<Trigger> &triggers, std::uint32_t name_flags = 0) {
  Sica rec(DBcreate_sica(kOwner, "S1", "ORDERS"));
  sicacol id = column("ID", SICA_COL_KEY, 2, 10, "", "10L");
  rec.apply(DBadd_sica_column(rec.get(), &id), "ID");
  sicacol name = column("NAME", name_flags, 6, 20, "", "20L");
  rec.apply(DBadd_sica_column(rec.get(), &name), "NAME");
  const std::string owner = login_name();
  for (const Trigger &t : triggers) {
    sicatrig trig{const_cast<char *>(t.name), const_cast<char *>(owner.c_str()), const_cast<char *>(t.program), {}, t.events,
                  0};
    rec.apply(DBadd_sica_trigger(rec.get(), &trig), t.name);
  }
  return rec;
}

// Catalogues each program under its name.
void catalogue(const AttachedEngine &eng, const std::vector<std::pair<std::string, std::vector<unsigned char>>> &progs) {
  for (const auto &[name, bytes] : progs) {
    const std::string path = eng.home().root() + "/" + name.substr(1) + ".O";
    write_file(path, bytes);
    ASSERT_EQ(run_kqcatalog({name, path}), 0) << name;
  }
}

// The session's SQL client as a host sets it up: its hooks and the local
// connection, whose handles the triggers take.
void connect_sql_client() {
  hook_alloc_stmt = reinterpret_cast<void (*)()>(KQSQLAllocStmt);
  hook_free_stmt = reinterpret_cast<void (*)()>(KQSQLFreeStmt);
  hook_report_diags = reinterpret_cast<void (*)()>(KQSQLReportDiags);
  hook_collect_diags = reinterpret_cast<void (*)()>(KQSQLCollectDiags);
  hook_move_diags = reinterpret_cast<void (*)()>(KQSQLMoveDiags);
  kq_init_SQL_environment();
  ASSERT_EQ(kq_init_local_connect(), 0);
}

// Runs body in an engine process with the run machine ready for triggers
// (and, unless told otherwise, the session's SQL client).
template <class F> void with_triggers(F body, bool client = true) {
  in_engine([&](AttachedEngine &eng) {
    Flavor = FLAVOR_INFORMATION;
    AKeval = no_eval;
    if (client) connect_sql_client();
    velmora::sqlcatalog::SetQueueObserver(on_queued);
    clear_records();
    try {
      body(eng);
    } catch (const velmora::FatalError &e) {
      ADD_FAILURE() << "fatal error " << e.msgno() << " reached the test";
      while (TX_active != nullptr)
        TXrollback(TX_active);
    }
    clear_records();
    AKeval = nullptr;
  });
}

const std::vector<std::string> kExpectedInsertArgs = {
    "TR_BI", "S1", "ORDERS", "INSERT", "BEFORE", "K1", "first", "", "", "", "", "1", "0", ""};

} // namespace

TEST(Triggers, BeforeAndAfterTriggersOfAWriteAndADeleteSeeTheirFourteenArguments) {
  with_triggers([](AttachedEngine &eng) {
    catalogue(eng, {{"*TR.BI", trigger_program("BI", Body::SetRecord)},
                    {"*TR.AFTER", trigger_program("AF", Body::SetRecord)},
                    {"*TR.BD", trigger_program("BD", Body::Record)}});
    const std::string path = eng.home().root() + "/ORDERS";
    make_table(path, orders_table({{"TR_BI", "*TR.BI", TRIGF_BEFORE_INSERT},
                                   {"TR_AF", "*TR.AFTER", TRIGF_AFTER_INSERT | TRIGF_AFTER_UPDATE},
                                   {"TR_BD", "*TR.BD", TRIGF_BEFORE_DELETE}}));
    Opened t(path);
    ASSERT_TRUE(t.ok);
    EXPECT_EQ(t.fd.fd_trigflags & 0x3F, TRIGF_BEFORE_INSERT | TRIGF_AFTER_INSERT | TRIGF_AFTER_UPDATE |
                                           TRIGF_BEFORE_DELETE);
    Messages m;
    rel_var(&ATvar[AT_ID]);
    str_store(s("MINE"), &ATvar[AT_ID], 0);
    int status = 0;
    // A new row: BEFORE INSERT changes argument 7, which is what is
    // written; AFTER INSERT sees the changed row and its own change is
    // dropped.
    ASSERT_EQ(DBwrite(&t.fd, s("K1"), s("first"), 0, &status), 0) << m.list();
    EXPECT_EQ(read_record(&t.fd, "K1"), "CHANGED BY BI");
    EXPECT_EQ(recorded("BI"), kExpectedInsertArgs);
    std::vector<std::string> after = kExpectedInsertArgs;
    after[0] = "TR_AF";
    after[4] = "AFTER";
    after[6] = "CHANGED BY BI";
    EXPECT_EQ(recorded("AF"), after);
    // The same row again: AFTER UPDATE, from the program already loaded.
    ASSERT_EQ(DBwrite(&t.fd, s("K1"), s("second"), 0, &status), 0) << m.list();
    EXPECT_EQ(read_record(&t.fd, "K1"), "second");
    EXPECT_EQ(recorded("AF"), (std::vector<std::string>{"TR_AF", "S1", "ORDERS", "UPDATE", "AFTER", "K1", "second",
                                                        "K1", "CHANGED BY BI", "", "", "1", "0", ""}));
    int loaded = 0;
    for (progdesc *p = Proghead; p != nullptr; p = p->next)
      if (std::strcmp(p->name, "*TR.AFTER") == 0) ++loaded;
    EXPECT_EQ(loaded, 1) << "a trigger for INSERT and UPDATE is loaded once";
    // The delete: BEFORE DELETE with empty new key and record.
    ASSERT_EQ(DBdelete(&t.fd, s("K1"), 0), 0) << m.list();
    EXPECT_EQ(read_record(&t.fd, "K1"), "<missing>");
    EXPECT_EQ(recorded("BD"), (std::vector<std::string>{"TR_BD", "S1", "ORDERS", "DELETE", "BEFORE", "", "", "K1",
                                                        "second", "", "", "1", "0", ""}));
    EXPECT_TRUE(m.seen.empty()) << m.list();
    EXPECT_EQ(TX_active, nullptr);
    // @ID is the caller's again after each call.
    STR id = str_load(&ATvar[AT_ID]);
    EXPECT_EQ(text(id), "MINE");
    if (sl_tem) KQfree(id.data);
  });
}

TEST(Triggers, TwoDescriptorsOfOneTableInOneTransactionShareOneState) {
  with_triggers([](AttachedEngine &eng) {
    catalogue(eng, {{"*TR.BI", trigger_program("BI", Body::Record)}});
    const std::string path = eng.home().root() + "/ORDERS";
    make_table(path, orders_table({{"TR_BI", "*TR.BI", TRIGF_BEFORE_INSERT}}));
    Opened one(path), two(path);
    ASSERT_TRUE(one.ok && two.ok);
    Messages m;
    ASSERT_EQ(TXbegin(1, 42), 0);
    int status = 0;
    ASSERT_EQ(DBwrite(&one.fd, s("A"), s("a"), 0, &status), 0) << m.list();
    ASSERT_EQ(DBwrite(&two.fd, s("B"), s("b"), 0, &status), 0) << m.list();
    EXPECT_NE(one.fd.fd_cstr, nullptr);
    EXPECT_EQ(one.fd.fd_cstr, two.fd.fd_cstr);
    ASSERT_EQ(TXcommit(TX_active), 0);
    EXPECT_EQ(read_record(&one.fd, "B"), "b");
    EXPECT_TRUE(m.seen.empty()) << m.list();
  });
}

TEST(Triggers, AFailingTriggerTakesTheWholeWriteBack) {
  struct Case {
    const char *what;
    Body body;
    uint32_t events;
    std::vector<int> messages; // each must be among those printed
  };
  const Case cases[] = {
      {"an AFTER INSERT trigger that prints a warning", Body::Warn, TRIGF_AFTER_INSERT,
       {KQMSG_TRIGGER_PHASE_FAILED}},
      {"a trigger that begins a transaction and leaves it open", Body::BeginOnly, TRIGF_AFTER_INSERT,
       {KQMSG_TRIGGER_NESTING, KQMSG_TRIGGER_PHASE_FAILED}},
      {"a trigger that commits the writer's transaction (its refusal delivered as its handle's diagnostic)",
       Body::Commit, TRIGF_BEFORE_INSERT,
       {KQMSG_SQL_CLIENT_DIAGNOSTIC, KQMSG_TRIGGER_FAILED, KQMSG_TRIGGER_PHASE_FAILED}},
      {"a trigger that leaves a diagnostic on its statement handle", Body::Diagnose, TRIGF_BEFORE_INSERT,
       {KQMSG_SQL_CLIENT_DIAGNOSTIC, KQMSG_TRIGGER_PHASE_FAILED}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    with_triggers([&](AttachedEngine &eng) {
      catalogue(eng, {{"*TR.X", trigger_program("X", c.body)}});
      const std::string path = eng.home().root() + "/ORDERS";
      make_table(path, orders_table({{"TR_X", "*TR.X", c.events}}));
      Opened t(path);
      ASSERT_TRUE(t.ok);
      Messages m;
      int status = 0;
      EXPECT_GT(DBwrite(&t.fd, s("K1"), s("row"), 0, &status), 0);
      EXPECT_EQ(status, -4);
      for (int msg : c.messages)
        EXPECT_TRUE(m.has(msg)) << msg << " among " << m.list();
      EXPECT_EQ(read_record(&t.fd, "K1"), "<missing>");
      EXPECT_EQ(TX_active, nullptr) << "the unit's transaction is gone";
      // Inside the writer's own transaction the unit goes back to it.
      ASSERT_EQ(TXbegin(1, 42), 0);
      EXPECT_GT(DBwrite(&t.fd, s("K2"), s("row"), 0, &status), 0);
      ASSERT_NE(TX_active, nullptr);
      EXPECT_EQ(TX_active->level, 1);
      EXPECT_EQ(TXrollback(TX_active), 0);
    });
  }
}

// A trigger's messages and diagnostics reach the statement handle that was
// current when it fired, and the unit that fails delivers them: the
// trigger's diagnostic comes out (as the client's diagnostic message)
// before the unit's own message, and none is left on the handle. The handles of
// the triggers are the engine's own: the session's @HSTMT is its own again
// after each call. Without a local connection no trigger can have its
// handle: 950707.
TEST(Triggers, AFailedTriggersDiagnosticsReachTheCurrentStatementHandle) {
  with_triggers([](AttachedEngine &eng) {
    catalogue(eng, {{"*TR.D", trigger_program("D", Body::Diagnose)}, {"*TR.W", trigger_program("W", Body::Warn)}});
    const std::string path = eng.home().root() + "/ORDERS";
    make_table(path, orders_table({{"TR_D", "*TR.D", TRIGF_BEFORE_INSERT}, {"TR_W", "*TR.W", TRIGF_AFTER_INSERT}}));
    Opened t(path);
    ASSERT_TRUE(t.ok);
    const vdesc session_handle = ATvar[AT_HSTMT];
    Messages m;
    int status = 0;
    EXPECT_GT(DBwrite(&t.fd, s("K1"), s("row"), 0, &status), 0);
    ASSERT_GE(m.seen.size(), 2u) << m.list();
    EXPECT_EQ(m.seen.front(), KQMSG_SQL_CLIENT_DIAGNOSTIC) << m.list();
    EXPECT_EQ(m.seen.back(), KQMSG_TRIGGER_PHASE_FAILED) << m.list();
    EXPECT_EQ(ATvar[AT_HSTMT].w0.obj, session_handle.w0.obj);
    EXPECT_EQ(KQSQLTstDiag(&ATvar[AT_HSTMT]), 0) << "delivered";
    EXPECT_EQ(read_record(&t.fd, "K1"), "<missing>");
  });
  with_triggers(
      [](AttachedEngine &eng) {
        catalogue(eng, {{"*TR.BI", trigger_program("BI", Body::Record)}});
        const std::string path = eng.home().root() + "/ORDERS";
        make_table(path, orders_table({{"TR_BI", "*TR.BI", TRIGF_BEFORE_INSERT}}));
        Opened t(path);
        ASSERT_TRUE(t.ok);
        Messages m;
        int status = 0;
        EXPECT_GT(DBwrite(&t.fd, s("K1"), s("row"), 0, &status), 0);
        EXPECT_TRUE(m.has(KQMSG_TRIGGER_NO_HANDLE)) << m.list();
        EXPECT_EQ(read_record(&t.fd, "K1"), "<missing>");
      },
      false);
}

TEST(Triggers, AFlagWithoutAProgramFailsTheFiringWithItsMessage) {
  with_triggers([](AttachedEngine &eng) {
    catalogue(eng, {{"*TR.BI", trigger_program("BI", Body::Record)}});
    const std::string path = eng.home().root() + "/ORDERS";
    // The entry names only BEFORE INSERT; the table's flags are written to
    // announce an AFTER DELETE trigger as well.
    make_table(path, orders_table({{"TR_BI", "*TR.BI", TRIGF_BEFORE_INSERT}}));
    Opened t(path);
    ASSERT_TRUE(t.ok);
    t.fd.fd_trigflags |= TRIGF_AFTER_DELETE;
    Messages m;
    int status = 0;
    ASSERT_EQ(DBwrite(&t.fd, s("K1"), s("row"), 0, &status), 0) << m.list();
    EXPECT_GT(DBdelete(&t.fd, s("K1"), 0), 0);
    EXPECT_TRUE(m.has(KQMSG_TRIGGER_NO_PROGRAM)) << m.list();
    EXPECT_EQ(read_record(&t.fd, "K1"), "row") << "the delete is taken back";
    // A program missing from the catalogue.
    const std::string other = eng.home().root() + "/MISSING";
    make_table(other, orders_table({{"TR_M", "*NOT.THERE", TRIGF_BEFORE_INSERT}}));
    Opened missing(other);
    ASSERT_TRUE(missing.ok);
    EXPECT_GT(DBwrite(&missing.fd, s("K1"), s("row"), 0, &status), 0);
    EXPECT_TRUE(m.has(KQMSG_TRIGGER_NOT_CATALOGUED)) << m.list();
    EXPECT_EQ(read_record(&missing.fd, "K1"), "<missing>");
  });
}

TEST(Triggers, CatalogueHeaderOfATriggerProgram) {
  with_triggers([](AttachedEngine &eng) {
    catalogue(eng, {{"!TR.P", trigger_program("P", Body::Record)}});
    char name[64] = "-TR.P";
    int magic = 0, nargs = 0, stamp = -1;
    ASSERT_EQ(get_catprg_info(name, &magic, &nargs, &stamp), 0);
    EXPECT_STREQ(name, "!TR.P") << "found through its ! form, and kept in it";
    EXPECT_EQ(magic, 0xACE1);
    EXPECT_EQ(nargs, TRIG_ARGS);
    EXPECT_EQ(stamp, 0);
    char missing[64] = "-NONE";
    EXPECT_EQ(get_catprg_info(missing, &magic, &nargs, &stamp), -1);
    EXPECT_STREQ(missing, "-NONE");
  });
}

namespace {

// The row the query engine reads for a table reference of @NEW (path N) or
// @OLD (path O) of the table fd: "key=record", or "none" when the path
// gives no row.
std::string trigger_row(fdesc *fd, int path) {
  queryblock *const saved_stmt = Curstmt, *const saved_block = Curqblock;
  queryblock *q = NewQueryBlock(nullptr);
  Curstmt = Curqblock = q;
  q->header->kind = STMT_SELECT;
  tableref t{};
  t.fd = fd;
  t.access = static_cast<int16_t>(path);
  q->tables = &t;
  q->table_count = 1;
  rowsource src{};
  src.table = &t;
  std::string got = "none";
  if (NextQualifiedRow(q, &src) == 0) {
    got = text(t.row_key) + "=" + text(t.row_record);
    if (NextQualifiedRow(q, &src) != -1) got += " and more";
  }
  velmora::query::release_row_state(q);
  q->tables = nullptr;
  FreeStmtContext(q);
  Curstmt = saved_stmt;
  Curqblock = saved_block;
  return got;
}

// The @NEW and @OLD rows read at the first message of a trigger program.
fdesc *g_rows_table = nullptr;
std::vector<std::string> g_rows;
void read_trigger_rows() {
  if (!g_rows.empty()) return;
  g_rows = {trigger_row(g_rows_table, 'N'), trigger_row(g_rows_table, 'O')};
}

} // namespace

TEST(Triggers, AQueryInsideATriggerReadsTheCallsNewAndOldRows) {
  struct Case {
    const char *what;
    uint32_t events;
    bool existing; // the row K1 "orig" is on file before the change
    std::function<void(fdesc *)> change;
    std::vector<std::string> rows; // @NEW, @OLD
  };
  int status = 0;
  const Case cases[] = {
      {"an INSERT has no old row", TRIGF_BEFORE_INSERT, false,
       [&](fdesc *fd) { DBwrite(fd, s("K1"), s("first"), 0, &status); }, {"K1=first", "none"}},
      {"an UPDATE has both", TRIGF_AFTER_UPDATE, true,
       [&](fdesc *fd) { DBwrite(fd, s("K1"), s("second"), 0, &status); }, {"K1=second", "K1=orig"}},
      {"a DELETE has no new row", TRIGF_BEFORE_DELETE, true, [](fdesc *fd) { DBdelete(fd, s("K1"), 0); },
       {"none", "K1=orig"}},
  };
  with_triggers([&](AttachedEngine &eng) {
    // The program issues a warning, at which the rows are read.
    catalogue(eng, {{"*TR.W", trigger_program("W", Body::Warn)}});
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      const std::string path = eng.home().root() + "/ORDERS" + std::to_string(c.events);
      make_table(path, orders_table({{"TR_W", "*TR.W", c.events}}));
      Opened t(path);
      ASSERT_TRUE(t.ok);
      Messages m;
      if (c.existing) {
        ASSERT_EQ(DBwrite(&t.fd, s("K1"), s("orig"), 0, &status), 0) << m.list();
      }
      g_rows.clear();
      g_rows_table = &t.fd;
      g_on_message = read_trigger_rows;
      c.change(&t.fd);
      g_on_message = nullptr;
      EXPECT_EQ(g_rows, c.rows);
      // Outside a trigger call neither path has a row.
      EXPECT_EQ(trigger_row(&t.fd, 'N'), "none");
      EXPECT_EQ(trigger_row(&t.fd, 'O'), "none");
    }
  });
}

namespace {

// An SQL statement of kind `kind` (with an INSERT target when `insert`)
// whose table word is `word`: the lexer's token, and for a file the row
// that the table reference made from the lexer's kept pointer reads
// ("key=record" or "none"), the reference's access letter first.
struct Lexed {
  int token = 0;
  std::string row;
  bool operator==(const Lexed &) const = default;
};
std::ostream &operator<<(std::ostream &o, const Lexed &l) {
  return o << l.token << " " << l.row;
}
fdesc *g_lex_table = nullptr;
Lexed lex_table_word(const std::string &word, int kind, bool insert) {
  queryblock *const saved_stmt = Curstmt, *const saved_block = Curqblock;
  const int saved_sql = SQLmode;
  std::string sentence = word;
  const STR t = s(sentence);
  queryblock *q = begin_parsed_statement(t);
  ParseReset();
  SQLmode = 1;
  q->header->kind = static_cast<int16_t>(kind);
  tableref target{};
  if (insert) q->insert_target = &target;
  auto &lx = velmora::query::lexer();
  lx.LexWantTable = 1;
  Lexed out;
  out.token = yylex();
  q->insert_target = nullptr;
  if (out.token == TK_FILEN) {
    const std::string rec = lx.LexFileRecord;
    fileref *f = FindOrAddFileRef(q, s(sentence), 0, s(rec));
    STR pending{static_cast<int32_t>(rec.size()), static_cast<unsigned char *>(KQmalloc(rec.size() + 1))};
    std::memcpy(pending.data, rec.data(), rec.size());
    tableref *ref = NewTableRef(f, nullptr, 0, nullptr, 0, -1, STR{0, nullptr}, &pending, STR{0, nullptr});
    if (ref != nullptr) {
      out.row = std::string(1, static_cast<char>(ref->access)) + " ";
      ref->fd = g_lex_table;
      rowsource src{};
      src.table = ref;
      out.row += NextQualifiedRow(q, &src) == 0 ? text(ref->row_key) + "=" + text(ref->row_record) : "none";
      velmora::query::release_row_state(q);
      ref->fd = nullptr;
    }
    if (pending.data != nullptr) KQfree(pending.data);
  }
  release_parsed_statement(q, t);
  Curstmt = saved_stmt;
  Curqblock = saved_block;
  SQLmode = saved_sql;
  return out;
}

// The words lexed at the first message of a trigger program.
std::vector<Lexed> g_lexed;
void lex_in_trigger() {
  g_on_message = nullptr; // the lexer's own warnings come back here
  g_lexed = {lex_table_word("@NEW", STMT_LIST, false), lex_table_word("@OLD", STMT_SELECT, true),
             lex_table_word("@NEW", STMT_SELECT, false), lex_table_word("@OLD", STMT_UPDATE, false)};
}

} // namespace

TEST(Triggers, AnSqlStatementInsideATriggerNamesTheCallsRowsAsNewAndOld) {
  with_triggers([&](AttachedEngine &eng) {
    catalogue(eng, {{"*TR.W", trigger_program("W", Body::Warn)}});
    const std::string path = eng.home().root() + "/ORDERS";
    make_table(path, orders_table({{"TR_W", "*TR.W", TRIGF_AFTER_UPDATE}}));
    // The trigger's table in the catalog: fields 6 and 7 its files.
    records_file(eng.home().home() + "/sql/catalog/KQ_TABLES",
                 {{"S1" + kTM + "ORDERS", "T\xFE" "BASE\xFE" "ORDERS\xFE\xFE\xFE" + path + "\xFE" + path}});
    Opened t(path);
    ASSERT_TRUE(t.ok);
    Messages m;
    int status = 0;
    ASSERT_EQ(DBwrite(&t.fd, s("K1"), s("orig"), 0, &status), 0) << m.list();
    g_lexed.clear();
    g_lex_table = &t.fd;
    g_on_message = lex_in_trigger;
    DBwrite(&t.fd, s("K1"), s("second"), 0, &status);
    g_on_message = nullptr;
    // A report (kind 11) and a statement with an INSERT target read the
    // call's rows; any other statement is refused the names.
    const std::vector<Lexed> expected = {
        {TK_FILEN, "N K1=second"}, {TK_FILEN, "O K1=orig"}, {TK_USEERR, ""}, {TK_USEERR, ""}};
    EXPECT_EQ(g_lexed, expected);
    // Outside a trigger call the names are refused with their warning.
    m.seen.clear();
    EXPECT_EQ(lex_table_word("@NEW", STMT_LIST, false), (Lexed{TK_USEERR, ""}));
    EXPECT_TRUE(m.has(KQMSG_PSEUDO_TABLE_OUTSIDE_TRIGGER)) << m.list();
  });
}

TEST(Triggers, UnloadingAProgramHeldByAnOpenTablesTriggerStateReleasesIt) {
  with_triggers([](AttachedEngine &eng) {
    catalogue(eng, {{"*TR.BI", trigger_program("BI", Body::Count)}});
    const std::string path = eng.home().root() + "/ORDERS";
    make_table(path, orders_table({{"TR_BI", "*TR.BI", TRIGF_BEFORE_INSERT}}));
    Opened t(path);
    ASSERT_TRUE(t.ok);
    Messages m;
    auto loaded = []() -> progdesc * {
      for (progdesc *p = Proghead; p != nullptr; p = p->next)
        if (std::strcmp(p->name, "*TR.BI") == 0) return p;
      return nullptr;
    };
    int status = 0;
    ASSERT_EQ(DBwrite(&t.fd, s("K1"), s("a"), 0, &status), 0) << m.list();
    progdesc *held = loaded();
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->use_count, 1) << "the table's trigger state holds the program";
    // Refused with 10136, the process would end here.
    unloadprog(held);
    EXPECT_EQ(loaded(), nullptr);
    EXPECT_TRUE(m.seen.empty()) << m.list();
    // The state loads the program again at its next call.
    ASSERT_EQ(DBwrite(&t.fd, s("K2"), s("b"), 0, &status), 0) << m.list();
    ASSERT_NE(loaded(), nullptr);
    EXPECT_EQ(loaded()->use_count, 1);
    EXPECT_EQ(recorded("BIN"), std::vector<std::string>{"0XX"});
  });
}

// ---- Referential actions ----------------------------------------------------

namespace {

// The parent P"T of schema S"Q: key part ID; field 1 TAGS (multivalued).
// The child C"X: field 1 P"K (character, references the parent's key),
// field 2 NUM (numeric, references the key too), field 3 TAG (references
// TAGS). incoming: the parent's entries for the child.
Sica parent_table(const std::vector<sicarefer> &incoming) {
  Sica rec(DBcreate_sica(kOwner, "S\"Q", "P\"T"));
  sicacol id = column("ID", SICA_COL_KEY, 2, 10, "", "10L");
  rec.apply(DBadd_sica_column(rec.get(), &id), "ID");
  sicacol tags = column("TAGS", SICA_COL_MULTI, 6, 10, "", "10L");
  rec.apply(DBadd_sica_column(rec.get(), &tags), "TAGS");
  for (const sicarefer &r : incoming)
    rec.apply(DBadd_sica_refer(rec.get(), &r), r.name);
  return rec;
}

Sica child_table() {
  Sica rec(DBcreate_sica(kOwner, "S\"Q", "C\"X"));
  sicacol id = column("CID", SICA_COL_KEY, 2, 10, "", "10L");
  rec.apply(DBadd_sica_column(rec.get(), &id), "CID");
  sicacol pk = column("P\"K", 0, 2, 10, "", "10L");
  rec.apply(DBadd_sica_column(rec.get(), &pk), "P\"K");
  sicacol num = column("NUM", 0, 4, 10, "", "10R");
  rec.apply(DBadd_sica_column(rec.get(), &num), "NUM");
  sicacol tag = column("TAG", SICA_COL_MULTI, 6, 10, "", "10L", "LINES");
  rec.apply(DBadd_sica_column(rec.get(), &tag), "TAG");
  return rec;
}

sicarefer incoming(const char *name, const char *child_cols, const char *parent_cols, uint32_t on_delete,
                   uint32_t on_update, uint32_t extra = 0) {
  return sicarefer{const_cast<char *>(name), const_cast<char *>("C\"X"), nullptr,
                   const_cast<char *>(child_cols), const_cast<char *>(parent_cols), nullptr,
                   SICA_REF_INCOMING | (on_delete << SICA_REF_DELETE_SHIFT) | (on_update << SICA_REF_UPDATE_SHIFT) |
                       extra};
}

// The parent's referential entry n.
struct Entry {
  sicarefer *ref;
  Entry(fdesc *fd, int n) : ref(DBget_sica_refer(fd->fd_sqlinfo->si_sica, nullptr, n)) {}
  ~Entry() {
    if (SICA_RC(ref) == 1) DBfree_sica_refer(ref);
  }
};

// The statement text of an action, or "<failed>".
std::string action_text(fdesc *fd, int entry, const std::string &oldkey, const std::string &oldrec,
                        const std::string &newkey, const std::string &newrec, int mode) {
  Entry e(fd, entry);
  if (SICA_RC(e.ref) != 1) return "<no entry>";
  std::string statement, name;
  const bool ok = velmora::sqlcatalog::ref_action_text(fd, e.ref, s(oldkey), s(oldrec), s(newkey), s(newrec), mode,
                                                       &statement, &name);
  return ok ? statement : "<failed>";
}

// The statement layer stood in by a recorder of the texts it is given.
struct Recorder {
  std::vector<std::string> texts, verbs;
  sqlstmt cursor{};
};
Recorder *g_recorder = nullptr;
sqlstmt *rec_alloc(int32_t, const unsigned char *, STR *, int32_t *) {
  g_recorder->cursor = sqlstmt{};
  return &g_recorder->cursor;
}
int rec_prepare(sqlstmt *c, STR t, STR verb, int32_t, int32_t *) {
  EXPECT_TRUE(c->flags & SQLSTMT_INTERNAL);
  g_recorder->texts.push_back(text(t));
  g_recorder->verbs.push_back(text(verb));
  return 0;
}
int rec_zero(sqlstmt *) {
  return 0;
}
struct StatementLayer {
  Recorder r;
  StatementLayer() {
    g_recorder = &r;
    hook_cursor_alloc = reinterpret_cast<void (*)()>(rec_alloc);
    hook_stmt_prepare = reinterpret_cast<void (*)()>(rec_prepare);
    hook_stmt_execute = reinterpret_cast<void (*)()>(rec_zero);
    hook_stmt_free = reinterpret_cast<void (*)()>(rec_zero);
    hook_cursor_free = reinterpret_cast<void (*)()>(rec_zero);
  }
  ~StatementLayer() {
    hook_cursor_alloc = hook_stmt_prepare = hook_stmt_execute = hook_stmt_free = hook_cursor_free = nullptr;
    g_recorder = nullptr;
  }
};

} // namespace

TEST(ReferentialActions, GoldenStatementOfEachAction) {
  in_engine([](AttachedEngine &eng) {
    const std::string dir = eng.home().root();
    make_table(dir + "/P\"T", parent_table({incoming("FK_CASCADE", "1", "0 1", REFACT_CASCADE, REFACT_CASCADE),
                                             incoming("FK_NULL", "1", "0 1", REFACT_SET_NULL, REFACT_SET_DEFAULT),
                                             incoming("FK_NUM", "2", "0 1", REFACT_CASCADE, REFACT_NONE),
                                             incoming("FK_TAGS", "3", "1", REFACT_CASCADE, REFACT_CASCADE, 0x80)}));
    make_table(dir + "/C\"X", child_table());
    Opened p(dir + "/P\"T");
    ASSERT_TRUE(p.ok);
    const std::string old_tags = "A" + kVM + "B'" + kVM + "C";
    struct Case {
      const char *what;
      int entry;
      std::string newkey, newrec;
      int mode;
      std::string expected;
    } cases[] = {
        {"ON DELETE CASCADE", 1, "", "", REFACT_DELETE, "DELETE FROM \"S\"\"Q\".\"C\"\"X\" WHERE \"P\"\"K\" = 'K''1';"},
        {"ON DELETE SET NULL", 2, "", "", REFACT_SET_DELETE,
         "UPDATE \"S\"\"Q\".\"C\"\"X\" SET \"P\"\"K\" = NULL WHERE \"P\"\"K\" = 'K''1';"},
        {"ON UPDATE SET DEFAULT", 2, "K2", "", REFACT_UPDATE,
         "UPDATE \"S\"\"Q\".\"C\"\"X\" SET \"P\"\"K\" = DEFAULT WHERE \"P\"\"K\" = 'K''1';"},
        {"ON UPDATE CASCADE", 1, "K'2", "", REFACT_UPDATE,
         "UPDATE \"S\"\"Q\".\"C\"\"X\" SET \"P\"\"K\" = 'K''2' WHERE \"P\"\"K\" = 'K''1';"},
        {"a multivalued reference: the removed values in an IN list, the association's rows", 4, "K'1",
         "B'", REFACT_UPDATE,
         "UPDATE \"S\"\"Q\".\"C\"\"X\"_\"LINES\" SET \"TAG\" = 'B''' WHERE \"TAG\" IN ('A','C');"},
        {"a numeric column given a key that is not a number", 3, "", "", REFACT_DELETE, "<failed>"},
    };
    Messages m;
    for (const Case &c : cases)
      EXPECT_EQ(action_text(&p.fd, c.entry, "K'1", old_tags, c.newkey, c.newrec, c.mode), c.expected) << c.what;
    // The numeric column takes a number as it stands, and refuses a value
    // that would widen the statement.
    EXPECT_EQ(action_text(&p.fd, 3, "17", "", "", "", REFACT_DELETE),
              "DELETE FROM \"S\"\"Q\".\"C\"\"X\" WHERE \"NUM\" = 17;");
    EXPECT_EQ(action_text(&p.fd, 3, "1 OR 1=1", "", "", "", REFACT_DELETE), "<failed>");
    // A multivalued value that only lost a repeated value: nothing to act on.
    EXPECT_EQ(action_text(&p.fd, 4, "K1", "A" + kVM + "A", "K1", "A", REFACT_UPDATE), "<failed>");
    EXPECT_TRUE(m.has(KQMSG_REFACT_NO_VALUE)) << m.list();
  });
}

TEST(ReferentialActions, ACascadingDeleteRunsItsStatementOrFailsWithTheParentUnchanged) {
  with_triggers([](AttachedEngine &eng) {
    const std::string dir = eng.home().root();
    make_table(dir + "/P\"T", parent_table({incoming("FK_CASCADE", "1", "0 1", REFACT_CASCADE, REFACT_NONE)}));
    make_table(dir + "/C\"X", child_table());
    Opened p(dir + "/P\"T");
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.fd.fd_trigflags & TRIGF_ON_DELETE, 1u << (SICA_TF_ONDELETE_SHIFT + REFACT_CASCADE));
    Messages m;
    int status = 0;
    ASSERT_EQ(DBwrite(&p.fd, s("K'1"), s("A"), 0, &status), 0) << m.list();
    {
      // Without the SQL statement layer the action cannot run: the delete
      // fails naming the referencing table, and the parent stays.
      EXPECT_GT(DBdelete(&p.fd, s("K'1"), 0), 0);
      EXPECT_TRUE(m.has(KQMSG_NOT_SUPPORTED)) << m.list();
      EXPECT_TRUE(m.has(KQMSG_REFACT_FAILED)) << m.list();
      EXPECT_EQ(read_record(&p.fd, "K'1"), "A");
      EXPECT_EQ(TX_active, nullptr);
    }
    {
      StatementLayer layer;
      ASSERT_EQ(DBdelete(&p.fd, s("K'1"), 0), 0) << m.list();
      EXPECT_EQ(layer.r.texts,
                std::vector<std::string>{"DELETE FROM \"S\"\"Q\".\"C\"\"X\" WHERE \"P\"\"K\" = 'K''1';"});
      EXPECT_EQ(layer.r.verbs, std::vector<std::string>{"DELETE"});
      EXPECT_EQ(read_record(&p.fd, "K'1"), "<missing>");
    }
  });
}

// ---- SQL statement rows -------------------------------------------------------

namespace {

// A record the BEFORE trigger may replace: a KQmalloc copy.
struct Row {
  STR rec{0, nullptr};
  explicit Row(const std::string &t) {
    rec.data = static_cast<unsigned char *>(KQmalloc(t.size() + 1));
    std::memcpy(rec.data, t.data(), t.size());
    rec.length = static_cast<int32_t>(t.size());
  }
  ~Row() { KQfree(rec.data); }
};

std::string calls(const std::string &block) {
  const std::vector<std::string> v = recorded(block + "N");
  return v.empty() ? "" : v[0];
}

} // namespace

TEST(DmlRows, AKeyChangingUpdateFiresBeforeAndAfterOnceAndFailsWhole) {
  for (bool insert_half_fails : {false, true}) {
    SCOPED_TRACE(insert_half_fails ? "the AFTER UPDATE trigger fails" : "both halves pass");
    with_triggers([&](AttachedEngine &eng) {
      catalogue(eng, {{"*TR.BU", trigger_program("BU", Body::Count)},
                      {"*TR.AU", trigger_program("AU", insert_half_fails ? Body::Warn : Body::Count)}});
      const std::string path = eng.home().root() + "/ORDERS";
      make_table(path, orders_table({{"TR_BU", "*TR.BU", TRIGF_BEFORE_UPDATE}, {"TR_AU", "*TR.AU", TRIGF_AFTER_UPDATE}}));
      Opened t(path);
      ASSERT_TRUE(t.ok);
      Messages m;
      int status = 0;
      ASSERT_EQ(DBwrite(&t.fd, s("K1"), s("orig"), 0, &status), 0) << m.list();
      // The statement's transaction; the delete half, then the insert half.
      ASSERT_EQ(TXbegin(1, 42), 0);
      Row moved("moved");
      EXPECT_EQ(DBcheck_delete(&t.fd, s("K1"), s("orig"), s("K2"), &moved.rec, &status, 1, ' '), 0) << m.list();
      ASSERT_NE(TX_active, nullptr);
      EXPECT_EQ(TX_active->level, 2) << "the delete half's sub-transaction stays open";
      const int r = DBcheck_insert(&t.fd, s("K1"), s("orig"), s("K2"), &moved.rec, &status, 1, ' ');
      ASSERT_NE(TX_active, nullptr);
      EXPECT_EQ(TX_active->level, 1);
      ASSERT_EQ(TXcommit(TX_active), 0);
      EXPECT_EQ(calls("BU"), "0X") << "BEFORE UPDATE fires once, in the delete half";
      if (!insert_half_fails) {
        EXPECT_EQ(r, 0) << m.list();
        EXPECT_EQ(calls("AU"), "0X") << "AFTER UPDATE fires once, in the insert half";
        EXPECT_EQ(read_record(&t.fd, "K1"), "<missing>");
        EXPECT_EQ(read_record(&t.fd, "K2"), "moved");
      } else {
        EXPECT_GT(r, 0);
        EXPECT_EQ(read_record(&t.fd, "K1"), "orig") << "the delete half is taken back";
        EXPECT_EQ(read_record(&t.fd, "K2"), "<missing>");
      }
    });
  }
}

TEST(DmlRows, AViolationNamesItsColumnAndAnInsertWithTriggersThenReports950715) {
  with_triggers([](AttachedEngine &eng) {
    catalogue(eng, {{"*TR.BI", trigger_program("BI", Body::Record)}});
    const std::string path = eng.home().root() + "/ORDERS";
    make_table(path, orders_table({{"TR_BI", "*TR.BI", TRIGF_BEFORE_INSERT}}, SICA_COL_NOTNULL));
    Opened t(path);
    ASSERT_TRUE(t.ok);
    Messages m;
    // The message forms of violation records.
    const struct {
      std::string record, expected;
    } forms[] = {
        {"2\xFE" "1", "950136|NOT NULL|NAME"},
        {"2\xFE" "0", "950136|NOT NULL|Primary Key"},
        {"7\xFE-1\xFEPAIRS", "950682|JOINT ROWUNIQUE in ASSOC PAIRS"},
        {"11\xFE" "1\xFEX", "950196|INVALID REFERENCED VALUE X|NAME"},
        {"99\xFE" "1", "950136|Unknown|NAME"},
    };
    for (const auto &f : forms) {
      m.violations.clear();
      EXPECT_EQ(DBconstraint_text(s(f.record), &t.fd), 0);
      EXPECT_EQ(m.violations, std::vector<std::string>{f.expected}) << f.record;
    }
    // An INSERT row with a null NAME: the violation, then the unit's 950715.
    m.violations.clear();
    m.seen.clear();
    ASSERT_EQ(TXbegin(1, 42), 0);
    Row row(std::string(1, '\x80'));
    int status = 0;
    EXPECT_GT(DBcheck_insert(&t.fd, s(""), s(""), s("K1"), &row.rec, &status, 0, ' '), 0);
    EXPECT_EQ(status, -3);
    EXPECT_EQ(m.violations, std::vector<std::string>{"950136|NOT NULL|NAME"});
    ASSERT_FALSE(m.seen.empty());
    EXPECT_EQ(m.seen.back(), KQMSG_TRIGGER_PHASE_FAILED) << m.list();
    EXPECT_EQ(recorded("BI").size(), static_cast<std::size_t>(TRIG_ARGS)) << "the BEFORE trigger ran first";
    ASSERT_NE(TX_active, nullptr);
    EXPECT_EQ(TX_active->level, 1);
    EXPECT_EQ(TXrollback(TX_active), 0);
    EXPECT_EQ(read_record(&t.fd, "K1"), "<missing>");
  });
}
