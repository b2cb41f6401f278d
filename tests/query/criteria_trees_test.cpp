// WITH and WHEN clauses of query-language sentences compiled through the
// parser into predicate trees, read from the trees' fields: comparison
// values in the field's internal form, ranges of one field, WHEN conditions
// grouped into one slot per association, and Pick-syntax wildcards.
#include <cstdarg>
#include <filesystem>
#include <functional>
#include <sstream>
#include <vector>

#include "parsed_statement.h"
#include "query_account.h"
#include "velmora/dbwrite.h"
#include "velmora/errlayer.h"
#include "velmora/query_exprs.h"
#include "velmora/query_parser.h"
#include "velmora/service.h"

using namespace qtest;
using velmora::query::lexer;

namespace {

using Parsed = ParseOutcome;

// Parses a sentence; look reads the statement before its release.
Parsed parse(const std::string &sentence, const std::function<void(queryblock *)> &look) {
  std::string textbuf = sentence;
  STR t{static_cast<int32_t>(textbuf.size()), reinterpret_cast<unsigned char *>(textbuf.data())};
  queryblock *top = velmora::test::begin_parsed_statement(t);
  const Parsed out = parse_recording_warnings();
  if (out.fatal == 0) look(top);
  velmora::test::release_parsed_statement(top, t);
  return out;
}

std::string name_of(const prednode *p) {
  return p != nullptr && p->operand1 != nullptr && p->operand1->ref != nullptr ? text(p->operand1->ref->name) : "?";
}

} // namespace

TEST(CriteriaTrees, WithClausesBecomeComparisonTrees) {
  in_account([](const QueryFixture &) {
    install_shipped_verbs_and_messages();
    // Two bounds of one field: an AND of two leaves on one column, which
    // range folding turns into one range leaf.
    Parsed r = parse("LIST CUST WITH AGE > \"20\" AND WITH AGE < \"50\"", [](queryblock *top) {
      prednode *w = SimplifyPredicate(top->where);
      top->where = w;
      ASSERT_NE(w, nullptr);
      ASSERT_EQ(w->op, PRED_AND);
      EXPECT_EQ(w->origin, ORIGIN_CLAUSE);
      EXPECT_EQ(w->left->column, w->right->column);
      EXPECT_EQ(text(w->left->value), "20");
      EXPECT_EQ(w->left->value_count, 'S');
      EXPECT_EQ(w->left->single_pair, 1);
      EXPECT_EQ(w->right->right_just, 1);
      top->where = FoldRanges(w);
      EXPECT_EQ(top->where->compare, CMP_RANGE);
      EXPECT_EQ(top->where->left->compare, CMP_GT);
    });
    EXPECT_EQ(r.result, 0);
    // A date field's value is compared in internal form; a value the
    // conversion rejects is kept as written after 20198.
    r = parse("LIST CUST WITH SINCE = \"01/31/00\"", [](queryblock *top) {
      prednode *w = SimplifyPredicate(top->where);
      top->where = w;
      ASSERT_NE(w, nullptr);
      EXPECT_EQ(name_of(w), "SINCE");
      EXPECT_EQ(text(w->conversion), "D2/");
      const std::string v = text(w->value);
      EXPECT_FALSE(v.empty());
      EXPECT_EQ(v.find('/'), std::string::npos) << v;
    });
    EXPECT_EQ(r.result, 0);
    std::string kept;
    r = parse("LIST CUST WITH SINCE = \"XYZ\"", [&](queryblock *top) {
      prednode *w = SimplifyPredicate(top->where);
      top->where = w;
      kept = w != nullptr ? text(w->value) : "";
    });
    EXPECT_EQ(r.warnings, std::vector<int>{KQMSG_VALUE_NOT_CONVERTED});
    EXPECT_EQ(kept, "XYZ");
    // SAID compares sound codes: the value is the word's code.
    r = parse("LIST CUST WITH NAME SAID \"ROBERT\"", [](queryblock *top) {
      prednode *w = SimplifyPredicate(top->where);
      top->where = w;
      ASSERT_NE(w, nullptr);
      EXPECT_EQ(w->compare, CMP_SAID);
      EXPECT_EQ(text(w->value), "R163");
    });
    EXPECT_EQ(r.result, 0);
    // WITH NE EVERY: the negated comparison, the every switch.
    r = parse("LIST CUST WITH NE EVERY PHONES = \"1\"", [](queryblock *top) {
      prednode *w = SimplifyPredicate(top->where);
      top->where = w;
      ASSERT_NE(w, nullptr);
      EXPECT_EQ(w->compare, CMP_NE);
      EXPECT_EQ(w->value_count, 'M');
    });
    EXPECT_EQ(r.result, 0);
  });
}

TEST(CriteriaTrees, WhenClausesShareOneSlotPerAssociation) {
  in_account([](const QueryFixture &) {
    install_shipped_verbs_and_messages();
    Parsed r = parse("LIST CUST PHONES KINDS WHEN PHONES = \"1\" AND WHEN KINDS = \"H\"", [](queryblock *top) {
      EXPECT_EQ(top->assoc_count, 1);
      const assocslot &slot = top->assocs[0];
      EXPECT_EQ(text(slot.name), "CONTACT");
      auto *p = static_cast<prednode *>(slot.predicate);
      ASSERT_NE(p, nullptr);
      ASSERT_EQ(p->op, PRED_AND);
      EXPECT_EQ(name_of(p->left), "PHONES");
      EXPECT_EQ(name_of(p->right), "KINDS");
      EXPECT_EQ(top->when, nullptr); // the slot holds the clause
      int columns = 0;
      for (auto *e = static_cast<assoccol *>(slot.columns); e != nullptr; e = e->next)
        ++columns;
      EXPECT_EQ(columns, 2);
    });
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.fatal, 0);
    // A WHEN condition on a single-valued field is fatal.
    r = parse("LIST CUST WHEN AGE = \"1\"", [](queryblock *) {});
    EXPECT_EQ(r.fatal, KQMSG_WHEN_NOT_MULTIVALUED);
  });
}

TEST(CriteriaTrees, PickSyntaxWildcardsBecomePatterns) {
  in_account([](const QueryFixture &f) {
    CompilingStatement stmt(0);
    tableref *t = open_table_ref(f, "CUST");
    colref *name = MakeItemRef(str("NAME"), str(dict_item(t, "NAME")), t, Curstmt, 0, 1);
    ASSERT_NE(name, nullptr);
    struct Case {
      int pick, code;
      const char *value;
      int compare;
      const char *kept;
    } cases[] = {{1, CMP_EQ, "[SMITH", CMP_MATCH, "...'SMITH'"},
                 {1, CMP_NE, "A^C", CMP_NOT_MATCH, "'A'1X'C'"},
                 {0, CMP_EQ, "[SMITH", CMP_EQ, "[SMITH"},
                 {1, CMP_EQ, "SMITH", CMP_EQ, "SMITH"}};
    for (const Case &c : cases) {
      lexer().LexPickSyntax = static_cast<int16_t>(c.pick);
      prednode *p = MakeFieldPredicate(name, c.code, str(c.value), nullptr, nullptr, nullptr);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->compare, c.compare) << c.value;
      EXPECT_EQ(text(p->value), c.kept) << c.value;
      FreePredTree(p);
    }
    lexer().LexPickSyntax = 0;
    FreeColumnRef(name);
  });
}

TEST(CriteriaTrees, SqlSearchConditionsCompileIntoTrees) {
  in_account([](const QueryFixture &) {
    install_shipped_verbs_and_messages();
    // The statement compiles; the condition is the block's WHERE tree.
    Parsed r = parse("SELECT 1 FROM CUST WHERE 2 * 3 > 1.5 AND 'B' IN ('A', 'B', 'A');", [&](queryblock *top) {
      EXPECT_TRUE(velmora::query::parser().PendingPredTrees.empty());
      const prednode *p = top->where;
      ASSERT_NE(p, nullptr);
      ASSERT_EQ(p->op, PRED_AND);
      ASSERT_NE(p->left, nullptr);
      EXPECT_EQ(p->left->compare, CMP_GT);
      ASSERT_NE(p->left->operand1, nullptr);
      EXPECT_EQ(p->left->operand1->kind, OP_STAR);
      EXPECT_EQ(p->left->operand1->sqltype, TYPE_INTEGER);
      ASSERT_NE(p->right, nullptr);
      EXPECT_EQ(p->right->compare, CMP_IN);
      int elements = 0;
      for (const exprnode *e = p->right->list; e != nullptr; e = e->right)
        ++elements;
      EXPECT_EQ(elements, 2); // the repeated literal dropped
    });
    EXPECT_EQ(r.warnings, std::vector<int>{});
    EXPECT_EQ(r.result, 0);
    // Type errors end the parse where they are found; the others compile.
    struct Case {
      const char *statement;
      std::vector<int> warnings;
    } cases[] = {
        {"SELECT 1 FROM CUST WHERE 1 = 'abc';", {KQMSG_COMPARE_TYPES}},
        {"SELECT 1 FROM CUST WHERE 1 BETWEEN 10 AND 5;", {KQMSG_BETWEEN_BOUNDS}},
        {"SELECT 1 FROM CUST WHERE 'a' + 1 > 1;", {KQMSG_OPERAND_TYPES}},
        {"SELECT 1 FROM CUST WHERE 1 LIKE 'A%';", {KQMSG_PATTERN_NOT_CHARACTER}},
        {"SELECT 1 FROM CUST WHERE NOT ('a' IS NULL OR 1 - 1 < 3);", {}},
        // CAST's data types: lengths, precisions and scales checked; a
        // date cannot become a number.
        {"SELECT 1 FROM CUST WHERE CAST(1 AS DECIMAL(5,6)) > 1;", {KQMSG_DECIMAL_SCALE_PRECISION}},
        {"SELECT 1 FROM CUST WHERE CAST(1 AS DECIMAL(12,10)) > 1;", {KQMSG_DECIMAL_SCALE_RANGE}},
        {"SELECT 1 FROM CUST WHERE CAST(1 AS CHARACTER(300)) = 'a';", {KQMSG_CHARACTER_LENGTH}},
        {"SELECT 1 FROM CUST WHERE CAST(1 AS FLOAT(0)) > 1;", {KQMSG_FLOAT_PRECISION}},
        {"SELECT 1 FROM CUST WHERE CAST('01 JAN 2000' AS FLOAT) > 1;", {KQMSG_CAST_TYPE}},
        {"SELECT 1 FROM CUST WHERE CAST(1 AS DECIMAL(9,2)) > 1.5 AND CAST(2 AS VARCHAR) = 'a';", {}},
        // SUBSTRING's start and length are integers; TRIM's character is one.
        {"SELECT 1 FROM CUST WHERE SUBSTRING('abcdef' FROM 2 FOR 3) = 'bcd';", {}},
        {"SELECT 1 FROM CUST WHERE SUBSTRING('abcdef' FROM 'x') = 'b';", {KQMSG_SUBSTRING_NOT_INTEGER}},
        {"SELECT 1 FROM CUST WHERE TRIM(' a ') = 'a' AND TRIM(LEADING 'x' FROM 'xa') = 'a';", {}},
        {"SELECT 1 FROM CUST WHERE TRIM(BOTH 'xy' FROM 'xa') = 'a';", {KQMSG_TRIM_CHARACTER}},
    };
    for (const Case &c : cases) {
      const Parsed p = parse(c.statement, [](queryblock *) {});
      EXPECT_EQ(p.result, c.warnings.empty() ? 0 : 1) << c.statement;
      EXPECT_EQ(p.warnings, c.warnings) << c.statement;
    }
  });
}
