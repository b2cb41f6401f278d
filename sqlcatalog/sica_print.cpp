// The listing of a decoded SQL table descriptor on a print channel:
// verbose, made of catalogued messages, for people; compact, lines of
// value-mark-separated fields, for programs. It is the one place where every
// field of the record is shown, so it fixes the words that name the
// record's codes (the type names, the default kinds, the privileges).
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "sica_layout.h"
#include "velmora/kqmsg.h"
#include "velmora/kqstr.h"
#include "velmora/print.h"

extern "C" {
// Nonzero makes the verbose listing of a record with empty table options show just its referential
// actions and triggers; the compact listing does not look at it.
KQ_EXPORT int32_t DataFileSica = 0;
}

namespace velmora::sqlcatalog {
namespace {

const HeaderMap &M = kV4Map;

// The marks exist in two types on purpose. The int forms are arguments for %c, while the char
// forms below are compared with characters of a string: where char is signed, '\xFD' is -3 and
// would not equal the int 0xFD.
constexpr int kVM = 0xFD;
constexpr int kSM = 0xFC;
constexpr char kTextMark = '\xFB';
constexpr char kValueMark = '\xFD';
constexpr std::int32_t kViewMin = 13; // a table-options section this long is a view
constexpr int kSeparatorAt = 4;       // a base table's key separator in its options
constexpr int kKeyColumnBase = 30000; // 30000 + K names key part K in 16-bit lists
// Bits of the 32-bit option word that opens the table options. kCheckLocal is looked at only when
// kCheckOption is set.
constexpr std::uint32_t kCheckOption = 0x1u, kCheckLocal = 0x2u, kUpdatable = 0x4u, kSymmetric = 0x8u,
                        kReadOnly = 0x10u;
constexpr std::uint32_t kDisabled = 0x1u;

// Indexed by the stored type code, so the order is part of the record format and a name may be
// added only at the end, with kMaxType raised to match.
const char *const kTypeNames[] = {"INTEGER",  "SMALLINT", "CHARACTER",  "FLOAT", "REAL", "DOUBLE PRECISION",
                                  "VARCHAR",  "DECIMAL",  "NUMERIC",    "DATE",  "TIME", "NATIONAL CHAR",
                                  "NVARCHAR", "BIT",      "BIT VARYING"};
constexpr int kMaxType = 14;
// Indexed by the grant code less one: codes 1 to 6 are the plain permissions and 7 to 12 the right
// to grant the same six.
const char *const kGrantNames[] = {
    "Select permission",       "Insert permission",       "Delete permission",
    "Update permission",       "Alter permission",        "Reference permission",
    "Grant Select permission", "Grant Insert permission", "Grant Delete permission",
    "Grant Update permission", "Grant Alter permission",  "Grant Reference permission"};
// Has an entry for each value of the two-bit order field, so it can be indexed without a test.
// kPositions below has three, and order 3 must be excluded before it is used.
const char *const kOrderCodes[] = {"AL", "AR", "DL", "DR"};
const char *const kPositions[] = {"LAST", "FIRST", "PRESERVING"};

// True for CHARACTER, VARCHAR, NATIONAL CHAR and NVARCHAR, by their places in kTypeNames.
bool is_character(int type) {
  return type == 2 || type == 6 || type == 11 || type == 12;
}

const char *yes_no(bool b) {
  return b ? "Yes" : "No";
}

// The word of a column's default kind.
const char *default_word(std::uint32_t flags, int type, std::string_view conv) {
  switch ((flags >> SICA_COL_DEFAULT_SHIFT) & 3u) {
  case 0:
    return "None";
  case 1:
    return "Null";
  case 3:
    return "Literal";
  default:
    // After the mask, kind 2 is the one value left for this branch, and its word depends on the
    // column. The type is tested first, so a character column is "User" even if its conversion
    // starts with D.
    if (is_character(type)) return "User";
    if (conv.starts_with("D")) return "Current_date";
    if (conv.starts_with("MT")) return "Current_time";
    return "Next.available";
  }
}

std::string str(std::string_view s) {
  return std::string(s);
}

// What a listing reads from the record once.
class Listing {
public:
  // Reads what several parts of the listing need: the options, both names and the separator. The
  // record must not be null and must be in the current layout, since every offset comes from M.
  // opts_ points into the record, which therefore has to outlive the listing.
  Listing(const SICA *rec, int channel) : rec_(rec), ch_(channel) {
    const Span t = section_span(rec, M, kTableOptions);
    optlen_ = get32(rec, M.toptlen);
    // A stored length that is negative or longer than the section is replaced by the section's own
    // length, so later reads through opts_ stay inside it.
    if (optlen_ < 0 || optlen_ > t.end - t.start) optlen_ = t.end - t.start;
    opts_ = rec + t.start;
    table_ = table_name(rec);
    schema_ = schema_name(rec);
    // Option lengths 5 to 12 are long enough to hold the separator byte and too short for a view.
    // In other cases the separator stays at kTextMark, which header_lines takes to mean that there
    // is none to show.
    if (optlen_ > kSeparatorAt && optlen_ < kViewMin) separator_ = static_cast<char>(opts_[kSeparatorAt]);
  }
  void verbose(const char *name);
  void compact();

private:
  template <class... A> void msg(int n, A... args) { Pprintmsg(ch_, n, args...); }
  template <class... A> void fmt(const char *f, A... args) { Pfmtprint(ch_, f, args...); }

  // Whether the record is a view is judged by the length of its options alone, not by a flag.
  bool is_view() const { return optlen_ >= kViewMin; }
  // With fewer than four bytes there is no option word, and each option then reads as unset.
  std::uint32_t options() const { return optlen_ >= 4 ? load_le32(opts_) : 0; }
  // The view's three texts after the option word.
  std::vector<std::string> view_texts() const;
  std::int32_t count(int k) const { return section_span(rec_, M, k).count; }
  int version() const;
  void trigger_view();
  void header_lines();
  void view_lines();
  void column_lines();
  void constraint_lines();
  void referential_lines();
  void unique_lines();
  void association_lines();
  void permission_lines();
  void column_list(std::string_view bytes);
  void grant_lines();
  void action_summary();
  void trigger_lines();
  // Names of a column reference list, and the plural pair that goes with it.
  std::string ref_names(std::string_view list, bool *plural);
  std::string data_name(int fieldpos);
  std::string key_name(int keypart);
  void fetch_names();

  const SICA *rec_;
  int ch_;
  const unsigned char *opts_;
  std::int32_t optlen_;
  std::string table_, schema_;
  char separator_ = kTextMark;
  std::vector<std::string> key_names_, data_names_;
  bool names_fetched_ = false;
};

// The version comes from the process's note of the last decoded record, not from rec_, so another
// decode between decoding and listing would change the number shown. A magic of 0xACEF0003 gives
// 3; version 0 has no magic and needs its own flag.
int Listing::version() const {
  const DecodeNote &n = decode_note();
  return n.from_v0 ? 0 : static_cast<int>(n.last_magic & 0xFFFFu);
}

// Splits the bytes after the option word into at most three NUL-terminated texts. With 16 option
// bytes holding "AB", NUL, "C", NUL from byte 4 on, AB is read at 4 and C at 7; bytes 9 to 15 are
// all zero, so the result is two texts and not three. An empty text is kept when something nonzero
// follows it, and the first is kept even if empty.
std::vector<std::string> Listing::view_texts() const {
  std::vector<std::string> out;
  std::int32_t at = 4;
  auto rest_is_zero = [&] {
    for (std::int32_t i = at; i < optlen_; ++i)
      if (opts_[i] != 0) return false;
    return true;
  };
  // Zero bytes that only fill the section to a multiple of 4 hold nothing.
  while (at < optlen_ && out.size() < 3 && !(out.size() > 0 && rest_is_zero())) {
    const auto *p = reinterpret_cast<const char *>(opts_ + at);
    // The search for the NUL is bounded by what is left of the options, so a last text without a
    // terminator ends at the section's end.
    const std::size_t n = strnlen(p, static_cast<std::size_t>(optlen_ - at));
    out.emplace_back(p, n);
    at += static_cast<std::int32_t>(n) + 1;
  }
  return out;
}

// Fetches both name tables on the first request and keeps them, so listings that show no column
// references do not pay for it. The flag is set up front, so a failed fetch is not tried again
// either.
void Listing::fetch_names() {
  if (names_fetched_) return;
  names_fetched_ = true;
  char **keys = nullptr, **data = nullptr;
  DBget_sica_colnames(rec_, -1, -1, 0, &keys, &data);
  for (char **a : {keys, data}) {
    auto &names = a == keys ? key_names_ : data_names_;
    const std::int32_t n = a == keys ? get32(rec_, M.keycount) : get32(rec_, M.count[1]);
    // A slot without a name becomes an empty string and is not skipped, because data_name and
    // key_name index these tables by number less one. The loop bounds are the header counts from
    // which DBget_sica_colnames sized the arrays.
    for (std::int32_t i = 0; a != nullptr && i < n; ++i)
      names.emplace_back(a[i] != nullptr ? a[i] : "");
    DBfree_sica_colnames(a);
  }
}

// Positions count from 1. One outside the table, such as 0 or a number above the column count, is
// shown as the number itself, so a bad reference still appears in the listing.
std::string Listing::data_name(int fieldpos) {
  fetch_names();
  if (fieldpos >= 1 && static_cast<std::size_t>(fieldpos) <= data_names_.size())
    return data_names_[static_cast<std::size_t>(fieldpos - 1)];
  return std::to_string(fieldpos);
}
std::string Listing::key_name(int keypart) {
  fetch_names();
  if (keypart >= 1 && static_cast<std::size_t>(keypart) <= key_names_.size())
    return key_names_[static_cast<std::size_t>(keypart - 1)];
  // The fallback has the form that stored reference lists use for a key part: part 3 of a two-part
  // key is shown as "0 3".
  return "0 " + std::to_string(keypart);
}

// Translates a stored reference list into names: "3 0 1" becomes the name of data column 3
// followed by that of key part 1. The plural is decided by the number of references, here two, and
// not by the three words.
std::string Listing::ref_names(std::string_view list, bool *plural) {
  const auto refs = parse_column_refs(list);
  std::string out;
  for (const ColumnRef &c : refs) {
    if (!out.empty()) out += ' ';
    out += c.key ? key_name(c.number) : data_name(c.number);
  }
  *plural = refs.size() > 1;
  return out;
}

void Listing::header_lines() {
  msg(KQMSG_SICA_SCHEMA, schema_.c_str());
  msg(KQMSG_SICA_VERSION, version());
  const std::int32_t size = record_size(rec_);
  msg(KQMSG_SICA_STORED_SUM, get32(rec_, M.checksum));
  // The stored sum and a freshly computed one are printed side by side; a difference is left for
  // the reader to see and does not stop the listing.
  msg(KQMSG_SICA_COMPUTED_SUM, checksum_of(rec_, size, M.checksum));
  msg(KQMSG_SICA_SIZE, size);
  msg(KQMSG_SICA_OWNER, get32(rec_, M.owner));
  const std::int32_t keys = get32(rec_, M.keycount), data = get32(rec_, M.count[1]);
  msg(KQMSG_SICA_COLUMNS_COUNT, keys + data);
  // kTextMark is the sign that no separator was read. A real one is shown as its byte value,
  // widened through unsigned char so that bytes from 0x80 up do not come out negative.
  if (separator_ == kTextMark)
    msg(KQMSG_SICA_KEY_COUNT, keys);
  else
    msg(KQMSG_SICA_KEY_COUNT_SEP, keys, static_cast<int>(static_cast<unsigned char>(separator_)));
  msg(KQMSG_SICA_DATA_COUNT, data);
  msg(KQMSG_SICA_CONS_COUNT, count(kConstraints));
  msg(KQMSG_SICA_PERM_COUNT, count(kPermissions));
  if (count(kReferential) > 0) {
    int in = 0, out = 0;
    // The header has one count for both directions, so they are told apart by walking the entries
    // and testing the incoming bit.
    walk(rec_, kReferential, [&](const EntryRef &e) {
      ++((load_le32(e.p) & SICA_REF_INCOMING) ? in : out);
      return true;
    });
    msg(KQMSG_SICA_OUTGOING, out);
    msg(KQMSG_SICA_INCOMING, in);
  }
  if (count(kUnique) > 0) msg(KQMSG_SICA_UNIQUE_COUNT, count(kUnique));
  if (count(kAssociations) > 0) msg(KQMSG_SICA_ASSOC_COUNT, count(kAssociations));
  msg(KQMSG_SICA_GRANT_COUNT, count(kGrants));
}

// The texts are, in order, the query, the tables and the column mapping. The mapping is shown only
// for an updatable view.
void Listing::view_lines() {
  const auto t = view_texts();
  const std::uint32_t o = options();
  msg(KQMSG_SICA_QUERY, t.empty() ? "" : t[0].c_str());
  if (t.size() > 1) {
    // In the table text a text mark joins the parts of one name and a value mark parts two tables;
    // they are shown as a dot and a blank.
    std::string shown = t[1];
    for (char &c : shown)
      c = c == kTextMark ? '.' : c == kValueMark ? ' ' : c;
    msg(KQMSG_SICA_TABLES, shown.c_str());
    if (t.size() > 2 && !t[2].empty() && (o & kUpdatable)) {
      msg(KQMSG_SICA_MAPPING);
      // The first table runs up to the first value mark, or is the whole text when there is none.
      // It is the one named as base table for each mapping item below.
      std::string first = t[1].substr(0, t[1].find(kValueMark));
      for (char &c : first)
        if (c == kTextMark) c = '.';
      for (std::string_view item : words(t[2])) {
        const std::string s(item);
        // atoi stops at the first '-', so this is the item's leading number, and c below is the
        // number after the last '-'. The item "2-1-30001" gives a = 2, a view field, and c =
        // 30001, part 1 of the base key. An item without '-' leaves c at 0.
        const int a = std::atoi(s.c_str());
        const auto last = s.rfind('-');
        const int c = last == std::string::npos ? 0 : std::atoi(s.c_str() + last + 1);
        // Both 30000 and 30001 stand for key part 1 here, and 30002 for part 2.
        auto key_of = [](int v) { return v == kKeyColumnBase ? 1 : v - kKeyColumnBase; };
        if (a < kKeyColumnBase)
          msg(KQMSG_SICA_MAP_VIEW_FIELD, a);
        else
          msg(KQMSG_SICA_MAP_VIEW_KEY, key_of(a));
        if (c < kKeyColumnBase)
          msg(KQMSG_SICA_MAP_BASE_FIELD, c);
        else
          msg(KQMSG_SICA_MAP_BASE_KEY, key_of(c));
        msg(KQMSG_SICA_MAP_TABLE, first.c_str());
      }
    }
  }
  msg(KQMSG_SICA_CHECK, (o & kCheckOption) ? ((o & kCheckLocal) ? "LOCAL" : "CASCADED") : "No");
}

void Listing::column_lines() {
  const EntryShape &s = entry_shape(kColumns);
  walk(rec_, kColumns, [&](const EntryRef &e) {
    const std::uint32_t flags = load_le32(e.p);
    const int fieldpos = get16(e.p, 4), type = get16(e.p, 22), length = get16(e.p, 24);
    const std::string name = str(entry_text(s, e.p, 0)), conv = str(entry_text(s, e.p, 1)),
                      format = str(entry_text(s, e.p, 2)), literal = str(entry_text(s, e.p, 3)),
                      assoc = str(entry_text(s, e.p, 4)), nn = str(entry_text(s, e.p, 5)),
                      ne = str(entry_text(s, e.p, 6));
    if (!name.empty())
      msg(KQMSG_SICA_COLUMN_NAME, name.c_str());
    else
      msg(KQMSG_SICA_COLUMN_UNNAMED, fieldpos);
    msg(KQMSG_SICA_FIELD_POS, fieldpos);
    msg(KQMSG_SICA_KEY_PART, static_cast<int>(get16(e.p, 6)));
    msg(KQMSG_SICA_MULTI, yes_no(flags & SICA_COL_MULTI));
    // Both column constraints are shown alike: Yes or No from the flag, preceded by the
    // constraint's name if it has one, as in "constraint C1 Yes".
    for (const auto &[n, bit, cname] :
         {std::tuple{KQMSG_SICA_NOT_NULL, SICA_COL_NOTNULL, &nn}, std::tuple{KQMSG_SICA_NOT_EMPTY, SICA_COL_NOTEMPTY, &ne}}) {
      const std::string shown =
          cname->empty() ? yes_no(flags & bit) : "constraint " + *cname + " " + yes_no(flags & bit);
      msg(n, shown.c_str());
    }
    msg(KQMSG_SICA_UNIQUE_COL, yes_no(flags & SICA_COL_UNIQUE));
    msg(KQMSG_SICA_ROW_UNIQUE, yes_no(flags & SICA_COL_ROWUNIQUE));
    msg(KQMSG_SICA_KEY_COLUMN, yes_no(flags & SICA_COL_KEY));
    msg(KQMSG_SICA_DEFAULT, default_word(flags, type, conv));
    // A type code outside the table prints neither type nor length, which also guards the array
    // index. For known types the 16-bit length field is labelled by its meaning: a length for
    // character and bit types, a precision for FLOAT, DECIMAL and NUMERIC, and no line for the
    // others.
    if (type >= 0 && type <= kMaxType) {
      msg(KQMSG_SICA_TYPE, kTypeNames[type]);
      if (type == 2 || type == 6 || (type >= 11 && type <= 14))
        msg(KQMSG_SICA_LENGTH, length);
      else if (type == 3)
        msg(KQMSG_SICA_FLOAT_PRECISION, length);
      else if (type == 7 || type == 8)
        msg(KQMSG_SICA_PRECISION, length);
    }
    conv.empty() ? msg(KQMSG_SICA_NO_CONV) : msg(KQMSG_SICA_CONV, conv.c_str());
    format.empty() ? msg(KQMSG_SICA_NO_FORMAT) : msg(KQMSG_SICA_FORMAT, format.c_str());
    // A column whose default kind is literal gets the literal line even when the text is empty, so
    // an empty literal can be told from having none.
    const bool literal_kind = ((flags >> SICA_COL_DEFAULT_SHIFT) & 3u) == 3;
    (!literal.empty() || literal_kind) ? msg(KQMSG_SICA_LITERAL, literal.c_str()) : msg(KQMSG_SICA_NO_LITERAL);
    assoc.empty() ? msg(KQMSG_SICA_NO_ASSOC) : msg(KQMSG_SICA_ASSOC_NAME, assoc.c_str());
    return true;
  });
}

void Listing::constraint_lines() {
  const EntryShape &s = entry_shape(kConstraints);
  walk(rec_, kConstraints, [&](const EntryRef &e) {
    const std::string name = str(entry_text(s, e.p, 0));
    if (!name.empty())
      msg(KQMSG_SICA_CONS_NAME, name.c_str());
    else
      msg(KQMSG_SICA_CONS_UNNAMED, e.number);
    msg(KQMSG_SICA_CONS_TEXT, str(entry_text(s, e.p, 2)).c_str());
    // The fourth length field is printed as a number in its own right; no text is read for it
    // here.
    msg(KQMSG_SICA_CONS_CODE, entry_length(s, e.p, 3));
    return true;
  });
}

// The incoming bit selects one message of each in/out pair, so both directions share the same
// code.
void Listing::referential_lines() {
  const EntryShape &s = entry_shape(kReferential);
  walk(rec_, kReferential, [&](const EntryRef &e) {
    const std::uint32_t flags = load_le32(e.p);
    const bool in = (flags & SICA_REF_INCOMING) != 0;
    const std::string name = str(entry_text(s, e.p, 0)), table = str(entry_text(s, e.p, 1)),
                      schema = str(entry_text(s, e.p, 2)), other = str(entry_text(s, e.p, 3)),
                      own = str(entry_text(s, e.p, 4)), unique = str(entry_text(s, e.p, 5));
    if (!name.empty()) msg(in ? KQMSG_SICA_REF_IN : KQMSG_SICA_REF_OUT, name.c_str());
    if (schema.empty())
      msg(in ? KQMSG_SICA_FROM_TABLE : KQMSG_SICA_TO_TABLE, table.c_str());
    else
      msg(in ? KQMSG_SICA_FROM_TABLE_SCHEMA : KQMSG_SICA_TO_TABLE_SCHEMA, table.c_str(), schema.c_str());
    // Kind 0 refers to the primary key and kinds 1 and 2 to a unique key; kind 3 prints nothing.
    // The test on the other side's columns comes first, so without them no key line appears.
    const std::uint32_t kind = (flags >> SICA_REF_KEYKIND_SHIFT) & 3u;
    if (!other.empty()) {
      if (kind == 0)
        msg(KQMSG_SICA_PRIMARY_KEY);
      else if (kind <= 2)
        msg(KQMSG_SICA_UNIQUE_KEY, unique.c_str());
    }
    if (!own.empty()) {
      bool plural = false;
      const std::string names = ref_names(own, &plural);
      // The message takes an "s" or a blank, so singular and plural lines have the same width.
      msg(in ? KQMSG_SICA_OWN_COLS_IN : KQMSG_SICA_OWN_COLS_OUT, plural ? "s" : "", plural ? "" : " ", names.c_str());
    }
    const std::uint32_t del = (flags >> SICA_REF_DELETE_SHIFT) & 3u,
                        upd = (flags >> SICA_REF_UPDATE_SHIFT) & 3u;
    // The action codes 1 to 3 choose one of three consecutive message numbers, so those numbers
    // must stay in code order; 0 means no action and prints nothing. Both actions share one line,
    // which is ended once below.
    if (del != 0) msg(KQMSG_SICA_DELETE_FIRST + static_cast<int>(del) - 1);
    if (upd != 0) msg(KQMSG_SICA_UPDATE_FIRST + static_cast<int>(upd) - 1);
    if (del != 0 || upd != 0) msg(KQMSG_SICA_END_LINE);
    return true;
  });
}

// Also called by compact(), so a change to these lines shows in both listings. An unnamed
// constraint is passed over, and the walk goes on.
void Listing::unique_lines() {
  const EntryShape &s = entry_shape(kUnique);
  walk(rec_, kUnique, [&](const EntryRef &e) {
    const std::string name = str(entry_text(s, e.p, 0)), cols = str(entry_text(s, e.p, 1)),
                      third = str(entry_text(s, e.p, 2));
    if (name.empty()) return true;
    msg(KQMSG_SICA_NAME, name.c_str());
    if (!cols.empty()) {
      bool plural = false;
      const std::string names = ref_names(cols, &plural);
      msg(KQMSG_SICA_UNIQUE_COLS, plural ? "s" : "", plural ? "" : " ", names.c_str());
    }
    if (!third.empty()) msg(KQMSG_SICA_UNIQUE_TEXT, third.c_str());
    return true;
  });
}

void Listing::association_lines() {
  const EntryShape &s = entry_shape(kAssociations);
  walk(rec_, kAssociations, [&](const EntryRef &e) {
    const std::uint32_t flags = load_le32(e.p);
    msg(KQMSG_SICA_ASSOC, str(entry_text(s, e.p, 0)).c_str());
    const auto members = words(entry_text(s, e.p, 1));
    const std::string_view codes = entry_text(s, e.p, 2);
    // Member i goes with code character i, so the loop stops at the shorter of the two.
    for (std::size_t i = 0; i < members.size() && i < codes.size(); ++i) {
      const std::string name = data_name(std::atoi(str(members[i]).c_str()));
      msg(codes[i] == '1' ? KQMSG_SICA_KEY_MEMBER : codes[i] == '2' ? KQMSG_SICA_PHRASE_MEMBER : KQMSG_SICA_MEMBER, name.c_str());
    }
    if (flags & 0x40u) msg(KQMSG_SICA_NO_ROW_UNIQUE);
    // Two packed fields: bits 0 and 1 are the kind, bits 2 and 3 the order. Flags 0x16 give kind 2
    // and order 1, so the listing shows the order column with "AR", and bit 0x10 makes it a listed
    // association.
    const std::uint32_t kind = flags & 3u, order = (flags >> 2) & 3u;
    const int ordercol = get16(e.p, 4);
    if (kind == 0)
      msg(KQMSG_SICA_UNORDERED);
    else if (kind == 1)
      msg(order == 0 ? KQMSG_SICA_ORDER_LAST : order == 1 ? KQMSG_SICA_ORDER_FIRST : order == 2 ? KQMSG_SICA_ORDER_PRESERVING : KQMSG_SICA_ORDER_OTHER);
    else if (kind == 2 && ordercol != 0)
      msg(KQMSG_SICA_ORDER_BY, data_name(ordercol).c_str(), kOrderCodes[order]);
    else
      msg(KQMSG_SICA_ORDER_OTHER);
    msg(KQMSG_SICA_ASSOC_LISTED, (flags & 0x10u) ? "" : " do not");
    msg(KQMSG_SICA_ASSOC_CHANGE, (flags & 0x20u) ? "cascade" : "restrict");
    return true;
  });
}

// A permission's column list: key parts first, then data columns.
void Listing::column_list(std::string_view bytes) {
  std::vector<int> keys, data;
  // Elements are two little-endian bytes each. The stored list 5, 30002, 1 yields key part 2 and
  // data columns 5 and 1: keys are moved to the front while each group keeps its stored order. The
  // value 30000 itself goes into neither group.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const int n = load_le16(reinterpret_cast<const unsigned char *>(bytes.data()) + i);
    if (n > kKeyColumnBase)
      keys.push_back(n - kKeyColumnBase);
    else if (n < kKeyColumnBase)
      data.push_back(n);
  }
  // The first number of a group uses a message with its own lead-in, the following ones the plain
  // continuation.
  for (std::size_t i = 0; i < keys.size(); ++i)
    msg(i == 0 ? KQMSG_SICA_LIST_KEY_FIRST : KQMSG_SICA_LIST_NEXT, keys[i]);
  if (!data.empty() && !keys.empty()) msg(KQMSG_SICA_LIST_DATA_AFTER_KEYS);
  for (std::size_t i = 0; i < data.size(); ++i)
    msg(i == 0 ? KQMSG_SICA_LIST_DATA_FIRST : KQMSG_SICA_LIST_NEXT, data[i]);
}

void Listing::permission_lines() {
  const EntryShape &s = entry_shape(kPermissions);
  // The privilege bits of each group and the list that goes with it.
  constexpr int kGroups[4][2] = {{0, 4}, {4, 6}, {6, 10}, {10, 12}};
  // Group g takes the bits from its first bound up to, but not including, its second, then prints
  // list g: bits 0 to 3 with list 0, 4 and 5 with list 1, 6 to 9 with list 2, 10 and 11 with list
  // 3. The bit number is also added to the first message number, so the twelve messages must stay
  // in bit order.
  walk(rec_, kPermissions, [&](const EntryRef &e) {
    const std::int32_t user = get32(e.p, 0);
    const std::uint32_t privs = load_le32(e.p + 4);
    if (user == -1)
      msg(KQMSG_SICA_PUBLIC);
    else
      msg(KQMSG_SICA_USER, user);
    for (int g = 0; g < 4; ++g) {
      for (int bit = kGroups[g][0]; bit < kGroups[g][1]; ++bit)
        msg(KQMSG_SICA_PRIV_FIRST + bit, yes_no(privs & (1u << bit)));
      column_list(entry_text(s, e.p, g));
      msg(KQMSG_SICA_LIST_END, "");
    }
    msg(KQMSG_SICA_LIST_END, "");
    return true;
  });
}

void Listing::grant_lines() {
  const EntryShape &s = entry_shape(kGrants);
  walk(rec_, kGrants, [&](const EntryRef &e) {
    msg(KQMSG_SICA_GRANT, e.number);
    msg(KQMSG_SICA_GRANT_USER1, get32(e.p, 0));
    msg(KQMSG_SICA_GRANT_USER2, get32(e.p, 4));
    const std::int32_t code = get32(e.p, 8);
    // The range test guards the index; a code outside 1 to 12 leaves out the privilege line but
    // not the rest of the grant.
    if (code >= 1 && code <= 12) msg(KQMSG_SICA_GRANT_PRIV, kGrantNames[code - 1]);
    const std::string_view cols = entry_text(s, e.p, 0);
    // A grant without a column list covers all columns and needs no further lines.
    if (cols.empty()) {
      msg(KQMSG_SICA_GRANT_ALL);
      return true;
    }
    msg(KQMSG_SICA_GRANT_COLS);
    // The numbers are shown as stored, without the split that column_list makes, so a key part K
    // appears here as 30000 + K.
    for (std::size_t i = 0; i + 1 < cols.size(); i += 2)
      msg(KQMSG_SICA_LIST_END,
          std::to_string(load_le16(reinterpret_cast<const unsigned char *>(cols.data()) + i)).c_str());
    return true;
  });
}

void Listing::action_summary() {
  // Bits 12 to 17 of the table flags sum up the referential actions, 12 to 14 for updates and 15
  // to 17 for deletes; 0x3F000 covers the six.
  const std::uint32_t f = load_le32(rec_ + M.tflags);
  if (!(f & 0x3F000u)) return;
  msg(KQMSG_SICA_ACTIONS);
  msg(KQMSG_SICA_ACTIONS_RULE);
  msg(KQMSG_SICA_END_LINE);
  // Per direction: the SET NULL, SET DEFAULT and CASCADE bits.
  for (const auto &[head, null_bit, default_bit, cascade_bit] :
       {std::tuple{KQMSG_SICA_ON_UPDATE, 13, 12, 14}, std::tuple{KQMSG_SICA_ON_DELETE, 16, 15, 17}}) {
    // The SET DEFAULT bit is the lowest of its direction's three, so shifting 7 by it covers the
    // group: 0x7000 for updates and 0x38000 for deletes. The tuples name the bits in printing
    // order, which is not their bit order.
    if (!(f & (7u << default_bit))) continue;
    msg(head);
    if (f & (1u << null_bit)) msg(KQMSG_SICA_SET_NULL);
    if (f & (1u << default_bit)) msg(KQMSG_SICA_SET_DEFAULT);
    if (f & (1u << cascade_bit)) msg(KQMSG_SICA_CASCADE);
  }
}

void Listing::trigger_lines() {
  const EntryShape &s = entry_shape(kTriggers);
  walk(rec_, kTriggers, [&](const EntryRef &e) {
    msg(KQMSG_SICA_TRIGGER, str(entry_text(s, e.p, 0)).c_str());
    msg((load_le32(e.p) & kDisabled) ? KQMSG_SICA_TRIGGER_OFF : KQMSG_SICA_TRIGGER_ON, str(entry_text(s, e.p, 1)).c_str());
    msg(KQMSG_SICA_PROGRAM, str(entry_text(s, e.p, 2)).c_str());
    // Bits 0 to 2 are the events fired before the change and bits 3 to 5 those fired after it,
    // with the same three event messages for both. The value 0x0A, bits 1 and 3, prints the second
    // event under BEFORE and the first under AFTER.
    const unsigned events = load_le16(e.p + 8);
    for (const auto &[head, first] : {std::pair{KQMSG_SICA_BEFORE, 0}, std::pair{KQMSG_SICA_AFTER, 3}}) {
      if (!(events & (7u << first))) continue;
      msg(head);
      for (int i = 0; i < 3; ++i)
        if (events & (1u << (first + i))) msg(KQMSG_SICA_EVENT_FIRST + i);
      msg(KQMSG_SICA_END_LINE);
    }
    return true;
  });
}

// The short listing of a record with empty options, which verbose() prints in place of the full
// one when DataFileSica is set.
void Listing::trigger_view() {
  msg(KQMSG_SICA_TRIGGER_VIEW, table_.c_str());
  msg(KQMSG_SICA_VERSION, version());
  action_summary();
  trigger_lines();
}

void Listing::verbose(const char *name) {
  if (is_view()) {
    const std::uint32_t o = options();
    // The updatable bit is tested before the read-only bit and wins if both are set. A view with
    // neither gets the plain view line.
    if (o & kUpdatable)
      msg(KQMSG_SICA_KIND_OF_VIEW, (o & kSymmetric) ? "Updatable-symmetric" : "Updatable", table_.c_str());
    else if (o & kReadOnly)
      msg(KQMSG_SICA_KIND_OF_VIEW, "Read-only", table_.c_str());
    else
      msg(KQMSG_SICA_VIEW, table_.c_str());
  } else if (optlen_ == 0 && DataFileSica != 0) {
    // Ends the listing here, so none of the header, column or constraint lines follow.
    trigger_view();
    return;
  } else {
    msg(KQMSG_SICA_TABLE, table_.c_str());
  }
  (void)name;
  header_lines();
  if (is_view()) view_lines();
  column_lines();
  constraint_lines();
  referential_lines();
  unique_lines();
  association_lines();
  permission_lines();
  grant_lines();
  action_summary();
  trigger_lines();
}

// Programs read these lines by field position, so a value that is missing still gets its mark, and
// the order of fields and lines must not change without changing those readers.
void Listing::compact() {
  const std::int32_t size = record_size(rec_);
  fmt("%n%c%n%c", table_.c_str(), kVM, schema_.c_str(), kVM);
  fmt("%i%c%i%c%i%c%i\n", get32(rec_, M.checksum), kVM, checksum_of(rec_, size, M.checksum), kVM, size, kVM,
      get32(rec_, M.owner));
  int in = 0, out = 0;
  walk(rec_, kReferential, [&](const EntryRef &e) {
    ++((load_le32(e.p) & SICA_REF_INCOMING) ? in : out);
    return true;
  });
  // Eight counts on one line, with outgoing references before incoming ones although the record
  // stores a single total.
  fmt("%i%c%i%c%i%c%i%c%i%c%i%c%i%c%i\n", get32(rec_, M.lastfield), kVM, get32(rec_, M.count[1]), kVM,
      get32(rec_, M.keycount), kVM, count(kConstraints), kVM, count(kPermissions), kVM, count(kAssociations),
      kVM, out, kVM, in);
  // Columns.
  const EntryShape &cs = entry_shape(kColumns);
  walk(rec_, kColumns, [&](const EntryRef &e) {
    const std::uint32_t flags = load_le32(e.p);
    const std::string name = str(entry_text(cs, e.p, 0));
    const int fieldpos = get16(e.p, 4);
    if (!name.empty())
      fmt("%n%c", name.c_str(), kVM);
    else
      fmt("Error: Column #%i unnamed%c", fieldpos, kVM);
    fmt("%i%c%i%c", fieldpos, kVM, static_cast<int>(get16(e.p, 6)), kVM);
    // The six lowest flag bits become six fields of 0 or 1, bit 0 first.
    for (int bit = 0; bit < 6; ++bit)
      fmt("%i%c", (flags >> bit) & 1u ? 1 : 0, kVM);
    fmt("%i%c%i%c%i%c", static_cast<int>((flags >> SICA_COL_DEFAULT_SHIFT) & 3u), kVM,
        static_cast<int>(get16(e.p, 22)), kVM, static_cast<int>(get16(e.p, 24)), kVM);
    // Texts 1 to 3 are each followed by a mark, and text 4 ends the line. The two constraint
    // names, texts 5 and 6, appear in the verbose listing only.
    for (int t = 1; t <= 3; ++t)
      fmt("%n%c", str(entry_text(cs, e.p, t)).c_str(), kVM);
    fmt("%n\n", str(entry_text(cs, e.p, 4)).c_str());
    return true;
  });
  // CHECK constraints.
  const EntryShape &ks = entry_shape(kConstraints);
  walk(rec_, kConstraints, [&](const EntryRef &e) {
    fmt("%n%c%n%c%i\n", str(entry_text(ks, e.p, 0)).c_str(), kVM, str(entry_text(ks, e.p, 2)).c_str(), kVM,
        entry_length(ks, e.p, 3));
    return true;
  });
  // Referential constraints.
  const EntryShape &rs = entry_shape(kReferential);
  walk(rec_, kReferential, [&](const EntryRef &e) {
    const std::uint32_t flags = load_le32(e.p);
    fmt("%i%c", static_cast<int>(flags & SICA_REF_INCOMING), kVM);
    for (int t = 0; t < 3; ++t)
      fmt("%n%c", str(entry_text(rs, e.p, t)).c_str(), kVM);
    // One field names the key referred to: "PK", or "UN" run together with the unique constraint's
    // name, or nothing. Each branch ends with one mark, so the action codes keep their place.
    const std::uint32_t kind = (flags >> SICA_REF_KEYKIND_SHIFT) & 3u;
    if (!entry_text(rs, e.p, 3).empty() && kind == 0)
      fmt("%n%c", "PK", kVM);
    else if (!entry_text(rs, e.p, 3).empty() && kind <= 2)
      fmt("%n%n%c", "UN", str(entry_text(rs, e.p, 5)).c_str(), kVM);
    else
      fmt("%c", kVM);
    fmt("%i%c%i\n", static_cast<int>((flags >> SICA_REF_DELETE_SHIFT) & 3u), kVM,
        static_cast<int>((flags >> SICA_REF_UPDATE_SHIFT) & 3u));
    return true;
  });
  // Unique constraints, as the verbose listing shows them.
  unique_lines();
  // Associations.
  const EntryShape &as = entry_shape(kAssociations);
  walk(rec_, kAssociations, [&](const EntryRef &e) {
    const std::uint32_t flags = load_le32(e.p);
    const std::uint32_t kind = flags & 3u, order = (flags >> 2) & 3u;
    const int ordercol = get16(e.p, 4);
    // The ordering takes three fields. "UNORDERED" and the position words fill the first and leave
    // two empty; "IN_COL_BY" is followed by the column name and the order code.
    fmt("%n%c", str(entry_text(as, e.p, 0)).c_str(), kVM);
    if (kind == 0)
      fmt("%n%c%c%c", "UNORDERED", kVM, kVM, kVM);
    else if (kind == 1 && order < 3)
      fmt("%n%c%c%c", kPositions[order], kVM, kVM, kVM);
    else if (kind == 2 && ordercol != 0)
      fmt("%n%c%n%c%n%c", "IN_COL_BY", kVM, data_name(ordercol).c_str(), kVM, kOrderCodes[order], kVM);
    fmt("%n\n", (flags & 0x10u) ? "YES" : "NO");
    return true;
  });
  // Permissions.
  const EntryShape &ps = entry_shape(kPermissions);
  walk(rec_, kPermissions, [&](const EntryRef &e) {
    const std::uint32_t privs = load_le32(e.p + 4);
    fmt("%i%c", get32(e.p, 0), kVM);
    for (int bit = 0; bit < 12; ++bit)
      fmt("%i%c", (privs >> bit) & 1u ? 1 : 0, kVM);
    // Subvalue marks part the numbers of one list and value marks part the four lists, the last
    // being closed by the line end. The lists {1, 2}, {}, {3}, {} come out as 1, SM, 2, VM, VM, 3,
    // VM and the newline.
    for (int l = 0; l < 4; ++l) {
      const std::string_view bytes = entry_text(ps, e.p, l);
      for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        if (i > 0) fmt("%c", kSM);
        fmt("%i", static_cast<int>(static_cast<std::int16_t>(
                      load_le16(reinterpret_cast<const unsigned char *>(bytes.data()) + i))));
      }
      fmt(l < 3 ? "%c" : "\n", kVM);
    }
    return true;
  });
  // A view's definition.
  if (is_view()) {
    const auto t = view_texts();
    const std::uint32_t o = options();
    fmt("%n%c", t.empty() ? "" : t[0].c_str(), kVM);
    // Whichever branch is taken, four marks follow the query field, so the line has the same
    // number of fields for a view with few texts, a read-only view and an updatable one.
    if (t.size() < 2) {
      fmt("%c%c%c%c", kVM, kVM, kVM, kVM);
    } else {
      // The value marks between tables would read as field ends in this listing, so they are
      // lowered to subvalue marks; the text marks inside a name stay as they are.
      std::string tables = t[1];
      for (char &c : tables)
        if (c == kValueMark) c = static_cast<char>(kSM);
      fmt("%n%c", tables.c_str(), kVM);
      if (t.size() > 2 && !t[2].empty() && (o & kUpdatable)) {
        // Letter case carries information here: "YES" is a symmetric updatable view and "Yes" one
        // that is just updatable.
        fmt("%n%c%n%c", t[2].c_str(), kVM, (o & kSymmetric) ? "YES" : "Yes", kVM);
        fmt("%n%c", (o & kCheckOption) ? ((o & kCheckLocal) ? "LOCAL" : "CASCADED") : "NO", kVM);
      } else if (o & kReadOnly) {
        fmt("%c%n%c%n%c", kVM, "NO", kVM, "NO", kVM);
      } else {
        fmt("%c%c%c", kVM, kVM, kVM);
      }
    }
    fmt("\n");
  }
}

} // namespace
} // namespace velmora::sqlcatalog

using namespace velmora::sqlcatalog;

// Prints the verbose or compact listing of one record on the channel. The result is 0 with or
// without a record.
extern "C" KQ_EXPORT int DBprint_sica(const SICA *rec, int channel, const char *name, int verbose) {
  if (verbose) {
    STR heading = kqgetmsg(KQMSG_SICA_HEADING, name != nullptr ? name : "");
    std::int32_t n = heading.length;
    // Line ends and field marks at the end of the catalogued message are cut off, so that the
    // length passed to Phfset covers the heading's text alone.
    while (n > 0 && (heading.data[n - 1] == '\n' || heading.data[n - 1] == 0xFE))
      --n;
    Phfset(channel, 1, n, heading.data, 0, 0);
    KQfree(heading.data);
    Pprintmsg(channel, KQMSG_SICA_HEAD);
  }
  // Must come before the Listing is built, as its constructor reads the record at once. In verbose
  // mode the heading has already been set by then.
  if (rec == nullptr) {
    Pprintmsg(channel, KQMSG_SICA_NO_SICA);
    return 0;
  }
  Listing listing(rec, channel);
  if (verbose)
    listing.verbose(name);
  else
    listing.compact();
  Pclose(channel);
  return 0;
}
