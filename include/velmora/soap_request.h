/*
 * SOAP requests: HTTP POST requests whose body is a SOAP envelope, the
 * process-wide SOAP version (1.0, 1.1, 1.2) that chooses the envelope's
 * vocabulary, and the fault read from a response.
 *
 * Shared contract: texts handed back are KQmalloc'd and NUL-terminated;
 * the caller frees them with KQfree. A dynamic array's fields are split at
 * field marks (0xFE), its values at value marks (0xFD). A request's
 * header, body and content texts are its own copies; a non-empty content
 * text is the whole request body, in place of the built envelope.
 */
#ifndef VELMORA_SOAP_REQUEST_H
#define VELMORA_SOAP_REQUEST_H

#include <stdint.h>

#include "velmora/export.h"
#include "velmora/http_request.h"
#include "velmora/kqstr.h"

/* Version codes. */
#define SOAP_VERSION_1_0 10
#define SOAP_VERSION_1_1 11
#define SOAP_VERSION_1_2 12

/* Results of the content, file and fault routines. */
#define SOAP_FILE_NOT_OPENED 2
#define SOAP_FILE_NOT_READ 3
#define SOAP_FAULT_NOT_XML 1
#define SOAP_FAULT_NONE 2

KQ_EXTERN_C_BEGIN

typedef struct soap_request {
  int16_t refs;          /* holders of the object */
  http_request *request; /* the POST request it wraps */
  STR header;            /* the SOAP header text */
  STR body;              /* the SOAP body text */
  STR content;           /* the whole request body when not empty */
} soap_request;

KQ_EXPORT int parseSOAPVersion(STR text);
KQ_EXPORT const char *SOAPVersionName(int code);
KQ_EXPORT int setSOAPVersion(STR text);
KQ_EXPORT const char *getSOAPVersion(void);
KQ_EXPORT int setSOAPHeader(soap_request *soap, STR fields);
KQ_EXPORT int setSOAPBody(soap_request *soap, STR fields);
/* isContent nonzero: text is the content; 0: text names a file holding it. */
KQ_EXPORT int loadSOAPContent(soap_request *soap, STR text, int isContent);
KQ_EXPORT int setSOAPParameters(soap_request *soap, STR nameSpace, STR method, STR parameters);
KQ_EXPORT STR buildSOAPEnvelope(soap_request *soap);
KQ_EXPORT int submitSOAPRequest(soap_request *soap, int timeout, STR *headers, STR *body);
KQ_EXPORT int writeSOAPRequest(soap_request *soap, STR fileName);
KQ_EXPORT int getSOAPRequestText(soap_request *soap, STR *text);
/* 0 with "code FM string FM detail FM actor" in *fault; 1 when the body
 * is not XML; 2 when it holds no fault. */
KQ_EXPORT int getSOAPFault(STR body, STR *fault);
/* Releases one holder; the last frees the request and its texts. 0. */
KQ_EXPORT int freeSOAPRequest(soap_request *soap);

KQ_EXTERN_C_END

#endif
