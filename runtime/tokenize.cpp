// The process-wide tokenizer over counted strings (STRtok, STRtoe, STRtoa,
// STRnexttok) and STRcspn. A call given a string starts over on it; a call
// given a null pointer goes on where the last call stopped. Tokens point
// into the tokenized string, which the caller keeps alive meanwhile.
#include <cstring>

#include "velmora/strtext.h"

namespace {

// Where the tokenizer stands: the bytes left and the next byte.
struct TokenState {
  int32_t left = 0;
  unsigned char *next = nullptr;
};
TokenState g_tokens;

bool in_set(unsigned char c, STR set) {
  return set.length > 0 && std::memchr(set.data, c, static_cast<size_t>(set.length)) != nullptr;
}

void start(const STR *s) {
  if (s != nullptr) g_tokens = TokenState{s->length > 0 ? s->length : 0, s->data};
}

void advance(int32_t n) {
  g_tokens.left -= n;
  g_tokens.next += n;
}

void skip_delimiters(STR delimiters) {
  int32_t i = 0;
  while (i < g_tokens.left && in_set(g_tokens.next[i], delimiters))
    ++i;
  advance(i);
}

// The run up to the next delimiter; the state moves to that delimiter.
STR run_to_delimiter(STR delimiters) {
  int32_t i = 0;
  while (i < g_tokens.left && !in_set(g_tokens.next[i], delimiters))
    ++i;
  STR t{i, g_tokens.next};
  advance(i);
  return t;
}

} // namespace

extern "C" {

KQ_EXPORT STR STRtok(const STR *s, STR delimiters) {
  start(s);
  skip_delimiters(delimiters);
  if (g_tokens.left == 0) return STR{0, nullptr};
  return run_to_delimiter(delimiters);
}

KQ_EXPORT STR STRtoe(const STR *s, STR delimiters) {
  start(s);
  skip_delimiters(delimiters);
  if (g_tokens.left == 0) return STR{0, nullptr};
  return STR{g_tokens.left, g_tokens.next};
}

KQ_EXPORT STR STRtoa(const STR *s, STR delimiters) {
  start(s);
  if (g_tokens.left == 0) return STR{0, nullptr};
  STR t = run_to_delimiter(delimiters);
  if (g_tokens.left > 0) advance(1);
  return t;
}

KQ_EXPORT STR STRnexttok(const STR *s, STR delimiters, STR quotes, unsigned char *quote_out) {
  start(s);
  *quote_out = 0;
  skip_delimiters(delimiters);
  if (g_tokens.left == 0) return STR{0, nullptr};
  const unsigned char q = g_tokens.next[0];
  if (!in_set(q, quotes)) return run_to_delimiter(delimiters);
  *quote_out = q;
  advance(1);
  int32_t i = 0;
  while (i < g_tokens.left && g_tokens.next[i] != q)
    ++i;
  STR t{i, g_tokens.next};
  advance(i < g_tokens.left ? i + 1 : i);
  return t;
}

KQ_EXPORT int STRcspn(STR s, STR set) {
  int n = 0;
  while (n < s.length && !in_set(s.data[n], set))
    ++n;
  return n;
}
}
