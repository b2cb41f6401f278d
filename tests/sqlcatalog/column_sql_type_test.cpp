// The SQL type of a compiled view's column: from a dictionary item's type
// text, from the operator that computes it (format widths), from the
// table's SICA with its constraints and default, and the final rules.
#include "catalog_fixture.h"

using namespace velmora::test;

namespace {

// One comparable value for the three results, so a single EXPECT_EQ checks them together. The
// field order matters because the case tables fill it by position: type, length, scale.
struct Answer {
  int type, length, scale;
  bool operator==(const Answer &) const = default;
};
// GoogleTest prints a failed comparison through this operator, so a wrong case shows its numbers
// instead of raw bytes.
std::ostream &operator<<(std::ostream &os, const Answer &a) {
  return os << "type " << a.type << " length " << a.length << " scale " << a.scale;
}

// Works on the caller's column in place, so flags and default text can be read from it afterwards,
// and a reused column carries its earlier settings into the next call.
Answer type_of(sqlcolumn &c, const char *name = "COL") {
  GetColumnSqlType(&c, name);
  return {c.type, c.out_length, c.out_scale};
}

// The column only views the item's bytes, so the string passed in must outlive the column; callers
// keep it in a named local for that reason. The text class set here is what decides when the item
// has no type text.
sqlcolumn dict_column(const std::string &item) {
  sqlcolumn c{};
  c.explicit_type = SQLT_NONE;
  c.dict_item = view_of(item);
  c.result_class = SQLC_TEXT;
  return c;
}

} // namespace

TEST(ColumnSqlType, DictionaryTypeTexts) {
  struct Case {
    const char *sqltype;
    Answer expected;
  };
  // Lengths are held to a range: BIT,0 rises to 1, BIT,600000 drops to 524280 and CHAR,70000 to
  // 65535. DECIMAL,9,2 answers 7 and 3 because its length and scale come from the expression, not
  // from the type text.
  const Case cases[] = {
      {"VARCHAR", {SQLT_VARCHAR, 254, 0}},     {"varchar,20", {SQLT_VARCHAR, 20, 0}},
      {"BIT,0", {SQLT_BIT, 1, 0}},             {"BIT,600000", {SQLT_BIT, 524280, 0}},
      {"CHAR,70000", {SQLT_CHAR, 65535, 0}},   {"CHAR", {SQLT_CHAR, 1, 0}},
      {"SMALLINT", {SQLT_SMALLINT, 5, 0}},     {"INT", {SQLT_INT, 10, 0}},
      {"DOUBLE PRECISION", {SQLT_DOUBLE, 0, 0}}, {"DATE", {SQLT_DATE, 0, 0}},
      {"DECIMAL,9,2", {SQLT_DECIMAL, 7, 3}},   {"NUMERIC", {SQLT_NUMERIC, 7, 3}},
      {"NCHAR,0", {SQLT_NCHAR, 1, 0}},         {"NVARCHAR", {SQLT_NVARCHAR, 254, 0}},
      {"VARBIT", {SQLT_VARBIT, 2032, 0}},      {"TIME", {SQLT_TIME, 0, 0}},
      {"REAL", {SQLT_REAL, 0, 0}},             {"FLOAT", {SQLT_FLOAT, 7, 0}},
      {"", {SQLT_VARCHAR, 7, 0}}, // no type text: the value's class decides
  };
  for (const Case &k : cases) {
    const std::string item = d_item(1, "S", "", k.sqltype);
    sqlcolumn c = dict_column(item);
    // 7 and 3 occur in none of the type texts, so an answer holding them must have taken them from
    // the column.
    c.length = 7; // the expression's length and scale
    c.scale = 3;
    EXPECT_EQ(type_of(c), k.expected) << k.sqltype;
  }
  // An A item's type text is its field 6.
  const std::string a_item = "A\xFE" "3\xFE\xFE\xFE\xFE" "CHAR,12";
  // In a D item built by d_item the type text is field 8, so this item shows that the field read
  // depends on the item's kind.
  sqlcolumn a = dict_column(a_item);
  EXPECT_EQ(type_of(a), (Answer{SQLT_CHAR, 12, 0}));
}

TEST(ColumnSqlType, ComputedColumnsAndTheFinalRules) {
  struct Case {
    int16_t cls, length;
    const char *format;
    int16_t floating;
    Answer expected;
  };
  // A format of 12R gives length 11, one less than its width, and makes an integer DECIMAL.
  // Without a format the integer keeps its length 3, while a number of length 4 becomes NUMERIC
  // with length 9, or DOUBLE with its own 4 when it is floating.
  const Case cases[] = {
      {SQLC_INTEGER, 3, "6R", 0, {SQLT_SMALLINT, 5, 0}},
      {SQLC_INTEGER, 3, "12R", 0, {SQLT_DECIMAL, 11, 0}},
      {SQLC_INTEGER, 3, nullptr, 0, {SQLT_INT, 3, 0}},
      {SQLC_INTEGER, 5, "8R", 0, {SQLT_SMALLINT, 5, 0}},
      {SQLC_NUMBER, 4, "12R", 0, {SQLT_NUMERIC, 11, 2}},
      {SQLC_NUMBER, 4, nullptr, 0, {SQLT_NUMERIC, 9, 2}},
      {SQLC_NUMBER, 4, nullptr, 1, {SQLT_DOUBLE, 4, 2}},
      {SQLC_TEXT, 0, nullptr, 0, {SQLT_VARCHAR, 254, 0}},
      {SQLC_BITS, 0, nullptr, 0, {SQLT_VARBIT, 2032, 0}},
      {SQLC_OTHER, 4, nullptr, 0, {SQLT_NONE, 0, 0}},
  };
  for (const Case &k : cases) {
    sqlcolumn c{};
    c.computed = 1;
    c.explicit_type = SQLT_NONE;
    c.result_class = k.cls;
    c.length = k.length;
    c.scale = 2;
    c.format = k.format;
    c.floating = k.floating;
    EXPECT_EQ(type_of(c), k.expected) << k.cls << " " << (k.format ? k.format : "-");
  }
  // The cast's target comes back unchanged, 12 and 4, although the expression's own length and
  // scale stay zero.
  sqlcolumn cast{};
  cast.computed = cast.operator_cast = 1;
  cast.cast_type = SQLT_DECIMAL;
  cast.cast_length = 12;
  cast.cast_scale = 4;
  EXPECT_EQ(type_of(cast), (Answer{SQLT_DECIMAL, 12, 4}));
  // A number without a format would be NUMERIC, as in the table above; being a set function turns
  // it into INT.
  sqlcolumn count{};
  count.computed = count.set_function = 1;
  count.result_class = SQLC_NUMBER;
  count.length = 12;
  EXPECT_EQ(type_of(count).type, SQLT_INT);
  // An integer column shown through a date or time conversion.
  const std::string item = d_item(1, "S", "", "INT");
  // Both columns share one INT item, so only the conversion can account for the different answers.
  sqlcolumn date = dict_column(item);
  date.conv = "D2/";
  EXPECT_EQ(type_of(date).type, SQLT_DATE);
  sqlcolumn time = dict_column(item);
  time.conv = "MTS";
  EXPECT_EQ(type_of(time).type, SQLT_TIME);
}

TEST(ColumnSqlType, TheTablesSicaWithItsConstraints) {
  Sica rec(DBcreate_sica(5, "S1", "T"));
  sicacol id = column("ID", SICA_COL_KEY | SICA_COL_NOTNULL, SQLT_CHAR, 10, "", "10L");
  rec.apply(DBadd_sica_column(rec.get(), &id));
  sicacol price = column("PRICE", SICA_COL_NOTNULL | SICA_COL_UNIQUE | (3u << SICA_COL_DEFAULT_SHIFT), SQLT_DECIMAL,
                         2, "MD2", "9R", nullptr, "0.00");
  rec.apply(DBadd_sica_column(rec.get(), &price));
  sicacol big = column("BIG", SICA_COL_ROWUNIQUE, SQLT_INT, 0, "", "14R");
  rec.apply(DBadd_sica_column(rec.get(), &big));
  sicacol bits = column("BITS", 0, SQLT_VARBIT, 64, "", "8L");
  rec.apply(DBadd_sica_column(rec.get(), &bits));

  // One column serves all the look-ups below, so each step must reset whatever the previous one
  // left that would steer the search or the type.
  sqlcolumn c{};
  c.explicit_type = SQLT_NONE;
  c.sica = rec.get();
  c.length = 9;
  c.field = 1;
  EXPECT_EQ(type_of(c, "PRICE"), (Answer{SQLT_DECIMAL, 9, 2})) << "the SICA length is the scale";
  EXPECT_TRUE(c.found && c.not_null && c.unique && !c.row_unique);
  EXPECT_EQ(c.default_kind, 3);
  EXPECT_EQ(take(c.default_text), "0.00");
  // take has freed the block, so the pointer must be cleared before the column is used again.
  c.default_text = STR{0, nullptr};
  c.length = 12;
  EXPECT_EQ(type_of(c, "BIG"), (Answer{SQLT_DECIMAL, 12, 0})) << "an INT longer than 10 digits";
  EXPECT_TRUE(c.row_unique);
  c.length = 10;
  // With field 0 and a name the table lacks, key part 1 is the only way left to reach ID.
  c.key_part = 1;
  c.field = 0;
  EXPECT_EQ(type_of(c, "NOSUCH"), (Answer{SQLT_CHAR, 10, 0})) << "found by its key part";
  // A VARBIT column with a dictionary item takes the item's type.
  const std::string item = d_item(2, "S", "", "BIT,8");
  // With the key part cleared and the field still 0, the name BITS has to find the column.
  c.key_part = 0;
  c.dict_item = view_of(item);
  // The SICA says VARBIT 64 and the item says BIT,8; the item wins, yet the column still counts as
  // found in the SICA.
  EXPECT_EQ(type_of(c, "BITS"), (Answer{SQLT_BIT, 8, 0}));
  EXPECT_TRUE(c.found);
}
