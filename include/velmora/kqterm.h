/*
 * Terminal identity, console input and terminal modes.
 *
 * The tty type says what kind of session a process is; children inherit
 * it through VELMORA_CONTROLLING_TERM. Standard input is read on the
 * session's thread only as far as a reader takes it (a key a byte, a line
 * up to its line end), so that a child process reads on from there; a
 * waiting read can be interrupted by the alarm without losing a byte: the
 * next read gets it. Terminal modes map the engine's 25-word settings
 * record onto termios, for the session's terminal (kind 0) and for serial
 * lines (kinds 1, 2).
 */
#ifndef VELMORA_KQTERM_H
#define VELMORA_KQTERM_H

#include <stdint.h>
#include <stdio.h>

#include "velmora/export.h"

/* Tty type bits. */
#define TTY_BACKGROUND 1u
#define TTY_CONSOLE 2u
#define TTY_TELNET 4u
#define TTY_LOCKD 8u
#define TTY_RPC 16u
#define TTY_KQNET 32u
#define TTY_KQCS 64u
#define TTY_KQSRV 128u

KQ_EXTERN_C_BEGIN

/* The terminal-settings record. */
typedef struct kq_ttyrec {
  uint32_t w[25];
} kq_ttyrec;

uint32_t get_ttytype(void);
void set_ttytype(uint32_t type);
char *nt_ttyname(uint32_t type, int number);
const char *tty_display_name(uint32_t type);
int kqnt_isatty(int fd);
FILE *cont_tty_open(int fd);

KQ_EXPORT void kqnt_input_init(void);
KQ_EXPORT int kqnt_getchar(void);
/* Takes the rest of a line of standard input (up to and with its line end)
 * for the reads that follow, where the input allows it in one piece: 1
 * when bytes wait to be read, 0 at the end of the input, -1 with errno
 * EINTR when the alarm interrupted the wait (-1 otherwise on a failure). */
KQ_EXPORT int kqnt_input_line(void);
KQ_EXPORT int kqnt_fgetc(FILE *stream);
KQ_EXPORT int kqnt_ungetc(int c, FILE *stream);
KQ_EXPORT char *kqnt_fgets(char *buffer, int count, FILE *stream);
KQ_EXPORT void reset_input_thread(void);
KQ_EXPORT int clearinputthread(void);
KQ_EXPORT int kqnt_input_ready(void);
KQ_EXPORT void kqnt_input_flush(void);
KQ_EXPORT void input_crlf_on(void);
KQ_EXPORT void input_crlf_off(void);
KQ_EXPORT int input_crlf_state(void);

int nt_ttyset(int fd, kq_ttyrec *rec, int kind);
int nt_ttyget(int fd, kq_ttyrec *rec, int kind);
/* The serial mapping for a device opened as a sequential file: kinds holds
 * the device's kind letters (the first 'S' for a serial line) and fd its
 * open descriptor. */
int comm_getmodes(int fd, const char *kinds, kq_ttyrec *rec);
int comm_setmodes(int fd, const char *kinds, kq_ttyrec *rec);

KQ_EXTERN_C_END

#endif
