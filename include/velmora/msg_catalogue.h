/*
 * The run-time message catalogue's file ("SYS.MESSAGE" of the home), for
 * the command processor, which makes its paths absolute before the session
 * changes directory.
 */
#ifndef VELMORA_MSG_CATALOGUE_H
#define VELMORA_MSG_CATALOGUE_H

#include "velmora/fdesc.h"

#ifdef __cplusplus
namespace velmora {
// The message file's descriptor while this process has it open, else null.
fdesc *msg_catalogue_file();
} // namespace velmora
#endif

#endif
