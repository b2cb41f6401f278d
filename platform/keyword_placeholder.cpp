// Placeholder of the keyword codes of the command language's keyword table
// (the print verbs' helper getkey): until the keyword table exists, the
// account-flavour words, OFF, DICT and PDICT are known by their codes; any other word
// gives 0.
#include "velmora/export.h"

#include <strings.h>

extern "C" KQ_EXPORT int getkey(const char *word) {
  static const struct {
    const char *word;
    int code;
  } kKeys[] = {{"IN2", 242}, {"PICK", 211}, {"INFORMATION", 206}, {"REALITY", 205}, {"OFF", 194}, {"ON", 193}, {"COUNT", 378}, {"DICT", 20}, {"PDICT", 204}};
  if (!word) return 0;
  for (const auto &k : kKeys)
    if (strcasecmp(word, k.word) == 0) return k.code;
  return 0;
}
