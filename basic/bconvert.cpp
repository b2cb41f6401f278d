// bconvert_str: the conversion of a text by a state table.
//
// The table is a list of states separated by field marks. A state is a
// match list (0xFB matches any character), a value mark, and one action
// group per byte of the match list, separated by subvalue marks; a group
// ends at a byte from 0xFC up. The text is converted segment by segment:
// each segment starts in state 1 at the input position; the byte there is
// looked up in the state's match list and the group of the byte that
// matched runs (C n: go on matching in a later state; D n, F, K c, R n,
// T text: copy, filter, skip or write). A byte that no state matches is
// copied as it stands.
//
// Every read of the table and the text is bounded by their ends, and the
// output never grows past BCONVERT_MAX_OUTPUT bytes: the segment that would
// reach the limit is taken back and the conversion ends. A group that is
// empty, missing, or holds a byte that is no action copies the byte at the
// segment start, as an unmatched byte is copied, and the next segment
// starts after it.
#include <string>
#include <vector>

#include "string_text.h"
#include "velmora/string_services.h"

namespace velmora::basic {
namespace {

constexpr unsigned char kAnyChar = TM; // matches every character
constexpr int64_t kCountMax = 1'000'000'000;

// The table cut at its first byte 0, and the start of each state.
class Table {
public:
  explicit Table(STR t) {
    const void *nul = t.length > 0 ? std::memchr(t.data, 0, static_cast<size_t>(t.length)) : nullptr;
    b_ = t.data;
    n_ = t.length <= 0 ? 0 : nul ? static_cast<int32_t>(static_cast<const unsigned char *>(nul) - t.data) : t.length;
    states_.push_back(0);
    for (int32_t i = 0; i < n_; ++i)
      if (b_[i] == AM) states_.push_back(i + 1);
  }
  int32_t size() const { return n_; }
  unsigned char at(int32_t i) const { return b_[i]; }
  int32_t state_count() const { return static_cast<int32_t>(states_.size()); }
  // Where state s (from 1) begins; the end of the table for no such state.
  int32_t state(int64_t s) const { return s >= 1 && s <= state_count() ? states_[s - 1] : n_; }
  // The end of the part of a state that starts at `from`: its field mark or
  // the end of the table.
  int32_t state_end(int32_t from) const {
    while (from < n_ && b_[from] != AM)
      ++from;
    return from;
  }

private:
  const unsigned char *b_ = nullptr;
  int32_t n_ = 0;
  std::vector<int32_t> states_;
};

class Converter {
public:
  Converter(STR text, const Table &t) : t_(t) {
    const void *nul = text.length > 0 ? std::memchr(text.data, 0, static_cast<size_t>(text.length)) : nullptr;
    in_ = text.data;
    end_ = text.length <= 0 ? 0
           : nul           ? static_cast<int32_t>(static_cast<const unsigned char *>(nul) - text.data)
                           : text.length;
  }

  std::string run() {
    while (ip_ < end_ && !done_)
      segment();
    return out_;
  }

private:
  enum class GroupEnd { Segment, Continue, Malformed };

  void segment() {
    seg_ = ip_;
    seg_out_ = out_.size();
    int64_t state = 1;
    for (;;) {
      int32_t group = 0;
      if (!match(state, &group)) {
        copy_segment_byte();
        return;
      }
      const GroupEnd e = run_group(state, group);
      if (e == GroupEnd::Malformed) copy_segment_byte();
      if (e != GroupEnd::Continue || done_) return;
      // C as the first action: matching goes on in the later state.
    }
  }

  // Looks the byte at the input position up in the state's match list;
  // true with the group number (from 0) on a match, the position moved on.
  bool match(int64_t state, int32_t *group) {
    const int32_t from = t_.state(state), stop = t_.state_end(from);
    for (int32_t i = from; i < stop; ++i) {
      const unsigned char c = t_.at(i);
      if (c == VM) break;
      if (c == kAnyChar || (ip_ < end_ && c == in_[ip_])) {
        *group = i - from;
        if (ip_ < end_) ++ip_;
        return true;
      }
    }
    return false;
  }

  // The bytes [first, last) of group g of a state, false when it is missing.
  bool group_bounds(int64_t state, int32_t g, int32_t *first, int32_t *last) const {
    const int32_t from = t_.state(state), stop = t_.state_end(from);
    int32_t i = from;
    while (i < stop && t_.at(i) != VM)
      ++i;
    if (i >= stop) return false;
    ++i;
    for (int32_t k = 0; k < g; ++k) {
      while (i < stop && t_.at(i) != SVM)
        ++i;
      if (i >= stop) return false;
      ++i;
    }
    int32_t j = i;
    while (j < stop && t_.at(j) < SVM)
      ++j;
    *first = i;
    *last = j;
    return true;
  }

  int64_t number(int32_t &a, int32_t last) const {
    int64_t n = 0;
    while (a < last && t_.at(a) >= '0' && t_.at(a) <= '9') {
      if (n < kCountMax) n = n * 10 + (t_.at(a) - '0');
      ++a;
    }
    return n;
  }

  GroupEnd run_group(int64_t &state, int32_t g) {
    int32_t a = 0, last = 0;
    if (!group_bounds(state, g, &a, &last) || a >= last) return GroupEnd::Malformed;
    bool moved = false; // a D, F or R ran in this group
    while (a < last && !done_) {
      const unsigned char action = t_.at(a++);
      switch (action) {
      case 'C': {
        const int64_t n = number(a, last);
        if (moved) return GroupEnd::Segment;
        state = n > state ? n : state + 1;
        return GroupEnd::Continue;
      }
      case 'D': {
        const int64_t n = number(a, last);
        append(seg_, ip_);
        const int32_t from = ip_;
        const int32_t to = n < end_ - ip_ ? ip_ + static_cast<int32_t>(n) : end_;
        append(from, to);
        seg_ = from;
        ip_ = to;
        moved = true;
        break;
      }
      case 'F':
        for (int32_t i = seg_; i < ip_ && !done_; ++i)
          if (in_[i] < 0x80) append(i, i + 1);
        seg_ = ip_;
        moved = true;
        break;
      case 'K': {
        if (a >= t_.size()) return GroupEnd::Malformed;
        const unsigned char c = t_.at(a);
        if (ip_ < end_) ++ip_;
        while (ip_ < end_ && in_[ip_] != c)
          ++ip_;
        if (ip_ >= end_) {
          done_ = true; // no closing byte: the conversion ends here
          return GroupEnd::Segment;
        }
        ++ip_;
        return GroupEnd::Segment;
      }
      case 'R': {
        const int64_t n = number(a, last);
        ip_ = n < end_ - ip_ ? ip_ + static_cast<int32_t>(n) : end_;
        moved = true;
        break;
      }
      case 'T':
        write(a, last);
        return GroupEnd::Segment;
      default:
        return GroupEnd::Malformed;
      }
    }
    return GroupEnd::Segment;
  }

  // Copies the byte at the segment start; the next segment starts after it.
  void copy_segment_byte() {
    if (seg_ < end_) append(seg_, seg_ + 1);
    ip_ = seg_ < end_ ? seg_ + 1 : end_;
  }

  void append(int32_t from, int32_t to) {
    if (to > from) put(reinterpret_cast<const char *>(in_) + from, static_cast<size_t>(to - from));
  }
  void write(int32_t from, int32_t to) {
    std::string text;
    for (int32_t i = from; i < to; ++i)
      text.push_back(static_cast<char>(t_.at(i)));
    put(text.data(), text.size());
  }
  // Output that would reach the limit takes the current segment back and
  // ends the conversion.
  void put(const char *p, size_t n) {
    if (done_) return;
    if (out_.size() + n > BCONVERT_MAX_OUTPUT) {
      out_.resize(seg_out_);
      done_ = true;
      return;
    }
    out_.append(p, n);
  }

  const Table &t_;
  const unsigned char *in_ = nullptr;
  int32_t end_ = 0;
  int32_t ip_ = 0;
  int32_t seg_ = 0;
  size_t seg_out_ = 0;
  bool done_ = false;
  std::string out_;
};

} // namespace
} // namespace velmora::basic

extern "C" KQ_EXPORT STR bconvert_str(STR text, STR table) {
  using namespace velmora::basic;
  const Table t(table);
  Converter c(text, t);
  return new_text(c.run());
}
