// The data-definition statements sdml accepts, read from the statement's
// text into plain records: CREATE SCHEMA, CREATE TABLE (columns with their
// types and constraints, table constraints, associations), DROP TABLE,
// ALTER TABLE (a column or a constraint added, a constraint dropped),
// GRANT and REVOKE of table privileges, CREATE and DROP of an index or a
// trigger.
// The accepted syntax is README.md's.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::sdml {

// A statement sdml refuses: the text says why, naming the word.
struct Refused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ForeignKey {
  std::string name;                 // CONSTRAINT name; generated when not given
  std::vector<std::string> columns; // this table's columns
  std::string table;                // the referenced table (or file)
  std::vector<std::string> other;   // its columns; empty: its key
};

struct Column {
  std::string name;
  int type = 0;        // SQL type code
  int length = 0;      // CHAR/VARCHAR length, DECIMAL/NUMERIC precision
  int scale = 0;       // DECIMAL/NUMERIC scale
  bool multivalued = false;
  bool not_null = false;
  bool unique = false;
  bool primary_key = false;
  std::optional<std::string> default_literal;
  std::string conv, format; // CONV and FMT, or the type's defaults
};

struct Check {
  std::string name;
  std::string text; // the expression as written, without its parentheses
};

// A UNIQUE constraint over columns (CONSTRAINT name; generated when not
// given). Its unique index carries the constraint's name.
struct Unique {
  std::string name;
  std::vector<std::string> columns;
};

struct Association {
  std::string name;
  std::vector<std::string> columns;
  std::vector<std::string> key; // ASSOC ... KEY (columns)
};

// What ALTER TABLE does.
enum class AlterAction { AddColumn, AddConstraint, DropConstraint };

// The privileges of GRANT and REVOKE: the bits of the six privileges
// (SQLP_SELECT ...), the columns UPDATE and REFERENCES are limited to
// (empty: every column), the grantees (user names, "PUBLIC"), and WITH
// GRANT OPTION (GRANT) or GRANT OPTION FOR (REVOKE).
struct Privileges {
  uint32_t bits = 0;
  std::vector<std::string> update_columns, reference_columns;
  std::vector<std::string> grantees;
  bool grant_option = false;
};

// CREATE [UNIQUE] INDEX and DROP INDEX: the index, its columns in key
// order, and whether it is unique.
struct IndexDef {
  std::string name;
  std::vector<std::string> columns;
  bool unique = false;
};

// CREATE TRIGGER and DROP TRIGGER: the trigger, its timing (0 BEFORE, 1
// AFTER), the events it fires on (bit 0 INSERT, 1 UPDATE, 2 DELETE) and
// the catalogued subroutine it calls.
struct TriggerDef {
  std::string name;
  int timing = 0;
  uint32_t events = 0;
  std::string program;
};

struct Statement {
  enum class Kind {
    CreateSchema,
    CreateTable,
    DropTable,
    AlterTable,
    Grant,
    Revoke,
    CreateIndex,
    DropIndex,
    CreateTrigger,
    DropTrigger
  } kind = Kind::CreateTable;
  std::string name; // the schema or table name
  AlterAction alter = AlterAction::AddColumn;
  std::string dropped; // DROP CONSTRAINT's name
  Privileges privileges;
  std::vector<Column> columns;
  std::vector<std::string> primary_key; // in key-part order
  std::vector<Unique> unique;
  IndexDef index;
  TriggerDef trigger;
  std::vector<Check> checks;
  std::vector<ForeignKey> foreign_keys;
  std::vector<Association> associations;
};

// Reads one statement (a trailing ";" is optional); throws Refused.
Statement parse_statement(const std::string &text);

} // namespace velmora::sdml
