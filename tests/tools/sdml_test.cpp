// sdml refusing statements it cannot read (CREATE, DROP, ALTER, GRANT and
// REVOKE): each is refused with a message naming what is wrong and exit
// status 1, before the engine is reached (so nothing is changed). The
// statements that change an account are in the kqsh transcripts
// tests/e2e/sql_tables_session, sql_view_session and sql_ddl_session.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

// Runs sdml with the statement as its one argument: its exit status and
// what it printed.
int run_sdml(const std::string &statement, std::string *out) {
  // A return of -1 can't be mistaken for the expected status 1, so a pipe that could not be made
  // fails the case.
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    // Standard output and standard error share one pipe, so the message is caught on whichever
    // stream sdml uses, and stray text on either one breaks the exact comparison in the test.
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    // Descriptors 1 and 2 now hold the write end. The originals are closed so that the program
    // started by execl inherits no spare copy of the pipe.
    close(fds[0]);
    close(fds[1]);
    const std::string program = std::string(VELMORA_BUILD_DIR) + "/tools/sdml";
    // No shell stands between the test and sdml, so quotes, brackets and parentheses arrive
    // unchanged. The unclosed literal 'x) would otherwise be a shell syntax error and never reach
    // the parser.
    execl(program.c_str(), program.c_str(), statement.c_str(), static_cast<char *>(nullptr));
    // Reached only when execl fails. _exit leaves without flushing stdio buffers or running exit
    // handlers copied from the test process, and 127 differs from the expected 1, so a program
    // that can't be started is not taken for a refusal.
    _exit(127);
  }
  // The parent must give up its own write end before reading. read returns 0 only when no write
  // end is open, so with this one left open the loop below would wait forever after sdml had
  // ended.
  close(fds[1]);
  char buf[512];
  ssize_t n;
  // The output is drained before waitpid: a child that filled the pipe would block in its write
  // while the parent waited for it to exit. One message may arrive in several pieces, so each is
  // appended.
  while ((n = read(fds[0], buf, sizeof buf)) > 0)
    out->append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status and gives -1, which keeps a crash apart from a
  // refusal with status 1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Sdml, RefusesStatementsItCannotReadWithTheReason) {
  // Each row pairs a statement with the complete output expected, newline included. Where the text
  // stops too early the message calls the missing word "the end": CREATE UNIQUE INDEX I ON T still
  // needs its column list, so the parser reports that "(" was expected. A new refusal needs only a
  // new row.
  const struct {
    const char *statement, *message;
  } cases[] = {
      {"CREATE TABLE T (A INT)", "sdml: the table T has no PRIMARY KEY\n"},
      {"CREATE TABLE T (A INT PRIMARY KEY, A INT)", "sdml: the column A is defined twice\n"},
      {"CREATE TABLE T (A INT PRIMARY KEY, B BLOB)", "sdml: the data type of B is missing or not known: \"BLOB\"\n"},
      {"CREATE TABLE T (A INT PRIMARY KEY, B INT, ASSOC X (B))",
       "sdml: the association column B must be MULTIVALUED\n"},
      {"CREATE TABLE T (A INT PRIMARY KEY, B INT MULTIVALUED, C INT MULTIVALUED, ASSOC X (B), ASSOC Y (B, C))",
       "sdml: the column B is in two associations\n"},
      {"CREATE TABLE T (A INT, B INT, PRIMARY KEY (A, C))", "sdml: the key column C is not a column of T\n"},
      {"CREATE TABLE T (A INT MULTIVALUED PRIMARY KEY)", "sdml: the key column A cannot be multivalued\n"},
      {"CREATE TABLE T (A INT PRIMARY KEY, B INT, PRIMARY KEY (B))", "sdml: the table has two primary keys\n"},
      {"CREATE TABLE T (A INT PRIMARY KEY, B INT, FOREIGN KEY (B, A) REFERENCES U (X))",
       "sdml: FOREIGN KEY (B ...) and its REFERENCES list differ in length\n"},
      {"CREATE TABLE T (A DECIMAL(5,7) PRIMARY KEY)",
       "sdml: the precision and scale of A must satisfy 0 <= scale <= precision <= 38\n"},
      {"CREATE TABLE T (A CHAR(0) PRIMARY KEY)", "sdml: the length of A must be 1 to 65535\n"},
      {"CREATE TABLE T (A INT PRIMARY KEY CHECK ())", "sdml: the CHECK expression is empty\n"},
      {"CREATE TABLE T (A INT PRIMARY KEY", "sdml: \")\" was expected, not \"the end\"\n"},
      {"CREATE TABLE T (A INT PRIMARY KEY) EXTRA", "sdml: unexpected \"EXTRA\" after the statement\n"},
      {"CREATE TABLE T (A VARCHAR(5) PRIMARY KEY DEFAULT 'x)", "sdml: the literal 'x) has no closing quote\n"},
      {"CREATE SEQUENCE S", "sdml: CREATE SEQUENCE is not supported (CREATE SCHEMA, TABLE, VIEW, [UNIQUE] INDEX and "
                            "TRIGGER are)\n"},
      {"CREATE INDEX I (A)", "sdml: ON was expected, not \"(\"\n"},
      {"CREATE UNIQUE INDEX I ON T", "sdml: \"(\" was expected, not \"the end\"\n"},
      {"CREATE TRIGGER G INSERT ON T CALL P", "sdml: BEFORE or AFTER was expected after the trigger name G\n"},
      {"CREATE TRIGGER G AFTER INSERT OR MERGE ON T CALL P",
       "sdml: INSERT, UPDATE or DELETE was expected, not \"MERGE\"\n"},
      {"CREATE TRIGGER G AFTER DELETE OR DELETE ON T CALL P", "sdml: DELETE is named twice\n"},
      {"CREATE TRIGGER G AFTER DELETE ON T FOR EACH STATEMENT CALL P", "sdml: ROW was expected, not \"STATEMENT\"\n"},
      {"CREATE TRIGGER G AFTER DELETE ON T", "sdml: CALL was expected, not \"the end\"\n"},
      {"CREATE VIEW V", "sdml: AS and the view's query were expected after V\n"},
      {"CREATE VIEW V AS WITH CHECK OPTION", "sdml: the view's query is missing\n"},
      {"CREATE VIEW V AS DELETE FROM T", "sdml: the view's query must be a SELECT\n"},
      {"CREATE VIEW V AS SELECT A FROM T LOCAL CHECK OPTION", "sdml: WITH was expected before CHECK OPTION\n"},
      {"CREATE VIEW 9V AS SELECT A FROM T", "sdml: a view name was expected after CREATE VIEW\n"},
      {"DROP VIEW", "sdml: a view name was expected after DROP VIEW\n"},
      {"DROP VIEW V W", "sdml: unexpected \"W\" after the statement\n"},
      {"DROP INDEX I", "sdml: ON was expected, not \"the end\"\n"},
      {"DROP SEQUENCE S", "sdml: DROP SEQUENCE is not supported (DROP TABLE, VIEW, INDEX and TRIGGER are)\n"},
      {"ALTER TABLE T", "sdml: ADD or DROP was expected, not \"the end\"\n"},
      {"ALTER TABLE T ADD PRIMARY KEY (A)", "sdml: ALTER TABLE cannot change the primary key\n"},
      {"ALTER TABLE T ADD ASSOC X (B)", "sdml: ALTER TABLE cannot add an association\n"},
      {"ALTER TABLE T DROP COLUMN A", "sdml: CONSTRAINT was expected, not \"COLUMN\"\n"},
      {"GRANT SELECT, SELECT ON T TO PUBLIC", "sdml: SELECT is named twice\n"},
      {"GRANT EXECUTE ON T TO PUBLIC", "sdml: a privilege was expected, not \"EXECUTE\"\n"},
      {"GRANT SELECT ON T FROM PUBLIC", "sdml: TO was expected, not \"FROM\"\n"},
      {"REVOKE SELECT ON T TO PUBLIC", "sdml: FROM was expected, not \"TO\"\n"},
      {"GRANT SELECT ON T TO PUBLIC WITH OPTION", "sdml: GRANT was expected, not \"OPTION\"\n"},
      {"REVOKE GRANT SELECT ON T FROM PUBLIC", "sdml: OPTION was expected, not \"SELECT\"\n"},
      {"GRANT UPDATE (A, B ON T TO PUBLIC", "sdml: \")\" was expected, not \"ON\"\n"},
      {"CREATE TABLE 9T (A INT PRIMARY KEY)", "sdml: a table name was expected, not \"9T\"\n"},
      {"CREATE TABLE T (A INT PRIMARY KEY, B INT MULTIVALUED, ASSOC B (B))",
       "sdml: the association B has the name of a column\n"},
  };
  for (const auto &c : cases) {
    // run_sdml appends to its string without clearing it, so every case needs a new one.
    std::string out;
    // EXPECT rather than ASSERT lets the remaining statements run after a mismatch, and the
    // streamed statement tells which row failed.
    EXPECT_EQ(run_sdml(c.statement, &out), 1) << c.statement;
    // Equality, not a search: a second message after the right one fails the case too.
    EXPECT_EQ(out, c.message) << c.statement;
  }
}

} // namespace
