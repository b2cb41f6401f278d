// Remote database files: what the open, re-open and close of a file on
// another host share with the record, information and encryption
// operations on it.
//
// Shared contract of the family:
//   - A remote database file is an ordinary descriptor whose managed-file
//     handle is 10000 plus the id of its remote-descriptor entry (kind 3);
//     the descriptor's connection index is current when an operation
//     starts (the file layer looked it up with netfile).
//   - Every operation on an open descriptor runs in the descriptor frame:
//     the entry is found and checked, the file is opened again when its
//     connection was made again since the open, and a lost or timed-out
//     call is retried through that re-open.
//   - A reply of the wrong shape is warning 80001 with errno 0; a failing
//     operation leaves both call arrays cleared whole and the descriptor as
//     it was.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "netremote.h"
#include "velmora/fdesc.h"

namespace velmora::net {

// Function codes of remote database files (the marker is the code + 1).
enum DbCode : int32_t {
  kDbOpen = 20,
  kDbClose = 22,
  kDbClear = 24,
  kDbDelete = 26,
  kDbProbe = 28,
  kDbRead = 30,
  kDbWrite = 33,
  kDbStatus = 49,
  kDbInfo30 = 53,
  kDbStats = 59,
  kDbFileInfo = 64,
  kDbActivateKey = 84,
  kDbWritevNotice = 86,
  kDbDecryptField = 88,
  kDbEncryptionInfo = 90,
};

// Server revisions the database-file operations test.
inline constexpr int32_t kRevOpenFlags = 0x7311;   // the open sends the caller's flags
inline constexpr int32_t kRevFileInfo = 0x8121;    // FILEINFO (code 64)
inline constexpr int32_t kRevRecordType = 0x8331;  // reads and writes send CPtype1
inline constexpr int32_t kRevIndexLocale = 0x9411; // index entries carry a locale
inline constexpr int32_t kRevThirdValue = 0x9531;  // the third header value as decimal text
inline constexpr int32_t kRevSizeLimit = 0x9532;   // the open reply's 23rd field
inline constexpr int32_t kRevEncryption = 0xA201;  // codes 84, 86, 88 and 90

// Fields of the open reply.
inline constexpr int kOpenFields = 22;
inline constexpr int kOpenFieldsWide = 23;

// The entry of an open remote database descriptor, or null.
netdesc *db_entry(const fdesc *fd);
// The revision of the descriptor's connection.
int32_t db_revision(const fdesc *fd);

// Frame steps 1-3: the entry of the descriptor, checked to be a database
// file (warning 80058 naming the operation), the file opened again first
// when its connection is new. Null on failure (after its warning).
netdesc *frame_begin(fdesc *fd, const char *name);
// Frame steps 4-5: build() fills the arguments and returns their number;
// the call is sent and retried through a re-open after a lost connection
// or a time-out. The number of arguments sent when a reply is in
// netreply; 0 after the failure's warning with both arrays cleared.
int frame_call(fdesc *fd, const std::function<int()> &build);
// Applies an operation's message word: 0 leaves errno alone, 1..80000
// sets it, above 80000 warns with errno 0.
void db_message_word(int32_t word);
// A reply of the wrong shape: warning 80001, errno 0, both arrays cleared.
void bad_reply();
// Reply value index (from 0) as a 64-bit number: an int sign-extended,
// or counted bytes of decimal text when text is allowed. False for any
// other kind.
bool reply_wide(int index, bool text_allowed, int64_t *out);
// Gives back what an open remote database descriptor holds on this side
// (the close does it after the server's answer; a caller abandoning a
// descriptor whose close failed does it too).
void release_db_descriptor(fdesc *fd);

} // namespace velmora::net

extern "C" {
// Opens the descriptor's file again on its connection's current server: 0,
// or -1 after its warning.
int netDBreopen(fdesc *fd);
void netDBclose(fdesc *fd);
}
