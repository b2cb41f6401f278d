// The memory of a sort/merge join's work lists: arrays of a few values a
// line, made anew for each run of the join and written once in full soon
// after they are made. A large one is asked of the kernel as its own
// anonymous pages with the advice to back them with huge pages, so that a
// list of a million lines costs a few page faults instead of tens of
// thousands (a first write to a page is most of the cost of such a list);
// a small one comes from the heap. Their elements are plain bytes: they
// are moved by copying and never constructed or destroyed.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <utility>

namespace velmora::query {

// A block of work memory: at least bytes bytes, from its own pages when
// large (mapped true) or from the heap; null when memory ran out.
struct WorkBlock {
  void *data = nullptr;
  size_t bytes = 0;
  bool mapped = false;
};
WorkBlock work_block(size_t bytes);
// Moves the first used bytes of a block into a new one of at least bytes
// bytes (a mapped block grows in place or moves without a copy) and lets
// the old one go; the block as it was when memory ran out.
bool grow_work_block(WorkBlock &block, size_t used, size_t bytes);
void free_work_block(WorkBlock &block);
// Asks that the whole pages of a large heap block not yet written be
// backed by huge pages, for a block whose owner frees it as heap memory.
void advise_huge_pages(void *data, size_t bytes);

// An array of plain elements in work memory: its elements are written
// before they are read; the room only grows. Running out of memory is
// fatal.
template <class T>
class WorkArray {
  static_assert(std::is_trivially_copyable_v<T>, "work memory holds plain bytes");

public:
  WorkArray() = default;
  ~WorkArray() { free_work_block(block_); }
  WorkArray(WorkArray &&other) noexcept
      : block_(std::exchange(other.block_, WorkBlock{})), size_(std::exchange(other.size_, 0)) {}
  WorkArray &operator=(WorkArray &&other) noexcept {
    if (this != &other) {
      free_work_block(block_);
      block_ = std::exchange(other.block_, WorkBlock{});
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  WorkArray(const WorkArray &) = delete;
  WorkArray &operator=(const WorkArray &) = delete;

  // Takes over another array's memory as room for its own elements (none
  // yet): memory written once already costs no page faults again.
  template <class U>
  void take_room(WorkArray<U> &other) {
    free_work_block(block_);
    block_ = other.release_room();
    size_ = 0;
  }
  WorkBlock release_room() {
    size_ = 0;
    return std::exchange(block_, WorkBlock{});
  }

  // Room for n elements in all.
  void reserve(size_t n) {
    if (n > capacity()) grow_to(n);
  }
  // n elements, those past the old size not yet written.
  void resize_for_overwrite(size_t n) {
    reserve(n);
    size_ = n;
  }
  void push_back(const T &v) {
    if (size_ == capacity()) grow_to(size_ < 16 ? 16 : 2 * size_);
    data()[size_++] = v;
  }
  void append(const T *from, size_t n) {
    if (n == 0) return;
    if (size_ + n > capacity()) grow_to(size_ + n < 2 * size_ ? 2 * size_ : size_ + n);
    std::memcpy(data() + size_, from, n * sizeof(T));
    size_ += n;
  }
  void clear() { size_ = 0; }

  T *data() { return static_cast<T *>(block_.data); }
  const T *data() const { return static_cast<const T *>(block_.data); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return block_.bytes / sizeof(T); }
  T &operator[](size_t i) { return data()[i]; }
  const T &operator[](size_t i) const { return data()[i]; }
  T *begin() { return data(); }
  T *end() { return data() + size_; }
  const T *begin() const { return data(); }
  const T *end() const { return data() + size_; }
  T &back() { return data()[size_ - 1]; }

private:
  void grow_to(size_t n);

  WorkBlock block_;
  size_t size_ = 0;
};

// Work memory's bytes, read as text.
inline std::string_view text_of(const WorkArray<char> &bytes) {
  return std::string_view(bytes.data(), bytes.size());
}

[[noreturn]] void work_memory_exhausted();

template <class T>
void WorkArray<T>::grow_to(size_t n) {
  if (!grow_work_block(block_, size_ * sizeof(T), n * sizeof(T))) work_memory_exhausted();
}

} // namespace velmora::query
