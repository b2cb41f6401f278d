// OPEN: a file named in the account's VOC becomes a file value that owns
// its descriptor. INMAT() tells the file's modulus (1 for a directory
// file); the variant word keeps the SQL row checks of the opened table,
// which the plain word switches off unless the configuration's OPENCHK is
// set.
#include <cstring>

#include "file_statements.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/kqconfig.h"

extern "C" {
// The SQL layer's switch of a descriptor's row checks, when it is linked in.
void DBset_nocheck(fdesc *fd) __attribute__((weak));
}

namespace velmora::basic {

namespace {

// The STATUS() value before OPEN that asks for an open without the
// secondary-index map, and the open modes.
constexpr int32_t kNoIndexRequest = -64;
constexpr int kOpenPlain = DBO_KEEP_MANAGED;
constexpr int kOpenNoIndexes = DBO_KEEP_MANAGED | DBO_NO_INDEXES;

// A descriptor and the path the VOC gave, freed unless handed over.
struct Opening {
  fdesc *fd = static_cast<fdesc *>(KQcalloc(1, sizeof(fdesc)));
  char *path = nullptr;
  ~Opening() {
    if (path != nullptr && path != reinterpret_cast<char *>(-1)) KQfree(path);
    KQfree(fd);
  }
};

char *name_copy(STR name) {
  auto *s = static_cast<char *>(KQmalloc(static_cast<std::size_t>(name.length > 0 ? name.length : 0) + 1));
  if (name.length > 0) std::memcpy(s, name.data, static_cast<std::size_t>(name.length));
  s[name.length > 0 ? name.length : 0] = '\0';
  return s;
}

void store_integer_zero(vdesc *target) {
  if (target->type != VD_INTEGER) rel_var(target);
  target->type = VD_INTEGER;
  target->w0.ival = 0;
  target->imark = 1;
}

} // namespace

// open (140): DICT word, file name; the file variable.
void op_open() {
  vdesc *dict_v = fetch_slot();
  vdesc *name_v = fetch_slot();
  vdesc *target = fetch_slot();
  Text dict, name;
  // The SQL null stands for no DICT word.
  if (dict_v->type != VD_SQLNULL) text_operand(dict_v, dict);
  if (deferred()) {
    STATUS = -1;
    return;
  }
  if (name_v->type == VD_SQLNULL) {
    STATUS = -1;
    if (!deferred()) fatal(KQMSG_BAD_TYPE);
    return;
  }
  text_operand(name_v, name);
  if (deferred()) {
    STATUS = -1;
    return;
  }
  Opening o;
  o.path = DBkeyfile(&VOC, dict.str().length, reinterpret_cast<const char *>(dict.str().data), name.str().length,
                     reinterpret_cast<const char *>(name.str().data), nullptr);
  const int mode = STATUS == kNoIndexRequest ? kOpenNoIndexes : kOpenPlain;
  STATUS = -1;
  const bool have_path = o.path != nullptr && o.path != reinterpret_cast<char *>(-1);
  const bool opened = have_path && DBopen(o.fd, o.path, &STATUS, mode) == 1;
  R.cond = opened ? 1 : 0;
  if (!opened) {
    store_integer_zero(target);
    INMAT = 0;
    return;
  }
  fdesc *fd = o.fd;
  o.fd = nullptr;
  o.path = nullptr; // the descriptor's now
  rel_var(target);
  target->type = VD_FILE;
  target->w0.obj = fd;
  target->imark = 1;
  const bool directory = fd->fd_type == FT_DIRECTORY || fd->fd_type == FT_DIRECTORY_OS;
  INMAT = directory ? 1 : static_cast<int32_t>(static_cast<std::uint32_t>(fd->fd_modulus));
  if (!variant() && config_word(KQC_OPENCHK) == 0 && DBset_nocheck != nullptr) DBset_nocheck(fd);
  KQfree(fd->fd_vocname);
  fd->fd_vocname = name_copy(name.str());
}

} // namespace velmora::basic
