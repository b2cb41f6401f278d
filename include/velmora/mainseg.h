/*
 * The byte layout of the main shared segment (key 0xACECA300).
 *
 * Every engine process and the daemons map this segment at the same
 * address, so the offsets below are an interface between processes. Words
 * are unsigned 32-bit, native little-endian; words that hold addresses hold
 * real addresses, the segment lying below 4 GiB.
 */
#ifndef VELMORA_MAINSEG_H
#define VELMORA_MAINSEG_H

#include <stdint.h>

#define MAINSEG_KEY 0xACECA300u
#define CATSEG_KEY 0xACEDA300u
#define NLSSEG_KEY 0xACEEA300u

enum mainseg_offset {
  MS_CONFIG = 132,            /* the configuration record, 3552 bytes */
  MS_PERPROC_REGION = 3684,   /* address of the per-process region */
  MS_HOME = 3688,             /* home directory + "/", NUL-terminated, up to 3815 */
  MS_HOME_END = 3816,
  MS_PRINT_DEFAULT = 3816,    /* default print-unit definition */
  MS_PRINT_STRINGS = 3983,    /* string area of that definition */
  MS_LOG_STATE = 4112,        /* log control block state; 1 at creation */
  MS_LOG_PID = 4120,          /* log daemon's process id, 0 when none */
  MS_LOG_STOP = 4140,         /* stop request to the log daemon (10 = stop) */
  MS_LOG_STOP_REQUEST = 10,
  MS_TXCOUNT_M1_A = 4152,     /* the transaction counter minus 1 */
  MS_TXCOUNT_M1_B = 4156,
  MS_LOG_4160 = 4160,         /* -1 at creation */
  MS_LOG_BUFFER = 4164,       /* address of the log buffer */
  MS_LOG_BUFSIZE = 4168,      /* LOGBLSZ x LOGBLNUM */
  MS_LOG_BLKSIZE = 4172,      /* LOGBLSZ */
  MS_REPL_4200 = 4200,        /* 0 at creation */
  MS_QDRLOG_STOP = 4204,      /* stop request to the replication log daemon (1) */
  MS_QDRLOG_PID = 4220,       /* replication log daemon's process id */
  MS_REPL_4224 = 4224,        /* 0 at creation */
  MS_QDRREP_STOP = 4228,      /* stop request to the replication daemon (1) */
  MS_QDRREP_PID = 4244,       /* replication daemon's process id */
  MS_REPL_BUFFER = 4248,      /* address of the replication buffer */
  MS_REPL_BUFSIZE = 4252,     /* QDRBLKS x 4096 */
  MS_REPL_POS_A = 4256,       /* two positions into the replication buffer */
  MS_REPL_POS_B = 4260,
  MS_CATALOGUE_EXPECTED = 4264, /* non-zero while a catalogued-program segment is expected */
  MS_TXCOUNT = 4268,          /* transaction counter; 1 at creation */
  MS_SERVICE_PID = 4272,      /* first argument of the service start */
  MS_SERVICE_ROUTINE = 4276,  /* second argument of the service start */
  MS_LOCKD_RUNNING = 4280,    /* non-zero while the lock daemon runs */
  MS_RLOCK_ENTRY_SIZE = 4284, /* record-lock entry size */
  MS_ZERO_AREA = 4288,        /* 4288-4379 zero at creation */
  MS_ZERO_AREA_END = 4380,
  MS_INSPECT = 4384,          /* inspection request area, to 6263 */
  MS_INSPECT_END = 6264,
  MS_SIGTABLES = 6264,        /* the two signature tables, to 268403 */
  MS_SIGTABLES_CLEARED_END = 137332, /* creation zeroes 6264-137331 */
  MS_SIGTABLES_END = 268404,
  MS_HEADER_WORDS = 268404,   /* words 67101-67118 */
  MS_SEMSTATES = 268584,      /* semaphore states, 16 bytes each, then the tables */
  MS_FIXED_SIZE = 268728      /* the fixed part counted in the size formula */
};

/* Header words (word numbers; byte offset = 4 x word). */
enum mainseg_word {
  MSW_SEMSTATES = 67101,      /* always 268584 */
  MSW_PSECTIONS = 67102,      /* process-section table */
  MSW_GLOCKS = 67103,         /* group-lock table */
  MSW_FLOCKS = 67104,         /* file-lock table */
  MSW_FLISTS = 67105,         /* file-section list nodes */
  MSW_FWAITERS = 67106,       /* file-section waiter tables */
  MSW_RLOCKS = 67107,         /* record-lock table */
  MSW_GLISTS = 67108,         /* group-section list nodes */
  MSW_GWAITERS = 67109,       /* group-section waiter tables */
  MSW_LOGBUF = 67110,         /* log buffer */
  MSW_REPLBUF = 67111,        /* replication buffer */
  MSW_RESERVED_FIRST = 67112, /* 67112-67115 reserved, 0 */
  MSW_DYNFILES = 67116,       /* dynamic-file table */
  MSW_PROCESS_COUNT = 67117,  /* processes in the process table */
  MSW_LEADER_COUNT = 67118    /* process-group leaders among them */
};

/* Entry sizes of the tables. */
#define MS_SEMSTATE_SIZE 16
#define MS_FLOCK_ENTRY 24
#define MS_LIST_NODE 12
#define MS_WAITER_ENTRY 40
#define MS_GLOCK_ENTRY 40
#define MS_PSECTION_ENTRY 2
#define MS_DYNFILE_ENTRY 72
/* Engine semaphores beyond the file, group and process sections. */
#define MS_EXTRA_SEMAPHORES 9

#ifdef __cplusplus
static_assert(MS_CONFIG + 3552 == MS_PERPROC_REGION, "record ends where the region word starts");
static_assert(MSW_SEMSTATES * 4 == MS_HEADER_WORDS, "word 67101 is the first header word");
static_assert(MSW_LEADER_COUNT * 4 + 4 == 268476, "header words end at byte 268475");
static_assert(MS_SEMSTATES + MS_EXTRA_SEMAPHORES * MS_SEMSTATE_SIZE == MS_FIXED_SIZE,
              "the fixed part covers the nine further semaphores");

namespace velmora {
// Reads and writes a 32-bit word at a byte offset of a segment (offsets are
// multiples of 4). Other processes read and write these words, so the
// accesses are atomic and never cached in a register.
inline uint32_t ms_word(const unsigned char *base, uint32_t offset) {
  return __atomic_load_n(reinterpret_cast<const uint32_t *>(base + offset), __ATOMIC_ACQUIRE);
}
inline void ms_set_word(unsigned char *base, uint32_t offset, uint32_t value) {
  __atomic_store_n(reinterpret_cast<uint32_t *>(base + offset), value, __ATOMIC_RELEASE);
}
} // namespace velmora
#endif

#endif
