// Placeholders of the SQL client's diagnostics queue of a statement handle,
// until the client's handle records exist: the queue of each handle is
// kept in a process table keyed by the handle value's object word.
// Listed in docs/placeholders.md.
#include <cstring>
#include <deque>
#include <map>
#include <string>

#include "velmora/export.h"
#include "velmora/kqstr.h"
#include "velmora/vdesc.h"

namespace {

constexpr std::size_t kQueueLimit = 2048;
constexpr std::size_t kEntryOverhead = 10;

struct Queue {
  std::deque<std::string> texts;
  std::size_t bytes = 0;
};

std::map<const void *, Queue> &queues() {
  static std::map<const void *, Queue> q;
  return q;
}

bool statement_handle(const vdesc *h) {
  return h != nullptr && h->type == VD_SQLHANDLE;
}

} // namespace

extern "C" {

// 0 queued; 1 empty text or one holding a field or value mark; 2 the queue
// would pass its limit; 3 not a statement handle.
KQ_EXPORT __attribute__((weak)) int KQSQLSetDiag(vdesc *handle, int32_t msgno, STR text) {
  (void)msgno;
  if (!statement_handle(handle)) return 3;
  const std::string t(reinterpret_cast<const char *>(text.data), text.data != nullptr && text.length > 0 ? text.length : 0);
  if (t.empty() || t.find(static_cast<char>(AM)) != std::string::npos || t.find(static_cast<char>(VM)) != std::string::npos)
    return 1;
  Queue &q = queues()[handle->w0.obj];
  if (q.bytes + t.size() + kEntryOverhead > kQueueLimit) return 2;
  q.bytes += t.size() + kEntryOverhead;
  q.texts.push_back(t);
  return 0;
}

// The next queued text (a new block), empty when none.
KQ_EXPORT __attribute__((weak)) STR KQSQLGetDiag(vdesc *handle, int32_t kind) {
  (void)kind;
  STR out{0, nullptr};
  if (!statement_handle(handle)) return out;
  auto it = queues().find(handle->w0.obj);
  if (it == queues().end() || it->second.texts.empty()) return out;
  const std::string t = it->second.texts.front();
  it->second.texts.pop_front();
  it->second.bytes -= t.size() + kEntryOverhead;
  out.length = static_cast<int32_t>(t.size());
  out.data = static_cast<unsigned char *>(KQmalloc(t.size() + 1));
  std::memcpy(out.data, t.data(), t.size());
  return out;
}

// 0 pending diagnostics discarded; 1 none pending; -1 not an SQL handle.
KQ_EXPORT __attribute__((weak)) int KQSQLClrDiag(vdesc *handle) {
  if (!statement_handle(handle)) return -1;
  auto it = queues().find(handle->w0.obj);
  if (it == queues().end() || it->second.texts.empty()) return 1;
  queues().erase(it);
  return 0;
}

// 1 diagnostics pending; 0 none; -1 not an SQL handle.
KQ_EXPORT __attribute__((weak)) int KQSQLTstDiag(vdesc *handle) {
  if (!statement_handle(handle)) return -1;
  auto it = queues().find(handle->w0.obj);
  return it != queues().end() && !it->second.texts.empty() ? 1 : 0;
}
}
