// The edit-key table: key codes bound to edit functions, traps, exits and
// the input-null character, filled from the terminal's capability lists
// and changed by programs; packed key tables of the same layout; and the
// sets of terminating function codes.
#include <cstdlib>
#include <cstring>
#include <string>

#include "velmora/key_bindings.h"
#include "velmora/terminal_caps.h"

extern "C" {
// Only the first Keycnt entries are live. Their order means nothing, because a removal moves the
// last entry into the gap.
KQ_EXPORT KeyBinding Key_control[KEYCONTROL_SIZE] = {};
KQ_EXPORT int Keycnt = 0;
}

namespace velmora {
namespace {

// The shift gives the number seq_in makes for the stored bytes: code 161 is stored as lead-in, 1,
// line feed, and (1 + 160) + (10 << 8) = 2721 = 161 + 2560.
constexpr int kProgramCodeLow = 160, kProgramCodeHigh = 287; // stored as lead-in, code - 160, line feed
constexpr int kProgramCodeShift = 2560;
// The offsets keep key numbers apart by sequence length: a lone control byte is 0 to 31, the
// second byte of a pair lands on 32 to 159, and the first term of a longer sequence starts at 160.
constexpr int kTwoByteOffset = 32;
constexpr int kLongOffset = 160;
constexpr size_t kLongestSequence = 5;

// Capability lists of the edit keys.
constexpr int kLeadInsLong = 296, kLeadInsShort = 297, kAcceptKeys = 298, kBackspaceKeys = 299;
const char kDefaultAccept[] = "10;13";

// A table and its count word.
struct Table {
  KeyBinding *entries;
  int32_t *count;
};

// Table and count are taken only as a pair; if either is null, both give way to the global table,
// so a count is never used with another table's entries.
Table resolve(KeyBinding *table, int32_t *count) {
  if (table == nullptr || count == nullptr) return {Key_control, &Keycnt};
  return {table, count};
}

// In a packed table the first 32-bit word is the count and the entries follow it directly.
Table packed(int32_t *table) {
  if (table == nullptr) return {Key_control, &Keycnt};
  return {reinterpret_cast<KeyBinding *>(table + 1), table};
}

int find(const Table &t, int key) {
  for (int i = 0; i < *t.count; ++i)
    if (t.entries[i].key == key) return i;
  return -1;
}

// Fills the gap with the last entry, so indexes found earlier are stale afterwards. i must be a
// live index.
void remove_at(const Table &t, int i) {
  t.entries[i] = t.entries[*t.count - 1];
  --*t.count;
}

// Returns false and changes nothing when the table is full. The limit is the same for a caller's
// own table, which therefore needs room for KEYCONTROL_SIZE entries.
bool append(const Table &t, int kind, int value, int key) {
  if (*t.count >= KEYCONTROL_SIZE) return false;
  KeyBinding &e = t.entries[(*t.count)++];
  e = KeyBinding{};
  e.kind = kind;
  e.value = value;
  e.key = key;
  return true;
}

// A negative value is kept as its magnitude under KEY_NEGATED, so -5 becomes 5 and the given kind
// is dropped. Traps keep their sign.
void store(KeyBinding &e, int kind, int value) {
  if (value < 0 && kind != KEY_TRAP) {
    e.kind = KEY_NEGATED;
    e.value = -value;
  } else {
    e.kind = kind;
    e.value = value;
  }
}

// Binds, rebinds or unbinds one key, so a key number has at most one entry. Kind 0 or value 0
// unbinds, and a new key is silently dropped when the table is full.
void set_in(const Table &t, int key, int kind, int value) {
  if (key >= kProgramCodeLow && key <= kProgramCodeHigh) key += kProgramCodeShift;
  int i = find(t, key);
  if (i >= 0) {
    if (kind == 0 || value == 0)
      remove_at(t, i);
    else
      store(t.entries[i], kind, value);
    return;
  }
  if (kind == 0 || value == 0) return;
  // append writes the value as given; store then applies the negative-value rule to the new entry.
  if (append(t, kind, value, key)) store(t.entries[*t.count - 1], kind, value);
}

void list_in(const Table &t, const char *list, int value, int kind) {
  if (list == nullptr) return;
  const char *p = list;
  for (;;) {
    // atoi stops at the semicolon, so "10;13" gives 10, then 13. An empty item reads as 0 and acts
    // on key 0.
    set_in(t, std::atoi(p), kind, value);
    p = std::strchr(p, ';');
    if (p == nullptr) break;
    ++p;
  }
}

// Makes key lead_in a lead-in with the given edit function.
void lead_in(const Table &t, int key, int function, bool remove_when_found) {
  int i = find(t, key);
  if (i >= 0) {
    if (remove_when_found)
      remove_at(t, i);
    else {
      t.entries[i].kind = KEY_EDIT;
      t.entries[i].value = function;
    }
    return;
  }
  if (!remove_when_found) append(t, KEY_EDIT, function, key);
}

void seq_in(const Table &t, const char *string, int value, int kind) {
  if (string == nullptr) return;
  const size_t n = std::strlen(string);
  if (n == 0 || n > kLongestSequence) return;
  // Zero-filled, so bytes past the end of a short sequence add nothing to the key number.
  unsigned char b[kLongestSequence] = {};
  for (size_t i = 0; i < n; ++i)
    b[i] = static_cast<unsigned char>(string[i]) & 0x7F;
  if (n == 1) {
    // A single printable character is ignored; only control bytes can be bound this way.
    if (b[0] < 32) set_in(t, b[0], kind, value);
    return;
  }
  if (n == 2) {
    lead_in(t, b[0], EDIT_LEAD_IN_SHORT, kind == 0);
    set_in(t, b[1] + kTwoByteOffset, kind, value);
    return;
  }
  lead_in(t, b[0], EDIT_LEAD_IN_LONG, false);
  // The lead-in byte is not part of the number: 27, 91, 65 gives (91 + 160) + (65 << 8) = 16891.
  // With bytes cut to seven bits, the sum stays within a positive 32-bit int.
  int key = (b[1] + kLongOffset) + (b[2] << 8) + (b[3] << 16) + (b[4] << 24);
  set_in(t, key, kind, value);
}

// Null when no terminal description is loaded; list_in and seq_in take null as nothing to bind.
const char *cap(int i) {
  return ::Terminfo != nullptr ? ::Terminfo->strings[i] : nullptr;
}

// Keys bound for each function code a program asks for: the list
// capability (when the terminal has it) or the key capability's string.
struct FunctionKeys {
  int function;
  int list;             // a list capability, 0 none
  const char *fallback; // the list when the terminal has none
  int key;              // a key capability, 0 none
  int value;
};
constexpr int kKeyHelp = 168, kKeyBackspace = 55, kKeyLeft = 79, kKeyRight = 83, kKeyUp = 87, kKeyDown = 61,
              kKeyPpage = 82, kKeyNpage = 81, kKeyDc = 59, kKeyClear = 57, kKeyUndo = 185, kKeyEol = 63,
              kKeyRefresh = 179, kKeyInsertBlank = 338, kKeyToggleInsert = 340;
const FunctionKeys kFunctionKeys[] = {
    {1, kAcceptKeys, kDefaultAccept, 0, 3},
    {2, 0, nullptr, kKeyHelp, 2},
    {3, 299, nullptr, kKeyBackspace, 4},
    {4, 300, nullptr, kKeyLeft, 2},
    {5, 301, nullptr, kKeyRight, 6},
    {6, 0, nullptr, kKeyUp, 6},
    {7, 0, nullptr, kKeyDown, 7},
    {10, 0, nullptr, kKeyPpage, 10},
    {11, 0, nullptr, kKeyNpage, 11},
    {19, 302, nullptr, kKeyInsertBlank, 7},
    {21, 305, nullptr, kKeyToggleInsert, 13},
    {23, 306, nullptr, kKeyDc, 8},
    {24, 308, nullptr, kKeyClear, 12},
    {35, 0, nullptr, kKeyUndo, 35},
    {51, 307, nullptr, kKeyEol, 11},
    {60, 0, nullptr, kKeyRefresh, 60},
};

// The edit-key lists of the capability block and their edit functions.
const struct {
  int capability;
  int value;
} kEditLists[] = {{296, EDIT_LEAD_IN_LONG},  {297, EDIT_LEAD_IN_SHORT}, {298, EDIT_ACCEPT},
                  {299, EDIT_BACKSPACE},     {300, EDIT_LEFT},          {301, EDIT_RIGHT},
                  {302, EDIT_INSERT_BLANK},  {303, EDIT_INSERT_ON},     {304, EDIT_INSERT_OFF},
                  {305, EDIT_TOGGLE_INSERT}, {306, EDIT_DELETE},        {307, EDIT_CLEAR_TO_END},
                  {308, EDIT_CLEAR_FIELD}};

constexpr int kFunctionCodesMax = 128;
// Three digits hold the value to 999 before the range check, so it cannot overflow.
constexpr size_t kFunctionDigitsMax = 3;

} // namespace
} // namespace velmora

extern "C" {

KQ_EXPORT void keybind_set(int key, int kind, int value, KeyBinding *table, int32_t *count) {
  velmora::set_in(velmora::resolve(table, count), key, kind, value);
}

// Value comes before kind here and in keybind_list, but after it in keybind_set; swapped arguments
// would still compile.
KQ_EXPORT void keybind_seq(const char *string, int value, int kind, int32_t *table) {
  velmora::seq_in(velmora::packed(table), string, value, kind);
}

KQ_EXPORT void keybind_list(const char *list, int value, int kind, KeyBinding *table, int32_t *count) {
  velmora::list_in(velmora::resolve(table, count), list, value, kind);
}

// Unlike the other calls, this refuses a null table instead of using the global one. A function
// with no row binds nothing and still returns 0.
KQ_EXPORT int keybind_func(int function, int32_t *table) {
  using namespace velmora;
  if (table == nullptr) return -1;
  const Table t = packed(table);
  // Only an empty table gets the accept and lead-in keys, so the caller must zero the count word
  // before first use.
  if (*t.count == 0) {
    const char *accept = cap(kAcceptKeys);
    list_in(t, accept != nullptr ? accept : kDefaultAccept, EDIT_ACCEPT, KEY_EDIT);
    list_in(t, cap(kLeadInsLong), EDIT_LEAD_IN_LONG, KEY_EDIT);
    list_in(t, cap(kLeadInsShort), EDIT_LEAD_IN_SHORT, KEY_EDIT);
  }
  for (const FunctionKeys &f : kFunctionKeys) {
    if (f.function != function) continue;
    // The terminal's list wins, then the fallback list, then the key's own string. For function 1
    // without a list, keys 10 and 13, just bound to accept, are rebound as exits with value 3.
    const char *list = f.list != 0 ? cap(f.list) : nullptr;
    if (list == nullptr && f.fallback != nullptr) list = f.fallback;
    if (list != nullptr)
      list_in(t, list, f.value, KEY_EXIT);
    else if (f.key != 0)
      seq_in(t, cap(f.key), f.value, KEY_EXIT);
  }
  return 0;
}

KQ_EXPORT void sinit(void) {
  using namespace velmora;
  // Nothing is cleared first: keys outside the lists keep their bindings, and a key in two lists
  // ends with the later row's function.
  const Table t{Key_control, &Keycnt};
  for (const auto &row : kEditLists)
    list_in(t, cap(row.capability), row.value, KEY_EDIT);
}

// Turns codes separated by AM into a 128-bit set, which the caller supplies as 16 bytes. Empty
// text gives an empty set and no error.
KQ_EXPORT void parse_fnkey(int length, const unsigned char *text, unsigned char *set, uint16_t *error) {
  std::memset(set, 0, 16);
  *error = 0;
  if (length <= 0 || text == nullptr) return;
  int start = 0;
  // Runs one step past the text so that its end closes the last code as a mark would.
  for (int i = 0; i <= length; ++i) {
    if (i < length && text[i] != AM) continue;
    const int n = i - start;
    int value = 0;
    bool ok = n >= 1 && static_cast<size_t>(n) <= velmora::kFunctionDigitsMax;
    for (int k = start; ok && k < i; ++k) {
      if (text[k] < '0' || text[k] > '9')
        ok = false;
      else
        value = value * 10 + (text[k] - '0');
    }
    if (!ok || value < 1 || value > velmora::kFunctionCodesMax) {
      *error = KEYCODE_UNKNOWN;
      // Bits of the codes before the bad one stay set.
      return;
    }
    // Code 1 is the lowest bit of byte 0; code 10 gives 9 / 8 = 1 and 9 % 8 = 1, so bit 1 of byte
    // 1.
    set[(value - 1) / 8] |= static_cast<unsigned char>(1u << ((value - 1) % 8));
    start = i + 1;
  }
}

} // extern "C"
