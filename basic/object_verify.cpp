// The check every object passes once, before it may run: the code is walked
// instruction by instruction with the operand shapes the handlers fetch, so
// that no handler can be reached with an opcode word outside the dispatch
// table, a slot outside the variable table or a jump into the middle of an
// instruction or outside the code.
#include <string>
#include <vector>

#include "machine_internal.h"

namespace velmora::basic {

namespace {

struct Walker {
  std::span<const unsigned char> code;
  uint32_t nvartab;
  size_t at = 0;
  std::vector<uint32_t> targets;
  std::string why;

  bool fail(const char *reason) {
    if (why.empty()) why = std::string(reason) + " at byte " + std::to_string(at);
    return false;
  }
  bool word(uint16_t &v) {
    if (code.size() < 2 || at > code.size() - 2) return fail("instruction runs past the code");
    v = load_le16(code.data() + at);
    at += 2;
    return true;
  }
  bool skip_words(uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
      uint16_t v = 0;
      if (!word(v)) return false;
    }
    return true;
  }
  bool slot() {
    uint16_t v = 0;
    if (!word(v)) return false;
    if (v >= nvartab) return fail("slot outside the variable table");
    return true;
  }
  bool slots(uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
      if (!slot()) return false;
    return true;
  }
  bool aligned_u32(uint32_t &v) {
    // Aligned on the absolute address: the code starts 4-byte aligned.
    at = (at + 3) & ~size_t{3};
    if (code.size() < 4 || at > code.size() - 4) return fail("operand runs past the code");
    v = load_le32(code.data() + at);
    at += 4;
    return true;
  }
  bool target() {
    uint32_t t = 0;
    if (!aligned_u32(t)) return false;
    targets.push_back(t);
    return true;
  }
  bool args(bool extra) {
    uint16_t n = 0;
    if (!word(n)) return false;
    for (uint32_t i = 0; i < n; ++i) {
      uint16_t a = 0;
      if (!word(a)) return false;
      if (a == 0) {
        if (!slots(3)) return false; // a matrix element: matrix, row, column
      } else if (a >= nvartab) {
        return fail("argument slot outside the variable table");
      }
    }
    return extra ? skip_words(1) : true;
  }

  // A file-matrix instruction: its rows x columns elements, from its first
  // slot on, lie inside the variable table.
  bool file_matrix_fits(size_t start, uint16_t w) {
    const unsigned op = w >> 1u;
    if (op != OP_FMAKE && op != OP_FMAT_LOAD && op != OP_FMATRIX && op != OP_MOVE_FMAT) return true;
    // rows and columns lead; the first slot follows them, except in
    // move_fmat, where it ends the instruction.
    const uint32_t rows = load_le16(code.data() + start + 2), cols = load_le16(code.data() + start + 4);
    const uint32_t first = load_le16(code.data() + (op == OP_MOVE_FMAT ? at - 2 : start + 6));
    if (uint64_t{first} + uint64_t{rows} * cols > nvartab) return fail("file matrix outside the variable table");
    return true;
  }

  bool instruction() {
    const size_t start = at;
    uint16_t w = 0;
    if (!word(w)) return false;
    return operands(w) && file_matrix_fits(start, w);
  }

  bool operands(uint16_t w) {
    if (w >= kDispatchWords || !opcode_known(w >> 1u)) return fail("opcode word outside the opcode table");
    const OperandShape s = word_shape(w);
    uint32_t inputs = s.inputs;
    switch (s.lead) {
    case KIND_NONE:
      break;
    case KIND_COUNT: {
      uint16_t n = 0;
      if (!word(n)) return false;
      inputs = n;
      break;
    }
    case KIND_IMMEDIATE:
      if (s.wide_immediate) {
        uint32_t v = 0;
        if (!aligned_u32(v)) return false;
      } else if (!skip_words(1)) {
        return false;
      }
      break;
    case KIND_TARGET:
      if (!target()) return false;
      break;
    case KIND_TWO_WORDS:
      // Two words that the handler reads as its own operands and checks.
      if (!skip_words(2)) return false;
      inputs = inputs >= 2 ? inputs - 2 : 0;
      break;
    default:
      return fail("unknown lead operand kind");
    }
    if (w == kStarttranVariantWord && !skip_words(1)) return false;
    if (!slots(inputs + s.outputs)) return false;
    switch (s.trailing) {
    case KIND_NONE:
      return true;
    case KIND_COUNT: {
      uint16_t n = 0;
      return word(n) && slots(n);
    }
    case KIND_TARGET:
      return target();
    case KIND_TARGET_LIST: {
      uint16_t n = 0;
      if (!word(n)) return false;
      for (uint32_t i = 0; i < n; ++i)
        if (!target()) return false;
      return true;
    }
    case KIND_ARGS:
      return args(false);
    case KIND_ARGS_EXTRA:
      return args(true);
    default:
      return fail("unknown trailing operand kind");
    }
  }
};

} // namespace

size_t instruction_end(std::span<const unsigned char> code, size_t at) {
  // The slots were checked when the code was verified: any slot passes here.
  Walker w{code, UINT32_MAX, at, {}, {}};
  return w.instruction() ? w.at : code.size();
}

std::string verify_code(std::span<const unsigned char> code, uint32_t nvartab) {
  Walker w{code, nvartab, 0, {}, {}};
  // Instruction starts, the end of the code (where the end-of-code word
  // stands) included.
  std::vector<bool> starts(code.size() + 1, false);
  while (w.at < code.size()) {
    if (w.at & 1) return "instruction at an odd offset";
    starts[w.at] = true;
    if (!w.instruction()) return w.why;
  }
  if (w.at != code.size()) return "last instruction runs past the code";
  starts[code.size()] = true;
  for (uint32_t t : w.targets)
    if (t > code.size() || !starts[t]) return "jump target " + std::to_string(t) + " is not an instruction";
  return {};
}

} // namespace velmora::basic
