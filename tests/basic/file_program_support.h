// Shared pieces of the file statement tests: an account of its own whose
// VOC names a hashed file F (modulus 7), a directory file DIR and catalogued
// programs; programs assembled around one statement, whose outcome (THEN,
// ELSE, LOCKED or ONERROR) lands in their first argument; records read and
// written from C++ as the file layer's callers do.
#pragma once

#include "../storage/open_read_support.h"
#include "machine_fixture.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "velmora/dbclose.h"
#include "velmora/dbwrite.h"
#include "velmora/filecreate.h"
#include "velmora/kqlock.h"

extern "C" {
extern int32_t STATUS;
extern int32_t INMAT;
}

namespace filetest {

using velmora::test::ObjectAssembler;
using A = ObjectAssembler;
using namespace velmora::test;

constexpr int kModulus = 7;
// STATUS() after OPEN of F: the file's type.
constexpr int32_t kOpenedF = 18;
const std::string kAM = "\xFE";

inline STR str(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

inline std::string text_of(const vdesc &v) {
  if (v.type == VD_INTEGER) return "<integer " + std::to_string(v.w0.ival) + ">";
  if (v.type == VD_UNASSIGNED) return "<unassigned>";
  return v.type == VD_STRING ? std::string(reinterpret_cast<const char *>(v.w1.data), v.w0.len) : "<not text>";
}

// A text value, as a program's argument.
inline vdesc text_value(const std::string &t) {
  vdesc d{};
  str_store(str(t), &d, 0);
  d.imark = 1;
  return d;
}

// The account: a VOC with F, DIR and the entries given (id, record), made
// the current folder and opened as the process's VOC.
class Account {
public:
  explicit Account(const std::vector<std::pair<std::string, std::string>> &extra = {}) {
    RecordFileWriter voc(dir_.str() + "/VOC", HashedFileSpec{});
    voc.add("VOC", "F" + kAM + "VOC");
    voc.add("F", "F" + kAM + "F" + kAM + "D_F");
    voc.add("DIR", "F" + kAM + "DIR" + kAM + "D_F");
    for (const auto &[id, rec] : extra)
      voc.add(id, rec);
    voc.write();
    const std::string f = dir_.str() + "/F", d = dir_.str() + "/DIR";
    EXPECT_EQ(do_mkdb(f.c_str(), 18, kModulus, 0, 1, 20, 50, 80, 800, 0, "1", 0, 0644, 3), 0);
    EXPECT_EQ(do_mkdb(d.c_str(), 19, 1, 0, 1, 20, 50, 80, 800, 0, "1", 0, 0755, 3), 0);
    EXPECT_EQ(chdir(dir_.str().c_str()), 0);
    EXPECT_EQ(DBopenvoc(&VOC), 1);
  }
  ~Account() {
    if (VOC.fd_isopen) DBclose(&VOC);
  }
  std::string path(const std::string &name) const { return dir_.str() + "/" + name; }
  std::string folder() const { return dir_.str(); }

private:
  TempDir dir_{"velmora-files"};
};

// The file F opened from C++.
class File {
public:
  explicit File(const Account &acct) {
    int status = 0;
    ok_ = open_path(fd_, acct.path("F"), &status, 1) == 1;
    EXPECT_TRUE(ok_) << status;
  }
  ~File() {
    if (ok_) DBclose(&fd_);
  }
  fdesc *fd() { return &fd_; }
  void put(const std::string &id, const std::string &rec) {
    int status = 0;
    EXPECT_EQ(DBwrite(&fd_, str(id), str(rec), 0, &status), 0) << id;
  }
  // The record, or "<missing>".
  std::string get(const std::string &id) {
    int status = 0;
    STR r = DBread(&fd_, str(id), &status);
    std::string out = status == 0 ? std::string(reinterpret_cast<const char *>(r.data), r.length) : "<missing>";
    KQfree(r.data);
    return out;
  }
  // The lock state another reader sees of a record (its update-lock bit and
  // whether it is this process's).
  int lock_state(const std::string &id) {
    int owner = 0, status = 0;
    return DBrecordlocked(&fd_, str(id), &owner, &status) & (LK_READU | LK_READL | 1);
  }

private:
  fdesc fd_{};
  bool ok_ = false;
};

// A program around statements on F: its first argument receives the
// outcome of the last branch.
struct Program {
  A a;
  A::Slot outcome = a.arg();
  A::Slot file = a.temp();
  uint32_t end = a.label();

  // OPEN "", name TO file.
  void open(const std::string &name = "F") {
    a.op(OP_OPEN, {A::in(a.const_string("")), A::in(a.const_string(name)), A::in(file)});
  }
  void say(const std::string &what) { a.op(OP_MOVE, {A::in(a.const_string(what)), A::in(outcome)}); }
  // THEN / ELSE after the statement just placed, then the end.
  void then_else() {
    const uint32_t otherwise = a.label();
    a.op(OP_JUMPF, {A::target(otherwise)});
    say("THEN");
    a.op(OP_JUMP, {A::target(end)});
    a.place(otherwise);
    say("ELSE");
    a.op(OP_JUMP, {A::target(end)});
  }
  // The LOCKED clause of a statement with a LOCKED clause, then THEN/ELSE.
  void locked_then_else() {
    const uint32_t not_locked = a.label();
    a.op(OP_JUMPLOK, {A::target(not_locked)});
    say("LOCKED");
    a.op(OP_JUMP, {A::target(end)});
    a.place(not_locked);
    then_else();
  }
  // The ON ERROR clause after a statement placed after on_error().
  void on_error() { a.op(OP_ONERROR); }
  void on_error_clause() {
    const uint32_t no_error = a.label();
    a.op(OP_BRLNERR, {A::target(no_error)});
    say("ONERROR");
    a.op(OP_JUMP, {A::target(end)});
    a.place(no_error);
  }
  void finish() {
    a.place(end);
    a.op(OP_RETURN);
  }
};

// Loads and runs a program written into the folder; 0 or the fatal error
// that reached the caller's layer.
inline int run(const std::string &folder, const std::string &name, Program &p, std::vector<vdesc *> args) {
  p.finish();
  write_file(folder + "/" + name, p.a.build());
  return velmora::catch_fatal(LAYER_COMMAND, [&] {
    progdesc *prog = nullptr;
    int kind = 0;
    if (loadsub(static_cast<int>(name.size()), name.c_str(), folder.c_str(), &prog, &kind) == 0)
      velmora::execute(prog, 0, nullptr, args.empty() ? nullptr : args.data(), 0);
  });
}

// As run, with the numbers of the warnings and fatal errors the program
// gave recorded in order.
inline int run_recording(const std::string &folder, const std::string &name, Program &p, std::vector<vdesc *> args,
                         std::vector<int> &messages) {
  p.finish();
  write_file(folder + "/" + name, p.a.build());
  std::vector<Warned> warned;
  g_warned = &warned;
  const int mode = Warnmode;
  Warnmode = 0;
  int rc = 0;
  try {
    velmora::ErrorLayer guard(LAYER_COMMAND, nullptr, record_message, record_message);
    progdesc *prog = nullptr;
    int kind = 0;
    if (loadsub(static_cast<int>(name.size()), name.c_str(), folder.c_str(), &prog, &kind) == 0)
      velmora::execute(prog, 0, nullptr, args.empty() ? nullptr : args.data(), 0);
  } catch (const velmora::FatalError &e) {
    rc = e.msgno();
  }
  Warnmode = mode;
  g_warned = nullptr;
  for (const Warned &w : warned)
    messages.push_back(w.msgno);
  return rc;
}

inline bool has_message(const std::vector<int> &messages, int msgno) {
  for (int m : messages)
    if (m == msgno) return true;
  return false;
}

} // namespace filetest
