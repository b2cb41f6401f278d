// Hand assembly of BASIC objects for the object-code tests: the code is
// written instruction by instruction in a chosen byte order (jump targets
// by label), and an object is laid out from its parts the way the compiler
// lays it out (docs/object_code.md): header, code, named-COMMON
// descriptors, string pool, variable records, symbol table with its names,
// line table.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "velmora/object_code.h"

namespace objtest {

using Bytes = std::vector<unsigned char>;

inline void append(Bytes &b, const void *data, size_t n) {
  size_t at = b.size();
  b.resize(at + n);
  if (n) std::memcpy(b.data() + at, data, n);
}
inline void append(Bytes &b, const std::string &s) {
  append(b, s.data(), s.size());
}

// Stores v in n bytes in the given order (1 or 2).
inline void put(Bytes &b, uint64_t v, int n, int order) {
  for (int i = 0; i < n; ++i) {
    int shift = order == KQ_ORDER_MSB_FIRST ? 8 * (n - 1 - i) : 8 * i;
    b.push_back(static_cast<unsigned char>(v >> shift));
  }
}
inline void set(Bytes &b, size_t at, uint64_t v, int n, int order) {
  Bytes tmp;
  put(tmp, v, n, order);
  std::memcpy(b.data() + at, tmp.data(), n);
}

// Code writer: opcode words, operands, aligned addresses and labels.
class Code {
public:
  explicit Code(int order) : order_(order) {}
  Code &op(unsigned number, unsigned variant = 0) { return u16(static_cast<uint16_t>(2 * number + variant)); }
  Code &u16(uint16_t v) {
    put(b_, v, 2, order_);
    return *this;
  }
  Code &align4() {
    while (b_.size() % 4)
      b_.push_back(0xEE); // padding bytes are left as they are
    return *this;
  }
  Code &jump(const std::string &label) {
    align4();
    fixups_.emplace_back(b_.size(), label);
    put(b_, 0, 4, order_);
    return *this;
  }
  Code &label(const std::string &name) {
    labels_[name] = static_cast<uint32_t>(b_.size());
    return *this;
  }
  Bytes bytes() const {
    Bytes out = b_;
    for (const auto &[at, name] : fixups_)
      set(out, at, labels_.at(name), 4, order_);
    return out;
  }
  uint32_t at(const std::string &name) const { return labels_.at(name); }

private:
  int order_;
  Bytes b_;
  std::map<std::string, uint32_t> labels_;
  std::vector<std::pair<size_t, std::string>> fixups_;
};

// The ON GOTO program used by the tests: every operand kind of the table.
inline Code ongoto_program(int order) {
  Code c(order);
  c.op(OP_ONGOTO).u16(5).u16(3).jump("L1").jump("L2").jump("L3");             // ON v5 GOTO L1, L2, L3
  c.label("L1").op(OP_PRINT).u16(1).u16(7);                                   // print (counted)
  c.op(OP_JUMP).jump("END");                                                  // jump
  c.label("L2").op(OP_CALL).u16(6).u16(2).u16(9).u16(0).u16(1).u16(2).u16(3); // call v6 (v9, @0 1 2 3)
  c.op(OP_JUMP).jump("END");
  c.label("L3").op(OP_STARTTRAN, 1).u16(4);                         // starttran, second form
  c.op(OP_TOTAL).u16(2).u16(8).u16(10);                             // total: immediate, input, output
  c.op(OP_FMAKE).u16(1).u16(2).u16(3).u16(11);                      // fmake: inputs, output
  c.op(OP_SUBR).u16(12).u16(1).u16(0).u16(4).u16(5).u16(6).u16(13); // subr
  c.op(OP_FORINCR).u16(1).u16(2).u16(3).jump("L1");                 // forincr
  c.label("END").op(OP_STOP);                                       // stop
  return c;
}

struct Record {
  unsigned char type;
  uint32_t a = 0, b = 0;
  double d = 0;
};
struct Symbol {
  std::string name;
  uint16_t slot, kind, dim1, dim2;
};
struct Parts {
  Bytes code;
  std::vector<std::pair<std::string, uint32_t>> commons; // name, variables
  std::string pool;
  std::vector<Record> records;
  std::vector<Symbol> symbols;
  std::vector<uint16_t> lines;
  uint32_t flags = 0;
  uint16_t nsymslots = 0;
  uint16_t machine = 0; // 0: the order's usual machine type
};

// The offsets an object was laid out with.
struct Layout {
  uint32_t code, common, pool, records, symoff, names, lineoff, size;
};

inline Bytes build(const Parts &p, int order, Layout *layout = nullptr) {
  bool compact = p.flags & OBJF_COMPACT;
  Bytes o(OBJHDR_SIZE, 0);
  Layout L{};
  L.code = static_cast<uint32_t>(o.size());
  append(o, p.code.data(), p.code.size());
  L.common = static_cast<uint32_t>(o.size());
  std::string pool = p.pool;
  for (const auto &[name, vars] : p.commons) {
    if (compact) {
      put(o, pool.size(), 4, order);
      pool += name;
      pool += '\0';
    } else {
      char n[32] = {};
      std::strncpy(n, name.c_str(), 31);
      append(o, n, 32);
    }
    put(o, vars, 4, order);
  }
  L.pool = static_cast<uint32_t>(o.size());
  append(o, pool);
  L.records = static_cast<uint32_t>(o.size());
  for (const Record &r : p.records) {
    o.push_back(r.type);
    if (r.type == OBJREC_DOUBLE) {
      uint64_t bits;
      std::memcpy(&bits, &r.d, 8);
      put(o, bits, 8, order);
    } else {
      put(o, r.a, 4, order);
      if (r.type == OBJREC_STRING || r.type == OBJREC_STRING2) put(o, r.b, 4, order);
    }
  }
  L.symoff = p.symbols.empty() ? 0 : static_cast<uint32_t>(o.size());
  std::string names;
  for (const Symbol &s : p.symbols) {
    if (compact) {
      put(o, names.size(), 4, order);
      names += s.name;
      names += '\0';
    } else {
      char n[32] = {};
      std::strncpy(n, s.name.c_str(), 31);
      append(o, n, 32);
    }
    for (uint16_t v : {s.slot, s.kind, s.dim1, s.dim2})
      put(o, v, 2, order);
  }
  L.names = static_cast<uint32_t>(o.size());
  append(o, names);
  L.lineoff = static_cast<uint32_t>(o.size());
  for (uint16_t v : p.lines)
    put(o, v, 2, order);
  L.size = static_cast<uint32_t>(o.size());

  uint16_t machine = p.machine ? p.machine : (order == KQ_ORDER_MSB_FIRST ? 16 : KQ_FLOAT_NATIVE);
  uint16_t magic = OBJ_MAGIC_1;
  uint16_t h16[16] = {magic,
                      1306,
                      5,
                      machine,
                      0,
                      0,
                      0,
                      static_cast<uint16_t>(p.commons.size()),
                      0,
                      0,
                      0,
                      p.nsymslots,
                      static_cast<uint16_t>(p.symbols.size()),
                      static_cast<uint16_t>(p.records.size()),
                      0,
                      0};
  for (int i = 0; i < 16; ++i)
    set(o, 2 * i, h16[i], 2, order);
  uint32_t h32[12] = {static_cast<uint32_t>(p.code.size()),
                      0,
                      static_cast<uint32_t>(p.lines.size()),
                      static_cast<uint32_t>(pool.size()),
                      0x01020304,
                      0,
                      L.pool,
                      L.symoff,
                      L.lineoff,
                      0,
                      0,
                      0};
  for (int i = 0; i < 12; ++i)
    set(o, 32 + 4 * i, h32[i], 4, order);
  // The flag word is a set of bit fields: a machine that stores the most
  // significant byte first allocates them from the top bit of each byte.
  Bytes f;
  put(f, p.flags, 4, KQ_ORDER_LSB_FIRST);
  if (order == KQ_ORDER_MSB_FIRST)
    for (auto &byte : f) {
      unsigned char r = 0;
      for (int bit = 0; bit < 8; ++bit)
        if (byte & (1u << bit)) r |= static_cast<unsigned char>(0x80u >> bit);
      byte = r;
    }
  std::memcpy(o.data() + OBJHDR_FLAGS, f.data(), 4);
  if (layout) *layout = L;
  return o;
}

// The test program's object: the ON GOTO code, two named COMMON blocks,
// a constant of every record type, three variables and a line table.
inline Parts ongoto_object(int order, uint32_t flags) {
  Parts p;
  p.code = ongoto_program(order).bytes();
  p.commons = {{"BLOCKA", 3}, {"BLOCKB", 1}};
  p.pool = "HELLOWORLD";
  p.records = {{OBJREC_STRING, 5, 0},  {OBJREC_DOUBLE, 0, 0, 2.5}, {OBJREC_INTEGER, 42},
               {OBJREC_STRING2, 5, 5}, {OBJREC_LOCAL, 1234567},    {OBJREC_ATVAR, 2}};
  p.symbols = {{"TOTAL", 1, 0, 0, 0}, {"ITEMS", 2, SYMK_ARRAY, 3, 4}, {"NAME", 14, 0, 0, 0}};
  p.lines = {0, 4, 20, 0x0102, 0xFFFF};
  p.flags = flags;
  p.nsymslots = static_cast<uint16_t>(p.symbols.size() + p.records.size());
  return p;
}

} // namespace objtest
