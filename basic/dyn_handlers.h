// The handlers of the dynamic-array functions. Each fetches its operands
// in the order given and stores its result in the last operand R.
#pragma once

namespace velmora::basic {

// dyn_elements.cpp
void op_dyn_extract();  // array, field, value, subvalue, R
void op_dyn_replace();  // array, field, value, subvalue, element, R
void op_dyn_ireplace(); // array, field, value, subvalue, element, R
void op_dyn_insert();   // array, field, value, subvalue, element, R
void op_dyn_iinsert();  // array, field, value, subvalue, element, R
void op_dyn_delete();   // array, field, value, subvalue, R

// dyn_searching.cpp (locate, plocate and the find family also set the
// condition flag)
void op_locate();  // value, array, field, value, subvalue, order, R position
void op_plocate(); // value, array, field, value, subvalue, order, R position
void op_find();    // value, array, occurrence, R field [, R value [, R subvalue]]
void op_count();   // s, substring, R
void op_dcount();  // s, delimiter, R

// dyn_remove.cpp (the array operand becomes a string when it holds another
// value)
void op_remove();    // array, R delimiter code, R element
void op_revremove(); // array, R delimiter code, R element
void op_setrem();    // position, array
void op_getrem();    // array, R position

// dyn_delimited.cpp
void op_field();      // s, delimiter, occurrence, count, R (sets COL1 and COL2)
void op_fieldstore(); // s, delimiter, start, count, new substrings, R
void op_ereplace();   // s, old, new, occurrences, first occurrence, R

// dyn_reductions.cpp
void op_sum();       // array, R
void op_summation(); // array, R
void op_maximum();   // array, R
void op_minimum();   // array, R

// decimal_text.cpp
void op_sadd(); // a, b, R
void op_ssub(); // a, b, R
void op_smul(); // a, b, R
void op_sdiv(); // a, b, fraction digits, R
void op_scmp(); // a, b, R (an integer)

// dyn_levels.cpp
void op_raise(); // s, R
void op_lower(); // s, R
void op_reuse(); // value, R (with the REUSE flag)

// dyn_matrices.cpp (matparse sets INMAT())
void op_matbuild(); // matrix, first, last, delimiter, R
void op_matparse(); // s, delimiter, first, last, matrix

} // namespace velmora::basic
