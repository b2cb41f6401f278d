// The listing of a file's secondary indexes: whether two index descriptors
// describe the same index, and the answers about a file's indexes (their
// names, one index's description, whether an index exists, select lists of
// an index's values or of the ids under one value). A partitioned file's
// indexes are those of its first part that every other part has too.
//
// The select lists are the query layer's: it installs the routines that
// fill them (DBindex_lists); until then the selections answer -1.

#include <cstring>
#include <string>
#include <vector>

#include "btree_internal.h"
#include "velmora/btree.h"
#include "velmora/dbread.h"
#include "velmora/errors.h"
#include "velmora/fdesc.h"
#include "velmora/file_services.h"
#include "velmora/idxdesc.h"
#include "velmora/kqstr.h"
#include "velmora/mf.h"
#include "velmora/nlstext.h"

extern "C" {
// Whether two I-descriptor dictionary records define the same expression:
// 0 the same, 1 not (the query layer's).
KQ_EXPORT int CompareDictItems(STR a, STR b);
}

namespace velmora::storage {
namespace {

constexpr unsigned char kFieldMark = 0xFE, kValueMark = 0xFD, kSubvalueMark = 0xFC;
constexpr std::uint32_t kDataIndexOff = 0x1, kDataIndexStale = 0x2;
constexpr std::uint32_t kKeyRight = 0x4, kKeyUnique = 0x10, kKeySql = 0x40;
constexpr int kFlagMultivalued = 0, kFlagBuilt = 1, kFlagEmptyValues = 2;
constexpr int kModeNames = 0, kModeDescribe = 1, kModeExists = 2, kModeValues = 3, kModeIds = 4,
              kModeIdsOnce = 5;

// Field n (from 1) of a field-mark-separated text; from the field on to the
// end when rest is set.
std::string field(const unsigned char *text, int length, int n, bool rest = false) {
  int at = 0;
  for (int f = 1; f < n; ++f) {
    while (at < length && text[at] != kFieldMark)
      ++at;
    if (at >= length) return std::string();
    ++at;
  }
  int end = at;
  if (rest)
    end = length;
  else
    while (end < length && text[end] != kFieldMark)
      ++end;
  return std::string(reinterpret_cast<const char *>(text + at), static_cast<std::size_t>(end - at));
}

std::string dict_field(const idxdesc *ix, int n, bool rest = false) {
  if (ix->ix_dict == nullptr) return std::string();
  return field(ix->ix_dict, ix->ix_dictlen, n, rest);
}

STR as_str(const std::string &s) {
  return STR{static_cast<std::int32_t>(s.size()),
             reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

bool name_is(const idxdesc *ix, STR name) {
  return ix->ix_namelen == name.length &&
         std::memcmp(ix->ix_name, name.data, static_cast<std::size_t>(name.length)) == 0;
}

// One part of the file (the file itself when it is not partitioned): its
// data descriptor and its index chain.
struct Part {
  const fdesc *data;
  idxdesc *chain;
};

std::vector<Part> parts_of(const fdesc *fd) {
  std::vector<Part> parts;
  if (fd->fd_type == FT_PARTITIONED) {
    for (int i = 0; i < fd->fd_nparts && fd->fd_parts != nullptr; ++i)
      if (fd->fd_parts[i].fp_fd != nullptr)
        parts.push_back(Part{fd->fd_parts[i].fp_fd, fd->fd_parts[i].fp_fd->fd_indexes});
  } else {
    parts.push_back(Part{fd, fd->fd_indexes});
  }
  return parts;
}

// The index of every part that matches the first part's index ix, in part
// order; empty when a part lacks it. *no_chain is set when a part has no
// index chain at all.
std::vector<idxdesc *> matching(const std::vector<Part> &parts, idxdesc *ix, bool *no_chain) {
  std::vector<idxdesc *> out{ix};
  for (std::size_t p = 1; p < parts.size(); ++p) {
    if (parts[p].chain == nullptr) {
      *no_chain = true;
      return {};
    }
    idxdesc *m = nullptr;
    for (idxdesc *c = parts[p].chain; c != nullptr && m == nullptr; c = c->ix_next)
      if (DBindex_cmp(ix, c) == 1) m = c;
    if (m == nullptr) return {};
    out.push_back(m);
  }
  return out;
}

std::string locale_text(const fdesc *ixfd) {
  const char *name = ixfd->fd_collname;
  const bool named = name != nullptr && *name != 0;
  if (ixfd->fd_coll == 0) {
    if (!named) return "No Locale";
    if (std::strcmp(name, "NONE") == 0) return name;
    return std::string(name) + " ;* Not Loaded";
  }
  return ixfd->fd_coll == 1 && named ? std::string(name) : std::string("No Locale");
}

std::string index_path(const fdesc *ixfd) {
  std::string p = ixfd->fd_mf.mf_path != nullptr ? ixfd->fd_mf.mf_path : "";
  if (NLSon && NLSos_ipmap != nullptr && !p.empty()) {
    int err = 0;
    STR m = NLSSTRmap(static_cast<int>(p.size()), reinterpret_cast<const unsigned char *>(p.data()),
                      NLSos_ipmap, &err, 0);
    if (err == 0 && m.data != nullptr)
      p.assign(reinterpret_cast<const char *>(m.data), static_cast<std::size_t>(m.length));
    KQfree(m.data);
  }
  return p;
}

// The description of one index over its parts.
std::string describe(const fdesc *fd, const std::vector<Part> &parts, const std::vector<idxdesc *> &ixs) {
  const bool partitioned = fd->fd_type == FT_PARTITIONED;
  std::string buf[9];
  bool unbuilt = false, no_empty = false, all_on = true, stale = false;
  for (std::size_t p = 0; p < ixs.size(); ++p) {
    const idxdesc *ix = ixs[p];
    const fdesc *data = parts[p].data;
    const std::string vals[9] = {
        ix->ix_flags[kFlagBuilt] != 'Y' ? "1" : "",
        ix->ix_flags[kFlagEmptyValues] == 'N' ? "1" : "",
        !(data->fd_idxflags & kDataIndexOff) ? "1" : "",
        index_path(&ix->ix_fd),
        (data->fd_idxflags & kDataIndexStale) ? "1" : "",
        (ix->ix_fd.fd_idxflags & kKeyRight) ? "R" : "L",
        (ix->ix_fd.fd_idxflags & kKeyUnique) ? "U" : "N",
        std::to_string(data->fd_partno),
        locale_text(&ix->ix_fd),
    };
    unbuilt = unbuilt || !vals[0].empty();
    no_empty = no_empty || !vals[1].empty();
    all_on = all_on && !vals[2].empty();
    stale = stale || !vals[4].empty();
    for (int b = 0; b < 9; ++b) {
      if (p > 0) buf[b] += static_cast<char>(kSubvalueMark);
      buf[b] += vals[b];
    }
  }
  const idxdesc *first = ixs.front();
  std::vector<std::string> v(17);
  v[0] = (first->ix_fd.fd_idxflags & kKeySql) ? std::string("SQL")
                                              : std::string(1, static_cast<char>(first->ix_kind));
  v[1] = unbuilt ? "1" : "";
  v[2] = no_empty ? "1" : "";
  v[3] = all_on ? "1" : "";
  v[4] = partitioned ? "" : buf[3];
  v[5] = stale ? "1" : "";
  v[6] = (first->ix_fd.fd_idxflags & kKeyRight) ? "R" : "L";
  v[7] = (first->ix_fd.fd_idxflags & kKeyUnique) ? "U" : "N";
  if (partitioned) {
    v[8] = buf[7];
    for (int b = 0; b < 7; ++b)
      v[static_cast<std::size_t>(9 + b)] = buf[b];
  }
  v[16] = buf[8];
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += static_cast<char>(kValueMark);
    out += v[i];
  }
  out += static_cast<char>(kFieldMark);
  if (first->ix_kind == 'I' || first->ix_kind == 'C') {
    out += dict_field(first, 2, true);
  } else {
    out += dict_field(first, 1);
    if (first->ix_kind == 'D' || first->ix_kind == 'S' || first->ix_kind == 'A') {
      out += std::string(4, static_cast<char>(kFieldMark));
      out += static_cast<char>(first->ix_flags[kFlagMultivalued]);
    }
  }
  return out;
}

void set_str(STR *s, const std::string &text) {
  auto *p = static_cast<unsigned char *>(KQmalloc(text.size() + 1));
  std::memcpy(p, text.data(), text.size());
  p[text.size()] = 0;
  *s = STR{static_cast<std::int32_t>(text.size()), p};
}

void append_name(STR *s, const idxdesc *ix) {
  const std::int32_t add = ix->ix_namelen + (s->length > 0 ? 1 : 0);
  auto *p = static_cast<unsigned char *>(KQrealloc(s->data, static_cast<std::size_t>(s->length + add) + 1));
  if (s->length > 0) p[s->length++] = kFieldMark;
  std::memcpy(p + s->length, ix->ix_name, static_cast<std::size_t>(ix->ix_namelen));
  s->length += ix->ix_namelen;
  p[s->length] = 0;
  s->data = p;
}

// The index's values (mode 3): each part's index file selected whole, the
// parts merged in key order.
int32_t select_values(const std::vector<idxdesc *> &ixs, struct sellist *list) {
  std::vector<fdesc *> files;
  for (idxdesc *ix : ixs)
    files.push_back(&ix->ix_fd);
  const int32_t n = DBindex_lists->select_files(files.data(), static_cast<int>(files.size()), list, t25_compare);
  return n < 0 ? -1 : 1;
}

// The ids filed under value (modes 4 and 5), each part's index in part
// order, into the list started before the index was looked up.
int32_t select_ids(const std::vector<idxdesc *> &ixs, STR value, struct sellist *list, bool once) {
  int32_t count = 0;
  std::string previous;
  bool have_previous = false;
  for (idxdesc *ix : ixs) {
    if (MFcheck(&ix->ix_fd.fd_mf) != 0) {
      mwarning(KQMSG_HANDLE_NOT_READY, ix->ix_fd.fd_mf.mf_path);
      return 0;
    }
    int status = 0;
    STR rec = DBread(&ix->ix_fd, value, &status);
    std::string ids;
    if (status == 0 && rec.length > 0) ids.assign(reinterpret_cast<const char *>(rec.data), static_cast<std::size_t>(rec.length));
    KQfree(rec.data);
    if (ids.empty()) continue;
    std::size_t at = 0;
    for (;;) {
      const std::size_t end = ids.find(static_cast<char>(kFieldMark), at);
      std::string id = ids.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (!(once && have_previous && id == previous)) {
        DBindex_lists->add(list, static_cast<int32_t>(id.size()), reinterpret_cast<unsigned char *>(id.data()));
        ++count;
      }
      previous = std::move(id);
      have_previous = true;
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  return DBindex_lists->finish(list, count) == 0 ? 1 : 0;
}

} // namespace
} // namespace velmora::storage

using namespace velmora::storage;

extern "C" {
KQ_EXPORT const DBindex_list_ops *DBindex_lists = nullptr;
}

extern "C" {

KQ_EXPORT int DBindex_cmp(idxdesc *a, idxdesc *b) {
  if (a->ix_flags[kFlagMultivalued] != b->ix_flags[kFlagMultivalued]) return 0;
  const std::uint32_t keybits = kKeyRight | kKeyUnique;
  if ((a->ix_fd.fd_idxflags & keybits) != (b->ix_fd.fd_idxflags & keybits)) return 0;
  if (a->ix_kind == 'I' && b->ix_kind == 'I')
    return CompareDictItems(STR{a->ix_dictlen, a->ix_dict}, STR{b->ix_dictlen, b->ix_dict}) == 0 ? 1 : 0;
  const int la = a->ix_kind == 'C' ? 2 : 1, lb = b->ix_kind == 'C' ? 2 : 1;
  if (STRdiff(as_str(dict_field(a, la)), as_str(dict_field(b, lb))) != 0) return 0;
  if ((a->ix_kind == 'C' || b->ix_kind == 'C') &&
      STRdiff(as_str(dict_field(a, 8)), as_str(dict_field(b, 8))) != 0)
    return 0;
  return 1;
}

KQ_EXPORT int32_t DBindex_info(fdesc *fd, STR *text, STR name, struct sellist *list, int mode) {
  if (fd->fd_isopen == 0) fatal(KQMSG_INDEX_NOT_OPEN);
  const bool selects = mode >= kModeValues && mode <= kModeIdsOnce;
  if (selects && DBindex_lists == nullptr) return -1;
  if ((mode == kModeIds || mode == kModeIdsOnce) && DBindex_lists->start(list) != 0) return 0;
  const std::vector<Part> parts = parts_of(fd);
  if (parts.empty() || parts.front().chain == nullptr) return 0;
  if (mode == kModeNames) {
    int added = 0;
    for (idxdesc *ix = parts.front().chain; ix != nullptr; ix = ix->ix_next) {
      bool no_chain = false;
      if (matching(parts, ix, &no_chain).empty()) {
        if (no_chain) return added;
        continue;
      }
      append_name(text, ix);
      ++added;
    }
    return added;
  }
  idxdesc *found = nullptr;
  for (idxdesc *ix = parts.front().chain; ix != nullptr && found == nullptr; ix = ix->ix_next)
    if (name_is(ix, name)) found = ix;
  if (found == nullptr) return 0;
  bool no_chain = false;
  const std::vector<idxdesc *> ixs = matching(parts, found, &no_chain);
  if (ixs.empty()) return 0;
  switch (mode) {
  case kModeDescribe:
    set_str(text, describe(fd, parts, ixs));
    return static_cast<int32_t>(ixs.size());
  case kModeExists:
    return 1;
  case kModeValues:
    return select_values(ixs, list);
  case kModeIds:
  case kModeIdsOnce:
    return select_ids(ixs, text != nullptr ? *text : STR{0, nullptr}, list, mode == kModeIdsOnce);
  default:
    return 0;
  }
}

} // extern "C"
