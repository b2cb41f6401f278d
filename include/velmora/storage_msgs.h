/*
 * Message numbers of the file layer's handle, header and descriptor
 * routines.
 */
#ifndef VELMORA_STORAGE_MSGS_H
#define VELMORA_STORAGE_MSGS_H

#define KQMSG_HEADER_UNREADABLE 10004 /* a file header could not be read */
#define KQMSG_HANDLE_NOT_READY 10028  /* a file's handle could not be made ready */
#define KQMSG_BAD_RECORD_ID 30008     /* a record ID is empty or holds the byte 0xFF */
#define KQMSG_COMMIT_FAILED 12345     /* data could not be made durable */
#define KQMSG_LATCH_REFUSED 20196     /* a group read latch was refused */
#define KQMSG_FILE_REPLACED 36030     /* the file was replaced behind the descriptor */
#define KQMSG_REMOTE_OPEN 80006       /* a file on another host could not be opened */
#define KQMSG_HEADER_FIELD 990056     /* an essential header field is unknown */

#endif
