// A file's chain of encryption descriptors: its text form (groups of
// field number, key id, algorithm and field name separated by subvalue
// marks, the groups by value marks), the chain built back from it, and the
// questions the file layer asks of it.
#include "enc_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/fdesc.h"
#include "velmora/service.h"

namespace {

// Copies at most ENC_NAME_MAX characters of a name; a longer name is cut.
void put_name(char *dst, const std::string &src) {
  // The terminator goes in after the copied characters, so dst needs ENC_NAME_MAX + 1 bytes.
  const std::size_t n = src.size() < ENC_NAME_MAX ? src.size() : ENC_NAME_MAX;
  std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

} // namespace

namespace velmora::enc {

// The view borrows the bytes of s, so s must outlive it and stay unchanged meanwhile. A temporary
// string made inside a call's argument list lasts until that call returns, which is enough for a
// read by key.
STR view_of(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

// The list starts with one empty part, so an empty text still yields one part. Adjacent or
// trailing marks yield empty parts: "a,,b" split at the comma gives "a", "" and "b".
std::vector<std::string> split_marks(const std::string &s, unsigned char mark) {
  std::vector<std::string> f(1);
  for (char c : s) {
    if (static_cast<unsigned char>(c) == mark)
      f.emplace_back();
    else
      f.back().push_back(c);
  }
  return f;
}

void FdescFree::operator()(fdesc *fd) const {
  DBclose(fd);
  KQfree(fd);
}

HomeFile open_home_file(const char *name, int *status) {
  const char *home = getkqhome(1);
  const std::string path = std::string(home != nullptr ? home : "") + "/" + name;
  auto *fd = static_cast<fdesc *>(KQcalloc(1, sizeof(fdesc)));
  char *p = static_cast<char *>(KQmalloc(path.size() + 1));
  std::memcpy(p, path.c_str(), path.size() + 1);
  // The path is passed as a heap copy, not as the local string's buffer. Only a failed open frees
  // the copy and the descriptor here.
  if (!DBopen(fd, p, status, 0)) {
    KQfree(p);
    KQfree(fd);
    return nullptr;
  }
  return HomeFile(fd);
}

} // namespace velmora::enc

extern "C" {

// Each node is unlinked before it is freed, so the chain ends null and a second call does nothing.
// The password bytes are wiped first so that they do not linger in released memory.
KQ_EXPORT void ENC_free_encdesc(fdesc *fd) {
  while (fd->fd_encdesc != nullptr) {
    EncDesc *e = fd->fd_encdesc;
    fd->fd_encdesc = e->ed_next;
    velmora::enc::wipe(e->ed_passwd, sizeof e->ed_passwd);
    KQfree(e);
  }
}

// The buffer has no terminating zero and belongs to the caller. The password held in a descriptor
// is left out of the text.
KQ_EXPORT STR get_encstr(fdesc *fd) {
  if (fd == nullptr || fd->fd_encdesc == nullptr) return STR{0, nullptr};
  std::string text;
  for (const EncDesc *d = fd->fd_encdesc; d != nullptr; d = d->ed_next) {
    char num[16];
    std::snprintf(num, sizeof num, "%d", d->ed_field);
    text += num;
    text.push_back(static_cast<char>(SVM));
    text += d->ed_keyid;
    text.push_back(static_cast<char>(SVM));
    text += d->ed_alg;
    text.push_back(static_cast<char>(SVM));
    text += d->ed_fldname;
    if (d->ed_next != nullptr) text.push_back(static_cast<char>(VM));
  }
  STR r{static_cast<int32_t>(text.size()), static_cast<unsigned char *>(KQmalloc(text.size()))};
  std::memcpy(r.data, text.data(), text.size());
  return r;
}

KQ_EXPORT int parse_encstr(fdesc *fd, const char *text) {
  ENC_free_encdesc(fd);
  const std::string s = text != nullptr ? text : "";
  if (s.empty()) return 0;
  // Appending through the tail pointer keeps the groups in text order, which matters because
  // get_enctype looks only at the first descriptor.
  EncDesc **tail = &fd->fd_encdesc;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = s.find(static_cast<char>(VM), start);
    const std::string group = s.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string part[4];
    std::size_t p = 0;
    for (int i = 0; i < 4; ++i) {
      const std::size_t q = group.find(static_cast<char>(SVM), p);
      part[i] = group.substr(p, q == std::string::npos ? std::string::npos : q - p);
      // A short group leaves its remaining parts empty: "3" alone gives field 3 with empty key id,
      // algorithm and name.
      if (q == std::string::npos) {
        p = group.size();
        for (int j = i + 1; j < 4; ++j)
          part[j].clear();
        break;
      }
      p = q + 1;
    }
    auto *e = static_cast<EncDesc *>(KQcalloc(1, sizeof(EncDesc)));
    e->ed_field = static_cast<int32_t>(std::strtol(part[0].c_str(), nullptr, 10));
    put_name(e->ed_keyid, part[1]);
    put_name(e->ed_alg, part[2]);
    put_name(e->ed_fldname, part[3]);
    *tail = e;
    tail = &e->ed_next;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return 0;
}

KQ_EXPORT int is_field_encrypted(fdesc *fd, int field) {
  // Field 0 is answered before the chain is looked at, so it gives 1 even for a file without
  // descriptors.
  if (field == 0) return 1;
  for (const EncDesc *d = fd->fd_encdesc; d != nullptr; d = d->ed_next)
    if (d->ed_field == -1 || d->ed_field == field) return 1;
  return 0;
}

KQ_EXPORT int get_enctype(fdesc *fd) {
  if (fd == nullptr || fd->fd_encdesc == nullptr) return 0;
  return fd->fd_encdesc->ed_field == -1 ? 1 : 2;
}

} // extern "C"
