// Where the command processor reads its lines: the sentence at the command
// prompt and the answers to in-line prompts. Both come through read_line,
// which prints the prompt on the terminal channel and reads one line from
// the console's standard input, without its line end.
#include "command_internal.h"
#include "velmora/kqterm.h"
#include "velmora/print.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace velmora::command {

std::optional<std::string> read_line(std::string_view prompt, int maxlen) {
  if (!prompt.empty())
    Pputs(0, static_cast<int>(prompt.size()), reinterpret_cast<const unsigned char *>(prompt.data()));
  Pflush(0);
  std::vector<char> buf(static_cast<size_t>(maxlen > 0 ? maxlen : 1) + 2);
  if (kqnt_fgets(buf.data(), static_cast<int>(buf.size()), stdin) == nullptr) return std::nullopt;
  std::string line(buf.data());
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.pop_back();
  if (maxlen > 0 && line.size() > static_cast<size_t>(maxlen)) line.resize(static_cast<size_t>(maxlen));
  return line;
}

std::optional<std::string> read_sentence(std::string_view prompt) {
  return read_line(prompt, kSentenceMax);
}

} // namespace velmora::command
