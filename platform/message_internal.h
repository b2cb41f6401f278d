// Shared state between the message formatter, the error log and the error
// layers.
#pragma once

#include <cstdint>
#include <string>

namespace velmora::msg {

// The error log: opened by the error system's start-up.
void errlog_open(const std::string &path, const std::string &ident, const std::string &user);
void errlog_close();
// True while a log line is being built; append adds a text piece when it
// fits in the room left, eol one blank when a byte of room is left.
bool errlog_building();
void errlog_append(const unsigned char *text, int32_t length);
void errlog_eol();

} // namespace velmora::msg
