// VOC menus: voc_menu shows a menu record (title, options, actions, help
// texts, prompt, exit and stop words) and reads answers until one chooses
// an option, exits or stops; menu_position reads a leading @(column,row).
#include "command_internal.h"

#include "velmora/errors.h"
#include "velmora/kqmsg.h"
#include "velmora/session_verbs.h"
#include "velmora/terminal_caps.h"
#include "velmora/terminal_input.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace velmora::command {
namespace {

// Draws a numbered menu from a record and loops on the typed answer until one ends it. Drawing
// also yields the place of the prompt and a map from option numbers to values of the record; the
// loop uses both to put the cursor and to look up the action or help text. A bad answer or an
// option's help leaves the menu standing, while general help clears the screen, so the menu is
// drawn again and the map rebuilt.
constexpr int kMenuOptionsMax = 100; // the option-number map's entries
constexpr int kAnswerMax = 20;
constexpr int kClearScreen = -1, kClearToEol = -4;

// An empty field still gives one empty value, so the result is never empty.
std::vector<std::string> values_of(const std::string &field) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t e = field.find(static_cast<char>(VM), start);
    out.push_back(field.substr(start, e == std::string::npos ? std::string::npos : e - start));
    if (e == std::string::npos) return out;
    start = e + 1;
  }
}

// The action and help lists may be shorter than the option list; a missing entry reads as empty.
std::string value_at(const std::vector<std::string> &values, size_t i) {
  return i < values.size() ? values[i] : std::string();
}

std::string cap(int x, int y) {
  const STR s = ::cursor(x, y);
  return std::string(reinterpret_cast<const char *>(s.data),
                     static_cast<size_t>(s.length > 0 ? s.length : 0));
}

void say(const std::string &s) {
  Pprint(0, static_cast<int>(s.size()), reinterpret_cast<const unsigned char *>(s.data()));
}

// Compares whole words exactly, with no case folding or trimming: "Q,END" matches "END" but
// neither "end" nor "EN".
bool in_word_list(const std::string &list, const std::string &answer) {
  if (list.empty()) return false;
  size_t start = 0;
  for (;;) {
    const size_t e = list.find(',', start);
    if (list.substr(start, e == std::string::npos ? std::string::npos : e - start) == answer) return true;
    if (e == std::string::npos) return false;
    start = e + 1;
  }
}

// Where the menu's prompt and answer stand, and which value each option
// number means.
struct Shown {
  std::vector<size_t> option_values; // option k (1-based) is value option_values[k - 1]
  int prompt_column = 0, prompt_row = 0;
  int answer_column = 0;
};

Shown show_menu(const std::string &record) {
  Shown m;
  say(cap(kClearScreen, 0));
  const std::string title = field_text(record, 1);
  if (!title.empty()) say(title);
  const std::vector<std::string> options = values_of(field_text(record, 2));
  const std::vector<std::string> actions = values_of(field_text(record, 3));
  int running = 2, last_row = 2;
  for (size_t v = 0; v < options.size(); ++v) {
    int column = 0, row = running;
    ++running;
    std::string text = menu_position(options[v], &column, &row);
    say(cap(column, row));
    // A value without an action is shown as plain text and gets no number, so numbers stay dense:
    // with actions A, empty, C the third value becomes option 2 and option_values holds 0 and 2.
    if (!value_at(actions, v).empty() && m.option_values.size() < static_cast<size_t>(kMenuOptionsMax)) {
      m.option_values.push_back(v);
      char num[16];
      std::snprintf(num, sizeof num, "%2d. ", static_cast<int>(m.option_values.size()));
      text = num + text;
    }
    say(text);
    if (row > running) running = row;
    last_row = row;
  }
  // Three unpositioned options fill rows 2 to 4, so the prompt goes to row 6; once the running row
  // passes 20 it is held at row 22. A position in field 5 overrides either.
  int column = 0, row = running > 20 ? 22 : last_row + 2;
  const std::string prompt = menu_position(field_text(record, 5), &column, &row);
  m.prompt_column = column;
  m.prompt_row = row;
  say(cap(column, row));
  if (!field_text(record, 5).empty()) {
    say(prompt);
    m.answer_column = column + static_cast<int>(prompt.size());
  } else {
    const int n = static_cast<int>(m.option_values.size());
    printmsg(KQMSG_MENU_PROMPT, n);
    m.answer_column = column + (n > 100 ? 35 : n > 10 ? 34 : 33);
  }
  return m;
}

} // namespace

// "@(10,5)Name" sets column 10 and row 5 and returns "Name". Text without a complete prefix comes
// back whole with both numbers untouched, so the caller's defaults stand.
std::string menu_position(const std::string &text, int *column, int *row) {
  if (text.rfind("@(", 0) != 0) return text;
  const size_t comma = text.find(',', 2);
  if (comma == std::string::npos) return text;
  const size_t close = text.find(')', comma + 1);
  if (close == std::string::npos) return text;
  *column = std::atoi(text.c_str() + 2);
  *row = std::atoi(text.c_str() + comma + 1);
  return text.substr(close + 1);
}

} // namespace velmora::command

using namespace velmora::command;

// The result code is 0 with the chosen action, 1 for exit and 2 for stop, both with the answer as
// typed. The returned text is a new KQmalloc buffer.
extern "C" KQ_EXPORT STR voc_menu(STR menu, int *result_code) {
  const std::string record = text_of(menu);
  const std::vector<std::string> actions = values_of(field_text(record, 3));
  const std::vector<std::string> helps = values_of(field_text(record, 4));
  const std::string exits = field_text(record, 6), stops = field_text(record, 7);
  Shown shown = show_menu(record);
  for (;;) {
    say(cap(shown.answer_column, shown.prompt_row) + cap(kClearToEol, 0));
    Pflush(0);
    const STR a = kq_input('?', kAnswerMax, 0);
    const std::string answer = text_of(a);
    // Wipes the help text that an earlier round may have left below the prompt.
    say(cap(shown.prompt_column, shown.prompt_row + 1) + cap(kClearToEol, 0));
    const int options = static_cast<int>(shown.option_values.size());
    char *end = nullptr;
    const long k = answer.empty() ? 0 : std::strtol(answer.c_str(), &end, 10);
    // The whole answer must be a number in range; "3x" or "0" goes on to the word tests.
    if (!answer.empty() && end && *end == '\0' && k >= 1 && k <= options) {
      *result_code = 0;
      const std::string action = value_at(actions, shown.option_values[static_cast<size_t>(k - 1)]);
      STR out{static_cast<int32_t>(action.size()), static_cast<unsigned char *>(KQmalloc(action.size() + 1))};
      std::memcpy(out.data, action.data(), action.size());
      return out;
    }
    // An empty answer exits only when the record names no exit words. A word in both lists counts
    // as exit.
    const bool exit_word =
        (answer.empty() && exits.empty()) || (!answer.empty() && in_word_list(exits, answer));
    const bool stop_word = !answer.empty() && in_word_list(stops, answer);
    if (exit_word || stop_word) {
      *result_code = exit_word ? 1 : 2;
      say("\n");
      STR out{static_cast<int32_t>(answer.size()), static_cast<unsigned char *>(KQmalloc(answer.size() + 1))};
      if (!answer.empty()) std::memcpy(out.data, answer.data(), answer.size());
      return out;
    }
    if (answer.empty() || answer.back() != '?') {
      warning(KQMSG_MENU_ANSWER);
      continue;
    }
    const std::string number = answer.substr(0, answer.size() - 1);
    // "2?" asks for the help of option 2; a lone "?" or a number out of range falls through to the
    // general help.
    const long h = number.empty() ? 0 : std::strtol(number.c_str(), &end, 10);
    if (!number.empty() && end && *end == '\0' && h >= 1 && h <= options) {
      say(cap(shown.prompt_column, shown.prompt_row + 1) +
          value_at(helps, shown.option_values[static_cast<size_t>(h - 1)]));
      continue;
    }
    // General help, then the whole menu again.
    say(cap(kClearScreen, 0));
    printmsg(KQMSG_MENU_HELP);
    say(cap(0, 23));
    printmsg(KQMSG_MENU_KEY);
    Pflush(0);
    kq_input(0, 1, INPUT_NO_ECHO | INPUT_NO_LINE_END);
    shown = show_menu(record);
  }
}
