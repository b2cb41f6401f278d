// The keyword table (query/front/keywords.tsv) against the token numbers that VOC
// keyword records carry: the table declares exactly these 240 tokens, and
// the parser built from it numbers them the same way.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "query_tokens.h"
#include "temp_dir.h"

using velmora::test::TempDir;

namespace {

// One row of the expected numbering, written by hand as an aggregate. The test treats name and
// number as the reference and compares both the parser's constant and the keyword table with them,
// so a failure shows which of the two has moved.
struct StoredToken {
  // Must match field 2 of the table character for character, because it is the lookup key. It can
  // differ from the C++ constant: "NO.WARN" keeps its dot here, while the constant beside it is
  // TK_NO_WARN.
  const char *name;
  // The expected value, written out as a literal so that renumbering the parser cannot change it
  // silently. The numbers have gaps (13 is followed by 15), so a row's position in the array says
  // nothing about its number.
  int number;
  // Filled from query_tokens.h, so a token missing from the parser stops the build, while one with
  // a different number compiles and fails when the test runs.
  int parser_number; // the generated parser's TK_ constant
};

// clang-format off
constexpr StoredToken kStoredTokens[] = {
    {"GREATER", 3, TK_GREATER}, {"EQUAL", 4, TK_EQUAL}, {"GREATEQ", 5, TK_GREATEQ}, {"LESS", 6, TK_LESS},
    {"NEQUAL", 7, TK_NEQUAL}, {"LESSEQ", 8, TK_LESSEQ}, {"OR", 9, TK_OR}, {"AND", 10, TK_AND},
    {"MATCHES", 11, TK_MATCHES}, {"BY", 12, TK_BY}, {"BYDSC", 13, TK_BYDSC}, {"TOTAL", 15, TK_TOTAL},
    {"BREAKON", 16, TK_BREAKON}, {"DETSUP", 17, TK_DETSUP}, {"IDSUP", 18, TK_IDSUP}, {"HEADER", 19, TK_HEADER},
    {"DICT", 20, TK_DICT}, {"DBLSPC", 21, TK_DBLSPC}, {"FIRST", 22, TK_FIRST}, {"FOOTING", 23, TK_FOOTING},
    {"USING", 24, TK_USING}, {"NMATCH", 25, TK_NMATCH}, {"IDONLY", 26, TK_IDONLY}, {"WITH", 27, TK_WITH},
    {"HDRSUP", 28, TK_HDRSUP}, {"COLSUP", 29, TK_COLSUP}, {"NOPAGE", 30, TK_NOPAGE}, {"SAMPLD", 31, TK_SAMPLD},
    {"COLSPC", 32, TK_COLSPC}, {"LPTR", 33, TK_LPTR}, {"OWRITE", 34, TK_OWRITE}, {"SQUAWK", 36, TK_SQUAWK},
    {"ALL", 37, TK_ALL}, {"NOISE", 38, TK_NOISE}, {"CALC", 39, TK_CALC}, {"MTU_K", 40, TK_MTU_K},
    {"BLK", 41, TK_BLK}, {"BRKSUP", 42, TK_BRKSUP}, {"PERCENT", 44, TK_PERCENT}, {"SPOKEN", 45, TK_SPOKEN},
    {"MARGIN", 46, TK_MARGIN}, {"AVERAGE", 47, TK_AVERAGE}, {"BYEXP", 48, TK_BYEXP}, {"BYEXDSC", 49, TK_BYEXDSC},
    {"VERT", 50, TK_VERT}, {"EVERY", 51, TK_EVERY}, {"VERIFY", 52, TK_VERIFY}, {"WHEN", 53, TK_WHEN},
    {"VERFLD", 54, TK_VERFLD}, {"REQUIRE", 56, TK_REQUIRE}, {"NEXTI", 57, TK_NEXTI}, {"INQUIRE", 58, TK_INQUIRE},
    {"SAVING", 59, TK_SAVING}, {"KUNIQUE", 60, TK_KUNIQUE}, {"TO", 61, TK_TO}, {"DATA", 63, TK_DATA},
    {"FORCE", 65, TK_FORCE}, {"FROM", 66, TK_FROM}, {"LOCKS", 68, TK_LOCKS}, {"KQ_NUMERIC", 73, TK_KQ_NUMERIC},
    {"OPAREN", 188, TK_OPAREN}, {"CPAREN", 189, TK_CPAREN}, {"ON", 193, TK_ON}, {"OFF", 194, TK_OFF},
    {"GTOTAL", 201, TK_GTOTAL}, {"NO.WARN", 202, TK_NO_WARN}, {"PDICT", 204, TK_PDICT}, {"LBLMIC", 205, TK_LBLMIC},
    {"LBLPRM", 206, TK_LBLPRM}, {"FRMFEED", 210, TK_FRMFEED}, {"LBLADD", 211, TK_LBLADD}, {"USER", 217, TK_USER},
    {"GROUP", 219, TK_GROUP}, {"ALL.MATCH", 222, TK_ALL_MATCH}, {"NO.MATCH", 223, TK_NO_MATCH},
    {"NO.SELECT", 224, TK_NO_SELECT}, {"EXPLODE", 225, TK_EXPLODE}, {"NONULLS", 227, TK_NONULLS},
    {"NOIDX", 228, TK_NOIDX}, {"REQIDX", 229, TK_REQIDX}, {"DETAIL", 231, TK_DETAIL}, {"WITHIN", 245, TK_WITHIN},
    {"BREAK", 257, TK_BREAK}, {"DISPLAY", 258, TK_DISPLAY}, {"AS", 260, TK_AS}, {"LITERAL", 261, TK_LITERAL},
    {"FILEN", 262, TK_FILEN}, {"FIELDNM", 263, TK_FIELDNM}, {"NUMBER", 264, TK_NUMBER}, {"EXPID", 265, TK_EXPID},
    {"BADQUOT", 266, TK_BADQUOT}, {"NOFILE", 267, TK_NOFILE}, {"PYTOKEN", 269, TK_PYTOKEN},
    {"PNTOKEN", 270, TK_PNTOKEN}, {"FMT", 276, TK_FMT}, {"COR", 291, TK_COR}, {"CAND", 292, TK_CAND},
    {"COUNTSUP", 293, TK_COUNTSUP}, {"BADWORD", 294, TK_BADWORD}, {"USEERR", 295, TK_USEERR},
    {"AMBIGUOUS", 296, TK_AMBIGUOUS}, {"FILESTAR", 297, TK_FILESTAR}, {"EVAL", 300, TK_EVAL},
    {"CONV", 301, TK_CONV}, {"ASSOC", 302, TK_ASSOC}, {"ASSOCWITH", 303, TK_ASSOCWITH}, {"COLHDG", 304, TK_COLHDG},
    {"DISPLIKE", 305, TK_DISPLIKE}, {"MVALUE", 306, TK_MVALUE}, {"SVALUE", 307, TK_SVALUE}, {"NAME", 308, TK_NAME},
    {"ISNULL", 309, TK_ISNULL}, {"NOTNULL", 310, TK_NOTNULL}, {"ASFIELD", 311, TK_ASFIELD},
    {"EVALTEXT", 312, TK_EVALTEXT}, {"EXPALIAS", 313, TK_EXPALIAS}, {"IMPLICAS", 314, TK_IMPLICAS},
    {"ENUM", 318, TK_ENUM}, {"TRANSPORT", 319, TK_TRANSPORT}, {"CURDATE", 320, TK_CURDATE},
    {"CURTIME", 321, TK_CURTIME}, {"ASSOCROW", 322, TK_ASSOCROW}, {"ISOLATION", 330, TK_ISOLATION},
    {"ONENF", 331, TK_ONENF}, {"EMPTYNULL", 332, TK_EMPTYNULL}, {"LOCKWAIT", 333, TK_LOCKWAIT},
    {"JOINBUF", 334, TK_JOINBUF}, {"OPTIMSCAN", 335, TK_OPTIMSCAN}, {"SELBUF", 336, TK_SELBUF},
    {"TRACEARRAY", 337, TK_TRACEARRAY}, {"VOCCACHE", 338, TK_VOCCACHE}, {"SERVER", 339, TK_SERVER},
    {"STAT", 371, TK_STAT}, {"CHKSUM", 372, TK_CHKSUM}, {"TDUMP", 373, TK_TDUMP}, {"TLOAD", 374, TK_TLOAD},
    {"LISTLAB", 375, TK_LISTLAB}, {"SORTLAB", 376, TK_SORTLAB}, {"SUM", 377, TK_SUM}, {"COUNT", 378, TK_COUNT},
    {"SSELECT", 379, TK_SSELECT}, {"QSELECT", 380, TK_QSELECT}, {"SORT", 381, TK_SORT}, {"LIST", 382, TK_LIST},
    {"ESEARCH", 383, TK_ESEARCH}, {"SEARCH", 384, TK_SEARCH}, {"SORTITM", 385, TK_SORTITM},
    {"LISTITM", 386, TK_LISTITM}, {"SREFORMAT", 387, TK_SREFORMAT}, {"REFORMAT", 388, TK_REFORMAT},
    {"INSERT", 389, TK_INSERT}, {"DELETE", 390, TK_DELETE}, {"UPDATE", 391, TK_UPDATE}, {"CVIEW", 392, TK_CVIEW},
    {"CALL", 393, TK_CALL}, {"SETSQL", 394, TK_SETSQL}, {"KQ_TIME", 403, TK_KQ_TIME},
    {"SEMICOLON", 500, TK_SEMICOLON}, {"COMMA", 501, TK_COMMA}, {"DISTINCT", 502, TK_DISTINCT},
    {"DEFAULT", 503, TK_DEFAULT}, {"NOT", 504, TK_NOT}, {"IN", 505, TK_IN}, {"WHERE", 506, TK_WHERE},
    {"AVE", 507, TK_AVE}, {"BETWEEN", 508, TK_BETWEEN}, {"NOOPTIMIZE", 509, TK_NOOPTIMIZE},
    {"HAVING", 510, TK_HAVING}, {"ORDER", 511, TK_ORDER}, {"DESC", 512, TK_DESC}, {"ASC", 513, TK_ASC},
    {"IS", 514, TK_IS}, {"SLIST", 515, TK_SLIST}, {"INTO", 516, TK_INTO}, {"ANY", 517, TK_ANY},
    {"MIN", 518, TK_MIN}, {"MAX", 519, TK_MAX}, {"PLUS", 520, TK_PLUS}, {"MINUS", 521, TK_MINUS},
    {"STAR", 522, TK_STAR}, {"DIVIDE", 523, TK_DIVIDE}, {"VALUES", 524, TK_VALUES}, {"NULLVAL", 525, TK_NULLVAL},
    {"EXISTS", 526, TK_EXISTS}, {"ESCAPE", 527, TK_ESCAPE}, {"AUXPORT", 528, TK_AUXPORT},
    {"FILELIST", 529, TK_FILELIST}, {"ISRETRIEVE", 530, TK_ISRETRIEVE}, {"ISSQL", 531, TK_ISSQL},
    {"UMINUS", 532, TK_UMINUS}, {"SUPPRESS", 533, TK_SUPPRESS}, {"COLUMN", 534, TK_COLUMN},
    {"EXPLAIN", 535, TK_EXPLAIN}, {"SPACE", 536, TK_SPACE}, {"SPACES", 537, TK_SPACES}, {"DOUBLE", 538, TK_DOUBLE},
    {"GRAND", 539, TK_GRAND}, {"UNNEST", 541, TK_UNNEST}, {"QUESTIONMARK", 542, TK_QUESTIONMARK},
    {"INNER", 543, TK_INNER}, {"OUTER", 544, TK_OUTER}, {"JOIN", 545, TK_JOIN}, {"CROSS", 546, TK_CROSS},
    {"LEFT", 547, TK_LEFT}, {"RIGHT", 548, TK_RIGHT}, {"FULL", 549, TK_FULL}, {"ONUSING", 550, TK_ONUSING},
    {"TRIM", 551, TK_TRIM}, {"SUBSTRING", 555, TK_SUBSTRING}, {"BOTH", 556, TK_BOTH}, {"VBAR", 557, TK_VBAR},
    {"LEADING", 558, TK_LEADING}, {"TRAILING", 559, TK_TRAILING}, {"UPPER", 560, TK_UPPER},
    {"LOWER", 561, TK_LOWER}, {"CHARLENGTH", 562, TK_CHARLENGTH}, {"CAST", 563, TK_CAST},
    {"KQ_CHARACTER", 564, TK_KQ_CHARACTER}, {"KQ_VARCHAR", 565, TK_KQ_VARCHAR}, {"KQ_VARYING", 566, TK_KQ_VARYING},
    {"KQ_INTEGER", 567, TK_KQ_INTEGER}, {"KQ_SMALLINT", 568, TK_KQ_SMALLINT}, {"KQ_DECIMAL", 569, TK_KQ_DECIMAL},
    {"KQ_FLOAT", 570, TK_KQ_FLOAT}, {"KQ_REAL", 571, TK_KQ_REAL}, {"KQ_PRECISION", 572, TK_KQ_PRECISION},
    {"KQ_DATE", 573, TK_KQ_DATE}, {"NOWAIT", 574, TK_NOWAIT}, {"OPTIMIZE", 575, TK_OPTIMIZE},
    {"EXTENDEDNUM", 576, TK_EXTENDEDNUM}, {"UNION", 603, TK_UNION}, {"NOSPLIT", 606, TK_NOSPLIT},
    {"TOXML", 701, TK_TOXML}, {"ELEMENTS", 702, TK_ELEMENTS}, {"WITHDTD", 703, TK_WITHDTD},
    {"WITHSCHEMA", 704, TK_WITHSCHEMA}, {"USINGXSL", 705, TK_USINGXSL}, {"XMLMAPPING", 706, TK_XMLMAPPING},
    {"XMLDATA", 707, TK_XMLDATA}, {"SCHEMAONLY", 708, TK_SCHEMAONLY},
};
// clang-format on

// The distinct tokens of the table (field 2 when not "-") with their
// numbers (field 3); a token listed with two numbers is reported.
std::map<std::string, int> table_tokens() {
  std::map<std::string, int> tokens;
  // The whole file is read into memory first, then split into lines from the string stream.
  std::istringstream in(TempDir::read(std::string(VELMORA_SOURCE_DIR) + "/query/front/keywords.tsv"));
  for (std::string line; std::getline(in, line);) {
    // A comment is a lone "#" or a "#" followed by a space. A row where "#" is followed directly
    // by a tab is therefore still parsed as data, which lets "#" itself stand as a keyword.
    // Testing just the first character would drop such a row.
    if (line.empty() || line == "#" || line.rfind("# ", 0) == 0) continue;
    std::istringstream fields(line);
    std::string word, token, number;
    // The word is not used afterwards, but it has to be read to move the stream on to field 2.
    // Splitting on tabs alone keeps any spaces inside a field.
    std::getline(fields, word, '\t');
    std::getline(fields, token, '\t');
    // Reading stops at the next tab or the end of the line, so later columns are ignored. If the
    // row has fewer than three fields, number stays empty and std::stoi below throws
    // std::invalid_argument.
    std::getline(fields, number, '\t');
    // This comes before the number is converted, so a row without a token may hold anything, or
    // nothing, in field 3.
    if (token == "-") continue;
    // Several words may share one token. emplace leaves an existing entry alone and returns an
    // iterator to it with added false, so the first number seen is the one kept.
    const auto [at, added] = tokens.emplace(token, std::stoi(number));
    // A repeat passes if it agrees with the kept number: 12 and 12 is fine, 12 and then 13 is
    // reported and the map still holds 12. The check is non-fatal, so the remaining rows are still
    // read; a fatal ASSERT_ would not compile in a function that returns a value.
    EXPECT_TRUE(added || at->second == std::stoi(number)) << token << " has two numbers";
  }
  return tokens;
}

// Compares the two sets in both directions in one pass: each expected token is looked up and
// crossed off, and whatever is left in the map was declared by the table alone.
TEST(KeywordTable, DeclaresTheStoredTokenNumbers) {
  // Checked at compile time, so adding or removing a row in the array also means changing this
  // count.
  static_assert(sizeof kStoredTokens / sizeof kStoredTokens[0] == 240);
  // A mutable map, since the loop below uses it up.
  std::map<std::string, int> tokens = table_tokens();
  for (const StoredToken &t : kStoredTokens) {
    // Done before the lookup, so a wrong parser constant is reported even for a token that the
    // table lacks.
    EXPECT_EQ(t.parser_number, t.number) << t.name;
    const auto at = tokens.find(t.name);
    if (at == tokens.end()) {
      ADD_FAILURE() << t.name << " is missing from the keyword table";
      // There is no entry to compare or erase, and the end iterator must not be dereferenced.
      continue;
    }
    EXPECT_EQ(at->second, t.number) << t.name;
    // Runs even after a number mismatch, so that token is not reported a second time as a
    // leftover. It also exposes duplicates in the array: a name listed twice is no longer found
    // the second time and is reported as missing.
    tokens.erase(at);
  }
  // Reached with an empty map when the table declares nothing beyond the array; otherwise each
  // extra token gets its own failure, in name order.
  for (const auto &[name, number] : tokens)
    ADD_FAILURE() << "the keyword table declares " << name << " " << number << ", which is no stored token";
}

} // namespace
