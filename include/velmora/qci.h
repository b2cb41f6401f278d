/*
 * libqci.so: the client call interface (the shape of ODBC 2) with which
 * outside programs run SQL against a server.
 *
 * Shared contract of the exports declared here:
 *   - results: 0 success, 1 success with information, 100 no data,
 *     -1 error (a diagnostic is queued on the handle, read it with SQLError),
 *     -2 invalid handle (nothing recorded);
 *   - lengths are 16-bit signed, buffer sizes 32-bit, except where ODBC
 *     declares a length or size as SQLLEN/SQLULEN (column and parameter
 *     buffers, their length addresses, row counts, column sizes): there
 *     they are 64-bit (QCI_LEN, QCI_ULEN), as a driver manager passes them;
 *   - texts the library hands back are terminated copies; a text cut to fit
 *     reports its full length and the diagnostic 01004;
 *   - the library keeps process-wide state (one environment, the trace file,
 *     the message catalogue, conversion scratch): one caller thread at a time.
 */
#ifndef VELMORA_QCI_H
#define VELMORA_QCI_H

#include <stdint.h>

#include "velmora/export.h"

KQ_EXTERN_C_BEGIN

typedef void *QCI_HENV;
typedef void *QCI_HDBC;
typedef void *QCI_HSTMT;
typedef int16_t QCI_RETURN;

/* ODBC's SQLLEN and SQLULEN on a 64-bit system. */
typedef int64_t QCI_LEN;
typedef uint64_t QCI_ULEN;

/* A length value: the SQL null value; a text ended by its terminator. */
#define QCI_NULL_DATA (-1)
#define QCI_NTS (-3)

/* A handle argument that is "not given" (SQLError). */
#define QCI_NULL_HANDLE ((void *)~(uintptr_t)0)

/* C types of the caller's buffers. */
#define QCI_C_UTINYINT (-28)
#define QCI_C_STINYINT (-26)
#define QCI_C_ULONG (-18)
#define QCI_C_USHORT (-17)
#define QCI_C_SLONG (-16)
#define QCI_C_SSHORT (-15)
#define QCI_C_TINYINT (-6)
#define QCI_C_BINARY (-2)
#define QCI_C_CHAR 1
#define QCI_C_LONG 4
#define QCI_C_SHORT 5
#define QCI_C_FLOAT 7
#define QCI_C_DOUBLE 8
#define QCI_C_DATE 9
#define QCI_C_TIME 10
#define QCI_C_CHAR_NOTERM 13

/* SQL types. */
#define QCI_SQL_WLONGVARCHAR (-10)
#define QCI_SQL_WVARCHAR (-9)
#define QCI_SQL_WCHAR (-8)
#define QCI_SQL_LONGVARBINARY (-4)
#define QCI_SQL_VARBINARY (-3)
#define QCI_SQL_BINARY (-2)
#define QCI_SQL_LONGVARCHAR (-1)
#define QCI_SQL_CHAR 1
#define QCI_SQL_NUMERIC 2
#define QCI_SQL_DECIMAL 3
#define QCI_SQL_INTEGER 4
#define QCI_SQL_SMALLINT 5
#define QCI_SQL_FLOAT 6
#define QCI_SQL_REAL 7
#define QCI_SQL_DOUBLE 8
#define QCI_SQL_DATE 9
#define QCI_SQL_TIME 10
#define QCI_SQL_VARCHAR 12

/* Date and time structures: three unsigned 16-bit fields. */
typedef struct qci_date {
  uint16_t year, month, day;
} qci_date;
typedef struct qci_time {
  uint16_t hour, minute, second;
} qci_time;

/*
 * One value cell of a multivalue array. The value's eight bytes are laid
 * out by the C type; character, binary and type-13 values are a length and
 * a pointer to the bytes. With 64-bit pointers a cell is 24 bytes and a
 * sub-value cell (a cell, the next sub-value cell, 8 reserved bytes) 32.
 */
typedef struct qci_cell {
  int32_t indicator; /* 0 a value, -1 the SQL null value, -2 none delivered */
  int32_t reserved;
  union {
    uint8_t tiny;
    int16_t i16;
    int32_t i32;
    float f;
    double d;
    uint16_t dt[3];
    struct {
      int32_t length;
      int32_t pad;
      unsigned char *bytes;
    } text;
  } value;
} qci_cell;

typedef struct qci_sub_cell {
  qci_cell cell;
  struct qci_sub_cell *next;
  uint64_t reserved;
} qci_sub_cell;

/*
 * The arrays of SQLBindMvCol/SQLBindMvParameter and SQLBindMsCol/
 * SQLBindMsParameter: a 16-byte header, then for a multivalue array one
 * qci_cell per value (at least one cell), for a sub-value array one pointer
 * per value to its chain of qci_sub_cell (null for a value without
 * sub-values). Arrays the library delivers for a column are the caller's:
 * SQLFreeMem releases a multivalue array with the texts of its cells.
 */
typedef struct qci_array_header {
  uint16_t count; /* number of values */
  uint16_t cells; /* number of cells: the count, at least 1 */
  int16_t ctype;
  int16_t sqltype;
  uint8_t reserved[8];
} qci_array_header;

#define QCI_MV_CELLS(array) ((qci_cell *)((unsigned char *)(array) + sizeof(qci_array_header)))
#define QCI_MS_VALUES(array) ((qci_sub_cell **)((unsigned char *)(array) + sizeof(qci_array_header)))
#define QCI_MV_ARRAY_BYTES(cells) (sizeof(qci_array_header) + (size_t)(cells) * sizeof(qci_cell))
#define QCI_MS_ARRAY_BYTES(values) (sizeof(qci_array_header) + (size_t)(values) * sizeof(qci_sub_cell *))

/* A counted string pointing into the caller's text. */
typedef struct qci_counted {
  int32_t length;
  const unsigned char *bytes;
} qci_counted;

/* Diagnostics (queued on a handle; taken off one at a time). */
KQ_EXPORT QCI_RETURN SQLError(QCI_HENV henv, QCI_HDBC hdbc, QCI_HSTMT hstmt, unsigned char *sqlstate,
                              int32_t *native, unsigned char *message, int32_t message_size,
                              int16_t *message_length);

/* Allocation report, printed to standard output. */
KQ_EXPORT void ODcore(void);

/* Data sources and the configuration file. */
KQ_EXPORT QCI_RETURN SQLUseCfgFile(QCI_HENV henv, int16_t option, const char *location);
KQ_EXPORT QCI_RETURN SQLDataSources(QCI_HENV henv, int16_t direction, unsigned char *name, int32_t name_size,
                                    int16_t *name_length, unsigned char *description, int32_t description_size,
                                    int16_t *description_length, int16_t *dbms_kind);

/* Catalog questions, answered by SQL the library builds and runs. */
KQ_EXPORT QCI_RETURN SQLTables(QCI_HSTMT hstmt, const unsigned char *qualifier, int16_t qualifier_length,
                               const unsigned char *owner, int16_t owner_length, const unsigned char *table,
                               int16_t table_length, const unsigned char *types, int16_t types_length);
KQ_EXPORT QCI_RETURN SQLColumns(QCI_HSTMT hstmt, const unsigned char *qualifier, int16_t qualifier_length,
                                const unsigned char *owner, int16_t owner_length, const unsigned char *table,
                                int16_t table_length, const unsigned char *column, int16_t column_length);

/* Handles. */
KQ_EXPORT QCI_RETURN SQLAllocEnv(QCI_HENV *henv);
KQ_EXPORT QCI_RETURN SQLAllocConnect(QCI_HENV henv, QCI_HDBC *hdbc);
KQ_EXPORT QCI_RETURN SQLAllocStmt(QCI_HDBC hdbc, QCI_HSTMT *hstmt);
KQ_EXPORT QCI_RETURN SQLFreeStmt(QCI_HSTMT hstmt, uint16_t option);
KQ_EXPORT QCI_RETURN SQLFreeConnect(QCI_HDBC hdbc);
KQ_EXPORT QCI_RETURN SQLFreeEnv(QCI_HENV henv);

/* Statement options of SQLFreeStmt (this library's numbering). */
#define QCI_CLOSE 1
#define QCI_DROP 2
#define QCI_UNBIND 3
#define QCI_RESET_PARAMS 4

/* Connections. The account is the fourth argument; the sixth, when given,
 * is the password unless connection option 995 set one. */
KQ_EXPORT QCI_RETURN SQLConnect(QCI_HDBC hdbc, const unsigned char *dsn, int16_t dsn_length,
                                const unsigned char *account, int16_t account_length,
                                const unsigned char *password, int16_t password_length);
KQ_EXPORT QCI_RETURN SQLDisconnect(QCI_HDBC hdbc);
/* Text options pass the address of a terminated text as the value. */
KQ_EXPORT QCI_RETURN SQLSetConnectOption(QCI_HDBC hdbc, uint16_t option, QCI_ULEN value);
/* Types: 1 commit, 2 roll back, 3 begin, 4, 5, 7, 11 begin at isolation 1 to 4. */
KQ_EXPORT QCI_RETURN SQLTransact(QCI_HENV henv, QCI_HDBC hdbc, uint16_t type);
KQ_EXPORT QCI_RETURN SQLGetFunctions(QCI_HDBC hdbc, uint16_t function, uint16_t *supported);
KQ_EXPORT QCI_RETURN SQLGetInfo(QCI_HDBC hdbc, uint16_t type, void *value, int16_t value_size,
                                int16_t *value_length);

/* Statements. */
KQ_EXPORT QCI_RETURN SQLPrepare(QCI_HSTMT hstmt, const unsigned char *text, int32_t text_length);
KQ_EXPORT QCI_RETURN SQLExecute(QCI_HSTMT hstmt);
KQ_EXPORT QCI_RETURN SQLExecDirect(QCI_HSTMT hstmt, const unsigned char *text, int32_t text_length);
KQ_EXPORT QCI_RETURN SQLCancel(QCI_HSTMT hstmt);
KQ_EXPORT QCI_RETURN SQLNumResultCols(QCI_HSTMT hstmt, int16_t *count);
KQ_EXPORT QCI_RETURN SQLNumParams(QCI_HSTMT hstmt, int16_t *count);
KQ_EXPORT QCI_RETURN SQLRowCount(QCI_HSTMT hstmt, QCI_LEN *count);
KQ_EXPORT QCI_RETURN SQLDescribeCol(QCI_HSTMT hstmt, uint16_t column, unsigned char *name, int16_t name_size,
                                    int16_t *name_length, int16_t *sqltype, QCI_ULEN *precision, int16_t *scale,
                                    int16_t *nullable);
KQ_EXPORT QCI_RETURN SQLColAttributes(QCI_HSTMT hstmt, uint16_t column, uint16_t descriptor, void *text,
                                      int16_t text_size, int16_t *text_length, QCI_LEN *number);
KQ_EXPORT QCI_RETURN SQLGetCursorName(QCI_HSTMT hstmt, unsigned char *name, int16_t name_size,
                                      int16_t *name_length);
KQ_EXPORT QCI_RETURN SQLSetCursorName(QCI_HSTMT hstmt, const unsigned char *name, int16_t name_length);
KQ_EXPORT QCI_RETURN SQLSetStmtTimeOut(QCI_HSTMT hstmt, int32_t seconds);
KQ_EXPORT QCI_RETURN SQLGetStmtTimeOut(QCI_HSTMT hstmt, int32_t *seconds);

/* Result columns. */
KQ_EXPORT QCI_RETURN SQLBindCol(QCI_HSTMT hstmt, uint16_t column, int16_t ctype, void *buffer, QCI_LEN buffer_size,
                                QCI_LEN *length);
KQ_EXPORT QCI_RETURN SQLBindMvCol(QCI_HSTMT hstmt, uint16_t column, int16_t ctype, void **array);
KQ_EXPORT QCI_RETURN SQLBindMsCol(QCI_HSTMT hstmt, uint16_t column, int16_t ctype, void **array);
KQ_EXPORT QCI_RETURN SQLFetch(QCI_HSTMT hstmt);
KQ_EXPORT QCI_RETURN SQLGetData(QCI_HSTMT hstmt, uint16_t column, int16_t ctype, void *buffer, QCI_LEN buffer_size,
                                QCI_LEN *length);
KQ_EXPORT QCI_RETURN SQLFreeMem(void *array);

/* Parameters (types 1 input, 2 input and output, 4 output). */
KQ_EXPORT QCI_RETURN SQLBindParameter(QCI_HSTMT hstmt, uint16_t parameter, int16_t parameter_type, int16_t ctype,
                                      int16_t sqltype, QCI_ULEN precision, int16_t scale, void *buffer,
                                      QCI_LEN buffer_size, QCI_LEN *length);
KQ_EXPORT QCI_RETURN SQLSetParam(QCI_HSTMT hstmt, uint16_t parameter, int16_t ctype, int16_t sqltype,
                                 QCI_ULEN precision, int16_t scale, void *buffer, QCI_LEN *length);
KQ_EXPORT QCI_RETURN SQLBindMvParameter(QCI_HSTMT hstmt, uint16_t parameter, void *array);
KQ_EXPORT QCI_RETURN SQLBindMsParameter(QCI_HSTMT hstmt, uint16_t parameter, void *array);
KQ_EXPORT QCI_RETURN SQLParamOptions(QCI_HSTMT hstmt, QCI_ULEN rows, QCI_ULEN *processed);

/* Dynamic-array helpers. */
KQ_EXPORT int32_t qci_dcount(int32_t length, const unsigned char *bytes, unsigned char delimiter);
KQ_EXPORT qci_counted qci_xremove(int32_t length, const unsigned char *bytes, int32_t *position,
                                  int32_t *delimiter_code, unsigned char mark);

KQ_EXTERN_C_END

#endif
