// The locale descriptor: five growable blocks (locale table, item index,
// string block, character entries, 32-bit entries), loading the installed
// locale and category files into it, and storing it in and attaching it
// from the NLS segment's locale area.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "nls_locale_internal.h"

namespace velmora::nlslc {
namespace {

// Turns installed locale files into a descriptor and lays it out as one contiguous area that is
// read in place. load_installed creates the descriptor and adds one entry per locale, and
// load_categories fills or shares its category records. store_area then trims the blocks and
// copies them in order, and attach_area finds them again by their size fields. Records refer to
// strings and entries by index, not address, so blocks may move as they grow. g_stored holds only
// pointers into the attached area, which must therefore outlive its use.
Blocks g_stored;

// A fresh block has room for its header and one entry, for example 12 + 168 = 180 bytes for
// locales, hence capacity 1 and count 0. The memory must come from KQmalloc because later resizing
// uses KQrealloc.
unsigned char *new_block(int b) {
  auto *p = static_cast<unsigned char *>(KQmalloc(kInitialSize[b]));
  if (p == nullptr) return nullptr;
  std::memset(p, 0, kInitialSize[b]);
  store_le32(p, kInitialSize[b]);
  store_le32(p + 4, 1);
  store_le32(p + 8, 0);
  return p;
}

// Makes room for n more entries in block b; false when out of memory. A
// full block doubles its capacity; the string block grows by its capacity
// or by what is asked, whichever is larger.
bool grow(LocDesc *d, int b, uint32_t n) {
  unsigned char *p = d->block[b];
  const uint32_t cap = blk_capacity(p), used = blk_count(p);
  if (used + n <= cap) return true;
  // With capacity 1 and 4 bytes asked, the string block goes to 1 + max(1, 4) = 5, which takes
  // round4(12 + 5) = 20 bytes. One locale entry becomes two, or 12 + 2 * 168 = 348 bytes.
  uint32_t want = b == kStrings ? cap + std::max(cap, n) : std::max(cap * 2, used + n);
  if (b != kStrings)
    while (want < used + n)
      want *= 2;
  const uint32_t bytes = round4(kHead + want * kEntrySize[b]);
  auto *q = static_cast<unsigned char *>(KQrealloc(p, bytes));
  if (q == nullptr) return false;
  // The old header survives the resize, so blk_size(q) is still the previous size and only the
  // added tail is cleared. The new size must be stored after this.
  std::memset(q + blk_size(q), 0, bytes - blk_size(q));
  store_le32(q, bytes);
  store_le32(q + 4, want);
  d->block[b] = q;
  return true;
}

// Appends n entries to block b and returns the index of the first.
bool append(LocDesc *d, int b, const void *data, uint32_t n, uint32_t &first) {
  // grow can move the block, so its pointer is read afterwards, and data must not point into block
  // b.
  if (!grow(d, b, n)) return false;
  unsigned char *p = d->block[b];
  first = blk_count(p);
  std::memcpy(p + kHead + first * kEntrySize[b], data, static_cast<std::size_t>(n) * kEntrySize[b]);
  store_le32(p + 8, first + n);
  return true;
}

// pos is the byte offset of the string within the string entries, and the NUL is stored with it.
// The copy in z lets s be a view into the string block itself, which append may move.
bool add_string(LocDesc *d, std::string_view s, uint32_t &pos) {
  std::string z(s);
  z.push_back('\0');
  return append(d, kStrings, z.data(), static_cast<uint32_t>(z.size()), pos);
}

// Entry 1, category 2 lies at 12 + 168 + 8 + 2 * 20 = 228. The pointer is stale once the locale
// block grows.
unsigned char *record_of(LocDesc *d, uint32_t entry, int c) {
  return d->block[kLocales] + kHead + entry * kLocaleEntry + kRecordAt + c * kRecord;
}

Blocks view(const LocDesc *d) {
  Blocks v;
  for (int b = 0; b < kBlocks; ++b)
    v.b[b] = d->block[b];
  return v;
}

// Loads one category file into the record of category c of entry. A file
// that is missing, empty, of an unknown kind or with count 0 counts as
// missing (false in *found, record untouched).
int load_category(LocDesc *d, uint32_t entry, int c, const std::string &path, uint32_t name_pos,
                  bool *found) {
  *found = false;
  std::string data;
  int e = read_file(path, data);
  if (e == ENOENT) return 0;
  if (e != 0) return e;
  if (data.size() < 8) return 0;
  const auto *p = reinterpret_cast<const unsigned char *>(data.data());
  const uint32_t kind = load_le32(p), count = load_le32(p + 4);
  const uint8_t type = kind == NLSLC_KIND_STRINGS ? NLSLC_TYPE_STRINGS
                       : kind == NLSLC_KIND_CHARS ? NLSLC_TYPE_CHARS
                       : kind == NLSLC_KIND_WORDS ? NLSLC_TYPE_WORDS
                                                  : 0;
  if (type == 0 || count == 0) return 0;
  if (NLSLCCategoryType(c) != type) return -10;
  CatRecord r;
  r.type = type;
  r.name = name_pos;
  r.count = count;
  const std::size_t body = data.size() - 8;
  if (type == NLSLC_TYPE_STRINGS) {
    // The body is count offsets followed by the text. The 64-bit product keeps a huge count from
    // wrapping past this check.
    if (body < 4ull * count) return -10;
    const unsigned char *strings = p + 8 + 4ull * count;
    const std::size_t room = body - 4ull * count;
    uint32_t bytes = 0;
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t off = load_le32(p + 8 + 4ull * i);
      // Offsets count from the end of the offset table. With 20 body bytes and 2 offsets, room is
      // 12 and the largest valid offset is 11.
      if (off >= room) return -10;
      const void *nul = std::memchr(strings + off, 0, room - off);
      if (nul == nullptr) return -10;
      const std::string_view s(reinterpret_cast<const char *>(strings + off),
                               static_cast<const unsigned char *>(nul) - (strings + off));
      uint32_t pos = 0, idx = 0;
      unsigned char word[4];
      if (!add_string(d, s, pos)) return -6;
      store_le32(word, pos);
      if (!append(d, kIndex, word, 1, idx)) return -6;
      // Nothing else appends to the index during this loop, so the items are consecutive and first
      // and count describe them all.
      if (i == 0) r.first = idx;
      // The size covers the text, its NUL and the 4-byte index word, so "abc" adds 3 + 1 + 4 = 8.
      bytes += static_cast<uint32_t>(s.size()) + 1 + 4;
    }
    r.size = bytes;
  } else {
    const uint32_t each = type == NLSLC_TYPE_CHARS ? 8 : 4;
    if (body < static_cast<std::size_t>(each) * count) return -10;
    if (!append(d, type == NLSLC_TYPE_CHARS ? kChars : kWords, p + 8, count, r.first)) return -6;
    r.size = each * count;
  }
  // Written only once all entries are in place, so an error leaves the record unchanged. Entries
  // appended before an error stay in the blocks.
  r.write(record_of(d, entry, c));
  *found = true;
  return 0;
}

// Categories 1 to 6 of an entry from the source names of its locale record.
int load_categories(LocDesc *d, uint32_t entry, const std::string &dir) {
  for (int c = 1; c <= NLSLC_WEIGHTS; ++c) {
    std::string_view src;
    const Blocks v0 = view(d);
    const CatRecord rec0 = CatRecord::read(v0.record(entry, NLSLC_RECORD));
    // Items are numbered from 2, so category 1 takes its source from item 2 of the locale record
    // and category 6 from item 7.
    if (!v0.item(rec0, c + 1, src) || src.empty()) src = "DEFAULT";
    // src points into the string block, which add_string below can move, so the name is copied
    // first.
    const std::string source(src);
    // Shared with a locale loaded before that took it from the same source.
    bool shared = false;
    for (uint32_t i = 0; i < entry && !shared; ++i) {
      const Blocks v = view(d);
      const CatRecord r = CatRecord::read(v.record(i, c));
      // Empty records are passed over because their name is still the locale's own, set by
      // NLSLCAddIndex, and not a source.
      if (r.type != 0 && r.name != kNoName && v.string_at(r.name) == source) {
        std::memcpy(record_of(d, entry, c), v.record(i, c), kRecord);
        record_of(d, entry, c)[kRecShared] = 1;
        shared = true;
      }
    }
    if (shared) continue;
    uint32_t name_pos = 0;
    if (!add_string(d, source, name_pos)) return -6;
    bool found = false;
    if (int e = load_category(d, entry, c, dir + "/" + std::to_string(c) + "." + source, name_pos, &found))
      return e;
    // Entry 1 is "DEFAULT" itself and has nothing to fall back on, so its record stays empty when
    // the file is missing.
    if (!found && entry > 1) {
      // A missing category is the "DEFAULT" locale's, shared.
      std::memcpy(record_of(d, entry, c), record_of(d, 1, c), kRecord);
      record_of(d, entry, c)[kRecShared] = 1;
    }
  }
  return 0;
}

void say_path(int msg, const std::string &path) {
  std::printf("Message %d %s\n", msg, path.c_str());
  std::fflush(stdout);
}

} // namespace

// A string without a NUL ends at the last used byte. A position at or past the count gives an
// empty view whose data pointer is null.
std::string_view Blocks::string_at(uint32_t pos) const {
  const unsigned char *s = b[kStrings];
  const uint32_t n = blk_count(s);
  if (pos >= n) return {};
  const unsigned char *p = s + kHead + pos;
  const void *nul = std::memchr(p, 0, n - pos);
  const std::size_t len = nul ? static_cast<const unsigned char *>(nul) - p : n - pos;
  return {reinterpret_cast<const char *>(p), len};
}

// With first 10 and count 3, items 2 to 4 are valid, and item 4 reads index word 10 + 4 - 2 = 12.
bool Blocks::item(const CatRecord &r, int k, std::string_view &out) const {
  if (r.type != NLSLC_TYPE_STRINGS || k < 2 || static_cast<uint32_t>(k) > r.count + 1) return false;
  const uint32_t idx = r.first + static_cast<uint32_t>(k) - 2;
  if (idx >= blk_count(b[kIndex])) return false;
  out = string_at(load_le32(b[kIndex] + kHead + 4 * idx));
  return true;
}

// The code point is a direct offset from the record's first entry, so a table covers 0 to count -
// 1 without gaps.
const unsigned char *Blocks::char_entry(const CatRecord &r, uint32_t cp) const {
  if (r.type != NLSLC_TYPE_CHARS || cp >= r.count || r.first + cp >= blk_count(b[kChars])) return nullptr;
  return b[kChars] + kHead + 8 * (r.first + cp);
}

const unsigned char *Blocks::word_entry(const CatRecord &r, uint32_t cp) const {
  if (r.type != NLSLC_TYPE_WORDS || cp >= r.count || r.first + cp >= blk_count(b[kWords])) return nullptr;
  return b[kWords] + kHead + 4 * (r.first + cp);
}

const Blocks &stored_blocks() {
  return g_stored;
}

// Walks the blocks in the order store_area wrote them. For a descriptor without entries they start
// at 0, 180, 196, 212 and 232. Nothing is copied, so base must stay valid while attached.
int attach_area(const unsigned char *base, uint32_t limit) {
  g_stored = Blocks{};
  if (base == nullptr) return -1;
  uint32_t at = 0;
  for (int b = 0; b < kBlocks; ++b) {
    if (at + kHead > limit) return g_stored = Blocks{}, -1;
    const uint32_t size = blk_size(base + at);
    // The check above keeps at within limit, so limit - at cannot wrap. A bad block clears
    // g_stored again, so no partly attached area remains and ok() answers false.
    if (size < kHead || size > limit - at) return g_stored = Blocks{}, -1;
    g_stored.b[b] = base + at;
    at += round4(size);
  }
  return 0;
}

int read_file(const std::string &path, std::string &data) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int e = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    return e;
  }
  data.assign(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // End of file before the size fstat gave, or a read error, leaves got short and so ends as -7,
    // not as an errno.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return got == data.size() ? 0 : -7;
}

int char_decode(const unsigned char *p, std::size_t n, uint32_t &cp) {
  if (n == 0) return 0;
  const unsigned char c = p[0];
  auto cont = [](unsigned char x) { return (x & 0xC0) == 0x80; };
  if (c < 0x80 || c >= 0xF8 || c == SQLNULL_BYTE) {
    // ASCII keeps its value, and a byte from 0xF8 up becomes 0xF800 + c, so 0xFE gives U+F8FE.
    cp = c < 0x80 ? c : c == SQLNULL_BYTE ? 0xF8F7u : 0xF800u + c;
    return 1;
  }
  // Each length and continuation test guards the next byte read, so a shorter NUL-terminated
  // character is not read past its NUL. C3 A9 gives (3 << 6) | 0x29 = 0xE9.
  if ((c & 0xE0) == 0xC0 && n >= 2 && cont(p[1])) {
    cp = (uint32_t(c & 0x1F) << 6) | (p[1] & 0x3F);
    return 2;
  }
  if ((c & 0xF0) == 0xE0 && n >= 3 && cont(p[1]) && cont(p[2])) {
    // E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC.
    cp = (uint32_t(c & 0x0F) << 12) | (uint32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    return 3;
  }
  return 0;
}

int load_installed(const std::string &root, LocDesc **out) {
  *out = nullptr;
  const std::string dir = root + "/nls/locales/install";
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) {
    say_path(47027, dir);
    return -2;
  }
  if (!S_ISDIR(st.st_mode)) {
    say_path(47028, dir);
    return -2;
  }
  std::vector<std::string> names;
  if (DIR *dp = opendir(dir.c_str())) {
    while (dirent *e = readdir(dp)) {
      const std::string n = e->d_name;
      if (n.size() >= 2 && n[1] == '.') continue; // a category file, "." or ".."
      if (n.size() < 2 || n == "OFF" || n == "DEFAULT") continue;
      names.push_back(n);
    }
    closedir(dp);
  }
  std::sort(names.begin(), names.end()); // a stable directory order

  LocDesc *d = nullptr;
  if (int e = NLSLCCreateLocDesc(&d)) return e;
  // Error returns after creation go through here, so the caller gets a null *out and has nothing
  // to free.
  auto fail = [&](int e) {
    NLSLCDestroyLocDesc(&d);
    return e;
  };
  int32_t idx = 0;
  // The order fixes "OFF" as entry 0 and "DEFAULT" as entry 1, the entry load_categories falls
  // back on. idx stays at 1 for the lines below.
  if (NLSLCAddIndex("OFF", d, &idx) != 0 || NLSLCAddIndex("DEFAULT", d, &idx) != 0) return fail(-6);
  for (int i = 0; i < 6; ++i)
    if (NLSLCAddCategoryStr(d, idx, NLSLC_RECORD, "DEFAULT", -1) != 0) return fail(-6);
  if (int e = load_categories(d, static_cast<uint32_t>(idx), dir)) return fail(e);

  for (const std::string &name : names) {
    std::string data;
    // load_category would take ENOENT as a missing category, so this first read is what returns it
    // as an error. The content is not used further.
    if (int e = read_file(dir + "/" + name, data)) return fail(e);
    if (NLSLCAddIndex(name.c_str(), d, &idx) != 0) return fail(-6);
    bool found = false;
    // Offset 4 of a locale entry holds its name's position, so the locale record is named after
    // the locale itself.
    const uint32_t own = load_le32(d->block[kLocales] + kHead + idx * kLocaleEntry + 4);
    if (int e = load_category(d, static_cast<uint32_t>(idx), NLSLC_RECORD, dir + "/" + name, own, &found))
      return fail(e);
    if (!found) return fail(-10);
    if (int e = load_categories(d, static_cast<uint32_t>(idx), dir)) return fail(e);
  }
  *out = d;
  return 0;
}

// Uses the same formula as NLSLCNormLocDesc without changing the descriptor. One without entries
// needs 180 + 16 + 16 + 20 + 16 = 248 bytes.
uint32_t area_size(const LocDesc *d) {
  uint32_t total = 0;
  for (int b = 0; b < kBlocks; ++b)
    total += std::max(round4(kHead + blk_count(d->block[b]) * kEntrySize[b]), kInitialSize[b]);
  return total;
}

int store_area(LocDesc *d, unsigned char *area, uint32_t room) {
  if (int e = NLSLCNormLocDesc(d)) return e;
  uint32_t need = 0;
  for (int b = 0; b < kBlocks; ++b)
    need += round4(blk_size(d->block[b]));
  if (need > room) return -5;
  // Clearing all of room leaves no bytes of an earlier store behind the last block.
  std::memset(area, 0, room);
  uint32_t at = 0;
  for (int b = 0; b < kBlocks; ++b) {
    std::memcpy(area + at, d->block[b], blk_size(d->block[b]));
    at += round4(blk_size(d->block[b]));
  }
  return 0;
}

} // namespace velmora::nlslc

namespace velmora {
// The area is static because attach_area keeps pointers into it. desc is trimmed and copied but
// stays the caller's to destroy.
int nls_use_locale_desc(LocDesc *desc) {
  static std::vector<unsigned char> area;
  if (desc == nullptr) return -12;
  if (int e = NLSLCNormLocDesc(desc)) return e;
  try {
    area.assign(nlslc::area_size(desc), 0);
  } catch (const std::bad_alloc &) {
    return -6;
  }
  if (int e = nlslc::store_area(desc, area.data(), static_cast<uint32_t>(area.size()))) return e;
  // locale_time and locale_money compare area[0] with their cached value, so a cache filled while
  // it was set is rebuilt.
  for (const unsigned char *&b : NLSLCGlobal.area)
    b = nullptr;
  return nlslc::attach_area(area.data(), static_cast<uint32_t>(area.size()));
}
} // namespace velmora

using namespace velmora;
using namespace velmora::nlslc;

extern "C" {

KQ_EXPORT int NLSLCCategoryType(int category) {
  switch (category) {
  case NLSLC_RECORD:
  case NLSLC_TIME:
  case NLSLC_NUMERIC:
  case NLSLC_MONETARY:
  case NLSLC_COLLATE:
    return NLSLC_TYPE_STRINGS;
  case NLSLC_CTYPE:
    return NLSLC_TYPE_CHARS;
  case NLSLC_WEIGHTS:
    return NLSLC_TYPE_WORDS;
  default:
    return 0;
  }
}

KQ_EXPORT int NLSLCCreateLocDesc(LocDesc **out) {
  if (out == nullptr) return -12;
  auto *d = static_cast<LocDesc *>(KQmalloc(sizeof(LocDesc)));
  if (d == nullptr) return -6;
  for (int b = 0; b < kBlocks; ++b)
    if ((d->block[b] = new_block(b)) == nullptr) {
      // Only blocks 0 to b - 1 exist at this point, so just those are freed before the descriptor.
      for (int k = 0; k < b; ++k)
        KQfree(d->block[k]);
      KQfree(d);
      return -6;
    }
  *out = d;
  return 0;
}

KQ_EXPORT int NLSLCDestroyLocDesc(LocDesc **desc) {
  if (desc == nullptr || *desc == nullptr) return -12;
  for (unsigned char *b : (*desc)->block)
    KQfree(b);
  KQfree(*desc);
  *desc = nullptr;
  return 0;
}

// Names are not compared with existing entries, so adding one twice makes two entries.
KQ_EXPORT int NLSLCAddIndex(const char *name, LocDesc *desc, int32_t *index) {
  if (name == nullptr || desc == nullptr) return -12;
  uint32_t pos = 0, first = 0;
  if (!add_string(desc, name, pos)) return -6;
  unsigned char e[kLocaleEntry] = {};
  store_le32(e, 1);
  store_le32(e + 4, pos);
  // The entry buffer holds (168 - 8) / 20 = 8 records, so NLSLC_CATEGORIES must not exceed 8.
  for (int c = 0; c < NLSLC_CATEGORIES; ++c) {
    CatRecord r;
    r.name = pos;
    r.write(e + kRecordAt + c * kRecord);
  }
  if (!append(desc, kLocales, e, 1, first)) return -6;
  if (index) *index = static_cast<int32_t>(first);
  return 0;
}

KQ_EXPORT int NLSLCAddCategoryStr(LocDesc *desc, int32_t index, int category, const char *text,
                                  int32_t length) {
  if (desc == nullptr || text == nullptr) return -12;
  if (NLSLCCategoryType(category) != NLSLC_TYPE_STRINGS || index < 0 ||
      static_cast<uint32_t>(index) >= blk_count(desc->block[kLocales]))
    return -10;
  CatRecord r = CatRecord::read(record_of(desc, static_cast<uint32_t>(index), category));
  if (r.type != NLSLC_TYPE_EMPTY && r.type != NLSLC_TYPE_STRINGS) return -10;
  const std::string_view s(text, length < 0 ? std::strlen(text) : static_cast<std::size_t>(length));
  // Items of one category stay consecutive in the item index: a category
  // whose last item is not the index's last is moved to the end first.
  if (r.type == NLSLC_TYPE_STRINGS && r.first + r.count != blk_count(desc->block[kIndex])) {
    // The words are copied out first because append may move the index block. With first 0, count
    // 2 and 5 words in the index, words 0 and 1 are copied to 5 and 6 and the new item becomes 7.
    // The old words stay behind, so other records using them remain valid.
    std::vector<unsigned char> words(desc->block[kIndex] + kHead + 4 * r.first,
                                     desc->block[kIndex] + kHead + 4 * (r.first + r.count));
    uint32_t first = 0;
    if (!append(desc, kIndex, words.data(), r.count, first)) return -6;
    r.first = first;
  }
  uint32_t pos = 0, idx = 0;
  if (!add_string(desc, s, pos)) return -6;
  unsigned char word[4];
  store_le32(word, pos);
  if (!append(desc, kIndex, word, 1, idx)) return -6;
  if (r.type == NLSLC_TYPE_EMPTY) {
    r.type = NLSLC_TYPE_STRINGS;
    r.first = idx;
    r.count = 0;
    r.size = 0;
  }
  ++r.count;
  r.size += static_cast<uint32_t>(s.size()) + 1 + 4;
  r.write(record_of(desc, static_cast<uint32_t>(index), category));
  return 0;
}

// Trims each block to its used entries, but not below its initial size. Each block is updated
// before the next is resized, so a failure midway leaves a usable descriptor.
KQ_EXPORT int NLSLCNormLocDesc(LocDesc *desc) {
  if (desc == nullptr) return -12;
  for (int b = 0; b < kBlocks; ++b) {
    const uint32_t n = blk_count(desc->block[b]);
    const uint32_t bytes = std::max(round4(kHead + n * kEntrySize[b]), kInitialSize[b]);
    auto *q = static_cast<unsigned char *>(KQrealloc(desc->block[b], bytes));
    if (q == nullptr) return -6;
    store_le32(q, bytes);
    // Five string bytes take round4(12 + 5) = 20 bytes with capacity 5, so the next append grows
    // the block again.
    store_le32(q + 4, std::max(n, 1u));
    desc->block[b] = q;
  }
  return 0;
}

} // extern "C"
