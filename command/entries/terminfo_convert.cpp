// Build tool: converts a compiled entry of the system's terminal database
// into the engine's own compiled format (docs/terminal_entries.md).
//
//   kqterminfo <system entry> <output file> [names]
//
// The system entry may use 16-bit or 32-bit numbers. The standard
// capabilities are kept (booleans 0-25, numbers 0-10, strings 0-272, in
// their compiled order), and the engine's edit-key lists (strings 296-308)
// are made from the entry's keys: the lead-ins of the keys' sequences,
// Return and line feed to accept, backspace as ^H, DEL and the entry's
// backspace key, and the entry's left, right and delete keys, the cursor
// keys in both the normal (ESC [) and the application (ESC O) form. The
// engine's other capabilities are left to the loader's defaults. names,
// when given, replaces the entry's names.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr int kBooleans = 26, kNumbers = 11, kStandardStrings = 273, kStrings = 309;
// The entry's keys (standard strings) and the engine's edit-key lists.
constexpr int kKeyBackspace = 55, kKeyDc = 59, kKeyLeft = 79, kKeyRight = 83;
constexpr int kLeadInsLong = 296, kLeadInsShort = 297, kAccept = 298, kBackspace = 299, kLeft = 300,
              kRight = 301, kDelete = 306;
constexpr unsigned char kEsc = 27;
constexpr unsigned kMagic16 = 0432, kMagic32 = 01036;
constexpr unsigned kAbsent = 0xFFFF;

unsigned le16(const std::vector<unsigned char> &f, size_t at) {
  return f.at(at) | (f.at(at + 1) << 8);
}
int32_t le32(const std::vector<unsigned char> &f, size_t at) {
  return static_cast<int32_t>(f.at(at) | (f.at(at + 1) << 8) | (f.at(at + 2) << 16) |
                              (static_cast<uint32_t>(f.at(at + 3)) << 24));
}
void put16(std::vector<unsigned char> &out, unsigned v) {
  out.push_back(static_cast<unsigned char>(v & 0xFF));
  out.push_back(static_cast<unsigned char>((v >> 8) & 0xFF));
}

// The edit-key lists of an entry: key codes, as the engine's edit-key
// table counts them, joined by ";".
class EditKeys {
public:
  // Binds the sequence a key sends to a list.
  void bind(int list, const std::string &sequence) {
    std::string seq;
    for (char c : sequence)
      seq.push_back(static_cast<char>(c & 0x7F));
    const size_t n = seq.size();
    if (n == 0 || n > 5) return;
    const auto b = [&seq](size_t i) { return i < seq.size() ? static_cast<unsigned>(seq[i]) : 0u; };
    if (n == 1) {
      if (b(0) < 32) add(list, b(0));
    } else if (n == 2) {
      add(kLeadInsShort, b(0));
      add(list, b(1) + 32);
    } else {
      add(kLeadInsLong, b(0));
      add(list, (b(1) + 160) + (b(2) << 8) + (b(3) << 16) + (b(4) << 24));
    }
  }
  // Binds a cursor key in the form the entry gives and in the other one.
  void bind_cursor_key(int list, const std::string &sequence) {
    bind(list, sequence);
    if (sequence.size() == 3 && static_cast<unsigned char>(sequence[0]) == kEsc &&
        (sequence[1] == '[' || sequence[1] == 'O')) {
      std::string other = sequence;
      other[1] = sequence[1] == '[' ? 'O' : '[';
      bind(list, other);
    }
  }
  void add(int list, unsigned code) { lists_[list - kLeadInsLong].insert(code); }
  // The list's text, empty when it binds nothing.
  std::string text(int list) const {
    std::string out;
    for (unsigned code : lists_[list - kLeadInsLong])
      out += (out.empty() ? "" : ";") + std::to_string(code);
    return out;
  }

private:
  std::set<unsigned> lists_[kStrings - kLeadInsLong];
};

int fail(const char *what, const char *path) {
  std::fprintf(stderr, "kqterminfo: %s: %s\n", path, what);
  return 1;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: kqterminfo <system entry> <output file> [names]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) return fail("cannot be opened", argv[1]);
  std::vector<unsigned char> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  try {
    const unsigned magic = le16(f, 0);
    if (magic != kMagic16 && magic != kMagic32) return fail("not a compiled entry", argv[1]);
    const size_t number_size = magic == kMagic32 ? 4 : 2;
    const size_t names = le16(f, 2), nbool = le16(f, 4), nnum = le16(f, 6), nstr = le16(f, 8),
                 table = le16(f, 10);
    size_t at = 12;
    std::string name_text(reinterpret_cast<const char *>(&f.at(at)), names);
    name_text.resize(std::strlen(name_text.c_str()));
    if (argc > 3) name_text = argv[3];
    at += names;
    std::vector<unsigned char> booleans(kBooleans, 0);
    for (size_t i = 0; i < nbool; ++i)
      if (i < kBooleans) booleans[i] = f.at(at + i) == 1 ? 1 : 0;
    at += nbool;
    if ((names + nbool) % 2) ++at;
    std::vector<unsigned> numbers(kNumbers, kAbsent);
    for (size_t i = 0; i < nnum && i < kNumbers; ++i) {
      int32_t v = number_size == 4 ? le32(f, at + 4 * i) : static_cast<int16_t>(le16(f, at + 2 * i));
      numbers[i] = v < 0 ? kAbsent : static_cast<unsigned>(v > 32767 ? 32767 : v);
    }
    at += number_size * nnum;
    const size_t offsets = at;
    const size_t table_at = at + 2 * nstr;
    if (table_at + table > f.size()) return fail("string table runs past the end", argv[1]);
    std::vector<unsigned char> new_table;
    std::vector<unsigned> new_offsets(kStrings, kAbsent);
    std::vector<std::string> standard(kStandardStrings);
    auto put_string = [&](int index, const std::string &text) {
      new_offsets[static_cast<size_t>(index)] = static_cast<unsigned>(new_table.size());
      new_table.insert(new_table.end(), text.begin(), text.end());
      new_table.push_back(0);
    };
    for (size_t i = 0; i < nstr && i < kStandardStrings; ++i) {
      unsigned off = le16(f, offsets + 2 * i);
      if (off >= table) continue; // absent or cancelled
      const char *s = reinterpret_cast<const char *>(&f.at(table_at + off));
      size_t len = strnlen(s, table - off);
      if (len == table - off) return fail("unterminated string", argv[1]);
      standard[i].assign(s, len);
      put_string(static_cast<int>(i), standard[i]);
    }
    EditKeys keys;
    keys.bind(kAccept, "\n");
    keys.bind(kAccept, "\r");
    keys.bind(kBackspace, "\b");
    keys.add(kBackspace, 127); // DEL, a key the field editor matches though not a control byte
    keys.bind(kBackspace, standard[kKeyBackspace]);
    keys.bind_cursor_key(kLeft, standard[kKeyLeft]);
    keys.bind_cursor_key(kRight, standard[kKeyRight]);
    keys.bind(kDelete, standard[kKeyDc]);
    for (int list : {kLeadInsLong, kLeadInsShort, kAccept, kBackspace, kLeft, kRight, kDelete})
      if (const std::string text = keys.text(list); !text.empty()) put_string(list, text);
    std::vector<unsigned char> out;
    put16(out, kMagic16);
    put16(out, static_cast<unsigned>(name_text.size() + 1));
    put16(out, kBooleans);
    put16(out, kNumbers);
    put16(out, kStrings);
    put16(out, static_cast<unsigned>(new_table.size()));
    out.insert(out.end(), name_text.begin(), name_text.end());
    out.push_back(0);
    out.insert(out.end(), booleans.begin(), booleans.end());
    if ((name_text.size() + 1 + kBooleans) % 2) out.push_back(0);
    for (unsigned v : numbers)
      put16(out, v);
    for (unsigned v : new_offsets)
      put16(out, v);
    out.insert(out.end(), new_table.begin(), new_table.end());
    if (out.size() > 8192 || new_table.size() >= kAbsent) return fail("converted entry too large", argv[1]);
    std::ofstream o(argv[2], std::ios::binary | std::ios::trunc);
    o.write(reinterpret_cast<const char *>(out.data()), static_cast<std::streamsize>(out.size()));
    if (!o) return fail("cannot be written", argv[2]);
  } catch (const std::out_of_range &) {
    return fail("damaged entry", argv[1]);
  }
  return 0;
}
