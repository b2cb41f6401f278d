// The grammar's actions of UNION: each SELECT of a union becomes a
// statement of its own (its text cut out of the statement from its FROM
// keyword), each UNION a node statement over its two operands, and the
// whole union the statement's union tree. Before the run the driver
// compiles the members again from their texts and makes the tree the top
// block's statement source; the top block borrows the first member's output
// columns for the report and gives them back before its release.
#include <cctype>
#include <cstring>
#include <string>

#include "exec/sql_grouping.h"
#include "parser_actions.h"
#include "query_internal.h"
#include "sql/sql_exec_internal.h"
#include "velmora/compile_context.h"
#include "velmora/errors.h"
#include "velmora/message_numbers.h"
#include "velmora/query_parser.h"
#include "velmora/sql_statement.h"

extern void (*hook_cursor_alloc)(void);

namespace velmora::query {
namespace {

using cursor_alloc_fn = sqlstmt *(*)(int32_t, const unsigned char *, int32_t *, int32_t *);
constexpr uint32_t kUnionMember = 0x10000000u; // made by the parser for a UNION
constexpr uint32_t kUnionAllNode = 0x20000000u;
constexpr intptr_t kAllToken = 37;
constexpr char kFromKeyword[] = "FROM";
constexpr size_t kKeywordLength = 4;

// Where the text of the next member begins in the statement text.
const unsigned char *g_member_from = nullptr;

sqlstmt *new_cursor() {
  if (hook_cursor_alloc == nullptr) return nullptr;
  int32_t error = 0, number = 0;
  sqlstmt *s = reinterpret_cast<cursor_alloc_fn>(hook_cursor_alloc)(0, nullptr, &error, &number);
  if (s == nullptr) warning(error != 0 ? error : KQMSG_UNION_TEXT);
  return s;
}

sqlstmt *leftmost(sqlstmt *s) {
  while (s != nullptr && s->compiled == nullptr && s->sub[0] != nullptr)
    s = s->sub[0];
  return s;
}

bool word_char(unsigned char c) {
  return c != ' ' && c != '\t';
}

// The member's text: from its FROM keyword (found whatever its case) up to
// the word the parser read after it, which ends it (UNION, ")", ORDER,
// ";", an option), with a ";" in place of the blank before that word.
STR member_text(CompileContext &cx) {
  const STR all = cx.stmt->header->text;
  const unsigned char *begin = all.data, *end = cx.lex.LexInput.data;
  if (begin == nullptr || end == nullptr || end < begin || end > all.data + all.length) return STR{0, nullptr};
  if (g_member_from != nullptr && g_member_from >= begin && g_member_from <= end) begin = g_member_from;
  // Back over the word that ended the member.
  const unsigned char *stop = end;
  while (stop > begin && !word_char(stop[-1]))
    --stop;
  while (stop > begin && word_char(stop[-1]))
    --stop;
  std::string segment(reinterpret_cast<const char *>(begin), static_cast<size_t>(stop - begin));
  g_member_from = stop;
  // The FROM keyword as written, so that the cut finds it in any case.
  std::string upper = segment;
  for (char &c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const size_t at = upper.find(kFromKeyword);
  const std::string keyword = at == std::string::npos ? std::string(kFromKeyword) : segment.substr(at, kKeywordLength);
  segment += ' ';
  const STR piece{static_cast<int32_t>(segment.size()), reinterpret_cast<unsigned char *>(segment.data())};
  return UnionPartText(piece, keyword.c_str(), 1, -1);
}

} // namespace

intptr_t union_member(CompileContext &cx) {
  for (const tableref *t = cx.stmt->tables; t != nullptr; t = t->next)
    if (t->unnest.length > 0) {
      warning(KQMSG_UNION_UNNESTED);
      return 0;
    }
  sqlstmt *s = new_cursor();
  if (s == nullptr) return 0;
  if (RegisterUnionPart(s) != 0) {
    warning(KQMSG_UNION_TEXT);
    return 0;
  }
  STR t = member_text(cx);
  // The text ends in the ";" the cut wrote over the closing blank.
  if (t.length > 1 && t.data[t.length - 1] != ';') t.data[t.length - 1] = ';';
  if (t.length <= 1) {
    KQfree(t.data);
    warning(KQMSG_UNION_TEXT);
    return 0;
  }
  s->text = t;
  s->flags |= kUnionMember;
  s->compiled = cx.stmt;
  queryblock *next = NewQueryBlock(nullptr);
  stmthdr *from = cx.stmt->header, *to = next->header;
  to->kind = from->kind;
  to->flags = from->flags;
  to->tx_kind = from->tx_kind;
  to->print_unit = from->print_unit;
  to->within_field = from->within_field;
  to->within_depth = from->within_depth;
  to->text = from->text;
  to->kept_text = from->kept_text;
  cx.stmt = cx.block = next;
  return reinterpret_cast<intptr_t>(s);
}

intptr_t union_node(CompileContext &, intptr_t left, intptr_t all, intptr_t right) {
  auto *l = reinterpret_cast<sqlstmt *>(left), *r = reinterpret_cast<sqlstmt *>(right);
  sqlstmt *node = new_cursor();
  if (node == nullptr) return 0;
  if (RegisterUnionPart(node) != 0) {
    warning(KQMSG_UNION_TEXT);
    return 0;
  }
  node->sub[0] = l;
  node->sub[1] = r;
  node->flags |= kUnionMember | (all == kAllToken ? kUnionAllNode : 0u);
  if (CheckUnionColumns(l, r) == 0) return 0;
  return reinterpret_cast<intptr_t>(node);
}

int union_statement(CompileContext &cx, intptr_t tree) {
  auto *node = reinterpret_cast<sqlstmt *>(tree);
  sqlstmt *first = leftmost(node);
  if (node == nullptr || first == nullptr || first->compiled == nullptr) return 1;
  // The member blocks go with their statements; the statement's own block
  // (the one made after the last member) borrows the first member's
  // output columns until the driver compiles the members again.
  cx.stmt->header->text = first->compiled->header->text;
  cx.stmt->header->kept_text = first->compiled->header->kept_text;
  cx.stmt->stmt = first->compiled->stmt;
  cx.stmt->outcols = first->compiled->outcols;
  cx.stmt->union_tree = node;
  cx.block = cx.stmt;
  ClearUnionParts();
  g_member_from = nullptr;
  return 0;
}

void union_reset() {
  g_member_from = nullptr;
}

} // namespace velmora::query

using namespace velmora::query;

extern "C" {

KQ_EXPORT int PrepareUnionStatement(queryblock *top) {
  auto &cx = velmora::query::compile_context();
  auto *tree = static_cast<sqlstmt *>(top->union_tree);
  if (tree == nullptr || top->header->kind == STMT_CREATE_VIEW) return 0;
  // The ORDER BY positions over the union's rows, while the first member's
  // columns are still at hand.
  int32_t n = 0;
  for (outcol *k = top->sortkeys; k != nullptr; k = k->next)
    ++n;
  if (n > 0) {
    KQfree(tree->order_positions);
    tree->order_positions = static_cast<int32_t *>(KQmalloc(sizeof(int32_t) * static_cast<size_t>(n + 1)));
    int i = 0;
    for (outcol *k = top->sortkeys; k != nullptr; k = k->next)
      tree->order_positions[i++] = FindOutputColumn(top, k);
    tree->order_positions[i] = -1;
  }
  top->outcols = nullptr;
  ParserState &p = cx.parse;
  p.UnionPrep = 1;
  // Each member's compilation rewrites and releases a text of its own: the
  // mark that this statement's text is a rewritten copy must outlive them.
  const auto rewritten = cx.lex.LexRewritten;
  const int r = ReprepareTree(tree);
  cx.lex.LexRewritten = rewritten;
  p.UnionPrep = 0;
  cx.block = top;
  if (r != 0) return -1;
  sqlstmt *first = leftmost(tree);
  top->outcols = first->compiled->outcols;
  top->header->output_columns = first->compiled->header->output_columns;
  const uint32_t sorted = top->header->flags & HDR_SORTED;
  top->header->flags |= (first->compiled->header->flags & ~HDR_SORTED) | sorted;
  top->id_suppressed = 1;
  p.IdSup = 1;
  top->source = tree;
  return 0;
}

KQ_EXPORT void ReleaseUnionStatement(queryblock *top) {
  auto &cx = velmora::query::compile_context();
  if (top == nullptr || top->union_tree == nullptr) return;
  auto *tree = static_cast<sqlstmt *>(top->union_tree);
  top->outcols = nullptr;
  top->source = nullptr;
  top->union_tree = nullptr;
  queryblock *saved = cx.stmt, *saved_block = cx.block;
  FreeStmtTree(tree);
  cx.stmt = saved;
  cx.block = saved_block;
}

} // extern "C"
