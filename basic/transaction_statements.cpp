// BEGIN TRANSACTION, END TRANSACTION, COMMIT, ROLLBACK and SET TRANSACTION
// ISOLATION LEVEL: thin handlers over the transaction manager, which keeps
// the chain of transactions, chooses the level a new one runs at and
// raises the fatal errors of a begin, commit or rollback that cannot be
// done. COMMIT and ROLLBACK take THEN when the manager answers 0 and ELSE
// otherwise (also, after its warning, when no transaction is active).
#include <cstring>

#include "file_statements.h"
#include "velmora/atvar.h"
#include "velmora/tx.h"

namespace velmora::basic {

namespace {

// The isolation levels by the names SET TRANSACTION ISOLATION LEVEL takes,
// compared exactly.
constexpr const char *kIsolationNames[] = {"NO.ISOLATION", "READ.UNCOMMITTED", "READ.COMMITTED", "REPEATABLE.READ",
                                           "SERIALIZABLE"};

// The level a text names: one of the names, a single digit 0 to 4, or -1.
int32_t level_of_text(STR s) {
  for (int32_t level = 0; level < 5; ++level) {
    const std::size_t n = std::strlen(kIsolationNames[level]);
    if (static_cast<std::size_t>(s.length) == n && std::memcmp(s.data, kIsolationNames[level], n) == 0) return level;
  }
  if (s.length == 1 && s.data[0] >= '0' && s.data[0] <= '4') return s.data[0] - '0';
  return -1;
}

} // namespace

// starttran (356): no operands; the alternate word is followed by a signed
// u16 word, the isolation level asked for.
void op_starttran() {
  int16_t level = TX_ISOLATION_DEFAULT;
  if (R.opword == kStarttranVariantWord) level = static_cast<int16_t>(fetch16());
  R.cond = 1;
  TXbegin(TXM_USER, level);
}

// endtran (357): no operands; it only marks the end of the block.
void op_endtran() {}

// commit (358), rollback (359): no operands.
void op_commit_rollback() {
  const int32_t rc = opcode() == OP_COMMIT ? TXcommit(TX_active) : TXrollback(TX_active);
  R.cond = rc == 0 ? 1 : 0;
}

// set (422): the isolation level, a number or a name.
void op_set_isolation() {
  vdesc *v = fetch_slot();
  int32_t level = -1;
  switch (v->type) {
  case VD_INTEGER:
    level = v->w0.ival;
    break;
  case VD_DOUBLE:
    // Truncated toward zero; far outside the levels it is refused as -1.
    level = v->w0.dval > -2 && v->w0.dval < 5 ? static_cast<int32_t>(v->w0.dval) : -1;
    break;
  case VD_STRING:
    level = level_of_text(STR{v->w0.len, v->w1.data});
    break;
  default:
    return fatal(KQMSG_BAD_TYPE);
  }
  if (const uint32_t rc = TXset_isolation_default(static_cast<uint32_t>(level)); rc != 0)
    return fatal(static_cast<int>(rc));
  store_int(&ATvar[AT_ISOLATION], level);
}

} // namespace velmora::basic
