# Checks the query parser's generated tables: the counts of rules and
# states must be those the grammar is meant to give (TABLES, RULES, STATES).
file(STRINGS ${TABLES} rules REGEX "^#define YYNRULES +[0-9]+")
file(STRINGS ${TABLES} states REGEX "^#define YYNSTATES +[0-9]+")
string(REGEX MATCH "[0-9]+$" rules "${rules}")
string(REGEX MATCH "[0-9]+$" states "${states}")
if(NOT rules STREQUAL RULES OR NOT states STREQUAL STATES)
  file(REMOVE ${TABLES})
  message(FATAL_ERROR "the query grammar gives ${rules} rules and ${states} states, not ${RULES} and ${STATES}")
endif()
