# Generates velmora/opcode_numbers.h from the opcode table, runtime/opcode_table.cpp.
#
#   cmake -DTABLE=<opcode_table.cpp> -DHEADER=<opcode_numbers.h> -P opcode_numbers.cmake
#
# Each record of the table is one line
#   {"<name>", <leading>, <inputs>, <outputs>, <trailing>, <alias>}, // <number>
# and becomes the enumerator OP_<NAME> = <number> (the name upper-cased).
# The run fails when the records' numbers do not run 0, 1, 2, ... in order,
# or when two names upper-case alike.
cmake_minimum_required(VERSION 3.25)
if(NOT TABLE OR NOT HEADER)
  message(FATAL_ERROR "opcode_numbers.cmake: pass -DTABLE=... -DHEADER=...")
endif()

file(STRINGS ${TABLE} lines ENCODING UTF-8)
set(body "")
set(expected 0)
set(names "")
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^[ \t]*\\{\"([^\"]+)\",.*\\},[ \t]*//[ \t]*([0-9]+)[ \t]*$")
    continue()
  endif()
  set(name ${CMAKE_MATCH_1})
  set(number ${CMAKE_MATCH_2})
  if(NOT number EQUAL expected)
    message(FATAL_ERROR "${TABLE}: the record of \"${name}\" is numbered ${number}, expected ${expected}")
  endif()
  string(TOUPPER "${name}" upper)
  string(MAKE_C_IDENTIFIER "OP_${upper}" id)
  if(id IN_LIST names)
    message(FATAL_ERROR "${TABLE}: ${id} is given twice")
  endif()
  list(APPEND names ${id})
  string(APPEND body "  ${id} = ${number}, /* ${name} */\n")
  math(EXPR expected "${expected} + 1")
endforeach()
if(expected EQUAL 0)
  message(FATAL_ERROR "${TABLE}: no opcode records found")
endif()
math(EXPR last "${expected} - 1")

file(WRITE ${HEADER} "/* Generated from runtime/opcode_table.cpp by cmake/opcode_numbers.cmake: the
 * opcode numbers by the names of their records. Edit the table, not this file. */
#ifndef VELMORA_OPCODE_NUMBERS_H
#define VELMORA_OPCODE_NUMBERS_H

enum opcode_number {
${body}  OPCODE_LAST = ${last}
};

/* The opcode word of an instruction: the number twice, plus 1 for the
 * variant form. */
#define OPWORD(op) ((op) * 2)
#define OPWORD_VARIANT(op) ((op) * 2 + 1)

#endif
")
