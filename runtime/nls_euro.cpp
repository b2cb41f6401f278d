// The euro and SQL null settings of the process and the routines that swap
// these bytes in strings.
#include <cstring>

#include "velmora/nlslocale.h"

extern "C" {

KQ_EXPORT int euroOn = 0;
KQ_EXPORT int termEuroOn = 0;
KQ_EXPORT unsigned char systemEuro = 0x80;
KQ_EXPORT unsigned char terminalEuro = 0x80;
KQ_EXPORT int clientEuroOn = 0;
KQ_EXPORT unsigned char clientEuro = 0x80;

KQ_EXPORT STR mapEuroString(int32_t length, unsigned char *text, unsigned char from, unsigned char to) {
  if (from != to && text != nullptr)
    for (int32_t i = 0; i < length; ++i)
      if (text[i] == from) text[i] = to;
  return {length, text};
}

KQ_EXPORT char *mapEuro(char *text, unsigned char from, unsigned char to) {
  if (text != nullptr)
    mapEuroString(static_cast<int32_t>(std::strlen(text)), reinterpret_cast<unsigned char *>(text), from, to);
  return text;
}

KQ_EXPORT void U_conveuro_sqlnull(STR *text, unsigned char null_from, unsigned char null_to,
                                  unsigned char euro_from, unsigned char euro_to) {
  if (text == nullptr || text->data == nullptr || text->length <= 0) return;
  unsigned char *p = text->data;
  const int32_t n = text->length;
  // The null byte is changed only where it stands alone: at the start or
  // after a mark, and at the end or before a mark. Decided on the bytes as
  // they were, before any euro byte changes.
  if (null_from != null_to)
    for (int32_t i = 0; i < n; ++i)
      if (p[i] == null_from && (i == 0 || p[i - 1] >= 0xF8) && (i == n - 1 || p[i + 1] >= 0xF8))
        p[i] = null_to;
  if (euro_from != euro_to) mapEuroString(n, p, euro_from, euro_to);
}

KQ_EXPORT unsigned char getSQLNUL(void) {
  return SQLNUL[0];
}

} // extern "C"
