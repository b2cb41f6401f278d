// What the select-list verbs, the saved-list verbs and the paragraph runner
// share: keyword numbers read from the VOC, list numbers, the default list
// name and the message numbers.
#pragma once

#include "velmora/dbclose.h"
#include "velmora/fdesc.h"
#include "verb_handlers.h"

#include <optional>
#include <string>
#include <vector>

namespace velmora::command {

// An engine file opened by its VOC name, closed when the holder ends.
class OpenFile {
public:
  OpenFile() = default;
  ~OpenFile() { close(); }
  OpenFile(const OpenFile &) = delete;
  OpenFile &operator=(const OpenFile &) = delete;
  bool open(const std::string &dict, const std::string &name) {
    close();
    open_ = DBopenfile(&fd_, static_cast<int>(dict.size()), dict.c_str(), static_cast<int>(name.size()),
                       name.c_str()) == 0;
    return open_;
  }
  void close() {
    if (open_) DBclose(&fd_);
    open_ = false;
  }
  bool is_open() const { return open_; }
  fdesc *fd() { return &fd_; }

private:
  fdesc fd_{};
  bool open_ = false;
};

// Keyword numbers (field 2 of a VOC keyword record).
namespace kw {
constexpr int kGreater = 3, kEqual = 4, kGreatEq = 5, kLess = 6, kNotEqual = 7, kLessEq = 8;
constexpr int kMatches = 11, kNotMatch = 25;
constexpr int kDict = 20, kNoPage = 30, kLptr = 33, kOverwrite = 34, kAll = 37, kSaving = 59;
constexpr int kTo = 61, kData = 63, kFrom = 66;
constexpr int kThen = 192, kNoCounter = 202, kPdict = 204, kHex = 207, kTerminal = 208;
constexpr int kLoop = 212, kRepeat = 213, kGoto = 214, kIf = 215;
constexpr int kCountSup = 293, kSuppress = 533, kDiff = 601, kInter = 602, kUnion = 603;
} // namespace kw

// The keyword number of word: its VOC record (as given, then upper-cased;
// a leading "-" ignored) when field 1 begins with K; 0 otherwise.
int voc_keyword(const std::string &word);

// The keyword number of a word: its VOC keyword record, else the keyword
// table's code; 0 for a word that is no keyword.
int keyword_of(const std::string &word);

// The session's default saved-list name, "&TEMP<user number>&".
std::string default_list_name();

// A decimal integer (an optional sign and digits), or nothing.
std::optional<long> parse_integer(const std::string &word);

// The dictionary part of a dictionary keyword ("DICT", "PDICT", "" for
// DATA); nothing for any other keyword number.
std::optional<std::string> dict_part(int keyword);

// Every record id of an open file, in ascending order; *failed tells
// whether the scan stopped on an error.
std::vector<std::string> file_ids(fdesc *fd, bool *failed = nullptr);

// The worker of the set verbs: 1 intersection, 2 difference, 3 union,
// 4 MERGE.LIST.
int listset_verb(SentenceWords &words, int mode);

} // namespace velmora::command
