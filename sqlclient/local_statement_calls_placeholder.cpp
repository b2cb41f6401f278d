// Placeholders of the local server calls that run statements and set
// connection options, until they are built over the statement layer
// (listed in docs/placeholders.md). The statement calls answer with the
// status 81010, as the serving side does for them; ConnectOpts keeps the
// session flag of option 1003 and accepts the other options; GetInfo knows
// no information type (error -1), so a connection keeps its default marks.
#include "server_calls.h"

namespace {
constexpr int kNotAvailable = KQRPC_BAD_CALL;
constexpr int32_t kSessionFlagOption = 1003;
int32_t g_session_flag = 0;
} // namespace

extern "C" {

__attribute__((weak)) int LS_SQAssociate(int, int16_t, const char *, int16_t *, int32_t *, int32_t *) {
  return kNotAvailable;
}
__attribute__((weak)) int LS_SQBind(int, int16_t, int32_t, const STR *, int32_t *) {
  return kNotAvailable;
}
__attribute__((weak)) int LS_SQDefine(int, int16_t, int32_t, int16_t, int16_t, int16_t, int32_t, int16_t,
                                      int32_t *) {
  return kNotAvailable;
}
__attribute__((weak)) int LS_SQExec(int, int16_t, int32_t, int32_t *, int32_t *, int32_t *) {
  return kNotAvailable;
}
__attribute__((weak)) int LS_SQnDescribe(int, int16_t, SqColumnDesc **, int16_t *, int32_t *, uint32_t) {
  return kNotAvailable;
}
__attribute__((weak)) int LS_SQOutParams(int, int16_t, int32_t *, SqBlock **) {
  return kNotAvailable;
}
__attribute__((weak)) int LS_SQDefBindExec(int, int16_t, int32_t, int32_t, int32_t, int32_t, SqBlock *,
                                           const SqBlock *, int16_t *, int16_t *, int32_t *, int32_t *,
                                           int32_t *) {
  return kNotAvailable;
}
__attribute__((weak)) int LS_SQConnectOpts(int, int32_t option, int32_t value, const char *, int32_t *error) {
  *error = 0;
  if (option == kSessionFlagOption) g_session_flag = value & 1;
  return 0;
}
__attribute__((weak)) int LS_SQGetInfo(int, int32_t, void *, int32_t, int32_t *length, int32_t *error) {
  if (length != nullptr) *length = 0;
  *error = -1;
  return 0;
}
}
