// SQL types, literals, operator result types and expression nodes over the
// fixture account: type texts and literals classified, operators typed or
// refused with their messages, CAST types, parameter markers typed from the
// column they meet, and shared nodes released once per holder.
#include <cstdarg>
#include <vector>

#include "query_account.h"
#include "velmora/errlayer.h"
#include "velmora/query_exprs.h"
#include "velmora/query_parser.h"

using namespace qtest;

namespace {

// Builds a leaf with no column reference. The caller owns it until MakeOperatorNode takes it into
// a tree; a refused operator leaves it with the caller. By default the text goes in as a number
// leaf, which still lets a date or time text get its own type class.
exprnode *literal(const std::string &s, int kind = LEAF_NUMBER, int type = 0) {
  return MakeLiteralNode(nullptr, str(s), kind, type);
}

// A column leaf of a named item of the table reference.
exprnode *column(tableref *t, const std::string &name) {
  // The reference is needed only while the leaf is made, so it is freed before the return and
  // callers release just the node. A null reference is reported but does not stop the helper,
  // because ASSERT_NE cannot be used in a function that returns a value.
  colref *ref = MakeItemRef(str(name), str(dict_item(t, name)), t, Curstmt, 0, 1);
  EXPECT_NE(ref, nullptr) << name;
  exprnode *n = MakeLiteralNode(ref, STR{0, nullptr}, LEAF_COLUMN, 0);
  FreeColumnRef(ref);
  return n;
}

} // namespace

TEST(ExprTypes, TypeTextsAndLiteralsAreClassified) {
  in_account([](const QueryFixture &) {
    // The rows cover three rules besides the plain names. A decimal of scale 0 becomes an integer
    // without a conversion. A missing length takes a default (VARCHAR 254, CHAR 1), and one too
    // large is cut to the limit (VARCHAR 70000 to 65535, FLOAT 20 to 15, BIT 3000 to 2032). A name
    // that is not a type, such as XML, gives SQLT_NONE and length 0.
    struct TypeCase {
      const char *text;
      int code;
      int32_t length, scale;
      const char *conv;
    } types[] = {
        {"DEC,9", SQLT_INT, 9, 0, ""},           {"DEC,9,0", SQLT_INT, 9, 0, ""},
        {"DEC,9,2", SQLT_DECIMAL, 9, 2, "MD2"},  {"NUMERIC,5,3", SQLT_DECIMAL, 5, 3, "MD3"},
        {"VARCHAR", SQLT_VARCHAR, 254, 0, ""},   {"VARCHAR,70000", SQLT_VARCHAR, 65535, 0, ""},
        {"FLOAT,20", SQLT_FLOAT, 15, 0, ""},     {"FLOAT,7", SQLT_FLOAT, 7, 0, ""},
        {"char", SQLT_CHAR, 1, 0, ""},           {"SMALLINT", SQLT_SMALLINT, 5, 0, ""},
        {"DOUBLE", SQLT_DOUBLE, 0, 0, ""},       {"DATE", SQLT_DATE, 0, 0, ""},
        {"TIME", SQLT_TIME, 0, 0, ""},           {"NCHAR,3", SQLT_NCHAR, 3, 0, ""},
        {"NVARCHAR", SQLT_NVARCHAR, 254, 0, ""}, {"BIT,3000", SQLT_BIT, 2032, 0, ""},
        {"VARBIT", SQLT_VARBIT, 2032, 0, ""},    {"XML", SQLT_NONE, 0, 0, ""},
    };
    for (const TypeCase &c : types) {
      STR conv{0, nullptr};
      // Starting at -1 shows that the parser stores a length even when the answer is 0, as for
      // DATE or XML.
      int32_t length = -1, scale = 0;
      EXPECT_EQ(ParseSqlType(str(c.text), &conv, &length, &scale), c.code) << c.text;
      EXPECT_EQ(length, c.length) << c.text;
      EXPECT_EQ(scale, c.scale) << c.text;
      EXPECT_EQ(take(conv), c.conv) << c.text;
    }
    // A conversion given stays.
    STR conv = owned("MD4");
    int32_t length = 0, scale = 0;
    // With an empty conversion the same text gives MD2, as in the table above, so finding MD4
    // afterwards shows that the parser fills in a conversion only when there is none.
    EXPECT_EQ(ParseSqlType(str("DEC,9,2"), &conv, &length, &scale), SQLT_DECIMAL);
    EXPECT_EQ(take(conv), "MD4");

    // The length counts digits without the point or outer blanks: 12.50 has length 4 and scale 2,
    // and " 7 " has length 1. An exponent, or the 11 digits of 1.2345678901, makes the literal
    // approximate, with length and scale 0.
    struct LiteralCase {
      const char *text;
      int hint;
      int code, typeclass, approx;
      int32_t length;
      int scale;
    } literals[] = {
        {"12.50", 'N', SQLT_NUMERIC, 'N', 0, 4, 2},    {"1.2345678901", 'N', SQLT_FLOAT, 'N', 1, 0, 0},
        {"1E5", 'N', SQLT_FLOAT, 'N', 1, 0, 0},        {"125", 'N', SQLT_INT, 'I', 0, 3, 0},
        {" 7 ", 'N', SQLT_INT, 'I', 0, 1, 0},          {"abc", 0, SQLT_VARCHAR, 0, 0, 3, 0},
        {"", 0, SQLT_VARCHAR, 0, 0, 0, 0},             {"01 JAN 2000", 0, SQLT_INT, 'D', 0, 0, 0},
        {"01-31-2000", 0, SQLT_INT, 'D', 0, 0, 0},     {"12:30:00", 0, SQLT_INT, 'T', 0, 0, 0},
        {"125", 0, SQLT_VARCHAR, 0, 0, 3, 0}, // without the number hint: text
    };
    for (const LiteralCase &c : literals) {
      const itemdesc *d = ClassifyLiteral(str(c.text), c.hint);
      EXPECT_EQ(d->sqltype, c.code) << c.text;
      EXPECT_EQ(d->typeclass, c.typeclass) << c.text;
      EXPECT_EQ(d->approx, c.approx) << c.text;
      EXPECT_EQ(d->length, c.length) << c.text;
      EXPECT_EQ(d->scale, c.scale) << c.text;
    }
  });
}

TEST(ExprTypes, OperatorsTakeTheirResultTypesOrAreRefused) {
  in_account([](const QueryFixture &f) {
    CompilingStatement stmt(1);
    open_table_ref(f, "ORDERS");
    const std::string date = "01 JAN 2000", time = "12:30:00";
    // A left_type or right_type of 0 makes a number leaf and LEAF_LITERAL a text leaf. Expected
    // sizes follow from the operands: 3 * 12.50 has length 1 + 4 = 5 and scale 0 + 2 = 2, 12 + 345
    // keeps the longer length 3, and "abc" joined to "de" is 3 + 2 = 5 long. A length of 0 in a
    // row means the length is not compared.
    struct Case {
      std::string left;
      int left_type;
      int op;
      std::string right;
      int right_type;
      int typeclass, approx, scale;
      int32_t length;
      std::vector<int> warnings;
    } cases[] = {
        {date, 0, OP_MINUS, date, 0, 'I', 0, 0, 0, {}},
        {date, 0, OP_PLUS, "3", 0, 'D', 0, 0, 0, {}},
        {date, 0, OP_PLUS, time, 0, 0, 0, 0, 0, {KQMSG_OPERAND_TYPES}},
        {"3", 0, OP_STAR, "12.50", 0, 'N', 0, 2, 5, {}},
        {"3", 0, OP_DIVIDE, "2", 0, 'N', 1, 0, 0, {}},
        {"12", 0, OP_PLUS, "345", 0, 'I', 0, 0, 3, {}},
        {"1.12345", 0, OP_STAR, "2.12345", 0, 'N', 1, 0, 0, {}},
        {"1.5", 0, OP_MINUS, "2.25", 0, 'N', 0, 2, 3, {}},
        {"3", 0, OP_PLUS, time, 0, 'T', 0, 0, 0, {}},
        {"abc", LEAF_LITERAL, OP_CONCAT, "de", LEAF_LITERAL, 0, 0, 0, 5, {}},
        {"abc", LEAF_LITERAL, OP_PLUS, "1", 0, 0, 0, 0, 0, {KQMSG_OPERAND_TYPES}},
    };
    for (const Case &c : cases) {
      exprnode *l = literal(c.left, c.left_type != 0 ? LEAF_LITERAL : LEAF_NUMBER, c.left_type == LEAF_LITERAL ? 'L' : 0);
      exprnode *r = literal(c.right, c.right_type != 0 ? LEAF_LITERAL : LEAF_NUMBER, c.right_type == LEAF_LITERAL ? 'L' : 0);
      exprnode *n = nullptr;
      EXPECT_EQ(warned([&] { n = MakeOperatorNode(l, c.op, r, 0); }), c.warnings) << c.left << " " << c.op;
      // A refused operator returns null and does not take its operands, so both are released here.
      // After a success they belong to the new node and go with it.
      if (!c.warnings.empty()) {
        EXPECT_EQ(n, nullptr);
        FreeExprTree(l);
        FreeExprTree(r);
        continue;
      }
      ASSERT_NE(n, nullptr) << c.left << " " << c.op;
      EXPECT_EQ(n->node_class, EXPR_CLASS_OPERATOR);
      EXPECT_EQ(n->sqltype, c.typeclass) << c.left << " " << c.op;
      EXPECT_EQ(n->approx, c.approx) << c.left << " " << c.op;
      if (!c.approx) {
        EXPECT_EQ(n->scale, c.scale) << c.left << " " << c.op;
      }
      if (c.length != 0) {
        EXPECT_EQ(n->length, c.length) << c.left << " " << c.op;
      }
      FreeExprTree(n);
    }
    // An approximate operand turns the exact arithmetic under it
    // approximate too.
    exprnode *sum = MakeOperatorNode(literal("1.5"), OP_PLUS, literal("2"), 0);
    ASSERT_NE(sum, nullptr);
    EXPECT_EQ(text(sum->conversion), "MD1");
    // Making the outer node changes the inner one in place: sum was exact with MD1 and becomes
    // approximate with no conversion. The checks on sum must come before the release of all, which
    // releases sum too.
    exprnode *all = MakeOperatorNode(literal("1E2"), OP_STAR, sum, 0);
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(sum->approx, 1);
    EXPECT_EQ(text(sum->conversion), "");
    FreeExprTree(all);

    // CAST: a date AS FLOAT and a decimal AS DATE are refused; an integer
    // AS DATE is a date; DECIMAL takes its conversion and format.
    struct CastCase {
      // A warning of 0 marks a cast that is allowed; typeclass is then compared, and 0 there
      // stands for text.
      std::string operand;
      int code;
      int typeclass;
      int warning;
    } casts[] = {{date, SQLT_FLOAT, 0, KQMSG_CAST_TYPE},
                 {"1.5", SQLT_DATE, 0, KQMSG_CAST_TYPE},
                 {"7", SQLT_DATE, 'D', 0},
                 {date, SQLT_CHAR, 0, 0},
                 {"7", SQLT_DECIMAL, 'N', 0}};
    for (const CastCase &c : casts) {
      exprnode *x = literal(c.operand);
      exprnode *n = nullptr;
      // A cast has one operand, passed on the right with a null left side, and the target type
      // code goes in the last argument.
      const std::vector<int> w = warned([&] { n = MakeOperatorNode(nullptr, OP_CAST, x, c.code); });
      if (c.warning != 0) {
        EXPECT_EQ(w, std::vector<int>{c.warning}) << c.operand;
        EXPECT_EQ(n, nullptr);
        FreeExprTree(x);
        continue;
      }
      ASSERT_NE(n, nullptr) << c.operand;
      EXPECT_EQ(n->sqltype, c.typeclass) << c.operand;
      if (c.code == SQLT_DECIMAL) {
        // SetCastType works on the finished cast node and fills in its conversion, length and
        // format. The format's width of 9 is one more than the length of 8.
        const sqldatatype type{SQLT_DECIMAL, 0, 2};
        SetCastType(&type, n);
        EXPECT_EQ(text(n->conversion), "MD22");
        EXPECT_EQ(n->length, 8);
        EXPECT_EQ(text(n->extra[0]), "9R");
      }
      FreeExprTree(n);
    }
    // SUBSTRING of a 10-character text from 3 for 4 is 4 long; from 8 for
    // 5 only the 3 characters left; without FOR from 4, 7.
    auto substring = [&](const char *start, const char *count) {
      exprnode *zero = literal("0");
      exprnode *n = literal(*count != 0 ? count : "0");
      if (*count == 0) { // the parser's FOR part without FOR: a zero emptied
        // The leaf owns its text, so the text is freed before the pointer is cleared; a stale
        // pointer would be freed again with the tree.
        KQfree(n->value.data);
        n->value = STR{0, nullptr};
      }
      // The operand right of OP_SUBSTRING is nested: start + (0 + count). The plus nodes only
      // carry the two numbers to the substring operator.
      exprnode *forpart = MakeOperatorNode(zero, OP_PLUS, n, 0);
      exprnode *pos = MakeOperatorNode(literal(start), OP_PLUS, forpart, 0);
      exprnode *s = MakeOperatorNode(literal("abcdefghij", LEAF_LITERAL, 'L'), OP_SUBSTRING, pos, 0);
      EXPECT_NE(s, nullptr);
      const int32_t length = s != nullptr ? s->length : -1;
      FreeExprTree(s);
      return length;
    };
    // The length is the smaller of the count and what remains from the start, 10 - start + 1: the
    // smaller of 4 and 8 is 4, the smaller of 5 and 3 is 3, and with no count 10 - 4 + 1 = 7.
    EXPECT_EQ(substring("3", "4"), 4);
    EXPECT_EQ(substring("8", "5"), 3);
    EXPECT_EQ(substring("4", ""), 7);
  });
}

TEST(ExprTypes, LeavesAreTypedAndConverted) {
  in_account([](const QueryFixture &f) {
    CompilingStatement stmt(1);
    tableref *t = open_table_ref(f, "ORDERS");
    // A date of year-month-day form and one with a month name both convert.
    exprnode *ymd = literal("2000-01-31", LEAF_LITERAL, 'D');
    exprnode *named = literal("31 JAN 2000", LEAF_LITERAL, 'D');
    EXPECT_EQ(text(ymd->value), text(named->value));
    EXPECT_EQ(text(ymd->as_written), "2000-01-31");
    EXPECT_EQ(ymd->needs_conv, 0);
    // A literal gets a constant column, one per occurrence; an element none.
    EXPECT_NE(ymd->column, nullptr);
    EXPECT_EQ(ymd->column->kind, COL_CONSTANT);
    exprnode *element = literal("A", LEAF_ELEMENT);
    EXPECT_EQ(element->column, nullptr);
    // Text restored: the date literal becomes its text as written.
    EXPECT_EQ(RestoreLiteralText(ymd), 1);
    // The restore overwrites the converted date, in the node and in its constant column, so the
    // comparison with the other date has to come first.
    EXPECT_EQ(text(ymd->value), "2000-01-31");
    EXPECT_EQ(ymd->sqltype, TYPE_CHAR);
    EXPECT_EQ(text(ymd->column->value), "2000-01-31");
    // A column leaf: the type of its SQL definition.
    exprnode *custno = column(t, "CUSTNO"), *odate = column(t, "ODATE");
    EXPECT_EQ(custno->sqltype, TYPE_INTEGER);
    EXPECT_EQ(text(custno->written_name), "CUSTNO");
    EXPECT_NE(custno->column, nullptr);
    EXPECT_EQ(odate->sqltype, TYPE_DATE);
    // Null-only value chains: the SQL null, but not an empty value of an SQL
    // table.
    exprnode *null1 = literal(kNull, LEAF_LITERAL), *empty1 = literal("", LEAF_LITERAL);
    // One value in the chain that is not the SQL null is enough for the answer 0. The link is
    // taken out again below, since each node is released on its own at the end.
    null1->next_value = empty1;
    EXPECT_EQ(ValuesAllNull(null1), 0);
    null1->next_value = nullptr;
    EXPECT_EQ(ValuesAllNull(null1), 1);
    // Here one text is split at its value marks, and an empty part beside the null does not count
    // against it, unlike the empty node in the chain above.
    EXPECT_EQ(ValueAllNull(str(kVM + kNull)), 1);
    EXPECT_EQ(ValueAllNull(str("A" + kVM + kNull)), 0);
    // A shared node survives its first holder's release.
    named->refcount = 1;
    // The count holds the holders beyond the first, so 1 means two. This release only lowers it to
    // 0; the loop below makes the last one.
    FreeExprTree(named);
    EXPECT_EQ(named->refcount, 0u);
    EXPECT_EQ(text(named->as_written), "31 JAN 2000");
    for (exprnode *n : {ymd, named, element, custno, odate, null1, empty1})
      FreeExprTree(n);
  });
}

TEST(ExprTypes, MarkersTakeTheTypeOfWhatTheyMeet) {
  in_account([](const QueryFixture &f) {
    CompilingStatement stmt(1);
    tableref *t = open_table_ref(f, "ORDERS");
    sqlstmt layer{};
    // New markers add their parameter records to this layer's list. The layer is a local variable,
    // so the statement must let go of it before the test returns.
    Curstmt->stmt = &layer;
    struct Case {
      const char *column;
      int type, numeric, needs_conv;
    } cases[] = {{"CUSTNO", TYPE_INTEGER, 1, 1}, {"ODATE", TYPE_DATE, 0, 0}};
    for (const Case &c : cases) {
      exprnode *col = column(t, c.column);
      exprnode *marker = NewParamMarker(Curstmt);
      ASSERT_NE(marker, nullptr);
      // The predicate takes over both nodes, and typing the marker also types its parameter
      // record. FreePredTree releases the nodes, while the records stay on the layer's list until
      // the loop at the end.
      prednode *p = MakePredicate(col, marker, nullptr, CMP_EQ, 0, nullptr);
      ASSERT_NE(p, nullptr) << c.column;
      EXPECT_EQ(marker->sqltype, c.type) << c.column;
      EXPECT_EQ(marker->numeric, c.numeric) << c.column;
      EXPECT_EQ(marker->needs_conv, c.needs_conv) << c.column;
      EXPECT_EQ(marker->param->type, c.type) << c.column;
      FreePredTree(p);
    }
    // Markers on both sides: the sum of two markers against a third.
    exprnode *a = NewParamMarker(Curstmt), *b = NewParamMarker(Curstmt), *c = NewParamMarker(Curstmt);
    exprnode *sum = nullptr;
    // Neither marker can give the other a type, so no sum is made and a and b stay with the test.
    // The next check therefore sets a directly against c.
    EXPECT_EQ(warned([&] { sum = MakeOperatorNode(a, OP_PLUS, b, 0); }), std::vector<int>{KQMSG_MARKERS_BOTH_SIDES});
    EXPECT_EQ(sum, nullptr);
    EXPECT_EQ(warned([&] { EXPECT_EQ(TypeMarkersOfPredicate(a, c, nullptr, nullptr), 1); }),
              std::vector<int>{KQMSG_MARKERS_BOTH_SIDES});
    for (exprnode *n : {a, b, c})
      FreeExprTree(n);
    for (sqlparam *p = layer.params; p != nullptr;) {
      // The next pointer is read before its record is freed. The markers that point to these
      // records are already gone by now.
      sqlparam *next = p->next;
      KQfree(p);
      p = next;
    }
    Curstmt->stmt = nullptr;
  });
}
