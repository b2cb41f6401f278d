// The application-messaging library's interface, as the q7ymxproxy helper
// calls it: the seven calls with their argument orders (a name may be
// null: not given), the completion codes and the reason codes this library
// gives. Each call returns nonzero on success (ymInitialize: the session
// handle, 0 on failure).
#pragma once

#include <stdint.h>

#ifndef STANDIN_API
// Keeps the calls exported when the library is built with hidden visibility.
#define STANDIN_API __attribute__((visibility("default")))
#endif

extern "C" {

constexpr int32_t YMCC_OK = 0;
// Counts as success in the return value: only YMCC_FAILED makes a call return 0.
constexpr int32_t YMCC_WARNING = 1;
constexpr int32_t YMCC_FAILED = 2;

constexpr int32_t YMRC_NONE = 0;
constexpr int32_t YMRC_SESSION_HANDLE_ERROR = 3;
// The queue holds no live message that fits the selection; a receive doesn't wait for one.
constexpr int32_t YMRC_NO_MSG_AVAILABLE = 24;
constexpr int32_t YMRC_RECEIVE_BUFF_LEN_ERR = 29;
// Also given when a response names no sender and the request it answers carries no reply-to queue.
constexpr int32_t YMRC_SERVICE_NAME_ERROR = 31;
// The session keeps no message object under the given name; the queue itself isn't searched.
constexpr int32_t YMRC_MSG_NOT_FOUND = 45;
// Comes with YMCC_WARNING; the reported data length is the full one, so it exceeds what was
// copied.
constexpr int32_t YMRC_MSG_TRUNCATED = 71;
// Also covers a negative length, null data with a positive length, and a queue folder that can't
// be had.
constexpr int32_t YMRC_TRANSPORT_ERR = 110;

using ymInitialize_fn = int32_t(const char *application, const char *policy, int32_t *comp, int32_t *reason);
using ymTerminate_fn = int32_t(int32_t *session, const char *policy, int32_t *comp, int32_t *reason);
using ymSendMsg_fn = int32_t(int32_t session, const char *sender, const char *policy, int32_t length,
                             const void *data, const char *send_message, int32_t *comp, int32_t *reason);
using ymSendRequest_fn = int32_t(int32_t session, const char *sender, const char *policy, const char *response,
                                 int32_t length, const void *data, const char *send_message, int32_t *comp,
                                 int32_t *reason);
using ymSendResponse_fn = int32_t(int32_t session, const char *sender, const char *policy,
                                  const char *received_message, int32_t length, const void *data,
                                  const char *send_message, int32_t *comp, int32_t *reason);
using ymReceiveMsg_fn = int32_t(int32_t session, const char *receiver, const char *policy,
                                const char *selection_message, int32_t length, int32_t *data_length, void *buffer,
                                const char *received_message, int32_t *comp, int32_t *reason);
using ymReceiveRequest_fn = int32_t(int32_t session, const char *receiver, const char *policy, int32_t length,
                                    int32_t *data_length, void *buffer, const char *received_message,
                                    const char *sender, int32_t *comp, int32_t *reason);

// Declared through the function types, so a definition whose arguments differ fails to compile,
// and a caller that looks the symbols up at run time can cast to the same types.
STANDIN_API ymInitialize_fn ymInitialize;
STANDIN_API ymTerminate_fn ymTerminate;
STANDIN_API ymSendMsg_fn ymSendMsg;
STANDIN_API ymSendRequest_fn ymSendRequest;
STANDIN_API ymSendResponse_fn ymSendResponse;
STANDIN_API ymReceiveMsg_fn ymReceiveMsg;
STANDIN_API ymReceiveRequest_fn ymReceiveRequest;
}
