// Parameter and column data conversion on a VELMORA server's statement: a
// table of parameter values with the text sent or the SQLSTATE refused, and
// a table of received values with what the bound variable holds afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "client_support.h"
#include "temp_dir.h"
#include "velmora/vdesc.h"

using namespace sqltest;
using namespace velmora::sqlclient;

namespace {

// Takes values through the client's conversion in both directions. A parameter is bound with
// KQSQLSetParam and converted by KQSQLParamToWire, which leaves the text to send in the parameter
// node. A received text is put into a column node by hand, and KQSQLColumnToVar stores it in the
// bound variable. The connection is only marked as logged on, so nothing is sent to a server, but
// its data source decides which rules apply. Refusals are read back from the statement as
// SQLSTATEs.
constexpr int kInput = 1;
constexpr int kOutput = 4;

// The variable owns what str_store puts into it, so whoever calls this must end with rel_var.
vdesc text_value(const std::string &t) {
  vdesc v{};
  str_store(STR{static_cast<int32_t>(t.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(t.data()))},
            &v, 0);
  return v;
}
vdesc double_value(double d) {
  vdesc v{};
  num_store(d, &v);
  return v;
}
vdesc null_value() {
  vdesc v{};
  v.type = VD_SQLNULL;
  return v;
}
vdesc int_value(int32_t n) {
  vdesc v{};
  v.type = VD_INTEGER;
  v.w0.ival = n;
  return v;
}
// Goes by the stored length and not by a terminator, so binary values compare whole. It is valid
// for a string variable only.
std::string text_of(const vdesc &v) {
  return std::string(reinterpret_cast<const char *>(v.w1.data), static_cast<std::size_t>(v.w0.len));
}

// Day 0 is 31 December 1967, so 1 January 1968 is day 1 and 2024-01-31 is day 20485.
int32_t day_number(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  return static_cast<int32_t>((sys_days{year{y} / month{m} / day{d}} - sys_days{year{1967} / December / 31}).count());
}

// The statement hangs on the connection and the connection on the environment, so they are made in
// that order and given up in reverse. The connection gets its connected state from
// loaded_connection, without a logon.
struct Server {
  velmora::test::TempDir dir;
  SqlEnvHandle *env = nullptr;
  SqlConnHandle *c = nullptr;
  SqlStmtHandle *s = nullptr;
  Server() {
    const auto path = dir.write("kqodbc.config", "[ODBC DATA SOURCES]\n<far>\nDBMSTYPE = VELMORA\n"
                                                 "NETWORK = TCP/IP\nHOST = 192.0.2.10\n");
    EXPECT_EQ(KQSQLAllocEnv(&env, nullptr, nullptr), 0);
    EXPECT_EQ(KQSQLSetConfigFile(env, 1, path.c_str()), 0);
    c = loaded_connection(env, "far");
    EXPECT_EQ(KQSQLAllocStmt(c, &s, nullptr, nullptr), 0);
  }
  ~Server() {
    KQSQLFreeStmt(s, SQLCLIENT_DROP, nullptr);
    release(env);
  }
};

} // namespace

// Byte FD separates the values of a list, and each value is converted by itself: two dates become
// "20485", FD, "20486". Times become seconds, 12:30:00 being 12 * 3600 + 30 * 60 = 45000. A day
// number loses its fraction, 20000.7 giving 20000, and the sum 0.1 + 0.2 is sent as "0.3" without
// its binary rounding error.
TEST(DataConversion, ParametersBecomeTheTextAVelmoraServerTakesOrAreRefused) {
  struct Case {
    const char *what;
    vdesc value;
    int program, sql, direction;
    int rc;
    // SQL null goes out as the single byte 80, while an output-only parameter sends an empty text
    // whatever it holds. The literals are split after FD because a hexadecimal escape would
    // swallow the digits that follow.
    std::string sent; // or the SQLSTATE when rc is -1
  } cases[] = {
      {"ISO date", text_value("2024-01-31"), 100, 9, kInput, 0, std::to_string(day_number(2024, 1, 31))},
      {"default date", text_value("31 JAN 2024"), 100, 9, kInput, 0, std::to_string(day_number(2024, 1, 31))},
      {"dates value by value", text_value("2024-01-31\xFD" "2024-02-01"), 100, 9, kInput, 0,
       std::to_string(day_number(2024, 1, 31)) + "\xFD" + std::to_string(day_number(2024, 2, 1))},
      {"date at the limit", double_value(4000000000.0), 100, 9, kInput, -1, "22008"},
      {"day number as a double", double_value(20000.7), 101, 9, kInput, 0, "20000"},
      {"not a date", text_value("yesterday"), 100, 9, kInput, -1, "22008"},
      {"time", text_value("12:30:00"), 100, 10, kInput, 0, "45000"},
      {"number list with a word", text_value("1\xFD" "two\xFD" "3"), 100, 4, kInput, -1, "22005"},
      {"numbers", text_value("1\xFD" "2.5"), 100, 3, kInput, 0, "1\xFD" "2.5"},
      {"double", double_value(0.1 + 0.2), 100, 8, kInput, 0, "0.3"},
      {"integer", int_value(-42), 100, 12, kInput, 0, "-42"},
      {"SQL null", null_value(), 100, 12, kInput, 0, "\x80"},
      {"output only", text_value("ignored"), 100, 12, kOutput, 0, ""},
      {"program type 1", text_value("x"), 1, 12, kInput, -1, "S1003"},
      {"date program type for a number", text_value("1"), 101, 4, kInput, -1, "07006"},
      {"double for binary", double_value(1.5), 100, -2, kInput, -1, "S1003"},
      {"a type without a width", text_value("1"), 100, -7, kInput, -1, "S1003"},
  };
  for (Case &k : cases) {
    // A fresh statement for each row keeps the diagnostics of one row from being read as those of
    // the next.
    Server srv;
    SqlParamNode *p = nullptr;
    const int set = KQSQLSetParam(srv.s, 1, k.direction, k.program, k.sql, 0, 0, &k.value, 0, nullptr, nullptr,
                                  nullptr, &p);
    // A row may be refused here already, for its types, or later in the conversion, for its value.
    // The table does not say which. After a refusal here the node is not looked at, and the
    // variable still has to be released.
    if (set != 0) {
      EXPECT_EQ(k.rc, -1) << k.what;
      EXPECT_EQ(state_of(nullptr, nullptr, srv.s), k.sent) << k.what;
      rel_var(&k.value);
      continue;
    }
    const int rc = KQSQLParamToWire(srv.s, p);
    EXPECT_EQ(rc, k.rc) << k.what;
    if (rc == 0) {
      EXPECT_EQ(p->value, k.sent) << k.what;
    } else {
      EXPECT_EQ(state_of(nullptr, nullptr, srv.s), k.sent) << k.what;
    }
    rel_var(&k.value);
  }
}

// Here precision and scale are checked. Precision 5 with scale 2 leaves 3 digits before the point:
// 123.45 fits, while 1234.5 has 4 and is refused with 22003. Too many fraction digits are milder:
// 1.234 returns 1 and the text is still sent uncut.
TEST(DataConversion, ATarnisServerGetsTypedValuesWithTheirText) {
  velmora::test::TempDir dir;
  const auto path = dir.write("kqodbc.config", "[ODBC DATA SOURCES]\n<old>\nDBMSTYPE = TARNIS\n"
                                               "NETWORK = TCP/IP\nHOST = 192.0.2.11\n");
  SqlEnvHandle *env = nullptr;
  ASSERT_EQ(KQSQLAllocEnv(&env, nullptr, nullptr), 0);
  ASSERT_EQ(KQSQLSetConfigFile(env, 1, path.c_str()), 0);
  SqlConnHandle *c = loaded_connection(env, "old");
  struct Case {
    const char *what;
    vdesc value;
    int sql;
    uint32_t precision;
    int scale;
    int rc;
    std::string sent; // or the SQLSTATE
  } cases[] = {
      {"decimal", text_value("123.45"), 3, 5, 2, 0, "123.45"},
      {"too many integer digits", text_value("123456.5"), 3, 5, 2, -1, "22003"},
      {"number beyond precision less scale", double_value(1234.5), 3, 5, 2, -1, "22003"},
      {"too many fraction digits", double_value(1.234), 3, 5, 2, 1, "1.234"},
      {"integer within its precision", int_value(99), 5, 2, 0, 0, "99"},
      {"integer beyond its precision", int_value(100), 5, 2, 0, -1, "22003"},
      {"text wider than the parameter", text_value("abcdef"), 1, 3, 0, -1, "22003"},
      {"date", text_value("2024-01-31"), 9, 0, 0, 0, std::to_string(day_number(2024, 1, 31))},
      {"double", double_value(2.5), 8, 0, 0, 0, "2.5"},
  };
  for (Case &k : cases) {
    SqlStmtHandle *s = nullptr;
    ASSERT_EQ(KQSQLAllocStmt(c, &s, nullptr, nullptr), 0);
    SqlParamNode *p = nullptr;
    // Binding must succeed for every row, so each refusal in this table comes from the conversion
    // below.
    ASSERT_EQ(KQSQLSetParam(s, 1, kInput, 100, k.sql, k.precision, k.scale, &k.value, 0, nullptr, nullptr, nullptr,
                            &p),
              0)
        << k.what;
    const int rc = KQSQLParamToWire(s, p);
    EXPECT_EQ(rc, k.rc) << k.what;
    // Only -1 is a refusal. The result 1 also leaves a text in the node, so it is checked along
    // with 0.
    if (rc == -1) {
      EXPECT_EQ(state_of(nullptr, nullptr, s), k.sent) << k.what;
    } else {
      EXPECT_EQ(p->value, k.sent) << k.what;
    }
    rel_var(&k.value);
    KQSQLFreeStmt(s, SQLCLIENT_DROP, nullptr);
  }
  release(env);
}

// The text decides the type of a stored number: "12.5" gives a double and "12" an integer. Day
// numbers and seconds are stored as strings of digits. A timestamp gives its date or its time
// part, depending on the program type. The byte 80 alone makes the variable SQL null, whereas an
// empty text stays an empty string.
TEST(DataConversion, ReceivedValuesAreStoredByProgramType) {
  struct Case {
    const char *what;
    std::string received;
    int sql, program;
    int rc;
    int type; // the variable's type afterwards
    std::string held;
  } cases[] = {
      {"number with a fraction", "12.5", 1, 102, 0, VD_DOUBLE, "12.5"},
      {"whole number", "12", 1, 102, 0, VD_INTEGER, "12"},
      {"letters for a number", "ab", 1, 102, -1, VD_STRING, "unchanged"},
      {"sixteen integer digits", "1234567890123456", 1, 102, -1, VD_STRING, "unchanged"},
      {"binary as hexadecimal", std::string("\x01\xAB", 2), -2, 1, 0, VD_STRING, "01AB"},
      {"binary as bytes", std::string("\x01\xAB", 2), -3, -2, 0, VD_STRING, std::string("\x01\xAB", 2)},
      {"binary as a number", "x", -2, 102, -1, VD_STRING, "unchanged"},
      {"ISO date to day number", "2024-01-31", 9, 101, 0, VD_STRING, std::to_string(day_number(2024, 1, 31))},
      {"day number shown", std::to_string(day_number(2024, 1, 31)), 9, 1, 0, VD_STRING, "2024-01-31"},
      {"time text to seconds", "12:30:00", 10, 103, 0, VD_STRING, "45000"},
      {"timestamp's date", "2024-01-31 12:30:00", 11, 101, 0, VD_STRING, std::to_string(day_number(2024, 1, 31))},
      {"timestamp's time", "2024-01-31 12:30:00", 11, 103, 0, VD_STRING, "45000"},
      {"date for a number", "1", 4, 101, -1, VD_STRING, "unchanged"},
      {"SQL null", "\x80", 12, 1, 0, VD_SQLNULL, ""},
      {"empty", "", 12, 1, 0, VD_STRING, ""},
  };
  for (const Case &k : cases) {
    Server srv;
    // The old content is a marker: after a refused conversion the variable must still hold it,
    // with its type.
    vdesc v = text_value("unchanged");
    SqlColumnNode col;
    col.value = k.received;
    col.sql_type = static_cast<int16_t>(k.sql);
    col.program_type = static_cast<int16_t>(k.program);
    col.bound = &v;
    EXPECT_EQ(KQSQLColumnToVar(srv.s, &col), k.rc) << k.what;
    if (k.rc != 0) {
      EXPECT_NE(state_of(nullptr, nullptr, srv.s), "") << k.what;
    }
    EXPECT_EQ(v.type, k.type) << k.what;
    // Chosen by the type really found, since each type keeps its value in another field. SQL null
    // has no value, so its type alone is checked.
    if (v.type == VD_STRING) {
      EXPECT_EQ(text_of(v), k.held) << k.what;
    } else if (v.type == VD_INTEGER) {
      EXPECT_EQ(std::to_string(v.w0.ival), k.held) << k.what;
    } else if (v.type == VD_DOUBLE) {
      EXPECT_DOUBLE_EQ(v.w0.dval, std::stod(k.held)) << k.what;
    }
    rel_var(&v);
  }
}

// Storing a text over the handle would lose the variable's hold on the statement. The refusal must
// come before anything in the variable is touched, so type and pointer are both checked. There is
// no rel_var here, because the destructor of Server drops the statement.
TEST(DataConversion, AVariableHoldingAStatementHandleIsNotOverwritten) {
  Server srv;
  vdesc v{};
  v.type = VD_SQLHANDLE;
  v.w0.obj = srv.s;
  SqlColumnNode col;
  col.value = "text";
  col.sql_type = 1;
  col.program_type = 1;
  col.bound = &v;
  EXPECT_EQ(KQSQLColumnToVar(srv.s, &col), -1);
  EXPECT_EQ(state_of(nullptr, nullptr, srv.s), "IM996");
  EXPECT_EQ(v.type, VD_SQLHANDLE);
  EXPECT_EQ(v.w0.obj, srv.s);
}

TEST(DataConversion, NumericShapeCountsSignificantDigits) {
  int integer = 0, significant = 0, total = 0;
  // Blanks, sign, leading zeros and the zeros that end the fraction do not count: 7.25 remains,
  // with 1 integer digit and 3 in all. The exponent is accepted but does not move the point, as
  // 7250 would have 4 integer digits.
  EXPECT_EQ(KQSQLNumericShape(" -007.2500E+3 ", 14, &integer, &significant, &total), 0);
  EXPECT_EQ(integer, 1);
  EXPECT_EQ(total, 3);
  EXPECT_NE(KQSQLNumericShape("1.2.3", 5, &integer, &significant, &total), 0);
  // An exponent needs digits before it.
  EXPECT_NE(KQSQLNumericShape("E5", 2, &integer, &significant, &total), 0);
  EXPECT_EQ(KQSQLCheckEach("1\xFD\xFD" "2", 4, nullptr), 0) << "empty values pass";
  // One bad value refuses the whole list, though the 1 before it is a number.
  EXPECT_EQ(KQSQLCheckEach("1\xFDx", 3, nullptr), -1);
}
