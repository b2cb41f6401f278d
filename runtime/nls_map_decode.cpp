// The character decoder of input maps: one character at a time from a byte
// source, by the same rules as the string mapper in the input direction,
// with the bytes read ahead kept for the next character.
#include <cstring>

#include "nls_map_internal.h"
#include "velmora/nlstext.h"

namespace velmora {
namespace {

using namespace nlsmap;

constexpr int kEnd = -1;
constexpr unsigned char kReplacement[] = {0xEF, 0xBF, 0xBD};
constexpr int kEscapeDigits = 4;

std::size_t utf8_lead_length(unsigned char c) {
  if (c < 0x80) return 1;
  if (c >= 0xC0 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF7) return 4;
  return 0;
}

bool is_hex_digit(const std::string &s) {
  return s.size() == 1 &&
         ((s[0] >= '0' && s[0] <= '9') || (s[0] >= 'A' && s[0] <= 'F') || (s[0] >= 'a' && s[0] <= 'f'));
}

} // namespace

bool NlsCharDecoder::fill(std::size_t n, Fetch fetch, void *context) {
  while (pending_.size() < n) {
    int c = fetch(context);
    if (c < 0) return false;
    pending_.push_back(static_cast<unsigned char>(c));
  }
  return true;
}

int NlsCharDecoder::next(const void *&map, Fetch fetch, void *context, std::string_view &text) {
  std::string raw;
  int status = one(map, fetch, context, true, raw);
  text = result_;
  return status;
}

// Decodes one character into result_; `raw` receives the source bytes it
// took, so that a caller can put them back.
int NlsCharDecoder::one(const void *&map, Fetch fetch, void *context, bool escapes, std::string &raw) {
  result_.clear();
  auto take = [&](std::size_t n) {
    n = std::min(n, pending_.size());
    raw.append(reinterpret_cast<const char *>(pending_.data()), n);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
  };
  for (;;) {
    if (!fill(1, fetch, context)) {
      pending_.clear();
      return kEnd;
    }
    if (map == nullptr) {
      // No map: UTF-8 as it stands, checked.
      std::size_t n = utf8_lead_length(pending_[0]);
      bool whole = n != 0 && fill(n, fetch, context);
      std::size_t good = 1;
      while (whole && good < n && (pending_[good] & 0xC0) == 0x80)
        ++good;
      if (!whole || good < n) {
        // A sequence cut short by the end of the data takes what is left.
        take(n != 0 && !whole ? pending_.size() : good);
        result_.assign(reinterpret_cast<const char *>(kReplacement), sizeof kReplacement);
        return NLS_UNMAPPED;
      }
      result_.assign(reinterpret_cast<const char *>(pending_.data()), n);
      take(n);
      return 0;
    }

    const MapView m(map);
    auto substitute = [&](std::size_t consumed) {
      take(std::max<std::size_t>(consumed, 1));
      result_.assign(m.substitute());
      return NLS_UNMAPPED;
    };
    Match hit = match(m, pending_.data(), pending_.size());
    while (hit.truncated && fill(pending_.size() + 1, fetch, context))
      hit = match(m, pending_.data(), pending_.size());

    switch (hit.kind) {
    case MatchKind::Byte:
      result_.assign(1, static_cast<char>(hit.byte));
      take(hit.consumed);
      return 0;
    case MatchKind::Record:
      result_.assign(reinterpret_cast<const char *>(hit.out), hit.outlen);
      take(hit.consumed);
      return 0;
    case MatchKind::Shift: {
      const unsigned char *target = nullptr;
      std::size_t length = hit.consumed;
      for (int s = 0; s < 2 && target == nullptr; ++s) {
        std::string_view seq = m.shift_sequence(s);
        if (seq.empty() || !fill(seq.size(), fetch, context) ||
            std::memcmp(seq.data(), pending_.data(), seq.size()) != 0)
          continue;
        target = shift_target_table(m, s);
        length = std::max(length, seq.size());
      }
      if (target == nullptr) return substitute(hit.consumed);
      take(length);
      map = target;
      continue; // a shift writes nothing: the character after it is the result
    }
    case MatchKind::Escape: {
      const std::string prefix_out(reinterpret_cast<const char *>(hit.out), hit.outlen);
      take(hit.consumed);
      if (!escapes) {
        result_ = prefix_out;
        return 0;
      }
      // Hexadecimal digits are taken as they arrive; anything else puts the
      // bytes read since the prefix back and the prefix stands for itself.
      std::string digits, since;
      const void *digit_map = map;
      while (static_cast<int>(digits.size()) < kEscapeDigits) {
        std::string piece;
        int st = one(digit_map, fetch, context, false, piece);
        since += piece;
        if (st != 0 || !is_hex_digit(result_)) break;
        digits += result_;
      }
      if (static_cast<int>(digits.size()) == kEscapeDigits) {
        int n = UTFcompose(reinterpret_cast<unsigned char *>(digits.data()), kEscapeDigits);
        if (n > 0) {
          raw += since;
          result_.assign(digits, 0, static_cast<std::size_t>(n));
          return 0;
        }
      }
      pending_.insert(pending_.begin(), since.begin(), since.end());
      result_ = prefix_out;
      return 0;
    }
    case MatchKind::None:
      break;
    }
    // A character the trie does not hold: the map type's own rule.
    const std::uint32_t type = m.type();
    if (type == kTypeUtf8) {
      std::size_t n = utf8_lead_length(pending_[0]);
      if (n == 0) return substitute(1);
      if (!fill(n, fetch, context)) return substitute(pending_.size());
      for (std::size_t k = 1; k < n; ++k)
        if ((pending_[k] & 0xC0) != 0x80) return substitute(k);
      result_.assign(reinterpret_cast<const char *>(pending_.data()), n);
      take(n);
      return 0;
    }
    if (type == kTypeUcs2Be || type == kTypeUcs2Le) {
      if (!fill(2, fetch, context)) return substitute(pending_.size());
      std::uint32_t cp =
          type == kTypeUcs2Be ? (std::uint32_t{pending_[0]} << 8 | pending_[1]) : load_le16(pending_.data());
      unsigned char b[4];
      result_.assign(reinterpret_cast<char *>(b), static_cast<std::size_t>(NLSuc2utf(cp, b)));
      take(2);
      return 0;
    }
    if (m.gb18030() && fill(4, fetch, context)) {
      int32_t cp = NLSgbdecode(pending_.data(), 1);
      if (cp >= 0) {
        unsigned char b[4];
        result_.assign(reinterpret_cast<char *>(b),
                       static_cast<std::size_t>(NLSuc2utf(static_cast<std::uint32_t>(cp), b)));
        take(4);
        return 0;
      }
      const bool four = pending_[0] >= 0x81 && pending_[1] >= 0x30 && pending_[1] <= 0x39 &&
                        pending_[2] >= 0x81 && pending_[3] >= 0x30 && pending_[3] <= 0x39 &&
                        pending_[0] != 0xFF && pending_[2] != 0xFF;
      return substitute(four ? 4 : hit.consumed);
    }
    return substitute(hit.consumed);
  }
}

} // namespace velmora
