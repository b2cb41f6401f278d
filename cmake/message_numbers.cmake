# Generates velmora/message_numbers.h from include/velmora/message_numbers.txt.
#
#   cmake -DTABLE=<message_numbers.txt> -DHEADER=<message_numbers.h> -P message_numbers.cmake
#
# Each line of the table that is not blank and does not start with "#" is
#   <number> <NAME> <meaning...>
# and becomes "#define KQMSG_<NAME> <number> /* <meaning> */". The run fails
# on a malformed line, a number or name given twice, or numbers out of order.
cmake_minimum_required(VERSION 3.25)
if(NOT TABLE OR NOT HEADER)
  message(FATAL_ERROR "message_numbers.cmake: pass -DTABLE=... -DHEADER=...")
endif()

file(STRINGS ${TABLE} lines ENCODING UTF-8)
set(body "")
set(previous -1)
set(names "")
set(count 0)
set(lineno 0)
foreach(line IN LISTS lines)
  math(EXPR lineno "${lineno} + 1")
  if(line MATCHES "^[ \t]*(#|$)")
    continue()
  endif()
  if(NOT line MATCHES "^([0-9]+)[ \t]+([A-Z][A-Z0-9_]*)[ \t]+([^ \t].*)$")
    message(FATAL_ERROR "${TABLE}:${lineno}: expected <number> <NAME> <meaning>")
  endif()
  set(number ${CMAKE_MATCH_1})
  set(name ${CMAKE_MATCH_2})
  string(STRIP "${CMAKE_MATCH_3}" meaning)
  if(number LESS_EQUAL previous)
    message(FATAL_ERROR "${TABLE}:${lineno}: ${number} is not above the number before it")
  endif()
  if(name IN_LIST names)
    message(FATAL_ERROR "${TABLE}:${lineno}: the name ${name} is given twice")
  endif()
  if(meaning MATCHES "\\*/")
    message(FATAL_ERROR "${TABLE}:${lineno}: a meaning may not hold */")
  endif()
  list(APPEND names ${name})
  set(previous ${number})
  math(EXPR count "${count} + 1")
  string(APPEND body "#define KQMSG_${name} ${number} /* ${meaning} */\n")
endforeach()

set(text "/* Generated from include/velmora/message_numbers.txt by cmake/message_numbers.cmake:
 * edit the table, not this file. ${count} message numbers. */
#ifndef VELMORA_MESSAGE_NUMBERS_H
#define VELMORA_MESSAGE_NUMBERS_H

${body}
#endif
")
file(WRITE ${HEADER} "${text}")
