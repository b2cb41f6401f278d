// The configuration record: its tunables (names, words, defaults, ranges),
// reading ".kqconfig" into it, and the commented default text.
//
// A line is "NAME value"; "#" starts a comment line, and may follow a
// numeric value. Numbers are decimal or 0x hexadecimal. A string value is
// the rest of the line, or a double-quoted text. Names compare without
// regard to case. Tunables not given keep their defaults.
#include "msgtext.h"

#include "velmora/config_store.h"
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

// Kilobytes: given in KB, stored in bytes.
enum class Kind { Number, String, Flag, KeySize, Kilobytes };

struct Tunable {
  const char *name;
  kqconfig_word word;
  Kind kind;
  uint32_t def; // number default, string size in bytes, or flag bit
  uint32_t min;
  uint32_t max;
  const char *text; // string default
  const char *about;
};

constexpr uint32_t kMax32 = 0xFFFFFFFFu;

// Every tunable of the record, in the order of the default file.
const Tunable kTunables[] = {
    {"MFILES", KQC_MFILES, Kind::Number, 50, 8, 2000, nullptr, "open managed-file limit of a process"},
    {"T30FILE", KQC_T30FILE, Kind::Number, 200, 10, 20000, nullptr, "entries of the dynamic-file table"},
    {"OPENCHK", KQC_OPENCHK, Kind::Number, 1, 0, 1, nullptr, "check files opened by path"},
    {"WIDE0", KQC_WIDE0, Kind::Number, 0x3dc00000, 0, kMax32, nullptr, "numeric comparison tolerance"},
    {"SCRMIN", KQC_SCRMIN, Kind::Number, 3, 1, 100, nullptr, "scratch buffers kept from reuse"},
    {"SCRMAX", KQC_SCRMAX, Kind::Number, 5, 2, 1000, nullptr,
     "scratch buffers in the pool (more than SCRMIN)"},
    {"SCRSIZE", KQC_SCRSIZE, Kind::Number, 512, 256, 65536, nullptr, "size of a scratch buffer"},
    {"QDEPTH", KQC_QDEPTH, Kind::Number, 16, 1, 256, nullptr, "query nesting depth"},
    {"HISTSTK", KQC_HISTSTK, Kind::Number, 99, 1, 999, nullptr, "command history entries"},
    {"QSRUNSZ", KQC_QSRUNSZ, Kind::Number, 32000, 500, 64000, nullptr, "sort run size"},
    {"QSBRNCH", KQC_QSBRNCH, Kind::Number, 16, 2, 32, nullptr, "sort merge branches"},
    {"QSDEPTH", KQC_QSDEPTH, Kind::Number, 8, 2, 64, nullptr, "sort tree depth"},
    {"QSMXKEY", KQC_QSMXKEY, Kind::Number, 32, 1, 256, nullptr, "sort keys"},
    {"TXMODE", KQC_TXMODE, Kind::Number, 0, 0, 1, nullptr, "transaction logging mode"},
    {"TXMEM", KQC_TXMEM, Kind::Kilobytes, 4096, 0, 65536, nullptr, "transaction cache (KB)"},
    {"OPTMEM", KQC_OPTMEM, Kind::Number, 64, 0, 65536, nullptr, "query optimiser memory (KB)"},
    {"SELBUF", KQC_SELBUF, Kind::Number, 4, 1, 1024, nullptr, "select-list buffer (KB)"},
    {"FSEMNUM", KQC_FSEMNUM, Kind::Number, 23, 1, 256, nullptr, "file-lock sections"},
    {"GSEMNUM", KQC_GSEMNUM, Kind::Number, 97, 1, 1024, nullptr, "group-lock sections"},
    {"PSEMNUM", KQC_PSEMNUM, Kind::Number, 8, 1, 256, nullptr, "process sections"},
    {"FLTABSZ", KQC_FLTABSZ, Kind::Number, 11, 1, 1000, nullptr, "file-lock entries per file section"},
    {"GLTABSZ", KQC_GLTABSZ, Kind::Number, 75, 1, 1000, nullptr, "group-lock entries per group section"},
    {"RLTABSZ", KQC_RLTABSZ, Kind::Number, 75, 1, 1000, nullptr, "record-lock entries per section"},
    {"RLOWNER", KQC_RLOWNER, Kind::Number, 300, 1, 100000, nullptr, "record-lock owner entries"},
    {"PAKTIME", KQC_PAKTIME, Kind::Number, 300, 0, 86400, nullptr, "seconds a press-any-key pause waits"},
    {"NETTIME", KQC_NETTIME, Kind::Number, 5, 0, 3600, nullptr, "remote-file time-out (minutes)"},
    {"QBREAK", KQC_QBREAK, Kind::Number, 1, 0, 1, nullptr, "break key allowed in queries"},
    {"VDIVDEF", KQC_VDIVDEF, Kind::Number, 1, 0, 1, nullptr, "vector division by zero gives the dividend"},
    {"KQSYNC", KQC_KQSYNC, Kind::Number, 0, 0, 1, nullptr, "a group leader flushes all streams when it ends"},
    {"BLKMAX", KQC_BLKMAX, Kind::Number, 131072, 0, 0x7FFFFFFF, nullptr, "largest block of a file"},
    {"PICKNULL", KQC_PICKNULL, Kind::Number, 0, 0, 1, nullptr, "empty fields sort as in older accounts"},
    {"SYNCALOC", KQC_SYNCALOC, Kind::Number, 1, 0, 1, nullptr, "synchronous file allocation"},
    {"MAXRLOCK", KQC_MAXRLOCK, Kind::Number, 74, 1, 1000, nullptr,
     "record locks before a file lock is taken"},
    {"ISOMODE", KQC_ISOMODE, Kind::Number, 1, 0, 3, nullptr, "transaction isolation level"},
    {"PKRJUST", KQC_PKRJUST, Kind::Number, 0, 0, 1, nullptr, "right-justified keys in the older manner"},
    {"LOGBLSZ", KQC_LOGBLSZ, Kind::Number, 512, 512, 65536, nullptr, "log buffer block size"},
    {"LOGBLNUM", KQC_LOGBLNUM, Kind::Number, 8, 1, 1024, nullptr, "log buffer blocks"},
    {"MAXSESSIONS", KQC_MAXSESSIONS, Kind::Number, 1024, 16, 32767, nullptr,
     "concurrent sessions the shared-object tables are sized for"},
    {"KQTEMP", KQC_KQTEMP, Kind::String, 128, 0, 0, "",
     "temporary directory (empty: the first process fills it)"},
    {"NLSMODE", KQC_NLSMODE, Kind::Number, 0, 0, 1, nullptr, "national language support on"},
    {"NLSREADELSE", KQC_NLSREADELSE, Kind::Number, 1, 0, 1, nullptr,
     "unmappable input takes the ELSE clause"},
    {"NLSWRITEELSE", KQC_NLSWRITEELSE, Kind::Number, 1, 0, 1, nullptr,
     "unmappable output takes the ELSE clause"},
    {"NLSDEFSOCKMAP", KQC_NLSDEFSOCKMAP, Kind::String, 32, 0, 0, "", "default map of sockets"},
    {"NLSDEFFILEMAP", KQC_NLSDEFFILEMAP, Kind::String, 32, 0, 0, "", "default map of files"},
    {"NLSDEFDIRMAP", KQC_NLSDEFDIRMAP, Kind::String, 32, 0, 0, "", "default map of directory files"},
    {"NLSNEWFILEMAP", KQC_NLSNEWFILEMAP, Kind::String, 32, 0, 0, "", "map of new files"},
    {"NLSNEWDIRMAP", KQC_NLSNEWDIRMAP, Kind::String, 32, 0, 0, "", "map of new directory files"},
    {"NLSDEFPTRMAP", KQC_NLSDEFPTRMAP, Kind::String, 32, 0, 0, "", "default map of printers"},
    {"NLSDEFTERMMAP", KQC_NLSDEFTERMMAP, Kind::String, 32, 0, 0, "", "default map of terminals"},
    {"NLSDEFDEVMAP", KQC_NLSDEFDEVMAP, Kind::String, 32, 0, 0, "", "default map of devices"},
    {"NLSDEFGCIMAP", KQC_NLSDEFGCIMAP, Kind::String, 32, 0, 0, "", "default map of GCI calls"},
    {"NLSDEFSRVMAP", KQC_NLSDEFSRVMAP, Kind::String, 32, 0, 0, "", "default map of client connections"},
    {"NLSDEFSEQMAP", KQC_NLSDEFSEQMAP, Kind::String, 32, 0, 0, "", "default map of sequential files"},
    {"NLSOSMAP", KQC_NLSOSMAP, Kind::String, 32, 0, 0, "", "map of operating-system names"},
    {"NLSLCMODE", KQC_NLSLCMODE, Kind::Number, 0, 0, 1, nullptr, "locales on"},
    {"NLSDEFUSERLC", KQC_NLSDEFUSERLC, Kind::String, 32, 0, 0, "", "default locale of users"},
    {"NLSDEFSRVLC", KQC_NLSDEFSRVLC, Kind::String, 32, 0, 0, "", "default locale of client connections"},
    {"PROCACMD", KQC_PROCACMD, Kind::Number, 0, 0, 1, nullptr, "PROC A command in the older manner"},
    {"PROCRCMD", KQC_PROCRCMD, Kind::Number, 0, 0, 1, nullptr, "PROC R command in the older manner"},
    {"PROCPRMT", KQC_PROCPRMT, Kind::Number, 0, 0, 1, nullptr, "PROC prompt in the older manner"},
    {"ALLOWNFS", KQC_ALLOWNFS, Kind::Number, 0, 0, 1, nullptr, "files on network file systems allowed"},
    {"CSHDISPATCH", KQC_CSHDISPATCH, Kind::String, 128, 0, 0, "/bin/csh", "program that runs CSH commands"},
    {"SHDISPATCH", KQC_SHDISPATCH, Kind::String, 128, 0, 0, "/bin/sh", "program that runs SH commands"},
    {"DOSDISPATCH", KQC_DOSDISPATCH, Kind::String, 128, 0, 0, "NOT_SUPPORTED",
     "program that runs DOS commands"},
    {"LAYERSEL", KQC_LAYERSEL, Kind::Number, 0, 0, 1, nullptr, "error-layer selection"},
    {"OCVDATE", KQC_OCVDATE, Kind::Number, 0, 0, 1, nullptr, "date conversion accepts invalid dates"},
    {"LOGSYCNT", KQC_LOGSYCNT, Kind::Number, 0, 0, 100000, nullptr, "log writes between flushes"},
    {"LOGSYINT", KQC_LOGSYINT, Kind::Number, 0, 0, 86400, nullptr, "seconds between log flushes"},
    {"MODFPTRS", KQC_MODFPTRS, Kind::Number, 1, 0, 1, nullptr, "file pointers may be changed"},
    {"THDR512", KQC_THDR512, Kind::Number, 0, 0, 1, nullptr, "512-byte tape headers"},
    {"QDRMODE", KQC_QDRMODE, Kind::Number, 0, 0, 1, nullptr, "replication daemons started"},
    {"QDRBLKS", KQC_QDRBLKS, Kind::Number, 10, 1, 4096, nullptr, "replication buffer in 4096-byte blocks"},
    {"MAXERRLOGENT", KQC_MAXERRLOGENT, Kind::Number, 100, 0, 100000, nullptr, "slots of the error log"},
    {"JOINBUF", KQC_JOINBUF, Kind::Number, 4095, 0, 65535, nullptr, "SQL join buffer"},
    {"64BIT_FILES", KQC_64BIT_FILES, Kind::Number, 0, 0, 1, nullptr, "new files use 64-bit offsets"},
    {"TSTIMEOUT", KQC_TSTIMEOUT, Kind::Number, 60, 0, 3600, nullptr, "terminal-server time-out (seconds)"},
    {"RXOPENDEFAULT", KQC_RXOPENDEFAULT, Kind::Number, 0, 0, 1, nullptr, "RX/Open default"},
    {"MAXKEYSIZE", KQC_MAXKEYSIZE, Kind::KeySize, 255, 64, 2048, nullptr,
     "longest record id: 255, or a multiple of 64 up to 2048"},
    {"EXACTNUMERIC", KQC_EXACTNUMERIC, Kind::Number, 15, 15, 57, nullptr,
     "digits of exact arithmetic (above 15: exact mode)"},
    {"CENTURYPIVOT", KQC_CENTURYPIVOT, Kind::Number, 1930, 0, 9999, nullptr,
     "century pivot of two-digit years"},
    {"SPINTRIES", KQC_SPINTRIES, Kind::Number, 0, 0, 100000, nullptr, "lock spins before sleeping"},
    {"SPINSLEEP", KQC_SPINSLEEP, Kind::Number, 1, 0, 1000, nullptr, "sleep between lock spins (ms)"},
    {"CONVERT_EURO", KQC_CONVERT_EURO, Kind::Number, 0, 0, 1, nullptr, "euro conversion"},
    {"SYSTEM_EURO", KQC_SYSTEM_EURO, Kind::Number, 128, 0, 255, nullptr, "system euro character"},
    {"TERM_EURO", KQC_TERM_EURO, Kind::Number, 128, 0, 255, nullptr, "terminal euro character"},
    {"SQLNULL", KQC_SQLNULL, Kind::Number, 128, 0, 255, nullptr, "byte that stands for the SQL null value"},
    {"KQNET_CONNECT", KQC_KQNET_CONNECT, Kind::Number, 0, 0, 0x7FFFFFFF, nullptr,
     "remote-file connection setting"},
    {"PICKDATE", KQC_PICKDATE, Kind::Number, 0, 0, 1, nullptr, "dates in the older manner"},
    {"PICK_MT", KQC_PICK_MT, Kind::Number, 0, 0, 1, nullptr, "MT conversion in the older manner"},
    {"KQTSORT", KQC_KQTSORT, Kind::Number, 0, 0, 1, nullptr, "external sort program used"},
    {"PHANTOMSAMEKQ", KQC_PHANTOMSAMEKQ, Kind::Number, 0, 0, 1, nullptr,
     "phantoms keep their starter's user number"},
    {"CPLOGRLS", KQC_CPLOGRLS, Kind::Number, 0, 0, 1, nullptr, "checkpoint releases log files"},
    {"BGINPUTTIMEOUT", KQC_BGINPUTTIMEOUT, Kind::Number, 0, 0, 86400, nullptr,
     "background input time-out (seconds)"},
    {"TXNEXTHOLD", KQC_TXNEXTHOLD, Kind::Number, 0, 0, 1, nullptr,
     "hold-file counter updated outside transactions"},
    {"TIMEACCURACY", KQC_TIMEACCURACY, Kind::Number, 0, 0, 1000, nullptr, "time accuracy"},
    {"TXWMFSYNCMODE", KQC_TXWMFSYNCMODE, Kind::Number, 0, 0, 2, nullptr, "transaction file sync mode"},
    {"FMT_TEXTMARK", KQC_FMT_TEXTMARK, Kind::Number, 0, 0, 1, nullptr, "FMT splits with text marks"},
    {"RXMATCHFIELD", KQC_RXMATCHFIELD, Kind::Number, 0, 0, 1, nullptr, "RX/Open match-field mode"},
    {"KQLOGSWITCH", KQC_KQLOGSWITCH, Kind::Number, 0, 0, 1, nullptr, "log file switching"},
    {"SUSP_IO_WAIT", KQC_SUSP_IO_WAIT, Kind::Number, 0, 0, 1, nullptr,
     "I/O waits while updates are suspended"},
    {"SMISDATA", KQC_FLAGS, Kind::Flag, KQC_FLAG_SMISDATA, 0, 1, nullptr, "flag word: SMISDATA"},
    {"MALLOCTRACING", KQC_FLAGS, Kind::Flag, KQC_FLAG_MALLOCTRACING, 0, 1, nullptr,
     "flag word: memory tracing"},
    {"ALLOWMARKS", KQC_FLAGS, Kind::Flag, KQC_FLAG_ALLOWMARKS, 0, 1, nullptr,
     "flag word: marks allowed in record ids"},
};

bool iequal(const std::string &a, const char *b) {
  if (a.size() != std::strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (x != b[i]) return false;
  }
  return true;
}

std::string trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

void put_string(kqconfig_rec &rec, int word, uint32_t bytes, const std::string &value) {
  auto *p = reinterpret_cast<unsigned char *>(&rec.w[word]);
  std::memset(p, 0, bytes);
  std::memcpy(p, value.data(), value.size() < bytes ? value.size() : bytes - 1);
}

bool valid_keysize(uint64_t v) {
  return v == 255 || (v >= 64 && v <= 2048 && v % 64 == 0);
}

void set_keysize_flag(kqconfig_rec &rec) {
  if (rec.w[KQC_MAXKEYSIZE] != 255)
    rec.w[KQC_FLAGS] |= KQC_FLAG_MAXKEYSIZE;
  else
    rec.w[KQC_FLAGS] &= ~KQC_FLAG_MAXKEYSIZE;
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
  for (const auto &t : kTunables) {
    switch (t.kind) {
    case Kind::Number:
    case Kind::KeySize:
      rec.w[t.word] = t.def;
      break;
    case Kind::Kilobytes:
      rec.w[t.word] = t.def * 1024;
      break;
    case Kind::String:
      put_string(rec, t.word, t.def, t.text);
      break;
    case Kind::Flag:
      break; // all flags default off
    }
  }
  set_keysize_flag(rec);
  return rec;
}

std::string config_default_text() {
  std::ostringstream out;
  out << "# Velmora configuration (.kqconfig in the home directory).\n"
         "#\n"
         "# One tunable per line: NAME value. Lines starting with # are comments.\n"
         "# Numbers are decimal or 0x hexadecimal; a string may be written in\n"
         "# double quotes. A tunable left out keeps the value shown here. The\n"
         "# file is read when the main shared segment is created (the first\n"
         "# engine process after all have stopped).\n";
  for (const auto &t : kTunables) {
    out << "\n# " << t.about;
    char buf[200];
    switch (t.kind) {
    case Kind::Number:
    case Kind::Kilobytes:
      if (t.max == kMax32 || t.def > 0xFFFF)
        std::snprintf(buf, sizeof buf, "\n%s 0x%x\n", t.name, t.def);
      else
        std::snprintf(buf, sizeof buf, " (%u to %u)\n%s %u\n", t.min, t.max, t.name, t.def);
      break;
    case Kind::KeySize:
      std::snprintf(buf, sizeof buf, "\n%s %u\n", t.name, t.def);
      break;
    case Kind::Flag:
      std::snprintf(buf, sizeof buf, " (0 or 1)\n%s 0\n", t.name);
      break;
    case Kind::String:
      std::snprintf(buf, sizeof buf, " (at most %u characters)\n%s \"%s\"\n", t.def - 1, t.name, t.text);
      break;
    }
    out << buf;
  }
  return out.str();
}

std::string config_store_text(const kqconfig_rec &rec) {
  std::ostringstream out;
  out << "# Velmora configuration (.kqconfig in the home directory), regenerated.\n";
  for (const auto &t : kTunables) {
    const uint32_t v = rec.w[t.word];
    switch (t.kind) {
    case Kind::Number:
    case Kind::KeySize:
      out << t.name << ' ' << v << '\n';
      break;
    case Kind::Kilobytes:
      out << t.name << ' ' << v / 1024 << '\n';
      break;
    case Kind::Flag:
      out << t.name << ' ' << ((v & t.def) != 0 ? 1 : 0) << '\n';
      break;
    case Kind::String: {
      const char *p = reinterpret_cast<const char *>(&rec.w[t.word]);
      out << t.name << " \"" << std::string(p, strnlen(p, t.def)) << "\"\n";
      break;
    }
    }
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
  int scrmax_line = 0;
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
    const Tunable *t = nullptr;
    for (const auto &cand : kTunables)
      if (iequal(name, cand.name)) t = &cand;
    if (!t) {
      report(2, file, line, "unknown tunable " + name);
      return 3;
    }
    if (rest.empty()) {
      report(1, file, line, std::string("no value given for ") + t->name);
      return 2;
    }
    if (!seen.insert(t).second) {
      report(2, file, line, std::string(t->name) + " is given more than once");
      return 6;
    }
    if (t->kind == Kind::String) {
      std::string v = rest;
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
        v = v.substr(1, v.size() - 2);
      else if (v.front() == '"') {
        report(1, file, line, std::string("unterminated quoted value of ") + t->name);
        return 2;
      }
      if (v.size() >= t->def) {
        report(2, file, line,
               std::string(t->name) + " is longer than " + std::to_string(t->def - 1) + " characters");
        return 6;
      }
      put_string(out, t->word, t->def, v);
      continue;
    }
    size_t end = rest.find_first_of(" \t");
    std::string token = rest.substr(0, end);
    std::string after = end == std::string::npos ? "" : trim(rest.substr(end));
    if (!after.empty() && after[0] != '#') {
      report(1, file, line, std::string("unexpected text after the value of ") + t->name + ": " + after);
      return 2;
    }
    errno = 0;
    char *stop = nullptr;
    unsigned long long v = std::strtoull(token.c_str(), &stop, 0);
    if (token[0] == '-' || token[0] == '+' || *stop != '\0' || errno == ERANGE) {
      report(2, file, line, std::string(t->name) + " needs a number, found \"" + token + "\"");
      return 4;
    }
    bool in_range = t->kind == Kind::KeySize ? valid_keysize(v) : (v >= t->min && v <= t->max);
    if (!in_range) {
      std::string why = t->kind == Kind::KeySize
                            ? " must be 255 or a multiple of 64 from 64 to 2048"
                            : " must be from " + std::to_string(t->min) + " to " + std::to_string(t->max);
      report(2, file, line, std::string(t->name) + " " + token + why);
      return 5;
    }
    if (t->kind == Kind::Flag) {
      if (v)
        out.w[t->word] |= t->def;
      else
        out.w[t->word] &= ~t->def;
    } else {
      out.w[t->word] = static_cast<uint32_t>(t->kind == Kind::Kilobytes ? v * 1024 : v);
    }
    if (t->word == KQC_SCRMAX) scrmax_line = line;
  }
  if (in.bad()) {
    report(3, file, line, std::strerror(errno));
    return 7;
  }
  if (out.w[KQC_SCRMAX] <= out.w[KQC_SCRMIN]) {
    report(2, file, scrmax_line, "SCRMAX must be greater than SCRMIN");
    return 5;
  }
  set_keysize_flag(out);
  load_master_key(out, file);
  *rec = out;
  return 0;
}
