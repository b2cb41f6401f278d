// The statement handles the engine owns on the session's local connection,
// the current statement handle (@HSTMT) and its diagnostics, and the
// session's queued messages (velmora/local_statements.h). The SQL client
// lies above this layer: every step goes through the hooks the session
// installs at start-up.
#include "velmora/local_statements.h"

#include <cstring>

#include "velmora/atvar.h"
#include "velmora/errors.h"
#include "velmora/kqmsg.h"
#include "velmora/kqstr.h"
#include "velmora/sql_client_hooks.h"

extern "C" {
// The hooks are declared without parameters and cast to the client's forms at each call, so those
// forms must match what the session installs; the compiler cannot check it.
extern void (*hook_alloc_stmt)(void);
extern void (*hook_free_stmt)(void);
extern void (*hook_report_diags)(void);
extern void (*hook_collect_diags)(void);
extern void (*hook_move_diags)(void);
}

namespace velmora::sqlcatalog {
namespace {

// The client's forms of the hooks.
using AllocStmt = int (*)(void *conn, void **out, void (*release)(vdesc *), vdesc *holder);
using FreeStmt = int (*)(void *stmt, int option, vdesc *holder);
using ReportDiags = int (*)(void *stmt, int which);
using CollectDiags = int (*)(void *stmt, int option);
using MoveDiags_ = int (*)(void *target, void *source);

// KQSQLFreeStmt's option that drops the handle; KQSQLReportDiags's kind of
// the call diagnostics.
constexpr int kDropHandle = 2, kCallDiags = 2;

std::vector<QueuedMessage> g_queue;
QueueObserver g_observer = nullptr;

int queue_message(int, int msgno, va_list *args) {
  if (g_observer != nullptr) g_observer(msgno);
  // The text is made here because args is valid only during this call.
  g_queue.emplace_back(msgno, message_line(msgno, args));
  return 0;
}

void *current_handle() {
  const vdesc &h = ATvar[AT_HSTMT];
  return h.type == VD_SQLHANDLE ? h.w0.obj : nullptr;
}

} // namespace

vdesc *AllocLocalStmtWord() {
  const vdesc &conn = ATvar[AT_HDBC];
  if (hook_alloc_stmt == nullptr || conn.type != VD_SQLHANDLE || conn.w0.obj == nullptr) return nullptr;
  // The word is allocated before the handle because the hook takes its address as the holder. It
  // has to stay at that address until FreeLocalStmtWord.
  auto *word = static_cast<vdesc *>(KQmalloc(sizeof(vdesc)));
  *word = vdesc{};
  void *handle = nullptr;
  if (reinterpret_cast<AllocStmt>(hook_alloc_stmt)(conn.w0.obj, &handle, nullptr, word) != 0 || handle == nullptr) {
    KQfree(word);
    return nullptr;
  }
  word->type = VD_SQLHANDLE;
  word->w0.obj = handle;
  word->imark = 1;
  if (const auto &client = hooks::sql_client(); client.call_mark != nullptr) client.call_mark(handle, 1);
  return word;
}

void FreeLocalStmtWord(vdesc *word) {
  if (word == nullptr) return;
  void *h = LocalStmtHandle(word);
  if (const auto &client = hooks::sql_client(); h != nullptr && client.call_mark != nullptr) client.call_mark(h, 0);
  // The hook is given the word as the holder, so the handle goes before the word's memory.
  if (h != nullptr && hook_free_stmt != nullptr) reinterpret_cast<FreeStmt>(hook_free_stmt)(h, kDropHandle, word);
  KQfree(word);
}

void *LocalStmtHandle(const vdesc *word) {
  return word != nullptr && word->type == VD_SQLHANDLE ? word->w0.obj : nullptr;
}

// A word without a handle changes nothing, and kept is not written either; RestoreCurrentStmt
// would then install whatever kept held before.
void UseLocalStmtWord(const vdesc *word, vdesc *kept) {
  if (LocalStmtHandle(word) == nullptr) return;
  vdesc &h = ATvar[AT_HSTMT];
  if (kept != nullptr) {
    *kept = h;
    // The old value now belongs to kept, so the current word is blanked and not released.
    h = vdesc{};
  } else {
    rel_var(&h);
  }
  // The bytes are copied raw, which leaves two words naming one handle; add_handle_ref then tells
  // the client of the second holder.
  std::memcpy(&h, word, sizeof(vdesc));
  if (const auto &client = hooks::sql_client(); client.add_handle_ref != nullptr) client.add_handle_ref(h.w0.obj, &h);
}

void RestoreCurrentStmt(vdesc *kept) {
  vdesc &h = ATvar[AT_HSTMT];
  // The current word gives up its handle before the kept value moves back; blanking kept
  // afterwards leaves one owner of that value.
  rel_var(&h);
  h = *kept;
  *kept = vdesc{};
}

void CollectCurrentDiags() {
  if (void *h = current_handle(); h != nullptr && hook_collect_diags != nullptr) {
    reinterpret_cast<CollectDiags>(hook_collect_diags)(h, 0);
    return;
  }
  // A session without a current handle prints what it queued.
  PrintQueuedSince(0);
}

void ReportCurrentDiags() {
  if (void *h = current_handle(); h != nullptr && hook_report_diags != nullptr)
    reinterpret_cast<ReportDiags>(hook_report_diags)(h, kCallDiags);
}

bool MoveDiags(const vdesc *target, const vdesc *source) {
  void *t = LocalStmtHandle(target), *s = LocalStmtHandle(source);
  if (t == nullptr || s == nullptr || hook_move_diags == nullptr) return false;
  // Here a nonzero result from the hook means success, unlike the allocation hook, where 0 does.
  return reinterpret_cast<MoveDiags_>(hook_move_diags)(t, s) != 0;
}

std::vector<QueuedMessage> TakeQueuedMessages() {
  std::vector<QueuedMessage> out;
  out.swap(g_queue);
  return out;
}

std::size_t QueuedMessageCount() {
  return g_queue.size();
}

void PrintQueuedSince(std::size_t mark) {
  if (mark >= g_queue.size()) return;
  // The tail is copied and cut from the queue before printing, because warning may run under a
  // QueueingLayer and append to the queue while the loop runs. With five messages and a mark of 3,
  // the last two are printed and three stay.
  std::vector<QueuedMessage> mine(g_queue.begin() + static_cast<std::ptrdiff_t>(mark), g_queue.end());
  g_queue.resize(mark);
  for (QueuedMessage &m : mine) {
    // The message's "%s" takes a counted string.
    STR shown{static_cast<int32_t>(m.second.size()), reinterpret_cast<unsigned char *>(m.second.data())};
    warning(KQMSG_SQL_CLIENT_DIAGNOSTIC, &shown);
  }
}

void SetQueueObserver(QueueObserver observer) {
  g_observer = observer;
}

QueueingLayer::QueueingLayer() : layer_(LAYER_VERB, nullptr, queue_message, queue_message) {}

} // namespace velmora::sqlcatalog
