/*
 * The per-process segment: 6404 bytes shared by the processes of one
 * process group (the group's leader creates it; children started with the
 * group's segment map it at the same address).
 *
 * The offsets below are an interface between processes. Words are 32-bit
 * native little-endian unless marked 16-bit; words marked "address" hold
 * real addresses, the segment lying below 4 GiB in every process.
 */
#ifndef VELMORA_PPSEG_H
#define VELMORA_PPSEG_H

#include <stdint.h>

#include "velmora/export.h"

enum ppseg_offset {
  PPS_ARENA = 0, /* the print arena, 2748 bytes at start-up */
  PPS_ARENA_SIZE = 2748,
  PPS_FORK_STATE = 2752,   /* 1 while a group child starts, 3 under Pfork */
  PPS_QUEUED_INPUT = 2756, /* non-zero when queued input waits in the file at 2764 */
  PPS_WORD_2760 = 2760,    /* cleared at set-up */
  PPS_QUEUED_PATH = 2764,  /* NUL-terminated path of the queued-input file */
  PPS_QUEUED_PATH_END = 3028,
  PPS_TERM_RECORD = 3028, /* the terminal record: eight 16-bit words */
  PPS_PCHAN_SLOTS = 3072, /* 16 channel descriptors of 168 bytes */
  PPS_PCHAN_SIZE = 168,
  PPS_PCHAN_COUNT = 16,
  PPS_COPY_PATH = 5760,        /* address of the output copy file's path, 0 when none */
  PPS_COPY_ON = 5764,          /* output copy file on (also: output pending) */
  PPS_HUSH = 5768,             /* terminal output suppressed */
  PPS_BREAKOFF = 5772,         /* break-off (break-key disable) count */
  PPS_WORD_5776 = 5776,        /* -1 at set-up */
  PPS_PRECISION = 5780,        /* number output precision (4) */
  PPS_ECHO_HANDLE = 5784,      /* handle of the echo stream, negative: standard output */
  PPS_PAUSE_DEFAULT = 5788,    /* channel 0's pause default */
  PPS_MIRRORING = 5792,        /* session mirroring on */
  PPS_TTY_MODES = 5796,        /* the terminal mode block (kq_ttyrec, 100 bytes) */
  PPS_TTY_SAVED = 5896,        /* the operating system's modes found at session start */
  PPS_DATA_PENDING = 5996,     /* 1 while DATA lines are stacked */
  PPS_DATA_HANDED = 6000,      /* DATA bytes handed to a child command, not yet read */
  PPS_WORD_6004 = 6004,        /* not used */
  PPS_INPUT_MARKER = 6008,     /* input requests are marked with byte 4 */
  PPS_MODES_SAVED = 6012,      /* the operating system's modes were read at session start */
  PPS_ENGINE_MODE = 6016,      /* the engine's terminal modes are in force */
  PPS_PROCESS_FLAGS = 6020,    /* bits 0x80, 0x100: how an end of input is reported */
  PPS_DIVERT_ON = 6024,        /* output diversion (DIVERT.OUT) on */
  PPS_DIVERT_QUIET = 6028,     /* terminal display suppressed while diverting */
  PPS_CHILD_REPORTED = 6032,   /* an engine child of the command runner has reported (non-zero) */
  PPS_CHILD_RETURN = 6036,     /* ... its return code (the runner's pid until then) */
  PPS_CHILD_FATAL = 6040,      /* ... a fatal error number for the runner to raise, 0 none */
  PPS_LOCK_HELPER = 6044,      /* bit 0 while LOCK waits for the lock helper */
  PPS_STDOUT_DUP = 6052,       /* inheritable duplicate of standard output (terminal handle), -1 none */
  PPS_PARENT_FLAG = 6056,      /* parent hand-shake: 1 when 6060 holds an exit code */
  PPS_PARENT_WORD = 6060,      /* parent hand-shake: parent id, then the exit code */
  PPS_FATAL_NO_LAYER = 6064,   /* fatal error that ended a process with no error layer */
  PPS_PROMPT_ENABLED = 6068,   /* page-end prompt enabled */
  PPS_BACKSPACE = 6081,        /* the terminal's backspace value (one byte, TERM) */
  PPS_PADDING = 6104,          /* padding switch for terminal control strings */
  PPS_TERM_FLAGS = 6116,       /* terminal flag byte; 0x8: channel 0's new page is the clear-screen string */
  PPS_TERM_MODE = 6124,        /* terminal mode byte; bit 3: bare line feeds */
  PPS_TERM_DELAYS = 6128,      /* TERM's mode word: line-feed delay in bits 1-2 and 4-5, bit 3 form feed */
  PPS_TERM_MAP_LEN = 6152,     /* terminal NLS map name: length */
  PPS_TERM_MAP_NAME = 6156,    /* ... and address of its 33-byte buffer */
  PPS_TERM_MAP_HANDLE = 6160,  /* handle of the terminal NLS map */
  PPS_AUX_MAP_LEN = 6164,      /* auxiliary printer NLS map name: length */
  PPS_AUX_MAP_NAME = 6168,     /* ... and address of its 33-byte buffer */
  PPS_INTERACTIVE = 6272,      /* bit 0: the session has an interactive terminal */
  PPS_ENGINE_MODES = 6276,     /* the process started with the engine's terminal modes */
  PPS_INPUT_TIMEOUT = 6280,    /* automatic logout: the session input time-out in seconds, 0 none; cleared at set-up */
  PPS_EUID = 6284,             /* effective user id, written by the creator */
  PPS_CLIENT_SLOT = 6288,      /* the session's client slot, -1 when none */
  PPS_WORD_6296 = 6296,        /* cleared at set-up */
  PPS_NLSOFF = 6300,           /* KQNLSOFF as a number */
  PPS_MODE_WORD = 6308,        /* message flags / server-call mode word */
  PPS_CAPTURE_COUNT = 6312,    /* capture buffer: entries (16-bit) */
  PPS_CAPTURE_ROOM = 6314,     /* capture buffer: room left (16-bit) */
  PPS_CAPTURE_LENGTH = 6316,   /* capture buffer: length */
  PPS_CAPTURE_ADDR = 6320,     /* capture buffer: address */
  PPS_SERVER_DEPTH = 6324,     /* server-call depth */
  PPS_BREAK_CHOICE = 6328,     /* break choice without a terminal; cleared at set-up */
  PPS_DICT_COMPILE_LEN = 6364, /* dictionary compilation length word; -1: Pmalloc may fail */
  PPS_COPY_ONLY = 6372,        /* terminal output goes only to the copy file */
  PPS_ACTIVITY = 6376,         /* activity flag reported by inspection */
  PPS_FREE_HEAD = 6400,        /* address of the first free arena block */
  PPS_SIZE = 6404
};

/* Bits of the server-call mode word. */
#define PPS_MODE_EMPTY_NULL 0x1u   /* SET SQL EMPTYNULL ON */
#define PPS_MODE_ONENF 0x2u        /* SET SQL ONENF ON: first-normal-form mode */
#define PPS_MODE_NEW_MESSAGE 0x4u
#define PPS_MODE_CAPTURE_FATAL 0x8u
#define PPS_MODE_CAPTURE_WARNING 0x10u
#define PPS_MODE_BUFFER 0x20u
#define PPS_MODE_DIVERT_ALL 0x40u
#define PPS_MODE_NO_PAGINATION 0x100u
#define PPS_MODE_NOWAIT 0x200u     /* the session's lock requests do not wait */
#define PPS_MODE_LOCK_ABORT 0x400u /* a row source's lock request was refused */

KQ_EXTERN_C_BEGIN
/* 1 in the process that created its per-process segment. */
KQ_EXPORT extern int job_leader;
/* The joined per-process segment's base and id (null and -1 when none). */
KQ_EXPORT extern unsigned char *Pshmseg;
KQ_EXPORT extern int Pmemkey;
KQ_EXTERN_C_END

#ifdef __cplusplus
static_assert(PPS_PCHAN_SLOTS + PPS_PCHAN_COUNT * PPS_PCHAN_SIZE == PPS_COPY_PATH, "slots end at 5759");
static_assert(PPS_ARENA + PPS_ARENA_SIZE <= PPS_FORK_STATE, "the arena ends before the fork-state word");
static_assert(PPS_TERM_RECORD + 16 <= PPS_PCHAN_SLOTS, "the terminal record fits before the slots");
static_assert(PPS_FREE_HEAD + 4 == PPS_SIZE, "the free-list head is the last word");
static_assert(PPS_TTY_SAVED - PPS_TTY_MODES == 100 && PPS_DATA_PENDING - PPS_TTY_SAVED == 100,
              "two 25-word mode blocks");
static_assert(PPS_DIVERT_QUIET + 4 <= PPS_CHILD_REPORTED && PPS_LOCK_HELPER + 4 <= PPS_STDOUT_DUP,
              "the input words, the command runner's words, then the duplicate handle");
static_assert(PPS_PCHAN_SLOTS % 8 == 0, "descriptors hold a double");

#include <cstring>

namespace velmora {

// The base of this process's per-process segment.
unsigned char *ppseg_base();
// Detaches this process from the per-process segment; with remove, the
// segment is removed (the group leader at its end). The print layer drops
// every pointer into the area first (print_forget_segment).
void ppseg_detach(bool remove);
// Drops the print layer's per-process state that points into the
// per-process segment or the private area (channel descriptors, set-up);
// called before either is unmapped, so that the next print sets up afresh.
void print_forget_segment();
// The fork-state value recorded when this process joined its group's
// segment (0 for the leader).
extern uint32_t ppseg_start_fork_state;

inline uint32_t pp_word(uint32_t off) {
  uint32_t v;
  std::memcpy(&v, ppseg_base() + off, 4);
  return v;
}
inline int32_t pp_int(uint32_t off) {
  return static_cast<int32_t>(pp_word(off));
}
inline void pp_set(uint32_t off, uint32_t v) {
  std::memcpy(ppseg_base() + off, &v, 4);
}
inline uint16_t pp_half(uint32_t off) {
  uint16_t v;
  std::memcpy(&v, ppseg_base() + off, 2);
  return v;
}
inline void pp_set_half(uint32_t off, uint16_t v) {
  std::memcpy(ppseg_base() + off, &v, 2);
}

} // namespace velmora
#endif

#endif
