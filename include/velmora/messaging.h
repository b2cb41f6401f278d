/*
 * The messaging helpers: the engine drives q7zqi (message queues) and
 * q7ymxproxy (application messaging) over two pipes each, one request and
 * one reply at a time. Every wire integer is a 32-bit number in the
 * machine's own byte order (engine and helper share the machine); the
 * blocks below are exactly the sizes their static_asserts name
 * (docs/messaging_formats.md gives the byte tables).
 */
#ifndef VELMORA_MESSAGING_H
#define VELMORA_MESSAGING_H

#include <stddef.h>
#include <stdint.h>

#include "velmora/export.h"
#include "velmora/kqstr.h"

/* Transport results. */
#define YMX_RECEIVE_DEFAULT_BUFFER 8192 /* options 3 with a buffer length below 1 */
#define HELPER_NO_HOME 102      /* the home directory is unknown */
#define HELPER_NO_PROCESS 103   /* the helper process could not be created */
#define HELPER_NO_PIPES 104     /* a pipe could not be made */
#define HELPER_SEND_FAILED 105  /* a write to the helper failed */
#define HELPER_RECV_FAILED 106  /* a read from the helper failed or it ended */
#define HELPER_CONNECTED 115    /* a second connect or initialize */

/* Selectors of the message-queue requests. */
#define ZQI_CLOSE 103
#define ZQI_CONN 105
#define ZQI_DISC 107
#define ZQI_GET 108
#define ZQI_INQ 109
#define ZQI_OPEN 110
#define ZQI_PUT 111
#define ZQI_PUT1 112

/* Call codes of the application-messaging requests. */
#define YMX_INITIALIZE 1
#define YMX_SEND_MESSAGE 2
#define YMX_SEND_REQUEST 3
#define YMX_SEND_RESPONSE 4
#define YMX_RECEIVE_MESSAGE 5
#define YMX_RECEIVE_REQUEST 6
#define YMX_TERMINATE 7

/* Environment setting: seconds a read from a helper may wait before the
 * helper counts as hung (ended, 106); unset or 0: no limit. */
#define HELPER_READ_TIMEOUT_ENV "VELMORA_HELPER_READ_TIMEOUT"

KQ_EXTERN_C_BEGIN

/* Sent by a helper at start-up and after each log hand-over; a nonzero
 * status is followed by text_length + 1 bytes of text (NUL included). */
typedef struct helper_status {
  int32_t status;
  int32_t text_length;
} helper_status;

/* Ahead of every message-queue request and log hand-over. */
typedef struct zqi_header {
  int32_t data_mode;  /* always 1: message data as counted bytes */
  int32_t reserved1;
  int32_t end_flag;   /* 1: the helper ends after this answer */
  int32_t reserved2;
  int32_t logging_on; /* log header (and the request that follows it) */
  int32_t log_level;
  int32_t log_header; /* 1: a log file name follows */
  int32_t selector;
  int32_t name_length; /* log file name length with its NUL (log header) */
} zqi_header;

/* Ahead of every application-messaging request and log hand-over; the
 * offsets count from the start of the data after the header, -1: not sent. */
typedef struct ymx_header {
  int32_t one;
  int32_t reserved1;
  int32_t end_flag;
  int32_t reserved2;
  int32_t logging_on;
  int32_t log_level;
  int32_t log_header;
  int32_t call_code;
  int32_t reserved3;
  int32_t data_length;
  int32_t slot40;
  int32_t application_name;
  int32_t slot48;
  int32_t policy_name;
  int32_t receiver_name;
  int32_t selection_name;
  int32_t slot64;
  int32_t slot68;
  int32_t message_data;
  int32_t received_name;
  int32_t sender_name;
  int32_t send_name;
  int32_t response_name;
  int32_t session;
  int32_t caller_data_length;
  int32_t buffer_size;
  int32_t receive_options;
} ymx_header;

/* The answer of q7ymxproxy to every application-messaging request. */
typedef struct ymx_reply {
  int32_t message_bytes;
  int32_t unused[8];
  int32_t session;
  int32_t data_length;
  int32_t comp_code;
  int32_t reason;
} ymx_reply;

/* The message-queue library's descriptors, carried through unchanged. */
typedef struct MsgDesc {
  char StrucId[4];
  int32_t Version;
  int32_t Report;
  int32_t MsgType;
  int32_t Expiry;
  int32_t Feedback;
  int32_t Encoding;
  int32_t CodedCharSetId;
  char Format[8];
  int32_t Priority;
  int32_t Persistence;
  unsigned char MsgId[24];
  unsigned char CorrelId[24];
  int32_t BackoutCount;
  char ReplyToQ[48];
  char ReplyToQMgr[48];
  char UserIdentifier[12];
  unsigned char AccountingToken[32];
  char ApplIdentityData[32];
  int32_t PutApplType;
  char PutApplName[28];
  char PutDate[8];
  char PutTime[8];
  char ApplOriginData[4];
  unsigned char GroupId[24];
  int32_t MsgSeqNumber;
  int32_t Offset;
  int32_t MsgFlags;
  int32_t OriginalLength;
} MsgDesc;

typedef struct GetMsgOpts {
  char StrucId[4];
  int32_t Version;
  int32_t Options;
  int32_t WaitInterval;
  int32_t Signal1;
  int32_t Signal2;
  char ResolvedQName[48];
  int32_t MatchOptions;
  char GroupStatus;
  char SegmentStatus;
  char Segmentation;
  char Reserved1;
  unsigned char MsgToken[16];
  int32_t ReturnedLength;
} GetMsgOpts;

typedef struct ObjDesc {
  char StrucId[4];
  int32_t Version;
  int32_t ObjectType;
  char ObjectName[48];
  char ObjectQMgrName[48];
  char DynamicQName[48];
  char AlternateUserId[12];
  int32_t RecsPresent;
  int32_t KnownDestCount;
  int32_t UnknownDestCount;
  int32_t InvalidDestCount;
  int32_t ObjectRecOffset;
  int32_t ResponseRecOffset;
  int32_t ObjectRecPtr; /* address fields: always 0 on the engine side */
  int32_t ResponseRecPtr;
  unsigned char AlternateSecurityId[40];
  char ResolvedQName[48];
  char ResolvedQMgrName[48];
} ObjDesc;

typedef struct PutMsgOpts {
  char StrucId[4];
  int32_t Version;
  int32_t Options;
  int32_t Timeout;
  int32_t Context;
  int32_t KnownDestCount;
  int32_t UnknownDestCount;
  int32_t InvalidDestCount;
  char ResolvedQName[48];
  char ResolvedQMgrName[48];
  int32_t RecsPresent;
  int32_t PutMsgRecFields;
  int32_t PutMsgRecOffset;
  int32_t ResponseRecOffset;
  int32_t PutMsgRecPtr; /* address fields: always 0 on the engine side */
  int32_t ResponseRecPtr;
} PutMsgOpts;


/* The message-queue requests' blocks: the answer is the same block. */
typedef struct zqi_close_block {
  int32_t Hconn, Hobj, Options, CompCode, Reason;
} zqi_close_block;
typedef struct zqi_conn_block {
  char QMName[48];
  int32_t Hconn, CompCode, Reason;
} zqi_conn_block;
typedef struct zqi_disc_block {
  int32_t Hconn, CompCode, Reason;
} zqi_disc_block;
typedef struct zqi_get_block {
  int32_t Hconn, Hobj;
  MsgDesc md;
  GetMsgOpts gmo;
  int32_t BufferLength, DataLength, CompCode, Reason, ReturnedBytes;
} zqi_get_block;
typedef struct zqi_inq_block {
  int32_t Hconn, Hobj, SelectorCount, IntAttrCount, CharAttrLength, CompCode, Reason;
} zqi_inq_block;
typedef struct zqi_open_block {
  int32_t Hconn;
  ObjDesc od;
  int32_t Options, Hobj, CompCode, Reason;
} zqi_open_block;
typedef struct zqi_put_block {
  int32_t Hconn, Hobj;
  MsgDesc md;
  PutMsgOpts pmo;
  int32_t BufferLength, CompCode, Reason;
} zqi_put_block;
typedef struct zqi_put1_block {
  int32_t Hconn;
  ObjDesc od;
  MsgDesc md;
  PutMsgOpts pmo;
  int32_t BufferLength, CompCode, Reason;
} zqi_put1_block;

/* The transport, once per helper. */
KQ_EXPORT int zqi_start(void);
KQ_EXPORT int zqi_send(const void *buffer, int length);
KQ_EXPORT int zqi_recv(void *buffer, int length);
KQ_EXPORT void zqi_close(void);
KQ_EXPORT int zqi_read_errmsg(int length);
KQ_EXPORT void zqi_setlog(const char *name, int on, int level);
KQ_EXPORT const char *zqi_last_error(void);
KQ_EXPORT int ymx_start(void);
KQ_EXPORT int ymx_send(const void *buffer, int length);
KQ_EXPORT int ymx_recv(void *buffer, int length);
KQ_EXPORT void ymx_close(void);
KQ_EXPORT int ymx_read_errmsg(int length);
KQ_EXPORT void ymx_setlog(const char *name, int on, int level);
KQ_EXPORT const char *ymx_last_error(void);

/* The message-queue calls: the CompCode of the answer, or a transport
 * result (102 to 106, a helper's start-up status, 115). CompCode and
 * Reason may be null. */
KQ_EXPORT int Q7_ZQCONN(const char *qmgr, int length, int32_t *hconn, int32_t *comp, int32_t *reason);
KQ_EXPORT int Q7_ZQDISC(int32_t *hconn, int32_t *comp, int32_t *reason);
KQ_EXPORT int Q7_ZQOPEN(int32_t hconn, ObjDesc *od, int32_t options, int32_t *hobj, int32_t *comp,
                        int32_t *reason);
KQ_EXPORT int Q7_ZQCLOSE(int32_t hconn, int32_t *hobj, int32_t options, int32_t *comp, int32_t *reason);
/* *message: a new KQmalloc buffer of *message_length bytes (null when no
 * bytes came); the caller frees it. */
KQ_EXPORT int Q7_ZQGET(int32_t hconn, int32_t hobj, MsgDesc *md, GetMsgOpts *gmo, int32_t buffer_length,
                       char **message, int32_t *message_length, int32_t *data_length, int32_t *comp,
                       int32_t *reason);
KQ_EXPORT int Q7_ZQPUT(int32_t hconn, int32_t hobj, MsgDesc *md, PutMsgOpts *pmo, int32_t buffer_length,
                       const char *buffer, int32_t *comp, int32_t *reason);
KQ_EXPORT int Q7_ZQPUT1(int32_t hconn, ObjDesc *od, MsgDesc *md, PutMsgOpts *pmo, int32_t buffer_length,
                        const char *buffer, int32_t *comp, int32_t *reason);
KQ_EXPORT int Q7_ZQINQ(int32_t hconn, int32_t hobj, int32_t selector_count, const int32_t *selectors,
                       int32_t int_attr_count, int32_t *int_attrs, int32_t char_attr_length, char *char_attrs,
                       int32_t *comp, int32_t *reason);

/* The record behind a BASIC value of type 20, a messaging session. */
typedef struct ZqsHandle {
  int32_t session;  /* the library's session handle; 0 when none */
  char *policy;     /* the policy name it was opened with (KQmalloc) */
  uint16_t flag;    /* 0; nothing reads it */
  uint32_t holders; /* values that hold the record */
} ZqsHandle;

/* A new record with one holder, or null (logged) when memory is short. */
KQ_EXPORT ZqsHandle *zqs_new(int32_t session, const char *policy, int length);

/* The application-messaging calls: the completion code of the reply, or a
 * transport result (102 to 106, a helper's start-up status, 115). Names
 * are counted texts, cut at a NUL they hold. Reason and data-length
 * pointers may be null. A received message is a new KQmalloc buffer of
 * *message_length bytes (null when none came); the caller frees it. */
KQ_EXPORT int Q7_ymInitialize(STR application, STR policy, int32_t *session, int32_t *reason);
KQ_EXPORT int Q7_ymTerminate(int32_t *session, STR policy, int32_t *reason);
KQ_EXPORT int Q7_ymSendMsg(int32_t session, STR sender, STR policy, STR message, STR send_name, int32_t *reason);
KQ_EXPORT int Q7_ymSendRequest(int32_t session, STR sender, STR policy, STR responder, STR message, STR send_name,
                               int32_t *reason);
KQ_EXPORT int Q7_ymSendResponse(int32_t session, STR sender, STR policy, STR received_name, STR message,
                                STR send_name, int32_t *reason);
KQ_EXPORT int Q7_ymReceiveMsg(int32_t session, STR receiver, STR policy, STR selection_name, int32_t buffer_length,
                              int32_t *data_length, char **message, int32_t *message_length, STR received_name,
                              int32_t *reason, int32_t options);
KQ_EXPORT int Q7_ymReceiveRequest(int32_t session, STR receiver, STR policy, int32_t buffer_length,
                                  int32_t *data_length, char **message, int32_t *message_length, STR received_name,
                                  STR sender, int32_t *reason, int32_t options);
/* Drops one holder of a session record; the last ends its session (when
 * its number is above 0) and frees it. */
KQ_EXPORT void ymx_release(void *record);

KQ_EXTERN_C_END

#ifdef __cplusplus
static_assert(sizeof(helper_status) == 8 && offsetof(helper_status, text_length) == 4);
static_assert(sizeof(zqi_header) == 36 && offsetof(zqi_header, end_flag) == 8 &&
              offsetof(zqi_header, logging_on) == 16 && offsetof(zqi_header, log_header) == 24 &&
              offsetof(zqi_header, selector) == 28 && offsetof(zqi_header, name_length) == 32);
static_assert(sizeof(ymx_header) == 108 && offsetof(ymx_header, call_code) == 28 &&
              offsetof(ymx_header, data_length) == 36 && offsetof(ymx_header, application_name) == 44 &&
              offsetof(ymx_header, policy_name) == 52 && offsetof(ymx_header, message_data) == 72 &&
              offsetof(ymx_header, response_name) == 88 && offsetof(ymx_header, session) == 92 &&
              offsetof(ymx_header, receive_options) == 104);
static_assert(sizeof(ymx_reply) == 52 && offsetof(ymx_reply, session) == 36 &&
              offsetof(ymx_reply, data_length) == 40 && offsetof(ymx_reply, comp_code) == 44 &&
              offsetof(ymx_reply, reason) == 48);
static_assert(sizeof(MsgDesc) == 364 && offsetof(MsgDesc, Format) == 32 && offsetof(MsgDesc, MsgId) == 48 &&
              offsetof(MsgDesc, CorrelId) == 72 && offsetof(MsgDesc, ReplyToQ) == 100 &&
              offsetof(MsgDesc, UserIdentifier) == 196 && offsetof(MsgDesc, AccountingToken) == 208 &&
              offsetof(MsgDesc, PutApplType) == 272 && offsetof(MsgDesc, PutDate) == 304 &&
              offsetof(MsgDesc, GroupId) == 324 && offsetof(MsgDesc, OriginalLength) == 360);
static_assert(sizeof(GetMsgOpts) == 100 && offsetof(GetMsgOpts, ResolvedQName) == 24 &&
              offsetof(GetMsgOpts, MatchOptions) == 72 && offsetof(GetMsgOpts, GroupStatus) == 76 &&
              offsetof(GetMsgOpts, MsgToken) == 80 && offsetof(GetMsgOpts, ReturnedLength) == 96);
static_assert(sizeof(ObjDesc) == 336 && offsetof(ObjDesc, ObjectName) == 12 &&
              offsetof(ObjDesc, AlternateUserId) == 156 && offsetof(ObjDesc, RecsPresent) == 168 &&
              offsetof(ObjDesc, ObjectRecPtr) == 192 && offsetof(ObjDesc, AlternateSecurityId) == 200 &&
              offsetof(ObjDesc, ResolvedQName) == 240 && offsetof(ObjDesc, ResolvedQMgrName) == 288);
static_assert(sizeof(PutMsgOpts) == 152 && offsetof(PutMsgOpts, ResolvedQName) == 32 &&
              offsetof(PutMsgOpts, RecsPresent) == 128 && offsetof(PutMsgOpts, PutMsgRecPtr) == 144 &&
              offsetof(PutMsgOpts, ResponseRecPtr) == 148);
static_assert(sizeof(zqi_close_block) == 20 && sizeof(zqi_conn_block) == 60 && sizeof(zqi_disc_block) == 12);
static_assert(sizeof(zqi_get_block) == 492 && offsetof(zqi_get_block, gmo) == 372 &&
              offsetof(zqi_get_block, BufferLength) == 472 && offsetof(zqi_get_block, ReturnedBytes) == 488);
static_assert(sizeof(zqi_inq_block) == 28 && sizeof(zqi_open_block) == 356 &&
              offsetof(zqi_open_block, Options) == 340 && offsetof(zqi_open_block, Hobj) == 344);
static_assert(sizeof(zqi_put_block) == 536 && offsetof(zqi_put_block, pmo) == 372 &&
              offsetof(zqi_put_block, BufferLength) == 524);
static_assert(sizeof(zqi_put1_block) == 868 && offsetof(zqi_put1_block, md) == 340 &&
              offsetof(zqi_put1_block, pmo) == 704 && offsetof(zqi_put1_block, BufferLength) == 856);
#endif

#endif
