// In-line EVAL expressions: MakeEvalItem compiles the expression the lexer
// read after EVAL into a temporary dictionary item named EVAL<pid>.<n> by
// running the dictionary compiler, and makes the column reference that
// names it.
//
// The compiler is the home's "bin/cdict", started with an argument vector
// (never through a shell): "-N" (SQL) or "-D" (query language), the
// dictionary path, the item name and the expression. The expression also
// travels in the variable CDICTENV, which is put into the child's
// environment only; the engine's own environment never holds it. The
// compiler answers in one of two ways: it prints the item on its standard
// output and ends with status 0 (the output is the item, kept in the
// table's statement-local cache), or it writes the item into the
// dictionary (the item is read back, cached with an empty text, and the
// statement's release deletes it from the dictionary). Output of a
// compiler that failed is shown to the user as its messages.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "column_text.h"
#include "query_internal.h"
#include "velmora/compile_context.h"
#include "velmora/dbread.h"
#include "velmora/errors.h"
#include "velmora/kqprocess.h"
#include "velmora/mainseg.h"
#include "velmora/print.h"
#include "velmora/query_catalog.h"
#include "velmora/query_columns.h"
#include "velmora/query_parser.h"
#include "velmora/service.h"

extern char **environ;

namespace velmora::query {
namespace {

using namespace cols;

constexpr int kFieldNameToken = 263;
constexpr size_t kReadChunk = 4096;

// The EVAL counter: raised by one for every item made in this process.
int32_t g_eval_count = 0;

std::string home_folder() {
  std::string h;
  if (DBshmseg != nullptr) {
    const char *p = ms_home(DBshmseg);
    h.assign(p, strnlen(p, MS_HOME_END - MS_HOME));
  } else if (const char *p = getkqhome(1); p != nullptr) {
    h = p;
  }
  while (!h.empty() && h.back() == '/')
    h.pop_back();
  return h;
}

std::string dictionary_path(CompileContext &cx, const tableref *t) {
  if (t != nullptr && t->file != nullptr && t->file->dict_path.length > 0) return text(t->file->dict_path);
  return cx.lex.LexPdict ? "DICT.PICK" : "DICT.DICT";
}

struct Compiled {
  bool ran = false;
  int status = -1;
  std::string output;
};

// Runs the compiler with CDICTENV set in its environment alone, its
// standard output read through a pipe.
Compiled run_compiler(const std::string &mode, const std::string &dict, const std::string &name,
                      const std::string &expr) {
  Compiled out;
  const std::string program = home_folder() + "/bin/cdict";
  std::vector<std::string> args{"cdict", mode, dict, name, expr};
  std::vector<char *> argv;
  for (std::string &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string setting = "CDICTENV=" + expr;
  std::vector<char *> env;
  for (char **e = environ; e != nullptr && *e != nullptr; ++e)
    if (std::strncmp(*e, "CDICTENV=", 9) != 0) env.push_back(*e);
  env.push_back(setting.data());
  env.push_back(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return out;
  KQSTARTUPINFO startup{-1, fds[1], -1};
  KQPROCESSINFO info{};
  const int started = KQcreateprocess(program.c_str(), argv.data(), 0, 0, env.data(), nullptr, &startup, &info);
  close(fds[1]);
  if (started) {
    char buf[kReadChunk];
    for (;;) {
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n > 0) {
        out.output.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
  }
  close(fds[0]);
  if (!started) return out;
  int wstatus = 0;
  while (waitpid(info.pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  out.ran = true;
  out.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return out;
}

} // namespace
} // namespace velmora::query

using namespace velmora::query;

extern "C" KQ_EXPORT colref *MakeEvalItem(void) {
  auto &cx = velmora::query::compile_context();
  using namespace velmora::query::cols;
  LexState &lx = cx.lex;
  WorkRegisters &w = work_registers();
  lx.LexFieldFromVoc = 0;
  const int32_t n = ++g_eval_count;
  const std::string name = "EVAL" + std::to_string(getpid()) + "." + std::to_string(n);
  const std::string expr = w.saved_word;
  tableref *t = static_cast<tableref *>(cx.parse.ColumnTableRef);
  const Compiled c = run_compiler(cx.sql_mode ? "-N" : "-D", dictionary_path(cx, t), name, expr);
  std::string item;
  if (c.ran && c.status == 0 && !c.output.empty()) {
    item = c.output;
    if (t != nullptr) {
      append_cache_name(t, name);
      CacheDictItem(t, view(name), view(item), 1);
    }
  } else {
    if (!c.output.empty())
      Pprint(0, static_cast<int>(c.output.size()), reinterpret_cast<const unsigned char *>(c.output.data()));
    fdesc *dict = t != nullptr ? TableDict(t) : nullptr;
    int status = 1;
    STR rec{0, nullptr};
    if (dict != nullptr) rec = DBread(dict, view(name), &status);
    item = text(rec);
    release(rec);
    if (status != 0 || item.empty()) {
      fatal(KQMSG_EVAL_ITEM_MISSING, expr.c_str());
      return nullptr;
    }
    append_cache_name(t, name);
    CacheDictItem(t, view(name), STR{0, nullptr}, 1);
  }
  auto *ref = static_cast<colref *>(KQcalloc(1, sizeof(colref)));
  ref->name = owned(name);
  ref->item = owned(item);
  ref->found_in = LexCatalog.owner != nullptr ? LexCatalog.owner : cx.block;
  ref->table = t;
  w.saved_word = name;
  lx.LexLastToken = kFieldNameToken;
  return ref;
}
