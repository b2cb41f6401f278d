// KQPROMPT: the three prompt characters of the command level (the command
// prompt, the second prompt and the continuation prompt). Each holds one
// character code, or 0 for no prompt.
#include "list_verbs_internal.h"
#include "verb_handlers.h"

#include "velmora/export.h"
#include "velmora/nlstext.h"

extern "C" {
KQ_EXPORT int KQMprompt = '>';
KQ_EXPORT int KQSprompt = '>';
KQ_EXPORT int KQCprompt = '+';
}

namespace velmora::command {
namespace {

constexpr int kKeyOff = 194;

// The first character of word; with NLS on a whole UTF-8 code point.
int first_character(const std::string &word) {
  const auto *b = reinterpret_cast<const unsigned char *>(word.data());
  if (!NLSon || b[0] < 0xC0 || word.size() < 2) return b[0];
  const int extra = b[0] >= 0xF0 ? 3 : b[0] >= 0xE0 ? 2 : 1;
  if (word.size() < static_cast<size_t>(extra) + 1) return b[0];
  int cp = b[0] & (0x3F >> extra);
  for (int i = 1; i <= extra; ++i)
    cp = (cp << 6) | (b[i] & 0x3F);
  return cp;
}

// One prompt word: absent gives the default, an empty quoted word or OFF
// gives none, anything else its first character.
int prompt_from(const std::optional<std::string> &w, bool quoted, int absent) {
  if (!w) return absent;
  if (w->empty() || (!quoted && voc_keyword(*w) == kKeyOff)) return 0;
  return first_character(*w);
}

} // namespace

int verb_kqprompt(void) {
  bool q1 = false, q2 = false, q3 = false;
  const std::optional<std::string> w1 = next_token(&q1);
  const std::optional<std::string> w2 = next_token(&q2);
  const std::optional<std::string> w3 = next_token(&q3);
  KQMprompt = prompt_from(w1, q1, '>');
  KQSprompt = prompt_from(w2, q2, KQMprompt);
  KQCprompt = prompt_from(w3, q3, '+');
  return 0;
}

} // namespace velmora::command
