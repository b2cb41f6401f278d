/*
 * The grammar of query-language sentences and SQL statements, read by one
 * LALR(1) parser (bison, at build time). A sentence is a `retrieve`, a
 * statement an `sql`; the verb SELECT reaches the parser as QSELECT in both
 * and the lexer's flavour probe answers ISSQL or ISRETRIEVE.
 *
 * Token numbers are stored data: VOC keyword records carry them in field 2.
 * They are declared in query/front/keywords.tsv, from which the build writes the
 * %token lines at the marked line below (tools/vocabulary_gen.cpp).
 * Rules are written one to a line in the order of their numbers (the number
 * is the comment after each), so that the generated tables number them the
 * same way; no precedence is declared: the 115 shift/reduce conflicts are
 * all meant to shift (%expect below makes the build fail when the count
 * changes). The empty rules named in lower case are markers that steer the
 * lexer and keep token texts (parser_markers.cpp); a rule without an action
 * takes the value of its first symbol.
 */
%code requires {
#include <stdint.h>

namespace velmora::query {
struct CompileContext;
}
}
%code {
#include "front/parser_actions.h"
#include "front/sql_option_actions.h"
#include "sql/sql_call.h"
#include "velmora/query_catalog.h"
#include "velmora/query_exprs.h"
#include "velmora/query_block.h"
namespace Q = velmora::query;
}
%define api.prefix {qp}
%parse-param {velmora::query::CompileContext &cx}
%define api.token.prefix {TK_}
%define api.value.type {intptr_t}
%define parse.error simple
%expect 115
%start flavour
/* An expression still on the parser's stack when a statement is abandoned
 * (not yet a finished value on the pending stack) is freed with it. */
%destructor { velmora::query::drop_unfinished_expr(cx, $$); } valex1 term factor primary valist

/* @tokens (the build puts the token declarations here, from query/front/keywords.tsv) */

%%

flavour: retrieve { if (velmora::query::sentence_accepted(cx, 0) != 0) YYABORT; }; /* 1 */
flavour: sql { if (velmora::query::sentence_accepted(cx, 1) != 0) YYABORT; }; /* 2 */
sql: queverb query SEMICOLON; /* 3 */
sql: queverb union ordercl rptopts SEMICOLON; /* 4 */
sql: queverb union ordercl SEMICOLON; /* 5 */
sql: insverb insert SEMICOLON; /* 6 */
sql: insverb insert insopts SEMICOLON; /* 7 */
sql: updverb update SEMICOLON; /* 8 */
sql: updverb update dmlopts SEMICOLON; /* 9 */
sql: delverb delete SEMICOLON; /* 10 */
sql: delverb delete dmlopts SEMICOLON; /* 11 */
sql: cvwverb cmpview SEMICOLON; /* 12 */
sql: setverb setsql; /* 13 */
sql: setverb setsqls setsql; /* 14 */
sql: calverb cmpcall SEMICOLON; /* 15 */
union: sfwlist { if (Q::union_statement(cx, $1) != 0) YYABORT; }; /* 16 */
updverb: UPDATE { Q::dml_verb(cx, STMT_UPDATE, 0x22); }; /* 17 */
update: updfile setcl wherecl whencl { if (Q::dml_update_end(cx) != 0) YYABORT; }; /* 18 */
updfile: tabpri { if (Q::dml_update_target(cx, $1) != 0) YYABORT; }; /* 19 */
setcl: COR setlist; /* 20 */
setlist: action; /* 21 */
setlist: setlist COMMA action; /* 22 */
action: fieldnm EQUAL valexpr { if (Q::dml_assignment(cx, $1, $3, Q::kAssignValue) != 0) YYABORT; }; /* 23 */
action: ASSOCROW EQUAL valexpr { if (Q::dml_assignment(cx, 0, $3, Q::kAssignRow) != 0) YYABORT; }; /* 24 */
action: fieldnm EQUAL DEFAULT { if (Q::dml_assignment(cx, $1, 0, Q::kAssignDefault) != 0) YYABORT; }; /* 25 */
action: fieldnm EQUAL LESS vallist GREATER { if (Q::dml_assignment(cx, $1, Q::dml_list_value(cx, $4), Q::kAssignValue) != 0) YYABORT; }; /* 26 */
delverb: DELETE { Q::dml_verb(cx, STMT_DELETE, 0x42); }; /* 27 */
delete: delfile wherecl; /* 28 */
delfile: FROM tabpri { if (Q::dml_delete_target(cx, $2) != 0) YYABORT; }; /* 29 */
dmlopts: dmlopt; /* 30 */
dmlopts: dmlopts dmlopt; /* 31 */
dmlopt: SQUAWK { Q::dml_option(cx, Q::kDmlSquawk); }; /* 32 */
dmlopt: EXPLAIN { Q::dml_option(cx, Q::kDmlExplain); }; /* 33 */
dmlopt: EXPLAIN LITERAL savlex { Q::dml_option(cx, Q::kDmlExplain); }; /* 34 */
dmlopt: NOOPTIMIZE { Q::dml_option(cx, Q::kDmlNoOptimize); }; /* 35 */
dmlopt: NEQUAL OPTIMIZE { Q::dml_option(cx, Q::kDmlNoOptimize); }; /* 36 */
dmlopt: dmlnowait; /* 37 */
dmlnowait: NOWAIT { if (Q::dml_option(cx, Q::kDmlNoWait) != 0) YYABORT; }; /* 38 */
insverb: INSERT { Q::dml_verb(cx, STMT_INSERT_VALUES, 0x12); }; /* 39 */
insert: insfile ocolumn mvfile insdata { if (Q::dml_insert_end(cx) != 0) YYABORT; }; /* 40 */
mvfile: %empty { Q::dml_move_target(cx); }; /* 41 */
nounnest: %empty; /* 42 */
mayunnest: %empty; /* 43 */
insfile: INTO nounnest tabpri mayunnest { if (Q::dml_insert_target(cx, $3) != 0) YYABORT; }; /* 44 */
ocolumn: %empty { if (Q::dml_default_columns(cx) != 0) YYABORT; }; /* 45 */
ocolumn: OPAREN collist CPAREN; /* 46 */
collist: collista; /* 47 */
collist: collist COMMA collista; /* 48 */
collista: fieldnm { if (Q::dml_insert_column(cx, $1) != 0) YYABORT; }; /* 49 */
collista: ASSOCROW { if (Q::dml_insert_row_column(cx) != 0) YYABORT; }; /* 50 */
insdata: VALUES markpos OPAREN attlist CPAREN; /* 51 */
insdata: QSELECT markpos squery { if (Q::dml_insert_select(cx) != 0) YYABORT; }; /* 52 */
insdata: DEFAULT VALUES { Q::dml_default_values(cx); }; /* 53 */
insopts: dmlopt; /* 54 */
insopts: insopt; /* 55 */
insopts: insopts dmlopt; /* 56 */
insopts: insopts insopt; /* 57 */
insopt: SAMPLD trignum { Q::sample_count(cx, false); }; /* 58 */
insopt: SAMPLD trignum NUMBER { Q::sample_count(cx, true); }; /* 59 */
insopt: SAMPLD trignum EVERY trignum NUMBER { Q::sample_count(cx, true); }; /* 60 */
insopt: FIRST trignum { Q::first_count(cx, false); }; /* 61 */
insopt: FIRST trignum NUMBER { Q::first_count(cx, true); }; /* 62 */
attlist: attrib; /* 63 */
attlist: attlist COMMA attrib; /* 64 */
attrib: valexpr { if (Q::dml_insert_value(cx, $1) != 0) YYABORT; }; /* 65 */
attrib: LESS vallist GREATER { if (Q::dml_insert_value(cx, Q::dml_list_value(cx, $2)) != 0) YYABORT; }; /* 66 */
vallist: valexpr { $$ = Q::dml_value_list(cx, 0, $1); if ($$ == 0) YYABORT; }; /* 67 */
vallist: vallist COMMA valexpr { $$ = Q::dml_value_list(cx, $1, $3); if ($$ == 0) YYABORT; }; /* 68 */
markpos: %empty { if (velmora::query::clause_markpos(cx) != 0) YYABORT; }; /* 69 */
squery: FROM kfrom fromcl QSELECT outcols tabexpr chkset; /* 70 */
calverb: CALL { if (Q::call_verb(cx) != 0) YYABORT; }; /* 71 */
cmpcall: %empty; /* 72 */
cmpcall: OPAREN callist CPAREN; /* 73 */
callist: %empty; /* 74 */
callist: calitem; /* 75 */
callist: callist COMMA calitem; /* 76 */
calitem: LITERAL savlex { if (Q::call_literal_argument(cx) != 0) YYABORT; }; /* 77 */
calitem: QUESTIONMARK { if (Q::call_marker_argument(cx) != 0) YYABORT; }; /* 78 */
setverb: SETSQL { Q::set_sql_verb(cx); }; /* 79 */
setsql: %empty { if (Q::set_sql_apply(cx, yychar == TK_QPEMPTY || yychar == TK_YYEOF || yychar == TK_SEMICOLON) != 0) YYABORT; }; /* 80 */
setsqls: setsqlv; /* 81 */
setsqls: setsqls setsqlv; /* 82 */
setsqlv: ISOLATION trignum NUMBER { if (Q::set_sql_option(cx, Q::SetSql::Isolation, Q::kSetSqlNumber) != 0) YYABORT; }; /* 83 */
setsqlv: EXTENDEDNUM trignum NUMBER { if (Q::set_sql_option(cx, Q::SetSql::ExtendedNum, Q::kSetSqlNumber) != 0) YYABORT; }; /* 84 */
setsqlv: ONENF ON { if (Q::set_sql_option(cx, Q::SetSql::OneNF, 1) != 0) YYABORT; }; /* 85 */
setsqlv: ONENF OFF { if (Q::set_sql_option(cx, Q::SetSql::OneNF, 0) != 0) YYABORT; }; /* 86 */
setsqlv: EMPTYNULL OFF { if (Q::set_sql_option(cx, Q::SetSql::EmptyNull, 0) != 0) YYABORT; }; /* 87 */
setsqlv: EMPTYNULL ON { if (Q::set_sql_option(cx, Q::SetSql::EmptyNull, 1) != 0) YYABORT; }; /* 88 */
setsqlv: LOCKWAIT trignum NUMBER { if (Q::set_sql_option(cx, Q::SetSql::LockWait, Q::kSetSqlNumber) != 0) YYABORT; }; /* 89 */
setsqlv: SELBUF trignum NUMBER { if (Q::set_sql_option(cx, Q::SetSql::SelBuf, Q::kSetSqlNumber) != 0) YYABORT; }; /* 90 */
setsqlv: JOINBUF trignum NUMBER { if (Q::set_sql_option(cx, Q::SetSql::JoinBuf, Q::kSetSqlNumber) != 0) YYABORT; }; /* 91 */
setsqlv: OPTIMSCAN OFF { if (Q::set_sql_option(cx, Q::SetSql::OptimScan, 0) != 0) YYABORT; }; /* 92 */
setsqlv: OPTIMSCAN ON { if (Q::set_sql_option(cx, Q::SetSql::OptimScan, 1) != 0) YYABORT; }; /* 93 */
setsqlv: TRACEARRAY trignum NUMBER { if (Q::set_sql_option(cx, Q::SetSql::TraceArray, Q::kSetSqlNumber) != 0) YYABORT; }; /* 94 */
setsqlv: TRACEARRAY trignum LITERAL savlex { if (Q::set_sql_option(cx, Q::SetSql::TraceLog, 0) != 0) YYABORT; }; /* 95 */
setsqlv: LOCKS OFF { if (Q::set_sql_option(cx, Q::SetSql::Locks, 0) != 0) YYABORT; }; /* 96 */
setsqlv: LOCKS ON { if (Q::set_sql_option(cx, Q::SetSql::Locks, 1) != 0) YYABORT; }; /* 97 */
setsqlv: LOCKS VALUES ON { if (Q::set_sql_option(cx, Q::SetSql::LockValues, 1) != 0) YYABORT; }; /* 98 */
setsqlv: SERVER OFF { if (Q::set_sql_option(cx, Q::SetSql::Server, 0) != 0) YYABORT; }; /* 99 */
setsqlv: SERVER ON { if (Q::set_sql_option(cx, Q::SetSql::Server, 1) != 0) YYABORT; }; /* 100 */
setsqlv: VOCCACHE ON { if (Q::set_sql_option(cx, Q::SetSql::VocCache, 1) != 0) YYABORT; }; /* 101 */
setsqlv: VOCCACHE OFF { if (Q::set_sql_option(cx, Q::SetSql::VocCache, 0) != 0) YYABORT; }; /* 102 */
setsqlv: SQUAWK { if (Q::set_sql_option(cx, Q::SetSql::Squawk, 1) != 0) YYABORT; }; /* 103 */
cvwverb: CVIEW { if (Q::view_verb(cx) != 0) YYABORT; }; /* 104 */
cmpview: tempfile QSELECT markpos squery; /* 105 */
cmpview: tempfile QSELECT markpos union; /* 106 */
tempfile: INTO { Q::view_target(cx); }; /* 107 */
queverb: QSELECT pprobel ISSQL { if (Q::sql_select_verb(cx, 0) != 0) YYABORT; }; /* 108 */
queverb: FROM { if (Q::sql_select_verb(cx, 1) != 0) YYABORT; }; /* 109 */
subqvrb: OPAREN FROM kfrom { if (Q::sql_subquery_start(cx) != 0) YYABORT; }; /* 110 */
query: FROM kfrom fromcl QSELECT outcols tabexpr ordercl chkset; /* 111 */
query: FROM kfrom fromcl QSELECT outcols tabexpr ordercl rptopts chkset; /* 112 */
query: FROM kfrom fromcl QSELECT outcols tabexpr ordercl uptopts chkset; /* 113 */
query: FROM kfrom fromcl QSELECT outcols tabexpr ordercl uptopts rptopts chkset; /* 114 */
sfwlist: sfw UNION unall sfw { $$ = Q::union_node(cx, $1, $3, $4); if ($$ == 0) YYABORT; }; /* 115 */
sfwlist: sfwlist UNION unall sfw { $$ = Q::union_node(cx, $1, $3, $4); if ($$ == 0) YYABORT; }; /* 116 */
unall: %empty { $$ = 0; }; /* 117 */
unall: ALL { $$ = TK_ALL; }; /* 118 */
sfw: squery { $$ = Q::union_member(cx); if ($$ == 0) YYABORT; }; /* 119 */
sfw: OPAREN sfwlist CPAREN { $$ = $2; }; /* 120 */
sfw: OPAREN sfw CPAREN { $$ = $2; }; /* 121 */
subqury: subqvrb fromcl QSELECT svalex not_ex tabexpr CPAREN chkset { $$ = Q::subquery_node(cx); if ($$ == 0) YYABORT; }; /* 122 */
tabexpr: knsel wherecl whencl groupcl havingcl; /* 123 */
outcols: selval sellist; /* 124 */
outcols: ALL selval sellist; /* 125 */
outcols: selval sellist TO SLIST trignum NUMBER { if (Q::sql_to_list(cx, 0) != 0) YYABORT; }; /* 126 */
outcols: selval sellist TO SLIST trignum LITERAL savlex { if (Q::sql_to_list(cx, 1) != 0) YYABORT; }; /* 127 */
outcols: ALL selval sellist TO SLIST trignum NUMBER { if (Q::sql_to_list(cx, 0) != 0) YYABORT; }; /* 128 */
outcols: ALL selval sellist TO SLIST trignum LITERAL savlex { if (Q::sql_to_list(cx, 1) != 0) YYABORT; }; /* 129 */
outcols: DISTINCT selval sellist TO SLIST trignum NUMBER { if (Q::sql_distinct(cx) != 0 || Q::sql_to_list(cx, 0) != 0) YYABORT; }; /* 130 */
outcols: DISTINCT selval sellist TO SLIST trignum LITERAL savlex { if (Q::sql_distinct(cx) != 0 || Q::sql_to_list(cx, 1) != 0) YYABORT; }; /* 131 */
outcols: TO SLIST trignum NUMBER { if (Q::sql_to_list(cx, 0) != 0) YYABORT; }; /* 132 */
outcols: TO SLIST trignum LITERAL savlex { if (Q::sql_to_list(cx, 1) != 0) YYABORT; }; /* 133 */
outcols: DISTINCT selval sellist { if (Q::sql_distinct(cx) != 0) YYABORT; }; /* 134 */
outcols: selval STAR { if (Q::sql_select_all(cx, 0) != 0) YYABORT; }; /* 135 */
outcols: ALL selval STAR { if (Q::sql_select_all(cx, 0) != 0) YYABORT; }; /* 136 */
outcols: DISTINCT selval STAR { if (Q::sql_select_all(cx, 1) != 0) YYABORT; }; /* 137 */
sellist: ivalex; /* 138 */
sellist: sellist COMMA selval ivalex; /* 139 */
ivalex: valexpr ivalhdr sqlfq Cknest { if (Q::sql_output_column(cx, $1, $4 == -1 ? -1 : $3) != 0) YYABORT; }; /* 140 */
ivalex: FILESTAR { if (Q::sql_select_all(cx, -1) != 0) YYABORT; }; /* 141 */
ivalex: TOTAL fieldnm sqlfq { if (Q::sql_report_column(cx, TK_TOTAL, $2, $3, 0) != 0) YYABORT; }; /* 142 */
ivalex: BREAKON fieldnm sqlfq { if (Q::sql_report_column(cx, TK_BREAKON, $2, $3, 0) != 0) YYABORT; }; /* 143 */
ivalex: BREAKON LITERAL savlit fieldnm sqlfq { if (Q::sql_report_column(cx, TK_BREAKON, $4, $5, 1) != 0) YYABORT; }; /* 144 */
ivalex: BREAK ON fieldnm sqlfq { if (Q::sql_report_column(cx, TK_BREAKON, $3, $4, 0) != 0) YYABORT; }; /* 145 */
ivalex: BREAK ON LITERAL savlit fieldnm sqlfq { if (Q::sql_report_column(cx, TK_BREAKON, $5, $6, 1) != 0) YYABORT; }; /* 146 */
ivalex: BRKSUP fieldnm sqlfq { if (Q::sql_report_column(cx, TK_BRKSUP, $2, $3, 0) != 0) YYABORT; }; /* 147 */
ivalex: BRKSUP LITERAL savlit fieldnm sqlfq { if (Q::sql_report_column(cx, TK_BRKSUP, $4, $5, 1) != 0) YYABORT; }; /* 148 */
ivalex: BREAK SUPPRESS fieldnm sqlfq { if (Q::sql_report_column(cx, TK_BRKSUP, $3, $4, 0) != 0) YYABORT; }; /* 149 */
ivalex: BREAK SUPPRESS LITERAL savlit fieldnm sqlfq { if (Q::sql_report_column(cx, TK_BRKSUP, $5, $6, 1) != 0) YYABORT; }; /* 150 */
ivalex: CALC fieldnm sqlfq { if (Q::sql_report_column(cx, TK_CALC, $2, $3, 0) != 0) YYABORT; }; /* 151 */
ivalex: PERCENT fieldnm sqlfq { if (Q::sql_report_column(cx, TK_PERCENT, $2, $3, 0) != 0) YYABORT; }; /* 152 */
ivalex: PERCENT LITERAL setppre fieldnm sqlfq { if (Q::sql_report_column(cx, Q::kPercentOf, $4, $5, 0) != 0) YYABORT; }; /* 153 */
ivalex: AVERAGE fieldnm sqlfq { if (Q::sql_report_column(cx, TK_AVERAGE, $2, $3, 0) != 0) YYABORT; }; /* 154 */
svalex: valexpr Cknest subqfq { if (Q::sql_output_column(cx, $1, 0) != 0) YYABORT; }; /* 155 */
svalex: ALL valexpr Cknest subqfq { if (Q::sql_output_column(cx, $2, 0) != 0) YYABORT; }; /* 156 */
svalex: DISTINCT valexpr Cknest subqfq { Q::sql_distinct(cx); if (Q::sql_output_column(cx, $2, 0) != 0) YYABORT; }; /* 157 */
svalex: STAR { if (Q::sql_subquery_star(cx) != 0) YYABORT; }; /* 158 */
subqfq: %empty; /* 159 */
subqfq: fqualsq; /* 160 */
fqualsq: fldqualsq; /* 161 */
fldqualsq: AS savtok trigtex LITERAL fqualit; /* 162 */
fldqualsq: AS savtok trigtex FIELDNM fqualit; /* 163 */
fldqualsq: IMPLICAS fqualit; /* 164 */
fromcl: tablist { velmora::query::clause_from_complete(cx); Q::sql_from_complete(cx); if (Q::sql_view_source_refused(cx) != 0) YYABORT; }; /* 165 */
fromcl: XMLDATA LITERAL savlex LITERAL savlit udict { velmora::query::clause_from_complete(cx); if (Q::sql_xmldata_table(cx, $6) != 0) YYABORT; }; /* 166 */
tablist: tabref; /* 167 */
tablist: tablist COMMA tabref; /* 168 */
tabref: tabpri; /* 169 */
tabref: jointab; /* 170 */
jointab: tabref oj32 tabpri onspec { $$ = Q::sql_join(cx, $1, $2, $3, $4); if ($$ == 0) YYABORT; }; /* 171 */
onspec: %empty { $$ = Q::sql_no_join_condition(cx); YYABORT; }; /* 172 */
onspec: ONUSING OPAREN { velmora::query::clause_using_list(cx, 1); } collst CPAREN { velmora::query::clause_using_list(cx, 0); }; /* 174 */
onspec: USING OPAREN { velmora::query::clause_using_list(cx, 1); } collst CPAREN { velmora::query::clause_using_list(cx, 0); }; /* 176 */
onspec: ON { velmora::query::clause_on(cx, 1); } srchcnd { velmora::query::clause_on(cx, 0); $$ = $3; }; /* 178 */
collst: AMBIGUOUS savlex; /* 179 */
collst: collst COMMA AMBIGUOUS savlex; /* 180 */
oj32: JOIN { $$ = Q::sql_join_kind(cx, TK_INNER); }; /* 181 */
oj32: INNER JOIN { $$ = Q::sql_join_kind(cx, TK_INNER); }; /* 182 */
oj32: LEFT outer JOIN { $$ = Q::sql_join_kind(cx, TK_OUTER); }; /* 183 */
oj32: RIGHT outer JOIN { $$ = Q::sql_join_kind(cx, TK_RIGHT); YYABORT; }; /* 184 */
oj32: FULL outer JOIN { $$ = Q::sql_join_kind(cx, TK_FULL); YYABORT; }; /* 185 */
outer: %empty; /* 186 */
outer: OUTER; /* 187 */
tabpri: fileref udict corrnam optflg { $$ = Q::sql_table(cx, $1, $4, $2); if ($$ == 0) YYABORT; }; /* 188 */
tabpri: fileref explist udict corrnam optflg { $$ = Q::sql_table(cx, $1, $5, $3); if ($$ == 0) YYABORT; }; /* 189 */
tabpri: fileref INQUIRE udict corrnam optflg { Q::sql_from_source(cx, Q::kFromInquire); $$ = Q::sql_table(cx, $1, $5, $3); if ($$ == 0) YYABORT; }; /* 190 */
tabpri: fileref listn udict corrnam optflg { $$ = Q::sql_table(cx, $1, $5, $3); if ($$ == 0) YYABORT; }; /* 191 */
filey: %empty { velmora::query::clause_table_name(cx, 1); }; /* 192 */
filen: %empty { velmora::query::clause_table_name(cx, 0); }; /* 193 */
fileref: filey FILEN savlex filen { $$ = Q::sql_file_ref(cx, 0); if ($$ == 0) YYABORT; }; /* 194 */
fileref: filey DATA FILEN savlex filen COMMA LITERAL savlit { $$ = Q::sql_data_file_ref(cx); if ($$ == 0) YYABORT; }; /* 195 */
fileref: filey DICT FILEN savlex filen { $$ = Q::sql_file_ref(cx, 1); if ($$ == 0) YYABORT; }; /* 196 */
fileref: filey UNNEST FILEN savlex filen ON LITERAL savkwd { $$ = Q::sql_unnest_file_ref(cx); if ($$ == 0) YYABORT; }; /* 197 */
fileref: filey UNNEST DATA FILEN savlex filen COMMA LITERAL savlit ON LITERAL savkwd { $$ = Q::sql_unnest_data_file_ref(cx); if ($$ == 0) YYABORT; }; /* 198 */
corrnam: %empty { $$ = 0; }; /* 199 */
corrnam: LITERAL savlex { if (Q::sql_correlation(cx) != 0) YYABORT; $$ = 1; }; /* 200 */
corrnam: AS LITERAL savlex { if (Q::sql_correlation(cx) != 0) YYABORT; $$ = 1; }; /* 201 */
optflg: %empty { $$ = 0; }; /* 202 */
optflg: NOIDX { $$ = 1; }; /* 203 */
udict: %empty { $$ = 0; }; /* 204 */
udict: USING DICT FILEN { $$ = Q::sql_using_dict(cx); if ($$ == 0) YYABORT; }; /* 205 */
udict: USING OPAREN { velmora::query::clause_join_using(cx); $$ = 0; }; /* 206 */
explist: EXPID savlex { Q::sql_from_source(cx, Q::kFromIds); }; /* 207 */
explist: explist EXPID savlex { Q::sql_from_source(cx, Q::kFromIds); }; /* 208 */
listn: SLIST trignum NUMBER { Q::sql_from_source(cx, Q::kFromList); }; /* 209 */
listn: SLIST trignum LITERAL savlex; /* 210 */
wherecl: %empty; /* 211 */
wherecl: WHERE Incwhere srchcnd Decwhere { Q::sql_where(cx, $3); }; /* 212 */
Incwhere: %empty { velmora::query::clause_where_depth(cx, 1); }; /* 213 */
Decwhere: %empty { velmora::query::clause_where_depth(cx, -1); }; /* 214 */
whencl: %empty; /* 215 */
whencl: whencl WHEN Setwhen Incwhen srchcnd Decwhen { if (Q::sql_when(cx, $5) != 0) YYABORT; }; /* 216 */
Setwhen: %empty { if (Q::sql_when_allowed(cx) != 0) YYABORT; }; /* 217 */
Incwhen: %empty { velmora::query::clause_when_depth(cx, 1); }; /* 218 */
Decwhen: %empty { velmora::query::clause_when_depth(cx, -1); }; /* 219 */
groupcl: %empty; /* 220 */
groupcl: GROUP BY setgb fldlist { if (Q::sql_group_by(cx) != 0) YYABORT; }; /* 221 */
fldlist: fieldnm { if (Q::sql_group_key(cx, $1) != 0) YYABORT; }; /* 222 */
fldlist: fldlist COMMA fieldnm { if (Q::sql_group_key(cx, $3) != 0) YYABORT; }; /* 223 */
fldlist: ASSOCROW { Q::sql_group_key_refused(cx); YYABORT; }; /* 224 */
fldlist: fldlist COMMA ASSOCROW { Q::sql_group_key_refused(cx); YYABORT; }; /* 225 */
fldlist: fldlist COMMA EXPALIAS { Q::sql_group_key_refused(cx); YYABORT; }; /* 226 */
fldlist: EXPALIAS { Q::sql_group_key_refused(cx); YYABORT; }; /* 227 */
havingcl: %empty; /* 228 */
havingcl: HAVING Inchave srchcnd Dechave { if (Q::sql_having(cx, $3) != 0) YYABORT; }; /* 229 */
Inchave: %empty { if (Q::sql_having_depth(cx, 1) != 0) YYABORT; }; /* 230 */
Dechave: %empty { Q::sql_having_depth(cx, -1); }; /* 231 */
ordercl: %empty; /* 232 */
ordercl: ORDER BY { if (Q::sql_order_by(cx) != 0) YYABORT; } srtlist; /* 234 */
srtlist: srtspec; /* 235 */
srtlist: srtlist COMMA srtspec; /* 236 */
srtspec: trignum NUMBER savnum { if (Q::sql_sort_position(cx, 0) != 0) YYABORT; }; /* 237 */
srtspec: trignum NUMBER savnum srtord { if (Q::sql_sort_position(cx, $4) != 0) YYABORT; }; /* 238 */
srtspec: trignum fieldnm { if (Q::sql_sort_column(cx, $2, 0) != 0) YYABORT; }; /* 239 */
srtspec: trignum fieldnm srtord { if (Q::sql_sort_column(cx, $2, $3) != 0) YYABORT; }; /* 240 */
srtspec: trignum EXPALIAS savcdsc { if (Q::sql_sort_alias(cx, 0) != 0) YYABORT; }; /* 241 */
srtspec: trignum EXPALIAS savcdsc srtord { if (Q::sql_sort_alias(cx, $4) != 0) YYABORT; }; /* 242 */
srtord: ASC { $$ = 0; }; /* 243 */
srtord: DESC { $$ = 1; }; /* 244 */
uptopts: NOISE UPDATE { if (Q::sql_for_update(cx) != 0) YYABORT; }; /* 245 */
uptopts: NOISE UPDATE NOISE updlist; /* 246 */
updlist: updlista; /* 247 */
updlist: updlist COMMA updlista; /* 248 */
updlista: fieldnm { if (Q::sql_for_update_column(cx, $1) != 0) YYABORT; }; /* 249 */
rptopts: rptopt; /* 250 */
rptopts: sqlopt; /* 251 */
rptopts: rptopts rptopt; /* 252 */
rptopts: rptopts sqlopt; /* 253 */
sqlopt: SAMPLD trignum { if (Q::sql_select_option(cx, Q::SqlOpt::Sample, false) != 0) YYABORT; }; /* 254 */
sqlopt: SAMPLD trignum NUMBER { if (Q::sql_select_option(cx, Q::SqlOpt::Sample, true) != 0) YYABORT; }; /* 255 */
sqlopt: SAMPLD trignum EVERY trignum NUMBER { if (Q::sql_select_option(cx, Q::SqlOpt::Sample, true) != 0) YYABORT; }; /* 256 */
sqlopt: FIRST trignum { if (Q::sql_select_option(cx, Q::SqlOpt::First, false) != 0) YYABORT; }; /* 257 */
sqlopt: FIRST trignum NUMBER { if (Q::sql_select_option(cx, Q::SqlOpt::First, true) != 0) YYABORT; }; /* 258 */
sqlopt: EXPLAIN { if (Q::sql_select_option(cx, Q::SqlOpt::Explain, false) != 0) YYABORT; }; /* 259 */
sqlopt: EXPLAIN LITERAL savlex { if (Q::sql_select_option(cx, Q::SqlOpt::Explain, true) != 0) YYABORT; }; /* 260 */
sqlopt: NOOPTIMIZE { if (Q::sql_select_option(cx, Q::SqlOpt::NoOptimize, false) != 0) YYABORT; }; /* 261 */
sqlopt: NEQUAL OPTIMIZE { if (Q::sql_select_option(cx, Q::SqlOpt::NoOptimize, false) != 0) YYABORT; }; /* 262 */
sqlopt: LPTR trignum { if (Q::sql_select_option(cx, Q::SqlOpt::Printer, false) != 0) YYABORT; }; /* 263 */
sqlopt: LPTR trignum NUMBER { if (Q::sql_select_option(cx, Q::SqlOpt::Printer, true) != 0) YYABORT; }; /* 264 */
sqlopt: GTOTAL LITERAL { if (Q::sql_select_option(cx, Q::SqlOpt::GrandTotal, false) != 0) YYABORT; }; /* 265 */
sqlopt: GRAND TOTAL LITERAL { if (Q::sql_select_option(cx, Q::SqlOpt::GrandTotal, false) != 0) YYABORT; }; /* 266 */
sqlopt: TOXML xmlopttail { if (Q::sql_select_option(cx, Q::SqlOpt::ToXml, false) != 0) YYABORT; }; /* 267 */
sqlopt: dmlnowait; /* 268 */
srchcnd: booltrm; /* 269 */
srchcnd: srchcnd OR booltrm { $$ = Q::pred_logic(cx, $1, PRED_OR, $3); if ($$ == 0) YYABORT; }; /* 270 */
booltrm: boolfct; /* 271 */
booltrm: booltrm AND boolfct { $$ = Q::pred_logic(cx, $1, PRED_AND, $3); if ($$ == 0) YYABORT; }; /* 272 */
boolfct: boolpri; /* 273 */
boolfct: NOT boolpri { $$ = Q::pred_not(cx, $2); if ($$ == 0) YYABORT; }; /* 274 */
boolpri: prdicat; /* 275 */
boolpri: OPAREN srchcnd CPAREN { $$ = $2; }; /* 276 */
prdicat: compprd; /* 277 */
prdicat: EVERY compprd { $$ = Q::pred_every(cx, $2); if ($$ == 0) YYABORT; }; /* 278 */
prdicat: exstprd; /* 279 */
exstprd: EXISTS in_ex subqury { $$ = Q::pred_exists(cx, $3); if ($$ == 0) YYABORT; }; /* 280 */
compprd: valexpr coper subqury { $$ = Q::pred_subquery_compare(cx, $1, static_cast<int>($2), 0, $3); if ($$ == 0) YYABORT; }; /* 281 */
compprd: valexpr coper quant subqury { $$ = Q::pred_subquery_compare(cx, $1, static_cast<int>($2), static_cast<int>($3), $4); if ($$ == 0) YYABORT; }; /* 282 */
compprd: valexpr IN subqury { $$ = Q::pred_in_subquery(cx, $1, $3, false); if ($$ == 0) YYABORT; }; /* 283 */
compprd: valexpr NOT IN subqury { $$ = Q::pred_in_subquery(cx, $1, $4, true); if ($$ == 0) YYABORT; }; /* 284 */
compprd: valexpr coper valexpr { $$ = Q::pred_compare(cx, $1, $2, $3); if ($$ == 0) YYABORT; }; /* 285 */
compprd: valexpr BETWEEN valexpr AND valexpr { $$ = Q::pred_between(cx, $1, $3, $5, CMP_BETWEEN); if ($$ == 0) YYABORT; }; /* 286 */
compprd: valexpr NOT BETWEEN valexpr AND valexpr { $$ = Q::pred_between(cx, $1, $4, $6, CMP_NOT_BETWEEN); if ($$ == 0) YYABORT; }; /* 287 */
compprd: valexpr IN OPAREN valist CPAREN { $$ = Q::pred_in(cx, $1, $4, false); if ($$ == 0) YYABORT; }; /* 288 */
compprd: valexpr NOT IN OPAREN valist CPAREN { $$ = Q::pred_in(cx, $1, $5, true); if ($$ == 0) YYABORT; }; /* 289 */
compprd: valexpr SPOKEN LITERAL savlit { $$ = Q::pred_spoken(cx, $1, false); if ($$ == 0) YYABORT; }; /* 290 */
compprd: valexpr NOT SPOKEN LITERAL savlit { $$ = Q::pred_spoken(cx, $1, true); if ($$ == 0) YYABORT; }; /* 291 */
compprd: valexpr SPOKEN QUESTIONMARK { $$ = Q::pred_marker(cx, $1, CMP_SAID, false); if ($$ == 0) YYABORT; }; /* 292 */
compprd: valexpr NOT SPOKEN QUESTIONMARK { $$ = Q::pred_marker(cx, $1, CMP_NOT_SAID, false); if ($$ == 0) YYABORT; }; /* 293 */
compprd: valexpr MATCHES LITERAL savlit { $$ = Q::pred_pattern(cx, $1, false, false); if ($$ == 0) YYABORT; }; /* 294 */
compprd: valexpr NOT MATCHES LITERAL savlit { $$ = Q::pred_pattern(cx, $1, true, false); if ($$ == 0) YYABORT; }; /* 295 */
compprd: valexpr MATCHES QUESTIONMARK { $$ = Q::pred_marker(cx, $1, CMP_MATCH, false); if ($$ == 0) YYABORT; }; /* 296 */
compprd: valexpr NOT MATCHES QUESTIONMARK { $$ = Q::pred_marker(cx, $1, CMP_NOT_MATCH, false); if ($$ == 0) YYABORT; }; /* 297 */
compprd: valexpr MATCHES LITERAL savlit ESCAPE LITERAL { $$ = Q::pred_pattern(cx, $1, false, true); if ($$ == 0) YYABORT; }; /* 298 */
compprd: valexpr NOT MATCHES LITERAL savlit ESCAPE LITERAL { $$ = Q::pred_pattern(cx, $1, true, true); if ($$ == 0) YYABORT; }; /* 299 */
compprd: valexpr MATCHES QUESTIONMARK ESCAPE LITERAL { $$ = Q::pred_marker(cx, $1, CMP_MATCH, true); if ($$ == 0) YYABORT; }; /* 300 */
compprd: valexpr NOT MATCHES QUESTIONMARK ESCAPE LITERAL { $$ = Q::pred_marker(cx, $1, CMP_NOT_MATCH, true); if ($$ == 0) YYABORT; }; /* 301 */
compprd: valexpr IS NULLVAL { $$ = Q::pred_null(cx, $1, CMP_NULL); if ($$ == 0) YYABORT; }; /* 302 */
compprd: valexpr IS NOT NULLVAL { $$ = Q::pred_null(cx, $1, CMP_NOT_NULL); if ($$ == 0) YYABORT; }; /* 303 */
quant: ANY { $$ = SUBQ_ANY; }; /* 304 */
quant: ALL { $$ = SUBQ_ALL; }; /* 305 */
valexpr: valex1 { $$ = Q::expr_value(cx, $1); if ($$ == 0) YYABORT; }; /* 306 */
valexpr: NULLVAL { $$ = Q::expr_null(cx); if ($$ == 0) YYABORT; }; /* 307 */
valex1: term; /* 308 */
valex1: valex1 PLUS term { $$ = Q::expr_operator(cx, $1, OP_PLUS, $3); if ($$ == 0) YYABORT; }; /* 309 */
valex1: valex1 MINUS term { $$ = Q::expr_operator(cx, $1, OP_MINUS, $3); if ($$ == 0) YYABORT; }; /* 310 */
valex1: valex1 VBAR VBAR term { $$ = Q::expr_operator(cx, $1, OP_CONCAT, $4); if ($$ == 0) YYABORT; }; /* 311 */
term: factor; /* 312 */
term: term STAR factor { $$ = Q::expr_operator(cx, $1, OP_STAR, $3); if ($$ == 0) YYABORT; }; /* 313 */
term: term DIVIDE factor { $$ = Q::expr_operator(cx, $1, OP_DIVIDE, $3); if ($$ == 0) YYABORT; }; /* 314 */
sqlfq: %empty { $$ = 0; }; /* 315 */
sqlfq: fquals; /* 316 */
factor: primary; /* 317 */
factor: MINUS primary { $$ = Q::expr_operator(cx, 0, OP_UMINUS, $2); if ($$ == 0) YYABORT; }; /* 318 */
factor: PLUS primary { $$ = $2; }; /* 319 */
primary: LITERAL savlex { $$ = Q::expr_literal(cx, 0); }; /* 320 */
primary: NUMBER savlex { $$ = Q::expr_literal(cx, 1); }; /* 321 */
primary: CURTIME savlex { $$ = Q::expr_special(cx, LEAF_RUNTIME, TYPE_TIME); }; /* 322 */
primary: CURDATE savlex { $$ = Q::expr_special(cx, LEAF_RUNTIME, TYPE_DATE); }; /* 323 */
primary: ASSOCROW savlex { $$ = Q::expr_assoc_row(cx); if ($$ == 0) YYABORT; }; /* 324 */
primary: SUBSTRING OPAREN valexpr FROM valexpr substrfor CPAREN { $$ = Q::expr_substring(cx, $3, $5, $6); if ($$ == 0) YYABORT; }; /* 325 */
primary: TRIM OPAREN valexpr CPAREN { $$ = Q::expr_trim(cx, 0, 0, $3); if ($$ == 0) YYABORT; }; /* 326 */
primary: TRIM OPAREN trimfrom valexpr CPAREN { $$ = Q::expr_trim(cx, 1, $3, $4); if ($$ == 0) YYABORT; }; /* 327 */
primary: UPPER OPAREN valexpr CPAREN { $$ = Q::expr_operator(cx, 0, OP_UPPER, Q::expr_parenthesised(cx, $3)); if ($$ == 0) YYABORT; }; /* 328 */
primary: LOWER OPAREN valexpr CPAREN { $$ = Q::expr_operator(cx, 0, OP_LOWER, Q::expr_parenthesised(cx, $3)); if ($$ == 0) YYABORT; }; /* 329 */
primary: CHARLENGTH OPAREN valexpr CPAREN { $$ = Q::expr_operator(cx, 0, OP_CHARLENGTH, Q::expr_parenthesised(cx, $3)); if ($$ == 0) YYABORT; }; /* 330 */
primary: USER savlex { $$ = Q::expr_special(cx, LEAF_USER, 0); }; /* 331 */
primary: fieldnm { $$ = Q::expr_column(cx, $1); if ($$ == 0) YYABORT; }; /* 332 */
primary: EXPALIAS savcdsc { $$ = Q::expr_alias(cx); if ($$ == 0) YYABORT; }; /* 333 */
primary: QUESTIONMARK { $$ = Q::expr_marker(cx); if ($$ == 0) YYABORT; }; /* 334 */
primary: OPAREN valexpr CPAREN { $$ = Q::expr_parenthesised(cx, $2); }; /* 335 */
primary: setfunc { $$ = Q::sql_set_function(cx, $1); if ($$ == 0) YYABORT; }; /* 336 */
primary: dsetfun { $$ = Q::sql_set_function(cx, $1); if ($$ == 0) YYABORT; }; /* 337 */
primary: castspec; /* 338 */
substrfor: %empty { $$ = 0; }; /* 339 */
substrfor: NOISE valexpr { $$ = $2; }; /* 340 */
trimfrom: trimspec FROM { $$ = Q::trim_from(cx, $1, 0); }; /* 341 */
trimfrom: trimspec valexpr FROM { $$ = Q::trim_from(cx, $1, $2); }; /* 342 */
trimfrom: valexpr FROM { $$ = Q::trim_from(cx, OP_TRIM_BOTH, $1); }; /* 343 */
trimspec: BOTH { $$ = OP_TRIM_BOTH; }; /* 344 */
trimspec: LEADING { $$ = OP_TRIM_LEADING; }; /* 345 */
trimspec: TRAILING { $$ = OP_TRIM_TRAILING; }; /* 346 */
castspec: CAST OPAREN valexpr AS setcast data_type CPAREN { $$ = Q::expr_cast(cx, $3); if ($$ == 0) YYABORT; }; /* 347 */
data_type: char_str_type; /* 348 */
data_type: exact_num_type; /* 349 */
data_type: approx_num_type; /* 350 */
data_type: datetime_type; /* 351 */
char_str_type: KQ_CHARACTER setcast { velmora::query::clause_cast_type(cx, 2); } len_stmt { if (Q::cast_type(cx, SQLT_CHAR, $4, 0) != 0) YYABORT; }; /* 353 */
char_str_type: varchar { velmora::query::clause_cast_type(cx, 6); } len_stmt { if (Q::cast_type(cx, SQLT_VARCHAR, $3, 0) != 0) YYABORT; }; /* 355 */
varchar: KQ_VARCHAR; /* 356 */
varchar: KQ_CHARACTER setcast KQ_VARYING; /* 357 */
len_stmt: %empty { $$ = -1; }; /* 358 */
len_stmt: OPAREN trignum NUMBER CPAREN { $$ = Q::cast_number(cx); }; /* 359 */
exact_num_type: KQ_INTEGER { Q::cast_type(cx, SQLT_INT, 0, 0); }; /* 360 */
exact_num_type: KQ_SMALLINT { Q::cast_type(cx, SQLT_SMALLINT, 0, 0); }; /* 361 */
exact_num_type: KQ_DECIMAL scaled_stmt { if (Q::cast_type(cx, SQLT_DECIMAL, $2, 1) != 0) YYABORT; }; /* 362 */
exact_num_type: KQ_NUMERIC scaled_stmt { if (Q::cast_type(cx, SQLT_NUMERIC, $2, 1) != 0) YYABORT; }; /* 363 */
scaled_stmt: %empty { $$ = Q::cast_scale(cx, -1, -1); }; /* 364 */
scaled_stmt: OPAREN trignum NUMBER CPAREN { $$ = Q::cast_scale(cx, Q::cast_number(cx), -1); }; /* 365 */
scaled_stmt: OPAREN trignum NUMBER COMMA savnum trignum NUMBER CPAREN { $$ = Q::cast_scale(cx, -2, Q::cast_number(cx)); }; /* 366 */
approx_num_type: KQ_FLOAT prec_stmt { if (Q::cast_type(cx, SQLT_FLOAT, $2, 0) != 0) YYABORT; }; /* 367 */
approx_num_type: KQ_REAL { Q::cast_type(cx, SQLT_REAL, 0, 0); }; /* 368 */
approx_num_type: DOUBLE setcast KQ_PRECISION { Q::cast_type(cx, SQLT_DOUBLE, 0, 0); }; /* 369 */
prec_stmt: %empty { $$ = -1; }; /* 370 */
prec_stmt: OPAREN trignum NUMBER CPAREN { $$ = Q::cast_number(cx); }; /* 371 */
datetime_type: KQ_DATE { Q::cast_type(cx, SQLT_DATE, 0, 0); }; /* 372 */
datetime_type: KQ_TIME { Q::cast_type(cx, SQLT_TIME, 0, 0); }; /* 373 */
setfunc: SUM OPAREN Iset valexpr CPAREN { $$ = Q::sql_set_argument(cx, TK_SUM, 0, $4); if ($$ == 0) YYABORT; }; /* 374 */
setfunc: AVERAGE OPAREN Iset valexpr CPAREN { $$ = Q::sql_set_argument(cx, TK_AVERAGE, 0, $4); if ($$ == 0) YYABORT; }; /* 375 */
setfunc: MIN OPAREN Iset valexpr CPAREN { $$ = Q::sql_set_argument(cx, TK_MIN, 0, $4); if ($$ == 0) YYABORT; }; /* 376 */
setfunc: MAX OPAREN Iset valexpr CPAREN { $$ = Q::sql_set_argument(cx, TK_MAX, 0, $4); if ($$ == 0) YYABORT; }; /* 377 */
setfunc: COUNT OPAREN Iset valexpr CPAREN { $$ = Q::sql_set_argument(cx, TK_COUNT, 0, $4); if ($$ == 0) YYABORT; }; /* 378 */
setfunc: COUNT OPAREN STAR CPAREN { $$ = Q::sql_count_rows(cx); if ($$ == 0) YYABORT; }; /* 379 */
dsetfun: SUM OPAREN DISTINCT DIset valexpr CPAREN { $$ = Q::sql_set_argument(cx, TK_SUM, 1, $5); if ($$ == 0) YYABORT; }; /* 380 */
dsetfun: AVERAGE OPAREN DISTINCT DIset valexpr CPAREN { $$ = Q::sql_set_argument(cx, TK_AVERAGE, 1, $5); if ($$ == 0) YYABORT; }; /* 381 */
dsetfun: MIN OPAREN DISTINCT DIset valexpr CPAREN { $$ = Q::sql_set_argument(cx, TK_MIN, 1, $5); if ($$ == 0) YYABORT; }; /* 382 */
dsetfun: MAX OPAREN DISTINCT DIset valexpr CPAREN { $$ = Q::sql_set_argument(cx, TK_MAX, 1, $5); if ($$ == 0) YYABORT; }; /* 383 */
dsetfun: COUNT OPAREN DISTINCT DIset valexpr CPAREN { $$ = Q::sql_set_argument(cx, TK_COUNT, 1, $5); if ($$ == 0) YYABORT; }; /* 384 */
Iset: %empty { Q::sql_set_open(cx, 0); }; /* 385 */
Iset: ALL { Q::sql_set_open(cx, 0); }; /* 386 */
DIset: %empty { if (Q::sql_set_open(cx, 1) != 0) YYABORT; }; /* 387 */
Cknest: %empty { $$ = Q::sql_check_nesting(cx); if ($$ == -2) YYABORT; }; /* 388 */
valist: LITERAL savlex { $$ = Q::value_list(cx, 0, false); }; /* 389 */
valist: QUESTIONMARK { $$ = Q::value_list(cx, 0, true); if ($$ == 0) YYABORT; }; /* 390 */
valist: valist COMMA LITERAL savlex { $$ = Q::value_list(cx, $1, false); }; /* 391 */
valist: valist COMMA QUESTIONMARK { $$ = Q::value_list(cx, $1, true); if ($$ == 0) YYABORT; }; /* 392 */
retrieve: lstverb filname lstopt; /* 393 */
retrieve: lstverb filname; /* 394 */
retrieve: cntverb filname cntopt; /* 395 */
retrieve: cntverb filname; /* 396 */
retrieve: sumverb filname lstopt; /* 397 */
retrieve: sumverb filname; /* 398 */
retrieve: tioverb filname tioopt; /* 399 */
retrieve: tioverb filname; /* 400 */
retrieve: rfmverb filname rfmopt; /* 401 */
retrieve: rfmverb filname; /* 402 */
tioverb: TDUMP { Q::sentence_verb(cx, TK_TDUMP); }; /* 403 */
tioverb: TLOAD { Q::sentence_verb(cx, TK_TLOAD); }; /* 404 */
rfmverb: SREFORMAT { Q::sentence_verb(cx, TK_SREFORMAT); }; /* 405 */
rfmverb: REFORMAT { Q::sentence_verb(cx, TK_REFORMAT); }; /* 406 */
sumverb: SUM { Q::sentence_verb(cx, TK_SUM); }; /* 407 */
sumverb: STAT { Q::sentence_verb(cx, TK_STAT); }; /* 408 */
cntverb: COUNT { Q::sentence_verb(cx, TK_COUNT); }; /* 409 */
lstverb: SSELECT { Q::sentence_verb(cx, TK_SSELECT); }; /* 410 */
lstverb: ESEARCH { Q::sentence_verb(cx, TK_ESEARCH); }; /* 411 */
lstverb: SEARCH { Q::sentence_verb(cx, TK_SEARCH); }; /* 412 */
lstverb: QSELECT pprobel ISRETRIEVE { Q::sentence_verb(cx, TK_QSELECT); }; /* 413 */
lstverb: SORT { Q::sentence_verb(cx, TK_SORT); }; /* 414 */
lstverb: LIST { Q::sentence_verb(cx, TK_LIST); }; /* 415 */
lstverb: SORTLAB { Q::sentence_verb(cx, TK_SORTLAB); }; /* 416 */
lstverb: LISTLAB { Q::sentence_verb(cx, TK_LISTLAB); }; /* 417 */
lstverb: CHKSUM { Q::sentence_verb(cx, TK_CHKSUM); }; /* 418 */
lstverb: SORTITM { Q::sentence_verb(cx, TK_SORTITM); }; /* 419 */
lstverb: LISTITM { Q::sentence_verb(cx, TK_LISTITM); }; /* 420 */
lstopt: lstopt loption; /* 421 */
lstopt: loption; /* 422 */
cntopt: cntopt coption; /* 423 */
cntopt: coption; /* 424 */
tioopt: tioopt toption; /* 425 */
tioopt: toption; /* 426 */
rfmopt: rfmopt roption; /* 427 */
rfmopt: roption; /* 428 */
loption: selcrit; /* 429 */
loption: sortopt; /* 430 */
loption: saveopt; /* 431 */
loption: outpopt; /* 432 */
loption: lptropt; /* 433 */
loption: xmlopt; /* 434 */
loption: fieldnm pprobex PNTOKEN { if (Q::field_column(cx, $1, 0, 0) != 0) YYABORT; }; /* 435 */
loption: fieldnm pprobex PNTOKEN fquals { if (Q::field_column(cx, $1, $4, 0) != 0) YYABORT; }; /* 436 */
loption: fieldnm pprobex PYTOKEN twhen { if (Q::field_column(cx, $1, 0, 0) != 0) YYABORT; }; /* 437 */
loption: fieldnm pprobex PYTOKEN twhen fquals twhen { if (Q::field_column(cx, $1, $5, 0) != 0) YYABORT; }; /* 438 */
loption: EXPID { Q::explicit_id(cx); }; /* 439 */
loption: REQUIRE { Q::option(cx, Q::Opt::Require); }; /* 440 */
loption: WITHIN { Q::option(cx, Q::Opt::Within); }; /* 441 */
loption: INQUIRE { Q::option(cx, Q::Opt::Inquire); }; /* 442 */
loption: SQUAWK { Q::option(cx, Q::Opt::Squawk); }; /* 443 */
loption: ALL_MATCH { Q::option(cx, Q::Opt::AllMatch); }; /* 444 */
loption: NO_MATCH { Q::option(cx, Q::Opt::NoMatch); }; /* 445 */
loption: NO_SELECT { Q::option(cx, Q::Opt::NoSelect); }; /* 446 */
loption: EXPLAIN { Q::option(cx, Q::Opt::Explain); }; /* 447 */
loption: EXPLAIN LITERAL savlex { Q::option(cx, Q::Opt::Explain); }; /* 448 */
loption: NOOPTIMIZE { Q::option(cx, Q::Opt::NoOptimize); }; /* 449 */
loption: EXPLODE { Q::option(cx, Q::Opt::Explode); }; /* 450 */
coption: selcrit; /* 451 */
coption: lptropt; /* 452 */
coption: xmlopt; /* 453 */
coption: WITHIN EXPID { Q::option(cx, Q::Opt::Within); Q::explicit_id(cx); }; /* 454 */
coption: REQUIRE { Q::option(cx, Q::Opt::Require); }; /* 455 */
toption: mtuspec; /* 456 */
toption: blkspec; /* 457 */
toption: selcrit; /* 458 */
toption: lptropt; /* 459 */
toption: xmlopt; /* 460 */
toption: sortopt; /* 461 */
toption: EXPID { Q::explicit_id(cx); }; /* 462 */
toption: HEADER trightx LITERAL { if (Q::report_text(cx, false) != 0) YYABORT; }; /* 463 */
toption: HDRSUP { Q::option(cx, Q::Opt::HdrSup); }; /* 464 */
toption: FORCE { Q::option(cx, Q::Opt::Force); }; /* 465 */
toption: REQUIRE { Q::option(cx, Q::Opt::Require); }; /* 466 */
toption: INQUIRE { Q::option(cx, Q::Opt::Inquire); }; /* 467 */
toption: OWRITE { Q::option(cx, Q::Opt::Overwrite); }; /* 468 */
toption: LBLMIC { Q::option(cx, Q::Opt::LabelMic); }; /* 469 */
toption: LBLADD { Q::option(cx, Q::Opt::LabelAdd); }; /* 470 */
toption: LBLPRM { Q::option(cx, Q::Opt::LabelPrm); }; /* 471 */
toption: IDONLY { Q::option(cx, Q::Opt::TapeIdOnly); }; /* 472 */
toption: NOPAGE { Q::option(cx, Q::Opt::NoPage); }; /* 473 */
toption: IDSUP { Q::option(cx, Q::Opt::IdSup); }; /* 474 */
roption: mtuspec; /* 475 */
roption: blkspec; /* 476 */
roption: selcrit; /* 477 */
roption: lptropt; /* 478 */
roption: xmlopt; /* 479 */
roption: sortopt; /* 480 */
roption: EXPID { Q::explicit_id(cx); }; /* 481 */
roption: REQUIRE { Q::option(cx, Q::Opt::Require); }; /* 482 */
roption: INQUIRE { Q::option(cx, Q::Opt::Inquire); }; /* 483 */
roption: LBLMIC { Q::option(cx, Q::Opt::LabelMic); }; /* 484 */
roption: LBLADD { Q::option(cx, Q::Opt::LabelAdd); }; /* 485 */
roption: LBLPRM { Q::option(cx, Q::Opt::LabelPrm); }; /* 486 */
roption: outpopt; /* 487 */
roption: fieldnm pprobex PNTOKEN { if (Q::field_column(cx, $1, 0, 1) != 0) YYABORT; }; /* 488 */
roption: fieldnm pprobex PYTOKEN twhen { if (Q::field_column(cx, $1, 0, 1) != 0) YYABORT; }; /* 489 */
selcrit: Rsetsel cexpr { Q::criterion(cx, Q::Joined::Bare, $2); }; /* 490 */
selcrit: Rsetsel CAND cexpr { Q::criterion(cx, Q::Joined::CandBare, $3); }; /* 491 */
selcrit: Rsetsel COR cexpr { Q::criterion(cx, Q::Joined::CorBare, $3); }; /* 492 */
selcrit: Rsetsel wexpr { Q::criterion(cx, Q::Joined::With, $2); }; /* 493 */
selcrit: Rsetsel AND wexpr { Q::criterion(cx, Q::Joined::AndWith, $3); }; /* 494 */
selcrit: Rsetsel OR wexpr { Q::criterion(cx, Q::Joined::OrWith, $3); }; /* 495 */
selcrit: Rsetsel whexpr { if (Q::when_criterion(cx, 10, $2) != 0) YYABORT; }; /* 496 */
selcrit: Rsetsel AND whexpr { if (Q::when_criterion(cx, 10, $3) != 0) YYABORT; }; /* 497 */
selcrit: Rsetsel OR whexpr { if (Q::when_criterion(cx, 9, $3) != 0) YYABORT; }; /* 498 */
selcrit: Rsetsel FIRST trignum { Q::first_count(cx, false); }; /* 499 */
selcrit: Rsetsel FIRST trignum NUMBER { Q::first_count(cx, true); }; /* 500 */
selcrit: Rsetsel SAMPLD trignum { Q::sample_count(cx, false); }; /* 501 */
selcrit: Rsetsel SAMPLD trignum NUMBER { Q::sample_count(cx, true); }; /* 502 */
selcrit: Rsetsel TO trignum NUMBER { Q::list_number(cx, true); }; /* 503 */
selcrit: Rsetsel FROM trignum NUMBER { Q::list_number(cx, false); }; /* 504 */
selcrit: NOIDX { Q::option(cx, Q::Opt::NoIndex); }; /* 505 */
selcrit: REQIDX { Q::option(cx, Q::Opt::RequireIndex); }; /* 506 */
sortopt: BY fieldnm { Q::sort_key(cx, $2, 0, 0, 0); }; /* 507 */
sortopt: BY fieldnm fquals { Q::sort_key(cx, $2, 0, 0, $3); }; /* 508 */
sortopt: BYDSC fieldnm { Q::sort_key(cx, $2, 1, 0, 0); }; /* 509 */
sortopt: BYDSC fieldnm fquals { Q::sort_key(cx, $2, 1, 0, $3); }; /* 510 */
sortopt: BYEXP pprobe PNTOKEN fieldnm { Q::sort_key(cx, $4, 0, 1, 0); }; /* 511 */
sortopt: BYEXP pprobe PNTOKEN fieldnm fquals { Q::sort_key(cx, $4, 0, 1, $5); }; /* 512 */
sortopt: BYEXP pprobe PYTOKEN fieldnm twhen { Q::sort_key(cx, $4, 0, 1, 0); }; /* 513 */
sortopt: BYEXP pprobe PYTOKEN fieldnm twhen fquals twhen { Q::sort_key(cx, $4, 0, 1, $6); }; /* 514 */
sortopt: BYEXDSC pprobe PNTOKEN fieldnm { Q::sort_key(cx, $4, 1, 1, 0); }; /* 515 */
sortopt: BYEXDSC pprobe PNTOKEN fieldnm fquals { Q::sort_key(cx, $4, 1, 1, $5); }; /* 516 */
sortopt: BYEXDSC pprobe PYTOKEN fieldnm twhen { Q::sort_key(cx, $4, 1, 1, 0); }; /* 517 */
sortopt: BYEXDSC pprobe PYTOKEN fieldnm twhen fquals twhen { Q::sort_key(cx, $4, 1, 1, $6); }; /* 518 */
outpopt: IDONLY { Q::option(cx, Q::Opt::IdOnly); }; /* 519 */
outpopt: IDSUP { Q::option(cx, Q::Opt::IdSup); }; /* 520 */
outpopt: HDRSUP { Q::option(cx, Q::Opt::HdrSup); }; /* 521 */
outpopt: NOSPLIT { Q::option(cx, Q::Opt::NoSplit); }; /* 522 */
outpopt: AVERAGE savkwd fieldnm noatph { Q::report_column(cx, Q::Report::Average, $3, 0, 0); }; /* 523 */
outpopt: AVERAGE savkwd fieldnm noatph fquals { Q::report_column(cx, Q::Report::Average, $3, $5, 0); }; /* 524 */
outpopt: AVERAGE savkwd fieldnm noatph NONULLS { Q::report_column(cx, Q::Report::Average, $3, 0, 1); }; /* 525 */
outpopt: AVERAGE savkwd fieldnm noatph fquals NONULLS { Q::report_column(cx, Q::Report::Average, $3, $5, 1); }; /* 526 */
outpopt: BREAKON pprobex PNTOKEN trigtex fieldnm { Q::break_column(cx, $5, 0, 0, 0); }; /* 527 */
outpopt: BREAKON pprobex PNTOKEN trigtex fieldnm fquals { Q::break_column(cx, $5, $6, 0, 0); }; /* 528 */
outpopt: BREAKON pprobex PYTOKEN trigtex fieldnm trigtex { Q::break_column(cx, $5, 0, 0, 0); }; /* 529 */
outpopt: BREAKON pprobex PYTOKEN trigtex fieldnm trigtex fquals { Q::break_column(cx, $5, $7, 0, 0); }; /* 530 */
outpopt: BREAKON pprobex PNTOKEN trigtex LITERAL savlit fieldnm { Q::break_column(cx, $7, 0, 0, 1); }; /* 531 */
outpopt: BREAKON pprobex PNTOKEN trigtex LITERAL savlit fieldnm fquals { Q::break_column(cx, $7, $8, 0, 1); }; /* 532 */
outpopt: BREAKON pprobex PYTOKEN trigtex fieldnm trigtex LITERAL savlit { Q::break_column(cx, $5, 0, 0, 1); }; /* 533 */
outpopt: BREAKON pprobex PYTOKEN trigtex fieldnm trigtex LITERAL savlit trigtex fquals { Q::break_column(cx, $5, $10, 0, 1); }; /* 534 */
outpopt: BRKSUP pprobex PNTOKEN trigtex fieldnm { Q::break_column(cx, $5, 0, 1, 0); }; /* 535 */
outpopt: BRKSUP pprobex PNTOKEN trigtex fieldnm fquals { Q::break_column(cx, $5, $6, 1, 0); }; /* 536 */
outpopt: BRKSUP pprobex PYTOKEN trigtex fieldnm trigtex { Q::break_column(cx, $5, 0, 1, 0); }; /* 537 */
outpopt: BRKSUP pprobex PYTOKEN trigtex fieldnm trigtex fquals { Q::break_column(cx, $5, $7, 1, 0); }; /* 538 */
outpopt: BRKSUP pprobex PNTOKEN trigtex LITERAL savlit fieldnm { Q::break_column(cx, $7, 0, 1, 1); }; /* 539 */
outpopt: BRKSUP pprobex PNTOKEN trigtex LITERAL savlit fieldnm fquals { Q::break_column(cx, $7, $8, 1, 1); }; /* 540 */
outpopt: BRKSUP pprobex PYTOKEN trigtex fieldnm trigtex LITERAL savlit { Q::break_column(cx, $5, 0, 1, 1); }; /* 541 */
outpopt: BRKSUP pprobex PYTOKEN trigtex fieldnm trigtex LITERAL savlit trigtex fquals { Q::break_column(cx, $5, $10, 1, 1); }; /* 542 */
outpopt: CALC fieldnm noatph { Q::report_column(cx, Q::Report::Calculate, $2, 0, 0); }; /* 543 */
outpopt: CALC fieldnm noatph fquals { Q::report_column(cx, Q::Report::Calculate, $2, $4, 0); }; /* 544 */
outpopt: ENUM savkwd fieldnm noatph { Q::report_column(cx, Q::Report::Enumerate, $3, 0, 0); }; /* 545 */
outpopt: ENUM savkwd fieldnm noatph fquals { Q::report_column(cx, Q::Report::Enumerate, $3, $5, 0); }; /* 546 */
outpopt: ENUM savkwd fieldnm noatph NONULLS { Q::report_column(cx, Q::Report::Enumerate, $3, 0, 1); }; /* 547 */
outpopt: ENUM savkwd fieldnm noatph fquals NONULLS { Q::report_column(cx, Q::Report::Enumerate, $3, $5, 1); }; /* 548 */
outpopt: MAX savkwd fieldnm noatph { Q::report_column(cx, Q::Report::Max, $3, 0, 0); }; /* 549 */
outpopt: MAX savkwd fieldnm noatph fquals { Q::report_column(cx, Q::Report::Max, $3, $5, 0); }; /* 550 */
outpopt: MAX savkwd fieldnm noatph NONULLS { Q::report_column(cx, Q::Report::Max, $3, 0, 1); }; /* 551 */
outpopt: MAX savkwd fieldnm noatph fquals NONULLS { Q::report_column(cx, Q::Report::Max, $3, $5, 1); }; /* 552 */
outpopt: MIN savkwd fieldnm noatph { Q::report_column(cx, Q::Report::Min, $3, 0, 0); }; /* 553 */
outpopt: MIN savkwd fieldnm noatph fquals { Q::report_column(cx, Q::Report::Min, $3, $5, 0); }; /* 554 */
outpopt: MIN savkwd fieldnm noatph NONULLS { Q::report_column(cx, Q::Report::Min, $3, 0, 1); }; /* 555 */
outpopt: MIN savkwd fieldnm noatph fquals NONULLS { Q::report_column(cx, Q::Report::Min, $3, $5, 1); }; /* 556 */
outpopt: PERCENT trigtex fieldnm noatph { Q::report_column(cx, Q::Report::Percent, $3, 0, 0); }; /* 557 */
outpopt: PERCENT trigtex fieldnm noatph fquals { Q::report_column(cx, Q::Report::Percent, $3, $5, 0); }; /* 558 */
outpopt: PERCENT trigtex LITERAL setppre fieldnm noatph { Q::report_column(cx, Q::Report::PercentOf, $5, 0, 0); }; /* 559 */
outpopt: PERCENT trigtex LITERAL setppre fieldnm noatph fquals { Q::report_column(cx, Q::Report::PercentOf, $5, $7, 0); }; /* 560 */
outpopt: TOTAL pprobex PNTOKEN fieldnm { Q::report_column(cx, Q::Report::Total, $4, 0, 0); }; /* 561 */
outpopt: TOTAL pprobex PNTOKEN fieldnm fquals { Q::report_column(cx, Q::Report::Total, $4, $5, 0); }; /* 562 */
outpopt: TOTAL pprobex PYTOKEN fieldnm twhen { Q::report_column(cx, Q::Report::Total, $4, 0, 0); }; /* 563 */
outpopt: TOTAL pprobex PYTOKEN fieldnm twhen fquals twhen { Q::report_column(cx, Q::Report::Total, $4, $6, 0); }; /* 564 */
outpopt: GTOTAL trigtex LITERAL { Q::grand_total(cx); }; /* 565 */
outpopt: GRAND TOTAL trigtex LITERAL { Q::grand_total(cx); }; /* 566 */
outpopt: TRANSPORT savkwd fieldnm noatph { Q::report_column(cx, Q::Report::Transport, $3, 0, 0); }; /* 567 */
outpopt: TRANSPORT savkwd fieldnm noatph fquals { Q::report_column(cx, Q::Report::Transport, $3, $5, 0); }; /* 568 */
outpopt: rptopt; /* 569 */
wexpr: OPAREN wexpr1 CPAREN { $$ = $2; }; /* 570 */
wexpr: WITH withinit EVERY { velmora::query::clause_every(cx); } condexp { $$ = Q::with_scope_end(cx, $5, true); }; /* 572 */
wexpr: WITH withinit NEQUAL EVERY { velmora::query::clause_every(cx); } condexp { $$ = Q::with_scope_end(cx, Q::negate(cx, $6), true); }; /* 574 */
wexpr: WITH withinit condexp { $$ = Q::with_scope_end(cx, $3, false); }; /* 575 */
wexpr: WITH withinit NEQUAL condexp { $$ = Q::with_scope_end(cx, Q::negate(cx, $4), false); }; /* 576 */
wexpr1: wexpr1 AND wexpr { $$ = Q::logic(cx, $1, 10, $3, 2); }; /* 577 */
wexpr1: wexpr1 OR wexpr { $$ = Q::logic(cx, $1, 9, $3, 2); }; /* 578 */
wexpr1: wexpr { $$ = Q::logic(cx, 0, 9, $1, 2); }; /* 579 */
condexp: condexp CAND cndexp { $$ = Q::logic(cx, $1, 10, $3, 3); }; /* 580 */
condexp: condexp COR cndexp { $$ = Q::logic(cx, $1, 9, $3, 3); }; /* 581 */
condexp: condexp COR LITERAL { $$ = Q::repeated_literal(cx, $1, false); }; /* 582 */
condexp: cndexp; /* 583 */
cndexp: OPAREN condexp CPAREN { $$ = $2; }; /* 584 */
cndexp: pcexpr { $$ = Q::single_condition(cx, $1); }; /* 585 */
cndexp: cexpr { $$ = Q::single_condition(cx, $1); }; /* 586 */
whexpr: OPAREN whexpr1 CPAREN { $$ = $2; }; /* 587 */
whexpr: WHEN wheninit EVERY condexp { $$ = Q::with_scope_end(cx, $4, false); }; /* 588 */
whexpr: WHEN wheninit NEQUAL EVERY condexp { $$ = Q::with_scope_end(cx, Q::negate(cx, $5), false); }; /* 589 */
whexpr: WHEN wheninit condexp { $$ = Q::with_scope_end(cx, $3, false); }; /* 590 */
whexpr: WHEN wheninit NEQUAL condexp { $$ = Q::with_scope_end(cx, Q::negate(cx, $4), false); }; /* 591 */
whexpr1: whexpr1 AND whexpr { $$ = Q::logic(cx, $1, 10, $3, 2); }; /* 592 */
whexpr1: whexpr1 OR whexpr { $$ = Q::logic(cx, $1, 9, $3, 2); }; /* 593 */
whexpr1: whexpr { $$ = Q::logic(cx, 0, 9, $1, 2); }; /* 594 */
pcexpr: fieldnm pprobe PYTOKEN trigtex { $$ = Q::not_empty(cx, $1, 0); }; /* 595 */
pcexpr: fieldnm pprobe PYTOKEN trigtex fquals trigtex { $$ = Q::not_empty(cx, $1, $5); }; /* 596 */
pcexpr: fieldnm pprobe PNTOKEN { $$ = Q::not_empty(cx, $1, 0); }; /* 597 */
pcexpr: fieldnm pprobe PNTOKEN fquals { $$ = Q::not_empty(cx, $1, $4); }; /* 598 */
cexpr: cexpr LITERAL trigtex { $$ = Q::repeated_literal(cx, $1, true); }; /* 599 */
cexpr: fieldnm pprobe PNTOKEN ISNULL { $$ = Q::null_test(cx, $1, 11, 0); }; /* 600 */
cexpr: fieldnm pprobe PNTOKEN fquals ISNULL { $$ = Q::null_test(cx, $1, 11, $4); }; /* 601 */
cexpr: fieldnm pprobe PYTOKEN trigtex ISNULL { $$ = Q::null_test(cx, $1, 11, 0); }; /* 602 */
cexpr: fieldnm pprobe PYTOKEN trigtex fquals trigtex ISNULL { $$ = Q::null_test(cx, $1, 11, $5); }; /* 603 */
cexpr: fieldnm pprobe PNTOKEN NOTNULL { $$ = Q::null_test(cx, $1, 12, 0); }; /* 604 */
cexpr: fieldnm pprobe PNTOKEN fquals NOTNULL { $$ = Q::null_test(cx, $1, 12, $4); }; /* 605 */
cexpr: fieldnm pprobe PYTOKEN trigtex NOTNULL { $$ = Q::null_test(cx, $1, 12, 0); }; /* 606 */
cexpr: fieldnm pprobe PYTOKEN trigtex fquals trigtex NOTNULL { $$ = Q::null_test(cx, $1, 12, $5); }; /* 607 */
cexpr: fieldnm pprobe PNTOKEN rcoper LITERAL trigtex { $$ = Q::value_test(cx, $1, $4, 0); }; /* 608 */
cexpr: fieldnm pprobe PNTOKEN fquals rcoper LITERAL trigtex { $$ = Q::value_test(cx, $1, $5, $4); }; /* 609 */
cexpr: fieldnm pprobe PYTOKEN trigtex rcoper LITERAL trigtex { $$ = Q::value_test(cx, $1, $5, 0); }; /* 610 */
cexpr: fieldnm pprobe PYTOKEN trigtex fquals trigtex rcoper LITERAL trigtex { $$ = Q::value_test(cx, $1, $7, $5); }; /* 611 */
cexpr: fieldnm pprobe PYTOKEN trigtex LITERAL trigtex { $$ = Q::value_test(cx, $1, 2, 0); }; /* 612 */
cexpr: fieldnm pprobe PYTOKEN trigtex fquals trigtex LITERAL trigtex { $$ = Q::value_test(cx, $1, 2, $5); }; /* 613 */
cexpr: fieldnm pprobe PNTOKEN rcoper fieldn2 trigtex { $$ = Q::field_test(cx, $1, $4, $5, 0, 0); }; /* 614 */
cexpr: fieldnm pprobe PNTOKEN fquals rcoper fieldn2 trigtex { $$ = Q::field_test(cx, $1, $5, $6, $4, 0); }; /* 615 */
cexpr: fieldnm pprobe PNTOKEN rcoper fieldn2 trigtex fquals2 trigtex { $$ = Q::field_test(cx, $1, $4, $5, 0, $7); }; /* 616 */
cexpr: fieldnm pprobe PNTOKEN fquals rcoper fieldn2 trigtex fquals2 trigtex { $$ = Q::field_test(cx, $1, $5, $6, $4, $8); }; /* 617 */
cexpr: fieldnm pprobe PYTOKEN trigtex rcoper fieldn2 trigtex { $$ = Q::field_test(cx, $1, $5, $6, 0, 0); }; /* 618 */
cexpr: fieldnm pprobe PYTOKEN trigtex fquals trigtex rcoper fieldn2 trigtex { $$ = Q::field_test(cx, $1, $7, $8, $5, 0); }; /* 619 */
cexpr: fieldnm pprobe PYTOKEN trigtex rcoper fieldn2 trigtex fquals2 trigtex { $$ = Q::field_test(cx, $1, $5, $6, 0, $8); }; /* 620 */
cexpr: fieldnm pprobe PYTOKEN trigtex fquals trigtex rcoper fieldn2 trigtex fquals2 trigtex { $$ = Q::field_test(cx, $1, $7, $8, $5, $10); }; /* 621 */
cexpr: cexpr cexcon { $$ = Q::logic(cx, $1, 10, $2, 2); }; /* 622 */
cexpr: cexcon; /* 623 */
fieldnm: FIELDNM savlex savcdsc { $$ = Q::sentence_field(cx, Q::kFieldWord); if ($$ == 0) YYABORT; }; /* 624 */
fieldnm: ASFIELD savlex { $$ = Q::sentence_field(cx, Q::kAsFieldWord); if ($$ == 0) YYABORT; }; /* 625 */
fieldnm: EVAL trigtex LITERAL savlex { $$ = Q::sentence_field(cx, Q::kEvalField); if ($$ == 0) YYABORT; }; /* 626 */
fieldnm: EVAL trigtex EVALTEXT savlex { $$ = Q::sentence_field(cx, Q::kEvalField); if ($$ == 0) YYABORT; }; /* 627 */
fieldn2: FIELDNM savlex savcdsc { $$ = Q::second_field(cx, Q::kFieldWord); if ($$ == 0) YYABORT; }; /* 628 */
fieldn2: EVAL trigtex LITERAL savlex { $$ = Q::second_field(cx, Q::kEvalField); if ($$ == 0) YYABORT; }; /* 629 */
fquals: fldqual { $$ = Q::qualifiers(cx, 0, 0, $1, true); if ($$ == -1) YYABORT; }; /* 630 */
fquals: fquals fldqual { $$ = Q::qualifiers(cx, 0, $1, $2, false); if ($$ == -1) YYABORT; }; /* 631 */
fquals2: fldqual { $$ = Q::qualifiers(cx, 1, 0, $1, true); if ($$ == -1) YYABORT; }; /* 632 */
fquals2: fquals fldqual { $$ = Q::qualifiers(cx, 1, 0, $2, false); if ($$ == -1) YYABORT; }; /* 633 */
fldqual: AS savtok trigtex LITERAL fqualit { $$ = 260; }; /* 634 */
fldqual: AS savtok trigtex FIELDNM fqualit { $$ = 260; }; /* 635 */
fldqual: IMPLICAS fqualit { $$ = 260; }; /* 636 */
fldqual: ASSOC savtok trigtex LITERAL fqualit { $$ = 302; }; /* 637 */
fldqual: ASSOCWITH savtok trigtex FIELDNM fqualit savfld { $$ = 303; }; /* 638 */
fldqual: COLHDG savtok trigtex LITERAL fqualit { $$ = 304; }; /* 639 */
fldqual: CONV savtok trigtex LITERAL fqualit { $$ = 301; }; /* 640 */
fldqual: DISPLIKE savtok trigtex FIELDNM fqualit savfld { $$ = 305; }; /* 641 */
fldqual: DISPLIKE savtok trigtex EXPALIAS savcdsc { $$ = 313; }; /* 642 */
fldqual: FMT savtok trigtex LITERAL fqualit { $$ = 276; }; /* 643 */
fldqual: MVALUE savtok { $$ = 306; }; /* 644 */
fldqual: SVALUE savtok { $$ = 307; }; /* 645 */
rptopt: COLSUP { if (Q::report_option(cx, Q::Opt::ColSup) != 0) YYABORT; }; /* 646 */
rptopt: AUXPORT { if (Q::report_option(cx, Q::Opt::Auxport) != 0) YYABORT; }; /* 647 */
rptopt: SUPPRESS COLUMN HEADER { if (Q::report_option(cx, Q::Opt::ColSup) != 0) YYABORT; }; /* 648 */
rptopt: DBLSPC { if (Q::report_option(cx, Q::Opt::DoubleSpace) != 0) YYABORT; }; /* 649 */
rptopt: DOUBLE SPACE { if (Q::report_option(cx, Q::Opt::DoubleSpace) != 0) YYABORT; }; /* 650 */
rptopt: NOPAGE { if (Q::report_option(cx, Q::Opt::NoPage) != 0) YYABORT; }; /* 651 */
rptopt: VERT { if (Q::report_option(cx, Q::Opt::Vertical) != 0) YYABORT; }; /* 652 */
rptopt: COLSPC trignum { if (Q::column_spacing(cx, false) != 0) YYABORT; }; /* 653 */
rptopt: COLUMN SPACES trignum { if (Q::column_spacing(cx, false) != 0) YYABORT; }; /* 654 */
rptopt: COLSPC trignum NUMBER { if (Q::column_spacing(cx, true) != 0) YYABORT; }; /* 655 */
rptopt: COLUMN SPACES trignum NUMBER { if (Q::column_spacing(cx, true) != 0) YYABORT; }; /* 656 */
rptopt: COUNTSUP { if (Q::report_option(cx, Q::Opt::CountSup) != 0) YYABORT; }; /* 657 */
rptopt: COUNT SUPPRESS { if (Q::report_option(cx, Q::Opt::CountSup) != 0) YYABORT; }; /* 658 */
rptopt: DETSUP { if (Q::report_option(cx, Q::Opt::DetSup) != 0) YYABORT; }; /* 659 */
rptopt: SUPPRESS DETAIL { if (Q::report_option(cx, Q::Opt::DetSup) != 0) YYABORT; }; /* 660 */
rptopt: FOOTING trightx LITERAL { if (Q::report_text(cx, true) != 0) YYABORT; }; /* 661 */
rptopt: HEADER trightx LITERAL { if (Q::report_text(cx, false) != 0) YYABORT; }; /* 662 */
rptopt: HEADER trightx DEFAULT { if (Q::report_option(cx, Q::Opt::HeadingDefault) != 0) YYABORT; }; /* 663 */
rptopt: FORCE { if (Q::report_option(cx, Q::Opt::Force) != 0) YYABORT; }; /* 664 */
rptopt: FRMFEED { if (Q::report_option(cx, Q::Opt::FormFeed) != 0) YYABORT; }; /* 665 */
rptopt: MARGIN trignum NUMBER { if (Q::margin(cx) != 0) YYABORT; }; /* 666 */
rptopt: NO_WARN { if (Q::report_option(cx, Q::Opt::NoWarn) != 0) YYABORT; }; /* 667 */
filname: featum DICT FILEN { if (Q::sentence_file(cx, 1) != 0) YYABORT; }; /* 668 */
filname: featum FILEN { if (Q::sentence_file(cx, 0) != 0) YYABORT; }; /* 669 */
filname: featum XMLDATA EXPID savlex EXPID savlit { if (Q::xmldata_verb(cx) != 0 || Q::sentence_xmldata_open(cx) != 0) YYABORT; } udict { if (Q::sentence_xmldata_dictionary(cx, $8) != 0) YYABORT; }; /* 671 */
mtuspec: MTU_K trignum { Q::tape_unit(cx, false); }; /* 672 */
mtuspec: MTU_K trignum NUMBER { Q::tape_unit(cx, true); }; /* 673 */
blkspec: BLK trignum { Q::block_size(cx, false); }; /* 674 */
blkspec: BLK trignum NUMBER { Q::block_size(cx, true); }; /* 675 */
xmlopt: TOXML xmlopttail { if (Q::xml_output(cx) != 0) YYABORT; }; /* 676 */
xmlopttail: %empty; /* 677 */
xmlopttail: xmlopttail WITHDTD { Q::xml_option(cx, QB_XML_WITHDTD); }; /* 678 */
xmlopttail: xmlopttail ELEMENTS { Q::xml_option(cx, QB_XML_ELEMENTS); }; /* 679 */
xmlopttail: xmlopttail WITHSCHEMA { Q::xml_option(cx, QB_XML_WITHSCHEMA); }; /* 680 */
xmlopttail: xmlopttail SCHEMAONLY { Q::xml_option(cx, QB_XML_SCHEMAONLY); }; /* 681 */
xmlopttail: xmlopttail XMLMAPPING trigtex LITERAL { Q::xml_option(cx, QB_XML_MAPPING); }; /* 682 */
xmlopttail: xmlopttail TO trigtex LITERAL { Q::xml_option(cx, QB_XML_TO); }; /* 683 */
xmlopttail: xmlopttail USINGXSL trigtex LITERAL { Q::xml_option(cx, QB_XML_XSL); }; /* 684 */
lptropt: LPTR trignum { Q::printer(cx, false); }; /* 685 */
lptropt: LPTR trignum NUMBER { Q::printer(cx, true); }; /* 686 */
saveopt: SAVING fieldnm { Q::saving(cx, $2, 0, 0, 0); }; /* 687 */
saveopt: SAVING fieldnm fquals { Q::saving(cx, $2, $3, 0, 0); }; /* 688 */
saveopt: SAVING fieldnm NONULLS { Q::saving(cx, $2, 0, 0, 1); }; /* 689 */
saveopt: SAVING fieldnm fquals NONULLS { Q::saving(cx, $2, $3, 0, 1); }; /* 690 */
saveopt: SAVING KUNIQUE fieldnm { Q::saving(cx, $3, 0, 1, 0); }; /* 691 */
saveopt: SAVING KUNIQUE fieldnm fquals { Q::saving(cx, $3, $4, 1, 0); }; /* 692 */
saveopt: SAVING KUNIQUE fieldnm NONULLS { Q::saving(cx, $3, 0, 1, 1); }; /* 693 */
saveopt: SAVING KUNIQUE fieldnm fquals NONULLS { Q::saving(cx, $3, $4, 1, 1); }; /* 694 */
cexcon: rcoper Pnoq LITERAL Pqok trigtex { $$ = Q::follow_on(cx, $1, 0, 0); }; /* 695 */
cexcon: rcoper Pnoq fieldn2 Pqok trigtex { $$ = Q::follow_on(cx, $1, $3, 0); }; /* 696 */
cexcon: rcoper Pnoq fieldn2 Pqok trigtex fquals2 trigtex { $$ = Q::follow_on(cx, $1, $3, $6); }; /* 697 */
rcoper: SPOKEN trigtex { $$ = 9; }; /* 698 */
rcoper: MATCHES trigtex { $$ = 7; }; /* 699 */
rcoper: NMATCH trigtex { $$ = 8; }; /* 700 */
rcoper: coper; /* 701 */
coper: GREATER trigtex { $$ = 1; }; /* 702 */
coper: EQUAL trigtex { $$ = 2; }; /* 703 */
coper: GREATEQ trigtex { $$ = 3; }; /* 704 */
coper: LESS trigtex { $$ = 4; }; /* 705 */
coper: NEQUAL trigtex { $$ = 5; }; /* 706 */
coper: LESSEQ trigtex { $$ = 6; }; /* 707 */
in_ex: %empty { velmora::query::marker_in_ex(cx); }; /* 708 */
not_ex: %empty { velmora::query::marker_not_ex(cx); }; /* 709 */
chkset: %empty { if (velmora::query::marker_chkset(cx) != 0) YYABORT; }; /* 710 */
knsel: %empty { velmora::query::marker_knsel(cx); }; /* 711 */
kfrom: %empty { velmora::query::marker_kfrom(cx); }; /* 712 */
selval: %empty { velmora::query::marker_selval(cx); }; /* 713 */
ivalhdr: %empty { velmora::query::marker_ivalhdr(cx); }; /* 714 */
featum: %empty { velmora::query::marker_featum(cx); }; /* 715 */
Rsetsel: %empty { velmora::query::marker_Rsetsel(cx); }; /* 716 */
withinit: %empty { velmora::query::marker_withinit(cx); }; /* 717 */
wheninit: %empty { velmora::query::marker_wheninit(cx); }; /* 718 */
Pnoq: %empty { velmora::query::marker_Pnoq(cx); }; /* 719 */
Pqok: %empty { velmora::query::marker_Pqok(cx); }; /* 720 */
trightx: %empty { velmora::query::marker_trightx(cx); }; /* 721 */
trigtex: %empty { velmora::query::marker_trigtex(cx); }; /* 722 */
pprobe: %empty { velmora::query::marker_pprobe(cx); }; /* 723 */
pprobel: %empty { velmora::query::marker_pprobel(cx); }; /* 724 */
pprobex: %empty { velmora::query::marker_pprobex(cx); }; /* 725 */
noatph: %empty { velmora::query::marker_noatph(cx); }; /* 726 */
twhen: %empty { velmora::query::marker_twhen(cx); }; /* 727 */
savnum: %empty { velmora::query::marker_savnum(cx); }; /* 728 */
savcdsc: %empty { velmora::query::marker_savcdsc(cx); }; /* 729 */
savfld: %empty { velmora::query::marker_savfld(cx); }; /* 730 */
savlex: %empty { velmora::query::marker_savlex(cx); }; /* 731 */
savtok: %empty { velmora::query::marker_savtok(cx); }; /* 732 */
savkwd: %empty { velmora::query::marker_savkwd(cx); }; /* 733 */
savlit: %empty { velmora::query::marker_savlit(cx); }; /* 734 */
fqualit: %empty { velmora::query::marker_fqualit(cx); }; /* 735 */
trignum: %empty { velmora::query::marker_trignum(cx); }; /* 736 */
setppre: %empty { velmora::query::marker_setppre(cx); }; /* 737 */
setgb: %empty { if (velmora::query::marker_setgb(cx) != 0) YYABORT; }; /* 738 */
setcast: %empty { velmora::query::marker_setcast(cx); }; /* 739 */

%%

int velmora::query::parse_tables(CompileContext &cx) {
  return qpparse(cx);
}
