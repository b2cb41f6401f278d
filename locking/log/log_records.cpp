// Log records: the text of a record (seven fields, each closed by 0xFF), its
// check sum, and the entries through which the file layer and the
// transaction layer log an update.
#include <cstdio>
#include <cstring>
#include <string>

#include "velmora/lglog.h"
#include "velmora/output_buffer.h"

extern "C" {
KQ_EXPORT uint32_t LG_last_lsn[2] = {0, 0};
KQ_EXPORT int LG_rollf_process = 0;
}

namespace {

constexpr unsigned char kFieldEnd = 0xFF;
constexpr const char *kNoTransaction = "RSVD";
constexpr const char *kDaemonGone = "Cannot log data, Log daemon has shut down or crashed.";

// Both ends of the range belong to it. LG_log_data drops each update of such a file unless its
// opcode is LG_OP_STRUCTURE.
bool struct_only_file(int32_t logid) {
  return logid >= LG_STRUCT_ONLY_FIRST && logid <= LG_STRUCT_ONLY_LAST;
}

// The transactions' answer to which logged transaction is active.
int32_t (*g_logged_transaction)() = nullptr;

// Without a control block the answer is LG_STATE_NEW, which none of the state tests below turns
// away, so the record still goes on to LG_log_write.
int32_t current_state() {
  lg_control *cb = velmora::lg::control();
  return cb ? velmora::lg::ld(cb->state) : LG_STATE_NEW;
}

} // namespace

void velmora::lg::set_logged_transaction_source(int32_t (*source)()) {
  g_logged_transaction = source;
}

extern "C" {

// The bytes add as unsigned values and the sum wraps at 32 bits. A length of zero or less gives 0
// without touching the pointer, so an empty key may be null.
uint32_t LG_byte_sum(int32_t length, const unsigned char *bytes) {
  uint32_t sum = 0;
  for (int32_t i = 0; i < length; ++i)
    sum += bytes[i];
  return sum;
}

// The text comes from KQmalloc and belongs to the caller. For opcode 1, key "AB", data "xyz", log
// 7 and no transaction, the sums are 49 + 55 + 143 (for "2*3") + 131 = 378, and the fields are
// 378, 1, 7, RSVD, 2*3, AB and xyz: 17 bytes plus 7 separators, 24 in all.
int LG_build_record(int32_t *length, int op, int32_t keylen, const unsigned char *key, int32_t datalen,
                    const unsigned char *data, int32_t logid, int32_t txn, unsigned char **text) {
  if (keylen < 0) keylen = 0;
  if (datalen < 0) datalen = 0;
  const std::string opcode = std::to_string(op);
  const std::string file = std::to_string(logid);
  const std::string transaction = txn == 0 ? kNoTransaction : std::to_string(txn);
  // Key and data are copied as they are, so a 0xFF inside them can be told from a separator only
  // by these lengths.
  const std::string lengths = std::to_string(keylen) + "*" + std::to_string(datalen);
  auto sum_of = [](const std::string &s) {
    return LG_byte_sum(static_cast<int32_t>(s.size()), reinterpret_cast<const unsigned char *>(s.data()));
  };
  // The check sum covers the opcode, file and lengths texts and the key.
  const uint32_t check = sum_of(opcode) + sum_of(file) + sum_of(lengths) + LG_byte_sum(keylen, key);
  const std::string check_text = std::to_string(check);

  // The 7 is one separator for each put call below; a field added there must be counted here too,
  // or the copy runs past the block.
  const size_t total = check_text.size() + opcode.size() + file.size() + transaction.size() + lengths.size() +
                       static_cast<size_t>(keylen) + static_cast<size_t>(datalen) + 7;
  auto *out = static_cast<unsigned char *>(KQmalloc(total));
  unsigned char *p = out;
  auto put = [&p](const void *bytes, size_t n) {
    if (n > 0) std::memcpy(p, bytes, n);
    p += n;
    *p++ = kFieldEnd;
  };
  put(check_text.data(), check_text.size());
  put(opcode.data(), opcode.size());
  put(file.data(), file.size());
  put(transaction.data(), transaction.size());
  put(lengths.data(), lengths.size());
  put(key, static_cast<size_t>(keylen));
  put(data, static_cast<size_t>(datalen));
  *length = static_cast<int32_t>(total);
  *text = out;
  return 0;
}

int LG_put_record(int op, int32_t logid, int32_t txn, STR key, STR data, int32_t age_txn) {
  unsigned char *text = nullptr;
  int32_t length = 0;
  LG_build_record(&length, op, key.length, key.data, data.length, data.data, logid, txn, &text);
  const int rc = LG_log_write(text, length, 1, age_txn, op);
  KQfree(text);
  return rc;
}

// Logging that is off or shut down counts as success with nothing written; a crashed daemon gives
// -3.
int LG_log_plain(STR key, STR data, int32_t logid, int op) {
  const int32_t state = current_state();
  if (state == LG_STATE_OFF || state == LG_STATE_SHUTDOWN) return 0;
  if (state == LG_STATE_CRASHED) {
    std::fputs(kDaemonGone, velmora::error_output());
    return -3;
  }
  return LG_put_record(op, logid, 0, key, data, 0);
}

// Unlike LG_log_plain, a shutdown is an error here, so the caller of a transaction's update learns
// that it was not logged.
KQ_EXPORT int LG_log_txn(STR key, STR data, int32_t logid, int op, int32_t txn, int32_t age_txn) {
  const int32_t state = current_state();
  if (state == LG_STATE_CRASHED || state == LG_STATE_SHUTDOWN) {
    std::fputs(kDaemonGone, velmora::error_output());
    return -3;
  }
  return LG_put_record(op, logid, txn, key, data, age_txn);
}

KQ_EXPORT int LG_log_data(STR key, STR data, int32_t logid, int op) {
  if (LG_rollf_process) return 0;
  if (struct_only_file(logid) && op != LG_OP_STRUCTURE) return 0;
  if (op == LG_OP_STRUCTURE) {
    // The active transaction's number serves both as the record's transaction and as its age_txn;
    // with no source set or an answer of 0 the record is logged as plain.
    if (const int32_t txn = g_logged_transaction ? g_logged_transaction() : 0; txn != 0)
      return LG_log_txn(key, data, logid, op, txn, txn);
  }
  return LG_log_plain(key, data, logid, op);
}

KQ_EXPORT int LG_active_log(void) {
  lg_control *cb = velmora::lg::control();
  if (cb == nullptr) return 0;
  const int32_t state = velmora::lg::ld(cb->state);
  return state == LG_STATE_OPENING || state == LG_STATE_ACTIVE ? velmora::lg::ld(cb->active_log) : 0;
}

int LG_txn_before_daemon(int32_t txn) {
  lg_control *cb = velmora::lg::control();
  return cb != nullptr && txn <= velmora::lg::ld(cb->first_txn) ? 1 : 0;
}
}

namespace velmora::lg {

// The test for a control block is needed beside the state, since current_state answers
// LG_STATE_NEW when there is none.
bool structure_records_due(int32_t logid) {
  if (logid == 0 || LG_rollf_process != 0) return false;
  const int32_t state = current_state();
  return state != LG_STATE_OFF && state != LG_STATE_SHUTDOWN && control() != nullptr;
}

} // namespace velmora::lg
