// Secondary-index maintenance on every write and delete: for each index of
// the data file the key of the old and of the new record image is cut into
// values, the two sets are merged largest first, and only the values that
// one image has and the other has not become index changes (idxadd for a
// new value, idxdel for a value gone). A rewrite that keeps its indexed
// values touches no index file.
//
// Keys of plain-field indexes point into the record images; keys of
// I-descriptor indexes come from the expression evaluator (AKeval), with
// @IDX.EVALST telling the code why it runs ("INSERT", "UPDOLD", "UPDNEW",
// "DELETE"); keys of correlative indexes come from the conversion hook
// (AKconv) with @FILENAME the data file's name. An index whose evaluator or
// conversion hook is not installed is skipped. The index-update context
// (AK_update, AK_fileid, AK_recid, AK_record), @IDX.EVALST, the trace
// switch and the collate locale are put back on every way out, including a
// fatal error that unwinds through the evaluation.

#include <cstring>
#include <algorithm>
#include <exception>
#include <string>

#include "velmora/atvar.h"
#include "velmora/btree.h"
#include "velmora/dbitem.h"
#include "velmora/dbwrite.h"
#include "velmora/dynarray.h"
#include "velmora/errors.h"
#include "velmora/idxdesc.h"
#include "velmora/index_update.h"
#include "velmora/mf.h"
#include "velmora/nlstext.h"
#include "velmora/numbers.h"
#include "velmora/strtext.h"
#include "velmora/vdesc.h"

extern "C" {
KQ_EXPORT int AK_update = 0;
KQ_EXPORT uint32_t AK_fileid[2] = {0, 0};
KQ_EXPORT STR *AK_recid = nullptr;
KQ_EXPORT STR *AK_record = nullptr;
}

namespace velmora::storage {

void shrink_key_heap(STR **heap);

// The test seam the record writers' failure tests drive: when set, the
// index update answers through it.
std::function<int(fdesc *, STR, STR, STR)> &index_update_stand_in() {
  static std::function<int(fdesc *, STR, STR, STR)> f;
  return f;
}

namespace {

constexpr int kCollateCategory = 5;
// The flag bytes of an index as stored.
constexpr int kFlagMultivalued = 0, kFlagBuilt = 1, kFlagEmptyValues = 2;
constexpr unsigned char kKindItype = 'I', kKindCorrelative = 'C';
// A correlative index's dictionary text: the location in field 2, the
// conversions in field 8; the locations that stand for @NI and for the
// record's length.
constexpr int kDictLocationField = 2, kDictConversionsField = 8;
constexpr int32_t kLocationCounter = 9998, kLocationLength = 9999;

STR *&old_heap() {
  static STR *h = nullptr;
  return h;
}
STR *&new_heap() {
  static STR *h = nullptr;
  return h;
}

// Sets the index-update context for the life of one update and clears it,
// with the trace switch restored, on every way out.
class UpdateContext {
public:
  UpdateContext(const fdesc *fd, STR *id) : trace_(DBt25trace) {
    AK_fileid[0] = fd->fd_ino;
    AK_fileid[1] = fd->fd_dev;
    ++AK_update;
    AK_recid = id;
  }
  ~UpdateContext() {
    --AK_update;
    AK_fileid[0] = AK_fileid[1] = 0;
    AK_recid = nullptr;
    AK_record = nullptr;
    DBt25trace = trace_;
  }
  UpdateContext(const UpdateContext &) = delete;
  UpdateContext &operator=(const UpdateContext &) = delete;
  int saved_trace() const { return trace_; }

private:
  int trace_;
};

// Makes each index's collation locale the session's collate locale while
// its keys are compared, and puts the session's own back at the end.
class CollationKeeper {
public:
  CollationKeeper() = default;
  ~CollationKeeper() {
    if (changed_ && NLSon && NLSlcmode) NLSLCSetLocale(kCollateCategory, entry_.length, entry_.data);
    if (entry_.data != nullptr) KQfree(entry_.data);
  }
  CollationKeeper(const CollationKeeper &) = delete;
  CollationKeeper &operator=(const CollationKeeper &) = delete;

  void use(const fdesc *ixfd) {
    if (!(NLSon && NLSlcmode && ixfd->fd_collname != nullptr && ixfd->fd_coll != 0)) return;
    STR cur{0, nullptr};
    if (NLSLCGetLocale(kCollateCategory, &cur) != 0) return;
    const std::size_t n = static_cast<std::size_t>(cur.length);
    const bool same = std::strlen(ixfd->fd_collname) >= n && std::memcmp(ixfd->fd_collname, cur.data, n) == 0;
    if (!same) {
      if (entry_.data == nullptr && !changed_) {
        entry_ = cur; // the locale in force on entry, kept for the end
        cur = STR{0, nullptr};
      }
      if (NLSLCSetLocale(kCollateCategory, static_cast<int32_t>(std::strlen(ixfd->fd_collname)),
                         reinterpret_cast<const unsigned char *>(ixfd->fd_collname)) == 0)
        changed_ = true;
    }
    if (cur.data != nullptr) KQfree(cur.data);
  }

private:
  STR entry_{0, nullptr};
  bool changed_ = false;
};

// The two keys of one index, and which of them this unit must free.
struct IndexKeys {
  STR old_key{0, nullptr}, new_key{0, nullptr};
  int old_free = 0, new_free = 0;
  IndexKeys() = default;
  IndexKeys(const IndexKeys &) = delete;
  IndexKeys &operator=(const IndexKeys &) = delete;
  ~IndexKeys() {
    if (old_free != 0 && old_key.data != nullptr) KQfree(old_key.data);
    if (new_free != 0 && new_key.data != nullptr) KQfree(new_key.data);
  }
};

// Keeps @IDX.EVALST for one update: each evaluation points it at a fixed
// text (not copied); the value it held is put back at the end.
class EvalStateKeeper {
public:
  EvalStateKeeper() : saved_(ATvar[AT_IDX_EVALST]) { ATvar[AT_IDX_EVALST] = vdesc{}; }
  ~EvalStateKeeper() {
    rel_var(&ATvar[AT_IDX_EVALST]);
    ATvar[AT_IDX_EVALST] = saved_;
  }
  EvalStateKeeper(const EvalStateKeeper &) = delete;
  EvalStateKeeper &operator=(const EvalStateKeeper &) = delete;
  static void set(const char *why) {
    vdesc &v = ATvar[AT_IDX_EVALST];
    rel_var(&v);
    v.type = VD_STRING;
    v.w0.len = static_cast<int32_t>(std::strlen(why));
    v.w1.data = reinterpret_cast<unsigned char *>(const_cast<char *>(why));
    v.owns = 0;
    v.imark = 1;
  }

private:
  vdesc saved_;
};

// Points AK_record at an image while its key is computed.
class RecordInView {
public:
  explicit RecordInView(STR *image) { AK_record = image; }
  ~RecordInView() { AK_record = nullptr; }
  RecordInView(const RecordInView &) = delete;
  RecordInView &operator=(const RecordInView &) = delete;
};

// Computes the index's keys of the images present; false when the index is
// skipped (its hook is not installed, or it has no compiled code).
// A field of the index's dictionary text, as a string.
std::string dict_field(const idxdesc *ix, int32_t field) {
  const STR f = dyn_xtract(STR{ix->ix_dictlen, ix->ix_dict}, field, 0, 0);
  return f.length > 0 ? std::string(reinterpret_cast<const char *>(f.data), static_cast<size_t>(f.length))
                      : std::string();
}

STR view_of(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

// A correlative index's key of one image: its value (the id, @NI, the
// image's length or a field) through the dictionary item's conversions.
} // namespace

STR correlative_index_key(const fdesc *fd, const idxdesc *ix, STR *id, STR *image) {
  const std::string location_text = dict_field(ix, kDictLocationField);
  const int32_t location = STRtoi(view_of(location_text));
  const std::string conversions = dict_field(ix, kDictConversionsField);
  // @FILENAME: the name the data file was opened by, else its path.
  const char *name = fd->fd_vocname != nullptr ? fd->fd_vocname : fd->fd_mf.mf_path;
  rel_var(&ATvar[AT_FILENAME]);
  str_store(STR{static_cast<int32_t>(name != nullptr ? std::strlen(name) : 0),
                reinterpret_cast<unsigned char *>(const_cast<char *>(name != nullptr ? name : ""))},
            &ATvar[AT_FILENAME], 0);
  std::string value;
  if (location == 0) {
    value.assign(reinterpret_cast<const char *>(id->data), static_cast<size_t>(std::max(id->length, 0)));
  } else if (location == kLocationCounter) {
    const STR n = str_load(&ATvar[AT_NI]);
    value.assign(reinterpret_cast<const char *>(n.data), static_cast<size_t>(std::max(n.length, 0)));
    if (sl_tem && n.data != nullptr) KQfree(n.data);
  } else if (location == kLocationLength) {
    value = std::to_string(std::max(image->length, 0));
  } else {
    const STR f = dyn_xtract(*image, location, 0, 0);
    value.assign(reinterpret_cast<const char *>(f.data), static_cast<size_t>(std::max(f.length, 0)));
  }
  RecordInView in_view(image);
  return AKconv(id->length, id->data, image->length, image->data, static_cast<int>(value.size()),
                reinterpret_cast<const unsigned char *>(value.data()), static_cast<int>(conversions.size()),
                reinterpret_cast<const unsigned char *>(conversions.data()));
}

namespace {

bool compute_keys(const fdesc *fd, const idxdesc *ix, STR *id, STR *rec, STR *old, IndexKeys &k) {
  const bool has_old = old->data != nullptr, has_new = rec->data != nullptr;
  if (ix->ix_kind == kKindItype) {
    if (AKeval == nullptr || ix->ix_code == nullptr) return false;
    const int64_t delta = DBload_delta;
    struct Restore {
      int64_t d;
      ~Restore() { DBload_delta = d; }
    } restore{delta};
    if (has_old) {
      RecordInView view(old);
      DBload_delta = 0;
      EvalStateKeeper::set(has_new ? "UPDOLD" : "DELETE");
      k.old_key = AKeval(ix->ix_code, id->length, id->data, old->length, old->data, 0, &k.old_free);
    }
    if (has_new) {
      RecordInView view(rec);
      DBload_delta = 0;
      EvalStateKeeper::set(has_old ? "UPDNEW" : "INSERT");
      k.new_key = AKeval(ix->ix_code, id->length, id->data, rec->length, rec->data, 0, &k.new_free);
    }
    return true;
  }
  if (ix->ix_kind == kKindCorrelative) {
    if (AKconv == nullptr) return false;
    if (has_old) {
      k.old_key = correlative_index_key(fd, ix, id, old);
      k.old_free = 1;
    }
    if (has_new) {
      k.new_key = correlative_index_key(fd, ix, id, rec);
      k.new_free = 1;
    }
    return true;
  }
  const int32_t location = STRtoi(STR{ix->ix_dictlen, ix->ix_dict});
  if (location == 0) {
    k.old_key = k.new_key = *id;
    return true;
  }
  if (has_old) k.old_key = dyn_xtract(*old, location, 0, 0);
  if (has_new) k.new_key = dyn_xtract(*rec, location, 0, 0);
  return true;
}

// The next value of a heap, largest first. A value that occurs more than
// once in a key is one index entry (the pair of value and id), so its
// repeats are passed over: otherwise a rewrite from x VM x to x would
// remove the entry of a record that still holds x. Popped entries stay at
// the heap's end, so prev stays valid.
STR *next_value(STR *heap, int &n, const STR *prev) {
  for (;;) {
    STR *v = mvkey_heappop(heap, n);
    if (v == nullptr) return nullptr;
    --n;
    if (prev == nullptr || STRcmp(*v, *prev) != 0) return v;
  }
}

// Merges the two value sets of one index into index changes: the first
// nonzero result of idxadd or idxdel, else 0.
int merge_values(idxdesc *ix, STR *id, int n_old, int n_new) {
  const bool empties = ix->ix_flags[kFlagEmptyValues] != 'N';
  auto wanted = [&](const STR *v) { return v->length > 0 || empties; };
  STR *o = next_value(old_heap(), n_old, nullptr);
  STR *n = next_value(new_heap(), n_new, nullptr);
  while (o != nullptr || n != nullptr) {
    const int c = (o != nullptr && n != nullptr) ? STRcmp(*o, *n) : 0;
    if (o != nullptr && n != nullptr && c == 0) {
      o = next_value(old_heap(), n_old, o);
      n = next_value(new_heap(), n_new, n);
    } else if (n != nullptr && (o == nullptr || c < 0)) {
      // only the new image has this value
      STR v = *n;
      if (wanted(&v))
        if (const int r = idxadd(ix, &v, id->length, id->data); r != 0) return r;
      n = next_value(new_heap(), n_new, n);
    } else {
      // only the old image has this value
      STR v = *o;
      if (wanted(&v))
        if (const int r = idxdel(ix, &v, id->length, id->data); r != 0) return r;
      o = next_value(old_heap(), n_old, o);
    }
  }
  return 0;
}

int update_indexes(fdesc *fd, STR *id, STR *rec, STR *old) {
  if (old_heap() == nullptr) old_heap() = static_cast<STR *>(KQmalloc(MVKEY_HEAP_MIN * sizeof(STR)));
  if (new_heap() == nullptr) new_heap() = static_cast<STR *>(KQmalloc(MVKEY_HEAP_MIN * sizeof(STR)));
  int result = 0;
  {
    UpdateContext context(fd, id);
    EvalStateKeeper eval_state;
    CollationKeeper collation;
    const int trace = context.saved_trace();
    for (idxdesc *ix = fd->fd_indexes; ix != nullptr; ix = ix->ix_next) {
      // Tracing of this index only, unless every index is traced.
      if (trace != -1) {
        const char *path = ix->ix_fd.fd_mf.mf_path;
        const std::size_t len = path != nullptr ? std::strlen(path) : 0;
        DBt25trace = (len > 0 && static_cast<signed char>(path[len - 1]) == trace) ? trace : 0;
      }
      if (ix->ix_flags[kFlagBuilt] == 'N') continue;
      collation.use(&ix->ix_fd);
      IndexKeys keys;
      if (!compute_keys(fd, ix, id, rec, old, keys)) continue;
      const int mv = ix->ix_flags[kFlagMultivalued] == 'M' ? 1 : 0;
      const int n_old =
          old->data != nullptr ? mvkey_heap(&old_heap(), keys.old_key.length, keys.old_key.data, mv) : 0;
      const int n_new =
          rec->data != nullptr ? mvkey_heap(&new_heap(), keys.new_key.length, keys.new_key.data, mv) : 0;
      result = merge_values(ix, id, n_old, n_new);
      if (result != 0) break;
    }
    shrink_key_heap(&old_heap());
    shrink_key_heap(&new_heap());
  }
  // The managed-file layer may have closed the data file's handle while the
  // index files were in use.
  if (MFcheck(&fd->fd_mf) != 0) {
    mwarning(KQMSG_HANDLE_NOT_READY, fd->fd_mf.mf_path);
    return -1;
  }
  return result;
}

} // namespace
} // namespace velmora::storage

extern "C" {

KQ_EXPORT int DBindex_update(fdesc *fd, STR id, STR rec, STR old) {
  if (auto &f = velmora::storage::index_update_stand_in()) return f(fd, id, rec, old);
  return velmora::storage::update_indexes(fd, &id, &rec, &old);
}
}
