// The SQL server calls' shared pieces inside sqlclient/: argument records of
// a request or reply, the fixed wire form of byte blocks (big-endian words,
// bit masks with each byte's bits reversed), the column block of nDescribe,
// the Fetch call's index and data blocks, and the local calls' list of
// cursors opened through the Open call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "velmora/kqrpc.h"
#include "velmora/kqstr.h"
#include "velmora/sq_calls.h"
#include "velmora/sql_cursor.h"

namespace velmora::sqlclient {

// Argument records: an int32 (length 1), a text (null: length 0), counted
// bytes.
kqrpc_arg int_arg(int32_t value);
kqrpc_arg text_arg(const char *text);
kqrpc_arg block_arg(int32_t length, unsigned char *data);

// A bit mask's 32 bits with the bits of each byte reversed (its own
// inverse): the wire form of a mask is this value, big-endian.
uint32_t flip_mask_bits(uint32_t mask);

// The Logon password's wire form: every byte complemented (its own inverse).
void complement_bytes(unsigned char *bytes, std::size_t length);

// The number of words (the five text lengths counted) of a column block at
// the server level; word 10 only at level 5 and above for a connection with
// the SQ_CONN_VELMORA flag.
int column_block_words(int level, uint32_t flags_b);
// The column block of a description in its wire form.
std::vector<unsigned char> encode_column(const SqColumnDesc &column, int words);
// Reads a column block into a description (owned copies of the texts): 0,
// or SQ_BAD_REPLY when the block's length does not match its header (the
// description then holds nothing to free).
int decode_column(const unsigned char *block, int32_t length, int words, SqColumnDesc *column);

// The Fetch call's blocks as the local call builds them, every word in host
// order: the index block's header {rows, data bytes used, more, position
// entries}, then for a client revision of 9 or below one entry {offset,
// length, value count} per column of every row, above it one row length per
// row; the data block holds the rows back to back, their columns separated
// by field marks.
class FetchBlocks {
public:
  static constexpr int kHeaderWords = 4;
  static constexpr int kRevisionRowLengths = 10;
  // index_bytes is the room for the header and the entries.
  FetchBlocks(int revision, int32_t data_bytes, int32_t index_bytes);
  // Appends a row: false (nothing appended) when it does not fit the data
  // block or the index.
  bool add_row(const unsigned char *row, int32_t length);
  void set_more(bool more) { words_[2] = more ? 1 : 0; }
  int32_t rows() const { return words_[0]; }
  int32_t data_used() const { return words_[1]; }
  // The blocks: the index's words and the data's bytes in use.
  const std::vector<int32_t> &index() const { return words_; }
  const std::vector<unsigned char> &data() const { return data_; }

private:
  int revision_;
  int32_t data_room_;
  std::size_t index_room_words_;
  std::vector<int32_t> words_;
  std::vector<unsigned char> data_;
};

// Converts count int32 words between host order and big-endian in place
// (the one operation serves both ways).
void words_to_wire(int32_t *words, int count);
// The Fetch index block of the wire (header and position entries) into host
// order, as the stub hands it out: the per-row lengths stay big-endian.
// false when the block is shorter than its header says.
bool index_from_wire(unsigned char *block, int32_t length);

// The DefBindExec header block into its wire form in place: the define
// pairs (2 words per parameter when define is set) and the value pairs (2
// words per value).
void defbind_header_to_wire(int32_t *words, int32_t values, int32_t rows, bool define);

// The local calls forget a cursor that the cursor table frees.
void forget_open_cursor(SqlCursor *cursor);
// Queues a message on a cursor (the session's record for null) for the
// ErrorMessage call.
void queue_server_message(SqlCursor *cursor, int32_t code, STR text);

// The Logon call's steps: the client proved by its password (the wire
// form) or, on the local transport only, by its socket's peer credentials;
// the account's registered path; the account entered (its directory, its
// VOC files, the attach). Each 0 or a message number.
int logon_client(int connection, const char *user, const char *wire_password, int *uid);
int resolve_account(const char *account, std::string *path, bool *schema);
int enter_account(const std::string &path);
// The account path the last Logon entered ("" before one).
const std::string &session_account_path();

// Answers one request of a client (its values, the request code last) with
// the local calls; the reply's texts point into storage kept until the
// next request.
std::vector<kqrpc_arg> serve_request(int connection, const kqrpc_arg *values, int count);

// Where a served connection stands with its Logon: before a successful one
// only Logon, ErrorMessage and Logoff are served; after a refused one only
// ErrorMessage and Logoff, and the connection then ends.
enum class LogonGate { NotLoggedOn, LoggedOn, Refused };
// serve_request behind the gate: a request the gate does not let through
// gets the status 930132 and runs nothing. *end is set when the connection
// ends after this reply.
std::vector<kqrpc_arg> serve_gated(int connection, const kqrpc_arg *values, int count, LogonGate *gate, bool *end);

} // namespace velmora::sqlclient
