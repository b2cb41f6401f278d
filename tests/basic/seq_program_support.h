// Shared pieces of the sequential-file and device statement tests: a
// program whose statements leave their outcomes in its arguments (after a
// statement with a condition one argument gets "THEN", "ELSE" or "LOCKED"
// and the next STATUS()), run in an account's folder, and its results.
#pragma once

#include "file_program_support.h"

namespace seqtest {

using namespace filetest;


struct StatementProgram {
  A a;
  A::Slot file = a.temp();
  std::vector<A::Slot> slots;

  // A new argument; its index among the arguments.
  std::size_t arg() {
    slots.push_back(a.arg());
    return slots.size() - 1;
  }
  A::Slot s(const std::string &t) { return a.const_string(t); }
  A::Slot n(int32_t v) { return a.const_int(v); }
  // The outcome of the statement just placed; the index of its argument.
  std::size_t outcome(bool locked_clause = false) {
    const std::size_t c = arg(), st = arg();
    const uint32_t otherwise = a.label(), after = a.label();
    if (locked_clause) {
      const uint32_t not_locked = a.label();
      a.op(OP_JUMPLOK, {A::target(not_locked)});
      a.op(OP_MOVE, {A::in(s("LOCKED")), A::in(slots[c])});
      a.op(OP_JUMP, {A::target(after)});
      a.place(not_locked);
    }
    a.op(OP_JUMPF, {A::target(otherwise)});
    a.op(OP_MOVE, {A::in(s("THEN")), A::in(slots[c])});
    a.op(OP_JUMP, {A::target(after)});
    a.place(otherwise);
    a.op(OP_MOVE, {A::in(s("ELSE")), A::in(slots[c])});
    a.place(after);
    a.op(OP_KQSTAT, {A::in(slots[st])});
    return c;
  }
};

// The arguments after a run.
struct Results {
  std::vector<vdesc> v;
  int fatal = 0;
  std::string text(std::size_t i) const { return text_of(v[i]); }
  int32_t integer(std::size_t i) const { return v[i].type == VD_INTEGER ? v[i].w0.ival : INT32_MIN; }
  // STATUS() after the statement whose outcome is at i.
  int32_t status(std::size_t i) const { return integer(i + 1); }
  ~Results() {
    for (vdesc &d : v)
      rel_var(&d);
  }
};

inline void run_program(const std::string &folder, const std::string &name, StatementProgram &p, Results &r) {
  const uint32_t end = p.a.label();
  p.a.place(end);
  p.a.op(OP_RETURN);
  write_file(folder + "/" + name, p.a.build());
  r.v.assign(p.slots.size(), vdesc{});
  std::vector<vdesc *> args;
  for (vdesc &d : r.v)
    args.push_back(&d);
  r.fatal = velmora::catch_fatal(LAYER_COMMAND, [&] {
    progdesc *prog = nullptr;
    int kind = 0;
    if (loadsub(static_cast<int>(name.size()), name.c_str(), folder.c_str(), &prog, &kind) == 0)
      velmora::execute(prog, 0, nullptr, args.empty() ? nullptr : args.data(), 0);
  });
}

inline void put_file(const std::string &path, const std::string &bytes) {
  write_file(path, std::vector<unsigned char>(bytes.begin(), bytes.end()));
}

} // namespace seqtest
