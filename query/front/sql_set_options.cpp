// SET SQL: the statement is carried out inside the parse. The verb starts a
// fresh set of settings (each "not given"), every option the grammar reads
// is checked and collected, and the end of the statement applies what was
// given, reports the session's settings and ends the parse (nothing is
// left to run).
//
// The trace log a TRACEARRAY 'name' option opens is a plain file name
// inside the engine's trace folder (<home>/temp): a name holding a path
// separator, "." or ".." is refused, and the file is created without
// following a link and readable by its owner only.
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "parser_actions.h"
#include "query_internal.h"
#include "sort/select_internal.h"
#include "sql_option_actions.h"
#include "velmora/compile_context.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/errors.h"
#include "velmora/fdesc.h"
#include "velmora/kqconfig.h"
#include "velmora/kqlock.h"
#include "velmora/numbers.h"
#include "velmora/ppseg.h"
#include "velmora/protolog.h"
#include "velmora/query_catalog.h"
#include "velmora/query_parser.h"
#include "velmora/query_rows.h"
#include "velmora/select.h"
#include "velmora/service.h"
#include "velmora/tx.h"

extern "C" {
// The join buffer limit in bytes (the configured JOINBUF until SET SQL
// JOINBUF changes it); the VOC's record cache takes its size from it.
KQ_EXPORT int32_t JOINBUF_MAX = 0;
}

namespace velmora::query {
namespace {

constexpr int kNotGiven = -1;
constexpr int kIsolationMax = 4;
constexpr int kExtendedMin = 15, kExtendedMax = 57;
constexpr int kJoinBufMax = 32363;
constexpr int kExactDefaultDigits = 15; // above it the "extended" switch is on
constexpr int kNamedLogRing = 2;        // the ring a TRACEARRAY 'name' asks for
constexpr int kLockValues = 2;          // LOCKS VALUES ON: lock trace with record ids
constexpr mode_t kTraceLogMode = 0600;
constexpr const char *kTraceFolder = "temp";
constexpr char kLastEntry[] = "SET SQL: trace log closed";

// The settings one SET SQL statement gives, each kNotGiven until read.
struct SetSqlSettings {
  int isolation = kNotGiven, extended_digits = kNotGiven, onenf = kNotGiven, empty_null = kNotGiven;
  int lock_wait = kNotGiven, selbuf = kNotGiven, joinbuf = kNotGiven, optim_scan = kNotGiven;
  int ring_size = kNotGiven, scan_trace = kNotGiven, lock_trace = kNotGiven, server_trace = kNotGiven;
  int voc_cache = kNotGiven, squawk = kNotGiven;
  bool trace_given = false; // a TRACEARRAY option came earlier in the statement
  std::string log_name;     // TRACEARRAY 'name'
};

SetSqlSettings &settings() {
  static SetSqlSettings s;
  return s;
}

// The session's VOC-cache setting (the last one SET SQL stored).
int &voc_cache_setting() {
  static int on = 0;
  return on;
}

const char *on_off(int v) {
  return v != 0 ? "ON" : "OFF";
}

int32_t joinbuf_max() {
  if (JOINBUF_MAX <= 0) JOINBUF_MAX = static_cast<int32_t>(config_word(KQC_JOINBUF));
  return JOINBUF_MAX;
}

uint32_t mode_word() {
  return ppseg_base() != nullptr ? pp_word(PPS_MODE_WORD) : 0;
}

void set_mode_bit(uint32_t bit, int on) {
  if (ppseg_base() == nullptr) return;
  const uint32_t w = mode_word();
  pp_set(PPS_MODE_WORD, on != 0 ? (w | bit) : (w & ~bit));
}

// A trace-log name is a plain file name: no separator of either kind, not
// "." or "..", nothing below a blank.
bool plain_file_name(const std::string &name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c == '/' || c == '\\' || c < ' ') return false;
  return true;
}

// Opens (creating or emptying) the trace log in the trace folder; null
// after its warning.
FILE *open_trace_log(const std::string &name) {
  std::string folder = getkqhome(1);
  if (!folder.empty() && folder.back() != '/') folder += '/';
  folder += kTraceFolder;
  ::mkdir(folder.c_str(), 0700);
  const std::string path = folder + "/" + name;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kTraceLogMode);
  if (fd < 0) {
    warning(KQMSG_CANNOT_OPEN_FILE, path.c_str());
    return nullptr;
  }
  FILE *f = ::fdopen(fd, "w+");
  if (f == nullptr) ::close(fd);
  return f;
}

void apply_session_settings(const SetSqlSettings &s) {
  if (s.isolation != kNotGiven) {
    const uint32_t rc = TXset_isolation_default(static_cast<uint32_t>(s.isolation));
    if (rc != 0) warning(static_cast<int>(rc));
  }
  if (s.onenf != kNotGiven) {
    SqlOneNF = s.onenf;
    set_mode_bit(PPS_MODE_ONENF, s.onenf);
  }
  if (s.empty_null != kNotGiven) set_mode_bit(PPS_MODE_EMPTY_NULL, s.empty_null);
  if (s.lock_wait != kNotGiven) DBlockwait_limit = s.lock_wait;
  if (s.optim_scan != kNotGiven) OptimScan = s.optim_scan;
  if (s.joinbuf != kNotGiven) JOINBUF_MAX = s.joinbuf;
  if (s.selbuf != kNotGiven) SELBUF_MAX = s.selbuf;
  warning(KQMSG_SQL_SETTINGS, static_cast<int>(TXget_isolation_default()), on_off(SqlOneNF),
          on_off(static_cast<int>(mode_word() & PPS_MODE_EMPTY_NULL)), DBlockwait_limit, joinbuf_max(),
          on_off(OptimScan), selbuf_max());
}

void apply_voc_and_digits(const SetSqlSettings &s) {
  if (s.voc_cache != kNotGiven) {
    if (VOC.fd_isopen && (VOC.fd_replflags & FDR_RECCACHE)) DBclear_reccache(&VOC);
    voc_cache_setting() = s.voc_cache;
    if (s.voc_cache) {
      VOC.fd_replflags |= FDR_RECCACHE | FDR_KEYWORDS;
      VOC.fd_cachelimit = static_cast<uint32_t>(joinbuf_max());
    } else {
      VOC.fd_replflags &= ~FDR_RECCACHE;
    }
  }
  if (s.extended_digits != kNotGiven) {
    KQexactdigits = s.extended_digits;
    KQexactmode = s.extended_digits > kExactDefaultDigits ? 1 : 0;
  }
  warning(KQMSG_SQL_VOC_CACHE, on_off(voc_cache_setting()), KQexactdigits);
}

// The trace settings: the ring replaced, the switches set, the log opened.
void apply_trace(const SetSqlSettings &s) {
  const bool any_on_now = TRACEoptimscan != 0 || TRACElock != 0 || TRACEserver != 0;
  if (s.ring_size == kNotGiven && TRACEringsize() == 0 && !any_on_now) return;
  // The ring is made at its first entry: an open log counts as a ring.
  if (TRACEringsize() > 0 || TRACElog != nullptr) {
    if (TRACElog != nullptr) {
      std::snprintf(TRACEentry(), TRACE_SLOT_SIZE, "%s", kLastEntry);
      TRACEentry(); // writes the last entry out
      std::fclose(TRACElog);
      TRACElog = nullptr;
    } else if (s.squawk != kNotGiven) {
      TRACEdump();
    }
    TRACEfree();
  }
  if (s.ring_size > 0) TRACEarraymax = s.ring_size;
  if (s.scan_trace != kNotGiven) TRACEoptimscan = s.scan_trace;
  if (s.lock_trace != kNotGiven) TRACElock = s.lock_trace;
  if (s.server_trace != kNotGiven) TRACEserver = s.server_trace;
  const bool any_on = TRACEoptimscan != 0 || TRACElock != 0 || TRACEserver != 0;
  if (!any_on) return;
  if (!s.log_name.empty()) {
    if (TRACElog != nullptr) {
      std::fclose(TRACElog);
      TRACElog = nullptr;
    }
    TRACElog = open_trace_log(s.log_name);
    if (TRACElog == nullptr) return;
    warning(KQMSG_SQL_TRACE_LOG, s.log_name.c_str(), on_off(TRACElock), on_off(TRACEoptimscan));
  } else {
    warning(KQMSG_SQL_TRACE_STATE, TRACEarraymax, on_off(TRACElock), on_off(TRACEoptimscan));
  }
  warning(KQMSG_SQL_TRACE_SERVER, on_off(TRACEserver));
}

} // namespace

void set_sql_verb(CompileContext &cx) {
  verb_sql(cx, STMT_SET_SQL, 0);
  cx.lex.LexWantTable = 0;
  settings() = SetSqlSettings{};
}

int set_sql_option(CompileContext &cx, SetSql option, int value) {
  SetSqlSettings &s = settings();
  const int n = value == kSetSqlNumber ? cx.lex.LexNumber : value;
  switch (option) {
  case SetSql::Isolation:
    if (n < 0 || n > kIsolationMax) {
      warning(KQMSG_SQL_ISOLATION_RANGE);
      return 1;
    }
    s.isolation = n;
    break;
  case SetSql::ExtendedNum:
    if (n < kExtendedMin || n > kExtendedMax) {
      warning(KQMSG_EXTENDEDNUM_RANGE);
      return 1;
    }
    s.extended_digits = n;
    break;
  case SetSql::LockWait:
    if (n < 1) {
      warning(KQMSG_LOCKWAIT_RANGE);
      return 1;
    }
    s.lock_wait = n;
    break;
  case SetSql::SelBuf:
    s.selbuf = n;
    break;
  case SetSql::JoinBuf:
    if (n < 0 || n > kJoinBufMax) {
      warning(KQMSG_JOINBUF_RANGE);
      return 1;
    }
    s.joinbuf = n;
    break;
  case SetSql::OneNF:
    s.onenf = n;
    break;
  case SetSql::EmptyNull:
    s.empty_null = n;
    break;
  case SetSql::VocCache:
    s.voc_cache = n;
    break;
  case SetSql::OptimScan:
    if (s.trace_given)
      s.scan_trace = n;
    else
      s.optim_scan = n;
    break;
  case SetSql::TraceArray:
    s.trace_given = true;
    s.ring_size = n;
    break;
  case SetSql::TraceLog:
    // Refused at once: the statement then changes nothing.
    if (!plain_file_name(work_registers().saved_word)) {
      warning(KQMSG_TRACE_FILE_NAME, work_registers().saved_word.c_str());
      return 1;
    }
    s.trace_given = true;
    s.ring_size = kNamedLogRing;
    s.log_name = work_registers().saved_word;
    break;
  case SetSql::Locks:
    // Switching a trace on needs a TRACEARRAY earlier in the statement.
    if (n == 0 || s.trace_given) s.lock_trace = n;
    break;
  case SetSql::LockValues:
    if (s.trace_given) s.lock_trace = kLockValues;
    break;
  case SetSql::Server:
    if (n == 0 || s.trace_given) s.server_trace = n;
    break;
  case SetSql::Squawk:
    s.squawk = 1;
    break;
  }
  return 0;
}

int set_sql_apply(CompileContext &, bool at_end) {
  const SetSqlSettings s = settings();
  settings() = SetSqlSettings{};
  if (!at_end) {
    // A word no option takes: nothing of the statement is applied.
    error_for_parser("syntax error");
    return 1;
  }
  apply_session_settings(s);
  apply_voc_and_digits(s);
  apply_trace(s);
  return 1; // carried out: nothing is left to run
}

} // namespace velmora::query
