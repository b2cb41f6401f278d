// Golden hash values of every routine of the key-hashing table, the fold
// hash with DBmv_hash, and the linear-hashing group of each key.
//
// The values were worked out apart from this code, from the documented rules
// of each routine, and pin the file format: a changed value would leave
// stored records in groups where no read looks for them. Never regenerate
// them from the code under test.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "velmora/dbhash.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes bytes(const char *text, std::size_t n) {
  auto p = reinterpret_cast<const unsigned char *>(text);
  return Bytes(p, p + n);
}
Bytes bytes(const std::string &text) {
  return bytes(text.data(), text.size());
}
// Byte i is (i * mul + add) mod 256.
Bytes pattern(std::size_t n, unsigned mul, unsigned add) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i)
    b[i] = static_cast<unsigned char>((i * mul + add) & 0xFF);
  return b;
}
// Byte i is base + i mod period.
Bytes cycle(std::size_t n, unsigned base, unsigned period) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i)
    b[i] = static_cast<unsigned char>(base + i % period);
  return b;
}

struct GoldenKey {
  const char *name;
  Bytes key;
  std::uint64_t value[21]; // routines 1 to 21 of phash
};

const std::vector<GoldenKey> &golden_keys() {
  static const std::vector<GoldenKey> table = {
      {"empty", bytes("", 0), {0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u,
                               0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u}},
      {"ABC12345678",
       bytes("\x41\x42\x43\x31\x32\x33\x34\x35\x36\x37\x38", 11),
       {12345678u,   12345678u,   12345678u,   886533624u,      892745528u,      12312345u, 12312345u,
        17316978u,   1094861617u, 123123463u,  1231234575u,     1349316u,        89429700u, 1231234575u,
        1231234575u, 1993896267u, 1934049340u, 723245679006ull, 723245679006ull, 85426036u, 1631434599u}},
      {"12", bytes("\x31\x32", 2), {12u,   12u,    12u,    3186u, 12594u, 12u,         12u,
                                    3186u, 12594u, 12u,    12u,   246u,   246u,        12u,
                                    12u,   3186u,  12594u, 540u,  540u,   1128620251u, 9u}},
      {"12-34-56-78-9",
       bytes("\x31\x32\x2d\x33\x34\x2d\x35\x36\x2d\x37\x38\x2d\x39", 13),
       {135737939u,        135737939u,  23456789u,   769624953u,    926428473u,  13335356u,
        12345678u,         835378420u,  825371955u,  133354364u,    1333534802u, 1067510733u,
        1067510733u,       1333534802u, 1333534802u, 4362093369ull, 673718289u,  54506708911107ull,
        54506708911107ull, 782046571u,  1133634901u}},
      {"12345678901",
       bytes("\x31\x32\x33\x34\x35\x36\x37\x38\x39\x30\x31", 11),
       {45678901u,   45678901u,      45678901u,  937663537u,      943271985u,      12345678u,  12345678u,
        835403061u,  825373492u,     123456789u, 1234567891u,     65385057u,       65385057u,  1234567891u,
        1234567891u, 52700172615ull, 71119933u,  545679012229ull, 545679012229ull, 982108495u, 15621497u}},
      {"0123456789ABCDEF",
       bytes("\x30\x31\x32\x33\x34\x35\x36\x37\x38\x39\x41\x42\x43\x44\x45\x46", 16),
       {89123456u,
        89123456u,
        89123456u,
        34357574u,
        1128547654u,
        1234567u,
        1234567u,
        818359540u,
        808530483u,
        11635351u,
        123350869u,
        68278195858ull,
        68278272978ull,
        123350869u,
        123350869u,
        6545534001ull,
        2138636288u,
        53456790124234560ull,
        53456790124234560ull,
        276384000u,
        1226571265u}},
      {"X12", bytes("\x58\x31\x32", 3), {812u,     812u,  812u,  101490u,     5779762u,   812u, 812u, 101490u,
                                         5779762u, 812u,  812u,  374u,        1398u,      812u, 812u, 101490u,
                                         5779762u, 9340u, 9340u, 1128622211u, 1638052158u}},
      {"1X2", bytes("\x31\x58\x32", 3), {182u,     182u,  182u,  202290u,     3233842u,   182u, 182u, 202290u,
                                         3233842u, 182u,  182u,  834u,        578u,       182u, 182u, 202290u,
                                         3233842u, 5830u, 5830u, 1128609645u, 1638052158u}},
      {"12X", bytes("\x31\x32\x58", 3), {128u,     128u,  128u,  203928u,     3224152u,   128u, 128u, 203928u,
                                         3224152u, 128u,  128u,  960u,        896u,       128u, 128u, 203928u,
                                         3224152u, 5488u, 5488u, 1638059267u, 1638052158u}},
      {"123456789",
       bytes("\x31\x32\x33\x34\x35\x36\x37\x38\x39", 9),
       {23456789u,  23456789u,      23456789u,  903577145u,    909588537u,    12345678u,  12345678u,
        835403061u, 825373492u,     123456789u, 123456789u,    4086569u,      4086569u,   123456789u,
        123456789u, 53465592655ull, 67372085u,  5456790117ull, 5456790117ull, 578584776u, 15620898u}},
      {"one digit", bytes("\x37", 1), {7u,  7u,  7u, 55u, 55u, 7u,  7u,  55u, 55u,         7u, 7u,
                                       55u, 55u, 7u, 7u,  55u, 55u, 55u, 55u, 1128620670u, 5u}},
      {"one letter", bytes("\x41", 1), {1u, 1u,  1u, 1u, 65u, 1u,  1u,  1u,  65u,         1u,         1u,
                                        1u, 65u, 1u, 1u, 1u,  65u, 65u, 65u, 1638052131u, 1638052131u}},
      {"one segment mark", bytes("\xff", 1), {15u, 15u,  0u,   63u,  255u, 15u,        0u,
                                              63u, 255u, 15u,  15u,  63u,  255u,       15u,
                                              15u, 63u,  255u, 255u, 255u, 718174146u, 718174146u}},
      {"one NUL", bytes("\x00", 1), {0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u,
                                     0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u}},
      {"one SQL null", bytes("\x80", 1), {0u, 0u,   0u, 0u, 128u, 0u,   0u,   0u,   128u,       0u,        0u,
                                          0u, 128u, 0u, 0u, 0u,   128u, 128u, 128u, 819026074u, 819026074u}},
      {"marks",
       bytes("\x41\x42\xfe\x43\x44\xfd\x45\x46\xfc\x31\xfb\x32\xfa\x33\xf9\xf8\x34\xff", 18),
       {122130393u,
        113039855u,
        56123984u,
        870812991u,
        4193793279u,
        13435356u,
        12345612u,
        17555652u,
        1094909507u,
        155648020u,
        1453876102u,
        67057235503ull,
        250381011695ull,
        1453876102u,
        1453876102u,
        67510248176ull,
        62754096u,
        7421640859485784575ull,
        74216408594857641ull,
        1231722106u,
        1043199719u}},
      {"high bytes",
       bytes("\x81\x9a\xc3\xa9\xe2\x82\xac\x7f\xf0\x99", 10),
       {39233509u,   39233509u,   1392209u,    45349913u,       2894065817u,     20392335u,   1392209u,
        23607906u,   2174403497u, 203923350u,  2039233509u,     1888809u,        44529065u,   2039233509u,
        2039233509u, 1522361499u, 1662558031u, 146543087253ull, 146543087253ull, 1362155992u, 1362155992u}},
      {"ten bytes",
       bytes("\x43\x55\x53\x54\x30\x30\x30\x31\x32\x33", 10),
       {34000123u,   34000123u,   34000123u,   818093235u,     808530483u,     35340001u, 35340001u,
        55915824u,   1129665364u, 353400012u,  3534000123u,    1867755u,       21528555u, 3534000123u,
        3534000123u, 3582873731u, 1936019798u, 76419333451ull, 76419333451ull, 85541908u, 1638652680u}},
      {"fifteen",
       bytes("\x49\x4e\x56\x2d\x32\x30\x32\x34\x2d\x30\x30\x30\x30\x31\x37", 15),
       {53000017u,      53000017u,   24000017u,           818089079u,          808464695u,
        104732024u,     96202400u,   154758002u,          1229870637u,         1047320252u,
        10473202547ull, 3063754739u, 25612333043ull,      10473202547ull,      10473202547ull,
        64339500279ull, 1451123998u, 8171053570333345ull, 8171053570333345ull, 1554393615u,
        1135385988u}},
      {"sixteen",
       bytes("\x49\x4e\x56\x2d\x32\x30\x32\x34\x2d\x30\x30\x30\x30\x31\x37\x38", 16),
       {130000178u,
        130000178u,
        40000178u,
        818093560u,
        808531768u,
        104732024u,
        96202400u,
        154758002u,
        1229870637u,
        1047320236u,
        10473202640ull,
        12255018996ull,
        102449332212ull,
        10473202640ull,
        10473202640ull,
        64326913400ull,
        1719624465u,
        81710535703333506ull,
        81710535703333506ull,
        199465477u,
        1135385648u}},
      {"seventeen",
       bytes("\x4f\x52\x44\x45\x52\x2a\x37\x37\x2a\x4c\x49\x4e\x45\x2a\x30\x34\x32", 17),
       {113046006u,
        130460042u,
        27795042u,
        95096114u,
        707802162u,
        152453077u,
        24527795u,
        256393554u,
        1330791493u,
        1511616168u,
        15236822062ull,
        20653122658ull,
        75414692962ull,
        15236822062ull,
        15236822062ull,
        60667698134ull,
        1914571322u,
        879576810041537370ull,
        87957681004153686ull,
        368773913u,
        671350150u}},
      {"twenty",
       bytes("\x50\xfe\x31\x32\x33\x34\x35\x36\x37\x38\x39\x30\x31\x32\x33\x34\x35\x36\x37\x38", 20),
       {78901238u,
        12345678u,
        12345678u,
        886533624u,
        892745528u,
        14123456u,
        1234567u,
        284892339u,
        1358836018u,
        9041157632ull,
        9882031104ull,
        66246645444ull,
        66246645444ull,
        9882031104ull,
        9882031104ull,
        22462063114ull,
        1358313784u,
        7992377920901236894ull,
        105945679012234566ull,
        1351166746u,
        773901184u}},
      {"twenty-one",
       bytes("\x32\x30\x32\x34\x30\x31\x33\x31\x2d\x39\x39\x38\x38\x37\x37\x36\x36\x2d\x41\x42\x43", 21),
       {139988783u,
        77673123u,
        87766123u,
        917770371u,
        759251523u,
        20240131u,
        20240131u,
        851651888u,
        842019380u,
        9868489383ull,
        9117805452ull,
        66907952475ull,
        66907951131ull,
        9495422628ull,
        9495422628ull,
        62119980903ull,
        555896330u,
        1711419219345507427ull,
        55357346413322159ull,
        1857381630u,
        1710822483u}},
      {"digits 40",
       bytes("0123456789012345678901234567890123456789"),
       {89012345u,
        23456789u,
        23456789u,
        903577145u,
        909588537u,
        1234567u,
        1234567u,
        818359540u,
        808530483u,
        9018874368ull,
        0u,
        63123118889ull,
        63123118889ull,
        0u,
        0u,
        8740134197ull,
        0u,
        3842037216302782053ull,
        53456790122345673ull,
        999451630u,
        144207689u}},
      {"pattern 255",
       pattern(255, 37, 11),
       {39328210u,
        143932821u,
        54938271u,
        759920385u,
        1383570625u,
        110615504u,
        5493827u,
        197222047u,
        187716986u,
        15249691382ull,
        6518713730ull,
        28986096257ull,
        196395707457ull,
        12569311827ull,
        12569311827ull,
        36756348823ull,
        2011913511u,
        6958279599180904245ull,
        16790095012342962ull,
        1289514689u,
        252014114u}},
      {"pattern 2047",
       pattern(2047, 101, 3),
       {110615490u,
        71061549u,
        27160549u,
        623572281u,
        175100985u,
        39328216u,
        38271605u,
        60873879u,
        57199922u,
        7199491254ull,
        1694899890u,
        3848082713u,
        105549697561ull,
        10695697261ull,
        10695697261ull,
        29665569733ull,
        1874587047u,
        2738665006367342845ull,
        15517737399596162ull,
        1512970748u,
        1292572351u}},
      {"pattern 2048",
       pattern(2048, 37, 11),
       {39328216u,
        39328216u,
        49382716u,
        316522598u,
        2006761958u,
        110615504u,
        5493827u,
        197222047u,
        187716986u,
        4770890114ull,
        15166379826ull,
        55814842914ull,
        141337735650ull,
        8607765112ull,
        8607765112ull,
        38391852450ull,
        0u,
        14242563770680387832ull,
        16790095012342808ull,
        0u,
        373011550u}},
      {"marks 2048",
       cycle(2048, 0xF8, 8),
       {90123455u,
        90123455u,
        89898989u,
        1005838271u,
        4244504319u,
        90123455u,
        89898989u,
        954707708u,
        4177132283u,
        13757118098ull,
        2201396622u,
        57161699095ull,
        217716207831ull,
        48576487u,
        48576487u,
        61101289602ull,
        0u,
        3227391277929051727ull,
        275679012256790095ull,
        0u,
        0u}},
      {"digits 2048",
       cycle(2048, 0x30, 10),
       {89012345u,
        1234567u,
        1234567u,
        869490103u,
        875902519u,
        1234567u,
        1234567u,
        818359540u,
        808530483u,
        8108084736ull,
        0u,
        65953785279ull,
        65953785279ull,
        1234567u,
        1234567u,
        52375007362ull,
        67372036u,
        461323209584976087ull,
        53456790122345673ull,
        1886592235u,
        1703185073u}},
  };
  return table;
}

std::uint64_t call(int routine, const Bytes &key) {
  return phash[routine](static_cast<int>(key.size()), key.data());
}

TEST(HashGolden, EveryRoutineOnEveryKey) {
  for (const GoldenKey &g : golden_keys())
    for (int r = 1; r <= 21; ++r)
      EXPECT_EQ(call(r, g.key), g.value[r - 1]) << "routine " << r << ", key " << g.name;
}

TEST(HashGolden, TableEntriesAreTheNamedRoutines) {
  const DBhashfn named[] = {DBhash_type1,    DBhash_type2,  DBhash_type3,  DBhash_type4,  DBhash_type5,
                            DBhash_type6,    DBhash_type7,  DBhash_type8,  DBhash_type9,  DBhash_type10,
                            DBhash_type11,   DBhash_type12, DBhash_type13, DBhash_type14, DBhash_type15,
                            DBhash_type16,   DBhash_type17, DBhash_type18, DBhash_type19, DBos_hash_general,
                            DBos_hash_seqnum};
  EXPECT_EQ(phash[0], nullptr);
  for (int r = 1; r < DB_NHASH; ++r)
    EXPECT_EQ(phash[r], named[r - 1]) << r;
  EXPECT_EQ(phash[DB_HASH_GENERAL], DBos_hash_general);
  EXPECT_EQ(phash[DB_HASH_SEQNUM], DBos_hash_seqnum);
  EXPECT_EQ(velmora::storage::hash_routine(0), nullptr);
  EXPECT_EQ(velmora::storage::hash_routine(-1), nullptr);
  EXPECT_EQ(velmora::storage::hash_routine(DB_NHASH), nullptr);
  EXPECT_EQ(velmora::storage::hash_routine(2), DBhash_type2);
  EXPECT_EQ(velmora::storage::hash_routine(21), DBos_hash_seqnum);
}

// The worked examples of the routines' rules, spelled out.
TEST(HashGolden, WorkedExamples) {
  EXPECT_EQ(call(2, bytes("ABC12345678")), 12345678u);
  EXPECT_EQ(call(2, bytes("12")), 12u);
  EXPECT_EQ(call(3, bytes("12-34-56-78-9")), 23456789u);
  EXPECT_EQ(call(3, bytes("A")), 1u); // a capital A has digit value 1
  EXPECT_EQ(call(10, bytes("12345678901")), 123456789u);
  EXPECT_EQ(call(11, bytes("12345678901")), 1234567891u);
  EXPECT_EQ(call(1, bytes("0123456789ABCDEF")), 89123456u);
  const std::uint64_t x12 = call(DB_HASH_SEQNUM, bytes("X12"));
  EXPECT_EQ(call(DB_HASH_SEQNUM, bytes("1X2")), x12);
  EXPECT_EQ(call(DB_HASH_SEQNUM, bytes("12X")), x12);
  // Nine digits: the first eight are summed before the ninth starts a run,
  // so the value equals that of the run 12345678 plus 9.
  EXPECT_EQ(call(DB_HASH_SEQNUM, bytes("123456789")), call(DB_HASH_SEQNUM, bytes("12345687")));
}

TEST(HashGolden, EmptyOrAbsentKeyGivesZero) {
  const unsigned char k[] = {'1', '2'};
  for (int r = 1; r < DB_NHASH; ++r) {
    EXPECT_EQ(phash[r](0, k), 0u) << r;
    EXPECT_EQ(phash[r](-5, k), 0u) << r;
    EXPECT_EQ(phash[r](2, nullptr), 0u) << r;
  }
  EXPECT_EQ(DBos_hash_fold(0, k), 0u);
  EXPECT_EQ(DBmv_hash(k, 0, 10), 1);
}

TEST(HashGolden, DynamicRoutinesStayWithin31Bits) {
  for (const GoldenKey &g : golden_keys()) {
    EXPECT_LE(call(DB_HASH_GENERAL, g.key), 0x7FFFFFFFu) << g.name;
    EXPECT_LE(call(DB_HASH_SEQNUM, g.key), 0x7FFFFFFFu) << g.name;
    EXPECT_LE(DBos_hash_fold(static_cast<int>(g.key.size()), g.key.data()), 0x7FFFFFFFu) << g.name;
  }
}

struct GoldenFold {
  const char *name;
  std::uint32_t fold;
  int group_of_7;
  int group_of_97;
};

TEST(HashGolden, FoldHashAndGroupNumbers) {
  static const GoldenFold table[] = {
      {"empty", 0u, 1, 1},
      {"ABC12345678", 145905252u, 2, 93},
      {"12", 27137u, 6, 75},
      {"12-34-56-78-9", 2034640107u, 6, 7},
      {"12345678901", 365773268u, 2, 70},
      {"0123456789ABCDEF", 550291127u, 6, 85},
      {"X12", 6947282u, 7, 46},
      {"1X2", 6966459u, 4, 17},
      {"12X", 7869800u, 2, 94},
      {"123456789", 354002374u, 7, 29},
      {"one digit", 155u, 2, 59},
      {"one letter", 253u, 2, 60},
      {"one segment mark", 189u, 1, 93},
      {"one NUL", 128u, 3, 32},
      {"one SQL null", 0u, 1, 1},
      {"marks", 766119744u, 6, 34},
      {"high bytes", 48071083u, 5, 18},
      {"ten bytes", 1604945056u, 5, 79},
      {"fifteen", 939311359u, 4, 10},
      {"sixteen", 2007096950u, 1, 97},
      {"seventeen", 157028228u, 6, 79},
      {"twenty", 663089709u, 5, 92},
      {"twenty-one", 670813309u, 1, 67},
      {"digits 40", 485698445u, 1, 82},
      {"pattern 255", 1500254768u, 4, 39},
      {"pattern 2047", 1837703950u, 5, 22},
      {"pattern 2048", 0u, 1, 1},
      {"marks 2048", 0u, 1, 1},
      {"digits 2048", 1948341034u, 1, 79},
  };
  const auto &keys = golden_keys();
  ASSERT_EQ(std::size(table), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const Bytes &k = keys[i].key;
    const int len = static_cast<int>(k.size());
    EXPECT_EQ(DBos_hash_fold(len, k.data()), table[i].fold) << table[i].name;
    EXPECT_EQ(DBmv_hash(k.data(), len, 7), table[i].group_of_7) << table[i].name;
    EXPECT_EQ(DBmv_hash(k.data(), len, 97), table[i].group_of_97) << table[i].name;
    EXPECT_EQ(DBmv_hash(k.data(), len, 1), 1) << table[i].name;
    // A group count below 1 is taken as 1 rather than dividing by zero.
    EXPECT_EQ(DBmv_hash(k.data(), len, 0), 1) << table[i].name;
  }
}

// (base modulus, next split, resize mode) of the linear-hashing cases below.
struct LinearConfig {
  std::int64_t base;
  std::int64_t next_split;
  bool resize;
};
const LinearConfig kConfigs[] = {{4, 3, false}, {4, 3, true},       {1, 1, false},    {1, 2, false},
                                 {1, 1, true},  {8, 6, false},      {8, 6, true},     {16, 1, false},
                                 {0, 1, false}, {1024, 700, false}, {1024, 700, true}};

struct GoldenLinear {
  int key;       // index into golden_keys()
  int hash_type; // the file's hash type (item 1)
  std::int64_t group[std::size(kConfigs)];
};

TEST(HashGolden, LinearHashingGroupOfEachKey) {
  static const GoldenLinear table[] = {
      {0, 2, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {0, 18, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {0, 20, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {0, 21, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {1, 2, {2, 2, 0, 0, 0, 6, 6, 14, 0, 334, 334}},
      {1, 18, {2, 2, 0, 0, 0, 6, 6, 14, 0, 414, 414}},
      {1, 20, {4, 4, 0, 0, 0, 4, 4, 4, 0, 884, 884}},
      {1, 21, {3, 3, 0, 1, 0, 7, 7, 7, 0, 871, 871}},
      {2, 2, {4, 4, 0, 0, 0, 12, 12, 12, 0, 12, 12}},
      {2, 18, {4, 4, 0, 0, 0, 12, 12, 12, 0, 540, 540}},
      {2, 20, {3, 3, 0, 1, 0, 11, 11, 11, 0, 219, 219}},
      {2, 21, {1, 1, 0, 1, 0, 9, 9, 9, 0, 9, 9}},
      {3, 2, {3, 3, 0, 1, 0, 3, 3, 3, 0, 595, 595}},
      {3, 18, {3, 3, 0, 1, 0, 3, 3, 3, 0, 1027, 1027}},
      {3, 20, {3, 3, 0, 1, 0, 11, 11, 11, 0, 1387, 1387}},
      {3, 21, {5, 5, 0, 1, 0, 5, 5, 5, 0, 1365, 1365}},
      {4, 2, {5, 5, 0, 1, 0, 5, 5, 5, 0, 309, 309}},
      {4, 18, {5, 5, 0, 1, 0, 5, 5, 5, 0, 389, 389}},
      {4, 20, {3, 3, 0, 1, 0, 7, 7, 15, 0, 335, 335}},
      {4, 21, {1, 1, 0, 1, 0, 9, 9, 9, 0, 1401, 1401}},
      {5, 2, {0, 0, 0, 0, 0, 0, 0, 0, 0, 640, 640}},
      {5, 18, {0, 0, 0, 0, 0, 0, 0, 0, 0, 832, 832}},
      {5, 20, {0, 0, 0, 0, 0, 0, 0, 0, 0, 256, 256}},
      {5, 21, {1, 1, 0, 1, 0, 1, 1, 1, 0, 1537, 1537}},
      {6, 2, {4, 4, 0, 0, 0, 12, 12, 12, 0, 812, 812}},
      {6, 18, {4, 4, 0, 0, 0, 12, 12, 12, 0, 1148, 1148}},
      {6, 20, {3, 3, 0, 1, 0, 3, 3, 3, 0, 131, 131}},
      {6, 21, {2, 2, 0, 0, 0, 6, 6, 14, 0, 318, 318}},
      {7, 2, {2, 2, 0, 0, 0, 6, 6, 6, 0, 182, 182}},
      {7, 18, {2, 2, 0, 0, 0, 6, 6, 6, 0, 710, 710}},
      {7, 20, {5, 5, 0, 1, 0, 5, 5, 13, 0, 877, 877}},
      {7, 21, {2, 2, 0, 0, 0, 6, 6, 14, 0, 318, 318}},
      {8, 2, {0, 0, 0, 0, 0, 0, 0, 0, 0, 128, 128}},
      {8, 18, {0, 0, 0, 0, 0, 0, 0, 0, 0, 1392, 1392}},
      {8, 20, {3, 3, 0, 1, 0, 3, 3, 3, 0, 1283, 1283}},
      {8, 21, {2, 2, 0, 0, 0, 6, 6, 14, 0, 318, 318}},
      {9, 2, {5, 5, 0, 1, 0, 5, 5, 5, 0, 1045, 1045}},
      {9, 18, {5, 5, 0, 1, 0, 5, 5, 5, 0, 613, 613}},
      {9, 20, {0, 0, 0, 0, 0, 8, 8, 8, 0, 200, 200}},
      {9, 21, {2, 2, 0, 0, 0, 2, 2, 2, 0, 802, 802}},
      {10, 2, {3, 3, 0, 1, 0, 7, 7, 7, 0, 7, 7}},
      {10, 18, {3, 3, 0, 1, 0, 7, 7, 7, 0, 55, 55}},
      {10, 20, {2, 2, 0, 0, 0, 6, 6, 14, 0, 638, 638}},
      {10, 21, {5, 5, 0, 1, 0, 5, 5, 5, 0, 5, 5}},
      {11, 2, {1, 1, 0, 1, 0, 1, 1, 1, 0, 1, 1}},
      {11, 18, {1, 1, 0, 1, 0, 1, 1, 1, 0, 65, 65}},
      {11, 20, {3, 3, 0, 1, 0, 3, 3, 3, 0, 291, 291}},
      {11, 21, {3, 3, 0, 1, 0, 3, 3, 3, 0, 291, 291}},
      {12, 2, {3, 3, 0, 1, 0, 7, 7, 15, 0, 15, 15}},
      {12, 18, {3, 3, 0, 1, 0, 7, 7, 15, 0, 255, 255}},
      {12, 20, {2, 2, 0, 0, 0, 2, 2, 2, 0, 962, 962}},
      {12, 21, {2, 2, 0, 0, 0, 2, 2, 2, 0, 962, 962}},
      {13, 2, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {13, 18, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {13, 20, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {13, 21, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {14, 2, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {14, 18, {0, 0, 0, 0, 0, 0, 0, 0, 0, 128, 128}},
      {14, 20, {2, 2, 0, 0, 0, 10, 10, 10, 0, 154, 154}},
      {14, 21, {2, 2, 0, 0, 0, 10, 10, 10, 0, 154, 154}},
      {15, 2, {3, 3, 0, 1, 0, 7, 7, 15, 0, 495, 495}},
      {15, 18, {3, 3, 0, 1, 0, 7, 7, 15, 0, 511, 511}},
      {15, 20, {2, 2, 0, 0, 0, 10, 10, 10, 0, 1658, 1658}},
      {15, 21, {3, 3, 0, 1, 0, 7, 7, 7, 0, 743, 743}},
      {16, 2, {5, 5, 0, 1, 0, 5, 5, 5, 0, 997, 997}},
      {16, 18, {5, 5, 0, 1, 0, 5, 5, 5, 0, 1685, 1685}},
      {16, 20, {0, 0, 0, 0, 0, 8, 8, 8, 0, 472, 472}},
      {16, 21, {0, 0, 0, 0, 0, 8, 8, 8, 0, 472, 472}},
      {17, 2, {3, 3, 0, 1, 0, 11, 11, 11, 0, 1275, 1275}},
      {17, 18, {3, 3, 0, 1, 0, 11, 11, 11, 0, 1355, 1355}},
      {17, 20, {4, 4, 0, 0, 0, 4, 4, 4, 0, 1044, 1044}},
      {17, 21, {0, 0, 0, 0, 0, 8, 8, 8, 0, 776, 776}},
      {18, 2, {1, 1, 0, 1, 0, 1, 1, 1, 0, 849, 849}},
      {18, 18, {1, 1, 0, 1, 0, 1, 1, 1, 0, 673, 673}},
      {18, 20, {3, 3, 0, 1, 0, 7, 7, 15, 0, 527, 527}},
      {18, 21, {4, 4, 0, 0, 0, 4, 4, 4, 0, 1412, 1412}},
      {19, 2, {2, 2, 0, 0, 0, 2, 2, 2, 0, 1330, 1330}},
      {19, 18, {2, 2, 0, 0, 0, 2, 2, 2, 0, 642, 642}},
      {19, 20, {5, 5, 0, 1, 0, 5, 5, 5, 0, 517, 517}},
      {19, 21, {0, 0, 0, 0, 0, 0, 0, 0, 0, 1072, 1072}},
      {20, 2, {2, 2, 0, 0, 0, 10, 10, 10, 0, 394, 394}},
      {20, 18, {2, 2, 0, 0, 0, 10, 10, 10, 0, 858, 858}},
      {20, 20, {1, 1, 0, 1, 0, 9, 9, 9, 0, 793, 793}},
      {20, 21, {2, 2, 0, 0, 0, 6, 6, 6, 0, 1414, 1414}},
      {21, 2, {2, 2, 0, 0, 0, 6, 6, 14, 0, 334, 334}},
      {21, 18, {2, 2, 0, 0, 0, 6, 6, 14, 0, 158, 158}},
      {21, 20, {2, 2, 0, 0, 0, 10, 10, 10, 0, 794, 794}},
      {21, 21, {0, 0, 0, 0, 0, 0, 0, 0, 0, 896, 896}},
      {22, 2, {3, 3, 0, 1, 0, 3, 3, 3, 0, 675, 675}},
      {22, 18, {3, 3, 0, 1, 0, 3, 3, 3, 0, 1123, 1123}},
      {22, 20, {2, 2, 0, 0, 0, 6, 6, 14, 0, 1278, 1278}},
      {22, 21, {3, 3, 0, 1, 0, 3, 3, 3, 0, 1107, 1107}},
      {23, 2, {5, 5, 0, 1, 0, 5, 5, 5, 0, 1045, 1045}},
      {23, 18, {5, 5, 0, 1, 0, 5, 5, 5, 0, 1637, 1637}},
      {23, 20, {2, 2, 0, 0, 0, 6, 6, 14, 0, 1006, 1006}},
      {23, 21, {1, 1, 0, 1, 0, 9, 9, 9, 0, 841, 841}},
      {24, 2, {5, 5, 0, 1, 0, 5, 5, 5, 0, 1429, 1429}},
      {24, 18, {5, 5, 0, 1, 0, 5, 5, 5, 0, 821, 821}},
      {24, 20, {1, 1, 0, 1, 0, 1, 1, 1, 0, 705, 705}},
      {24, 21, {2, 2, 0, 0, 0, 2, 2, 2, 0, 1570, 1570}},
      {25, 2, {5, 5, 0, 1, 0, 5, 5, 13, 0, 45, 45}},
      {25, 18, {5, 5, 0, 1, 0, 5, 5, 13, 0, 253, 253}},
      {25, 20, {4, 4, 0, 0, 0, 12, 12, 12, 0, 508, 508}},
      {25, 21, {3, 3, 0, 1, 0, 7, 7, 15, 0, 703, 703}},
      {26, 2, {0, 0, 0, 0, 0, 8, 8, 8, 0, 472, 472}},
      {26, 18, {0, 0, 0, 0, 0, 8, 8, 8, 0, 248, 248}},
      {26, 20, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {26, 21, {2, 2, 0, 0, 0, 6, 6, 14, 0, 1118, 1118}},
      {27, 2, {3, 3, 0, 1, 0, 7, 7, 15, 0, 1215, 1215}},
      {27, 18, {3, 3, 0, 1, 0, 7, 7, 15, 0, 1615, 1615}},
      {27, 20, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {27, 21, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {28, 2, {3, 3, 0, 1, 0, 7, 7, 7, 0, 1671, 1671}},
      {28, 18, {3, 3, 0, 1, 0, 7, 7, 7, 0, 215, 215}},
      {28, 20, {3, 3, 0, 1, 0, 11, 11, 11, 0, 1259, 1259}},
      {28, 21, {1, 1, 0, 1, 0, 1, 1, 1, 0, 689, 689}},
  };
  const auto &keys = golden_keys();
  for (const GoldenLinear &g : table) {
    const Bytes &k = keys[static_cast<std::size_t>(g.key)].key;
    const std::uint64_t h = call(g.hash_type, k);
    for (std::size_t c = 0; c < std::size(kConfigs); ++c) {
      velmora::storage::LinearHashState s{g.hash_type, kConfigs[c].base, kConfigs[c].next_split};
      EXPECT_EQ(velmora::storage::linear_group(h, s, kConfigs[c].resize), g.group[c])
          << "key " << keys[static_cast<std::size_t>(g.key)].name << ", hash type " << g.hash_type
          << ", case " << c;
    }
  }
}

} // namespace
