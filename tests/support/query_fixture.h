// An account for the query compiler's tests: a file CUST whose dictionary
// has D, I and A items, an association, phrases and "@ID", with a few
// records, and an SQL table ORDERS whose definition is made through the SQL
// catalog's routines and stored with the table. The account becomes the
// current folder with its VOC open; build it inside an attached engine.
//
// CUST's dictionary (fields numbered from 1):
//   @ID      D 0, heading "Customer", "10L", S
//   NAME     D 1, "20T", S                  CITY   D 2, "15L", S
//   PHONES   D 3, M, association CONTACT    KINDS  D 4, M, association CONTACT
//   AGE      D 5, "3R", S                   SINCE  D 6, conversion "D2/", S
//   CONTACT  phrase "PHONES KINDS"          (the association's phrase)
//   VISITS   A 007 with field 4 "C;3;4"     (controlling: association @DC7)
//   SPENT    A 8 with field 4 "D;07" and conversion "XMD2"
//   TOTAL    I "AGE + _" continued on field 3 "1" (expression "AGE + 1")
//   SHOW     phrase "NAME BY SINCE AGE" (BY is the VOC keyword 12)
//   SELF     phrase "NAME SELF CITY"; PA "NAME PB"; PB "CITY PA"
//   @INSERT  phrase "NAME CITY AGE"
//
// ORDERS (schema of the account): key part ID (CHAR 10); data columns
// CUSTNO (INT, field 1), ODATE (DATE "D2-", field 2, system default:
// CURRENT_DATE), CLERK (VARCHAR 20, field 3, system default: USER), SEQ
// (NUMERIC 6, field 6, system default: NEXT.AVAILABLE), ITEM (VARCHAR 20,
// field 4, multivalued, association BOUGHT), QTY (INT, field 5, multivalued,
// BOUGHT, literal default "1"). Its dictionary D_ORDERS has a D item of the
// same name for each column.
#pragma once

#include <string>

#include "velmora/fdesc.h"
#include "velmora/query_block.h"

namespace velmora::test {

struct QueryFixture {
  std::string root;   // the folder that holds the account
  std::string acct;   // the account folder
  std::string path(const std::string &file) const { return acct + "/" + file; }
};

// Builds the account under root and makes it the current folder.
QueryFixture make_query_fixture(const std::string &root);

// A statement being compiled: its top block current, released at the end
// with everything hung on it.
struct CompilingStatement {
  explicit CompilingStatement(int sql, int kind = 0);
  ~CompilingStatement();
  CompilingStatement(const CompilingStatement &) = delete;
  CompilingStatement &operator=(const CompilingStatement &) = delete;
  queryblock *top() const { return Curstmt; }
};

// A table reference of the current block to a file of the account, its
// file open (an SQL table with its table information). unnest names an
// association for an unnested reference.
tableref *open_table_ref(const QueryFixture &f, const std::string &file, const std::string &unnest = "");

} // namespace velmora::test
