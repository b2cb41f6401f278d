// qcomp: the order of two sort items key by key under the key description
// (Qdir, Qjust, Qcomptype, srtkey), or of two single values.
//
// A key runs up to the first byte of 0xFE or above. Left-justified keys
// compare by bytes (a key that ends sorts before a longer one);
// right-justified keys in natural order: sign, integer part by length and
// digits, then the remaining bytes, in which a key that ends while the
// other has only fraction zeros left is equal. For two negative keys the
// integer part and the fraction both order in reverse, so -1.5 sorts before
// -1.2. Numeric keys ('N') compare by value when both are numbers.
#include <cstring>
#include <string>
#include <string_view>

#include "sort_internal.h"

#include "velmora/errors.h"
#include "velmora/message_numbers.h"
#include "velmora/nlslocale.h"
#include "velmora/nlstext.h"
#include "velmora/numbers.h"
#include "velmora/select.h"
#include "velmora/sortcmp.h"

namespace velmora::query {
namespace {

inline bool digit(unsigned char c) {
  return c >= '0' && c <= '9';
}
inline int sign(int x) {
  return x < 0 ? -1 : x > 0 ? 1 : 0;
}
constexpr unsigned char kEndMark = 0xFE;

struct Key {
  const unsigned char *p;
  const unsigned char *e; // the key's end (its mark, or the item's end)
};

// The key that starts at p within [p, end).
Key key_at(const unsigned char *p, const unsigned char *end) {
  const unsigned char *q = p;
  while (q < end && *q < kEndMark)
    ++q;
  return {p, q};
}

bool collation_in_force() {
  return NLSon && NLSlcmode && nls_category_in_force(LocaleCategory::Collate);
}

int left_order(Key a, Key b, bool single) {
  if (collation_in_force())
    return sign(NLSSTRnumcmp(a.p, b.p, static_cast<int>(a.e - a.p), static_cast<int>(b.e - b.p), 0, 1, 1));
  if (single)
    return sign(STRcmp(STR{static_cast<int32_t>(a.e - a.p), const_cast<unsigned char *>(a.p)},
                       STR{static_cast<int32_t>(b.e - b.p), const_cast<unsigned char *>(b.p)}));
  const unsigned char *p = a.p, *q = b.p;
  for (;; ++p, ++q) {
    bool ea = p >= a.e, eb = q >= b.e;
    if (ea || eb) return ea == eb ? 0 : ea ? -1 : 1;
    if (*p != *q) return *p < *q ? -1 : 1;
  }
}

// A key that holds a number in full (numeric keys compare by value).
bool numeric(Key k) {
  if (k.p == k.e) return false;
  unsigned char *stop = nullptr;
  stf(STR{static_cast<int32_t>(k.e - k.p), const_cast<unsigned char *>(k.p)}, &stop);
  return stop == k.e;
}

// The natural order of right-justified keys.
int natural_order(Key a, Key b) {
  const unsigned char *p = a.p, *q = b.p;
  auto signed_start = [](const unsigned char *&s, const unsigned char *e) {
    if (e - s >= 2 && (*s == '-' || *s == '+') && digit(s[1])) return *s++ == '-';
    return false;
  };
  const bool na = signed_start(p, a.e);
  const bool nb = signed_start(q, b.e);
  if (na != nb) return na ? -1 : 1;
  const bool neg = na; // both negative
  while (p + 1 < a.e && *p == '0' && digit(p[1]))
    ++p;
  while (q + 1 < b.e && *q == '0' && digit(q[1]))
    ++q;

  const bool da = p < a.e && digit(*p), db = q < b.e && digit(*q);
  if (da != db) {
    // A digit against the other key's end or a character.
    const bool other_ended = da ? q >= b.e : p >= a.e;
    const unsigned char d = da ? *p : *q;
    const unsigned char c = da ? (other_ended ? 0 : *q) : (other_ended ? 0 : *p);
    int digit_vs_other;
    if (!neg) {
      if (other_ended)
        digit_vs_other = 1;
      else if (c < '0')
        digit_vs_other = -1;
      else
        digit_vs_other = d < c ? -1 : 1;
    } else {
      if (other_ended)
        digit_vs_other = -1;
      else
        digit_vs_other = d <= c ? 1 : -1;
    }
    return da ? digit_vs_other : -digit_vs_other;
  }

  // Integer digit runs.
  int first_diff = 0;
  while (p < a.e && q < b.e && digit(*p) && digit(*q)) {
    if (first_diff == 0 && *p != *q) first_diff = *p < *q ? -1 : 1;
    ++p;
    ++q;
  }
  const bool more_a = p < a.e && digit(*p), more_b = q < b.e && digit(*q);
  int r = more_a ? 1 : more_b ? -1 : first_diff;
  if (r != 0) return neg ? -r : r;

  // The remaining bytes; a decimal separator starts the fraction.
  std::string_view sep = ".";
  std::string nls_sep;
  if (NLSon) {
    nls_sep = std::string(number_decimal_separator());
    if (!nls_sep.empty()) sep = nls_sep;
  }
  bool fraction = false;
  auto only_zeros = [](const unsigned char *s, const unsigned char *e) {
    for (; s < e; ++s)
      if (*s != '0') return false;
    return true;
  };
  for (;;) {
    const bool ea = p >= a.e, eb = q >= b.e;
    if (ea && eb) return 0;
    if (ea || eb) {
      // A fraction of zeros, with or without its separator, adds nothing.
      const unsigned char *rest = ea ? q : p, *rest_end = ea ? b.e : a.e;
      if (!fraction && static_cast<size_t>(rest_end - rest) >= sep.size() &&
          std::memcmp(rest, sep.data(), sep.size()) == 0) {
        fraction = true;
        rest += sep.size();
      }
      if (fraction && only_zeros(rest, rest_end)) return 0;
      r = ea ? -1 : 1;
      return neg && fraction ? -r : r;
    }
    if (*p != *q) {
      r = *p < *q ? -1 : 1;
      return neg && fraction ? -r : r;
    }
    if (!fraction && static_cast<size_t>(a.e - p) >= sep.size() &&
        std::memcmp(p, sep.data(), sep.size()) == 0 && static_cast<size_t>(b.e - q) >= sep.size() &&
        std::memcmp(q, sep.data(), sep.size()) == 0) {
      fraction = true;
      p += sep.size();
      q += sep.size();
      continue;
    }
    ++p;
    ++q;
  }
}

int key_order(Key a, Key b, bool left, bool numeric_type, bool single) {
  if (left) return left_order(a, b, single);
  if (numeric_type && numeric(a) && numeric(b)) {
    int r = sign(compare(STR{static_cast<int32_t>(a.e - a.p), const_cast<unsigned char *>(a.p)},
                         STR{static_cast<int32_t>(b.e - b.p), const_cast<unsigned char *>(b.p)}, 0));
    if (r != 0) return r;
  }
  if (collation_in_force())
    return sign(NLSSTRnumcmp(a.p, b.p, static_cast<int>(a.e - a.p), static_cast<int>(b.e - b.p), 0, 1, 1));
  return natural_order(a, b);
}

} // namespace

// Right-justified keys of more digits than the head's count byte holds
// compare by qcomp.
constexpr long kDigitsMax = 255;

ItemOrder::ItemOrder() {
  // A compare hook that is switched on sees every comparison.
  if (srtkey < 1 || collation_in_force() || (NLSon && NLSlcmode && (NLSHKflags & (1u << NLSHK_COMPARE)))) return;
  const bool left = Qjust != nullptr && Qjust[0] != 0;
  const bool num = Qcomptype != nullptr && Qcomptype[0] == 'N';
  if (!left && num) return;
  kind_ = left ? Kind::Bytes : Kind::Digits;
  descending_ = Qdir != nullptr && Qdir[0] == 0;
  more_keys_ = srtkey > 1;
}

void ItemOrder::prepare(Item &it) const {
  if (kind_ == Kind::Qcomp) {
    it.klen = Item::kByQcomp;
    return;
  }
  const unsigned char *p = it.data, *end = it.data + (it.len > 0 ? it.len : 0);
  const Key k = key_at(p, end);
  if (kind_ == Kind::Digits) {
    // Leading zeros go as the natural order drops them.
    while (p + 1 < k.e && *p == '0' && digit(p[1]))
      ++p;
    const auto n = k.e - p;
    bool digits = n > 0 && n <= kDigitsMax;
    for (const unsigned char *q = p; digits && q < k.e; ++q)
      digits = digit(*q);
    if (!digits) {
      it.klen = Item::kByQcomp;
      return;
    }
    std::uint64_t h = static_cast<std::uint64_t>(n) << 56;
    for (int i = 0; i < 7 && i < n; ++i)
      h |= static_cast<std::uint64_t>(p[i]) << (48 - 8 * i);
    it.head = h;
  } else {
    if (k.e - p > Item::kKeyMax) {
      it.klen = Item::kByQcomp;
      return;
    }
    std::uint64_t h = 0;
    for (int i = 0; i < 8 && p + i < k.e; ++i)
      h |= static_cast<std::uint64_t>(p[i]) << (56 - 8 * i);
    it.head = h;
  }
  it.klen = static_cast<std::int16_t>(k.e - p);
}

int ItemOrder::by_qcomp(const Item &a, const Item &b) {
  return qcomp(STR{a.len, a.data}, STR{b.len, b.data}, 0, 0);
}

} // namespace velmora::query

using namespace velmora::query;

namespace velmora::query {
namespace {

// The locale's compare hook takes the items first when it is switched on
// and no hook call is in progress: true with the order in *result (-1
// after warning 47075 when the hook failed).
bool hook_order(STR a, STR b, int right, int *result) {
  if (!(NLSon && NLSlcmode && (NLSHKflags & (1u << NLSHK_COMPARE)) && !(KQstatusflags & KQ_IN_NLS_HOOK)))
    return false;
  int code = 0;
  const int answer = NLSHKcompare(a, b, right, 0, &code);
  if (code == 0) {
    *result = answer < 0 ? -1 : answer > 0 ? 1 : 0;
    return true;
  }
  if (code == 1 || code == -1) return false; // left to the engine
  warning(KQMSG_COMPARE_HOOK);
  *result = -1;
  return true;
}

} // namespace
} // namespace velmora::query

extern "C" KQ_EXPORT int qcomp(STR a, STR b, int single, int right) {
  if (int hooked = 0; hook_order(a, b, right, &hooked)) return hooked;
  const unsigned char *pa = a.data, *ea = a.data + (a.length > 0 ? a.length : 0);
  const unsigned char *pb = b.data, *eb = b.data + (b.length > 0 ? b.length : 0);
  if (single) {
    // Two values compared as one ascending key; the open sort's key
    // description is left as it is.
    return key_order(key_at(pa, ea), key_at(pb, eb), right == 0, false, true);
  }
  for (int k = 0; k < srtkey; ++k) {
    Key ka = key_at(pa, ea), kb = key_at(pb, eb);
    const bool left = Qjust != nullptr && Qjust[k] != 0;
    const bool num = Qcomptype != nullptr && Qcomptype[k] == 'N';
    int r = key_order(ka, kb, left, num, false);
    if (r != 0) return (Qdir == nullptr || Qdir[k] != 0) ? r : -r;
    pa = ka.e < ea ? ka.e + 1 : ea;
    pb = kb.e < eb ? kb.e + 1 : eb;
  }
  return 0;
}
