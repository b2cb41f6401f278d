// What the generated parser (grammar.y) calls (this header is read inside
// the generated file, where yylex, yyerror and yyparse name the parser's
// own routines, so it declares none of them): the lexer and the error
// report under the parser's own names, the stack bound and its message,
// the markers and the small clause actions that steer the lexer, and the
// end of a sentence. Markers and actions return 0, or non-zero to end the
// parse (after their own warning).
#pragma once

#include <cstdint>

#include "velmora/compile_context.h"
#include "velmora/query_block.h"
#include "velmora/query_eval.h"

// A state stack and a value stack of 150 entries each; they never grow.
#define YYINITDEPTH 150
#define YYMAXDEPTH 150
// The parser's two messages, in the words yyerror receives.
#define YY_(Msgid) velmora::query::parser_text(Msgid)

namespace velmora::query {
// yylex and yyerror, which the generated parser knows under its own names.
int lex_for_parser();
void error_for_parser(const char *text);
} // namespace velmora::query

inline int qplex(void) {
  return velmora::query::lex_for_parser();
}
inline void qperror(velmora::query::CompileContext &, const char *text) {
  velmora::query::error_for_parser(text);
}

namespace velmora::query {

const char *parser_text(const char *message);

// The generated parser's entry (grammar.y): 0 accepted, 1 refused, 2 the
// stacks overflowed.
int parse_tables(CompileContext &cx);
// The parse through its tables with the result yyparse gives: 0, 1 or -1.
int parse_statement();
// An action's failure that ends the parse with -1 rather than 1.
void parse_fails_hard();

// The sentence or statement was read to its end (flavour 0 query
// language, 1 SQL).
int sentence_accepted(CompileContext &cx, int flavour);

// Markers.
void marker_in_ex(CompileContext &cx);
void marker_not_ex(CompileContext &cx);
int marker_chkset(CompileContext &cx);
void marker_knsel(CompileContext &cx);
void marker_kfrom(CompileContext &cx);
void marker_selval(CompileContext &cx);
void marker_ivalhdr(CompileContext &cx);
void marker_featum(CompileContext &cx);
void marker_Rsetsel(CompileContext &cx);
void marker_withinit(CompileContext &cx);
void marker_wheninit(CompileContext &cx);
void marker_Pnoq(CompileContext &cx);
void marker_Pqok(CompileContext &cx);
void marker_trightx(CompileContext &cx);
void marker_trigtex(CompileContext &cx);
void marker_pprobe(CompileContext &cx);
void marker_pprobel(CompileContext &cx);
void marker_pprobex(CompileContext &cx);
void marker_noatph(CompileContext &cx);
void marker_twhen(CompileContext &cx);
void marker_savnum(CompileContext &cx);
void marker_savcdsc(CompileContext &cx);
void marker_savfld(CompileContext &cx);
void marker_savlex(CompileContext &cx);
void marker_savtok(CompileContext &cx);
void marker_savkwd(CompileContext &cx);
void marker_savlit(CompileContext &cx);
void marker_fqualit(CompileContext &cx);
void marker_trignum(CompileContext &cx);
void marker_setppre(CompileContext &cx);
int marker_setgb(CompileContext &cx);
void marker_setcast(CompileContext &cx);

// The clause actions that steer the lexer.
void verb_sql(CompileContext &cx, int kind, int want_table);
void clause_mvfile(CompileContext &cx);
int clause_markpos(CompileContext &cx);
// UNION (sql_union_actions.cpp): a member, a node, the whole union.
intptr_t union_member(CompileContext &cx);
intptr_t union_node(CompileContext &cx, intptr_t left, intptr_t all, intptr_t right);
int union_statement(CompileContext &cx, intptr_t tree);
// CVIEW (sql_view_actions.cpp): the option word and the target after INTO.
int view_verb(CompileContext &cx);
void view_target(CompileContext &cx);
void clause_from_complete(CompileContext &cx);
void clause_join(CompileContext &cx);
void clause_using_list(CompileContext &cx, int open);
void clause_on(CompileContext &cx, int open);
void clause_join_using(CompileContext &cx);
void clause_table_name(CompileContext &cx, int on);
void clause_when_depth(CompileContext &cx, int step);
void clause_where_depth(CompileContext &cx, int step);
void clause_cast_type(CompileContext &cx, int type);
void clause_every(CompileContext &cx);

// SQL value expressions and search conditions (expr_actions.cpp): each
// returns the node or predicate made (a finished expression or condition
// waits on its pending stack), or 0 to end the parse after its warning.
// Frees an expression node the parser drops with an abandoned statement,
// unless it waits on the pending stack (the driver frees those).
void drop_unfinished_expr(CompileContext &cx, intptr_t node);
intptr_t expr_literal(CompileContext &cx, int number);
intptr_t expr_special(CompileContext &cx, int kind, int type);
// @ASSOC_ROW: the current association row of its table (950179 when the
// table numbers no rows).
intptr_t expr_assoc_row(CompileContext &cx);
// A column alias inside an expression: the expression of the output column
// it names, shared.
intptr_t expr_alias(CompileContext &cx);
intptr_t expr_column(CompileContext &cx, intptr_t field);
intptr_t expr_marker(CompileContext &cx);
intptr_t expr_operator(CompileContext &cx, intptr_t left, int op, intptr_t right);
intptr_t expr_parenthesised(CompileContext &cx, intptr_t inner);
intptr_t expr_value(CompileContext &cx, intptr_t node);
intptr_t expr_null(CompileContext &cx);
// EVERY before a comparison: refused inside a WHEN clause of the level.
intptr_t pred_every(CompileContext &cx, intptr_t node);
intptr_t pred_compare(CompileContext &cx, intptr_t left, int code, intptr_t right);
intptr_t pred_between(CompileContext &cx, intptr_t operand, intptr_t low, intptr_t high, int code);
intptr_t pred_null(CompileContext &cx, intptr_t operand, int code);
intptr_t pred_in(CompileContext &cx, intptr_t operand, intptr_t list, bool negated);
intptr_t pred_pattern(CompileContext &cx, intptr_t operand, bool negated, bool escaped);
intptr_t pred_spoken(CompileContext &cx, intptr_t operand, bool negated);
intptr_t pred_marker(CompileContext &cx, intptr_t operand, int code, bool escaped);
// Sub-queries of conditions (query/front/subquery_actions.cpp): the finished
// sub-query as an expression node (kind 'Q', pending), EXISTS, a
// comparison with a sub-query (quantifier 0 scalar, SUBQ_ANY, SUBQ_ALL),
// IN and NOT IN. 0 ends the parse after the warning.
intptr_t subquery_node(CompileContext &cx);
intptr_t pred_exists(CompileContext &cx, intptr_t subquery);
intptr_t pred_subquery_compare(CompileContext &cx, intptr_t left, int code, int quantifier,
                               intptr_t subquery);
intptr_t pred_in_subquery(CompileContext &cx, intptr_t left, intptr_t subquery, bool negated);
intptr_t pred_logic(CompileContext &cx, intptr_t left, int op, intptr_t right);
intptr_t pred_not(CompileContext &cx, intptr_t operand);
intptr_t value_list(CompileContext &cx, intptr_t list, bool marker);
// CAST and its data type: the number just read, the precision and scale
// of DECIMAL and NUMERIC (-1 not given, -2 the saved number), the type with
// its length, precision or scale checked (0, or 1 after the warning), and
// the CAST node of an expression.
intptr_t cast_number(CompileContext &cx);
intptr_t cast_scale(CompileContext &cx, intptr_t precision, intptr_t scale);
int cast_type(CompileContext &cx, int code, intptr_t length, int scaled);
intptr_t expr_cast(CompileContext &cx, intptr_t operand);
// SUBSTRING(s FROM p [FOR n]) (n 0 when not given); TRIM: the trim form
// and character that trimfrom read (the character 0 when not given), then
// the node of TRIM(x) (given 0) or TRIM(form [c] FROM x) (given 1).
intptr_t expr_substring(CompileContext &cx, intptr_t operand, intptr_t start, intptr_t count);
intptr_t trim_from(CompileContext &cx, intptr_t form, intptr_t character);
intptr_t expr_trim(CompileContext &cx, int given, intptr_t from, intptr_t operand);
// SQL queries (sql_query_actions.cpp): each returns 0 or a value made, or
// non-zero (a value 0) to end the parse after its warning.
int sql_select_verb(CompileContext &cx, int handed_text);
intptr_t sql_file_ref(CompileContext &cx, int dict);
// DATA name, part: the part (a subfile) of a multilevel file.
intptr_t sql_data_file_ref(CompileContext &cx);
int sql_correlation(CompileContext &cx);
// using_dict: non-zero when USING DICT named the table's dictionary
// (sql_using_dict keeps its path), 0 none.
// What follows a FROM table's name: record ids, INQUIRE or the number of a
// select list.
inline constexpr int kFromIds = 'I', kFromInquire = 'Q', kFromList = 'L';
void sql_from_source(CompileContext &cx, int what);
intptr_t sql_table(CompileContext &cx, intptr_t file, int no_index, intptr_t using_dict = 0);
// Record ids, a select list or UNNEST on a view that does not show its
// base table's key: 1 after the warning.
int sql_view_source_refused(CompileContext &cx);
void sql_from_complete(CompileContext &cx);
int sql_join_kind(CompileContext &cx, int kind);
intptr_t sql_no_join_condition(CompileContext &cx);
intptr_t sql_join(CompileContext &cx, intptr_t left, int kind, intptr_t right, intptr_t condition);
int sql_subquery_start(CompileContext &cx);
intptr_t sql_subquery_end(CompileContext &cx);
int sql_distinct(CompileContext &cx);
// TO SLIST n (named 0) or TO SLIST "name" (named 1): the result goes to
// that select list or saved list.
int sql_to_list(CompileContext &cx, int named);
// Grouped queries (sql_group_actions.cpp): set functions, the nesting
// check, SELECT * and table.*, GROUP BY and HAVING; the per-statement
// state cleared at the verb (level 0) and at each sub-query's start.
void sql_group_parse_reset(int sub_level);
int sql_select_all(CompileContext &cx, int distinct);
// SELECT * of a sub-query: under EXISTS the record id alone.
int sql_subquery_star(CompileContext &cx);
int sql_set_open(CompileContext &cx, int distinct);
intptr_t sql_set_argument(CompileContext &cx, int code, int distinct, intptr_t argument);
intptr_t sql_count_rows(CompileContext &cx);
intptr_t sql_set_function(CompileContext &cx, intptr_t node);
intptr_t sql_check_nesting(CompileContext &cx);
int sql_group_key(CompileContext &cx, intptr_t field);
void sql_group_key_refused(CompileContext &cx);
int sql_group_by(CompileContext &cx);
int sql_having_depth(CompileContext &cx, int step);
int sql_having(CompileContext &cx, intptr_t condition);
int sql_output_column(CompileContext &cx, intptr_t tree, intptr_t quals);
// A select-list report form (TOTAL, BREAK ON, BREAK SUPPRESS, CALC, PERCENT
// [n], AVERAGE) before a column: token is the form's token (kPercentOf for
// PERCENT n); labelled: the break form gave its text.
inline constexpr int kPercentOf = -44;
int sql_report_column(CompileContext &cx, int token, intptr_t field, intptr_t quals, int labelled);
int sql_where(CompileContext &cx, intptr_t condition);
int sql_when_allowed(CompileContext &cx);
int sql_when(CompileContext &cx, intptr_t condition);
int sql_order_by(CompileContext &cx);
int sql_sort_position(CompileContext &cx, int descending);
int sql_sort_column(CompileContext &cx, intptr_t field, int descending);
int sql_sort_alias(CompileContext &cx, int descending);
// Query-language sentences (sentence_actions.cpp). Each returns 0, or
// non-zero to end the parse; a value-making action returns the value (a
// column reference, a qualifier record or -1, a predicate tree).
enum class Opt {
  Require, Inquire, Within, Squawk, AllMatch, NoMatch, NoSelect, Explain, NoOptimize, Explode, HdrSup, Force,
  Overwrite, LabelMic, LabelAdd, LabelPrm, IdOnly, TapeIdOnly, NoPage, IdSup, NoSplit, NoIndex, RequireIndex,
  ColSup, Auxport, DoubleSpace, Vertical, CountSup, DetSup, HeadingDefault, FormFeed, NoWarn
};
enum class Report { Total, Calculate, Percent, PercentOf, Average, Max, Min, Enumerate, Transport };
enum class Joined { Bare, CandBare, CorBare, With, AndWith, OrWith };
// The forms of a field name: a dictionary word, a field of its own token,
// an EVAL expression.
inline constexpr int kFieldWord = 0, kAsFieldWord = 1, kEvalField = 2;

void sentence_verb(CompileContext &cx, int token);
int sentence_file(CompileContext &cx, int dict);
int xmldata_verb(CompileContext &cx);
// XML data as a table (xmldata_tables.cpp): the sentence's first table,
// opened before a USING clause and given its dictionary after it, and the
// SQL FROM clause's table; using_dict non-zero when USING DICT named the
// dictionary.
int sentence_xmldata_open(CompileContext &cx);
int sentence_xmldata_dictionary(CompileContext &cx, intptr_t using_dict);
int sql_xmldata_table(CompileContext &cx, intptr_t using_dict);
intptr_t sentence_field(CompileContext &cx, int form);
intptr_t second_field(CompileContext &cx, int form);
colref *take_field(intptr_t field);
intptr_t qualifiers(CompileContext &cx, int which, intptr_t record, int token, bool first);
int field_column(CompileContext &cx, intptr_t field, intptr_t quals, int plain);
void report_column(CompileContext &cx, Report how, intptr_t field, intptr_t quals, int nonulls);
void break_column(CompileContext &cx, intptr_t field, intptr_t quals, int suppress, int labelled);
void grand_total(CompileContext &cx);
void sort_key(CompileContext &cx, intptr_t field, int descending, int explode, intptr_t quals);
void saving(CompileContext &cx, intptr_t field, intptr_t quals, int unique, int nonulls);
void explicit_id(CompileContext &cx);
int option(CompileContext &cx, Opt o);
int report_option(CompileContext &cx, Opt o);
int report_text(CompileContext &cx, bool footing);
int column_spacing(CompileContext &cx, bool has_number);
int margin(CompileContext &cx);
void printer(CompileContext &cx, bool has_number);
void tape_unit(CompileContext &cx, bool has_number);
void block_size(CompileContext &cx, bool has_number);
void first_count(CompileContext &cx, bool has_number);
void sample_count(CompileContext &cx, bool has_number);
void list_number(CompileContext &cx, bool to);
void criterion(CompileContext &cx, Joined how, intptr_t condition);
int when_criterion(CompileContext &cx, int op, intptr_t condition);
intptr_t logic(CompileContext &cx, intptr_t left, int op, intptr_t right, int origin);
intptr_t negate(CompileContext &cx, intptr_t tree);
intptr_t with_scope_end(CompileContext &cx, intptr_t condition, bool every);
intptr_t single_condition(CompileContext &cx, intptr_t condition);
intptr_t not_empty(CompileContext &cx, intptr_t field, intptr_t quals);
intptr_t null_test(CompileContext &cx, intptr_t field, int code, intptr_t quals);
intptr_t value_test(CompileContext &cx, intptr_t field, int code, intptr_t quals);
intptr_t field_test(CompileContext &cx, intptr_t field, int code, intptr_t second, intptr_t quals,
                    intptr_t quals2);
intptr_t repeated_literal(CompileContext &cx, intptr_t tree, bool after_text);
intptr_t follow_on(CompileContext &cx, int code, intptr_t second, intptr_t quals2);
int xml_option(CompileContext &cx, uint32_t bit);
int xml_output(CompileContext &cx);
// SQL data changes (sql_dml_actions.cpp): each returns 0, or non-zero to
// end the parse after its warning; dml_value_list and dml_list_value give
// the list made (0 to end the parse).
int dml_verb(CompileContext &cx, int kind, int privilege);
int dml_update_target(CompileContext &cx, intptr_t table);
int dml_delete_target(CompileContext &cx, intptr_t table);
int dml_insert_target(CompileContext &cx, intptr_t table);
void dml_move_target(CompileContext &cx);
int dml_update_end(CompileContext &cx);
// An assignment of UPDATE's SET: a value, the association row, DEFAULT.
inline constexpr int kAssignValue = 'V', kAssignRow = 'R', kAssignDefault = 'D';
int dml_assignment(CompileContext &cx, intptr_t field, intptr_t value, int kind);
int dml_insert_end(CompileContext &cx);
int dml_default_columns(CompileContext &cx);
int dml_insert_column(CompileContext &cx, intptr_t field);
int dml_insert_row_column(CompileContext &cx);
int dml_insert_value(CompileContext &cx, intptr_t value);
int dml_insert_select(CompileContext &cx);
int dml_default_values(CompileContext &cx);
intptr_t dml_value_list(CompileContext &cx, intptr_t list, intptr_t element);
intptr_t dml_list_value(CompileContext &cx, intptr_t list);
// The options after a DML statement: SQUAWK, EXPLAIN, NOOPTIMIZE, NOWAIT.
inline constexpr int kDmlSquawk = 'S', kDmlExplain = 'E', kDmlNoOptimize = 'O', kDmlNoWait = 'W';
int dml_option(CompileContext &cx, int which);

} // namespace velmora::query
