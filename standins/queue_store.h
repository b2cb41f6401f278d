// The queues of the stand-in messaging libraries: one file per queue,
// <root>/<queue manager>/<queue>.q, where root is the folder the setting
// VELMORA_QUEUE_DIR names. A queue file is a run of records (a 12-byte
// head: magic, live flag, data length; the message descriptor; the data),
// appended by a put and marked taken by a get, each under an exclusive
// lock of the file, so that several processes share a queue. A file whose
// records are all taken is emptied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/messaging.h"
#include "zqic32.h"

namespace velmora::standin {

// A queue or queue-manager name that names a file of its own: letters,
// digits, ".", "_", "%" and "-", not starting with "."; at most 48.
bool valid_name(std::string_view name);
// A fixed-width name field without its trailing NULs and blanks.
std::string field_name(const char *field, size_t width);
// The queue folder of a queue manager (made when missing); empty when the
// setting is not given or the folder cannot be made.
std::string manager_folder(const std::string &manager);
std::string queue_path(const std::string &folder, const std::string &queue);

struct Message {
  MsgDesc md{};
  std::vector<unsigned char> data;
};

enum class Take {
  Got,     // the message was taken (data cut to room when truncated)
  Peeked,  // only its descriptor and length were read; it stays
  None,    // no message matches
  TooLong, // the first match is longer than room; it stays
  Failed,  // the file could not be read or written
};

// Appends a message; false when the file cannot be written.
bool put_message(const std::string &path, const MsgDesc &md, std::span<const unsigned char> data);
// Looks for the first live message that match accepts. With peek it is only
// looked at; otherwise it is taken when its length fits room, or when
// truncate lets it be cut to room. full_length receives its length.
Take take_message(const std::string &path, const std::function<bool(const MsgDesc &)> &match, size_t room,
                  bool truncate, bool peek, Message &out, size_t &full_length);
// The number of live messages (0 for a missing file).
int queue_depth(const std::string &path);
// A new 24-byte message identifier, unique across processes.
void new_message_id(unsigned char (&id)[24]);
// The put date and time fields ("YYYYMMDD", "HHMMSSTH").
void stamp(MsgDesc &md);

} // namespace velmora::standin
