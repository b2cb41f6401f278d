// The verbs that fill one numbered select list from records: QSELECT (the
// values of records, or of one field of them), NSELECT (the ids of a list
// that a file lacks) and FORM.LIST (the values of one record). QSELECT and
// NSELECT build in a scratch list and replace their target only on
// success.
#include "list_verbs_internal.h"

#include "velmora/atvar.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/dbscan.h"
#include "velmora/dirfile.h"
#include "velmora/errlayer.h"
#include "velmora/errors.h"
#include "velmora/kqmsg.h"
#include "velmora/saved_lists.h"
#include "velmora/select.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace velmora::command {
namespace {

STR view(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

// A scratch list closed when the holder ends (unless it was moved on).
struct Scratch {
  sellist list{};
  Scratch() { SELinit(&list); }
  ~Scratch() { SELclose(&list); }
  Scratch(const Scratch &) = delete;
  Scratch &operator=(const Scratch &) = delete;
};

// The file words: an optional dictionary keyword, then the file name.
struct FileWords {
  std::string dict, name;
  bool given = false;
  bool missing_name = false; // a dictionary keyword without a file name
};
FileWords file_words(SentenceWords &words) {
  FileWords f;
  const std::optional<std::string> w = words.next();
  if (!w) return f;
  if (const auto d = dict_part(voc_keyword(*w))) {
    f.dict = *d;
    const std::optional<std::string> n = words.next();
    if (!n) {
      f.missing_name = true;
      return f;
    }
    f.name = *n;
  } else {
    f.name = *w;
  }
  f.given = true;
  return f;
}

std::string prompt_text(int msgno) {
  std::string t = text_of(kqgetmsg(msgno));
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || static_cast<unsigned char>(t.back()) == AM))
    t.pop_back();
  return t;
}

// The first word of an answer read after a prompt message; empty when none.
std::string ask_word(int msgno) {
  const std::optional<std::string> line = read_line(prompt_text(msgno), kSentenceMax);
  if (!line) return {};
  size_t a = line->find_first_not_of(" \t");
  if (a == std::string::npos) return {};
  const size_t b = line->find_first_of(" \t", a);
  return line->substr(a, b == std::string::npos ? std::string::npos : b - a);
}

// Opens the file the words name; when none is named or it cannot be
// opened, asks for a file name (message 1081) and tries that. False when
// no file is open in the end.
bool open_or_ask(OpenFile &file, const FileWords &f) {
  if (f.given) {
    if (file.open(f.dict, f.name)) return true;
    warning(KQMSG_CANNOT_OPEN_FILE, f.name.c_str());
  }
  const std::string name = ask_word(KQMSG_LIST_ASK_FILE);
  if (name.empty()) return false;
  if (file.open("", name)) return true;
  warning(KQMSG_CANNOT_OPEN_FILE, name.c_str());
  return false;
}

// Parses the list-number clause after FROM or TO into n; false after a
// message (1435 the keyword twice, 1427 missing, 1428 not 0 to 10).
bool number_clause(SentenceWords &words, const std::string &keyword, std::optional<int> &n) {
  if (n) {
    printmsg(KQMSG_LIST_TWICE, keyword.c_str());
    return false;
  }
  const std::optional<std::string> w = words.next();
  if (!w) {
    printmsg(KQMSG_LIST_NO_NUMBER);
    return false;
  }
  const std::optional<long> v = parse_integer(*w);
  if (!v || *v < 0 || *v >= SEL_NUMBERED) {
    printmsg(KQMSG_LIST_BAD_NUMBER, w->c_str());
    return false;
  }
  n = static_cast<int>(*v);
  return true;
}

// Ends a verb that built list n: messages 1425 and 1172 for no ids, else
// the list made readable and message 1080. The count, or -1.
int finish_list(sellist &list, int n, int32_t count) {
  if (count == 0) {
    SELclose(&list);
    printmsg(KQMSG_LIST_NO_IDS);
    printmsg(KQMSG_LIST_CLEARED, n);
  } else {
    if (SELactivate(&list, nullptr) != 0) return -1;
    printmsg(KQMSG_LIST_COUNT, count, n);
  }
  return count;
}

} // namespace

extern "C" KQ_EXPORT int list_record_items(fdesc *file, sellist *list, STR id, int field, int32_t *count) {
  int status = 0;
  STR rec = DBread(file, id, &status);
  if (status != 0) {
    if (rec.data && rec.length > 0) KQfree(rec.data);
    const std::string name = text_of(id);
    warning(KQMSG_NO_RECORD_ID, name.c_str());
    return -1;
  }
  std::string text = text_of(rec);
  if (rec.data && rec.length > 0) KQfree(rec.data);
  if (field > 0) text = field_text(text, field);
  if (text.empty()) return 0;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    const unsigned char c = i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
    if (i == text.size() || c >= 0xFC || c == '\n') {
      SELadd(list, static_cast<int32_t>(i - start), reinterpret_cast<unsigned char *>(text.data() + start));
      ++*count;
      start = i + 1;
    }
  }
  return 0;
}

// QSELECT [DICT|PDICT|DATA] file [id ...] [FROM n] [TO n] [SAVING f]
int verb_qselect(SentenceWords &words) {
  std::optional<int> from, to;
  OpenFile file;
  int result = -1;
  const int code = catch_fatal(LAYER_VERB, [&] {
    const FileWords f = file_words(words);
    if (f.missing_name) {
      printmsg(KQMSG_LIST_NO_FILE_NAME);
      return;
    }
    if (!open_or_ask(file, f)) return;
    std::optional<long> field;
    std::vector<std::string> ids;
    bool quoted = false;
    for (std::optional<std::string> w = words.next_token(&quoted); w; w = words.next_token(&quoted)) {
      const int k = quoted ? 0 : voc_keyword(*w);
      if (k == kw::kFrom || k == kw::kTo) {
        if (!number_clause(words, *w, k == kw::kFrom ? from : to)) return;
      } else if (k == kw::kSaving) {
        if (field) {
          printmsg(KQMSG_LIST_TWICE, w->c_str());
          return;
        }
        const std::optional<std::string> fw = words.next();
        field = fw ? parse_integer(*fw) : std::nullopt;
        if (!field || *field < 0) {
          printmsg(KQMSG_LIST_BAD_FIELD, fw.value_or("").c_str());
          return;
        }
      } else {
        ids.push_back(*w);
      }
    }
    if (from && Select[*from].sl_state == SEL_EMPTY) {
      warning(KQMSG_LIST_EMPTY, *from);
      to = to.value_or(0);
      return;
    }
    from = from.value_or(0);
    to = to.value_or(0);
    if (ids.empty() && Select[*from].sl_state == SEL_EMPTY) {
      const std::string id = ask_word(KQMSG_LIST_ASK_IDS);
      if (id.empty()) return;
      ids.push_back(id);
    }
    Scratch scratch;
    if (SELmake(&scratch.list, 0) != 0) return;
    int32_t count = 0;
    const int fno = static_cast<int>(field.value_or(0));
    // The ids of the source list, then the ids given.
    while (Select[*from].sl_state != SEL_EMPTY) {
      int end = 0;
      STR id = listset_next_id(&Select[*from], &end);
      if (end) break;
      list_record_items(file.fd(), &scratch.list, id, fno, &count);
      KQfree(id.data);
    }
    if (ids.size() == 1 && ids[0] == "*") ids = file_ids(file.fd());
    for (const std::string &id : ids)
      list_record_items(file.fd(), &scratch.list, view(id), fno, &count);
    file.close();
    SELclose(&Select[*to]);
    if (count == 0) {
      printmsg(KQMSG_LIST_NO_IDS);
      printmsg(KQMSG_LIST_CLEARED, *to);
    } else {
      if (SELactivate(&scratch.list, nullptr) != 0) return;
      SELcpy(&Select[*to], &scratch.list);
      printmsg(KQMSG_LIST_COUNT, count, *to);
    }
    Select[*to].sl_count = count;
    set_at_number(AT_SELECTED, count);
    result = count;
  });
  if (code != 0 || result < 0) {
    // The failure path: the lists named so far are closed.
    if (from) SELclose(&Select[*from]);
    if (to) {
      SELclose(&Select[*to]);
      Select[*to].sl_count = 0;
    }
    set_at_number(AT_SELECTED, -1);
    return -1;
  }
  return result;
}

// NSELECT [DICT|PDICT|DATA] file [FROM n] [TO n]
int verb_nselect(SentenceWords &words) {
  std::optional<int> from, to;
  int32_t count = 0;
  bool failed = false;
  OpenFile file;
  [&] {
    const FileWords f = file_words(words);
    if (!f.given) {
      printmsg(f.missing_name ? KQMSG_LIST_NO_FILE_NAME : KQMSG_LIST_NO_FILE_WORD);
      return;
    }
    for (std::optional<std::string> w = words.next(); w; w = words.next()) {
      const int k = voc_keyword(*w);
      if (k != kw::kFrom && k != kw::kTo) {
        printmsg(KQMSG_LIST_UNEXPECTED, w->c_str());
        return;
      }
      if (!number_clause(words, *w, k == kw::kFrom ? from : to)) return;
    }
    from = from.value_or(0);
    to = to.value_or(0);
    if (Select[*from].sl_state == SEL_EMPTY) {
      warning(KQMSG_LIST_EMPTY, *from);
      return;
    }
    if (!file.open(f.dict, f.name)) {
      printmsg(KQMSG_CANNOT_OPEN_FILE, f.name.c_str());
      return;
    }
    Scratch scratch;
    if (SELmake(&scratch.list, 0) != 0) {
      failed = true;
      return;
    }
    for (;;) {
      int end = 0;
      STR id = listset_next_id(&Select[*from], &end);
      if (end) break;
      int status = 1;
      STR probe = DBprobe(file.fd(), id, &status);
      if (probe.data && probe.length > 0) KQfree(probe.data);
      if (status != 0) {
        SELadd(&scratch.list, id.length, id.data);
        ++count;
      }
      KQfree(id.data);
    }
    SELclose(&Select[*to]);
    if (count == 0) {
      printmsg(KQMSG_LIST_NO_IDS);
      printmsg(KQMSG_LIST_CLEARED, *to);
    } else if (SELactivate(&scratch.list, nullptr) != 0) {
      failed = true;
    } else {
      SELcpy(&Select[*to], &scratch.list);
      printmsg(KQMSG_LIST_COUNT, count, *to);
    }
  }();
  file.close();
  const int result = failed ? -1 : count;
  set_at_number(AT_SELECTED, result);
  if (to) Select[*to].sl_count = result < 0 ? 0 : result;
  return result;
}

// FORM.LIST [DICT|PDICT|DATA] file id [TO n]
int verb_form_list(SentenceWords &words) {
  OpenFile file;
  std::optional<int> target;
  int result = -1;
  const int code = catch_fatal(LAYER_VERB, [&] {
    const FileWords f = file_words(words);
    if (f.missing_name) {
      printmsg(KQMSG_LIST_NO_FILE_NAME);
      return;
    }
    if (!open_or_ask(file, f)) return;
    bool quoted = false;
    std::optional<std::string> id = words.next_token(&quoted);
    if (!id) {
      const std::string answer = ask_word(KQMSG_LIST_ASK_IDS);
      if (answer.empty()) return;
      id = answer;
    }
    int n = 0;
    if (const std::optional<std::string> w = words.next(); w && voc_keyword(*w) == kw::kTo) {
      const std::optional<std::string> nw = words.next();
      const std::optional<long> v = nw ? parse_integer(*nw) : std::nullopt;
      const long num = v.value_or(0);
      if (num < 0 || num >= SEL_NUMBERED) {
        warning(KQMSG_LIST_RANGE, nw->c_str());
        result = -2; // no list is touched
        return;
      }
      n = static_cast<int>(num);
    }
    target = n;
    sellist &list = Select[n];
    if (SELmake(&list, 0) != 0) return;
    int32_t count = 0;
    if (list_record_items(file.fd(), &list, view(*id), 0, &count) != 0) return;
    file.close();
    const int r = finish_list(list, n, count);
    if (r < 0) return;
    list.sl_count = count;
    set_at_number(AT_SELECTED, count);
    result = count;
  });
  file.close();
  if (code != 0 || result < 0) {
    if (target && result != -2) {
      SELclose(&Select[*target]);
      Select[*target].sl_count = 0;
    }
    set_at_number(AT_SELECTED, -1);
    return -1;
  }
  return result;
}

} // namespace velmora::command
