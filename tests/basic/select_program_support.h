// Shared pieces of the select-list statement tests: the opcodes, a READNEXT
// loop that writes each id it reads as a record of an output file (so a
// program can hand back every id without string functions), and the lists
// and @SELECTED read from C++.
#pragma once

#include "file_program_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "stdout_capture.h"
#include "velmora/atvar.h"
#include "velmora/file_select.h"
#include "velmora/select.h"

namespace selecttest {

using namespace filetest;

enum Op : uint16_t {
  kClearselect = 25,
  kForinit = 77,
  kFornext = 79,
  kRnext = 181,
  kRnexts = 182,
  kRnextv = 183,
  kSelect = 188,
  kSselect = 197,
  kVselect = 256,
  kVsselect = 257,
  kGetlist = 287,
  kDelList = 288,
  kReadlist54 = 289,
  kWritelist = 290,
  kSelecte = 294,
  kSelind = 308,
  kSelkey = 309,
  kIndices = 310,
  kIselect = 330,
  kIvselect = 331,
  kReadlist = 345,
  kReadlists = 346,
  kBscan1 = 362,
  kBscan2 = 363,
  kBscan3 = 364,
  kBscan4 = 365,
  kSelectinfo = 414,
  kSelkeyp = 427,
};

// A loop that reads every id of list (a slot: a number or a variable) and
// writes it, with the loop's count as its record, on the file in out;
// count receives the count at which READNEXT took ELSE (ids read + 1).
inline void read_all_into(Program &p, A::Slot list, A::Slot out, A::Slot count) {
  const auto i = p.a.temp(), id = p.a.temp();
  const uint32_t top = p.a.label(), done = p.a.label(), end = p.a.label();
  p.a.op(kForinit, {A::in(p.a.const_int(1))});
  p.a.place(top);
  p.a.op(kFornext, {A::in(i), A::in(p.a.const_int(100000)), A::in(p.a.const_int(1)), A::target(end)});
  p.a.op(kRnext, {A::in(list), A::in(id)});
  p.a.op(OP_JUMPF, {A::target(done)});
  p.a.op(OP_WRITE, {A::in(i), A::in(out), A::in(id)});
  p.a.op(OP_JUMP, {A::target(top)});
  p.a.place(done);
  p.a.op(OP_MOVE, {A::in(i), A::in(count)});
  p.a.place(end);
}

// The ids left in a list, read from C++ (the list is used up).
inline std::vector<std::string> ids_of(sellist *list) {
  std::vector<std::string> out;
  for (;;) {
    int32_t status = 0;
    STR id = readnext(list, nullptr, nullptr, nullptr, &status, nullptr, nullptr);
    if (status != 0) {
      KQfree(id.data);
      break;
    }
    out.emplace_back(reinterpret_cast<const char *>(id.data), static_cast<size_t>(id.length));
    KQfree(id.data);
  }
  return out;
}

inline double number_of(const vdesc &v) {
  if (v.type == VD_INTEGER) return v.w0.ival;
  if (v.type == VD_DOUBLE) return v.w0.dval;
  return -999999;
}

inline double selected() {
  return number_of(ATvar[AT_SELECTED]);
}

// What body printed on standard output, warnings printed (messages print
// there as "Message[nnnnnn]" in an engine without a message file).
template <class F> std::string printed(F body) {
  const int mode = Warnmode;
  Warnmode = 0;
  std::string out = velmora::test::printed_on_stdout(body);
  Warnmode = mode;
  return out;
}

inline bool shows(const std::string &text, int msgno) {
  char m[32];
  std::snprintf(m, sizeof m, "Message[%06d]", msgno);
  return text.find(m) != std::string::npos;
}

inline std::string joined(const std::vector<std::string> &ids) {
  std::string s;
  for (const auto &id : ids)
    s += (s.empty() ? "" : ",") + id;
  return s;
}

} // namespace selecttest
