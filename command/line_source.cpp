// Where the command processor reads its lines: the sentence at the command
// prompt and the answers to in-line prompts. Both come through read_line,
// which prints the prompt on the terminal channel and reads one line through
// the terminal input (the DATA stack first), without its line end.
#include "command_internal.h"
#include "velmora/errlayer.h"
#include "velmora/kqterm.h"
#include "velmora/terminal_input.h"
#include "velmora/print.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace velmora::command {

namespace {
// The end of the input ends the read with a fatal error; for a prompt's
// answer that only means no answer came, so its message is not shown.
int quiet_end(int, int, va_list *) {
  return 0;
}
} // namespace

std::optional<std::string> read_line(std::string_view prompt, int maxlen) {
  // The prompt's last character goes to input as its prompt character, so
  // that the answer is shown (or not) by the same rules as a sentence.
  Pflush(0);
  try {
    ErrorLayer read_level(LAYER_COMMAND, nullptr, nullptr, quiet_end);
    const STR line = input_after(prompt, maxlen > 0 ? maxlen : 0, 0, [](std::string_view lead) {
      Pputs(0, static_cast<int>(lead.size()), reinterpret_cast<const unsigned char *>(lead.data()));
      Pflush(0);
    });
    return std::string(reinterpret_cast<const char *>(line.data), static_cast<size_t>(line.length));
  } catch (const FatalError &) {
    return std::nullopt;
  }
}

std::optional<std::string> read_sentence(std::string_view prompt) {
  return read_line(prompt, kSentenceMax);
}

} // namespace velmora::command
