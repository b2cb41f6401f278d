/*
 * The XML library's error store as the engine's own callers reach it: the
 * store emptied before a call the engine makes itself, and an error of the
 * engine's own (a message of the library's table with its one text
 * argument) made the store's current error.
 */
#ifndef VELMORA_XMLERRORS_H
#define VELMORA_XMLERRORS_H

#include "velmora/export.h"
#include "velmora/kqstr.h"

/* The library's message whose text is its argument followed by a newline. */
#define XML_MSG_TEXT_ONLY 4002

KQ_EXTERN_C_BEGIN

KQ_EXPORT void U_xml_reset_errors(void);
/* The store is emptied, then holds message code with text (up to its
 * first NUL) as its argument. */
KQ_EXPORT void U_xml_put_error_text(int code, const STR *text);

KQ_EXTERN_C_END

#endif
