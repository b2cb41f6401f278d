// Opening a partitioned file's parts: the part list is read from the
// type-27 file and every part is opened and checked (it lies where the list
// says, it carries a partitioning algorithm equal to the other parts', and
// its own part number is the list's). The first part's algorithm, loaded
// through the program loader's DFload, becomes the partitioned file's.
#include <unistd.h>

#include <cstring>
#include <string>

#include "partitioned_internal.h"
#include "storage_internal.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/file_services.h"
#include "velmora/kqmsg.h"
#include "velmora/kqpaths.h"
#include "velmora/partfile.h"

extern "C" {
extern void (*DFunload)(void);
}

namespace velmora::storage {
namespace {

constexpr int kStatusParts = -8;

char *dup(const std::string &s) {
  auto *p = static_cast<char *>(KQmalloc(s.size() + 1));
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// A path made absolute against a directory (the current one when base is
// empty), with a dynamic file's "/DATA.30" cut off.
std::string absolute(const char *path, const std::string &base) {
  char *a = abspath(path, base.empty() ? nullptr : base.c_str());
  std::string s = a != nullptr ? a : "";
  KQfree(a);
  const std::string tail = "/DATA.30";
  if (s.size() > tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0)
    s.erase(s.size() - tail.size());
  return s;
}

std::string directory_of(const std::string &path) {
  const auto cut = path.find_last_of("/\\");
  return cut == std::string::npos ? std::string(".") : path.substr(0, cut);
}

// The account's VOC for the time the parts are checked: the process's own
// when the account is the current directory, else one opened here.
class AccountVoc {
public:
  explicit AccountVoc(const std::string &account) {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) != nullptr && account == cwd && VOC.fd_isopen) {
      ok_ = true;
      return;
    }
    path_ = account + "/VOC";
    own_ = static_cast<fdesc *>(KQmalloc(sizeof(fdesc)));
    std::memset(own_, 0, sizeof(fdesc));
    int status = 0;
    if (DBopen(own_, dup(path_), &status, 1) != 0) {
      ok_ = true;
    } else {
      KQfree(own_->fd_mf.mf_path);
      KQfree(own_);
      own_ = nullptr;
    }
  }
  ~AccountVoc() {
    if (own_ != nullptr) {
      DBclose(own_);
      KQfree(own_);
    }
  }
  AccountVoc(const AccountVoc &) = delete;
  AccountVoc &operator=(const AccountVoc &) = delete;
  bool ok() const { return ok_; }
  const std::string &path() const { return path_; }

private:
  std::string path_;
  fdesc *own_ = nullptr;
  bool ok_ = false;
};

} // namespace

void close_parts(fdesc *fd) {
  if (fd->fd_parts != nullptr) {
    for (int i = 0; i < fd->fd_nparts; ++i) {
      fdpart &p = fd->fd_parts[i];
      if (p.fp_fd != nullptr) {
        if (p.fp_fd->fd_isopen) DBclose(p.fp_fd);
        KQfree(p.fp_fd);
      }
      KQfree(p.fp_name);
    }
    KQfree(fd->fd_parts);
  }
  if (fd->fd_dfalg != nullptr && DFunload != nullptr)
    reinterpret_cast<void (*)(void *)>(DFunload)(fd->fd_dfalg);
  fd->fd_dfalg = nullptr;
  fd->fd_parts = nullptr;
  fd->fd_partsopen = 0;
}

int open_parts(fdesc *fd) {
  fd->fd_nparts = 0;
  fd->fd_partsopen = 0;
  fd->fd_parts = nullptr;
  const char *path = fd->fd_mf.mf_path;
  partnode *list = DBget_part_list(fd);
  if (list == PART_FAILED) {
    DFswitch = 0;
    printmsg(KQMSG_PART_NO_LIST, path);
    return kStatusParts;
  }
  fd->fd_nparts = list->nparts;
  // Without the program loader, or when asked, the parts stay closed.
  if (DFload == nullptr || DFswitch) {
    DFswitch = 0;
    DBfree_part_list(list, 1);
    return 0;
  }
  DFswitch = 0;
  if (list->nparts == 0) {
    printmsg(KQMSG_PART_NO_PARTS, path);
    DBfree_part_list(list, 1);
    return kStatusParts;
  }
  const std::string account = directory_of(absolute(path, ""));
  AccountVoc voc(account);
  if (!voc.ok()) {
    printmsg(KQMSG_NO_VOC, voc.path().c_str());
    DBfree_part_list(list, 1);
    return kStatusParts;
  }
  fd->fd_parts = static_cast<fdpart *>(KQmalloc(sizeof(fdpart) * static_cast<std::size_t>(list->nparts)));
  std::memset(fd->fd_parts, 0, sizeof(fdpart) * static_cast<std::size_t>(list->nparts));
  auto fail = [&]() {
    close_parts(fd);
    DBfree_part_list(list, 0);
    return kStatusParts;
  };
  int i = 0;
  for (partnode *n = list; n != nullptr && i < list->nparts; n = n->next) {
    if (!n->used) continue;
    fdpart &e = fd->fd_parts[i];
    e.fp_partno = n->partno;
    e.fp_name = dup(n->name != nullptr ? n->name : "");
    e.fp_fd = static_cast<fdesc *>(KQmalloc(sizeof(fdesc)));
    std::memset(e.fp_fd, 0, sizeof(fdesc));
    const std::string listed = n->path != nullptr ? n->path : "";
    fdesc *part = e.fp_fd;
    int status = 0;
    if (DBopen(part, n->path, &status, 1) == 0) {
      printmsg(KQMSG_PART_OPEN, path);
      printmsg(KQMSG_NO_VOC, listed.c_str());
      return fail();
    }
    n->kept = 1; // an open takes the path over
    if (part->fd_vocname == nullptr || *part->fd_vocname == '\0') {
      KQfree(part->fd_vocname);
      part->fd_vocname = dup(e.fp_name);
    }
    const std::string opened = absolute(part->fd_mf.mf_path, account);
    if (opened != absolute(listed.c_str(), account)) {
      printmsg(KQMSG_PART_MISPLACED, e.fp_name, listed.c_str(), opened.c_str(), path);
      return fail();
    }
    if (part->fd_partalg == nullptr) {
      printmsg(KQMSG_PART_NO_ALGORITHM, part->fd_mf.mf_path);
      return fail();
    }
    if (i > 0) {
      const char *a = fd->fd_parts[i - 1].fp_fd->fd_partalgname, *b = part->fd_partalgname;
      if (a == nullptr || b == nullptr || std::strcmp(a, b) != 0) {
        printmsg(KQMSG_PART_OTHER_ALGORITHM, path);
        return fail();
      }
    } else {
      STR code{0, nullptr};
      int load_status = 0;
      if (DBget_part_info(part, &code) == 0)
        fd->fd_dfalg = DFload(code.length, reinterpret_cast<const char *>(code.data), &load_status);
      KQfree(code.data);
      if (fd->fd_dfalg == nullptr) {
        printmsg(KQMSG_PART_ALGORITHM_LOAD, part->fd_mf.mf_path);
        return fail();
      }
    }
    if (part->fd_partno <= 0) {
      printmsg(KQMSG_BAD_PART_NO, part->fd_mf.mf_path, part->fd_partno);
      return fail();
    }
    if (part->fd_partno != e.fp_partno) {
      printmsg(KQMSG_WRONG_PART_NO, path, part->fd_mf.mf_path, e.fp_partno, part->fd_partno);
      return fail();
    }
    ++i;
  }
  DBfree_part_list(list, 0);
  fd->fd_partsopen = 1;
  return 0;
}

} // namespace velmora::storage
