// Map files: writing a compiled map (header and both tables), reading one
// back (older versions converted), the listing and the description of the
// loaded maps, the round-trip test of a map, and the map record of
// directory files (".kqnlsmap").
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "nls_map_internal.h"
#include "velmora/errors.h"
#include "velmora/nlstext.h"
#include "velmora/output_buffer.h"

namespace velmora {
namespace {

using namespace nlsmap;

// The writer copies these four bytes to the start of the header, and the reader compares them
// before it loads any other header field.
constexpr unsigned char kByteOrder[4] = {1, 2, 3, 4};
constexpr std::uint32_t kVersion3 = 3, kVersion2 = 2;
// Trie start and missing fields of the older table layouts.
constexpr std::size_t kTrieAtV3 = 108, kTrieAtV2 = 20, kV2SubstEnd = 20;
constexpr std::size_t kGrowV3 = 4, kGrowV2 = 92;
// Largest map file read (the trie of a map has at most 2^32 words, but no
// real map comes near this).
constexpr std::size_t kMaxMapFile = 64u << 20;
constexpr const char *kDirMapFile = "/.kqnlsmap";
// A directory record is fetched with a single read of at most this many bytes, so the name and
// checksum must lie within them.
constexpr std::size_t kDirMapRead = 255;
constexpr int kFileMode = 0660;
constexpr int kMaxInputDepth = 17;
constexpr std::size_t kMaxListed = std::size_t{1} << 20;

// True when the name is a non-empty leading part of either full name: "GB18030" and "GB18030+M"
// pass, "GB18030X" does not. The empty name needs its own test because it is a leading part of
// everything.
bool gb18030_name(std::string_view name) {
  auto lead = [&](std::string_view full) {
    return name.size() <= full.size() && full.substr(0, name.size()) == name;
  };
  return !name.empty() && (lead("GB18030") || lead("GB18030+MARKS"));
}

// Bytes of one table as written: the table, zero-padded to a multiple of 4.
std::vector<unsigned char> padded(const std::vector<unsigned char> &t) {
  std::vector<unsigned char> p(t);
  // A table takes 112 + 2 * words bytes, an even number, so the padding is either nothing or two
  // bytes: 257 words give 626 bytes, written as 628.
  p.resize(round4(t.size()), 0);
  return p;
}

// Takes the length from the trie size in the table's own head, so the caller must pass a complete
// table. The copy lets NLSwritemap change head fields without touching the caller's map.
std::vector<unsigned char> copy_table(const void *table) {
  MapView v(table);
  return std::vector<unsigned char>(v.t, v.t + v.bytes());
}

// Converts one table of an older version to the current layout; false when
// its sizes do not hold together.
bool convert_table(const unsigned char *p, std::size_t avail, std::uint32_t version, bool gb,
                   std::vector<unsigned char> &out) {
  const std::size_t trie_at = version == kFileVersion ? kHeadBytes
                              : version == kVersion3  ? kTrieAtV3
                                                      : kTrieAtV2;
  // This test must come before the subtraction below: with avail smaller than the head, avail -
  // trie_at would wrap round to a huge limit.
  if (avail < trie_at) return false;
  const std::size_t words = load_le32(p + kTrieSizeAt);
  // A trie has at least the 256 root words. The upper bound divides the space left instead of
  // doubling words, and it tolerates padding: for a current table of 628 bytes, (628 - 112) / 2
  // allows 258 words where the trie may have 257.
  if (words < kRootWords || words > (avail - trie_at) / 2) return false;
  // The zero fill matters for version 2 tables, which carry no shift slots: theirs stay zero and
  // so read as free.
  out.assign(kHeadBytes + words * 2, 0);
  if (version == kFileVersion) {
    std::memcpy(out.data(), p, out.size());
    return true;
  }
  // Trie size and flags stay; the GB18030 word is new; the default record
  // and substitute follow; version 3 tables already carry the shift slots.
  std::memcpy(out.data(), p, kGbAt);
  store_le32(out.data() + kGbAt, gb ? 1 : 0);
  // The older layouts have no GB18030 word, so these 12 bytes, the default record and the 8
  // substitute bytes, move up from offset 8 to offset 12.
  std::memcpy(out.data() + kDefaultAt, p + kGbAt, kV2SubstEnd - kGbAt);
  // The two slots take 88 bytes, from offset 20 up to the version 3 trie at 108; here they fill 24
  // to 112, the end of the current head.
  if (version == kVersion3) std::memcpy(out.data() + kShiftAt[0], p + kV2SubstEnd, 2 * kShiftSlotBytes);
  std::memcpy(out.data() + kHeadBytes, p + trie_at, words * 2);
  return true;
}

// The character list of the round trip for a table map: every input of
// the trie that has an output, shift sequences excepted.
void trie_inputs(const MapView &m, std::size_t base, std::uint16_t v, std::string &prefix,
                 std::vector<std::string> &list, int depth) {
  // Inputs are at most 8 bytes (with a prefix record on the way at each);
  // a damaged table cannot make the list grow without end.
  if (v == kNoEntry || v == kNextPage || depth > kMaxInputDepth || list.size() >= kMaxListed) return;
  // A slot value below 256 is itself the single output byte, so there is no node to follow and the
  // input collected so far is complete.
  if (v < kRootWords) {
    list.push_back(prefix);
    return;
  }
  // Slot values count from the start of their page, not of the trie, so base has to be added here
  // and to the low-nibble tables below.
  std::size_t node = base + v;
  std::uint16_t first = m.word(node);
  // The first word tells the node kinds apart: record heads are below 256, while an interior node
  // starts with a table index or 0xFFFF. An index past the trie also reads as 0xFFFF and then
  // yields 16 empty slots, so nothing is listed for it.
  if (first >= kRootWords) {
    for (unsigned h = 0; h < kNodeWords; ++h) {
      std::uint16_t t = m.word(node + h);
      if (t == kNoEntry) continue;
      for (unsigned l = 0; l < kNodeWords; ++l) {
        // An interior step uses up one input byte, high four bits first: for 0xA1 it takes word 10
        // of the node, then word 1 of the table found there.
        prefix.push_back(static_cast<char>(h << 4 | l));
        trie_inputs(m, base, m.word(base + t + l), prefix, list, depth + 1);
        prefix.pop_back();
      }
    }
    return;
  }
  if (first & kShiftRecord) return;
  list.push_back(prefix);
  // An output length of zero in the head marks a prefix record, whose second word is the
  // continuation for longer inputs. Following it uses no input byte, so prefix is passed on
  // unchanged.
  if ((first & 0xF) == 0) trie_inputs(m, base, m.word(node + 1), prefix, list, depth + 1);
}

// Encodes values up to 0xFFFF, which is as far as the callers here count; surrogate values get
// three bytes like their neighbours. U+20AC becomes E2 82 AC.
std::string utf8_of(std::uint32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | cp >> 6);
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xE0 | cp >> 12);
    s += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

// The block comes from KQmalloc and passes to the caller. The length leaves out the closing zero
// byte, and because of that byte even an empty result has a block of its own.
STR to_result(const std::string &s) {
  auto *p = static_cast<unsigned char *>(KQmalloc(s.size() + 1));
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = 0;
  return STR{static_cast<int32_t>(s.size()), p};
}

std::string hexbytes(const unsigned char *p, std::size_t n) {
  static const char d[] = "0123456789ABCDEF";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

} // namespace

// Builds the entry in the current version: the 56-byte header, then the input and output tables,
// both padded. The entry is assigned only after the checks have passed, so on failure it keeps its
// old contents and just error is set.
bool nls_read_map_file(const std::string &path, std::vector<unsigned char> &entry, std::string &error) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    error = "cannot open " + path;
    return false;
  }
  std::vector<unsigned char> file;
  file.reserve(kFileHeadBytes);
  char buf[65536];
  // The last, partly filled block makes read fail although it delivered bytes, so gcount decides
  // whether there is still something to append. The size test inside the loop stops an oversized
  // file early, at most one buffer past the limit.
  while (f.read(buf, sizeof buf) || f.gcount() > 0) {
    file.insert(file.end(), buf, buf + f.gcount());
    if (file.size() > kMaxMapFile) {
      error = "map file too large";
      return false;
    }
  }
  if (file.size() < kFileHeadBytes || std::memcmp(file.data(), kByteOrder, 4) != 0) {
    error = "not a map file of this byte order";
    return false;
  }
  const std::uint32_t version = load_le32(file.data() + kFileVersionAt);
  const std::uint32_t namelen = load_le32(file.data() + kFileNameLenAt);
  const std::size_t insize = load_le32(file.data() + kFileInSizeAt);
  const std::size_t outsize = load_le32(file.data() + kFileOutSizeAt);
  if (version != kFileVersion && version != kVersion3 && version != kVersion2) {
    error = "unknown map file version " + std::to_string(version);
    return false;
  }
  // The order keeps the subtractions from wrapping: the file is known to hold the header, and
  // insize is known to fit behind it before it is subtracted for the outsize test. Bytes after the
  // second table are tolerated.
  if (namelen > kNameMax || insize > file.size() - kFileHeadBytes ||
      outsize > file.size() - kFileHeadBytes - insize) {
    error = "map file sizes do not match its length";
    return false;
  }
  const std::string_view name(reinterpret_cast<const char *>(file.data() + kFileNameAt), namelen);
  const bool gb = gb18030_name(name);
  std::vector<unsigned char> in, out;
  // The second table is found by the size stored in the file, which includes padding, and not by
  // the trie size of the first.
  if (!convert_table(file.data() + kFileHeadBytes, insize, version, gb, in) ||
      !convert_table(file.data() + kFileHeadBytes + insize, outsize, version, gb, out)) {
    error = "map tables do not match their sizes";
    return false;
  }
  // Name and byte-order mark are kept from the file. Version, sizes and checksum are replaced,
  // since conversion can change the length and the bytes of both tables.
  entry.assign(file.begin(), file.begin() + kFileHeadBytes);
  store_le32(entry.data() + kFileVersionAt, kFileVersion);
  // The header holds padded sizes, because readers such as NLSlistmaps find the output table at 56
  // + insize. The checksum below is given the unpadded tables, just as in NLSwritemap.
  store_le32(entry.data() + kFileInSizeAt, static_cast<std::uint32_t>(round4(in.size())));
  store_le32(entry.data() + kFileOutSizeAt, static_cast<std::uint32_t>(round4(out.size())));
  store_le32(entry.data() + kFileSumAt, nls_map_checksum(in.data(), out.data()));
  auto pin = padded(in), pout = padded(out);
  entry.insert(entry.end(), pin.begin(), pin.end());
  entry.insert(entry.end(), pout.begin(), pout.end());
  return true;
}

} // namespace velmora

using namespace velmora;
using namespace velmora::nlsmap;

extern "C" {

// Builds the whole file image in memory before opening the path, so a refused argument or name
// leaves an existing file as it was. Path and name are counted strings; returns 0, or -1 after
// printing a message.
KQ_EXPORT int NLSwritemap(const void *input_map, const void *output_map, int pathlen, const char *path,
                          int namelen, const char *name) {
  if (input_map == nullptr || output_map == nullptr || path == nullptr || pathlen <= 0) {
    std::fprintf(velmora::error_output(), "Error opening map file(errno = %d).\n", EINVAL);
    return -1;
  }
  const std::string file(path, static_cast<std::size_t>(pathlen));
  std::string_view header_name;
  if (namelen > 0 && name != nullptr) {
    header_name = std::string_view(name, static_cast<std::size_t>(namelen));
  } else {
    // Without a given name the last path component is used: "maps/KOI8" gives "KOI8". A path that
    // ends in a separator gives an empty name and is refused below.
    std::size_t cut = file.find_last_of("/\\");
    header_name = std::string_view(file).substr(cut == std::string::npos ? 0 : cut + 1);
  }
  // The name field runs from offset 12 to the input size at 44, so 32 bytes is the most that fits
  // without overwriting the sizes.
  if (header_name.empty() || header_name.size() > kNameMax) {
    std::fprintf(velmora::error_output(), "Bad map name length %zu\n", header_name.size());
    return -1;
  }

  // The tables as written: the GB18030 word by the name, and a stateful
  // input table's shift slots copied to the output table.
  std::vector<unsigned char> in = copy_table(input_map), out = copy_table(output_map);
  const std::uint32_t gb = gb18030_name(header_name) ? 1 : 0;
  // The word is set both ways, so whatever the caller's tables carried here is replaced. These
  // edits have to precede the checksum, which must describe the tables as they are written.
  store_le32(in.data() + kGbAt, gb);
  store_le32(out.data() + kGbAt, gb);
  if (MapView(in.data()).stateful()) {
    store_le32(out.data() + kFlagsAt, load_le32(out.data() + kFlagsAt) | kFlagStateful);
    std::memcpy(out.data() + kShiftAt[0], in.data() + kShiftAt[0], 2 * kShiftSlotBytes);
  }

  // The zero fill also covers the rest of the name field behind a short name, so equal maps and
  // names give equal files.
  std::vector<unsigned char> bytes(kFileHeadBytes, 0);
  std::memcpy(bytes.data(), kByteOrder, 4);
  store_le32(bytes.data() + kFileVersionAt, kFileVersion);
  store_le32(bytes.data() + kFileNameLenAt, static_cast<std::uint32_t>(header_name.size()));
  std::memcpy(bytes.data() + kFileNameAt, header_name.data(), header_name.size());
  store_le32(bytes.data() + kFileInSizeAt, static_cast<std::uint32_t>(round4(in.size())));
  store_le32(bytes.data() + kFileOutSizeAt, static_cast<std::uint32_t>(round4(out.size())));
  store_le32(bytes.data() + kFileSumAt, nls_map_checksum(in.data(), out.data()));
  for (const auto *t : {&in, &out}) {
    auto p = padded(*t);
    bytes.insert(bytes.end(), p.begin(), p.end());
  }

  // Map files are shared with the engine's group, not with every user.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  if (fd < 0) {
    std::fprintf(velmora::error_output(), "Error opening map file(errno = %d).\n", errno);
    return -1;
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno and would make this loop run for ever, so it is
    // reported as EIO. A short write is no error: done advances and the rest is sent next time.
    if (n <= 0) {
      std::fprintf(velmora::error_output(), "Error writing map file(errno = %d).\n", n < 0 ? errno : EIO);
      ::close(fd);
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so the map counts as written only when
  // close succeeds.
  if (::close(fd) != 0) {
    std::fprintf(velmora::error_output(), "Error writing map file(errno = %d).\n", errno);
    return -1;
  }
  return 0;
}

// Gives one row for each loaded map, rows parted by AM and fields by VM: name, input size, output
// size, multibyte flag, wide flag. The sizes are the padded ones of the header. Without a map area
// the result stays empty and -1 is returned.
KQ_EXPORT int NLSlistmaps(STR *result) {
  if (result != nullptr) *result = STR{0, nullptr};
  const NlsMapArea *area = nls_map_area();
  if (area == nullptr || result == nullptr) return -1;
  std::vector<std::pair<std::string, std::string>> rows;
  for (std::uint32_t off : area->entries) {
    const unsigned char *hdr = area->base + off;
    // The stored length is cut to the 32 bytes of the name field, so a damaged header cannot pull
    // neighbouring fields into the name.
    std::string name(reinterpret_cast<const char *>(hdr + kFileNameAt),
                     std::min<std::size_t>(load_le32(hdr + kFileNameLenAt), kNameMax));
    const std::uint32_t insize = load_le32(hdr + kFileInSizeAt), outsize = load_le32(hdr + kFileOutSizeAt);
    // The flags are taken from the output table, which starts behind the header and the padded
    // input table. Bits 8 and 9 are the multibyte and wide flags printed below.
    const std::uint32_t flags = MapView(hdr + kFileHeadBytes + insize).flags();
    char vm = static_cast<char>(VM);
    std::string row = name + vm + std::to_string(insize) + vm + std::to_string(outsize) + vm +
                      std::to_string(flags >> 8 & 1) + vm + std::to_string(flags >> 9 & 1);
    rows.emplace_back(std::move(name), std::move(row));
  }
  // Bytes are compared as unsigned, so names with bytes above 0x7F sort after ASCII names whatever
  // the sign of char.
  std::sort(rows.begin(), rows.end(), [](const auto &a, const auto &b) {
    return std::lexicographical_compare(
        a.first.begin(), a.first.end(), b.first.begin(), b.first.end(),
        [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
  });
  std::string s;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) s += static_cast<char>(AM);
    s += rows[i].second;
  }
  *result = to_result(s);
  return 0;
}

// Describes one table of a map, the input table for direction 0 and the output table otherwise.
// The head comes first, then one AM-separated line per entry with input, output, width and nested
// mark; bytes are in hexadecimal. The caller owns the result.
KQ_EXPORT int NLSmapinfo(int namelen, const char *name, int direction, STR *result) {
  if (result != nullptr) *result = STR{0, nullptr};
  void *in = nullptr, *out = nullptr;
  std::uint32_t sum = 0;
  if (result == nullptr || NLSfindmap(namelen, name, &in, &out, &sum) != 0 || in == nullptr) return -1;
  const MapView m(direction == 0 ? in : out);
  const char vm = static_cast<char>(VM), fm = static_cast<char>(AM);

  // The head: trie size, flags, both shift slots, the default entry.
  std::string s = std::to_string(m.words()) + vm + std::to_string(m.flags());
  for (int k = 0; k < 2; ++k) {
    // The four sequence bytes are printed raw in decimal, so a free slot still fills its place as
    // 0,0,0,0 and the later fields keep their positions.
    const unsigned char *seq = m.t + kShiftAt[k] + kShiftSeqAt;
    s += vm;
    s += std::to_string(seq[0]) + "," + std::to_string(seq[1]) + "," + std::to_string(seq[2]) + "," +
         std::to_string(seq[3]);
    s += vm + std::to_string(m.shift_name(k).size()) + vm + std::string(m.shift_name(k)) + vm +
         std::to_string(m.shift_target(k));
  }
  std::string_view sub = m.substitute();
  s += vm + hexbytes(reinterpret_cast<const unsigned char *>(sub.data()), sub.size());

  auto line = [&](const std::string &input, const std::string &output, int width, int nested) {
    s += fm + hexbytes(reinterpret_cast<const unsigned char *>(input.data()), input.size()) + vm +
         hexbytes(reinterpret_cast<const unsigned char *>(output.data()), output.size()) + vm +
         std::to_string(width) + vm + std::to_string(nested);
  };
  const std::uint32_t type = m.type();
  if (type == kTypeUtf8 || type == kTypeUcs2Be || type == kTypeUcs2Le) {
    // Every code point of the basic plane, in the map's external form and
    // the internal form, explicit entries taking precedence.
    for (std::uint32_t cp = 0; cp <= 0xFFFF; ++cp) {
      std::string ext;
      if (type == kTypeUtf8) {
        ext = utf8_of(cp);
      } else {
        unsigned char two[2] = {static_cast<unsigned char>(cp >> 8), static_cast<unsigned char>(cp)};
        // U+20AC is the byte pair 20 AC in the big-endian form and AC 20 after this swap.
        if (type == kTypeUcs2Le) std::swap(two[0], two[1]);
        ext.assign(reinterpret_cast<char *>(two), 2);
      }
      unsigned char ib[4];
      // NLSuc2utf fills ib and returns the length while the arguments are evaluated, so the bytes
      // are in place before the string constructor copies them.
      std::string internal(reinterpret_cast<char *>(ib), static_cast<std::size_t>(NLSuc2utf(cp, ib)));
      // Which side is looked up follows from the table itself, whose default width is 0 for an
      // input table, and not from the direction argument.
      const std::string &from = m.is_input() ? ext : internal;
      const std::string &to = m.is_input() ? internal : ext;
      Match hit = match(m, reinterpret_cast<const unsigned char *>(from.data()), from.size());
      // A match counts as an explicit entry for this character only if it took the whole input; a
      // shorter one belongs to some other, shorter input.
      if (hit.kind == MatchKind::Record && hit.consumed == from.size()) {
        line(from, std::string(reinterpret_cast<const char *>(hit.out), hit.outlen), hit.width, 0);
      } else if (hit.kind == MatchKind::Byte && hit.consumed == from.size()) {
        line(from, std::string(1, static_cast<char>(hit.byte)), 0, 0);
      } else {
        line(from, to, m.is_input() ? 0 : nls_char_width(cp, m.default_width()), 0);
      }
    }
  } else {
    // Every entry of the trie, depth first in byte order.
    std::vector<std::string> inputs;
    std::string prefix;
    for (unsigned b0 = 0; b0 < kRootWords; ++b0) {
      std::size_t page = 0;
      std::uint16_t v = m.word(b0);
      // A root slot of 0xFF00 sends this first byte to the next page, whose root starts 65280
      // words further on: for byte 0x8E, from word 142 to word 65422. The size test ends the chain
      // when no further page exists.
      while (v == kNextPage && (page + 1) * kPageWords < m.words())
        v = m.word(++page * kPageWords + b0);
      prefix.assign(1, static_cast<char>(b0));
      trie_inputs(m, page * kPageWords, v, prefix, inputs, 0);
      // trie_inputs leaves shift records out, so a shift sequence of one byte gets its line here;
      // prefix is back to the single first byte by now. These lines go straight into s and thus
      // stand before the ordinary entries, which are added after the loop.
      if (!m.shift_sequence(0).empty() || !m.shift_sequence(1).empty()) {
        Match hit = match(m, reinterpret_cast<const unsigned char *>(prefix.data()), 1);
        if (hit.kind == MatchKind::Shift) {
          s += fm + hexbytes(reinterpret_cast<const unsigned char *>(prefix.data()), 1) + vm + vm + "0" + vm +
               "0" + " (Shift Character)";
        }
      }
    }
    for (const std::string &input : inputs) {
      // The list holds inputs only, so each is matched again to get its output. A Byte match
      // carries its output in the slot value and has no out pointer, hence the separate branch.
      Match hit = match(m, reinterpret_cast<const unsigned char *>(input.data()), input.size());
      if (hit.kind == MatchKind::Byte)
        line(input, std::string(1, static_cast<char>(hit.byte)), 0, 0);
      else
        line(input, std::string(reinterpret_cast<const char *>(hit.out), hit.outlen), hit.width,
             hit.kind == MatchKind::Escape || hit.consumed < input.size() ? 1 : 0);
    }
  }
  *result = to_result(s);
  return 0;
}

// Maps each character in and back out and returns 1 if all come back byte for byte, 0 at the first
// that differs or for a null table. A table map without entries gives an empty list and so returns
// 1.
KQ_EXPORT int NLSmaproundtrip(const void *input_map, const void *output_map, int mode) {
  if (input_map == nullptr || output_map == nullptr) return 0;
  const MapView in(input_map);
  std::vector<std::string> list;
  const std::uint32_t type = in.type();
  if (type == kTypeUcs2Be || type == kTypeUcs2Le) {
    for (std::uint32_t cp = 0; cp <= 0xFFFF; ++cp) {
      char two[2] = {static_cast<char>(cp >> 8), static_cast<char>(cp)};
      if (type == kTypeUcs2Le) std::swap(two[0], two[1]);
      list.emplace_back(two, 2);
    }
  } else if (type == kTypeUtf8) {
    for (std::uint32_t cp = 0; cp <= 0xFFFF; ++cp)
      list.push_back(utf8_of(cp));
  } else {
    std::string prefix;
    // The same page walk as in NLSmapinfo: the chain must be followed to the page that really
    // holds this first byte, as slot values count from that page.
    for (unsigned b0 = 0; b0 < kRootWords; ++b0) {
      std::size_t page = 0;
      std::uint16_t v = in.word(b0);
      while (v == kNextPage && (page + 1) * kPageWords < in.words())
        v = in.word(++page * kPageWords + b0);
      prefix.assign(1, static_cast<char>(b0));
      trie_inputs(in, page * kPageWords, v, prefix, list, 0);
    }
  }
  // Each character goes in and out on its own, so that an escape prefix or
  // a shift in one cannot reach into the next.
  for (const std::string &ext : list) {
    int st = 0;
    STR internal =
        NLSSTRmap(static_cast<int>(ext.size()), reinterpret_cast<const unsigned char *>(ext.data()),
                  const_cast<void *>(input_map), &st, mode);
    STR back = NLSSTRmap(internal.length, internal.data, const_cast<void *>(output_map), &st, mode);
    // The length is compared first, so memcmp never reads beyond the mapped-back string.
    const bool same = back.length == static_cast<int32_t>(ext.size()) &&
                      std::memcmp(back.data, ext.data(), ext.size()) == 0;
    // Both results are freed before the verdict is acted on, so the early return leaks nothing.
    KQfree(internal.data);
    KQfree(back.data);
    if (!same) return 0;
  }
  return 1;
}

// Finds the map of a directory from its record file, or from the default when the record cannot be
// opened. Any output pointer may be null; the others are cleared first, so they are defined on
// failure too.
KQ_EXPORT int NLSgetdirmap(const char *path, char **mapname, void **mapin, void **mapout, uint32_t *mapid) {
  if (mapname != nullptr) *mapname = nullptr;
  if (mapin != nullptr) *mapin = nullptr;
  if (mapout != nullptr) *mapout = nullptr;
  if (mapid != nullptr) *mapid = 0;
  if (path == nullptr) return -1;

  // The record: the map name on the first line, the checksum at assignment
  // on the second.
  std::string name;
  std::uint32_t recorded = 0;
  bool from_file = false;
  const std::string record = std::string(path) + kDirMapFile;
  int fd = ::open(record.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buf[kDirMapRead];
    ssize_t n;
    do {
      n = ::read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    std::string_view text(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    std::size_t nl = text.find('\n');
    // Without a line end nl is npos and the whole text becomes the name; recorded then stays 0,
    // which turns off the checksum comparison below.
    std::string_view first = text.substr(0, nl);
    if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
    name.assign(first);
    if (nl != std::string_view::npos) {
      // Reads decimal digits up to the first other character: a record of "KOI8", a line end and
      // "123" gives the name KOI8 and the checksum 123.
      for (char c : text.substr(nl + 1)) {
        if (c < '0' || c > '9') break;
        recorded = recorded * 10 + static_cast<std::uint32_t>(c - '0');
      }
    }
    from_file = true;
  } else {
    name = NLSdefdirmap != nullptr ? NLSdefdirmap : "NONE";
  }

  void *in = nullptr, *out = nullptr;
  std::uint32_t sum = 0;
  if (NLSfindmap(static_cast<int>(name.size()), name.data(), &in, &out, &sum) != 0) {
    // NLSopenelse decides what an unknown map means: when set, the call warns and fails; when
    // zero, it goes on without a warning and returns 0.
    if (NLSopenelse) {
      warning(KQMSG_NO_MAP, name.c_str());
      return -1;
    }
  } else if (recorded != 0 && recorded != sum) {
    warning(KQMSG_MAP_CHANGED, name.c_str());
  }
  if (mapin != nullptr) *mapin = in;
  if (mapout != nullptr) *mapout = out;
  if (mapid != nullptr) *mapid = sum;
  // The name is returned only if it came from a record, so a null mapname after success tells the
  // caller that the default was used. The copy is a KQmalloc block that passes to the caller.
  if (mapname != nullptr && from_file) {
    *mapname = static_cast<char *>(KQmalloc(name.size() + 1));
    std::memcpy(*mapname, name.c_str(), name.size() + 1);
  }
  return 0;
}
}
