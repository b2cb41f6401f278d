// CALL of a catalogued BASIC program through the statement layer, as a
// client drives it: the printed lines come back as PRINT RESULTS rows,
// arguments with quotes and blanks arrive intact (in parentheses or as
// text), an output marker gets the program's value, a name that is no
// catalogued program is refused, and no capture file remains. A procedure
// runs with the CALL's own statement handle as @HSTMT; the diagnostics it
// leaves there reach the caller before the CALL fails. And the result
// column description of a SELECT, with the declared types of an SQL
// table's columns, and the row estimate an opened table carries.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "object_assembler.h"
#include "query_account.h"
#include "statement_cursor.h"
#include "velmora/atvar.h"
#include "velmora/dbwrite.h"
#include "velmora/kqconfig.h"
#include "velmora/mainseg.h"
#include "velmora/opcode_numbers.h"
#include "velmora/service.h"
#include "velmora/session.h"
#include "velmora/sql_describe.h"
#include "velmora/ppseg.h"
#include "velmora/query_optimizer.h"
#include "velmora/sqlinfo.h"
#include "velmora/sql_execute.h"
#include "velmora/sql_statement.h"
#include "velmora/vdesc.h"

namespace velmora::basic {
std::string write_catalogue_entry(const std::string &home, const std::string &name,
                                  std::vector<unsigned char> object);
}

using namespace qtest;

namespace {

using A = velmora::test::ObjectAssembler;

// *SHOW(FIRST, SECOND): prints FIRST, SECOND and "end" on lines of their
// own, then sets SECOND to 7.
std::vector<unsigned char> show_program() {
  A a;
  const A::Slot first = a.arg(), second = a.arg();
  for (A::Slot s : {first, second, a.const_string("end")})
    a.op(OP_PRINTCRLF, {A::word(1), A::in(s)});
  a.op(OP_MOVE, {A::in(a.const_int(7)), A::in(second)});
  a.op(OP_RETURN);
  return a.build();
}

// *LONG(): prints a line of 300 characters and a last line without a line
// end.
std::vector<unsigned char> long_program() {
  A a;
  a.op(OP_PRINTCRLF, {A::word(1), A::in(a.const_string(std::string(300, 'x')))});
  a.op(OP_PRINT, {A::word(1), A::in(a.const_string("tail"))});
  a.op(OP_RETURN);
  return a.build();
}

// *REFUSE(): prints a line, then leaves two diagnostics on @HSTMT.
std::vector<unsigned char> refuse_program() {
  A a;
  const A::Slot status = a.local();
  a.op(OP_MOVE, {A::in(a.const_int(0)), A::in(status)});
  a.op(OP_PRINTCRLF, {A::word(1), A::in(a.const_string("dropped"))});
  for (const char *t : {"Bad input row", "Second problem"})
    a.op(OP_SETDIAGNOSTICS, {A::in(a.const_string(t)), A::word(0), A::word(0), A::in(status)});
  a.op(OP_RETURN);
  return a.build();
}

// *EXEC(): runs the sentence "LIST VOC" with EXECUTE, then prints "after".
std::vector<unsigned char> exec_program() {
  A a;
  a.op(OP_EXECUTE, {A::in(a.const_string("LIST VOC"))});
  a.op(OP_PRINTCRLF, {A::word(1), A::in(a.const_string("after"))});
  a.op(OP_RETURN);
  return a.build();
}

template <class F> void in_procedures(F body) {
  in_account([&](const QueryFixture &f) {
    install_shipped_verbs_and_messages();
    write_voc("CALL", "V" + kFM + "CALL" + kFM + "Q");
    // A temporary folder of this account's own, so that the capture files
    // counted are this test's, whatever other tests run beside it.
    const std::string temp = std::string(getkqhome(1)) + "/ktemp";
    std::filesystem::create_directories(temp);
    ASSERT_LT(temp.size(), 128u);
    std::memset(velmora::ms_config_text(DBshmseg, KQC_KQTEMP), 0, 128);
    std::memcpy(velmora::ms_config_text(DBshmseg, KQC_KQTEMP), temp.data(), temp.size());
    ASSERT_EQ(velmora::basic::write_catalogue_entry(getkqhome(1), "*SHOW", show_program()), "");
    ASSERT_EQ(velmora::basic::write_catalogue_entry(getkqhome(1), "*LONG", long_program()), "");
    ASSERT_EQ(velmora::basic::write_catalogue_entry(getkqhome(1), "*REFUSE", refuse_program()), "");
    ASSERT_EQ(velmora::basic::write_catalogue_entry(getkqhome(1), "*EXEC", exec_program()), "");
    // The session's hooks and its local connection, from which a CALL takes
    // its own statement handle.
    kq_init_global_function_pointers();
    ASSERT_EQ(kq_init_local_connect(), 0);
    body(f);
  });
}

// Prepares text; a refusal fails the test with the warnings given.
int prepare_reported(sqlstmt *s, const std::string &text) {
  int r = 0;
  const std::vector<int> w = warned([&] { r = prepare(s, text); });
  if (r != 0) ADD_FAILURE() << text << " warned " << ::testing::PrintToString(w);
  return r;
}

std::vector<std::string> rows(sqlstmt &s) {
  std::vector<std::string> out;
  while (StmtFetch(&s) == 0)
    out.push_back(text(s.row));
  EXPECT_EQ(StmtFetch(&s), -1);
  return out;
}

// Capture files (and their folders) left in the temporary folder.
int captures_left() {
  int n = 0;
  std::error_code ec;
  for (const auto &e : std::filesystem::directory_iterator(velmora::config_temp_dir(), ec))
    if (e.path().filename().string().rfind("CALL", 0) == 0) ++n;
  return n;
}

} // namespace

TEST(CallStatement, AProcedureGivesItsPrintedLinesAndItsOutputArgument) {
  in_procedures([](const QueryFixture &) {
    const int before = captures_left();
    {
      Cursor c;
      std::vector<int> w;
      ASSERT_EQ(prepare_reported(&c.s, "CALL *SHOW('it''s \"a\"  b', ?);"), 0);
      ASSERT_EQ(StmtDefine(&c.s, 1, 12, 4), 0); // an output-only marker
      w = warned([&] { EXPECT_EQ(StmtExecute(&c.s), 0); });
      EXPECT_EQ(std::count(w.begin(), w.end(), KQMSG_NOT_FOUND), 0) << ::testing::PrintToString(w);
      EXPECT_EQ(rows(c.s), (std::vector<std::string>{"it's \"a\"  b", "", "end"}));
      ASSERT_NE(c.s.params, nullptr);
      EXPECT_EQ(text(c.s.params->bound), "7");
      // The single described column.
      ASSERT_NE(c.s.col_descs, nullptr);
      EXPECT_EQ(text(c.s.col_descs->name), "PRINT RESULTS");
      EXPECT_EQ(c.s.col_descs->odbc_type, 12);
      EXPECT_EQ(c.s.col_descs->display_size, 254);
      EXPECT_EQ(c.s.col_descs->next, nullptr);
    }
    {
      // Arguments as text: words, a quoted word kept whole; nothing of
      // them reaches a sentence.
      Cursor c;
      ASSERT_EQ(prepare_reported(&c.s, "CALL *SHOW 'x; LIST VOC' \"two  blanks\";"), 0);
      ASSERT_EQ(StmtExecute(&c.s), 0);
      EXPECT_EQ(rows(c.s), (std::vector<std::string>{"x; LIST VOC", "two  blanks", "end"}));
    }
    EXPECT_EQ(captures_left(), before) << "a capture file remains";
  });
}

TEST(CallStatement, LongLinesComeBackInPiecesAndTheLastLineToo) {
  in_procedures([](const QueryFixture &) {
    Cursor c;
    ASSERT_EQ(prepare_reported(&c.s, "CALL *LONG();"), 0);
    ASSERT_EQ(StmtExecute(&c.s), 0);
    EXPECT_EQ(rows(c.s), (std::vector<std::string>{std::string(255, 'x'), std::string(45, 'x'), "tail"}));
  });
}

TEST(CallStatement, OnlyACataloguedProgramIsCalled) {
  in_procedures([](const QueryFixture &) {
    const int before = captures_left();
    for (const char *text : {"CALL LIST VOC;", "CALL NOSUCH;", "CALL SH('ls');"}) {
      Cursor c;
      ASSERT_EQ(prepare_reported(&c.s, text), 0) << text;
      int r = 0;
      const std::vector<int> w = warned([&] { r = StmtExecute(&c.s); });
      EXPECT_EQ(r, -2) << text;
      EXPECT_NE(std::find(w.begin(), w.end(), KQMSG_NOT_FOUND), w.end()) << text;
      EXPECT_EQ(StmtFetch(&c.s), -2) << text;
    }
    EXPECT_EQ(captures_left(), before);
  });
}

// A sentence the procedure runs meets the checks of a client's command:
// a verb not marked for clients is refused and the procedure goes on.
TEST(CallStatement, AProceduresSentencesMeetTheClientChecks) {
  in_procedures([](const QueryFixture &) {
    Cursor c;
    ASSERT_EQ(prepare_reported(&c.s, "CALL *EXEC();"), 0);
    int r = -1;
    warned([&] { r = StmtExecute(&c.s); }); // warnings printed as they are given
    ASSERT_EQ(r, 0);
    // The refusal is printed into the procedure's output, which goes on;
    // nothing of VOC is listed.
    std::string printed;
    for (const std::string &row : rows(c.s))
      printed += row + "\n";
    EXPECT_NE(printed.find("\"LIST\" is not a verb an SQL client can run"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("VOC"), std::string::npos) << printed;
    EXPECT_EQ(printed.substr(printed.size() - 6), "after\n") << printed;
    EXPECT_EQ(velmora::pp_word(PPS_PROCESS_FLAGS) & 0x180u, 0u) << "the client flags outlive the CALL";
  });
}

namespace {
// The client diagnostics a step reports, with their texts, and the CALL's
// failure.
std::vector<std::string> reported;
int record_reported(int, int msgno, va_list *args) {
  if (msgno != KQMSG_SQL_CLIENT_DIAGNOSTIC && msgno != KQMSG_PROCEDURE_REPORTED) return 0;
  std::string line = std::to_string(msgno);
  if (msgno == KQMSG_SQL_CLIENT_DIAGNOSTIC && args != nullptr) {
    // The message's argument is a counted string, as its "%s" reads it.
    const STR *t = va_arg(*args, const STR *);
    line += " " + std::string(reinterpret_cast<const char *>(t->data), static_cast<size_t>(t->length));
  }
  reported.push_back(line);
  return 0;
}
} // namespace

TEST(CallStatement, AProceduresDiagnosticsReachTheCallerAndFailTheCall) {
  in_procedures([](const QueryFixture &) {
    const int before = captures_left();
    const vdesc caller = ATvar[AT_HSTMT];
    ASSERT_EQ(caller.type, VD_SQLHANDLE);
    {
      Cursor c;
      ASSERT_EQ(prepare_reported(&c.s, "CALL *REFUSE();"), 0);
      ASSERT_NE(c.s.own.hstmt, nullptr) << "the CALL has no statement handle of its own";
      EXPECT_NE(static_cast<vdesc *>(c.s.own.hstmt)->w0.obj, caller.w0.obj);
      int r = 0;
      reported.clear();
      const int saved = Warnmode;
      Warnmode = 0;
      {
        velmora::ErrorLayer layer(LAYER_VERB, nullptr, record_reported);
        r = StmtExecute(&c.s);
      }
      Warnmode = saved;
      EXPECT_EQ(r, -2);
      const std::string client = std::to_string(KQMSG_SQL_CLIENT_DIAGNOSTIC);
      EXPECT_EQ(reported, (std::vector<std::string>{client + " Bad input row", client + " Second problem",
                                                     std::to_string(KQMSG_PROCEDURE_REPORTED)}));
      EXPECT_EQ(StmtFetch(&c.s), -2) << "the procedure's output is dropped";
      // The caller's own @HSTMT is back, still a live handle.
      EXPECT_EQ(ATvar[AT_HSTMT].type, VD_SQLHANDLE);
      EXPECT_EQ(ATvar[AT_HSTMT].w0.obj, caller.w0.obj);
      // Run again: the diagnostics were delivered, the new ones fail it again.
      const std::vector<int> w = warned([&] { r = StmtExecute(&c.s); });
      EXPECT_EQ(r, -2);
      EXPECT_EQ(std::count(w.begin(), w.end(), KQMSG_SQL_CLIENT_DIAGNOSTIC), 2) << ::testing::PrintToString(w);
    }
    EXPECT_EQ(captures_left(), before) << "a capture file remains";
  });
}

// A procedure that leaves messages queued for the client in the session's
// message-return buffer fails the CALL, though its handle has no
// diagnostics: its output is dropped, and the queued message stays the one
// the client sees (no 930996 over it). With nothing queued it succeeds.
TEST(CallStatement, MessagesQueuedForTheClientFailTheCall) {
  in_procedures([](const QueryFixture &) {
    Cursor c;
    ASSERT_EQ(prepare_reported(&c.s, "CALL *SHOW('a', 'b');"), 0);
    int r = 0;
    // The buffer as a served session holds it after the procedure reported
    // one message.
    velmora::pp_set_half(PPS_CAPTURE_COUNT, 1);
    const std::vector<int> w = warned([&] { r = StmtExecute(&c.s); });
    velmora::pp_set_half(PPS_CAPTURE_COUNT, 0);
    EXPECT_EQ(r, -2);
    EXPECT_EQ(std::count(w.begin(), w.end(), KQMSG_PROCEDURE_REPORTED), 0) << ::testing::PrintToString(w);
    EXPECT_EQ(StmtFetch(&c.s), -2) << "the procedure's output is dropped";
    ASSERT_EQ(StmtExecute(&c.s), 0);
    EXPECT_EQ(rows(c.s), (std::vector<std::string>{"a", "b", "end"}));
  });
}

TEST(CallStatement, ACallNeedsAStatementHandle) {
  in_procedures([](const QueryFixture &) {
    // Without the session's connection no handle can be made.
    const vdesc conn = ATvar[AT_HDBC];
    ATvar[AT_HDBC] = vdesc{};
    Cursor c;
    int r = 0;
    const std::vector<int> w = warned([&] { r = prepare(&c.s, "CALL *SHOW('a', 'b');"); });
    ATvar[AT_HDBC] = conn;
    EXPECT_EQ(r, -2);
    EXPECT_EQ(w, std::vector<int>{KQMSG_CALL_NO_HANDLE});
    EXPECT_EQ(c.s.own.hstmt, nullptr);
  });
}

TEST(CallStatement, TheResultColumnsOfASelectAreDescribed) {
  in_procedures([](const QueryFixture &) {
    Cursor c;
    ASSERT_EQ(prepare_reported(&c.s, "SELECT NAME, AGE FROM CUST;"), 0);
    ASSERT_EQ(StmtDescribeResult(&c.s, 0), 0);
    ASSERT_EQ(c.s.result_columns, 2);
    const sqlcoldesc *name = c.s.col_descs;
    const sqlcoldesc *age = name->next;
    ASSERT_NE(age, nullptr);
    EXPECT_EQ(name->number, 1);
    EXPECT_EQ(text(name->name), "NAME");
    EXPECT_FALSE(text(name->base_name).empty()); // the heading, else the name
    EXPECT_EQ(text(name->table_name), "CUST");
    EXPECT_EQ(age->number, 2);
    EXPECT_EQ(text(age->name), "AGE");
    for (const sqlcoldesc *d : {name, age}) {
      // The width comes from the column's format.
      const std::string f = text(d->format);
      ASSERT_GE(f.size(), 2u) << text(d->name);
      EXPECT_EQ(d->display_size, std::stoi(f.substr(0, f.size() - 1))) << text(d->name);
      EXPECT_NE(d->odbc_type, 0) << text(d->name);
    }
    EXPECT_EQ(c.s.column_map_count, 2);
  });
}

// The columns of an SQL table are described by the types, lengths and
// scales its definition declares; an expression by its value's class.
TEST(CallStatement, AnSqlTablesColumnsAreDescribedByTheirDeclaredTypes) {
  in_procedures([](const QueryFixture &) {
    Cursor c;
    ASSERT_EQ(prepare_reported(&c.s, "SELECT @ID, CUSTNO, ODATE, CLERK, SEQ, CUSTNO + 1 FROM ORDERS;"), 0);
    ASSERT_EQ(StmtDescribeResult(&c.s, 0), 0);
    struct Expected {
      const char *name;
      int32_t odbc_type, precision, scale;
    };
    constexpr int32_t kAny = -1;
    const Expected cases[] = {
        {"@ID", 1, 10, 0},         // CHAR(10): the key, by its key part
        {"CUSTNO", 4, 10, 0},      // INTEGER
        {"ODATE", 9, 10, 0},       // DATE
        {"CLERK", 12, 20, 0},      // VARCHAR(20)
        {"SEQ", 2, kAny, 6},       // NUMERIC: the scale the definition keeps
        {"CUSTNO + 1", 4, 10, 0}   // an expression: its value's class
    };
    const sqlcoldesc *d = c.s.col_descs;
    for (const Expected &e : cases) {
      ASSERT_NE(d, nullptr) << e.name;
      EXPECT_EQ(d->odbc_type, e.odbc_type) << e.name;
      if (e.precision != kAny) {
        EXPECT_EQ(d->precision, e.precision) << e.name;
      }
      EXPECT_EQ(d->scale, e.scale) << e.name;
      d = d->next;
    }
    EXPECT_EQ(d, nullptr);
  });
}

// Opening a table gives its reference the file's row estimate, kept once
// (as it is) in the file reference that every reference to the file
// shares, and keeps the file's usable indexes in its SQL information.
TEST(CallStatement, AnOpenedTableCarriesItsFilesRowEstimate) {
  in_procedures([](const QueryFixture &) {
    Cursor c;
    ASSERT_EQ(prepare_reported(&c.s, "SELECT A.@ID, B.@ID FROM ORDERS A, ORDERS B;"), 0);
    const tableref *a = c.s.compiled->tables;
    ASSERT_NE(a, nullptr);
    const tableref *b = a->next;
    ASSERT_NE(b, nullptr);
    ASSERT_NE(a->fd, nullptr);
    const int estimate = EstimateTableSize(a->fd);
    EXPECT_GT(estimate, 0);
    EXPECT_EQ(a->row_estimate, estimate);
    EXPECT_EQ(b->row_estimate, estimate);
    ASSERT_EQ(a->file, b->file);
    EXPECT_EQ(a->file->row_estimate, estimate);
    ASSERT_NE(a->fd->fd_sqlinfo, nullptr);
    EXPECT_EQ(a->fd->fd_sqlinfo->si_indexes, nullptr); // no index of two or more parts
  });
}
