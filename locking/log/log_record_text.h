// Whether a log record's text is whole, shared by the readers of log files
// and of raw logs: a writer killed while it streamed a record leaves one
// whose rest the next writer filled with zeros.
#pragma once

#include <cstdint>

#include "velmora/lglog.h"

namespace velmora::lg {

// A record built by the record builder ends with the separator of its data
// field and carries its own check sum and lengths; a record cut short is
// not whole.
bool record_text_whole(const unsigned char *text, std::int32_t length);

// Whether the record header names d's log and the record at d's position
// as the one before it: the chain goes on after that record.
bool record_follows(const unsigned char *header, const lg_descriptor *d);

} // namespace velmora::lg
