// Finding a map by name: "NONE" (no conversion), the maps loaded into the
// NLS segment, and the built-in maps "UNICODE", "CODEUNI" and "UTF8", which
// are compiled once per process through the builder.
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include "nls_map_internal.h"

namespace velmora {
namespace {

// Meaningful only while g_area_attached is true, so readers go through nls_map_area(). The base
// address is borrowed from whoever attached it, while the list of header offsets is a copy.
NlsMapArea g_area;
bool g_area_attached = false;

// The map tables are released with KQfree, so the default delete of unique_ptr must not reach
// them.
struct KqFree {
  void operator()(unsigned char *p) const { KQfree(p); }
};
using TablePtr = std::unique_ptr<unsigned char, KqFree>;

struct BuiltinMap {
  std::string_view name;
  TablePtr input, output;
  std::uint32_t checksum = 0;
};

// Two uppercase digits per byte, high half first: {0xF8, 0xF7} gives "F8F7".
std::string hex(std::initializer_list<unsigned> bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (unsigned b : bytes) {
    s += digits[b >> 4 & 0xF];
    s += digits[b & 0xF];
  }
  return s;
}

// One entry; the built-in entries are all well formed.
void add(NLSmapbuf &m, const std::string &in, const std::string &out, int width) {
  NLSbuildmap(&m, static_cast<int>(in.size()), in.data(), static_cast<int>(out.size()), out.data(), width,
              NLS_ENTRY_ORDINARY);
}

// Replaces the whole flags word, so a caller passes the complete set, and only once the entries
// have given the buffer a table.
void set_flags(NLSmapbuf &m, std::uint32_t flags) {
  store_le32(m.table + nlsmap::kFlagsAt, flags);
}

// The external form of the mark byte b (0x80, 0xF8-0xFF) in each built-in
// map: its code point U+F8xx (U+F8F7 for 0x80) as UCS-2 big-endian, UCS-2
// little-endian or UTF-8.
enum class Builtin { Unicode, CodeUni, Utf8 };
std::string external(Builtin kind, unsigned b) {
  unsigned low = b == SQLNULL_BYTE ? 0xF7 : b;
  switch (kind) {
  case Builtin::Unicode:
    return hex({0xF8, low});
  case Builtin::CodeUni:
    return hex({low, 0xF8});
  case Builtin::Utf8:
    break;
  }
  // For 0x80, low is 0xF7 and its six low bits are 0x37, so the last byte is 0xB7: EF A3 B7 is
  // U+F8F7.
  return hex({0xEF, 0xA3, 0x80 | (low & 0x3F)});
}

BuiltinMap build(Builtin kind, std::string_view name) {
  // Indexed by the enum value, so the order here must follow Builtin.
  static constexpr std::uint32_t kType[] = {nlsmap::kTypeUcs2Be, nlsmap::kTypeUcs2Le, nlsmap::kTypeUtf8};
  const std::uint32_t type = kType[static_cast<int>(kind)];
  NLSmapbuf in{0, nullptr}, out{0, nullptr};
  add(in, "", "EFBFBD", 0);
  add(out, "", kind == Builtin::Unicode ? "003F" : kind == Builtin::CodeUni ? "3F00" : "EFBFBD", 1);
  // Visits 0x80, then jumps to 0xF8 and runs to 0xFF. The counter is wider than a byte so that it
  // can reach 0x100 and end the loop.
  for (unsigned b = 0x80; b <= 0xFF; b = b == 0x80 ? 0xF8 : b + 1) {
    add(in, external(kind, b), hex({b}), 0);
    add(out, hex({b}), external(kind, b), 1);
  }
  set_flags(in, type | nlsmap::kFlagMultibyte);
  set_flags(out, type | nlsmap::kFlagMultibyte | nlsmap::kFlagWide);
  BuiltinMap m{name, TablePtr(in.table), TablePtr(out.table)};
  m.checksum = nls_map_checksum(in.table, out.table);
  return m;
}

// The tables are built on the first call, with call_once holding back concurrent callers, and stay
// at the same address afterwards, so the pointers handed out remain usable.
const BuiltinMap *builtin(std::string_view name) {
  static std::once_flag once;
  static BuiltinMap maps[3];
  std::call_once(once, [] {
    maps[0] = build(Builtin::Unicode, "UNICODE");
    maps[1] = build(Builtin::CodeUni, "CODEUNI");
    maps[2] = build(Builtin::Utf8, "UTF8");
  });
  for (const BuiltinMap &m : maps)
    if (m.name == name) return &m;
  return nullptr;
}

} // namespace

const NlsMapArea *nls_map_area() {
  return g_area_attached ? &g_area : nullptr;
}

void nls_attach_map_area(const unsigned char *base, std::span<const uint32_t> entries) {
  g_area.base = base;
  g_area.entries.assign(entries.begin(), entries.end());
  // A null base detaches: nls_map_area() then returns null and lookups skip the segment.
  g_area_attached = base != nullptr;
}

// A plain byte sum modulo 2^32 over both tables; a null table adds nothing.
uint32_t nls_map_checksum(const void *input_map, const void *output_map) {
  std::uint32_t sum = 0;
  for (const void *t : {input_map, output_map}) {
    if (t == nullptr) continue;
    nlsmap::MapView v(t);
    for (std::size_t i = 0, n = v.bytes(); i < n; ++i)
      sum += v.t[i];
  }
  return sum;
}

} // namespace velmora

using namespace velmora;
using namespace velmora::nlsmap;

extern "C" {

// A segment map is found before a built-in map of the same name. The outputs are cleared first, so
// an unknown name leaves them null and zero.
KQ_EXPORT int NLSfindmap(int length, const char *name, void **input_map, void **output_map, uint32_t *id) {
  void *dummy_in = nullptr, *dummy_out = nullptr;
  uint32_t dummy_id = 0;
  if (input_map == nullptr) input_map = &dummy_in;
  if (output_map == nullptr) output_map = &dummy_out;
  if (id == nullptr) id = &dummy_id;
  *input_map = nullptr;
  *output_map = nullptr;
  *id = 0;
  if (length < 0 || (length > 0 && name == nullptr)) return -1;
  const std::string_view wanted(name != nullptr ? name : "", static_cast<std::size_t>(length));
  // Success with both maps null; NLSSTRmap copies text unchanged when given a null map.
  if (wanted == "NONE") return 0;

  // The maps loaded into the NLS segment, in their order there.
  if (const NlsMapArea *area = nls_map_area()) {
    for (std::uint32_t off : area->entries) {
      const unsigned char *hdr = area->base + off;
      std::uint32_t n = load_le32(hdr + kFileNameLenAt);
      // Lengths are compared first, so memcmp only runs over names of equal size.
      if (n != wanted.size() || std::memcmp(hdr + kFileNameAt, wanted.data(), n) != 0) continue;
      // The input table follows the file header directly, and the output table starts where the
      // input table's recorded size ends.
      unsigned char *in = const_cast<unsigned char *>(hdr + kFileHeadBytes);
      *input_map = in;
      *output_map = in + load_le32(hdr + kFileInSizeAt);
      *id = load_le32(hdr + kFileSumAt);
      // The first name match ends the search. With another version the result is -1 although the
      // outputs are already filled, so callers must test the result first.
      return load_le32(hdr + kFileVersionAt) == kFileVersion ? 0 : -1;
    }
  }

  // The tables stay owned by the static built-in maps; the caller must not free them.
  if (const BuiltinMap *m = builtin(wanted)) {
    *input_map = m->input.get();
    *output_map = m->output.get();
    *id = m->checksum;
    return 0;
  }
  return -1;
}
}
