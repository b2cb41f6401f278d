/*
 * The session's @-variables: 80 BASIC values (ATvar) in the order of the
 * @-variable table of the BASIC run machine. The indexes below are the
 * slots the lower layers and the session set-up use.
 */
#ifndef VELMORA_ATVAR_H
#define VELMORA_ATVAR_H

#include "velmora/export.h"
#include "velmora/vdesc.h"

#define AT_COUNT 80

enum at_index {
  AT_WHO = 0,
  AT_LOGNAME = 1,
  AT_OPTION = 2,
  AT_COMMAND = 3,
  AT_SENTENCE = 4,
  AT_PARASENTENCE = 5,
  AT_SYSTEM_RETURN_CODE = 6,
  AT_SYS_BELL = 7,
  AT_USERNO = 8,
  AT_TTY = 9,
  AT_TERM_TYPE = 10,
  AT_LEVEL = 11,
  AT_PATH = 12,
  AT_FILENAME = 14,
  AT_RECORD = 15,
  AT_ID = 16,
  AT_USER_RETURN_CODE = 17,
  AT_AUTHORIZATION = 18,
  AT_NULL = 19,
  AT_NULL_STR = 20,
  AT_SQL_STATE = 21,
  AT_TRANSACTION = 22,
  AT_TRANSACTION_ID = 23,
  AT_TRANSACTION_LEVEL = 24,
  AT_ISOLATION = 25,
  AT_ABORT_CODE = 26,
  AT_HENV = 27,
  AT_HDBC = 28,
  AT_HSTMT = 29,
  AT_SQLPROC_TX_LEVEL = 30,
  AT_SQL_DATE = 31,
  AT_SQL_TIME = 32,
  AT_SQLPROC_NAME = 33,
  AT_RECUR0 = 36,
  AT_CASCADE = 64,
  AT_SELECTED = 41,
  AT_SCHEMA = 49,
  AT_DF_IOTYPE = 66
};

KQ_EXTERN_C_BEGIN
KQ_EXPORT extern vdesc ATvar[AT_COUNT];
KQ_EXTERN_C_END

#endif
