// A small assembler of BASIC object files for tests. Nothing in the engine
// writes object code, so tests build their programs here. It is written
// apart from the engine's loader on purpose: operands are given explicitly
// per instruction (kind and width), the slot layout, padding, header,
// string pool, variable records, symbols and line table are laid out here
// from the object format's description, and the result can be emitted in
// either byte order. The loader and this assembler are both checked against
// an object assembled by hand, so they cannot share a mistake.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "velmora/opcode_numbers.h" // OP_<name>: the opcode numbers instructions are given by

namespace velmora::test {

class ObjectAssembler {
public:
  // A variable-table slot, resolved when the object is built.
  struct Slot {
    enum Kind : uint8_t { Element, Temp, Arg, Unnamed, Named, Record, Raw } kind = Raw;
    uint32_t index = 0; // within its kind (Named: block number << 16 | variable)
  };
  // One operand of an instruction, written as given.
  struct Operand {
    enum Kind : uint8_t { SlotRef, Word, Target, Wide } kind = Word;
    Slot slot{};
    uint32_t value = 0; // Word: the u16; Wide: the aligned u32; Target: the label
  };
  static Operand in(Slot s) { return Operand{Operand::SlotRef, s, 0}; }
  static Operand word(uint16_t v) { return Operand{Operand::Word, {}, v}; }
  static Operand target(uint32_t label) { return Operand{Operand::Target, {}, label}; }
  static Operand wide(uint32_t v) { return Operand{Operand::Wide, {}, v}; }

  // Slots of each kind, in the order they are asked for.
  Slot temp();
  Slot arg();
  Slot const_int(int32_t v);
  Slot const_double(double v);
  Slot const_string(const std::string &text, uint8_t type = 1);
  Slot local();
  Slot atvar(uint32_t index);
  // Raw record: any type byte with a 4-byte value (for damaged objects).
  Slot raw_record(uint8_t type, uint32_t value);
  // Unnamed COMMON of n variables (mask: the run bytes, empty for none).
  void unnamed_common(uint32_t n, const std::vector<uint8_t> &mask = {});
  Slot unnamed(uint32_t i) const { return Slot{Slot::Unnamed, i}; }
  // A named COMMON block of n variables; returns its number.
  uint32_t named_common(const std::string &name, uint32_t n, const std::vector<uint8_t> &mask = {});
  Slot named(uint32_t block, uint32_t i) const { return Slot{Slot::Named, block << 16 | i}; }
  static Slot raw_slot(uint16_t s) { return Slot{Slot::Raw, s}; }

  // Code: an opcode (its index and the variant bit) and its operands.
  void op(uint16_t index, std::initializer_list<Operand> operands = {}, bool variant = false);
  void op_with(uint16_t index, const std::vector<Operand> &operands, bool variant = false);
  void raw_word(uint16_t w);
  // An extension function (HTTP client, sockets, security contexts,
  // cryptography, messaging, SOAP, the XML functions): its opcode and one slot per operand in the function's
  // order, the value slot last. The count is checked against the
  // function's operand list (std::invalid_argument when it differs or the
  // opcode is no such function).
  void function(uint16_t index, const std::vector<Slot> &operands, bool variant = false);
  // The operand count of an extension function (arguments and value), 0
  // for another opcode.
  static int function_operands(uint16_t index);
  uint32_t label();           // a new label, not yet placed
  void place(uint32_t label); // the label marks the next instruction

  // A symbol: a variable's name and its first slot (symbols are listed in
  // ascending slot order by the caller). The line table stays empty.
  void symbol(const std::string &name, Slot first, uint16_t kind = 0);

  // The next instruction starts a new source line (the code before the
  // first mark is the line table's first entry, as the compiler writes it).
  void line() { line_marks_.push_back(code_.size()); }
  // Header settings.
  uint16_t version = 1306;
  uint16_t level = 5;
  uint32_t flags = 0;   // header flags; 8 (the compact form) is also set by compact
  bool compact = false; // true: 8-byte COMMON descriptors, names and masks in the pool
  uint16_t magic = 0xACE0;

  // The object: little-endian for this machine (type 17), or big-endian
  // (type 16) as another machine writes it.
  std::vector<unsigned char> build(bool big_endian = false) const;
  // A dictionary record holding the program as a compiled I-descriptor:
  // fields 16 (sizes) and 19 (magic and version, machine type) in decimal,
  // the object area after the 19th field mark. handed_back is field 16's
  // second value. Only temporaries, constants and @-variables apply.
  std::string build_itype(bool big_endian = false, uint32_t handed_back = 0) const;
  // Size of the code alone.
  uint32_t code_size() const;
  // The code offset where each instruction starts, in order.
  std::vector<uint32_t> instruction_offsets() const;
  // The source file's path the object names for the debugger (written
  // after the line table, its offset in the header; empty: none).
  std::string source_path;

private:
  struct Instr {
    uint16_t opword;
    std::vector<Operand> operands;
    bool raw;
  };
  struct Record {
    uint8_t type;
    uint64_t value; // integer, bits of a double, or pool offset and length
    uint32_t length;
  };
  struct Block {
    std::string name;
    uint32_t n;
    std::vector<uint8_t> mask;
  };
  uint32_t slot_number(const Slot &s) const;
  // The code bytes with the labels placed; offsets receives the offset of
  // each instruction (and of the code's end).
  std::vector<unsigned char> placed_code(bool big, std::vector<uint32_t> &offsets) const;
  uint32_t mapped(uint32_t n, const std::vector<uint8_t> &mask) const;
  uint32_t mapped_index(uint32_t n, const std::vector<uint8_t> &mask, uint32_t i) const;

  uint32_t ntemps_ = 0, nargs_ = 0;
  std::vector<Record> records_;
  std::string pool_;
  uint32_t unnamed_n_ = 0;
  std::vector<uint8_t> unnamed_mask_;
  bool has_unnamed_ = false;
  std::vector<Block> blocks_;
  std::vector<Instr> code_;
  std::vector<int64_t> labels_; // instruction index, -1 not placed
  struct Symbol {
    std::string name;
    Slot first;
    uint16_t kind;
  };
  std::vector<Symbol> symbols_;
  std::vector<size_t> line_marks_; // instruction index where each line starts
};

// Writes bytes to a file (for loader tests).
void write_file(const std::string &path, const std::vector<unsigned char> &bytes);

} // namespace velmora::test
