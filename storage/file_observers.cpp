// The tables of the file layer's observers, which the layers above it
// install (include/velmora/file_observers.h).
#include "velmora/file_observers.h"

namespace velmora::observers {
namespace {

// Function-local, so that an installer that runs before this file's own
// static objects finds its table.
template <typename Table> Table &table() {
  static Table observer;
  return observer;
}

} // namespace

void install(const Encryption &observer) {
  table<Encryption>() = observer;
}
const Encryption &encryption() {
  return table<Encryption>();
}
void install(const RowIntegrity &observer) {
  table<RowIntegrity>() = observer;
}
const RowIntegrity &row_integrity() {
  return table<RowIntegrity>();
}
void install(const TransactionCache &observer) {
  table<TransactionCache>() = observer;
}
const TransactionCache &transaction_cache() {
  return table<TransactionCache>();
}
void install(const Replication &observer) {
  table<Replication>() = observer;
}
const Replication &replication() {
  return table<Replication>();
}
void install(const UpdateLog &observer) {
  table<UpdateLog>() = observer;
}
const UpdateLog &update_log() {
  return table<UpdateLog>();
}
uint32_t *last_lsn() {
  static uint32_t none[2] = {0, 0};
  uint32_t *lsn = table<UpdateLog>().last_lsn;
  return lsn != nullptr ? lsn : none;
}
void install(const WarmStart &observer) {
  table<WarmStart>() = observer;
}
const WarmStart &warm_start() {
  return table<WarmStart>();
}
void install(const XmlDocuments &observer) {
  table<XmlDocuments>() = observer;
}
const XmlDocuments &xml_documents() {
  return table<XmlDocuments>();
}

} // namespace velmora::observers
