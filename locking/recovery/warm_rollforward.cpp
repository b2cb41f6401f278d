// Roll-forward after an unclean stop. Two walks over the log files from the
// checkpoint on, in log order.
//
// The first walk mends the files' structure: each structure-change record
// (opcode 13) of a block change is registered with warm start and replayed,
// so that the file's LSN decides whether the file still lacks it. Only a
// change the crash cut off is replayed, and its record describes the file
// as the crash left it: it must run before anything else writes to the
// file (a rewrite of a large record gives buffers back and takes others,
// which would move the free chain the record names).
//
// The second walk finishes the transactions on the mended files:
//
// - whole-file changes are registered and replayed by the file-operation
//   pass after the walk;
// - a write or delete outside any transaction is replayed as logged;
// - a transaction's writes, deletes and before-images are gathered under
//   its number (a nested level's changes join its parent's at the nested
//   commit and are dropped at its rollback); at the outermost commit the
//   last logged change of every key is applied, so the files end as the
//   commits left them in log order;
// - a transaction whose prepare record is in the log but neither its commit
//   nor its rollback was cut off while it changed the files: after the walk
//   each of its keys that holds what the transaction wrote gets its
//   before-image back, so it is absent in full. One without a prepare never
//   touched the files.
//
// The walk runs as the roll-forward process: the file layer logs nothing
// while it changes the files.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/dbscan.h"
#include "velmora/dbwrite.h"
#include "velmora/fileheader.h"
#include "velmora/kqlock.h"
#include "velmora/kqutil.h"
#include "velmora/le_coding.h"
#include "velmora/lglog.h"
#include "velmora/mainseg.h"
#include "velmora/mf.h"
#include "velmora/rollforward.h"
#include "velmora/service.h"
#include "velmora/tx.h"
#include "velmora/warmstart.h"
#include "velmora/output_buffer.h"

#include "recovery_text.h"

namespace velmora::rollforward {

namespace {

constexpr unsigned char kFieldEnd = 0xFF;
constexpr char kMark = static_cast<char>(0xFE);
constexpr int kLogWrite = 1;  // a write outside a transaction
constexpr int kLogDelete = 2; // a delete outside a transaction
constexpr int kReadAll = 0xFF;
constexpr const char *kTlStore = "kqtl.entries";
constexpr const char *kRegistrations = "KQ.TRANS";
constexpr const char *kActiveRegistration = "1";
constexpr const char *kDynamicData = "/DATA.30";
constexpr const char *kLogDictionary = "D_KQ_LOGS";

// One record of the log: the fields of its text and its LSN.
struct LogRecord {
  int op = 0;
  int32_t logid = 0;
  int32_t txn = 0; // 0 outside a transaction
  std::string key;
  std::string data;
  uint32_t lsn[2] = {0, 0};
};

// Splits a record text (seven fields, each closed by 0xFF; key and data by
// their logged lengths, since they may hold 0xFF themselves).
bool parse_record(const unsigned char *text, int32_t length, LogRecord *out) {
  std::vector<std::string> head;
  int32_t at = 0;
  while (head.size() < 5) {
    const int32_t start = at;
    while (at < length && text[at] != kFieldEnd)
      ++at;
    if (at >= length) return false;
    head.emplace_back(reinterpret_cast<const char *>(text + start), static_cast<size_t>(at - start));
    ++at;
  }
  const auto star = head[4].find('*');
  if (star == std::string::npos) return false;
  const long keylen = std::strtol(head[4].c_str(), nullptr, 10);
  const long datalen = std::strtol(head[4].c_str() + star + 1, nullptr, 10);
  if (keylen < 0 || datalen < 0 || at + keylen + 1 + datalen + 1 > length) return false;
  if (text[at + keylen] != kFieldEnd || text[at + keylen + 1 + datalen] != kFieldEnd) return false;
  out->op = std::atoi(head[1].c_str());
  out->logid = static_cast<int32_t>(std::strtol(head[2].c_str(), nullptr, 10));
  out->txn = head[3] == "RSVD" ? 0 : static_cast<int32_t>(std::strtol(head[3].c_str(), nullptr, 10));
  out->key.assign(reinterpret_cast<const char *>(text + at), static_cast<size_t>(keylen));
  out->data.assign(reinterpret_cast<const char *>(text + at + keylen + 1), static_cast<size_t>(datalen));
  return true;
}

STR view(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

std::string home_dir() {
  return DBshmseg != nullptr ? std::string(reinterpret_cast<const char *>(DBshmseg + MS_HOME)) : std::string();
}

// A logged file's path as it is opened: a dynamic file by its folder.
std::string opened_path(std::string path) {
  const size_t n = std::strlen(kDynamicData);
  if (path.size() > n && path.compare(path.size() - n, n, kDynamicData) == 0) path.resize(path.size() - n);
  return path;
}

// The files of the log ids: their paths from the transaction-logging
// entries of the home, and from the active registrations of "KQ.TRANS"
// (the administration's numbers, stamped into the files' headers) for the
// numbers the entries do not name; opened on first use and closed at the
// end.
class Files {
public:
  Files() {
    std::ifstream in(home_dir() + kTlStore, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      const auto tab = line.find('\t');
      if (tab == std::string::npos) continue;
      const std::vector<std::string> fields =
          recovery::split_at(std::string_view(line).substr(tab + 1), kMark);
      if (fields.size() < 4 || fields[3].empty()) continue;
      paths_[static_cast<int32_t>(std::strtol(line.c_str(), nullptr, 10))] = opened_path(fields[3]);
    }
    add_registrations();
  }
  ~Files() {
    for (auto &[id, f] : open_)
      if (f) DBclose(f.get());
  }
  Files(const Files &) = delete;
  Files &operator=(const Files &) = delete;

  const std::map<int32_t, std::string> &paths() const { return paths_; }

  // Closes the descriptor of a log id, if open, before its file is
  // rewritten as a whole; the next use opens it again.
  void close(int32_t logid) {
    auto it = open_.find(logid);
    if (it == open_.end()) return;
    if (it->second) DBclose(it->second.get());
    open_.erase(it);
  }

  const char *path(int32_t logid) const {
    auto it = paths_.find(logid);
    return it != paths_.end() ? it->second.c_str() : nullptr;
  }

  // The open descriptor of a log id; null (counted once) when it has none.
  fdesc *get(int32_t logid, rollforward_report *report) {
    auto it = open_.find(logid);
    if (it != open_.end()) return it->second.get();
    std::unique_ptr<fdesc> fd;
    if (const char *p = path(logid)) {
      fd = std::make_unique<fdesc>();
      const size_t n = std::strlen(p);
      char *owned = static_cast<char *>(KQmalloc(n + 1));
      std::memcpy(owned, p, n + 1);
      int status = 0;
      if (DBopen(fd.get(), owned, &status, 0) == 0) {
        KQfree(owned);
        fd.reset();
      } else {
        fd->fd_logid = logid;
      }
    }
    if (!fd) {
      ++report->missing_files;
      std::fprintf(velmora::error_output(), "roll-forward: no file for log id %d\n", logid);
    }
    fdesc *raw = fd.get();
    open_[logid] = std::move(fd);
    return raw;
  }

private:
  // A registration: field 3 its state, field 4 the file's full path (one
  // trailing NUL ignored).
  void add_registrations() {
    const std::string file = home_dir() + kRegistrations;
    if (::access(file.c_str(), F_OK) != 0) return;
    char *owned = static_cast<char *>(KQmalloc(file.size() + 1));
    std::memcpy(owned, file.c_str(), file.size() + 1);
    fdesc fd{};
    int status = 0;
    if (DBopen(&fd, owned, &status, 0) == 0) {
      KQfree(owned);
      std::fprintf(velmora::error_output(), "roll-forward: the registrations in %s cannot be read\n", file.c_str());
      return;
    }
    DBscanhandle h{};
    STR id{0, nullptr}, rec{0, nullptr};
    // The scan keeps what it hands out until its next call.
    for (int r = DBscan(&fd, 1, &id, &rec, 0, 0, nullptr, &h); r == 0;
         r = DBscan(&fd, 0, &id, &rec, 0, 0, nullptr, &h)) {
      const int32_t number = static_cast<int32_t>(std::strtol(
          std::string(reinterpret_cast<const char *>(id.data), static_cast<size_t>(id.length)).c_str(),
          nullptr, 10));
      std::vector<std::string> f = recovery::split_at(
          std::string_view(reinterpret_cast<const char *>(rec.data), static_cast<size_t>(rec.length)), kMark);
      if (number <= 0 || f.size() < 4 || f[2] != kActiveRegistration || paths_.count(number) != 0) continue;
      if (!f[3].empty() && f[3].back() == '\0') f[3].pop_back();
      if (!f[3].empty()) paths_[number] = opened_path(f[3]);
    }
    DBscan(&fd, -1, &id, &rec, 0, 0, nullptr, &h);
    DBclose(&fd);
  }

  std::map<int32_t, std::string> paths_;
  std::map<int32_t, std::unique_ptr<fdesc>> open_;
};

Files *g_files = nullptr; // the walk's files, for the warm-start resolver

void *resolve(int32_t logid, int pass) {
  if (g_files == nullptr) return nullptr;
  if (pass == TXWARM_PASS_FILE_OPS) return const_cast<char *>(g_files->path(logid));
  rollforward_report ignored{};
  return g_files->get(logid, &ignored);
}

// A change to one key of one file.
struct Change {
  int op = 0; // TXLOG_WRITE or TXLOG_DELETE
  std::string data;
};
using KeyOf = std::pair<int32_t, std::string>;

// A transaction's changes in the order of their keys' first change.
struct Changes {
  std::vector<KeyOf> order;
  std::map<KeyOf, Change> last;
  void put(const KeyOf &k, Change c) {
    auto [it, fresh] = last.insert_or_assign(k, std::move(c));
    if (fresh) order.push_back(k);
  }
  void take(Changes &&child) {
    for (const KeyOf &k : child.order)
      put(k, std::move(child.last[k]));
  }
};

struct Transaction {
  int32_t parent = 0; // 0: outermost
  Changes changes;
  bool prepared = false;
};

// The before-images of an outermost transaction: the first one logged for
// a key holds the record as it was before the transaction.
struct BeforeImage {
  bool existed = false;
  std::string data;
};

// The inner code of a structure-change record, or -1 when it has none.
int inner_code(const LogRecord &rec) {
  if (rec.data.size() < 4) return -1;
  return static_cast<int>(load_le32(reinterpret_cast<const unsigned char *>(rec.data.data())));
}

// Whole-file changes (a file cleared, deleted, renamed...) as against the
// block changes of one file.
bool is_whole_file(int inner) {
  return inner >= TXW_FILE_CLEARED && inner < TXW_NEVER_REPLAYED;
}

// A structure-change record as warm start takes it: writable copies of its
// key and data, and its LSN in the position words.
struct StructureArgs {
  explicit StructureArgs(const LogRecord &rec)
      : position{0, 0, 0, rec.lsn[0], rec.lsn[1]}, key(rec.key), data(rec.data) {}
  unsigned char *k() { return reinterpret_cast<unsigned char *>(key.data()); }
  unsigned char *v() { return reinterpret_cast<unsigned char *>(data.data()); }
  int klen() const { return static_cast<int>(key.size()); }
  int vlen() const { return static_cast<int>(data.size()); }
  uint32_t position[5];
  std::string key, data;
};

class Walk {
public:
  explicit Walk(rollforward_report *r) : report_(r) {}

  void record(const LogRecord &rec) {
    ++report_->records;
    switch (rec.op) {
    case LG_OP_STRUCTURE:
      whole_file(rec);
      break;
    case kLogWrite:
    case kLogDelete:
      if (rec.txn == 0)
        plain(rec);
      else
        skip(rec, "a change outside a transaction names a transaction");
      break;
    case LG_OP_FILE_REPLACED:
      // The clear's structure records redo it; the marker has nothing to add.
      break;
    case TXLOG_BEGIN: {
      // Transaction numbers start again after a restart: a number still
      // open here belongs to a transaction the crash before cut off.
      if (auto old = txns_.find(rec.txn); old != txns_.end()) {
        if (old->second.parent == 0) cut_off(old->first, old->second);
        txns_.erase(old);
      }
      Transaction &t = txns_[rec.txn];
      t.parent = rec.data.empty() ? 0 : static_cast<int32_t>(std::strtol(rec.data.c_str(), nullptr, 10));
      break;
    }
    case TXLOG_WRITE:
    case TXLOG_DELETE:
      txns_[rec.txn].changes.put({rec.logid, rec.key}, {rec.op, rec.data});
      break;
    case TXLOG_BEFORE:
    case TXLOG_BEFORE_MISSING:
      before_[top_of(rec.txn)].try_emplace({rec.logid, rec.key}, BeforeImage{rec.op == TXLOG_BEFORE, rec.data});
      break;
    case TXLOG_PREPARE:
      txns_[rec.txn].prepared = true;
      break;
    case TXLOG_COMMIT:
      if (!commit(rec.txn)) skip(rec, "the commit of a transaction that did not begin in the walk");
      break;
    case TXLOG_ROLLBACK:
      if (!end(rec.txn)) skip(rec, "the rollback of a transaction that did not begin in the walk");
      break;
    default:
      skip(rec, "a kind of record the roll-forward does not know");
      break;
    }
  }

  // A record that cannot be read (counted in the second walk only, so once):
  // passed over, or, when the log's chain breaks there, the end of what can
  // be read of its log.
  void unreadable(int32_t log, uint32_t offset, bool ends_log) {
    ++report_->unreadable;
    std::fprintf(velmora::error_output(), "roll-forward: the record at <%d,%u> cannot be read; %s\n", log, offset,
                 ends_log ? "the rest of its log is not read" : "passed over");
  }

  // After the walk: whole-file changes, then the cut-off transactions.
  void finish() {
    handleHashTable(TXWARM_PASS_FILE_OPS, resolve);
    for (auto &[number, t] : txns_)
      if (t.parent == 0) cut_off(number, t);
    txns_.clear();
  }

  // Stamps every file of the walk with the log after the last one walked:
  // what the walked logs hold is in the files now.
  void move_checkpoints(int32_t next_log) {
    for (const auto &[id, path] : files.paths()) {
      fdesc *fd = files.get(id, report_);
      if (fd == nullptr) continue;
      const auto field = velmora::storage::header_field(fd->fd_layout, FH_CHECKPOINT);
      if (!field || !field->present() || MFcheck(&fd->fd_mf) != 0 || fd->fd_mf.mf_remote) continue;
      unsigned char word[4];
      velmora::store_le32(word, static_cast<uint32_t>(next_log));
      if (::pwrite(fd->fd_mf.mf_fd, word, sizeof word, field->offset) != static_cast<ssize_t>(sizeof word))
        ++report_->failures;
    }
  }

  Files files;

private:
  int32_t top_of(int32_t txn) {
    for (int guard = 0; guard < 1000; ++guard) {
      auto it = txns_.find(txn);
      if (it == txns_.end() || it->second.parent == 0) return txn;
      txn = it->second.parent;
    }
    return txn;
  }

  // A transaction the crash cut off: taken out when it had begun its apply.
  void cut_off(int32_t number, Transaction &t) {
    if (!t.prepared) {
      ++report_->unfinished;
    } else {
      undo(number, t);
      ++report_->undone;
    }
    before_.erase(number);
  }

public:
  // The structure walk: a block change is replayed when the file lacks it.
  void block_change(const LogRecord &rec) {
    if (rec.op != LG_OP_STRUCTURE) return;
    const int inner = inner_code(rec);
    if (inner < 0 || is_whole_file(inner)) return;
    ++report_->structural;
    StructureArgs a(rec);
    int registered = 0;
    fdesc *fd = files.get(rec.logid, report_);
    if (fd == nullptr) return;
    TXwarm(fd, a.klen(), a.k(), a.vlen(), a.v(), a.position, TXWARM_REGISTER, inner, &registered);
    if (registered && TXwarm(fd, a.klen(), a.k(), a.vlen(), a.v(), a.position, 0, inner, &registered) != 0) {
      ++report_->failures;
      std::fprintf(velmora::error_output(), "roll-forward: structure change %d of log id %d at <%u,%u> failed\n", inner,
                   rec.logid, rec.lsn[0], rec.lsn[1]);
    }
  }

private:
  // The transaction walk: whole-file changes name files that may be gone,
  // so they are registered by log id alone and replayed by path after the
  // walk.
  void whole_file(const LogRecord &rec) {
    const int inner = inner_code(rec);
    if (inner < 0) return skip(rec, "a structure change without its code");
    if (!is_whole_file(inner)) return;
    ++report_->structural;
    if (inner == TXW_FILE_CLEARED) return clear(rec);
    StructureArgs a(rec);
    int registered = 0;
    fdesc byid{};
    byid.fd_logid = rec.logid;
    TXwarm(&byid, a.klen(), a.k(), a.vlen(), a.v(), a.position, TXWARM_REGISTER, inner, &registered);
  }

  // A clear is replayed where it stands among the record changes: the
  // changes before it go with it, those after it stay.
  void clear(const LogRecord &rec) {
    const char *path = files.path(rec.logid);
    if (path == nullptr) {
      ++report_->missing_files;
      std::fprintf(velmora::error_output(), "roll-forward: no file for log id %d\n", rec.logid);
      return;
    }
    files.close(rec.logid);
    if (TXwarm_clear_file(path, reinterpret_cast<const unsigned char *>(rec.data.data()),
                          static_cast<int>(rec.data.size())) != 0) {
      ++report_->failures;
      std::fprintf(velmora::error_output(), "roll-forward: the clear of log id %d at <%u,%u> failed\n", rec.logid, rec.lsn[0],
                   rec.lsn[1]);
    }
  }

  bool write(fdesc *fd, const std::string &key, const std::string &data) {
    int status = 0;
    return DBwrite_type(fd, view(key), view(data), STR{0, nullptr}, 0, &status) == 0;
  }

  // A delete of a record that is not there is done already.
  bool erase(fdesc *fd, const std::string &key) {
    int status = 0;
    STR cur = DBread_type(fd, view(key), &status);
    KQfree(cur.data);
    if (status & 1) return true;
    return DBdelete_type(fd, view(key), STR{0, nullptr}, 0) == 0;
  }

  bool apply(int32_t logid, const std::string &key, const Change &c) {
    fdesc *fd = files.get(logid, report_);
    if (fd == nullptr) return false;
    return c.op == TXLOG_WRITE || c.op == kLogWrite ? write(fd, key, c.data) : erase(fd, key);
  }

  void plain(const LogRecord &rec) {
    ++report_->plain;
    if (!apply(rec.logid, rec.key, Change{rec.op, rec.data})) {
      ++report_->failures;
      std::fprintf(velmora::error_output(), "roll-forward: the change of log id %d at <%u,%u> failed\n", rec.logid, rec.lsn[0],
                   rec.lsn[1]);
    }
  }

  // A record read and passed over, counted and named.
  void skip(const LogRecord &rec, const char *why) {
    ++report_->skipped;
    std::fprintf(velmora::error_output(), "roll-forward: the record at <%u,%u> (kind %d, log id %d) is passed over: %s\n", rec.lsn[0],
                 rec.lsn[1], rec.op, rec.logid, why);
  }

  // False when the transaction did not begin in the walk.
  bool commit(int32_t number) {
    auto it = txns_.find(number);
    if (it == txns_.end()) return false;
    Transaction t = std::move(it->second);
    txns_.erase(it);
    if (t.parent != 0) {
      // A nested commit hands its changes to its parent.
      auto p = txns_.find(t.parent);
      if (p != txns_.end()) p->second.changes.take(std::move(t.changes));
      return true;
    }
    for (const KeyOf &k : t.changes.order)
      if (!apply(k.first, k.second, t.changes.last[k])) ++report_->failures;
    before_.erase(number);
    ++report_->committed;
    return true;
  }

  // False when the transaction did not begin in the walk.
  bool end(int32_t number) {
    auto it = txns_.find(number);
    if (it == txns_.end()) return false;
    if (it->second.parent == 0) before_.erase(number);
    txns_.erase(it);
    return true;
  }

  // Puts back the before-image of each key that holds what the transaction
  // wrote there, or nothing where it wrote: the replay of a buffer take
  // frees the record whose write the crash cut off. A key holding anything
  // else was never changed by it.
  void undo(int32_t number, Transaction &t) {
    auto &images = before_[number];
    for (const KeyOf &k : t.changes.order) {
      const Change &c = t.changes.last[k];
      fdesc *fd = files.get(k.first, report_);
      if (fd == nullptr) {
        ++report_->failures;
        continue;
      }
      int status = 0;
      STR cur = DBread_type(fd, view(k.second), &status);
      const bool missing = (status & 1) != 0;
      const std::string now = missing ? std::string() : std::string(reinterpret_cast<char *>(cur.data), cur.length);
      KQfree(cur.data);
      const bool applied = c.op == TXLOG_WRITE ? missing || now == c.data : missing;
      if (!applied) continue;
      auto bi = images.find(k);
      if (bi == images.end()) {
        ++report_->failures;
        std::fprintf(velmora::error_output(), "roll-forward: no before-image of a key of log id %d in transaction %d\n", k.first,
                     number);
        continue;
      }
      const bool ok = bi->second.existed ? write(fd, k.second, bi->second.data) : erase(fd, k.second);
      if (!ok) ++report_->failures;
    }
  }

  rollforward_report *report_;
  std::map<int32_t, Transaction> txns_;
  std::map<int32_t, std::map<KeyOf, BeforeImage>> before_;
};

// The log the walk starts at: the lowest checkpoint log of the logged
// files (a file that never had one asks for the first log present).
int32_t checkpoint_log(Files &files, const std::vector<int32_t> &logs, rollforward_report *report) {
  if (logs.empty()) return 0;
  int32_t start = 0;
  for (const auto &[id, path] : files.paths()) {
    fdesc *fd = files.get(id, report);
    if (fd == nullptr) continue;
    int status = 0;
    const int32_t chkp = DBget_fil_chkp(fd, &status);
    const int32_t want = status == 0 && chkp > 0 ? chkp : logs.front();
    if (start == 0 || want < start) start = want;
  }
  if (start == 0 || start < logs.front()) start = logs.front();
  return start;
}

// Restores LG_rollf_process when the walk ends.
struct RollForwardProcess {
  int saved = LG_rollf_process;
  RollForwardProcess() { LG_rollf_process = 1; }
  ~RollForwardProcess() { LG_rollf_process = saved; }
  RollForwardProcess(const RollForwardProcess &) = delete;
  RollForwardProcess &operator=(const RollForwardProcess &) = delete;
};

struct FilesPublished {
  explicit FilesPublished(Files *f) { g_files = f; }
  ~FilesPublished() { g_files = nullptr; }
  FilesPublished(const FilesPublished &) = delete;
  FilesPublished &operator=(const FilesPublished &) = delete;
};

} // namespace

} // namespace velmora::rollforward

extern "C" KQ_EXPORT int TXrollforward(int32_t from_log, rollforward_report *report) {
  using namespace velmora::rollforward;
  rollforward_report scratch{};
  if (report == nullptr) report = &scratch;
  *report = rollforward_report{};
  // An installation without a log configuration has nothing to roll forward.
  if (::access((home_dir() + kLogDictionary).c_str(), F_OK) != 0) return 0;
  lg_filelist_entry *list = nullptr;
  if (LG_stat(&list) != 0) return -1;
  std::vector<int32_t> logs;
  for (lg_filelist_entry *e = list; e != nullptr && e->number != 0; ++e)
    logs.push_back(e->number);
  LG_free_filelist(list);

  RollForwardProcess rollf;
  // The processes of the stopped installation are released first, as the
  // installation would have released them: a structure change or a
  // commit's apply one of them left half made is taken back (stamped, so
  // that the walk does not redo it) and its published record goes. Left
  // for later, a releaser would take it back over the rolled-forward files.
  LK_release_dead();
  Walk walk(report);
  FilesPublished published(&walk.files);
  const int32_t start = from_log > 0 ? from_log : checkpoint_log(walk.files, logs, report);
  report->first_log = start;
  // Reads the records of the logs from the start one, in order, into
  // `each`; -1 when a log cannot be opened or read.
  auto read_logs = [&](auto &&each, bool count_unreadable) {
    for (int32_t number : logs) {
      if (start == 0 || number < start) continue;
      lg_descriptor *d = nullptr;
      if (LG_open(number, &d) != 0) return -1;
      report->last_log = number;
      int rc = 0;
      for (;;) {
        unsigned char *text = nullptr;
        int32_t length = 0;
        uint32_t time = 0;
        const uint32_t expected = d->position;
        const int got = LG_read(d, &text, &length, kReadAll, &time);
        // The reader passes over a record whose writer died while streaming
        // it when the chain goes on after it: the record read is then not
        // the one that was next.
        if (got == 0 && d->previous != expected && count_unreadable) walk.unreadable(number, expected, false);
        if (got != 0) {
          if (got == -1) rc = -1;
          // The chain breaks at a record that cannot be read: what follows
          // it in this log cannot be found.
          if (got == -2 && count_unreadable && LG_read_stopped_early(d)) walk.unreadable(number, d->position, true);
          break;
        }
        LogRecord rec;
        const bool whole = parse_record(text, length, &rec);
        KQfree(text);
        if (!whole) {
          if (count_unreadable) walk.unreadable(number, d->previous, false);
          continue;
        }
        rec.lsn[0] = static_cast<uint32_t>(number);
        rec.lsn[1] = d->previous;
        each(rec);
      }
      LG_close(&d);
      if (rc != 0) return rc;
    }
    return 0;
  };
  int rc = read_logs([&](const LogRecord &rec) { walk.block_change(rec); }, false);
  if (rc == 0) rc = read_logs([&](const LogRecord &rec) { walk.record(rec); }, true);
  walk.finish();
  if (rc != 0) return rc;
  if (report->failures == 0 && report->last_log != 0) walk.move_checkpoints(report->last_log + 1);
  return report->failures != 0 ? 1 : 0;
}
