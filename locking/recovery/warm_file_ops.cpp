// Warm-start redo of whole-file changes: a file cleared, deleted (with or
// without its indexes), replaced by a new version kept under a temporary
// name, or renamed. The redo finishes the file-system work a crash cut off,
// in process (rename, remove; never a shell with names from the log),
// brings the account's VOC into line and keeps the transaction-logging
// entries up to date.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "velmora/change_counts.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/kqutil.h"
#include "velmora/le_coding.h"
#include "velmora/tlentry.h"
#include "velmora/warmstart.h"
#include "velmora/output_buffer.h"

#include "recovery_text.h"

namespace velmora::locking {
namespace {

namespace fs = std::filesystem;

// Redoes one whole-file change from its log record. TXwarm_file_op picks the handler by the
// record's first word; the handlers take numbers from fixed offsets and names from the
// NUL-terminated strings behind them, which Strings reads strictly in order. Both deletes end in
// removeFile, which removes the files, then edits the VOC record, then drops the logging entries,
// while the clear rewrites the file from the header image in its record. A redo may meet work that
// was already done, so the replace and the rename look at what exists before they move a name.
constexpr int kIoTries = 10;
constexpr std::uint32_t kRevisionMark = 0xACEF;
constexpr std::uint32_t kRevisionWideIndexPath = 0xACEF010C;
constexpr int kFileOpLimit = 1 << 30;

// NUL-terminated strings one after another from a byte offset of a record.
class Strings {
public:
  Strings(const unsigned char *rec, int len, int from) : p_(rec), len_(len), at_(from) {}
  // At the end of the record this gives empty strings and moves no further, so a record cut short
  // yields empty names rather than reading past len_.
  std::string next() {
    std::string s;
    while (at_ >= 0 && at_ < len_ && p_[at_] != 0)
      s.push_back(static_cast<char>(p_[at_++]));
    if (at_ < len_) ++at_;
    return s;
  }
  int offset() const { return at_; }

private:
  const unsigned char *p_;
  int len_;
  int at_;
};

// Counted as every file write is, so a process that kept a group block of
// the file reads it again (velmora/change_counts.h).
bool write_retry(int h, const unsigned char *b, std::size_t n, off_t off) {
  velmora::note_file_write(off, static_cast<std::int64_t>(n));
  bool written = false;
  for (int tries = 0; tries < kIoTries && !written; ++tries) {
    const ssize_t put = ::pwrite(h, b, n, off);
    if (put == static_cast<ssize_t>(n)) written = true;
    else if (put >= 0 || errno != EINTR) break;
  }
  velmora::note_file_write(off, static_cast<std::int64_t>(n));
  return written;
}

bool exists(const std::string &p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

STR view(const std::string &s) {
  return STR{static_cast<std::int32_t>(s.size()),
             reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

// The account's VOC, open for the time of one redo.
class Voc {
public:
  explicit Voc(const std::string &dir) : path_(dir + "/VOC") {
    // DBopen gets a heap copy of the path: it is freed here only when the open fails and otherwise
    // stays with the descriptor.
    char *p = static_cast<char *>(KQmalloc(path_.size() + 1));
    std::memcpy(p, path_.c_str(), path_.size() + 1);
    int status = 0;
    open_ = DBopen(&fd_, p, &status, 0) != 0;
    if (!open_) KQfree(p);
  }
  ~Voc() {
    if (open_) DBclose(&fd_);
  }
  bool open() const { return open_; }
  const std::string &path() const { return path_; }
  bool read(const std::string &id, std::string *out) {
    int status = 0;
    STR r = DBread(&fd_, view(id), &status);
    if (status == 0)
      out->assign(reinterpret_cast<const char *>(r.data),
                  r.length > 0 ? static_cast<std::size_t>(r.length) : 0);
    // The record read is the caller's to free.
    if (r.data != nullptr && r.length > 0) KQfree(r.data);
    return status == 0;
  }
  bool write(const std::string &id, const std::string &rec) {
    int status = 0;
    return DBwrite(&fd_, view(id), view(rec), 0, &status) == 0;
  }
  void remove(const std::string &id) { (void)DBdelete(&fd_, view(id), 0); }

private:
  std::string path_;
  fdesc fd_{};
  bool open_ = false;
};

std::string join(const std::vector<std::string> &parts, char mark) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back(mark);
    out += parts[i];
  }
  return out;
}

constexpr char kFM = static_cast<char>(0xFE);
constexpr char kVM = static_cast<char>(0xFD);

std::string field_of(const std::string &rec, int field) {
  const auto f = velmora::recovery::split_at(rec, kFM);
  return field >= 1 && static_cast<std::size_t>(field) <= f.size() ? f[static_cast<std::size_t>(field - 1)]
                                                                   : std::string{};
}

std::string replace_field(const std::string &rec, int field, const std::string &with) {
  auto f = velmora::recovery::split_at(rec, kFM);
  // A record with too few fields is filled up with empty ones: setting field 3 of a one-field
  // record leaves field 2 empty. field must be 1 or more.
  if (f.size() < static_cast<std::size_t>(field)) f.resize(static_cast<std::size_t>(field));
  f[static_cast<std::size_t>(field - 1)] = with;
  return join(f, kFM);
}

// Deletes value n (1-based) of a field.
std::string delete_value(const std::string &rec, int field, int value) {
  auto f = velmora::recovery::split_at(rec, kFM);
  if (f.size() < static_cast<std::size_t>(field)) return rec;
  auto v = velmora::recovery::split_at(f[static_cast<std::size_t>(field - 1)], kVM);
  // A place outside the field leaves the record as it was.
  if (value < 1 || static_cast<std::size_t>(value) > v.size()) return rec;
  v.erase(v.begin() + (value - 1));
  f[static_cast<std::size_t>(field - 1)] = join(v, kVM);
  return join(f, kFM);
}

// The 1-based place of a value in a field, 0 when it is not there.
int locate_value(const std::string &rec, int field, const std::string &value) {
  const auto v = velmora::recovery::split_at(field_of(rec, field), kVM);
  for (std::size_t i = 0; i < v.size(); ++i)
    if (v[i] == value) return static_cast<int>(i) + 1;
  return 0;
}

void remove_tree(const std::string &path) {
  std::error_code ec;
  // A path that is not there is no error for remove_all, so repeating a finished delete prints
  // nothing.
  fs::remove_all(path, ec);
  if (ec) std::fprintf(velmora::error_output(), "removeFile() - Cannot remove %s: %s.\n", path.c_str(), ec.message().c_str());
}

} // namespace
} // namespace velmora::locking

using namespace velmora;
using namespace velmora::locking;

extern "C" {

int TXwarm_file_op(const char *path, int, const unsigned char *, int datalen, const unsigned char *data) {
  if (data == nullptr || datalen < 4 || datalen > kFileOpLimit) return 0;
  switch (load_le32(data)) {
  case TXW_FILE_CLEARED:
    return TXwarm_clear_file(path, data, datalen);
  case TXW_FILE_DELETED:
    return TXwarm_delete_file(data, datalen);
  case TXW_FILE_DELETED_IDX:
    return TXwarm_delete_file_idx(data, datalen);
  case TXW_FILE_REPLACED:
    return TXwarm_replace_file(data, datalen);
  case TXW_FILE_RENAMED:
    check_cnamefile(data, datalen);
    return 0;
  default:
    return 0;
  }
}

// Record layout: file type at 8, group size G at 12, header size H at 16, layout at 20, modulus at
// 24 in 8 bytes, header image of H bytes at 44. The result is a file of H + modulus * G bytes; -1
// means that a value was refused or a file could not be opened, written or cut.
int TXwarm_clear_file(const char *path, const unsigned char *rec, int len) {
  if (len < 44) return -1;
  const int type = static_cast<int>(load_le32(rec + 8));
  const int G = static_cast<int>(load_le32(rec + 12));
  const int H = static_cast<int>(load_le32(rec + 16));
  const int layout = static_cast<int>(load_le32(rec + 20));
  const std::int64_t modulus = static_cast<std::int64_t>(load_le64(rec + 24));
  if (type == 1 || type == 19) return 0;
  // The header image must be in the record in full. A modulus of 0 is accepted and leaves the
  // header alone.
  if (path == nullptr || H < 0 || 44 + H > len || G <= 0 || modulus < 0) return -1;
  // A dynamic file is named by its folder or by its data part; its
  // overflow part goes back to one empty header block.
  std::string data_path = path;
  if (type == 30) {
    std::error_code ec;
    if (std::filesystem::is_directory(data_path, ec)) data_path += "/DATA.30";
    const std::string over = std::filesystem::path(data_path).parent_path().string() + "/OVER.30";
    // The header is written before the part is cut back, so a crash here
    // never leaves it shorter than its header.
    const int o = ::open(over.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (o < 0) return -1;
    const std::vector<unsigned char> zero(static_cast<std::size_t>(H), 0);
    const bool written = write_retry(o, zero.data(), zero.size(), 0) && ::ftruncate(o, H) == 0;
    ::close(o);
    if (!written) return -1;
  }
  // Rewritten in place and cut back last: a crash part way leaves a file
  // that opens, and the next roll-forward clears it again.
  const int h = ::open(data_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (h < 0) return -1;
  struct Closer {
    int h;
    ~Closer() { ::close(h); }
  } closer{h};
  if (!write_retry(h, rec + 44, static_cast<std::size_t>(H), 0)) return -1;
  std::vector<unsigned char> group(static_cast<std::size_t>(G), 0);
  // Layout 5 has 8-byte words, the others 4: the length word is then at 8 or 4 and the flag word
  // at 16 or 8.
  const int w = layout == 5 ? 8 : 4;
  if (type == 25) {
    // An empty B-tree node: kind 2, fields 1, 2, 3 and 5 zero.
    store_le16(group.data(), 2);
  } else {
    // One free item filling the group: forward link 0, length word = the
    // group size, flag 1 (and flag 13 for a dynamic file).
    store_le_word(group.data() + w, w, G);
    // Flag n is bit 16 + n: flag 1 is bit 17 and flag 13 is bit 29, so a dynamic file gets
    // 0x20020000.
    std::uint32_t flags = 1u << 17;
    if (type == 30) flags |= 1u << 29;
    store_le32(group.data() + 2 * w, flags);
  }
  // Group i starts at H + (i - 1) * G: with H = 512, G = 2048 and modulus 3 the groups start at
  // 512, 2560 and 4608, and the file is cut at 6656.
  for (std::int64_t i = 1; i <= modulus; ++i)
    if (!write_retry(h, group.data(), group.size(), static_cast<off_t>(H + (i - 1) * G))) return -1;
  return ::ftruncate(h, static_cast<off_t>(H + modulus * G)) == 0 ? 0 : -1;
}

// A failed step does not stop the later ones, so a VOC that cannot be opened does not keep the
// logging entries from being deleted. nidx above 0 also takes the I_ folder away.
void removeFile(const char *dir, const char *vocid, const char *name, const char *file, int part, int32_t tl,
                int nidx, const int32_t *index_ids) {
  const std::string d = dir != nullptr ? dir : "";
  const std::string f = file != nullptr ? file : "";
  // An empty name would make the path the account directory itself, and one with .. could lead out
  // of it; then no file is removed, but the VOC and the entries are still handled.
  if (!f.empty() && f.find("..") == std::string::npos) {
    remove_tree(d + "/" + f);
    if (nidx > 0) remove_tree(d + "/I_" + f);
  }
  const std::string n = name != nullptr ? name : "";
  const auto comma = n.find(',');
  // The part of the name behind the first comma: SALES,JAN gives JAN. It selects one value in the
  // VOC record instead of a whole field.
  const std::string sub = comma == std::string::npos ? std::string{} : n.substr(comma + 1);
  Voc voc(d);
  if (!voc.open()) {
    std::fprintf(stdout, "removeFile() - Cannot open VOC %s.\n", voc.path().c_str());
  } else {
    const std::string id = vocid != nullptr ? vocid : "";
    std::string rec;
    if (!voc.read(id, &rec)) {
      std::fprintf(stdout, "removeFile() - Unable to find the record '%s' in VOC in directory '%s'.\n",
                   id.c_str(), d.c_str());
    } else if (sub.empty()) {
      // Part 1 empties field 2 and looks at field 3, any other part the reverse. The VOC record
      // stays only if the file named by the field that is left exists: for F, CUST, D_CUST and
      // part 1 it is kept, without CUST, while D_CUST is there.
      const int take = part == 1 ? 3 : 2;
      const std::string other = field_of(rec, take);
      rec = replace_field(rec, take == 3 ? 2 : 3, "");
      if (!other.empty() && exists(d + "/" + other))
        (void)voc.write(id, rec);
      else
        voc.remove(id);
    } else {
      // Fields 7 and 8 run in parallel, so the place found in 7 is deleted from both. When it is
      // not found, for instance after an earlier redo, the record is written back unchanged.
      const int value = locate_value(rec, 7, sub);
      if (value > 0) {
        rec = delete_value(rec, 7, value);
        rec = delete_value(rec, 8, value);
      }
      (void)voc.write(id, rec);
    }
  }
  (void)deleteTLentry(tl);
  for (int i = 0; i < nidx && index_ids != nullptr; ++i)
    if (index_ids[i] > 0) (void)deleteTLentry(index_ids[i]);
}

int TXwarm_delete_file(const unsigned char *rec, int len) {
  if (len < 36) return 0;
  const int part = static_cast<int>(load_le32(rec + 12));
  const auto tl = static_cast<std::int32_t>(load_le32(rec + 16));
  Strings s(rec, len, 36);
  (void)s.next();
  // These initialisers run from left to right, which the order of the strings in the record relies
  // on; as arguments of one call their order would not be fixed.
  const std::string vocid = s.next(), name = s.next(), file = s.next(), dir = s.next();
  removeFile(dir.c_str(), vocid.c_str(), name.c_str(), file.c_str(), part, tl, 0, nullptr);
  return 0;
}

int TXwarm_delete_file_idx(const unsigned char *rec, int len) {
  if (len < 24) return 0;
  const auto tl = static_cast<std::int32_t>(load_le32(rec + 8));
  const int part = static_cast<int>(load_le32(rec + 16));
  int n = static_cast<int>(load_le32(rec + 20));
  Strings s(rec, len, 24);
  const std::string vocid = s.next(), name = s.next(), file = s.next(), dir = s.next();
  std::vector<std::int32_t> ids;
  // The ids follow the last string, and the count is cut to what the data holds: with ids from 60,
  // a length of 68 and a count of 5, only the two at 60 and 64 are read.
  for (int i = 0, at = s.offset(); i < n && at + 4 <= len; ++i, at += 4)
    ids.push_back(static_cast<std::int32_t>(load_le32(rec + at)));
  n = static_cast<int>(ids.size());
  removeFile(dir.c_str(), vocid.c_str(), name.c_str(), file.c_str(), part, tl, n, ids.data());
  return 0;
}

int TXwarm_replace_file(const unsigned char *rec, int len) {
  if (len < 68) return 0;
  Strings s(rec, len, 68);
  (void)s.next();
  (void)s.next();
  const std::string name = s.next(), dir = s.next(), temp = s.next();
  const std::string path = dir + "/" + name, temp_path = dir + "/" + temp;
  // While the temporary name is there, the replace is not finished. Removing the old file and then
  // renaming can be repeated: a stop between the two leaves the new version under its temporary
  // name for the next redo. With only path there, nothing is left to do.
  if (exists(temp_path)) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (!ec) fs::rename(temp_path, path, ec);
    if (ec) {
      std::fprintf(velmora::error_output(), "TXwarm_replace_file() - Cannot replace %s by %s: %s.\n", path.c_str(),
                   temp_path.c_str(), ec.message().c_str());
      return -1;
    }
  } else if (!exists(path)) {
    std::fprintf(stdout, "%s and %s do not exist, warm-transaction cannot recovery the data file.\n",
                 path.c_str(), temp_path.c_str());
  }
  return 0;
}

void check_cnamefile(const unsigned char *rec, int len) {
  if (len < 24) return;
  bool flag[4];
  for (int i = 0; i < 4; ++i)
    flag[i] = load_le32(rec + 8 + 4 * i) != 0;
  Strings s(rec, len, 24);
  const std::string dir = s.next();
  std::string tl[4], oldn[4], newn[4];
  // All four triples are read, flagged or not, since each string's place depends on those before
  // it.
  for (int i = 0; i < 4; ++i) {
    tl[i] = s.next();
    oldn[i] = s.next();
    newn[i] = s.next();
  }
  const std::string old_id = s.next(), new_id = s.next(), new_rec = s.next();
  for (int i = 0; i < 4; ++i) {
    if (!flag[i]) continue;
    const std::string from = dir + "/" + oldn[i], to = dir + "/" + newn[i];
    // A target that is there is taken as a rename already done; the logging entry below is updated
    // in either case.
    if (!exists(to)) {
      std::error_code ec;
      fs::rename(from, to, ec);
      if (ec) std::fprintf(velmora::error_output(), "check_cnamefile() Failed: mv %s %s\n", from.c_str(), to.c_str());
    }
    // Slot 2 is the index folder, whose path is kept in the header of the data file in slot 0.
    // Slot 0 has had its turn in this loop, so the data file is opened by its new name.
    if (i == 2 && !newn[0].empty())
      (void)updateIndexFastPath((dir + "/" + newn[0]).c_str(), (dir + "/" + newn[2]).c_str());
    const int id = std::atoi(tl[i].c_str());
    if (id != 0) {
      (void)updateTLentryField(id, 2, newn[i].c_str());
      std::string where;
      if (i == 2)
        where = dir + "/" + newn[i] + "/INDEX.000";
      else if (exists(dir + "/" + newn[i] + "/DATA.30"))
        where = dir + "/" + newn[i] + "/DATA.30";
      else
        where = dir + "/" + newn[i];
      (void)updateTLentryField(id, 4, where.c_str());
    }
  }
  if (!new_id.empty()) {
    Voc voc(dir);
    if (!voc.open()) {
      std::fprintf(velmora::error_output(), "check_cnamefile() - Cannot open VOC %s.\n", voc.path().c_str());
      return;
    }
    // Removed before the write, so that a record whose id did not change is still there at the
    // end.
    voc.remove(old_id);
    (void)voc.write(new_id, new_rec);
  }
}

KQ_EXPORT int updateIndexFastPath(const char *data_path, const char *index_path) {
  const int h = ::open(data_path, O_RDWR | O_CLOEXEC);
  if (h < 0) {
    std::fprintf(velmora::error_output(), "updateIndexFastPath(%s) open error.\n", data_path);
    return -1;
  }
  struct Closer {
    int h;
    ~Closer() { ::close(h); }
  } closer{h};
  unsigned char b[4];
  if (::pread(h, b, 4, 0) != 4) {
    std::fprintf(velmora::error_output(), "updateIndexFastPath(%s) read revision error.\n", data_path);
    return -1;
  }
  const std::uint32_t revision = load_le32(b);
  // The upper half of the first word marks a data file; the check comes before the write, so
  // another kind of file is left untouched.
  if ((revision >> 16) != kRevisionMark) {
    std::fprintf(velmora::error_output(), "updateIndexFastPath(%s), not an Velmora data file, revision:0x%08x.\n", data_path,
                 revision);
    return -1;
  }
  const bool wide = revision >= kRevisionWideIndexPath;
  const off_t at = wide ? 576 : 384;
  // The whole field is written, zero-filled, so nothing of a longer old path is left: a path of 20
  // characters is followed by 108 zeros in the 128-byte field.
  std::vector<unsigned char> field(wide ? 256 : 128, 0);
  const std::size_t n = std::min(field.size(), std::strlen(index_path));
  std::memcpy(field.data(), index_path, n);
  if (::pwrite(h, field.data(), field.size(), at) != static_cast<ssize_t>(field.size())) {
    std::fprintf(velmora::error_output(), "updateIndexFastPath(%s), write error.\n", data_path);
    return -1;
  }
  return 0;
}
}
