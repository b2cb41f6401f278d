// The configuration's tunables (include/velmora/config_tunables.h): the
// one table that the store's reader and writer, the text file's parser and
// the shipped files share, a value's unit and text form, and the commented
// text file "kqconfig" of a record.
#include "velmora/config_tunables.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace velmora {
namespace {

using U = TunableUnit;
using R = TextRule;

// The limits are 64-bit so that a bound such as UINT32_MAX and a negative one such as INT32_MIN
// compare correctly with the int64_t values passed to tunable_legal.
constexpr int64_t kInt = INT32_MAX;
constexpr int64_t kIntMin = INT32_MIN;
constexpr int64_t kWord = UINT32_MAX;
// A U::Kilobytes tunable is written in kilobytes but held in its word as bytes. The largest in the
// table, 65536, becomes 67108864, which still fits in 32 bits.
constexpr int64_t kKilobyte = 1024;
// BLKMAX has to be a multiple of this. Its greatest value in the table, 2147483136, is 2^31 - 512,
// the last such multiple that a signed 32-bit number can hold.
constexpr int64_t kBlockUnit = 512;
constexpr int64_t kKeySizeStep = 64;
// The one legal MAXKEYSIZE that is not a multiple of 64. It is also the value for which
// set_tunable_value clears KQC_FLAG_MAXKEYSIZE.
constexpr int64_t kShortKeySize = 255;

// Every tunable, in the text file's order of ids; MAXSESSIONS, which only
// the store holds, after the log buffer's.
constexpr ConfigTunable kTunables[] = {
    {1, "MFILES", KQC_MFILES, U::Number, R::AtLeast, 1, 2000, 50, 0, nullptr,
     "open managed files of a process"},
    {2, "WIDE0", KQC_WIDE0, U::Hex, R::Own, 0, kWord, 0x3dc00000, 0, nullptr,
     "numeric comparison tolerance (hexadecimal; fewer than eight digits are filled with zeros on the right)"},
    {3, "KQSPOOL", -1, U::None, R::Refused, 0, 0, 0, 0, nullptr,
     ""},
    {4, "KQTEMP", KQC_KQTEMP, U::Text, R::Own, 0, 112, 0, 128, nullptr,
     "folder for temporary files: an absolute path of an existing folder, or nothing (the first process fills it)"},
    {5, "SCRMIN", KQC_SCRMIN, U::Number, R::AtLeast, 1, 100, 3, 0, nullptr,
     "scratch buffers kept from reuse"},
    {6, "SCRMAX", KQC_SCRMAX, U::Number, R::Own, 1, 1000, 5, 0, nullptr,
     "scratch buffers in the pool (1 to 1000, not fewer than SCRMIN)"},
    {7, "SCRSIZE", KQC_SCRSIZE, U::Number, R::AtLeast, 512, 65536, 512, 0, nullptr,
     "size of a scratch buffer"},
    {8, "QDEPTH", KQC_QDEPTH, U::Number, R::AtLeast, 0, 256, 16, 0, nullptr,
     "query nesting depth"},
    {9, "HISTSTK", KQC_HISTSTK, U::Number, R::AtLeast, 1, 999, 99, 0, nullptr,
     "command history entries"},
    {10, "QSRUNSZ", KQC_QSRUNSZ, U::Number, R::AtLeast, 2, 64000, 32000, 0, nullptr,
     "sort run size"},
    {11, "QSBRNCH", KQC_QSBRNCH, U::Number, R::AtLeast, 2, 32, 16, 0, nullptr,
     "sort merge branches"},
    {12, "QSDEPTH", KQC_QSDEPTH, U::Number, R::AtLeast, 1, 64, 8, 0, nullptr,
     "sort tree depth"},
    {13, "QSMXKEY", KQC_QSMXKEY, U::Number, R::AtLeast, 1, 256, 32, 0, nullptr,
     "sort keys"},
    {14, "ULIMIT", -1, U::None, R::Refused, 0, 0, 0, 0, nullptr,
     ""},
    {15, "FSEMNUM", KQC_FSEMNUM, U::Number, R::AtLeast, 1, 256, 23, 0, nullptr,
     "file-lock sections"},
    {16, "GSEMNUM", KQC_GSEMNUM, U::Number, R::AtLeast, 1, 1024, 97, 0, nullptr,
     "group-lock sections"},
    {17, "PSEMNUM", KQC_PSEMNUM, U::Number, R::AtLeast, 1, 256, 8, 0, nullptr,
     "process sections"},
    {18, "FLTABSZ", KQC_FLTABSZ, U::Number, R::AtLeast, 1, 1000, 11, 0, nullptr,
     "file-lock entries per file section"},
    {19, "GLTABSZ", KQC_GLTABSZ, U::Number, R::AtLeast, 1, 1000, 75, 0, nullptr,
     "group-lock entries per group section"},
    {20, "RLTABSZ", KQC_RLTABSZ, U::Number, R::AtLeast, 1, 1000, 75, 0, nullptr,
     "record-lock entries per section"},
    {21, "PAKTIME", KQC_PAKTIME, U::Number, R::AtLeast, 1, 86400, 300, 0, nullptr,
     "seconds a press-any-key pause waits"},
    {22, "QBREAK", KQC_QBREAK, U::Number, R::Flag, 0, 1, 1, 0, nullptr,
     "break key allowed in queries"},
    {23, "T30FILE", KQC_T30FILE, U::Number, R::AtLeast, 1, 20000, 200, 0, nullptr,
     "entries of the dynamic-file table"},
    {24, "KQSYNC", KQC_KQSYNC, U::Number, R::Flag, 0, 1, 0, 0, nullptr,
     "a group leader flushes all streams when it ends"},
    {25, "VDIVDEF", KQC_VDIVDEF, U::Number, R::Flag, 0, 1, 1, 0, nullptr,
     "vector division by zero gives the dividend"},
    {26, "NETTIME", KQC_NETTIME, U::Number, R::AtLeast, 1, 3600, 5, 0, nullptr,
     "remote-file time-out (minutes)"},
    {27, "OPENCHK", KQC_OPENCHK, U::Number, R::Flag, 0, 1, 1, 0, nullptr,
     "check files opened by path"},
    {28, "TXMODE", KQC_TXMODE, U::Number, R::AtLeast, 0, 1, 0, 0, nullptr,
     "transaction logging mode"},
    {29, "TXMEM", KQC_TXMEM, U::Kilobytes, R::AtLeast, 1, 65536, 4096, 0, nullptr,
     "transaction cache"},
    {30, "OPTMEM", KQC_OPTMEM, U::Kilobytes, R::AtLeast, 1, 65536, 64, 0, nullptr,
     "query optimiser memory"},
    {31, "SELBUF", KQC_SELBUF, U::Kilobytes, R::AtLeast, 1, 1024, 4, 0, nullptr,
     "select list kept in memory before it spills to a file"},
    {32, "RLOWNER", KQC_RLOWNER, U::Number, R::AtLeast, 1, 100000, 300, 0, nullptr,
     "record-lock owner entries"},
    {33, "BLKMAX", KQC_BLKMAX, U::Number, R::Own, 512, 2147483136, 131072, 0, nullptr,
     "largest block of a file (a multiple of 512)"},
    {34, "PICKNULL", KQC_PICKNULL, U::Number, R::Flag, 0, 1, 0, 0, nullptr,
     "empty fields sort as in older accounts"},
    {35, "SYNCALOC", KQC_SYNCALOC, U::Number, R::Flag, 0, 1, 1, 0, nullptr,
     "synchronous file allocation"},
    {36, "MAXRLOCK", KQC_MAXRLOCK, U::Number, R::Own, 1, 1000, 74, 0, nullptr,
     "record locks before a file lock is taken (1 to 1000, fewer than RLTABSZ)"},
    {37, "ISOMODE", KQC_ISOMODE, U::Number, R::Own, 0, 2, 1, 0, nullptr,
     "transaction isolation level (1 or 2; any other value gives 0)"},
    {38, "PKRJUST", KQC_PKRJUST, U::Number, R::Flag, 0, 1, 0, 0, nullptr,
     "right-justified keys in the older manner"},
    {39, "LOGBLSZ", KQC_LOGBLSZ, U::Number, R::AtLeast, 512, 65536, 512, 0, nullptr,
     "log buffer block size"},
    {40, "LOGBLNUM", KQC_LOGBLNUM, U::Number, R::AtLeast, 4, 1024, 8, 0, nullptr,
     "log buffer blocks"},
    {0, "MAXSESSIONS", KQC_MAXSESSIONS, U::Number, R::Plain, 16, 32767, 1024, 0, nullptr,
     "concurrent sessions the shared-object tables are sized for"},
    {41, "NLSMODE", KQC_NLSMODE, U::Number, R::AtLeast, 0, 1, 0, 0, nullptr,
     "national language support on (0 when the line is left out)"},
    {42, "NLSREADELSE", KQC_NLSREADELSE, U::Number, R::AtLeast, 0, 1, 1, 0, nullptr,
     "unmappable input takes the ELSE clause"},
    {43, "NLSWRITEELSE", KQC_NLSWRITEELSE, U::Number, R::AtLeast, 0, 1, 1, 0, nullptr,
     "unmappable output takes the ELSE clause"},
    {44, "NLSDEFFILEMAP", KQC_NLSDEFFILEMAP, U::Text, R::Text, 0, 31, 0, 32, nullptr,
     "default map of files"},
    {45, "NLSDEFDIRMAP", KQC_NLSDEFDIRMAP, U::Text, R::Text, 0, 31, 0, 32, nullptr,
     "default map of directory files"},
    {46, "NLSNEWFILEMAP", KQC_NLSNEWFILEMAP, U::Text, R::Text, 0, 31, 0, 32, nullptr,
     "map of new files"},
    {47, "NLSNEWDIRMAP", KQC_NLSNEWDIRMAP, U::Text, R::Text, 0, 31, 0, 32, nullptr,
     "map of new directory files"},
    {48, "NLSDEFPTRMAP", KQC_NLSDEFPTRMAP, U::Text, R::Own, 0, 31, 0, 32, nullptr,
     "default map of printers (also sets NLSDEFTERMMAP)"},
    {49, "NLSDEFTERMMAP", KQC_NLSDEFTERMMAP, U::Text, R::Text, 0, 31, 0, 32, nullptr,
     "default map of terminals"},
    {50, "NLSDEFDEVMAP", KQC_NLSDEFDEVMAP, U::Text, R::Text, 0, 31, 0, 32, nullptr,
     "default map of devices"},
    {51, "NLSDEFGCIMAP", KQC_NLSDEFGCIMAP, U::Text, R::Text, 0, 31, 0, 32, nullptr,
     "default map of GCI calls"},
    {52, "NLSDEFSRVMAP", KQC_NLSDEFSRVMAP, U::Text, R::Text, 0, 31, 0, 32, nullptr,
     "default map of client connections"},
    {53, "NLSDEFSEQMAP", KQC_NLSDEFSEQMAP, U::Text, R::Text, 0, 31, 0, 32, nullptr,
     "default map of sequential files"},
    {54, "NLSOSMAP", KQC_NLSOSMAP, U::Text, R::Text, 0, 31, 0, 32, nullptr,
     "map of operating-system names"},
    {55, "PROCACMD", KQC_PROCACMD, U::Number, R::Flag, 0, 1, 0, 0, nullptr,
     "PROC A command in the older manner"},
    {56, "PROCRCMD", KQC_PROCRCMD, U::Number, R::Flag, 0, 1, 0, 0, nullptr,
     "PROC R command in the older manner"},
    {57, "PROCPRMT", KQC_PROCPRMT, U::Number, R::Flag, 0, 1, 0, 0, nullptr,
     "PROC prompt in the older manner"},
    {58, "ALLOWNFS", KQC_ALLOWNFS, U::Number, R::Flag, 0, 1, 0, 0, nullptr,
     "files on network file systems allowed"},
    {59, "CSHDISPATCH", KQC_CSHDISPATCH, U::Text, R::Text, 0, 127, 0, 128, "/bin/csh",
     "program that runs CSH commands"},
    {60, "SHDISPATCH", KQC_SHDISPATCH, U::Text, R::Text, 0, 127, 0, 128, "/bin/sh",
     "program that runs SH commands"},
    {61, "DOSDISPATCH", KQC_DOSDISPATCH, U::Text, R::Text, 0, 127, 0, 128, "NOT_SUPPORTED",
     "program that runs DOS commands"},
    {62, "LAYERSEL", KQC_LAYERSEL, U::Number, R::Flag, 0, 1, 0, 0, nullptr,
     "error-layer selection"},
    {63, "OCVDATE", KQC_OCVDATE, U::Number, R::Flag, 0, 1, 0, 0, nullptr,
     "date conversion accepts invalid dates"},
    {64, "LOGSYCNT", KQC_LOGSYCNT, U::Number, R::Own, 0, kInt, 0, 0, nullptr,
     "log writes between flushes (1 gives 0)"},
    {65, "LOGSYINT", KQC_LOGSYINT, U::Number, R::Own, 0, kInt, 0, 0, nullptr,
     "seconds between log flushes (1 to 4 give 5; 0 gives 120 when LOGSYCNT is set)"},
    {66, "NLSLCMODE", KQC_NLSLCMODE, U::Number, R::AtLeast, 0, 1, 0, 0, nullptr,
     "locales on"},
    {67, "NLSDEFUSERLC", KQC_NLSDEFUSERLC, U::Text, R::Text, 0, 31, 0, 32, nullptr,
     "default locale of users"},
    {68, "NLSDEFSRVLC", KQC_NLSDEFSRVLC, U::Text, R::Text, 0, 31, 0, 32, nullptr,
     "default locale of client connections"},
    {69, "MODFPTRS", KQC_MODFPTRS, U::Number, R::Flag, 0, 1, 1, 0, nullptr,
     "file pointers may be changed"},
    {70, "THDR512", KQC_THDR512, U::Number, R::Flag, 0, 1, 0, 0, nullptr,
     "512-byte tape headers"},
    {71, "QDRMODE", KQC_QDRMODE, U::Number, R::Flag, 0, 1, 0, 0, nullptr,
     "replication daemons started"},
    {72, "QDRBLKS", KQC_QDRBLKS, U::Number, R::Own, 0, 4096, 0, 0, nullptr,
     "replication buffer in 4096-byte blocks (10 to 4096 when QDRMODE is set, above it; else 0)"},
    {73, "MAXERRLOGENT", KQC_MAXERRLOGENT, U::Number, R::AtLeast, 1, 100000, 100, 0, nullptr,
     "slots of the error log"},
    {74, "JOINBUF", KQC_JOINBUF, U::Number, R::AtLeast, 1, 65535, 4095, 0, nullptr,
     "SQL join buffer"},
    {75, "AFFNMODE", -1, U::None, R::Refused, 0, 0, 0, 0, nullptr,
     ""},
    {76, "64BIT_FILES", KQC_64BIT_FILES, U::Number, R::Own, -1, 1, 0, 0, nullptr,
     "header layout of new files (-1 the oldest, 0 32-bit offsets, 1 64-bit offsets; -1 when the line is left out)"},
    {77, "TSTIMEOUT", KQC_TSTIMEOUT, U::Number, R::Own, 1, kInt, 60, 0, nullptr,
     "terminal-server time-out (seconds; 0 gives 60)"},
    {78, "RXOPENDEFAULT", KQC_RXOPENDEFAULT, U::Number, R::Flag, 0, 1, 0, 0, nullptr,
     "RX/Open default"},
    {79, "MAXKEYSIZE", KQC_MAXKEYSIZE, U::Number, R::Own, 255, 2048, 255, 0, nullptr,
     "longest record id: 255, or a multiple of 64 from 256 to 2048"},
    {80, "SMISDATA", KQC_FLAGS, U::Bit, R::Own, 0, 1, 0, KQC_FLAG_SMISDATA, nullptr,
     "the dynamic-array switch"},
    {81, "EXACTNUMERIC", KQC_EXACTNUMERIC, U::Number, R::Own, 15, 57, 15, 0, nullptr,
     "digits of exact arithmetic (15 to 57; above 15 exact mode)"},
    {82, "MALLOCTRACING", KQC_FLAGS, U::Bit, R::Own, 0, 1, 0, KQC_FLAG_MALLOCTRACING, nullptr,
     "memory tracing"},
    {83, "CENTURYPIVOT", KQC_CENTURYPIVOT, U::Number, R::Own, 0, 9999, 1930, 0, nullptr,
     "century pivot of two-digit years (0 to 99, or 1000 to 9999)"},
    {84, "NLSDEFSOCKMAP", KQC_NLSDEFSOCKMAP, U::Text, R::Text, 0, 31, 0, 32, nullptr,
     "default map of sockets"},
    {85, "SPINTRIES", KQC_SPINTRIES, U::Number, R::Own, 0, 500, 0, 0, nullptr,
     "lock spins before sleeping (5 to 500; any other value gives 0)"},
    {86, "SPINSLEEP", KQC_SPINSLEEP, U::Number, R::Own, 0, 50000, 0, 0, nullptr,
     "sleep between lock spins (below 50 gives 0, above 50000 gives 50000; 5000 when SPINTRIES is set and this is 0)"},
    {87, "CONVERT_EURO", KQC_CONVERT_EURO, U::Number, R::Plain, kIntMin, kInt, 0, 0, nullptr,
     "euro conversion"},
    {88, "SYSTEM_EURO", KQC_SYSTEM_EURO, U::Number, R::Plain, kIntMin, kInt, 128, 0, nullptr,
     "system euro character"},
    {89, "TERM_EURO", KQC_TERM_EURO, U::Number, R::Plain, kIntMin, kInt, 128, 0, nullptr,
     "terminal euro character"},
    {90, "SQLNULL", KQC_SQLNULL, U::Number, R::Plain, kIntMin, kInt, 128, 0, nullptr,
     "byte that stands for the SQL null value (not a euro character)"},
    {91, "KQNET_CONNECT", KQC_KQNET_CONNECT, U::Number, R::Plain, kIntMin, kInt, 0, 0, nullptr,
     "remote-file connection setting"},
    {92, "ALLOWMARKS", KQC_FLAGS, U::Bit, R::Own, 0, 1, 0, KQC_FLAG_ALLOWMARKS, nullptr,
     "marks allowed in record ids"},
    {93, "PICKDATE", KQC_PICKDATE, U::Number, R::Plain, kIntMin, kInt, 0, 0, nullptr,
     "dates in the older manner (0 or 1)"},
    {94, "PICK_MT", KQC_PICK_MT, U::Number, R::Plain, kIntMin, kInt, 0, 0, nullptr,
     "MT conversion in the older manner (0 or 1)"},
    {95, "KQTSORT", KQC_KQTSORT, U::Number, R::Own, 0, 1, 0, 0, nullptr,
     "external sort program used"},
    {96, "PHANTOMSAMEKQ", KQC_PHANTOMSAMEKQ, U::Number, R::Plain, kIntMin, kInt, 0, 0, nullptr,
     "phantoms keep their starter's user number"},
    {97, "CPLOGRLS", KQC_CPLOGRLS, U::Number, R::Plain, kIntMin, kInt, 0, 0, nullptr,
     "checkpoint releases log files"},
    {98, "BGINPUTTIMEOUT", KQC_BGINPUTTIMEOUT, U::Number, R::Plain, kIntMin, kInt, 0, 0, nullptr,
     "background input time-out (seconds)"},
    {99, "TXNEXTHOLD", KQC_TXNEXTHOLD, U::Number, R::Plain, kIntMin, kInt, 0, 0, nullptr,
     "hold-file counter updated outside transactions"},
    {100, "TIMEACCURACY", KQC_TIMEACCURACY, U::Number, R::Own, 0, 1, 0, 0, nullptr,
     "time accuracy (0 or 1; any other value gives 1)"},
    {101, "TXWMFSYNCMODE", KQC_TXWMFSYNCMODE, U::Number, R::Own, 0, 3, 0, 0, nullptr,
     "transaction file sync mode (0 to 3; any other value gives 0)"},
    {102, "FMT_TEXTMARK", KQC_FMT_TEXTMARK, U::Number, R::Own, 0, 2, 0, 0, nullptr,
     "FMT splits with text marks (0 to 2; any other value gives 0)"},
    {103, "RX_MATCHFIELD", KQC_RXMATCHFIELD, U::Number, R::Own, 0, 2, 0, 0, nullptr,
     "RX/Open match-field mode (0 to 2; any other value gives 0)"},
    {104, "KQLOGSWITCH", KQC_KQLOGSWITCH, U::Number, R::Own, 0, kInt, 0, 0, nullptr,
     "log file switching (below 0 gives 0)"},
    {105, "SUSP_IO_WAIT", KQC_SUSP_IO_WAIT, U::Number, R::Own, 0, kInt, 1, 0, nullptr,
     "I/O waits while updates are suspended (below 1 gives 1)"},
};

// Counts the rows with an id other than 0. MAXSESSIONS has id 0 because only the store holds it;
// the U::None rows have ids and are counted although they have no word in the record. It is
// constexpr so that the assertion below can use it.
constexpr size_t text_ids() {
  size_t n = 0;
  for (const ConfigTunable &t : kTunables)
    if (t.id != 0) ++n;
  return n;
}
// Stops the build when a row with an id is added or dropped without this number being changed as
// well. Ids run from 1 to 105, so a new tunable of the text file takes 106 and raises the count.
static_assert(text_ids() == 105, "the text file knows 105 tunables");

// Names that older stores wrote for a tunable.
struct OlderName {
  // "older" is a spelling accepted on reading only. "name" must be spelled exactly as a row of
  // kTunables, capitals included, because config_tunable looks it up with regard to case;
  // otherwise the lookup gives nullptr.
  const char *older, *name;
};
constexpr OlderName kOlderNames[] = {{"RXMATCHFIELD", "RX_MATCHFIELD"}};

// Compares a name that need not end in a zero byte with a table name that does. With any_case the
// letters are compared in upper case, otherwise byte by byte.
bool same_name(std::string_view a, const char *b, bool any_case) {
  // The lengths must agree before the loop, which indexes b by the length of a. This also keeps a
  // prefix from matching: "QDR" is not taken for "QDRMODE".
  if (a.size() != std::strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // std::toupper is defined only for values of unsigned char and EOF, so a byte above 127 in a
    // plain signed char must be converted before the call.
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (any_case ? std::toupper(x) != std::toupper(y) : x != y) return false;
  }
  return true;
}

// Several tunables share the word KQC_FLAGS: SMISDATA, MALLOCTRACING and ALLOWMARKS each own a
// bit, and MAXKEYSIZE keeps one too. Only the given bit may change here; storing a whole word
// would undo the settings of the others.
void set_flag_bit(kqconfig_rec &rec, uint32_t bit, bool on) {
  if (on)
    rec.w[KQC_FLAGS] |= bit;
  else
    rec.w[KQC_FLAGS] &= ~bit;
}

// The line's comment in the text file: what the tunable sets and the
// values its rule takes.
std::string comment(const ConfigTunable &t) {
  // The ending follows from the unit first and the rule second. TXMEM gives "# transaction cache
  // (kilobytes, 1 to 65536)", and QBREAK ends in "(0 or 1)". Numbers under R::Own or R::Plain get
  // no ending, so a limit worth telling the user must stand in the row's "about" text.
  std::ostringstream out;
  out << "# " << t.about;
  // The unit is tested before the rule because text rows come under both R::Text and R::Own. For a
  // text, "greatest" is a length in characters: KQTEMP shows "at most 112 characters".
  if (t.unit == U::Text)
    out << " (at most " << t.greatest << " characters)";
  else if (t.unit == U::Bit || t.rule == R::Flag)
    out << " (0 or 1)";
  else if (t.rule == R::AtLeast)
    out << " (" << (t.unit == U::Kilobytes ? "kilobytes, " : "") << t.least << " to " << t.greatest << ")";
  return out.str();
}

} // namespace

// The span refers to the static table itself, so the address of a row stays the same for the life
// of the program. read_config depends on that: it remembers the tunables it has seen by row
// address.
std::span<const ConfigTunable> config_tunables() {
  return kTunables;
}

// Finds a row by name, or gives nullptr. U::None rows are found as well, so a caller that wants a
// value must test the unit first, as read_config does.
const ConfigTunable *config_tunable(std::string_view name, bool any_case) {
  for (const ConfigTunable &t : kTunables)
    if (same_name(name, t.name, any_case)) return &t;
  // Older spellings count only when case is disregarded, which is how read_config asks. The answer
  // is the row of the present name, so a store with both RXMATCHFIELD and RX_MATCHFIELD is refused
  // for giving one tunable twice. The inner call passes false and therefore cannot come back into
  // this branch.
  if (any_case)
    for (const OlderName &o : kOlderNames)
      if (same_name(name, o.older, true)) return config_tunable(o.name, false);
  return nullptr;
}

// Reads a numeric tunable in the unit in which it is written, the reverse of set_tunable_value.
// Text and U::None rows give 0; a text is read with tunable_text.
int64_t tunable_value(const kqconfig_rec &rec, const ConfigTunable &t) {
  // The U::None rows have the word -1, which would index in front of the array.
  const uint32_t w = t.word >= 0 ? rec.w[t.word] : 0;
  switch (t.unit) {
  case U::Number:
    // The record holds unsigned words, so the sign comes back only for tunables whose least value
    // is below 0. For 64BIT_FILES the word 0xffffffff reads as -1; for a tunable without negative
    // values it would read as 4294967295.
    return t.least < 0 ? int64_t{static_cast<int32_t>(w)} : int64_t{w};
  case U::Kilobytes:
    // 4194304 bytes read as 4096. The division drops a remainder, so a word that is not a whole
    // number of kilobytes does not survive being written out and read again: 1536 bytes read as 1.
    return w / kKilobyte;
  case U::Hex:
    return w;
  case U::Bit:
    return (w & t.arg) != 0 ? 1 : 0;
  case U::Text:
  case U::None:
    break;
  }
  return 0;
}

// Stores a number given in its written unit. The range is not checked here: read_config calls
// tunable_legal first, and config_defaults passes the defaults of the table. A value too large for
// the word would lose its upper bits without notice.
void set_tunable_value(kqconfig_rec &rec, const ConfigTunable &t, int64_t value) {
  switch (t.unit) {
  case U::Number:
  case U::Hex:
    // A negative value is kept as its 32-bit two's complement, so -1 becomes 0xffffffff;
    // tunable_value turns it back.
    rec.w[t.word] = static_cast<uint32_t>(value);
    break;
  case U::Kilobytes:
    rec.w[t.word] = static_cast<uint32_t>(value * kKilobyte);
    break;
  case U::Bit:
    set_flag_bit(rec, t.arg, value != 0);
    break;
  case U::Text:
  case U::None:
    // These rows have no numeric value, and a U::None row has no word either, so the record is
    // left as it was.
    return;
  }
  // The flag says that the key size differs from 255, so it must follow each change of the size:
  // 256 sets it and 255 clears it again. Code that wrote the word directly would leave the flag
  // telling of the earlier size.
  if (t.word == KQC_MAXKEYSIZE) set_flag_bit(rec, KQC_FLAG_MAXKEYSIZE, value != kShortKeySize);
}

// A text lies as bytes in consecutive words from t.word on, and t.arg is the size of that field in
// bytes. This holds for text rows only: in a U::Bit row arg is a bit mask, and in a U::None row
// the word is -1.
std::string tunable_text(const kqconfig_rec &rec, const ConfigTunable &t) {
  const char *p = reinterpret_cast<const char *>(&rec.w[t.word]);
  // The search for the ending zero stops at the end of the field, so a field filled to its last
  // byte does not run on into the tunable that follows.
  return std::string(p, strnlen(p, t.arg));
}

// Stores a text in its field, or returns false and leaves the record untouched when it does not
// fit. read_config and config_defaults do not look at the result; read_config has already held the
// length to "greatest", which is below arg in every text row.
bool set_tunable_text(kqconfig_rec &rec, const ConfigTunable &t, std::string_view text) {
  // One byte is kept for the ending zero: a field of 32 bytes takes 31 characters and refuses 32.
  if (text.size() + 1 > t.arg) return false;
  auto *p = reinterpret_cast<unsigned char *>(&rec.w[t.word]);
  // The whole field is cleared because a shorter text may replace a longer one. Without this,
  // "/bin/sh" written over the default "/bin/csh" would read back as "/bin/shh". It also supplies
  // the ending zero.
  std::memset(p, 0, t.arg);
  std::memcpy(p, text.data(), text.size());
  return true;
}

// Judges one number by itself, in its written unit: first the range of the row, then the extra
// rule of the three tunables whose range has gaps. Rules between two tunables, such as SCRMAX
// against SCRMIN, are left to check_pairs. A new case here needs its wording in range_text too, or
// the refusal would name only the plain range.
bool tunable_legal(const ConfigTunable &t, int64_t value) {
  if (value < t.least || value > t.greatest) return false;
  switch (t.word) {
  case KQC_BLKMAX:
    // 1024 passes and 1000 does not. Zero is a multiple as well, but the least value of 512 has
    // already excluded it.
    return value % kBlockUnit == 0;
  case KQC_MAXKEYSIZE:
    // 255 passes by itself; above it 256 and 320 pass, while 300 leaves 44 over and is refused.
    return value == kShortKeySize || (value > kShortKeySize && value % kKeySizeStep == 0);
  case KQC_CENTURYPIVOT:
    // Takes a two-digit number or a full year, so 30 and 1930 pass and the gap from 100 to 999 is
    // refused. The ends, 0 and 9999, were checked with the range.
    return value <= 99 || value >= 1000;
  default:
    return true;
  }
}

// Gives the value as both the store and the text file show it, in a form that read_number accepts:
// decimal with a minus sign where needed, or hexadecimal with 0x.
std::string tunable_written(const kqconfig_rec &rec, const ConfigTunable &t) {
  const int64_t v = tunable_value(rec, t);
  if (t.unit != U::Hex) return std::to_string(v);
  char buf[16];
  // All eight digits are written, leading zeros included, because the table describes shorter
  // values of WIDE0 as filled with zeros on the right. The default appears as 0x3dc00000. The cast
  // loses nothing, since the value came from a 32-bit word.
  std::snprintf(buf, sizeof buf, "0x%08x", static_cast<unsigned>(v));
  return buf;
}

// Builds the text in memory and returns it; no file is written here. It follows the order of the
// table, like config_store_text, but puts a comment above each tunable and writes texts without
// the quotes that store_form may add.
std::string config_text_file(const kqconfig_rec &rec) {
  std::ostringstream out;
  out << "# The configuration text file \"kqconfig\" of a Velmora home.\n"
         "#\n"
         "# Edit it here, then regenerate the configuration store \".kqconfig\"\n"
         "# from it: kqregen, run with this folder (kqregen FOLDER, or in the home\n"
         "# its registry names). The new values take effect when the service next\n"
         "# starts. One tunable a line: its name as written here, a blank, its\n"
         "# value (the rest of the line). A line that starts with \"#\" is a\n"
         "# comment; a tunable left out keeps the value the store holds. A text\n"
         "# cannot be made empty here (but KQTEMP, by its name alone); a text left\n"
         "# empty is shown as a comment.\n";
  for (const ConfigTunable &t : kTunables) {
    // MAXSESSIONS (id 0) belongs to the store alone, and the U::None tunables have no value to
    // show; read_config would refuse their names as unknown.
    if (t.id == 0 || t.unit == U::None) continue;
    out << "\n" << comment(t) << "\n";
    if (t.unit != U::Text) {
      out << t.name << ' ' << tunable_written(rec, t) << "\n";
      continue;
    }
    const std::string text = tunable_text(rec, t);
    // An empty text is shown as a comment line such as "#NLSOSMAP", because a bare name would ask
    // for an empty value, which the heading allows for KQTEMP only. An empty KQTEMP is therefore
    // written as its name alone, with no blank after it.
    if (text.empty() && t.word != KQC_KQTEMP)
      out << "#" << t.name << "\n";
    else
      out << t.name << (text.empty() ? "" : " ") << text << "\n";
  }
  return out.str();
}

} // namespace velmora
