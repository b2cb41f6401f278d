// Conversion between the server's text and the caller's C types, with the
// diagnostics each refusal records, and the dynamic-array helpers.
#include <cmath>
#include <cstring>

#include "qci_fixture.h"

namespace velmora::qci::test {
namespace {

// One conversion from server text. A code of 0 is exact, 1 means stored with a loss, and -1 means
// refused, in which case `value` is not looked at.
struct ToCase {
  std::string text;
  int ctype;
  int sqltype;
  int rc;
  const char *diag;  // "" none
  int64_t value;  // integers: the value stored
};

// Reads the stored integer back with the sign its C type calls for. The cell's 16-bit and 32-bit
// members are signed, so 65535 stored as QCI_C_USHORT would read as -1 without the cast.
int64_t stored(int ctype, const qci_cell &cell) {
  switch (ctype) {
  case QCI_C_UTINYINT: return cell.value.tiny;
  case QCI_C_STINYINT: case QCI_C_TINYINT: return static_cast<int8_t>(cell.value.tiny);
  case QCI_C_USHORT: return static_cast<uint16_t>(cell.value.i16);
  case QCI_C_SHORT: case QCI_C_SSHORT: return cell.value.i16;
  case QCI_C_ULONG: return static_cast<uint32_t>(cell.value.i32);
  default: return cell.value.i32;
  }
}

TEST(QciConversion, ServerTextToIntegers) {
  // Range cases sit at or just past a limit: 255 fits an unsigned byte, 32768 is one too many for
  // a short. A lost fraction is cut towards zero with a warning, so -12.5 gives -12, while 1.5e2
  // is the whole number 150 and gives none. 1e999 is reported as no number (22005), not as out of
  // range (22003).
  const ToCase cases[] = {
      {"12.5", QCI_C_SLONG, QCI_SQL_DOUBLE, 1, "22001/ODB930034", 12},
      {"-12.5", QCI_C_LONG, QCI_SQL_DOUBLE, 1, "22001/ODB930034", -12},
      {"300", QCI_C_UTINYINT, QCI_SQL_INTEGER, -1, "22003/ODB930009", 0},
      {"255", QCI_C_UTINYINT, QCI_SQL_INTEGER, 0, "", 255},
      {"-129", QCI_C_TINYINT, QCI_SQL_INTEGER, -1, "22003/ODB930009", 0},
      {"-1", QCI_C_ULONG, QCI_SQL_INTEGER, -1, "22003/ODB930009", 0},
      {"4294967295", QCI_C_ULONG, QCI_SQL_INTEGER, 0, "", 4294967295LL},
      {"2147483648", QCI_C_LONG, QCI_SQL_INTEGER, -1, "22003/ODB930009", 0},
      {"65535", QCI_C_USHORT, QCI_SQL_INTEGER, 0, "", 65535},
      {"32768", QCI_C_SHORT, QCI_SQL_INTEGER, -1, "22003/ODB930009", 0},
      {"abc", QCI_C_LONG, QCI_SQL_INTEGER, -1, "22005/ODB930037", 0},
      {"1.2.3", QCI_C_LONG, QCI_SQL_INTEGER, -1, "22005/ODB930037", 0},
      {" 42 ", QCI_C_LONG, QCI_SQL_INTEGER, 0, "", 42},
      {"\t+7", QCI_C_SSHORT, QCI_SQL_INTEGER, 0, "", 7},
      {"1.5e2", QCI_C_LONG, QCI_SQL_DOUBLE, 0, "", 150},
      {"1e999", QCI_C_LONG, QCI_SQL_DOUBLE, -1, "22005/ODB930037", 0},
  };
  for (const auto &c : cases) {
    Handles h;
    qci_cell cell{};
    EXPECT_EQ(qci_to_ctype(h.stmt.get(), c.ctype, c.sqltype, c.text, &cell, false), c.rc) << c.text;
    EXPECT_EQ(first_diag(h.stmt->diags), c.diag) << c.text;
    if (c.rc >= 0) {
      EXPECT_EQ(stored(c.ctype, cell), c.value) << c.text;
    }
  }
}

TEST(QciConversion, ServerTextToFloatsDatesTimesAndText) {
  // One statement serves the whole test. The diagnostics are cleared after each refusal or warning
  // so that the next check sees its own record and not an older one.
  Handles h;
  qci_cell cell{};
  EXPECT_EQ(qci_to_ctype(h.stmt.get(), QCI_C_DOUBLE, QCI_SQL_DOUBLE, "0.25", &cell, false), 0);
  EXPECT_EQ(cell.value.d, 0.25);
  // 1e39 is a valid double but lies above the largest float, about 3.4e38.
  EXPECT_EQ(qci_to_ctype(h.stmt.get(), QCI_C_FLOAT, QCI_SQL_DOUBLE, "1e39", &cell, false), -1);
  EXPECT_EQ(first_diag(h.stmt->diags), "22003/ODB930009");
  h.stmt->diags.clear();
  EXPECT_EQ(qci_to_ctype(h.stmt.get(), QCI_C_FLOAT, QCI_SQL_DOUBLE, "1234567", &cell, false), -1);
  EXPECT_EQ(first_diag(h.stmt->diags), "01004/ODB930012");  // more integer digits than a float keeps
  h.stmt->diags.clear();
  // This has seven digits like the value before, but those at risk are in the fraction, so the
  // value is stored with a warning instead of being refused.
  EXPECT_EQ(qci_to_ctype(h.stmt.get(), QCI_C_FLOAT, QCI_SQL_DOUBLE, "1.234567", &cell, false), 1);
  EXPECT_EQ(first_diag(h.stmt->diags), "22001/ODB930034");
  h.stmt->diags.clear();

  // Server dates count days from 1967-12-31, which is day 0. The parts are stored as year, month
  // and day.
  EXPECT_EQ(qci_to_ctype(h.stmt.get(), QCI_C_DATE, QCI_SQL_DATE, "0", &cell, false), 0);
  EXPECT_EQ(cell.value.dt[0], 1967);
  EXPECT_EQ(cell.value.dt[1], 12);
  EXPECT_EQ(cell.value.dt[2], 31);
  EXPECT_EQ(qci_to_ctype(h.stmt.get(), QCI_C_DATE, QCI_SQL_VARCHAR, "2024/5/17", &cell, false), 0);
  EXPECT_EQ(cell.value.dt[2], 17);
  // 9999-12-31 is day 2933628, so this is the first day past the limit.
  EXPECT_EQ(qci_to_ctype(h.stmt.get(), QCI_C_DATE, QCI_SQL_DATE, "2933629", &cell, false), -1);
  EXPECT_EQ(first_diag(h.stmt->diags), "22005/ODB930037");  // past 9999-12-31
  h.stmt->diags.clear();
  EXPECT_EQ(qci_to_ctype(h.stmt.get(), QCI_C_DATE, QCI_SQL_TIME, "0", &cell, false), -1);
  EXPECT_EQ(first_diag(h.stmt->diags), "S1093/ODB930031");
  h.stmt->diags.clear();
  // Times are seconds since midnight: 12 * 3600 + 34 * 60 + 56 = 45296. They use the same three
  // slots as a date.
  EXPECT_EQ(qci_to_ctype(h.stmt.get(), QCI_C_TIME, QCI_SQL_TIME, "45296", &cell, false), 0);
  EXPECT_EQ(cell.value.dt[0], 12);
  EXPECT_EQ(cell.value.dt[1], 34);
  EXPECT_EQ(cell.value.dt[2], 56);

  const std::string binary("\x01\xAB", 2);
  // Binary data becomes two hexadecimal digits for each byte, so two bytes give a length of 4.
  EXPECT_EQ(qci_to_ctype(h.stmt.get(), QCI_C_CHAR, QCI_SQL_BINARY, binary, &cell, true), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(cell.value.text.bytes)), "01AB");
  EXPECT_EQ(cell.value.text.length, 4);
  // The text was allocated for the caller, who has to release it before reusing the cell, because
  // the next conversion overwrites the pointer.
  tracked_free(cell.value.text.bytes);
  EXPECT_EQ(qci_to_ctype(h.stmt.get(), QCI_C_CHAR, QCI_SQL_DATE, "0", &cell, true), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(cell.value.text.bytes)), "1967-12-31");
  tracked_free(cell.value.text.bytes);
  EXPECT_EQ(qci_to_ctype(h.stmt.get(), QCI_C_BINARY, QCI_SQL_INTEGER, "1", &cell, false), -1);
  EXPECT_EQ(first_diag(h.stmt->diags), "07006/ODB930005");
  h.stmt->diags.clear();

  // The null value and the empty text.
  const std::string null_value(1, static_cast<char>(128));
  // The null value is a single byte 128. It is no number, yet the call succeeds and reports it
  // through the indicator: -1 for null, and -2 for the empty text below.
  EXPECT_EQ(qci_to_ctype(h.stmt.get(), QCI_C_LONG, QCI_SQL_INTEGER, null_value, &cell, false), 0);
  EXPECT_EQ(cell.indicator, -1);
  EXPECT_EQ(qci_to_ctype(h.stmt.get(), QCI_C_DATE, QCI_SQL_DATE, "", &cell, false), 0);
  EXPECT_EQ(cell.indicator, -2);
  EXPECT_TRUE(h.stmt->diags.empty());
}

// One conversion to server text. `ctype` must name the member of the cell that the helper filled,
// since nothing in the cell itself tells which one is valid.
struct FromCase {
  int ctype;
  qci_cell value;
  int sqltype;
  const char *text;  // nullptr: refused
  const char *diag;
};

// Also serves for times, with hour, minute and second in the same slots.
qci_cell date_cell(uint16_t y, uint16_t m, uint16_t d) {
  qci_cell c{};
  c.value.dt[0] = y;
  c.value.dt[1] = m;
  c.value.dt[2] = d;
  return c;
}

// The cell borrows the caller's characters and casts away their const, so it must be neither
// written through nor freed.
qci_cell text_cell(const char *s) {
  qci_cell c{};
  c.value.text.length = static_cast<int32_t>(std::strlen(s));
  c.value.text.bytes = reinterpret_cast<unsigned char *>(const_cast<char *>(s));
  return c;
}

qci_cell double_cell(double d) {
  qci_cell c{};
  c.value.d = d;
  return c;
}

// Serves the unsigned type as well: -1 passed as QCI_C_ULONG has the bits of 4294967295.
qci_cell long_cell(int32_t v) {
  qci_cell c{};
  c.value.i32 = v;
  return c;
}

TEST(QciConversion, CallerValuesToServerText) {
  // 30 February is refused as date parts, but as text it rolls over to 1 March, day 11749. Doubles
  // keep 15 significant digits, so 123456789012345678 ends in 346000. As a time, 3600.5 loses its
  // fraction, whereas 86399.5 is refused although 86399 is the last second of a day.
  const FromCase cases[] = {
      {QCI_C_DATE, date_cell(2000, 2, 30), QCI_SQL_NUMERIC, nullptr, "22005/ODB930037"},
      {QCI_C_DATE, date_cell(2000, 3, 1), QCI_SQL_DATE, "11749", ""},
      {QCI_C_DATE, date_cell(2000, 3, 1), QCI_SQL_CHAR, "2000-03-01", ""},
      {QCI_C_DATE, date_cell(2000, 13, 1), QCI_SQL_CHAR, nullptr, "22005/ODB930037"},
      {QCI_C_DATE, date_cell(2000, 3, 1), QCI_SQL_TIME, nullptr, "07006/ODB930005"},
      {QCI_C_CHAR, text_cell("2000-02-30"), QCI_SQL_DATE, "11749", ""},
      {QCI_C_CHAR, text_cell("soon"), QCI_SQL_DATE, nullptr, "22005/ODB930037"},
      {QCI_C_CHAR, text_cell("12:30pm"), QCI_SQL_TIME, "45000", ""},
      {QCI_C_CHAR, text_cell("12x"), QCI_SQL_INTEGER, nullptr, "22005/ODB930037"},
      {QCI_C_CHAR, text_cell("ab'c"), QCI_SQL_VARCHAR, "ab'c", ""},
      {QCI_C_TIME, date_cell(24, 0, 0), QCI_SQL_TIME, nullptr, "22005/ODB930037"},
      {QCI_C_TIME, date_cell(12, 30, 0), QCI_SQL_TIME, "45000", ""},
      {QCI_C_TIME, date_cell(12, 30, 0), QCI_SQL_DATE, nullptr, "07006/ODB930005"},
      {QCI_C_LONG, long_cell(86400), QCI_SQL_TIME, nullptr, "22005/ODB930037"},
      {QCI_C_LONG, long_cell(-42), QCI_SQL_INTEGER, "-42", ""},
      {QCI_C_LONG, long_cell(2933629), QCI_SQL_DATE, nullptr, "22005/ODB930037"},
      {QCI_C_ULONG, long_cell(-1), QCI_SQL_DECIMAL, "4294967295", ""},
      {QCI_C_DOUBLE, double_cell(1.0 / 3.0), QCI_SQL_VARCHAR, "0.333333333333333", ""},
      {QCI_C_DOUBLE, double_cell(0.1), QCI_SQL_VARCHAR, "0.1", ""},
      {QCI_C_DOUBLE, double_cell(1e20), QCI_SQL_DOUBLE, "100000000000000000000", ""},
      {QCI_C_DOUBLE, double_cell(123456789012345678.0), QCI_SQL_DOUBLE, "123456789012346000", ""},
      {QCI_C_DOUBLE, double_cell(-2.5), QCI_SQL_DOUBLE, "-2.5", ""},
      {QCI_C_DOUBLE, double_cell(1e-20), QCI_SQL_DOUBLE, "0", ""},
      {QCI_C_DOUBLE, double_cell(3600.5), QCI_SQL_TIME, "3600", ""},
      {QCI_C_DOUBLE, double_cell(86399.5), QCI_SQL_TIME, nullptr, "22005/ODB930037"},
      {QCI_C_BINARY, text_cell("AB"), QCI_SQL_INTEGER, nullptr, "07006/ODB930005"},
  };
  for (const auto &c : cases) {
    Handles h;
    std::string out;
    int rc = qci_from_ctype(h.stmt.get(), c.ctype, c.sqltype, &c.value, out);
    EXPECT_EQ(rc, c.text ? 0 : -1) << c.ctype << " to " << c.sqltype << " " << (c.text ? c.text : c.diag);
    if (c.text) {
      EXPECT_EQ(out, c.text);
    }
    EXPECT_EQ(first_diag(h.stmt->diags), c.diag) << (c.text ? c.text : c.diag);
  }
}

TEST(QciConversion, DecimalFormOfDoubles) {
  // The result has at most 16 decimals and no exponent: 0.6e-16 rounds up to the last place and
  // 0.4e-16 down to 0. Negative zero loses its sign. The literal with sixteen nines after the
  // point is already exactly 10 as a double.
  const std::pair<double, const char *> cases[] = {
      {0.0, "0"},        {-0.0, "0"},  {12.5, "12.5"},       {0.6e-16, "0.0000000000000001"},
      {0.4e-16, "0"},    {99.0, "99"}, {9.9999999999999999, "10"}, {1e-5, "0.00001"},
  };
  for (const auto &[value, text] : cases)
    EXPECT_EQ(qci_decimal_text(value), text) << value;
}

TEST(QciConversion, DynamicArrayHelpers) {
  const unsigned char vm = 253, fm = 254;
  const unsigned char ab[] = {'A', vm, 'B'};
  // A text of length 0 has no values; otherwise the count is one more than the number of marks.
  EXPECT_EQ(qci_dcount(0, ab, vm), 0);
  EXPECT_EQ(qci_dcount(3, ab, vm), 2);

  int32_t pos = 0, code = -1;
  // The position starts at 0 and is left on the mark that ended the value, counted from 1: here 2.
  // The code tells which mark that was, 3 for byte 253 and 2 for byte 254, and 0 means the text
  // ended. At the end the position is one past the length, so a further call finds nothing.
  qci_counted v = qci_xremove(3, ab, &pos, &code, vm);
  // The value is not closed by a NUL, so its length has to be used.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(v.bytes), static_cast<size_t>(v.length)), "A");
  EXPECT_EQ(code, 3);
  EXPECT_EQ(pos, 2);
  v = qci_xremove(3, ab, &pos, &code, vm);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(v.bytes), static_cast<size_t>(v.length)), "B");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(pos, 4);
  v = qci_xremove(3, ab, &pos, &code, vm);
  EXPECT_EQ(v.length, 0);
  EXPECT_EQ(v.bytes, nullptr);
  EXPECT_EQ(code, 0);

  // A higher mark ends a value too; an empty value has no pointer.
  const unsigned char afb[] = {'A', fm, vm, 'B'};
  pos = 0;
  v = qci_xremove(4, afb, &pos, &code, vm);
  EXPECT_EQ(v.length, 1);
  EXPECT_EQ(code, 2);
  // The call goes on behind the field mark and meets the value mark at once, so the value between
  // them is empty.
  v = qci_xremove(4, afb, &pos, &code, vm);
  EXPECT_EQ(v.length, 0);
  EXPECT_EQ(v.bytes, nullptr);
  EXPECT_EQ(code, 3);
}

}  // namespace
}  // namespace velmora::qci::test
