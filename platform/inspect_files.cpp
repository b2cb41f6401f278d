// The open-file answer of process inspection: report_open_files walks the
// process's managed-file table, where every file the process has open
// through the file layer stands whichever value, list or cache holds it,
// and report_open_file appends one entry to the answer, handing a full part
// of 14 entries to the requester before going on.
#include "velmora/fdesc.h"
#include "velmora/inspect.h"
#include "velmora/le_coding.h"
#include "velmora/mf.h"
#include "velmora/select.h"
#include "velmora/seqfile.h"

#include <algorithm>
#include <cstring>
#include <string>

extern "C" {
extern unsigned char *DBshmseg;
}

namespace {

// Entries of 72 bytes from INSP_DATA; the count is the first word, which
// entry 0 does not use. The path takes 64 bytes from +12: its last four
// fall on the next entry's unused first word.
constexpr uint32_t kEntry = 72;
constexpr uint32_t kSerial = 4;
constexpr uint32_t kDescriptor = 8;
constexpr uint32_t kPath = 12;
constexpr uint32_t kPathBytes = 64;
constexpr uint32_t kEntriesPerPart = 14;

bool request_active() {
  return velmora::ms_word(DBshmseg, INSP_ACTIVE) != 0;
}

void report_mf(const MF *mf) {
  if (mf && mf->mf_open && mf->mf_fd >= 0) report_open_file(mf->mf_serial, mf->mf_path, mf->mf_fd);
}

void report_fdesc(const fdesc *f) {
  if (!f) return;
  report_mf(&f->fd_mf);
  report_mf(f->fd_over);
  if (f->fd_parts)
    for (int32_t i = 0; i < f->fd_nparts && request_active(); ++i)
      report_fdesc(f->fd_parts[i].fp_fd);
}

} // namespace

extern "C" {

KQ_EXPORT void report_open_file(int serial, const char *path, int descriptor) {
  if (!DBshmseg || !request_active()) return;
  unsigned char *count_word = velmora::ms_area(DBshmseg, INSP_DATA);
  uint32_t count = velmora::load_le32(count_word);
  if (count >= kEntriesPerPart) count = 0;
  unsigned char *e = count_word + kEntry * count;
  velmora::store_le32(e + kSerial, static_cast<uint32_t>(serial));
  velmora::store_le32(e + kDescriptor, static_cast<uint32_t>(descriptor));
  const std::size_t n = path ? ::strnlen(path, kPathBytes - 1) : 0;
  std::memcpy(e + kPath, path, n);
  std::memset(e + kPath + n, 0, kPathBytes - n);
  ++count;
  velmora::store_le32(count_word, count);
  if (count == kEntriesPerPart) {
    // A full part: the requester takes it, then the count starts again.
    velmora::ms_set_word(DBshmseg, INSP_STATE, INSP_PART_READY);
    if (!velmora::inspect_wait_taken()) return;
    velmora::store_le32(count_word, 0);
  }
}

KQ_EXPORT void report_open_files(void) {
  if (!DBshmseg) return;
  for (int i = 0; i < MFcount && MFtable && request_active(); ++i)
    report_mf(MFtable[i]);
}

KQ_EXPORT void report_file_value(vdesc *value) {
  if (!value || !DBshmseg) return;
  switch (value->type) {
  case VD_FILE:
    report_fdesc(static_cast<const fdesc *>(value->w0.obj));
    break;
  case VD_SELECT:
    if (const auto *list = static_cast<const sellist *>(value->w0.obj)) {
      report_fdesc(list->sl_scanfile);
      report_mf(list->sl_mf);
    }
    break;
  case VD_SEQFILE:
    if (const auto *rec = static_cast<const seqdesc *>(value->w0.obj)) {
      if (rec->state == SEQ_CLOSED) break;
      if (rec->device) {
        const std::string path(reinterpret_cast<const char *>(rec->dev_path.data),
                               rec->dev_path.length > 0 ? static_cast<std::size_t>(rec->dev_path.length) : 0);
        report_open_file(0, path.c_str(), rec->dev.handle);
      } else if (rec->mf.mf_open) {
        report_mf(&rec->mf);
      }
    }
    break;
  case VD_MATRIX:
    if (value->w2.elems) {
      const int64_t cells = static_cast<int64_t>(value->w0.rows) * value->w1.cols;
      for (int64_t i = 0; i <= cells && request_active(); ++i)
        report_file_value(&value->w2.elems[i]);
    }
    break;
  default:
    break;
  }
}
}
