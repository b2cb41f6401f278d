// The checks of the descriptor and the record ID before a record operation
// (not an interface of the engine): DBpreupd's body, laid into the record
// write, where the mode is known. The refusals, which give their warnings,
// are out of line (record_prepare.cpp).
#ifndef VELMORA_STORAGE_UPDATE_CHECK_H
#define VELMORA_STORAGE_UPDATE_CHECK_H

#include <cstdint>

#include "velmora/dbread.h"
#include "velmora/fdesc.h"
#include "velmora/file_observers.h"
#include "velmora/kqstr.h"
#include "velmora/mf.h"
#include "velmora/sqlinfo.h"

namespace velmora::storage {

// Why an operation is refused before it starts.
enum class Refusal {
  NotOpen,        // the descriptor is not open (7)
  HandleNotReady, // a file handle cannot be used (7)
  Type41,         // no record operations on the file type (1)
  NoRight,        // the table's privileges do not allow the operation (1)
  LogNotReady,    // the file is logged and the log daemon is not ready (5)
  NotWritable,    // the file is open read-only (-1)
  KeyTooLong,     // the ID is longer than the file's longest key (-1)
  SqlNullId       // the ID is the SQL null (-1)
};

// Gives the refusal's warning for an operation of that mode on the ID and
// answers its code.
int refuse_operation(const fdesc *fd, STR id, int mode, Refusal why);

// The descriptor's and the ID's checks for an operation of mode DBP_WRITE,
// DBP_READ or DBP_DELETE (any other mode checks only the descriptor): 0, or
// the refusal's code. The rights of an SQL table carry one bit for each
// mode, the mode's own value.
__attribute__((always_inline)) inline int check_operation(fdesc *fd, STR id, int mode) {
  static_assert(DBP_WRITE == 1 && DBP_READ == 2 && DBP_DELETE == 4);
  if (fd->fd_isopen == 0) return refuse_operation(fd, id, mode, Refusal::NotOpen);
  if (MFcheck_keep(&fd->fd_mf) != 0 ||
      (fd->fd_type == FT_DYNAMIC && fd->fd_over != nullptr && MFcheck(fd->fd_over) != 0))
    return refuse_operation(fd, id, mode, Refusal::HandleNotReady);
  if (fd->fd_type == FT_TYPE41) return refuse_operation(fd, id, mode, Refusal::Type41);
  if (mode != DBP_WRITE && mode != DBP_READ && mode != DBP_DELETE) return 0;
  const std::uint32_t rights = fd->fd_sqlinfo != nullptr ? fd->fd_sqlinfo->si_access : 0xFFFFFFFFu;
  if (!(rights & static_cast<std::uint32_t>(mode))) return refuse_operation(fd, id, mode, Refusal::NoRight);
  if (mode != DBP_READ) {
    if (fd->fd_logid != 0 && velmora::observers::update_log().daemon_ok() != 0)
      return refuse_operation(fd, id, mode, Refusal::LogNotReady);
    if (!(fd->fd_mf.mf_mode & MF_WRITE)) return refuse_operation(fd, id, mode, Refusal::NotWritable);
  }
  if (fd->fd_type == FT_DIRECTORY || fd->fd_type == FT_DIRECTORY_OS) return 0;
  if (id.length > fd->fd_maxkey) return refuse_operation(fd, id, mode, Refusal::KeyTooLong);
  if (mode == DBP_WRITE && id.length == 1 && id.data[0] == 0x80)
    return refuse_operation(fd, id, mode, Refusal::SqlNullId);
  return 0;
}

} // namespace velmora::storage

#endif
