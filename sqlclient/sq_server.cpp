// The serving side of the server calls: a server process reads each
// request of a client, calls the matching local call with the request's
// values and sends its results back in the reply form of the calls (byte
// blocks with their words big-endian). A request of a code no call has, or
// of the wrong shape, is answered with a single status. A connection is
// served only after a successful Logon (the gate of serve_gated).
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "sq_internal.h"
#include "velmora/message_numbers.h"

namespace velmora::sqlclient {
namespace {

// The call-protocol level this server announces at Logon: ErrorMessage
// gives the next message number, Associate and Define their fourth and
// seventh values.
constexpr int32_t kServerLevel = 2;
// The place of the Logon request's second fixed value (10), taken as the
// client's revision.
constexpr int kLogonRevisionIndex = 5;
constexpr int kLogonValues = 11;
constexpr int kTextRoom = 512;

struct ReplyStore {
  std::string text;
  std::string null_byte = std::string(1, static_cast<char>(SQLNULL_BYTE));
  // The blocks of the last reply: Fetch's index and data, nDescribe's
  // column blocks, OutParams' values, DefBindExec's header in host order.
  std::vector<int32_t> index;
  std::vector<unsigned char> data;
  std::vector<std::vector<unsigned char>> blocks;
  std::vector<int32_t> header;
};

ReplyStore &store() {
  static ReplyStore s;
  return s;
}

bool ints(const kqrpc_arg *v, int count, std::initializer_list<int> at) {
  for (int i : at)
    if (i >= count || v[i].type != KQRPC_INTEGER) return false;
  return true;
}

bool is_block(const kqrpc_arg &a) { return a.type == KQRPC_BLOCK; }

int16_t i16(const kqrpc_arg &a) { return static_cast<int16_t>(a.value.i); }

const char *text_of(const kqrpc_arg &a) {
  return a.type == KQRPC_STRING && a.value.text != nullptr ? a.value.text : "";
}

// A reply of one status, the request code echoed so that the client takes
// it as this request's.
std::vector<kqrpc_arg> status_only(int32_t status, int code) { return {int_arg(status), int_arg(code)}; }

} // namespace

std::vector<kqrpc_arg> serve_request(int connection, const kqrpc_arg *v, int count) {
  if (count < 1 || v[count - 1].type != KQRPC_INTEGER) return {int_arg(KQRPC_BAD_ARGUMENT_LIST)};
  const int code = v[count - 1].value.i;
  const int n = count - 1; // the request's own values
  std::vector<kqrpc_arg> r;
  int32_t error = 0;
  switch (code) {
  case SQ_LOGON: {
    if (n != kLogonValues || !ints(v, n, {3, 4, 5, 6, 10}) || v[0].type != KQRPC_STRING ||
        v[1].type != KQRPC_STRING || v[2].type != KQRPC_STRING)
      return status_only(KQRPC_BAD_ARGUMENT_LIST, code);
    int16_t session = 0;
    int32_t flags = v[3].value.i, pid = 0, version = 0, unused = 0;
    LS_SQLogon(connection, text_of(v[0]), text_of(v[1]), text_of(v[2]), &session, &flags, &error, &pid, &version,
               &unused, &unused, static_cast<int16_t>(v[kLogonRevisionIndex].value.i));
    r = {int_arg(0),       int_arg(error),        int_arg(session), int_arg(static_cast<int32_t>(flip_mask_bits(static_cast<uint32_t>(flags)))),
         int_arg(version), int_arg(kServerLevel), int_arg(pid),     text_arg(store().null_byte.c_str())};
    break;
  }
  case SQ_LOGOFF:
  case SQ_CLOSE:
    if (n != 1 || !ints(v, n, {0})) return status_only(KQRPC_BAD_ARGUMENT_LIST, code);
    if (code == SQ_LOGOFF)
      LS_SQLogoff(connection, static_cast<int16_t>(v[0].value.i), &error);
    else
      LS_SQClose(connection, static_cast<int16_t>(v[0].value.i), &error);
    r = {int_arg(0), int_arg(error)};
    break;
  case SQ_OPEN: {
    if (n != 2 || !ints(v, n, {0}) || v[1].type != KQRPC_STRING) return status_only(KQRPC_BAD_ARGUMENT_LIST, code);
    int16_t cursor = 0;
    LS_SQOpen(connection, static_cast<int16_t>(v[0].value.i), v[1].length > 0 ? text_of(v[1]) : nullptr, &cursor,
              &error);
    r = {int_arg(0), int_arg(error), int_arg(cursor)};
    break;
  }
  case SQ_ERRORMESSAGE: {
    if (n != 2 || !ints(v, n, {0, 1})) return status_only(KQRPC_BAD_ARGUMENT_LIST, code);
    store().text.assign(kTextRoom, '\0');
    int32_t number = 0, next = 0;
    LS_SQErrorMessage(connection, static_cast<int16_t>(v[0].value.i), v[1].value.i, store().text.data(), kTextRoom,
                      &number, &next);
    store().text.resize(std::strlen(store().text.c_str()));
    r = {int_arg(0), int_arg(number), text_arg(store().text.c_str()), int_arg(next)};
    break;
  }
  case SQ_ASSOCIATE: {
    if (n != 2 || !ints(v, n, {0}) || v[1].type != KQRPC_STRING) return status_only(KQRPC_BAD_ARGUMENT_LIST, code);
    int16_t nparams = 0;
    int32_t flag = 0;
    LS_SQAssociate(connection, i16(v[0]), text_of(v[1]), &nparams, &error, &flag);
    r = {int_arg(0), int_arg(error), int_arg(nparams), int_arg(flag)};
    break;
  }
  case SQ_BIND: {
    // The cursor, the count, then that many values.
    if (n < 2 || !ints(v, n, {0, 1}) || v[1].value.i != n - 2) return status_only(KQRPC_BAD_ARGUMENT_LIST, code);
    for (int i = 2; i < n && error == 0; ++i) {
      if (!is_block(v[i])) return status_only(KQRPC_BAD_ARGUMENT_LIST, code);
      const STR value{v[i].value.block.count, v[i].value.block.data};
      LS_SQBind(connection, i16(v[0]), i - 1, &value, &error);
    }
    r = {int_arg(0), int_arg(error)};
    break;
  }
  case SQ_CANCEL:
    if (n != 1 || !ints(v, n, {0})) return status_only(KQRPC_BAD_ARGUMENT_LIST, code);
    LS_SQCancel(connection, i16(v[0]), &error);
    r = {int_arg(0), int_arg(error)};
    break;
  case SQ_COMMIT:
  case SQ_ROLLBACK: {
    if (n != 1 || !ints(v, n, {0})) return status_only(KQRPC_BAD_ARGUMENT_LIST, code);
    int16_t level = 0;
    (code == SQ_COMMIT ? LS_SQCommit : LS_SQRollback)(connection, i16(v[0]), &level, &error);
    r = {int_arg(0), int_arg(error), int_arg(level)};
    break;
  }
  case SQ_TXBEGIN: {
    if (n != 2 || !ints(v, n, {0, 1})) return status_only(KQRPC_BAD_ARGUMENT_LIST, code);
    int16_t level = 0;
    LS_SQTXBegin(connection, i16(v[0]), static_cast<uint16_t>(v[1].value.i), &level, &error);
    r = {int_arg(0), int_arg(error), int_arg(level)};
    break;
  }
  case SQ_DEFINE:
    // cursor, number, program type, SQL type, precision, scale, direction.
    if (n != 7 || !ints(v, n, {0, 1, 2, 3, 4, 5, 6})) return status_only(KQRPC_BAD_ARGUMENT_LIST, code);
    LS_SQDefine(connection, i16(v[0]), v[1].value.i, i16(v[6]), i16(v[2]), i16(v[3]), v[4].value.i, i16(v[5]),
                &error);
    r = {int_arg(0), int_arg(error)};
    break;
  case SQ_EXEC: {
    if (n != 2 || !ints(v, n, {0, 1})) return status_only(KQRPC_BAD_ARGUMENT_LIST, code);
    int32_t rows = 0, level = 0;
    LS_SQExec(connection, i16(v[0]), v[1].value.i, &rows, &level, &error);
    r = {int_arg(0), int_arg(error), int_arg(rows), int_arg(level)};
    break;
  }
  case SQ_FETCH: {
    if (n != 3 || !ints(v, n, {0, 1, 2})) return status_only(KQRPC_BAD_ARGUMENT_LIST, code);
    SqBlock index{}, data{};
    int16_t rows = 0;
    int32_t level = 0;
    LS_SQFetch(connection, i16(v[0]), v[1].value.i, static_cast<uint16_t>(v[2].value.i), &index, &data, &rows,
               &level, &error);
    // Every word of the index block travels big-endian.
    ReplyStore &st = store();
    const auto *words = reinterpret_cast<const int32_t *>(index.data);
    st.index.assign(words, words + (index.data != nullptr ? index.length / 4 : 0));
    words_to_wire(st.index.data(), static_cast<int>(st.index.size()));
    st.data.assign(data.data, data.data + (data.data != nullptr ? data.length : 0));
    r = {int_arg(0),
         int_arg(error),
         int_arg(rows),
         block_arg(static_cast<int32_t>(st.index.size() * 4), reinterpret_cast<unsigned char *>(st.index.data())),
         block_arg(static_cast<int32_t>(st.data.size()), st.data.data()),
         int_arg(level)};
    break;
  }
  case SQ_NDESCRIBE: {
    if (n != 1 || !ints(v, n, {0})) return status_only(KQRPC_BAD_ARGUMENT_LIST, code);
    SqColumnDesc *columns = nullptr;
    int16_t count = 0;
    LS_SQnDescribe(connection, i16(v[0]), &columns, &count, &error, 0);
    ReplyStore &st = store();
    st.blocks.clear();
    const int words = column_block_words(kServerLevel, 0);
    for (int i = 0; i < count; ++i)
      st.blocks.push_back(encode_column(columns[i], words));
    SQfreeColumns(columns, count);
    r = {int_arg(error), int_arg(0), int_arg(count)};
    for (auto &b : st.blocks)
      r.push_back(block_arg(static_cast<int32_t>(b.size()), b.data()));
    break;
  }
  case SQ_OUTPARAMS: {
    if (n != 2 || !ints(v, n, {0, 1})) return status_only(KQRPC_BAD_ARGUMENT_LIST, code);
    int32_t count = v[1].value.i;
    SqBlock *values = nullptr;
    LS_SQOutParams(connection, i16(v[0]), &count, &values);
    ReplyStore &st = store();
    st.blocks.clear();
    for (int i = 0; i < count; ++i)
      st.blocks.emplace_back(values[i].data, values[i].data + values[i].length);
    SQfreeValues(values, count);
    r = {int_arg(0), int_arg(0), int_arg(count)};
    for (auto &b : st.blocks)
      r.push_back(block_arg(static_cast<int32_t>(b.size()), b.data()));
    break;
  }
  case SQ_CONNECTOPTS:
    // At this server's level the client sends the value alone and reads
    // the status; the full form is answered as well.
    if (n == 1 && ints(v, n, {0})) {
      r = {int_arg(0)};
      break;
    }
    if (n != 3 || !ints(v, n, {0, 1}) || v[2].type != KQRPC_STRING) return status_only(KQRPC_BAD_ARGUMENT_LIST, code);
    LS_SQConnectOpts(connection, v[0].value.i, v[1].value.i, text_of(v[2]), &error);
    r = {int_arg(0), int_arg(error)};
    break;
  case SQ_GETINFO: {
    if (n != 2 || !ints(v, n, {0, 1})) return status_only(KQRPC_BAD_ARGUMENT_LIST, code);
    char *text = nullptr;
    int32_t length = 0;
    LS_SQGetInfo(connection, v[0].value.i, &text, 0, &length, &error);
    store().text.assign(text != nullptr ? text : "", static_cast<std::size_t>(length));
    KQfree(text);
    r = {int_arg(0), int_arg(error), text_arg(store().text.c_str()), int_arg(length)};
    break;
  }
  case SQ_DEFBINDEXEC: {
    if (n != 7 || !ints(v, n, {0, 1, 2, 3, 4}) || !is_block(v[5]) || !is_block(v[6]))
      return status_only(KQRPC_BAD_ARGUMENT_LIST, code);
    // The header's pairs come big-endian: into host order first.
    ReplyStore &st = store();
    const auto &h = v[5].value.block;
    st.header.assign(static_cast<std::size_t>(std::max(h.count, 0)) / 4, 0);
    if (!st.header.empty()) std::memcpy(st.header.data(), h.data, st.header.size() * 4);
    words_to_wire(st.header.data(), static_cast<int>(st.header.size()));
    SqBlock header{static_cast<int32_t>(st.header.size() * 4), reinterpret_cast<unsigned char *>(st.header.data())};
    const SqBlock data{v[6].value.block.count, v[6].value.block.data};
    int16_t param = 0, row = 0;
    int32_t count = 0, level = 0;
    LS_SQDefBindExec(connection, i16(v[0]), v[1].value.i, v[2].value.i, v[3].value.i, v[4].value.i, &header, &data,
                     &param, &row, &count, &level, &error);
    r = {int_arg(0), int_arg(error), int_arg(count), int_arg(level), int_arg(param), int_arg(row)};
    break;
  }
  default:
    return status_only(KQRPC_BAD_CALL, code);
  }
  r.push_back(int_arg(code));
  return r;
}

std::vector<kqrpc_arg> serve_gated(int connection, const kqrpc_arg *v, int count, LogonGate *gate, bool *end) {
  *end = false;
  const int code = count >= 1 && v[count - 1].type == KQRPC_INTEGER ? v[count - 1].value.i : -1;
  const bool asks_text = code == SQ_ERRORMESSAGE, logs_off = code == SQ_LOGOFF, logs_on = code == SQ_LOGON;
  switch (*gate) {
  case LogonGate::NotLoggedOn:
    if (!asks_text && !logs_off && !logs_on) return status_only(KQMSG_SQ_NOT_LOGGED_ON, code);
    break;
  case LogonGate::Refused:
    // The refusal's text may be read; anything else ends the connection.
    *end = !asks_text;
    if (!asks_text && !logs_off) return status_only(KQMSG_SQ_NOT_LOGGED_ON, code);
    break;
  case LogonGate::LoggedOn:
    break;
  }
  std::vector<kqrpc_arg> r = serve_request(connection, v, count);
  if (logs_on) {
    // A refused Logon, the first or a later one, leaves the client with
    // nothing but the refusal's text.
    const bool accepted = r.size() > 2 && r[0].type == KQRPC_INTEGER && r[0].value.i == 0 &&
                          r[1].type == KQRPC_INTEGER && r[1].value.i == 0;
    *gate = accepted ? LogonGate::LoggedOn : LogonGate::Refused;
  }
  return r;
}

} // namespace velmora::sqlclient

extern "C" {

KQ_EXPORT int SQserveConnection(int connection) {
  std::vector<kqrpc_arg> args(KQRPC_MAXARGS);
  bool first = true;
  velmora::sqlclient::LogonGate gate = velmora::sqlclient::LogonGate::NotLoggedOn;
  for (;;) {
    int count = 0, length = 0, name_length = 0, n = 0;
    unsigned char *body = nullptr;
    if (const int st = kqrpc_read_message(connection, &count, &body, &length, &name_length, nullptr); st != 0)
      return st;
    if (const int st = kqrpc_unpack_args(kqrpc_get_transport(connection), body, length, &n, count, name_length,
                                         args.data());
        st != 0)
      return st;
    std::vector<kqrpc_arg> reply;
    bool end = false;
    if (first) {
      // The first packet names the service; a zero accepts the connection.
      first = false;
      reply = {velmora::sqlclient::int_arg(0)};
    } else {
      reply = velmora::sqlclient::serve_gated(connection, args.data(), count, &gate, &end);
    }
    if (const int st = kqrpc_send_packet(connection, 0, static_cast<int>(reply.size()), reply.data(), nullptr, nullptr);
        st != 0)
      return st;
    if (end) return 0;
  }
}

} // extern "C"
