// The configuration store ".kqconfig": reading it into a record
// (read_config), the record of every default, the store's text of a record
// (which the regeneration of admin/ writes), and the words of the attached
// configuration. Names, words, units, ranges and defaults come from the
// tunables' table (platform/config_tunables.cpp).
//
// A line is "NAME value"; "#" starts a comment line, and may follow a
// numeric value. Numbers are decimal or 0x hexadecimal (a sign only where
// the tunable takes values below 0). A text is the rest of the line, which
// may be empty, or a double-quoted text. Names compare without regard to
// case. Tunables not given keep their defaults, but for QDRBLKS under
// QDRMODE (the least buffer) and MAXRLOCK not below a smaller RLTABSZ (one
// less than RLTABSZ, where that is 1 or more; only a MAXRLOCK given must
// be below RLTABSZ).
#include "msgtext.h"

#include "velmora/config_store.h"
#include "velmora/config_tunables.h"
#include "velmora/kqconfig.h"
#include "velmora/mainseg.h"
#include "velmora/service.h"
#include "velmora/output_buffer.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace velmora {
namespace {

using U = TunableUnit;
using Tunable = ConfigTunable;

std::string trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// A text as the store writes it: as it stands, or between double quotes
// when it starts with one or starts or ends with a blank, which the reader
// would otherwise take away.
std::string store_form(const std::string &text) {
  const bool quote = !text.empty() && (text.front() == '"' || std::isspace(static_cast<unsigned char>(text.front())) ||
                                       std::isspace(static_cast<unsigned char>(text.back())));
  return quote ? '"' + text + '"' : text;
}

// Why a value is out of range, after "NAME value".
std::string range_text(const Tunable &t) {
  switch (t.word) {
  case KQC_MAXKEYSIZE:
    return "must be 255 or a multiple of 64 from 256 to 2048";
  case KQC_BLKMAX:
    return "must be a multiple of 512 from 512 to " + std::to_string(t.greatest);
  case KQC_CENTURYPIVOT:
    return "must be from 0 to 99 or from 1000 to 9999";
  default:
    return "must be from " + std::to_string(t.least) + " to " + std::to_string(t.greatest);
  }
}

// Prints a failure: the catalogue's RCF message (with its arguments), and,
// when the catalogue has no text for it, the failure itself.
void report(int rcf, const char *path, int line, const std::string &detail) {
  std::string text = msg_format(rcf_messages(), rcf, path, line, detail.c_str());
  std::fputs(text.c_str(), velmora::error_output());
  if (!msg_text(rcf_messages(), rcf)) std::fprintf(velmora::error_output(), "  %s, line %d: %s\n", path, line, detail.c_str());
}

// The master key's state, length and scrambled block: kept beside the
// store in ".kqmasterkey" (mode 0600, written by kqkeysetup) as the lines
// "STATE n", "LENGTH n" and "BLOCK" with 512 hexadecimal digits. A missing
// or malformed file leaves no master key set up.
void load_master_key(kqconfig_rec &rec, const char *config_path) {
  std::string dir = config_path;
  const size_t slash = dir.find_last_of('/');
  dir = slash == std::string::npos ? std::string(".") : dir.substr(0, slash);
  std::ifstream in(dir + "/.kqmasterkey");
  if (!in) return;
  uint32_t state = 0, length = 0;
  std::string block;
  std::string name, value;
  while (in >> name >> value) {
    if (name == "STATE")
      state = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
    else if (name == "LENGTH")
      length = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
    else if (name == "BLOCK")
      block = value;
  }
  constexpr size_t kBlock = 256;
  if (block.size() != 2 * kBlock) return;
  unsigned char bytes[kBlock];
  for (size_t i = 0; i < kBlock; ++i) {
    const std::string pair = block.substr(2 * i, 2);
    char *stop = nullptr;
    const unsigned long b = std::strtoul(pair.c_str(), &stop, 16);
    if (*stop != '\0') return;
    bytes[i] = static_cast<unsigned char>(b);
  }
  std::memcpy(&rec.w[KQC_MASTERKEY], bytes, kBlock);
  rec.w[KQC_MASTERKEY_LENGTH] = length;
  rec.w[KQC_MASTERKEY_STATE] = state;
}

} // namespace

kqconfig_rec config_defaults() {
  kqconfig_rec rec{};
  for (const Tunable &t : config_tunables()) {
    if (t.unit == U::Text)
      set_tunable_text(rec, t, t.text_def != nullptr ? t.text_def : "");
    else if (t.unit != U::None)
      set_tunable_value(rec, t, t.def);
  }
  return rec;
}

std::string config_store_text(const kqconfig_rec &rec) {
  std::ostringstream out;
  out << "# The configuration store \".kqconfig\": written by kqregen from the text\n"
         "# file \"kqconfig\" beside it. Edit kqconfig and regenerate, not this file.\n";
  for (const Tunable &t : config_tunables()) {
    if (t.unit == U::None) continue;
    if (t.unit != U::Text) {
      out << t.name << ' ' << tunable_written(rec, t) << '\n';
      continue;
    }
    const std::string text = tunable_text(rec, t);
    out << t.name << (text.empty() ? "" : " ") << store_form(text) << '\n';
  }
  return out.str();
}

uint32_t config_word(kqconfig_word w) {
  if (DBshmseg != nullptr) return ms_config_word(DBshmseg, w);
  static const kqconfig_rec defaults = config_defaults();
  return defaults.w[w];
}

std::string config_temp_dir(const char *fallback) {
  static const kqconfig_rec defaults = config_defaults();
  const char *p = DBshmseg != nullptr ? ms_config_text(DBshmseg, KQC_KQTEMP)
                                      : reinterpret_cast<const char *>(&defaults.w[KQC_KQTEMP]);
  std::string dir(p, strnlen(p, 128));
  if (dir.empty()) dir = fallback != nullptr ? fallback : "";
  while (dir.size() > 1 && dir.back() == '/')
    dir.pop_back();
  return dir;
}

uint32_t config_rlock_entry_size(const kqconfig_rec &rec) {
  uint32_t k = rec.w[KQC_MAXKEYSIZE];
  return k == 255 ? 112 : k + 56;
}

} // namespace velmora

using namespace velmora;

namespace {

// The number of a numeric line: the first word of the value (a comment may
// follow), decimal or 0x hexadecimal, signed only where the tunable takes
// values below 0. The result code of a refusal, or 0.
int read_number(const char *file, int line, const Tunable &t, const std::string &rest, int64_t &value) {
  const size_t end = rest.find_first_of(" \t");
  const std::string token = rest.substr(0, end);
  const std::string after = end == std::string::npos ? "" : trim(rest.substr(end));
  if (!after.empty() && after[0] != '#') {
    report(1, file, line, std::string("unexpected text after the value of ") + t.name + ": " + after);
    return 2;
  }
  const bool negative = token[0] == '-';
  const bool sign_allowed = t.least < 0 && (negative || token[0] == '+');
  errno = 0;
  char *stop = nullptr;
  if (negative && sign_allowed)
    value = std::strtoll(token.c_str(), &stop, 0);
  else
    value = static_cast<int64_t>(std::strtoull(token.c_str(), &stop, 0));
  const bool signed_badly = (negative || token[0] == '+') && !sign_allowed;
  if (signed_badly || *stop != '\0' || errno == ERANGE || (!negative && value < 0)) {
    report(2, file, line, std::string(t.name) + " needs a number, found \"" + token + "\"");
    return 4;
  }
  if (!tunable_legal(t, value)) {
    report(2, file, line, std::string(t.name) + " " + token + " " + range_text(t));
    return 5;
  }
  return 0;
}

// A text line's value: as it stands, or between double quotes. The result
// code of a refusal, or 0.
int read_text(const char *file, int line, const Tunable &t, std::string value, kqconfig_rec &out) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  } else if (!value.empty() && value.front() == '"') {
    report(1, file, line, std::string("unterminated quoted value of ") + t.name);
    return 2;
  }
  if (static_cast<int64_t>(value.size()) > t.greatest) {
    report(2, file, line, std::string(t.name) + " is longer than " + std::to_string(t.greatest) + " characters");
    return 6;
  }
  set_tunable_text(out, t, value);
  return 0;
}

// The rules between tunables, as the text file keeps them: SCRMAX not below
// SCRMIN, a MAXRLOCK given below RLTABSZ. The result code, or 0.
int check_pairs(const char *file, const kqconfig_rec &rec, int scrmax_line, int maxrlock_line) {
  if (rec.w[KQC_SCRMAX] < rec.w[KQC_SCRMIN]) {
    report(2, file, scrmax_line, "SCRMAX must not be less than SCRMIN");
    return 5;
  }
  if (maxrlock_line != 0 && rec.w[KQC_MAXRLOCK] >= rec.w[KQC_RLTABSZ]) {
    report(2, file, maxrlock_line, "MAXRLOCK must be less than RLTABSZ");
    return 5;
  }
  return 0;
}

} // namespace

extern "C" KQ_EXPORT int read_config(kqconfig_rec *rec, const char *path) {
  const char *file = path ? path : ".kqconfig";
  std::ifstream in(file);
  if (!in) {
    std::perror(file);
    return 1;
  }
  kqconfig_rec out = config_defaults();
  std::set<const Tunable *> seen;
  std::string raw;
  int line = 0;
  int scrmax_line = 0, maxrlock_line = 0;
  while (std::getline(in, raw)) {
    ++line;
    std::string s = trim(raw);
    if (s.empty() || s[0] == '#') continue;
    size_t sp = s.find_first_of(" \t");
    std::string name = s.substr(0, sp);
    std::string rest = sp == std::string::npos ? "" : trim(s.substr(sp));
    bool name_ok = !name.empty();
    for (char c : name)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) name_ok = false;
    if (!name_ok) {
      report(1, file, line, "expected \"NAME value\", found \"" + s + "\"");
      return 2;
    }
    const Tunable *t = config_tunable(name, true);
    if (t == nullptr || t->unit == U::None) {
      report(2, file, line, "unknown tunable " + name);
      return 3;
    }
    if (!seen.insert(t).second) {
      report(2, file, line, std::string(t->name) + " is given more than once");
      return 6;
    }
    if (t->unit == U::Text) {
      if (const int rc = read_text(file, line, *t, rest, out); rc != 0) return rc;
      continue;
    }
    if (rest.empty()) {
      report(1, file, line, std::string("no value given for ") + t->name);
      return 2;
    }
    int64_t value = 0;
    if (const int rc = read_number(file, line, *t, rest, value); rc != 0) return rc;
    set_tunable_value(out, *t, value);
    if (t->word == KQC_SCRMAX) scrmax_line = line;
    if (t->word == KQC_MAXRLOCK) maxrlock_line = line;
  }
  if (in.bad()) {
    report(3, file, line, std::strerror(errno));
    return 7;
  }
  const auto given = [&seen](int word) {
    for (const Tunable *t : seen)
      if (t->word == word) return true;
    return false;
  };
  // A store that leaves these out takes them as the text file would give
  // them: a replication buffer while QDRMODE is set, and a record-lock
  // threshold below a smaller RLTABSZ (where one fits).
  if (!given(KQC_QDRBLKS) && out.w[KQC_QDRMODE] != 0) out.w[KQC_QDRBLKS] = kQdrLeastBlocks;
  if (!given(KQC_MAXRLOCK) && out.w[KQC_MAXRLOCK] >= out.w[KQC_RLTABSZ] && out.w[KQC_RLTABSZ] > 1)
    out.w[KQC_MAXRLOCK] = out.w[KQC_RLTABSZ] - 1;
  if (const int rc = check_pairs(file, out, scrmax_line, maxrlock_line); rc != 0) return rc;
  load_master_key(out, file);
  *rec = out;
  return 0;
}
