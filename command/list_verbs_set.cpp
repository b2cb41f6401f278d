// The select-list set verbs: LIST.DIFF, LIST.INTER and LIST.UNION combine
// two saved lists, MERGE.LIST two numbered select lists. Both operands go
// through the engine's sort (ascending, duplicates dropped), then one merge
// pass delivers the difference, intersection or union in ascending order
// to a saved list, a select list, a record, the terminal or the printer.
#include "list_verbs_internal.h"

#include "velmora/atvar.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/dirfile.h"
#include "velmora/errlayer.h"
#include "velmora/errors.h"
#include "velmora/kqmsg.h"
#include "velmora/print.h"
#include "velmora/saved_lists.h"
#include "velmora/select.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace velmora::command {
namespace {

// Runs one set operation per call: the verb entry points pass a mode to listset_verb, which hands
// a fresh Work to merge_list or list_set. Either one fills list1 and list2, sort_operand turns
// them into sorted1 and sorted2, and merge walks both once, calling emit for the ids that belong
// in the result. Since emit adds to a list, a record text or a print channel, the destination must
// be ready before merge starts. A completed run leaves its count in AT_SELECTED, because the
// return value is 0 whatever happens.
enum class SetOp { Inter = 1, Diff = 2, Union = 3, Merge = 4 };
// Terminal and Printer double as print channel numbers: emit casts them straight to the channel
// argument. The other two are negative so that they cannot be taken for a channel.
enum class Dest { Record = -2, List = -1, Terminal = 0, Printer = 1 };

constexpr uint32_t kPagingFlag = 0x100;
constexpr size_t kLineMax = 256;

// Borrows the string's bytes without copying, so the string must outlive the STR and stay
// unchanged while it is in use.
STR view(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

// The working lists and the record file of one run, released however the
// run ends (lists that became select lists or saved lists were cleared or
// keep their files).
struct Work {
  sellist list1{}, list2{}, sorted1{}, sorted2{}, result{}, out{};
  fdesc file{};
  bool file_open = false;
  Work() {
    for (sellist *l : lists())
      SELinit(l);
  }
  ~Work() {
    for (sellist *l : lists())
      SELclose(l);
    if (file_open) DBclose(&file);
  }
  Work(const Work &) = delete;
  Work &operator=(const Work &) = delete;
  // Construction and destruction both walk this array. A list added to Work must be added here
  // too, or it is neither initialised nor closed.
  std::array<sellist *, 6> lists() { return {&list1, &list2, &sorted1, &sorted2, &result, &out}; }
};

// The sort's settings of an enclosing sort, put back when the operand's
// sort ends.
class SortScope {
public:
  // The members take the current globals before the body calls sortinit, so the enclosing sort's
  // values are saved and not those of the new sort.
  SortScope() : srtkey_(srtkey), unique_(sortunique), selected_(query::selected_records), outsel_(Outselptr) {
    sortinit();
  }
  ~SortScope() {
    sortunique = 0;
    // The sort is finished before the saved globals go back, so the enclosing sort's values are
    // not in place while sortfin runs.
    sortfin();
    srtkey = srtkey_;
    sortunique = unique_;
    query::selected_records = selected_;
    Outselptr = outsel_;
  }
  SortScope(const SortScope &) = delete;
  SortScope &operator=(const SortScope &) = delete;

private:
  int32_t srtkey_, unique_, selected_;
  sellist *outsel_;
};

// The terminal channel's paging switch, which the listing sets for its own
// lines and gives back as it found it.
class PagingScope {
public:
  explicit PagingScope(Pchan &p) : p_(p), saved_(p.flags & kPagingFlag) {}
  // Puts back only the paging bit; changes made to other flags during the listing stay.
  ~PagingScope() { p_.flags = (p_.flags & ~kPagingFlag) | saved_; }
  PagingScope(const PagingScope &) = delete;
  PagingScope &operator=(const PagingScope &) = delete;

private:
  Pchan &p_;
  uint32_t saved_;
};

// Hands one id to the sort: the id, a field mark, two 0xFF bytes, the id
// again and a line feed.
void sort_id(const std::string &id) {
  // For the id AB the item is 8 bytes long: AB, the three mark bytes, AB and the line feed.
  const std::string item = id + "\xFE\xFF\xFF" + id + "\n";
  auto *p = static_cast<unsigned char *>(KQmalloc(item.size()));
  std::memcpy(p, item.data(), item.size());
  qinsert(static_cast<int32_t>(item.size()), p);
}

// Sorts the ids of src (read to its end) into sorted, ascending and
// without duplicates. An id holding field marks counts as its pieces.
void sort_operand(sellist &src, sellist &sorted) {
  sellist out;
  SELinit(&out);
  {
    // The inner block ends the sort and restores the globals before the sorted list is activated
    // for reading.
    SortScope scope;
    srtkey = 1;
    Qjust[0] = 1;
    Qdir[0] = 1;
    sortunique = 1;
    Outselptr = &out;
    for (;;) {
      int end = 0;
      STR id = listset_next_id(&src, &end);
      if (end) break;
      std::string text = text_of(id);
      KQfree(id.data);
      size_t start = 0;
      // Cuts the id at its field marks, so A, mark, B reaches the sort as A and B. Two marks in a
      // row give an empty piece, which is sorted as an id of its own.
      for (size_t fm; (fm = text.find(static_cast<char>(AM), start)) != std::string::npos; start = fm + 1)
        sort_id(text.substr(start, fm - start));
      sort_id(text.substr(start));
    }
    // The zero-length item closes the input; the sorted ids are taken from out only after it.
    qinsert(0, nullptr);
    SELcpy(&sorted, &out);
  }
  if (sorted.sl_state == SEL_BUILDING) SELactivate(&sorted, nullptr);
  SELclose(&out);
}

// Where the ids go and how they are shown.
struct Output {
  Dest dest = Dest::List;
  bool no_counter = false;
  bool hex = false;
  int32_t count = 0;
  std::string record; // the result record being built
};

void print_line(int counter, const std::string &id, int channel, bool hex) {
  std::string prefix;
  if (counter >= 0) {
    char buf[16];
    // Numbers are zero-padded to three digits and widen as needed: 7 prints as 007, 1000 with four
    // digits, 10000 with five. A negative counter means no number at all.
    const int width = counter <= 999 ? 3 : counter <= 9999 ? 4 : 5;
    std::snprintf(buf, sizeof buf, "%0*d ", width, counter);
    prefix = buf;
  }
  int room = 80;
  if (const Pchan *p = Pctrl[channel].pchan; p != nullptr && p->width > 0) room = p->width;
  room -= static_cast<int>(prefix.size());
  // Each byte takes two hex digits, so half as many bytes fit. With a width of 80 and the prefix
  // "007 ", 76 columns remain: 76 plain bytes or 38 in hex.
  if (hex) room /= 2;
  std::string shown = id.substr(0, room > 0 ? static_cast<size_t>(room) : 0);
  if (hex) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string h;
    for (unsigned char c : shown) {
      h.push_back(kDigits[c >> 4]);
      h.push_back(kDigits[c & 0xF]);
    }
    shown = h;
  }
  std::string line = prefix + shown;
  // A wide channel can still allow more than this, so the finished line is cut to 255 bytes.
  if (line.size() > kLineMax - 1) line.resize(kLineMax - 1);
  Pprint(channel, static_cast<int>(line.size()), reinterpret_cast<const unsigned char *>(line.data()));
  Pcrlf(channel);
}

void emit(Output &o, Work &w, const std::string &id) {
  // Counting comes first, so the first printed number is 1 and a record gets its field mark before
  // the second and later ids, with none at the end.
  ++o.count;
  switch (o.dest) {
  case Dest::Record:
    if (o.count > 1) o.record.push_back(static_cast<char>(AM));
    o.record += id;
    break;
  case Dest::List:
    SELadd(&w.result, static_cast<int32_t>(id.size()),
           reinterpret_cast<unsigned char *>(const_cast<char *>(id.data())));
    break;
  case Dest::Terminal:
  case Dest::Printer:
    print_line(o.no_counter ? -1 : o.count, id, static_cast<int>(o.dest), o.hex);
    break;
  }
}

// One id of a sorted list, or nothing at its end.
std::optional<std::string> next_of(sellist &l) {
  int end = 0;
  STR id = listset_next_id(&l, &end);
  // The end is told by the flag and not by an empty text, so an empty id is still delivered as a
  // value.
  if (end) return std::nullopt;
  std::string text = text_of(id);
  KQfree(id.data);
  return text;
}

// The merge is correct only while this order agrees with the one the sort used on both operands.
int cmp(const std::string &a, const std::string &b) {
  return STRcmp(view(a), view(b));
}

// The single merge pass over the two sorted lists.
void merge(SetOp op, Work &w, Output &o) {
  auto rest = [&](std::optional<std::string> x, sellist &l) {
    for (; x; x = next_of(l))
      emit(o, w, *x);
  };
  std::optional<std::string> a = next_of(w.sorted1);
  // With an empty first list only a union has anything to deliver, namely the whole second list.
  // With an empty second list, difference and union both deliver the first.
  if (!a) {
    if (op == SetOp::Union) rest(next_of(w.sorted2), w.sorted2);
    return;
  }
  std::optional<std::string> b = next_of(w.sorted2);
  if (!b) {
    if (op != SetOp::Inter) rest(a, w.sorted1);
    return;
  }
  for (;;) {
    // Here a and b both hold an id that has not been dealt with yet. For lists 1 3 5 and 3 4 the
    // loop gives 3 as intersection, 1 5 as difference and 1 3 4 5 as union.
    const int c = cmp(*a, *b);
    if (op == SetOp::Inter) {
      if (c == 0) emit(o, w, *b);
      if (c > 0) {
        if (!(b = next_of(w.sorted2))) return;
      } else {
        if (!(a = next_of(w.sorted1))) return;
        // After a match both sides move on. Neither list holds duplicates, so the matched id
        // cannot come up again.
        if (c == 0 && !(b = next_of(w.sorted2))) return;
      }
    } else if (op == SetOp::Diff) {
      if (c == 0) {
        if (!(a = next_of(w.sorted1))) return;
        if (!(b = next_of(w.sorted2))) return rest(a, w.sorted1);
      } else if (c < 0) {
        emit(o, w, *a);
        if (!(a = next_of(w.sorted1))) return;
      } else {
        if (!(b = next_of(w.sorted2))) return rest(a, w.sorted1);
      }
    } else {
      if (c < 0) {
        emit(o, w, *a);
        if (!(a = next_of(w.sorted1))) return rest(b, w.sorted2);
      } else if (c > 0) {
        emit(o, w, *b);
        if (!(b = next_of(w.sorted2))) return rest(a, w.sorted1);
      } else {
        // Equal ids drop only b. The copy in a stays pending and is emitted once, either as the
        // smaller id in a later round or by rest when the second list ends.
        if (!(b = next_of(w.sorted2))) return rest(a, w.sorted1);
      }
    }
  }
}

// A message's text without its line ends, as a prompt.
std::string prompt_text(int msgno) {
  std::string t = text_of(kqgetmsg(msgno));
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || static_cast<unsigned char>(t.back()) == AM))
    t.pop_back();
  return t;
}

// Strips blanks and tabs. With right false only the leading ones go, so trailing blanks of a typed
// answer are kept for the caller.
std::string trim(const std::string &s, bool right = true) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t'))
    ++a;
  while (right && b > a && (s[b - 1] == ' ' || s[b - 1] == '\t'))
    --b;
  return s.substr(a, b - a);
}

// A list number word of MERGE.LIST: 0 to 10, or a message and nothing.
std::optional<int> merge_number(const std::optional<std::string> &w, int bad_msg) {
  if (!w) {
    warning(KQMSG_LIST_MISSING_WORD);
    return std::nullopt;
  }
  const std::optional<long> n = parse_integer(*w);
  if (!n) {
    // A bad number after an operator or TO goes out as a warning; the other message, for a first
    // word that fits nowhere, is printed plainly. Either way the message is already given, so
    // callers just stop.
    if (bad_msg == KQMSG_LIST_BAD_NUMBER)
      warning(KQMSG_LIST_BAD_NUMBER, w->c_str());
    else
      printmsg(bad_msg, w->c_str());
    return std::nullopt;
  }
  if (*n < 0 || *n >= SEL_NUMBERED) {
    warning(KQMSG_LIST_RANGE, w->c_str());
    return std::nullopt;
  }
  return static_cast<int>(*n);
}

int merge_list(SentenceWords &words, Work &w) {
  std::optional<std::string> word = words.next();
  std::optional<int> n1, n2, n3;
  // An op that is set also means that n1 and n2 are set, because all three are read together. The
  // TO and count-suppressing clauses may stand before or after that group.
  std::optional<SetOp> op;
  bool countsup = false;
  for (; word; word = words.next()) {
    const int k = voc_keyword(*word);
    if (k == kw::kTo) {
      if (n3) {
        printmsg(KQMSG_LIST_TWICE, word->c_str());
        return 0;
      }
      if (!(n3 = merge_number(words.next(), KQMSG_LIST_BAD_NUMBER))) return 0;
    } else if (k == kw::kCountSup) {
      if (countsup) {
        printmsg(KQMSG_LIST_TWICE, word->c_str());
        return 0;
      }
      countsup = true;
    } else if (!op) {
      if (!(n1 = merge_number(word, KQMSG_LIST_UNEXPECTED))) return 0;
      const std::optional<std::string> opw = words.next();
      if (!opw) {
        warning(KQMSG_LIST_MISSING_WORD);
        return 0;
      }
      const int ko = voc_keyword(*opw);
      if (ko == kw::kDiff)
        op = SetOp::Diff;
      else if (ko == kw::kInter)
        op = SetOp::Inter;
      else if (ko == kw::kUnion)
        op = SetOp::Union;
      else {
        printmsg(KQMSG_LIST_UNEXPECTED, opw->c_str());
        return 0;
      }
      if (!(n2 = merge_number(words.next(), KQMSG_LIST_BAD_NUMBER))) return 0;
    } else {
      printmsg(KQMSG_LIST_UNEXPECTED, word->c_str());
      return 0;
    }
  }
  if (!op) {
    // Nothing names the lists to combine: no list is read.
    warning(KQMSG_LIST_MISSING_WORD);
    return 0;
  }
  const int target = n3.value_or(0);
  // Both operands are checked before either is taken, so an empty one ends the verb with both
  // lists untouched.
  for (int n : {*n1, *n2})
    if (Select[n].sl_state == SEL_EMPTY) {
      warning(KQMSG_LIST_EMPTY, n);
      return 0;
    }
  SELcpy(&w.list1, &Select[*n1]);
  // The same list on both sides is taken once: its difference with itself
  // is empty, which the intersection with an empty list gives.
  if (*n1 == *n2 && *op == SetOp::Diff) op = SetOp::Inter;
  SELcpy(&w.list2, &Select[*n2]);
  Output o;
  if (SELmake(&w.result, 0) != 0) return 0;
  sort_operand(w.list1, w.sorted1);
  sort_operand(w.list2, w.sorted2);
  merge(*op, w, o);
  if (SELactivate(&w.result, nullptr) != 0) return 0;
  // The target is closed only once the result is ready, and the operands were taken out of Select
  // earlier, so the target may be one of the source lists. With no ids the target simply stays
  // closed.
  SELclose(&Select[target]);
  if (o.count > 0) {
    SELcpy(&Select[target], &w.result);
    Select[target].sl_count = o.count;
  }
  // Suppressing the count hides this message only; AT_SELECTED is set all the same.
  if (!countsup) printmsg(KQMSG_LIST_COUNT, o.count, target);
  set_at_number(AT_SELECTED, o.count);
  return 0;
}

int list_set(SentenceWords &words, SetOp op, Work &w) {
  const std::string name1 = words.next().value_or("");
  // The first list is opened before the options are read, so a bad name ends the verb before any
  // question is asked.
  if (savedlist_open(&w.list1, nullptr, view(name1), 0) != 0) return 0;
  Output o;
  bool overwrite = false, nopage = false;
  while (const std::optional<std::string> word = words.next()) {
    switch (voc_keyword(*word)) {
    case kw::kNoPage:
      nopage = true;
      break;
    case kw::kLptr:
      o.dest = Dest::Printer;
      break;
    case kw::kOverwrite:
      overwrite = true;
      break;
    case kw::kNoCounter:
      o.no_counter = true;
      break;
    case kw::kHex:
      o.hex = true;
      break;
    case kw::kTerminal:
      // The printer wins over the terminal in whichever order the two words are given.
      if (o.dest != Dest::Printer) o.dest = Dest::Terminal;
      break;
    default:
      // An unknown word is reported but does not stop the verb, unlike in merge_list.
      printmsg(KQMSG_LIST_UNEXPECTED, word->c_str());
      break;
    }
  }
  const std::optional<std::string> second = read_line(prompt_text(KQMSG_LIST_ASK_SECOND), kSentenceMax);
  if (!second) return 0;
  if (savedlist_open(&w.list2, nullptr, view(trim(*second, false)), 0) != 0) return 0;

  std::string out_name, out_account, record_id, dict, file_name;
  // A target is asked for only when no option has sent the ids to the terminal or the printer.
  if (o.dest == Dest::List) {
    const std::optional<std::string> answer = read_line(prompt_text(KQMSG_LIST_ASK_TARGET), kSentenceMax);
    if (!answer) return 0;
    const std::string a = trim(*answer, false);
    if (!a.empty() && a[0] == '(') {
      o.dest = Dest::Record;
      const std::string body = trim(a.substr(1));
      // The answer "(DICT F) R1" leaves the body "DICT F) R1". The first word ends at 4 and names
      // the dictionary part when the VOC has it as such a keyword; F is then the file, and the
      // text from position 8, R1, is the record id.
      size_t p = body.find_first_of(") \t");
      std::string first = body.substr(0, p);
      size_t after = p == std::string::npos ? body.size() : p;
      if (const auto d = dict_part(voc_keyword(first)); d && !first.empty()) {
        dict = *d;
        size_t s = body.find_first_not_of(" \t", after);
        if (s == std::string::npos || body[s] == ')') {
          printmsg(KQMSG_LIST_NO_FILE_NAME);
          return 0;
        }
        p = body.find_first_of(") \t", s);
        file_name = body.substr(s, p == std::string::npos ? std::string::npos : p - s);
        after = p == std::string::npos ? body.size() : p;
      } else {
        file_name = first;
      }
      if (file_name.empty()) {
        printmsg(KQMSG_LIST_NO_FILE_WORD);
        return 0;
      }
      if (DBopenfile(&w.file, static_cast<int>(dict.size()), dict.c_str(), static_cast<int>(file_name.size()),
                     file_name.c_str()) != 0) {
        printmsg(KQMSG_CANNOT_OPEN_FILE, file_name.c_str());
        return 0;
      }
      w.file_open = true;
      const size_t rest = body.find_first_not_of(") \t", after);
      // Without an id after the file name the record is named after the first list. Otherwise the
      // rest of the answer is taken whole, inner blanks included.
      record_id = rest == std::string::npos ? name1 : body.substr(rest);
      int status = 1;
      STR probe = DBprobe(&w.file, view(record_id), &status);
      if (probe.data && probe.length > 0) KQfree(probe.data);
      // A probe status of 0 means the record is there. The refusal comes before any sorting, so
      // nothing has been written by then.
      if (status == 0 && !overwrite) {
        printmsg(KQMSG_RECORD_EXISTS, record_id.c_str(), file_name.c_str());
        return 0;
      }
    } else {
      const size_t p = a.find_first_of(" \t");
      out_name = a.substr(0, p);
      out_account = p == std::string::npos ? std::string() : trim(a.substr(p));
      if (out_name.empty()) {
        // An empty answer names no list.
        printmsg(KQMSG_LIST_NO_FILE_WORD);
        return 0;
      }
      // The test looks at the saved-lists file the result is written to.
      const std::string dir = query::savedlist_directory(out_account, true);
      int exists = 0;
      if (!dir.empty()) {
        struct stat st;
        const std::string path = query::savedlist_path(dir, out_name);
        // The result is 1 for a file that is there, 0 for one known to be absent, and -1 when stat
        // failed for another reason. The last counts as existing below, so it too needs the
        // overwrite option.
        exists = ::stat(path.c_str(), &st) == 0 ? 1 : errno == ENOENT || errno == ENOTDIR ? 0 : -1;
      }
      if (exists != 0 && !overwrite) {
        printmsg(KQMSG_LIST_EXISTS, out_name.c_str());
        return 0;
      }
    }
  }
  STR account = view(out_account);
  // Holds the paging switch until the function returns, so it is restored on every way out. It
  // stays empty for the other destinations.
  std::optional<PagingScope> paging;
  switch (o.dest) {
  case Dest::List:
    // emit adds ids to this list during the merge, so it must be made first. The output file is
    // opened here as well, so a target that cannot be opened ends the run before the sorts.
    if (SELmake(&w.result, 0) != 0) return 0;
    if (savedlist_open(&w.out, &account, view(out_name), 1) != 0) return 0;
    break;
  case Dest::Terminal:
    Popen(0);
    if (Pchan *p = Pctrl[0].pchan) {
      // The old paging bit must be saved before the next lines change it.
      paging.emplace(*p);
      p->flags &= ~kPagingFlag;
      if (!nopage) p->flags |= kPagingFlag;
    }
    break;
  case Dest::Printer:
    Popen(1);
    break;
  case Dest::Record:
    break;
  }
  sort_operand(w.list1, w.sorted1);
  sort_operand(w.list2, w.sorted2);
  merge(op, w, o);
  switch (o.dest) {
  case Dest::Record: {
    int status = 0;
    // The record is written in one piece after the merge; an empty result writes an empty record.
    if (DBwrite(&w.file, view(record_id), view(o.record), 0, &status) != 0)
      printmsg(dict.empty() ? KQMSG_RECORD_WRITE : KQMSG_RECORD_WRITE_DICT, record_id.c_str(),
               file_name.c_str());
    break;
  }
  case Dest::List: {
    if (SELactivate(&w.result, nullptr) != 0) return 0;
    // The file is reopened by the path that savedlist_open left in the list. There is no O_CREAT,
    // so it must already exist, and its old content is dropped only now that the result is
    // complete.
    const int fd = ::open(w.out.sl_path, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
      mwarning(KQMSG_OPEN_FAILED, w.out.sl_path);
      return 0;
    }
    int32_t lines = 0;
    const int rc = SELwrite_lines(&w.result, fd, &lines);
    // close stands first in the condition so that the descriptor is released even when writing the
    // lines failed.
    if (::close(fd) != 0 || rc != 0) {
      warning(KQMSG_HANDLE_NOT_READY, std::strerror(errno));
      return 0;
    }
    printmsg(KQMSG_LIST_SAVED, o.count, out_name.c_str());
    break;
  }
  case Dest::Terminal:
    Pcrlf(0);
    break;
  case Dest::Printer:
    Pclose(1);
    break;
  }
  set_at_number(AT_SELECTED, o.count);
  return 0;
}

} // namespace

int listset_verb(SentenceWords &words, int mode) {
  // Work lives outside the guarded call, so its lists and record file are still released when the
  // verb's body is cut short by a fatal error.
  Work w;
  const int code = catch_fatal(LAYER_VERB, [&] {
    if (mode == static_cast<int>(SetOp::Merge))
      merge_list(words, w);
    else
      list_set(words, static_cast<SetOp>(mode), w);
  });
  // An abandoned run ends quietly with 0; other fatal codes are passed on once the guarded call
  // has ended.
  if (code != 0 && code != KQMSG_ABANDON) fatal_error(code);
  return 0;
}

int verb_list_inter(SentenceWords &words) {
  return listset_verb(words, static_cast<int>(SetOp::Inter));
}
int verb_list_diff(SentenceWords &words) {
  return listset_verb(words, static_cast<int>(SetOp::Diff));
}
int verb_list_union(SentenceWords &words) {
  return listset_verb(words, static_cast<int>(SetOp::Union));
}
int verb_merge_list(SentenceWords &words) {
  return listset_verb(words, static_cast<int>(SetOp::Merge));
}

} // namespace velmora::command
