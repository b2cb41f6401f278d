/*
 * Message catalogues and formatted output.
 *
 * Run-time messages are numbers whose texts are the records of the file
 * "SYS.MESSAGE" in the home directory, keyed by the number in six digits;
 * a missing one reads as "Message[nnnnnn]". Start-up messages come from
 * the text file "msg.text" by three-letter prefix (initmsg).
 *
 * Message texts use the engine's own %-codes (not printf): %A and %B a
 * 64-bit integer in decimal and hexadecimal, %C a character, %D and %F a
 * double, %I and %L a 32-bit integer, %N a NUL-terminated string, %S a
 * pointer to a counted string, %X a 32-bit integer in hexadecimal, "%%" a
 * "%", and "%(mask)x" any of them through an FMT mask. A byte 10 or a field
 * mark ends a line, byte 7 rings the bell. Arguments are inserted as they
 * stand: a "%" inside an argument is never read as a code.
 *
 * The error log "errlog" (or "qdrerrlog") in the home directory receives a
 * copy of every fatal and warning message when it exists: a 10-byte slot
 * counter, then 256-byte slots that wrap after MAXERRLOGENT lines. Writers
 * of different processes take an exclusive lock on the file.
 */
#ifndef VELMORA_KQMSG_H
#define VELMORA_KQMSG_H

#include <stdarg.h>
#include <stdio.h>

#include "velmora/kqstr.h"
#include "velmora/message_numbers.h"

/* Piece kinds of fmt_next_piece. */
#define FMT_END 0
#define FMT_TEXT 1
#define FMT_EOL 2

KQ_EXTERN_C_BEGIN

/* The path of "SYS.MESSAGE" (set from the home directory on first use). */
KQ_EXPORT extern char *_GSYSMSG;
/* Non-zero: Pmsgout only logs (the debugger's quiet switch). */
KQ_EXPORT extern int msg_quiet;
/* The debugger's highlight switch and strings for raid_printmsg/raid_printf. */
KQ_EXPORT extern int raid_highlight;
KQ_EXPORT extern const char *raid_highlight_on;
KQ_EXPORT extern const char *raid_highlight_off;
/* The debugger front end's texts written when a debugging run ends and
 * before each command line is read (front-end mode). */
KQ_EXPORT extern const char *raid_frontend_end;
KQ_EXPORT extern const char *raid_frontend_input;

KQ_EXPORT STR readmsg(int msgno);
KQ_EXPORT int initmsg(const char *prefix, char ***table, int *count);

KQ_EXPORT void fmt_set_format(const unsigned char *text, int32_t length);
KQ_EXPORT STR fmt_next_piece(int *kind, va_list *args);

KQ_EXPORT void fmtprint(const char *format, ...);
KQ_EXPORT void Pfmtprint(int channel, const char *format, ...);
KQ_EXPORT void ffmtprint(FILE *stream, const char *format, ...);
KQ_EXPORT int printmsg(int msgno, ...);
KQ_EXPORT int Pprintmsg(int channel, int msgno, ...);
KQ_EXPORT int Pmsgout(int channel, int msgno, va_list *args);
KQ_EXPORT void fprintmsg(FILE *stream, int msgno, ...);
KQ_EXPORT void raid_printmsg(FILE *stream, int msgno, ...);
KQ_EXPORT void raid_printf(FILE *stream, const char *format, ...);
KQ_EXPORT STR kqgetmsg(int msgno, ...);

KQ_EXPORT void errlog_begin(void);
KQ_EXPORT void errlog_end(void);
KQ_EXPORT void errlog_printf(const char *format, ...);

/* The print output path the message printers write through. */
KQ_EXPORT void Pprint(int channel, int32_t length, const unsigned char *text);
KQ_EXPORT void Pcrlf(int channel);
KQ_EXPORT void Pflush(int channel);

KQ_EXTERN_C_END

#ifdef __cplusplus
#include <string>

namespace velmora {
// initmsg from the catalogue at path instead of the home's "msg.text".
int initmsg_file(const char *path, const char *prefix, char ***table, int *count);
// Drops the bell text the message printer read from the environment's
// BELL, so that the next message reads it again.
void forget_bell_text();
// A message's text with its arguments on one line: its lines joined by one
// blank, trailing blanks dropped.
std::string message_line(int msgno, va_list *args);
} // namespace velmora
#endif

#endif
