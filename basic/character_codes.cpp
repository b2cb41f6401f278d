// Characters and codes: seq, char, uniseq, unichar, bytetype, byteval, num,
// alpha, seqsum, checksum, ascii, ebcdic, dtx.
#include <algorithm>
#include <cstring>
#include <string>

#include "string_frame.h"
#include "string_handlers.h"
#include "velmora/numbers.h"
#include "velmora/strtext.h"
#include "velmora/string_services.h"

namespace velmora::basic {
namespace {

// The largest value of 21 bits, which is what a four-byte UTF-8 sequence can carry; op_unichar's
// four-byte buffer depends on this limit.
constexpr uint32_t kHighestCodePoint = 0x1FFFFF;
constexpr uint16_t kCrcPolynomial = 0x1021;

// The first character of s decoded from at most four bytes (never read past
// the text): its length, or 0 when the bytes do not decode.
int first_code_point(STR s, uint32_t *cp) {
  // The zero padding makes a sequence cut off by the end of the text show zeros instead of stray
  // bytes. The length must be positive, since a negative one would become a huge copy; both
  // callers test for that first.
  unsigned char b[4] = {0, 0, 0, 0};
  std::memcpy(b, s.data, static_cast<size_t>(std::min<int32_t>(s.length, 4)));
  return NLSutf2uc(b, cp);
}

// The view borrows the caller's byte and is valid only as long as that byte exists.
std::string_view byte_text(const unsigned char &c) {
  return std::string_view(reinterpret_cast<const char *>(&c), 1);
}

} // namespace

// Gives the first byte itself unless NLS is on and the byte lies in 0x81 to 0xF7; then the
// character is decoded and stored only if its code fits a byte. A code of 233 is stored, while
// 8364 gives a warning and an empty string.
void op_seq() {
  // Declarators are evaluated from left to right, so the slots are fetched in operand order, and
  // all of them before any early return.
  vdesc *s = fetch_slot(), *r = fetch_slot();
  StringOperand t;
  if (!t.load(s)) return;
  if (t.null()) return store_sqlnull(r);
  if (t.size() <= 0) return store_int(r, variant_word() ? 255 : 0);
  const unsigned char first = t.data()[0];
  if (!NLSon || first < 0x81 || first >= 0xF8) return store_int(r, first);
  uint32_t cp = 0;
  if (first_code_point(t.str(), &cp) == 0) {
    warning(KQMSG_CHAR_UNDECODABLE);
    return store_string(r, {});
  }
  if (cp >= 256) {
    warning(KQMSG_CHAR_BEYOND_BYTE);
    return store_string(r, {});
  }
  store_int(r, static_cast<int32_t>(cp));
}

void op_char() {
  vdesc *n_v = fetch_slot(), *r = fetch_slot();
  int32_t n = 0;
  bool null = false;
  if (!int_operand(n_v, &n, &null)) return;
  if (null) return store_sqlnull(r);
  // Only the low eight bits count: 256 gives character 0, 300 gives 44 and -1 gives 255.
  const unsigned char c = static_cast<unsigned char>(n & 0xFF);
  // The same byte range that op_seq decodes, so the two agree; 0x80 and the bytes from 0xF8 up
  // stay single bytes.
  if (NLSon && !variant_word() && c >= 0x81 && c <= 0xF7) {
    unsigned char u[4];
    const int len = NLSuc2utf(c, u);
    return store_string(r, std::string_view(reinterpret_cast<const char *>(u), static_cast<size_t>(len)));
  }
  store_string(r, byte_text(c));
}

// Unlike op_seq it decodes whatever the NLS setting, has no upper limit of 255, and answers empty
// or undecodable text with an empty string and no warning.
void op_uniseq() {
  vdesc *s = fetch_slot(), *r = fetch_slot();
  StringOperand t;
  if (!t.load(s)) return;
  if (t.null()) return store_sqlnull(r);
  uint32_t cp = 0;
  if (t.size() <= 0 || first_code_point(t.str(), &cp) == 0) return store_string(r, {});
  store_int(r, static_cast<int32_t>(cp));
}

void op_unichar() {
  vdesc *n_v = fetch_slot(), *r = fetch_slot();
  int32_t n = 0;
  bool null = false;
  if (!int_operand(n_v, &n, &null)) return;
  if (null) return store_sqlnull(r);
  // The sign is tested before the cast, which would turn a negative number into a large positive
  // one.
  if (n < 0 || static_cast<uint32_t>(n) > kHighestCodePoint) return store_string(r, {});
  unsigned char u[4];
  const int len = NLSuc2utf(static_cast<uint32_t>(n), u);
  store_string(r, std::string_view(reinterpret_cast<const char *>(u), static_cast<size_t>(len)));
}

void op_bytetype() {
  vdesc *n_v = fetch_slot(), *r = fetch_slot();
  int32_t n = 0;
  bool null = false;
  if (!int_operand(n_v, &n, &null)) return;
  if (null) return store_sqlnull(r);
  // For a lead byte the kind is the length of its sequence, so 195 gives 2; 0 is a continuation
  // byte such as 130, 5 stands for 248 to 255, and -1 remains for numbers outside a byte.
  int32_t kind = -1;
  if (n >= 0 && n <= 127)
    kind = 1;
  else if (n >= 128 && n <= 191)
    kind = 0;
  else if (n >= 192 && n <= 223)
    kind = 2;
  else if (n >= 224 && n <= 239)
    kind = 3;
  else if (n >= 240 && n <= 247)
    kind = 4;
  else if (n >= 248 && n <= 255)
    kind = 5;
  store_int(r, kind);
}

void op_byteval() {
  vdesc *s = fetch_slot(), *n_v = fetch_slot(), *r = fetch_slot();
  StringOperand t;
  int32_t n = 0;
  bool null = false;
  if (!t.load(s) || !int_operand(n_v, &n, &null)) return;
  if (t.null() || null) return store_sqlnull(r);
  // Positions count from 1. Since a byte is 0 to 255, -1 cannot be mistaken for one; position 0
  // and positions past the end give it.
  store_int(r, n >= 1 && n <= t.size() ? t.data()[n - 1] : -1);
}

void op_num() {
  vdesc *v = fetch_slot(), *r = fetch_slot();
  int32_t answer = 0;
  // Looks at the descriptor's type directly instead of loading a string operand, so that SQL null
  // gives 0 here and not null.
  switch (v->type) {
  case VD_DOUBLE:
  case VD_INTEGER:
    answer = 1;
    break;
  case VD_STRING:
    // Empty text counts as a number, and the test short-circuits so that numform is not called for
    // it.
    answer = v->w0.len <= 0 || numform(STR{v->w0.len, v->w1.data}) ? 1 : 0;
    break;
  default:
    break; // the unassigned value, SQL null and handles are not numbers, without a warning
  }
  store_int(r, answer);
}

void op_alpha() {
  vdesc *s = fetch_slot(), *r = fetch_slot();
  StringOperand t;
  if (!t.load(s)) return;
  if (t.null()) return store_sqlnull(r);
  HookMark mark(kHookAlpha);
  const int answer = alphaform(t.str());
  store_int(r, answer);
}

void op_seqsum() {
  vdesc *s = fetch_slot(), *r = fetch_slot();
  StringOperand t;
  if (!t.load(s)) return;
  if (t.null()) return store_sqlnull(r);
  // Bytes from TM upwards are left out: "AB" gives 65 + 66 = 131, with or without a mark between
  // the letters. The sum is kept in 64 bits and only its low 32 are stored.
  int64_t sum = 0;
  for (int32_t i = 0; i < t.size(); ++i)
    if (t.data()[i] < TM) sum += t.data()[i];
  store_int(r, static_cast<int32_t>(sum));
}

// CRC-16/XMODEM: polynomial 0x1021, initial value 0, most significant bit
// first, no final exclusive-or.
void op_checksum() {
  vdesc *s = fetch_slot(), *r = fetch_slot();
  StringOperand t;
  if (!t.load(s)) return;
  if (t.null()) return store_sqlnull(r);
  uint16_t crc = 0;
  for (int32_t i = 0; i < t.size(); ++i) {
    // The byte enters at the top of the register and is shifted out in eight steps. A single byte
    // 0x01 gives 0x0100, after seven shifts 0x8000, and the eighth drops the top bit and leaves
    // 0x1021, so the result is 4129. Empty text gives 0.
    crc = static_cast<uint16_t>(crc ^ (t.data()[i] << 8));
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ kCrcPolynomial : crc << 1);
  }
  store_int(r, crc);
}

namespace {
// ASCII and EBCDIC: a copy of the text, translated.
void translate(STR (*service)(STR)) {
  // The service may overwrite the text, so it gets a private copy. What it returns becomes the
  // result and the copy is not freed here, so a service passed in must hand back the buffer it was
  // given.
  vdesc *s = fetch_slot(), *r = fetch_slot();
  StringOperand t;
  if (!t.load(s)) return;
  if (t.null()) return store_sqlnull(r);
  STR copy = t.copy();
  adopt_string(r, service(copy));
}
} // namespace

void op_ascii() {
  translate(to_ascii);
}

void op_ebcdic() {
  translate(to_ebcdic);
}

void op_dtx() {
  vdesc *v = fetch_slot(), *w = fetch_slot(), *r = fetch_slot();
  StringOperand t;
  int32_t width = 0;
  if (!t.load(v) || !int_operand(w, &width)) return;
  if (t.null()) return store_sqlnull(r);
  int32_t status = 0;
  const std::string_view hex = view(dtx(t.str(), &status));
  // Any nonzero status from dtx is reported as 1.
  STATUS = status == 0 ? 0 : 1;
  // The width is a minimum: hex digits "FF" with width 4 get two zeros in front and become "00FF",
  // while with width 1 they stay "FF".
  const int32_t fill = width > static_cast<int32_t>(hex.size()) ? width - static_cast<int32_t>(hex.size()) : 0;
  auto *b = static_cast<unsigned char *>(KQmalloc(static_cast<size_t>(fill) + hex.size()));
  if (b == nullptr) return fatal(KQMSG_NO_MEMORY);
  std::memset(b, '0', static_cast<size_t>(fill));
  if (!hex.empty()) std::memcpy(b + fill, hex.data(), hex.size());
  // The buffer passes to the result, so it is not freed here.
  adopt_string(r, STR{fill + static_cast<int32_t>(hex.size()), b});
}

} // namespace velmora::basic
