// The text configuration file "kqconfig": the parse of the file over a
// configuration record (include/velmora/config_text.h), each line by the
// rule of its tunable in the tunables' table (velmora/config_tunables.h),
// which also gives the record word, its unit and the legal values.
//
// A line is read 510 characters at a time (a longer line goes on as the
// next one, counted again); a line that is empty or starts with "#" is
// skipped; the name runs to the first blank or tab and is compared exactly;
// an unknown name is skipped without a message; the value is the rest with
// leading blanks and tabs removed. Every failure prints its message, then
// LCF0001 with the line, and ends the parse.
#include "config_messages.h"

#include "velmora/config_text.h"
#include "velmora/config_tunables.h"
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

using R = TextRule;

constexpr size_t kReadChunk = 510;
constexpr uint32_t kWideDigits = 8;
// The least a failing BLKMAX line names (LCF0002), whatever the rule.
constexpr int kBlkmaxShownLeast = 1;
constexpr int32_t kTsDefaultTimeout = 60;

// The decimal integer at the start of the value (sign and digits, up to
// the first other character; 0 without digits), clamped to 32 bits.
int32_t integer(const std::string &v) {
  long long n = std::strtoll(v.c_str(), nullptr, 10);
  if (n > INT32_MAX) n = INT32_MAX;
  if (n < INT32_MIN) n = INT32_MIN;
  return static_cast<int32_t>(n);
}

// The parse of one file: the record, where MAXRLOCK was given, and the
// result of each line.
class Parser {
public:
  explicit Parser(kqconfig_rec *rec) : rec_(rec) {}

  // Applies one line's value; false when the line fails (its own message
  // printed, LCF0001 still to come).
  bool apply(const ConfigTunable &t, const std::string &v, int line, const std::string &text);
  bool finish();

private:
  // An integer within the tunable's legal values: LCF0002 below them,
  // LCF0013 above them.
  bool in_range(const ConfigTunable &t, int32_t n) {
    if (n < t.least) {
      print_message(velmora::error_output(), "LCF", 2, t.name, static_cast<int>(t.least));
      return false;
    }
    if (n > t.greatest) {
      print_message(velmora::error_output(), "LCF", 13, t.name, static_cast<int>(t.greatest));
      return false;
    }
    return true;
  }
  void set(const ConfigTunable &t, int64_t value) { set_tunable_value(*rec_, t, value); }
  bool own(const ConfigTunable &t, const std::string &v, int line, const std::string &text);
  bool wide0(const std::string &v);
  bool temp_dir(const ConfigTunable &t, const std::string &v);

  kqconfig_rec *rec_;
  int maxrlock_line_ = 0;
  std::string maxrlock_text_;
};

bool Parser::apply(const ConfigTunable &t, const std::string &v, int line, const std::string &text) {
  if (t.rule == R::Refused) return false;
  if (v.empty() && t.word != KQC_KQTEMP) return false;
  const int32_t n = integer(v);
  switch (t.rule) {
  case R::AtLeast:
    if (!in_range(t, n)) return false;
    set(t, n);
    return true;
  case R::Flag:
    set(t, n != 0 ? 1 : 0);
    return true;
  case R::Plain:
    set(t, n);
    return true;
  case R::Text:
    if (set_tunable_text(*rec_, t, v)) return true;
    print_message(velmora::error_output(), "LCF", 4, t.name);
    return false;
  case R::Refused:
    return false;
  case R::Own:
    return own(t, v, line, text);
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
bool Parser::temp_dir(const ConfigTunable &t, const std::string &v) {
  if (static_cast<int64_t>(v.size()) > t.greatest) {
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
  return set_tunable_text(*rec_, t, v);
}

bool Parser::own(const ConfigTunable &t, const std::string &v, int line, const std::string &text) {
  const int32_t n = integer(v);
  switch (t.word) {
  case KQC_WIDE0:
    return wide0(v);
  case KQC_KQTEMP:
    return temp_dir(t, v);
  case KQC_SCRMAX:
    if (n < static_cast<int32_t>(rec_->w[KQC_SCRMIN])) {
      print_message(velmora::error_output(), "LCF", 9);
      return false;
    }
    if (!in_range(t, n)) return false;
    set(t, n);
    return true;
  case KQC_BLKMAX:
    if (!tunable_legal(t, n)) {
      print_message(velmora::error_output(), "LCF", 2, t.name, kBlkmaxShownLeast);
      return false;
    }
    set(t, n);
    return true;
  case KQC_MAXRLOCK:
    if (!in_range(t, n)) return false;
    set(t, n);
    maxrlock_line_ = line;
    maxrlock_text_ = text;
    return true;
  case KQC_ISOMODE:
    set(t, n == 1 || n == 2 ? n : 0);
    return true;
  case KQC_NLSDEFPTRMAP:
    if (!set_tunable_text(*rec_, t, v)) {
      print_message(velmora::error_output(), "LCF", 4, t.name);
      return false;
    }
    set_tunable_text(*rec_, *config_tunable("NLSDEFTERMMAP", false), v);
    return true;
  case KQC_LOGSYCNT:
    set(t, n > 1 ? n : 0);
    return true;
  case KQC_LOGSYINT: {
    int32_t r = n > 4 ? n : n >= 1 ? 5 : 0;
    if (r == 0 && rec_->w[KQC_LOGSYCNT] != 0) r = 120;
    set(t, r);
    return true;
  }
  case KQC_QDRBLKS:
    if (rec_->w[KQC_QDRMODE] == 0) {
      set(t, 0);
      return true;
    }
    if (n > t.greatest) return in_range(t, n);
    set(t, n < static_cast<int32_t>(kQdrLeastBlocks) ? kQdrLeastBlocks : n);
    return true;
  case KQC_64BIT_FILES:
    set(t, n == 0 ? 0 : n == -1 ? -1 : 1);
    return true;
  case KQC_TSTIMEOUT:
    set(t, n >= 1 ? n : kTsDefaultTimeout);
    return true;
  case KQC_MAXKEYSIZE:
    if (!tunable_legal(t, n)) {
      print_message(velmora::error_output(), "LCF", 10, t.name);
      return false;
    }
    set(t, n);
    return true;
  case KQC_FLAGS: // SMISDATA and ALLOWMARKS take 1 only, MALLOCTRACING any non-zero
    set(t, t.arg == KQC_FLAG_MALLOCTRACING ? n != 0 : n == 1);
    return true;
  case KQC_EXACTNUMERIC:
    if (!tunable_legal(t, n)) {
      print_message(velmora::error_output(), "LCF", 12, t.name);
      return false;
    }
    set(t, n);
    return true;
  case KQC_CENTURYPIVOT:
    if (!tunable_legal(t, n)) return false;
    set(t, n);
    return true;
  case KQC_SPINTRIES:
    set(t, n >= 5 && n <= 500 ? n : 0);
    return true;
  case KQC_SPINSLEEP:
    set(t, n < 50 ? 0 : n > 50000 ? 50000 : n);
    return true;
  case KQC_KQTSORT:
    set(t, n == 0 || n == 1 ? n : 0);
    return true;
  case KQC_TIMEACCURACY:
    set(t, n == 0 || n == 1 ? n : 1);
    return true;
  case KQC_TXWMFSYNCMODE:
  case KQC_FMT_TEXTMARK:
  case KQC_RXMATCHFIELD:
    set(t, n >= 0 && n <= t.greatest ? n : 0);
    return true;
  case KQC_KQLOGSWITCH:
    set(t, n < 0 ? 0 : n);
    return true;
  case KQC_SUSP_IO_WAIT:
    set(t, n >= 1 ? n : 1);
    return true;
  default:
    return false;
  }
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
  // Replication switched on over a store without a buffer (no QDRBLKS line
  // read under QDRMODE) gets the least one.
  if (rec_->w[KQC_QDRMODE] != 0 && rec_->w[KQC_QDRBLKS] < kQdrLeastBlocks) rec_->w[KQC_QDRBLKS] = kQdrLeastBlocks;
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
    const velmora::ConfigTunable *t = velmora::config_tunable(name, false);
    if (t == nullptr || t->id == 0) continue;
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
