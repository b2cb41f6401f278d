// The SQL statement layer's life cycle of one statement: prepare (the verb
// found in the VOC, a DDL statement run at once through the DDL processor,
// a CALL's text rewritten, the text compiled by the statement driver into
// the statement's own engine context), bind and declare its "?" markers,
// close its result and free it. Every operation that runs engine code puts
// the caller's context back on every way out (query/sql/sql_engine_context.cpp).
#include <cstring>
#include <string>

#include "column_text.h"
#include "exec/criterion_direct.h"
#include "query_internal.h"
#include "sql_call.h"
#include "velmora/atvar.h"
#include "velmora/command.h"
#include "velmora/compile_context.h"
#include "velmora/conv.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/errors.h"
#include "velmora/kqlock.h"
#include "velmora/nlstext.h"
#include "velmora/query_catalog.h"
#include "velmora/query_columns.h"
#include "velmora/query_driver.h"
#include "velmora/query_exprs.h"
#include "velmora/query_parser.h"
#include "velmora/query_rows.h"
#include "velmora/select.h"
#include "velmora/service.h"
#include "velmora/sql_describe.h"
#include "velmora/sql_statement.h"
#include "velmora/strtext.h"
#include "velmora/vdesc.h"
#include "sql_exec_internal.h"

// The cursor table's release of a record: the SQL client's routine, which
// the session installs in the platform's hook (null without it).
extern void (*hook_cursor_free)(void);

namespace velmora::query {
namespace {

using namespace cols;

constexpr int kRefused = -2;
constexpr int kNoVerb = -1;
constexpr int kPrepareCall = 4; // RunStatement's flags for a statement the layer prepares
constexpr unsigned char kSqlNull = 0x80;
constexpr unsigned char kFirstMark = 0xF7;
constexpr int32_t kCallFlag = static_cast<int32_t>(SQLSTMT_CALL);
// Comparison codes of a marker that binding converts, and of an IN list.
constexpr int kLike = 7, kNotLike = 8, kSaid = 9, kNotSaid = 10, kInList = 13;
constexpr int kCastOperator = 563, kPlus = 520, kMinus = 521;
// The binary type whose values come as hexadecimal digits.
constexpr int32_t kHexBinary = -66;
// Option bits the DDL processor's runner takes from the mode letters.
constexpr int kDdlAlways = 0x2, kDdlI = 0x1, kDdlC = 0x4, kDdlN = 0x8, kDdlE = 0x10, kDdlQ = 0x20, kDdlT = 0x40;

std::string upper(std::string s) {
  for (char &c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string read_voc(const std::string &id) {
  int status = 0;
  STR r = DBread(&VOC, view(id), &status);
  std::string out = status == 0 ? text(r) : std::string();
  if (r.data != nullptr) KQfree(r.data);
  return status == 0 && out.empty() ? std::string(1, ' ') : out;
}

std::string first_word(const std::string &s, size_t *after = nullptr) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) b = s.size();
  size_t e = s.find_first_of(" \t", b);
  if (e == std::string::npos) e = s.size();
  if (after != nullptr) *after = e;
  return s.substr(b, e - b);
}

bool has_letter(const std::string &letters, char c) {
  for (char l : letters)
    if (l == c || l == c - 'A' + 'a') return true;
  return false;
}

void replace_text(STR &slot, const std::string &s) {
  STR n = owned(s);
  if (slot.data != nullptr) KQfree(slot.data);
  slot = n;
}

// The stored text of a CALL: the procedure name in double quotes (a quote
// inside doubled), the rest after it as written. Unchanged when there is no
// name or it is already quoted. Empty when the name is empty (a fatal
// error for the caller).
bool call_text(const std::string &trimmed, std::string *out) {
  size_t after = 0;
  first_word(trimmed, &after); // CALL
  size_t b = trimmed.find_first_not_of(" \t", after);
  if (b == std::string::npos || trimmed[b] == '"') {
    *out = trimmed;
    return true;
  }
  size_t e = trimmed.find_first_of(" (;", b);
  if (e == std::string::npos) e = trimmed.size();
  const std::string name = trimmed.substr(b, e - b);
  if (name.empty()) return false;
  std::string quoted;
  for (char c : name) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  *out = "CALL \"" + quoted + "\"" + trimmed.substr(e);
  return true;
}

// What the VOC says of a statement's verb.
struct VerbInfo {
  std::string verb, processor, dispatch, modes, selector;
  int amode = 0;
  bool call = false, ddl = false;
};

// Finds and checks the verb: 0, or the prepare's result after its warning.
int find_verb(const std::string &trimmed, VerbInfo &v) {
  v.verb = first_word(trimmed);
  std::string rec = read_voc(v.verb);
  if (rec.empty()) rec = read_voc(upper(v.verb));
  if (rec.empty()) {
    if (v.verb == "CALL;") warning(KQMSG_CALL_NO_PROCEDURE);
    else warning(KQMSG_UNKNOWN_WORD, v.verb.c_str());
    return kNoVerb;
  }
  std::string type = upper(field_of(rec, 1));
  if (!type.empty() && type[0] == 'K' && field_of(rec, 2).compare(0, 2, "66") == 0) {
    // The stored text of a UNION operand begins at its FROM keyword.
    // A FROM keyword that names no verb stands for SELECT.
    const std::string target = field_of(rec, 3).empty() ? std::string("SELECT") : field_of(rec, 3);
    rec = read_voc(target);
    if (rec.empty()) {
      warning(KQMSG_UNKNOWN_WORD, target.c_str());
      return kNoVerb;
    }
    v.verb = "SELECT";
    type = upper(field_of(rec, 1));
  }
  if (type.empty() || type[0] != 'V') {
    warning(KQMSG_UNUSABLE_TYPE, v.verb.c_str());
    return kRefused;
  }
  v.processor = field_of(rec, 2);
  v.dispatch = field_of(rec, 3);
  v.modes = field_of(rec, 4);
  v.selector = field_of(rec, 5);
  const char d = v.dispatch.empty() ? '\0' : static_cast<char>(upper(v.dispatch)[0]);
  switch (d) {
  case 'B':
    if (upper(v.verb) == "DELETE") {
      size_t after = 0;
      first_word(trimmed, &after);
      if (upper(first_word(trimmed.substr(after))) != "FROM") {
        warning(KQMSG_UNKNOWN_DISPATCH, v.dispatch.c_str());
        return kRefused;
      }
      const std::string sql = read_voc("DELETE.SQL");
      if (sql.empty()) {
        warning(KQMSG_UNKNOWN_WORD, "DELETE.SQL");
        return kRefused;
      }
      v.processor = field_of(sql, 2);
      v.dispatch = field_of(sql, 3);
      v.modes = field_of(sql, 4);
      v.selector = field_of(sql, 5);
    }
    break;
  case 'Q':
    break;
  case 'E':
  case 'U':
    v.ddl = true;
    return 0;
  case 'I':
    warning(KQMSG_NOT_AN_SQL_VERB, v.verb.c_str());
    return kRefused;
  default:
    warning(KQMSG_UNKNOWN_DISPATCH, v.dispatch.c_str());
    return kRefused;
  }
  v.amode = has_letter(v.modes, 'A') ? 1 : 0;
  if (upper(v.verb) != upper(v.processor)) {
    warning(KQMSG_NOT_AN_SQL_VERB, v.verb.c_str());
    return kRefused;
  }
  const std::string p = upper(v.processor);
  if (p != "DELETE" && p != "INSERT" && p != "SELECT" && p != "UPDATE" && p != "CALL") {
    warning(KQMSG_NOT_AN_SQL_VERB, v.processor.c_str());
    return kRefused;
  }
  v.call = p == "CALL";
  return 0;
}

// A DDL statement: checked, then run at once by the DDL processor, started
// from its absolute path with the statement's words as its arguments.
int run_ddl(sqlstmt *stmt, const std::string &trimmed, const VerbInfo &v) {
  if (v.processor != "sdml") {
    warning(KQMSG_NOT_AN_SQL_VERB, v.processor.c_str());
    return kRefused;
  }
  static const char *const kVerbs[] = {"ALTER", "CREATE", "DROP", "GRANT", "REVOKE"};
  const char selector = v.selector.empty() ? '\0' : v.selector[0];
  int from = -1;
  switch (selector) {
  case 'a': from = 0; break;
  case 'c': from = 1; break;
  case 'd': from = 2; break;
  case 'g': from = 3; break;
  case 'r': from = 4; break;
  default: break;
  }
  bool listed = false;
  for (int i = from < 0 ? 5 : from; i < 5; ++i)
    listed = listed || upper(v.verb) == kVerbs[i];
  if (!listed) {
    warning(KQMSG_NOT_AN_SQL_VERB, v.verb.c_str());
    return kRefused;
  }
  if (TX_active != nullptr) {
    warning(KQMSG_DDL_IN_TRANSACTION);
    return kRefused;
  }
  stmt->kind = 'D';
  const bool external = upper(v.dispatch)[0] == 'E';
  std::string home = getkqhome(1);
  if (!home.empty() && home.back() != '/') home += '/';
  const std::string program = home + "bin/" + v.processor;
  int mode = kDdlAlways;
  if (has_letter(v.modes, 'I')) mode |= kDdlI;
  if (has_letter(v.modes, 'C')) mode |= kDdlC;
  if (has_letter(v.modes, 'N')) mode |= kDdlN;
  if (has_letter(v.modes, 'Q')) mode |= kDdlQ;
  if (has_letter(v.modes, 'T')) mode |= kDdlT;
  if (external) mode |= kDdlE;
  const int rc = encfile_keyopts(static_cast<int32_t>(trimmed.size()),
                                 reinterpret_cast<const unsigned char *>(trimmed.data()), program.c_str(), nullptr,
                                 has_letter(v.modes, 'V'), has_letter(v.modes, 'S'),
                                 has_letter(v.modes, 'R') ? 1 : 0, mode);
  return rc == 0 ? 0 : kNoVerb;
}

sqlparam *find_param(sqlstmt *stmt, int32_t n) {
  for (sqlparam *p = stmt->params; p != nullptr; p = p->next)
    if (p->number == n) return p;
  return nullptr;
}

bool is_marker(const exprnode *e) {
  return e != nullptr && e->node_type == EXPR_TYPE_PARAM;
}

// The integer marker's value: kept when it is digits and signs (marks
// between values), else each value through the output conversion MD00.
std::string integer_value(const std::string &v) {
  bool plain = true;
  for (unsigned char c : v)
    if (!((c >= '0' && c <= '9') || c == '+' || c == '-' || c >= kFirstMark)) plain = false;
  if (plain) return v;
  std::string out, piece;
  auto flush = [&](char mark, bool last) {
    int32_t status = 0;
    const STR conv = oconv(view(piece), view(std::string("MD00")), &status);
    out += text(conv);
    if (!last) out += mark;
    piece.clear();
  };
  for (size_t i = 0; i < v.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(v[i]);
    if (c >= kFirstMark) flush(static_cast<char>(c), false);
    else piece += v[i];
  }
  flush('\0', true);
  return out;
}

bool all_hex(const std::string &v) {
  for (char c : v)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// Gives a marker another type letter (the node, its column and the
// descriptor); 'R' is numeric with the approximate flag.
void retype(sqlparam *p, exprnode *m, int letter) {
  p->type = static_cast<int16_t>(letter);
  if (m == nullptr) return;
  m->sqltype = static_cast<int16_t>(letter == TYPE_APPROX ? TYPE_NUMERIC : letter);
  m->approx = letter == TYPE_APPROX ? 1 : 0;
  m->numeric = letter == TYPE_INTEGER || letter == TYPE_NUMERIC || letter == TYPE_APPROX;
  if (m->column != nullptr) m->column->typeclass = m->sqltype;
  velmora::query::sql_constants_changed();
}

// Closes a list the record owns.
void drop_list(sellist *&list) {
  if (list == nullptr) return;
  SELclose(list);
  KQfree(list);
  list = nullptr;
}

void free_params(sqlstmt *stmt) {
  for (sqlparam *p = stmt->params; p != nullptr;) {
    sqlparam *next = p->next;
    // The marker nodes belong to the compiled statement (or were freed with
    // a failed parse): only the descriptors and their values are freed here.
    if (p->bound.data != nullptr) KQfree(p->bound.data);
    KQfree(p);
    p = next;
  }
  stmt->params = nullptr;
  stmt->param_count = 0;
}

void close_capture(sqlstmt *stmt) {
  CloseCallCapture(stmt);
}

bool state_is(const sqlstmt *stmt, unsigned char s) {
  const unsigned char state = stmt->state == 0 ? SQLSTMT_STATE_INITIAL : stmt->state;
  return state == s;
}

// The compiled statement released with the statement's own context made
// current; the caller's context comes back afterwards.
void release_compiled(CompileContext &cx, sqlstmt *stmt) {
  if (stmt->compiled == nullptr) return;
  enginectx caller{};
  EngineContextSwap swap(caller, 0);
  Outselptr = stmt->own.outsel;
  cx.stmt = cx.block = stmt->compiled;
  CurSqlStmt = stmt;
  velmora::query::FreeCallArguments(stmt->compiled->header);
  // Each block's scan places and row buffers go with it, and a data
  // change's lists.
  for (queryblock *b = stmt->compiled; b != nullptr; b = b->next)
    release_row_state(b);
  free_change_lists(stmt->compiled);
  FreeStmtContext(stmt->compiled);
  stmt->compiled = nullptr;
  Outselptr = nullptr;
}

} // namespace
} // namespace velmora::query

using namespace velmora::query;

extern "C" {

namespace {
// The sorts a compilation opened and left (the caller's was kept aside
// before it began, so every open sort is the statement's own).
void end_own_sorts() {
  while (SortIsOpen())
    sortfin();
}
} // namespace

KQ_EXPORT int StmtPrepare(sqlstmt *stmt, STR text_in, STR verb_in, int amode, int32_t *call_kind) {
  auto &cx = velmora::query::compile_context();
  int32_t ignored = 0;
  int32_t &kind_out = call_kind != nullptr ? *call_kind : ignored;
  kind_out = 0;
  if (stmt == nullptr || !state_is(stmt, SQLSTMT_STATE_INITIAL)) {
    warning(KQMSG_STATEMENT_STATE);
    return kRefused;
  }
  const std::string given = text(text_in);
  const size_t lead = given.find_first_not_of(" \t");
  const std::string trimmed = lead == std::string::npos ? std::string() : given.substr(lead);
  VerbInfo v;
  if (verb_in.length == 0) {
    const int r = find_verb(trimmed, v);
    if (r != 0) return r;
    if (v.ddl) return run_ddl(stmt, trimmed, v);
    amode = v.amode;
  } else {
    v.verb = v.processor = text(verb_in);
    v.call = upper(v.verb) == "CALL";
  }
  if (v.call) stmt->flags |= SQLSTMT_CALL;
  stmt->kind = static_cast<unsigned char>(!v.verb.empty() && (v.verb[0] == 'S' || v.verb[0] == 's') ? 'S' : 'M');
  rel_var(&ATvar[AT_SENTENCE]);
  str_store(owned(trimmed), &ATvar[AT_SENTENCE], 1);
  if (!(stmt->flags & SQLSTMT_UNION_TEXT)) {
    std::string stored = trimmed;
    if (v.call && !call_text(trimmed, &stored)) fatal(KQMSG_CALL_NO_PROCEDURE);
    replace_text(stmt->text, stored);
  }
  const bool call = (stmt->flags & SQLSTMT_CALL) != 0;
  EngineContextSwap swap(stmt->saved, call ? 1 : 0);
  const bool sorting = SortIsOpen() != 0;
  auto give_back = [&] {
    swap.restore();
    if (sorting) RestoreSortState(&stmt->saved);
  };
  try {
    if (sorting) SaveSortState(&stmt->saved);
    stmt->flags |= SQLSTMT_LAYER;
    CurSqlStmt = stmt;
    const int r = RunStatement(view(v.verb), stmt->text, stmt->text, amode, stmt, kPrepareCall);
    // The compiled statement's header names the statement's own text: the
    // record keeps it, the statement's release must not free it.
    if (queryblock *c = stmt->compiled; c != nullptr && c->header != nullptr) {
      if (c->header->text.data == stmt->text.data) c->header->text = STR{0, nullptr};
      if (c->header->kept_text.data == stmt->text.data) c->header->kept_text = STR{0, nullptr};
    }
    if (r != 0) {
      if (stmt->compiled != nullptr) StmtRelease(stmt->compiled, 0);
      end_own_sorts();
      give_back();
      return kRefused;
    }
    stmt->own.stmt = cx.stmt;
    stmt->own.block = cx.block;
    stmt->own.layer = stmt;
    stmt->own.outsel = Outselptr;
    Outselptr = nullptr;
    // A CALL is a statement with a result (its procedure's); it runs its
    // procedure with a statement handle of its own, and none is prepared
    // while a CALL's procedure runs.
    if (call) stmt->kind = 'S';
    if (call && (CallRunning() != 0 || !AllocCallHandle(stmt))) {
      warning(CallRunning() != 0 ? KQMSG_CALL_NESTED : KQMSG_CALL_NO_HANDLE);
      if (stmt->compiled != nullptr) StmtRelease(stmt->compiled, 0);
      end_own_sorts();
      give_back();
      return kRefused;
    }
    if (stmt->compiled != nullptr && (stmt->compiled->header->flags & HDR_SORTED) && SortIsOpen())
      SaveSortState(&stmt->own);
    end_own_sorts();
    if (stmt->compiled != nullptr) StmtRelease(stmt->compiled, 0);
    give_back();
  } catch (const velmora::FatalError &) {
    // The driver released the half-built statement on its way out.
    stmt->compiled = nullptr;
    end_own_sorts();
    give_back();
    throw;
  }
  kind_out = call ? 1 : (stmt->kind == 'S' ? 2 : 3);
  return 0;
}

KQ_EXPORT int StmtBind(sqlstmt *stmt, int32_t n, STR value) {
  if (stmt == nullptr) return 0;
  sqlparam *p = find_param(stmt, n);
  if (p == nullptr) {
    warning(KQMSG_NO_SUCH_MARKER, n);
    return kRefused;
  }
  if (p->target == nullptr) {
    warning(KQMSG_MARKER_UNTYPED, n);
    return kRefused;
  }
  std::string v = text(value);
  if (v.find(static_cast<char>(0xFD)) != std::string::npos && p->node != nullptr) p->node->single_valued = 0;
  if (p->compare != 0) {
    if (v.size() == 1 && static_cast<unsigned char>(v[0]) == kSqlNull) {
      warning(KQMSG_MARKER_VALUE_REFUSED, n);
      return kRefused;
    }
    if (p->compare == kLike || p->compare == kNotLike) {
      std::string esc = p->escape != 0 ? std::string(1, static_cast<char>(p->escape)) : std::string();
      STR pattern = sqlpmconv(view(v), view(esc));
      v = text(pattern);
      if (pattern.data != nullptr) KQfree(pattern.data);
    } else if (p->compare == kSaid || p->compare == kNotSaid) {
      v = text(STRsoundex(view(v)));
    }
  }
  if (p->node != nullptr && p->node->column != nullptr) ClearColumnValue(p->node->column);
  if (p->target->column != nullptr && (p->node == nullptr || p->target->column != p->node->column))
    ClearColumnValue(p->target->column);
  std::string stored;
  switch (p->type) {
  case TYPE_INTEGER:
    // A marker typed by another marker keeps its text; one typed by a
    // column or expression (the typer names the marker's own node as the
    // target then) is converted.
    stored = is_marker(p->target) && p->target != p->node ? v : integer_value(v);
    break;
  case TYPE_BIT:
    if (p->declared_type == kHexBinary) {
      if (!all_hex(v)) {
        warning(KQMSG_MARKER_VALUE_REFUSED, n);
        return kRefused;
      }
      stored = v;
    } else {
      int32_t status = 0;
      stored = text(STRtohex(view(v), &status));
    }
    stored += ',';
    break;
  default:
    stored = std::move(v);
    break;
  }
  // The bound text (with a zero after it) and the marker's value keep
  // their buffers when the new value fits: a row bound after row reuses
  // them.
  if (p->bound.data == nullptr || p->bound.length < static_cast<int32_t>(stored.size())) {
    if (p->bound.data != nullptr) KQfree(p->bound.data);
    p->bound.data = static_cast<unsigned char *>(KQmalloc(stored.size() + 1));
  }
  p->bound.length = static_cast<int32_t>(stored.size());
  if (!stored.empty()) std::memcpy(p->bound.data, stored.data(), stored.size());
  p->bound.data[stored.size()] = 0;
  p->bound_flag = 1;
  int32_t above = 0;
  exprnode *m = FindParamMarkerNode(p->target, n, &above);
  if (m == nullptr) m = p->node;
  if (m != nullptr) {
    if (!stored.empty() && m->value.data != nullptr && m->value.length >= static_cast<int32_t>(stored.size())) {
      std::memcpy(m->value.data, stored.data(), stored.size());
      m->value.length = static_cast<int32_t>(stored.size());
    } else {
      release(m->value);
      m->value = owned(stored);
    }
  }
  velmora::query::sql_constants_changed();
  return 0;
}

KQ_EXPORT int StmtDefine(sqlstmt *stmt, int32_t n, int32_t sql_type, int32_t direction) {
  if (stmt == nullptr) return 0;
  sqlparam *p = find_param(stmt, n);
  if (p == nullptr) {
    warning(KQMSG_NO_SUCH_MARKER, n);
    return kRefused;
  }
  p->direction = direction;
  if (stmt->flags & SQLSTMT_CALL) return 0;
  p->declared_type = sql_type;
  const int t = p->type;
  const exprnode *target = p->target;
  const bool cast = target != nullptr && target->node_class == EXPR_CLASS_OPERATOR && target->kind == kCastOperator;
  const bool still_null = p->node != nullptr && p->node->value.length == 1 && p->node->value.data[0] == kSqlNull;
  const bool convertible = cast || (t == 0 && still_null);
  const bool target_dated = target != nullptr && (target->sqltype == TYPE_DATE || target->sqltype == TYPE_TIME);
  const bool target_marker = is_marker(target);
  int32_t above = 0;
  exprnode *m = p->node;
  if (p->target != nullptr) {
    exprnode *found = FindParamMarkerNode(p->target, n, &above);
    if (found != nullptr) m = found;
  }
  auto mismatch = [&] {
    warning(KQMSG_MARKER_TYPE_MISMATCH, n);
    return kRefused;
  };
  switch (sql_type) {
  case 2:
  case 3: // numeric, decimal
    if (t == TYPE_NUMERIC || (t == TYPE_INTEGER && !(target_marker && target_dated))) return 0;
    if ((t == TYPE_APPROX && !target_dated) || convertible) {
      retype(p, m, TYPE_NUMERIC);
      return 0;
    }
    return mismatch();
  case 6:
  case 7:
  case 8: // float, real, double
    if (t == TYPE_APPROX || (m != nullptr && m->approx)) return 0;
    if (((t == TYPE_NUMERIC || t == TYPE_INTEGER) && !target_dated) || convertible) {
      retype(p, m, TYPE_APPROX);
      return 0;
    }
    return mismatch();
  case 9: // date
    if (t == TYPE_DATE) return 0;
    if (t == TYPE_INTEGER || convertible) {
      retype(p, m, TYPE_DATE);
      return 0;
    }
    return mismatch();
  case 10: // time
    if (t == TYPE_TIME) return 0;
    if (convertible) {
      retype(p, m, TYPE_TIME);
      return 0;
    }
    return mismatch();
  case -66:
  case -4:
  case -3:
  case -2: // binary
    if (t == TYPE_BIT) return 0;
    if (t == 0 && still_null) {
      retype(p, m, TYPE_BIT);
      return 0;
    }
    return mismatch();
  case -10:
  case -9:
  case -8: // national character
    if (!NLSon) {
      warning(KQMSG_NATIONAL_TYPE_NO_NLS);
      return kRefused;
    }
    if (t == 0) return 0;
    return mismatch();
  case -1:
  case 1:
  case 12: // character
    if (t == 0) return 0;
    return mismatch();
  case -6:
  case -5:
  case 4:
  case 5: // integer types
    if (t == TYPE_INTEGER || (t == TYPE_NUMERIC && !target_marker)) return 0;
    if ((t == TYPE_NUMERIC && target_marker) || t == TYPE_APPROX || convertible || t == TYPE_DATE) {
      retype(p, m, TYPE_INTEGER);
      return 0;
    }
    if (t == TYPE_TIME && target != nullptr && target->sqltype == TYPE_TIME && (above == kPlus || above == kMinus)) {
      if (m != nullptr) m->needs_conv = 1;
      return 0;
    }
    return mismatch();
  default:
    warning(KQMSG_UNKNOWN_SQL_TYPE, sql_type, n);
    return kRefused;
  }
}

KQ_EXPORT exprnode *FindParamMarkerNode(exprnode *node, int32_t n, int32_t *above) {
  if (node == nullptr) return nullptr;
  if (node->node_type == EXPR_TYPE_PARAM && node->param != nullptr && (n == -1 || node->param->number == n))
    return node;
  if (node->node_class != EXPR_CLASS_OPERATOR) return nullptr;
  if (above != nullptr) *above = node->kind;
  if (exprnode *f = FindParamMarkerNode(node->left, n, above)) return f;
  if (above != nullptr) *above = node->kind;
  return FindParamMarkerNode(node->right, n, above);
}

KQ_EXPORT int StmtCloseCursor(sqlstmt *stmt, int change_state) {
  if (stmt == nullptr) return 0;
  const queryblock *c = stmt->compiled;
  const bool sorted = c != nullptr && (c->sortkeys != nullptr || c->groupby != nullptr);
  if (!sorted) drop_list(stmt->own.outsel);
  drop_list(stmt->result_list);
  FreeStoredRows(stmt);
  close_capture(stmt);
  FreeCallHandle(stmt);
  if (stmt->compiled != nullptr) EndStatementScans(stmt->compiled);
  if (change_state) {
    stmt->flags &= ~(SQLSTMT_NO_ROWS | SQLSTMT_END_OF_DATA);
    if (state_is(stmt, SQLSTMT_STATE_OPEN)) stmt->state = SQLSTMT_STATE_CLOSED;
  }
  return 0;
}

KQ_EXPORT int StmtRewindResult(sqlstmt *stmt) {
  if (stmt == nullptr) return 0;
  if (stmt->result_list != nullptr && stmt->result_list->sl_state == SEL_EMPTY) RewindSelect(stmt->result_list);
  stmt->flags &= ~SQLSTMT_END_OF_DATA;
  return 0;
}

KQ_EXPORT int StmtFree(sqlstmt *stmt) {
  auto &cx = velmora::query::compile_context();
  if (stmt == nullptr) return 0;
  if (!state_is(stmt, SQLSTMT_STATE_OPEN) && !state_is(stmt, SQLSTMT_STATE_INITIAL) &&
      !state_is(stmt, SQLSTMT_STATE_CLOSED)) {
    warning(KQMSG_STATEMENT_STATE);
    return kRefused;
  }
  release(stmt->text);
  release(stmt->row);
  release(stmt->scan_key);
  release(stmt->scan_record);
  KQfree(stmt->order_positions);
  stmt->order_positions = nullptr;
  if (stmt->own.dir != nullptr) {
    KQfree(stmt->own.dir);
    KQfree(stmt->own.just);
    KQfree(stmt->own.comptype);
    stmt->own.dir = stmt->own.just = stmt->own.comptype = nullptr;
    stmt->own.sort_keys = 0;
  }
  drop_list(stmt->own.outsel);
  drop_list(stmt->result_list);
  drop_list(stmt->union_list);
  FreeStoredRows(stmt);
  KQfree(stmt->column_map);
  stmt->column_map = nullptr;
  stmt->column_map_count = 0;
  StmtFreeColumnDescs(stmt);
  free_params(stmt);
  close_capture(stmt);
  if (stmt->compiled != nullptr) EndStatementScans(stmt->compiled);
  release_compiled(cx, stmt);
  stmt->own = enginectx{};
  stmt->flags &= SQLSTMT_LAYER | SQLSTMT_UNION_TEXT;
  stmt->state = SQLSTMT_STATE_INITIAL;
  return 0;
}

KQ_EXPORT void FreeStmtTree(sqlstmt *stmt) {
  if (stmt == nullptr) return;
  FreeStmtTree(stmt->sub[0]);
  FreeStmtTree(stmt->sub[1]);
  stmt->sub[0] = stmt->sub[1] = nullptr;
  StmtFree(stmt);
  if (hook_cursor_free != nullptr) reinterpret_cast<int (*)(sqlstmt *)>(hook_cursor_free)(stmt);
}

KQ_EXPORT int ReprepareTree(sqlstmt *stmt) {
  auto &cx = velmora::query::compile_context();
  if (stmt == nullptr) return -1;
  if (stmt->sub[0] != nullptr || stmt->sub[1] != nullptr)
    return ReprepareTree(stmt->sub[0]) != 0 || ReprepareTree(stmt->sub[1]) != 0 ? -1 : 0;
  release_compiled(cx, stmt);
  free_params(stmt);
  const std::string stored = text(stmt->text);
  int32_t kind = 0;
  return StmtPrepare(stmt, view(stored), STR{0, nullptr}, 0, &kind) == 0 ? 0 : -1;
}

} // extern "C"
