// Splitting a sentence into an argument vector: make_argv honours quotes
// (single and double always, the backslash unless raw; a doubled double
// quote inside double quotes stands for one), split_words splits at blanks
// and tabs only. The text is copied once into a per-process scratch buffer
// that the split edits in place; the words point into it and stay valid
// until the next split.
#include "velmora/command.h"
#include "velmora/errors.h"

#include <cstring>
#include <vector>

namespace {

constexpr int kWordLimit = KQ_ARGV_MAX_WORDS + 1; // reaching this count fails

// The scratch copy the words of the last split point into.
std::vector<char> g_split_buffer;

char *copy_to_scratch(int32_t length, const unsigned char *text) {
  const size_t n = length > 0 ? static_cast<size_t>(length) : 0;
  g_split_buffer.assign(n + 1, '\0');
  if (n > 0) std::memcpy(g_split_buffer.data(), text, n);
  return g_split_buffer.data();
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

bool is_quote(char c, bool raw) {
  return c == '"' || c == '\'' || (c == '\\' && !raw);
}

// Ends a quoted word that starts at word with the delimiter delim; returns
// the character after its closing quote, or null when it has none.
char *close_quoted(char *word, char delim) {
  for (char *s = word;; ++s) {
    if (*s == '\0') return nullptr;
    if (*s != delim) continue;
    if (delim == '"' && s[1] == '"') {
      std::memmove(s, s + 1, std::strlen(s + 1) + 1); // a doubled quote stands for one
      continue;
    }
    *s = '\0';
    return s + 1;
  }
}

int split(int32_t length, const unsigned char *text, char **argv, int *argc, bool quoting, bool raw) {
  char *p = copy_to_scratch(length, text);
  int n = 0;
  for (;;) {
    if (*p == '\0') break;
    char *quoted = nullptr; // start of a quoted word to finish, if any
    char delim = 0;
    if (quoting && is_quote(*p, raw)) {
      delim = *p;
      quoted = p + 1;
    } else {
      // The first character of a word is never tested.
      char *q = p + 1;
      while (*q != '\0' && !is_blank(*q) && !(quoting && is_quote(*q, raw)))
        ++q;
      argv[n++] = p;
      const char stop = *q;
      if (stop == '\0') {
        p = q;
        if (n >= kWordLimit) break; // the limit holds for a last word too
        continue;
      }
      *q = '\0';
      if (quoting && is_quote(stop, raw)) {
        delim = stop;
        quoted = q + 1;
      } else {
        p = q + 1;
      }
    }
    if (quoted != nullptr) {
      char *after = close_quoted(quoted, delim);
      if (after == nullptr) {
        warning(KQMSG_UNMATCHED_QUOTE);
        return 0;
      }
      argv[n++] = quoted;
      p = after;
    }
    while (is_blank(*p))
      ++p;
    if (n >= kWordLimit) break;
  }
  if (n >= kWordLimit) {
    warning(KQMSG_TOO_MANY_WORDS);
    return 0;
  }
  argv[n] = nullptr;
  *argc = n;
  return 1;
}

} // namespace

extern "C" {

KQ_EXPORT int make_argv(int32_t length, const unsigned char *text, char **argv, int *argc, int16_t raw) {
  return split(length, text, argv, argc, true, raw != 0);
}

KQ_EXPORT int split_words(int32_t length, const unsigned char *text, char **argv, int *argc) {
  return split(length, text, argv, argc, false, false);
}

KQ_EXPORT int call_argv_verb(int32_t length, const unsigned char *text, int (*handler)(int, char **),
                             int16_t raw) {
  std::vector<char *> argv(KQ_ARGV_SLOTS, nullptr);
  int argc = 0;
  if (!make_argv(length, text, argv.data(), &argc, raw)) return -1;
  return handler(argc, argv.data());
}
}
