/*
 * Transaction logging: the log control block and log buffer in the main
 * segment, the record writer, the log daemon interface, the log
 * configuration file and the log files.
 *
 * The control block is 88 bytes at byte 4112 of the main segment, 22
 * little-endian 32-bit words shared by every session and the log daemon
 * (docs/log_format.md gives the byte tables). Sessions build a record as
 * text, put a 24-byte header in front of it and copy both into the ring at
 * buf_addr; the log daemon drains the ring into the current log file lg<N>.
 */
#ifndef VELMORA_LGLOG_H
#define VELMORA_LGLOG_H

#include <stdint.h>

#include "velmora/export.h"
#include "velmora/kqstr.h"
#include "velmora/mainseg.h"

KQ_EXTERN_C_BEGIN

/* The log control block. Every word is read and written by other processes:
 * access goes through the atomic helpers below (C++), never cached. */
typedef struct lg_control {
  int32_t state;          /* 0: logging state (LG_STATE_*) */
  uint32_t flags;         /* 4: LG_FLAG_* */
  int32_t daemon_pid;     /* 8: the log daemon's process id, 0 when none */
  int32_t daemon_w12;     /* 12: the daemon's own words */
  int32_t daemon_w16;     /* 16 */
  int32_t active_log;     /* 20: reported while the state is 4 or 5 */
  int32_t daemon_w24;     /* 24 */
  int32_t request;        /* 28: one-slot request to the daemon, 0 empty */
  int32_t current_log;    /* 32: log file receiving new records */
  uint32_t written_pos;   /* 36: log offset up to which the daemon's writes of the current log are on disk */
  int32_t first_txn;      /* 40: transactions up to this began before the daemon */
  int32_t capacity_txn;   /* 44: transactions up to this outgrew the log capacity */
  int32_t daemon_w48;     /* 48: -1 at segment creation */
  uint32_t buf_addr;      /* 52: address of the ring */
  uint32_t buf_size;      /* 56: ring size B */
  uint32_t buf_unit;      /* 60: unit of the ring size */
  uint32_t last_rec_off;  /* 64: log offset of the record appended last */
  uint32_t write_pos;     /* 68: log offset of the next record */
  uint32_t flush_pos;     /* 72: log offset up to which the daemon drained */
  uint32_t file_capacity; /* 76: size of the current log file, 0 until set */
  uint32_t clock_a;       /* 80: the daemon's clock, first copy */
  uint32_t clock_b;       /* 84: second copy */
} lg_control;

#define LG_CONTROL_SIZE 88
#define LG_RECORD_HEADER 24
#define LG_FILE_HEADER 512
#define LG_FILE_MAGIC 0xACCC0002u

/* States. */
#define LG_STATE_NEW 1
#define LG_STATE_OFF 2
#define LG_STATE_STARTING 3
#define LG_STATE_OPENING 4
#define LG_STATE_ACTIVE 5
#define LG_STATE_SUSPENDED 6
#define LG_STATE_FULL 8
#define LG_STATE_CRASHED 9
#define LG_STATE_SHUTDOWN 10
/* Values LG_get_state reports but never stores. */
#define LG_STATE_REQ6_PENDING 11
#define LG_STATE_STOP_PENDING 12

/* Flags. */
#define LG_FLAG_MARK_FULL 0x1
#define LG_FLAG_STRUCTURAL 0x2
#define LG_FLAG_FILE_FULL 0x4
#define LG_FLAG_STREAMING 0x40
#define LG_FLAG_TAPE 0x80
#define LG_FLAG_WRITE_THROUGH 0x100

/* Requests. */
#define LG_REQUEST_SUSPEND 6
#define LG_REQUEST_STOP 10

/* The named events, by index into pLG_events. */
#define LG_EVENT_FATAL 0
#define LG_EVENT_FLUSH_REQ 1
#define LG_EVENT_FLUSH_ACK 2
#define LG_EVENT_FLUSH_CMP 3
#define LG_EVENT_COUNT 4

/* The file layer's opcodes of a record written and deleted outside a
 * transaction. */
#define LG_OP_WRITE 1
#define LG_OP_DELETE 2
/* A file's contents replaced as a whole (a clear): a marker for readers of
 * the log; the structure records around it carry the change itself. */
#define LG_OP_FILE_REPLACED 4

/* Opcodes the writer treats specially. */
#define LG_OP_COMMIT 6
#define LG_OP_ROLLBACK 7
#define LG_OP_PREPARE 12
#define LG_OP_STRUCTURE 13

/* Files whose log ids lie in this range get structural records only. */
#define LG_STRUCT_ONLY_FIRST 1000000000
#define LG_STRUCT_ONLY_LAST (1000000000 + 1000)

KQ_EXPORT extern lg_control *glgcontrol;
KQ_EXPORT extern uint32_t LG_last_lsn[2];
KQ_EXPORT extern int LG_rollf_process;

/* ---- Records and the ring ---- */
KQ_EXPORT int LG_log_data(STR key, STR data, int32_t logid, int op);
int LG_log_plain(STR key, STR data, int32_t logid, int op);
KQ_EXPORT int LG_log_txn(STR key, STR data, int32_t logid, int op, int32_t txn, int32_t age_txn);
int LG_put_record(int op, int32_t logid, int32_t txn, STR key, STR data, int32_t age_txn);
int LG_build_record(int32_t *length, int op, int32_t keylen, const unsigned char *key, int32_t datalen,
                    const unsigned char *data, int32_t logid, int32_t txn, unsigned char **text);
uint32_t LG_byte_sum(int32_t length, const unsigned char *bytes);
KQ_EXPORT int LG_log_write(const unsigned char *text, int32_t length, int type, int32_t age_txn, int op);
int LG_stream_write(const unsigned char *bytes, int32_t length);
int LG_logbuf_lock(void);
int LG_logbuf_unlock(void);
KQ_EXPORT int LG_clearlock(void);
KQ_EXPORT int LG_active_log(void);
int LG_txn_before_daemon(int32_t txn);

/* ---- What a killed log daemon left undone ---- */
/* The log the daemon was writing when its whole installation was killed,
 * and the records the log buffer still held for it (from log offset `from`;
 * a record a writer was cut off streaming left out). */
typedef struct lg_left_log {
  int32_t log;          /* the log, 0 when none was being written */
  uint32_t from;        /* log offset of the first byte the daemon had not written */
  uint32_t last_record; /* log offset of the last whole record appended */
  uint32_t length;      /* bytes left in the buffer */
  unsigned char *bytes; /* KQmalloc'd, null when length is 0 */
} lg_left_log;
/* Before this process attaches (attaching removes what the killed
 * installation left): 1 with *left filled in, 0 when no installation was
 * left by killed processes or it wrote no log, -1 when processes of the
 * installation still run. */
KQ_EXPORT int LG_left_log_read(lg_left_log *left);
/* Attached: writes the bytes into their log and that log's header as no
 * longer fresh, with its last record; 0, or -1 when the log cannot be
 * opened, cannot take them or a write fails. */
KQ_EXPORT int LG_left_log_write(lg_left_log *left);
KQ_EXPORT void LG_left_log_free(lg_left_log *left);

/* ---- The log daemon interface ---- */
KQ_EXPORT extern int *pLG_events;
KQ_EXPORT extern int retain_lgterr;
KQ_EXPORT extern STR LG_dir_path;
KQ_EXPORT int LG_events_init(void);
KQ_EXPORT void LG_events_fin(void);
KQ_EXPORT int LG_clean_buf_p(int holding_lock);
/* Waits until the daemon's writes of log `log` are on disk up to log offset
 * `end` (or the log has been left); 0, or -1 when the daemon failed. */
int LG_wait_flush_done(int32_t log, uint32_t end);
KQ_EXPORT int LG_daemon_ok(void);
KQ_EXPORT int LG_get_state(int *state);
KQ_EXPORT int LG_set_request(int code);
KQ_EXPORT int LG_check_process(int pid);
KQ_EXPORT int LG_current_log(int *number);
KQ_EXPORT int LG_exec_process(const char *name, const char *command_line);
KQ_EXPORT void LG_error(int msgno, intptr_t argument);
KQ_EXPORT int LG_init_trace(const char *name);
/* For the daemon: set, reset and test one of the named events by index. */
KQ_EXPORT int LG_event_set(int index);
KQ_EXPORT int LG_event_reset(int index);
KQ_EXPORT int LG_event_is_set(int index);
/* Waits at most timeout_ms for the event: 0 when set, -1 otherwise. */
KQ_EXPORT int LG_event_wait(int index, int timeout_ms);

/* ---- The log configuration file ---- */
KQ_EXPORT STR LG_log_dir_path(STR value, int read, int *status);
KQ_EXPORT STR LG_log_dir_rawpath(STR value, int read, int *status);
char *LG_log_path(int32_t number, int *status);
char *LG_rawlog_path(int *status);
KQ_EXPORT int LG_get_log_next(void);
int LG_read_lognext(int32_t *number);
KQ_EXPORT int LG_next_log(int kind, int32_t *number);
KQ_EXPORT int LG_update_kqlogs(int32_t number, const char *letter);
KQ_EXPORT int LG_get_logging_attr(int *bits);
int LG_set_switches(int which, int on);
KQ_EXPORT STR LG_archive_devices(STR list, int write);
int32_t LG_file_chkp(STR path);
int LG_file_tlflags(STR path);

/* ---- Log files ---- */
typedef struct lg_descriptor {
  int handle;           /* the log file's descriptor */
  uint32_t flags;       /* header flags in descriptor order */
  int32_t number;       /* the log's number */
  int32_t number_check; /* the copy record headers are compared with */
  uint32_t previous;    /* offset of the record read last, 0 before the first */
  uint32_t position;    /* offset of the next record to read */
  int header_dirty;     /* LG_close rewrites the header first */
  uint32_t last_record; /* header offset 24 */
  uint32_t size;        /* header offset 28 */
  uint32_t nls_mode;    /* header offset 36 */
} lg_descriptor;

typedef struct lg_filelist_entry {
  int32_t number;
  uint32_t flags;
} lg_filelist_entry;

KQ_EXPORT int LG_create_logfile(int32_t number, uint32_t size);
KQ_EXPORT int LG_open(int32_t number, lg_descriptor **d);
int LG_open_file(char *directory, int32_t number, int free_directory, lg_descriptor **d);
KQ_EXPORT int LG_RFopen(char *directory, int32_t number, lg_descriptor **d);
KQ_EXPORT int LG_read(lg_descriptor *d, unsigned char **text, int32_t *length, int mask, uint32_t *time);
/* After LG_read answered -2: 1 when it stopped at bytes it could not hand
 * out (a record header is there but does not chain, or the record is cut
 * short or not whole), 0 at the end of the written log (a header of zeros,
 * or the end of the file). Logs on a raw device answer 0. */
KQ_EXPORT int LG_read_stopped_early(lg_descriptor *d);
KQ_EXPORT int LG_write_header(lg_descriptor *d, unsigned char *buffer);
KQ_EXPORT int LG_close(lg_descriptor **d);
KQ_EXPORT int LG_stat(lg_filelist_entry **list);
KQ_EXPORT void LG_free_filelist(lg_filelist_entry *list);
int LG_hdr_word1(uint32_t *size);
int LG_hdr_word2(uint32_t *last_record);
int LG_log_exists(int32_t number);
int LG_list_logfiles(const char *pattern, const char *output);

KQ_EXTERN_C_END

#ifdef __cplusplus
#include <cstddef>
#include <span>
static_assert(sizeof(lg_control) == LG_CONTROL_SIZE, "the control block is 22 words");
static_assert(offsetof(lg_control, request) == 28 && offsetof(lg_control, current_log) == 32);
static_assert(offsetof(lg_control, buf_addr) == 52 && offsetof(lg_control, last_rec_off) == 64);
static_assert(offsetof(lg_control, file_capacity) == 76 && offsetof(lg_control, clock_b) == 84);
// The block is the main segment's words from MS_LOG_CONTROL on.
static_assert(MS_LOG_CONTROL + offsetof(lg_control, state) == MS_LOG_STATE);
static_assert(MS_LOG_CONTROL + offsetof(lg_control, daemon_pid) == MS_LOG_PID);
static_assert(MS_LOG_CONTROL + offsetof(lg_control, request) == MS_LOG_STOP);
static_assert(MS_LOG_CONTROL + offsetof(lg_control, first_txn) == MS_TXCOUNT_M1_A);
static_assert(MS_LOG_CONTROL + offsetof(lg_control, capacity_txn) == MS_TXCOUNT_M1_B);
static_assert(MS_LOG_CONTROL + offsetof(lg_control, daemon_w48) == MS_LOG_4160);
static_assert(MS_LOG_CONTROL + offsetof(lg_control, buf_addr) == MS_LOG_BUFFER);
static_assert(MS_LOG_CONTROL + offsetof(lg_control, buf_size) == MS_LOG_BUFSIZE);
static_assert(MS_LOG_CONTROL + offsetof(lg_control, buf_unit) == MS_LOG_BLKSIZE);
static_assert(MS_LOG_CONTROL + LG_CONTROL_SIZE <= MS_REPL_STATE);

namespace velmora::lg {
// The control block of the main segment at base.
inline lg_control *control_of(unsigned char *base) {
  return reinterpret_cast<lg_control *>(ms_area(base, MS_LOG_CONTROL));
}
// Atomic access to a control-block word.
template <class T> inline T ld(const T &w) {
  return __atomic_load_n(&w, __ATOMIC_ACQUIRE);
}
template <class T> inline void st(T &w, T v) {
  __atomic_store_n(&w, v, __ATOMIC_RELEASE);
}
// The control block of the attached main segment (null when none).
lg_control *control();
// The transaction number of the session's logged transaction, 0 when none
// (the transactions' routine).
int32_t logged_transaction();
// Structure-change records ask the transactions above the log for it
// through this hook, which they install; until then there is none.
void set_logged_transaction_source(int32_t (*source)());
// Whether the daemon recorded in the control block has gone: a daemon of
// state 3, 4 or 5 whose process no longer exists turns the state into 9.
void check_daemon(lg_control *cb);
// Waits until the daemon has written to the log file every record this
// process appended (through its last one): 0, or -6 when the daemon could
// not be reached or failed. Answers 0 at once when the last record is
// written already, or logging is off or shut down.
int wait_appended_written();
// Whether the structure changes of a file with this log id are logged
// (and stamped): the file has a log id, this is not the roll-forward
// process, and logging is neither off (state 2) nor shut down (10). In the
// states in which log writers wait (1, 3, 4, 6, 8) a change's record waits
// for logging to be active as every record does; in state 9 logging it
// fails and the change is given up.
bool structure_records_due(int32_t logid);
// While set, every record this process appends also has its LSN stored at
// sink (two words, log number first) as soon as it is in the ring, before
// the writer waits for the daemon: a process that dies in that wait has
// left the LSN where others can read it. Null: none.
void set_appended_lsn_sink(uint32_t *sink);
// Reads out.size() bytes of log file `number` at log offset `at` as the
// daemon wrote them; false when they cannot be read (no such log, or the
// logs lie on a raw device).
bool read_log_bytes(int32_t number, uint32_t at, std::span<unsigned char> out);
} // namespace velmora::lg
#endif

#endif
