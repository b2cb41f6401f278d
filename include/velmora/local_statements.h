/*
 * Statement handles the engine owns on the session's local connection (a
 * CALL's own handle, each trigger's), the session's current statement
 * handle (@HSTMT) and the session's queued messages.
 *
 * Shared contract:
 *   - The SQL client lies above the layers that use these routines: every
 *     step goes through the hooks the session installs at start-up, and a
 *     session without them (or without its local connection) has no handle
 *     to give.
 *   - An owned handle is held by a word of its own (a variable word of type
 *     SQL handle, KQmalloc'd), which keeps the handle alive while @HSTMT or
 *     a program's variable holds it too; the handle carries the client's
 *     mark of an engine-owned local handle while the word lives.
 *   - A queued message is one that a layer set up here kept instead of
 *     printing: its number and its text on one line. KQSQLCollectDiags
 *     moves them into a handle's diagnostics; a message nobody collects
 *     is handed on by the layer that queued it.
 */
#ifndef VELMORA_LOCAL_STATEMENTS_H
#define VELMORA_LOCAL_STATEMENTS_H

#ifdef __cplusplus
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "velmora/errlayer.h"
#include "velmora/vdesc.h"

namespace velmora::sqlcatalog {

// A new handle on the session's local connection, marked as the engine's,
// in a word of its own; null when none can be had.
vdesc *AllocLocalStmtWord();
// Gives the handle of a word back and frees the word (null: nothing).
void FreeLocalStmtWord(vdesc *word);
// The client handle a word holds, or null.
void *LocalStmtHandle(const vdesc *word);

// Makes the word's handle the current statement handle: @HSTMT holds it
// too. The handle @HSTMT held is moved into *kept when kept is given (for
// RestoreCurrentStmt), else let go.
void UseLocalStmtWord(const vdesc *word, vdesc *kept);
// @HSTMT lets go of what it holds and takes the kept handle back.
void RestoreCurrentStmt(vdesc *kept);

// The diagnostics of the current statement handle: the session's queued
// messages collected into them (printed when there is no current handle);
// every one delivered (as warnings, or to the client of a served session).
void CollectCurrentDiags();
void ReportCurrentDiags();
// Moves the diagnostics of the handle held by source to the end of those
// of the handle held by target: whether there were any.
bool MoveDiags(const vdesc *target, const vdesc *source);

// A message kept instead of printed.
using QueuedMessage = std::pair<int32_t, std::string>;
// Takes the session's queued messages, in the order they were issued.
std::vector<QueuedMessage> TakeQueuedMessages();
// How many messages are queued.
std::size_t QueuedMessageCount();
// Prints the messages queued since `mark` (a count QueuedMessageCount gave)
// as warnings of their text, and takes them off the queue.
void PrintQueuedSince(std::size_t mark);

// Called with each message's number as it is queued, while the queueing
// layer is current (null: nobody), for a caller that must act at the
// moment a message is issued rather than when it is delivered.
using QueueObserver = void (*)(int msgno);
void SetQueueObserver(QueueObserver observer);

// An error layer whose printers queue every message instead of printing it.
class QueueingLayer {
public:
  QueueingLayer();
  QueueingLayer(const QueueingLayer &) = delete;
  QueueingLayer &operator=(const QueueingLayer &) = delete;

private:
  ErrorLayer layer_;
};

} // namespace velmora::sqlcatalog
#endif

#endif
