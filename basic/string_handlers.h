// The handlers of the string functions, by family (string_frame.h states
// the conventions they share). Each fetches its operands in the order
// given and stores its result in the last operand R unless noted.
#pragma once

namespace velmora::basic {

// substring_functions.cpp
void op_len();         // s, R
void op_lendp();       // s, map name, R
void op_left();        // s, n, R
void op_right();       // s, n, R
void op_mid();         // s, start, length, R
void op_mid_store();   // target, start, length, value (no R: the target changes)
void op_mid_istore();  // target, start, length, value
void op_right_store(); // target, n, value
void op_col1();        // R
void op_col2();        // R

// string_building.cpp
void op_concat();     // a, b, R
void op_multi_cat();  // count word k, k strings, R
void op_str();        // s, n, R
void op_space();      // n, R
void op_quote();      // s, R
void op_index();      // s, sub, n, R
void op_match();      // s, pattern, R
void op_matchfield(); // s, pattern, n, R
void op_compare();    // s1, s2, justification, R

// character_codes.cpp
void op_seq();      // s, R
void op_char();     // n, R
void op_uniseq();   // s, R
void op_unichar();  // n, R
void op_bytetype(); // n, R
void op_byteval();  // s, n, R
void op_num();      // v, R
void op_alpha();    // s, R
void op_seqsum();   // s, R
void op_checksum(); // s, R
void op_ascii();    // s, R
void op_ebcdic();   // s, R
void op_dtx();      // number text, width, R

// case_and_trim.cpp
void op_upcase();   // s, R
void op_downcase(); // s, R
void op_trim();     // s, R
void op_trimb();    // s, R
void op_trimf();    // s, R
void op_ptrim();    // s, character, option, R
void op_fold();     // s, width, R
void op_folddp();   // s, width, map name, R
void op_convert();  // from list, to list, s, R
void op_soundex();  // s, R
void op_bconvert(); // s, table, R

// conversion_functions.cpp
void op_iconv();         // value, code, R
void op_oconv();         // value, code, R
void op_format();        // value, mask, R
void op_formatdp();      // value, mask, map name, R
void op_ultixformat();   // value, mask, R
void op_trans();         // file name, keys, field, control code, R
void op_centurypivot();  // year, R
void op_authorization(); // name, an integer the statement carries (no R)

} // namespace velmora::basic
