// The serving side of the server calls: a server process reads each
// request of a client, calls the matching local call with the request's
// values and sends its results back in the reply form of the calls. Calls
// whose local routine is not in this build are answered with the single
// status 81010.
#include <cstring>
#include <string>
#include <vector>

#include "sq_internal.h"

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
  default:
    return status_only(KQRPC_BAD_CALL, code);
  }
  r.push_back(int_arg(code));
  return r;
}

} // namespace velmora::sqlclient

extern "C" {

KQ_EXPORT int SQserveConnection(int connection) {
  std::vector<kqrpc_arg> args(KQRPC_MAXARGS);
  bool first = true;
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
    if (first) {
      // The first packet names the service; a zero accepts the connection.
      first = false;
      reply = {velmora::sqlclient::int_arg(0)};
    } else {
      reply = velmora::sqlclient::serve_request(connection, args.data(), count);
    }
    if (const int st = kqrpc_send_packet(connection, 0, static_cast<int>(reply.size()), reply.data(), nullptr, nullptr);
        st != 0)
      return st;
  }
}

} // extern "C"
