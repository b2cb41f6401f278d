/*
 * The observers of the file layer's record operations: the layers above
 * the file layer that take part in a read, a write or a delete install
 * their routines here when the program is loaded (each layer's
 * layer_hooks.cpp), and the file layer calls them through these tables,
 * naming none of their routines.
 *
 * A write or a delete of a local file passes them in this order:
 *   1. encryption [security]: a file under system encryption refuses the
 *      change unless a key operation allows it; a write's record takes its
 *      stored (encrypted) form;
 *   2. row integrity [sqlcatalog]: the row triggers and the referential
 *      checks of the row, whose locks are released once the change is
 *      made or refused;
 *   3. the transaction cache [locking/tx]: inside a transaction the change
 *      goes to the cache and not to the file;
 *   4. replication [admin]: a change made in a replicated file is logged
 *      for its subscribers once it is in the file (and a committed
 *      transaction's changes at its commit, which the transactions report).
 * A read asks the transaction cache first and decrypts the record last.
 * Opening a file loads its encryption descriptor and its SQL information
 * (row integrity); closing it releases them and hands the file's cached
 * records to the transaction.
 *
 * A logged file's changes go to the update log [locking/log], which stamps
 * the changed blocks with the LSN of their record; a crash-test stop hands
 * the structure change built so far to warm start [locking/recovery].
 *
 * Also the files the XML layer serves: an XML document read through a map
 * ("XMLDATA:map,document").
 *
 * Installed before main runs and never changed afterwards; read without a
 * lock. An observer nobody installed takes no part: records are stored as
 * given, no row is checked, no change is cached or replicated.
 */
#ifndef VELMORA_FILE_OBSERVERS_H
#define VELMORA_FILE_OBSERVERS_H

#include <cstdint>

#include "velmora/kqstr.h"

struct fdesc;
struct sqlfinfo;

namespace velmora::observers {

// Whether a switch a table points at is on (one nobody installed is off).
inline bool allowed(const int *flag) {
  return flag != nullptr && *flag != 0;
}

// Encryption of records [security].
struct Encryption {
  // The file's encryption descriptors into fd_encdesc; -1 when they cannot
  // be loaded.
  int (*load)(fdesc *fd) = [](fdesc *) { return 0; };
  // A record in its stored form: *copied set when the stored form is a new
  // string the caller frees; negative when it cannot be encrypted.
  int (*encrypt)(fdesc *fd, STR *record, int *copied) = [](fdesc *, STR *, int *copied) {
    *copied = 0;
    return 0;
  };
  // A read record decrypted in place (the string replaced); negative when
  // it cannot be.
  int (*decrypt)(fdesc *fd, STR *record, int flag) = [](fdesc *, STR *, int) { return 0; };
  // 1 when the field (0, -1 the whole record) is encrypted in the file.
  int (*field_encrypted)(fdesc *fd, int field) = [](fdesc *, int) { return 1; };
  // The process-wide switch of decryption, which a READV of a field kept
  // in the clear turns off for its read; null when there is none.
  int *on = nullptr;
  // Whether a key operation allows the change of a file under system
  // encryption (null: never).
  const int *write_allowed = nullptr;
  const int *delete_allowed = nullptr;
};
void install(const Encryption &observer);
const Encryption &encryption();

// The SQL row triggers, referential checks and table information [sqlcatalog].
struct RowIntegrity {
  // The table's write with its row triggers and checks (mode 0 a new row,
  // 1 a replaced one): 0 or more when it made the write, negative when it
  // leaves the write to the caller.
  int (*write_with_triggers)(fdesc *fd, STR id, STR current, STR record, int mode, int flags,
                             int *status) = [](fdesc *, STR, STR, STR, int, int, int *) { return -1; };
  // The delete with its triggers, in the same way.
  int (*delete_with_triggers)(fdesc *fd, STR id, STR current, STR empty,
                              int flags) = [](fdesc *, STR, STR, STR, int) { return -1; };
  // The foreign keys a written row holds: 0, or the refusal.
  int (*check_refer)(fdesc *fd, STR id, STR record, int selector, STR *violation) = [](fdesc *, STR, STR, int,
                                                                                       STR *) { return 0; };
  // The rows that refer to a changed or deleted row: 0, or the refusal.
  int (*check_referenced)(fdesc *fd, STR id, STR current, STR newid, STR record, int selector,
                          STR *violation) = [](fdesc *, STR, STR, STR, STR, int, STR *) { return 0; };
  // The locks the checks took, released.
  void (*release_locks)() = [] {};
  // The table's information read at its opening (null when none).
  int (*open_info)(fdesc *fd, int flags, int *special, sqlfinfo **info) = nullptr;
  void (*free_info)(sqlfinfo *info) = nullptr;
  // A file opened with the access check of its table's privileges (null:
  // no file opens that way).
  int (*open_with_access)(fdesc *fd, char *path, int *status, int flags, const char *access) = nullptr;
  // The trigger state a closing descriptor holds, released.
  void (*release_triggers)(fdesc *fd, int mode) = nullptr;
};
void install(const RowIntegrity &observer);
const RowIntegrity &row_integrity();

// The active transaction's cache of changes [locking/tx]; asked only while
// a transaction is active.
struct TransactionCache {
  // The transaction's own form of a record: *served 1 when it wrote or
  // deleted it (status bit 1 set for a deleted one).
  STR(*read)
  (fdesc *fd, int idlen, const unsigned char *id, int *status, int kinds, int *served,
   int wait) = [](fdesc *, int, const unsigned char *, int *, int, int *served, int) {
    *served = 0;
    return STR{0, nullptr};
  };
  // A change cached: non-zero when the cache took it.
  int (*write)(fdesc *fd, STR id, STR record) = [](fdesc *, STR, STR) { return 0; };
  int (*erase)(fdesc *fd, STR id) = [](fdesc *, STR) { return 0; };
  // A scan of the records the transaction created in the file (mode 1
  // starts, 0 goes on, -1 ends): the context, or null at the end.
  void *(*select)(fdesc *fd, STR *key, STR *record, int mode,
                  void *context) = [](fdesc *, STR *, STR *, int, void *) -> void * { return nullptr; };
  // The before-image of an update-locked record the caller read.
  void (*before)(fdesc *fd, STR id, STR record, int *status) = [](fdesc *, STR, STR, int *) {};
  // A closing descriptor's entries in the cache, forgotten or handed over.
  int (*forget_file)(void *file_entry, fdesc *fd) = [](void *, fdesc *) { return 0; };
  int (*handover_file)(fdesc *fd) = [](fdesc *) { return 0; };
};
void install(const TransactionCache &observer);
const TransactionCache &transaction_cache();

// The replication log of a replicated file's changes [admin].
struct Replication {
  int (*log_write)(uint32_t replid, uint32_t fileid, int txno, int kind, STR id,
                   STR record) = [](uint32_t, uint32_t, int, int, STR, STR) { return 0; };
  int (*log_delete)(uint32_t replid, uint32_t fileid, int txno, int kind,
                    STR id) = [](uint32_t, uint32_t, int, int, STR) { return 0; };
  // A committing transaction's replicated changes (the list of them) at a
  // phase of its commit.
  int (*log_tx)(int zero, int32_t txno, int phase, STR list) = [](int, int32_t, int, STR) { return 0; };
};
void install(const Replication &observer);
const Replication &replication();

// The update log of logged files [locking/log].
struct UpdateLog {
  // A record appended to the file's log (op: the kind of change): 0, or
  // the failure.
  int (*log_data)(STR key, STR data, int32_t logid, int op) = [](STR, STR, int32_t, int) { return 0; };
  // The LSN of the last record this process appended (log number first),
  // which a changed block is stamped with; null: none.
  uint32_t *last_lsn = nullptr;
  // While set, the LSN of every record appended is also stored at sink.
  void (*set_appended_lsn_sink)(uint32_t *sink) = [](uint32_t *) {};
  // Whether the structure changes of a file with this log id are logged.
  bool (*structure_records_due)(int32_t logid) = [](int32_t) { return false; };
  // The active log's number (0: none).
  int (*active_log)() = [] { return 0; };
  // 0 when the log daemon is ready, -1 otherwise.
  int (*daemon_ok)() = [] { return -1; };
};
void install(const UpdateLog &observer);
const UpdateLog &update_log();
// The LSN words of the update log's last record, or words of the file
// layer's own (zero) while no log is installed.
uint32_t *last_lsn();

// Warm start's inspection of the structure change a crash-test stop left
// half made [locking/recovery].
struct WarmStart {
  int (*stopped_change)(fdesc *fd, STR record) = [](fdesc *, STR) { return 0; };
};
void install(const WarmStart &observer);
const WarmStart &warm_start();

// XML documents read as files through a map [xml].
struct XmlDocuments {
  // The document's handle (null when it cannot be opened), with its
  // dictionary's text in *info.
  void *(*open)(const char *map, const char *document, const char **info) =
      [](const char *, const char *, const char **) -> void * { return nullptr; };
  int (*close)(void *handle) = [](void *) { return 0; };
  // The next row of the document: 0, or non-zero at its end.
  int (*read_next)(void *handle, const STR *table, STR *row) = [](void *, const STR *, STR *) { return -1; };
};
void install(const XmlDocuments &observer);
const XmlDocuments &xml_documents();

} // namespace velmora::observers

#endif
