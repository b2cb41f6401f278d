// Internal text as the terminal shows it. Under NLS the terminal's text
// goes out through print channel 0's output map (no map: UTF-8 as it
// stands) and takes the screen columns that map gives each character;
// with NLS off a character is one byte and one column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::command {

class TerminalText {
public:
  // The terminal's output map as it is now.
  static TerminalText current();

  bool nls() const { return nls_; }
  void *output_map() const { return out_; }
  // The terminal's bytes for internal text; every byte is mapped, the
  // marks included.
  std::string external(std::string_view text) const;
  // Screen columns of internal text.
  int columns(std::string_view text) const;
  // Bytes of the character that starts at text[at] (never past the end).
  std::size_t char_length(std::string_view text, std::size_t at) const;
  // The internal form of a character code: under NLS a code point, else
  // one byte.
  std::string character(int code) const;
  // The code of the last character of internal text (0 when empty), and
  // where that character starts.
  int last_character(std::string_view text, std::size_t *start) const;

private:
  bool nls_ = false;
  void *out_ = nullptr;
};

} // namespace velmora::command
