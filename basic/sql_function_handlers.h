// The handlers of the SQL functions of BASIC (sql_functions.cpp), with
// their operands.
#pragma once

namespace velmora::basic {
void op_icheck();         // record, file or key, key or selector, selector or unused; result
void op_isnull();         // value; result
void op_vec_isnull();     // value; result
void op_mvcomp();         // operator, flags, value, operand, second operand; result
void op_sqlcmp();         // key1, key2, file; result
void op_diagnostics();    // condition or item, item or 0; result
void op_setdiagnostics(); // text, two words passed over; result
void op_getdiagnostics(); // result
void op_clrdiagnostics(); // result
void op_tstdiagnostics(); // result
} // namespace velmora::basic
