// Select-list output columns and JOIN ... USING columns over the fixture
// account: AddOutputColumn with the query-language options that wrap a
// field, set functions and expressions with their headings, widths and
// formats, and each refusal's warning; AddUsingColumn's equalities, the
// statement's ordered list of USING columns and its warnings.
#include <string>
#include <vector>

#include "../../query/query_internal.h"
#include "query_account.h"
#include "velmora/dbclose.h"
#include "velmora/dbwrite.h"
#include "velmora/kqstr_text.h"
#include "velmora/query_exprs.h"
#include "velmora/query_parser.h"

using namespace qtest;

// Checks how select-list columns and USING columns are built by handing hand-made expression nodes
// straight to the builder functions, without parsing a sentence. A test body opens a
// CompilingStatement and then a table, makes its nodes from that table, calls the builder, and
// inspects both the returned object and the lists hanging from the query block. The builders also
// read shared state: Curstmt, Curqblock, the lexer's echoed text, the work registers and a parser
// flag. That state must be set before the call, and pointers to a test's local objects must be
// taken out again before the statement goes away. Ownership is part of what is tested, since a
// refused expression is sometimes freed by the callee and sometimes left to the caller.
extern "C" int AddAllColumns(int key_only);

namespace {

// Goes through a column reference built from the table's dictionary item, so the table must
// already be open and Curstmt set. The reference is released once the leaf exists, which leaves
// the caller with just the node to manage.
exprnode *column_node(tableref *t, const std::string &name) {
  colref *ref = MakeItemRef(str(name), str(dict_item(t, name)), t, Curstmt, 0, 1);
  exprnode *n = MakeLiteralNode(ref, STR{0, nullptr}, LEAF_COLUMN, 0);
  FreeColumnRef(ref);
  return n;
}

// An operator node of a type, as the expression builders leave it.
exprnode *operator_node(int type, int precision) {
  // The node has no operands. A heading such as "A + B" therefore cannot come from the tree, only
  // from the text set by sentence_read.
  auto *n = static_cast<exprnode *>(KQcalloc(1, sizeof(exprnode)));
  n->node_class = EXPR_CLASS_OPERATOR;
  n->kind = OP_PLUS;
  n->sqltype = static_cast<int16_t>(type);
  n->length = precision;
  return n;
}

// The sentence text the parser has read, with the expression's place.
void sentence_read(const std::string &echo, int start, int end) {
  // The offsets are zero-based and the end is exclusive. For "SELECT A + B FMT ..." the pair 7 and
  // 12 covers the five characters "A + B".
  velmora::query::lexer().LexEcho = echo;
  velmora::query::work_registers().select_start = start;
  velmora::query::work_registers().column_start = end;
}

} // namespace

// Each row pairs an option token with the one field it should set, the others staying 0. Tokens 0,
// 16 and 42 leave the column plain.
TEST(OutputColumns, OptionsOfAListedField) {
  in_account([](const QueryFixture &f) {
    struct Case {
      int token, argument;
      uint16_t total, calculate, percent, average;
      int percent_value;
    } cases[] = {
        {0, 0, 0, 0, 0, 0, 0},  {15, 0, 1, 0, 0, 0, 0}, {39, 0, 0, 1, 0, 0, 0}, {44, 5, 0, 0, 1, 0, 5},
        {47, 0, 0, 0, 0, 1, 0}, {16, 0, 0, 0, 0, 0, 0}, {42, 0, 0, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
      // A fresh statement per row starts with an empty output list, so the last check of the loop
      // can expect the new column at its head.
      velmora::test::CompilingStatement s(0, STMT_LIST);
      tableref *t = open_table_ref(f, "CUST");
      // CALC wraps an I-descriptor whose code has flags: the column is calculated.
      exprnode *n = column_node(t, c.token == 39 ? "TOTAL" : "AGE");
      outcol *o = AddOutputColumn(n, c.token, nullptr, c.argument);
      ASSERT_NE(o, nullptr) << "token " << c.token;
      EXPECT_EQ(o->expression, n);
      if (c.token != 39) {
        EXPECT_EQ(o->total, c.total) << "token " << c.token;
      }
      // The option's argument must arrive in percent_value: token 44 with argument 5 gives percent
      // 1 and percent_value 5, and the rows without an argument keep 0.
      EXPECT_EQ(o->percent, c.percent) << "token " << c.token;
      EXPECT_EQ(o->percent_value, c.percent_value) << "token " << c.token;
      EXPECT_EQ(o->average, c.average) << "token " << c.token;
      if (c.token == 39) {
        EXPECT_NE(o->function_flag, 0);
      }
      // Only unwrapped columns are held to the dictionary's own heading and width.
      if (c.token == 0 || c.token == 16 || c.token == 42) {
        EXPECT_EQ(o->function_flag, 0) << "a plain column, token " << c.token;
        EXPECT_EQ(text(o->heading), "Age") << "the item's heading";
        EXPECT_EQ(o->width, 3);
      }
      EXPECT_EQ(s.top()->outcols, o);
    }
  });
}

// Before the run a CALCULATE'd column whose code reported a flag word shows
// that many decimals: width at least decimals + 4, format "<w>R<d>#<w>",
// no conversion; other columns keep theirs.
TEST(OutputColumns, ComputedFormatsTakeTheirDecimalsFromTheFlagWord) {
  // In the first row 2 decimals need a width of 2 + 4 = 6, so width 3 grows to 6. In the second, 3
  // decimals need 7 and the width of 10 already suffices. The third has a flag word but is not
  // calculated, so nothing changes.
  in_account([](const QueryFixture &) {
    struct Case {
      uint16_t calculate;
      int32_t flag, width;
      const char *format, *conversion;
      int32_t width_after;
      const char *format_after, *conversion_after;
    } cases[] = {
        {1, 2, 3, "3R", "MD2", 6, "6R2#6", ""},
        {1, 3, 10, "10R", "", 10, "10R3#10", ""},
        {0, 2, 3, "3R", "MD2", 3, "3R", "MD2"},
    };
    velmora::test::CompilingStatement s(0, STMT_LIST);
    // Appending through a tail pointer keeps the columns in table order, which lets the checking
    // loop walk the list and the cases in step.
    outcol **tail = &s.top()->outcols;
    for (const Case &c : cases) {
      auto *o = static_cast<outcol *>(KQcalloc(1, sizeof(outcol)));
      o->calculate = c.calculate;
      o->function_flag = c.flag;
      o->width = c.width;
      o->format = velmora::strtext::owned(std::string_view(c.format));
      o->conversion = velmora::strtext::owned(std::string_view(c.conversion));
      *tail = o;
      tail = &o->next;
    }
    velmora::query::ApplyComputedFormats(s.top());
    const outcol *o = s.top()->outcols;
    for (const Case &c : cases) {
      ASSERT_NE(o, nullptr);
      EXPECT_EQ(o->width, c.width_after) << c.format;
      EXPECT_EQ(text(o->format), c.format_after) << c.format;
      EXPECT_EQ(text(o->conversion), c.conversion_after) << c.format;
      o = o->next;
    }
  });
}

// A set function over a column keeps the column's format unless it is a count, which gets 10R. For
// operator nodes the type decides, and the statement layer changes the result: an integer of
// precision 5 is 6 wide normally but 11 in the layer, where the precision no longer counts.
TEST(OutputColumns, SetFunctionsAndExpressionsGetHeadingWidthAndFormat) {
  in_account([](const QueryFixture &f) {
    struct Case {
      const char *what;
      int set_function; // over a column of CUST, or 0: an operator node
      const char *column;
      int type, precision, layer;
      int width;
      const char *format, *heading;
    } cases[] = {
        {"COUNT(AGE)", 378, "AGE", TYPE_INTEGER, 0, 0, 10, "10R", "COUNT(AGE)"},
        {"COUNT(*)", 522, nullptr, TYPE_INTEGER, 0, 0, 10, "10R", "COUNT(*)"},
        {"SUM(AGE) keeps the column's width", 377, "AGE", 0, 0, 0, 3, "3R", "SUM(AGE)"},
        {"MAX(NAME) keeps the column's width", 519, "NAME", 0, 0, 0, 20, "20T", "MAX(NAME)"},
        {"a date", 0, nullptr, TYPE_DATE, 0, 0, 11, "11R", "A + B"},
        {"a date, statement layer", 0, nullptr, TYPE_DATE, 0, 1, 10, "10R", "A + B"},
        {"a time", 0, nullptr, TYPE_TIME, 0, 0, 8, "8R", "A + B"},
        {"DECIMAL(12,2)", 0, nullptr, TYPE_NUMERIC, 12, 0, 14, "14R", "A + B"},
        {"an integer of precision 5", 0, nullptr, TYPE_INTEGER, 5, 0, 6, "6R", "A + B"},
        {"an integer, statement layer", 0, nullptr, TYPE_INTEGER, 5, 1, 11, "11R", "A + B"},
        {"approximate, statement layer", 0, nullptr, TYPE_APPROX, 0, 1, 22, "22R", "A + B"},
        {"a character value", 0, nullptr, TYPE_CHAR, 0, 0, 10, "10L", "A + B"},
    };
    for (const Case &c : cases) {
      velmora::test::CompilingStatement s(1, STMT_LIST);
      // This lives on the stack and is destroyed before s, so the statement may point to it only
      // for the duration of the call.
      sqlstmt layer{};
      layer.flags = c.layer ? SQLSTMT_LAYER : 0;
      s.top()->stmt = &layer;
      tableref *t = open_table_ref(f, "CUST");
      exprnode *n = nullptr;
      if (c.column != nullptr) {
        n = column_node(t, c.column);
      } else {
        n = operator_node(c.type, c.precision);
      }
      if (c.set_function != 0) {
        n->set_function = static_cast<int16_t>(c.set_function);
        if (c.type != 0) n->sqltype = static_cast<int16_t>(c.type); // COUNT's result is an integer
      }
      // The expected heading is embedded in the sentence and its end is found by search: for
      // COUNT(AGE) the span runs from 7 to 17.
      const std::string echo = std::string("SELECT ") + c.heading + " FROM CUST";
      sentence_read(echo, 7, static_cast<int>(echo.find(" FROM")));
      std::vector<int> w;
      outcol *o = nullptr;
      if (c.layer && c.set_function == 0) {
        o = AddOutputColumn(n, 0, nullptr, 0);
      } else {
        w = warned([&] { o = AddOutputColumn(n, 0, nullptr, 0); });
      }
      // Detached before the assertion below, because a failing assertion returns at once and would
      // leave s holding a pointer to a dead object.
      s.top()->stmt = nullptr;
      ASSERT_NE(o, nullptr) << c.what;
      EXPECT_TRUE(w.empty()) << c.what;
      EXPECT_EQ(o->width, c.width) << c.what;
      EXPECT_EQ(text(o->format), c.format) << c.what;
      EXPECT_EQ(text(o->heading), c.heading) << c.what;
      EXPECT_EQ(o->expression, n);
    }
  });
}

// Covers what the caller's qualifiers change in a column, what the call writes back into them, and
// how a nested block differs from the top one.
TEST(OutputColumns, NamesConversionsAndQualifiers) {
  in_account([](const QueryFixture &f) {
    {
      // A named set function: the name is the node's display text and the
      // heading; a count drops the date conversion of its column.
      velmora::test::CompilingStatement s(1, STMT_LIST);
      tableref *t = open_table_ref(f, "CUST");
      colattr q{};
      q.named = 1;
      q.q.slot = owned("N");
      q.qual_bits = ITEM_OV_HEADING;
      exprnode *n = column_node(t, "SINCE");
      n->set_function = 378;
      // The qualifier AS N left its placeholder item in the table's cache.
      velmora::query::append_cache_name(t, "N");
      // The placeholder has to be cached before the call, because the check further down expects
      // the named count's real item under the same name.
      CacheDictItem(t, str("N"), str("X"), 1);
      sentence_read("SELECT COUNT(SINCE) AS N FROM CUST", 7, 19);
      outcol *o = AddOutputColumn(n, 0, &q, 0);
      ASSERT_NE(o, nullptr);
      EXPECT_EQ(text(n->display), "N");
      EXPECT_EQ(text(o->heading), "N");
      // The qualifiers are also an output: the call records the node's set function in the
      // caller's structure.
      EXPECT_EQ(q.set_function, 378);
      EXPECT_EQ(text(o->conversion), "");
      EXPECT_NE(o->attribute_flags & ITEM_OV_HEADING, 0);
      int status = 0;
      // The placeholder text "X" must be gone, replaced by an item describing the count.
      EXPECT_EQ(take(GetDictItemCached(t, nullptr, str("N"), &status, 0)), "I30001" + kFM + "@ID")
          << "the named count's item in the statement's cache";
      // A plain column keeps its conversion; an operator without a set
      // function records none in its qualifiers.
      EXPECT_EQ(text(AddOutputColumn(column_node(t, "SINCE"), 0, nullptr, 0)->conversion), "D2/");
      colattr q2{};
      q2.q.fmt = owned("7R");
      sentence_read("SELECT A + B FMT \"7R\" FROM CUST", 7, 12);
      // Precision 5 alone would give 6R, as in the width table of the previous test, so 7R can
      // only come from the qualifier.
      outcol *e = AddOutputColumn(operator_node(TYPE_INTEGER, 5), 0, &q2, 0);
      ASSERT_NE(e, nullptr);
      // This value stands for "no set function", as opposed to the 378 recorded for the count
      // above.
      EXPECT_EQ(q2.set_function, 0xFFFF);
      EXPECT_EQ(text(e->format), "7R") << "a format qualifier keeps its format";
      EXPECT_EQ(text(e->heading), "A + B");
      velmora::query::FreeFieldQualifiers(&q);
      velmora::query::FreeFieldQualifiers(&q2);
    }
    {
      // Below the top block no heading or width is set.
      velmora::test::CompilingStatement s(1, STMT_LIST);
      open_table_ref(f, "CUST");
      queryblock *sub = NewQueryBlock(s.top());
      // AddOutputColumn takes its block from this global, so switching it is what places the
      // column in the subquery.
      Curqblock = sub;
      sentence_read("SELECT X FROM T WHERE A IN (SELECT A + B", 35, 40);
      outcol *o = AddOutputColumn(operator_node(TYPE_DATE, 0), 0, nullptr, 0);
      // Restored before the assertion, so that an early return cannot leave the global on the
      // nested block.
      Curqblock = s.top();
      ASSERT_NE(o, nullptr);
      // The same date node in the top block would be 11 wide.
      EXPECT_NE(o->width, 11);
    }
  });
}

// Each refusal must return null, give exactly one warning and leave the output list empty. Who
// frees the expression depends on the refusal, which the released column records.
TEST(OutputColumns, RefusalsGiveTheirWarnings) {
  in_account([](const QueryFixture &f) {
    enum Setting { None, Layer, Restricted };
    struct Case {
      const char *what;
      int sql, kind, set_function, token, named, operator_node;
      Setting setting;
      int warning;
      bool released; // the expression is freed with the refusal
    } cases[] = {
        {"set function in INSERT ... SELECT", 1, STMT_INSERT_SELECT, 377, 0, 0, 0, None, 950105, true},
        {"TOTAL in INSERT ... VALUES", 1, STMT_INSERT_VALUES, 0, 15, 0, 0, None, 950105, true},
        {"qualifiers in INSERT", 1, STMT_INSERT_SELECT, 0, 0, 1, 0, None, 950106, false},
        {"set function in a view", 1, STMT_CREATE_VIEW, 378, 0, 0, 0, None, 950170, false},
        {"set function while restricted", 1, STMT_LIST, 519, 0, 0, 0, Restricted, 930174, true},
        {"named expression outside SQL", 0, STMT_LIST, 0, 0, 1, 1, None, 950014, true},
        {"named column outside SQL", 0, STMT_LIST, 0, 0, 1, 0, None, 950015, true},
    };
    for (const Case &c : cases) {
      velmora::test::CompilingStatement s(c.sql, c.kind);
      sqlstmt layer{};
      layer.flags = c.setting == Layer ? SQLSTMT_LAYER : 0;
      s.top()->stmt = &layer;
      // The restriction is held in the parser's shared state and not in the statement, so it is
      // set for the call and cleared right after it.
      velmora::query::parser().SetFunctionRestricted = c.setting == Restricted ? 1 : 0;
      tableref *t = open_table_ref(f, "CUST");
      exprnode *n = c.operator_node ? operator_node(TYPE_INTEGER, 5) : column_node(t, "AGE");
      n->set_function = static_cast<int16_t>(c.set_function);
      colattr q{};
      q.named = static_cast<uint16_t>(c.named);
      if (c.named) q.q.slot = owned("N");
      // A non-null start value makes the later null check meaningful: it passes only if the call
      // really returned null.
      outcol *o = reinterpret_cast<outcol *>(1);
      const std::vector<int> w = warned([&] { o = AddOutputColumn(n, c.token, c.named ? &q : nullptr, 0); });
      velmora::query::parser().SetFunctionRestricted = 0;
      s.top()->stmt = nullptr;
      EXPECT_EQ(o, nullptr) << c.what;
      EXPECT_EQ(w, std::vector<int>{c.warning}) << c.what;
      EXPECT_EQ(s.top()->outcols, nullptr) << c.what;
      // Freeing the node in the other cases would release it twice, while skipping it here would
      // leak it.
      if (!c.released) FreeExprTree(n);
      // The qualifiers stay with the caller whatever the refusal.
      velmora::query::FreeFieldQualifiers(&q);
    }
  });
}

// The steps build on each other: two successful names fill the list, SELECT * reads it, and the
// failing calls must then leave it alone.
TEST(UsingColumns, EqualitiesAndTheOrderedColumnList) {
  in_account([](const QueryFixture &f) {
    velmora::test::CompilingStatement s(1, STMT_LIST);
    tableref *first = open_table_ref(f, "CUST");
    tableref *second = open_table_ref(f, "CUST");
    ASSERT_NE(second, nullptr);
    // Both references were opened as CUST. The second gets its own name to tell the two apart, and
    // its old name buffer is freed first because the pointer is overwritten.
    KQfree(second->name.data);
    second->name = owned("C2");
    queryblock *b = s.top();
    // USING (AGE, NAME): each name adds earlier = last under AND.
    prednode *cond = AddUsingColumn(str("AGE"), b, LEXTOK_AMBIGUOUS, nullptr);
    ASSERT_NE(cond, nullptr);
    EXPECT_EQ(cond->op, PRED_LEAF);
    EXPECT_EQ(cond->compare, CMP_EQ);
    ASSERT_NE(cond->operand1->column, nullptr);
    EXPECT_EQ(cond->operand1->column->tref, first);
    EXPECT_EQ(cond->operand2->column->tref, second);
    // The condition so far is passed in and becomes part of the returned tree, with the new
    // equality on the right, so only the result may be used afterwards.
    cond = AddUsingColumn(str("NAME"), b, LEXTOK_AMBIGUOUS, cond);
    ASSERT_NE(cond, nullptr);
    EXPECT_EQ(cond->op, PRED_AND);
    ASSERT_NE(cond->right, nullptr);
    EXPECT_EQ(text(cond->right->operand1->value), "NAME");
    // The list holds the first table's columns by field position.
    std::vector<std::string> names;
    for (aliasentry *e = b->header->using_columns; e != nullptr; e = e->next) {
      names.push_back(text(e->name));
      EXPECT_EQ(e->column->tref, first);
      EXPECT_EQ(text(e->item), dict_item(first, text(e->name)));
    }
    // AGE was added first, yet NAME leads, so insertion order does not decide.
    EXPECT_EQ(names, (std::vector<std::string>{"NAME", "AGE"}));
    // SELECT * lists the USING columns once, first.
    fdesc dict{};
    ASSERT_EQ(DBopenfile(&dict, 4, "DICT", 4, "CUST"), 0);
    int status = 0;
    // The @SELECT phrase fixes which columns SELECT * takes from each table, making the list below
    // predictable.
    ASSERT_EQ(DBwrite(&dict, str("@SELECT"), str("PH" + kFM + "NAME CITY"), 0, &status), 0);
    DBclose(&dict);
    ASSERT_EQ(AddAllColumns(0), 0);
    std::vector<std::string> listed_names;
    for (outcol *c = b->outcols; c != nullptr; c = c->next)
      listed_names.push_back(text(c->name));
    // NAME and AGE come from the USING list, AGE even though @SELECT omits it. Each table then
    // adds its own @SELECT columns without the NAME already listed, which leaves one CITY per
    // table.
    EXPECT_EQ(listed_names, (std::vector<std::string>{"NAME", "AGE", "CITY", "CITY"}));
    // NAME a second time: its warning, and the condition given is released.
    std::vector<int> w = warned([&] { cond = AddUsingColumn(str("NAME"), b, LEXTOK_AMBIGUOUS, cond); });
    EXPECT_EQ(cond, nullptr);
    EXPECT_EQ(w, std::vector<int>{950738});
    size_t listed = 0;
    for (aliasentry *e = b->header->using_columns; e != nullptr; e = e->next)
      ++listed;
    // The refused duplicate must not have added an entry.
    EXPECT_EQ(listed, 2u);
    // A name missing from the last table (NOPE; with ORDERS last, NAME) or
    // from every earlier one (CUSTNO, a column of ORDERS alone).
    const std::vector<std::pair<std::string, bool>> missing = {{"NOPE", false}, {"NAME", true}, {"CUSTNO", true}};
    for (const auto &[name, third] : missing) {
      // ORDERS is opened once, for the second row, and is then the last table for the third as
      // well. The NOPE row has to come first, while the second CUST is still last.
      if (third && b->tables->next->next == nullptr) open_table_ref(f, "ORDERS");
      prednode *r = nullptr;
      w = warned([&] { r = AddUsingColumn(str(name), b, LEXTOK_AMBIGUOUS, nullptr); });
      EXPECT_EQ(r, nullptr) << name;
      // NAME is already in the USING list, yet the warning is the one for a missing column and not
      // the duplicate's 950738.
      EXPECT_EQ(w, std::vector<int>{930172}) << name;
    }
    // The list is freed by the test and the header's pointer cleared, so that nothing later
    // reaches the freed entries through the header.
    FreeAliasList(b->header->using_columns);
    b->header->using_columns = nullptr;
  });
}
