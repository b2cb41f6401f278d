// getkey, the keyword code of a word: the number a VOC keyword record (type
// K) gives it in field 2, read through the look-up the command processor
// installs (include/velmora/layer_hooks.h). A few words keep a code when
// their VOC record is missing or is no keyword: OFF, whose record in a new
// account is the verb that ends the session, ON beside it, the account
// flavours RELLEVEL names, COUNT, DICT and PDICT.
#include <strings.h>

#include "velmora/export.h"
#include "velmora/layer_hooks.h"

namespace {

int built_in(const char *word) {
  static const struct {
    const char *word;
    int code;
  } kKeys[] = {{"IN2", 242}, {"PICK", 211}, {"INFORMATION", 206}, {"REALITY", 205}, {"RX/OPEN", 600},
               {"OFF", 194}, {"ON", 193},   {"COUNT", 378},       {"DICT", 20},       {"PDICT", 204}};
  for (const auto &k : kKeys)
    if (strcasecmp(word, k.word) == 0) return k.code;
  return 0;
}

} // namespace

extern "C" KQ_EXPORT int getkey(const char *word) {
  if (word == nullptr) return 0;
  const int code = velmora::hooks::keyword_lookup(word);
  return code != 0 ? code : built_in(word[0] == '-' ? word + 1 : word);
}
