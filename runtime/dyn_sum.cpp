// Sums of the numbers in a dynamic array: dyn_sum collapses the lowest mark
// level present (SUM, TOTAL), dyn_summation adds every element whatever its
// marks (SUMMATION). The marks are the bytes 0xF8 to 0xFF; every other byte
// (0xF7 included) is data of an element.
//
// In exact numeric mode dyn_sum keeps long numbers exact: a group is added
// in floating point while its running sum stays inside +-499999999999999
// and every element is an integer or has fewer than 15 exact digits; from
// the element that breaks that rule on, the group's sum is a decimal digit
// string added with STRdecarith, until an element without an exact form
// turns it back into floating point.
#include <cmath>
#include <cstring>
#include <string>

#include "velmora/errlayer.h"
#include "velmora/kqstr.h"
#include "velmora/numbers.h"

namespace {

constexpr unsigned char kFirstMark = 0xF8;
constexpr unsigned char kNullByte = SQLNULL_BYTE;
constexpr int kNoLevel = 8;
constexpr double kFloatingLimit = 499999999999999.0;
constexpr int32_t kLongExact = 15;

int level_of(unsigned char mark) {
  return mark & 7;
}

bool is_null_element(const unsigned char *p, int32_t n) {
  return n == 1 && p[0] == kNullByte;
}

// The sum of one group.
class GroupSum {
public:
  explicit GroupSum(int decimals) : decimals_(decimals) {}

  void add(const unsigned char *p, int32_t n) {
    if (is_null_element(p, n)) return;
    all_null_ = false;
    STR exact{0, nullptr};
    unsigned char *stop = nullptr;
    const double v = stf_exact(STR{n, const_cast<unsigned char *>(p)}, &exact, &stop);
    if (stop != nullptr) return; // characters after the number: 0
    if (!KQexactmode) {
      sum_ += v;
      return;
    }
    // exact.length is -1 for an integer element, the digits' length for a
    // long integer, 0 when the element has no exact form.
    const bool integer = exact.length < 0;
    if (!exact_.empty()) {
      if (!integer && exact.length == 0) {
        // No exact form: back to floating point from here on.
        sum_ = to_double(exact_) + v;
        exact_.clear();
        return;
      }
      exact_add(integer ? integer_text(v) : exact);
      return;
    }
    const bool breaks = (!integer && exact.length >= kLongExact) || !(std::fabs(sum_ + v) < kFloatingLimit);
    if (!breaks || (!integer && exact.length == 0)) {
      sum_ += v;
      return;
    }
    // Goes exact: the floating sum so far plus this element, when the sum
    // so far is a whole number (exact sums are of integer texts).
    if (std::fmod(sum_, 1.0) != 0) {
      sum_ += v;
      return;
    }
    const STR so_far = dtoa(sum_, decimals_, 1, 1);
    exact_.assign(reinterpret_cast<const char *>(so_far.data), static_cast<size_t>(so_far.length));
    exact_add(integer ? integer_text(v) : exact);
  }

  // The group's text: the exact sum, else the floating sum with the
  // decimals; the SQL null value when every element was one.
  void write(std::string &out) const {
    if (all_null_) {
      out.push_back(static_cast<char>(kNullByte));
      return;
    }
    if (!exact_.empty()) {
      out += exact_;
      return;
    }
    const STR t = dtoa(sum_, decimals_, 1, 1);
    out.append(reinterpret_cast<const char *>(t.data), static_cast<size_t>(t.length));
  }

private:
  STR integer_text(double v) {
    const STR t = kqitoa(static_cast<int32_t>(v));
    int_text_.assign(reinterpret_cast<const char *>(t.data), static_cast<size_t>(t.length));
    return STR{static_cast<int32_t>(int_text_.size()), reinterpret_cast<unsigned char *>(int_text_.data())};
  }
  void exact_add(STR element) {
    const STR r = STRdecarith(
        STR{static_cast<int32_t>(exact_.size()), reinterpret_cast<unsigned char *>(exact_.data())}, element, DEC_ADD);
    exact_.assign(reinterpret_cast<const char *>(r.data), static_cast<size_t>(r.length));
  }
  static double to_double(const std::string &text) {
    unsigned char *stop = nullptr;
    return stf(STR{static_cast<int32_t>(text.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(text.data()))},
               &stop);
  }

  int decimals_;
  double sum_ = 0;
  bool all_null_ = true;
  std::string exact_;
  std::string int_text_;
};

STR new_str(const std::string &s) {
  auto *p = static_cast<unsigned char *>(KQmalloc(s.size()));
  if (p == nullptr) fatal_error(85460);
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  return STR{static_cast<int32_t>(s.size()), p};
}

} // namespace

extern "C" {

KQ_EXPORT STR dyn_sum(STR array, int decimals) {
  const int32_t n = array.length > 0 ? array.length : 0;
  const unsigned char *p = array.data;
  int lowest = kNoLevel;
  for (int32_t k = 0; k < n; ++k)
    if (p[k] >= kFirstMark && level_of(p[k]) < lowest) lowest = level_of(p[k]);
  std::string out;
  out.reserve(static_cast<size_t>(n) + 16);
  GroupSum group(decimals);
  for (int32_t start = 0;;) {
    int32_t end = start;
    while (end < n && p[end] < kFirstMark)
      ++end;
    group.add(p + start, end - start);
    if (end >= n) break;
    if (level_of(p[end]) != lowest) {
      // A mark of a higher level ends the group.
      group.write(out);
      out.push_back(static_cast<char>(kFirstMark + level_of(p[end])));
      group = GroupSum(decimals);
    }
    start = end + 1;
  }
  group.write(out);
  return new_str(out);
}

KQ_EXPORT double dyn_summation(STR array, int *all_null, int32_t *count) {
  const int32_t n = array.length > 0 ? array.length : 0;
  *all_null = n > 0 ? 1 : 0;
  *count = 0;
  double sum = 0;
  if (n == 0) return 0;
  const unsigned char *p = array.data;
  for (int32_t start = 0;;) {
    int32_t end = start;
    while (end < n && p[end] < kFirstMark)
      ++end;
    if (!is_null_element(p + start, end - start)) {
      unsigned char *stop = nullptr;
      const double v = stf(STR{end - start, const_cast<unsigned char *>(p + start)}, &stop);
      if (stop == nullptr) sum += v;
      ++*count;
      *all_null = 0;
    }
    if (end >= n) break;
    start = end + 1;
  }
  return sum;
}
}
