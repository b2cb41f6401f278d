// The message-queue client library's interface, as the q7zqi helper calls
// it: the eight calls with their argument orders, the completion codes and
// the reason codes this library gives. Structures are those of
// velmora/messaging.h, in the library's packed 32-bit layout.
#pragma once

#include <stdint.h>

#include "velmora/messaging.h"

#ifndef STANDIN_API
#define STANDIN_API __attribute__((visibility("default")))
#endif

extern "C" {

// Completion codes.
constexpr int32_t ZQCC_OK = 0;
constexpr int32_t ZQCC_WARNING = 1;
constexpr int32_t ZQCC_FAILED = 2;

// Reason codes.
constexpr int32_t ZQRC_NONE = 0;
constexpr int32_t ZQRC_HCONN_ERROR = 2018;
constexpr int32_t ZQRC_HOBJ_ERROR = 2019;
constexpr int32_t ZQRC_NO_MSG_AVAILABLE = 2033;
constexpr int32_t ZQRC_QMGR_NOT_AVAILABLE = 2059;
constexpr int32_t ZQRC_SELECTOR_ERROR = 2067;
constexpr int32_t ZQRC_STORAGE_NOT_AVAILABLE = 2071;
constexpr int32_t ZQRC_TRUNCATED_MSG_ACCEPTED = 2079;
constexpr int32_t ZQRC_TRUNCATED_MSG_FAILED = 2080;
constexpr int32_t ZQRC_UNKNOWN_OBJECT_NAME = 2085;
constexpr int32_t ZQRC_RESOURCE_PROBLEM = 2102;

// Get-message options (GetMsgOpts.Options) and match options.
constexpr int32_t ZQGMO_WAIT = 0x1;
constexpr int32_t ZQGMO_ACCEPT_TRUNCATED_MSG = 0x40;
constexpr int32_t ZQMO_MATCH_MSG_ID = 0x1;
constexpr int32_t ZQMO_MATCH_CORREL_ID = 0x2;

// Inquire selectors this library answers.
constexpr int32_t ZQIA_CURRENT_Q_DEPTH = 3;
constexpr int32_t ZQIA_OPEN_COUNT = 13;
constexpr int32_t ZQIA_Q_TYPE = 20;
constexpr int32_t ZQCA_Q_MGR_NAME = 2015;
constexpr int32_t ZQCA_Q_NAME = 2016;
constexpr int32_t ZQ_NAME_LENGTH = 48;

// The setting that names the folder holding the queue managers' queues.
#define ZQ_QUEUE_DIR_ENV "VELMORA_QUEUE_DIR"

using ZQCONN_fn = void(const char *qmgr, int32_t *hconn, int32_t *comp, int32_t *reason);
using ZQDISC_fn = void(int32_t *hconn, int32_t *comp, int32_t *reason);
using ZQOPEN_fn = void(int32_t hconn, ObjDesc *od, int32_t options, int32_t *hobj, int32_t *comp, int32_t *reason);
using ZQCLOSE_fn = void(int32_t hconn, int32_t *hobj, int32_t options, int32_t *comp, int32_t *reason);
using ZQPUT_fn = void(int32_t hconn, int32_t hobj, MsgDesc *md, PutMsgOpts *pmo, int32_t length, const void *buffer,
                      int32_t *comp, int32_t *reason);
using ZQPUT1_fn = void(int32_t hconn, ObjDesc *od, MsgDesc *md, PutMsgOpts *pmo, int32_t length, const void *buffer,
                       int32_t *comp, int32_t *reason);
using ZQGET_fn = void(int32_t hconn, int32_t hobj, MsgDesc *md, GetMsgOpts *gmo, int32_t length, void *buffer,
                      int32_t *data_length, int32_t *comp, int32_t *reason);
using ZQINQ_fn = void(int32_t hconn, int32_t hobj, int32_t selector_count, int32_t *selectors, int32_t int_count,
                      int32_t *int_attrs, int32_t char_length, char *char_attrs, int32_t *comp, int32_t *reason);

STANDIN_API ZQCONN_fn ZQCONN;
STANDIN_API ZQDISC_fn ZQDISC;
STANDIN_API ZQOPEN_fn ZQOPEN;
STANDIN_API ZQCLOSE_fn ZQCLOSE;
STANDIN_API ZQPUT_fn ZQPUT;
STANDIN_API ZQPUT1_fn ZQPUT1;
STANDIN_API ZQGET_fn ZQGET;
STANDIN_API ZQINQ_fn ZQINQ;
}
