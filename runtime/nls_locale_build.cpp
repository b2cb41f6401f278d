// Building category files for the administration functions: a table of 31
// build slots, each a descriptor with one locale under construction, driven
// one command at a time (start a category, add strings or groups of
// entries, checksum, write the category file), and reading the category
// sources of an installed locale file. Names that become file names are
// checked to be plain file names, so that a caller's text never reaches
// outside the install folder.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "nls_locale_internal.h"
#include "velmora/service.h"

namespace velmora::nlslc {
namespace {

// Slot 0 is not handed out because a zero *slot asks NLSLCBuildLocDesc for a new build; the
// numbers run from 1 to 31.
constexpr int kSlots = 32;

// A null desc marks the slot free. category is -1 until command 1 picks one, and group counts from
// 1.
struct BuildSlot {
  LocDesc *desc = nullptr;
  int category = -1;
  uint32_t per_group = 0;
  uint32_t group = 0;
};
BuildSlot g_slots[kSlots];

// A name usable as a file name in the install folder: not empty, no path
// separators or control bytes, not starting with ".".
bool plain_name(std::string_view n) {
  if (n.empty() || n.size() > 255 || n[0] == '.') return false;
  for (unsigned char c : n)
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
  return true;
}

// The limit of ten characters keeps strtol within a 64-bit long, and the copy gives it the
// terminating zero a view lacks. A minus sign is accepted, so callers check the range themselves;
// 12x is refused because parsing stops at the x.
bool number(std::string_view t, long &v) {
  if (t.empty() || t.size() > 10) return false;
  const std::string s(t);
  char *end = nullptr;
  v = std::strtol(s.c_str(), &end, 10);
  return end != nullptr && *end == '\0';
}

// Points into the locales block, at the first locale's record for category c. Growing a block can
// move it, so the pointer is fetched afresh rather than kept.
unsigned char *record(LocDesc *d, int c) {
  return d->block[kLocales] + kHead + kRecordAt + c * kRecord;
}

std::vector<std::string_view> split(std::string_view t, unsigned char mark) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // The loop runs one step past the end to close the last part, so n marks give n + 1 parts and an
  // empty text gives one empty part. The views point into t and must not outlive it.
  for (std::size_t i = 0; i <= t.size(); ++i)
    if (i == t.size() || static_cast<unsigned char>(t[i]) == mark) {
      out.push_back(t.substr(start, i - start));
      start = i + 1;
    }
  return out;
}

// Appends count entries of 8 or 4 bytes to block b, doubling its capacity
// as needed.
int append_entries(LocDesc *d, int b, const std::string &bytes, uint32_t count) {
  const uint32_t each = kEntrySize[b];
  unsigned char *p = d->block[b];
  const uint32_t used = blk_count(p), cap = blk_capacity(p);
  // With capacity 4, 3 entries used and 6 to add, 9 are needed and want goes 4, 8, 16. If the
  // allocation fails, the descriptor keeps its old pointer.
  if (used + count > cap) {
    uint32_t want = cap ? cap : 1;
    while (want < used + count)
      want *= 2;
    const uint32_t size = round4(kHead + want * each);
    auto *q = static_cast<unsigned char *>(KQrealloc(p, size));
    if (q == nullptr) return -6;
    store_le32(q, size);
    store_le32(q + 4, want);
    d->block[b] = p = q;
  }
  std::memcpy(p + kHead + used * each, bytes.data(), static_cast<std::size_t>(count) * each);
  store_le32(p + 8, used + count);
  return 0;
}

// The data of the current category as the file holds it after its head.
std::string category_data(LocDesc *d, const CatRecord &r) {
  std::string out;
  Blocks v;
  for (int b = 0; b < kBlocks; ++b)
    v.b[b] = d->block[b];
  // Strings become a table of offsets counted from the start of the text, followed by the
  // zero-ended text: AB and C give offsets 0 and 3. Item numbers start at 2 for the first string,
  // hence the + 2.
  if (r.type == NLSLC_TYPE_STRINGS) {
    std::string body;
    for (uint32_t i = 0; i < r.count; ++i) {
      std::string_view s;
      v.item(r, static_cast<int>(i) + 2, s);
      unsigned char w[4];
      store_le32(w, static_cast<uint32_t>(body.size()));
      out.append(reinterpret_cast<const char *>(w), 4);
      body.append(s);
      body.push_back('\0');
    }
    return out + body;
  }
  // The copy takes r.count entries in a row from r.first, so entries of another category in the
  // same block must not be added in between.
  const int b = r.type == NLSLC_TYPE_CHARS ? kChars : kWords;
  const unsigned char *p = d->block[b] + kHead + r.first * kEntrySize[b];
  return std::string(reinterpret_cast<const char *>(p), static_cast<std::size_t>(r.count) * kEntrySize[b]);
}

int write_category(BuildSlot &s, std::string_view name) {
  const int c = s.category;
  const CatRecord r = CatRecord::read(record(s.desc, c));
  const char *home = getkqhome(1);
  const std::string path =
      std::string(home ? home : "") + "/nls/locales/install/" +
      (c == NLSLC_RECORD ? std::string(name) : std::to_string(c) + "." + std::string(name));
  // An empty category is stored as no file: an old one is removed, and finding none is not an
  // error.
  if (r.count == 0) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errno;
    return 0;
  }
  std::string file;
  unsigned char head[8];
  store_le32(head, r.type == NLSLC_TYPE_STRINGS ? NLSLC_KIND_STRINGS
                   : r.type == NLSLC_TYPE_CHARS ? NLSLC_KIND_CHARS
                                                : NLSLC_KIND_WORDS);
  store_le32(head + 4, r.count);
  file.append(reinterpret_cast<const char *>(head), 8);
  file += category_data(s.desc, r);
  FILE *f = std::fopen(path.c_str(), "wbe");
  if (f == nullptr) return errno;
  const bool ok = std::fwrite(file.data(), 1, file.size(), f) == file.size();
  // fclose is tested first so that the file is closed even after a short write; it also reports
  // errors from flushing buffered data.
  if (std::fclose(f) != 0 || !ok) return errno ? errno : -7;
  return 0;
}

// Adds the values of one group of code points to the current category.
int add_group(BuildSlot &s, std::string_view text) {
  const int c = s.category;
  if (c != NLSLC_CTYPE && c != NLSLC_WEIGHTS) return -3;
  CatRecord r = CatRecord::read(record(s.desc, c));
  // Group 3 with 256 entries per group starts at (3 - 1) * 256 = 512. Group 0 is taken as group 1.
  const uint32_t first_cp = (s.group > 0 ? s.group - 1 : 0) * s.per_group;
  const std::vector<std::string_view> fields = split(text, AM);
  std::string bytes;
  for (uint32_t i = 0; i < s.per_group; ++i) {
    const uint32_t cp = first_cp + i;
    const std::vector<std::string_view> vals =
        i < fields.size() ? split(fields[i], VM) : std::vector<std::string_view>{};
    // Values left out or empty keep these defaults: no flags, and a character that is its own
    // upper and lower case.
    long v[3] = {0, static_cast<long>(cp), static_cast<long>(cp)};
    for (std::size_t k = 0; k < vals.size() && k < 3; ++k)
      if (!vals[k].empty() && !number(vals[k], v[k])) return -3;
    unsigned char e[8] = {};
    if (c == NLSLC_CTYPE) {
      store_le32(e, static_cast<uint32_t>(v[0]));
      store_le16(e + 4, static_cast<uint16_t>(v[1]));
      store_le16(e + 6, static_cast<uint16_t>(v[2]));
      bytes.append(reinterpret_cast<const char *>(e), 8);
    } else {
      // v[1] starts out as the code point, so the flag bit must depend on the text having given a
      // second value. 5 with 1 is stored as 0x80000005, and 5 alone as 5.
      const bool flagged = vals.size() > 1 && !vals[1].empty();
      if (v[0] < 0) return -5;
      store_le32(e, static_cast<uint32_t>(v[0] & 0x7FFFFFFF) | (flagged && v[1] != 0 ? 0x80000000u : 0));
      bytes.append(reinterpret_cast<const char *>(e), 4);
    }
  }
  // The record is updated after the append succeeds, so a failure leaves its count and size as
  // they were.
  if (int e = append_entries(s.desc, c == NLSLC_CTYPE ? kChars : kWords, bytes, s.per_group)) return e;
  r.count += s.per_group;
  r.size += s.per_group * (c == NLSLC_CTYPE ? 8 : 4);
  r.write(record(s.desc, c));
  return 0;
}

int checksum(BuildSlot &s) {
  const CatRecord r = CatRecord::read(record(s.desc, s.category));
  // Bytes from 0x80 up count as negative: 0x41 and 0xFF sum to 65 - 1 = 64. The cast keeps this
  // the same where plain char is unsigned.
  int sum = 0;
  for (char ch : category_data(s.desc, r))
    sum += static_cast<signed char>(ch);
  return sum;
}

} // namespace
} // namespace velmora::nlslc

using namespace velmora;
using namespace velmora::nlslc;

extern "C" {

// A zero *slot allots one and runs the command in the same call; later calls pass the number back.
// For each category command 1 comes first, then the additions, then 7 to write it. The locale
// record has to be written last, because that ends the build.
int NLSLCBuildLocDesc(int *slot, int command, int32_t length, const char *text, STR *result) {
  if (slot == nullptr) return -12;
  if (command < 1 || command > 7) return -1;
  const std::string_view t(text ? text : "", length > 0 ? static_cast<std::size_t>(length) : 0);
  if (*slot == 0) {
    int free_slot = 0;
    for (int i = 1; i < kSlots && free_slot == 0; ++i)
      if (g_slots[i].desc == nullptr) free_slot = i;
    if (free_slot == 0) return -5;
    BuildSlot &s = g_slots[free_slot];
    if (int e = NLSLCCreateLocDesc(&s.desc)) return e;
    int32_t entry = 0;
    // This entry holds the category records that record() addresses, so it must exist before the
    // first command runs.
    if (int e = NLSLCAddIndex("<unknown>", s.desc, &entry)) {
      NLSLCDestroyLocDesc(&s.desc);
      return e;
    }
    s = BuildSlot{s.desc};
    *slot = free_slot;
  }
  if (*slot < 1 || *slot >= kSlots || g_slots[*slot].desc == nullptr) return -8;
  BuildSlot &s = g_slots[*slot];
  long n = 0;
  switch (command) {
  case 1: {
    if (!number(t, n) || n < 0 || n > NLSLC_WEIGHTS) return -3;
    s.category = static_cast<int>(n);
    CatRecord r;
    r.type = static_cast<uint8_t>(NLSLCCategoryType(s.category));
    r.name = kNoName;
    const int b = r.type == NLSLC_TYPE_STRINGS ? kIndex : r.type == NLSLC_TYPE_CHARS ? kChars : kWords;
    // New entries go at the block's end, so the category starts at the present count, for example
    // at 256 after 256 earlier entries.
    r.first = blk_count(s.desc->block[b]);
    r.write(record(s.desc, s.category));
    s.per_group = s.group = 0;
    return 0;
  }
  case 2: {
    if (s.category < 0 || NLSLCCategoryType(s.category) != NLSLC_TYPE_STRINGS) return -3;
    if (int e = NLSLCAddCategoryStr(s.desc, 0, s.category, t.data(), static_cast<int32_t>(t.size())))
      return e;
    return 0;
  }
  case 3:
  case 4:
    // The bound keeps the code points of add_group within 32 bits: with both values at 65536 the
    // last one is 65535 * 65536 + 65535 = 4294967295.
    if (!number(t, n) || n < 0 || n > 0x10000) return -3;
    (command == 3 ? s.per_group : s.group) = static_cast<uint32_t>(n);
    return 0;
  case 5:
    if (s.category < 0) return -3;
    return add_group(s, t);
  case 6: {
    if (s.category < 0) return -3;
    const std::string sum = std::to_string(checksum(s));
    if (result != nullptr) {
      result->data = static_cast<unsigned char *>(KQmalloc(sum.size()));
      if (result->data == nullptr) return -6;
      std::memcpy(result->data, sum.data(), sum.size());
      result->length = static_cast<int32_t>(sum.size());
    }
    return 0;
  }
  default: {
    if (s.category < 0) return -3;
    // A name such as 3.FR is refused for the locale record because the files of the other
    // categories are named that way.
    if (!plain_name(t) || (s.category == NLSLC_RECORD && t.size() > 1 && t[1] == '.')) return -12;
    const int e = write_category(s, t);
    // The slot is freed even when the write failed, and its number then gives -8 until it is
    // allotted again.
    if (s.category == NLSLC_RECORD) {
      NLSLCDestroyLocDesc(&s.desc);
      s = BuildSlot{};
    }
    return e;
  }
  }
}

int NLSloadfile(int dirlen, const char *dir, int namelen, const char *name, STR *result) {
  if (dir == nullptr || name == nullptr || result == nullptr || dirlen <= 0) return -12;
  const std::string_view n(name, namelen > 0 ? static_cast<std::size_t>(namelen) : 0);
  if (!plain_name(n)) return -12;
  std::string data;
  if (int e = read_file(std::string(dir, static_cast<std::size_t>(dirlen)) + "/" + std::string(n), data))
    return e;
  if (data.size() < 8) return -10;
  const auto *p = reinterpret_cast<const unsigned char *>(data.data());
  const uint32_t count = load_le32(p + 4);
  // The 4ull makes the sum 64 bits wide, so a huge count cannot wrap round and pass the size
  // check. With 7 strings the text starts at 8 + 28 = 36.
  if (load_le32(p) != NLSLC_KIND_STRINGS || count < 7 || data.size() < 8 + 4ull * count) return -10;
  const std::size_t base = 8 + 4ull * count;
  std::string out;
  for (uint32_t i = 0; i < 6; ++i) {
    const uint32_t off = load_le32(p + 8 + 4 * i);
    if (base + off >= data.size()) return -10;
    const char *s = data.data() + base + off;
    // The search stops at the end of the data, so a string without a terminating zero ends there.
    const std::size_t len = strnlen(s, data.size() - base - off);
    if (i) out.push_back(static_cast<char>(AM));
    out.append(s, len);
  }
  result->data = static_cast<unsigned char *>(KQmalloc(out.size()));
  if (result->data == nullptr && !out.empty()) return -6;
  if (!out.empty()) std::memcpy(result->data, out.data(), out.size());
  result->length = static_cast<int32_t>(out.size());
  return 0;
}

} // extern "C"
