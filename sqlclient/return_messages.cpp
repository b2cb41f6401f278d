// The message-return buffer of a session that serves SQL requests: while a
// local server call runs, the diagnostics the session reports for its
// client are queued in the per-process segment's 2048-byte buffer (entries
// "code<VM>W<VM>text", field marks between them) instead of being printed.
// The buffer's entry count tells the statement and command layers that
// the client already has a message; the calls take the entries over.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "local_frame.h"
#include "server_calls.h"
#include "velmora/kqsignal.h"
#include "velmora/kqstr.h"
#include "velmora/ppseg.h"
#include "velmora/print.h"

namespace velmora::sqlclient {
namespace {

constexpr uint16_t kBufferSize = 2048;
constexpr char kFieldMark = '\xFE', kValueMark = '\xFD';

bool has_buffer() {
  return ppseg_base() != nullptr && (pp_word(PPS_MODE_WORD) & PPS_MODE_BUFFER) != 0;
}

// Empties the buffer, keeping it for the next entries.
void empty_buffer() {
  pp_set_half(PPS_CAPTURE_COUNT, 0);
  pp_set(PPS_CAPTURE_LENGTH, 0);
  pp_set_half(PPS_CAPTURE_ROOM, kBufferSize);
}

// Makes the buffer on first use; false when it cannot be had.
bool make_buffer() {
  if (has_buffer()) return true;
  // The buffer comes from the print arena, made by the print set-up.
  if (!print_set_up()) Pinit();
  CriticalSection hold;
  void *buf = Pmalloc(kBufferSize);
  if (buf == nullptr) return false;
  pp_set(PPS_CAPTURE_ADDR, pp_addr(buf));
  pp_set(PPS_MODE_WORD, pp_word(PPS_MODE_WORD) | PPS_MODE_BUFFER);
  empty_buffer();
  return true;
}

} // namespace

int append_return_message(int32_t native, const std::string &text) {
  if (ppseg_base() == nullptr || !serving_call()) return 2;
  if (!make_buffer()) return -1;
  const uint16_t count = pp_half(PPS_CAPTURE_COUNT);
  char head[24];
  const int n = std::snprintf(head, sizeof head, "%s%.6d%cW%c", count != 0 ? "\xFE" : "", static_cast<int>(native),
                              kValueMark, kValueMark);
  // Marks inside the text would split the entry: they are shown as the
  // captured output shows them.
  std::string shown = text;
  for (char &c : shown)
    c = c == kFieldMark ? ',' : c == kValueMark ? '*' : c;
  const std::string entry = std::string(head, static_cast<size_t>(n)) + shown;
  const uint16_t room = pp_half(PPS_CAPTURE_ROOM);
  if (entry.size() > room) return 1;
  const uint32_t length = pp_word(PPS_CAPTURE_LENGTH);
  std::memcpy(pp_ptr(pp_word(PPS_CAPTURE_ADDR)) + length, entry.data(), entry.size());
  pp_set(PPS_CAPTURE_LENGTH, length + static_cast<uint32_t>(entry.size()));
  pp_set_half(PPS_CAPTURE_ROOM, static_cast<uint16_t>(room - entry.size()));
  pp_set_half(PPS_CAPTURE_COUNT, static_cast<uint16_t>(count + 1));
  return 0;
}

std::vector<std::pair<int32_t, std::string>> take_return_messages() {
  std::vector<std::pair<int32_t, std::string>> out;
  if (!has_buffer()) return out;
  if (pp_half(PPS_CAPTURE_COUNT) != 0) {
    const std::string all(reinterpret_cast<const char *>(pp_ptr(pp_word(PPS_CAPTURE_ADDR))),
                          pp_word(PPS_CAPTURE_LENGTH));
    size_t start = 0;
    while (start <= all.size()) {
      size_t end = all.find(kFieldMark, start);
      if (end == std::string::npos) end = all.size();
      const std::string entry = all.substr(start, end - start);
      // code VM kind VM text
      const size_t first = entry.find(kValueMark);
      const size_t second = first == std::string::npos ? first : entry.find(kValueMark, first + 1);
      const int32_t code = static_cast<int32_t>(std::strtol(entry.substr(0, first).c_str(), nullptr, 10));
      out.emplace_back(code, second == std::string::npos ? std::string() : entry.substr(second + 1));
      start = end + 1;
    }
  }
  empty_buffer();
  return out;
}

} // namespace velmora::sqlclient
