// The fetch block of a server connection (result_fetch.cpp): the check
// that every position of a reply lies inside the block it came with.
#ifndef VELMORA_SQLCLIENT_RESULT_FETCH_H
#define VELMORA_SQLCLIENT_RESULT_FETCH_H

#include "client_records.h"

namespace velmora::sqlclient {

// Takes the block held in the statement's fetch buffers (the reply's index
// block, host order, and its row data) for rows rows: builds the positions
// when the reply gave row lengths instead, and checks every header word,
// position and value against the buffers. False leaves nothing usable.
bool check_fetch_block(SqlStmtHandle *s, int32_t rows);

} // namespace velmora::sqlclient

#endif
