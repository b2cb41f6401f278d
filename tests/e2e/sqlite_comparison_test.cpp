// SQL answers beside SQLite's on the same rows. Three tables made by the
// DDL processor, DEPT, EMP and PROJ, hold nulls, repeated values and
// references to rows that do not exist (EMP's department 9, PROJ's
// employee 40); the same rows go into an SQLite database through its
// library. Each query below runs at kqsh and in SQLite and their rows must
// agree: filters with nulls, joins and outer joins, grouping and set
// functions, sub-queries with IN, EXISTS, ANY and ALL, UNION, views read
// with ORDER BY, GROUP BY and in joins, dates and day counts, a COUNT of a
// decimal column. Where this engine's rules answer otherwise than SQLite
// (docs/decisions.md lists them), SQLite is asked the query that gives this
// engine's answer, and the case says so; a NULL in an IN list is refused.
// Rows compare as sets unless the query orders them; numbers compare by
// value, a null as an empty cell.
#include "sql_tables.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#if VELMORA_TEST_SQLITE
#include <sqlite3.h>
#endif

using namespace velmora::test;

namespace {

using Row = std::vector<std::string>;

// One query: its text at kqsh, the text SQLite is asked (the same when
// empty) and whether its rows come in order.
struct Case {
  const char *velmora;
  const char *sqlite;
  bool ordered;
};

// The day number of a date: day 0 is 31 December 1967.
long day_number(int y, int m, int d) {
  y -= m <= 2;
  const long era = (y >= 0 ? y : y - 399) / 400;
  const long yoe = y - era * 400;
  const long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const long days_since_1970 = era * 146097 + doe - 719468;
  return days_since_1970 + 732;
}

struct Fixture {
  std::vector<std::string> inserts; // the same INSERT statements for both
  std::string sqlite_schema;
};

std::string quoted(const std::string &s) {
  return s.empty() ? "NULL" : "'" + s + "'";
}

std::string number(long v, bool null) {
  return null ? "NULL" : std::to_string(v);
}

// The rows: a few of every kind the queries look for.
Fixture fixture() {
  Fixture f;
  const char *dnames[] = {"Sales", "Sales", "Ops", "", "Dev", "Dev"};
  const char *budgets[] = {"1500.50", "", "900.00", "2500.75", "1500.50", "300.00"};
  for (int d = 1; d <= 6; ++d)
    f.inserts.push_back("INSERT INTO DEPT (DNO, DNAME, BUDGET) VALUES (" + std::to_string(d) + ", " +
                        quoted(dnames[d - 1]) + ", " + (budgets[d - 1][0] ? budgets[d - 1] : "NULL") + ");");
  const char *names[] = {"Ann", "Ben", "Cora", "Dan", "Eve", "Ann", "Gail", "Hugo", "Ida", "Ben"};
  for (int e = 1; e <= 30; ++e) {
    const int dno = e % 8; // 0 and 7 name no department...
    const bool dno_null = dno == 0;
    const long dept = dno == 7 ? 9 : dno; // ...and 9 a department that is not there
    const bool sal_null = e % 7 == 0;
    const long sal_cents = 100000 + (e * 37 % 11) * 25000; // repeated amounts
    const bool age_null = e % 5 == 0;
    const long age = 20 + e * 13 % 40;
    const bool hired_null = e % 9 == 0;
    const int y = 2010 + e % 12, m = 1 + e % 12, d = 1 + e * 7 % 28;
    char sal[32], date[32];
    std::snprintf(sal, sizeof sal, "%ld.%02ld", sal_cents / 100, sal_cents % 100);
    std::snprintf(date, sizeof date, "%02d/%02d/%04d", m, d, y);
    f.inserts.push_back("INSERT INTO EMP (ENO, ENAME, DNO, SAL, AGE, HIRED) VALUES (" + std::to_string(e) + ", " +
                        quoted(names[e % 10]) + ", " + number(dept, dno_null) + ", " +
                        (sal_null ? std::string("NULL") : std::string(sal)) + ", " + number(age, age_null) + ", " +
                        (hired_null ? std::string("NULL") : "'" + std::string(date) + "'") + ");");
  }
  const char *titles[] = {"Alpha", "Beta", "Alpha", "Gamma", "", "Delta"};
  for (int p = 1; p <= 12; ++p) {
    const long eno = p == 11 ? 40 : p * 3 % 31; // 40 is no employee
    const bool eno_null = p == 12;
    const bool hours_null = p % 4 == 0;
    f.inserts.push_back("INSERT INTO PROJ (PNO, ENO, HOURS, TITLE) VALUES (" + std::to_string(p) + ", " +
                        number(eno, eno_null) + ", " + number(10 * (p % 5) + 5, hours_null) + ", " +
                        quoted(titles[p % 6]) + ");");
  }
  f.sqlite_schema = "CREATE TABLE DEPT (DNO INTEGER PRIMARY KEY, DNAME TEXT, BUDGET NUMERIC);"
                    "CREATE TABLE EMP (ENO INTEGER PRIMARY KEY, ENAME TEXT, DNO INTEGER, SAL NUMERIC, AGE INTEGER,"
                    " HIRED INTEGER);"
                    "CREATE TABLE PROJ (PNO INTEGER PRIMARY KEY, ENO INTEGER, HOURS INTEGER, TITLE TEXT);";
  return f;
}

// The INSERT as SQLite takes it: a date written MM/DD/YYYY becomes its day
// number, as this engine keeps it.
std::string sqlite_insert(std::string s) {
  for (size_t at = s.find('\''); at != std::string::npos; at = s.find('\'', at + 1)) {
    const size_t end = s.find('\'', at + 1);
    const std::string v = s.substr(at + 1, end - at - 1);
    int m = 0, d = 0, y = 0;
    if (v.size() == 10 && std::sscanf(v.c_str(), "%d/%d/%d", &m, &d, &y) == 3) {
      const std::string n = std::to_string(day_number(y, m, d));
      s.replace(at, end - at + 1, n);
      at += n.size() - 1;
    } else {
      at = end;
    }
  }
  return s;
}

// A day number shown as kqsh shows a DATE column (MM-DD-YY).
const char *kShownDate = "strftime('%m-%d-', '1967-12-31', '+' || HIRED || ' days') || "
                         "substr(strftime('%Y', '1967-12-31', '+' || HIRED || ' days'), 3)";

std::vector<Case> cases() {
  static const std::string hired_after = std::to_string(day_number(2015, 1, 1));
  static const std::string s1 = "SELECT ENO, " + std::string(kShownDate) + " FROM EMP WHERE HIRED > " + hired_after;
  static const std::string s2 = "SELECT ENO FROM EMP WHERE HIRED + 30 > " + hired_after + " AND HIRED < " + hired_after;
  return {
      // Filters with nulls.
      {"SELECT ENO, ENAME FROM EMP WHERE SAL > 3000;", "", false},
      {"SELECT ENO FROM EMP WHERE AGE IS NULL;", "", false},
      {"SELECT ENO FROM EMP WHERE AGE IS NOT NULL AND SAL < 2500;", "", false},
      {"SELECT ENO FROM EMP WHERE DNO <> 2;", "", false},
      {"SELECT ENO FROM EMP WHERE NOT (AGE > 40);", "", false},
      {"SELECT ENO FROM EMP WHERE ENAME = 'Ann' OR AGE = 30;", "", false},
      {"SELECT ENO FROM EMP WHERE AGE BETWEEN 30 AND 40;", "", false},
      {"SELECT ENO FROM EMP WHERE DNO IN (1, 3, 9);", "", false},
      {"SELECT ENO FROM EMP WHERE ENAME LIKE 'A%';", "", false},
      // Joins and outer joins.
      {"SELECT EMP.ENO, DEPT.DNAME FROM EMP, DEPT WHERE EMP.DNO = DEPT.DNO;", "", false},
      {"SELECT EMP.ENO, DEPT.DNO FROM EMP LEFT OUTER JOIN DEPT ON EMP.DNO = DEPT.DNO;", "", false},
      {"SELECT PROJ.PNO, EMP.ENAME, DEPT.DNAME FROM PROJ, EMP, DEPT WHERE PROJ.ENO = EMP.ENO AND EMP.DNO = DEPT.DNO;",
       "", false},
      // Grouping and set functions.
      {"SELECT DNO, COUNT(*), SUM(SAL), MAX(AGE), MIN(SAL) FROM EMP GROUP BY DNO;", "", false},
      {"SELECT DNO, COUNT(*) FROM EMP GROUP BY DNO HAVING COUNT(*) > 3;", "", false},
      {"SELECT COUNT(AGE), COUNT(SAL), COUNT(DISTINCT DNO), COUNT(*) FROM EMP;", "", false},
      {"SELECT AVG(SAL) FROM EMP;", "", false},
      // AVG of an INTEGER column is an integer, rounded.
      {"SELECT AVG(AGE) FROM EMP;", "SELECT CAST(ROUND(AVG(AGE)) AS INTEGER) FROM EMP", false},
      // INTEGER / INTEGER is approximate.
      {"SELECT ENO, AGE / 4 FROM EMP WHERE ENO < 8;", "SELECT ENO, AGE / 4.0 FROM EMP WHERE ENO < 8", false},
      // An INTEGER column meets a decimal literal rounded.
      {"SELECT ENO FROM EMP WHERE AGE = 32.6;", "SELECT ENO FROM EMP WHERE AGE = 33", false},
      // Sub-queries.
      {"SELECT ENO FROM EMP WHERE DNO IN (SELECT DNO FROM DEPT WHERE BUDGET > 1000);", "", false},
      {"SELECT DNO FROM DEPT WHERE DNO NOT IN (SELECT DNO FROM EMP WHERE DNO IS NOT NULL);", "", false},
      {"SELECT ENO FROM EMP WHERE EXISTS (SELECT * FROM PROJ WHERE PROJ.ENO = EMP.ENO);", "", false},
      {"SELECT ENO FROM EMP WHERE NOT EXISTS (SELECT * FROM PROJ WHERE PROJ.ENO = EMP.ENO);", "", false},
      {"SELECT DNO FROM DEPT WHERE BUDGET > ANY (SELECT SAL FROM EMP WHERE DNO = 1);",
       "SELECT DNO FROM DEPT WHERE BUDGET > (SELECT MIN(SAL) FROM EMP WHERE DNO = 1)", false},
      {"SELECT ENO FROM EMP WHERE SAL < ANY (SELECT BUDGET FROM DEPT);",
       "SELECT ENO FROM EMP WHERE SAL < (SELECT MAX(BUDGET) FROM DEPT)", false},
      {"SELECT ENO FROM EMP WHERE AGE < ALL (SELECT AGE FROM EMP WHERE DNO = 3 AND AGE IS NOT NULL);",
       "SELECT ENO FROM EMP WHERE AGE < (SELECT MIN(AGE) FROM EMP WHERE DNO = 3)", false},
      {"SELECT ENO FROM EMP WHERE SAL > (SELECT AVG(SAL) FROM EMP);", "", false},
      // UNION.
      {"SELECT DNO FROM EMP UNION SELECT DNO FROM DEPT;", "", false},
      {"SELECT DNO FROM DEPT WHERE DNO < 3 UNION ALL SELECT DNO FROM DEPT WHERE DNO < 4;", "", false},
      {"SELECT ENO, TITLE FROM PROJ WHERE TITLE = 'Alpha' UNION SELECT PNO, TITLE FROM PROJ WHERE HOURS > 30;", "",
       false},
      // Ordering: a null sorts last ascending, first descending.
      {"SELECT ENO, AGE FROM EMP ORDER BY AGE, ENO;", "SELECT ENO, AGE FROM EMP ORDER BY AGE NULLS LAST, ENO", true},
      {"SELECT DISTINCT DNAME FROM DEPT ORDER BY DNAME DESC;",
       "SELECT DISTINCT DNAME FROM DEPT ORDER BY DNAME DESC NULLS FIRST", true},
      // Views.
      {"SELECT * FROM RICH ORDER BY ENO;", "SELECT ENO, ENAME, SAL FROM EMP WHERE SAL > 2000 ORDER BY ENO", true},
      {"SELECT ENAME, COUNT(*) FROM RICH GROUP BY ENAME;",
       "SELECT ENAME, COUNT(*) FROM EMP WHERE SAL > 2000 GROUP BY ENAME", false},
      {"SELECT RICH.ENO, DEPTS.DNAME FROM RICH, EMP, DEPTS WHERE RICH.ENO = EMP.ENO AND EMP.DNO = DEPTS.DNO;",
       "SELECT EMP.ENO, DEPT.DNAME FROM EMP, DEPT WHERE SAL > 2000 AND EMP.DNO = DEPT.DNO AND DNAME IS NOT NULL",
       false},
      {"SELECT DNAME FROM DEPTS ORDER BY DNAME;",
       "SELECT DNAME FROM (SELECT DISTINCT DNO, DNAME FROM DEPT WHERE DNAME IS NOT NULL) ORDER BY DNAME", true},
      {"SELECT ENO, SAL * 2 FROM RICH WHERE SAL > 2500;", "SELECT ENO, SAL * 2 FROM EMP WHERE SAL > 2500", false},
      // Dates and day counts.
      {"SELECT ENO, HIRED FROM EMP WHERE HIRED > '01/01/2015';", s1.c_str(), false},
      {"SELECT ENO FROM EMP WHERE HIRED + 30 > '01/01/2015' AND HIRED < '01/01/2015';", s2.c_str(), false},
      {"SELECT ENO, HIRED - HIRED FROM EMP WHERE ENO < 5;", "", false},
  };
}

// The statements of a kqsh screen: each statement's output lines, by the
// statement's echo (">" and the statement).
std::map<std::string, std::vector<std::string>> outputs(const std::string &screen) {
  std::map<std::string, std::vector<std::string>> out;
  std::vector<std::string> *current = nullptr;
  size_t start = 0;
  while (start < screen.size()) {
    size_t end = screen.find('\n', start);
    if (end == std::string::npos) end = screen.size();
    const std::string line = screen.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line[0] == '>') {
      current = &out[line.substr(1)];
      continue;
    }
    if (current != nullptr) current->push_back(line);
  }
  return out;
}

std::string trimmed(const std::string &s) {
  const size_t a = s.find_first_not_of(' ');
  if (a == std::string::npos) return std::string();
  return s.substr(a, s.find_last_not_of(' ') - a + 1);
}

// The rows of a listing: the columns are where the header's headings stand
// (a heading fills its column's width; columns are two or more blanks
// apart). The header line again (a new page's) is no row; the rows end at
// the blank line before the count (a row of nulls is a blank line too).
// False when the output is no listing.
bool listing_rows(const std::vector<std::string> &lines, std::vector<Row> *rows) {
  if (lines.size() < 2 || lines.back().find("record(s) listed.") == std::string::npos) return false;
  const std::string &header = lines.front();
  std::vector<std::pair<size_t, size_t>> cols;
  for (size_t i = 0; i < header.size();) {
    if (header[i] == ' ') {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < header.size() && !(header[j] == ' ' && (j + 1 >= header.size() || header[j + 1] == ' ')))
      ++j;
    cols.push_back({i, j - i});
    i = j;
  }
  size_t end = lines.size() - 1;
  if (end > 1 && lines[end - 1].empty()) --end;
  for (size_t k = 1; k < end; ++k) {
    const std::string &line = lines[k];
    if (line == header) continue;
    Row row;
    for (const auto &[at, width] : cols) {
      // A cell may run to the next column's start.
      row.push_back(at < line.size() ? trimmed(line.substr(at, width)) : std::string());
    }
    rows->push_back(row);
  }
  return true;
}

bool same_cell(const std::string &a, const std::string &b) {
  if (a == b) return true;
  char *ea = nullptr, *eb = nullptr;
  const double x = std::strtod(a.c_str(), &ea), y = std::strtod(b.c_str(), &eb);
  if (a.empty() || b.empty() || *ea != '\0' || *eb != '\0') return false;
  return std::fabs(x - y) <= 1e-6 * std::max(1.0, std::fabs(x));
}

bool same_rows(std::vector<Row> a, std::vector<Row> b, bool ordered) {
  if (a.size() != b.size()) return false;
  if (!ordered) {
    // Numbers sort by value so that 8.30 and 8.3 meet.
    auto key = [](const Row &r) {
      std::string k;
      for (const std::string &c : r) {
        char *e = nullptr;
        const double v = std::strtod(c.c_str(), &e);
        char buf[64];
        if (!c.empty() && *e == '\0') std::snprintf(buf, sizeof buf, "%020.6f", v + 1e12);
        k += (!c.empty() && *e == '\0') ? std::string(buf) : c;
        k += '\x01';
      }
      return k;
    };
    std::sort(a.begin(), a.end(), [&](const Row &x, const Row &y) { return key(x) < key(y); });
    std::sort(b.begin(), b.end(), [&](const Row &x, const Row &y) { return key(x) < key(y); });
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return false;
    for (size_t j = 0; j < a[i].size(); ++j)
      if (!same_cell(a[i][j], b[i][j])) return false;
  }
  return true;
}

std::string shown(const std::vector<Row> &rows) {
  std::string s;
  for (const Row &r : rows) {
    for (const std::string &c : r)
      s += "[" + c + "]";
    s += "\n";
  }
  return s;
}

#if VELMORA_TEST_SQLITE
std::vector<Row> sqlite_rows(sqlite3 *db, const std::string &query) {
  std::vector<Row> rows;
  sqlite3_stmt *st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, query.c_str(), -1, &st, nullptr), SQLITE_OK) << query << sqlite3_errmsg(db);
  if (st == nullptr) return rows;
  while (sqlite3_step(st) == SQLITE_ROW) {
    Row r;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      char buf[64];
      switch (sqlite3_column_type(st, i)) {
      case SQLITE_NULL: r.push_back(""); break;
      case SQLITE_INTEGER: r.push_back(std::to_string(sqlite3_column_int64(st, i))); break;
      case SQLITE_FLOAT:
        std::snprintf(buf, sizeof buf, "%.10g", sqlite3_column_double(st, i));
        r.push_back(buf);
        break;
      default: r.push_back(reinterpret_cast<const char *>(sqlite3_column_text(st, i))); break;
      }
    }
    rows.push_back(r);
  }
  sqlite3_finalize(st);
  return rows;
}
#endif

} // namespace

TEST(SqliteComparison, QueriesAnswerAsSqliteDoes) {
#if !VELMORA_TEST_SQLITE
  GTEST_SKIP() << "SQLite's library is not installed";
#else
  const Fixture f = fixture();
  const std::vector<Case> all = cases();
  // The refused form: a null in an IN list.
  const std::string refused = "SELECT ENO FROM EMP WHERE DNO IN (1, NULL);";
  std::string script;
  for (const std::string &s : f.inserts)
    script += s + "\n";
  script += "CREATE VIEW RICH AS SELECT ENO, ENAME, SAL FROM EMP WHERE SAL > 2000;\n";
  script += "CREATE VIEW DEPTS AS SELECT DISTINCT DNO, DNAME FROM DEPT WHERE DNAME IS NOT NULL;\n";
  for (const Case &c : all)
    script += std::string(c.velmora) + "\n";
  script += refused + "\nQUIT\n";
  TempDir io;
  write_text_file(io.str() + "/script", script);
  std::string screen;
  run_transcript(
      "sqlite_comparison",
      screen,
      [](TestHome &home, const std::string &account) {
        link_sql_tools(home);
        run_sdml(account, "CREATE SCHEMA COMPARED");
        run_sdml(account, "CREATE TABLE DEPT (DNO INT PRIMARY KEY, DNAME VARCHAR(10), BUDGET DECIMAL(9,2))");
        run_sdml(account, "CREATE TABLE EMP (ENO INT PRIMARY KEY, ENAME VARCHAR(10), DNO INT, SAL DECIMAL(9,2), "
                          "AGE INT, HIRED DATE)");
        run_sdml(account, "CREATE TABLE PROJ (PNO INT PRIMARY KEY, ENO INT, HOURS INT, TITLE VARCHAR(10))");
      },
      io.str() + "/script");
  const auto out = outputs(screen);
  for (const std::string &s : f.inserts)
    ASSERT_EQ(out.at(s), std::vector<std::string>{"1 row inserted."}) << s;

  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, f.sqlite_schema.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  for (const std::string &s : f.inserts)
    ASSERT_EQ(sqlite3_exec(db, sqlite_insert(s).c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << s;
  for (const Case &c : all) {
    std::vector<Row> ours;
    ASSERT_TRUE(out.count(c.velmora)) << c.velmora;
    const std::vector<std::string> &lines = out.at(c.velmora);
    if (!listing_rows(lines, &ours)) {
      ADD_FAILURE() << c.velmora << " gave no listing:\n" << ::testing::PrintToString(lines);
      continue;
    }
    std::string query = c.sqlite[0] != '\0' ? c.sqlite : c.velmora;
    if (query.back() == ';') query.pop_back();
    const std::vector<Row> theirs = sqlite_rows(db, query);
    EXPECT_TRUE(same_rows(ours, theirs, c.ordered))
        << c.velmora << "\nkqsh:\n" << shown(ours) << "SQLite (" << query << "):\n" << shown(theirs);
  }
  sqlite3_close(db);
  // A null in an IN list is refused, not read as a value that matches
  // nothing.
  const std::vector<std::string> &lines = out.at(refused);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.front().find("syntax error"), std::string::npos) << lines.front();
#endif
}
