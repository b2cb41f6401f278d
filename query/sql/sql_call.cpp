// CALL of a catalogued program as an SQL procedure.
//
// Compile: the CALL action keeps the procedure's name and the text after it;
// a parenthesised list gives one argument per literal or "?" marker. The
// arguments hang on the statement header as a CallInfo (owned there, freed
// by the release).
//
// Execute: the program's name alone is run through the command processor
// (never the argument text spliced into a sentence); the argument values
// travel in Sqlcall_args, and the command processor calls the catalogued
// program as a subroutine with them. Standard output (and standard error)
// go to a capture file made by mkstemp in a directory of its own (mode 0700);
// afterwards each captured line is one row of the column "PRINT RESULTS",
// unless the program executed a statement with a result on the CALL's own
// statement handle (@HSTMT while it runs): that result is the CALL's. The
// values of output arguments are bound back to their markers. A CALL is
// not prepared while a CALL's procedure runs.
#include "sql_call.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "front/parser_actions.h"
#include "query_internal.h"
#include "sql_exec_internal.h"
#include "velmora/atvar.h"
#include "velmora/basic.h"
#include "velmora/command.h"
#include "velmora/compile_context.h"
#include "velmora/errors.h"
#include "velmora/kqconfig.h"
#include "velmora/kqstr_text.h"
#include "velmora/message_numbers.h"
#include "velmora/numbers.h"
#include "velmora/ppseg.h"
#include "velmora/query_parser.h"
#include "velmora/return_messages.h"
#include "velmora/sql_describe.h"
#include "velmora/sql_statement.h"
#include "velmora/strtext.h"
#include "velmora/vdesc.h"

extern "C" int exe_sentence(STR *sentence);

namespace velmora::query {
namespace {

using namespace velmora::strtext;

// Marker directions a client declares.
constexpr int32_t kDirectionIn = 1;
constexpr int32_t kDirectionInOut = 2;
constexpr int32_t kDirectionOut = 4;
// A captured row holds at most this many characters; a longer line comes
// back as several rows.
constexpr size_t kRowChars = 255;
// The per-process flags word's bits while a procedure runs.
constexpr uint32_t kProcedureRunning = 0x80u;
constexpr uint32_t kEndOfInputReported = 0x100u;
// The longest catalogued name.
constexpr size_t kNameMax = 63;
constexpr size_t kPathSize = 128;

// One argument of a parenthesised CALL: a literal's text or a marker.
struct CallArgument {
  std::string text;
  sqlparam *marker = nullptr;
};

struct CallInfo {
  std::string name;
  std::string rest; // the text after the name
  std::vector<CallArgument> args;
  bool listed = false; // the arguments were given in parentheses
  std::string lexed;    // what the lexer reads after the name
};

// The session's CALL nesting count: raised while a CALL's procedure runs.
int g_call_nesting = 0;

// Raises the nesting count for the life of the object, however the
// procedure ends.
class CallNesting {
public:
  CallNesting() { ++g_call_nesting; }
  ~CallNesting() { --g_call_nesting; }
  CallNesting(const CallNesting &) = delete;
  CallNesting &operator=(const CallNesting &) = delete;
};

CallInfo *call_info(const queryblock *stmt) {
  if (stmt == nullptr || stmt->header == nullptr) return nullptr;
  return static_cast<CallInfo *>(stmt->header->call_arguments);
}

// Reads the procedure name at the front of in: a quoted name (a doubled
// quote stands for one) or a word ending at a blank, "(" or ";". The
// position after it is left in *end.
std::string procedure_name(const std::string &in, size_t *end) {
  size_t i = in.find_first_not_of(" \t");
  std::string name;
  if (i == std::string::npos) {
    *end = in.size();
    return name;
  }
  if (in[i] == '"') {
    for (++i; i < in.size(); ++i) {
      if (in[i] == '"') {
        if (i + 1 < in.size() && in[i + 1] == '"') {
          name += '"';
          ++i;
          continue;
        }
        ++i;
        break;
      }
      name += in[i];
    }
    *end = i;
    return name;
  }
  size_t e = in.find_first_of(" \t(;", i);
  if (e == std::string::npos) e = in.size();
  *end = e;
  return in.substr(i, e - i);
}

// The words of an argument text given without parentheses: words separated
// by blanks, a quoted word (single or double quotes) kept whole without its
// quotes; a trailing ";" ends the text.
std::vector<std::string> text_arguments(std::string rest) {
  while (!rest.empty() && (rest.back() == ';' || rest.back() == ' ' || rest.back() == '\t'))
    rest.pop_back();
  std::vector<std::string> out;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t'))
      ++i;
    if (i >= rest.size()) break;
    std::string word;
    if (rest[i] == '\'' || rest[i] == '"') {
      const char q = rest[i++];
      while (i < rest.size() && rest[i] != q)
        word += rest[i++];
      ++i;
    } else {
      while (i < rest.size() && rest[i] != ' ' && rest[i] != '\t')
        word += rest[i++];
    }
    out.push_back(word);
  }
  return out;
}

// Whether name is a catalogued program (the only kind a CALL may run).
bool is_catalogued(const std::string &name) {
  if (name.empty() || name.size() > kNameMax) return false;
  char buf[kNameMax + 1] = {};
  std::memcpy(buf, name.data(), name.size());
  char path[kPathSize] = {}, directory[kPathSize] = {};
  uint32_t offset = 0;
  int kind = 0;
  const unsigned char *image = nullptr;
  return catdir_lookup(buf, path, directory, &offset, &kind, &image) == 0 && kind != PROGKIND_GCI;
}

void set_at_text(int index, const std::string &s) {
  rel_var(&ATvar[index]);
  str_store(owned(s), &ATvar[index], 1);
}

void set_at_number(int index, double d) {
  rel_var(&ATvar[index]);
  num_store(d, &ATvar[index]);
}

double at_number(int index) {
  const vdesc &v = ATvar[index];
  if (v.type == VD_INTEGER) return v.w0.ival;
  if (v.type == VD_DOUBLE) return v.w0.dval;
  return 0;
}

// A value's text; a text made for the load (a number's) is freed after.
std::string loaded_text(vdesc *v) {
  const STR s = str_load(v);
  std::string t = text(s);
  if (sl_tem) KQfree(s.data);
  return t;
}

// The argument values a procedure is called with (freed however the call
// ends) and the pointer array the command processor hands on.
struct ArgumentArray {
  std::vector<vdesc> values;
  std::vector<vdesc *> pointers;
  explicit ArgumentArray(size_t n) : values(n), pointers(n) {
    for (size_t i = 0; i < n; ++i)
      pointers[i] = &values[i];
  }
  ~ArgumentArray() {
    for (vdesc &v : values)
      rel_var(&v);
  }
  ArgumentArray(const ArgumentArray &) = delete;
  ArgumentArray &operator=(const ArgumentArray &) = delete;
};

// Sets Sqlcall_args for the sentence and clears it again.
class CallArguments {
public:
  explicit CallArguments(ArgumentArray &a) {
    Sqlcall_args = a.pointers.empty() ? empty_ : a.pointers.data();
    Sqlcall_argc = static_cast<int>(a.pointers.size());
  }
  ~CallArguments() {
    Sqlcall_args = nullptr;
    Sqlcall_argc = 0;
  }
  CallArguments(const CallArguments &) = delete;
  CallArguments &operator=(const CallArguments &) = delete;

private:
  vdesc *empty_[1] = {nullptr};
};

// Standard output and error into the capture file, standard input from
// /dev/null, for the life of the object; everything put back however the
// sentence ends.
class CapturedStreams {
public:
  explicit CapturedStreams(int capture_fd) {
    std::fflush(stdout);
    std::fflush(stderr);
    saved_in_ = dup(STDIN_FILENO);
    const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (saved_in_ < 0 || null_fd < 0 || dup2(null_fd, STDIN_FILENO) < 0) {
      if (null_fd >= 0) close(null_fd);
      in_failed_ = true;
    } else {
      close(null_fd);
    }
    saved_out_ = dup(STDOUT_FILENO);
    saved_err_ = dup(STDERR_FILENO);
    if (saved_out_ < 0 || saved_err_ < 0 || dup2(capture_fd, STDOUT_FILENO) < 0 ||
        dup2(capture_fd, STDERR_FILENO) < 0)
      out_failed_ = true;
  }
  ~CapturedStreams() {
    std::fflush(stdout);
    std::fflush(stderr);
    if (saved_out_ >= 0) {
      dup2(saved_out_, STDOUT_FILENO);
      close(saved_out_);
    }
    if (saved_err_ >= 0) {
      dup2(saved_err_, STDERR_FILENO);
      close(saved_err_);
    }
    if (saved_in_ >= 0) {
      dup2(saved_in_, STDIN_FILENO);
      close(saved_in_);
    }
  }
  CapturedStreams(const CapturedStreams &) = delete;
  CapturedStreams &operator=(const CapturedStreams &) = delete;
  bool out_failed() const { return out_failed_; }
  bool in_failed() const { return in_failed_; }

private:
  int saved_in_ = -1, saved_out_ = -1, saved_err_ = -1;
  bool in_failed_ = false, out_failed_ = false;
};

// The procedure's name and transaction level, emptied however it ends.
class ProcedureState {
public:
  explicit ProcedureState(const std::string &name) {
    set_at_text(AT_SQLPROC_NAME, name);
    set_at_number(AT_SQLPROC_TX_LEVEL, at_number(AT_TRANSACTION_LEVEL));
  }
  ~ProcedureState() {
    set_at_text(AT_SQLPROC_NAME, "");
    set_at_number(AT_SQLPROC_TX_LEVEL, 0);
  }
  ProcedureState(const ProcedureState &) = delete;
  ProcedureState &operator=(const ProcedureState &) = delete;
};

// Makes the capture file: a private directory (mode 0700) under the
// configured temporary folder, and in it a file made by mkstemp (mode 0600).
// The path is kept in the statement; the descriptor is returned.
int make_capture_file(sqlstmt *stmt) {
  std::string dir = config_temp_dir() + "/CALL" + loaded_text(&ATvar[AT_LOGNAME]) + "." +
                    loaded_text(&ATvar[AT_USERNO]) + "." + std::to_string(getpid()) + ".XXXXXX";
  for (char &c : dir)
    if (c == '\0') c = '_';
  std::vector<char> d(dir.begin(), dir.end());
  d.push_back('\0');
  if (mkdtemp(d.data()) == nullptr) fatal(KQMSG_CAPTURE_FILE_FAILED, dir.c_str());
  std::string path = std::string(d.data()) + "/CALL.XXXXXX";
  std::vector<char> f(path.begin(), path.end());
  f.push_back('\0');
  const int fd = mkostemp(f.data(), O_CLOEXEC);
  if (fd < 0) {
    rmdir(d.data());
    fatal(KQMSG_CAPTURE_FILE_FAILED, path.c_str());
  }
  stmt->capture_path = static_cast<char *>(KQmalloc(std::strlen(f.data()) + 1));
  std::strcpy(stmt->capture_path, f.data());
  return fd;
}

// The text a returned argument value binds back to its marker.
std::string returned_text(vdesc *v) {
  switch (v->type) {
  case VD_STRING:
  case VD_INTEGER:
  case VD_DOUBLE:
    return loaded_text(v);
  case VD_UNASSIGNED:
    warn_unassigned(v, 1);
    return std::string();
  case VD_SUBREF:
  case VD_CALLTARGET:
    return loaded_text(v);
  default:
    fatal(KQMSG_BAD_TYPE);
  }
  return std::string();
}

// Binds the values of output arguments back to their markers.
void bind_outputs(const CallInfo &info, ArgumentArray &args) {
  for (size_t i = 0; i < info.args.size(); ++i) {
    sqlparam *m = info.args[i].marker;
    if (m == nullptr || (m->direction != kDirectionOut && m->direction != kDirectionInOut)) continue;
    const std::string value = returned_text(&args.values[i]);
    // The returned value is the marker's value as the program left it (no
    // conversion to the marker's type applies to a returned text).
    release(m->bound);
    m->bound = STR{static_cast<int32_t>(value.size()), static_cast<unsigned char *>(KQmalloc(value.size() + 1))};
    if (!value.empty()) std::memcpy(m->bound.data, value.data(), value.size());
    m->bound.data[value.size()] = '\0';
    m->bound_flag = 1;
  }
}

} // namespace

int call_verb(CompileContext &cx) {
  verb_sql(cx, STMT_CALL, 0);
  sqlstmt *stmt = cx.stmt != nullptr ? cx.stmt->stmt : nullptr;
  if (stmt == nullptr) {
    warning(KQMSG_CALL_OUTSIDE_CALL_INTERFACE);
    return -1;
  }
  stmt->flags |= SQLSTMT_CALL;
  cx.stmt->header->flags |= HDR_NO_OPTIMIZE;
  LexState &lx = cx.lex;
  const std::string in = text(lx.LexInput);
  size_t end = 0;
  auto info = std::make_unique<CallInfo>();
  info->name = procedure_name(in, &end);
  if (info->name.empty()) {
    warning(KQMSG_CALL_NO_PROCEDURE);
    return 1;
  }
  const size_t rest_at = std::min(in.find_first_not_of(" \t", end), in.size());
  info->rest = in.substr(rest_at);
  info->listed = !info->rest.empty() && info->rest[0] == '(';
  // The lexer goes on after the name: into the parenthesised list, or, for
  // arguments given as text, straight to the statement's end.
  size_t resume = rest_at;
  if (!info->listed && !info->rest.empty() && info->rest[0] != ';') {
    const size_t semi = in.find_last_of(';');
    resume = semi != std::string::npos && semi >= rest_at ? semi : in.size();
  }
  // The lexer reads a copy: the statement's stored text stays as written.
  info->lexed = in.substr(std::min(resume, in.size()));
  lx.LexInput = STR{static_cast<int32_t>(info->lexed.size()), reinterpret_cast<unsigned char *>(info->lexed.data())};
  cx.stmt->header->call_arguments = info.release();
  return 0;
}

int call_literal_argument(CompileContext &cx) {
  CallInfo *info = call_info(cx.stmt);
  if (info == nullptr) return 1;
  info->args.push_back(CallArgument{work_registers().saved_word, nullptr});
  return 0;
}

int call_marker_argument(CompileContext &cx) {
  CallInfo *info = call_info(cx.stmt);
  if (info == nullptr) return 1;
  exprnode *m = NewParamMarker(cx.stmt);
  if (m == nullptr) return 1;
  // The marker's node belongs to the call's argument list: it is freed
  // with it.
  info->args.push_back(CallArgument{std::string(), m->param});
  m->param->node = nullptr;
  FreeExprTree(m);
  return 0;
}

void FreeCallArguments(stmthdr *header) {
  if (header == nullptr || header->call_arguments == nullptr) return;
  std::unique_ptr<CallInfo> gone(static_cast<CallInfo *>(header->call_arguments));
  header->call_arguments = nullptr;
}

int CallRunning() {
  return g_call_nesting != 0 ? 1 : 0;
}

namespace exec {

int execute_call(sqlstmt *stmt) {
  int r = 0;
  {
    CallNesting nesting;
    r = StmtRunCommand(stmt);
  }
  if (r != 0) {
    ReportCallDiags(stmt);
    StmtExecFail(stmt, KQMSG_PROCEDURE_REPORTED);
    return -2;
  }
  stmt->rows_fetched = 0;
  stmt->flags &= ~(kEndOfData | kNoRows);
  stmt->state = SQLSTMT_STATE_OPEN;
  if (stmt->capture_stream != nullptr) StmtDescribeResult(stmt, 1);
  return 0;
}

int fetch_call_row(sqlstmt *stmt) {
  if (StmtReadCapturedRow(stmt) != 0) {
    stmt->flags |= kEndOfData;
    return -1;
  }
  StmtFormatRow(stmt);
  ++stmt->rows_fetched;
  return 0;
}

} // namespace exec
} // namespace velmora::query

using namespace velmora;
using namespace velmora::query;
using namespace velmora::strtext;

extern "C" {

KQ_EXPORT int StmtRunCommand(sqlstmt *stmt) {
  const CallInfo *info = call_info(stmt->compiled);
  if (info == nullptr) fatal(KQMSG_CALL_NO_PROCEDURE);
  // Only a catalogued program runs as a procedure: a verb, a paragraph or
  // an operating-system command named in a CALL is refused.
  if (!is_catalogued(info->name)) {
    warning(KQMSG_NOT_FOUND, info->name.c_str());
    return 1;
  }
  std::vector<std::string> texts;
  if (info->listed) {
    for (const CallArgument &a : info->args) {
      if (a.marker == nullptr) texts.push_back(a.text);
      else if (a.marker->direction == kDirectionOut) texts.emplace_back();
      else texts.push_back(text(a.marker->bound));
    }
  } else if (!info->rest.empty() && info->rest[0] != ';') {
    texts = text_arguments(info->rest);
  }
  ArgumentArray args(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    // Every argument is a string, the empty one included (never unassigned).
    STR v{static_cast<int32_t>(texts[i].size()), static_cast<unsigned char *>(KQmalloc(texts[i].size() + 1))};
    if (!texts[i].empty()) std::memcpy(v.data, texts[i].data(), texts[i].size());
    str_store(v, &args.values[i], 1);
  }

  CloseCallCapture(stmt);
  // A result an earlier run left on the CALL's handle is closed first.
  CloseCallResult(stmt);
  const int fd = make_capture_file(stmt);
  {
    ProcedureState procedure(info->name);
    CallArguments call(args);
    CapturedStreams streams(fd);
    close(fd);
    if (streams.out_failed()) fatal(KQMSG_JOB_CANNOT_OPEN, "stdout", stmt->capture_path);
    if (streams.in_failed()) fatal(KQMSG_JOB_CANNOT_OPEN, "stdin", "/dev/null");
    const uint32_t w = pp_word(PPS_PROCESS_FLAGS);
    pp_set(PPS_PROCESS_FLAGS, w | kProcedureRunning);
    STR sentence = owned(info->name);
    struct Free {
      STR &s;
      ~Free() { release(s); }
    } free_sentence{sentence};
    exe_sentence(&sentence);
    pp_set(PPS_PROCESS_FLAGS, pp_word(PPS_PROCESS_FLAGS) & ~(kProcedureRunning | kEndOfInputReported));
  }
  // Messages the procedure queued for the client, or diagnostics it left
  // on its handle, fail the CALL: its output is dropped.
  if (client_messages_queued() != 0 || CallHandleDiags(stmt) != 0) {
    CloseCallCapture(stmt);
    bind_outputs(*info, args);
    return 1;
  }
  // A statement the procedure executed on its handle is the result (the
  // cursor holding it answers for the CALL); else its printed lines are.
  if (CallHandleResult(stmt) != 0) {
    CloseCallCapture(stmt);
  } else {
    stmt->capture_stream = std::fopen(stmt->capture_path, "r");
    if (stmt->capture_stream == nullptr) fatal(KQMSG_CAPTURE_FILE_FAILED, stmt->capture_path);
  }
  bind_outputs(*info, args);
  return 0;
}

KQ_EXPORT int StmtReadCapturedRow(sqlstmt *stmt) {
  auto *f = static_cast<FILE *>(stmt->capture_stream);
  if (f == nullptr) return -1;
  char line[kRowChars + 1];
  if (std::fgets(line, sizeof line, f) == nullptr) return -1;
  size_t n = std::strlen(line);
  // A last line without a line end is a row too.
  if (n > 0 && line[n - 1] == '\n') --n;
  release(stmt->row);
  stmt->row = STR{static_cast<int32_t>(n), static_cast<unsigned char *>(KQmalloc(n + 1))};
  std::memcpy(stmt->row.data, line, n);
  stmt->row.data[n] = '\0';
  return 0;
}

KQ_EXPORT void CloseCallCapture(sqlstmt *stmt) {
  if (stmt->capture_stream != nullptr) {
    std::fclose(static_cast<FILE *>(stmt->capture_stream));
    stmt->capture_stream = nullptr;
  }
  if (stmt->capture_path == nullptr) return;
  std::remove(stmt->capture_path);
  std::string dir = stmt->capture_path;
  const size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos) rmdir(dir.substr(0, slash).c_str());
  KQfree(stmt->capture_path);
  stmt->capture_path = nullptr;
}

} // extern "C"
