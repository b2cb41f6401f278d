// The remote server-call stubs: each lays its request values into the
// process's request area, sends them through SQcall over the RPC library,
// checks the reply's shape and writes its outputs. The request and result
// areas and the waits are the process's; the server's call-protocol level
// is kept per RPC connection, so that two servers of different levels can
// be used side by side.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "sq_internal.h"
#include "velmora/kqstr.h"

namespace velmora::sqlclient {
namespace {

// Every stub works on this one set of records, so results hold only until the next call, and a
// stub must take its outputs before another one runs.
struct StubState {
  std::vector<kqrpc_arg> request = std::vector<kqrpc_arg>(KQRPC_MAXARGS);
  std::vector<kqrpc_arg> result = std::vector<kqrpc_arg>(KQRPC_MAXARGS);
  int results = 0; // of the last reply, the echoed request code not counted
  int last_status = 0;
  // Zero until a Logon on the connection succeeds in reading the server's level; the stubs then
  // use the shortest request and reply forms.
  std::array<int, KQRPC_CONNECTIONS> level{};
  kqrpc_wait logon_wait{0, 0};
  kqrpc_wait statement_wait{0, 0};
};

StubState &S() {
  static StubState state;
  return state;
}

bool set(const kqrpc_wait &w) { return w.seconds != 0 || w.microseconds != 0; }

int &level_of(int connection) {
  static int none = 0;
  // A connection number out of range gets a spare entry that is reset on each request, so a write
  // through the reference is lost and a read gives level 0.
  if (connection < 0 || connection >= KQRPC_CONNECTIONS) return none = 0;
  return S().level[static_cast<std::size_t>(connection)];
}

// Clears the first n request and result records.
void clear(int n) {
  // Callers pass the larger of the values they send and the results they expect, so that no record
  // of an earlier call shows through.
  StubState &s = S();
  std::fill_n(s.request.begin(), std::min(n, KQRPC_MAXARGS), kqrpc_arg{});
  std::fill_n(s.result.begin(), std::min(n, KQRPC_MAXARGS), kqrpc_arg{});
}

kqrpc_arg &req(int n) { return S().request[static_cast<std::size_t>(n)]; }
const kqrpc_arg &res(int n) { return S().result[static_cast<std::size_t>(n)]; }
// Reads the integer member without looking at the type, so the record must have passed shaped or
// is_int first.
int32_t R(int n) { return res(n).value.i; }

bool is_int(int n) { return res(n).type == KQRPC_INTEGER; }
bool is_text(int n) { return res(n).type == KQRPC_STRING; }
bool is_block(int n) { return res(n).type == KQRPC_BLOCK; }

// The reply has exactly n results, all int32 but those listed.
bool shaped(int n, std::initializer_list<int> not_int = {}) {
  // The count must match exactly, which is why callers work out the expected number from the
  // server's level before they send.
  if (S().results != n) return false;
  for (int i = 0; i < n; ++i)
    if (std::find(not_int.begin(), not_int.end(), i) == not_int.end() && !is_int(i)) return false;
  return true;
}

// Sends the request and judges the reply's shape: 0, or the status (the
// server's nonzero first result included when check_status is set).
int send(int nargs, int connection, int request, int n, std::initializer_list<int> not_int = {}) {
  // A transport failure is returned before any result is looked at, and R(0) is read only once the
  // shape is known to be right. A caller that lists positions as not int32 has to check their
  // types itself.
  if (const int st = SQcall(nargs, connection, request); st != 0) return st;
  if (!shaped(n, not_int)) return SQ_BAD_REPLY;
  return R(0);
}

// Copies a received text into the caller's buffer of size bytes, cut and
// terminated.
void copy_text(char *out, int32_t size, const kqrpc_arg &text) {
  if (out == nullptr || size <= 0) return;
  // One byte is kept for the terminator: a text of 8 bytes in a buffer of 5 is cut to 4. A
  // negative length counts as empty.
  const int32_t n = std::min(std::max(text.length, 0), size - 1);
  if (n > 0) std::memcpy(out, text.value.text, static_cast<std::size_t>(n));
  out[n] = '\0';
}

char *new_copy(const char *text, int32_t length) {
  auto *p = static_cast<char *>(KQmalloc(static_cast<std::size_t>(length) + 1));
  if (p == nullptr) return nullptr;
  if (length > 0) std::memcpy(p, text, static_cast<std::size_t>(length));
  p[length] = '\0';
  return p;
}

// Wipes the password's wire copy on every way out of the Logon stub.
struct WipedPassword {
  char bytes[SQ_PASSWORD_MAX + 1] = {};
  // explicit_bzero is used because a plain memset on an object about to be destroyed may be
  // optimised away.
  ~WipedPassword() { explicit_bzero(bytes, sizeof bytes); }
};

} // namespace
} // namespace velmora::sqlclient

using namespace velmora::sqlclient;

extern "C" {

KQ_EXPORT void SQsetStatementWait(int32_t seconds, int32_t microseconds) {
  // Two zeros switch this wait off, and SQcall then falls back to the wait of the last Logon.
  S().statement_wait = kqrpc_wait{seconds, microseconds};
}

KQ_EXPORT int SQserverLevel(int connection) { return level_of(connection); }

// Sends the first nargs request records and leaves the reply in the result records. The caller
// must have filled them beforehand, and finds the number of results, without the echoed code, in
// the shared state.
KQ_EXPORT int SQcall(int nargs, int connection, int request) {
  StubState &s = S();
  s.last_status = 0;
  s.results = 0;
  // The request code takes a record of its own, so a call can carry at most KQRPC_MAXARGS - 1
  // values.
  if (nargs < 0 || nargs + 1 > KQRPC_MAXARGS) return s.last_status = KQRPC_BAD_ARGUMENT_LIST;
  kqrpc_wait wait{};
  kqrpc_wait *w = nullptr;
  // The statement wait goes before the Logon wait; with neither set, w stays null and no wait is
  // handed to the RPC library.
  if (set(s.statement_wait))
    wait = s.statement_wait, w = &wait;
  else if (set(s.logon_wait))
    wait = s.logon_wait, w = &wait;
  // The code goes right behind the values: with two values it is record 2 of three, and the server
  // looks for it in the last place.
  s.request[static_cast<std::size_t>(nargs)] = int_arg(request);
  int n = 0;
  int st = kqrpc_call(connection, SQ_PROCEDURE, nargs + 1, s.request.data(), &n, s.result.data(), w);
  // A reply whose last result is not this request's code answers an earlier
  // request that timed out: it is dropped and the next packet read.
  while (st == 0) {
    if (n < 1 || s.result[static_cast<std::size_t>(n - 1)].type != KQRPC_INTEGER) {
      st = SQ_BAD_REPLY;
      break;
    }
    if (s.result[static_cast<std::size_t>(n - 1)].value.i == request) break;
    st = kqrpc_read_packet(connection, &n, s.result.data(), w);
  }
  if (st == 0) s.results = n - 1;
  // The level is forgotten together with the connection, so that a later connection under the same
  // number does not inherit the reply shapes of the old server.
  if (st == KQRPC_NOT_OPEN) {
    kqrpc_close(connection);
    level_of(connection) = 0;
  }
  return s.last_status = st;
}

KQ_EXPORT int SQAssociate(int connection, int16_t cursor, const char *text, int16_t *nparams, int32_t *error,
                          int32_t *callflag) {
  clear(4);
  req(0) = int_arg(cursor);
  req(1) = text_arg(text);
  // Servers above level 1 add the call flag as a fourth result; for the others the flag is
  // reported as 0.
  const bool flag = level_of(connection) > 1;
  if (const int st = send(2, connection, SQ_ASSOCIATE, flag ? 4 : 3); st != 0) return st;
  *error = R(1);
  *nparams = static_cast<int16_t>(R(2));
  *callflag = flag ? R(3) : 0;
  return 0;
}

// Works in two phases. Numbers 1, 2 and 3 only store their blocks in records 2, 3 and 4; a call
// with -3 then writes the cursor and the count and sends five values. The blocks are borrowed
// until that closing call, and no other stub may run in between, because they share and clear the
// same request area.
KQ_EXPORT int SQBind(int connection, int16_t cursor, int32_t number, const STR *value, int32_t *error) {
  if (number >= 1) {
    // Values are gathered; the closing call (minus the count) sends them.
    if (number + 2 > KQRPC_MAXARGS - 1) return KQRPC_BAD_ARGUMENT_LIST;
    // The first value starts a new gathering and wipes whatever an earlier one left behind.
    if (number == 1) {
      clear(KQRPC_MAXARGS);
      req(0) = int_arg(cursor);
    }
    req(number + 1) = block_arg(value != nullptr ? value->length : 0, value != nullptr ? value->data : nullptr);
    *error = 0;
    return 0;
  }
  // Number 0 also lands here and sends a bind of no values.
  const int32_t count = -number;
  if (count + 2 > KQRPC_MAXARGS - 1) return KQRPC_BAD_ARGUMENT_LIST;
  // Only the results are cleared here; clear would also wipe the gathered values from the request.
  std::fill_n(S().result.begin(), 2, kqrpc_arg{});
  req(0) = int_arg(cursor);
  req(1) = int_arg(count);
  if (const int st = send(count + 2, connection, SQ_BIND, 2); st != 0) return st;
  *error = R(1);
  return 0;
}

namespace {
// The calls of one cursor or session value answered by status and error.
int cursor_call(int connection, int request, int16_t value, int32_t *error) {
  clear(2);
  req(0) = int_arg(value);
  if (const int st = send(1, connection, request, 2); st != 0) return st;
  *error = R(1);
  return 0;
}
// The calls answered by status, error and level.
int level_call(int connection, int request, int nargs, int16_t *level, int32_t *error) {
  // The caller has already cleared the area and filled in nargs values, since SQTXBegin sends one
  // more than SQCommit and SQRollback.
  if (const int st = send(nargs, connection, request, 3); st != 0) return st;
  *error = R(1);
  *level = static_cast<int16_t>(R(2));
  return 0;
}
} // namespace

KQ_EXPORT int SQCancel(int connection, int16_t cursor, int32_t *error) {
  return cursor_call(connection, SQ_CANCEL, cursor, error);
}

KQ_EXPORT int SQClose(int connection, int16_t cursor, int32_t *error) {
  return cursor_call(connection, SQ_CLOSE, cursor, error);
}

KQ_EXPORT int SQLogoff(int connection, int16_t session, int32_t *error) {
  return cursor_call(connection, SQ_LOGOFF, session, error);
}

KQ_EXPORT int SQCommit(int connection, int16_t session, int16_t *level, int32_t *error) {
  clear(3);
  req(0) = int_arg(session);
  return level_call(connection, SQ_COMMIT, 1, level, error);
}

KQ_EXPORT int SQRollback(int connection, int16_t session, int16_t *level, int32_t *error) {
  clear(3);
  req(0) = int_arg(session);
  return level_call(connection, SQ_ROLLBACK, 1, level, error);
}

KQ_EXPORT int SQTXBegin(int connection, int16_t session, uint16_t isolation, int16_t *level, int32_t *error) {
  clear(3);
  req(0) = int_arg(session);
  req(1) = int_arg(isolation);
  return level_call(connection, SQ_TXBEGIN, 2, level, error);
}

KQ_EXPORT int SQDefine(int connection, int16_t cursor, int32_t number, int16_t direction, int16_t ctype,
                       int16_t sqltype, int32_t precision, int16_t scale, int32_t *error) {
  clear(7);
  req(0) = int_arg(cursor);
  req(1) = int_arg(number);
  req(2) = int_arg(ctype);
  req(3) = int_arg(sqltype);
  req(4) = int_arg(precision);
  req(5) = int_arg(scale);
  int nargs = 6;
  // The direction comes last on the wire, unlike in the parameter list, so that it can simply be
  // left off for a server of level 1 or below.
  if (level_of(connection) > 1) req(nargs++) = int_arg(direction);
  if (const int st = send(nargs, connection, SQ_DEFINE, 2); st != 0) return st;
  *error = R(1);
  return 0;
}

KQ_EXPORT int SQErrorMessage(int connection, int16_t cursor, int32_t msgno, char *text, int32_t size,
                             int32_t *number, int32_t *next) {
  clear(4);
  req(0) = int_arg(cursor);
  req(1) = int_arg(msgno);
  const bool with_next = level_of(connection) > 1;
  if (const int st = send(2, connection, SQ_ERRORMESSAGE, with_next ? 4 : 3, {2}); st != 0) return st;
  if (!is_text(2)) return SQ_BAD_REPLY;
  *number = R(1);
  // When the server has no message the caller's text buffer is left untouched, so the number has
  // to be checked before the text is used.
  if (R(1) != SQ_NO_MESSAGE) copy_text(text, size, res(2));
  *next = with_next ? R(3) : 0;
  return 0;
}

KQ_EXPORT int SQExec(int connection, int16_t cursor, int32_t isolation, int32_t *rows, int32_t *level,
                     int32_t *error) {
  clear(4);
  req(0) = int_arg(cursor);
  req(1) = int_arg(isolation);
  if (const int st = send(2, connection, SQ_EXEC, 4); st != 0) return st;
  *error = R(1);
  *rows = R(2);
  *level = R(3);
  return 0;
}

KQ_EXPORT int SQFetch(int connection, int16_t cursor, int32_t bufsize, uint16_t slots, SqBlock *index,
                      SqBlock *data, int16_t *rows, int32_t *level, int32_t *error) {
  clear(6);
  req(0) = int_arg(cursor);
  req(1) = int_arg(bufsize);
  req(2) = int_arg(slots);
  if (const int st = send(3, connection, SQ_FETCH, 6, {3, 4}); st != 0) return st;
  // These two positions were exempt from the int32 check in send, so their type is settled here
  // before the block members are read. The blocks are then handed out as received, without a copy.
  if (!is_block(3) || !is_block(4)) return SQ_BAD_REPLY;
  const auto &ix = res(3).value.block;
  // The header and position entries come back in host order; the per-row
  // lengths are left to the client core (SQflipInts).
  if (ix.count > 0 && R(2) > 0 && !index_from_wire(ix.data, ix.count)) return SQ_BAD_REPLY;
  *error = R(1);
  *rows = static_cast<int16_t>(R(2));
  *index = SqBlock{ix.count, ix.data};
  *data = SqBlock{res(4).value.block.count, res(4).value.block.data};
  *level = R(5);
  return 0;
}

KQ_EXPORT int SQLogon(int connection, const char *user, const char *password, const char *account,
                      int16_t *session, int32_t *flags, int32_t *error, int32_t *pid, int32_t *version,
                      int32_t *fixed, int32_t *level, int16_t, SqLogonLink *link) {
  StubState &s = S();
  // The timeout outlasts this call: SQcall keeps using it for later requests while no statement
  // wait is set, until the next Logon replaces it.
  s.logon_wait = kqrpc_wait{link != nullptr && link->connect_timeout > 0 ? link->connect_timeout : 0, 0};
  // A secure data source sends its password only over SSL.
  if (link != nullptr && link->secure_mode == 1 && kqrpc_get_ssl_flag(connection) == 0) return KQRPC_BAD_SSL_FLAG;
  WipedPassword wire;
  const std::size_t plen = password != nullptr ? std::strlen(password) : 0;
  // Must come before the copy, since the wire buffer holds just SQ_PASSWORD_MAX bytes and a
  // terminator.
  if (plen > SQ_PASSWORD_MAX) return KQRPC_BAD_ARGUMENT;
  if (plen > 0) std::memcpy(wire.bytes, password, plen);
  complement_bytes(reinterpret_cast<unsigned char *>(wire.bytes), plen);

  char hardware[16] = {}, name[32] = {};
  int32_t address = 0;
  const char *hw = "", *nm = "";
  // Identity is sent only on request: the values given in the link win, and without a hardware
  // text there the machine's own are looked up. Otherwise the texts stay empty and the address 0.
  if (link != nullptr && (link->flags_b & SQ_CONN_SEND_IDENTITY) != 0) {
    if (link->identity_hw != nullptr && link->identity_hw[0] != '\0') {
      hw = link->identity_hw;
      nm = link->identity_name != nullptr ? link->identity_name : "";
      address = link->identity_address;
    } else {
      if (kqrpc_get_machid(hardware, name, &address) != 0) address = 0;
      hw = hardware;
      nm = name;
    }
  }
  clear(11);
  req(0) = text_arg(user);
  req(1) = text_arg(nullptr);
  // The length is set by hand, because a complemented password may contain a zero byte (0xFF turns
  // into 0) at which strlen would stop.
  req(1).length = static_cast<int32_t>(plen);
  req(1).value.text = wire.bytes;
  req(2) = text_arg(account);
  req(3) = int_arg(*flags);
  req(4) = int_arg(SQ_LOGON_FIXED);
  req(5) = int_arg(SQ_LOGON_FIXED2);
  req(6) = int_arg(address);
  req(7) = text_arg(hw);
  req(8) = text_arg(nm);
  req(9) = text_arg(link != nullptr ? link->client_text : nullptr);
  req(10) = int_arg(link != nullptr ? link->client_mode : 0);
  // SQcall is used instead of send because the reply may have 7 results or more, and the optional
  // ones are checked one group at a time below.
  const int st = SQcall(11, connection, SQ_LOGON);
  // The record points into the local wire buffer, which is wiped and gone on return, while the
  // request area lives on; it must not keep that pointer.
  req(1) = kqrpc_arg{};
  if (st != 0) return st;
  const int n = s.results;
  if (n < 7) return SQ_BAD_REPLY;
  for (int i = 0; i < 7; ++i)
    if (!is_int(i)) return SQ_BAD_REPLY;
  if (n >= 8 && !is_text(7) && !is_block(7)) return SQ_BAD_REPLY;
  if (n >= 10 && (!is_int(8) || !is_int(9))) return SQ_BAD_REPLY;
  if (R(0) != 0) return R(0);
  *error = R(1);
  *session = static_cast<int16_t>(R(2));
  *flags = static_cast<int32_t>(flip_mask_bits(static_cast<uint32_t>(R(3))));
  *version = R(4);
  *level = R(5);
  // From here on the level decides the form of later calls on this connection, such as the fourth
  // result of SQAssociate or the direction in SQDefine.
  level_of(connection) = R(5);
  *pid = R(6);
  *fixed = SQ_LOGON_FIXED;
  if (link != nullptr && n >= 8) {
    const kqrpc_arg &nul = res(7);
    const unsigned char *p = is_text(7) ? reinterpret_cast<unsigned char *>(nul.value.text) : nul.value.block.data;
    // The link keeps its previous null byte when the server sends an empty value, and its previous
    // capabilities when fewer than ten results arrive.
    if (nul.length > 0 && p != nullptr) link->null_byte = p[0];
    if (n >= 10) {
      link->capabilities[0] = R(8);
      link->capabilities[1] = R(9);
    }
  }
  return 0;
}

KQ_EXPORT int SQOpen(int connection, int16_t session, const char *name, int16_t *cursor, int32_t *error) {
  clear(3);
  req(0) = int_arg(session);
  req(1) = text_arg(name);
  if (const int st = send(2, connection, SQ_OPEN, 3); st != 0) return st;
  *error = R(1);
  *cursor = static_cast<int16_t>(R(2));
  return 0;
}

KQ_EXPORT int SQnDescribe(int connection, int16_t cursor, SqColumnDesc **columns, int16_t *count,
                          int32_t *error, uint32_t flags_b) {
  clear(3);
  req(0) = int_arg(cursor);
  if (const int st = SQcall(1, connection, SQ_NDESCRIBE); st != 0) return st;
  const int n = S().results;
  if (n < 3 || !is_int(0) || !is_int(1) || !is_int(2)) return SQ_BAD_REPLY;
  const int32_t columns_given = R(2);
  // The third result announces the column blocks that follow, so two columns must make exactly
  // five results.
  if (columns_given < 0 || n != 3 + columns_given) return KQRPC_BAD_CALL;
  for (int i = 0; i < columns_given; ++i)
    if (!is_block(3 + i)) return SQ_BAD_REPLY;
  // Level and connection flags must be those the server encoded with; a different word count makes
  // decode_column refuse the block.
  const int words = column_block_words(level_of(connection), flags_b);
  SqColumnDesc *out = nullptr;
  if (columns_given > 0) {
    out = static_cast<SqColumnDesc *>(KQcalloc(static_cast<std::size_t>(columns_given), sizeof(SqColumnDesc)));
    if (out == nullptr) return KQRPC_NO_MEMORY;
    for (int i = 0; i < columns_given; ++i) {
      const auto &b = res(3 + i).value.block;
      // One bad block fails the whole description: all columns decoded so far are released and the
      // outputs stay unset. On success the caller owns the array and frees it with SQfreeColumns.
      // The first result is passed on as the error, not returned as a status.
      if (decode_column(b.data, b.count, words, &out[i]) != 0) {
        SQfreeColumns(out, columns_given);
        return SQ_BAD_REPLY;
      }
    }
  }
  *error = R(0);
  *columns = out;
  *count = static_cast<int16_t>(columns_given);
  return 0;
}

KQ_EXPORT int SQOutParams(int connection, int16_t cursor, int32_t *count, SqBlock **values) {
  clear(3);
  req(0) = int_arg(cursor);
  req(1) = int_arg(*count);
  if (const int st = SQcall(2, connection, SQ_OUTPARAMS); st != 0) return st;
  const int n = S().results;
  if (n < 3 || !is_int(0) || !is_int(1) || !is_int(2)) return SQ_BAD_REPLY;
  const int32_t given = R(2);
  // With no values the pointer output is not written, so the caller has to go by the count.
  if (given == 0) {
    *count = 0;
    return 0;
  }
  if (given < 0 || n != 3 + given) return KQRPC_BAD_CALL;
  for (int i = 0; i < given; ++i)
    if (!is_block(3 + i)) return SQ_BAD_REPLY;
  auto *out = static_cast<SqBlock *>(KQcalloc(static_cast<std::size_t>(given), sizeof(SqBlock)));
  if (out == nullptr) return KQRPC_NO_MEMORY;
  for (int i = 0; i < given; ++i) {
    const auto &b = res(3 + i).value.block;
    // The extra byte gives even an empty value an allocation and ends each value with a zero that
    // its length does not count.
    out[i].data = static_cast<unsigned char *>(KQmalloc(static_cast<std::size_t>(b.count) + 1));
    if (out[i].data == nullptr) {
      // Passing i releases just the values copied before the failed one, along with the array.
      SQfreeValues(out, i);
      return KQRPC_NO_MEMORY;
    }
    if (b.count > 0) std::memcpy(out[i].data, b.data, static_cast<std::size_t>(b.count));
    out[i].data[b.count] = 0;
    out[i].length = b.count;
  }
  *count = given;
  *values = out;
  return 0;
}

KQ_EXPORT int SQConnectOpts(int connection, int32_t option, int32_t value, const char *text, int32_t *error) {
  const int lvl = level_of(connection);
  // Servers up to level 1 are not asked at all and the call succeeds; level 2 takes the value
  // alone and answers with a status, and higher levels take the full form.
  if (lvl <= 1) {
    *error = 0;
    return 0;
  }
  clear(3);
  if (lvl == 2) {
    req(0) = int_arg(value);
    return send(1, connection, SQ_CONNECTOPTS, 1);
  }
  req(0) = int_arg(option);
  req(1) = int_arg(value);
  req(2) = text_arg(text);
  if (const int st = send(3, connection, SQ_CONNECTOPTS, 2); st != 0) return st;
  *error = R(1);
  return 0;
}

KQ_EXPORT int SQGetInfo(int connection, int32_t type, void *text, int32_t size, int32_t *length, int32_t *error) {
  clear(4);
  req(0) = int_arg(type);
  req(1) = int_arg(size);
  if (const int st = SQcall(2, connection, SQ_GETINFO); st != 0) return st;
  // A nonzero status is reported as a bad reply here, not handed on as it is in the stubs that use
  // send.
  if (!shaped(4, {2}) || !is_text(2) || R(0) != 0) return SQ_BAD_REPLY;
  const bool failed = R(1) == -1;
  const int32_t n = failed ? 0 : std::max(res(2).length, 0);
  // Size 0 means that text is the address of a char pointer, which receives a new copy the caller
  // must free; a failed query still yields an empty string. With any other size, text is the
  // buffer itself.
  if (size == 0) {
    char *copy = new_copy(failed ? "" : res(2).value.text, n);
    if (copy == nullptr) return KQRPC_NO_MEMORY;
    *static_cast<char **>(text) = copy;
  } else if (failed) {
    if (size > 0) static_cast<char *>(text)[0] = '\0';
  } else {
    copy_text(static_cast<char *>(text), size, res(2));
  }
  *error = R(1);
  *length = failed ? 0 : R(3);
  return 0;
}

KQ_EXPORT int SQDefBindExec(int connection, int16_t cursor, int32_t isolation, int32_t rows, int32_t values,
                            int32_t define, SqBlock *header, const SqBlock *data, int16_t *param, int16_t *row,
                            int32_t *count, int32_t *level, int32_t *error) {
  if (rows < 1 || values < 0) return KQRPC_BAD_ARGUMENT;
  // Two words per value, plus two per parameter when defining: 6 values in 3 rows need 12 + 4 = 16
  // words, or 64 bytes. The header is measured against this before anything is written to it.
  const int64_t words = 2 * static_cast<int64_t>(values) + (define != 0 ? 2 * static_cast<int64_t>(values / rows) : 0);
  if (header == nullptr || header->length < words * 4) return KQRPC_BAD_ARGUMENT;
  // Converts the caller's own header in place, so after the call its pairs are big-endian and must
  // be filled in again before another use.
  defbind_header_to_wire(reinterpret_cast<int32_t *>(header->data), values, rows, define != 0);
  clear(7);
  req(0) = int_arg(cursor);
  req(1) = int_arg(isolation);
  req(2) = int_arg(rows);
  req(3) = int_arg(values);
  req(4) = int_arg(define);
  req(5) = block_arg(header->length, header->data);
  req(6) = block_arg(data != nullptr ? data->length : 0, data != nullptr ? data->data : nullptr);
  if (const int st = send(7, connection, SQ_DEFBINDEXEC, 6); st != 0) return st;
  *error = R(1);
  *count = R(2);
  *level = R(3);
  *param = static_cast<int16_t>(R(4));
  *row = static_cast<int16_t>(R(5));
  return 0;
}

KQ_EXPORT int SQisLocalHost(const char *host) {
  if (host == nullptr || host[0] == '\0') return 0;
  in_addr a{};
  // A dotted address is taken directly; only a name goes to the resolver. The IPv4 hint is what
  // makes the cast to sockaddr_in valid, and just the first address found is compared.
  if (inet_pton(AF_INET, host, &a) != 1) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo *list = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &list) != 0 || list == nullptr) return 0;
    a = reinterpret_cast<sockaddr_in *>(list->ai_addr)->sin_addr;
    freeaddrinfo(list);
  }
  return ntohl(a.s_addr) == INADDR_LOOPBACK ? 1 : 0;
}

} // extern "C"
