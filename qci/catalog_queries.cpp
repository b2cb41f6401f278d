// SQLTables and SQLColumns: catalog questions answered by SQL texts the
// library builds and runs on the statement.
//
// Every argument enters the text as a string literal with its quotes
// doubled, so an argument is always one literal; the owner number is
// checked to be digits. The text grows as the arguments need, and the
// caller's type list is read, never changed.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "core_calls.h"
#include "qci_internal.h"

using namespace velmora::qci;

namespace {

// An argument the caller gave (a non-zero length), read to its terminator.
std::optional<std::string> given(const unsigned char *text, int16_t length) {
  // A null pointer and a zero length both mean the argument is absent. The length is not used to
  // cut the text, so an empty string with a non-zero length is still an argument, and it adds a
  // condition that compares with ''.
  if (!text || length == 0)
    return std::nullopt;
  return std::string(reinterpret_cast<const char *>(text));
}

// O'NEIL becomes 'O''NEIL'. Only the quote is changed: % and _ pass through and keep their
// wildcard meaning in the LIKE conditions built from the result.
std::string literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'')
      out += '\'';
  }
  return out + "'";
}

// The owner number enters the query without quotes, so this test is what keeps other text out of
// it. The emptiness test is needed because all_of is true for an empty range; "-1" and " 7" both
// fail.
bool is_number(const std::string &s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// One type of a type list: quoted already ('VIEW') or bare (TABLE).
std::string type_literal(std::string_view type) {
  // A quoted type is reduced to its plain text and then quoted again by literal(), so both forms
  // end alike: 'VIEW' and VIEW each give 'VIEW', and 'A''B' becomes A'B and then 'A''B' once more.
  if (!type.empty() && type.front() == '\'') {
    type.remove_prefix(1);
    // A type that is a single quote is empty once its first character is gone, and back() may not
    // be called on an empty view.
    if (!type.empty() && type.back() == '\'')
      type.remove_suffix(1);
    std::string inner;
    for (size_t i = 0; i < type.size(); ++i) {
      inner += type[i];
      if (type[i] == '\'' && i + 1 < type.size() && type[i + 1] == '\'')
        ++i;  // a doubled quote stands for one
    }
    return literal(inner);
  }
  return literal(type);
}

// Adds neither WHERE nor a leading AND; the caller writes WHERE first, and only when the list is
// not empty.
void join(std::string &query, const std::vector<std::string> &conditions) {
  for (size_t i = 0; i < conditions.size(); ++i)
    query += (i ? " AND " : "") + conditions[i];
}

// An empty optional means no restriction on that field. The initialisers in SQLTables and
// SQLColumns are positional, so the order of the members must stay as it is.
struct CatalogArgs {
  std::optional<std::string> qualifier, owner, table, last;  // last: table types or column
};

// Handles the three listing requests first, each a lone "%", and then builds the general query
// from whichever arguments are present. Returns 0 with the finished text in query, or -1 with a
// diagnostic recorded on the statement.
int tables_query(SqlStmtHandle *stmt, const CatalogArgs &a, std::string &query) {
  // A statement without a connection is treated as neither Tarnis nor first normal form, so it
  // gets the KQ_TABLES query with plain table types.
  bool tarnis = stmt->conn && stmt->conn->kind == ConnKind::Tarnis;
  bool fnf = stmt->conn && stmt->conn->first_normal_form;
  // The first two flags do not look at the type list, so a qualifier of "%" with types but no
  // owner or table still gives the list of schemas. The value must be exactly "%"; "A%" goes on to
  // the general query.
  bool only_qualifier = a.qualifier && !a.owner && !a.table;
  bool only_owner = a.owner && !a.qualifier && !a.table;
  bool only_types = a.last && !a.qualifier && !a.owner && !a.table;
  if (only_qualifier && *a.qualifier == "%") {
    query = tarnis ? "SELECT DISTINCT TABLE_QUALIFIER \"TABLE_SCHEMA\", NULL, NULL, NULL, NULL FROM SQLTables "
                     "ORDER BY TABLE_QUALIFIER;"
                   : "SELECT DISTINCT TABLE_SCHEMA, NULL, NULL, NULL, NULL FROM KQ_TABLES ORDER BY TABLE_SCHEMA;";
    return 0;
  }
  if (only_owner && *a.owner == "%") {
    query = tarnis ? "SELECT DISTINCT NULL, TABLE_OWNER, NULL, NULL, NULL FROM SQLTables ORDER BY TABLE_OWNER;"
                   : "SELECT DISTINCT NULL, OWNER, NULL, NULL, NULL FROM KQ_TABLES ORDER BY OWNER;";
    return 0;
  }
  if (only_types && *a.last == "%") {
    if (tarnis)
      query = "SELECT DISTINCT NULL, NULL, NULL, TABLE_TYPE, NULL FROM SQLTables ORDER BY TABLE_TYPE;";
    else if (fnf)
      query = "SELECT DISTINCT NULL, NULL, NULL, EVAL \"IF TABLE_TYPE = 'ASSOCIATION' THEN 'TABLE' ELSE "
              "TABLE_TYPE\" COL.HDG \"TABLE_TYPE\", NULL FROM KQ_TABLES ORDER BY TABLE_TYPE;";
    else
      query = "SELECT DISTINCT NULL, NULL, NULL, TABLE_TYPE, NULL FROM KQ_TABLES ORDER BY TABLE_TYPE;";
    return 0;
  }
  // The three variants return the same five fields in the same order, which both callers reading
  // by position and the ORDER BY below depend on. In first normal form an ASSOCIATION is shown as
  // a TABLE.
  if (tarnis)
    query = "SELECT TABLE_QUALIFIER \"TABLE_SCHEMA\", TABLE_OWNER, TABLE_NAME, TABLE_TYPE, REMARKS FROM SQLTables ";
  else if (fnf)
    query = "SELECT TABLE_SCHEMA, OWNER, TABLE_NAME, EVAL \"IF TABLE_TYPE = 'ASSOCIATION' THEN 'TABLE' ELSE "
            "TABLE_TYPE\" COL.HDG \"Table_Type\" AS TABLE_TYPE_1NF, REMARKS FROM KQ_TABLES ";
  else
    query = "SELECT TABLE_SCHEMA, OWNER, TABLE_NAME, TABLE_TYPE, REMARKS FROM KQ_TABLES ";
  std::vector<std::string> conditions;
  if (a.qualifier)
    conditions.push_back("TABLE_SCHEMA LIKE " + literal(*a.qualifier));
  if (a.owner) {
    if (tarnis) {
      conditions.push_back("TABLE_OWNER LIKE " + literal(*a.owner));
    } else {
      // Outside Tarnis the owner is compared as a number, so a pattern cannot be used. Owner "%"
      // together with table "ORD%" is not the owner listing above and ends here with NotCapable.
      if (!is_number(*a.owner)) {
        set_error(stmt->diags, Odb::NotCapable);
        return -1;
      }
      conditions.push_back("OWNER = " + *a.owner);
    }
  }
  if (a.table)
    conditions.push_back("TABLE_NAME LIKE " + literal(*a.table));
  if (a.last) {
    std::string_view types = *a.last;
    while (true) {
      size_t comma = types.find(',');
      conditions.push_back("TABLE_TYPE LIKE " + type_literal(types.substr(0, comma)));
      // The last type has no comma after it, and substr has already taken all that was left.
      // Leaving here matters because npos + 1 wraps to 0, which would remove nothing and repeat
      // the same type without end.
      if (comma == std::string_view::npos)
        break;
      types.remove_prefix(comma + 1);
    }
  }
  if (!conditions.empty()) {
    query += "WHERE ";
    join(query, conditions);
  }
  // The numbers are positions in the select list: type first, then schema, owner and table name.
  // Moving a field in a SELECT above changes the sort.
  query += " ORDER BY 4, 1, 2, 3;";
  return 0;
}

// Follows the contract of tables_query. The Tarnis text has no WHERE and is finished in its own
// branch; the other two already contain one, so their conditions are appended with AND.
int columns_query(SqlStmtHandle *stmt, const CatalogArgs &a, std::string &query) {
  bool tarnis = stmt->conn && stmt->conn->kind == ConnKind::Tarnis;
  bool fnf = stmt->conn && stmt->conn->first_normal_form;
  std::vector<std::string> conditions;
  if (tarnis) {
    // All three SELECTs return thirteen fields in matching positions, though some headings differ.
    // A field added to one has to be added to the others at the same place.
    query = "SELECT TABLE_QUALIFIER \"TABLE_SCHEMA\", TABLE_OWNER \"OWNER\", TABLE_NAME, COLUMN_NAME, '' "
            "\"DATE_TYPE_NULL\", TYPE_NAME, PRECISION \"NUMERIC_PRECISION\", LENGTH \"CHAR_MAX_LENGTH\", SCALE "
            "\"NUMERIC_SCALE\", RADIX \"NUMERIC_PREC_RADIX\", NULLABLE, REMARKS, 'S' \"MULTI_VALUE\" FROM SQLColumns ";
    if (a.qualifier)
      conditions.push_back("TABLE_SCHEMA LIKE " + literal(*a.qualifier));
    if (a.owner)
      conditions.push_back("TABLE_OWNER LIKE " + literal(*a.owner));
    if (a.table)
      conditions.push_back("TABLE_NAME LIKE " + literal(*a.table));
    if (a.last)
      conditions.push_back("COLUMN_NAME LIKE " + literal(*a.last));
    if (!conditions.empty()) {
      query += "WHERE ";
      join(query, conditions);
    }
    query += " ORDER BY 1, 2, 3;";
    return 0;
  }
  if (fnf)
    query = "SELECT TABLE_SCHEMA, NULL COL.HDG 'Owner' AS OWNER, TABLE_NAME, COLUMN_NAME, NULL COL.HDG 'Data Type' "
            "AS DATA_TYPE_NULL, DATA_TYPE COL.HDG 'Type Name' AS TYPE_NAME, NUMERIC_PRECISION, CHAR_MAX_LENGTH, "
            "NUMERIC_SCALE, NUMERIC_PREC_RADIX, EVAL 'IF NULLABLE=\"NO\" THEN 0 ELSE 1' COL.HDG 'Nullable' AS "
            "NULLABLE_KQ, REMARKS, 'S' COL.HDG 'Single/Multivalued' AS MULTI_VALUE_S FROM KQ_COLUMNS WHERE "
            "MULTI_VALUE = 'S' ";
  else
    query = "SELECT A.TABLE_SCHEMA, OWNER, A.TABLE_NAME, COLUMN_NAME, NULL COL.HDG 'Data Type' AS DATA_TYPE_NULL, "
            "DATA_TYPE COL.HDG 'Type Name' AS TYPE_NAME, NUMERIC_PRECISION, CHAR_MAX_LENGTH, NUMERIC_SCALE, "
            "NUMERIC_PREC_RADIX, EVAL B.'IF NULLABLE=\"NO\" THEN 0 ELSE 1' COL.HDG 'Nullable' AS NULLABLE_KQ, "
            "B.REMARKS, MULTI_VALUE FROM UNNEST KQ_TABLES ON COLUMNS A, KQ_COLUMNS B WHERE A.TABLE_SCHEMA = "
            "B.TABLE_SCHEMA AND A.TABLE_NAME = B.TABLE_NAME AND A.COLUMNS = B.COLUMN_NAME ";
  // The query outside first normal form joins KQ_TABLES as A with KQ_COLUMNS as B, and both have
  // TABLE_SCHEMA and TABLE_NAME, so the prefix says which is meant. The first normal form query
  // reads KQ_COLUMNS alone and has no alias A.
  std::string prefix = fnf ? "" : "A.";
  if (a.qualifier)
    query += " AND " + prefix + "TABLE_SCHEMA LIKE " + literal(*a.qualifier);
  if (a.owner) {
    if (!is_number(*a.owner)) {
      set_error(stmt->diags, Odb::NotCapable);
      return -1;
    }
    // The first normal form query returns a constant NULL as owner and has nothing to compare
    // with. A numeric owner is therefore refused here with DriverNotCapable, while a non-numeric
    // one has already failed with NotCapable.
    if (fnf) {
      set_error(stmt->diags, Odb::DriverNotCapable);
      return -1;
    }
    query += " AND OWNER = " + *a.owner;
  }
  if (a.table)
    query += " AND " + prefix + "TABLE_NAME LIKE " + literal(*a.table);
  if (a.last)
    query += " AND COLUMN_NAME LIKE " + literal(*a.last);
  // In first normal form field 2 is the constant NULL owner, so it is left out of the sort.
  query += fnf ? " ORDER BY 1, 3;" : " ORDER BY 1, 2, 3;";
  return 0;
}

// An absent argument prints as "(null)" and an empty one as nothing, so the trace tells them
// apart.
std::string trace_text(const std::optional<std::string> &s) { return s ? *s : "(null)"; }

// Traces the call, clears the statement's diagnostics, builds the catalog
// query and runs it on the statement.
QCI_RETURN run_catalog_query(QCI_HSTMT hstmt, SqlStmtHandle *stmt, const char *function, const CatalogArgs &a,
                             int (*build)(SqlStmtHandle *, const CatalogArgs &, std::string &)) {
  if (tracing())
    trace_line("calling %s on hstmt %s %s %s %s %s\n", function, trace_ptr(hstmt).c_str(),
               trace_text(a.qualifier).c_str(), trace_text(a.owner).c_str(), trace_text(a.table).c_str(),
               trace_text(a.last).c_str());
  // This has to come before build(), which records its own errors in the same queue; clearing
  // later would return -1 with no reason to read.
  stmt->diags.clear();
  std::string query;
  // When the builder fails, query may hold a partial text. It is dropped here and nothing is run.
  if (build(stmt, a, query) != 0)
    return -1;
  return static_cast<QCI_RETURN>(KQSQLExecDirect(stmt, query));
}

}  // namespace

extern "C" KQ_EXPORT QCI_RETURN SQLTables(QCI_HSTMT hstmt, const unsigned char *qualifier, int16_t qualifier_length,
                                          const unsigned char *owner, int16_t owner_length,
                                          const unsigned char *table, int16_t table_length,
                                          const unsigned char *types, int16_t types_length) {
  // Without a statement there is no diagnostic queue to write to, so the code -2 is the only
  // report.
  SqlStmtHandle *stmt = as_stmt(hstmt);
  if (!stmt)
    return -2;
  const CatalogArgs a{given(qualifier, qualifier_length), given(owner, owner_length), given(table, table_length),
                      given(types, types_length)};
  return run_catalog_query(hstmt, stmt, "SQLTables", a, tables_query);
}

extern "C" KQ_EXPORT QCI_RETURN SQLColumns(QCI_HSTMT hstmt, const unsigned char *qualifier,
                                           int16_t qualifier_length, const unsigned char *owner, int16_t owner_length,
                                           const unsigned char *table, int16_t table_length,
                                           const unsigned char *column, int16_t column_length) {
  SqlStmtHandle *stmt = as_stmt(hstmt);
  if (!stmt)
    return -2;
  // The column pattern takes the place that the type list has in SQLTables, the last member, which
  // columns_query compares with COLUMN_NAME.
  const CatalogArgs a{given(qualifier, qualifier_length), given(owner, owner_length), given(table, table_length),
                      given(column, column_length)};
  return run_catalog_query(hstmt, stmt, "SQLColumns", a, columns_query);
}
