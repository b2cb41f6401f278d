// Records as the account utilities handle them: whole texts read from and
// written to files, with their fields and values taken out and replaced by
// position (field and value numbers from 1), and the files they live in
// opened by path and closed when the holder goes.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/fdesc.h"
#include "velmora/kqstr.h"

namespace velmora::admin {

inline STR view(std::string_view s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

// Takes a new counted string: its text, the block freed.
inline std::string take(STR s) {
  std::string out = s.data != nullptr && s.length > 0
                        ? std::string(reinterpret_cast<const char *>(s.data), static_cast<size_t>(s.length))
                        : std::string();
  if (s.data != nullptr) KQfree(s.data);
  return out;
}

inline char *dup_cstr(std::string_view s) {
  auto *p = static_cast<char *>(KQmalloc(s.size() + 1));
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

// The n-th piece of text between delimiters (empty when absent).
inline std::string piece(std::string_view text, char mark, int n) {
  size_t start = 0;
  for (int i = 1; i < n; ++i) {
    const size_t at = text.find(mark, start);
    if (at == std::string_view::npos) return {};
    start = at + 1;
  }
  const size_t end = text.find(mark, start);
  return std::string(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

inline std::string field(std::string_view rec, int n) {
  return piece(rec, static_cast<char>(AM), n);
}

inline std::string value(std::string_view rec, int f, int v) {
  return piece(field(rec, f), static_cast<char>(VM), v);
}

// Replaces the n-th piece, padding with delimiters when the text has fewer.
inline void set_piece(std::string &text, char mark, int n, std::string_view replacement) {
  size_t start = 0;
  for (int i = 1; i < n; ++i) {
    const size_t at = text.find(mark, start);
    if (at == std::string::npos) {
      text.append(static_cast<size_t>(n - i), mark);
      text.append(replacement);
      return;
    }
    start = at + 1;
  }
  const size_t end = text.find(mark, start);
  text.replace(start, end == std::string::npos ? std::string::npos : end - start, replacement);
}

inline void set_field(std::string &rec, int n, std::string_view replacement) {
  set_piece(rec, static_cast<char>(AM), n, replacement);
}

// A file opened by path (or by a VOC name) into a descriptor of its own,
// closed when the holder goes.
class OpenedFile {
public:
  OpenedFile() = default;
  ~OpenedFile() { close(); }
  OpenedFile(const OpenedFile &) = delete;
  OpenedFile &operator=(const OpenedFile &) = delete;

  // DBopen with the flags; the descriptor owns the path once open.
  bool open(const std::string &path, int flags = DBO_KEEP_MANAGED) {
    close();
    char *p = dup_cstr(path);
    int status = 0;
    if (DBopen(&fd_, p, &status, flags) != 1) {
      KQfree(p);
      return false;
    }
    open_ = true;
    return true;
  }
  // Marks a descriptor filled by another opener as held here.
  void adopt() { open_ = fd_.fd_isopen != 0; }
  void close() {
    if (open_) DBclose(&fd_);
    open_ = false;
  }
  bool is_open() const { return open_; }
  fdesc *fd() { return &fd_; }

  // The record and the read status (0 found, 1 missing, other: unreadable).
  std::string read(std::string_view id, int *status) { return take(DBread(&fd_, view(id), status)); }
  bool write(std::string_view id, std::string_view rec) {
    int status = 0;
    return DBwrite(&fd_, view(id), view(rec), 0, &status) == 0;
  }

private:
  fdesc fd_{};
  bool open_ = false;
};

} // namespace velmora::admin
