// The object converter: rewrites a BASIC object (header, code, named-COMMON
// descriptors, variable records, symbol table and line table) from one byte
// order and float format into another, in place.
//
// Every count and offset of the header is checked against the object's size
// before it drives a write, and every operand of the code against the code's
// end, so a damaged object is refused (-1, errno EINVAL) without a byte
// written outside it. Values are read in the order they are stored in at
// the moment of reading: a field still to be converted in the source order,
// a converted one in the target order.
#include <cerrno>
#include <cstring>

#include "velmora/object_code.h"

namespace {

constexpr size_t kCommonLong = 36;    // char name[32], u32 number of variables
constexpr size_t kCommonCompact = 8;  // u32 name offset, u32 number of variables
constexpr size_t kSymbolLong = 40;    // char name[32], four u16
constexpr size_t kSymbolCompact = 12; // u32 name offset, four u16
constexpr size_t kSymbolLongU16 = 32; // where the four u16 of a long entry start

int refuse() {
  errno = EINVAL;
  return -1;
}

// A bounded cursor over [start, end) that converts the fields it passes.
class CodeCursor {
public:
  CodeCursor(unsigned char *start, unsigned char *end, int from, int to)
      : start_(start), end_(end), pos_(start), from_(from), to_(to) {}

  bool at_end() const { return pos_ >= end_; }
  bool room(size_t n) const { return static_cast<size_t>(end_ - pos_) >= n; }

  // Converts the next u16 and gives its value; false when it does not fit.
  bool u16(uint16_t *value = nullptr) {
    if (!room(2)) return false;
    Convshrt(pos_, from_, to_);
    if (value) *value = Getshort(pos_, to_);
    pos_ += 2;
    return true;
  }
  bool u16s(size_t n) {
    for (size_t i = 0; i < n; ++i)
      if (!u16()) return false;
    return true;
  }
  // Moves to the next 4-byte boundary counted from the start of the code.
  bool align4() {
    size_t off = static_cast<size_t>(pos_ - start_);
    size_t pad = (4 - off % 4) % 4;
    if (!room(pad)) return false;
    pos_ += pad;
    return true;
  }
  bool u32() {
    if (!room(4)) return false;
    Convert(pos_, from_, to_);
    pos_ += 4;
    return true;
  }
  bool jump() { return align4() && u32(); }

  // An ON GOTO list: a u16 count, then that many aligned u32 addresses.
  bool ongoto_list() {
    uint16_t n;
    if (!u16(&n) || !align4()) return false;
    for (uint16_t i = 0; i < n; ++i)
      if (!u32()) return false;
    return true;
  }
  // A CALL argument list: a u16 count, then for each argument one u16,
  // followed by three more when it is 0.
  bool call_list() {
    uint16_t n;
    if (!u16(&n)) return false;
    for (uint16_t i = 0; i < n; ++i) {
      uint16_t arg;
      if (!u16(&arg)) return false;
      if (arg == 0 && !u16s(3)) return false;
    }
    return true;
  }

private:
  unsigned char *start_, *end_, *pos_;
  int from_, to_;
};

// One instruction: the opcode word and its operands. False when the
// instruction does not fit or its record is unknown.
bool convert_instruction(CodeCursor &c) {
  uint16_t word;
  if (!c.u16(&word)) return false;
  unsigned number = word / 2u;
  if (number >= OPCODE_COUNT) return false;
  const opdesc &op = opcodes[number];
  if (op.leading > OPK_MAX || op.trailing > OPK_MAX) return false;

  switch (op.leading) {
  case OPK_NONE:
  case OPK_INPUTS:
    break;
  case OPK_COUNTED: {
    uint16_t n;
    if (!c.u16(&n) || !c.u16s(n)) return false;
    break;
  }
  case OPK_IMMEDIATE:
    if (!c.u16()) return false;
    break;
  case OPK_JUMP:
    if (!c.jump()) return false;
    break;
  default:
    return false;
  }
  if (op.leading == OPK_NONE || op.leading == OPK_IMMEDIATE || op.leading == OPK_INPUTS) {
    if (!c.u16s(op.inputs)) return false;
    if (word == OPWORD_STARTTRAN_2 && !c.u16()) return false;
    // openSecureSocket's context and getSocketOptions' names: one input
    // more than their records count.
    if ((number == OP_OPENSECURESOCKET || number == OP_GETSOCKETOPTIONS) && !c.u16()) return false;
  }

  // The application-messaging receives: the count word counts their
  // arguments; only the value follows them.
  const uint16_t outputs = number == OP_YMRECEIVEMSG || number == OP_YMRECEIVEREQUEST ? 1 : op.outputs;
  switch (op.trailing) {
  case OPK_NONE:
  case OPK_INPUTS:
    return c.u16s(outputs);
  case OPK_JUMP:
    return c.jump();
  case OPK_ONGOTO:
    return c.ongoto_list();
  case OPK_CALL:
    return c.call_list();
  case OPK_CALLX:
    return c.call_list() && c.u16();
  default:
    return false;
  }
}

// The header's fields read in the source order before anything is written.
struct Header {
  uint16_t nnamed, nsyms, nrecords;
  uint32_t codesize, nlines, poolsize, pooloff, symoff, lineoff, flags;
};

uint32_t stored_flags(const unsigned char *hdr, int order) {
  unsigned char b[4];
  std::memcpy(b, hdr + OBJHDR_FLAGS, 4);
  Bitmaskflip(b, order, KQ_ORDER_NATIVE);
  return Getword(b, KQ_ORDER_NATIVE);
}

Header read_header(const unsigned char *h, int order) {
  Header r{};
  r.nnamed = Getshort(h + OBJHDR_NNAMED, order);
  r.nsyms = Getshort(h + OBJHDR_NSYMS, order);
  r.nrecords = Getshort(h + OBJHDR_NRECORDS, order);
  r.codesize = Getword(h + OBJHDR_CODESIZE, order);
  r.nlines = Getword(h + OBJHDR_NLINES, order);
  r.poolsize = Getword(h + OBJHDR_POOLSIZE, order);
  r.pooloff = Getword(h + OBJHDR_POOLOFF, order);
  r.symoff = Getword(h + OBJHDR_SYMOFF, order);
  r.lineoff = Getword(h + OBJHDR_LINEOFF, order);
  r.flags = stored_flags(h, order);
  return r;
}

// True when [off, off + count * width) lies inside size bytes.
bool fits(size_t size, uint64_t off, uint64_t count, uint64_t width) {
  return off <= size && count * width <= size - off;
}

// Every section the header describes lies inside the object.
bool sections_fit(const Header &h, size_t size) {
  if (!fits(size, OBJHDR_SIZE, h.codesize, 1)) return false;
  uint64_t common_end = OBJHDR_SIZE + uint64_t{h.codesize};
  size_t common_width = (h.flags & OBJF_COMPACT) ? kCommonCompact : kCommonLong;
  if (!fits(size, common_end, h.nnamed, common_width)) return false;
  if (!fits(size, h.pooloff, h.poolsize, 1)) return false;
  if (h.symoff > 0) {
    size_t width = (h.flags & OBJF_COMPACT) ? kSymbolCompact : kSymbolLong;
    if (h.symoff < OBJHDR_SIZE || !fits(size, h.symoff, h.nsyms, width)) return false;
  }
  if (!(h.flags & OBJF_NO_DEBUG) && !fits(size, h.lineoff, h.nlines, 2)) return false;
  return true;
}

void convert_header(unsigned char *h, int from, int to) {
  for (size_t off = 0; off < OBJHDR_U16_END; off += 2)
    Convshrt(h + off, from, to);
  for (size_t off = OBJHDR_CODESIZE; off < OBJHDR_FLAGS; off += 4)
    Convert(h + off, from, to);
  Bitmaskflip(h + OBJHDR_FLAGS, from, to);
}

bool is_ieee(int format) {
  return (format & (KQ_FLOAT_IEEE_UNITS | KQ_FLOAT_SHORT_EXP)) == 0;
}

// A double constant. Between two IEEE formats only the byte order differs
// and the double follows the object's order like every other 64-bit value;
// the other formats go through the float conversion.
int convert_double(unsigned char *p, int from, int to, int from_format, int to_format) {
  if (is_ieee(from_format) && is_ieee(to_format)) {
    Convert64(p, from, to);
    return 0;
  }
  return Convertfloat(p, from_format, to_format);
}

// The variable records from off: false when one does not fit or has an
// unknown type; a lost-precision double is counted and the walk goes on.
int convert_records(unsigned char *obj, size_t size, size_t off, uint16_t count, int from, int to,
                    int from_format, int to_format, int *domain_errors) {
  for (uint16_t i = 0; i < count; ++i) {
    if (off >= size) return refuse();
    unsigned char type = obj[off++];
    size_t len;
    switch (type) {
    case OBJREC_STRING:
    case OBJREC_STRING2:
    case OBJREC_DOUBLE:
      len = 8;
      break;
    case OBJREC_INTEGER:
    case OBJREC_LOCAL:
    case OBJREC_ATVAR:
      len = 4;
      break;
    default:
      return refuse();
    }
    if (size - off < len) return refuse();
    unsigned char *v = obj + off;
    if (type == OBJREC_DOUBLE) {
      if (convert_double(v, from, to, from_format, to_format) != 0) {
        if (errno != EDOM) return -1;
        ++*domain_errors;
      }
    } else {
      Convert(v, from, to);
      if (len == 8) Convert(v + 4, from, to);
    }
    off += len;
  }
  return 0;
}

} // namespace

extern "C" {

int Convertcode(unsigned char *start, unsigned char *end, int from, int to) {
  if (start == nullptr || end < start) return refuse();
  CodeCursor c(start, end, from, to);
  while (!c.at_end())
    if (!convert_instruction(c)) return refuse();
  return 0;
}

KQ_EXPORT int Convertobject(size_t size, void *object, int from, int to, int from_format, int to_format) {
  auto *obj = static_cast<unsigned char *>(object);
  if (obj == nullptr || size < OBJHDR_SIZE) return refuse();
  Header h = read_header(obj, from);
  if (!sections_fit(h, size)) return refuse();

  // Header, then the code.
  convert_header(obj, from, to);
  unsigned char *code = obj + OBJHDR_SIZE;
  if (Convertcode(code, code + h.codesize, from, to) != 0) return -1;

  // Named-COMMON descriptors: their u32 words (the compact form's name
  // offset and count; the long form's count after the 32-byte name).
  unsigned char *common = code + h.codesize;
  for (uint16_t i = 0; i < h.nnamed; ++i) {
    if (h.flags & OBJF_COMPACT) {
      Convert(common + i * kCommonCompact, from, to);
      Convert(common + i * kCommonCompact + 4, from, to);
    } else {
      Convert(common + i * kCommonLong + 32, from, to);
    }
  }

  // Variable records after the string pool.
  int domain_errors = 0;
  size_t records = size_t{h.pooloff} + h.poolsize;
  if (convert_records(obj, size, records, h.nrecords, from, to, from_format, to_format, &domain_errors) != 0)
    return -1;

  // Symbol table: the compact form's name offset and four u16 values, the
  // long form's four u16 values after the name.
  if (h.symoff > 0) {
    for (uint16_t i = 0; i < h.nsyms; ++i) {
      unsigned char *e;
      if (h.flags & OBJF_COMPACT) {
        e = obj + h.symoff + i * kSymbolCompact;
        Convert(e, from, to);
        e += 4;
      } else {
        e = obj + h.symoff + i * kSymbolLong + kSymbolLongU16;
      }
      for (int k = 0; k < 4; ++k)
        Convshrt(e + 2 * k, from, to);
    }
  }

  // Line table.
  if (!(h.flags & OBJF_NO_DEBUG))
    for (uint32_t i = 0; i < h.nlines; ++i)
      Convshrt(obj + h.lineoff + 2 * size_t{i}, from, to);

  if (domain_errors > 0) {
    errno = EDOM;
    return -1;
  }
  return 0;
}

} // extern "C"
