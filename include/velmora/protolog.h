/*
 * Small services of the network, security, XML and tracing code: the
 * protocol log, the trace ring, base64 and percent encodings, the set-up
 * of the cryptographic library with its random bytes, and a password
 * prompt without echo.
 */
#ifndef VELMORA_PROTOLOG_H
#define VELMORA_PROTOLOG_H

#include <stdint.h>
#include <stdio.h>

#include "velmora/export.h"

#define PROTOLOG_DEFAULT_NAME "http.log"
#define PROTOLOG_NAME_MAX 255 /* bytes of a log file name */
#define TRACE_SLOT_SIZE 100   /* bytes of one trace slot, NUL included */
#define GETPASS_BUFFER_SIZE 304

/* Percent-encoding classes of the printable characters; a character is
 * kept when its class is PCT_ALWAYS or shares a bit with the mask. */
#define PCT_BLANK 1  /* " " */
#define PCT_PLUS 2   /* "+" */
#define PCT_COLON 8  /* ":" */
#define PCT_SLASH 12 /* "/" */
#define PCT_ALWAYS 15
#define URL_BLANK_AS_PLUS 1 /* flag of U_url_encode and U_url_decode */

KQ_EXTERN_C_BEGIN

/* Protocol log. */
typedef void (*U_log_hook)(const char *path, int on, int level);
/* Opens (on), switches or closes (on 0) the log; 0, or 1 when the file
 * could not be opened. An empty or null path is "http.log". */
KQ_EXPORT int U_setupLogging(const char *path, int on, int level);
/* One entry when a log is open and level is at most the configured one.
 * mode 1 and 2 start the entry on a new line. */
KQ_EXPORT void U_logmsg(int mode, int level, const char *format, ...) __attribute__((format(printf, 3, 4)));
void U_setLogHook(U_log_hook hook);
void U_callLogHook(const char *path);
FILE *U_getLogFile(void);
void U_getLogState(int *on, int *level);
/* buffer: at least PROTOLOG_NAME_MAX + 1 bytes. */
void U_getLogName(char *buffer);
KQ_EXPORT int getLogInfo(char *buffer, int *on, int *level);
/* "MM/DD/YYYY hh:mm:ss" of the local time; buffer: at least 20 bytes. */
void U_logTime(char *buffer);

/* Trace ring. */
KQ_EXPORT extern int TRACEarraymax; /* slots of the ring, read at first use (default 50) */
KQ_EXPORT extern FILE *TRACElog;    /* when set, each filled slot is also written here */
/* The next slot (TRACE_SLOT_SIZE bytes) for the caller to fill with a
 * NUL-terminated text. */
KQ_EXPORT char *TRACEentry(void);
/* Writes the ring, oldest slot first, through warning 1289. */
void TRACEdump(void);
/* The slots of the ring made so far (0: none yet). */
int TRACEringsize(void);
/* Frees every slot and the ring; the next entry makes a ring of
 * TRACEarraymax slots afresh. */
void TRACEfree(void);
/* Trace switches of SQL statements: the server calls and the optimizer's
 * scans (0 off). */
KQ_EXPORT extern int TRACEserver;
KQ_EXPORT extern int TRACEoptimscan;

/* Base64 (RFC 4648 alphabet with "=" padding). */
int U_base64_encode(const unsigned char *input, int length, char *output);
/* Decodes into *output (size bytes): the bytes decoded, or 0 on bad input
 * or when the output is too small (then the first output byte is 0). */
int U_base64_decode(const char *input, unsigned char **output, int size);
int U_base64_decode_n(const char *input, int input_length, unsigned char **output, int size);

/* Percent encoding. The encoders return a new KQmalloc string,
 * NUL-terminated, and its length in *length. */
char *U_pct_encode(const char *string, int mask, int *length);
char *U_url_encode(const char *string, int flags, int *length);
/* Decode in place; "%" followed by two hexadecimal digits becomes their
 * byte, any other "%" stays as it stands. */
char *U_pct_decode(char *string, int *length);
char *U_url_decode(char *string, int flags, int *length);
int U_hexval(int character);

/* Cryptographic library: the first call sets it up (memory routed to the
 * engine's wrappers, algorithms and error texts loaded); every call
 * returns the recorded status, 0 or -1. */
int U_init_openssl(void);
/* n random bytes from the library's generator: its positive result, or
 * the failing result with the first byte set to 0. */
int U_random_bytes(unsigned char *buffer, int n);

/* Console password prompt: the prompt on standard error, the keys read
 * without echo (a "*" for each) up to carriage return or line feed. The
 * static buffer keeps at most GETPASS_BUFFER_SIZE - 1 bytes; longer input
 * is read to its end and cut. */
KQ_EXPORT char *my_getpass_util(const char *prompt);

KQ_EXTERN_C_END

#ifdef __cplusplus
#include <mutex>
namespace velmora {
// The two locks that the cryptographic set-up makes for the security code.
std::mutex &openssl_lock(int which);
} // namespace velmora
#endif

#endif
