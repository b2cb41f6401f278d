// The running PROC as BASIC programs meet it: its primary input buffer
// (PROCREAD and PROCWRITE), in the field-mark form of a PQN PROC as it
// stands, in the blank-separated form of a PQ PROC with its fields between
// blanks and an empty field shown as "\"; and whether a PROC runs the
// sentence of the current level (a PROC a program hands back takes its
// place).
#include "command_internal.h"
#include "proc_internal.h"

#include <optional>
#include <string>
#include <string_view>

namespace velmora::command {

namespace {

constexpr char kFm = static_cast<char>(AM);
constexpr std::string_view kEmptyMark = "\\";
constexpr std::string_view kQuotedMark = "\"\\\"";

proc::Level *innermost() {
  proc::Session &ss = proc::session();
  return ss.levels.empty() ? nullptr : &ss.level();
}

void replace_all(std::string &s, std::string_view from, std::string_view to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
    s.replace(p, from.size(), to);
}

// Puts "\" between every pair of adjacent field marks (twice, so that a
// run of empty fields is marked whole).
void mark_empty_fields(std::string &s) {
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t p = s.find(std::string(2, kFm)); p != std::string::npos; p = s.find(std::string(2, kFm), p + 2))
      s.insert(p + 1, kEmptyMark);
  }
}

} // namespace

bool proc_context_at_level(int level) {
  const proc::Level *lv = innermost();
  return lv != nullptr && lv->all_level == level;
}

bool proc_buffer_exists() {
  return innermost() != nullptr;
}

std::optional<std::string> proc_buffer_read(bool *exists) {
  proc::Level *lv = innermost();
  *exists = lv != nullptr;
  if (lv == nullptr) return std::nullopt;
  lv->active_in = 0;
  lv->ip = 0;
  std::string text = lv->in[0];
  if (text.empty() || lv->pqn) return text;
  std::string shown;
  if (text.front() == kFm) shown = kEmptyMark;
  shown += text;
  if (!shown.empty() && shown.back() == kFm) shown.pop_back();
  mark_empty_fields(shown);
  for (char &c : shown)
    if (c == kFm) c = ' ';
  return shown;
}

bool proc_buffer_write(std::string_view text) {
  proc::Level *lv = innermost();
  if (lv == nullptr) return false;
  lv->active_in = 0;
  lv->ip = 0;
  lv->in[0].clear();
  if (lv->pqn) {
    lv->in[0].assign(text);
    return true;
  }
  // An empty field written as "\" between blanks survives the split as a
  // quoted "\" that is then taken out.
  std::string s(text);
  for (int pass = 0; pass < 2; ++pass)
    replace_all(s, " \\ ", " \"\\\" ");
  if (s.rfind("\\ ", 0) == 0) s.replace(0, 2, "\"\\\" ");
  if (s.size() >= 2 && s.compare(s.size() - 2, 2, " \\") == 0) s.replace(s.size() - 2, 2, " \"\\\"");
  std::string split;
  split.reserve(proc::kInputCapacity);
  proc::split_append(*lv, split, nullptr, nullptr, s);
  replace_all(split, kQuotedMark, "");
  lv->in[0] = std::move(split);
  return true;
}

} // namespace velmora::command
