// The options of an SQL SELECT after its clauses: FOR UPDATE (of every
// table, or of the tables of the columns listed) and the SELECT options
// SAMPLE, FIRST, EXPLAIN, NO.OPTIMIZE, LPTR, GRAND.TOTAL and TOXML. They
// write the statement header and the query block being compiled. Also the
// FROM clause's USING DICT dictionary and UNNEST table ON association.
#include <cstring>
#include <string>

#include "parser_actions.h"
#include "query_internal.h"
#include "sql_option_actions.h"
#include "velmora/compile_context.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/errors.h"
#include "velmora/kqstr_text.h"
#include "velmora/query_block.h"
#include "velmora/query_catalog.h"
#include "velmora/query_columns.h"
#include "velmora/query_parser.h"
#include "velmora/terminal_input.h"

namespace velmora::query {
namespace {

constexpr int kDefaultCount = 10;
constexpr int kPrintUnitMax = 255;

bool call_interface(CompileContext &cx) {
  return cx.stmt->stmt != nullptr && (cx.stmt->stmt->flags & SQLSTMT_LAYER);
}

// An option a statement with UNION cannot take.
bool refused_in_union(CompileContext &cx) {
  if (!cx.lex.LexUnion) return false;
  warning(KQMSG_DET_SUP_UNION);
  return true;
}

// SAMPLE and FIRST: a count of 0 means that none was given yet; a second
// one is ignored with its warning.
void first_or_sample(CompileContext &cx, bool sample, bool has_number) {
  int32_t &count = sample ? cx.block->sample : cx.block->first_n;
  if (count != 0) {
    warning(sample ? KQMSG_SAMPLE_REPEATED : KQMSG_FIRST_REPEATED);
    return;
  }
  count = has_number ? cx.lex.LexNumber : kDefaultCount;
}

// The association UNNEST ... ON names, for the table reference.
std::string &unnest_name() {
  static std::string name;
  return name;
}

// USING DICT: the name as written and the dictionary's path, for the
// table reference.
std::string &using_name() {
  static std::string name;
  return name;
}
std::string &using_path() {
  static std::string path;
  return path;
}

} // namespace

const std::string &using_dict_name() {
  return using_name();
}

intptr_t sql_using_dict(CompileContext &cx) {
  // A query-language sentence reads its USING DICT itself, except after
  // XMLDATA.
  if (!cx.sql_mode && !cx.lex.LexXmlData) return 1;
  const std::string name = cx.lex.LexWord;
  int keyword = 0;
  char *path = DBkeyfile(&VOC, 4, "DICT", static_cast<int>(name.size()), name.c_str(), &keyword);
  if (path == nullptr || path == reinterpret_cast<char *>(-1)) {
    warning(KQMSG_NO_DICTIONARY, name.c_str());
    return 0;
  }
  using_name() = name;
  using_path() = path;
  KQfree(path);
  return 1;
}

char *take_using_dict_path() {
  if (using_path().empty()) return nullptr;
  auto *p = static_cast<char *>(KQmalloc(using_path().size() + 1));
  std::memcpy(p, using_path().c_str(), using_path().size() + 1);
  using_path().clear();
  return p;
}

namespace {

// UNNEST's file reference for the file named (name or name, part); 0 after
// the warning when the statement cannot take it here.
intptr_t unnest_file_ref(CompileContext &cx, const std::string &name, bool data_part) {
  const WorkRegisters &w = work_registers();
  LexState &lx = cx.lex;
  const int kind = cx.stmt->header->kind;
  const bool report = kind == STMT_SORT || kind == STMT_LIST;
  const bool insert = kind == STMT_INSERT_VALUES || kind == STMT_INSERT_SELECT;
  const bool view_text = kind == STMT_CREATE_VIEW && !data_part;
  const bool allowed = report || insert || view_text || cx.block != cx.stmt;
  // A file word the lexer kept a VOC record for names an unnested item
  // already.
  if (!lx.LexFileRecord.empty() || (!allowed && !data_part)) {
    warning(KQMSG_UNNEST_NOT_ALLOWED, w.saved_word.c_str());
    return 0;
  }
  if (!allowed) {
    warning(KQMSG_UNNEST_DATA_NOT_ALLOWED, w.saved_word.c_str());
    return 0;
  }
  unnest_name() = w.saved_keyword;
  return reinterpret_cast<intptr_t>(
      FindOrAddFileRef(cx.stmt, velmora::strtext::view(name), 0, STR{0, nullptr}));
}

} // namespace

intptr_t sql_unnest_file_ref(CompileContext &cx) {
  return unnest_file_ref(cx, work_registers().saved_word, false);
}

intptr_t sql_unnest_data_file_ref(CompileContext &cx) {
  const WorkRegisters &w = work_registers();
  return unnest_file_ref(cx, w.saved_word + "," + w.saved_literal, true);
}

std::string take_unnest_name() {
  std::string name;
  name.swap(unnest_name());
  return name;
}

int sql_for_update(CompileContext &cx) {
  if (CheckForUpdate(cx.block, nullptr, work_registers().grouped) != 0) return 1;
  cx.stmt->header->flags |= HDR_FOR_UPDATE | HDR_FOR_UPDATE_COLUMNS;
  return 0;
}

int sql_for_update_column(CompileContext &cx, intptr_t field) {
  colref *ref = take_field(field);
  if (ref == nullptr) return 1;
  const int r = CheckForUpdate(cx.block, ref->table, work_registers().grouped);
  FreeColumnRef(ref);
  if (r != 0) return 1;
  cx.stmt->header->flags |= HDR_FOR_UPDATE_COLUMNS;
  return 0;
}

int sql_select_option(CompileContext &cx, SqlOpt option, bool has_number) {
  stmthdr *h = cx.stmt->header;
  switch (option) {
  case SqlOpt::Sample:
  case SqlOpt::First:
    if (refused_in_union(cx)) return 1;
    first_or_sample(cx, option == SqlOpt::Sample, has_number);
    return 0;
  case SqlOpt::Explain:
    if (refused_in_union(cx)) return 1;
    h->flags |= HDR_EXPLAIN;
    if (has_number) {
      // EXPLAIN 'answer': the answer to the report's prompt waits on the
      // DATA stack.
      const std::string &answer = work_registers().saved_word;
      DATAadd(static_cast<int>(answer.size()), reinterpret_cast<const unsigned char *>(answer.data()));
    }
    return 0;
  case SqlOpt::NoOptimize:
    h->flags |= HDR_NO_OPTIMIZE;
    return 0;
  case SqlOpt::Printer: {
    if (call_interface(cx)) {
      warning(KQMSG_REPORT_OPTION_CURSOR, cx.lex.LexEcho.c_str());
      return 1;
    }
    if (h->flags & HDR_LPTR) {
      warning(KQMSG_LPTR_REPEATED);
      return 0;
    }
    const int unit = has_number ? cx.lex.LexNumber : 0;
    if (unit < 0 || unit > kPrintUnitMax) {
      warning(KQMSG_PRINT_UNIT_RANGE, unit);
      return 1;
    }
    h->flags |= HDR_LPTR;
    h->print_unit = static_cast<int16_t>(unit + 1);
    return 0;
  }
  case SqlOpt::GrandTotal:
    if (refused_in_union(cx)) return 1;
    if (call_interface(cx)) {
      warning(KQMSG_REPORT_OPTION_CURSOR, cx.lex.LexEcho.c_str());
      return 1;
    }
    grand_total(cx);
    return 0;
  case SqlOpt::ToXml:
    if (refused_in_union(cx)) return 1;
    h->flags |= HDR_HDR_SUP | HDR_COL_SUP;
    if (h->kind != STMT_SORT && h->kind != STMT_LIST) {
      warning(KQMSG_TOXML_VERB);
      return 1;
    }
    cx.block->xml_flags |= QB_XML;
    return 0;
  }
  return 0;
}

} // namespace velmora::query
