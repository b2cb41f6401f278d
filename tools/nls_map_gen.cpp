// nlsmapgen: writes the map files the engine ships, built from the C
// library's character conversions:
//
//   nlsmapgen <install directory>
//
// The maps (docs/nls_map_files.md gives the file format):
//   - single-byte code pages (ISO8859-1, also named LATIN1, and
//     ISO8859-15): every byte the code page defines to the internal form of
//     its character and back; "?" stands for a character the code page
//     lacks, U+FFFD for a byte it leaves undefined;
//   - ISO-2022-KR as a pair of maps with shift sequences: "ISO2022-KR",
//     ASCII, whose shift-out byte (0x0E) switches to "ISO2022-KR.SO", the
//     characters of KS X 1001 as two bytes of 0x21 to 0x7E each, whose
//     shift-in byte (0x0F) switches back. Text written through the map
//     shifts out before a KS X 1001 character and back in before the next
//     ASCII one and at its end; read, the shifted half also takes the
//     control characters and the blank as they are, so that a line typed
//     in either state ends with its line end. (The designation that opens
//     a document, ESC $ ) C, is neither written nor consumed.)
// Exit status 0 when every map was written, 1 otherwise.
#include <iconv.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <string>

#include "velmora/nlsmap.h"
#include "velmora/nlstext.h"

namespace {

constexpr unsigned char kShiftOut = 0x0E, kShiftIn = 0x0F;
constexpr const char *kKoreanAscii = "ISO2022-KR";
constexpr const char *kKoreanShifted = "ISO2022-KR.SO";

std::string hex(const std::string &bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (unsigned char b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 0xF];
  }
  return s;
}

// The internal form of a code point.
std::string internal(uint32_t cp) {
  unsigned char b[4];
  const int n = NLSuc2utf(cp, b);
  return std::string(reinterpret_cast<const char *>(b), n > 0 ? static_cast<size_t>(n) : 0);
}

// The one code point the C library reads from bytes in a charset; nothing
// when it reads none, several or fails.
class Decoder {
public:
  explicit Decoder(const char *charset) : cd_(iconv_open("UTF-32LE", charset)) {}
  ~Decoder() {
    if (ok()) iconv_close(cd_);
  }
  Decoder(const Decoder &) = delete;
  Decoder &operator=(const Decoder &) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  std::optional<uint32_t> code_point(const std::string &bytes) {
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    char *in = const_cast<char *>(bytes.data());
    size_t in_left = bytes.size();
    unsigned char out[8];
    char *o = reinterpret_cast<char *>(out);
    size_t out_left = sizeof out;
    if (iconv(cd_, &in, &in_left, &o, &out_left) == static_cast<size_t>(-1) || in_left != 0 ||
        sizeof out - out_left != 4)
      return std::nullopt;
    return static_cast<uint32_t>(out[0]) | static_cast<uint32_t>(out[1]) << 8 |
           static_cast<uint32_t>(out[2]) << 16 | static_cast<uint32_t>(out[3]) << 24;
  }

private:
  iconv_t cd_;
};

// A table under construction, freed at the end.
class Table {
public:
  Table() = default;
  ~Table() { KQfree(m_.table); }
  Table(const Table &) = delete;
  Table &operator=(const Table &) = delete;
  bool add(const std::string &in, const std::string &out, int width, int kind = NLS_ENTRY_ORDINARY) {
    return NLSbuildmap(&m_, static_cast<int>(in.size()), in.data(), static_cast<int>(out.size()), out.data(), width,
                       kind) == 0;
  }
  const void *table() const { return m_.table; }

private:
  NLSmapbuf m_{0, nullptr};
};

// The substitutes: U+FFFD for an external byte without a character, "?"
// for a character the external form lacks.
bool substitutes(Table &in, Table &out, const std::string &question_mark = "?") {
  return in.add("", "EFBFBD", 0) && out.add("", hex(question_mark), 1);
}

bool write_map(const std::string &folder, const std::string &name, const Table &in, const Table &out) {
  const std::string path = folder + "/" + name;
  if (NLSwritemap(in.table(), out.table(), static_cast<int>(path.size()), path.c_str(),
                  static_cast<int>(name.size()), name.c_str()) != 0) {
    std::fprintf(stderr, "nlsmapgen: %s not written\n", path.c_str());
    return false;
  }
  return true;
}

// A single-byte code page under one or more names.
bool code_page(const std::string &folder, const char *charset, std::initializer_list<const char *> names) {
  Decoder dec(charset);
  if (!dec.ok()) {
    std::fprintf(stderr, "nlsmapgen: the C library does not convert %s\n", charset);
    return false;
  }
  Table in, out;
  if (!substitutes(in, out)) return false;
  for (unsigned b = 0; b < 256; ++b) {
    const std::string ext(1, static_cast<char>(b));
    const std::optional<uint32_t> cp = dec.code_point(ext);
    if (!cp) continue;
    const std::string own = internal(*cp);
    if (!in.add(hex(ext), hex(own), 0) || !out.add(hex(own), hex(ext), velmora::nls_char_width(*cp, 1)))
      return false;
  }
  for (const char *name : names)
    if (!write_map(folder, name, in, out)) return false;
  return true;
}

// ISO-2022-KR: ASCII with a shift to KS X 1001 and back.
bool iso2022_kr(const std::string &folder) {
  Table ain, aout, kin, kout;
  if (!substitutes(ain, aout) || !substitutes(kin, kout)) return false;
  for (unsigned b = 0; b < 0x80; ++b) {
    if (b == kShiftOut || b == kShiftIn) continue;
    const std::string c(1, static_cast<char>(b));
    if (!ain.add(hex(c), hex(c), 0) || !aout.add(hex(c), hex(c), velmora::nls_char_width(b, 1))) return false;
    if (b <= 0x20 && !kin.add(hex(c), hex(c), 0)) return false;
  }
  if (!ain.add(hex(std::string(1, static_cast<char>(kShiftOut))), kKoreanShifted, 0, NLS_ENTRY_SHIFT) ||
      !kin.add(hex(std::string(1, static_cast<char>(kShiftIn))), kKoreanAscii, 0, NLS_ENTRY_SHIFT))
    return false;
  // KS X 1001 as the C library's EUC-KR has it (both bytes 0xA1 to 0xFE),
  // written with the high bits cleared.
  Decoder dec("EUC-KR");
  if (!dec.ok()) {
    std::fprintf(stderr, "nlsmapgen: the C library does not convert EUC-KR\n");
    return false;
  }
  std::set<uint32_t> seen;
  for (unsigned b1 = 0xA1; b1 <= 0xFE; ++b1) {
    for (unsigned b2 = 0xA1; b2 <= 0xFE; ++b2) {
      const std::string euc{static_cast<char>(b1), static_cast<char>(b2)};
      const std::optional<uint32_t> cp = dec.code_point(euc);
      if (!cp || !seen.insert(*cp).second) continue;
      const std::string gl{static_cast<char>(b1 & 0x7F), static_cast<char>(b2 & 0x7F)};
      const std::string own = internal(*cp);
      if (!kin.add(hex(gl), hex(own), 0) || !kout.add(hex(own), hex(gl), 2)) return false;
    }
  }
  return write_map(folder, kKoreanAscii, ain, aout) && write_map(folder, kKoreanShifted, kin, kout);
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: nlsmapgen <install directory>\n");
    return 2;
  }
  const std::string folder = argv[1];
  bool ok = code_page(folder, "ISO-8859-1", {"ISO8859-1", "LATIN1"});
  ok = code_page(folder, "ISO-8859-15", {"ISO8859-15"}) && ok;
  ok = iso2022_kr(folder) && ok;
  return ok ? 0 : 1;
}
