/*
 * libqci.so: the client call interface (the shape of ODBC 2) with which
 * outside programs run SQL against a server.
 *
 * Shared contract of the exports declared here:
 *   - results: 0 success, 1 success with information, 100 no data,
 *     -1 error (a diagnostic is queued on the handle, read it with SQLError),
 *     -2 invalid handle (nothing recorded);
 *   - lengths are 16-bit signed, buffer sizes 32-bit;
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

/* Dynamic-array helpers. */
KQ_EXPORT int32_t qci_dcount(int32_t length, const unsigned char *bytes, unsigned char delimiter);
KQ_EXPORT qci_counted qci_xremove(int32_t length, const unsigned char *bytes, int32_t *position,
                                  int32_t *delimiter_code, unsigned char mark);

KQ_EXTERN_C_END

#endif
