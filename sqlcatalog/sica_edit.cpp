// The editing interface of the SQL table descriptor: create, the add,
// delete and put families, the trigger state change and the column test.
// A data-definition program outside the engine calls them on a decoded
// record; each works on one section in one way through the shared growth
// step (splice), returns a new record and leaves the one it was given.
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "sica_layout.h"
#include "velmora/kqstr.h"

namespace velmora::sqlcatalog {
namespace {

// DBdelete_sica_constraint accepts this prefix followed by a number to address a constraint stored
// without a name.
constexpr char kUnnamedPrefix[] = "UNNAMED*";
constexpr std::size_t kUnnamedPrefixLen = sizeof kUnnamedPrefix - 1;
// This mask and the four after it cut a caller's value down to the bits that are stored; extra
// bits are dropped silently instead of causing a refusal. Column flags of 0x1FF, for example, are
// stored as 0xFF.
constexpr std::uint32_t kColumnFlags = 0xFFu;
constexpr std::uint32_t kReferFlags = 0x3FFu;
constexpr std::uint32_t kAssocFlags = 0x7Fu;
constexpr std::uint32_t kPrivileges = 0xFFFu;
constexpr std::uint32_t kEventBits = 0xFFFFu;
constexpr std::uint32_t kTriggerDisabled = 0x1u;
// DBdelete_sica_refer clears exactly these bits before rebuilding them, so they have to cover
// whatever action_bits can set; a bit outside the mask would outlive the entry that set it.
constexpr std::uint32_t kActionSummary = 0x3F000u; // table flags 12-17

// The -1 failure pointer. It is distinct from null, which the editing calls return when they were
// given no record, so a caller has to test for both before using a result.
SICA *refused() {
  return SICA_FAIL(SICA, -1);
}
// The -2 failure pointer, used by the permission calls when the section has entries but none for
// the given user.
SICA *not_found() {
  return SICA_FAIL(SICA, -2);
}

// Building a string_view from a null pointer is undefined, so null becomes an empty view here. A
// null field and an empty one are therefore passed on alike.
std::string_view text(const char *s) {
  return s != nullptr ? std::string_view(s) : std::string_view();
}
// Compares length and bytes exactly, so case and trailing blanks matter. A null name matches
// nothing, not even an entry without a name.
bool same_name(std::string_view stored, const char *name) {
  return name != nullptr && stored == std::string_view(name);
}

// Every header offset used below comes from this version 4 map, and the functions here do not test
// the record's version themselves. A record has to be in that layout before it is edited;
// DBdecodeSICA hands bytes back without calling upgrade while Convertsica is 0.
const HeaderMap &M = kV4Map;

void add_count(SICA *rec, int at, std::int32_t delta) {
  put32(rec, at, get32(rec, at) + delta);
}
std::uint32_t table_flags(const SICA *rec) {
  return load_le32(rec + M.tflags);
}
void set_table_flags(SICA *rec, std::uint32_t v) {
  store_le32(rec + M.tflags, v);
}

// The table-flags bits that an incoming referential entry's actions set.
std::uint32_t action_bits(std::uint32_t ref_flags) {
  if (!(ref_flags & SICA_REF_INCOMING)) return 0;
  std::uint32_t bits = 0;
  const std::uint32_t u = (ref_flags >> SICA_REF_UPDATE_SHIFT) & 3u;
  const std::uint32_t d = (ref_flags >> SICA_REF_DELETE_SHIFT) & 3u;
  if (u != 0) bits |= 1u << (SICA_TF_ONUPDATE_SHIFT + u);
  if (d != 0) bits |= 1u << (SICA_TF_ONDELETE_SHIFT + d);
  return bits;
}

// Appends an entry to section k (a trigger goes first in its section); the
// new record with the section's count raised, or null.
SICA *insert_entry(const SICA *rec, int k, const NewEntry &e) {
  // Passing a failed entry through as null lets callers hand over the result of make_entry
  // unchecked and test only the returned record.
  if (!e.ok) return nullptr;
  const Span s = section_span(rec, M, k);
  // Zero bytes are replaced, so this is a pure insertion. Adding triggers A and then B stores them
  // as B, A, whereas constraints added in that order stay A, B.
  SICA *out = splice(rec, k == kTriggers ? s.start : s.end, 0, e.bytes, k);
  // Columns are left out because key and ordinary columns are counted in different header fields;
  // DBadd_sica_column updates those itself.
  if (out != nullptr && k != kColumns) add_count(out, M.count[static_cast<std::size_t>(k)], 1);
  return out;
}

// Removes an entry found by a walk; the count lowered.
SICA *remove_entry(const SICA *rec, int k, const EntryRef &e) {
  // The entry's offset and size must come from a walk over this same record, since any earlier
  // splice may have moved the entries.
  SICA *out = splice(rec, e.at, e.size, {}, k);
  if (out != nullptr) add_count(out, M.count[static_cast<std::size_t>(k)], -1);
  return out;
}

// Turns the null of a failed insertion, removal or splice into -1, because null already tells the
// caller that no record was given.
SICA *result(SICA *out) {
  return out != nullptr ? out : refused();
}

// An entry name of the given section (text 0, or text 0 after the fixed
// fields, as every named section keeps it first).
std::string_view entry_name(int k, const unsigned char *p) {
  return entry_text(entry_shape(k), p, 0);
}

// Deletes the first entry of section k named name.
SICA *delete_named(const SICA *rec, int k, const char *name) {
  if (rec == nullptr) return nullptr;
  if (!named(name) || section_span(rec, M, k).count == 0) return refused();
  EntryRef e{};
  // One call takes out one entry. The add functions do not look for an existing name, so a second
  // entry with the same name can remain and is found by the next call.
  if (!find_entry(
          rec, k, [&](const EntryRef &x) { return same_name(entry_name(k, x.p), name); }, &e))
    return refused();
  return result(remove_entry(rec, k, e));
}

// A column entry from a column record, its numbers given.
NewEntry column_entry(const sicacol *col, std::uint32_t flags, int fieldpos, int keypart) {
  // The name goes first because entry_name reads text 0, and the later texts must keep the order
  // of the section's shape.
  NewEntry e = make_entry(entry_shape(kColumns),
                          {text(col->name), text(col->conv), text(col->format), text(col->deflt),
                           text(col->assoc), text(col->nn_name), text(col->ne_name)});
  if (!e.ok) return e;
  // The numbers are written at fixed offsets ahead of the texts: flags at 0, field position at 4,
  // key part at 6, type at 22 and length at 24. DBput_sica_column compares positions at the same
  // offsets 4 and 6.
  store_le32(e.bytes.data(), flags & kColumnFlags);
  put16(e.bytes.data(), 4, fieldpos);
  put16(e.bytes.data(), 6, keypart);
  put16(e.bytes.data(), 22, col->type);
  put16(e.bytes.data(), 24, col->length);
  return e;
}

NewEntry permission_entry(const sicaperm *perm, std::int32_t user) {
  // One flag is shared by the four list conversions and then folded into the entry's own, so a
  // list that cannot be converted makes the whole entry fail instead of being stored incomplete.
  bool ok = true;
  std::string lists[4];
  for (int i = 0; i < 4; ++i)
    lists[i] = list_bytes(perm->lists[i], &ok);
  NewEntry e = make_entry(entry_shape(kPermissions), {lists[0], lists[1], lists[2], lists[3]});
  if (!ok) e.ok = false;
  if (!e.ok) return e;
  put32(e.bytes.data(), 0, user);
  store_le32(e.bytes.data() + 4, perm->privs & kPrivileges);
  return e;
}

// The user number is the first fixed field of a permission entry and is compared as a signed
// value, because -1 is accepted as a user.
bool is_user_entry(const EntryRef &e, std::int32_t user) {
  return get32(e.p, 0) == user;
}

// The position an "UNNAMED*n" name gives, 0 for any other name.
int unnamed_position(const char *name) {
  if (std::strncmp(name, kUnnamedPrefix, kUnnamedPrefixLen) != 0) return 0;
  const char *digits = name + kUnnamedPrefixLen;
  if (*digits == '\0') return 0;
  // The digits are checked first because atoi would also take a sign, leading blanks or trailing
  // letters. "UNNAMED*12" gives 12, while "UNNAMED*" and "UNNAMED*1a" give 0.
  for (const char *p = digits; *p != '\0'; ++p)
    if (*p < '0' || *p > '9') return 0;
  return std::atoi(digits);
}

} // namespace
} // namespace velmora::sqlcatalog

using namespace velmora::sqlcatalog;

extern "C" {

// Builds an empty version 4 record of just header and trailer. Names that are too long are
// refused, not cut; null names are stored as empty.
KQ_EXPORT SICA *DBcreate_sica(int32_t owner, const char *schema, const char *table) {
  const std::string_view s = text(schema), t = text(table);
  if (s.size() > static_cast<std::size_t>(kSchemaMax) || t.size() > static_cast<std::size_t>(kNameWidth))
    return refused();
  const std::int32_t size = M.header + kTrailer;
  auto *rec = static_cast<SICA *>(KQmalloc(static_cast<std::size_t>(size)));
  // Zeroing sets the counts and flags to 0 and pads the schema and table names, whose bytes are
  // copied without a terminator.
  std::memset(rec, 0, static_cast<std::size_t>(size));
  store_le32(rec, kMagicV4);
  std::memcpy(rec + M.schema, s.data(), s.size());
  std::memcpy(rec + M.table, t.data(), t.size());
  put32(rec, M.size, size);
  put32(rec, M.owner, owner);
  // With no entries yet, all sections start at the same place, directly after the header.
  for (int k = kColumns; k <= kReserved; ++k)
    put32(rec, M.off[static_cast<std::size_t>(k)], M.header);
  return rec;
}

// Key columns and ordinary columns are numbered separately. With a key count of 2, a new key
// column gets key part 3 and field position 0; an ordinary column gets the last field number plus
// 1 and key part 0.
KQ_EXPORT SICA *DBadd_sica_column(SICA *rec, sicacol *col) {
  if (rec == nullptr) return nullptr;
  if (col == nullptr || !named(col->name)) return refused();
  const bool key = (col->flags & SICA_COL_KEY) != 0;
  const std::int32_t number = key ? get32(rec, M.keycount) + 1 : get32(rec, M.lastfield) + 1;
  // Positions are stored in 16 bits, so 65536 would wrap to 0.
  if (number > 0xFFFF) return refused();
  SICA *out = insert_entry(rec, kColumns, column_entry(col, col->flags, key ? 0 : number, key ? number : 0));
  if (out == nullptr) return refused();
  // The counters are raised only in the new record, so the next column must be added to the
  // returned record; using the old one again would give out the same number twice. The caller's
  // column also receives its number, but only after success.
  if (key) {
    put32(out, M.keycount, number);
    col->keypart = static_cast<std::uint16_t>(number);
  } else {
    put32(out, M.lastfield, number);
    add_count(out, M.count[1], 1);
    col->fieldpos = static_cast<std::uint16_t>(number);
  }
  return out;
}

KQ_EXPORT SICA *DBadd_sica_constraint(SICA *rec, sicacons *cons) {
  if (rec == nullptr) return nullptr;
  if (cons == nullptr || !named(cons->text)) return refused();
  // A constraint without object code is compiled first. The compiler call frees the old code
  // pointer and stores a new block in the caller's structure, so that pointer must be null or a
  // block KQfree can release. Failure to compile gives -2, unlike the -1 of a bad argument.
  if (cons->code == nullptr || cons->codelen <= 0) {
    const std::string table = table_name(rec);
    if (SICA_RC(DBcompile_sica_constraint(table.c_str(), cons, 1)) != 1) return SICA_FAIL(SICA, -2);
  }
  if (cons->codelen > kMaxText) return refused();
  const std::string_view code(reinterpret_cast<const char *>(cons->code),
                              static_cast<std::size_t>(cons->codelen));
  return result(insert_entry(
      rec, kConstraints,
      make_entry(entry_shape(kConstraints), {text(cons->name), text(cons->fields), text(cons->text), code})));
}

// The table and both column lists are required, while a null name, schema or unique text is stored
// as empty.
KQ_EXPORT SICA *DBadd_sica_refer(SICA *rec, const sicarefer *ref) {
  if (rec == nullptr) return nullptr;
  if (ref == nullptr || ref->table == nullptr || ref->other_cols == nullptr || ref->own_cols == nullptr)
    return refused();
  NewEntry e =
      make_entry(entry_shape(kReferential), {text(ref->name), text(ref->table), text(ref->schema),
                                             text(ref->other_cols), text(ref->own_cols), text(ref->unique)});
  if (e.ok) store_le32(e.bytes.data(), ref->flags & kReferFlags);
  SICA *out = insert_entry(rec, kReferential, e);
  if (out == nullptr) return refused();
  // Adding can only switch summary bits on, so or-ing in this entry's bits is enough; deletion has
  // to recompute them.
  set_table_flags(out, table_flags(out) | action_bits(ref->flags));
  return out;
}

KQ_EXPORT SICA *DBadd_sica_uniquec(SICA *rec, const sicauniq *uniq, int32_t column) {
  if (rec == nullptr) return nullptr;
  // A nonzero column number makes an unnamed entry for that single column, and uniq is not read
  // and may be null. Column 5 is stored as the texts "", "5" and "".
  if (column != 0)
    return result(
        insert_entry(rec, kUnique, make_entry(entry_shape(kUnique), {{}, std::to_string(column), {}})));
  if (uniq == nullptr || uniq->name == nullptr || uniq->cols == nullptr || uniq->text3 == nullptr)
    return refused();
  return result(
      insert_entry(rec, kUnique, make_entry(entry_shape(kUnique), {uniq->name, uniq->cols, uniq->text3})));
}

KQ_EXPORT SICA *DBadd_sica_assoc(SICA *rec, const sicaassoc *assoc) {
  if (rec == nullptr) return nullptr;
  if (assoc == nullptr || !named(assoc->name) || assoc->members == nullptr || assoc->codes == nullptr)
    return refused();
  NewEntry e = make_entry(entry_shape(kAssociations), {assoc->name, assoc->members, assoc->codes});
  if (e.ok) {
    store_le32(e.bytes.data(), assoc->flags & kAssocFlags);
    put16(e.bytes.data(), 4, assoc->ordercol);
  }
  return result(insert_entry(rec, kAssociations, e));
}

// An existing entry for the user is not looked for, so a second one can arise; delete and put then
// act on the first they find. DBput_sica_permission is the call that replaces.
KQ_EXPORT SICA *DBadd_sica_permission(SICA *rec, const sicaperm *perm, int32_t user) {
  if (rec == nullptr) return nullptr;
  if (perm == nullptr || user < -1) return refused();
  return result(insert_entry(rec, kPermissions, permission_entry(perm, user)));
}

KQ_EXPORT SICA *DBadd_sica_trigger(SICA *rec, const sicatrig *trig) {
  if (rec == nullptr) return nullptr;
  if (trig == nullptr || trig->name == nullptr || trig->owner == nullptr || trig->program == nullptr)
    return refused();
  NewEntry e = make_entry(entry_shape(kTriggers), {trig->name, trig->owner, trig->program});
  if (e.ok) {
    store_le32(e.bytes.data() + 4, trig->stamp);
    put16(e.bytes.data(), 8, static_cast<std::int32_t>(trig->events & kEventBits));
  }
  SICA *out = insert_entry(rec, kTriggers, e);
  if (out == nullptr) return refused();
  // The table flags gather the events of the triggers, limited to the SICA_TF_TRIGGERS bits,
  // though the entry itself keeps all 16 event bits.
  set_table_flags(out, table_flags(out) | (trig->events & SICA_TF_TRIGGERS));
  return out;
}

KQ_EXPORT SICA *DBdelete_sica_constraint(SICA *rec, const char *name) {
  if (rec == nullptr) return nullptr;
  if (!named(name) || section_span(rec, M, kConstraints).count == 0) return refused();
  const int position = unnamed_position(name);
  EntryRef e{};
  // "UNNAMED*2" matches an entry that literally bears that name, or entry number 2 if its name is
  // empty. If entry 2 has another name, it is left alone.
  const bool hit = find_entry(
      rec, kConstraints,
      [&](const EntryRef &x) {
        const std::string_view n = entry_name(kConstraints, x.p);
        return same_name(n, name) || (position > 0 && x.number == position && n.empty());
      },
      &e);
  return hit ? result(remove_entry(rec, kConstraints, e)) : refused();
}

KQ_EXPORT SICA *DBdelete_sica_refer(SICA *rec, const char *name) {
  if (rec == nullptr) return nullptr;
  if (!named(name) || section_span(rec, M, kReferential).count == 0) return refused();
  EntryRef e{};
  const EntryShape &s = entry_shape(kReferential);
  if (!find_entry(
          rec, kReferential, [&](const EntryRef &x) { return same_name(entry_text(s, x.p, 0), name); }, &e))
    return refused();
  SICA *out = remove_entry(rec, kReferential, e);
  if (out == nullptr) return refused();
  // The summary is rebuilt from the entries that remain, because another one may call for the same
  // action bit as the deleted one. Table flags outside the summary mask are kept.
  std::uint32_t summary = 0;
  walk(out, kReferential, [&](const EntryRef &x) {
    summary |= action_bits(load_le32(x.p));
    return true;
  });
  set_table_flags(out, (table_flags(out) & ~kActionSummary) | summary);
  return out;
}

KQ_EXPORT SICA *DBdelete_sica_uniquec(SICA *rec, const char *name) {
  return delete_named(rec, kUnique, name);
}

KQ_EXPORT SICA *DBdelete_sica_assoc(SICA *rec, const char *name) {
  return delete_named(rec, kAssociations, name);
}

// Returns -1 when the record holds no permissions at all and -2 when it holds some but none for
// this user.
KQ_EXPORT SICA *DBdelete_sica_permission(SICA *rec, int32_t user) {
  if (rec == nullptr) return nullptr;
  if (user < -1 || section_span(rec, M, kPermissions).count == 0) return refused();
  EntryRef e{};
  if (!find_entry(
          rec, kPermissions, [&](const EntryRef &x) { return is_user_entry(x, user); }, &e))
    return not_found();
  return result(remove_entry(rec, kPermissions, e));
}

KQ_EXPORT SICA *DBdelete_sica_trigger(SICA *rec, const char *name) {
  if (rec == nullptr) return nullptr;
  const Span s = section_span(rec, M, kTriggers);
  if (s.count == 0) return refused();
  // A null name removes the whole section in one splice, so the count is set to 0 directly and all
  // trigger bits are cleared.
  if (name == nullptr) {
    SICA *out = splice(rec, s.start, s.end - s.start, {}, kTriggers);
    if (out == nullptr) return refused();
    put32(out, M.count[kTriggers], 0);
    set_table_flags(out, table_flags(out) & ~SICA_TF_TRIGGERS);
    return out;
  }
  EntryRef e{};
  if (!find_entry(
          rec, kTriggers, [&](const EntryRef &x) { return same_name(entry_name(kTriggers, x.p), name); }, &e))
    return refused();
  const std::uint32_t events = load_le16(e.p + 8) & SICA_TF_TRIGGERS;
  SICA *out = remove_entry(rec, kTriggers, e);
  if (out == nullptr) return refused();
  set_table_flags(out, table_flags(out) & ~events);
  return out;
}

KQ_EXPORT SICA *DBput_sica_column(SICA *rec, const sicacol *col) {
  if (rec == nullptr) return nullptr;
  if (col == nullptr || col->name == nullptr || section_span(rec, M, kColumns).count == 0) return refused();
  EntryRef e{};
  if (!find_entry(
          rec, kColumns, [&](const EntryRef &x) { return same_name(entry_name(kColumns, x.p), col->name); },
          &e))
    return refused();
  if (col->fieldpos != load_le16(e.p + 4) && col->keypart != load_le16(e.p + 6)) return refused();
  // The entry is rebuilt entirely from col, so texts left null there become empty instead of
  // keeping their stored value. The column counters stay as they are because one entry replaces
  // another.
  NewEntry n = column_entry(col, col->flags, col->fieldpos, col->keypart);
  return n.ok ? result(splice(rec, e.at, e.size, n.bytes, kColumns)) : refused();
}

KQ_EXPORT SICA *DBput_sica_permission(SICA *rec, const sicaperm *perm, int32_t user) {
  if (rec == nullptr) return nullptr;
  if (perm == nullptr || user < -1 || section_span(rec, M, kPermissions).count == 0) return refused();
  EntryRef e{};
  if (!find_entry(
          rec, kPermissions, [&](const EntryRef &x) { return is_user_entry(x, user); }, &e))
    return not_found();
  // The new entry replaces the old one without merging: privileges and lists not given in perm are
  // lost. The section's count does not change.
  NewEntry n = permission_entry(perm, user);
  return n.ok ? result(splice(rec, e.at, e.size, n.bytes, kPermissions)) : refused();
}

// Unlike the add, delete and put calls, this one changes the given record in place and returns the
// same pointer, which works because only flag bits change and no entry changes size. The caller
// must not free the argument as if it were an old copy.
KQ_EXPORT SICA *DBupdate_sica_trigger(SICA *rec, const char *name, int32_t state) {
  if (rec == nullptr) return nullptr;
  if (section_span(rec, M, kTriggers).count == 0) return refused();
  // The new table flags are collected here during the walk and stored once at the end, so a name
  // that matches nothing leaves the record untouched.
  std::uint32_t flags = table_flags(rec);
  bool hit = false;
  walk(rec, kTriggers, [&](const EntryRef &x) {
    if (name != nullptr && !same_name(entry_name(kTriggers, x.p), name)) return true;
    hit = true;
    unsigned char *p = rec + x.at;
    const std::uint32_t events = load_le16(p + 8) & SICA_TF_TRIGGERS;
    // Only the lowest bit of the trigger's state word changes: state 1 sets it and disables the
    // trigger, state 0 clears it.
    store_le32(p,
               (load_le32(p) & ~kTriggerDisabled) | (static_cast<std::uint32_t>(state) & kTriggerDisabled));
    if (state == 1)
      flags &= name != nullptr ? ~events : ~SICA_TF_TRIGGERS;
    else
      flags |= events;
    // Returning false ends the walk, so a given name affects the first match only, while a null
    // name goes on through all triggers.
    return name == nullptr;
  });
  if (!hit) return refused();
  set_table_flags(rec, flags);
  return rec;
}

// Answers only whether the column exists: 1 if found, 0 if not, -1 for a null argument. As -1
// counts as true in a condition, compare the result with 1.
KQ_EXPORT int DBfind_sica_column(const SICA *rec, const char *name) {
  if (rec == nullptr || name == nullptr) return -1;
  EntryRef e{};
  return find_entry(
             rec, kColumns, [&](const EntryRef &x) { return same_name(entry_name(kColumns, x.p), name); }, &e)
             ? 1
             : 0;
}

} // extern "C"
