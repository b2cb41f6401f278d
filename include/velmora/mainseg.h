/*
 * The byte layout of the main shared segment (key 0xACECA300), and the one
 * way to its words.
 *
 * Every engine process and the daemons map this segment at the same
 * address, so the offsets below are an interface between processes
 * (docs/main_segment.md draws them). Words are unsigned 32-bit, native
 * little-endian; words that hold addresses hold real addresses, the segment
 * lying below 4 GiB, but for the replication ring's words, which hold
 * offsets from the segment's base.
 *
 * Three named tables give every word a name: mainseg_offset (byte offsets
 * of words and areas), mainseg_word (the header words, by word number) and,
 * for the configuration record copied in at MS_CONFIG, kqconfig_word of
 * velmora/kqconfig.h. Code reads and writes the segment only through the
 * accessors at the end of this file, by those names: no other file casts
 * into the segment or keeps an offset of its own.
 */
#ifndef VELMORA_MAINSEG_H
#define VELMORA_MAINSEG_H

#include <stdint.h>

#include "velmora/kqconfig.h"

#define MAINSEG_KEY 0xACECA300u
#define CATSEG_KEY 0xACEDA300u
#define NLSSEG_KEY 0xACEEA300u

enum mainseg_offset {
  MS_CONFIG = 132,          /* the configuration record, 3552 bytes */
  MS_PERPROC_REGION = 3684, /* address of the per-process region */
  MS_HOME = 3688,           /* home directory + "/", NUL-terminated, up to 3815 */
  MS_HOME_END = 3816,
  MS_PRINT_DEFAULT = 3816, /* default print-unit definition */
  MS_PRINT_STRINGS = 3983, /* string area of that definition */
  MS_LOG_CONTROL = 4112,   /* the log control block (lg_control of lglog.h), 88 bytes: */
  MS_LOG_STATE = 4112,     /*   its state; 1 at creation */
  MS_LOG_PID = 4120,       /*   log daemon's process id, 0 when none */
  MS_LOG_STOP = 4140,      /*   stop request to the log daemon (10 = stop) */
  MS_LOG_STOP_REQUEST = 10,
  MS_TXCOUNT_M1_A = 4152, /*   the transaction counter minus 1 */
  MS_TXCOUNT_M1_B = 4156,
  MS_LOG_4160 = 4160,     /*   -1 at creation */
  MS_LOG_BUFFER = 4164,   /*   address of the log buffer */
  MS_LOG_BUFSIZE = 4168,  /*   LOGBLSZ x LOGBLNUM */
  MS_LOG_BLKSIZE = 4172,  /*   LOGBLSZ */
  MS_REPL_STATE = 4200,   /* replication process 1's state (1 running, 2 stopped); 0 at creation */
  MS_REPL_MAILBOX1 = 4204, /* its mailbox: four words, the first the message code (0: empty) */
  MS_QDRLOG_STOP = 4204,  /* stop request to the replication log daemon (1) */
  MS_QDRLOG_PID = 4220,   /* replication log daemon's process id */
  MS_REPL_4224 = 4224,    /* 0 at creation */
  MS_REPL_MAILBOX2 = 4228, /* replication process 2's mailbox, as the first */
  MS_QDRREP_STOP = 4228,  /* stop request to the replication daemon (1) */
  MS_QDRREP_PID = 4244,   /* replication daemon's process id */
  MS_REPL_BUFFER = 4248,  /* the replication ring: its offset from the segment's base */
  MS_REPL_BUFSIZE = 4252, /*   its size, QDRBLKS x 4096 */
  MS_REPL_WRITE = 4256,   /*   offset of the next record's place (velmora/replication.h) */
  MS_REPL_READ = 4260,    /*   offset of the next record to read */
  MS_CATALOGUE_EXPECTED = 4264, /* non-zero while a catalogued-program segment is expected */
  MS_TXCOUNT = 4268,            /* transaction counter; 1 at creation */
  MS_SERVICE_PID = 4272,        /* first argument of the service start */
  MS_SERVICE_ROUTINE = 4276,    /* second argument of the service start */
  MS_LOCKD_RUNNING = 4280,      /* non-zero while the lock daemon runs */
  MS_RLOCK_ENTRY_SIZE = 4284,   /* record-lock entry size */
  MS_ZERO_AREA = 4288,          /* 4288-4379 zero at creation, holding: */
  MS_LOCK_HISTORY = 4316,       /*   non-zero: lock requests keep the lock history ring */
  MS_UPDATES_SUSPENDED = 4336,  /*   non-zero while updates are suspended */
  MS_ZERO_AREA_END = 4380,
  MS_INSPECT = 4384,     /* inspection request area, to 6263 (docs/inspection_area.md): */
  INSP_ACTIVE = 4384,    /*   requester: non-zero while a request is active */
  INSP_STATE = 4388,     /*   answer state, cleared by the requester */
  INSP_PID = 4392,       /*   requester: process id of the process asked */
  INSP_SIGNATURE = 4396, /*   responder: its signature */
  INSP_USERNO = 4400,    /*   responder: its user number */
  INSP_KIND = 4404,      /*   requester: request kind, 1 to 7 */
  INSP_DATA = 4664,      /*   answer data, to INSP_END */
  INSP_END = 6264,
  MS_INSPECT_END = 6264,
  MS_GROUP_SIGNATURES = 6264,     /* group signature table: slot s (1 to 32766) at + 4s */
  MS_PROCESS_SIGNATURES = 137332, /* process signature table: slot s (1 to 32767) at + 4s; creation */
                                  /* zeroes the group table only */
  MS_SIGTABLES_END = 268404,
  MS_HEADER_WORDS = 268404,       /* words 67101-67118 (mainseg_word) */
  MS_T30_ENTRIES_IN_USE = 268476, /* entries in use of the shared dynamic-file table */
  MS_T30_REFERENCES = 268480,     /* references to those entries */
  MS_SPLIT30_COUNT = 268484,      /* dynamic-file group splits made by all processes */
  MS_MERGE30_COUNT = 268488,      /* dynamic-file group merges made by all processes */
  MS_FILE_STATS = 268492,         /* file statistics of all processes: counter n (0 to 17) at + 4n, */
  MS_OPENS_WITH_STATS = 268560,   /*   the last one counting the opens that gather statistics */
  MS_SEMSTATES = 268584,          /* semaphore states, 16 bytes each, then the tables */
  MS_FIXED_SIZE = 268728          /* the fixed part counted in the size formula */
};

/* Header words (word numbers; byte offset = 4 x word). Each holds the
 * offset of a table from the segment's base, but the two counts. */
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
  MSW_RESERVED_LAST = 67115,
  MSW_DYNFILES = 67116,      /* dynamic-file table */
  MSW_PROCESS_COUNT = 67117, /* processes in the process table */
  MSW_LEADER_COUNT = 67118   /* process-group leaders among them */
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
/* Slots of the signature tables and counters of the file statistics. */
#define MS_GROUP_SIGNATURE_SLOTS 32766
#define MS_PROCESS_SIGNATURE_SLOTS 32767
#define MS_FILE_STAT_COUNTERS 18

#ifdef __cplusplus
static_assert(MS_CONFIG + sizeof(kqconfig_rec) == MS_PERPROC_REGION,
              "record ends where the region word starts");
static_assert(MSW_SEMSTATES * 4 == MS_HEADER_WORDS, "word 67101 is the first header word");
static_assert(MSW_LEADER_COUNT * 4 + 4 == MS_T30_ENTRIES_IN_USE,
              "the dynamic-file counters follow the header words");
static_assert(MS_GROUP_SIGNATURES + 4 * (MS_GROUP_SIGNATURE_SLOTS + 1) == MS_PROCESS_SIGNATURES,
              "the process table follows the group table's slots 0 to 32766");
static_assert(MS_PROCESS_SIGNATURES + 4 * (MS_PROCESS_SIGNATURE_SLOTS + 1) == MS_SIGTABLES_END,
              "the header words follow the process table's slots 0 to 32767");
static_assert(MS_FILE_STATS + 4 * (MS_FILE_STAT_COUNTERS - 1) == MS_OPENS_WITH_STATS,
              "the last statistics counter counts the opens that gather statistics");
static_assert(MS_SEMSTATES + MS_EXTRA_SEMAPHORES * MS_SEMSTATE_SIZE == MS_FIXED_SIZE,
              "the fixed part covers the nine further semaphores");

namespace velmora {
// The accessors of the segment's words. Other processes read and write
// these words, so every access is atomic and never cached in a register.
// base is the segment's address in this process (DBshmseg once attached).

// The address of the word or area at a named offset, of a header word, and
// of the area a header word locates.
inline unsigned char *ms_area(unsigned char *base, mainseg_offset at) {
  return base + at;
}
inline const unsigned char *ms_area(const unsigned char *base, mainseg_offset at) {
  return base + at;
}

namespace mainseg_detail {
inline uint32_t *word_at(unsigned char *base, uint32_t offset) {
  return reinterpret_cast<uint32_t *>(base + offset);
}
inline const uint32_t *word_at(const unsigned char *base, uint32_t offset) {
  return reinterpret_cast<const uint32_t *>(base + offset);
}
} // namespace mainseg_detail

// A word of an entry of a table the header words locate (at is the
// address of the word: the entry's address plus the word's offset in it).
inline uint32_t ms_table_word(const unsigned char *at) {
  return __atomic_load_n(mainseg_detail::word_at(at, 0), __ATOMIC_ACQUIRE);
}
inline void ms_set_table_word(unsigned char *at, uint32_t value) {
  __atomic_store_n(mainseg_detail::word_at(at, 0), value, __ATOMIC_RELEASE);
}

// The word at a named byte offset.
inline uint32_t ms_word(const unsigned char *base, mainseg_offset at) {
  return __atomic_load_n(mainseg_detail::word_at(base, at), __ATOMIC_ACQUIRE);
}
inline void ms_set_word(unsigned char *base, mainseg_offset at, uint32_t value) {
  __atomic_store_n(mainseg_detail::word_at(base, at), value, __ATOMIC_RELEASE);
}
// Adds delta to the word (a counter other processes also count in).
inline void ms_add_word(unsigned char *base, mainseg_offset at, uint32_t delta) {
  __atomic_fetch_add(mainseg_detail::word_at(base, at), delta, __ATOMIC_RELAXED);
}

// A header word, by its number.
inline uint32_t ms_word(const unsigned char *base, mainseg_word w) {
  return __atomic_load_n(mainseg_detail::word_at(base, 4u * w), __ATOMIC_ACQUIRE);
}
inline void ms_set_word(unsigned char *base, mainseg_word w, uint32_t value) {
  __atomic_store_n(mainseg_detail::word_at(base, 4u * w), value, __ATOMIC_RELEASE);
}
inline unsigned char *ms_located(unsigned char *base, mainseg_word w) {
  return base + ms_word(base, w);
}

// Word i of the table of words that starts at a named offset (the
// signature tables, the file statistics).
inline uint32_t ms_entry(const unsigned char *base, mainseg_offset table, uint32_t i) {
  return __atomic_load_n(mainseg_detail::word_at(base, table + 4u * i), __ATOMIC_ACQUIRE);
}
inline void ms_set_entry(unsigned char *base, mainseg_offset table, uint32_t i, uint32_t value) {
  __atomic_store_n(mainseg_detail::word_at(base, table + 4u * i), value, __ATOMIC_RELEASE);
}
inline void ms_add_entry(unsigned char *base, mainseg_offset table, uint32_t i, uint32_t delta) {
  __atomic_fetch_add(mainseg_detail::word_at(base, table + 4u * i), delta, __ATOMIC_RELAXED);
}

// The text of a text area (the home directory, the print strings).
inline const char *ms_text(const unsigned char *base, mainseg_offset at) {
  return reinterpret_cast<const char *>(base + at);
}
inline char *ms_text(unsigned char *base, mainseg_offset at) {
  return reinterpret_cast<char *>(base + at);
}
// The home directory recorded at creation, with its trailing "/"
// (NUL-terminated, at most MS_HOME_END - MS_HOME - 1 bytes).
inline const char *ms_home(const unsigned char *base) {
  return ms_text(base, MS_HOME);
}
inline char *ms_home(unsigned char *base) {
  return ms_text(base, MS_HOME);
}

// The configuration record the segment holds, one of its words, and the
// text of a string word (NUL-padded to the string's size).
inline const kqconfig_rec *ms_config(const unsigned char *base) {
  return reinterpret_cast<const kqconfig_rec *>(base + MS_CONFIG);
}
inline kqconfig_rec *ms_config(unsigned char *base) {
  return reinterpret_cast<kqconfig_rec *>(base + MS_CONFIG);
}
inline uint32_t ms_config_word(const unsigned char *base, kqconfig_word w) {
  return __atomic_load_n(&ms_config(base)->w[w], __ATOMIC_ACQUIRE);
}
inline void ms_set_config_word(unsigned char *base, kqconfig_word w, uint32_t value) {
  __atomic_store_n(&ms_config(base)->w[w], value, __ATOMIC_RELEASE);
}
inline const char *ms_config_text(const unsigned char *base, kqconfig_word w) {
  return reinterpret_cast<const char *>(&ms_config(base)->w[w]);
}
inline char *ms_config_text(unsigned char *base, kqconfig_word w) {
  return reinterpret_cast<char *>(&ms_config(base)->w[w]);
}
} // namespace velmora
#endif

#endif
