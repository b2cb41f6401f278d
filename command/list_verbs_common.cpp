// Helpers of the list verbs and the paragraph runner: VOC keyword numbers,
// list numbers, the default saved-list name.
#include "list_verbs_internal.h"

#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/dbscan.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

// Turns the words of a verb's sentence into keyword numbers and integers, and lists the ids of a
// file. A keyword lookup reads the word's record through the shared VOC handle, which the first
// lookup opens, and takes the number from field 2. The record is copied into a string and its
// engine buffer freed before anything is parsed. Ids are gathered by one scan and then sorted in
// the engine's string order.
extern "C" int getkey(const char *word);

namespace velmora {
extern std::string temp_list_name;
}

namespace velmora::command {

// The record of id in the account's VOC (opened when it is not), or
// nothing when there is none.
std::optional<std::string> voc_record(const std::string &id) {
  if (!VOC.fd_isopen) DBopenvoc(&VOC);
  if (!VOC.fd_isopen || id.empty()) return std::nullopt;
  int status = 0;
  STR rec = DBread(
      &VOC,
      STR{static_cast<int32_t>(id.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(id.data()))},
      &status);
  std::optional<std::string> out;
  if (status == 0) out = text_of(rec);
  // The text was copied above, so the engine's buffer can go, whether or not the read succeeded.
  if (rec.data && rec.length > 0) KQfree(rec.data);
  return out;
}


int voc_keyword(const std::string &word) {
  std::string w = !word.empty() && word[0] == '-' ? word.substr(1) : word;
  std::optional<std::string> rec = voc_record(w);
  if (!rec) {
    std::string upper = w;
    for (char &c : upper)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper != w) rec = voc_record(upper);
  }
  if (!rec) return 0;
  const std::string f1 = field_text(*rec, 1);
  if (f1.empty() || std::toupper(static_cast<unsigned char>(f1[0])) != 'K') return 0;
  // atoi gives 0 for a field without leading digits, which callers see as no keyword.
  return std::atoi(field_text(*rec, 2).c_str());
}

int keyword_of(const std::string &word) {
  return getkey(word.c_str());
}

std::string default_list_name() {
  return temp_list_name.empty() ? std::string("&TEMP0&") : temp_list_name;
}

std::optional<long> parse_integer(const std::string &word) {
  size_t i = 0;
  if (i < word.size() && (word[i] == '-' || word[i] == '+')) ++i;
  // At most nine digits are taken, so 999999999 passes, a tenth digit gives nothing, and strtol
  // cannot overflow even a 32-bit long. A lone sign is refused too.
  if (i >= word.size() || word.size() - i > 9) return std::nullopt;
  for (size_t k = i; k < word.size(); ++k)
    if (!std::isdigit(static_cast<unsigned char>(word[k]))) return std::nullopt;
  return std::strtol(word.c_str(), nullptr, 10);
}

std::optional<std::string> dict_part(int keyword) {
  if (keyword == kw::kDict) return std::string("DICT");
  if (keyword == kw::kPdict) return std::string("PDICT");
  if (keyword == kw::kData) return std::string();
  return std::nullopt;
}

std::vector<std::string> file_ids(fdesc *fd, bool *failed) {
  std::vector<std::string> ids;
  DBscanhandle h{};
  STR id{}, rec{};
  int r = DBscan(fd, 1, &id, &rec, 0, 1, nullptr, &h);
  for (; r == DBGS_RECORD; r = DBscan(fd, 0, &id, &rec, 0, 1, nullptr, &h))
    ids.push_back(text_of(id));
  // Ends the scan after an error as well. Its return value is dropped so that r still holds the
  // reason the loop stopped.
  DBscan(fd, -1, &id, &rec, 0, 1, nullptr, &h);
  if (failed) *failed = r != DBGS_EOF && r != DBGS_EMPTY;
  std::sort(ids.begin(), ids.end(), [](const std::string &a, const std::string &b) {
    const STR x{static_cast<int32_t>(a.size()),
                reinterpret_cast<unsigned char *>(const_cast<char *>(a.data()))};
    const STR y{static_cast<int32_t>(b.size()),
                reinterpret_cast<unsigned char *>(const_cast<char *>(b.data()))};
    return STRcmp(x, y) < 0;
  });
  return ids;
}

} // namespace velmora::command
