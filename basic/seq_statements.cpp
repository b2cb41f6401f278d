// The sequential-file statements: OPENSEQ (of a directory-file record or of
// a path, with or without options), OPENDEV, OPENPATH, CREATE, CLOSESEQ,
// READSEQ, READBLK, WRITESEQ, WRITESEQF, WRITEBLK, SEEK, WEOFSEQ, FLUSH,
// NOBUF and TIMEOUT. A sequential-file value owns its record; OPENSEQ
// leaves one in the variable whatever the outcome (closed, or absent and
// writable), so a later write or CREATE can make the file.
#include <cstring>
#include <string>

#include "file_statements.h"
#include "seq_internal.h"
#include "seq_statements.h"
#include "velmora/dbread.h"
#include "velmora/errors.h"
#include "velmora/netconn.h"

namespace velmora::basic {

namespace {

// Runs the sequential-file statements by fetching operand slots in instruction order, converting
// them, calling a SEQ service on the record and turning its result into R.cond, with STATUS
// carrying the detail for opens and reads. The open forms put a fresh record into the target
// variable, and the later statements get it back through seq_operand, so an open must come first.
// A fatal error can return here as a deferred one, so handlers test for it and leave before
// acting. op_openpath stands apart: it stores a database file descriptor and reports through INMAT
// as well.
constexpr int32_t kStatusNoSpace = -4;
constexpr int32_t kNoIndexRequest = -64;
constexpr int kOpenPathPlain = 1, kOpenPathNoIndexes = 65;

// Copies counted text into a string whose c_str() is terminated, as the open services need. A zero
// or negative length gives an empty string.
std::string as_string(const Text &t) {
  const STR &s = t.str();
  return std::string(reinterpret_cast<const char *>(s.data), s.length > 0 ? static_cast<std::size_t>(s.length) : 0);
}

// A text operand where the SQL null is fatal 40022; false after a
// deferred error.
bool open_text(vdesc *v, Text &out) {
  if (v->type == VD_SQLNULL) {
    fatal(KQMSG_BAD_TYPE);
    return false;
  }
  // A conversion can report success while an error is pending, so both tests must pass before the
  // text is used.
  return text_operand(v, out) && !deferred();
}

// Stores a new record into the target, which is released first.
seqdesc *new_seq_value(vdesc *target) {
  rel_var(target);
  auto *rec = static_cast<seqdesc *>(KQcalloc(1, sizeof(seqdesc)));
  // The zero-filled record would otherwise hold 0 here, which is a valid descriptor number; -1
  // marks nothing open.
  rec->mf.mf_fd = -1;
  rec->dev.handle = -1;
  target->type = VD_SEQFILE;
  target->w0.obj = rec;
  target->imark = 1;
  return rec;
}

enum class OpenKind { Record, Path, Device };

// Shared by the three open forms. Slots must be fetched in this order, with the optional ones
// skipped only when the instruction lacks them. Texts are converted before the target is replaced,
// so an operand error leaves its old value in place.
void open_statement(OpenKind kind, bool with_options) {
  vdesc *a = fetch_slot();
  vdesc *b = kind == OpenKind::Record ? fetch_slot() : nullptr;
  vdesc *opts = with_options ? fetch_slot() : nullptr;
  vdesc *target = fetch_slot();
  Text first, id, options;
  if (!open_text(a, first)) return;
  if (b != nullptr && !open_text(b, id)) return;
  if (opts != nullptr && !open_text(opts, options)) return;
  const std::string name = as_string(first);
  const int wait = variant() ? 0 : 1;
  seqdesc *rec = new_seq_value(target);
  int r;
  switch (kind) {
  case OpenKind::Record:
    r = SEQkq(rec, name.c_str(), as_string(id).c_str(), SEQ_MODE_BASIC, wait, &STATUS, options.str());
    break;
  case OpenKind::Path:
    r = SEQpath(rec, name.c_str(), SEQ_MODE_BASIC, wait, &STATUS, options.str());
    break;
  default:
    r = SEQdevice(rec, name.c_str(), SEQ_MODE_BASIC, wait, &STATUS);
    break;
  }
  R.cond = r == 0 ? 1 : 0;
  // The lock flag needs both a failed open and STATUS -1. A nonzero r with STATUS -1 gives cond 0
  // and lock_flag 1; r = 0 clears the flag whatever STATUS holds.
  R.lock_flag = r != 0 && STATUS == -1 ? 1 : 0;
  if (r == 0 && kind == OpenKind::Record) rec->opened_name = seq::dup_text(name);
}


// The outcome of a write: -2 is no space left (STATUS() -4, warning 28).
void after_seq_write(int r) {
  R.cond = r == 0 ? 1 : 0;
  // Other failures only clear R.cond: a result of -1 gives cond 0, with no warning and STATUS not
  // set here.
  if (r == -2) {
    STATUS = kStatusNoSpace;
    warning(KQMSG_NO_SPACE);
  }
}

using WriteService = int (*)(seqdesc *, STR);
void write_statement(WriteService service) {
  vdesc *text_v = fetch_slot();
  vdesc *file_v = fetch_slot();
  Text text;
  if (!open_text(text_v, text)) return;
  seqdesc *rec = seq_operand(file_v);
  if (rec == nullptr) return;
  after_seq_write(service(rec, text.str()));
}

// Takes over the buffer returned by a read. Statuses 0 and 3 pass it to the target; otherwise it
// is freed and the target becomes empty. With status 3 the callers set R.cond to 0, yet the data
// is still stored.
void store_read(vdesc *target, STR data, int32_t status) {
  if (status == 0 || status == 3) {
    store_text(target, data, true);
  } else {
    KQfree(data.data);
    store_empty(target);
  }
}

} // namespace

seqdesc *seq_operand(vdesc *v) {
  if (v->type != VD_SEQFILE || v->w0.obj == nullptr) {
    fatal(KQMSG_BAD_TYPE);
    return nullptr;
  }
  return static_cast<seqdesc *>(v->w0.obj);
}

void op_openseq() {
  // Opcode 424 has an extra options slot before the target. Misjudging this would make
  // open_statement take the target slot for the options.
  open_statement(OpenKind::Record, opcode() == 424);
}
void op_openpseq() {
  open_statement(OpenKind::Path, opcode() == 423);
}
void op_opendev() {
  open_statement(OpenKind::Device, false);
}

// openpath (142): a database file by its OS path.
void op_openpath() {
  vdesc *path_v = fetch_slot();
  vdesc *target = fetch_slot();
  Text path;
  if (!open_text(path_v, path)) return;
  auto *fd = static_cast<fdesc *>(KQcalloc(1, sizeof(fdesc)));
  char *p = seq::dup_text(as_string(path));
  // STATUS is an input here: -64 on entry selects mode 65 instead of 1. It must be read before the
  // next line overwrites it.
  const int mode = STATUS == kNoIndexRequest ? kOpenPathNoIndexes : kOpenPathPlain;
  STATUS = -1;
  const bool opened = DBopen(fd, p, &STATUS, mode) == 1;
  R.cond = opened ? 1 : 0;
  rel_var(target);
  // On failure no variable takes the descriptor, so it is freed here with the path copy, and the
  // target becomes the integer 0.
  if (!opened) {
    KQfree(p);
    KQfree(fd);
    target->type = VD_INTEGER;
    target->w0.ival = 0;
    target->imark = 1;
    INMAT = 0;
    return;
  }
  target->type = VD_FILE;
  target->w0.obj = fd;
  target->imark = 1;
  const bool directory = fd->fd_type == FT_DIRECTORY || fd->fd_type == FT_DIRECTORY_OS;
  // INMAT tells the program what was opened: 1 for either directory type, otherwise the modulus,
  // so a file of modulus 101 gives 101.
  INMAT = directory ? 1 : static_cast<int32_t>(static_cast<std::uint32_t>(fd->fd_modulus));
  KQfree(fd->fd_vocname);
  fd->fd_vocname = seq::dup_text("");
}

void op_create() {
  seqdesc *rec = seq_operand(fetch_slot());
  if (rec == nullptr) return;
  R.cond = SEQcreate(rec) == 0 ? 1 : 0;
}

void op_closeseq() {
  seqdesc *rec = seq_operand(fetch_slot());
  // The record stays in the variable after closing, and R.cond is left unchanged.
  if (rec != nullptr) SEQclose(rec);
}

void op_readseq() {
  vdesc *file_v = fetch_slot();
  vdesc *target = fetch_slot();
  seqdesc *rec = seq_operand(file_v);
  if (rec == nullptr) return;
  STR line = SEQread(rec, &STATUS);
  R.cond = STATUS == 0 ? 1 : 0;
  store_read(target, line, STATUS);
}

void op_readblk() {
  vdesc *file_v = fetch_slot();
  vdesc *size_v = fetch_slot();
  vdesc *target = fetch_slot();
  seqdesc *rec = seq_operand(file_v);
  if (rec == nullptr) return;
  const int32_t size = integer_operand(size_v);
  // Leaving here on a bad size means nothing is read and the target keeps its value.
  if (deferred()) return;
  STR block = SEQrblk(rec, size, &STATUS);
  R.cond = STATUS == 0 ? 1 : 0;
  store_read(target, block, STATUS);
}

void op_writeseq() {
  write_statement(SEQwrite);
}
void op_writeseqf() {
  write_statement(SEQwritef);
}
void op_writeblk() {
  write_statement(SEQwblk);
}

void op_seek() {
  vdesc *file_v = fetch_slot();
  vdesc *offset_v = fetch_slot();
  vdesc *relto_v = fetch_slot();
  seqdesc *rec = seq_operand(file_v);
  if (rec == nullptr) return;
  const int32_t offset = integer_operand(offset_v);
  if (deferred()) return;
  // An empty string counts as 0 and bypasses the integer conversion.
  const bool empty = relto_v->type == VD_STRING && relto_v->w0.len == 0;
  const int32_t relto = empty ? 0 : integer_operand(relto_v);
  if (deferred()) return;
  R.cond = SEQseek(rec, offset, relto) == 0 ? 1 : 0;
}

void op_weofseq() {
  seqdesc *rec = seq_operand(fetch_slot());
  if (rec == nullptr) return;
  // Unlike the other handlers, failure here is raised as a fatal error and not reported through
  // R.cond.
  if (SEQweof(rec) != 0) fatal(KQMSG_BEFORE_IMAGE);
}

void op_flush() {
  seqdesc *rec = seq_operand(fetch_slot());
  if (rec == nullptr) return;
  R.cond = SEQflush(rec) == 0 ? 1 : 0;
}

void op_nobuf() {
  seqdesc *rec = seq_operand(fetch_slot());
  if (rec == nullptr) return;
  R.cond = SEQnobuf(rec) == 0 ? 1 : 0;
}

// The first operand decides the meaning: a sequential file gets its own time-out, while other
// values are converted to a connection number for the network layer. A failed conversion of either
// number leaves the time-out unset.
void op_timeout() {
  vdesc *first = fetch_slot();
  vdesc *seconds_v = fetch_slot();
  if (first->type == VD_SEQFILE && first->w0.obj != nullptr) {
    const int32_t seconds = integer_operand(seconds_v);
    if (!deferred()) SEQtime(static_cast<seqdesc *>(first->w0.obj), seconds);
    return;
  }
  const int32_t connection = integer_operand(first);
  if (deferred()) return;
  const int32_t seconds = integer_operand(seconds_v);
  if (deferred()) return;
  kqn_set_timeout(connection, seconds);
}

} // namespace velmora::basic
