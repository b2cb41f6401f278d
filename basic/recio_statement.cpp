// RECIO: the statement through which administration programs drive
// transaction logging. A function code (parameter Z, else Y, else X: the
// last one given; -1 stands for a parameter not given) chooses a logging
// service; its answer goes into the data variable (or, for a file's
// checkpoint, parameter X), its failure into a printed message and a
// return code, which every RECIO leaves in @SYSTEM.RETURN.CODE as decimal
// text. Nothing unwinds except a wrong operand type.
//
// The codes that change logging (its directories, switches, requests to
// the daemon, log files, raw-device logs, archive devices, a file's
// logging flags) are for the operating system's administrator only:
// another user's program gets message 20188, return code 1, and nothing
// changes. Queries stay open to every program.
#include <string>

#include "file_statements.h"
#include "velmora/administrator.h"
#include "velmora/atvar.h"
#include "velmora/kqmsg.h"
#include "velmora/kqusers.h"
#include "velmora/lglog.h"
#include "velmora/lgraw.h"
#include "velmora/mainseg.h"
#include "velmora/service.h"


namespace velmora::basic {

namespace {

constexpr int32_t kNotGiven = -1;

// Return codes.
constexpr int kOk = 0, kBadCall = 1, kStateFailed = 2, kNextFailed = 3, kCurrentFailed = 4, kWord1Failed = 5,
              kWord2Failed = 6, kAttrFailed = 7, kRequestPending = 8, kReuseFailed = 9, kCreateFailed = 10,
              kSwitchesFailed = 11, kFlagsFailed = 13, kRawAreaUnusable = 36;
// LG_create_rawlog's answer for an area that does not follow the last one.
constexpr int kRawAreaResult = -8;

// The replication daemons' state word and process id in the main segment
// (1 the replication log daemon, 2 the replication daemon); a state of 1
// whose process is gone is reported as 2.
constexpr mainseg_offset kReplState[] = {MS_REPL_STATE, MS_REPL_4224};
constexpr mainseg_offset kReplPid[] = {MS_QDRLOG_PID, MS_QDRREP_PID};

struct Operands {
  vdesc *data;
  vdesc *x_var;
  int32_t x, y, z;
  bool y_given() const { return y != kNotGiven; }
};

bool administrator() {
  return velmora::is_administrator();
}

// The data variable as text; the SQL null value is empty where a code
// allows it, else fatal 40022. False after a deferred error.
bool data_text(vdesc *v, bool null_is_empty, Text &out) {
  if (v->type == VD_SQLNULL && null_is_empty) {
    out.hold(STR{0, nullptr}, false);
    return true;
  }
  return text_operand(v, out);
}

std::string as_string(const STR &s) {
  return std::string(reinterpret_cast<const char *>(s.data), static_cast<std::size_t>(s.length));
}

// Code 1: a status query chosen by X.
int status_query(const Operands &o) {
  if (!o.y_given()) {
    printmsg(KQMSG_RECIO_NO_SUBCODE);
    return kBadCall;
  }
  switch (o.x) {
  case 11: {
    int state = 0;
    const int rc = LG_get_state(&state);
    store_int(o.data, state);
    if (rc == 0) return kOk;
    printmsg(KQMSG_RECIO_STATE);
    return kStateFailed;
  }
  case 12:
  case 18: {
    int32_t n = 0;
    if ((o.x == 12 ? LG_next_log(0, &n) : LG_read_lognext(&n)) != 0) {
      printmsg(KQMSG_RECIO_NEXT_LOG);
      return kNextFailed;
    }
    store_int(o.data, n);
    return kOk;
  }
  case 13: {
    int n = 0;
    if (LG_current_log(&n) != 0) {
      printmsg(KQMSG_RECIO_CURRENT_LOG);
      return kCurrentFailed;
    }
    store_int(o.data, n);
    return kOk;
  }
  case 14:
  case 15: {
    uint32_t w = 0;
    if ((o.x == 14 ? LG_hdr_word1(&w) : LG_hdr_word2(&w)) != 0) {
      printmsg(o.x == 14 ? KQMSG_RECIO_HDR_WORD1 : KQMSG_RECIO_HDR_WORD2);
      return o.x == 14 ? kWord1Failed : kWord2Failed;
    }
    store_int(o.data, static_cast<int32_t>(w));
    return kOk;
  }
  case 16:
  case 17:
  case 19: {
    int bits = 0;
    if (LG_get_logging_attr(&bits) != 0) return kAttrFailed;
    store_int(o.data, bits & (o.x == 16 ? 1 : o.x == 17 ? 2 : 4));
    return kOk;
  }
  default:
    printmsg(KQMSG_RECIO_SUBCODE, std::to_string(o.x).c_str());
    return kBadCall;
  }
}

// Codes 2 and 12: a log directory read into an empty data variable, or set
// from its text.
int log_directory(const Operands &o, bool raw) {
  Text text;
  if (!data_text(o.data, true, text)) return kOk;
  int status = 0;
  const bool get = text.str().length == 0;
  if (!get && !administrator()) {
    printmsg(KQMSG_NOT_ADMINISTRATOR);
    return kBadCall;
  }
  const STR answer =
      raw ? LG_log_dir_rawpath(text.str(), get ? 1 : 0, &status) : LG_log_dir_path(text.str(), get ? 1 : 0, &status);
  if (get) {
    if (status == 0)
      store_text(o.data, answer, true);
    else {
      KQfree(answer.data);
      printmsg(KQMSG_RECIO_GET_DIR);
    }
    return kOk;
  }
  if (answer.data != text.str().data) KQfree(answer.data);
  if (status != 0) printmsg(KQMSG_RECIO_SET_DIR, as_string(text.str()).c_str());
  return kOk;
}

// Code 9: the archive device list, read or set.
int archive_devices(const Operands &o) {
  Text text;
  if (!data_text(o.data, true, text)) return kOk;
  if (text.str().length == 0 && o.x == 0) {
    store_text(o.data, LG_archive_devices(STR{0, nullptr}, 0), true);
    return kOk;
  }
  if (!administrator()) {
    printmsg(KQMSG_NOT_ADMINISTRATOR);
    return kBadCall;
  }
  (void)LG_archive_devices(text.str(), 1);
  return kOk;
}

// Codes 10 and 11: whether a daemon runs.
int daemon_state(const Operands &o, bool replication) {
  if (!o.y_given()) {
    printmsg(KQMSG_RECIO_NO_SUBCODE);
    return kBadCall;
  }
  if (o.x != 1 && (!replication || o.x != 2)) {
    printmsg(KQMSG_RECIO_SUBCODE, std::to_string(o.x).c_str());
    return kBadCall;
  }
  if (!replication) {
    lg_control *cb = lg::control();
    const int32_t pid = cb != nullptr ? lg::ld(cb->daemon_pid) : 0;
    store_int(o.data, pid > 0 && LG_check_process(pid) == 0 ? 1 : 0);
    return kOk;
  }
  int32_t state = 0;
  if (DBshmseg != nullptr) {
    state = static_cast<int32_t>(ms_word(DBshmseg, kReplState[o.x - 1]));
    const auto pid = static_cast<int32_t>(ms_word(DBshmseg, kReplPid[o.x - 1]));
    if (state == 1 && (pid == 0 || LG_check_process(pid) != 0)) state = 2;
  }
  store_int(o.data, state);
  return kOk;
}

// The codes that change logging, past the administrator test.
int change(const Operands &o, int32_t code) {
  switch (code) {
  case 3: {
    const int32_t request = integer_operand(o.data);
    if (deferred() || LG_set_request(request) == 0) return kOk;
    printmsg(KQMSG_RECIO_REQUEST);
    return kRequestPending;
  }
  case 4: {
    const int32_t number = integer_operand(o.data);
    if (deferred() || LG_rawreuse(number) == 0) return kOk;
    printmsg(KQMSG_RECIO_RAWREUSE, std::to_string(number).c_str());
    return kReuseFailed;
  }
  case 5: {
    const int32_t number = integer_operand(o.data);
    const int32_t size = o.y_given() ? o.x : 0;
    if (deferred() || LG_create_logfile(number, static_cast<uint32_t>(size)) == 0) return kOk;
    printmsg(KQMSG_RECIO_CREATE_LOG, std::to_string(size).c_str());
    return kCreateFailed;
  }
  case 6: {
    if (!o.y_given()) {
      printmsg(KQMSG_RECIO_NO_SWITCH);
      return kBadCall;
    }
    const int32_t which = integer_operand(o.data);
    if (deferred() || LG_set_switches(which, o.x) == 0) return kOk;
    printmsg(KQMSG_RECIO_SWITCHES);
    return kSwitchesFailed;
  }
  case 8: {
    Text path;
    if (!data_text(o.data, false, path) || LG_file_tlflags(path.str()) == 0) return kOk;
    printmsg(KQMSG_RECIO_FILE_FLAGS, as_string(path.str()).c_str());
    return kFlagsFailed;
  }
  case 13: {
    const int32_t number = integer_operand(o.data);
    if (deferred()) return kOk;
    if (o.x == kNotGiven && o.y == kNotGiven) {
      LG_droprawoff(number);
      return kOk;
    }
    const int rc = LG_create_rawlog(number, static_cast<uint32_t>(o.x), o.y);
    if (rc >= 0) return kOk;
    return rc == kRawAreaResult ? kRawAreaUnusable : kCreateFailed;
  }
  default:
    return kOk;
  }
}

int run_code(const Operands &o, int32_t code) {
  switch (code) {
  case 1:
    return status_query(o);
  case 2:
  case 12:
    return log_directory(o, code == 12);
  case 7: {
    if (!o.y_given()) {
      printmsg(KQMSG_RECIO_NO_CHKP_PATH);
      return kBadCall;
    }
    Text path;
    if (!data_text(o.data, false, path)) return kOk;
    store_double(o.x_var, static_cast<double>(static_cast<uint32_t>(LG_file_chkp(path.str()))));
    return kOk;
  }
  case 9:
    return archive_devices(o);
  case 10:
  case 11:
    return daemon_state(o, code == 11);
  case 3:
  case 4:
  case 5:
  case 6:
  case 8:
  case 13:
    if (!administrator()) {
      printmsg(KQMSG_NOT_ADMINISTRATOR);
      return kBadCall;
    }
    return change(o, code);
  default:
    printmsg(KQMSG_RECIO_CODE, std::to_string(code).c_str());
    return kBadCall;
  }
}

} // namespace

// recio (417): the data variable, parameters X, Y and Z.
void op_recio() {
  Operands o{};
  o.data = fetch_slot();
  o.x_var = fetch_slot();
  vdesc *y_v = fetch_slot();
  vdesc *z_v = fetch_slot();
  o.x = integer_operand(o.x_var);
  o.y = integer_operand(y_v);
  o.z = integer_operand(z_v);
  if (deferred()) return;
  const int32_t code = o.z != kNotGiven ? o.z : o.y != kNotGiven ? o.y : o.x;
  const int rc = run_code(o, code);
  const std::string text = std::to_string(rc);
  store_text(&ATvar[AT_SYSTEM_RETURN_CODE],
             STR{static_cast<int32_t>(text.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(text.data()))},
             false);
}

} // namespace velmora::basic
