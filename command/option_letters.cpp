// Option letters: a verb record with the option letter P has each
// parenthesised group of its sentence, such as "(PN)" or "(3-5)",
// rewritten into words before the verb runs. Field 7 of the verb record
// lists the letters ("%" for a single number, "#" for the first number of
// a pair), field 8 the text that replaces each, at the same value position.
// A group that cannot be converted stays in the sentence as typed.
#include "velmora/command.h"
#include "velmora/kqstr.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr unsigned char kFieldMark = AM;
constexpr unsigned char kValueMark = VM;
constexpr int kLettersField = 7;
constexpr int kTextsField = 8;
// A number in a group has at most this many digits; a longer one abandons
// the group, which then stays as typed.
constexpr size_t kMaxOptionDigits = 9;

std::string_view field_of(std::string_view rec, int field) {
  size_t start = 0;
  for (int f = 1; f < field; ++f) {
    const size_t fm = rec.find(static_cast<char>(kFieldMark), start);
    if (fm == std::string_view::npos) return {};
    start = fm + 1;
  }
  const size_t end = rec.find(static_cast<char>(kFieldMark), start);
  return rec.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

std::string_view value_of(std::string_view field, size_t index) {
  size_t start = 0;
  for (size_t v = 0; v < index; ++v) {
    const size_t vm = field.find(static_cast<char>(kValueMark), start);
    if (vm == std::string_view::npos) return {};
    start = vm + 1;
  }
  const size_t end = field.find(static_cast<char>(kValueMark), start);
  return field.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

// The replacement text of the entry equal to key in field 7, if present.
std::optional<std::string_view> entry_text(std::string_view rec, std::string_view key) {
  const std::string_view letters = field_of(rec, kLettersField);
  size_t index = 0, start = 0;
  for (;;) {
    const size_t vm = letters.find(static_cast<char>(kValueMark), start);
    const std::string_view v =
        letters.substr(start, vm == std::string_view::npos ? std::string_view::npos : vm - start);
    if (v == key) return value_of(field_of(rec, kTextsField), index);
    if (vm == std::string_view::npos) return std::nullopt;
    start = vm + 1;
    ++index;
  }
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Converts the group whose text (without its parentheses) is group;
// nothing when it is abandoned or nothing in it was converted.
std::optional<std::string> convert_group(std::string_view group, bool group_ends_sentence,
                                         std::string_view rec) {
  std::string out;
  bool converted = false, pair_open = false, pair_closed = false;
  std::string digits;
  size_t i = 0;
  while (i <= group.size()) {
    const bool at_end = i == group.size();
    const char c = at_end ? '\0' : group[i];
    if (!at_end && is_digit(c)) {
      if (digits.size() == kMaxOptionDigits) return std::nullopt;
      digits.push_back(c);
      ++i;
      continue;
    }
    if (!digits.empty()) {
      if (pair_closed) return std::nullopt; // a third number after a pair
      std::optional<std::string_view> text;
      if (pair_open) {
        text = entry_text(rec, "%");
        pair_open = false;
        pair_closed = true;
      } else {
        const bool joiner = !at_end && (c == ',' || c == '-');
        const bool pair_follows =
            joiner && (i + 1 < group.size() ? is_digit(group[i + 1]) : group_ends_sentence);
        if (pair_follows) {
          text = entry_text(rec, "#");
          pair_open = true;
          ++i; // the "," or "-" opens the pair
        } else {
          text = entry_text(rec, "%");
          if (!text) text = entry_text(rec, "#");
        }
      }
      if (!text) return std::nullopt;
      out += ' ';
      out += *text;
      out += ' ';
      out += digits;
      digits.clear();
      converted = true;
      continue;
    }
    if (at_end) break;
    if (c == ',') {
      ++i;
      continue;
    }
    const std::optional<std::string_view> text = entry_text(rec, std::string_view(&group[i], 1));
    if (!text) return std::nullopt;
    out += ' ';
    out += *text;
    converted = true;
    ++i;
  }
  if (!converted) return std::nullopt;
  return out;
}

} // namespace

extern "C" KQ_EXPORT void expand_option_letters(STR *sentence, STR verb_record) {
  if (sentence == nullptr || sentence->length <= 0) return;
  const std::string_view s(reinterpret_cast<const char *>(sentence->data),
                           static_cast<size_t>(sentence->length));
  size_t content_end = s.size();
  while (content_end > 0 && is_blank(s[content_end - 1]))
    --content_end;
  if (content_end == 0) return;
  const std::string_view rec(reinterpret_cast<const char *>(verb_record.data),
                             verb_record.length > 0 ? static_cast<size_t>(verb_record.length) : 0);

  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"' || c == '\'' || c == '\\') {
      // Quoted text is copied through its closing quote without a look inside.
      const size_t close = s.find(c, i + 1);
      const size_t end = close == std::string_view::npos ? s.size() : close + 1;
      out.append(s.substr(i, end - i));
      i = end;
      continue;
    }
    if (c != '(') {
      out.push_back(c);
      ++i;
      continue;
    }
    const size_t close = s.find(')', i + 1);
    const size_t group_end = close == std::string_view::npos ? std::max(content_end, i + 1) : close;
    const size_t resume = close == std::string_view::npos ? group_end : close + 1;
    const std::optional<std::string> converted =
        convert_group(s.substr(i + 1, group_end - i - 1), close == std::string_view::npos, rec);
    if (converted) {
      out += *converted;
    } else {
      out.append(s.substr(i, resume - i)); // an abandoned group stays as typed
    }
    i = resume;
  }
  if (out.size() > static_cast<size_t>(sentence->length)) {
    auto *grown = static_cast<unsigned char *>(KQrealloc(sentence->data, out.size()));
    if (grown == nullptr) return;
    sentence->data = grown;
  }
  std::memcpy(sentence->data, out.data(), out.size());
  sentence->length = static_cast<int32_t>(out.size());
}
