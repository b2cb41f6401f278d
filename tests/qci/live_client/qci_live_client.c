/*
 * A client program of the client call interface, linked against libqci.so
 * as an outside program links it: against a running server host it
 * connects, selects with a parameter and fetches a value in pieces, fetches a multivalued column value by
 * value and as an array, names and labels the columns of the catalog's list of columns, and tries the calls
 * that the handle states refuse. Each step prints one line: its
 * name, the result and the SQLSTATEs queued, then what it delivered.
 *
 *   qci_live_client <data source> <account> <user> <password>
 */
#include <stdio.h>
#include <string.h>
#if defined(QCI_WITH_DRIVER_MANAGER)
#include <dlfcn.h>
#endif

#include "velmora/qci.h"

static QCI_HENV env;
static QCI_HDBC dbc;

/* The result and every SQLSTATE queued on the handle. */
static void report(const char *step, int rc, QCI_HENV e, QCI_HDBC c, QCI_HSTMT s) {
  unsigned char state[6], text[512];
  int32_t native = 0;
  int16_t length = 0;
  printf("%s: %d", step, rc);
  int more;
  while ((more = SQLError(e, c, s, state, &native, text, sizeof text, &length)) == 0 || more == 1)
    if (native != 0)
      printf(" %s(%d %s)", (char *)state, (int)native, (char *)text);
    else
      printf(" %s", (char *)state);
  printf("\n");
}

#define STMT_STEP(name, call, s) report(name, (call), QCI_NULL_HANDLE, QCI_NULL_HANDLE, s)
#define CONN_STEP(name, call) report(name, (call), QCI_NULL_HANDLE, dbc, QCI_NULL_HANDLE)
#define ENV_STEP(name, call) report(name, (call), env, QCI_NULL_HANDLE, QCI_NULL_HANDLE)

static const unsigned char *u(const char *s) {
  return (const unsigned char *)s;
}

static void exec_direct(const char *name, QCI_HSTMT s, const char *sql) {
  STMT_STEP(name, SQLExecDirect(s, u(sql), (int32_t)strlen(sql)), s);
}

/* A value larger than its buffer comes in pieces; a parameter picks the row. */
static void fetch_pieces(QCI_HSTMT s) {
  const char *sql = "SELECT NAME FROM CUST WHERE @ID = ?";
  STMT_STEP("prepare select", SQLPrepare(s, u(sql), (int32_t)strlen(sql)), s);
  int16_t count = 0;
  STMT_STEP("num params", SQLNumParams(s, &count), s);
  printf("  params %d\n", count);
  int32_t id = 2;
  STMT_STEP("bind id", SQLBindParameter(s, 1, 1, QCI_C_LONG, QCI_SQL_INTEGER, 0, 0, &id, 0, NULL), s);
  STMT_STEP("execute", SQLExecute(s), s);
  char small[4] = "";
  QCI_LEN small_length = 0;
  STMT_STEP("bind name", SQLBindCol(s, 1, QCI_C_CHAR, small, sizeof small, &small_length), s);
  STMT_STEP("fetch", SQLFetch(s), s);
  printf("  \"%s\" length %lld\n", small, (long long)small_length);
  char rest[16] = "";
  QCI_LEN rest_length = 0;
  STMT_STEP("get rest", SQLGetData(s, 1, QCI_C_CHAR, rest, sizeof rest, &rest_length), s);
  printf("  \"%s\" length %lld\n", rest, (long long)rest_length);
  STMT_STEP("get after", SQLGetData(s, 1, QCI_C_CHAR, rest, sizeof rest, &rest_length), s);
  STMT_STEP("fetch end", SQLFetch(s), s);
  STMT_STEP("close", SQLFreeStmt(s, QCI_CLOSE), s);
  id = 3;
  STMT_STEP("execute 2", SQLExecute(s), s);
  STMT_STEP("fetch 2", SQLFetch(s), s);
  printf("  \"%s\" length %lld\n", small, (long long)small_length);
  STMT_STEP("unbind", SQLFreeStmt(s, QCI_UNBIND), s);
  STMT_STEP("reset params", SQLFreeStmt(s, QCI_RESET_PARAMS), s);
  STMT_STEP("close 2", SQLFreeStmt(s, QCI_CLOSE), s);
}

/* A multivalued column bound the plain way: a value at a time. */
static void fetch_values(QCI_HSTMT s) {
  exec_direct("select orders", s, "SELECT NAME, ORDNO FROM CUST WHERE @ID = 2");
  int16_t columns = 0;
  STMT_STEP("result columns", SQLNumResultCols(s, &columns), s);
  unsigned char name[32] = "";
  int16_t name_length = 0, type = 0, scale = 0, nullable = 0;
  QCI_ULEN precision = 0;
  STMT_STEP("describe 2",
            SQLDescribeCol(s, 2, name, sizeof name, &name_length, &type, &precision, &scale, &nullable), s);
  printf("  columns %d, second %s\n", columns, (char *)name);
  char orders[32] = "";
  QCI_LEN orders_length = 0;
  STMT_STEP("bind orders", SQLBindCol(s, 2, QCI_C_CHAR, orders, sizeof orders, &orders_length), s);
  STMT_STEP("fetch", SQLFetch(s), s);
  printf("  \"%s\" length %lld\n", orders, (long long)orders_length);
  for (int i = 0; i < 3; ++i) {
    char value[32] = "untouched";
    QCI_LEN length = 0;
    STMT_STEP("get orders", SQLGetData(s, 2, QCI_C_CHAR, value, sizeof value, &length), s);
    printf("  \"%s\" length %lld\n", value, (long long)length);
  }
  int32_t number = 0;
  QCI_LEN number_length = 0;
  STMT_STEP("get name as number", SQLGetData(s, 1, QCI_C_LONG, &number, 4, &number_length), s);
  STMT_STEP("fetch end", SQLFetch(s), s);
  STMT_STEP("unbind", SQLFreeStmt(s, QCI_UNBIND), s);
  STMT_STEP("close", SQLFreeStmt(s, QCI_CLOSE), s);
}

/* The catalog's list of columns: each result column's name (the AS name
 * of the library's query) and label (its heading). */
static void catalog_columns(QCI_HSTMT s) {
  STMT_STEP("columns", SQLColumns(s, NULL, 0, NULL, 0, u("PARTS"), QCI_NTS, NULL, 0), s);
  int16_t columns = 0;
  STMT_STEP("columns described", SQLNumResultCols(s, &columns), s);
  for (uint16_t i = 1; i <= (uint16_t)columns; ++i) {
    unsigned char name[64] = "";
    char label[64] = "";
    int16_t name_length = 0, label_length = 0, type = 0, scale = 0, nullable = 0;
    QCI_ULEN precision = 0;
    SQLDescribeCol(s, i, name, sizeof name, &name_length, &type, &precision, &scale, &nullable);
    SQLColAttributes(s, i, 18, label, sizeof label, &label_length, NULL);
    printf("  %s (%s)\n", (char *)name, label);
  }
  STMT_STEP("close", SQLFreeStmt(s, QCI_CLOSE), s);
}

static void fetch_array(QCI_HSTMT s) {
  exec_direct("select orders 2", s, "SELECT ORDNO FROM CUST WHERE @ID = 2");
  void *array = NULL;
  STMT_STEP("bind orders array", SQLBindMvCol(s, 1, QCI_C_LONG, &array), s);
  STMT_STEP("fetch array", SQLFetch(s), s);
  if (array) {
    qci_array_header *h = (qci_array_header *)array;
    qci_cell *cells = QCI_MV_CELLS(array);
    printf("  values %d cells %d:", h->count, h->cells);
    for (int i = 0; i < h->count; ++i) {
      if (cells[i].indicator == -1)
        printf(" null");
      else
        printf(" %d", (int)cells[i].value.i32);
    }
    printf("\n");
    STMT_STEP("free array", SQLFreeMem(array), s);
  }
  STMT_STEP("drop", SQLFreeStmt(s, QCI_DROP), QCI_NULL_HANDLE);
}

/* Transactions: a begun transaction holds the connection until it ends. */
static void transactions(void) {
  CONN_STEP("begin", SQLTransact(QCI_NULL_HANDLE, dbc, 3));
  CONN_STEP("disconnect in transaction", SQLDisconnect(dbc));
  CONN_STEP("commit", SQLTransact(QCI_NULL_HANDLE, dbc, 1));
  CONN_STEP("begin at level 2", SQLTransact(QCI_NULL_HANDLE, dbc, 5));
  ENV_STEP("roll back every connection", SQLTransact(env, QCI_NULL_HANDLE, 2));
}

/* A parameter array: the statement runs once a row, the counter follows. */
static void parameter_rows(QCI_HSTMT s) {
  const char *sql = "SELECT NAME FROM CUST WHERE @ID = ?";
  int32_t ids[3] = {1, 2, 3};
  QCI_ULEN processed = 0;
  STMT_STEP("prepare rows", SQLPrepare(s, u(sql), (int32_t)strlen(sql)), s);
  STMT_STEP("param options", SQLParamOptions(s, 3, &processed), s);
  STMT_STEP("bind ids", SQLBindParameter(s, 1, 1, QCI_C_LONG, QCI_SQL_INTEGER, 0, 0, ids, 0, NULL), s);
  STMT_STEP("execute rows", SQLExecute(s), s);
  printf("  processed %llu\n", (unsigned long long)processed);
  char name[32] = "";
  QCI_LEN length = 0;
  STMT_STEP("bind name", SQLBindCol(s, 1, QCI_C_CHAR, name, sizeof name, &length), s);
  STMT_STEP("fetch last row's", SQLFetch(s), s);
  printf("  \"%s\"\n", name);
  STMT_STEP("param options 1", SQLParamOptions(s, 1, NULL), s);
  STMT_STEP("reset params", SQLFreeStmt(s, QCI_RESET_PARAMS), s);
  STMT_STEP("unbind", SQLFreeStmt(s, QCI_UNBIND), s);
  STMT_STEP("close", SQLFreeStmt(s, QCI_CLOSE), s);
}

/* The calls the states and the export layer refuse. */
static void refusals(void) {
  QCI_HSTMT s = NULL;
  CONN_STEP("alloc stmt", SQLAllocStmt(dbc, &s));
  STMT_STEP("free option 0", SQLFreeStmt(s, 0), s);
  STMT_STEP("fetch unprepared", SQLFetch(s), s);
  STMT_STEP("execute unprepared", SQLExecute(s), s);
  char buffer[8];
  QCI_LEN length = 0;
  STMT_STEP("get data unpositioned", SQLGetData(s, 1, QCI_C_CHAR, buffer, sizeof buffer, &length), s);
  STMT_STEP("prepare length 0", SQLPrepare(s, u("SELECT"), 0), s);
  STMT_STEP("bind precision 10",
            SQLBindParameter(s, 1, 1, QCI_C_CHAR, QCI_SQL_VARCHAR, 10, 0, buffer, 8, &length), s);
  STMT_STEP("bind col type 11", SQLBindCol(s, 1, 11, buffer, sizeof buffer, &length), s);
  STMT_STEP("cursor name 19", SQLSetCursorName(s, u("ABCDEFGHIJKLMNOPQRS"), 19), s);
  STMT_STEP("ms col on velmora", SQLBindMsCol(s, 1, QCI_C_CHAR, (void **)&length), s);
  ENV_STEP("transact type 0", SQLTransact(env, QCI_NULL_HANDLE, 0));
  CONN_STEP("commit without transaction", SQLTransact(QCI_NULL_HANDLE, dbc, 1));
  CONN_STEP("connect again", SQLConnect(dbc, u("x"), 1, u("y"), 1, NULL, 0));
  CONN_STEP("free connected", SQLFreeConnect(dbc));
  ENV_STEP("free env with connection", SQLFreeEnv(env));
  uint16_t supported = 9;
  CONN_STEP("function 64", SQLGetFunctions(dbc, 64, &supported));
  printf("  supported %d\n", supported);
  CONN_STEP("function 30", SQLGetFunctions(dbc, 30, &supported));
  STMT_STEP("drop", SQLFreeStmt(s, QCI_DROP), QCI_NULL_HANDLE);
}

static void information(void) {
  char text[32];
  int16_t length = 0;
  CONN_STEP("info 17", SQLGetInfo(dbc, 17, text, sizeof text, &length));
  printf("  \"%s\" length %d\n", text, length);
  CONN_STEP("info 18", SQLGetInfo(dbc, 18, text, sizeof text, &length));
  printf("  \"%s\" length %d\n", text, length);
  /* A short buffer inside a larger one: nothing is written past it. */
  memset(text, '#', sizeof text);
  CONN_STEP("info 45 short", SQLGetInfo(dbc, 45, text, 3, &length));
  printf("  \"%s\" length %d, next byte %c\n", text, length, text[3]);
  int16_t number = 0;
  CONN_STEP("info 30", SQLGetInfo(dbc, 30, &number, sizeof number, &length));
  printf("  %d\n", number);
  unsigned char mark[4] = "";
  CONN_STEP("info 1016 value mark", SQLGetInfo(dbc, 1016, mark, sizeof mark, &length));
  printf("  %02X length %d\n", mark[0], length);
  CONN_STEP("info 200", SQLGetInfo(dbc, 200, text, sizeof text, &length));
  CONN_STEP("info 1006", SQLGetInfo(dbc, 1006, text, sizeof text, &length));
}

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: qci_live_client <data source> <account> <user> <password>\n");
    return 2;
  }
#if defined(QCI_WITH_DRIVER_MANAGER)
  /* The driver manager is loaded in this process, with functions of the
   * same names; the calls below are still libqci's own. */
  void *dm = dlopen("libodbc.so.2", RTLD_NOW | RTLD_NOLOAD);
  if (!dm || !dlsym(dm, "SQLConnect")) {
    fprintf(stderr, "the driver manager is not loaded\n");
    return 3;
  }
  dlclose(dm);
#endif
  ENV_STEP("alloc env", SQLAllocEnv(&env));
  QCI_HENV again = env;
  ENV_STEP("second env", SQLAllocEnv(&again));
  ENV_STEP("second env, no variable", SQLAllocEnv(NULL));
  ENV_STEP("alloc connect", SQLAllocConnect(env, &dbc));
  char text[16] = "untouched";
  int16_t length = -1;
  CONN_STEP("info 10 unconnected", SQLGetInfo(dbc, 10, text, sizeof text, &length));
  printf("  \"%s\" length %d\n", text, length);
  CONN_STEP("info 18 unconnected", SQLGetInfo(dbc, 18, text, sizeof text, &length));
  CONN_STEP("option user", SQLSetConnectOption(dbc, 996, (QCI_ULEN)(uintptr_t)argv[3]));
  CONN_STEP("option password", SQLSetConnectOption(dbc, 995, (QCI_ULEN)(uintptr_t)argv[4]));
  CONN_STEP("option 102 on velmora", SQLSetConnectOption(dbc, 102, 1));
  CONN_STEP("connect", SQLConnect(dbc, u(argv[1]), (int16_t)strlen(argv[1]), u(argv[2]),
                                  (int16_t)strlen(argv[2]), NULL, 0));
  information();
  QCI_HSTMT s = NULL;
  CONN_STEP("alloc stmt", SQLAllocStmt(dbc, &s));
  fetch_pieces(s);
  fetch_values(s);
  parameter_rows(s);
  catalog_columns(s);
  fetch_array(s);
  refusals();
  transactions();
  CONN_STEP("disconnect", SQLDisconnect(dbc));
  /* A freed handle is never passed again: its result is reported alone. */
  report("free connect", SQLFreeConnect(dbc), QCI_NULL_HANDLE, QCI_NULL_HANDLE, QCI_NULL_HANDLE);
  report("free env", SQLFreeEnv(env), QCI_NULL_HANDLE, QCI_NULL_HANDLE, QCI_NULL_HANDLE);
  return 0;
}
