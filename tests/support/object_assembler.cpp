// The test object assembler (see object_assembler.h for what it lays out).
#include "object_assembler.h"

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

namespace velmora::test {

namespace {

// Writes numbers in the chosen byte order.
struct Writer {
  bool big;
  // Positions in this vector are the offsets that the callers record, so nothing may be inserted
  // behind what is already written.
  std::vector<unsigned char> out;
  void u8(uint8_t v) { out.push_back(v); }
  void u16(uint16_t v) {
    if (big) {
      out.push_back(static_cast<unsigned char>(v >> 8));
      out.push_back(static_cast<unsigned char>(v));
    } else {
      out.push_back(static_cast<unsigned char>(v));
      out.push_back(static_cast<unsigned char>(v >> 8));
    }
  }
  // 0x01020304 goes out as 01 02 03 04 in big-endian order and as 04 03 02 01 in little-endian
  // order.
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i)
      out.push_back(static_cast<unsigned char>(v >> (big ? 24 - 8 * i : 8 * i)));
  }
  void u64(uint64_t v) {
    for (int i = 0; i < 8; ++i)
      out.push_back(static_cast<unsigned char>(v >> (big ? 56 - 8 * i : 8 * i)));
  }
  void bytes(const void *p, size_t n) {
    const auto *b = static_cast<const unsigned char *>(p);
    out.insert(out.end(), b, b + n);
  }
  // Alignment counts from base, not from the start of the buffer; with base 0, 6 bytes written get
  // two zeros more.
  void pad4(size_t base) {
    while ((out.size() - base) % 4)
      out.push_back(0);
  }
};

// The flag word is a set of bit fields: a big-endian writer allocates them
// from the most significant bit, so flag bit k is stored as bit 31 - k.
uint32_t flags_as_written(uint32_t flags, bool big) {
  // Flag 8 is bit 3, so a big-endian object stores it as bit 28, 0x10000000, and u32 then writes
  // 10 00 00 00.
  if (!big) return flags;
  uint32_t r = 0;
  for (int bit = 0; bit < 32; ++bit)
    if (flags & (1u << bit)) r |= 1u << (31 - bit);
  return r;
}

} // namespace

// A Slot holds only its kind and its place within that kind. The final number depends on how many
// temporaries, arguments and COMMON variables there are, so slot_number() works it out when the
// object is built and declarations may still follow the first use.
ObjectAssembler::Slot ObjectAssembler::temp() {
  return Slot{Slot::Temp, ntemps_++};
}
ObjectAssembler::Slot ObjectAssembler::arg() {
  return Slot{Slot::Arg, nargs_++};
}
// Each constant adds a new record, even for a value already present. The sign survives the cast
// because the same 32 bits are written back.
ObjectAssembler::Slot ObjectAssembler::const_int(int32_t v) {
  records_.push_back(Record{3, static_cast<uint32_t>(v), 0});
  return Slot{Slot::Record, static_cast<uint32_t>(records_.size() - 1)};
}
// The double travels as its bit pattern, so that u64 can write it in the target's byte order
// rather than the host's.
ObjectAssembler::Slot ObjectAssembler::const_double(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  records_.push_back(Record{2, bits, 0});
  return Slot{Slot::Record, static_cast<uint32_t>(records_.size() - 1)};
}
ObjectAssembler::Slot ObjectAssembler::const_string(const std::string &text, uint8_t type) {
  // The value is the text's offset in pool_ alone. build() adds what the compact form puts before
  // the constants, while build_itype() uses it unchanged.
  records_.push_back(Record{type, pool_.size(), static_cast<uint32_t>(text.size())});
  pool_ += text;
  return Slot{Slot::Record, static_cast<uint32_t>(records_.size() - 1)};
}
ObjectAssembler::Slot ObjectAssembler::local() {
  // A local has no initial value; type 5 is what build() counts as private and leaves out of the
  // constants.
  records_.push_back(Record{5, 0, 0});
  return Slot{Slot::Record, static_cast<uint32_t>(records_.size() - 1)};
}
ObjectAssembler::Slot ObjectAssembler::atvar(uint32_t index) {
  // Type 6 takes a slot like the other records but is not counted among the locals.
  records_.push_back(Record{6, index, 0});
  return Slot{Slot::Record, static_cast<uint32_t>(records_.size() - 1)};
}
ObjectAssembler::Slot ObjectAssembler::raw_record(uint8_t type, uint32_t value) {
  // The length stays 0, so a raw record of type 1 or 4 is written as an empty text whose offset
  // comes from value.
  records_.push_back(Record{type, value, 0});
  return Slot{Slot::Record, static_cast<uint32_t>(records_.size() - 1)};
}

void ObjectAssembler::unnamed_common(uint32_t n, const std::vector<uint8_t> &mask) {
  // There is one unnamed COMMON; a second call replaces the first.
  has_unnamed_ = true;
  unnamed_n_ = n;
  unnamed_mask_ = mask;
}

uint32_t ObjectAssembler::named_common(const std::string &name, uint32_t n,
                                       const std::vector<uint8_t> &mask) {
  blocks_.push_back(Block{name, n, mask});
  // The returned block number goes into the upper 16 bits of a Named slot's index, with the
  // variable in the lower 16.
  return static_cast<uint32_t>(blocks_.size() - 1);
}

// The variables a mask maps: runs of 1-127 map, 128-255 skip 256 - byte,
// and everything after the mask maps.
uint32_t ObjectAssembler::mapped(uint32_t n, const std::vector<uint8_t> &mask) const {
  if (!compact) return n; // only the compact form carries masks
  // Counting through mapped_index() keeps this total in step with the slot numbers, also when a
  // mask's runs reach past n.
  uint32_t count = 0;
  for (uint32_t i = 0; i < n; ++i)
    if (mapped_index(n, mask, i) != UINT32_MAX) ++count;
  return count;
}

// Gives the place of variable i among the mapped ones, or UINT32_MAX when it is skipped or not
// below n. With n = 10 and mask {2, 253}, variables 0 and 1 keep their places, 2 to 4 are skipped,
// and 5 to 9 get places 2 to 6, so mapped() returns 7.
uint32_t ObjectAssembler::mapped_index(uint32_t n, const std::vector<uint8_t> &mask, uint32_t i) const {
  if (!compact) return i < n ? i : UINT32_MAX;
  // var counts every variable passed, pos just the mapped ones; a skip run moves var alone.
  uint32_t var = 0, pos = 0;
  for (uint8_t b : mask) {
    if (b < 128) {
      for (uint32_t k = 0; k < b && var < n; ++k, ++var, ++pos)
        if (var == i) return pos;
    } else {
      for (uint32_t k = 0; k < 256u - b && var < n; ++k, ++var)
        if (var == i) return UINT32_MAX;
    }
  }
  for (; var < n; ++var, ++pos)
    if (var == i) return pos;
  return UINT32_MAX;
}

// Slots are numbered in one row: 0 for the element, then temporaries, arguments, unnamed COMMON,
// the named blocks in order, and the records. With 2 temporaries, 1 argument, 3 unnamed variables
// and one block of 4, all mapped, the unnamed ones are 4 to 6, the block is 7 to 10 and the first
// record is 11.
uint32_t ObjectAssembler::slot_number(const Slot &s) const {
  const uint32_t loader = 1 + ntemps_ + nargs_;
  auto unmapped = [] { return std::logic_error("the slot's COMMON variable is skipped by its mask"); };
  switch (s.kind) {
  case Slot::Element:
    return 0;
  case Slot::Temp:
    return 1 + s.index;
  case Slot::Arg:
    return 1 + ntemps_ + s.index;
  case Slot::Unnamed: {
    const uint32_t m = mapped_index(unnamed_n_, unnamed_mask_, s.index);
    if (m == UINT32_MAX) throw unmapped();
    return loader + m;
  }
  case Slot::Named: {
    uint32_t at = loader + mapped(unnamed_n_, unnamed_mask_);
    // Index 0x00020005 is variable 5 of block 2, so the mapped variables of blocks 0 and 1 come
    // before it.
    const uint32_t block = s.index >> 16, var = s.index & 0xFFFF;
    for (uint32_t b = 0; b < block; ++b)
      at += mapped(blocks_[b].n, blocks_[b].mask);
    const uint32_t m = mapped_index(blocks_[block].n, blocks_[block].mask, var);
    if (m == UINT32_MAX) throw unmapped();
    return at + m;
  }
  case Slot::Record: {
    uint32_t at = loader + mapped(unnamed_n_, unnamed_mask_);
    for (const Block &b : blocks_)
      at += mapped(b.n, b.mask);
    return at + s.index;
  }
  case Slot::Raw:
    // A raw slot is written as given, which lets a test name a number outside the layout.
    return s.index;
  }
  return 0;
}

void ObjectAssembler::op(uint16_t index, std::initializer_list<Operand> operands, bool variant) {
  // The lowest bit of the instruction word carries the variant: index 10 gives word 20, or 21 with
  // the variant.
  code_.push_back(Instr{static_cast<uint16_t>(2 * index + (variant ? 1 : 0)), operands, false});
}

void ObjectAssembler::op_with(uint16_t index, const std::vector<Operand> &operands, bool variant) {
  code_.push_back(Instr{static_cast<uint16_t>(2 * index + (variant ? 1 : 0)), operands, false});
}

int ObjectAssembler::function_operands(uint16_t index) {
  // The arguments of each function in BASIC order, plus its value.
  static const struct {
    uint16_t index;
    int arguments;
  } kFunctions[] = {
      {OP_SETHTTPDEFAULT, 2},         {OP_GETHTTPDEFAULT, 2},        {OP_CREATEREQUEST, 3},
      {OP_CREATESECUREREQUEST, 4},    {OP_SETREQUESTHEADER, 3},      {OP_ADDREQUESTPARAMETER, 4},
      {OP_SUBMITREQUEST, 6},          {OP_GETRESPONSEHEADER, 3},     {OP_PROTOCOLLOGGING, 3},
      {OP_OPENSOCKET, 5},             {OP_OPENSECURESOCKET, 6},      {OP_CLOSESOCKET, 1},
      {OP_GETSOCKETINFORMATION, 3},   {OP_READSOCKET, 6},            {OP_WRITESOCKET, 5},
      {OP_INITSERVERSOCKET, 4},       {OP_INITSECURESERVERSOCKET, 5}, {OP_ACCEPTCONNECTION, 6},
      {OP_SETSOCKETOPTIONS, 2},       {OP_GETSOCKETOPTIONS, 3},      {OP_SETSOCKETMAP, 1},
      {OP_GETSOCKETMAP, 2},           {OP_CREATESECURITYCONTEXT, 2}, {OP_SAVESECURITYCONTEXT, 3},
      {OP_LOADSECURITYCONTEXT, 3},    {OP_SHOWSECURITYCONTEXT, 2},   {OP_ADDCERTIFICATE, 5},
      {OP_ADDAUTHENTICATIONRULE, 4},  {OP_SETCIPHERSUITE, 2},        {OP_GETCIPHERSUITE, 2},
      {OP_SETPRIVATEKEY, 6},          {OP_SETCLIENTAUTHENTICATION, 2}, {OP_SETAUTHENTICATIONDEPTH, 3},
      {OP_GENERATEKEY, 8},            {OP_CREATECERTREQUEST, 9},     {OP_ANALYZECERTIFICATE, 3},
      {OP_GETSOCKETERRORMESSAGE, 2},  {OP_SETRANDOMSEED, 4},         {OP_ENCODE, 6},
      {OP_ENCRYPT, 11},               {OP_DIGEST, 4},                {OP_SIGNATURE, 10},
      {OP_CREATECERTIFICATE, 8},
      {OP_ZQCLOSE, 6},                {OP_ZQCONN, 4},                {OP_ZQDISC, 4},
      {OP_ZQGET, 11},                 {OP_ZQOPEN, 7},                {OP_ZQPUT, 9},
      {OP_SOAPSETDEFAULT, 2},         {OP_SOAPGETDEFAULT, 2},        {OP_SOAPCREATEREQUEST, 3},
      {OP_SOAPCREATESECUREREQUEST, 4}, {OP_SOAPSETREQUESTHEADER, 2}, {OP_SOAPSETREQUESTBODY, 2},
      {OP_SOAPSETPARAMETERS, 4},      {OP_SOAPSETREQUESTCONTENT, 3}, {OP_SOAPREQUESTWRITE, 3},
      {OP_SOAPSUBMITREQUEST, 5},      {OP_SOAPGETRESPONSEHEADER, 3}, {OP_SOAPGETFAULT, 2},
      {OP_ZQPUT1, 10},                {OP_ZQINQ, 6},                 {OP_YMINITIALIZE, 4},
      {OP_YMTERMINATE, 4},            {OP_YMSENDMSG, 6},             {OP_YMSENDREQUEST, 7},
      {OP_YMSENDRESPONSE, 7},
      // The XML functions: every operand but the return code.
      {OP_PREPAREXML, 2}, {OP_RELEASEXML, 1}, {OP_OPENXMLDATA, 3},
      {OP_CLOSEXMLDATA, 1}, {OP_READXMLDATA, 2}, {OP_XMLERROR, 1},
      {OP_XMLGETERROR, 2}, {OP_XMLGETOPTIONS, 2}, {OP_XMLGETOPTIONVALUE, 2},
      {OP_XMLSETOPTIONS, 1}, {OP_XMAPOPEN, 5}, {OP_XMAPCREATE, 3},
      {OP_XMAPTOXMLDOC, 3}, {OP_XMAPTOXMLDOC2, 4}, {OP_XMAPCLOSE, 1},
      {OP_XMAPREADNEXT, 3}, {OP_XMAPAPPENDREC, 3}, {OP_XMAPSETOPTION, 3},
      {OP_XMAPGETINFO, 2}, {OP_XDOMOPEN, 3}, {OP_XDOMCREATEROOT, 1},
      {OP_XDOMCREATEROOT2, 2}, {OP_XDOMWRITE, 3}, {OP_XDOMWRITE2, 4},
      {OP_XDOMCLOSE, 1}, {OP_XDOMVALIDATE, 4}, {OP_XDOMVALIDATE2, 5},
      {OP_XDOMVALIDATEDOM, 3}, {OP_XDOMVALIDATEDOM2, 4}, {OP_XDOMCREATENODE, 5},
      {OP_XDOMLOCATE, 4}, {OP_XDOMLOCATENODE, 5}, {OP_XDOMEVALUATE, 4},
      {OP_XDOMREMOVE, 5}, {OP_XDOMAPPEND, 5}, {OP_XDOMINSERT, 5},
      {OP_XDOMREPLACE, 5}, {OP_XDOMADDCHILD, 5}, {OP_XDOMCLONE, 3},
      {OP_XDOMIMPORTNODE, 4}, {OP_XDOMTRANSFORM, 4}, {OP_XDOMTRANSFORM2, 5},
      {OP_XDOMGETNODENAME, 2}, {OP_XDOMGETNODEVALUE, 2}, {OP_XDOMGETUSERDATA, 2},
      {OP_XDOMGETNODETYPE, 2}, {OP_XDOMGETATTRIBUTE, 3}, {OP_XDOMGETOWNERDOCUMENT, 2},
      {OP_XDOMSETNODEVALUE, 2}, {OP_XDOMSETUSERDATA, 2}, {OP_XMLEXECUTE, 4},
  };
  // The value's operand is added here, so OP_DIGEST with 4 arguments gives 5. No listed function
  // gives less than 2, which leaves 0 free to mean that the index is not in the table.
  for (const auto &f : kFunctions)
    if (f.index == index) return f.arguments + 1;
  return 0;
}

void ObjectAssembler::function(uint16_t index, const std::vector<Slot> &operands, bool variant) {
  // The count is checked before anything is added, so a wrong operand list throws and leaves the
  // code unchanged.
  const int wanted = function_operands(index);
  if (wanted == 0 || static_cast<int>(operands.size()) != wanted)
    throw std::invalid_argument("extension function " + std::to_string(index) + ": " +
                                std::to_string(operands.size()) + " operands, its list has " +
                                std::to_string(wanted));
  std::vector<Operand> words;
  for (const Slot &s : operands)
    words.push_back(in(s));
  op_with(index, words, variant);
}

void ObjectAssembler::symbol(const std::string &name, Slot first, uint16_t kind) {
  // The slot is kept unresolved, as in an operand, and gets its number in build().
  symbols_.push_back(Symbol{name, first, kind});
}

void ObjectAssembler::raw_word(uint16_t w) {
  // The word is stored as it stands, without the doubling that op() applies to an index.
  code_.push_back(Instr{w, {}, true});
}

uint32_t ObjectAssembler::label() {
  // -1 marks a label not placed yet, so a jump may refer to it before its target exists.
  labels_.push_back(-1);
  return static_cast<uint32_t>(labels_.size() - 1);
}

void ObjectAssembler::place(uint32_t l) {
  // The label keeps an instruction index, since byte offsets are known only when the code is laid
  // out. Placed after the last instruction it is still valid, because the offsets end with one
  // more entry. An unknown label makes at() throw.
  labels_.at(l) = static_cast<int64_t>(code_.size());
}

// Code bytes; offsets[i] receives the offset of instruction i.
static std::vector<unsigned char> emit_code(const std::vector<uint16_t> &opwords,
                                            const std::vector<std::vector<ObjectAssembler::Operand>> &ops,
                                            const std::vector<uint32_t> &slot_values,
                                            const std::vector<uint32_t> &label_offsets, bool big,
                                            std::vector<uint32_t> &offsets) {
  Writer w{big, {}};
  // k runs through the slot operands of the whole code, so slot_values must hold them in exactly
  // this order, with no entry for other operand kinds.
  size_t k = 0;
  offsets.clear();
  for (size_t i = 0; i < opwords.size(); ++i) {
    offsets.push_back(static_cast<uint32_t>(w.out.size()));
    w.u16(opwords[i]);
    for (const auto &o : ops[i]) {
      switch (o.kind) {
      case ObjectAssembler::Operand::SlotRef:
        w.u16(static_cast<uint16_t>(slot_values[k++]));
        break;
      case ObjectAssembler::Operand::Word:
        w.u16(static_cast<uint16_t>(o.value));
        break;
      case ObjectAssembler::Operand::Target:
        // Four-byte operands start at a multiple of 4 from the start of the code. An instruction
        // word at offset 0 followed by a target gets two zero bytes, the target lies at 4 and the
        // next instruction at 8.
        w.pad4(0);
        // The first pass has no label offsets yet and writes 0 here; the width is the same, so no
        // later offset moves.
        w.u32(o.value < label_offsets.size() ? label_offsets[o.value] : 0);
        break;
      case ObjectAssembler::Operand::Wide:
        w.pad4(0);
        w.u32(o.value);
        break;
      }
    }
  }
  // One entry past the last instruction gives the end of the code, used by code_size() and by
  // labels and line marks placed there.
  offsets.push_back(static_cast<uint32_t>(w.out.size()));
  return std::move(w.out);
}

uint32_t ObjectAssembler::code_size() const {
  // The last offset is where the code ends.
  return instruction_offsets().back();
}

// Works on unfinished code: slot operands count as 0 and labels are left out, because neither
// their values nor the byte order changes any length. It therefore never asks slot_number(), which
// can throw.
std::vector<uint32_t> ObjectAssembler::instruction_offsets() const {
  std::vector<uint16_t> words;
  std::vector<std::vector<Operand>> ops;
  std::vector<uint32_t> slots, offsets;
  for (const Instr &in : code_) {
    words.push_back(in.opword);
    ops.push_back(in.operands);
    for (const Operand &o : in.operands)
      if (o.kind == Operand::SlotRef) slots.push_back(0);
  }
  emit_code(words, ops, slots, {}, false, offsets);
  return offsets;
}

std::vector<unsigned char> ObjectAssembler::placed_code(bool big, std::vector<uint32_t> &offsets) const {
  // The code, twice: the first pass places the labels.
  std::vector<uint16_t> words;
  std::vector<std::vector<Operand>> ops;
  std::vector<uint32_t> slots;
  for (const Instr &in : code_) {
    words.push_back(in.opword);
    ops.push_back(in.operands);
    for (const Operand &o : in.operands)
      if (o.kind == Operand::SlotRef) slots.push_back(slot_number(o.slot));
  }
  emit_code(words, ops, slots, {}, big, offsets);
  // The offsets of the first pass stay true for the second, since padding depends on position and
  // not on the values. A label that was never placed points to 0.
  std::vector<uint32_t> label_offsets;
  for (int64_t at : labels_)
    label_offsets.push_back(at < 0 ? 0 : offsets[static_cast<size_t>(at)]);
  return emit_code(words, ops, slots, label_offsets, big, offsets);
}

// Lays out the header, code, named COMMON table, pool, records, symbols, symbol names, line table
// and source path, in that order. The header comes first and holds the offsets, so all sizes are
// computed before anything is written and must agree with the writing code below. Nothing in the
// assembler changes, so one program can be built in both byte orders.
std::vector<unsigned char> ObjectAssembler::build(bool big) const {
  std::vector<uint32_t> offsets;
  const std::vector<unsigned char> code = placed_code(big, offsets);

  // The pool: in the compact form the unnamed mask first, then each block's
  // name and mask, then the constants' texts.
  std::string pool;
  std::vector<uint32_t> name_offsets;
  if (compact) {
    pool.append(unnamed_mask_.begin(), unnamed_mask_.end());
    // The zero byte ends the mask and is written even for an empty one.
    pool.push_back('\0');
    for (const Block &b : blocks_) {
      name_offsets.push_back(static_cast<uint32_t>(pool.size()));
      pool += b.name;
      pool.push_back('\0');
      pool.append(b.mask.begin(), b.mask.end());
      pool.push_back('\0');
    }
  }
  // Text offsets in the records are raised by this. An empty unnamed mask takes 1 byte and a block
  // "AB" without a mask 4 more, so the name lies at 1 and the constants start at 5. Outside the
  // compact form it is 0.
  const uint32_t const_base = static_cast<uint32_t>(pool.size());
  pool += pool_;

  // Locals: records of types 1 to 5. The debugger's symbol array holds a
  // place for every constant (every record but the locals of type 5).
  uint32_t nlocals = 0, nprivate = 0, nconstants = 0;
  for (const Record &r : records_) {
    if (r.type != 6) ++nlocals;
    if (r.type == 5)
      ++nprivate;
    else
      ++nconstants;
  }
  // Counts the same mapped variables and records as slot_number(), so 1 + temporaries + arguments
  // + this total is one past the highest slot number.
  uint32_t nloader = mapped(unnamed_n_, unnamed_mask_) + static_cast<uint32_t>(records_.size());
  for (const Block &b : blocks_)
    nloader += mapped(b.n, b.mask);
  // A compact entry is two 4-byte numbers, the name's pool offset and the variable count; the
  // other form has a 32-byte name and the count.
  const uint32_t named_size = static_cast<uint32_t>(blocks_.size()) * (compact ? 8 : 36);
  // The 84 bytes are the header: 16 two-byte and 13 four-byte numbers.
  const uint32_t pooloff = 84 + static_cast<uint32_t>(code.size()) + named_size;

  Writer w{big, {}};
  // The unnamed COMMON count here is the full one, while the loader's and the total slot count
  // hold just the mapped variables.
  const uint16_t h16[16] = {magic,
                            version,
                            level,
                            static_cast<uint16_t>(big ? 16 : 17),
                            static_cast<uint16_t>(ntemps_),
                            static_cast<uint16_t>(nargs_),
                            static_cast<uint16_t>(unnamed_n_),
                            static_cast<uint16_t>(blocks_.size()),
                            static_cast<uint16_t>(nlocals),
                            static_cast<uint16_t>(nloader),
                            static_cast<uint16_t>(1 + ntemps_ + nargs_ + nloader),
                            static_cast<uint16_t>(nconstants + symbols_.size()),
                            static_cast<uint16_t>(symbols_.size()),
                            static_cast<uint16_t>(records_.size()),
                            static_cast<uint16_t>(nprivate),
                            0};
  for (uint16_t v : h16)
    w.u16(v);
  // The compact bit follows the compact member, so a test need not set it in flags as well.
  const uint32_t all_flags = flags | (compact ? 8u : 0u);
  // Each record has a type byte and its value, packed without padding: a text and an integer take
  // 9 + 5 = 14 bytes. A record type whose width changes in the switch below must change here too.
  uint32_t records_size = 0;
  for (const Record &r : records_)
    records_size += 1 + (r.type == 1 || r.type == 4 || r.type == 2 ? 8 : 4);
  // Symbols after the records: 40-byte entries, or 12-byte entries and
  // their name pool in the compact form; an empty line table after them.
  const bool has_tables = !symbols_.empty() || !line_marks_.empty();
  // With line marks but no symbols this is still set, and the line table then starts at the same
  // offset.
  const uint32_t symoff = !has_tables ? 0 : pooloff + static_cast<uint32_t>(pool.size()) + records_size;
  uint32_t symsize = 0;
  for (const Symbol &sym : symbols_)
    symsize += compact ? 12 + static_cast<uint32_t>(sym.name.size()) + 1 : 40;
  const uint32_t lineoff = !has_tables ? 0 : symoff + symsize;
  // Line-table entries: the code before the first line, then each line's bytes.
  std::vector<uint16_t> line_entries;
  // Marks are instruction indexes turned into byte lengths. Lines starting at bytes 4 and 10 of an
  // 18-byte code give the entries 4, 6 and 8, which add up to the code size.
  if (!line_marks_.empty()) {
    line_entries.push_back(static_cast<uint16_t>(offsets[line_marks_[0]]));
    for (size_t i = 0; i < line_marks_.size(); ++i) {
      const uint32_t end =
          i + 1 < line_marks_.size() ? offsets[line_marks_[i + 1]] : static_cast<uint32_t>(code.size());
      line_entries.push_back(static_cast<uint16_t>(end - offsets[line_marks_[i]]));
    }
  }
  // The source path after everything else.
  const uint32_t tables_end = has_tables ? lineoff + 2 * static_cast<uint32_t>(line_entries.size())
                                         : pooloff + static_cast<uint32_t>(pool.size()) + records_size;
  // 0 can stand for no path, as the header occupies that offset.
  const uint32_t srcpathoff = source_path.empty() ? 0 : tables_end;
  const uint32_t h32[13] = {static_cast<uint32_t>(code.size()),
                            static_cast<uint32_t>(line_marks_.size()),
                            static_cast<uint32_t>(line_entries.size()),
                            static_cast<uint32_t>(pool.size()),
                            0,
                            0,
                            pooloff,
                            symoff,
                            lineoff,
                            srcpathoff,
                            0,
                            0,
                            flags_as_written(all_flags, big)};
  for (uint32_t v : h32)
    w.u32(v);
  // From here on the order must be the one the offsets above were computed for.
  w.bytes(code.data(), code.size());
  for (size_t b = 0; b < blocks_.size(); ++b) {
    if (compact) {
      w.u32(name_offsets[b]);
    } else {
      char name[32] = {};
      // Copying at most 31 characters into the zeroed array keeps a closing zero; a longer name is
      // cut.
      std::strncpy(name, blocks_[b].name.c_str(), 31);
      w.bytes(name, 32);
    }
    w.u32(blocks_[b].n);
  }
  w.bytes(pool.data(), pool.size());
  for (const Record &r : records_) {
    w.u8(r.type);
    switch (r.type) {
    case 1:
    case 4:
      w.u32(r.length);
      // pool_ offsets become offsets in the whole pool here.
      w.u32(const_base + static_cast<uint32_t>(r.value));
      break;
    case 2:
      w.u64(r.value);
      break;
    default:
      w.u32(static_cast<uint32_t>(r.value));
      break;
    }
  }
  std::string names;
  for (const Symbol &sym : symbols_) {
    if (compact) {
      // Name offsets count from the start of the name pool, which follows the last entry: "A" and
      // "BC" get 0 and 2, and the pool is 5 bytes long.
      w.u32(static_cast<uint32_t>(names.size()));
      names += sym.name;
      names.push_back('\0');
    } else {
      char name[32] = {};
      std::strncpy(name, sym.name.c_str(), 31);
      w.bytes(name, 32);
    }
    w.u16(static_cast<uint16_t>(slot_number(sym.first)));
    w.u16(sym.kind);
    w.u16(0);
    w.u16(0);
  }
  // Empty unless the object is compact, since the other form keeps the names in the entries.
  w.bytes(names.data(), names.size());
  for (uint16_t e : line_entries)
    w.u16(e);
  // The extra byte is the string's closing zero.
  if (!source_path.empty()) w.bytes(source_path.c_str(), source_path.size() + 1);
  return std::move(w.out);
}

// Makes a dictionary record instead of an object file: text fields parted by 0xFE, then one binary
// area with the code, the constants' texts and the records. The sizes in field 16 tell the area's
// parts apart, so they are taken while it is being built.
std::string ObjectAssembler::build_itype(bool big, uint32_t handed_back) const {
  std::vector<uint32_t> offsets;
  // The writer starts with the code already in it, so every alignment below counts from the start
  // of the area.
  Writer w{big, placed_code(big, offsets)};
  const uint32_t codesize = static_cast<uint32_t>(w.out.size());
  // No COMMON names or masks go before the texts here, so the records use the pool_ offsets
  // without a base.
  w.bytes(pool_.data(), pool_.size());
  // Records from the next 2-byte boundary: a u16 type, the value aligned to
  // 4 bytes, a double to 8 (both machines align doubles to 8).
  uint32_t nlocals = 0;
  for (const Record &r : records_) {
    if (r.type != 6) ++nlocals;
    while (w.out.size() % 2)
      w.u8(0);
    w.u16(r.type);
    // With 13 bytes of code and texts, the first type lies at 14 and its integer at 16; the next
    // type is at 20, and a double after it is padded to 24.
    while (w.out.size() % (r.type == 2 ? 8 : 4))
      w.u8(0);
    switch (r.type) {
    case 1:
    case 4:
      w.u32(r.length);
      w.u32(static_cast<uint32_t>(r.value));
      break;
    case 2:
      w.u64(r.value);
      break;
    default:
      w.u32(static_cast<uint32_t>(r.value));
      break;
    }
  }
  const std::string area(w.out.begin(), w.out.end());
  // The literal is split because the "e" of the next word would be read as another digit of the
  // hexadecimal escape; the "0" below is split off for the same reason.
  std::string rec = "I\xFE"
                    "expression";
  // Adds 13 marks for the empty fields 3 to 15, so the next mark opens field 16 with its eight
  // values.
  for (int f = 3; f <= 15; ++f)
    rec += "\xFE";
  rec += "\xFE" + std::to_string(ntemps_) + "\xFD" + std::to_string(handed_back) + "\xFD" +
         std::to_string(nlocals) + "\xFD" + std::to_string(records_.size()) +
         "\xFD"
         "0\xFD" +
         std::to_string(codesize) + "\xFD" + std::to_string(area.size()) + "\xFD" +
         std::to_string(pool_.size());
  rec += "\xFE\xFE\xFE";
  // The shift is done unsigned because 0xACE2 moved up 16 bits does not fit a signed 32-bit
  // integer. Version 1 would give 0xACE20001, written in decimal.
  rec += std::to_string((uint32_t{0xACE2} << 16) | version) + "\xFD" + std::to_string(big ? 16 : 17);
  rec += "\xFE";
  // The area comes last because its bytes may include 0xFE, which would otherwise look like the
  // start of another field.
  return rec + area;
}

void write_file(const std::string &path, const std::vector<unsigned char> &bytes) {
  // Truncating keeps the tail of a longer earlier file from staying behind the new bytes.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

} // namespace velmora::test
