// Select lists: the descriptor's life cycle (SELinit, SELmake, SELactivate,
// SELclose, SELcpy), appending ids (SELadd), the spill file (SELtempname,
// SELspill) and the registry of live lists that the session's clean-up
// closes. A list filled one group at a time holds its file (its scan file,
// one more holder of the descriptor) and its group-scan position until the
// scan ends or the list is closed.
//
// Ids are kept in the buffer each followed by a field mark. When an id
// would overflow the buffer the list continues in a spill file, one id per
// line: the spill file is created exclusively (never through a link left
// in the temporary folder), readable by its owner only and closed across
// exec.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "select_internal.h"
#include "select_spill.h"
#include "velmora/dbclose.h"
#include "velmora/errors.h"
#include "velmora/kqsignal.h"
#include "velmora/mf.h"

extern "C" {
KQ_EXPORT sellist Select[SEL_NUMBERED] = {};
KQ_EXPORT sellist *Outselptr = nullptr;
KQ_EXPORT sellist *SELopenlist = nullptr;
}

namespace velmora::query {

int32_t selected_records = 0;
int32_t last_field = 0;

namespace {

// The registry of live lists, most recently registered first. SELopenlist
// publishes its head.
struct Registry {
  std::list<sellist *> order;
  std::unordered_map<sellist *, std::list<sellist *>::iterator> where;

  void publish() { SELopenlist = order.empty() ? nullptr : order.front(); }
  void add(sellist *l) {
    if (where.count(l)) return;
    order.push_front(l);
    where[l] = order.begin();
    publish();
  }
  void remove(sellist *l) {
    auto it = where.find(l);
    if (it == where.end()) return;
    order.erase(it->second);
    where.erase(it);
    publish();
  }
  bool has(sellist *l) const { return where.count(l) != 0; }
};

Registry &registry() {
  static Registry r;
  return r;
}

char *dup_text(const std::string &s) {
  auto *p = static_cast<char *>(KQmalloc(s.size() + 1));
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

} // namespace

int create_spill_file(sellist *l) {
  const bool rdwr = (l->sl_flags & SEL_FLAG_RDWR) != 0;
  int err = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    KQfree(l->sl_path);
    l->sl_path = SELtempname();
    int fd = ::open(l->sl_path, O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | (rdwr ? O_RDWR : O_WRONLY), 0600);
    if (fd < 0) {
      err = errno;
      if (err == EEXIST || err == EINTR) continue;
      return err;
    }
    FILE *s = ::fdopen(fd, rdwr ? "w+b" : "wb");
    if (s == nullptr) {
      err = errno;
      ::close(fd);
      ::unlink(l->sl_path);
      return err;
    }
    if (l->sl_mf == nullptr) l->sl_mf = static_cast<MF *>(KQmalloc(sizeof(MF)));
    std::memset(l->sl_mf, 0, sizeof(MF));
    l->sl_mf->mf_open = 1;
    l->sl_mf->mf_mode = static_cast<uint8_t>((rdwr ? MF_RDWR : MF_WRITE) | MF_STREAM);
    l->sl_mf->mf_fd = fd;
    l->sl_mf->mf_stream = s;
    l->sl_mf->mf_path = l->sl_path;
    l->sl_mf->mf_serial = MFnextserial();
    l->sl_mf->mf_clock = 1;
    return 0;
  }
  return err;
}

void drop_spill_names(sellist *l) {
  KQfree(l->sl_path);
  KQfree(l->sl_mf);
  l->sl_path = nullptr;
  l->sl_mf = nullptr;
}

void spill_write(sellist *l, const unsigned char *data, size_t n) {
  if (n == 0) return;
  if (std::fwrite(data, 1, n, l->sl_mf->mf_stream) != n) fatal(KQMSG_SORT_WRITE_FAILED);
}

void end_list_scan(sellist *l) {
  if (l->sl_scan.sh_fd != nullptr) DBgrpscan(DBGS_OP(DBGS_END), nullptr, nullptr, 0, 0, nullptr, &l->sl_scan);
  fdesc *f = l->sl_scanfile;
  l->sl_scanfile = nullptr;
  if (f == nullptr) return;
  DBclose(f);
  if (!fdesc_hand_over(f)) KQfree(f);
}

void spill_check(sellist *l) {
  if (MFcheck(l->sl_mf) != 0) fatal(KQMSG_HANDLE_NOT_READY, l->sl_path);
}

void fm_to_newline(unsigned char *p, int32_t n) {
  for (int32_t i = 0; i < n; ++i)
    if (p[i] == AM) p[i] = '\n';
}

// Gives the list a new spill file; on failure closes the list, raises the
// fatal error and answers false.
bool create_spill_or_fail(sellist *l) {
  if (int e = create_spill_file(l); e != 0) {
    errno = e;
    mwarning(KQMSG_CANNOT_CREATE_RECORD, l->sl_path ? l->sl_path : "");
    SELclose(l);
    fatal(KQMSG_LIST_FAILED, std::strerror(e));
    return false;
  }
  return true;
}

void spill_on_append(sellist *l) {
  if (l->sl_mf == nullptr || l->sl_path == nullptr) {
    if (!create_spill_or_fail(l)) return;
    if (l->sl_hdr != nullptr && l->sl_hdrlen > 0)
      spill_write(l, l->sl_hdr, static_cast<size_t>(l->sl_hdrlen));
    // The ids already in the buffer go to the file one per line, whether
    // or not the list has a header, so they are read back apart.
    if (l->sl_buf != nullptr && !(l->sl_flags & SEL_FLAG_RECORDS)) fm_to_newline(l->sl_buf, l->sl_used);
  } else {
    spill_check(l);
  }
}

void copy_list(sellist *dest, sellist *src) {
  std::memset(dest, 0, sizeof *dest);
  if (src->sl_state < SEL_READABLE) return;
  CriticalSection cs;
  auto dup = [](const unsigned char *p, int32_t n) -> unsigned char * {
    if (p == nullptr) return nullptr;
    auto *q = static_cast<unsigned char *>(KQmalloc(static_cast<size_t>(n > 0 ? n : 0)));
    if (n > 0) std::memcpy(q, p, static_cast<size_t>(n));
    return q;
  };
  dest->sl_state = src->sl_state;
  dest->sl_grplim = src->sl_grplim;
  dest->sl_part = src->sl_part;
  dest->sl_keep = src->sl_keep;
  dest->sl_count = src->sl_count;
  dest->sl_user1 = src->sl_user1;
  dest->sl_user2 = src->sl_user2;
  dest->sl_hdrlen = src->sl_hdrlen;
  dest->sl_hdr = dup(src->sl_hdr, src->sl_hdrlen);
  dest->sl_userlen = src->sl_userlen;
  dest->sl_user = dup(src->sl_user, src->sl_userlen);
  registry().add(dest);
  if (src->sl_buf != nullptr) {
    dest->sl_buf = static_cast<unsigned char *>(KQmalloc(static_cast<size_t>(selbuf_max())));
    dest->sl_used = src->sl_used;
    if (src->sl_used > 0) std::memcpy(dest->sl_buf, src->sl_buf, static_cast<size_t>(src->sl_used));
    dest->sl_pos = dest->sl_buf + (src->sl_pos != nullptr ? src->sl_pos - src->sl_buf : 0);
  }
  if (src->sl_mf != nullptr) {
    // The whole spill file goes to a spill file of the copy's own, which is
    // then read from where the original stands.
    spill_check(src);
    const long at = std::ftell(src->sl_mf->mf_stream);
    if (!create_spill_or_fail(dest)) return;
    {
      const std::unique_ptr<FILE, int (*)(FILE *)> in(std::fopen(src->sl_path, "rb"), std::fclose);
      if (in == nullptr) {
        SELclose(dest);
        fatal(KQMSG_HANDLE_NOT_READY, src->sl_path);
        return;
      }
      std::vector<unsigned char> piece(8192);
      for (size_t n; (n = std::fread(piece.data(), 1, piece.size(), in.get())) > 0;)
        spill_write(dest, piece.data(), n);
    }
    MFclose(dest->sl_mf);
    if (MFopen(dest->sl_mf, dest->sl_path, MF_READ | MF_STREAM, 0) != 0 ||
        std::fseek(dest->sl_mf->mf_stream, at, SEEK_SET) != 0) {
      warning(KQMSG_CANNOT_OPEN, dest->sl_path);
      SELclose(dest);
      return;
    }
  }
  if (src->sl_scanfile != nullptr) {
    dest->sl_scanfile = src->sl_scanfile;
    ++dest->sl_scanfile->fd_opencount;
    storage::copy_scan_handle(&dest->sl_scan, &src->sl_scan);
  }
}

} // namespace velmora::query

using namespace velmora;
using namespace velmora::query;

extern "C" {

KQ_EXPORT void SELinit(sellist *list) {
  if (list != nullptr) std::memset(list, 0, sizeof *list);
}

KQ_EXPORT char *SELtempname(void) {
  return dup_text(unique_name(temp_folder() + "/" + "selectXXXXXXXXXXXX"));
}

KQ_EXPORT int SELmake(sellist *list, int mode) {
  CriticalSection cs;
  // A header given to an empty list survives the close, and with it the
  // mark that the list's rows are binary records.
  unsigned char *header = nullptr;
  int32_t header_len = 0;
  uint32_t records = 0;
  if (list->sl_state == SEL_EMPTY && list->sl_hdr != nullptr) {
    header = list->sl_hdr;
    header_len = list->sl_hdrlen;
    records = list->sl_flags & SEL_FLAG_RECORDS;
    list->sl_hdr = nullptr;
    list->sl_hdrlen = 0;
  }
  SELclose(list);
  list->sl_flags |= records;
  if (mode == 2 || mode == 3) {
    list->sl_flags |= SEL_FLAG_RDWR;
    mode -= 2;
  }
  list->sl_hdr = header;
  list->sl_hdrlen = header_len;
  if (mode == 0) {
    list->sl_buf = static_cast<unsigned char *>(KQmalloc(static_cast<size_t>(selbuf_max())));
    list->sl_pos = list->sl_buf;
  } else {
    if (int e = create_spill_file(list); e != 0) {
      errno = e;
      mwarning(KQMSG_OPEN_FAILED, list->sl_path ? list->sl_path : "");
      SELclose(list);
      return -1;
    }
    if (list->sl_hdr != nullptr && list->sl_hdrlen > 0)
      spill_write(list, list->sl_hdr, static_cast<size_t>(list->sl_hdrlen));
  }
  list->sl_state = SEL_BUILDING;
  registry().add(list);
  return 0;
}

KQ_EXPORT int SELadd(sellist *list, int32_t length, unsigned char *id) {
  if (list->sl_state == SEL_EMPTY && SELmake(list, 0) != 0) fatal(KQMSG_LIST_FAILED, "");
  if (length < 0) length = 0;
  const int32_t max = selbuf_max();
  if (static_cast<int64_t>(list->sl_used) + length + 1 > max) {
    spill_on_append(list);
    if (list->sl_buf != nullptr) spill_write(list, list->sl_buf, static_cast<size_t>(list->sl_used));
    list->sl_used = 0;
    if (static_cast<int64_t>(length) + 1 > max) {
      static const unsigned char nl = '\n';
      spill_write(list, id, static_cast<size_t>(length));
      spill_write(list, &nl, 1);
      ++list->sl_count;
      return 0;
    }
  }
  const bool spilled = list->sl_mf != nullptr;
  if (list->sl_hdr == nullptr && !spilled && length > 0)
    for (int32_t i = 0; i < length; ++i)
      if (id[i] == '\n') id[i] = AM;
  if (list->sl_buf == nullptr) {
    list->sl_buf = static_cast<unsigned char *>(KQmalloc(static_cast<size_t>(max)));
    list->sl_pos = list->sl_buf;
    list->sl_used = 0;
  }
  if (length > 0) std::memcpy(list->sl_buf + list->sl_used, id, static_cast<size_t>(length));
  list->sl_used += length;
  list->sl_buf[list->sl_used++] = spilled ? '\n' : AM;
  ++list->sl_count;
  return 0;
}

KQ_EXPORT int SELactivate(sellist *list, const char *path) {
  CriticalSection cs;
  list->sl_flags &= ~SEL_FLAG_USERFILE;
  if (path != nullptr) {
    // A list that still holds ids of its own gives them up first.
    if (list->sl_state != SEL_EMPTY || list->sl_path != nullptr) SELclose(list);
    list->sl_path = dup_text(path);
    list->sl_mf = static_cast<MF *>(KQmalloc(sizeof(MF)));
    std::memset(list->sl_mf, 0, sizeof(MF));
  } else {
    if (list->sl_buf != nullptr && list->sl_mf != nullptr) {
      if (list->sl_used > 0) {
        spill_check(list);
        if (std::fwrite(list->sl_buf, 1, static_cast<size_t>(list->sl_used), list->sl_mf->mf_stream) !=
            static_cast<size_t>(list->sl_used)) {
          SELclose(list);
          fatal(KQMSG_SORT_WRITE_FAILED);
        }
      }
      KQfree(list->sl_buf);
      list->sl_buf = nullptr;
      list->sl_pos = nullptr;
      list->sl_used = 0;
    } else if (list->sl_buf != nullptr) {
      list->sl_pos = list->sl_buf;
    }
    if (list->sl_state != SEL_EMPTY && list->sl_mf != nullptr) MFclose(list->sl_mf);
  }
  if (list->sl_mf != nullptr) {
    if (MFopen(list->sl_mf, list->sl_path, MF_READ | MF_STREAM, 0) != 0) {
      warning(KQMSG_CANNOT_OPEN, list->sl_path);
      SELclose(list);
      return -1;
    }
  }
  list->sl_state = SEL_READABLE;
  return 0;
}

KQ_EXPORT void SELclose(sellist *list) {
  if (list == nullptr) return;
  CriticalSection cs;
  // An unfinished file scan ends and gives its file back.
  end_list_scan(list);
  if (list->sl_state != SEL_EMPTY || list->sl_mf != nullptr) {
    KQfree(list->sl_buf);
    if (list->sl_mf != nullptr) MFclose(list->sl_mf);
    if (list->sl_path != nullptr && !(list->sl_flags & SEL_FLAG_USERFILE) && list->sl_mf != nullptr)
      ::unlink(list->sl_path);
  }
  // The spill names, the header and the user's text are the list's own in
  // every state (a spill file that could not be made leaves its name).
  drop_spill_names(list);
  KQfree(list->sl_hdr);
  KQfree(list->sl_user);
  KQfree(list->sl_rbuf);
  std::memset(list, 0, sizeof *list);
  registry().remove(list);
}

KQ_EXPORT void SELcpy(sellist *dest, sellist *src) {
  if (dest == src) return;
  CriticalSection cs;
  // What the destination held is closed, so that its file is not left
  // behind and it is registered once.
  SELclose(dest);
  std::memcpy(dest, src, sizeof *dest);
  if (dest->sl_mf != nullptr && dest->sl_mf->mf_path == src->sl_path) dest->sl_mf->mf_path = dest->sl_path;
  std::memset(src, 0, sizeof *src);
  registry().remove(src);
  registry().add(dest);
}

KQ_EXPORT int SELspill(sellist *list) {
  if (int e = create_spill_file(list); e != 0) {
    errno = e;
    mwarning(KQMSG_OPEN_FAILED, list->sl_path ? list->sl_path : "");
    drop_spill_names(list);
    return -1;
  }
  if (list->sl_buf != nullptr) {
    fm_to_newline(list->sl_buf, list->sl_used);
    spill_write(list, list->sl_buf, static_cast<size_t>(list->sl_used));
    if (std::fflush(list->sl_mf->mf_stream) != 0) fatal(KQMSG_SORT_WRITE_FAILED);
  }
  KQfree(list->sl_buf);
  list->sl_buf = nullptr;
  list->sl_pos = nullptr;
  list->sl_used = 0;
  return 0;
}

} // extern "C"
