/*
 * The session's @-variables: 80 BASIC values (ATvar) in the order of the
 * @-variable table (ATdef), which gives each its name, other name, kind
 * and save flag. docs/decisions.md records the order.
 */
#ifndef VELMORA_ATVAR_H
#define VELMORA_ATVAR_H

#include "velmora/export.h"
#include "velmora/vdesc.h"

#define AT_COUNT 80

/* The entries of the @-variable table, in its order (ATdef); the values of
   ATvar beyond them are spare. Entries 63 and 65 are reserved, without a
   name. */
#define AT_DEFINED 67

enum at_index {
  AT_WHO = 0,
  AT_LOGNAME = 1,
  AT_USERNO = 2,
  AT_COMMAND = 3,
  AT_SENTENCE = 4,
  AT_PARASENTENCE = 5,
  AT_SYSTEM_RETURN_CODE = 6,
  AT_SYS_BELL = 7,
  AT_LEVEL = 8,
  AT_TIME = 9,
  AT_DATE = 10,
  AT_DAY = 11,
  AT_MONTH = 12,
  AT_YEAR = 13,
  AT_FILENAME = 14,
  AT_RECORD = 15,
  AT_ID = 16,
  AT_USER_RETURN_CODE = 17,
  AT_TERM_TYPE = 18,
  AT_NB = 19,
  AT_ND = 20,
  AT_NI = 21,
  AT_NV = 22,
  AT_NS = 23,
  AT_ANS = 24,
  AT_CONV = 25,
  AT_DICT = 26,
  AT_FORMAT = 27,
  AT_HEADER = 28,
  AT_STDFIL = 29,
  AT_OPTION = 30,
  AT_USER0 = 31,
  AT_USER1 = 32,
  AT_USER2 = 33,
  AT_USER3 = 34,
  AT_USER4 = 35,
  AT_RECUR0 = 36,
  AT_RECUR1 = 37,
  AT_RECUR2 = 38,
  AT_RECUR3 = 39,
  AT_RECUR4 = 40,
  AT_SELECTED = 41,
  AT_TTY = 42,
  AT_PATH = 43,
  AT_NULL = 44,
  AT_NULL_STR = 45,
  AT_SQL_STATE = 46,
  AT_TRANSACTION = 47,
  AT_TRANSACTION_ID = 48,
  AT_SCHEMA = 49,
  AT_TRANSACTION_LEVEL = 50,
  AT_AUTHORIZATION = 51,
  AT_ISOLATION = 52,
  AT_ABORT_CODE = 53,
  AT_HENV = 54,
  AT_HDBC = 55,
  AT_HSTMT = 56,
  AT_SQLPROC_TX_LEVEL = 57,
  AT_SQL_DATE = 58,
  AT_SQL_TIME = 59,
  AT_SQLPROC_NAME = 60,
  AT_YEAR4 = 61,
  AT_IDX_EVALST = 62,
  AT_CASCADE = 64,
  AT_DF_IOTYPE = 66,
};

/* The save flag of an ATdef entry: EXECUTE's full worker sets aside every
   @-variable whose flag is not AT_SAVE_NONE, the light worker and PERFORM
   those whose flag is AT_SAVE_ALWAYS. */
enum at_save { AT_SAVE_NONE = 0, AT_SAVE_EXECUTE = 1, AT_SAVE_ALWAYS = 3 };

/* What an @-variable holds once the session is set up. */
enum at_kind { AT_KIND_NUMBER = 0, AT_KIND_TEXT = 1, AT_KIND_SQLNULL = 2, AT_KIND_SQLHANDLE = 3 };

/* One entry of the @-variable table: its name and other name (with the
   "@"; null when it has none), its kind and its save flag. */
typedef struct atdef {
  const char *name;
  const char *other_name;
  unsigned char kind;
  unsigned char save;
} atdef;

KQ_EXTERN_C_BEGIN
KQ_EXPORT extern vdesc ATvar[AT_COUNT];
KQ_EXPORT extern const atdef ATdef[AT_DEFINED];
KQ_EXTERN_C_END

#ifdef __cplusplus
#include <string_view>

namespace velmora {
// The name of entry index of the @-variable table; empty for a reserved
// entry or an index beyond the table.
std::string_view atdef_name(unsigned index);
// The entry whose name or other name is name (with its "@", any case);
// -1 when none is.
int atdef_find(std::string_view name);
} // namespace velmora
#endif

#endif
