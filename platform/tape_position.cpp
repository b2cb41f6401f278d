// Spacing and positioning of tape units: forward over marks and records,
// backward by counting (tapes) or by stepping back over records (disk
// devices), rewind and unload.
#include <sys/ioctl.h>
#include <sys/mtio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tape_internal.h"
#include "velmora/kqmsg.h"

using namespace velmora::tape;

namespace {

// Makes the unit ready in the direction it is open in (reading when it is
// not open yet) and returns its entry, or null with errno.
MTunit *attach_as_is(int unit) {
  if (unit < 0 || unit % 10 >= MT_UNITS) {
    errno = MTE_BAD_UNIT;
    return nullptr;
  }
  MTunit &u = MTfile[unit % 10];
  if (u.definition == nullptr) {
    errno = MTE_NOT_ATTACHED;
    return nullptr;
  }
  const int dir = u.handle >= 0 && u.definition->direction ? u.definition->direction : MT_DIR_READ;
  int index = unit, mode = 0;
  return MTattach(&index, &mode, dir) == 0 ? &u : nullptr;
}

void reset_counters() { MTfiles = MTrecords = MTprevrecords = 0; }

bool tape_op(int fd, short op, int count) {
  mtop o{};
  o.mt_op = op;
  o.mt_count = count;
  return ioctl(fd, MTIOCTOP, &o) == 0;
}

// Skips n tape marks forward.
int skip_files(int unit, int n) {
  for (int i = 0; i < n; ++i)
    if (MTfsf(unit) != 0) return -1;
  return 0;
}

} // namespace

namespace velmora::tape {

bool disk_step_back(MTunit &u, bool *eof_out) {
  const off_t pos = lseek(u.handle, 0, SEEK_CUR);
  const off_t rec = disk_record(u);
  if (pos < rec) {
    errno = MTE_BEYOND;
    return false;
  }
  unsigned char head[4];
  if (lseek(u.handle, pos - rec, SEEK_SET) < 0 || read_full(u.handle, head, 4) != 4 ||
      lseek(u.handle, pos - rec, SEEK_SET) < 0) {
    // A failed step leaves the position where it was.
    lseek(u.handle, pos, SEEK_SET);
    return false;
  }
  *eof_out = std::memcmp(head, kEofHeader, 4) == 0;
  return true;
}

} // namespace velmora::tape

extern "C" {

KQ_EXPORT int MTfsf(int unit) {
  MTunit *u = attach_as_is(unit);
  if (u == nullptr) return -1;
  if (kind_of(*u) == Kind::Disk && u->block_size == 0) {
    errno = MTE_NO_BLOCK_SIZE;
    return -1;
  }
  for (;;) {
    int status = 0;
    STR r = MTread(unit, &status);
    KQfree(r.data);
    if (status != 0) return errno == MTE_END_OF_FILE ? 0 : -1;
  }
}

KQ_EXPORT int MTfsr(int unit, int n) {
  MTunit *u = attach_as_is(unit);
  if (u == nullptr) return -1;
  if (kind_of(*u) == Kind::Disk && u->block_size == 0) {
    errno = MTE_NO_BLOCK_SIZE;
    return -1;
  }
  for (int i = 0; i < n; ++i) {
    int status = 0;
    STR r = MTread(unit, &status);
    KQfree(r.data);
    if (status != 0) {
      if (errno == MTE_END_OF_FILE) errno = MTE_BEYOND;
      return -1;
    }
  }
  return 0;
}

KQ_EXPORT int MTbsf(int unit) {
  MTunit *u = attach_as_is(unit);
  if (u == nullptr) return -1;
  if (kind_of(*u) == Kind::Disk) {
    if (u->block_size == 0) {
      errno = MTE_NO_BLOCK_SIZE;
      return -1;
    }
    // Back over this file's records to just before the mark that ends the
    // previous file.
    for (;;) {
      bool eof = false;
      if (!disk_step_back(*u, &eof)) return -1;
      if (eof) return 0;
    }
  }
  if (MTfiles == 0 && MTrecords == 0) {
    errno = MTE_BEYOND;
    return -1;
  }
  const int files = MTfiles, prev = MTprevrecords;
  if (MTrewind(unit) != 0) return -1;
  if (files == 0) {
    errno = MTE_BEYOND;
    return -1;
  }
  if (skip_files(unit, files - 1) != 0 || MTfsr(unit, prev) != 0) return -1;
  return 0;
}

KQ_EXPORT int MTbsr(int unit, int n) {
  MTunit *u = attach_as_is(unit);
  if (u == nullptr) return -1;
  if (kind_of(*u) == Kind::Disk) {
    if (u->block_size == 0) {
      errno = MTE_NO_BLOCK_SIZE;
      return -1;
    }
    for (int i = 0; i < n; ++i) {
      bool eof = false;
      if (!disk_step_back(*u, &eof)) return -1;
      if (eof) {
        // Spacing by records stops in front of a tape mark.
        errno = MTE_BEYOND;
        return -1;
      }
    }
    return 0;
  }
  if (MTfiles == 0 && MTrecords == 0) {
    errno = MTE_BEYOND;
    return -1;
  }
  const int files = MTfiles, records = MTrecords, prev = MTprevrecords;
  const int target = records - n;
  if (MTrewind(unit) != 0) return -1;
  if (target >= 0) return skip_files(unit, files) == 0 && MTfsr(unit, target) == 0 ? 0 : -1;
  // The target lies in the previous file: stop at the end of its data.
  if (files > 0 && skip_files(unit, files - 1) == 0) MTfsr(unit, prev);
  errno = MTE_BEYOND;
  return -1;
}

KQ_EXPORT int MTrewind(int unit) {
  MTunit *u = attach_as_is(unit);
  if (u == nullptr) return -1;
  reset_counters();
  if (kind_of(*u) == Kind::Disk) {
    if (lseek(u->handle, 0, SEEK_SET) < 0) {
      printmsg(KQMSG_TAPE_REWIND_FAILED, errno);
      return 1;
    }
    return 0;
  }
  if (!tape_op(u->handle, MTREW, 1)) {
    printmsg(KQMSG_TAPE_REWIND_FAILED, errno);
    return 1;
  }
  return 0;
}

KQ_EXPORT int MTunload(int unit) {
  MTunit *u = attach_as_is(unit);
  if (u == nullptr) return -1;
  if (kind_of(*u) == Kind::Disk) return 0;
  reset_counters();
  if (!tape_op(u->handle, MTOFFL, 1)) {
    printmsg(KQMSG_TAPE_UNLOAD_FAILED, errno);
    return 1;
  }
  return 0;
}
}
