// The array operand of the dynamic-array handlers.
//
// The locator scans a string in its own buffer (it puts a stop byte at the
// end while it scans) and keeps the field hint in words 3 and 4 of the
// variable. A string the variable owns is scanned in place with its hint, so
// a loop over fields 1, 2, 3 ... of one variable scans each field once. Any
// other text (a program constant, which may lie in the shared catalogue
// segment, or a number's text) is scanned in a private copy that the
// instruction frees, so the program's constants are never written. A copy
// that memory cannot hold is warning 50010, and the instruction ends
// without storing a result.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "string_frame.h"
#include "velmora/dynarray.h"

namespace velmora::basic {

// A private copy of an array's text; when memory cannot be had, warning
// 50010 with the system's text and null: the instruction ends without a
// result.
inline STR private_copy(std::string_view bytes) {
  auto *b = static_cast<unsigned char *>(KQmalloc(bytes.size()));
  if (b == nullptr) {
    warning(KQMSG_OUT_OF_MEMORY, std::strerror(ENOMEM));
    return STR{0, nullptr};
  }
  if (!bytes.empty()) std::memcpy(b, bytes.data(), bytes.size());
  return STR{static_cast<int32_t>(bytes.size()), b};
}

// The array operand as the locator sees it: the variable's own buffer with
// its hint armed, or a private copy with an empty hint.
class ArrayText {
public:
  ArrayText() = default;
  ~ArrayText() {
    if (copy_.data != nullptr) KQfree(copy_.data);
  }
  ArrayText(const ArrayText &) = delete;
  ArrayText &operator=(const ArrayText &) = delete;

  // False when an error was deferred.
  bool load(vdesc *a) {
    if (!t_.load(a)) return false;
    if (t_.null()) return true;
    if (a->type == VD_STRING && a->owns != 0 && a->w1.data != nullptr) {
      var_ = a;
      if (a->cache_start != nullptr &&
          (a->cache_start < a->w1.data || a->cache_start > a->w1.data + a->w0.len)) {
        a->cache_field = 0;
        a->cache_start = nullptr;
      }
      return true;
    }
    copy_ = private_copy(t_.view());
    return copy_.data != nullptr;
  }
  bool null() const { return t_.null(); }
  // The text to scan.
  STR str() const { return var_ != nullptr ? STR{var_->w0.len, var_->w1.data} : copy_; }
  // Arms the locator for its next call with the variable's hint, or with an
  // empty one for a copy.
  void arm() {
    if (var_ != nullptr) {
      dyn_setcache(&var_->cache_field, &var_->cache_start);
    } else {
      hint_field_ = 0;
      hint_start_ = nullptr;
      dyn_setcache(&hint_field_, &hint_start_);
    }
  }
  std::string_view view() const { return basic::view(str()); }

private:
  StringOperand t_;
  vdesc *var_ = nullptr;
  STR copy_{0, nullptr};
  int32_t hint_field_ = 0;
  unsigned char *hint_start_ = nullptr;
};

// The remove pointer of a string value: a byte offset kept in word 2 (0 for
// a new string; every string store clears the word).
inline int32_t remove_pointer(const vdesc *v) {
  return static_cast<int32_t>(reinterpret_cast<uintptr_t>(v->w2.elems));
}
inline void set_remove_pointer(vdesc *v, int32_t offset) {
  v->w2.elems = reinterpret_cast<vdesc *>(static_cast<uintptr_t>(offset));
}

} // namespace velmora::basic
