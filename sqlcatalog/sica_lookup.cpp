// Read-only look-ups in a decoded SQL table descriptor: one entry handed
// out as a record (and the routines that free them), the column names, the
// dictionary phrases of an association and of all columns, the estimated
// row width, and single facts about one column.
#include <cstdlib>
#include <cstring>
#include <string>

#include "sica_layout.h"
#include "velmora/errors.h"
#include "velmora/kqstr.h"

namespace velmora::sqlcatalog {
namespace {

// The byte that phrase() puts between the type word and the blank-separated names: the names "A B"
// become PH, this byte, then A B, six bytes in all.
constexpr unsigned char kFieldMark = 0xFE;
constexpr char kPhraseType[] = "PH";

const HeaderMap &M = kV4Map;

// The -1 failure result typed for a getter. It differs from null, which the getters below return
// for a null record, so a caller has to test for both before using the pointer. The free routines
// test for null alone and must not be given this value.
template <class T> T *none() {
  return SICA_FAIL(T, -1);
}

// Clearing the block makes every text pointer null and every number zero until the getter fills it
// in, so a field a getter does not set still has a defined value.
template <class T> T *zeroed_record() {
  auto *r = static_cast<T *>(KQmalloc(sizeof(T)));
  std::memset(r, 0, sizeof(T));
  return r;
}

// The column found as DBget_sica_column finds it: by name, else by
// key-part number, else by field position.
bool find_column(const SICA *rec, std::int32_t fieldpos, std::int32_t keypart, const char *name,
                 EntryRef *e) {
  const EntryShape &s = entry_shape(kColumns);
  // A name outranks both numbers, which are then ignored. find_entry stops at its first match, so
  // among entries with equal names the one stored first is found.
  if (named(name))
    return find_entry(
        rec, kColumns, [&](const EntryRef &x) { return entry_text(s, x.p, 0) == name; }, e);
  // Offset 6 holds the key-part number, 0 for a data column. It is read as a signed 16-bit value,
  // so a keypart outside that range matches nothing.
  if (keypart != 0)
    return find_entry(
        rec, kColumns, [&](const EntryRef &x) { return get16(x.p, 6) == keypart; }, e);
  // The test for key part 0 keeps a key column that happens to carry the same field position from
  // being taken for the data column.
  return find_entry(
      rec, kColumns, [&](const EntryRef &x) { return get16(x.p, 6) == 0 && get16(x.p, 4) == fieldpos; }, e);
}

// The name of the data column at a field position ("" when none).
std::string data_column_name(const SICA *rec, int fieldpos) {
  EntryRef e{};
  if (!find_entry(
          rec, kColumns, [&](const EntryRef &x) { return get16(x.p, 6) == 0 && get16(x.p, 4) == fieldpos; },
          &e))
    return {};
  return std::string(entry_text(entry_shape(kColumns), e.p, 0));
}

// Turns the stored bytes of a 16-bit list into an array whose element 0 is the count: 6 bytes give
// n = 3 and four elements, the first being 3. An empty list becomes null, so a caller tests the
// pointer before reading the count.
std::int16_t *list_copy(std::string_view bytes) {
  if (bytes.empty()) return nullptr;
  const std::size_t n = bytes.size() / 2;
  auto *l = static_cast<std::int16_t *>(KQmalloc((n + 1) * sizeof(std::int16_t)));
  l[0] = static_cast<std::int16_t>(n);
  for (std::size_t i = 0; i < n; ++i)
    l[i + 1] =
        static_cast<std::int16_t>(load_le16(reinterpret_cast<const unsigned char *>(bytes.data()) + 2 * i));
  return l;
}

// Builds the counted string shared by both phrase routines. The length field alone tells where the
// text ends, as no NUL is added. Without names the length is 0, but data still comes from
// KQmalloc, so the caller releases it the same way in both cases.
STR phrase(const std::string &names) {
  if (names.empty()) return STR{0, static_cast<unsigned char *>(KQmalloc(0))};
  std::string out = kPhraseType;
  out += static_cast<char>(kFieldMark);
  out += names;
  STR s{static_cast<std::int32_t>(out.size()), static_cast<unsigned char *>(KQmalloc(out.size()))};
  std::memcpy(s.data, out.data(), out.size());
  return s;
}

void add_word(std::string &list, std::string_view w) {
  if (!list.empty()) list += ' ';
  list += w;
}

// Allocates one slot more than asked for and clears them all, so even a full array ends in the
// null at which DBfree_sica_colnames stops. A negative count is taken as 0 and gives an array
// holding just that null.
char **names_array(std::int32_t n) {
  if (n < 0) n = 0;
  auto **a = static_cast<char **>(KQmalloc((static_cast<std::size_t>(n) + 1) * sizeof(char *)));
  std::memset(a, 0, (static_cast<std::size_t>(n) + 1) * sizeof(char *));
  return a;
}

} // namespace
} // namespace velmora::sqlcatalog

using namespace velmora::sqlcatalog;

extern "C" {

// Hands out one column as a record of its own, to be released with DBfree_sica_column. A null
// record gives null; no search key, no columns or no match gives the -1 result.
KQ_EXPORT sicacol *DBget_sica_column(const SICA *rec, int32_t fieldpos, int32_t keypart, const char *name) {
  if (rec == nullptr) return nullptr;
  if (!named(name) && fieldpos == 0 && keypart == 0) return none<sicacol>();
  if (section_span(rec, M, kColumns).count == 0) return none<sicacol>();
  EntryRef e{};
  if (!find_column(rec, fieldpos, keypart, name, &e)) return none<sicacol>();
  const EntryShape &s = entry_shape(kColumns);
  auto *c = zeroed_record<sicacol>();
  // The position in this array is the number of the text in the stored entry, so the order must
  // follow the entry's layout and not that of the structure.
  char **texts[] = {&c->name, &c->conv, &c->format, &c->deflt, &c->assoc, &c->nn_name, &c->ne_name};
  for (int i = 0; i < 7; ++i)
    *texts[i] = entry_text_copy(s, e.p, i);
  // Keeps the low eight bits of the 32-bit flag word; the rest is not handed out.
  c->flags = load_le32(e.p) & 0xFFu;
  c->fieldpos = load_le16(e.p + 4);
  c->keypart = load_le16(e.p + 6);
  c->type = load_le16(e.p + 22);
  c->length = load_le16(e.p + 24);
  return c;
}

// Releases what DBget_sica_column allocated. Each text is a separate block, so a text field added
// to the structure has to be added to this list too, and the structure itself must go last because
// the pointers are read from it.
KQ_EXPORT void DBfree_sica_column(sicacol *col) {
  if (col == nullptr) return;
  for (char *t : {col->name, col->conv, col->format, col->deflt, col->assoc, col->nn_name, col->ne_name})
    KQfree(t);
  KQfree(col);
}

// User -1 is accepted and names the public entry, as the listing shows it. The failures are
// graded: -1 when the user number is below -1 or the record has no permissions at all, -2 when
// there are permissions but none for this user.
KQ_EXPORT sicaperm *DBget_sica_permission(const SICA *rec, int32_t user) {
  if (rec == nullptr) return nullptr;
  if (user < -1 || section_span(rec, M, kPermissions).count == 0) return none<sicaperm>();
  EntryRef e{};
  if (!find_entry(
          rec, kPermissions, [&](const EntryRef &x) { return get32(x.p, 0) == user; }, &e))
    return SICA_FAIL(sicaperm, -2);
  auto *p = zeroed_record<sicaperm>();
  // Twelve privilege bits are kept, the same twelve that the listing prints, followed by the four
  // column lists that go with them.
  p->privs = load_le32(e.p + 4) & 0xFFFu;
  for (int i = 0; i < 4; ++i)
    p->lists[i] = list_copy(entry_text(entry_shape(kPermissions), e.p, i));
  return p;
}

KQ_EXPORT void DBfree_kqsica(sicaperm *perm) {
  if (perm == nullptr) return;
  for (std::int16_t *l : perm->lists)
    KQfree(l);
  KQfree(perm);
}

// Finds a referential constraint by name or, without a name, by its 1-based number in stored
// order. The number is ignored when a name is given, and one beyond the last entry matches
// nothing.
KQ_EXPORT sicarefer *DBget_sica_refer(const SICA *rec, const char *name, int32_t entry) {
  if (rec == nullptr) return nullptr;
  if ((!named(name) && entry == 0) || section_span(rec, M, kReferential).count == 0) return none<sicarefer>();
  const EntryShape &s = entry_shape(kReferential);
  EntryRef e{};
  const bool hit =
      named(name)
          ? find_entry(
                rec, kReferential, [&](const EntryRef &x) { return entry_text(s, x.p, 0) == name; }, &e)
          : find_entry(
                rec, kReferential, [&](const EntryRef &x) { return x.number == entry; }, &e);
  if (!hit) return none<sicarefer>();
  auto *r = zeroed_record<sicarefer>();
  r->name = entry_text_copy(s, e.p, 0);
  // The table and both column lists are copied with always set, so they are empty strings when
  // nothing is stored. The name, schema and unique texts become null instead, and a caller must
  // test those.
  r->table = entry_text_copy(s, e.p, 1, true);
  r->schema = entry_text_copy(s, e.p, 2);
  r->other_cols = entry_text_copy(s, e.p, 3, true);
  r->own_cols = entry_text_copy(s, e.p, 4, true);
  r->unique = entry_text_copy(s, e.p, 5);
  r->flags = load_le32(e.p) & 0x3FFu;
  return r;
}

KQ_EXPORT void DBfree_sica_refer(sicarefer *ref) {
  if (ref == nullptr) return;
  for (char *t : {ref->name, ref->table, ref->schema, ref->other_cols, ref->own_cols, ref->unique})
    KQfree(t);
  KQfree(ref);
}

// Three ways to search, in falling priority: the constraint's name, its 1-based number, then a
// column. Each later one is used only when those before it are not given.
KQ_EXPORT sicauniq *DBget_sica_uniquec(const SICA *rec, const char *name, int32_t entry, const char *column) {
  if (rec == nullptr) return nullptr;
  if ((!named(name) && entry == 0 && !named(column)) || section_span(rec, M, kUnique).count == 0)
    return none<sicauniq>();
  const EntryShape &s = entry_shape(kUnique);
  EntryRef e{};
  bool hit = false;
  if (named(name)) {
    hit = find_entry(
        rec, kUnique, [&](const EntryRef &x) { return entry_text(s, x.p, 0) == name; }, &e);
  } else if (entry != 0) {
    hit = find_entry(
        rec, kUnique, [&](const EntryRef &x) { return x.number == entry; }, &e);
  } else {
    hit = find_entry(
        rec, kUnique,
        [&](const EntryRef &x) {
          // The column is compared as text with whole words of the stored list, so the list "3 12"
          // answers to "12" but not to "1".
          for (std::string_view w : words(entry_text(s, x.p, 1)))
            if (w == column) return true;
          return false;
        },
        &e);
  }
  if (!hit) return none<sicauniq>();
  auto *u = zeroed_record<sicauniq>();
  u->name = entry_text_copy(s, e.p, 0);
  u->cols = entry_text_copy(s, e.p, 1, true);
  u->text3 = entry_text_copy(s, e.p, 2);
  return u;
}

// Finds an association by name alone. All three texts are null in the result when empty, so
// members and codes need a test before they are read.
KQ_EXPORT sicaassoc *DBget_sica_assoc(const SICA *rec, const char *name) {
  if (rec == nullptr) return nullptr;
  if (!named(name) || section_span(rec, M, kAssociations).count == 0) return none<sicaassoc>();
  const EntryShape &s = entry_shape(kAssociations);
  EntryRef e{};
  if (!find_entry(
          rec, kAssociations, [&](const EntryRef &x) { return entry_text(s, x.p, 0) == name; }, &e))
    return none<sicaassoc>();
  auto *a = zeroed_record<sicaassoc>();
  a->name = entry_text_copy(s, e.p, 0);
  a->members = entry_text_copy(s, e.p, 1);
  a->codes = entry_text_copy(s, e.p, 2);
  a->flags = load_le32(e.p) & 0x7Fu;
  a->ordercol = load_le16(e.p + 4);
  return a;
}

KQ_EXPORT void DBfree_sica_assoc(sicaassoc *assoc) {
  if (assoc == nullptr) return;
  for (char *t : {assoc->name, assoc->members, assoc->codes})
    KQfree(t);
  KQfree(assoc);
}

// For each selector -1 asks for all names, a positive number for one, and 0 for none. Both
// positive or both 0 is refused with 1 before the out pointers are touched. The arrays handed out
// belong to the caller and are released with DBfree_sica_colnames.
KQ_EXPORT int DBget_sica_colnames(const SICA *rec, int32_t keysel, int32_t datasel, int32_t, char ***keys,
                                  char ***data) {
  if (rec == nullptr) return 0;
  if ((keysel > 0 && datasel > 0) || (keysel == 0 && datasel == 0)) {
    warning(KQMSG_SICA_NAME, "no key part or data column asked for");
    return 1;
  }
  const std::int32_t nkeys = get32(rec, M.keycount), ndata = get32(rec, M.count[1]);
  // A positive selector asks for one name, handed out as an array of one.
  char **karray = keysel == -1 ? names_array(nkeys) : keysel > 0 ? names_array(1) : nullptr;
  char **darray = datasel == -1 ? names_array(ndata) : datasel > 0 ? names_array(1) : nullptr;
  // The arrays are handed over before the walk, so after a result of 1 from an unnamed column the
  // caller still owns them, filled as far as the walk came.
  if (karray != nullptr && keys != nullptr) *keys = karray;
  if (darray != nullptr && data != nullptr) *data = darray;
  const EntryShape &s = entry_shape(kColumns);
  int rc = 0;
  walk(rec, kColumns, [&](const EntryRef &e) {
    const int keypart = get16(e.p, 6), fieldpos = get16(e.p, 4);
    const std::string_view name = entry_text(s, e.p, 0);
    // An unnamed column ends the walk even when it belongs to the kind that was not asked for.
    if (name.empty()) {
      warning(KQMSG_SICA_NAME, ("none for the column at field position " + std::to_string(fieldpos)).c_str());
      rc = 1;
      return false;
    }
    char **array = keypart != 0 ? karray : darray;
    const int sel = keypart != 0 ? keysel : datasel, number = keypart != 0 ? keypart : fieldpos,
              count = keypart != 0 ? nkeys : ndata;
    if (array == nullptr) return true;
    // The range test keeps a stored number that disagrees with the header's count from writing
    // outside the array. The null test lets the first of two columns with the same number win and
    // keeps its copy from being overwritten and lost.
    if (sel == -1 && number >= 1 && number <= count && array[number - 1] == nullptr)
      array[number - 1] = copy_text(name);
    else if (sel > 0 && number == sel && array[0] == nullptr)
      array[0] = copy_text(name);
    return true;
  });
  // An array built for a selector whose out pointer is null has no other owner, so it is released
  // here.
  if (karray != nullptr && (keys == nullptr)) DBfree_sica_colnames(karray);
  if (darray != nullptr && (data == nullptr)) DBfree_sica_colnames(darray);
  return rc;
}

KQ_EXPORT void DBfree_sica_colnames(char **names) {
  if (names == nullptr) return;
  for (char **p = names; *p != nullptr; ++p)
    KQfree(*p);
  KQfree(names);
}

// Names the data columns of an association whose code is '1' or '2', the key and phrase members of
// the listing. Members "3 5 7" with codes "102" give the names of columns 3 and 7. An unknown
// association or a null record gives an empty phrase, not a failure.
STR DBget_sica_assoc_phrase(const SICA *rec, const char *name) {
  std::string names;
  if (rec != nullptr && named(name)) {
    const EntryShape &s = entry_shape(kAssociations);
    EntryRef e{};
    if (find_entry(
            rec, kAssociations, [&](const EntryRef &x) { return entry_text(s, x.p, 0) == name; }, &e)) {
      const auto members = words(entry_text(s, e.p, 1));
      const std::string_view codes = entry_text(s, e.p, 2);
      for (std::size_t i = 0; i < members.size() && i < codes.size(); ++i) {
        if (codes[i] != '1' && codes[i] != '2') continue;
        // The word is a view into the record with no NUL after it, so it is copied before atoi
        // reads it.
        const std::string n = data_column_name(rec, std::atoi(std::string(members[i]).c_str()));
        if (!n.empty()) add_word(names, n);
      }
    }
  }
  return phrase(names);
}

// Takes key and data columns alike, in stored order. An unnamed column is passed over here,
// whereas DBget_sica_colnames stops at it.
STR DBget_sica_colphrase(const SICA *rec) {
  std::string names;
  if (rec != nullptr) {
    walk(rec, kColumns, [&](const EntryRef &e) {
      const std::string_view n = entry_text(entry_shape(kColumns), e.p, 0);
      if (!n.empty()) add_word(names, n);
      return true;
    });
  }
  return phrase(names);
}

// Adds to the item header the leading number of each column's format plus one: the formats "10L"
// and "5R" add 11 + 6 = 17. A column without a format adds nothing, and the sum runs in 64 bits
// until the final narrowing.
int32_t DBsica_row_width(const fdesc *fd, const SICA *rec) {
  std::int64_t width = fd != nullptr ? fd->fd_itemhdr : 0;
  if (rec == nullptr) return static_cast<int32_t>(width);
  walk(rec, kColumns, [&](const EntryRef &e) {
    const std::string format(entry_text(entry_shape(kColumns), e.p, 2));
    if (!format.empty()) width += std::atoi(format.c_str()) + 1;
    return true;
  });
  return static_cast<int32_t>(width);
}

// Answers one question about a column: selectors 1 to 3 put its type and length in the out values,
// and 2 and 3 also return its name or conversion as a new copy. Selector 4 gives key part and
// field position, 5 the NOT NULL and NOT EMPTY flags.
char *DBlookup_sica_column(const SICA *rec, int32_t fieldpos, int32_t keypart, const char *name, int selector,
                           int32_t *out1, int32_t *out2) {
  // Cleared before any test, so each failure path leaves zeros behind.
  if (out1 != nullptr) *out1 = 0;
  if (out2 != nullptr) *out2 = 0;
  char *const failed = SICA_FAIL(char, -1);
  if (rec == nullptr || (!named(name) && fieldpos == 0 && keypart == 0)) return failed;
  if (section_span(rec, M, kColumns).count == 0 || selector < 1 || selector > 5) return failed;
  if (selector == 4 && !named(name)) return failed;
  // These selectors answer through the out values alone and need both. For 2 and 3 the text is the
  // main answer, so put() tolerates a null pointer.
  if ((selector == 1 || selector == 4 || selector == 5) && (out1 == nullptr || out2 == nullptr))
    return failed;
  if (selector == 2 && fieldpos == 0 && keypart == 0) return failed;
  EntryRef e{};
  if (!find_column(rec, fieldpos, keypart, name, &e)) return failed;
  const std::uint32_t flags = load_le32(e.p);
  auto put = [&](std::int32_t a, std::int32_t b) {
    if (out1 != nullptr) *out1 = a;
    if (out2 != nullptr) *out2 = b;
  };
  switch (selector) {
  case 1:
  case 2:
  case 3:
    put(load_le16(e.p + 22), load_le16(e.p + 24));
    // Null here means success without a text, while a failure is the -1 pointer; the two must be
    // kept apart by the caller.
    if (selector == 1) return nullptr;
    return entry_text_copy(entry_shape(kColumns), e.p, selector == 2 ? 0 : 1);
  case 4:
    put(load_le16(e.p + 6), load_le16(e.p + 4));
    return nullptr;
  default:
    put((flags & SICA_COL_NOTNULL) ? 1 : 0, (flags & SICA_COL_NOTEMPTY) ? 1 : 0);
    return nullptr;
  }
}

} // extern "C"
