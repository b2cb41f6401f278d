// Message numbers of the SQL table descriptor's storage, compilation and
// look-ups (the listing's own lines are numbered in sica_print.cpp).
#ifndef VELMORA_SQLCATALOG_SICA_MSGS_H
#define VELMORA_SQLCATALOG_SICA_MSGS_H

#define KQMSG_SICA_NOT_STORED 950403 /* a descriptor to replace is not stored in the file */
#define KQMSG_CHECK_NO_CODE 20220    /* the dictionary compiler left no code in its work file */
#define KQMSG_SICA_NAME 960090       /* a unique constraint's name; a column without a name */

#endif
