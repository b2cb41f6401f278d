// The data-source configuration file: where it is found, how it is read
// into normalised lines, its sections, entries and key lines, and the
// look-up of one data source for a connect.
//
// A file that another user may write (group or others may write it, or it
// belongs to someone other than the caller and root) is passed over: its
// entries name the server a connect goes to and the credentials it sends.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "config_file.h"
#include "velmora/dsn_profiles.h"
#include "velmora/kqutil.h"

namespace velmora::qci {
namespace {

constexpr size_t kReadChunk = 131;
constexpr const char *kQciKey = "SOFTWARE\\Orvik\\DuvIrodar\\QCI";
constexpr const char *kDwordPrefix = "dword:";
constexpr size_t kStateLength = 5;

// Server message numbers reported with an SQLSTATE of their own, after the
// built-in VELMORA profile (velmora/dsn_profiles.h).
constexpr const char *kVelmoraMapErrors[] = {
    "MAPERROR = 08001 = 930129", "MAPERROR = 23000 = 950136", "MAPERROR = 42000 = 950072",
    "MAPERROR = S0002 = 950311", "MAPERROR = 40001 = 930157", "MAPERROR = IA000 = 950051",
};

// The keys an entry may set.
constexpr const char *kKnownKeys[] = {
    "MAXCHAR",      "MAXVARCHAR",    "SMINTPREC",     "INTPREC",       "FLOATPREC",     "REALPREC",   "DBLPREC",
    "DATEFORM",     "PRECISION",     "SCALE",         "NULLABLE",      "DSPSIZE",       "UNSIGNED",   "MONEY",
    "UPDATE",       "AUTOINC",       "CASE",          "SEARCH",        "TYPENAME",      "MARKERNAME", "TXSTART",
    "TXCOMMIT",     "TXROLL",        "TXBEHAVIOR",    "USETGITX",      "MAPERROR",      "DESCB4EXEC", "SQLTYPE",
    "EODCODE",      "DATEPREC",      "DATEFETCH",     "SSPPORTNUMBER", "MAXFETCHBUFF",  "MAXFETCHCOLS",
    "MAXLONGVARCHAR", "BIGINTPREC",  "NLSMAP",        "NLSLOCALE",     "NLSLCTIME",     "NLSLCNUMERIC",
    "NLSLCMONETARY", "NLSLCCTYPE",   "NLSLCCOLLATE",  "NLSLCALL",      "NETWORK",       "HOST",       "SERVICE",
    "ACCOUNT",      "USERNAME",      "EUROCODE",      "VCHAREMPTY",    "SECUREMODE",    "SSLPROPERTYLIST",
    "SSLPROPERTYPASSWORD", "WALLETID", "WALLETPASS",
};

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto &c : out)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A line with its end removed, leading blanks gone, runs of blanks and tabs
// made one blank and trailing blanks removed.
std::string normalise(std::string_view raw) {
  // A blank is only noted when seen and written when another character follows, so leading and
  // trailing blanks never reach the output. "  HOST   =  db1 " becomes "HOST = db1", the exact
  // form split_key_line relies on.
  std::string out;
  bool blank = false;
  for (char c : raw) {
    if (c == '\n' || c == '\r')
      continue;
    if (c == ' ' || c == '\t') {
      blank = !out.empty();
      continue;
    }
    if (blank)
      out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// The name inside an opener and closer, one blank allowed inside each.
std::optional<std::string> bracketed(std::string_view line, char open, char close) {
  // "[ VELMORA ]" gives VELMORA. The length test protects front() and back() on an empty line and
  // the subtraction below. Removing one blank at each end is enough because normalise has already
  // reduced runs to one.
  if (line.size() < 2 || line.front() != open || line.back() != close)
    return std::nullopt;
  std::string_view name = line.substr(1, line.size() - 2);
  if (!name.empty() && name.front() == ' ')
    name.remove_prefix(1);
  if (!name.empty() && name.back() == ' ')
    name.remove_suffix(1);
  return std::string(name);
}

std::FILE *open_trusted(const std::string &path) {
  std::FILE *f = std::fopen(path.c_str(), "r");
  if (!f)
    return nullptr;
  struct stat st {};
  // The open file is examined and not the path, so the checks apply to the very file that will be
  // read. Mode 0644 passes and 0664 does not; the owner must be the effective user or root.
  if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
      (st.st_uid != geteuid() && st.st_uid != 0)) {
    std::fclose(f);
    return nullptr;
  }
  return f;
}

// Reads a file into the table; false on a read error.
bool read_lines(std::FILE *f, LineTable &table) {
  table.lines.clear();
  // fgets takes at most kReadChunk characters here. A longer line arrives in pieces, and each
  // piece is normalised and stored as a line of its own.
  char chunk[kReadChunk + 1];
  while (std::fgets(chunk, sizeof chunk, f)) {
    std::string_view piece = chunk;
    if (piece.empty() || piece.front() == '#')
      continue;
    std::string line = normalise(piece);
    // Tested again after normalising, because a comment may be indented and a line of blanks only
    // becomes empty here.
    if (!line.empty() && line.front() != '#')
      table.lines.push_back(std::move(line));
  }
  // fgets returns null both at the end of the file and on an error; only ferror tells them apart.
  bool ok = !std::ferror(f);
  // The closing line ends every walk over key lines, and it guarantees that an entry is followed
  // by another line, which load_dsn reads without checking for the end of the table.
  table.lines.emplace_back("<>");
  return ok;
}

bool registry_string(const char *key_path, const char *name, std::string &value) {
  kqu_regkey key = nullptr;
  if (kqu_reg_open(key_path, 1, 0, &key) != 0)
    return false;
  char *text = nullptr;
  bool ok = kqu_reg_get_string(key, 0, name, &text) == 0 && text;
  // The text is copied before it is freed. If the key or the name is not found, value keeps what
  // it held.
  if (ok)
    value = text;
  kqu_free_string(text);
  kqu_reg_close(key);
  return ok && value.rfind(kDwordPrefix, 0) != 0;
}

bool known_key(const std::string &key) {
  return std::any_of(std::begin(kKnownKeys), std::end(kKnownKeys), [&](const char *k) { return key == k; });
}

// "SQLSTATE = number" of a MAPERROR line.
bool parse_map_error(std::string_view value, std::string &state, int32_t &number) {
  // The least that can match is five characters of state, " = " and one digit, nine in all. "08001
  // = 930129" gives state 08001 and number 930129.
  if (value.size() < kStateLength + 4 || value.substr(kStateLength, 3) != " = ")
    return false;
  state.assign(value.substr(0, kStateLength));
  std::string_view digits = value.substr(kStateLength + 3);
  // Nine digits are at most 999999999, which fits in 32 bits, so stoi below cannot overflow.
  if (digits.empty() || digits.size() > 9 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
    return false;
  number = std::stoi(std::string(digits));
  return true;
}

}  // namespace

LineKind line_kind(std::string_view line) {
  // Must be tested first, since "<>" would also pass as an entry with an empty name.
  if (line == "<>")
    return LineKind::End;
  if (bracketed(line, '[', ']'))
    return LineKind::Section;
  if (bracketed(line, '<', '>'))
    return LineKind::Entry;
  // Whatever is left counts as a key line, even without an equals sign, so callers have to test
  // for that themselves.
  return LineKind::Key;
}

std::string line_name(std::string_view line) {
  auto name = line_kind(line) == LineKind::Section ? bracketed(line, '[', ']') : bracketed(line, '<', '>');
  return name.value_or(std::string());
}

bool split_key_line(std::string_view line, std::string &key, std::string &value) {
  size_t eq = line.find('=');
  if (eq == std::string_view::npos)
    return false;
  // Relies on one blank on each side of the equals sign. In "HOST = db1" the sign is at 5, the key
  // is the first 4 characters and the value starts at 7. The test for 0 keeps eq - 1 from
  // wrapping.
  key = upper(line.substr(0, eq == 0 ? 0 : eq - 1));
  // The first equals sign splits the line, so "MAPERROR = 08001 = 930129" keeps "08001 = 930129"
  // as its value. "HOST =" is too short to have a value and gives an empty one.
  value = eq + 2 <= line.size() ? std::string(line.substr(eq + 2)) : std::string();
  return true;
}

std::string home_directory() {
  std::string home;
  registry_string(KQU_PRODUCT_KEY, "KqHome", home);
  return home;
}

bool chosen_config_from_registry(std::string &path) { return registry_string(kQciKey, "QciCfgFile", path); }

// Uses the same checks as the real read, so a file that would be passed over there is also
// reported as not opening here.
bool config_file_opens(const std::string &path) {
  std::FILE *f = open_trusted(path);
  if (f)
    std::fclose(f);
  return f != nullptr;
}

int apply_dbopt(DiagQueue &errors, std::string_view value, SqlConnHandle &conn, std::string_view key) {
  std::string k(key);
  // Keys starting with "C-" are accepted and dropped without being stored.
  if (k.rfind("C-", 0) == 0)
    return 0;
  // The comparison is exact, so the key must already be in upper case, as split_key_line delivers
  // it.
  if (!known_key(k)) {
    set_error(errors, Odb::BadEntry);
    return -1;
  }
  DsnSettings &s = conn.settings;
  if (k == "MAPERROR") {
    std::string state;
    int32_t number = 0;
    if (!parse_map_error(value, state, number)) {
      set_error(errors, Odb::BadMapError);
      return -1;
    }
    // MAPERROR may appear many times, so the pairs have a list of their own and do not reach the
    // key table below. A number seen again takes the newer state.
    auto it = std::find_if(s.map_errors.begin(), s.map_errors.end(), [&](const auto &m) { return m.first == number; });
    if (it != s.map_errors.end())
      it->second = state;
    else
      s.map_errors.emplace_back(number, state);
    return 0;
  }
  if (k == "NETWORK") {
    if (value != "TCP/IP" && value != "LAN") {
      set_error(errors, Odb::NoDataSource);
      return -1;
    }
    s.network.assign(value);
  } else if (k == "HOST") {
    s.host.assign(value);
  } else if (k == "SERVICE") {
    s.service.assign(value);
  } else if (k == "ACCOUNT") {
    s.account.assign(value);
  } else if (k == "USERNAME") {
    s.username.assign(value);
  }
  // A later value replaces an earlier one, so the order in which load_dsn applies its sources
  // decides which wins. The five connection keys above are stored here as well.
  auto it = std::find_if(s.keys.begin(), s.keys.end(), [&](const auto &kv) { return kv.first == k; });
  if (it != s.keys.end())
    it->second.assign(value);
  else
    s.keys.emplace_back(k, std::string(value));
  return 0;
}

namespace {

int apply_line(SqlConnHandle &conn, std::string_view line) {
  std::string key, value;
  // The result can be ignored: a line without an equals sign leaves the key empty, and apply_dbopt
  // refuses that as unknown. The callers that read the file test for the sign first so that they
  // can report NoConfig instead.
  split_key_line(line, key, value);
  return apply_dbopt(conn.diags, value, conn, key);
}

template <size_t N>
int apply_profile(SqlConnHandle &conn, const char *const (&lines)[N]) {
  for (const char *line : lines)
    if (apply_line(conn, line) != 0)
      return -1;
  return 0;
}

// Applies the key lines of the section "[name]"; 1 when the file has no
// such section.
int apply_section(SqlConnHandle &conn, const LineTable &table, const std::string &name) {
  auto it = std::find_if(table.lines.begin(), table.lines.end(), [&](const std::string &l) {
    return line_kind(l) == LineKind::Section && line_name(l) == name;
  });
  // A missing section returns 1 and records nothing, because only load_dsn knows whether that is
  // an error for the type.
  if (it == table.lines.end())
    return 1;
  for (++it; it != table.lines.end(); ++it) {
    LineKind kind = line_kind(*it);
    if (kind != LineKind::Key)
      break;
    if (it->find('=') == std::string::npos) {
      set_error(conn.diags, Odb::NoConfig);
      return -1;
    }
    if (apply_line(conn, *it) != 0)
      return -1;
  }
  return 0;
}

ConnKind kind_of(const std::string &type) {
  // The match is exact and the value of a key line is not put in upper case, so "velmora" counts
  // as Other.
  if (type == "VELMORA")
    return ConnKind::Velmora;
  if (type == "TARNIS")
    return ConnKind::Tarnis;
  if (type == "ODBC")
    return ConnKind::Odbc;
  return ConnKind::Other;
}

}  // namespace

// Settings are applied in layers, each overriding the one before: the generic profile, the
// built-in profile of the type, the file's section for that type, and last the lines of the entry
// itself.
int load_dsn(SqlConnHandle &conn, const std::string &name) {
  LineTable table;
  const char *chosen = conn.env && conn.env->chosen_config ? conn.env->chosen_config->c_str() : nullptr;
  if (qci_open_config(kFirstConfigName, kSecondConfigName, chosen, table) != 0) {
    set_error(conn.diags, Odb::NoConfig);
    return -1;
  }
  const auto &lines = table.lines;
  auto section = std::find(lines.begin(), lines.end(), std::string(kDataSourcesSection));
  if (section == lines.end()) {
    set_error(conn.diags, Odb::NoConfig);
    return -1;
  }
  auto entry = std::find_if(section, lines.end(), [&](const std::string &l) {
    return line_kind(l) == LineKind::Entry && line_name(l) == name;
  });
  conn.settings = DsnSettings{};
  conn.dsn = name;
  // An unknown name is not an error here. It is loaded as type ODBC with no entry lines, and
  // check_connect then turns it down with OdbcSource.
  std::string type = "ODBC";
  auto pos = entry;
  if (entry != lines.end()) {
    ++pos;
    std::string key, value;
    // DBMSTYPE must be the first line of an entry, because the type selects the profile and
    // section that have to be applied before the entry's other lines.
    if (line_kind(*pos) != LineKind::Key || !split_key_line(*pos, key, value) || key != "DBMSTYPE") {
      set_error(conn.diags, Odb::BadEntry);
      return -1;
    }
    type = value;
    ++pos;
  }
  conn.settings.dbms_type = type;
  if (apply_profile(conn, dsn::kGenericProfile) != 0)
    return -1;
  int rc = 0;
  if (type == "VELMORA")
    rc = apply_profile(conn, dsn::kVelmoraProfile) != 0 ? -1 : apply_profile(conn, kVelmoraMapErrors);
  else if (type == "TARNIS")
    rc = apply_profile(conn, dsn::kTarnisProfile);
  else if (type == "ODBC")
    rc = apply_profile(conn, dsn::kOdbcProfile);
  if (rc != 0)
    return -1;
  if (type != "GENERIC") {
    rc = apply_section(conn, table, type);
    if (rc < 0)
      return -1;
    // The section is optional for the types kind_of knows. For another type it is the only
    // description there is, so its absence is an error; GENERIC needs no section and does not look
    // for one.
    if (rc == 1 && kind_of(type) == ConnKind::Other) {
      set_error(conn.diags, Odb::NoDbmsType);
      return -1;
    }
  }
  if (entry != lines.end()) {
    if (type != "ODBC") {
      std::string key, value;
      // For types other than ODBC, NETWORK must be the second line, directly after DBMSTYPE. The
      // remaining lines may come in any order.
      if (line_kind(*pos) != LineKind::Key || !split_key_line(*pos, key, value) || key != "NETWORK") {
        set_error(conn.diags, Odb::BadEntry);
        return -1;
      }
      if (apply_dbopt(conn.diags, value, conn, key) != 0)
        return -1;
      ++pos;
    }
    for (; pos != lines.end() && line_kind(*pos) == LineKind::Key; ++pos) {
      if (pos->find('=') == std::string::npos) {
        set_error(conn.diags, Odb::NoConfig);
        return -1;
      }
      if (apply_line(conn, *pos) != 0)
        return -1;
    }
  }
  // The kind is set only when everything has been applied. After a failure it still has its
  // earlier value, although settings may already have been replaced.
  conn.kind = kind_of(type);
  conn.dbms_name = type;
  bool odbc = conn.kind == ConnKind::Odbc;
  conn.rpc_sqlstate = odbc ? "IM994" : "IM985";
  conn.rpc_message = odbc ? 23 : 59;
  return 0;
}

int check_connect(SqlConnHandle &conn, std::string_view account) {
  // The kind is judged before the credentials, so a source that cannot be connected reports that
  // and not a missing user or password.
  if (conn.kind == ConnKind::Odbc) {
    set_error(conn.diags, Odb::OdbcSource);
    return -1;
  }
  if (conn.kind != ConnKind::Velmora && conn.kind != ConnKind::Tarnis) {
    set_error(conn.diags, Odb::NotAServer);
    return -1;
  }
  // Every server connection logs on with its account, user and password,
  // the local machine's included.
  if (account.empty() && conn.settings.account.empty()) {
    set_error(conn.diags, Odb::BadLength);
    return -1;
  }
  if (conn.user.empty() && conn.settings.username.empty()) {
    set_error(conn.diags, Odb::UserName);
    return -1;
  }
  // Account and user may come from the data source's settings, but the password has to be on the
  // connection itself.
  if (conn.password.empty()) {
    set_error(conn.diags, Odb::Password);
    return -1;
  }
  return 0;
}

}  // namespace velmora::qci

using namespace velmora::qci;

int qci_open_config(const char *first_name, const char *second_name, const char *chosen_path, LineTable &lines) {
  std::unique_ptr<std::FILE, QciFileCloser> f;
  // A chosen file that is missing or fails the checks is passed over silently, and the search goes
  // on with the standard names.
  if (chosen_path)
    f.reset(open_trusted(chosen_path));
  for (const char *name : {first_name, second_name})
    if (!f && name)
      f.reset(open_trusted(std::string("./") + name));
  // The current directory has been tried for both names by now. Here each name is looked for in
  // the home directory and then on the search path before the next name gets its turn, so the
  // first name on the path comes before the second name in the home directory.
  for (const char *name : {first_name, second_name}) {
    if (f || !name)
      continue;
    f = qci_open_in_home(name);
    if (!f) {
      std::string found = search_path_find(name);
      if (!found.empty())
        f.reset(open_trusted(found));
    }
  }
  if (!f)
    return -1;
  // The search ends with the first file that opens. If reading it fails, the result is -1 and no
  // other file is tried.
  return read_lines(f.get(), lines) ? 0 : -1;
}

std::unique_ptr<std::FILE, QciFileCloser> qci_open_in_home(const char *name) {
  std::string home = home_directory();
  // Without this test an empty home would give "/" plus the name, a file in the root directory.
  if (home.empty() || !name)
    return nullptr;
  return std::unique_ptr<std::FILE, QciFileCloser>(open_trusted(home + "/" + name));
}
