// Saving a statement's result list under the name its TO SLIST clause
// gives: the SAVE.LIST verb saves select list 0, where the result lies,
// into the account's saved lists. The verb reads its words from the
// command layer's word splitter, which takes the first word ("@") as the
// verb's own and splits the rest at blanks and tabs.
//
// The name is handed as one quoted word, so that its blanks, or a first
// word such as DICT or FROM, can never make the verb write another file
// or read another list.
#include <string>

#include "../../command/verb_handlers.h"
#include "velmora/errors.h"
#include "velmora/kqstr.h"
#include "velmora/message_numbers.h"
#include "velmora/query_block.h"

extern "C" {

KQ_EXPORT int SaveResultList(queryblock *, STR name) {
  const std::string text =
      name.length > 0 ? std::string(reinterpret_cast<const char *>(name.data), static_cast<size_t>(name.length))
                      : std::string();
  char quote = 0;
  for (const char q : {'"', '\'', '\\'})
    if (text.find(q) == std::string::npos) {
      quote = q;
      break;
    }
  if (quote == 0) {
    STR shown = name;
    warning(KQMSG_LIST_NAME_UNQUOTABLE, &shown);
    return -1;
  }
  std::string words = "@ ";
  words += quote;
  words += text;
  words += quote;
  const STR sentence{static_cast<int32_t>(words.size()), reinterpret_cast<unsigned char *>(words.data())};
  velmora::command::SentenceWords verb_words(sentence);
  return velmora::command::verb_save_list(verb_words) == -1 ? -1 : 0;
}

} // extern "C"
