// The replication hook of committing transactions, until replication
// exists: the reports are kept in the process (replication_tx_reports) and
// nothing is sent. Listed in docs/placeholders.md.
#include "velmora/replication_tx.h"

namespace velmora::admin {
std::vector<ReplicationTxReport> &replication_tx_reports() {
  static std::vector<ReplicationTxReport> reports;
  return reports;
}
} // namespace velmora::admin

extern "C" KQ_EXPORT int QDRlog_tx(int, int32_t txno, int phase, STR list) {
  velmora::admin::replication_tx_reports().push_back(
      {txno, phase,
       list.length > 0
           ? std::string(reinterpret_cast<const char *>(list.data), static_cast<std::size_t>(list.length))
           : std::string()});
  return 0;
}
