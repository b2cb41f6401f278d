// The data-source configuration file "kqodbc.config" (also
// "kq.odbc.config"): where it is found, how its lines are read and
// normalised, its sections, data-source entries and setting lines, the
// built-in defaults of each database kind, what each keyword sets in a
// connection (apply_dbopt), the load of one data source at connect time,
// the enumeration of data sources and an environment's file override.
//
// A file that names the servers a connect goes to and the credentials it
// sends is read only when no other user can have written it: a file that
// group or others may write, or that belongs to someone other than the
// caller and root, is passed over with a warning.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "client_records.h"
#include "server_calls.h"
#include "velmora/errors.h"
#include "velmora/dsn_profiles.h"
#include "velmora/kqos.h"
#include "velmora/message_numbers.h"
#include "velmora/service.h"

// The lines of a configuration file, the closing line "<>" last, and a
// cursor into them.
struct SqlCfgTable {
  std::vector<std::string> lines;
  // Index of the line to read next. cfg_find_entry sets it to the line after the one it found, and
  // KQSQLDataSources moves it from entry to entry.
  std::size_t cursor = 0;
};

// Defined here, where SqlCfgTable is a complete type: destroying a handle that still holds a table
// needs the full definition.
SqlEnvHandle::SqlEnvHandle() = default;
SqlEnvHandle::~SqlEnvHandle() = default;

namespace velmora::sqlclient {
namespace {

constexpr std::size_t kReadChunk = 131;
constexpr std::size_t kMaxSettingLine = 255;
constexpr int kStateLength = 5;
constexpr const char *kSourcesSection = "[ODBC DATA SOURCES]";
constexpr const char *kClosingLine = "<>";
constexpr const char *kLocalSource = "localkq";
constexpr const char *kQciKey = "SOFTWARE\\Orvik\\DuvIrodar\\QCI";
constexpr const char *kQciValue = "QciCfgFile";
constexpr int kNetTcp = 1001;
constexpr int kNetLan = 1004;
constexpr int kLocaleCategories = 5;
constexpr std::size_t kSearchPathMax = 131;

// Connection flags B: the overrides of options 993 and 994 in force.
constexpr uint32_t kDatePrecOverride = bit(22);
constexpr uint32_t kDateFormOverride = bit(23);

// Used when no file could be opened and the wanted source is localkq. The order is the one
// KQSQLLoadDsn demands, DBMSTYPE first and the network second. Lower-case keys work because
// cfg_split_line raises them to upper case.
constexpr const char *kBuiltinLocal[] = {
    "[ODBC DATA SOURCES]", "<localkq>",          "DBMSTYPE = VELMORA",
    "network = TCP/IP",    "service = kqserver", "host = 127.0.0.1",
};

// The server message numbers of a VELMORA server that have an SQLSTATE of
// their own: the built-in MAPERROR lines of the VELMORA kind.
struct StateNumbers {
  const char *state;
  std::initializer_list<int32_t> numbers;
};
// These are stored before the file's own lines are applied, so a MAPERROR line in the file for the
// same number replaces the state given here.
const StateNumbers kVelmoraMapErrors[] = {
    {"08001", {930129}},
    {"08004", {930133, 930127, 930137}},
    {"21S01", {950059}},
    {"21S02", {950415, 950417}},
    {"22005", {950043, 950121, 950122, 950169, 950617}},
    {"23000", {923012, 923013, 950136, 950568, 950645}},
    {"40000", {40065, 909046, 950604}},
    {"40001", {930157, 950251, 950259, 950260, 950261}},
    {"42000", {1397,   1422,   1423,   1424,   20142,  36010,  950072, 950076, 950078, 950131, 950303,
               950304, 950305, 950306, 950338, 950343, 950350, 950352, 950361, 950362, 950365, 950391,
               950392, 950393, 950394, 950395, 950398, 950405, 950406, 950407, 950408, 950409, 950534,
               950538, 950539, 950540, 950541, 950546, 950548, 950563, 950588, 950590, 950607, 950609}},
    {"S0001", {950458, 950459, 950528, 950529}},
    {"S0002", {950311, 950313, 950316, 950390, 950455, 950545, 950596, 950597, 950598, 950599}},
    {"S0021", {950416, 950570}},
    {"S0022", {950418, 950425, 950428, 950522, 950523, 950667}},
    {"S1008", {50003}},
    {"S0011", {950663}},
    {"S0012", {950664}},
    {"IA000", {950051}},
};

struct Kind {
  const char *name;
  int32_t kind;
  const char *const *defaults;
  std::size_t count;
};
// The name is compared exactly with the DBMSTYPE value. cfg_split_line raises keys to upper case
// but not values, so "velmora" matches none of these rows.
const Kind kKinds[] = {
    {"GENERIC", kKindGeneric, dsn::kGenericProfile, std::size(dsn::kGenericProfile)},
    {"VELMORA", kKindVelmora, dsn::kVelmoraProfile, std::size(dsn::kVelmoraProfile)},
    {"ODBC", kKindOdbc, dsn::kOdbcProfile, std::size(dsn::kOdbcProfile)},
    {"TARNIS", kKindTarnis, dsn::kTarnisProfile, std::size(dsn::kTarnisProfile)},
};

// The keywords and their option codes.
enum Code : int {
  MAXCHAR = 1,
  MAXVARCHAR = 2,
  SMINTPREC = 3,
  INTPREC = 4,
  FLOATPREC = 5,
  DBLPREC = 6,
  DATEFORM = 9,
  PRECISION = 11,
  SCALE = 12,
  NULLABLE = 13,
  DSPSIZE = 14,
  UNSIGNED = 15,
  MONEY = 16,
  UPDATE = 17,
  AUTOINC = 18,
  CASE = 19,
  SEARCH = 20,
  TYPENAME = 21,
  MARKERNAME = 22,
  TXSTART = 23,
  TXROLL = 24,
  TXCOMMIT = 25,
  DESCB4EXEC = 26,
  SQLTYPE = 27,
  EODCODE = 28,
  DATEPREC = 29,
  REALPREC = 30,
  USETGITX = 31,
  MAPERROR = 32,
  TXBEHAVIOR = 33,
  SSPPORTNUMBER = 34,
  DATEFETCH = 36,
  MAXFETCHBUFF = 37,
  MAXFETCHCOLS = 38,
  MAXLONGVARCHAR = 39,
  BIGINTPREC = 40,
  NLSMAP = 41,
  NLSLOCALE = 42,
  // The five codes from here to NLSLCCOLLATE must stay consecutive and in this order. apply_dbopt
  // uses the distance from NLSLCTIME as the index into the connection's locales: NLSLCCTYPE, 46 -
  // 43, is index 3.
  NLSLCTIME = 43,
  NLSLCNUMERIC = 44,
  NLSLCMONETARY = 45,
  NLSLCCTYPE = 46,
  NLSLCCOLLATE = 47,
  NLSLCALL = 48,
  ACCOUNT = 49,
  USERNAME = 50,
  EUROCODE = 51,
  VCHAREMPTY = 52,
  SECUREMODE = 53,
  SSLPROPERTYLIST = 54,
  SSLPROPERTYPASSWORD = 55,
  WALLETID = 56,
  WALLETPASS = 57,
  NETWORK = 1000,
  HOST = 1002,
  SERVICE = 1003,
};

struct Keyword {
  const char *name;
  Code code;
};
#define KW(n)                                                                                                \
  { #n, n }
constexpr Keyword kKeywords[] = {
    KW(MAXCHAR),
    KW(MAXVARCHAR),
    KW(SMINTPREC),
    KW(INTPREC),
    KW(FLOATPREC),
    KW(REALPREC),
    KW(DBLPREC),
    KW(DATEFORM),
    KW(PRECISION),
    KW(SCALE),
    KW(NULLABLE),
    KW(DSPSIZE),
    KW(UNSIGNED),
    KW(MONEY),
    KW(UPDATE),
    KW(AUTOINC),
    KW(CASE),
    KW(SEARCH),
    KW(TYPENAME),
    KW(MARKERNAME),
    KW(TXSTART),
    KW(TXCOMMIT),
    KW(TXROLL),
    KW(TXBEHAVIOR),
    KW(USETGITX),
    KW(MAPERROR),
    KW(DESCB4EXEC),
    KW(SQLTYPE),
    KW(EODCODE),
    KW(DATEPREC),
    KW(DATEFETCH),
    KW(SSPPORTNUMBER),
    KW(MAXFETCHBUFF),
    KW(MAXFETCHCOLS),
    KW(MAXLONGVARCHAR),
    KW(BIGINTPREC),
    KW(NLSMAP),
    KW(NLSLOCALE),
    KW(NLSLCTIME),
    KW(NLSLCNUMERIC),
    KW(NLSLCMONETARY),
    KW(NLSLCCTYPE),
    KW(NLSLCCOLLATE),
    KW(NLSLCALL),
    KW(NETWORK),
    KW(HOST),
    KW(SERVICE),
    KW(ACCOUNT),
    KW(USERNAME),
    KW(EUROCODE),
    KW(VCHAREMPTY),
    KW(SECUREMODE),
    KW(SSLPROPERTYLIST),
    KW(SSLPROPERTYPASSWORD),
    KW(WALLETID),
    KW(WALLETPASS),
};
#undef KW
// Stops the build when a row is added or lost without this count being changed. A code that has no
// row in the table cannot be reached from a configuration line.
static_assert(std::size(kKeywords) == 56);

// The flag keywords: which word (A or B of the options) and bit.
struct FlagBit {
  Code code;
  bool word_a;
  int bit;
};
// These bits belong to the two flag words of the data-source options, not to the connection's own
// flags_b. Bit 22 is NULLABLE in the options but kDatePrecOverride in the connection.
constexpr FlagBit kFlagBits[] = {
    {PRECISION, false, 21}, {NULLABLE, false, 22}, {SCALE, false, 23},    {DSPSIZE, false, 24},
    {UNSIGNED, false, 25},  {MONEY, false, 26},    {UPDATE, false, 27},   {AUTOINC, false, 28},
    {CASE, false, 29},      {SEARCH, false, 30},   {TYPENAME, false, 31}, {MARKERNAME, true, 28},
    {DESCB4EXEC, true, 29}, {USETGITX, true, 30},
};

struct SqlTypeName {
  const char *name;
  int32_t code;
};
// No row has the code 0, which leaves 0 free to mean "unknown name" in KQSQLSqlTypeCode.
constexpr SqlTypeName kSqlTypes[] = {
    {"SQL_CHAR", 1},    {"SQL_VARCHAR", 12}, {"SQL_NUMERIC", 2}, {"SQL_DECIMAL", 3},
    {"SQL_INTEGER", 4}, {"SQL_SMALLINT", 5}, {"SQL_FLOAT", 6},   {"SQL_REAL", 7},
    {"SQL_DOUBLE", 8},  {"SQL_DATE", 9},     {"SQL_BINARY", -2},
};

std::string upper(std::string_view s) {
  std::string out(s);
  for (char &c : out)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The leading number of a value, with its sign.
int32_t number_of(std::string_view v) {
  std::size_t i = 0;
  bool negative = false;
  if (i < v.size() && (v[i] == '-' || v[i] == '+')) negative = v[i++] == '-';
  int64_t n = 0;
  for (; i < v.size() && std::isdigit(static_cast<unsigned char>(v[i])); ++i) {
    n = n * 10 + (v[i] - '0');
    // Capping after each digit keeps the next multiplication within 64 bits. It also lets callers
    // negate a result without overflow, as the lowest one is -2147483647.
    if (n > INT32_MAX) n = INT32_MAX;
  }
  return static_cast<int32_t>(negative ? -n : n);
}

// A line with its line end removed, leading blanks gone, runs of blanks
// and tabs made one blank and trailing blanks removed.
std::string normalise(std::string_view raw) {
  std::string out;
  bool blank = false;
  for (char c : raw) {
    if (c == '\n' || c == '\r') continue;
    if (c == ' ' || c == '\t') {
      // The blank is written when a further character follows, so leading and trailing runs
      // vanish: "  HOST   =  db1 " becomes "HOST = db1". cfg_split_line relies on single blanks
      // around the equals sign.
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// The name inside an opener and closer, one blank allowed inside each.
std::optional<std::string> bracketed(std::string_view line, char open, char close) {
  // The length test comes first, so that a lone "<" is not taken for both opener and closer and
  // the subtraction below cannot wrap.
  if (line.size() < 2 || line.front() != open || line.back() != close) return std::nullopt;
  std::string_view name = line.substr(1, line.size() - 2);
  // In a normalised line at most one blank can stand inside each bracket, so one step on each side
  // is enough: "< localkq >" gives "localkq".
  if (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
  if (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  return std::string(name);
}

// A new section and a new data source both end the current entry. The closing line "<>" does so
// too, which keeps the loops over setting lines from running into it.
bool entry_end(const std::string &line) {
  return !line.empty() && (line.front() == '[' || line.front() == '<');
}

// Opens a configuration file for reading when no other user can have
// written it; a file passed over is reported.
std::FILE *open_trusted(const std::string &path) {
  std::FILE *f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return nullptr;
  struct stat st {};
  // The checks are made on the opened file and not on its path, so the file that was checked is
  // the one that gets read, even if the path changes in between. A file that cannot be opened
  // gives null without a warning.
  if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
      (st.st_uid != geteuid() && st.st_uid != 0)) {
    std::fclose(f);
    warning(KQMSG_SQL_CONFIG_UNTRUSTED, path.c_str());
    return nullptr;
  }
  return f;
}

void read_lines(std::FILE *f, SqlCfgTable &t) {
  // A configuration line has to fit in 131 characters together with its line end. fgets hands over
  // a longer one in pieces, and each piece is treated as a line of its own.
  char buf[kReadChunk + 1];
  while (std::fgets(buf, sizeof buf, f) != nullptr) {
    std::string_view raw(buf);
    // Tested before the blanks are removed, so "#" marks a comment in the first column. A line of
    // nothing but blanks becomes empty and is dropped after normalise.
    if (raw.empty() || raw.front() == '#' || raw.front() == '\n') continue;
    std::string line = normalise(raw);
    if (!line.empty()) t.lines.push_back(std::move(line));
  }
}

using Status = SqlStatusPair;

Status pair(int number) {
  const char *id = identifier_of(number);
  return Status{state_of(id), id};
}

} // namespace

// ---- The table of lines ---------------------------------------------------

// 0 with the table built, -1 when no file can be opened and the data source
// is not the local one.
int cfg_load_lines(const char *first, const char *second, std::string_view dsn,
                   const std::optional<std::string> &override_path, SqlCfgTable &table) {
  table = SqlCfgTable{};
  std::vector<std::string> candidates;
  // The override comes first, then both names in the current directory, then both in the home
  // directory. An override that cannot be used does not end the search.
  if (override_path) candidates.push_back(*override_path);
  for (const char *name : {first, second})
    candidates.push_back(std::string("./") + name);
  const char *home = getkqhome(1);
  if (home != nullptr && *home != '\0')
    for (const char *name : {first, second})
      candidates.push_back(std::string(home) + "/" + name);
  for (const std::string &path : candidates) {
    // The first file that opens supplies the whole table; the lines of several files are never
    // merged.
    if (std::FILE *f = open_trusted(path)) {
      read_lines(f, table);
      std::fclose(f);
      table.lines.emplace_back(kClosingLine);
      return 0;
    }
  }
  // The built-in entry is a last resort. As soon as some file was read, localkq has to be listed
  // there like any other source.
  if (dsn != kLocalSource) return -1;
  for (const char *line : kBuiltinLocal)
    table.lines.emplace_back(line);
  table.lines.emplace_back(kClosingLine);
  return 0;
}

// Searches from the top of the table whatever the cursor says, and compares names with their case.
// When nothing is found the cursor keeps its old value.
int cfg_find_entry(SqlCfgTable &table, char open, char close, std::string_view name) {
  for (std::size_t i = 0; i < table.lines.size(); ++i) {
    auto found = bracketed(table.lines[i], open, close);
    if (found && *found == name) {
      table.cursor = i + 1;
      return 0;
    }
  }
  return -1;
}

int cfg_split_line(std::string_view line, std::string &key, std::string &value) {
  if (line.size() > kMaxSettingLine) return -1;
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos || eq == 0) return -1;
  // One character on each side of the equals sign is cut away as the blank. In "HOST = db1" the
  // sign is at 5, so the key is the first 4 characters and the value starts at 7. "HOST =" gives
  // an empty value. The first sign splits, so a value may hold a further one, as SQLTYPE and
  // MAPERROR values do.
  key = upper(line.substr(0, eq - 1));
  value = eq + 2 <= line.size() ? std::string(line.substr(eq + 2)) : std::string();
  return 0;
}

int32_t KQSQLSqlTypeCode(std::string_view name) {
  for (const SqlTypeName &t : kSqlTypes)
    if (name == t.name) return t.code;
  return 0;
}

// Gives the code itself for 1 to 9 and 12, otherwise 0. SQL_BINARY, -2, has a name in the table
// but gives 0 here.
int32_t KQSQLIsSqlType(int32_t code) {
  return (code >= 1 && code <= 9) || code == 12 ? code : 0;
}

namespace {

bool store_sqltype(SqlConnHandle *c, const std::string &value) {
  std::string name, rest;
  // The value is a pair in its own right. "SQL_CHAR = 40(char,10)" gives code 1, number 40, kind 5
  // and length 10.
  if (cfg_split_line(value, name, rest) != 0) return false;
  const int32_t code = KQSQLSqlTypeCode(name);
  if (code == 0) return false;
  SqlTypeMap entry;
  entry.code = code;
  entry.number = number_of(rest);
  // The bracketed part may be left out, and kind and length then keep their initial values. Once
  // there is an opening bracket, a comma, a closing bracket and a known type word are required, or
  // the whole line is refused.
  if (const std::size_t open = rest.find('('); open != std::string::npos) {
    const std::size_t comma = rest.find(',', open);
    const std::size_t close = rest.find(')', comma == std::string::npos ? open : comma);
    if (comma == std::string::npos || close == std::string::npos) return false;
    const std::string kind = rest.substr(open + 1, comma - open - 1);
    auto starts = [&](const char *w) { return kind.rfind(w, 0) == 0; };
    if (starts("float") || starts("real"))
      entry.kind = 7;
    else if (starts("integer") || starts("long"))
      entry.kind = 3;
    else if (starts("char") || starts("varchar"))
      entry.kind = 5;
    else
      return false;
    entry.length = number_of(rest.substr(comma + 1, close - comma - 1));
  }
  auto &maps = c->options->type_maps;
  const int32_t wanted = entry.number < 0 ? -entry.number : entry.number;
  for (auto it = maps.begin(); it != maps.end(); ++it) {
    if ((it->number < 0 ? -it->number : it->number) != wanted) continue;
    if (entry.number < 0)
      maps.erase(it);
    else
      it->code = code;
    break;
  }
  maps.push_back(entry);
  return true;
}

bool store_maperror(SqlConnHandle *c, const std::string &value) {
  std::string state, number;
  // A value looks like "S0002 = 950311". The state must have exactly five characters, and the
  // split has already raised it to upper case.
  if (cfg_split_line(value, state, number) != 0 || state.size() != static_cast<std::size_t>(kStateLength))
    return false;
  const int32_t native = number_of(number);
  // Each server number keeps one state. A later line replaces the state in place, which is how the
  // configuration file overrides the built-in list.
  for (SqlMapError &m : c->map_errors) {
    if (m.native == native) {
      m.sqlstate = state;
      return true;
    }
  }
  c->map_errors.push_back(SqlMapError{native, state});
  return true;
}

} // namespace

// The keyword must come in upper case, as cfg_split_line gives it. The result is 0 when the line
// was stored or passed over and -1 when it was refused. A refusal does not always fill in the
// status, so a caller needs a fallback of its own.
int apply_dbopt(SqlStatusPair &status, SqlConnHandle *c, const std::string &keyword,
                const std::string &value) {
  // Such a keyword is passed over without a look at its value.
  if (keyword.rfind("C-", 0) == 0) return 0;
  const Keyword *kw = nullptr;
  for (const Keyword &k : kKeywords)
    if (keyword == k.name) kw = &k;
  if (kw == nullptr) {
    status = pair(KQMSG_ODB_INVALID_LINE);
    return -1;
  }
  SqlDsnOptions &o = *c->options;
  const std::string uv = upper(value);
  const int32_t n = number_of(value);
  const bool connected = c->state == 3;
  for (const FlagBit &f : kFlagBits) {
    if (f.code != kw->code) continue;
    // YES and NO are accepted in upper or lower case. This refusal leaves the status untouched,
    // and apply_entry_lines then reports an invalid line.
    if (uv != "YES" && uv != "NO") return -1;
    uint32_t &word = f.word_a ? o.flags_a : o.flags_b;
    word = uv == "YES" ? word | bit(f.bit) : word & ~bit(f.bit);
    return 0;
  }
  try {
    switch (kw->code) {
    case MAXCHAR:
      // The 16-bit fields keep the low 16 bits of the number, so 70000 is stored as 4464.
      o.max_char = static_cast<uint16_t>(n);
      break;
    case MAXVARCHAR:
      o.max_varchar = static_cast<uint16_t>(n);
      break;
    case SMINTPREC:
      o.smallint_prec = static_cast<uint16_t>(n);
      break;
    case INTPREC:
      o.int_prec = static_cast<uint16_t>(n);
      break;
    case FLOATPREC:
      o.float_prec = static_cast<uint16_t>(n);
      break;
    case REALPREC:
      o.real_prec = static_cast<uint16_t>(n);
      break;
    case DBLPREC:
      o.double_prec = static_cast<uint16_t>(n);
      break;
    case DATEFETCH:
      o.date_fetch = static_cast<uint16_t>(n);
      break;
    // While an override is in force on a connection that is not connected yet, the configured
    // value goes to the saved field and the active one stays as it is. DATEFORM follows the same
    // rule with its own flag.
    case DATEPREC:
      (!connected && (c->flags_b & kDatePrecOverride) ? o.saved_date_prec : o.date_prec) =
          static_cast<uint16_t>(n);
      break;
    case MAXLONGVARCHAR:
      o.max_long_varchar = n;
      break;
    case BIGINTPREC:
      o.bigint_prec = n;
      break;
    case SSPPORTNUMBER:
      o.port = n;
      break;
    case MAXFETCHBUFF:
      o.fetch_buffer = n;
      break;
    case MAXFETCHCOLS:
      o.fetch_columns = n;
      break;
    case EODCODE:
      o.eod_code = n;
      break;
    case TXBEHAVIOR:
      // The lowest bit of the number decides: 1 and 3 set the flag, 0 and 2 clear it.
      o.flags_a = (n & 1) ? o.flags_a | kOptTxBehavior : o.flags_a & ~kOptTxBehavior;
      break;
    case DATEFORM:
      (!connected && (c->flags_b & kDateFormOverride) ? o.saved_date_format : o.date_format) = value;
      break;
    case ACCOUNT:
      o.account = value;
      break;
    case USERNAME:
      o.user = value;
      break;
    case TXSTART:
      // NONE, in upper or lower case, stores an empty text. Another value is kept with its case,
      // as the upper-case copy serves for the comparison alone.
      o.tx_start = uv == "NONE" ? std::string() : value;
      break;
    case TXROLL:
      o.tx_roll = uv == "NONE" ? std::string() : value;
      break;
    case TXCOMMIT:
      o.tx_commit = uv == "NONE" ? std::string() : value;
      break;
    case NETWORK:
      // The network names are compared with their case, so "tcp/ip" is refused although the
      // keyword itself may be written in lower case.
      if (value == "TCP/IP")
        c->network->type = kNetTcp;
      else if (value == "LAN")
        c->network->type = kNetLan;
      else {
        status = pair(KQMSG_ODB_INVALID_NETWORK);
        return -1;
      }
      break;
    case HOST: {
      c->network->host = value;
      const bool local = SQisLocalHost(value.c_str()) != 0;
      c->flags = local ? c->flags | kConnLocalHost : c->flags & ~kConnLocalHost;
      // A TARNIS server is always reached over RPC, and the call-interface
      // library has no local routines.
      c->remote = (c->flags & kConnQci) || o.kind == kKindTarnis || !local ? 1 : 0;
      break;
    }
    case SERVICE:
      c->network->service = value;
      break;
    case NLSMAP:
      c->nls_map = value;
      break;
    case NLSLOCALE:
      // Fills every category, so a line for a single category has to come after this one to have
      // an effect.
      c->locales.fill(value);
      break;
    case NLSLCTIME:
    case NLSLCNUMERIC:
    case NLSLCMONETARY:
    case NLSLCCTYPE:
    case NLSLCCOLLATE:
      c->locales[kw->code - NLSLCTIME] = value;
      break;
    case NLSLCALL: {
      // Five categories need exactly four slashes, but a part may be empty: "en//de/fr/it" sets
      // the second locale to an empty text.
      if (std::count(value.begin(), value.end(), '/') != kLocaleCategories - 1) {
        status = pair(KQMSG_ODB_LOCALE_LIST);
        return -1;
      }
      std::size_t from = 0;
      for (int i = 0; i < kLocaleCategories; ++i) {
        const std::size_t to = value.find('/', from);
        c->locales[i] = value.substr(from, to == std::string::npos ? std::string::npos : to - from);
        from = to + 1;
      }
      break;
    }
    case MAPERROR:
      if (!store_maperror(c, value)) {
        status = pair(KQMSG_ODB_BAD_MAPERROR);
        return -1;
      }
      break;
    case SQLTYPE:
      if (!store_sqltype(c, value)) {
        status = pair(KQMSG_ODB_BAD_SQLTYPE);
        return -1;
      }
      break;
    case EUROCODE: {
      uint32_t code = 0;
      // "0x80" and "128" give the same byte. A hexadecimal text with a wrong digit, or with none,
      // gives 0. Of a larger number the low eight bits are kept, so "0x1A4" is stored as 0xA4.
      if (value.size() >= 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X')) {
        const std::string hex = value.substr(2);
        const bool clean = std::all_of(hex.begin(), hex.end(),
                                       [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)); });
        code = clean && !hex.empty() ? static_cast<uint32_t>(std::strtoul(hex.c_str(), nullptr, 16)) : 0;
      } else {
        code = static_cast<uint32_t>(n);
      }
      c->euro_code = static_cast<uint8_t>(code & 0xFF);
      break;
    }
    case VCHAREMPTY:
      c->vchar_empty = uv == "ON" ? 1 : 0;
      break;
    case SECUREMODE:
      // A leading 1, TRUE or ON switches the mode on. Every other value switches it off, "YES"
      // included.
      c->secure_mode = (!value.empty() && value[0] == '1') || uv == "TRUE" || uv == "ON" ? 1 : 0;
      break;
    case SSLPROPERTYLIST:
      c->ssl_property_list = value;
      break;
    case SSLPROPERTYPASSWORD:
      c->ssl_property_password = value;
      break;
    case WALLETID:
      c->wallet_id = value;
      break;
    case WALLETPASS:
      c->wallet_password = value;
      break;
    default:
      break;
    }
  } catch (const std::bad_alloc &) {
    // Running out of memory while a value is stored becomes a status like the other refusals,
    // instead of an exception that passes through the callers.
    status = pair(KQMSG_ODB_NO_MEMORY);
    return -1;
  }
  return 0;
}

namespace {

// Applies setting lines from the cursor up to the next "[" or "<" line.
int apply_entry_lines(SqlCfgTable &t, std::size_t from, SqlConnHandle *c, SqlStatusPair &status) {
  for (std::size_t i = from; i < t.lines.size() && !entry_end(t.lines[i]); ++i) {
    std::string key, value;
    if (cfg_split_line(t.lines[i], key, value) != 0) {
      // A line that cannot be split is reported with this message, a refused setting with its own
      // status or as an invalid line. Settings applied before the failing line stay in the
      // connection.
      status = pair(KQMSG_ODB_CONFIG_NOT_FOUND);
      return -1;
    }
    // Starts out empty for each line, so that a refusal which named no status can be told from one
    // that did.
    SqlStatusPair set{};
    if (apply_dbopt(set, c, key, value) != 0) {
      status = set.state != nullptr ? set : pair(KQMSG_ODB_INVALID_LINE);
      return -1;
    }
  }
  return 0;
}

int apply_lines(const char *const *lines, std::size_t count, SqlConnHandle *c, SqlStatusPair &status) {
  for (std::size_t i = 0; i < count; ++i) {
    std::string key, value;
    // The result of the split is not looked at, so each line of a built-in profile has to be in
    // the "key = value" form.
    cfg_split_line(lines[i], key, value);
    if (apply_dbopt(status, c, key, value) != 0) return -1;
  }
  return 0;
}

int apply_velmora_map_errors(SqlConnHandle *c) {
  // The pairs are written out as text, such as "08001 = 930129", so that built-in and configured
  // mappings take the same way through store_maperror.
  for (const StateNumbers &g : kVelmoraMapErrors)
    for (int32_t number : g.numbers)
      store_maperror(c, std::string(g.state) + " = " + std::to_string(number));
  return 0;
}

} // namespace

// Applies the built-in profile, then the MAPERROR list for VELMORA, then the file's section named
// after the type, and the later setting wins. A type without a profile is accepted when the table
// has a section for it, and the kind in the options then stays as it was.
int KQSQLApplyDbmsDefaults(const std::string &type, SqlConnHandle *c, SqlStatusPair &status,
                           SqlCfgTable *table) {
  const Kind *kind = nullptr;
  for (const Kind &k : kKinds)
    if (type == k.name) kind = &k;
  if (kind != nullptr) {
    c->options->kind = kind->kind;
    if (apply_lines(kind->defaults, kind->count, c, status) != 0) return -1;
    if (kind->kind == kKindVelmora) apply_velmora_map_errors(c);
    // The generic profile is the ground that KQSQLLoadDsn lays under the real type, so no section
    // of the file is looked up for it.
    if (kind->kind == kKindGeneric) return 0;
  }
  if (table != nullptr) {
    const std::string section = "[" + type + "]";
    for (std::size_t i = 0; i < table->lines.size(); ++i) {
      auto found = bracketed(table->lines[i], '[', ']');
      if (found && *found == type) return apply_entry_lines(*table, i + 1, c, status);
    }
  }
  if (kind == nullptr) {
    c->options->kind = kKindGeneric;
    status = pair(KQMSG_ODB_UNKNOWN_DBMS);
    return -1;
  }
  return 0;
}

void free_env_config(SqlEnvHandle *env) {
  env->config.reset();
  env->config_entries = 0;
}

std::string KQSQLRegString(const char *key, const char *value_name) {
  std::string value;
  // A value that is missing and one that is empty look the same to the caller.
  if (!os::registry_get(key, value_name, &value)) return {};
  return value;
}

// The full path of a file on the program search path (PATH), or null.
const char *KQSQLSearchPath(const char *file_name) {
  // The path found lies in this static buffer until a later successful search overwrites it, so a
  // caller that needs it longer has to copy it.
  static char found[kSearchPathMax + 1];
  const char *path = std::getenv("PATH");
  if (path == nullptr || file_name == nullptr) return nullptr;
  std::string_view rest(path);
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    // An empty element in front of a colon stands for the current directory. A file counts when it
    // is readable, whether or not it can be executed, and a full path of more than 131 characters
    // is passed over.
    const std::string full = (dir.empty() ? "." : dir) + "/" + file_name;
    if (full.size() <= kSearchPathMax && access(full.c_str(), R_OK) == 0) {
      std::snprintf(found, sizeof found, "%s", full.c_str());
      return found;
    }
  }
  return nullptr;
}

} // namespace velmora::sqlclient

using namespace velmora::sqlclient;

extern "C" {

// The order fixes which setting wins: generic profile, profile and section of the type, then the
// lines of the data source itself. A failure queues one state on the connection and does not take
// back what was already applied.
KQ_EXPORT int KQSQLLoadDsn(SqlConnHandle *conn, const char *name, int length) {
  SqlConnHandle *c = valid_conn(conn);
  if (c == nullptr) return kInvalid;
  const std::string dsn =
      name != nullptr && length > 0 ? std::string(name, static_cast<std::size_t>(length)) : "";
  SqlCfgTable table;
  // Stands as the answer for the steps that fail without naming a status of their own.
  SqlStatusPair status = pair(KQMSG_ODB_CONFIG_NOT_FOUND);
  auto fail = [&]() {
    KQSQLPushState(c->call_diags, status.state, status.id);
    return kError;
  };
  if (cfg_load_lines("kqodbc.config", "kq.odbc.config", dsn, c->env->config_override, table) != 0)
    return fail();
  if (cfg_find_entry(table, '[', ']', "ODBC DATA SOURCES") != 0) return fail();
  std::string type = "ODBC";
  // A name without an entry is no error here: it keeps the type ODBC and no entry lines are
  // applied. An empty name can match the closing line "<>". The cursor then lies past the end, and
  // the DBMSTYPE check below fails.
  const bool listed = cfg_find_entry(table, '<', '>', dsn) == 0;
  std::size_t at = table.cursor;
  if (listed) {
    std::string key;
    // DBMSTYPE has to be the first line of an entry, because the type picks the defaults that must
    // be in place before the remaining lines are applied.
    if (at >= table.lines.size() || cfg_split_line(table.lines[at], key, type) != 0 || key != "DBMSTYPE") {
      status = pair(KQMSG_ODB_INVALID_LINE);
      return fail();
    }
    ++at;
  }
  if (KQSQLApplyDbmsDefaults("GENERIC", c, status, nullptr) != 0) return fail();
  if (KQSQLApplyDbmsDefaults(type, c, status, &table) != 0) return fail();
  switch (c->options->kind) {
  case kKindVelmora:
    // Each of these cases sets the flag of its own kind and clears the others, so a connection
    // loaded again with another type does not keep the old one.
    c->flags_b = (c->flags_b | kVelmora | kServer) & ~(kTarnis | kOdbc);
    c->capabilities = {1, 1};
    c->network->error_state = "IM985";
    c->network->error_id = identifier_of(KQMSG_ODB_SERVER_ERROR);
    break;
  case kKindTarnis:
    c->flags_b = (c->flags_b | kTarnis | kServer) & ~(kVelmora | kOdbc);
    c->capabilities = {0, 0};
    // Set here as well, so that a TARNIS source without a HOST line is remote too.
    c->remote = 1;
    c->network->error_state = "IM985";
    c->network->error_id = identifier_of(KQMSG_ODB_SERVER_ERROR);
    break;
  case kKindOdbc:
    c->flags_b = (c->flags_b | kOdbc) & ~(kVelmora | kTarnis | kServer);
    c->network->error_state = "IM994";
    c->network->error_id = identifier_of(KQMSG_ODB_NETWORK_ERROR);
    break;
  default:
    break;
  }
  try {
    c->dbms_type = type;
  } catch (const std::bad_alloc &) {
    status = pair(KQMSG_ODB_NO_MEMORY);
    return fail();
  }
  if (!(c->flags_b & kOdbc) && listed) {
    std::string key, value;
    // Set ahead of the checks below. In an entry that is not ODBC, NETWORK must be the line right
    // after DBMSTYPE.
    status = pair(KQMSG_ODB_INVALID_LINE);
    if (at >= table.lines.size() || cfg_split_line(table.lines[at], key, value) != 0 || key != "NETWORK")
      return fail();
    if (apply_dbopt(status, c, key, value) != 0) return fail();
    ++at;
  }
  // The position stands behind DBMSTYPE for an ODBC source and behind NETWORK for the others, so
  // neither of these two lines is applied again.
  if (listed && apply_entry_lines(table, at, c, status) != 0) return fail();
  return kOk;
}

// Gives one data source per call. The table and its cursor stay in the environment between calls:
// direction 0 reads the file anew, another value goes on from the cursor.
KQ_EXPORT int KQSQLDataSources(SqlEnvHandle *env, int direction, char *name, int name_size, int *name_length,
                               char *description, int description_size, int *description_length, int *kind) {
  SqlEnvHandle *e = valid_env(env);
  if (e == nullptr) return kInvalid;
  KQSQLFreeDiags(e->call_diags);
  if (name == nullptr || name_length == nullptr || description == nullptr || description_length == nullptr ||
      kind == nullptr) {
    KQSQLPushState(e->call_diags, "S1009", identifier_of(KQMSG_ODB_NULL_OUTPUT));
    return kError;
  }
  if (name_size > 0) name[0] = '\0';
  if (description_size > 0) description[0] = '\0';
  *name_length = *description_length = 0;
  *kind = 999;
  // A failure, a truncation included, also drops the table, so the next call reads the file again
  // and starts with the first entry.
  auto fail = [&](int number, int result) {
    free_env_config(e);
    const SqlStatusPair p = pair(number);
    KQSQLPushState(e->call_diags, p.state, p.id);
    return result;
  };
  if (direction == 0 || !e->config) {
    auto table = std::make_unique<SqlCfgTable>();
    // The name " " is not the local source, so cfg_load_lines does not fall back to the built-in
    // lines. Without a file the enumeration fails instead of listing localkq.
    if (cfg_load_lines("kqodbc.config", "kq.odbc.config", " ", e->config_override, *table) != 0 ||
        cfg_find_entry(*table, '[', ']', "ODBC DATA SOURCES") != 0)
      return fail(KQMSG_ODB_CONFIG_NOT_FOUND, kError);
    e->config = std::move(table);
  }
  SqlCfgTable &t = *e->config;
  if (t.cursor >= t.lines.size() || t.lines[t.cursor] == kClosingLine) {
    // At the end the table is released, so a call after "no data" begins a new enumeration
    // whatever its direction.
    free_env_config(e);
    return kNoData;
  }
  auto entry = bracketed(t.lines[t.cursor], '<', '>');
  if (!entry) return fail(KQMSG_ODB_CONFIG_NOT_FOUND, kError);
  std::string text;
  std::size_t i = t.cursor + 1;
  for (; i < t.lines.size() && !entry_end(t.lines[i]); ++i) {
    const std::string &line = t.lines[i];
    const std::size_t eq = line.find('=');
    if (line.size() > kMaxSettingLine || eq == std::string::npos) {
      *name_length = static_cast<int>(entry->size());
      return fail(KQMSG_ODB_TRUNCATED, kOkInfo);
    }
    // Stricter than cfg_split_line, which cuts the neighbours of the equals sign without looking
    // at them. A line with an empty value, normalised to "HOST =", is refused here.
    if (eq == 0 || line[eq - 1] != ' ' || eq + 1 >= line.size() || line[eq + 1] != ' ')
      return fail(KQMSG_ODB_CONFIG_NOT_FOUND, kError);
    std::string key, value;
    cfg_split_line(line, key, value);
    // An entry without a DBMSTYPE line keeps the 999 set at the start.
    if (key == "DBMSTYPE") *kind = value == "VELMORA" ? 1 : value == "TARNIS" ? 2 : 0;
    auto doubled = [](const std::string &s) {
      std::string out;
      for (char ch : s) {
        out += ch;
        // A semicolon ends each setting in the description, so one inside a value is doubled: the
        // value "a;b" of NLSMAP comes out as "NLSMAP = a;;b;".
        if (ch == ';') out += ';';
      }
      return out;
    };
    text += doubled(key) + " = " + doubled(value) + ";";
  }
  *name_length = static_cast<int>(entry->size());
  *description_length = static_cast<int>(text.size());
  // The full lengths are stored before this test, so the caller learns the sizes it needs. A name
  // of 7 characters needs a name_size of 8 for the closing zero. When one text does not fit,
  // neither is copied.
  if (static_cast<int>(entry->size()) >= name_size || static_cast<int>(text.size()) >= description_size)
    return fail(KQMSG_ODB_TRUNCATED, kOkInfo);
  std::memcpy(name, entry->c_str(), entry->size() + 1);
  std::memcpy(description, text.c_str(), text.size() + 1);
  // The loop stopped at the line that ended this entry, which is where the next call goes on.
  t.cursor = i;
  return kOk;
}

KQ_EXPORT int KQSQLSetConfigFile(SqlEnvHandle *env, int explicit_path, const char *path) {
  SqlEnvHandle *e = valid_env(env);
  if (e == nullptr) return kInvalid;
  KQSQLFreeDiags(e->call_diags);
  // An explicit null path removes the override, and the normal search applies again.
  if (explicit_path && path == nullptr) {
    e->config_override.reset();
    return kOk;
  }
  std::string chosen = path != nullptr ? path : "";
  if (!explicit_path) {
    // Without explicit_path the path argument plays no part: the file name comes from the registry
    // value.
    chosen = KQSQLRegString(kQciKey, kQciValue);
    if (chosen.empty()) {
      KQSQLPushState(e->call_diags, "IA001", identifier_of(KQMSG_ODB_NO_CONFIG_VALUE));
      return kError;
    }
  }
  std::FILE *f = open_trusted(chosen);
  if (f == nullptr) {
    KQSQLPushState(e->call_diags, "IA002", identifier_of(KQMSG_ODB_CONFIG_UNREADABLE));
    return kError;
  }
  // The file was opened as a test. cfg_load_lines opens and checks it again at each load. A
  // refused path leaves the earlier override in force.
  std::fclose(f);
  // A table that an enumeration has already loaded is not touched. The new file is used from the
  // next load on.
  e->config_override = chosen;
  return kOk;
}
}
