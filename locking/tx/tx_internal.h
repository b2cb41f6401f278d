// What the transaction units share inside the lock layer: the fail points
// of the diagnostics (tx_diag.cpp), the resource-manager dispatch
// (tx_xa.cpp) and the index caches of transactions (tx_index.cpp).
#pragma once

#include <exception>
#include <memory>
#include <string>

#include "velmora/kqconfig.h"
#include "velmora/tx.h"

namespace velmora::tx {

// Whether the step with this message number fails now. counted: the point
// fails only on the configured pass; second: the rollback side's setting.
bool fail_point(int code, bool counted, bool second = false);
// Whether a fail code of either side is set (each step then passes its
// fail points one record at a time).
bool fail_codes_set();
// The cache limit that replaces the configured one for new outermost
// transactions, or -1.
int cache_limit_override();
// The diagnostic hooks: at the start of a commit and after its apply, at
// the start of a rollback and at the end of a transaction they print this
// process's locks and pause, as the diagnostic mode asks.
enum class DiagPoint { CommitStart, CommitApplied, RollbackStart, End };
void diag_hook(DiagPoint where);
// Prints the trace line "Function : " and the step's name when a fail code
// of the step's side (the rollback side: second) is set.
void trace_failure(const char *step, bool second);

// Held for the life of a transaction step: when the step ends in a fatal
// error while a fail code is set, its trace line is printed.
class StepTrace {
public:
  explicit StepTrace(const char *step, bool second = false)
      : step_(step), second_(second), pending_(std::uncaught_exceptions()) {}
  ~StepTrace() {
    if (std::uncaught_exceptions() > pending_) trace_failure(step_, second_);
  }
  StepTrace(const StepTrace &) = delete;
  StepTrace &operator=(const StepTrace &) = delete;

private:
  const char *step_;
  bool second_;
  int pending_;
};

// Clears the first (which 1) or second (2) fail code.
void clear_fail_code(int which);

// The apply of an outermost commit, published for the process that releases
// what this one holds should it die (tx_apply_published.cpp): each record
// before it is handed to the file layer, until end(), which comes before
// the commit record is logged.
class ApplyPublication {
public:
  ApplyPublication();
  ~ApplyPublication() { end(); }
  ApplyPublication(const ApplyPublication &) = delete;
  ApplyPublication &operator=(const ApplyPublication &) = delete;
  void add(fdesc *fd, const std::string &key, const CacheEntry &e);
  void end();

private:
  bool open_ = false;
  // The absolute path of the descriptor published last, made once for its
  // run of records.
  const fdesc *path_fd_ = nullptr;
  const char *path_of_ = nullptr;
  std::string path_;
};

// The apply of the cache with each record published first (tx_apply.cpp).
int prepare(transaction_record *t, ApplyPublication &published);

// Resource managers: action 1 start, 2 commit, 3 rollback, 4 end; 0, or 1
// when a branch failed.
int xa_dispatch(transaction_record *t, int action);

// The index caches of a transaction: merged into the parent at a child's
// commit, freed at its end.
void merge_index_caches(transaction_record *child, transaction_record *parent);
void free_index_caches(transaction_record *t);

// The record of the innermost running integrity check's start level
// (word 1 of the integrity context), or -1 when none runs.
int running_check_level(const transaction_record *top);
// Frees the trigger states and call frames of an ending outermost
// transaction's integrity context (nothing for a nested one).
void end_integrity_context(transaction_record *t);

// The group a record key lies in now (directory, hashed, dynamic and
// B-tree files), or -1 for a file type that has no groups.
int64_t key_group(fdesc *fd, STR id);

// The diagnostic overrides of the level-0 write check and of the lock
// escalation threshold, or -1 when not overridden.
int write_check_override();
int escalation_override();

// Gives back the record lock a cache entry records: mode is a sum of 1
// (nested rollback: back to the lock held before the level), 2 (end of the
// outermost transaction), 4 (demote to READL) and 8 (adjust the file
// entry's READL and READU counts). 0 or a message number.
int release_cached_lock(fdesc *fd, const std::string &key, CacheEntry &e, int mode);

// Ends the step with the fatal error of that message number.
[[noreturn]] void fail(int code);

// The configuration word w of the main segment (0 without a segment, where
// velmora::config_word gives the default).
uint32_t attached_config_word(kqconfig_word w);

// A cached write or delete whose before-image the commit must still read.
inline bool needs_before_image(const CacheEntry &e) {
  return !(e.flags & (TXE_EXISTED | TXE_MISSING)) && (e.op == TXOP_WRITE || e.op == TXOP_DELETE);
}

// The lookup of a key about to change at fe, the file entry of transaction
// t for fd: as find, and the key's slot in fe's tree when it has one (its
// end otherwise, and when fe is spilled or not the entry find starts from).
// The place holds only until the tree next changes or the file layer is
// called.
int find_for_change(transaction_record *t, fdesc *fd, FileEntry *fe, const std::string &key, CacheEntry **entry,
                    std::unique_ptr<CacheEntry> *disk_copy, CacheTree::iterator *place);
// Puts a new entry for the key into fe's tree at the place found (or sets
// the empty slot the key already has) and returns its slot.
CacheTree::iterator put_in_tree(FileEntry *fe, CacheTree::iterator place, const std::string &key,
                                std::unique_ptr<CacheEntry> fresh);
// The file entry a look-up of fd's keys at transaction t starts from, or
// null.
FileEntry *first_entry(transaction_record *t, fdesc *fd);

// Small pieces the cache's units share.
STR view(const std::string &s);
std::string text(int32_t n, const unsigned char *p);
int64_t entry_bytes(const std::string &key, const CacheEntry &e);
// Called when a record joins the file entry's tree (every insertion
// calls it, so the tree passes each size here): once the tree holds many,
// the entry's descriptors (and fd, when given) keep a block per group of
// the file.
void note_tree_growth(FileEntry *fe, fdesc *fd);
// The warning of a step, then the fatal code that its callers raise.
int warn_fail(int msgno, const char *path);
// Partitioned files and SQL views are never cached whole.
bool uncacheable_type(const fdesc *fd);
// Makes sure the file (and a dynamic file's overflow part) is open.
bool file_ready(fdesc *fd);
// The file entry of transaction t for a file identity, or null.
FileEntry *entry_of_identity(transaction_record *t, uint32_t ino, uint32_t dev);
// Takes the descriptor's chain node that points at fe off the chain.
void remove_chain_node(fdesc *fd, FileEntry *fe);

// The disk cache file.
int max_id_length(const DiskCache &d);
int make_diskcache(transaction_record *owner);
int write_disk_record(DiskCache &d, const std::string &id, const CacheEntry &entry, bool check_code_first);
void remove_diskcache(transaction_record *t);
int copy_to_parent_disk(transaction_record *p, const std::string &id, const CacheEntry &x);

// Scans of a transaction, closed when its cache is cleaned.
void close_scans(transaction_record *t);

} // namespace velmora::tx

extern "C" int32_t TXIndexChanges(transaction_record *t, fdesc *fd, int32_t keylen, const unsigned char *key,
                                  int32_t datalen, const unsigned char *data, int op);
