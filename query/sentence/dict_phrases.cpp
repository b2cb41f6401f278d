// Phrases expanded into the item names they stand for, and the
// statement-local cache of dictionary items that SQL statements read
// instead of the dictionary (items compiled for EVAL expressions and items
// defined for named expressions live only there).
#include <deque>
#include <string>
#include <vector>

#include "column_text.h"
#include "query_internal.h"
#include "velmora/compile_context.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/errors.h"
#include "velmora/query_columns.h"
#include "velmora/query_parser.h"

using namespace velmora::query::cols;

namespace {

// Keyword numbers that steer a phrase's expansion.
constexpr int kKwBy = 12, kKwByDsnd = 13, kKwByExp = 48, kKwByExpDsnd = 49, kKwAssocWith = 303;
constexpr int kKwBreakSup = 42, kKwIdSup = 18, kKwAssocRow = 322;
// The read-lock options of a cached item read under lock.
constexpr int kReadLockKinds = 0x12000;

// Only a zero status counts as found, so a record that exists but is empty can be told from a
// missing one. A null dictionary reads as not found.
std::string read_item(fdesc *fd, const std::string &id, bool *found) {
  *found = false;
  if (fd == nullptr) return {};
  int status = 0;
  STR r = DBread(fd, view(id), &status);
  std::string out = text(r);
  if (status == 0) *found = true;
  if (r.data != nullptr) KQfree(r.data);
  return out;
}

bool is_phrase(const std::string &item) {
  const std::string t = field(item, 1);
  return t.size() >= 2 && upper(t[0]) == 'P' && upper(t[1]) == 'H';
}

// The empty word counts too, and a number needs at least one digit and at most one point: "-1.5"
// passes, while "-" and "1.2.3" do not.
bool quoted_or_number(const std::string &w) {
  if (w.empty()) return true;
  if (w[0] == '"' || w[0] == '\'' || w[0] == '\\') return true;
  std::size_t i = w[0] == '-' || w[0] == '+' ? 1 : 0;
  bool digit = false, point = false;
  for (; i < w.size(); ++i) {
    if (w[i] >= '0' && w[i] <= '9') {
      digit = true;
    } else if (w[i] == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  return digit;
}

std::string expression_of(const std::string &item) {
  STR e = GetDictExpression(view(item));
  std::string out = text(e);
  release(e);
  return out;
}

// The words of a phrase, queued ahead of the rest of the list; the end
// entry of a phrase closes its expansion (takes it off the open list).
struct Word {
  std::string text;
  bool phrase_end = false;
};

// Pushes to the front in reverse so the words come out in reading order: "A B" ahead of a queued C
// gives A, B, end entry, C.
void queue_words(std::deque<Word> &queue, const std::string &expr) {
  std::vector<std::string> words = split(expr, ' ');
  queue.push_front(Word{"", true});
  for (auto it = words.rbegin(); it != words.rend(); ++it)
    if (!it->empty()) queue.push_front(Word{*it, false});
}

// Works through one queue instead of recursing: a nested phrase is replaced in place by its own
// words, so items keep the order in which the phrases name them.
std::string expand(tableref *t, fdesc *dict, const std::string &top_item, const std::string &top_name,
                   int mode, int addkey) {
  std::deque<Word> queue;
  // The phrases being expanded (outermost first), by name and by text: a
  // phrase met again inside its own expansion is dropped, so that phrases
  // that name themselves or each other end.
  std::vector<std::pair<std::string, std::string>> open{{top_name, top_item}};
  queue_words(queue, expression_of(top_item));
  std::vector<std::string> result;
  bool idsup = false, assoc_row_met = false;
  const bool restr = t != nullptr && !empty(t->unnest) && t->fd != nullptr && t->assoc_key[0] == 0;
  int skip = 0;
  bool skip_quoted_next = false;
  while (!queue.empty()) {
    const Word w = queue.front();
    queue.pop_front();
    if (w.phrase_end) {
      // The outermost phrase stays on the list, since its end entry is the last one in the queue.
      if (open.size() > 1) open.pop_back();
      continue;
    }
    // Drops the operand of a keyword. After kKwBreakSup a quoted text may come before the field,
    // so a quoted word renews the skip: both the text and the field go, while an unquoted word is
    // itself the field.
    if (skip > 0) {
      --skip;
      if (skip_quoted_next && (w.text[0] == '"' || w.text[0] == '\'' || w.text[0] == '\\')) skip = 1;
      skip_quoted_next = false;
      continue;
    }
    bool found = false;
    // The dictionary is asked before the literal test and the VOC, so an item whose name is also a
    // keyword or a number is still taken as an item.
    const std::string item = read_item(dict, w.text, &found);
    if (found) {
      if (!is_phrase(item)) {
        result.push_back(w.text);
        continue;
      }
      bool again = false;
      // The text comparison also catches a phrase stored under a second name, and the outermost
      // phrase when it was passed as text and has no name.
      for (const auto &[name, txt] : open)
        if ((!name.empty() && name == w.text) || txt == item) again = true;
      (void)mode;
      if (again) continue;
      open.emplace_back(w.text, item);
      queue_words(queue, expression_of(item));
      continue;
    }
    if (quoted_or_number(w.text)) continue;
    const std::string voc = read_item(&VOC, w.text, &found);
    if (!found) {
      // A word known to neither the dictionary nor the VOC is kept for the caller; one the VOC
      // does know is dropped unless its keyword is handled below.
      result.push_back(w.text);
      continue;
    }
    const std::string type = field(voc, 1);
    if (type.empty() || upper(type[0]) != 'K') continue;
    switch (leading_number(field(voc, 2))) {
    case kKwBy:
    case kKwByDsnd:
    case kKwByExp:
    case kKwByExpDsnd:
    case kKwAssocWith:
      skip = 1;
      break;
    case kKwBreakSup:
      skip = 1;
      skip_quoted_next = true;
      break;
    case kKwIdSup:
      idsup = true;
      break;
    case kKwAssocRow:
      if (restr && !assoc_row_met) result.push_back(w.text);
      assoc_row_met = true;
      break;
    default:
      break;
    }
  }
  std::string list = join(result, ' ');
  if (restr && !assoc_row_met && !list.empty()) list += " @ASSOC_ROW";
  // The id suppression may come from any nested phrase, so this can be decided only once the queue
  // is empty.
  if (addkey && !idsup) {
    bool has_id = false;
    read_item(dict, "@ID", &has_id);
    if (has_id) list = list.empty() ? "@ID" : "@ID " + list;
  }
  return list;
}

tableref *default_table(velmora::query::CompileContext &cx, tableref *t) {
  if (t != nullptr) return t;
  return cx.block != nullptr ? cx.block->tables : nullptr;
}

// The throw keeps the noreturn promise even if fatal comes back.
[[noreturn]] void cache_broken() {
  fatal(KQMSG_DICT_CACHE_BROKEN);
  throw velmora::FatalError(KQMSG_DICT_CACHE_BROKEN);
}

namenode *new_node(const std::string &s) {
  auto *n = static_cast<namenode *>(KQcalloc(1, sizeof(namenode)));
  n->name = owned(s);
  return n;
}

} // namespace

extern "C" {

// Mode 0 returns the phrase text's expression unexpanded, mode 1 takes a name to look up, and
// other modes take the phrase text itself. A name that is no phrase gives a null string, whereas
// an empty expansion still gives "PH" and a field mark.
KQ_EXPORT STR PhraseItemList(tableref *t, fdesc *dict, STR text_in, int mode, int addkey) {
  std::string item = text(text_in), name;
  if (mode == 1) {
    name = item;
    bool found = false;
    item = read_item(dict, name, &found);
    if (!found || !is_phrase(item)) return STR{0, nullptr};
  }
  std::string list = mode == 0 ? expression_of(item) : expand(t, dict, item, name, mode, addkey);
  std::string out = "PH";
  out += static_cast<char>(AM);
  out += list;
  return owned(out);
}

// Names and texts are parallel lists matched by position. An entry with an empty text marks an
// item that lives in the dictionary, so the search passes over it and the record is read there.
// The lock option matters only for that read; a cache hit takes no lock.
KQ_EXPORT STR GetDictItemCached(tableref *t, fdesc *dict, STR name, int *status, int lock) {
  auto &cx = velmora::query::compile_context();
  t = default_table(cx, t);
  if (t != nullptr) {
    namenode *n = t->cache_names, *x = t->cache_texts;
    for (; n != nullptr; n = n->next, x = x->next) {
      if (x == nullptr) cache_broken();
      if (same(n->name, name) && !empty(x->name)) {
        *status = 0;
        return owned(x->name);
      }
    }
  }
  int st = 0;
  STR r = lock ? DBReadLock(dict, name, &st, kReadLockKinds, 1) : DBread(dict, name, &st);
  *status = st;
  return r;
}

// Works only on the newest name, which append_cache_name must have added just before an append.
// With append set it supplies the missing text; without it, it replaces the one-character
// placeholder that AS left. Any other state is fatal, as the two lists would no longer match.
KQ_EXPORT void CacheDictItem(tableref *t, STR name, STR txt, int append) {
  auto &cx = velmora::query::compile_context();
  t = default_table(cx, t);
  if (t == nullptr || t->cache_names == nullptr) cache_broken();
  namenode *n = t->cache_names, *x = t->cache_texts, *last_text = nullptr;
  // Tracks the link where the last name's text belongs: with names A, B, C and texts a, b the walk
  // ends on C with this pointing at b's next link.
  namenode **text_tail = &t->cache_texts;
  while (n->next != nullptr) {
    if (x == nullptr) cache_broken();
    n = n->next;
    text_tail = &x->next;
    x = x->next;
  }
  last_text = x;
  if (!same(n->name, name)) cache_broken();
  if (last_text == nullptr && append) {
    *text_tail = new_node(text(txt));
    return;
  }
  if (last_text != nullptr && last_text->name.length == 1 && !append) {
    release(last_text->name);
    last_text->name = owned(txt);
    return;
  }
  cache_broken();
}

KQ_EXPORT void WriteTempItem(outcol *column, colattr *quals) {
  auto &cx = velmora::query::compile_context();
  if (!cx.sql_mode || column == nullptr || quals == nullptr) return;
  // The column's 1-based place in the block's output list gives the item its number, so the third
  // column becomes I30003.
  int32_t number = 1;
  for (outcol *c = cx.block != nullptr ? cx.block->outcols : nullptr; c != nullptr && c != column;
       c = c->next)
    ++number;
  std::string item = "I" + std::to_string(30000 + number);
  item += static_cast<char>(AM);
  item += "@ID";
  auto *file_star = static_cast<tableref *>(cx.parse.ColumnTableRef);
  tableref *t = file_star;
  // If the column has no table either, null is passed on and CacheDictItem falls back to the
  // block's first table.
  if (t == nullptr && column->ref != nullptr && column->ref->column != nullptr) t = column->ref->column->tref;
  CacheDictItem(t, quals->q.slot, view(item), 0);
}

} // extern "C"
