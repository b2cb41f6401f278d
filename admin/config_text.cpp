// The text configuration file "kqconfig": its 105 tunables, each with the
// rule that checks its value and the record field it sets, and the parse of
// the file over a configuration record (include/velmora/config_text.h).
//
// A line is read 510 characters at a time (a longer line goes on as the
// next one, counted again); a line that is empty or starts with "#" is
// skipped; the name runs to the first blank or tab and is compared exactly;
// an unknown name is skipped without a message; the value is the rest with
// leading blanks and tabs removed. Every failure prints its message, then
// LCF0001 with the line, and ends the parse.
#include "config_messages.h"

#include "velmora/config_text.h"
#include "velmora/output_buffer.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace velmora::admin {
namespace {

// How a tunable's value is checked and stored.
enum class Rule {
  AtLeast,       // integer >= min, else LCF0002 (name, min)
  Kilobytes,     // integer >= min, stored x 1024
  Flag,          // 1 when non-zero
  Plain,         // any integer
  Text,          // copied with its NUL into width bytes, else LCF0004
  Refused,       // the line always fails
  Special,       // its own rule (apply_special)
};

struct Tunable {
  const char *name;
  int field; // record word; -1 for a refused line
  Rule rule;
  int arg; // the minimum, or the text field's width in bytes
};

// Ids 1 to 105 in order.
const Tunable kTunables[] = {
    {"MFILES", KQC_MFILES, Rule::AtLeast, 1},
    {"WIDE0", KQC_WIDE0, Rule::Special, 0},
    {"KQSPOOL", -1, Rule::Refused, 0},
    {"KQTEMP", KQC_KQTEMP, Rule::Special, 128},
    {"SCRMIN", KQC_SCRMIN, Rule::AtLeast, 1},
    {"SCRMAX", KQC_SCRMAX, Rule::Special, 0},
    {"SCRSIZE", KQC_SCRSIZE, Rule::AtLeast, 512},
    {"QDEPTH", KQC_QDEPTH, Rule::AtLeast, 0},
    {"HISTSTK", KQC_HISTSTK, Rule::AtLeast, 1},
    {"QSRUNSZ", KQC_QSRUNSZ, Rule::AtLeast, 2},
    {"QSBRNCH", KQC_QSBRNCH, Rule::AtLeast, 2},
    {"QSDEPTH", KQC_QSDEPTH, Rule::AtLeast, 1},
    {"QSMXKEY", KQC_QSMXKEY, Rule::AtLeast, 1},
    {"ULIMIT", -1, Rule::Refused, 0},
    {"FSEMNUM", KQC_FSEMNUM, Rule::AtLeast, 1},
    {"GSEMNUM", KQC_GSEMNUM, Rule::AtLeast, 1},
    {"PSEMNUM", KQC_PSEMNUM, Rule::AtLeast, 1},
    {"FLTABSZ", KQC_FLTABSZ, Rule::AtLeast, 1},
    {"GLTABSZ", KQC_GLTABSZ, Rule::AtLeast, 1},
    {"RLTABSZ", KQC_RLTABSZ, Rule::AtLeast, 1},
    {"PAKTIME", KQC_PAKTIME, Rule::AtLeast, 1},
    {"QBREAK", KQC_QBREAK, Rule::Flag, 0},
    {"T30FILE", KQC_T30FILE, Rule::AtLeast, 1},
    {"KQSYNC", KQC_KQSYNC, Rule::Flag, 0},
    {"VDIVDEF", KQC_VDIVDEF, Rule::Flag, 0},
    {"NETTIME", KQC_NETTIME, Rule::AtLeast, 1},
    {"OPENCHK", KQC_OPENCHK, Rule::Flag, 0},
    {"TXMODE", KQC_TXMODE, Rule::AtLeast, 0},
    {"TXMEM", KQC_TXMEM, Rule::Kilobytes, 1},
    {"OPTMEM", KQC_OPTMEM, Rule::Kilobytes, 1},
    {"SELBUF", KQC_SELBUF, Rule::Kilobytes, 1},
    {"RLOWNER", KQC_RLOWNER, Rule::AtLeast, 1},
    {"BLKMAX", KQC_BLKMAX, Rule::Special, 1},
    {"PICKNULL", KQC_PICKNULL, Rule::Flag, 0},
    {"SYNCALOC", KQC_SYNCALOC, Rule::Flag, 0},
    {"MAXRLOCK", KQC_MAXRLOCK, Rule::Special, 1},
    {"ISOMODE", KQC_ISOMODE, Rule::Special, 0},
    {"PKRJUST", KQC_PKRJUST, Rule::Flag, 0},
    {"LOGBLSZ", KQC_LOGBLSZ, Rule::AtLeast, 512},
    {"LOGBLNUM", KQC_LOGBLNUM, Rule::AtLeast, 4},
    {"NLSMODE", KQC_NLSMODE, Rule::AtLeast, 0},
    {"NLSREADELSE", KQC_NLSREADELSE, Rule::AtLeast, 0},
    {"NLSWRITEELSE", KQC_NLSWRITEELSE, Rule::AtLeast, 0},
    {"NLSDEFFILEMAP", KQC_NLSDEFFILEMAP, Rule::Text, 32},
    {"NLSDEFDIRMAP", KQC_NLSDEFDIRMAP, Rule::Text, 32},
    {"NLSNEWFILEMAP", KQC_NLSNEWFILEMAP, Rule::Text, 32},
    {"NLSNEWDIRMAP", KQC_NLSNEWDIRMAP, Rule::Text, 32},
    {"NLSDEFPTRMAP", KQC_NLSDEFPTRMAP, Rule::Special, 32},
    {"NLSDEFTERMMAP", KQC_NLSDEFTERMMAP, Rule::Text, 32},
    {"NLSDEFDEVMAP", KQC_NLSDEFDEVMAP, Rule::Text, 32},
    {"NLSDEFGCIMAP", KQC_NLSDEFGCIMAP, Rule::Text, 32},
    {"NLSDEFSRVMAP", KQC_NLSDEFSRVMAP, Rule::Text, 32},
    {"NLSDEFSEQMAP", KQC_NLSDEFSEQMAP, Rule::Text, 32},
    {"NLSOSMAP", KQC_NLSOSMAP, Rule::Text, 32},
    {"PROCACMD", KQC_PROCACMD, Rule::Flag, 0},
    {"PROCRCMD", KQC_PROCRCMD, Rule::Flag, 0},
    {"PROCPRMT", KQC_PROCPRMT, Rule::Flag, 0},
    {"ALLOWNFS", KQC_ALLOWNFS, Rule::Flag, 0},
    {"CSHDISPATCH", KQC_CSHDISPATCH, Rule::Text, 128},
    {"SHDISPATCH", KQC_SHDISPATCH, Rule::Text, 128},
    {"DOSDISPATCH", KQC_DOSDISPATCH, Rule::Text, 128},
    {"LAYERSEL", KQC_LAYERSEL, Rule::Flag, 0},
    {"OCVDATE", KQC_OCVDATE, Rule::Flag, 0},
    {"LOGSYCNT", KQC_LOGSYCNT, Rule::Special, 0},
    {"LOGSYINT", KQC_LOGSYINT, Rule::Special, 0},
    {"NLSLCMODE", KQC_NLSLCMODE, Rule::AtLeast, 0},
    {"NLSDEFUSERLC", KQC_NLSDEFUSERLC, Rule::Text, 32},
    {"NLSDEFSRVLC", KQC_NLSDEFSRVLC, Rule::Text, 32},
    {"MODFPTRS", KQC_MODFPTRS, Rule::Flag, 0},
    {"THDR512", KQC_THDR512, Rule::Flag, 0},
    {"QDRMODE", KQC_QDRMODE, Rule::Flag, 0},
    {"QDRBLKS", KQC_QDRBLKS, Rule::Special, 0},
    {"MAXERRLOGENT", KQC_MAXERRLOGENT, Rule::AtLeast, 1},
    {"JOINBUF", KQC_JOINBUF, Rule::AtLeast, 1},
    {"AFFNMODE", -1, Rule::Refused, 0},
    {"64BIT_FILES", KQC_64BIT_FILES, Rule::Special, 0},
    {"TSTIMEOUT", KQC_TSTIMEOUT, Rule::Special, 0},
    {"RXOPENDEFAULT", KQC_RXOPENDEFAULT, Rule::Flag, 0},
    {"MAXKEYSIZE", KQC_MAXKEYSIZE, Rule::Special, 0},
    {"SMISDATA", KQC_FLAGS, Rule::Special, 0},
    {"EXACTNUMERIC", KQC_EXACTNUMERIC, Rule::Special, 0},
    {"MALLOCTRACING", KQC_FLAGS, Rule::Special, 0},
    {"CENTURYPIVOT", KQC_CENTURYPIVOT, Rule::Special, 0},
    {"NLSDEFSOCKMAP", KQC_NLSDEFSOCKMAP, Rule::Text, 32},
    {"SPINTRIES", KQC_SPINTRIES, Rule::Special, 0},
    {"SPINSLEEP", KQC_SPINSLEEP, Rule::Special, 0},
    {"CONVERT_EURO", KQC_CONVERT_EURO, Rule::Plain, 0},
    {"SYSTEM_EURO", KQC_SYSTEM_EURO, Rule::Plain, 0},
    {"TERM_EURO", KQC_TERM_EURO, Rule::Plain, 0},
    {"SQLNULL", KQC_SQLNULL, Rule::Plain, 0},
    {"KQNET_CONNECT", KQC_KQNET_CONNECT, Rule::Plain, 0},
    {"ALLOWMARKS", KQC_FLAGS, Rule::Special, 0},
    {"PICKDATE", KQC_PICKDATE, Rule::Plain, 0},
    {"PICK_MT", KQC_PICK_MT, Rule::Plain, 0},
    {"KQTSORT", KQC_KQTSORT, Rule::Special, 0},
    {"PHANTOMSAMEKQ", KQC_PHANTOMSAMEKQ, Rule::Plain, 0},
    {"CPLOGRLS", KQC_CPLOGRLS, Rule::Plain, 0},
    {"BGINPUTTIMEOUT", KQC_BGINPUTTIMEOUT, Rule::Plain, 0},
    {"TXNEXTHOLD", KQC_TXNEXTHOLD, Rule::Plain, 0},
    {"TIMEACCURACY", KQC_TIMEACCURACY, Rule::Special, 0},
    {"TXWMFSYNCMODE", KQC_TXWMFSYNCMODE, Rule::Special, 0},
    {"FMT_TEXTMARK", KQC_FMT_TEXTMARK, Rule::Special, 0},
    {"RX_MATCHFIELD", KQC_RXMATCHFIELD, Rule::Special, 0},
    {"KQLOGSWITCH", KQC_KQLOGSWITCH, Rule::Special, 0},
    {"SUSP_IO_WAIT", KQC_SUSP_IO_WAIT, Rule::Special, 0},
};
static_assert(sizeof kTunables / sizeof kTunables[0] == 105, "the text file knows 105 tunables");

constexpr size_t kReadChunk = 510;
constexpr size_t kMaxTempPath = 112;
constexpr uint32_t kWideDigits = 8;

// The decimal integer at the start of the value (sign and digits, up to
// the first other character; 0 without digits), clamped to 32 bits.
int32_t integer(const std::string &v) {
  long long n = std::strtoll(v.c_str(), nullptr, 10);
  if (n > INT32_MAX) n = INT32_MAX;
  if (n < INT32_MIN) n = INT32_MIN;
  return static_cast<int32_t>(n);
}

void set_bit(kqconfig_rec *rec, uint32_t bit, bool on) {
  if (on)
    rec->w[KQC_FLAGS] |= bit;
  else
    rec->w[KQC_FLAGS] &= ~bit;
}

uint32_t as_word(int32_t v) {
  return static_cast<uint32_t>(v);
}

// Copies the text with its NUL into width bytes at the field; false when
// it does not fit.
bool put_text(kqconfig_rec *rec, int field, int width, const std::string &v) {
  if (v.size() + 1 > static_cast<size_t>(width)) return false;
  auto *p = reinterpret_cast<unsigned char *>(&rec->w[field]);
  std::memset(p, 0, static_cast<size_t>(width));
  std::memcpy(p, v.data(), v.size());
  return true;
}

// The parse of one file: the record, where MAXRLOCK was given, and the
// result of each line.
class Parser {
public:
  explicit Parser(kqconfig_rec *rec) : rec_(rec) {}

  // Applies one line's value; false when the line fails (its own message
  // printed, LCF0001 still to come).
  bool apply(const Tunable &t, const std::string &v, int line, const std::string &text);
  bool finish();

private:
  bool at_least(const Tunable &t, int32_t n) {
    if (n >= t.arg) return true;
    print_message(velmora::error_output(), "LCF", 2, t.name, t.arg);
    return false;
  }
  bool special(const Tunable &t, const std::string &v, int line, const std::string &text);
  bool wide0(const std::string &v);
  bool temp_dir(const Tunable &t, const std::string &v);

  kqconfig_rec *rec_;
  int maxrlock_line_ = 0;
  std::string maxrlock_text_;
};

bool Parser::apply(const Tunable &t, const std::string &v, int line, const std::string &text) {
  if (t.rule == Rule::Refused) return false;
  if (v.empty() && t.field != KQC_KQTEMP) return false;
  const int32_t n = integer(v);
  switch (t.rule) {
  case Rule::AtLeast:
    if (!at_least(t, n)) return false;
    rec_->w[t.field] = as_word(n);
    return true;
  case Rule::Kilobytes:
    if (!at_least(t, n)) return false;
    rec_->w[t.field] = as_word(n) * 1024u;
    return true;
  case Rule::Flag:
    rec_->w[t.field] = n != 0 ? 1 : 0;
    return true;
  case Rule::Plain:
    rec_->w[t.field] = as_word(n);
    return true;
  case Rule::Text:
    if (put_text(rec_, t.field, t.arg, v)) return true;
    print_message(velmora::error_output(), "LCF", 4, t.name);
    return false;
  case Rule::Refused:
    return false;
  case Rule::Special:
    return special(t, v, line, text);
  }
  return false;
}

// WIDE0: lower-cased, a leading "0x" dropped, written over eight zero
// digits and read as hexadecimal. More than eight digits do not fit the
// word and are refused.
bool Parser::wide0(const std::string &value) {
  std::string v = value;
  for (char &c : v)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (v.compare(0, 2, "0x") == 0) v.erase(0, 2);
  std::string digits(kWideDigits, '0');
  bool ok = v.size() <= kWideDigits;
  if (ok) {
    digits.replace(0, v.size(), v);
    char *stop = nullptr;
    const unsigned long n = std::strtoul(digits.c_str(), &stop, 16);
    ok = stop != digits.c_str() && std::isxdigit(static_cast<unsigned char>(digits[0]));
    if (ok) rec_->w[KQC_WIDE0] = static_cast<uint32_t>(n);
  }
  if (!ok) print_message(velmora::error_output(), "LCF", 3);
  return ok;
}

// KQTEMP: empty, or an absolute path ("/..." or, as written on other
// systems, "X:..." or two leading separators) of an existing directory.
bool Parser::temp_dir(const Tunable &t, const std::string &v) {
  if (v.size() > kMaxTempPath) {
    print_message(velmora::error_output(), "LCF", 4, t.name);
    return false;
  }
  auto sep = [](char c) { return c == '/' || c == '\\'; };
  const bool absolute =
      v.empty() || v[0] == '/' || (v.size() >= 2 && (v[1] == ':' || (sep(v[0]) && sep(v[1]))));
  if (!absolute) {
    print_message(velmora::error_output(), "LCF", 5, t.name);
    return false;
  }
  if (!v.empty()) {
    struct stat st {};
    if (::stat(v.c_str(), &st) != 0) {
      std::perror("kqconfig");
      print_message(velmora::error_output(), "LCF", 6, t.name);
      return false;
    }
    if (!S_ISDIR(st.st_mode)) {
      print_message(velmora::error_output(), "LCF", 7, t.name);
      return false;
    }
  }
  return put_text(rec_, t.field, t.arg, v);
}

bool Parser::special(const Tunable &t, const std::string &v, int line, const std::string &text) {
  const int32_t n = integer(v);
  uint32_t *w = &rec_->w[t.field];
  const std::string name = t.name;
  if (name == "WIDE0") return wide0(v);
  if (name == "KQTEMP") return temp_dir(t, v);
  if (name == "SCRMAX") {
    if (n < static_cast<int32_t>(rec_->w[KQC_SCRMIN])) {
      print_message(velmora::error_output(), "LCF", 9);
      return false;
    }
    *w = as_word(n);
  } else if (name == "BLKMAX") {
    if (n < 512 || n % 512 != 0) {
      print_message(velmora::error_output(), "LCF", 2, t.name, t.arg);
      return false;
    }
    *w = as_word(n);
  } else if (name == "MAXRLOCK") {
    if (!at_least(t, n)) return false;
    *w = as_word(n);
    maxrlock_line_ = line;
    maxrlock_text_ = text;
  } else if (name == "ISOMODE") {
    *w = n == 1 || n == 2 ? as_word(n) : 0;
  } else if (name == "NLSDEFPTRMAP") {
    if (!put_text(rec_, t.field, t.arg, v)) {
      print_message(velmora::error_output(), "LCF", 4, t.name);
      return false;
    }
    put_text(rec_, KQC_NLSDEFTERMMAP, t.arg, v);
  } else if (name == "LOGSYCNT") {
    *w = n > 1 ? as_word(n) : 0;
  } else if (name == "LOGSYINT") {
    uint32_t r = n > 4 ? as_word(n) : n >= 1 ? 5 : 0;
    if (r == 0 && rec_->w[KQC_LOGSYCNT] != 0) r = 120;
    *w = r;
  } else if (name == "QDRBLKS") {
    *w = rec_->w[KQC_QDRMODE] != 0 ? as_word(n < 10 ? 10 : n) : 0;
  } else if (name == "64BIT_FILES") {
    *w = n == 0 ? 0 : n == -1 ? 0xFFFFFFFFu : 1;
  } else if (name == "TSTIMEOUT") {
    *w = n >= 1 ? as_word(n) : 60;
  } else if (name == "MAXKEYSIZE") {
    if (n != 255 && (n < 256 || n > 2048 || n % 64 != 0)) {
      print_message(velmora::error_output(), "LCF", 10, t.name);
      return false;
    }
    *w = as_word(n);
    set_bit(rec_, KQC_FLAG_MAXKEYSIZE, n != 255);
  } else if (name == "SMISDATA") {
    set_bit(rec_, KQC_FLAG_SMISDATA, n == 1);
  } else if (name == "MALLOCTRACING") {
    set_bit(rec_, KQC_FLAG_MALLOCTRACING, n != 0);
  } else if (name == "ALLOWMARKS") {
    set_bit(rec_, KQC_FLAG_ALLOWMARKS, n == 1);
  } else if (name == "EXACTNUMERIC") {
    if (n < 15 || n > 57) {
      print_message(velmora::error_output(), "LCF", 12, t.name);
      return false;
    }
    *w = as_word(n);
  } else if (name == "CENTURYPIVOT") {
    if (!((n >= 0 && n <= 99) || (n >= 1000 && n <= 9999))) return false;
    *w = as_word(n);
  } else if (name == "SPINTRIES") {
    *w = n >= 5 && n <= 500 ? as_word(n) : 0;
  } else if (name == "SPINSLEEP") {
    *w = n < 50 ? 0 : n > 50000 ? 50000 : as_word(n);
  } else if (name == "KQTSORT") {
    *w = n == 0 || n == 1 ? as_word(n) : 0;
  } else if (name == "TIMEACCURACY") {
    *w = n == 0 || n == 1 ? as_word(n) : 1;
  } else if (name == "TXWMFSYNCMODE") {
    *w = n >= 0 && n <= 3 ? as_word(n) : 0;
  } else if (name == "FMT_TEXTMARK" || name == "RX_MATCHFIELD") {
    *w = n >= 0 && n <= 2 ? as_word(n) : 0;
  } else if (name == "KQLOGSWITCH") {
    *w = n < 0 ? 0 : as_word(n);
  } else if (name == "SUSP_IO_WAIT") {
    *w = n >= 1 ? as_word(n) : 1;
  }
  return true;
}

// The end-of-file checks: MAXRLOCK below RLTABSZ (else LCF0011 and LCF0001
// naming the MAXRLOCK line, or, without one, the record's own value as
// line 0), then SPINSLEEP's default when SPINTRIES is set.
bool Parser::finish() {
  if (rec_->w[KQC_MAXRLOCK] >= rec_->w[KQC_RLTABSZ]) {
    print_message(velmora::error_output(), "LCF", 11);
    const std::string text =
        maxrlock_line_ != 0 ? maxrlock_text_ : "MAXRLOCK " + std::to_string(rec_->w[KQC_MAXRLOCK]);
    print_message(velmora::error_output(), "LCF", 1, maxrlock_line_, text.c_str());
    return false;
  }
  if (rec_->w[KQC_SPINTRIES] != 0 && rec_->w[KQC_SPINSLEEP] == 0) rec_->w[KQC_SPINSLEEP] = 5000;
  return true;
}

struct FileCloser {
  void operator()(std::FILE *f) const { std::fclose(f); }
};

} // namespace
} // namespace velmora::admin

using namespace velmora::admin;

extern "C" KQ_EXPORT int parse_kqconfig(kqconfig_rec *rec) {
  if (rec == nullptr) return -1;
  std::unique_ptr<std::FILE, FileCloser> in(std::fopen("kqconfig", "r"));
  if (!in) {
    std::perror("kqconfig");
    return -1;
  }
  rec->w[KQC_NLSMODE] = 0;
  rec->w[KQC_64BIT_FILES] = 0xFFFFFFFFu;
  Parser parser(rec);
  char buf[kReadChunk + 1];
  int line = 0;
  while (std::fgets(buf, sizeof buf, in.get()) != nullptr) {
    ++line;
    std::string text = buf;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.empty() || text[0] == '#') continue;
    const size_t end = text.find_first_of(" \t");
    const std::string name = text.substr(0, end);
    const Tunable *t = nullptr;
    for (const auto &cand : kTunables)
      if (name == cand.name) t = &cand;
    if (t == nullptr) continue;
    std::string value;
    if (end != std::string::npos) {
      const size_t from = text.find_first_not_of(" \t", end);
      if (from != std::string::npos) value = text.substr(from);
    }
    if (!parser.apply(*t, value, line, text)) {
      print_message(velmora::error_output(), "LCF", 1, line, text.c_str());
      return -1;
    }
  }
  return parser.finish() ? 0 : -1;
}
